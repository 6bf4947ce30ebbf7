// ferrowyn-gtk-clipboard-owner: a plain GTK program that owns the clipboard
// with one file's bytes under one target, as a GTK application's copy does,
// for the end-to-end tests of pasting. It serves every request for as long as
// it runs, and ends when another client takes the clipboard.
//   ferrowyn-gtk-clipboard-owner <target> <file>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gchar* g_data = nullptr;
gsize g_length = 0;
GdkAtom g_target;

void get(GtkClipboard*, GtkSelectionData* selection, guint, gpointer) {
    gtk_selection_data_set(selection, g_target, 8, reinterpret_cast<const guchar*>(g_data),
                           static_cast<gint>(g_length));
}

void clear(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ferrowyn-gtk-clipboard-owner <target> <file>\n");
        return 2;
    }
    if (!g_file_get_contents(argv[2], &g_data, &g_length, nullptr)) return 1;
    g_target = gdk_atom_intern(argv[1], FALSE);
    GtkTargetEntry entry{argv[1], 0, 0};
    if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &entry, 1, get, clear, nullptr)) {
        return 1;
    }
    gtk_main();
    g_free(g_data);
    return 0;
}

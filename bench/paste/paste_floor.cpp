// ferrowyn-paste-floor: the floor of the paste benchmark (bench/bench-paste.sh),
// a plain GTK program doing what a paste of an image needs at the least. On
// Ctrl+V in its window it reads "image/png" from the clipboard, writes the
// bytes into a file in <folder>, decodes the image, scales it to a 64 x 64
// thumbnail and shows it; once the thumbnail is drawn it prints one line,
//     pasted <bytes> <wall-clock ms>
// (milliseconds since the epoch, as the benchmark's own clock reads them).
//   ferrowyn-paste-floor <folder>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* g_image = nullptr;
const char* g_folder = nullptr;
int g_count = 0;
gsize g_bytes = 0;
bool g_waiting_draw = false;

gint64 wall_ms() { return g_get_real_time() / 1000; }

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
    if (g_waiting_draw) {
        g_waiting_draw = false;
        std::printf("pasted %zu %lld\n", static_cast<size_t>(g_bytes), static_cast<long long>(wall_ms()));
        std::fflush(stdout);
    }
    return FALSE;
}

void on_image(GtkClipboard*, GtkSelectionData* selection, gpointer) {
    gint length = 0;
    const guchar* bytes = selection ? gtk_selection_data_get_data_with_length(selection, &length) : nullptr;
    if (!bytes || length <= 0) {
        std::printf("failed\n");
        std::fflush(stdout);
        return;
    }
    const std::string path = std::string(g_folder) + "/paste-" + std::to_string(g_count++) + ".png";
    GError* error = nullptr;
    if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(bytes), length, &error)) {
        std::printf("failed %s\n", error->message);
        g_error_free(error);
        return;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(loader, bytes, static_cast<gsize>(length), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!full) {
        std::printf("failed decode\n");
        g_object_unref(loader);
        return;
    }
    GdkPixbuf* thumb = gdk_pixbuf_scale_simple(full, 64, 64, GDK_INTERP_BILINEAR);
    gtk_image_set_from_pixbuf(GTK_IMAGE(g_image), thumb);
    g_object_unref(thumb);
    g_object_unref(loader);
    g_bytes = static_cast<gsize>(length);
    g_waiting_draw = true;
    gtk_widget_queue_draw(g_image);
}

gboolean on_key(GtkWidget* w, GdkEventKey* ev, gpointer) {
    const auto mods = ev->state & gtk_accelerator_get_default_mod_mask();
    if ((ev->keyval == GDK_KEY_v || ev->keyval == GDK_KEY_V) && mods == GDK_CONTROL_MASK) {
        gtk_clipboard_request_contents(gtk_widget_get_clipboard(w, GDK_SELECTION_CLIPBOARD),
                                       gdk_atom_intern_static_string("image/png"), on_image, nullptr);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: ferrowyn-paste-floor <folder>\n");
        return 2;
    }
    g_folder = argv[1];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "paste floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_image = gtk_image_new();
    gtk_container_add(GTK_CONTAINER(window), g_image);
    g_signal_connect_after(g_image, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

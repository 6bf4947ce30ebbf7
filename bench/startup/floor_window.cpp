// ferrowyn-floor-window: the floor of the start-up benchmark — a minimal
// WebKitGTK window of the main window's size that loads one static page.
//   ferrowyn-floor-window [--paint-like-program] [--marks <file>] [--pages N] <page.html>
//   ferrowyn-floor-window --print-paint-mode
// With --paint-like-program the floor makes the program's choice of how to
// paint (without GL compositing on a machine without a usable GPU) before GTK
// starts; without it WebKit's defaults hold. With --marks it records the
// start-up marks of the steps it shares with the program (GTK started, window
// made, page load requested, the load's steps, the first draws) and writes
// them into <file> when it is ended with SIGTERM. With --pages N it holds N
// pages, as the program holds its main and its hidden quick-capture page: the
// same page in N - 1 more windows of the same web context, never shown (the
// like-for-like floor of the memory figures). --print-paint-mode prints how
// the program would paint here and exits.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/startup_marks.h"
#include "webview/rendering.h"

namespace {

const char* g_marks_file = nullptr;
bool g_loaded = false;

gboolean write_marks_and_exit(gpointer) {
    if (std::FILE* f = std::fopen(g_marks_file, "w")) {
        const std::string line = fw::startup_marks_json() + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    _exit(0);
}

void mark_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static const char* const names[] = {"main: load started", "main: load redirected", "main: load committed",
                                        "main: load finished"};
    if (event >= 0 && event < 4) fw::mark_startup_once(names[event]);
    if (event == WEBKIT_LOAD_FINISHED) g_loaded = true;
}

gboolean mark_draw(GtkWidget* widget, cairo_t*, gpointer) {
    fw::mark_startup_once("main: first draw");
    if (!g_loaded) return FALSE;
    fw::mark_startup_once("main: first draw after its load");
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(mark_draw), nullptr);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    fw::mark_startup("main");
    bool like_program = false;
    int pages = 1;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--print-paint-mode") == 0) {
            fw::webview::choose_compositing_mode();
            const char* v = std::getenv(fw::webview::kCompositingModeVar);
            std::printf("%s\n", v && std::strcmp(v, "0") != 0 ? "without GL compositing" : "WebKit's defaults");
            return 0;
        }
        if (std::strcmp(argv[i], "--paint-like-program") == 0) like_program = true;
        else if (std::strcmp(argv[i], "--marks") == 0 && i + 1 < argc) g_marks_file = argv[++i];
        else if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc) pages = std::max(1, std::atoi(argv[++i]));
        else break;
    }
    if (i + 1 != argc) return 2;
    if (like_program) fw::webview::choose_compositing_mode();
    fw::mark_startup("builder: run");
    gtk_init(nullptr, nullptr);
    fw::mark_startup("builder: GTK started");
    if (g_marks_file) g_unix_signal_add(SIGTERM, write_marks_and_exit, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1060, 720);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { fw::mark_startup("web process launching"); }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(mark_load), nullptr);
    g_signal_connect_after(view, "draw", G_CALLBACK(mark_draw), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    fw::mark_startup("main: window made");
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    for (int k = 1; k < pages; ++k) {
        GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(hidden), 1060, 720);
        GtkWidget* more = webkit_web_view_new();
        gtk_container_add(GTK_CONTAINER(hidden), more);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(more), uri);
    }
    g_free(uri);
    fw::mark_startup("main: page load requested");
    gtk_widget_show_all(window);
    fw::mark_startup("builder: set-up done, event loop");
    gtk_main();
    return 0;
}

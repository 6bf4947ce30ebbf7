// Start-up marks of a window: the steps of its page's load and its first
// draws (see util/startup_marks.h).
#include "util/startup_marks.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

namespace {

// Start-up marks of a window's page: the load's steps.
void mark_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const std::string& label = static_cast<WebWindow*>(data)->config.label;
    static const char* const names[] = {"load started", "load redirected", "load committed", "load finished"};
    if (event >= 0 && event < 4) mark_startup_once(label + ": " + names[event]);
}

// Start-up marks of a window's first draw and its first draw once its page
// has loaded (then the marks stop).
gboolean mark_draw(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    mark_startup_once(w->config.label + ": first draw");
    if (!w->page_ready) return FALSE;
    mark_startup_once(w->config.label + ": first draw after its load");
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(mark_draw), data);
    return FALSE;
}

}  // namespace

void connect_startup_marks(WebWindow& w) {
    g_signal_connect(w.view, "load-changed", G_CALLBACK(mark_load), &w);
    g_signal_connect_after(w.view, "draw", G_CALLBACK(mark_draw), &w);
}

}  // namespace fw::webview

// The pages of hidden windows load after the visible windows have drawn
// theirs, so that their web processes do not hold up the first paint (the
// processor and the network process they would share); a window shown
// before its turn loads its page at once.
#include <algorithm>

#include "util/startup_marks.h"
#include "webview/bridge.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

namespace {

// The first draw of a visible window after its page has loaded: a second
// after every visible window has drawn its page, the hidden windows' pages
// load, so that they do not hold up the first paint.
gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!w->page_ready) return FALSE;
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), data);
    if (w->owner->visible_loads > 0 && --w->owner->visible_loads == 0) {
        g_timeout_add(1000, [](gpointer impl) {
            static_cast<Desktop::Impl*>(impl)->start_deferred_loads();
            return G_SOURCE_REMOVE;
        }, w->owner);
    }
    return FALSE;
}

}  // namespace

void connect_first_draw(WebWindow& w) {
    g_signal_connect_after(w.view, "draw", G_CALLBACK(on_first_draw), &w);
}

void Desktop::Impl::start_deferred_loads() {
    for (const std::string& label : std::exchange(deferred_loads, {})) {
        if (WebWindow* w = find(label); w && w->view) {
            webkit_web_view_load_uri(w->view, page_url(w->config.url).c_str());
            mark_startup(label + ": page load requested");
        }
    }
}

void Desktop::Impl::start_load_now(WebWindow& w) {
    auto it = std::find(deferred_loads.begin(), deferred_loads.end(), w.config.label);
    if (it == deferred_loads.end()) return;
    deferred_loads.erase(it);
    if (w.view) webkit_web_view_load_uri(w.view, page_url(w.config.url).c_str());
    mark_startup(w.config.label + ": page load requested early");
}

}  // namespace fw::webview

// What a window's view may load and what becomes of its loads: the navigation
// policy that keeps it on the application's own pages, the load states (a new
// document, a page that is there, a show that waited for it), and a web
// process that ended: the page loads again, unless the process keeps ending.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "webview/bridge.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

namespace {

// A web process that ends more often than this within kWebProcessEndSpan is
// not started again.
constexpr std::size_t kWebProcessRestarts = 5;
constexpr std::chrono::seconds kWebProcessEndSpan{120};
// The one line on standard error when that happens: the ends counted, the span.
constexpr const char* kWebProcessGivenUpLine =
    "Ferrowyn: the web process keeps ending (%zu times within %lld s); the pages are not loaded again\n";

// Keeps the web view on the application's own pages: a navigation of the page
// or of a frame in it to any other address, and every new window, is
// cancelled. The pages hand links to the system opener (open_path) instead.
// A frame's inline document (about:srcdoc, only ever a frame) holds what the
// page itself put there and takes the page's origin, or none when the frame is
// sandboxed; the bridge token keeps such a frame from calling commands.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && (is_app_url(uri) || std::strcmp(uri, "about:srcdoc") == 0)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            // A new document starts without listeners and holds no reply bodies.
            w->listeners.clear();
            ++w->document;
            w->replies.clear();
            break;
        case WEBKIT_LOAD_COMMITTED: {
            // The policy cannot tell a frame from the page, so an inline document
            // can replace the page itself; the window's own page is then loaded again.
            const char* uri = webkit_web_view_get_uri(view);
            if (!uri || !is_app_url(uri)) webkit_web_view_load_uri(view, page_url(w->config.url).c_str());
            break;
        }
        case WEBKIT_LOAD_FINISHED:
            if (w->page_ready) break;
            w->page_ready = true;
            // After the messages the page sent while it loaded (its listeners).
            if (w->show_held) {
                Desktop::Impl::post([impl = w->owner, label = w->config.label] {
                    if (WebWindow* ww = impl->find(label)) impl->release_held(*ww);
                });
            }
            break;
        default:
            break;
    }
}

// A web process ended that the program did not end itself: killed (by the
// out-of-memory killer, say) or crashed.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* w = static_cast<WebWindow*>(data);
    w->owner->web_process_ended(*w);
}

}  // namespace

void connect_navigation(WebWindow& w) {
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
}

void Desktop::Impl::web_process_ended(WebWindow& w) {
    // Nothing of the page is left to deliver events or replies to.
    w.listeners.clear();
    ++w.document;
    w.replies.clear();
    // A page whose first load is still to come loads then, as it would have.
    const bool first_load_to_come =
        std::find(deferred_loads.begin(), deferred_loads.end(), w.config.label) != deferred_loads.end();
    if (web_given_up || first_load_to_come) return;
    const auto now = std::chrono::steady_clock::now();
    w.process_ends.push_back(now);
    while (now - w.process_ends.front() > kWebProcessEndSpan) w.process_ends.pop_front();
    if (w.process_ends.size() > kWebProcessRestarts) {
        web_given_up = true;
        std::fprintf(stderr, kWebProcessGivenUpLine, w.process_ends.size(),
                     static_cast<long long>(kWebProcessEndSpan.count()));
        std::fflush(stderr);
        return;
    }
    // The page loads again as it did the first time; a show waits for it.
    w.page_ready = false;
    post([this, label = w.config.label] {
        if (WebWindow* again = find(label); again && again->view && !web_given_up) {
            webkit_web_view_load_uri(again->view, page_url(again->config.url).c_str());
        }
    });
}

}  // namespace fw::webview

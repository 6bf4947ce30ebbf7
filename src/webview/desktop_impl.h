// The GTK side of Desktop, shared by the files of this folder only: the
// record of a window (WebWindow), Desktop's private state (Desktop::Impl) and
// the few entry points by which one file of the folder hands a window to the job
// another file owns.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pages/page_table.h"
#include "webview/application.h"
#include "webview/bridge.h"
#include "webview/reply_bodies.h"

namespace fw::webview {

struct WebWindow {
    Desktop::Impl* owner = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Listeners listeners;  // of the current document
    // Until its page has loaded (the first time, and again after its web
    // process ended), showing the window waits for it: the show and what
    // follows it (centring, focus, events to the page) are held and done, in
    // order, once the page is there.
    bool page_ready = false;
    bool show_held = false;
    std::vector<std::function<void()>> held;
    // Counts the documents loaded into the view; a reply goes to the one it was asked from.
    std::uint64_t document = 0;
    // The large replies of the current document.
    ReplyBodies replies;
    // When the view's web process ended lately, oldest first.
    std::deque<std::chrono::steady_clock::time_point> process_ends;
};

struct Desktop::Impl {
    Desktop* self = nullptr;
    AppContext context;
    CommandHandler handler;
    // The secret of this run's bridge script (see webview/bridge.h).
    std::string bridge_token;
    std::thread::id loop_thread;
    WebKitWebContext* web = nullptr;
    GdkPixbuf* icon = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    // Pages of hidden windows load once the visible windows have drawn theirs.
    std::vector<std::string> deferred_loads;
    int visible_loads = 0;
    // The web process kept ending: no page is loaded again.
    bool web_given_up = false;
    // The X server's time of the last hotkey press (0: none yet). The hotkey
    // service takes that key off the root window, so GDK never sees it as
    // user input; a window shown for it is presented with this time.
    std::uint32_t hotkey_time = 0;
    // The umask the program was started with (its own is 077 while it runs;
    // see Builder::run), which the system opener is started with.
    unsigned user_umask = 022;
    // Decompressed page-table entries, kept once served.
    std::map<const pages::PageEntry*, GBytes*> served;

    ~Impl();

    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }

    // Runs fn on the event-loop thread and waits for its result.
    template <class F>
    auto sync(F fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (on_loop_thread()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        std::future<R> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    static void post(std::function<void()> fn);

    WebWindow* find(std::string_view label);
    void create_web_context();
    void create_window(const WindowConfig& config);
    void start_deferred_loads();
    // Starts the page load of a window that is still waiting for its turn.
    void start_load_now(WebWindow& w);
    void release_held(WebWindow& w);
    // The web process of the window's view has ended: its page loads again.
    void web_process_ended(WebWindow& w);
    // `from_bridge`: the call carried this run's bridge token.
    void handle_call(WebWindow& w, std::string cmd, nlohmann::json args, bool from_bridge, Reply reply);
    void deliver(WebWindow& w, std::string_view event, std::string_view payload_json);
};

// Where each job of a window lives (create_window calls them in this order).

// script_messages.cpp: the window's content manager, with this run's bridge
// script in the application's pages and the message handler it calls.
void make_content_manager(WebWindow& w);
// navigation.cpp: the view's navigation policy, load states and web-process ends.
void connect_navigation(WebWindow& w);
// hidden_loads.cpp: a visible window's first draw of its page, which lets the
// hidden windows' pages load.
void connect_first_draw(WebWindow& w);
// window_marks.cpp: the start-up marks of the view's load and first draws.
void connect_startup_marks(WebWindow& w);

// app_scheme.cpp: answers a request of the application's scheme; `data` is
// the Desktop::Impl.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data);

}  // namespace fw::webview

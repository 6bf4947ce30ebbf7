// The GTK side of Desktop, shared by the files of this folder only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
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

namespace fw::webview {

struct WebWindow {
    Desktop::Impl* owner = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<std::pair<std::string, std::int64_t>> listeners;  // (event, handler id)
    bool loaded = false;  // the first page has finished loading
    // Until its first page has loaded, showing the window waits for it: the
    // show and what follows it (centring, focus, events to the page) are
    // held and done, in order, once the page is there.
    bool page_ready = false;
    bool show_held = false;
    std::vector<std::function<void()>> held;
    // Counts the documents loaded into the view; a reply goes to the one it was asked from.
    std::uint64_t document = 0;
    // Large reply bodies waiting for the page to fetch them, by name.
    std::map<std::string, GBytes*, std::less<>> reply_bodies;
    // The last large reply sent to the current document: a byte-identical one
    // is sent by the same name, which the page still holds.
    std::string last_body_name;
    GBytes* last_body = nullptr;

    void forget_reply_bodies();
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
    // Every web view after the first shares its web process.
    WebKitWebView* first_view = nullptr;
    // Pages of hidden windows load once the visible windows have drawn theirs.
    std::vector<std::string> deferred_loads;
    int visible_loads = 0;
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
    // `from_bridge`: the call carried this run's bridge token.
    void handle_call(WebWindow& w, std::string cmd, nlohmann::json args, bool from_bridge, Reply reply);
    void deliver(WebWindow& w, std::string_view event, std::string_view payload_json);
};

}  // namespace fw::webview

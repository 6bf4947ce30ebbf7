// Desktop: windows with their web views, the application's own scheme that
// serves the page table, the command bridge, events, and the rest of the
// application handle.
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/config_dir.h"
#include "pages/page_table.h"
#include "secret/secret_store.h"
#include "util/startup_marks.h"
#include "util/text.h"
#include "util/token.h"
#include "webview/bridge.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// $XDG_<kind>_HOME (absolute), else $HOME/<fallback>, joined with the identifier.
std::filesystem::path xdg_dir(const char* var, const char* fallback, const std::string& identifier) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v) / identifier;
    auto home = resolve_home_dir();
    const std::filesystem::path base = home ? *home : std::filesystem::temp_directory_path();
    return base / fallback / identifier;
}

// --- the application's scheme -------------------------------------------------

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* gb, const std::string& type) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(gb)).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Desktop::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (auto name = reply_body_name(path ? path : "")) {
        // A large reply's body, once, to the web view it was sent to.
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        for (auto& [label, w] : impl->windows) {
            if (w->view != view || !view) continue;
            ReplyBodies::Text text = w->replies.take(*name);
            if (!text) break;
            const std::string& bytes = *text;
            auto* owner = new ReplyBodies::Text(std::move(text));
            GBytes* gb = g_bytes_new_with_free_func(bytes.data(), bytes.size(),
                                                    [](gpointer p) { delete static_cast<ReplyBodies::Text*>(p); },
                                                    owner);
            finish_with_bytes(request, gb, "application/json; charset=utf-8");
            g_bytes_unref(gb);
            return;
        }
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no reply body %s", path);
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    const pages::PageEntry* entry = pages::find_page(impl->context.pages, path ? path : "/");
    auto fail = [&](const std::string& why) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    };
    if (!entry) return fail("no page for " + std::string(path ? path : ""));
    // The engine keeps nothing of this scheme in its memory cache, so every
    // page asks again for the style sheet, the scripts and the icon font; each
    // entry is decompressed once and then served from the same bytes.
    GBytes*& kept = impl->served[entry];
    if (!kept) {
        auto bytes = pages::decompress(*entry);
        if (!bytes) return fail(bytes.error());
        auto* owned = new std::string(std::move(bytes).value());
        kept = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    }
    finish_with_bytes(request, kept, std::string(entry->content_type));
    mark_startup_once("served " + std::string(entry->path));
}

// --- the command bridge ---------------------------------------------------------

// The page's pending reply. Released on the event-loop thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    Desktop::Impl* impl;
    std::string label;
    std::uint64_t document;
    // The large reply that the page held when it called (webview/reply_bodies.h).
    std::string held;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c, const WebWindow& w)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), impl(w.owner),
          label(w.config.label), document(w.document) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    void send(bool ok, std::string json) {
        WebWindow* w = impl->find(label);
        std::string text;
        if (json.size() >= kLargeReply && w && w->view && w->document == document) {
            text = w->replies.reply(ok, std::move(json), held);
        } else {
            text = reply_envelope(ok, json);
        }
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// A Reply that may be called on any thread; the answer reaches the page on the
// event-loop thread, which also drops the last reference to it.
Reply make_reply(Desktop::Impl* impl, std::shared_ptr<PendingReply> pending) {
    return [impl, pending = std::move(pending)](bool ok, std::string json) mutable {
        auto mine = std::move(pending);
        if (!mine) return;  // a second reply is dropped
        if (impl->on_loop_thread()) {
            mine->send(ok, std::move(json));
            return;
        }
        Desktop::Impl::post([mine = std::move(mine), ok, json = std::move(json)]() mutable {
            mine->send(ok, std::move(json));
            mine.reset();
        });
    };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), *w);
    Reply answer = make_reply(w->owner, pending);
    mark_startup_once(w->config.label + ": first call");
    if (!jsc_value_is_string(value)) {
        answer(false, json_string_lossy("malformed command call"));
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    auto call = parse_bridge_message(text);
    if (!call) {
        answer(false, json_string_lossy(call.error()));
        return TRUE;
    }
    const bool from_bridge = call->token == w->owner->bridge_token;
    if (from_bridge) {
        pending->held = call->held;
        w->replies.page_holds(call->held);
    }
    mark_startup_once(w->config.label + ": command " + call->cmd);
    w->owner->handle_call(*w, std::move(call->cmd), std::move(call->args), from_bridge, std::move(answer));
    return TRUE;
}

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

// The first draw of a visible window after its page has loaded: a second
// after every visible window has drawn its page, the hidden windows' pages
// load, so that they do not hold up the first paint in the shared web process.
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

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    Desktop::Impl* impl = w->owner;
    auto it = impl->windows.find(w->config.label);
    if (it != impl->windows.end()) {
        // The widgets are being destroyed by GTK; only our record goes.
        it->second->window = nullptr;
        it->second->view = nullptr;
        std::unique_ptr<WebWindow> gone = std::move(it->second);
        impl->windows.erase(it);
        if (gone->content) {
            g_signal_handlers_disconnect_by_data(gone->content, gone.get());
            g_object_unref(gone->content);
        }
    }
    if (impl->windows.empty()) gtk_main_quit();
}

}  // namespace

// --- Impl -------------------------------------------------------------------------

Desktop::Impl::~Impl() {
    for (auto& [label, w] : windows) {
        if (w->window) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            gtk_widget_destroy(w->window);
        }
        if (w->content) {
            g_signal_handlers_disconnect_by_data(w->content, w.get());
            g_object_unref(w->content);
        }
    }
    windows.clear();
    for (auto& [entry, bytes] : served) {
        if (bytes) g_bytes_unref(bytes);
    }
    if (icon) g_object_unref(icon);
    if (web) g_object_unref(web);
}

void Desktop::Impl::post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

WebWindow* Desktop::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void Desktop::Impl::create_web_context() {
    const std::string data = xdg_dir("XDG_DATA_HOME", ".local/share", context.identifier).string();
    const std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache", context.identifier).string();
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_page, this, nullptr);
    g_signal_connect(web, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { mark_startup("web process launching"); }),
                     nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (!context.window_icon_rgba.empty() && context.window_icon_width > 0 && context.window_icon_height > 0 &&
        context.window_icon_rgba.size() >= static_cast<std::size_t>(context.window_icon_width) *
                                               static_cast<std::size_t>(context.window_icon_height) * 4) {
        icon = gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                        context.window_icon_width, context.window_icon_height,
                                        context.window_icon_width * 4, nullptr, nullptr);
    }
}

void Desktop::Impl::create_window(const WindowConfig& config) {
    auto owned = std::make_unique<WebWindow>();
    WebWindow* w = owned.get();
    w->owner = this;
    w->config = config;

    w->content = webkit_user_content_manager_new();
    const std::string script = bridge_script(bridge_token);
    const gchar* const app_pages[] = {kAppUrlPattern, nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages,
                                                      nullptr);
    webkit_user_content_manager_add_script(w->content, bridge);
    webkit_user_script_unref(bridge);
    const std::string handler_name(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler_name.c_str(),
                                                                           nullptr);
    g_signal_connect(w->content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_script_message), w);

    if (first_view) {
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                               "user-content-manager", w->content, nullptr));
    } else {
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                               w->content, nullptr));
        first_view = w->view;
    }
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
    if (config.visible) g_signal_connect_after(w->view, "draw", G_CALLBACK(on_first_draw), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(mark_load), w);
    g_signal_connect_after(w->view, "draw", G_CALLBACK(mark_draw), w);

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, config.width, config.height);
    gtk_window_set_resizable(win, config.resizable);
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), config.width, config.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = config.min_width.value_or(0);
        geometry.min_height = config.min_height.value_or(0);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = config.max_width.value_or(G_MAXINT);
        geometry.max_height = config.max_height.value_or(G_MAXINT);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (config.x && config.y) gtk_window_move(win, *config.x, *config.y);
    else if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    if (icon) gtk_window_set_icon(win, icon);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroyed), w);
    gtk_widget_show(GTK_WIDGET(w->view));

    windows.emplace(config.label, std::move(owned));
    mark_startup(config.label + ": window made");
    if (config.visible) {
        ++visible_loads;
        webkit_web_view_load_uri(w->view, page_url(config.url).c_str());
        mark_startup(config.label + ": page load requested");
        gtk_widget_show(w->window);
    } else {
        deferred_loads.push_back(config.label);
        gtk_widget_realize(w->window);
    }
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

void Desktop::Impl::web_process_ended(WebWindow& w) {
    // Nothing of the page is left to deliver events to.
    w.listeners.clear();
    // A page whose first load is still to come loads then, as it would have.
    const bool first_load_to_come =
        std::find(deferred_loads.begin(), deferred_loads.end(), w.config.label) != deferred_loads.end();
    if (web_given_up || first_load_to_come) return;
    const auto now = std::chrono::steady_clock::now();
    w.process_ends.push_back(now);
    while (now - w.process_ends.front() > kWebProcessEndSpan) w.process_ends.pop_front();
    if (w.process_ends.size() > kWebProcessRestarts) {
        web_given_up = true;
        std::fprintf(stderr,
                     "Ferrowyn: the web process keeps ending (%zu times within %lld s); the pages are not loaded "
                     "again\n",
                     w.process_ends.size(), static_cast<long long>(kWebProcessEndSpan.count()));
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

void Desktop::Impl::release_held(WebWindow& w) {
    if (!w.show_held) return;
    w.show_held = false;
    for (auto& step : std::exchange(w.held, {})) step();
}

void Desktop::Impl::handle_call(WebWindow& w, std::string cmd, nlohmann::json args, bool from_bridge,
                                Reply reply) {
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    switch (route_call(context.access, cmd, w.config.label, from_bridge && uri && is_app_url(uri))) {
        case Route::kRefused:
            reply(false, json_string_lossy(acl_refusal_text(cmd)));
            return;
        case Route::kFramework: {
            if (cmd != kListenCommand && cmd != kUnlistenCommand) break;
            const auto* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
            const char* id_key = cmd == kListenCommand ? "handler" : "eventId";
            const auto* id = args.is_object() && args.contains(id_key) ? &args[id_key] : nullptr;
            if (!event || !event->is_string() || !id || !id->is_number_integer()) {
                reply(false, json_string_lossy("invalid args for command `" + cmd +
                                               "`: expected a string `event` and an integer `" + id_key + "`"));
                return;
            }
            auto entry = std::make_pair(event->get<std::string>(), id->get<std::int64_t>());
            auto& list = w.listeners;
            std::erase(list, entry);
            if (cmd == kListenCommand) list.push_back(std::move(entry));
            reply(true, "null");
            return;
        }
        case Route::kProgram:
            if (handler && handler(w.config.label, cmd, std::move(args), reply, *self)) return;
            break;
    }
    reply(false, json_string_lossy(command_not_found_text(cmd)));
}

void Desktop::Impl::deliver(WebWindow& w, std::string_view event, std::string_view payload_json) {
    if (w.show_held) {
        w.held.push_back([this, &w, event = std::string(event), payload = std::string(payload_json)] {
            deliver(w, event, payload);
        });
        return;
    }
    std::vector<std::int64_t> ids;
    for (const auto& [name, id] : w.listeners) {
        if (name == event) ids.push_back(id);
    }
    if (ids.empty() || !w.view) return;
    const std::string script = event_delivery_script(ids, event, payload_json);
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// --- Desktop ------------------------------------------------------------------------

Desktop::Desktop(AppContext context, std::vector<std::unique_ptr<Service>> services, CommandHandler handler)
    : impl_(std::make_unique<Impl>()), services_(std::move(services)) {
    impl_->self = this;
    impl_->context = std::move(context);
    impl_->handler = std::move(handler);
    impl_->bridge_token = random_token();
    impl_->loop_thread = std::this_thread::get_id();
}

Desktop::~Desktop() {
    services_.clear();
    impl_.reset();
}

const AppContext& Desktop::context() const { return impl_->context; }

Result<std::filesystem::path> Desktop::app_config_dir() { return resolve_app_config_dir(); }

bool Desktop::has_window(std::string_view label) {
    return impl_->sync([&] { return impl_->find(label) != nullptr; });
}

#define FW_WINDOW_OR_FAIL(w, label)                       \
    WebWindow* w = impl_->find(label);                    \
    if (!w || !w->window) return err("window not found: " + std::string(label))

Result<bool> Desktop::window_is_visible(std::string_view label) {
    return impl_->sync([&]() -> Result<bool> {
        FW_WINDOW_OR_FAIL(w, label);
        return w->show_held || gtk_widget_get_visible(w->window);
    });
}

Status Desktop::window_show(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        if (!w->page_ready) {
            if (!w->show_held) {
                w->show_held = true;
                w->held.push_back([w] { gtk_widget_show(w->window); });
            }
            impl_->start_load_now(*w);
            return {};
        }
        gtk_widget_show(w->window);
        return {};
    });
}

Status Desktop::window_hide(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        // A show still waiting for the page is called off with what it held.
        w->show_held = false;
        w->held.clear();
        gtk_widget_hide(w->window);
        return {};
    });
}

Status Desktop::window_center(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        if (w->show_held) {
            w->held.push_back([this, label = std::string(label)] { (void)window_center(label); });
            return {};
        }
        GtkWindow* win = GTK_WINDOW(w->window);
        GdkDisplay* display = gtk_widget_get_display(w->window);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkMonitor* monitor = nullptr;
        if (gdk && gtk_widget_get_visible(w->window)) monitor = gdk_display_get_monitor_at_window(display, gdk);
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return err("no monitor to centre the window on");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        const int x = area.x + (area.width - width) / 2;
        const int y = area.y + (area.height - height) / 2;
        gtk_window_move(win, x, y);
        // GTK skips a move to the place it asked for last time, even when the
        // window was dragged away since; move the native window as well.
        if (gdk) gdk_window_move(gdk, x, y);
        return {};
    });
}

Status Desktop::window_focus(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        if (w->show_held) {
            w->held.push_back([this, label = std::string(label)] { (void)window_focus(label); });
            return {};
        }
        gtk_window_present(GTK_WINDOW(w->window));
        if (w->view) gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    });
}

#undef FW_WINDOW_OR_FAIL

Status Desktop::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    return impl_->sync([&]() -> Status {
        if (WebWindow* w = impl_->find(label)) impl_->deliver(*w, event, payload_json);
        return {};
    });
}

Status Desktop::emit_all(std::string_view event, std::string_view payload_json) {
    return impl_->sync([&]() -> Status {
        for (auto& [label, w] : impl_->windows) impl_->deliver(*w, event, payload_json);
        return {};
    });
}

std::optional<std::filesystem::path> Desktop::pick_folder() {
    auto* dialogs = service<DialogService>();
    if (!dialogs) return std::nullopt;
    return impl_->sync([&] { return dialogs->pick_folder(*this); });
}

Status Desktop::open_path(const std::string& target) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
        std::string why = error && error->message ? error->message : "xdg-open could not be started";
        if (error) g_error_free(error);
        return err(why);
    }
    // Reaped by the event loop when it ends; nobody waits for it.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

Status Desktop::register_hotkey(const std::string& accel) {
    auto* hotkeys = service<GlobalHotkeyService>();
    if (!hotkeys) return err("the global hotkey service is not running");
    return impl_->sync([&] { return hotkeys->register_hotkey(accel); });
}

Status Desktop::unregister_hotkey(const std::string& accel) {
    auto* hotkeys = service<GlobalHotkeyService>();
    if (!hotkeys) return err("the global hotkey service is not running");
    return impl_->sync([&] { return hotkeys->unregister_hotkey(accel); });
}

Result<std::optional<std::string>> Desktop::secret_get() { return secret_store_read(); }

Status Desktop::secret_set(const std::string& value) { return secret_store_write(value); }

Status Desktop::secret_delete() { return secret_store_delete(); }

void Desktop::post(std::function<void()> fn) { Impl::post(std::move(fn)); }

void Desktop::eval(std::string_view label, std::string body, std::function<void(bool ok, std::string json)> done) {
    struct Call {
        std::function<void(bool, std::string)> done;
    };
    std::string wrapped = "try { return JSON.stringify({ ok: true, value: await (async () => {" + body +
                          "\n})() }); } catch (e) { return JSON.stringify({ ok: false, value: "
                          "(e instanceof Error) ? String(e.message) : e }); }";
    post([this, label = std::string(label), wrapped = std::move(wrapped), done = std::move(done)]() mutable {
        WebWindow* w = impl_->find(label);
        if (!w || !w->view) return done(false, json_string_lossy("window not found: " + label));
        auto* call = new Call{std::move(done)};
        webkit_web_view_call_async_javascript_function(
            w->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> c(static_cast<Call*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                   result, &error);
                if (!v) {
                    std::string why = error ? error->message : "evaluation failed";
                    if (error) g_error_free(error);
                    return c->done(false, json_string_lossy(why));
                }
                gchar* s = jsc_value_to_string(v);
                const std::string text = s ? s : "";
                g_free(s);
                g_object_unref(v);
                auto parsed = nlohmann::json::parse(text, nullptr, false);
                if (parsed.is_discarded() || !parsed.is_object()) return c->done(false, json_string_lossy(text));
                c->done(parsed.value("ok", false), parsed.contains("value") ? parsed["value"].dump() : "null");
            },
            call);
    });
}

}  // namespace fw::webview

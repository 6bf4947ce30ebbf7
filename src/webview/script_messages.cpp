// The command bridge of a window: its content manager with this run's bridge
// script, the messages the page sends through it, the pending reply of each
// call (answered from any thread, released on the event-loop thread), and the
// routing of a call to the framework's own commands or the program's handler.
#include "util/startup_marks.h"
#include "util/text.h"
#include "webview/bridge.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

namespace {

// What closes the reply of a call whose document is gone; no page reads it.
constexpr const char* kCallerGoneText = "the page that sent the call has gone";

// The page's pending reply. Sent and released on the event-loop thread only.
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
    void send(bool ok, SharedText json) {
        WebWindow* w = impl->find(label);
        if (!w || !w->view || w->document != document) {
            // The document that called is gone (loaded again, or its web
            // process ended): nothing is made in the script context of its
            // message, and the engine closes the reply with a plain text.
            webkit_script_message_reply_return_error_message(reply, kCallerGoneText);
            return;
        }
        const std::string text = w->replies.envelope(ok, std::move(json), held);
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// A Reply that may be called on any thread; the answer reaches the page on the
// event-loop thread, which also drops the last reference to it.
Reply make_reply(Desktop::Impl* impl, std::shared_ptr<PendingReply> pending) {
    return [impl, pending = std::move(pending)](bool ok, SharedText json) mutable {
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
        answer(false, json_string_lossy(kMalformedCallText));
        return TRUE;
    }
    // Parsed where the engine put it: a call can carry megabytes (an image).
    gchar* raw = jsc_value_to_string(value);
    auto call = parse_bridge_message(raw ? std::string_view(raw) : std::string_view());
    g_free(raw);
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

}  // namespace

void make_content_manager(WebWindow& w) {
    w.content = webkit_user_content_manager_new();
    const std::string script = bridge_script(w.owner->bridge_token);
    const gchar* const app_pages[] = {kAppUrlPattern, nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages,
                                                      nullptr);
    webkit_user_content_manager_add_script(w.content, bridge);
    webkit_user_script_unref(bridge);
    const std::string handler_name(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, handler_name.c_str(),
                                                                           nullptr);
    g_signal_connect(w.content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_script_message), &w);
}

void Desktop::Impl::handle_call(WebWindow& w, std::string cmd, nlohmann::json args, bool from_bridge,
                                Reply reply) {
    const char* uri = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    switch (route_call(context.access, cmd, w.config.label, from_bridge && uri && is_app_url(uri))) {
        case Route::kRefused:
            reply(false, json_string_lossy(acl_refusal_text(cmd)));
            return;
        case Route::kFramework:
            if (auto answer = listener_command(cmd, args, w.listeners)) {
                reply(answer->ok, std::move(answer->json));
                return;
            }
            break;
        case Route::kProgram:
            if (handler && handler(w.config.label, cmd, std::move(args), reply, *self)) return;
            break;
    }
    reply(false, json_string_lossy(command_not_found_text(cmd)));
}

}  // namespace fw::webview

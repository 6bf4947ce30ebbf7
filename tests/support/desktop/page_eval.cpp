/*
 * Runs a script body in a named window's page and hands `done` the outcome as JSON text: the body
 * is wrapped so that its result or thrown error becomes a JSON string {ok, value}, and WebKit's
 * completion callback parses it.
 */
#include "support/desktop/page_eval.h"

#include "util/text.h"
#include "webview/desktop_impl.h"

namespace fw::driver {

using webview::WebWindow;

namespace {
constexpr const char* kEvaluationFailedText = "evaluation failed";
}  // namespace

void eval_in_page(webview::Desktop& app, std::string_view label, std::string body,
                  std::function<void(bool ok, std::string json)> done) {
    struct Call {
        std::function<void(bool, std::string)> done;
    };
    // A thrown Error is reduced to its message. A body that returns undefined yields {"ok":true}
    // with no "value", so the reply below becomes "null".
    std::string wrapped = "try { return JSON.stringify({ ok: true, value: await (async () => {" + body +
                          "\n})() }); } catch (e) { return JSON.stringify({ ok: false, value: "
                          "(e instanceof Error) ? String(e.message) : e }); }";
    app.post([&app, label = std::string(label), wrapped = std::move(wrapped), done = std::move(done)]() mutable {
        WebWindow* w = app.impl().find(label);
        if (!w || !w->view) return done(false, json_string_lossy(webview::kWindowNotFoundPrefix + label));
        // This is kept on the heap because the C callback only gets a gpointer; the callback's
        // unique_ptr frees it when it returns.
        auto* call = new Call{std::move(done)};
        webkit_web_view_call_async_javascript_function(
            w->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> c(static_cast<Call*>(data));
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                   result, &error);
                if (!v) {
                    // The message is copied before g_error_free releases it.
                    std::string why = error ? error->message : kEvaluationFailedText;
                    if (error) g_error_free(error);
                    return c->done(false, json_string_lossy(why));
                }
                gchar* s = jsc_value_to_string(v);
                const std::string text = s ? s : "";
                g_free(s);
                g_object_unref(v);
                auto parsed = nlohmann::json::parse(text, nullptr, false);
                // Text that is not a JSON object goes back as a JSON string, with ok false.
                if (parsed.is_discarded() || !parsed.is_object()) return c->done(false, json_string_lossy(text));
                c->done(parsed.value("ok", false), parsed.contains("value") ? parsed["value"].dump() : "null");
            },
            call);
    });
}

}  // namespace fw::driver

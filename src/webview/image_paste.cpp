#include "webview/image_paste.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/clipboard_reader.h"

namespace fw::webview {

namespace {

constexpr std::string_view kBodyPath = "/__paste/";

// The paste keys of one web view and the keys held behind them.
struct PasteKeys {
    WebKitWebView* view = nullptr;  // null once the view is gone
    bool asking = false;            // a paste is under way
    bool replaying = false;         // a held key is going on to the engine
    bool replaying_queue = false;   // the held keys are going on, one a turn
    bool key_first = false;         // the first held key is the paste key itself
    std::deque<GdkEvent*> held;     // copies, in order
    guint32 time = 0;               // of the event that asked for the paste
    std::vector<std::string> offered;  // the owner's targets, once asked for

    ~PasteKeys() { drop_held(); }
    void drop_held() {
        for (GdkEvent* e : held) gdk_event_free(e);
        held.clear();
    }
};

using Keys = std::shared_ptr<PasteKeys>;

// The bodies that a view's page may fetch: name -> (type, bytes).
struct Body {
    std::string type;
    GBytes* bytes = nullptr;
};
std::map<WebKitWebView*, std::map<std::string, Body>>& bodies() {
    static auto* all = new std::map<WebKitWebView*, std::map<std::string, Body>>();
    return *all;
}
unsigned long long g_next_body = 0;

std::string keep_body(WebKitWebView* view, std::string type, std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* gb = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    std::string name = "p" + std::to_string(++g_next_body);
    bodies()[view][name] = Body{std::move(type), gb};
    return name;
}

void drop_body(WebKitWebView* view, const std::string& name) {
    auto v = bodies().find(view);
    if (v == bodies().end()) return;
    auto b = v->second.find(name);
    if (b == v->second.end()) return;
    g_bytes_unref(b->second.bytes);
    v->second.erase(b);
    if (v->second.empty()) bodies().erase(v);
}

void drop_bodies(WebKitWebView* view) {
    auto v = bodies().find(view);
    if (v == bodies().end()) return;
    for (auto& [name, body] : v->second) g_bytes_unref(body.bytes);
    bodies().erase(v);
}

bool is_paste_key(const GdkEventKey* ev) {
    const auto mods = ev->state & gtk_accelerator_get_default_mod_mask();
    if ((ev->keyval == GDK_KEY_v || ev->keyval == GDK_KEY_V) && mods == GDK_CONTROL_MASK) return true;
    return (ev->keyval == GDK_KEY_Insert || ev->keyval == GDK_KEY_KP_Insert) && mods == GDK_SHIFT_MASK;
}

// A MIME type of the form image/<subtype>, in the characters such names use.
bool is_image_type(std::string_view t) {
    if (t.rfind("image/", 0) != 0 || t.size() == 6 || t.size() > 100) return false;
    for (char c : t.substr(6)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '+' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The extension of the pasted file's name: the subtype before any "+".
std::string extension_of(const std::string& type) {
    std::string sub = type.substr(type.find('/') + 1);
    return sub.substr(0, sub.find('+'));
}

bool is_paste_key(const GdkEventKey* ev);
void start(const Keys& keys, guint32 time);

// Hands the next held key to the engine and comes back for the one after on
// a later turn of the loop, as keys come from the X server; the paste stays
// "asking" (new keys are held behind) until every held key has gone on.
gboolean replay_next(gpointer data) {
    Keys keys = *static_cast<Keys*>(data);
    PasteKeys& k = *keys;
    if (k.held.empty() || !k.view) {
        k.drop_held();
        k.asking = false;
        k.replaying_queue = false;
        return G_SOURCE_REMOVE;
    }
    GdkEvent* e = k.held.front();
    if (e->type == GDK_KEY_PRESS && is_paste_key(reinterpret_cast<GdkEventKey*>(e))) {
        // Another paste held behind the last: it starts now, the keys after
        // it held behind it.
        k.replaying_queue = false;
        k.key_first = true;
        start(keys, reinterpret_cast<GdkEventKey*>(e)->time);
        return G_SOURCE_REMOVE;
    }
    k.held.pop_front();
    GtkWidget* widget = GTK_WIDGET(k.view);
    g_object_ref(widget);
    k.replaying = true;
    gtk_widget_event(widget, e);
    k.replaying = false;
    g_object_unref(widget);
    gdk_event_free(e);
    return G_SOURCE_CONTINUE;
}

// Ends a paste: the held keys go on to the engine, in order, without the
// paste key and its release (the engine never had the press).
void finish(const Keys& keys) {
    PasteKeys& k = *keys;
    k.offered.clear();
    if (k.key_first && !k.held.empty()) {
        GdkEvent* paste = k.held.front();
        k.held.pop_front();
        const guint16 code = reinterpret_cast<GdkEventKey*>(paste)->hardware_keycode;
        for (auto it = k.held.begin(); it != k.held.end(); ++it) {
            auto* ev = reinterpret_cast<GdkEventKey*>(*it);
            if (ev->type == GDK_KEY_RELEASE && ev->hardware_keycode == code) {
                gdk_event_free(*it);
                k.held.erase(it);
                break;
            }
        }
        gdk_event_free(paste);
    }
    k.key_first = false;
    if (!k.view || k.held.empty()) {
        k.drop_held();
        k.asking = false;
        return;
    }
    if (k.replaying_queue) return;
    k.replaying_queue = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, replay_next, new Keys(keys),
                    [](gpointer data) { delete static_cast<Keys*>(data); });
}

// The page's side of a paste: the body fetched from the program's scheme, a
// paste event holding it sent to the focused element, and for a text that
// the page let pass, the text inserted at the caret. Evaluates to whether the
// page cancelled the event.
constexpr const char kPasteScript[] = R"JS(
const response = await fetch(path);
if (!response.ok) throw new Error('paste body ' + response.status);
const data = new DataTransfer();
let text = null;
if (kind === 'image') {
  const blob = await response.blob();
  data.items.add(new File([blob], name, { type, lastModified: Date.now() }));
} else {
  text = await response.text();
  data.setData('text/plain', text);
}
const target = document.activeElement || document.body || document.documentElement;
const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true, composed: true });
target.dispatchEvent(event);
if (event.defaultPrevented) return true;
if (text === null) return false;
// A text box takes the text in one step (the engine's typing of a long text
// costs seconds a megabyte); other editable places through the editing.
const box = target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement ? target : null;
if (box && typeof box.selectionStart === 'number' && !box.readOnly && !box.disabled) {
  box.setRangeText(text, box.selectionStart, box.selectionEnd, 'end');
  box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
} else {
  document.execCommand('insertText', false, text);
}
return false;
)JS";

// Tells the page that a paste was left out, and why.
void refuse(const Keys& keys, const char* kind, std::size_t limit) {
    if (keys->view) {
        const std::string script = "document.dispatchEvent(new CustomEvent('ferrowyn-paste-refused', { detail: "
                                   "{ kind: '" + std::string(kind) + "', limitMb: " +
                                   std::to_string(limit >> 20) + " } }));";
        webkit_web_view_evaluate_javascript(keys->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    finish(keys);
}

void read_text(const Keys& keys);

// Hands the page a body; `then` runs with whether the page cancelled its event.
void deliver(const Keys& keys, const char* kind, const std::string& type, std::string bytes,
             void (*then)(const Keys&, bool cancelled)) {
    if (!keys->view) return finish(keys);
    const std::string name = keep_body(keys->view, type, std::move(bytes));
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "path", "s", (std::string(kBodyPath) + name).c_str());
    g_variant_dict_insert(&args, "kind", "s", kind);
    g_variant_dict_insert(&args, "type", "s", type.c_str());
    g_variant_dict_insert(&args, "name", "s", ("image." + extension_of(type)).c_str());
    struct Call {
        Keys keys;
        std::string name;
        void (*then)(const Keys&, bool);
    };
    webkit_web_view_call_async_javascript_function(
        keys->view, kPasteScript, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            const bool cancelled = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) {
                g_warning("paste: %s", error->message);
                g_error_free(error);
            }
            // Not fetched (the page failed before), or fetched already.
            drop_body(WEBKIT_WEB_VIEW(source), call->name);
            call->then(call->keys, cancelled);
        },
        new Call{keys, name, then});
}

// Whether an owner's answer is text, by the type it gave it.
bool is_text_type(std::string_view t) {
    return t == "UTF8_STRING" || t == "STRING" || t == "TEXT" || t.rfind("text/plain", 0) == 0;
}

void on_text(const Keys& keys, const std::string& type, ClipboardAnswer answer) {
    if (answer.kind == ClipboardAnswer::Kind::data && !is_text_type(answer.type)) {
        return finish(keys);
    }
    switch (answer.kind) {
        case ClipboardAnswer::Kind::data: {
            std::string text = std::move(answer.bytes);
            if (answer.type == "STRING" || (type == "STRING" && answer.type != "UTF8_STRING")) {
                // Latin-1, by the selection's rules.
                gchar* utf8 = g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8", "ISO-8859-1",
                                        nullptr, nullptr, nullptr);
                text = utf8 ? utf8 : "";
                g_free(utf8);
                if (text.size() > kMaxPastedTextBytes) return refuse(keys, "text", kMaxPastedTextBytes);
            } else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
                gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
                text = valid;
                g_free(valid);
            }
            if (text.empty()) return finish(keys);
            return deliver(keys, "text", "text/plain;charset=utf-8", std::move(text),
                           [](const Keys& k, bool) { finish(k); });
        }
        case ClipboardAnswer::Kind::too_large:
            return refuse(keys, "text", kMaxPastedTextBytes);
        case ClipboardAnswer::Kind::refused:
        case ClipboardAnswer::Kind::failed:
            return finish(keys);
    }
}

// The text of the clipboard, in the first form the owner offers (all three
// asked in turn when its targets are not known).
void read_text_from(const Keys& keys, std::vector<std::string> forms) {
    if (forms.empty() || !keys->view) return finish(keys);
    const std::string form = forms.front();
    forms.erase(forms.begin());
    read_clipboard(form, keys->time, kMaxPastedTextBytes,
                   [keys, form, forms = std::move(forms)](ClipboardAnswer answer) mutable {
                       if (answer.kind == ClipboardAnswer::Kind::refused && !forms.empty()) {
                           return read_text_from(keys, std::move(forms));
                       }
                       on_text(keys, form, std::move(answer));
                   });
}

void read_text(const Keys& keys) {
    const std::vector<std::string> all{"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
    if (keys->offered.empty()) return read_text_from(keys, all);
    std::vector<std::string> forms;
    for (const auto& f : all) {
        for (const auto& o : keys->offered) {
            if (o == f) forms.push_back(f);
        }
    }
    read_text_from(keys, std::move(forms));
}

void after_image(const Keys& keys, bool cancelled) {
    // A page that did not take the image gets the clipboard's text, if any.
    if (cancelled) return finish(keys);
    read_text(keys);
}

void on_image(const Keys& keys, const std::string& type, ClipboardAnswer answer, bool asked_targets);

void on_targets(const Keys& keys, ClipboardAnswer answer) {
    if (answer.kind == ClipboardAnswer::Kind::failed) return finish(keys);
    if (answer.kind == ClipboardAnswer::Kind::data) keys->offered = clipboard_target_names(answer.bytes);
    for (const auto& t : keys->offered) {
        if (is_image_type(t) && t != "image/png") {
            return read_clipboard(t, keys->time, kMaxPastedImageBytes,
                                  [keys, t](ClipboardAnswer a) { on_image(keys, t, std::move(a), true); });
        }
    }
    read_text(keys);
}

void on_image(const Keys& keys, const std::string& type, ClipboardAnswer answer, bool asked_targets) {
    if (!keys->view) return finish(keys);
    switch (answer.kind) {
        case ClipboardAnswer::Kind::data:
            // An owner that answers any target with its text has no image.
            if (answer.bytes.empty() || (answer.type != type && !is_image_type(answer.type))) break;
            return deliver(keys, "image", type, std::move(answer.bytes), after_image);
        case ClipboardAnswer::Kind::too_large:
            return refuse(keys, "image", kMaxPastedImageBytes);
        case ClipboardAnswer::Kind::failed:
            return finish(keys);
        case ClipboardAnswer::Kind::refused:
            break;
    }
    if (asked_targets) return read_text(keys);
    // No PNG: the owner's targets tell whether it has another image type.
    read_clipboard("TARGETS", keys->time, 1 << 20, [keys](ClipboardAnswer a) { on_targets(keys, std::move(a)); });
}

Keys* keys_of(WebKitWebView* view) { return static_cast<Keys*>(g_object_get_data(G_OBJECT(view), "fw-paste")); }

void start(const Keys& keys, guint32 time) {
    keys->asking = true;
    keys->time = time;
    keys->offered.clear();
    // The image is asked for directly: owners answer a PNG request whether or
    // not its targets were asked for first.
    read_clipboard("image/png", time, kMaxPastedImageBytes,
                   [keys](ClipboardAnswer a) { on_image(keys, "image/png", std::move(a), false); });
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
    const Keys& keys = *static_cast<Keys*>(data);
    if (keys->replaying) return FALSE;
    if (keys->asking) {
        keys->held.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(ev)));
        return TRUE;
    }
    if (ev->type != GDK_KEY_PRESS || !is_paste_key(ev)) return FALSE;
    if (!clipboard_reader_available()) return FALSE;
    keys->held.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(ev)));
    keys->key_first = true;
    start(keys, ev->time);
    return TRUE;
}

}  // namespace

void attach_image_paste(WebKitWebView* view) {
    auto* keys = new Keys(std::make_shared<PasteKeys>());
    (*keys)->view = view;
    g_object_set_data(G_OBJECT(view), "fw-paste", keys);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), keys);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), keys);
    // A request still out when the view goes finds it gone and drops its keys.
    g_signal_connect_data(
        view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
            const Keys& k = *static_cast<Keys*>(data);
            k->view = nullptr;
            k->drop_held();
            drop_bodies(WEBKIT_WEB_VIEW(widget));
            g_object_set_data(G_OBJECT(widget), "fw-paste", nullptr);
        }),
        keys, +[](gpointer data, GClosure*) { delete static_cast<Keys*>(data); }, static_cast<GConnectFlags>(0));
}

void paste_clipboard(WebKitWebView* view, guint32 time) {
    Keys* keys = view ? keys_of(view) : nullptr;
    if (!keys || (*keys)->asking || !(*keys)->view) return;
    if (!clipboard_reader_available()) return;
    (*keys)->key_first = false;
    start(*keys, time);
}

bool is_paste_body_path(std::string_view path) { return path.rfind(kBodyPath, 0) == 0; }

GBytes* take_paste_body(WebKitWebView* view, std::string_view path, std::string* type) {
    if (!is_paste_body_path(path)) return nullptr;
    const std::string name(path.substr(kBodyPath.size()));
    auto v = bodies().find(view);
    if (v == bodies().end()) return nullptr;
    auto b = v->second.find(name);
    if (b == v->second.end()) return nullptr;
    GBytes* gb = b->second.bytes;
    if (type) *type = b->second.type;
    v->second.erase(b);
    if (v->second.empty()) bodies().erase(v);
    return gb;
}

}  // namespace fw::webview

#include "webview/image_paste.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fw::webview {

namespace {

// The paste keys of one web view and the keys held behind them.
struct PasteKeys {
    WebKitWebView* view = nullptr;  // null once the view is gone
    bool asking = false;            // a paste key is held while the clipboard answers
    bool replaying = false;         // held keys are going on to the engine
    std::deque<GdkEvent*> held;     // copies; the paste key first
    std::string target;             // the image target being read

    ~PasteKeys() { drop_held(); }
    void drop_held() {
        for (GdkEvent* e : held) gdk_event_free(e);
        held.clear();
    }
};

using Keys = std::shared_ptr<PasteKeys>;

// What a clipboard request carries to its answer.
Keys* hand_over(const Keys& keys) { return new Keys(keys); }
Keys take_back(gpointer data) {
    std::unique_ptr<Keys> box(static_cast<Keys*>(data));
    return *box;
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

// "image/png" when the clipboard offers it, else its first other image type.
std::string pick_image_target(GdkAtom* atoms, gint n) {
    std::string first;
    for (gint i = 0; i < n; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        std::string t = name ? name : "";
        g_free(name);
        if (t == "image/png") return t;
        if (first.empty() && is_image_type(t)) first = std::move(t);
    }
    return first;
}

// The extension of the pasted file's name: the subtype before any "+".
std::string extension_of(const std::string& type) {
    std::string sub = type.substr(type.find('/') + 1);
    return sub.substr(0, sub.find('+'));
}

// Dispatches a paste event holding the image as a file to the focused element;
// evaluates to whether the page cancelled it. `type` passed is_image_type and
// Base64 has no character that needs escaping in a string literal.
std::string paste_script(const std::string& type, const char* base64) {
    std::string s;
    s.reserve(std::char_traits<char>::length(base64) + 600);
    s += "(() => { const bin = atob('";
    s += base64;
    s += "'); const bytes = new Uint8Array(bin.length);"
         " for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);"
         " const file = new File([bytes], 'image.";
    s += extension_of(type);
    s += "', { type: '";
    s += type;
    s += "', lastModified: Date.now() });"
         " const data = new DataTransfer(); data.items.add(file);"
         " const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true,"
         " composed: true });"
         " (document.activeElement || document.body || document.documentElement).dispatchEvent(event);"
         " return event.defaultPrevented; })()";
    return s;
}

// Hands the held keys to the engine, in order, the paste key first unless
// `skip_paste_key`.
void replay(PasteKeys& keys, bool skip_paste_key) {
    keys.asking = false;
    keys.target.clear();
    std::deque<GdkEvent*> events = std::move(keys.held);
    keys.held.clear();
    if (skip_paste_key && !events.empty()) {
        gdk_event_free(events.front());
        events.pop_front();
    }
    if (!keys.view) {
        for (GdkEvent* e : events) gdk_event_free(e);
        return;
    }
    GtkWidget* widget = GTK_WIDGET(keys.view);
    g_object_ref(widget);
    keys.replaying = true;
    for (GdkEvent* e : events) {
        gtk_widget_event(widget, e);
        gdk_event_free(e);
    }
    keys.replaying = false;
    g_object_unref(widget);
}

void on_pasted(GObject* source, GAsyncResult* result, gpointer data) {
    Keys keys = take_back(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    const bool cancelled = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    // A page that did not take the image gets the engine's own paste (its text, if any).
    replay(*keys, cancelled);
}

void on_image_bytes(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    Keys keys = take_back(data);
    const guchar* bytes = nullptr;
    gint length = 0;
    if (selection) bytes = gtk_selection_data_get_data_with_length(selection, &length);
    if (!keys->view || !bytes || length <= 0) return replay(*keys, false);
    gchar* base64 = g_base64_encode(bytes, static_cast<gsize>(length));
    const std::string script = paste_script(keys->target, base64);
    g_free(base64);
    webkit_web_view_evaluate_javascript(keys->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_pasted, hand_over(keys));
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer data) {
    Keys keys = take_back(data);
    std::string target = keys->view && atoms ? pick_image_target(atoms, n) : std::string();
    if (target.empty()) return replay(*keys, false);
    keys->target = target;
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE), on_image_bytes,
                                   hand_over(keys));
}

gboolean on_key(GtkWidget* widget, GdkEventKey* ev, gpointer data) {
    const Keys& keys = *static_cast<Keys*>(data);
    if (keys->replaying) return FALSE;
    if (keys->asking) {
        keys->held.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(ev)));
        return TRUE;
    }
    if (ev->type != GDK_KEY_PRESS || !is_paste_key(ev)) return FALSE;
    keys->asking = true;
    keys->held.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(ev)));
    gtk_clipboard_request_targets(gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD), on_targets,
                                  hand_over(keys));
    return TRUE;
}

}  // namespace

void attach_image_paste(WebKitWebView* view) {
    auto* keys = new Keys(std::make_shared<PasteKeys>());
    (*keys)->view = view;
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), keys);
    g_signal_connect(view, "key-release-event", G_CALLBACK(on_key), keys);
    // A request still out when the view goes finds it gone and drops its keys.
    g_signal_connect_data(
        view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            const Keys& k = *static_cast<Keys*>(data);
            k->view = nullptr;
            k->drop_held();
        }),
        keys, +[](gpointer data, GClosure*) { delete static_cast<Keys*>(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace fw::webview

#include "webview/undo_keys.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

namespace fw::webview {

namespace {

enum class EditStep { none, undo, redo };

// The key's letter on the keyboard's first layout, so that the keys work
// the same with a layout that types other letters.
guint base_keyval(const GdkEventKey* ev) {
    guint keyval = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(ev->window));
    if (!gdk_keymap_translate_keyboard_state(keymap, ev->hardware_keycode, static_cast<GdkModifierType>(0), 0,
                                             &keyval, nullptr, nullptr, nullptr)) {
        keyval = ev->keyval;
    }
    return gdk_keyval_to_lower(keyval);
}

EditStep edit_step(const GdkEventKey* ev) {
    const auto mods = ev->state & gtk_accelerator_get_default_mod_mask();
    const guint key = base_keyval(ev);
    if (key == GDK_KEY_z && mods == GDK_CONTROL_MASK) return EditStep::undo;
    if (key == GDK_KEY_z && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return EditStep::redo;
    if (key == GDK_KEY_y && mods == GDK_CONTROL_MASK) return EditStep::redo;
    return EditStep::none;
}

// Runs after the view's own handler, which stops a key while it goes to the
// page and lets it through when the page handed it back unhandled.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* ev, gpointer) {
    const EditStep step = edit_step(ev);
    if (step == EditStep::none) return FALSE;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget), step == EditStep::undo
                                                                         ? WEBKIT_EDITING_COMMAND_UNDO
                                                                         : WEBKIT_EDITING_COMMAND_REDO);
    return TRUE;
}

}  // namespace

void attach_undo_keys(WebKitWebView* view) {
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

}  // namespace fw::webview

// A key event made by the program for one of its views, as the keyboard
// would send it: the view's window, the keyboard device of the default seat,
// the key's hardware code from the keymap. Free it with gdk_event_free.
#pragma once

#include <gtk/gtk.h>

namespace fw::webview {

// Null when the view has no window yet.
inline GdkEvent* key_event_for(GtkWidget* view, GdkEventType type, guint keyval, GdkModifierType state) {
    GdkWindow* window = gtk_widget_get_window(view);
    if (!window) return nullptr;
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(window));
    ev->key.send_event = FALSE;
    ev->key.time = gtk_get_current_event_time();
    ev->key.state = state;
    ev->key.keyval = keyval;
    ev->key.length = 0;
    ev->key.string = g_strdup("");
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
        ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        ev->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
        if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat)) gdk_event_set_device(ev, keyboard);
    }
    return ev;
}

}  // namespace fw::webview

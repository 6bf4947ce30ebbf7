#include "webview/context_menu.h"

#include "webview/image_paste.h"

#include <gtk/gtk.h>

#include <vector>

namespace fw::webview {

namespace {

// The engine's items that edit the text box the menu was opened on.
bool is_editing_item(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
            return true;
        default:
            return false;
    }
}

void on_paste_activated(GSimpleAction*, GVariant*, gpointer data) {
    // The view is held until the idle has run, should it go meanwhile.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer view) {
            // The way of Ctrl+V, once the menu has gone.
            if (gtk_widget_get_realized(GTK_WIDGET(view))) paste_clipboard(WEBKIT_WEB_VIEW(view), GDK_CURRENT_TIME);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(data), g_object_unref);
}

// The engine's Paste item replaced by one that goes the way of Ctrl+V, with
// the same label and enabled as the engine's was.
WebKitContextMenuItem* paste_item(WebKitWebView* view, WebKitContextMenuItem* engines) {
    GSimpleAction* action = g_simple_action_new("ferrowyn-paste", nullptr);
    if (GAction* theirs = webkit_context_menu_item_get_gaction(engines)) {
        g_simple_action_set_enabled(action, g_action_get_enabled(theirs));
    }
    g_signal_connect(action, "activate", G_CALLBACK(on_paste_activated), view);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* old = webkit_context_menu_item_get_action(engines);
    const char* label = old ? gtk_action_get_label(old) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    WebKitContextMenuItem* item =
        webkit_context_menu_item_new_from_gaction(G_ACTION(action), label && *label ? label : "_Paste", nullptr);
    g_object_unref(action);
    return item;
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
    const bool editable = webkit_hit_test_result_context_is_editable(hit);
    const bool selection = webkit_hit_test_result_context_is_selection(hit);
    if (!editable && !selection) return TRUE;

    // What stays, in the engine's order; separators only between items. The
    // engine's items are held across the emptying of the menu; new ones are
    // floating, and the menu takes them.
    std::vector<WebKitContextMenuItem*> kept;
    std::vector<bool> held;
    bool separator_due = false;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (webkit_context_menu_item_is_separator(item)) {
            separator_due = !kept.empty();
            continue;
        }
        const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        if (editable ? !is_editing_item(action) : action != WEBKIT_CONTEXT_MENU_ACTION_COPY) continue;
        if (separator_due) {
            kept.push_back(webkit_context_menu_item_new_separator());
            held.push_back(false);
        }
        separator_due = false;
        const bool paste = action == WEBKIT_CONTEXT_MENU_ACTION_PASTE;
        kept.push_back(paste ? paste_item(view, item) : WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
        held.push_back(!paste);
    }
    webkit_context_menu_remove_all(menu);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        webkit_context_menu_append(menu, kept[i]);
        if (held[i]) g_object_unref(kept[i]);
    }
    return kept.empty();
}

}  // namespace

void attach_context_menu(WebKitWebView* view) {
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace fw::webview

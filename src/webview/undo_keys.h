// Undo and redo keys in a page.
//
// GTK binds no undo keys in the engine: Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y reach
// a page's key handlers and then do nothing. This module gives them the
// engine's own editing undo and redo (the steps of typing, deleting, pasting
// and dropping text in a page's text fields). A key goes to the page first;
// only when no handler of the page took it (the engine hands it back to GTK
// unhandled) does it undo or redo, so the pages keep every key they use.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::webview {

// Starts taking the view's undo and redo keys; lasts as long as the view.
void attach_undo_keys(WebKitWebView* view);

}  // namespace fw::webview

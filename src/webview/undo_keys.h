// Undo and redo keys in a page.
//
// GTK binds no undo keys in the engine: Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y reach
// a page's key handlers and then do nothing, and the engine hands them back
// to neither GTK nor the view's key signals. This module gives every page of
// a view the engine's own editing undo and redo (the steps of typing,
// deleting, pasting and dropping text in its text fields) through a small
// script of its own, run at the start of every document: a key that no
// handler of the page took (none cancelled it) runs the editing command
// "undo" or "redo", so the pages keep every key they use and send nothing.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::webview {

// Starts taking the view's undo and redo keys, in every page it loads.
void attach_undo_keys(WebKitWebView* view);

}  // namespace fw::webview

// The web views' context menus: a desktop tool's editing menu in place of the
// engine's browser menu. In a text box the engine's own editing items stay
// (spelling, Cut, Copy, Paste, Delete, Select All, input methods, Unicode and
// emoji); elsewhere a selection gets Copy alone, and anything else no menu at
// all. Navigation (Back, Forward, Stop, Reload), link, image, media and
// inspector items never show: a reload would throw away what is being
// written. The menu's Paste goes the way of Ctrl+V (paste_clipboard of
// image_paste.h), so an image on the clipboard is added as Ctrl+V adds it.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::webview {

// Starts shaping the view's context menus; lasts as long as the view.
void attach_context_menu(WebKitWebView* view);

}  // namespace fw::webview

// Pasting an image into a page.
//
// On X11 the engine gives a page's paste event an empty clipboardData when the
// clipboard holds an image (and only the text when it holds both), so the
// pages never see a pasted picture. This module reads the image itself: the
// paste keys of a web view (Ctrl+V, Shift+Insert) are held while GTK's
// clipboard is asked for its targets; when an image target is among them its
// bytes are read and handed to the page as a paste event whose clipboardData
// holds the image as a file (named "image.<ext>", typed by the target), sent
// to the focused element. When the page cancels that event, nothing else
// happens; otherwise, or when the clipboard holds no image, the key goes on to
// the engine as it came, which pastes the text itself. Keys pressed while the
// clipboard is asked are held as well and follow, in their order.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::webview {

// Starts watching the view's paste keys; lasts as long as the view.
void attach_image_paste(WebKitWebView* view);

}  // namespace fw::webview

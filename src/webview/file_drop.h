// Dropping files onto a page.
//
// A drop of files from a file manager reaches the page with the engine's
// `text/uri-list` but an empty `files` list, so the pages never see a dropped
// picture. This module reads the list itself: the `file:` URIs that the drag
// offers are remembered while it moves over the web view, and once the engine
// has handled the drop, the page gets a drop event at the same point whose
// dataTransfer holds those files (regular files only; an image file with its
// bytes, any other with its type and no bytes, since the pages take only
// images). When the engine's own drop already held files, nothing more is
// sent.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::webview {

// Starts watching drops onto the view; lasts as long as the view.
void attach_file_drop(WebKitWebView* view);

}  // namespace fw::webview

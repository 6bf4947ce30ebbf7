// Dropping files onto a page.
//
// A drop of files from a file manager reaches the page with the engine's
// `text/uri-list` but an empty `files` list, so the pages never see a dropped
// picture. This module reads the list itself: the `file:` URIs that the drag
// offers are remembered while it moves over the web view, and once the engine
// has handled the drop, the files are read on a thread of their own
// (file_drop_reader.h: regular files only, within the bounds of one drop) and
// the page gets a drop event at the same point whose dataTransfer holds them
// (an image file with its bytes, any other with its type and no bytes, since
// the pages take only images) and whose `ferrowynLeftOut` counts the images
// that the bounds left out. When the engine's own drop already held files,
// nothing more is sent.
#pragma once

#include <webkit2/webkit2.h>

namespace fw::webview {

// Starts watching drops onto the view; lasts as long as the view.
void attach_file_drop(WebKitWebView* view);

}  // namespace fw::webview

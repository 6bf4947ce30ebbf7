// Pasting into a page from the X11 clipboard.
//
// The engine gives a page's paste event an empty clipboardData when the
// clipboard holds an image (and only the text when it holds both), and its own
// paste makes the web process wait for the program's process while the
// clipboard's owner answers, which an owner that answers slowly, or never,
// turns into a frozen page. So the program reads the clipboard itself, on an X
// connection of its own, without ever waiting for it (clipboard_reader.*), and
// hands the page what it read:
//   - an image ("image/png" asked for directly; another image type when the
//     owner offers no PNG): the page fetches its bytes once from
//     `/__paste/<name>` on the program's scheme and gets a paste event whose
//     clipboardData holds them as a file named "image.<ext>", typed by the
//     target, sent to the focused element;
//   - a text (when there is no image, or the page let the image's paste event
//     pass): the same paste event holding the text, and when the page does not
//     cancel it, the text put in at the caret (in one step in a text box,
//     through the engine's editing elsewhere), with an input event.
// The paste keys of a web view (Ctrl+V, Shift+Insert) never reach the engine;
// keys pressed while the clipboard is read are held and follow, in order, once
// the page has had its paste event, so Enter after Ctrl+V comes after the
// image. What a paste reads is bounded: an image of more than
// kMaxPastedImageBytes or a text of more than kMaxPastedTextBytes is not
// handed to the page, which gets the event "ferrowyn-paste-refused" on its
// document instead (detail: {kind: "image" or "text", limitMb}), and shows
// its own message.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string_view>

namespace fw::webview {

inline constexpr std::size_t kMaxPastedImageBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxPastedTextBytes = std::size_t{1} << 20;

// Starts watching the view's paste keys; lasts as long as the view.
void attach_image_paste(WebKitWebView* view);

// Pastes the clipboard into the view's focused element now, the way Ctrl+V
// does (the one entry point for every paste the program makes, a menu's
// Paste as well). `time` is the X server time of the event that asked for it
// (GDK_CURRENT_TIME when there is none). Keys pressed while the clipboard is
// read are held until the paste is done. Does nothing for a view that
// attach_image_paste was not called for.
void paste_clipboard(WebKitWebView* view, guint32 time);

// Whether `path` is on the route a page fetches a pasted body from.
bool is_paste_body_path(std::string_view path);

// The body of a paste that the view's page fetches by `path`
// ("/__paste/<name>"), once, with its type; null when there is none.
GBytes* take_paste_body(WebKitWebView* view, std::string_view path, std::string* type);

}  // namespace fw::webview

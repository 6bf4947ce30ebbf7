// Reading the X11 clipboard without waiting for it.
//
// The program asks the CLIPBOARD selection's owner for one target at a time
// on an X connection of its own, watched by the GTK main loop: a request is
// sent, and its answer (one property, or the INCR protocol's chunks) is taken
// as the events arrive, so neither the event loop nor a web process ever
// waits for an owner. What one request reads is bounded: an owner that
// announces or sends more than the request's limit has its answer read to the
// end and thrown away (so that the owner is free for the next request), and
// the request ends as too large. An owner that goes quiet for
// kClipboardQuietMs ends the request as failed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>

namespace fw::webview {

inline constexpr unsigned kClipboardQuietMs = 5000;

struct ClipboardAnswer {
    enum class Kind {
        data,       // `bytes` hold the target's data
        refused,    // the owner has no such target, or there is no owner
        too_large,  // more than the request's limit
        failed,     // no X display, or the owner went quiet
    };
    Kind kind = Kind::failed;
    std::string bytes;
    // The type the owner gave its data: some owners answer any target with
    // what they hold, typed as what it is.
    std::string type;
};

using ClipboardCallback = std::function<void(ClipboardAnswer)>;

// Asks the clipboard's owner for `target` ("image/png", "UTF8_STRING") with
// the X server time `time` (0 for the current time), reading at most `limit`
// bytes; `done` runs later on the main loop, never inside this call. Requests
// are answered one after another, in the order made.
void read_clipboard(const std::string& target, guint32 time, std::size_t limit, ClipboardCallback done);

// The atom names of a TARGETS answer.
std::vector<std::string> clipboard_target_names(const std::string& targets_answer);

// Whether the program can read the clipboard itself (an X11 display).
bool clipboard_reader_available();

}  // namespace fw::webview

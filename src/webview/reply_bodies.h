// The way large replies travel to a page (the page side is bridge.js).
//
// A reply of kLargeReply bytes or more does not go through the message
// channel as a string (which converts and copies the whole text on its way).
// The page gets a short text that names a body instead:
//   - {"ok", "body"} with a new name: the page fetches the reply's JSON text
//     once from kReplyPath + name on the application's scheme;
//   - {"ok", "body"} with the name of the body the page holds: the same
//     reply again;
//   - {"ok", "body", "base", "keep": [h, t], "items"}: an array reply that
//     keeps the first h and the last t items of the held array reply "base"
//     and has the items of the array text "items" between them (a new
//     fragment on top of a list, one changed or removed).
// Every call tells which bodies the page holds whole ("held" in the call:
// their names joined by ","); a reply names or edits only those, so a body
// that the page failed to get costs that one reply and the next comes whole.
// The page holds a few (bridge.js says which), and the back end keeps what
// the page says it holds and what it sent since, kBodiesKept at most.
//
// ReplyBodies is this transport for one page (the document of one web view):
// the bodies waiting to be fetched, the recent ones that the page may hold
// and their names. A body is the reply's own shared text, never a copy; a reply that
// shares the buffer of a recent body (the dispatcher's kept list) is known to
// be that body without a comparison. Used by one thread at a time (the
// program's event loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/shared_text.h"

namespace fw::webview {

inline constexpr std::size_t kLargeReply = 64 * 1024;
inline constexpr std::size_t kBodiesKept = 8;
inline constexpr std::string_view kReplyPath = "/__reply/";

// The body name of a scheme path under kReplyPath, or none for any other path.
std::optional<std::string_view> reply_body_name(std::string_view path);

// Where the items of a JSON array text stand: [begin, end) byte offsets of
// each top-level item. None for a text that is no array. The text is trusted
// to be valid JSON (the dispatcher wrote it). `expected`: room for that many
// items is made at once.
struct ItemSpan {
    std::size_t begin = 0, end = 0;
};
std::optional<std::vector<ItemSpan>> array_items(std::string_view json, std::size_t expected = 0);

// `next` as `last` with the items between its first `head` and its last
// `tail` items replaced by the items of `items` (their text, without the
// brackets). None when either text is no array, the texts share too little,
// or the new items are more than a quarter of `next`, or no valid UTF-8.
struct ItemsEdit {
    std::size_t head = 0, tail = 0;
    std::string_view items;
};
std::optional<ItemsEdit> items_edit(std::string_view last, const std::vector<ItemSpan>& last_items,
                                    std::string_view next, const std::vector<ItemSpan>& next_items);

std::string body_reply_envelope(bool ok, std::string_view name);
std::string edit_reply_envelope(bool ok, std::string_view name, std::string_view base, const ItemsEdit& edit);

class ReplyBodies {
public:
    using Text = std::shared_ptr<const std::string>;

    // The text handed to the page for one reply, which said at the call that
    // it holds the bodies `held` (names joined by ","; "" for none):
    // reply_envelope for a small one, else what reply() makes.
    std::string envelope(bool ok, SharedText json, std::string_view held);

    // The text that brings the large reply `json` to the page.
    std::string reply(bool ok, SharedText json, std::string_view held);

    // The body `name` for the page to fetch, once; null for any other name.
    Text take(std::string_view name);

    // The page holds `held` whole: the bodies sent before the newest of them
    // will not be fetched any more, and of those only the held ones can be
    // named or edited again.
    void page_holds(std::string_view held);

    // A new document: it holds nothing, and no body waits for it.
    void clear();

private:
    struct Body {
        std::uint64_t seq = 0;
        std::string name;
        Text text;
    };
    std::uint64_t next_seq_ = 1;
    struct Recent {
        Body body;
        std::optional<std::vector<ItemSpan>> items;
    };
    std::vector<Body> waiting_;  // sent by a new name and not fetched yet, in sending order
    std::vector<Recent> recent_;  // large replies sent or named that the page may hold, the latest first
};

}  // namespace fw::webview

#include "webview/reply_bodies.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "util/text.h"
#include "util/token.h"
#include "webview/bridge.h"

namespace fw::webview {

std::optional<std::string_view> reply_body_name(std::string_view path) {
    if (path.substr(0, kReplyPath.size()) != kReplyPath) return std::nullopt;
    return path.substr(kReplyPath.size());
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::optional<std::vector<ItemSpan>> array_items(std::string_view json, std::size_t expected) {
    const char* const data = json.data();
    const std::size_t n = json.size();
    std::size_t i = 0;
    while (i < n && json_space(data[i])) ++i;
    if (i == n || data[i] != '[') return std::nullopt;
    ++i;
    std::vector<ItemSpan> items;
    items.reserve(expected);
    std::size_t depth = 0;                  // of objects and arrays inside the top-level one
    std::size_t begin = std::string::npos;  // of the item being read
    std::size_t end = 0;                    // just past its last character so far
    for (; i < n; ++i) {
        const char c = data[i];
        if (c == '"') {
            if (begin == std::string::npos) begin = i;
            // To the closing quote: one that no odd run of backslashes escapes.
            std::size_t from = i + 1;
            for (;;) {
                const void* q = from < n ? std::memchr(data + from, '"', n - from) : nullptr;
                if (!q) return std::nullopt;
                const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - data);
                std::size_t slashes = 0;
                while (at - slashes > i + 1 && data[at - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) {
                    i = at;
                    break;
                }
                from = at + 1;
            }
            end = i + 1;
            continue;
        }
        if (json_space(c)) continue;
        if (depth == 0 && (c == ',' || c == ']')) {
            if (begin != std::string::npos) items.push_back({begin, end});
            else if (c == ',' || !items.empty()) return std::nullopt;  // "[,", "[1,]"
            begin = std::string::npos;
            if (c == ']') {
                for (++i; i < n; ++i) {
                    if (!json_space(data[i])) return std::nullopt;
                }
                return items;
            }
            continue;
        }
        if (begin == std::string::npos) begin = i;
        if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0) return std::nullopt;
            --depth;
        }
        end = i + 1;
    }
    return std::nullopt;
}

namespace {

// How many bytes `a` and `b` share at their start (`from_end` false) or at
// their end, compared a block at a time.
std::size_t shared_run(std::string_view a, std::string_view b, bool from_end) {
    const std::size_t most = std::min(a.size(), b.size());
    const char* pa = from_end ? a.data() + a.size() : a.data();
    const char* pb = from_end ? b.data() + b.size() : b.data();
    constexpr std::size_t kBlock = 4096;
    std::size_t n = 0;
    while (most - n >= kBlock) {
        const char* qa = from_end ? pa - n - kBlock : pa + n;
        const char* qb = from_end ? pb - n - kBlock : pb + n;
        if (std::memcmp(qa, qb, kBlock) != 0) break;
        n += kBlock;
    }
    if (from_end) {
        while (n < most && pa[-1 - static_cast<std::ptrdiff_t>(n)] == pb[-1 - static_cast<std::ptrdiff_t>(n)]) ++n;
    } else {
        while (n < most && pa[n] == pb[n]) ++n;
    }
    return n;
}

}  // namespace

std::optional<ItemsEdit> items_edit(std::string_view last, const std::vector<ItemSpan>& last_items,
                                    std::string_view next, const std::vector<ItemSpan>& next_items) {
    const std::size_t prefix = shared_run(last, next, false);
    const std::size_t suffix = shared_run(last, next, true);

    // Leading items: parsed alike up to the first difference, so an item that
    // ends (with the character after it) before it is the same in both.
    std::size_t head = 0;
    while (head < next_items.size() && head < last_items.size() && next_items[head].end < prefix &&
           next_items[head].begin == last_items[head].begin && next_items[head].end == last_items[head].end) {
        ++head;
    }
    // Trailing items: the same text from an item's start to the end is the
    // same items, each text read on its own from the start of an item.
    std::size_t tail = 0;
    while (tail < next_items.size() && tail < last_items.size()) {
        const std::size_t from_next = next.size() - next_items[next_items.size() - 1 - tail].begin;
        const std::size_t from_last = last.size() - last_items[last_items.size() - 1 - tail].begin;
        if (from_next != from_last || from_next > suffix) break;
        ++tail;
    }
    // Items counted from both ends may not overlap in either list.
    const std::size_t fewest = std::min(last_items.size(), next_items.size());
    if (tail > fewest) tail = fewest;
    if (head > fewest - tail) head = fewest - tail;

    ItemsEdit edit;
    edit.head = head;
    edit.tail = tail;
    const std::size_t mid_end = next_items.size() - tail;
    if (head < mid_end) {
        const std::size_t from = next_items[head].begin;
        edit.items = next.substr(from, next_items[mid_end - 1].end - from);
    }
    if (edit.items.size() > next.size() / 4) return std::nullopt;
    if (!is_valid_utf8(edit.items)) return std::nullopt;
    return edit;
}

std::string body_reply_envelope(bool ok, std::string_view name) {
    std::string out = ok ? "{\"ok\":true,\"body\":" : "{\"ok\":false,\"body\":";
    append_json_string(out, name);
    out += '}';
    return out;
}

std::string edit_reply_envelope(bool ok, std::string_view name, std::string_view base, const ItemsEdit& edit) {
    std::string out = ok ? "{\"ok\":true,\"body\":" : "{\"ok\":false,\"body\":";
    append_json_string(out, name);
    out += ",\"base\":";
    append_json_string(out, base);
    out += ",\"keep\":[" + std::to_string(edit.head) + "," + std::to_string(edit.tail) + "],\"items\":";
    std::string items;
    items.reserve(edit.items.size() + 2);
    items += '[';
    items += edit.items;
    items += ']';
    append_json_string(out, items);
    out += '}';
    return out;
}

std::string ReplyBodies::envelope(bool ok, SharedText json, std::string_view held) {
    if (json.size() >= kLargeReply) return reply(ok, std::move(json), held);
    return reply_envelope(ok, json.view());
}

namespace {

// Whether `name` is one of the names of a "held" text.
bool holds(std::string_view held, std::string_view name) {
    if (name.empty()) return false;
    while (!held.empty()) {
        const std::size_t comma = held.find(',');
        if (held.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        held.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

std::string ReplyBodies::reply(bool ok, SharedText json, std::string_view held) {
    // A body the page holds again: its name.
    for (std::size_t i = 0; i < recent_.size(); ++i) {
        const Body& b = recent_[i].body;
        if (!b.text || !holds(held, b.name)) continue;
        if (b.text == json.buffer() || *b.text == json.view()) {
            std::rotate(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(i),
                        recent_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return body_reply_envelope(ok, recent_.front().body.name);
        }
    }

    const std::size_t expected = recent_.empty() || !recent_.front().items ? 0 : recent_.front().items->size() + 16;
    auto items = array_items(json.view(), expected);
    Text shared = json.buffer() ? json.buffer() : std::make_shared<const std::string>();
    Body body{next_seq_++, random_token(), std::move(shared)};
    // An edit of a body the page holds, the most recent one that it fits.
    std::optional<ItemsEdit> edit;
    std::string_view base;
    if (items) {
        for (const Recent& r : recent_) {
            if (!r.body.text || !r.items || !holds(held, r.body.name)) continue;
            edit = items_edit(*r.body.text, *r.items, *body.text, *items);
            if (edit) {
                base = r.body.name;
                break;
            }
        }
    }
    // The edit's text points into the new body, still alive here.
    std::string text = edit ? edit_reply_envelope(ok, body.name, base, *edit) : body_reply_envelope(ok, body.name);
    // The page fetches only a body that it cannot make from one it holds.
    if (!edit) waiting_.push_back(body);
    recent_.insert(recent_.begin(), Recent{std::move(body), std::move(items)});
    if (recent_.size() > kBodiesKept) recent_.resize(kBodiesKept);
    return text;
}

ReplyBodies::Text ReplyBodies::take(std::string_view name) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Body& b) { return b.name == name; });
    if (it == waiting_.end()) return nullptr;
    Text text = std::move(it->text);
    waiting_.erase(it);
    return text;
}

void ReplyBodies::page_holds(std::string_view held) {
    if (held.empty()) return;
    std::uint64_t seq = 0;
    for (const Recent& r : recent_) {
        if (holds(held, r.body.name)) seq = std::max(seq, r.body.seq);
    }
    for (const Body& b : waiting_) {
        if (holds(held, b.name)) seq = std::max(seq, b.seq);
    }
    if (seq == 0) return;
    std::erase_if(waiting_, [&](const Body& b) { return b.seq < seq; });
    std::erase_if(recent_, [&](const Recent& r) { return r.body.seq < seq && !holds(held, r.body.name); });
}

void ReplyBodies::clear() {
    waiting_.clear();
    recent_.clear();
}

}  // namespace fw::webview

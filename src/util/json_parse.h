// Parsing JSON that comes from outside the process (a page's command call, a
// line of the command harness) with a bound on its nesting. nlohmann's parser
// itself does not recurse, but copying, comparing and writing a value do, one
// stack frame per level: a call nested a hundred thousand levels deep would
// end the process on the first copy. Such a text is refused before anything is
// built from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace fw {

// Far beyond anything the pages send (their deepest argument is three levels).
inline constexpr std::size_t kMaxJsonDepth = 512;

// The error text for a text nested deeper than kMaxJsonDepth.
std::string json_too_deep_text();

// The deepest nesting of arrays and objects in `text` ("[]" is 1, "{"a":[1]}"
// is 2), counting only brackets outside string literals. The scan stops as soon
// as `limit` is exceeded and then answers limit + 1. For a text that nlohmann
// accepts this is the depth of the parsed value; for any other text it bounds
// the depth of what the parser builds before it stops at the fault.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses `text` without exceptions: the error json_too_deep_text() when it is
// nested deeper than kMaxJsonDepth; otherwise the parsed value, which is
// discarded (is_discarded()) when the text is not valid JSON, exactly as
// nlohmann::json::parse(text, nullptr, false) answers.
Result<nlohmann::json> parse_json_bounded(std::string_view text);

// Reads `text` as one JSON value and hands its parts to `handler` as
// nlohmann's event interface does (null, boolean, number_integer,
// number_unsigned, number_float, string, key, start_object, end_object,
// start_array, end_array), but without a copy of the text: a string or key
// is decoded only when the handler asks for it (wants_string(), wants_key()
// just before it), and otherwise checked and passed on empty; numbers are
// passed as 0. So reading costs what the handler keeps and nothing per
// token, however long a token is (nlohmann's lexer keeps every token twice,
// as read and as decoded).
//
// True when the text is one JSON value, as nlohmann reads it, and the
// handler took every event. False for any fault, a value nested deeper than
// `max_depth`, a number beyond a double's range, or a handler that refused
// (returned false): the caller asks nlohmann for its description of the
// fault. Never false for a text nlohmann accepts within `max_depth`.
template <class Handler>
bool scan_json(std::string_view text, Handler& handler, std::size_t max_depth = kMaxJsonDepth);

namespace json_scan_detail {

bool skip_number(std::string_view text, std::size_t& at);
// Checks the string whose opening quote is at `at` and moves past its
// closing quote; decodes it into `out` when `out` is given.
bool scan_string(std::string_view text, std::size_t& at, std::string* out);

inline void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
}

}  // namespace json_scan_detail

template <class Handler>
bool scan_json(std::string_view text, Handler& handler, std::size_t max_depth) {
    using namespace json_scan_detail;
    struct Open {
        bool array;
        bool fresh;  // nothing read in it yet
    };
    std::vector<Open> open;
    std::size_t at = 0;
    std::string scratch;
    // A value begins at `at`: a scalar is read whole, a container opened.
    const auto value = [&]() -> bool {
        skip_space(text, at);
        if (at >= text.size()) return false;
        const char c = text[at];
        if (c == '{' || c == '[') {
            if (open.size() >= max_depth) return false;
            ++at;
            open.push_back(Open{c == '[', true});
            return c == '[' ? handler.start_array(static_cast<std::size_t>(-1))
                            : handler.start_object(static_cast<std::size_t>(-1));
        }
        if (c == '"') {
            scratch.clear();
            const bool wanted = handler.wants_string();
            if (!scan_string(text, at, wanted ? &scratch : nullptr)) return false;
            return handler.string(scratch);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            if (!skip_number(text, at)) return false;
            return handler.number_integer(0);
        }
        for (const std::string_view word :
             {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (text.substr(at, word.size()) == word) {
                at += word.size();
                return word[0] == 'n' ? handler.null() : handler.boolean(word[0] == 't');
            }
        }
        return false;
    };
    // A member's key and its colon.
    const auto key = [&]() -> bool {
        skip_space(text, at);
        if (at >= text.size() || text[at] != '"') return false;
        scratch.clear();
        const bool wanted = handler.wants_key();
        if (!scan_string(text, at, wanted ? &scratch : nullptr)) return false;
        if (!handler.key(scratch)) return false;
        skip_space(text, at);
        if (at >= text.size() || text[at] != ':') return false;
        ++at;
        return true;
    };
    if (!value()) return false;
    while (!open.empty()) {
        skip_space(text, at);
        if (at >= text.size()) return false;
        const bool array = open.back().array;
        const char c = text[at];
        if (c == (array ? ']' : '}')) {
            ++at;
            open.pop_back();
            if (!(array ? handler.end_array() : handler.end_object())) return false;
            continue;
        }
        if (open.back().fresh) {
            open.back().fresh = false;
        } else if (c == ',') {
            ++at;
        } else {
            return false;
        }
        if (!array && !key()) return false;
        if (!value()) return false;
    }
    skip_space(text, at);
    return at == text.size();
}

}  // namespace fw

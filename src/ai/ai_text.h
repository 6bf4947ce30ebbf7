// Small text helpers shared by the AI assistant's modules: the JSON reader's
// description of a failure, the reading of one JSON text with a position in
// every error and a bound on its nesting, and a prefix of a text counted in
// Unicode characters.
#pragma once

#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace fw {

// The JSON reader's text for a failure it gives no description of.
inline constexpr const char* kInvalidJsonText = "invalid JSON text";

// The JSON reader's own description of `e` ("parse error at line 1, column 2:
// …"), without the library's bracketed exception tag.
std::string json_error_text(const std::exception& e);

// "at line L, column C" for the character of `text` just before `offset`,
// counted as the JSON reader counts them for its syntax errors.
std::string position_text(std::string_view text, std::size_t offset);

// The JSON reader's error text for a failure at `offset` of `text`: a syntax
// error names its position itself; any other error (a number too large for a
// double) gets the position appended.
std::string json_error_at(const std::exception& e, std::string_view text, std::size_t offset);

// An input iterator over a text that counts the characters the JSON reader
// has taken, so that an error found by a reader's event handler (which the
// library tells no position) can name the place where it was found.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_;
    std::size_t* taken_;
};

// The error text for an array or object that opens deeper than the bridge's
// bound (kMaxJsonDepth) at `offset` characters into `text`.
std::string json_too_deep_at(std::string_view text, std::size_t offset);

// Parses `text` as one JSON value; every error text names line and column.
// A value nested deeper than kMaxJsonDepth is refused at the bracket that
// goes past the bound, before anything deeper is built: a reply of a few
// megabytes of brackets would otherwise take a hundred bytes of memory per
// level.
Result<nlohmann::json> parse_json_text(std::string_view text);

// The first `n` Unicode characters of `s` (all of it when shorter). `s` must
// be valid UTF-8; a stray byte counts as one character.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace fw

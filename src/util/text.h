// Text helpers shared by the whole core: UTF-8 checks, Unicode trimming and the
// compact JSON string writers used by every record writer and every reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Describes the first UTF-8 fault of `s` ("invalid utf-8 sequence of 1 bytes
// from index 3"), or the empty text when `s` is valid.
std::string utf8_error(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// True for every code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without Unicode White_Space at both ends. Ill-formed bytes are kept.
std::string trim_unicode(std::string_view s);

// Appends `s` to `out` as a JSON string literal: only the quote, the backslash
// and control characters are escaped; everything else is copied as it is.
void append_json_string(std::string& out, std::string_view s);

// As append_json_string, but only for well-formed UTF-8: returns false (with
// `out` holding a partial literal) when `s` is not.
bool append_json_string_checked(std::string& out, std::string_view s);

// As append_json_string for any bytes: every ill-formed UTF-8 sequence is
// first replaced by U+FFFD as utf8_lossy does, since JSON cannot carry it.
// The writer of every text that may hold such bytes (paths, error texts, the
// texts handed to a page).
void append_json_string_lossy(std::string& out, std::string_view s);
std::string json_string_lossy(std::string_view s);

// Appends a compact JSON array of strings, "[]" when empty.
void append_json_string_array(std::string& out, const std::vector<std::string>& items);

std::string json_string_array(const std::vector<std::string>& items);

// Decodes one UTF-8 code point at `i` (advancing it); returns false on a fault.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp);

void append_utf8(std::string& out, char32_t cp);

}  // namespace fw

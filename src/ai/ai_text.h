// Small text helpers shared by the AI assistant's modules: the JSON reader's
// description of a failure, and a prefix of a text counted in Unicode
// characters.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace fw {

// The JSON reader's own description of `e` ("parse error at line 1, column 2:
// …"), without the library's bracketed exception tag.
std::string json_error_text(const std::exception& e);

// The first `n` Unicode characters of `s` (all of it when shorter). `s` must
// be valid UTF-8; a stray byte counts as one character.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace fw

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

}  // namespace fw

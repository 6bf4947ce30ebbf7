// Standard Base64 (the alphabet A-Z, a-z, 0-9, "+" and "/", padded with "="
// to whole groups of four). The encoder writes the canonical form on one
// line; the decoder accepts only that form and describes the first fault.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace fw {

std::string base64_encode(std::string_view bytes);

// Decodes canonical standard Base64. Refused, with a text naming the fault:
// a character outside the alphabet (with its position), a length that is not
// a multiple of four, data after a "=", more than two "=", and a last symbol
// whose unused low bits are not zero.
Result<std::string> base64_decode(std::string_view text);

}  // namespace fw

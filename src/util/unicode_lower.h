// Full Unicode lower-case mapping (UnicodeData plus the unconditional
// SpecialCasing entries, so U+0130 becomes "i" followed by U+0307 and the
// Kelvin sign becomes "k"). The context-dependent final-sigma form is not
// applied: a capital sigma always becomes U+03C3.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// Appends the lower-case form of `cp` (one to three code points) to `out`.
void append_lower(std::u32string& out, char32_t cp);

// The lower-case form of UTF-8 text. Bytes that are not well-formed UTF-8 are
// copied unchanged.
std::string to_lower_unicode(std::string_view s);

}  // namespace fw

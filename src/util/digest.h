// SHA-256 digests (through OpenSSL's libcrypto) and their lower-case hex
// form: the lock password's digest and the page table's file digests and
// script hashes are made here. The Base64 form of a digest is base64_encode
// of util/base64.h.
#pragma once

#include <string>
#include <string_view>

namespace fw {

// The 32 bytes of the SHA-256 digest of `data`; empty only when the library
// cannot allocate, so that a failed digest matches no stored one.
std::string sha256(std::string_view data);

// `bytes` as two lower-case hex digits each, appended to `out` or returned.
void hex_lower(std::string_view bytes, std::string& out);
std::string hex_lower(std::string_view bytes);

// hex_lower(sha256(data)): 64 digits, or empty as sha256 is.
std::string sha256_hex(std::string_view data);

}  // namespace fw

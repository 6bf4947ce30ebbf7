/*
 * Computes SHA-256 through EVP_Digest and renders bytes as lower-case hex, two digits per byte
 * with the high nibble first.
 */
#include "util/digest.h"

#include <openssl/evp.h>

namespace fw {

std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
}

void hex_lower(std::string_view bytes, std::string& out) {
    static const char digits[] = "0123456789abcdef";
    // Reserves room for all the appended digits at once, so the loop does not reallocate.
    out.reserve(out.size() + bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // For example, byte 0xA7 gives 'a' from the high nibble and then '7' from the low one.
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
}

std::string hex_lower(std::string_view bytes) {
    std::string out;
    hex_lower(bytes, out);
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

}  // namespace fw

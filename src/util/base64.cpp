#include "util/base64.h"

#include <cstdint>
#include <cstdio>

namespace fw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A byte as the decoder's messages show it: printable ASCII quoted, anything
// else in hexadecimal.
std::string show_byte(unsigned char c) {
    char buf[16];
    if (c >= 0x21 && c <= 0x7E) {
        std::snprintf(buf, sizeof buf, "'%c'", c);
    } else {
        std::snprintf(buf, sizeof buf, "0x%02X", c);
    }
    return buf;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

namespace {

// The decoder's errors, each naming the position of the fault.
constexpr const char* kBase64Prefix = "Base64: ";
std::string padding_error(std::size_t at, const char* why) {
    return kBase64Prefix + std::string("invalid padding at position ") + std::to_string(at) + " (" + why + ")";
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // One pass over the characters finds the first foreign character and the
    // first "=", and refuses data after padding.
    std::size_t pad_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (pad_at == text.size()) pad_at = i;
            continue;
        }
        if (symbol_value(c) < 0) {
            return err(kBase64Prefix + ("invalid character " + show_byte(c)) + " at position " + std::to_string(i));
        }
        if (pad_at != text.size()) {
            return err(padding_error(pad_at, "data follows the \"=\""));
        }
    }
    if (text.size() % 4 != 0) {
        return err(kBase64Prefix + ("invalid length " + std::to_string(text.size())) + " (not a multiple of 4)");
    }
    const std::size_t pads = text.size() - pad_at;
    if (pads > 2) {
        return err(padding_error(pad_at, "more than two \"=\""));
    }
    if (pads > 0) {
        // The last data symbol carries 4 (one byte left) or 2 (two bytes
        // left) bits that belong to no byte; the canonical form has them zero.
        const std::size_t last = pad_at - 1;
        const int v = symbol_value(static_cast<unsigned char>(text[last]));
        const int unused_mask = pads == 2 ? 0x0F : 0x03;
        if ((v & unused_mask) != 0) {
            return err(kBase64Prefix + ("invalid last symbol " + show_byte(static_cast<unsigned char>(text[last]))) +
                       " at position " + std::to_string(last) + " (its unused bits are not zero)");
        }
    }

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        std::uint32_t v = 0;
        int data = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[g + k]);
            v <<= 6;
            if (c != '=') {
                v |= static_cast<std::uint32_t>(symbol_value(c));
                ++data;
            }
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (data >= 3) out += static_cast<char>((v >> 8) & 0xFF);
        if (data == 4) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace fw

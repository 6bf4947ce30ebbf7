#include "util/base64.h"

#include <cstdint>
#include <cstdio>

namespace fw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the alphabet, or -1.
struct SymbolTable {
    signed char value[256];
    constexpr SymbolTable() : value{} {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr SymbolTable kSymbols;

int symbol_value(unsigned char c) { return kSymbols.value[c]; }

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
    // Written in place into a string of the final size.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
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

    // Every group is checked above: the bytes are written in place into a
    // string of the final size, a whole group at a time.
    std::string out(text.size() / 4 * 3 - pads, '\0');
    char* o = out.data();
    const auto sym = [&](std::size_t k) {
        return static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[k])));
    };
    const std::size_t whole = pads > 0 ? text.size() - 4 : text.size();
    for (std::size_t g = 0; g < whole; g += 4) {
        const std::uint32_t v = (sym(g) << 18) | (sym(g + 1) << 12) | (sym(g + 2) << 6) | sym(g + 3);
        *o++ = static_cast<char>((v >> 16) & 0xFF);
        *o++ = static_cast<char>((v >> 8) & 0xFF);
        *o++ = static_cast<char>(v & 0xFF);
    }
    if (pads > 0) {
        const std::size_t g = whole;
        std::uint32_t v = (sym(g) << 18) | (sym(g + 1) << 12);
        if (pads == 1) v |= sym(g + 2) << 6;
        *o++ = static_cast<char>((v >> 16) & 0xFF);
        if (pads == 1) *o++ = static_cast<char>((v >> 8) & 0xFF);
    }
    return out;
}

}  // namespace fw

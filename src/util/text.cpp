/*
 * Every UTF-8 check here rests on utf8_seq_len, which accepts one well-formed sequence.
 * invalid_prefix_len decides how many bytes a fault consumes, so utf8_error, utf8_lossy and the
 * checked writer all agree on where faults lie. decode_utf8 and append_utf8 convert between bytes
 * and code points, and trim_unicode uses the decoder. The JSON writers skip runs of plain ASCII
 * eight bytes at a time with plain_ascii_run and copy each unescaped run in one append. The lossy
 * writer repairs the text first, and the checked writer validates multi-byte sequences as it goes.
 */
#include "util/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace fw {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    // The cast makes comparisons with 0x80 and above hold whether char is signed or not.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t n = s.size();
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they can only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // True when fewer than three bytes remain from i.
        if (i + 2 >= n) return 0;
        const unsigned char c1 = b(i + 1);
        // E0 followed by a byte below A0 would encode a code point under U+0800 (overlong). ED
        // followed by A0..BF would encode a surrogate; for example, ED A0 80 would be U+D800 and
        // is rejected.
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        if ((c1 & 0xC0) != 0x80) return 0;
        if ((b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 3 >= n) return 0;
        const unsigned char c1 = b(i + 1);
        // F0 followed by a byte below 90 is overlong. F4 followed by a byte above 8F exceeds
        // U+10FFFF; for example, F4 90 80 80 would be U+110000.
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if ((c1 & 0xC0) != 0x80) return 0;
        if ((b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    // This is reached for a stray continuation byte (80..BF), for C0 and C1, and for F5..FF.
    return 0;
}

// Number of bytes of the maximal ill-formed prefix at s[i] (at least 1).
std::size_t invalid_prefix_len(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t want = 0;
    if (c >= 0xC2 && c <= 0xDF) want = 2;
    else if (c >= 0xE0 && c <= 0xEF) want = 3;
    else if (c >= 0xF0 && c <= 0xF4) want = 4;
    else return 1;
    // k counts the bytes that still form a possible prefix, and it stops at the end of the text.
    // For E2 82 41, 82 is accepted and 41 is not, so the result is 2: utf8_lossy writes one U+FFFD
    // for E2 82 and then keeps the A.
    std::size_t k = 1;
    while (k < want && i + k < s.size()) {
        const unsigned char ck = b(i + k);
        bool okb = (ck & 0xC0) == 0x80;
        if (k == 1) {
            if (c == 0xE0) okb = ck >= 0xA0 && ck <= 0xBF;
            if (c == 0xED) okb = ck >= 0x80 && ck <= 0x9F;
            if (c == 0xF0) okb = ck >= 0x90 && ck <= 0xBF;
            if (c == 0xF4) okb = ck >= 0x80 && ck <= 0x8F;
        }
        if (!okb) break;
        ++k;
    }
    // k starts at 1, so at least one byte is always consumed and callers' loops always advance.
    return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_seq_len(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_error(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_seq_len(s, i);
        if (len == 0) {
            const std::size_t bad = invalid_prefix_len(s, i);
            // A sequence cut short by the end of the text is reported as incomplete.
            const unsigned char c = static_cast<unsigned char>(s[i]);
            // Only a lead byte (C2..F4) starts a sequence that can be incomplete.
            const std::size_t want = c > 0xF4 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
            // A fault counts as incomplete only when its valid prefix runs to the end of the text
            // and is shorter than the lead byte asks for. For "ab" followed by E2 82, bad is 2, i
            // + bad equals the size, and 2 < 3, so it is incomplete from index 2. For E2 82 41,
            // the result is an invalid sequence of 2 bytes from index 0.
            if (want > 1 && i + bad == s.size() && bad < want) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            }
            return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
                   std::to_string(i);
        }
        i += len;
    }
    return {};
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_seq_len(s, i);
        if (len == 0) {
            // Each maximal ill-formed prefix becomes exactly one U+FFFD, whatever its length.
            out += "\xEF\xBF\xBD";
            i += invalid_prefix_len(s, i);
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// On failure, i and cp are left unchanged. Callers such as trim_unicode rely on this to step over
// the bad byte themselves.
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
    const std::size_t len = utf8_seq_len(s, i);
    if (len == 0) return false;
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (len) {
        case 1: cp = b(i); break;
        // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        case 2: cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F); break;
        case 3: cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F); break;
        default:
            cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    }
    i += len;
    return true;
}

// The code point's size picks the form. For example, 0x20AC is below 0x10000 and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Leading trimming stops at the first non-space and also at the first ill-formed byte, so such a
// byte counts as content.
std::string trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        char32_t cp;
        if (!decode_utf8(s, i, cp) || !is_unicode_space(cp)) break;
        begin = i;
    }
    // end starts at begin, so an all-space text gives the empty text. For " a " followed by FF and
    // a space, begin is 1 and end becomes 4, giving "a " followed by FF.
    std::size_t end = begin;  // end of the last non-space character
    for (std::size_t i = begin; i < s.size();) {
        char32_t cp;
        std::size_t j = i;
        if (!decode_utf8(s, j, cp)) {
            end = i + 1;
            i += 1;
            continue;
        }
        if (!is_unicode_space(cp)) end = j;
        i = j;
    }
    return std::string(s.substr(begin, end - begin));
}

namespace {

void append_escape(std::string& out, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
    }
}

// True for the bytes that append_json_string writes as an escape.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The length of the run of plain ASCII at the start of `p[0, n)`: bytes
// that are copied as they are (no escape, no byte of a multi-byte sequence),
// found eight bytes at a time.
inline std::size_t plain_ascii_run(const char* p, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // A byte below 0x20, a quote or a backslash sets the high bit of its
        // lane in one of these (when no byte of the word has it set itself).
        const std::uint64_t control = w - kOnes * 0x20;
        const std::uint64_t quote = (w ^ (kOnes * '"')) - kOnes;
        const std::uint64_t slash = (w ^ (kOnes * '\\')) - kOnes;
        // ORing in w also stops the word loop at any byte of 0x80 or above. After a break, the
        // byte loop below checks every byte itself, so a hit in the word loop only hands the exact
        // decision over.
        if (((w | control | quote | slash) & kHigh) != 0) break;
    }
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80 || needs_escape(c)) break;
        ++i;
    }
    return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const char* const p = s.data();
    const std::size_t n = s.size();
    // Bytes from run up to i are not yet copied. Each escape first flushes that pending run and
    // then moves run past the escaped byte.
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < n;) {
        i += plain_ascii_run(p + i, n - i);
        if (i == n) break;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // A byte that is not an escape must be 0x80 or above. It is left in the pending run and
        // copied with it. For example, a"b is written as "a\"b".
        if (needs_escape(c)) {
            out.append(p + run, i - run);
            run = i + 1;
            append_escape(out, c);
        }
        ++i;
    }
    out.append(p + run, n - run);
    out += '"';
}

bool append_json_string_checked(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    const char* const p = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < n;) {
        i += plain_ascii_run(p + i, n - i);
        if (i == n) break;
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // A multi-byte sequence is validated and skipped inside the pending run. On a fault, out
        // already holds the opening quote and any flushed runs.
        if (c >= 0x80) {
            const std::size_t len = utf8_seq_len(s, i);
            if (len == 0) return false;
            i += len;
            continue;
        }
        // Below 0x80, plain_ascii_run stops only at a byte that needs an escape.
        out.append(p + run, i - run);
        run = i + 1;
        append_escape(out, c);
        ++i;
    }
    out.append(p + run, n - run);
    out += '"';
    return true;
}

void append_json_string_lossy(std::string& out, std::string_view s) {
    // Valid text is written directly, with no repaired copy.
    if (is_valid_utf8(s)) append_json_string(out, s);
    else append_json_string(out, utf8_lossy(s));
}

std::string json_string_lossy(std::string_view s) {
    std::string out;
    append_json_string_lossy(out, s);
    return out;
}

void append_json_string_array(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A comma goes before every item but the first.
        if (i) out += ',';
        append_json_string(out, items[i]);
    }
    out += ']';
}

std::string json_string_array(const std::vector<std::string>& items) {
    std::string out;
    append_json_string_array(out, items);
    return out;
}

}  // namespace fw

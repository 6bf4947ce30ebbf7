/*
 * Lowers code points with two tables from the included file. kLowerMultis, searched first, maps a
 * code point to up to three code points. kLowerRuns holds ranges in which every step-th code point
 * moves by delta. Both are searched with lower_bound, so kLowerMultis must be sorted by from and
 * kLowerRuns by last. to_lower_unicode lowers ASCII directly, decodes other sequences, lowers them
 * through append_lower into a reused buffer and encodes the result back.
 */
#include "util/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/text.h"

namespace fw {

namespace {

struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::int32_t step;
};

// Unused entries of to are zero and are skipped when appending.
struct LowerMulti {
    char32_t from;
    char32_t to[3];
};

#include "util/unicode_lower_table.inc"

}  // namespace

void append_lower(std::u32string& out, char32_t cp) {
    const auto* multi = std::lower_bound(std::begin(kLowerMultis), std::end(kLowerMultis), cp,
                                         [](const LowerMulti& m, char32_t c) { return m.from < c; });
    if (multi != std::end(kLowerMultis) && multi->from == cp) {
        for (char32_t c : multi->to) {
            if (c != 0) out += c;
        }
        return;
    }
    // The first run whose last code point is not below cp.
    const auto* run = std::lower_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                       [](const LowerRun& r, char32_t c) { return r.last < c; });
    // A run matches only when cp lies inside it and sits a whole number of steps from first. For
    // example, a run with first 0x100, step 2 and delta 1 would map 0x102 to 0x103 and leave 0x101
    // unchanged.
    if (run != std::end(kLowerRuns) && run->first <= cp && (cp - run->first) % run->step == 0) {
        // Widening to 64 bits lets a negative delta subtract without unsigned wrap-around.
        out += static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
        return;
    }
    out += cp;
}

std::string to_lower_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::u32string buf;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // ASCII is lowered here without any table search.
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t j = i;
        char32_t cp = 0;
        if (!decode_utf8(s, j, cp)) {
            // An ill-formed byte is copied and only that one byte is consumed, so decoding resumes
            // at the next byte.
            out += s[i];
            ++i;
            continue;
        }
        // The buffer is reused for each code point rather than made anew.
        buf.clear();
        append_lower(buf, cp);
        for (char32_t c : buf) append_utf8(out, c);
        i = j;
    }
    return out;
}

}  // namespace fw

/*
 * Keeps up to kMarksKept named moments on the monotonic clock in a fixed table guarded by one
 * mutex. Each mark function reads the clock before it takes the lock, then appends through record,
 * which drops marks once the table is full and cuts names to kMarkNameMax bytes. mark_startup_once
 * appends first, then withdraws the new entry if an earlier slot holds the same cut name.
 * startup_marks copies the table out under the lock, and startup_marks_json writes that copy out.
 */
#include "util/startup_marks.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "util/test_knobs.h"
#include "util/text.h"

namespace fw {

namespace {

struct Slot {
    char what[kMarkNameMax + 1];
    std::int64_t ns;
};

std::mutex g_mu;
std::array<Slot, kMarksKept> g_slots;
std::size_t g_count = 0;

// Call with g_mu held.
void record(std::string_view what, std::int64_t ns) {
    // A full table drops the mark silently, so g_count never passes the table's size.
    if (g_count == g_slots.size()) return;
    Slot& s = g_slots[g_count++];
    // When the name is cut, n steps back past continuation bytes (10xxxxxx) to a lead byte. For
    // example, with a two-byte character at bytes 62 and 63, byte 63 is a continuation byte, so n
    // becomes 62 and only 62 bytes are copied.
    std::size_t n = std::min(what.size(), kMarkNameMax);
    // A cut name ends on a whole character.
    if (n < what.size()) {
        while (n > 0 && (static_cast<unsigned char>(what[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(s.what, what.data(), n);
    s.what[n] = '\0';
    s.ns = ns;
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void mark_startup(std::string_view what) {
    // The clock is read before the lock, so time spent waiting for another thread's mark is not
    // counted in this moment.
    const std::int64_t ns = monotonic_ns();
    std::lock_guard<std::mutex> l(g_mu);
    record(what, ns);
}

void mark_startup_at(std::string_view what, std::int64_t ns) {
    std::lock_guard<std::mutex> l(g_mu);
    record(what, ns);
}

void mark_startup_once(std::string_view what) {
    const std::int64_t ns = monotonic_ns();
    std::lock_guard<std::mutex> l(g_mu);
    // This check has to come first. On a full table, record would return without appending, and
    // the loop below would then treat the last older mark as the new one and could remove it.
    if (g_count == g_slots.size()) return;
    record(what, ns);
    // Recorded before under the same (cut) name: take the new one back.
    for (std::size_t i = 0; i + 1 < g_count; ++i) {
        // The comparison is against the slot just written, which holds the cut name. Two long
        // names that agree in their first kMarkNameMax bytes therefore count as one.
        if (std::strcmp(g_slots[i].what, g_slots[g_count - 1].what) == 0) {
            --g_count;
            return;
        }
    }
}

void test_knobs::reset_startup_marks() {
    std::lock_guard<std::mutex> l(g_mu);
    // Only the count is reset; old slot bytes are overwritten by later marks.
    g_count = 0;
}

std::vector<StartupMark> startup_marks() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<StartupMark> out;
    out.reserve(g_count);
    for (std::size_t i = 0; i < g_count; ++i) out.push_back({g_slots[i].what, g_slots[i].ns});
    return out;
}

std::string startup_marks_json() {
    std::string out = "{\"marks\":[";
    bool first = true;
    for (const auto& m : startup_marks()) {
        if (!first) out += ',';
        first = false;
        out += "{\"what\":";
        // A name passed in with ill-formed bytes keeps them after the cut, so it is repaired here
        // before being written as a JSON string.
        append_json_string(out, is_valid_utf8(m.what) ? m.what : utf8_lossy(m.what));
        out += ",\"ns\":" + std::to_string(m.ns) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace fw

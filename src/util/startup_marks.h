// Time marks of the program's start-up: a short name and the moment, on the
// monotonic clock, that each step was reached (GTK started, the store open,
// the first page request answered, the first draw...). Recording one costs a
// clock read and a copy into a fixed table; the program itself never prints
// them. The start-up benchmark's build of the program writes them out to
// show where the time to the first paint goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// Nanoseconds on CLOCK_MONOTONIC (the clock the benchmark's probe reads).
std::int64_t monotonic_ns();

// Records `what` (at most kMarkNameMax bytes of it, cut at a character's
// end) with the current time.
// Marks past the table's capacity are dropped. Safe on any thread.
void mark_startup(std::string_view what);

// Records `what` at a moment read from the monotonic clock elsewhere (a
// moment that another process measured, for one).
void mark_startup_at(std::string_view what, std::int64_t ns);

// The same, unless a mark of that name was recorded already: for steps that
// recur (a page request, a draw) where only the first counts.
void mark_startup_once(std::string_view what);

inline constexpr std::size_t kMarkNameMax = 63;
inline constexpr std::size_t kMarksKept = 128;

struct StartupMark {
    std::string what;
    std::int64_t ns;
};

// Every recorded mark, in the order recorded.
std::vector<StartupMark> startup_marks();

// The marks as one JSON object: {"marks":[{"what":…,"ns":…},…]}.
std::string startup_marks_json();

}  // namespace fw

// The test interface of the program's libraries, in one place: the values
// that the tests and the fuzz target put in place of what the program itself
// uses, so that they can force a failure or a moment. The program never sets
// one; each is read by the module named beside it, and an unset one (the
// start) leaves that module as the program runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace fw::test_knobs {

// ai/chat_client: the total time-out of each request; zero: kChatTimeout.
void set_chat_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds chat_timeout();

// ai/chat_client: where cloud requests go; empty: kCloudBaseUrl.
void set_cloud_base_url(std::string base_url);
std::string cloud_base_url();

// db/database: the clock of the snapshot step; null: the system clock.
using Clock = std::chrono::system_clock::time_point (*)();
void set_snapshot_clock(Clock now);
Clock snapshot_clock();

// util/fs: the mode calls of the file layer, for a file system that refuses
// modes; null: the system's calls.
struct ModeCalls {
    int (*fchmod)(int fd, mode_t mode);
};
void set_mode_calls(const ModeCalls* calls);
const ModeCalls* mode_calls();

// util/startup_marks: forgets the marks recorded so far.
void reset_startup_marks();

}  // namespace fw::test_knobs

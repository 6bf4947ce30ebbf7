// The test interface of the program's libraries, in one place: the values
// that the tests and the fuzz target put in place of what the program itself
// uses, so that they can force a failure or a moment. The program never sets
// one; each is read by the module named beside it, and an unset one (the
// start) leaves that module as the program runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

// util/fs: the mode and flush calls of the file layer, for a file system
// that refuses modes and for benchmarks that weigh the flushes; null: the
// system's calls.
struct FileCalls {
    int (*fchmod)(int fd, mode_t mode);
    int (*fsync)(int fd);
};
void set_file_calls(const FileCalls* calls);
const FileCalls* file_calls();

// util/fs: called by read_regular_file between its check of the path and its
// open, so that a test can swap the file for another; null: nothing.
using ReadCheckHook = void (*)(const std::filesystem::path& path);
void set_read_check_hook(ReadCheckHook hook);
ReadCheckHook read_check_hook();

// util/startup_marks: forgets the marks recorded so far.
void reset_startup_marks();

}  // namespace fw::test_knobs

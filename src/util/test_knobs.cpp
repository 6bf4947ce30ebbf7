/*
 * Holds each test override in a process-wide variable that the owning module reads on every use.
 * The number and the function pointers sit in atomics, so a setter on one thread and a reader on
 * another need no lock. The URL text is a std::string, which cannot be read while it is being
 * assigned, so it alone takes a mutex. Zero, null and empty are the unset values.
 */
#include "util/test_knobs.h"

#include <atomic>
#include <mutex>

namespace fw::test_knobs {

namespace {

std::atomic<long long> g_chat_timeout_ms{0};
std::mutex g_cloud_mu;
std::string g_cloud_base_url;  // guarded by g_cloud_mu
std::atomic<Clock> g_snapshot_clock{nullptr};
std::atomic<const FileCalls*> g_file_calls{nullptr};
std::atomic<ReadCheckHook> g_read_check_hook{nullptr};

}  // namespace

void set_chat_timeout(std::chrono::milliseconds timeout) { g_chat_timeout_ms = timeout.count(); }

std::chrono::milliseconds chat_timeout() { return std::chrono::milliseconds(g_chat_timeout_ms.load()); }

void set_cloud_base_url(std::string base_url) {
    std::lock_guard<std::mutex> l(g_cloud_mu);
    g_cloud_base_url = std::move(base_url);
}

std::string cloud_base_url() {
    std::lock_guard<std::mutex> l(g_cloud_mu);
    // Returns a copy made under the lock, so the caller never holds the guarded string after
    // unlocking.
    return g_cloud_base_url;
}

void set_snapshot_clock(Clock now) { g_snapshot_clock = now; }

Clock snapshot_clock() { return g_snapshot_clock.load(); }

// Only the pointer is kept; the FileCalls object is not copied and must stay alive while it is
// set.
void set_file_calls(const FileCalls* calls) { g_file_calls = calls; }

const FileCalls* file_calls() { return g_file_calls.load(); }

void set_read_check_hook(ReadCheckHook hook) { g_read_check_hook = hook; }

ReadCheckHook read_check_hook() { return g_read_check_hook.load(); }

}  // namespace fw::test_knobs

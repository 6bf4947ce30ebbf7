// What the end-to-end suites share: waiting for a condition, running a tool,
// the temporary HOME and XDG folders of a run, reading the program's windows
// from another X client (support/x11_windows.h), and the program as a child
// process that runs JavaScript in its pages through the page driver on its
// standard input (support/driver_process.h).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.h"
#include "support/temp_dir.h"
#include "support/x11_windows.h"

extern char** environ;

namespace fw::e2e {

// Checks `done` every 25 ms until it holds or `timeout` has passed; its last answer.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a tool found on PATH to its end; its exit status, or -1.
inline int run_command(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// HOME and the XDG folders of one or more runs.
struct Home {
    TempDir tmp;
    std::filesystem::path home = tmp / "home";
    std::filesystem::path config = tmp / "config";
    std::filesystem::path data = tmp / "data";
    std::filesystem::path cache = tmp / "cache";
    Home() {
        for (const auto& p : {home, config, data, cache}) std::filesystem::create_directories(p);
    }
    std::filesystem::path db() const { return home / "Ferrowyn" / "ferrowyn.db"; }
};

// --- X11 -------------------------------------------------------------------------

using x11::find_window;
using x11::window_property;
using x11::window_utf8_name;

// Whether the keyboard focus is on `w` or inside it.
inline bool window_focused(Display* dpy, Window w) {
    Window focus;
    int revert;
    XGetInputFocus(dpy, &focus, &revert);
    while (focus && focus != PointerRoot && focus != DefaultRootWindow(dpy)) {
        if (focus == w) return true;
        Window root_ret, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, focus, &root_ret, &parent, &children, &n)) return false;
        if (children) XFree(children);
        focus = parent;
    }
    return false;
}

// --- the program with its page driver ---------------------------------------------

using testing_support::child_environment;

// The program with its page driver (support/driver_process.h); a start that
// fails, and a page that throws where a value is wanted, fail the test.
class DriverProcess : public testing_support::DriverProcess {
public:
    DriverProcess(const std::string& exe, std::vector<std::string> env, const std::filesystem::path& stderr_path,
                  std::chrono::milliseconds eval_timeout)
        : testing_support::DriverProcess(exe, std::move(env), stderr_path, eval_timeout) {
        EXPECT_TRUE(started()) << exe;
    }

    // The value the page returned; fails the test when it threw.
    nlohmann::json value(const std::string& window, const std::string& js) {
        nlohmann::json r = eval(window, js);
        EXPECT_TRUE(r.value("ok", false)) << window << ": " << js << "\n -> " << r.dump();
        return r.value("value", nlohmann::json());
    }
};

}  // namespace fw::e2e

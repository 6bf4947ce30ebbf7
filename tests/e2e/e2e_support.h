// What the end-to-end suites share: waiting for a condition, running a tool,
// real keys through xdotool, the temporary HOME and XDG folders of a run and
// the environment the program sees in them, reading the program's windows from
// another X client (support/x11_windows.h), and the program as a child process
// that runs JavaScript in its pages through the page driver on its standard
// input (support/driver_process.h), stopped so that a sanitizer's report fails
// the test.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <fcntl.h>
#include <signal.h>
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

// poll_until with the wait the suites use for whatever a loaded machine (or a
// sanitizer build) may be slow to reach.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return poll_until(done, timeout);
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

// Whether a key press through xdotool first releases the modifiers still held.
enum class Modifiers { cleared, kept };

// Real key presses ("ctrl+v", "Escape") and typed text through xdotool.
inline void press(const std::string& keys, Modifiers modifiers = Modifiers::cleared) {
    std::vector<std::string> args{"xdotool", "key"};
    if (modifiers == Modifiers::cleared) args.push_back("--clearmodifiers");
    args.push_back(keys);
    ASSERT_EQ(run_command(args), 0) << keys;
}
inline void type(const std::string& text) {
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "30", text}), 0) << text;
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

// Windows come and go while they are walked (a window listed a moment ago may
// be gone when its properties are read); such errors mean "not this window",
// not a reason to end the test process as Xlib's default handler would.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Another X client that finds the program's windows; the suites add what they
// read of them.
class Screen {
public:
    Screen() : dpy_(XOpenDisplay(nullptr)) {
        if (dpy_) XSetErrorHandler(ignore_x_error);
    }
    ~Screen() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    // The top-level window of process `pid` with the title, or 0.
    Window find(pid_t pid, const std::string& title) { return find_window(dpy_, pid, title); }
    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }
    bool focused(Window w) { return window_focused(dpy_, w); }

protected:
    Display* dpy_;
};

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

// The language the program starts in: English (C.UTF-8, as this machine has no
// other locale installed) or whatever this process has.
enum class Locale { english, inherited };
// Which XDG variables of this process the program does not get: only the
// folders that `Home` replaces, or every XDG_ one.
enum class XdgVariables { replaced, dropped };

// This process's environment with HOME and the XDG folders of `home`.
inline std::vector<std::string> environment(const Home& home, Locale locale = Locale::english,
                                            XdgVariables xdg = XdgVariables::replaced) {
    std::vector<std::pair<std::string, std::string>> set{{"HOME", home.home.string()},
                                                         {"XDG_CONFIG_HOME", home.config.string()},
                                                         {"XDG_DATA_HOME", home.data.string()},
                                                         {"XDG_CACHE_HOME", home.cache.string()}};
    if (locale == Locale::english) set.emplace_back("LANG", "C.UTF-8");
    return child_environment(set, [=](const std::string& key) {
        if (key == "HOME") return true;
        if (xdg == XdgVariables::dropped ? key.rfind("XDG_", 0) == 0
                                         : key == "XDG_CONFIG_HOME" || key == "XDG_DATA_HOME" ||
                                               key == "XDG_CACHE_HOME")
            return true;
        return locale == Locale::english &&
               (key == "LANG" || key == "LANGUAGE" || key.rfind("LC_", 0) == 0);
    });
}

struct ProgramOptions {
    std::string exe = FERROWYN_E2E_APP;
    Locale locale = Locale::english;
    XdgVariables xdg = XdgVariables::replaced;
    // How long one eval() waits for the page's reply.
    std::chrono::milliseconds eval_timeout = std::chrono::seconds(20);
    // How long stop() gives the program to end after SIGTERM (a sanitizer's
    // leak check runs at the exit) before it sends SIGKILL.
    std::chrono::milliseconds exit_wait = std::chrono::seconds(120);
    // Whether stop() fails the test on a sanitizer's report in standard error.
    bool check_sanitizers = true;
};

// One run of the program in `home`, ended by stop() or with the object.
class Program : public DriverProcess {
public:
    explicit Program(const Home& home, ProgramOptions options = {})
        : DriverProcess(options.exe, environment(home, options.locale, options.xdg),
                        home.tmp / ("stderr-" + std::to_string(++runs_)), options.eval_timeout),
          options_(std::move(options)) {}
    ~Program() { stop(); }

    // The exit status once the program ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        poll_until(
            [&] {
                if (exited_) return true;
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exited_;
            },
            timeout);
        if (!exited_) return std::nullopt;
        return status_;
    }

    bool running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

    // Ends the program (SIGTERM, then SIGKILL once options.exit_wait has passed)
    // and fails the test on a sanitizer's report in its standard error.
    void stop() {
        if (stopped_ || pid_ <= 0) return;
        stopped_ = true;
        if (!exited_) {
            kill(pid_, SIGTERM);
            if (!wait_exit(options_.exit_wait)) {
                kill(pid_, SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
                exited_ = true;
                status_ = 128 + SIGKILL;
            }
        }
        if (!options_.check_sanitizers) return;
        const std::string err = stderr_text();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }

    std::string stderr_text() const { return read_text(stderr_path()); }

    // Waits until `js` returns `want` in the window's page; fails the test
    // with the last answer when it did not.
    bool wait_for(const std::string& window, const std::string& js, const nlohmann::json& want,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        nlohmann::json last;
        const bool ok = poll_until(
            [&] {
                nlohmann::json r = eval(window, js, std::chrono::seconds(5));
                last = r.value("value", nlohmann::json());
                return r.value("ok", false) && last == want;
            },
            timeout);
        if (!ok) ADD_FAILURE() << window << ": " << js << "\n wanted " << want.dump() << "\n last " << last.dump();
        return ok;
    }

private:
    ProgramOptions options_;
    bool exited_ = false;
    bool stopped_ = false;
    int status_ = 0;
    static inline int runs_ = 0;
};

}  // namespace fw::e2e

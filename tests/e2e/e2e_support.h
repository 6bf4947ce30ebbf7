// What the end-to-end suites share: waiting for a condition, running a tool,
// the temporary HOME and XDG folders of a run, reading the program's windows
// from another X client, and the program as a child process that runs
// JavaScript in its pages through the page driver on its standard input.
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

#include "support/temp_dir.h"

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

// The 32-bit items of a window property of `type` (empty when there is none).
inline std::vector<unsigned long> window_property(Display* dpy, Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1 << 20, False, type, &actual, &format, &n,
                           &after, &data) == Success &&
        data && format == 32) {
        auto* longs = reinterpret_cast<unsigned long*>(data);
        out.assign(longs, longs + n);
    }
    if (data) XFree(data);
    return out;
}

// The window's _NET_WM_NAME.
inline std::string window_utf8_name(Display* dpy, Window w) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(dpy, "UTF8_STRING", False), &actual, &format, &n, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
}

// The top-level window of process `pid` with the title, or 0.
inline Window find_window(Display* dpy, pid_t pid, const std::string& title) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        auto pids = window_property(dpy, children[i], "_NET_WM_PID", XA_CARDINAL);
        if (pids.size() == 1 && static_cast<pid_t>(pids[0]) == pid && window_utf8_name(dpy, children[i]) == title) {
            found = children[i];
        }
    }
    if (children) XFree(children);
    return found;
}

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

// This process's environment without the variables `drop` names, with `set` on top.
inline std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                                  const std::function<bool(const std::string& key)>& drop) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (drop(kv.substr(0, kv.find('=')))) continue;
        env.push_back(kv);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

// A program started with pipes on its standard input and output and its
// standard error in a file. Each line it writes is kept until a reply to
// eval() takes it.
class DriverProcess {
public:
    DriverProcess(const std::string& exe, std::vector<std::string> env, const std::filesystem::path& stderr_path,
                  std::chrono::milliseconds eval_timeout)
        : stderr_path_(stderr_path), eval_timeout_(eval_timeout) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        const int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
        std::string path = exe;
        char* argv[] = {path.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()), 0) << exe;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        close(err_fd);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                buf.append(chunk, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> l(mu_);
                    lines_.push_back(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                    cv_.notify_all();
                }
            }
            close(fd);
        });
    }

    // The owner ends the process first; this closes its input and waits for
    // the end of its output.
    ~DriverProcess() {
        if (in_ >= 0) close(in_);
        if (reader_.joinable()) reader_.join();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& stderr_path() const { return stderr_path_; }

    // Runs `js` (the body of an async function) in the window's page through the driver.
    nlohmann::json eval(const std::string& window, const std::string& js) { return eval(window, js, eval_timeout_); }
    nlohmann::json eval(const std::string& window, const std::string& js, std::chrono::milliseconds timeout) {
        using Json = nlohmann::json;
        const int id = ++next_id_;
        const std::string line = Json{{"id", id}, {"window", window}, {"js", js}}.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"ok", false}};
        std::unique_lock<std::mutex> l(mu_);
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                Json reply = Json::parse(*it, nullptr, false);
                if (reply.is_object() && reply.value("id", -1) == id) {
                    lines_.erase(it);
                    return reply;
                }
            }
            if (cv_.wait_until(l, end) == std::cv_status::timeout) return {{"ok", false}, {"value", "timeout"}};
        }
    }

    // The value the page returned; fails the test when it threw.
    nlohmann::json value(const std::string& window, const std::string& js) {
        nlohmann::json r = eval(window, js);
        EXPECT_TRUE(r.value("ok", false)) << window << ": " << js << "\n -> " << r.dump();
        return r.value("value", nlohmann::json());
    }

    // Takes the first line the program has written (or writes within
    // `timeout`) that begins with `prefix`.
    std::optional<std::string> take_line(const std::string& prefix, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mu_);
        std::optional<std::string> found;
        cv_.wait_for(l, timeout, [&] {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                if (it->rfind(prefix, 0) != 0) continue;
                found = std::move(*it);
                lines_.erase(it);
                return true;
            }
            return false;
        });
        return found;
    }

    // Waits until the program has written `line` on its standard output.
    bool wait_line(const std::string& line, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, timeout,
                            [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

protected:
    pid_t pid_ = -1;

private:
    std::filesystem::path stderr_path_;
    std::chrono::milliseconds eval_timeout_;
    int in_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    int next_id_ = 0;
};

}  // namespace fw::e2e

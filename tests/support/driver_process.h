// The program with its page driver as a child process: it reads one JSON call
// a line on its standard input ({"id", "window", "js"}), runs the JavaScript in
// that window's page and writes the reply on its standard output; its standard
// error goes to a file. Used by the end-to-end tests and the page benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw::testing_support {

// This process's environment without the variables `drop` names, with `set` on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                           const std::function<bool(const std::string& key)>& drop);

// Each line the program writes is kept until a reply to eval() or a call of
// take_line() takes it.
class DriverProcess {
public:
    // `env` is the program's whole environment ("KEY=value" entries).
    DriverProcess(const std::string& exe, std::vector<std::string> env, const std::filesystem::path& stderr_path,
                  std::chrono::milliseconds eval_timeout);
    // The owner ends the process first; this closes its input and waits for
    // the end of its output.
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& stderr_path() const { return stderr_path_; }

    // Runs `js` (the body of an async function) in the window's page: the
    // program's reply ({"id", "ok", "value"}), {"ok": false, "value":
    // "timeout"} when none came within the time, or {"ok": false} when the
    // program no longer reads.
    nlohmann::json eval(const std::string& window, const std::string& js) { return eval(window, js, eval_timeout_); }
    nlohmann::json eval(const std::string& window, const std::string& js, std::chrono::milliseconds timeout);
    // Sends `message` with an "id" of its own added and waits for the reply to it, as eval() does.
    nlohmann::json request(nlohmann::json message, std::chrono::milliseconds timeout);

    // Takes the first line the program has written (or writes within
    // `timeout`) that begins with `prefix`.
    std::optional<std::string> take_line(const std::string& prefix, std::chrono::milliseconds timeout);

    // Waits until the program has written `line` on its standard output.
    bool wait_line(const std::string& line, std::chrono::milliseconds timeout);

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

}  // namespace fw::testing_support

/*
 * Runs the program as a child with piped standard input and output and its standard error in a
 * file. A reader thread splits the output into lines in lines_ under mu_ and wakes cv_. request(),
 * take_line() and wait_line() search that one deque under the same lock.
 */
#include "support/driver_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "support/subprocess.h"

extern char** environ;

namespace fw::testing_support {

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                           const std::function<bool(const std::string& key)>& drop) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        // `drop` sees the text before the first '='; an entry without one is passed whole. Entries
        // from `set` follow, so a kept key also in `set` appears twice.
        if (drop(kv.substr(0, kv.find('=')))) continue;
        env.push_back(kv);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

DriverProcess::DriverProcess(const std::string& exe, std::vector<std::string> env,
                             const std::filesystem::path& stderr_path, std::chrono::milliseconds eval_timeout)
    : stderr_path_(stderr_path), eval_timeout_(eval_timeout) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    // Without this file no child starts and pid_ stays -1. The reader still runs and meets end of
    // output at once, since out[1] is closed below.
    const int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = err_fd >= 0 ? start_child({exe}, env, in[0], out[1], err_fd) : -1;
    // Dropping the child's ends here lets the reader's read() return 0 once the child's output
    // closes.
    close(in[0]);
    close(out[1]);
    if (err_fd >= 0) close(err_fd);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
        std::string buf;
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            // Only whole lines are kept; bytes after the last newline at end of output are never
            // added.
            for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                std::lock_guard<std::mutex> l(mu_);
                lines_.push_back(buf.substr(0, nl));
                cv_.notify_all();
            }
        }
        close(fd);
    });
}

DriverProcess::~DriverProcess() {
    // Closing the input first lets the child see end of input; join() then waits for its output to
    // close.
    if (in_ >= 0) close(in_);
    if (reader_.joinable()) reader_.join();
}

nlohmann::json DriverProcess::eval(const std::string& window, const std::string& js,
                                   std::chrono::milliseconds timeout) {
    return request({{"window", window}, {"js", js}}, timeout);
}

nlohmann::json DriverProcess::request(nlohmann::json message, std::chrono::milliseconds timeout) {
    using Json = nlohmann::json;
    const int id = ++next_id_;
    message["id"] = id;
    const std::string line = message.dump() + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"ok", false}};
    std::unique_lock<std::mutex> l(mu_);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines with another id or none stay for take_line() or another request. A reply arriving
        // after the time-out also stays in lines_.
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

std::optional<std::string> DriverProcess::take_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    std::optional<std::string> found;
    // The predicate is checked before any wait, so an already buffered line returns at once. The
    // oldest match wins.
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

bool DriverProcess::wait_line(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // Matches whole lines exactly, and leaves the line in lines_.
    return cv_.wait_for(l, timeout, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

}  // namespace fw::testing_support

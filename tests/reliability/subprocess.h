// A child process with pipes on its standard input and output, for tests that
// drive the command harness the way a page would and kill it at will.
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fw::testing_support {

// What the child gets besides its environment.
struct ChildLimits {
    // RLIMIT_FSIZE. SIGXFSZ keeps its default action (ending the process):
    // the child must ignore it itself for a write past the limit to fail.
    std::optional<rlim_t> file_size;
    std::optional<uid_t> uid;         // run as this user (and its group id equal)
};

class Subprocess {
public:
    Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               ChildLimits limits = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (limits.file_size) {
                ::signal(SIGXFSZ, SIG_DFL);
                const rlimit lim{*limits.file_size, *limits.file_size};
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
            }
            if (limits.uid) {
                if (::setgid(*limits.uid) != 0 || ::setuid(*limits.uid) != 0) ::_exit(126);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        ::signal(SIGPIPE, SIG_IGN);
    }

    ~Subprocess() {
        close_input();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }

    bool write_line(const std::string& line) {
        std::string data = line + "\n";
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const ssize_t n = ::write(in_, p, left);
            if (n <= 0) return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The next line of output, waiting at most `timeout`; none at the end of
    // the output or when the time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{out_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void kill_hard() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

    // Waits for the child; its exit status, or -signal when a signal ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
        return -1000;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buf_;
};

}  // namespace fw::testing_support

/*
 * Starts and drives child processes for tests. start_child forks and execs a program with given
 * descriptors as its standard streams and optional file-size and user limits, and environment_with
 * builds its environment from the parent's with overrides applied. Subprocess keeps pipes to a
 * child's input and output for a line-by-line exchange, and kills and reaps the child on
 * destruction unless wait has reaped it already. run_child instead runs a child to its end with
 * files in a work folder as its streams, and returns its status, peak memory and captured output.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace fw::testing_support {

pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                  int err, ChildLimits limits) {
    // Everything the child needs is made before the fork: after it, the child
    // of a process with threads may only make system calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
    // In the parent, fork's result goes straight back: the child's id, or -1 when no child was
    // made.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int streams[3] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
        // A negative descriptor leaves that stream as inherited; exit status 126 marks a failure
        // to set the child up, and 127 a failed execve.
        if (streams[fd] >= 0 && ::dup2(streams[fd], fd) < 0) ::_exit(126);
    }
    // SIGXFSZ is put back to its default so that writing past the limit ends the child, whatever
    // the parent's handling of that signal.
    if (limits.file_size) {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit lim{*limits.file_size, *limits.file_size};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    }
    if (limits.uid) {
        // The group goes first: once the user id is dropped, setgid would no longer be allowed;
        // the same number serves as both ids.
        if (::setgid(*limits.uid) != 0 || ::setuid(*limits.uid) != 0) ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// Parent variables named in `env` are left out and `env`'s entries appended; with drop_empty an
// empty value removes the variable, so {"HOME": ""} leaves no HOME at all.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env, bool drop_empty) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        // An entry with no '=' makes find return npos, and the whole entry is then taken as the
        // name.
        if (!env.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
    }
    for (const auto& [k, v] : env) {
        if (!drop_empty || !v.empty()) out.push_back(k + "=" + v);
    }
    return out;
}

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       ChildLimits limits) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 clears that flag on the copies
    // at 0 and 1.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // The child's error stream is inherited from this process.
    pid_ = start_child(argv, environment_with(env, false), in[0], out[1], -1, limits);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
}

Subprocess::~Subprocess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// With SIGPIPE ignored, writing to a child that closed its input fails here and returns false
// instead of ending the process.
bool Subprocess::write_line(const std::string& line) {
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

void Subprocess::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// A line already buffered is returned first; a timeout or failed poll goes back to check the
// deadline, while end of output or a read error gives nullopt even with a partial line left in
// buf_.
std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{out_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Subprocess::kill_hard() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// The exit code for a normal exit, the negated signal number for a killed child, -1000 otherwise.
int Subprocess::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1000;
}

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Only the home folder is made; the config and data folders are left for the child.
std::map<std::string, std::string> isolated_home_env(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "home");
    return {{"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()}};
}

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::filesystem::path& work) {
    std::filesystem::create_directories(work);
    const auto in = work / "stdin", out = work / "stdout", errf = work / "stderr";
    // The input goes through a file, so the child reads it all without this process having to feed
    // a pipe.
    std::ofstream(in, std::ios::binary) << input;

    ChildResult r;
    const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = in_fd >= 0 && out_fd >= 0 && err_fd >= 0
                          ? start_child(argv, environment_with(env, true), in_fd, out_fd, err_fd)
                          : -1;
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) ::close(fd);
    }
    if (pid < 0) {
        r.err = "the child could not be started";
        return r;
    }
    r.spawned = true;
    int wstatus = 0;
    struct rusage usage {};
    // wait4 is retried until it succeeds, as after an interrupting signal.
    while (::wait4(pid, &wstatus, 0, &usage) < 0) {
    }
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    // On Linux ru_maxrss is given in kibibytes.
    r.max_rss_kib = usage.ru_maxrss;
    r.out = slurp(out);
    r.err = slurp(errf);
    return r;
}

}  // namespace fw::testing_support

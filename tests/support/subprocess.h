// Child processes for the tests, the benchmarks and the soak driver.
//
// start_child: the one way a child is started (its whole environment, its
// three standard streams, its limits).
// Subprocess: a child with pipes on its standard input and output, for tests
// that drive the command harness the way a page would and kill it at will.
// DriverProcess (support/driver_process.h): the program with its page driver.
// run_child: runs a program to its end with a given environment and standard
// input, and collects its standard output, standard error and exit status.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

// Starts the program at the path argv[0] with `env` ("KEY=value" entries) as
// its whole environment, its standard input, output and error on the given
// descriptors (-1 keeps this process's), and `limits` applied. Its pid, or -1.
pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
                  int err, ChildLimits limits = {});

// This process's environment with `env` over it: an entry replaces or adds a
// variable, and with `drop_empty` an entry with an empty value removes it.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env, bool drop_empty);

class Subprocess {
public:
    // `env` entries are set on top of this process's environment.
    Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               ChildLimits limits = {});
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }

    bool write_line(const std::string& line);
    void close_input();

    // The next line of output, waiting at most `timeout`; none at the end of
    // the output or when the time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    void kill_hard();

    // Waits for the child; its exit status, or -signal when a signal ended it.
    int wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buf_;
};

struct ChildResult {
    bool spawned = false;
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
    long max_rss_kib = 0;  // the child's peak resident memory (ru_maxrss)
};

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME for a child that must keep its
// files inside `root` (root/home, root/config and root/data); the home folder
// is created.
std::map<std::string, std::string> isolated_home_env(const std::filesystem::path& root);

// `env` entries replace or add variables of this process's environment; an
// entry with an empty value removes the variable. `work` holds the files of
// the three standard streams (stdin, stdout, stderr).
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::filesystem::path& work);

}  // namespace fw::testing_support

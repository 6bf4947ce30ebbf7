/*
 * Runs a program through posix_spawn with its three standard streams redirected to files in a work
 * folder, waits for it to end, then reads the output files back. The child's environment starts
 * from this process's environment, and the caller's map overrides it.
 */
#include "ai/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace fw::test {

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::filesystem::path& work) {
    std::filesystem::create_directories(work);
    const auto in = work / "stdin", out = work / "stdout", errf = work / "stderr";
    std::ofstream(in, std::ios::binary) << input;

    std::vector<std::string> env_text;
    // Parent variables named in `env` are dropped here, whether the map gives them a value or an
    // empty one.
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string name = kv.substr(0, kv.find('='));
        if (!env.count(name)) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) {
        // Example: {"DISPLAY", ""} drops DISPLAY in the loop above and adds nothing here, so the
        // variable is removed.
        if (!v.empty()) env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    // These char* arrays point into env_text and args, so both vectors must stay alive and
    // unchanged until posix_spawn returns.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ChildResult r;
    // argp[0] is taken as a path and is not searched on PATH, because this is posix_spawn rather
    // than posix_spawnp.
    const int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "posix_spawn failed";
        return r;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    // A child killed by a signal leaves status at its default of -1.
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    // The files are read only after waitpid has reported the exit, so they hold everything the
    // child wrote.
    r.out = slurp(out);
    r.err = slurp(errf);
    return r;
}

}  // namespace fw::test

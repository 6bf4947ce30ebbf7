// Runs a program as a child process with a given environment and standard
// input, and collects its standard output, standard error and exit status.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fw::test {

struct ChildResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// `env` entries replace or add variables of this process's environment; an
// entry with an empty value removes the variable. `work` holds the files of
// the three standard streams.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& input, const std::filesystem::path& work);

}  // namespace fw::test

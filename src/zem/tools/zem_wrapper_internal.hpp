#pragma once
// What the launcher's units share: a child process with its output
// captured, and the bash the launcher runs the workflow with.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zem::zem_wrapper::detail {

struct ChildRun {
    bool ran = false;  // started, and exited within the time limit
    int status = -1;
    std::string out;
    std::string err;
};

// Starts argv[0] with `argv` and `env` ("NAME=value" each), its standard
// input /dev/null and its standard output and error captured; without a
// time limit it is waited for, else stopped (SIGKILL) when the limit
// passes. A program that does not exist is "not ran"; any other failure to
// start it throws.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::optional<std::chrono::milliseconds> limit);

// The process environment, without the variables named.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

// The bash that get_compatible_bash chose for this process (it is asked
// when it has not chosen yet).
std::string workflow_bash();

}  // namespace zem::zem_wrapper::detail

#pragma once
// A child process started with its output captured, and the environment
// handed to one.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zem::child_process {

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
// start it throws. A signal that ends the program meanwhile is handed to
// it, and the program ends once it has ended (interrupts::start_child).
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::optional<std::chrono::milliseconds> limit);

// The process environment, without the variables named.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace zem::child_process

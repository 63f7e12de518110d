#pragma once
// What the launcher's units share: a child process with its output
// captured (child_process), and the bash the launcher runs the workflow with.
#include <string>

#include "zem/base/child_process.hpp"

namespace zem::zem_wrapper::detail {

using child_process::ChildRun;
using child_process::environment_without;
using child_process::run_child;

// The bash that get_compatible_bash chose for this process (it is asked
// when it has not chosen yet).
std::string workflow_bash();

}  // namespace zem::zem_wrapper::detail

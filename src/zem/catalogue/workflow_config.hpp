#pragma once
// The shell part of a workflow configuration as the workflow's bash reads
// it: the step names, the selection and the archive-request keywords it
// sets. Its sections are read by the variable registry.
#include <filesystem>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace zem::workflow_config {

using StringMap = tsl::ordered_map<std::string, std::string>;

// The archive-request keywords a workflow may set in its shell part; each
// one it sets becomes a workflow override.
extern const std::vector<std::string> override_keys;

struct ShellPart {
    std::vector<std::string> steps;       // SUBSCRIPT_NAMES
    std::vector<std::string> retrievals;  // MARS_RETRIEVALS, one item each
    StringMap overrides;                  // the keywords the file sets
    std::vector<std::string> messages;    // what bash said while it read the file, one line each
};

// The file sourced by `bash` as the workflow sources it. RuntimeError when
// bash cannot read it (a stop, a failed last command with a message), the
// message naming the file and, where bash gives it, the line.
ShellPart read_shell_part(const std::filesystem::path& path, const std::string& bash);

// The overrides as the launcher hands them to the workflow
// (ZEM_WORKFLOW_OVERRIDES): "KEY=value;KEY=value". ValueError when a value
// holds ';' or a line break, which would make it other overrides, or when
// the text would not fit in the workflow's environment (environment_value).
std::string overrides_text(const StringMap& overrides);

// The most one string of a program's command line or environment may take
// with its end when the program is started from here: 32 pages (131,072
// bytes; the kernel's bound).
std::size_t string_bound();

// `value`, which the launcher hands its workflow in the environment variable
// `name` (`what`: what it holds, for the message). ValueError when
// "name=value" is longer than one string of a program's environment may be
// (32 pages, 131,072 bytes): the workflow could not be started with it
// ("Argument list too long").
const std::string& environment_value(const std::string& name, const std::string& value, const std::string& what);

// The most that the strings of a program's command line and environment
// (each with its end, and its path once more) and a pointer to each may
// take together when the program is started from here: a quarter of the
// stack's size limit (`ulimit -s`), at most 6 MiB and never under 131,072
// bytes (the kernel's bound).
std::size_t start_bound();

// Throws ValueError, saying how large it would be and what makes it so,
// when `command` started with this process's environment, the values of
// `added` set in it (each in place of one of the same name), would take
// more than start_bound(), or when one of its strings would take more than
// string_bound(): the workflow could not be started ("Argument list too
// long").
void check_start_size(const std::vector<std::string>& command,
                      const std::vector<std::pair<std::string, std::string>>& added);

}  // namespace zem::workflow_config

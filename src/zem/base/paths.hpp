#pragma once
// Path helpers: names from outside that must stay one path component, and
// the expansions of "~" and "$VAR" that users write in configuration.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zem/base/errors.hpp"

namespace zem {

// True when `name` can be used as one path component: not empty, not "."
// or "..", and without "/" or NUL.
bool is_single_component(std::string_view name);

// Throws ValueError with the text `message()` returns when `name` is not
// one path component (is_single_component). Each caller words its own
// message; `message` is called only for a name that fails.
template <class Message>
void require_single_component(std::string_view name, const Message& message) {
    if (!is_single_component(name)) throw ValueError(message());
}

// What a file of type `mode` (st_mode) is, for messages: "a named pipe",
// "a character device", "a block device", "a socket", "a folder", "a
// regular file".
const char* file_kind(unsigned mode);

// Whether an input file is at `path`, looked at without opening it (stat,
// links followed): true for a regular file, false when nothing is there.
// Anything else there (a named pipe, a device, a socket, a folder) is a
// file found and not used: RuntimeError "<path>: not a regular file (a
// named pipe)". A reader asks this before it opens the file, so that it
// never opens for reading what can make it wait for good (a named pipe
// without a writer) or never end (a device).
bool regular_input_file(const std::filesystem::path& path);

// `path` opened for reading (O_RDONLY | O_CLOEXEC) when it is a regular
// file: opened without waiting (O_NONBLOCK, cleared once the file is known
// to be a regular one), so that what replaced the file between a look and
// the open cannot make the reader wait. -1 with errno set when it cannot be
// opened (ENOENT when nothing is there); RuntimeError as regular_input_file
// when it is not a regular file.
int open_regular_input_file(const std::filesystem::path& path);

// A text read whole (a configuration), at most `max_bytes` + 1 bytes of
// it, so that the caller can refuse a longer one: a regular file, or a
// named pipe or a character device read to its end, as a shell's own
// reading of it would (a process substitution such as <(make-config),
// /dev/stdin fed by a pipe; a pipe waits for its writer as any reader of
// one does). None when nothing is there; anything else there (a folder, a
// socket, a block device) is RuntimeError "<path>: not a regular file (a
// folder)"; a file that cannot be read, RuntimeError with the system's
// reason.
std::optional<std::string> read_whole_text(const std::filesystem::path& path, std::size_t max_bytes);

// The tool home the launcher runs with, and how it was found: ZEM_HOME
// when it is set ("explicit", also when empty); ~/zem-dev-run where that
// folder exists in a development environment (VIRTUAL_ENV or `program_dir`,
// the running program's folder, naming zem-dev: "dev"); else ~/zem
// ("production"). What reads a configuration as the launcher will reads it
// in this home.
std::pair<std::string, std::string> tool_home(const std::string& program_dir);

// "~" and "~/..." become the user's home folder; "~user/..." that user's
// home. Anything else, or an unknown user, is returned unchanged.
std::string expanduser(std::string_view path);

// "$NAME" and "${NAME}" become the variable's value; unknown variables
// stay as written.
std::string expandvars(std::string_view text);

// The user's home folder: $HOME when set and not empty, else the password
// database; empty when neither knows.
std::string home_dir();

}  // namespace zem

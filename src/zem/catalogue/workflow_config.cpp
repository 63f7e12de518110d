// The shell part of a workflow configuration, read by bash itself: the
// workflow sources the same file when it runs, in the same environment, so
// the step names, the selection and the archive keywords are taken as that
// sourcing leaves them, whatever the way they are written (arrays over
// several lines, quotes of either kind, a "return 0" inside a block that
// bash skips, or a return written otherwise, values made of other variables
// or taken from the caller's). The launcher and the validation of a
// configuration read it here.
#include "zem/catalogue/workflow_config.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "zem/base/child_process.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

extern char** environ;

namespace zem::workflow_config {

namespace fs = std::filesystem;

const std::vector<std::string> override_keys = {
    "CLASS",    "TYPE",      "STREAM",  "GRID",    "RESOL",   "AREA",     "TIME",   "STEP",     "STEP_SFC",
    "STEP_PL",  "STEP_ML",   "LEVELIST", "PL_LEVELIST", "ML_LEVELIST", "NUMBER", "ORIGIN", "SYSTEM", "METHOD",
    "QUANTILE", "FREQUENCY", "PRODUCT", "SECTION", "ACCURACY", "PADDING", "BITMAP",   "FRAME"};

namespace {

// Where bash writes what it read: a file without a name, made by this
// process and opened by bash through this process's own descriptor
// (/proc/<pid>/fd/<n>) once the configuration has returned. Nothing the
// configuration does with its own descriptors reaches it, and nothing is
// left behind whatever ends this process.
class Channel {
public:
    Channel() {
        std::error_code ec;
        fs::path folder = fs::temp_directory_path(ec);
        if (ec) folder = "/tmp";
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            std::string name = (folder / "zem-shell-part.XXXXXX").string();
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) ::unlink(name.c_str());
        }
        if (fd_ < 0) {
            throw RuntimeError(fmt::format("Could not make a temporary file in {} to read the workflow configuration: {}",
                                           folder.string(), std::strerror(errno)));
        }
    }
    ~Channel() { ::close(fd_); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    std::string path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_); }
    std::string contents() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_, buf, sizeof buf, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
            at += got;
        }
        return out;
    }

private:
    int fd_ = -1;
};

// The script bash runs: the configuration (its path the one argument, never
// part of the script's text) is sourced as the workflow sources it, with no
// startup file, its standard input /dev/null and its own output dropped, in
// the caller's environment (a keyword the file takes from it, as
// CLASS=${CLASS:-rd}, has the value the workflow will read). Once the file
// has returned, the step names, the selection, every keyword set, the
// status of the last of the file's own commands that failed and the file's
// status are written to `channel`, each field ended by a NUL. A stop
// under set -e writes where it stopped there instead (the file, the line and
// the failed command's status), as bash says of no such stop. The step
// names and the selection are the file's own: they are unset first.
std::string shell_part_script(const std::string& channel) {
    const std::string keys = join(override_keys, " ");
    return "__zem_file=$1\n"
           "shift\n"
           "unset -v SUBSCRIPT_NAMES MARS_RETRIEVALS\n"
           "__zem_failed=\n"
           "__zem_stopped() {\n"
           "    builtin test \"$3\" != \"$__zem_file\" || __zem_failed=$1\n"
           "    case $- in *e*) ;; *) return ;; esac\n"
           "    builtin test -n \"$3\" || return\n"
           "    builtin printf 'stop\\0%s\\0%s\\0%s\\0' \"$1\" \"$3\" \"$2\" >|'" + channel + "'\n"
           "}\n"
           "trap '__zem_stopped \"$?\" \"$LINENO\" \"${BASH_SOURCE[0]-}\"' ERR\n"
           "exec 1>/dev/null\n"
           ". \"$__zem_file\"\n"
           "__zem_status=$?\n"
           "builtin set +eux\n"
           "builtin trap - ERR\n"
           "{\n"
           "for __zem_v in ${SUBSCRIPT_NAMES[@]+\"${SUBSCRIPT_NAMES[@]}\"}; do\n"
           "    builtin printf 'step\\0%s\\0' \"$__zem_v\"\n"
           "done\n"
           "for __zem_v in ${MARS_RETRIEVALS[@]+\"${MARS_RETRIEVALS[@]}\"}; do\n"
           "    builtin printf 'variable\\0%s\\0' \"$__zem_v\"\n"
           "done\n"
           "for __zem_k in " + keys + "; do\n"
           "    if builtin test -n \"${!__zem_k+x}\"; then\n"
           "        builtin printf 'keyword\\0%s\\0%s\\0' \"$__zem_k\" \"${!__zem_k}\"\n"
           "    fi\n"
           "done\n"
           "builtin printf 'failed\\0%s\\0' \"$__zem_failed\"\n"
           "builtin printf 'end\\0%s\\0' \"$__zem_status\"\n"
           "} >|'" + channel + "'\n";
}

// One reading of the file by bash.
struct Reading {
    std::vector<std::string> steps;
    std::vector<std::string> retrievals;
    StringMap keywords;                // every keyword set when the file returned
    std::optional<long long> status;   // the file's; none: bash ended first
    std::optional<std::string> stop;   // where set -e stopped bash
    std::string failed;                // the status of the file's last command that failed ("" none)
    child_process::ChildRun run;
};

Reading read_once(const fs::path& path, const std::string& bash, const std::vector<std::string>& env) {
    const Channel channel;
    Reading reading;
    reading.run = child_process::run_child({bash, "-c", shell_part_script(channel.path()), "zem-workflow-config", path.string()},
                                    env, std::nullopt);
    if (!reading.run.ran) throw RuntimeError(fmt::format("Could not start {} to read the workflow configuration", bash));
    std::vector<std::string> fields = py_split(channel.contents(), std::string(1, '\0'));
    if (!fields.empty() && fields.back().empty()) fields.pop_back();  // after the last NUL
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& kind = fields[i];
        const std::size_t width = kind == "keyword" ? 2 : kind == "stop" ? 3 : 1;
        if (i + width >= fields.size()) break;
        if (kind == "step") {
            reading.steps.push_back(fields[i + 1]);
        } else if (kind == "variable") {
            reading.retrievals.push_back(fields[i + 1]);
        } else if (kind == "keyword") {
            reading.keywords[fields[i + 1]] = fields[i + 2];
        } else if (kind == "failed") {
            reading.failed = fields[i + 1];
        } else if (kind == "end") {
            reading.status = std::stoll(fields[i + 1]);
        } else if (kind == "stop") {
            reading.stop = fmt::format("{}: line {}: a command failed (status {}) under set -e", fields[i + 2],
                                       fields[i + 3], fields[i + 1]);
        }
        i += width;
    }
    if (reading.status) reading.stop.reset();
    return reading;
}

// Bash's messages, one line each, without the trailing line end.
std::string messages_of(const std::string& err) {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(err)) {
        if (!py_strip(line).empty()) lines.push_back(line);
    }
    return join(lines, "; ");
}

}  // namespace

// The file is read once, in the caller's environment, for every value. A
// keyword counts as the file's (an override) when the file sets it: one the
// caller's environment does not hold, or that the file changed, is plainly
// the file's; one the caller holds and the file left as it was is the
// file's when the file, read once more without the caller's keywords of that
// kind, sets it (CLASS=${CLASS:-rd}), or cannot be read without them
// (${CLASS:?}); else it is the caller's own and no override (an exported
// TIME of the caller's shell). The second reading only decides that: every
// value is the first's.
ShellPart read_shell_part(const fs::path& path, const std::string& bash) {
    // BASH_ENV and ENV would have bash read a file of their own first.
    const std::vector<std::string> env = child_process::environment_without({"BASH_ENV", "ENV"});
    const Reading first = read_once(path, bash, env);
    const std::string messages = messages_of(first.run.err);
    if (!first.status) {
        const std::string where = first.stop ? ": " + *first.stop : "";
        throw RuntimeError(fmt::format("bash ended (status {}) while it read the workflow configuration {}{}{}",
                                       first.run.status, path.string(), where,
                                       messages.empty() ? "" : (where.empty() ? ": " : "; ") + messages));
    }
    // A status that the file's last failed command gave it (ls of what is
    // not there, then return) comes from a file read to its end, as the
    // workflow reads it: bash said why, and that is shown. Any other status
    // with a message is one of a file bash could not read: a syntax error
    // ends the sourcing where it stands, and a line that is no command bash
    // can run (126, 127: a section line read as one) is no shell part.
    const bool ran_to_end = first.failed == std::to_string(*first.status) && *first.status != 126 && *first.status != 127;
    if (*first.status != 0 && !messages.empty() && !ran_to_end) {
        throw RuntimeError(fmt::format("bash could not read the workflow configuration {}: {}", path.string(), messages));
    }
    std::vector<std::string> callers;  // keywords the file left as the caller set them
    for (const auto& [key, value] : first.keywords) {
        const char* held = std::getenv(key.c_str());
        if (held && value == held) callers.push_back(key);
    }
    std::optional<Reading> without;
    if (!callers.empty()) {
        std::vector<std::string> names = callers;
        names.insert(names.end(), {"BASH_ENV", "ENV"});
        without = read_once(path, bash, child_process::environment_without(names));
    }
    ShellPart part{first.steps, first.retrievals, {}, {}};
    for (const auto& line : split_lines(first.run.err)) {
        if (!py_strip(line).empty()) part.messages.push_back(line);
    }
    for (const auto& [key, value] : first.keywords) {
        const bool caller = std::find(callers.begin(), callers.end(), key) != callers.end();
        if (!caller || !without->status || without->keywords.count(key)) part.overrides[key] = value;
    }
    return part;
}

std::string overrides_text(const StringMap& overrides) {
    std::vector<std::string> parts;
    for (const auto& [key, value] : overrides) {
        if (value.find_first_of(";\n\r") != std::string::npos) {
            throw ValueError(fmt::format("Workflow override {} must not hold ';' or a line break: {}", key, py_repr(value)));
        }
        parts.push_back(key + "=" + value);
    }
    std::string text = join(parts, ";");
    environment_value("ZEM_WORKFLOW_OVERRIDES", text, "the workflow's request keywords");
    return text;
}

std::size_t string_bound() {
    // The kernel's bound on one string of a new program's arguments or
    // environment, with its terminating NUL: 32 pages.
    const long page = ::sysconf(_SC_PAGESIZE);
    return 32 * static_cast<std::size_t>(page > 0 ? page : 4096);
}

const std::string& environment_value(const std::string& name, const std::string& value, const std::string& what) {
    const std::size_t most = string_bound();
    const std::size_t size = name.size() + 1 + value.size() + 1;
    if (size > most) {
        throw ValueError(fmt::format("{} would hand the workflow {} in {} bytes of its environment, where one value "
                                     "takes at most {}: it could not be started",
                                     name, what, size, most));
    }
    return value;
}

std::size_t start_bound() {
    constexpr std::size_t least = 131072, most = 6 << 20;
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return most;
    return std::max(least, std::min<std::size_t>(most, stack.rlim_cur / 4));
}

void check_start_size(const std::vector<std::string>& command,
                      const std::vector<std::pair<std::string, std::string>>& added) {
    const auto is_added = [&](std::string_view entry) {
        return std::any_of(added.begin(), added.end(), [&](const auto& a) {
            return entry.size() > a.first.size() && entry.starts_with(a.first) && entry[a.first.size()] == '=';
        });
    };
    // Each string fits on its own (the values the launcher set from its
    // command line, --network= as ZEM_CLI_ACTIVE_REGIONS, are longer than
    // the argument it was given), and all of them together.
    const std::size_t one = string_bound();
    const auto fits = [one](std::string_view entry, std::size_t size, const char* where) {
        if (size <= one) return;
        const std::string_view name = entry.substr(0, std::min<std::size_t>(entry.find('='), 64));
        throw ValueError(fmt::format("The workflow could not be started: {} {} would take {} bytes, where one string "
                                     "of a program's command line or environment takes at most {}",
                                     where, py_repr(std::string(name)), size, one));
    };
    std::size_t inherited = 0, strings = 0;
    for (char** e = environ; e && *e; ++e) {
        if (is_added(*e)) continue;
        const std::size_t size = std::strlen(*e) + 1;
        fits(*e, size, "the environment variable");
        inherited += size;
        ++strings;
    }
    std::size_t handed = 0;
    std::vector<std::pair<std::size_t, std::string>> largest;
    for (const auto& [name, value] : added) {
        const std::size_t size = name.size() + 1 + value.size() + 1;
        fits(name, size, "the environment variable");
        handed += size;
        largest.emplace_back(size, name);
        ++strings;
    }
    // The program's path is kept beside its command line.
    std::size_t line = command.empty() ? 0 : command.front().size() + 1;
    for (const auto& a : command) {
        fits(a, a.size() + 1, "the argument");
        line += a.size() + 1;
    }
    const std::size_t pointers = (std::max<std::size_t>(command.size(), 1) + strings) * sizeof(char*);
    const std::size_t total = inherited + handed + line + pointers, bound = start_bound();
    if (total <= bound) return;
    std::sort(largest.rbegin(), largest.rend());
    std::vector<std::string> named;
    for (std::size_t i = 0; i < largest.size() && i < 3; ++i) named.push_back(fmt::format("{} {}", largest[i].second, largest[i].first));
    throw ValueError(fmt::format(
        "The workflow could not be started: its command line and environment would take {} bytes, where the system "
        "takes at most {} (a quarter of the stack's limit, ulimit -s): the environment the launcher was given {}, "
        "the values it hands the workflow {} ({}), the command line {}, a pointer to each string {}",
        total, bound, inherited, handed, named.empty() ? "none" : join(named, ", "), line, pointers));
}

}  // namespace zem::workflow_config

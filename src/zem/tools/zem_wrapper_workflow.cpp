// The launcher's reading of a workflow configuration's shell part, and the
// child processes it starts to read it (and to ask a bash for its version).
//
// The shell part is read by bash itself: the workflow sources the same file
// when it runs, in the same environment, so the step names, the selection
// and the archive keywords are taken as that sourcing leaves them, whatever
// the way they are written (arrays over several lines, quotes of either
// kind, a "return 0" inside a block that bash skips, values made of other
// variables or taken from the caller's).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/tools/zem_wrapper.hpp"
#include "zem/tools/zem_wrapper_internal.hpp"

extern char** environ;

namespace zem::zem_wrapper {

namespace fs = std::filesystem;

namespace detail {

namespace {

// Closes what it holds when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe(fds) != 0) throw RuntimeError(fmt::format("pipe: {}", std::strerror(errno)));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::optional<std::chrono::milliseconds> limit) {
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_write.fd);
    posix_spawn_file_actions_addclose(&actions, err_write.fd);
    std::vector<std::string> argv_text = args, env_text = env;
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv_text.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    out_write.close();
    err_write.close();
    ChildRun result;
    if (rc != 0) {
        if (rc == ENOENT) return result;
        throw RuntimeError(fmt::format("[Errno {}] {}: '{}'", rc, std::strerror(rc), argv_text[0]));
    }
    const bool limited = limit.has_value();
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds::zero());
    std::array<Fd*, 2> open = {&out_read, &err_read};
    std::array<std::string*, 2> into = {&result.out, &result.err};
    while (open[0]->fd >= 0 || open[1]->fd >= 0) {
        int wait_ms = -1;
        if (limited) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                ::kill(pid, SIGKILL);
                int ignored = 0;
                while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
                return ChildRun{};  // given up
            }
            wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        }
        std::array<pollfd, 2> polled{};
        nfds_t n = 0;
        std::array<int, 2> which{};
        for (int i = 0; i < 2; ++i) {
            if (open[i]->fd < 0) continue;
            polled[n] = pollfd{open[i]->fd, POLLIN, 0};
            which[n++] = i;
        }
        const int ready = ::poll(polled.data(), n, wait_ms);
        if (ready < 0 && errno != EINTR) throw RuntimeError(fmt::format("poll: {}", std::strerror(errno)));
        for (nfds_t k = 0; ready > 0 && k < n; ++k) {
            if (polled[k].revents == 0) continue;
            char buf[4096];
            const ssize_t got = ::read(polled[k].fd, buf, sizeof buf);
            if (got > 0) {
                into[which[k]]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                open[which[k]]->close();
            }
        }
    }
    // Both streams are closed; a child that keeps running past the limit
    // without them is still given up.
    int wstatus = 0;
    while (true) {
        const pid_t w = ::waitpid(pid, &wstatus, limited ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) throw RuntimeError(fmt::format("waitpid: {}", std::strerror(errno)));
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
                }
                return ChildRun{};
            }
            ::poll(nullptr, 0, 5);
        }
    }
    result.ran = true;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(entry);
    }
    return out;
}

}  // namespace detail

namespace {

// The archive-request keywords a workflow may set in its shell part; each
// one it sets becomes a workflow override.
const std::vector<std::string> kOverrideKeys = {
    "CLASS",    "TYPE",      "STREAM",  "GRID",    "RESOL",   "AREA",     "TIME",   "STEP",     "STEP_SFC",
    "STEP_PL",  "STEP_ML",   "LEVELIST", "PL_LEVELIST", "ML_LEVELIST", "NUMBER", "ORIGIN", "SYSTEM", "METHOD",
    "QUANTILE", "FREQUENCY", "PRODUCT", "SECTION", "ACCURACY", "PADDING", "BITMAP",   "FRAME"};

// Where bash writes what it read: a file without a name, made by the
// launcher and opened by bash through the launcher's own descriptor
// (/proc/<launcher>/fd/<n>) once the configuration has returned. Nothing the
// configuration does with its own descriptors reaches it, and nothing is
// left behind whatever ends the launcher.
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
// has returned, the step names, the selection, every keyword set and the
// file's status are written to `channel`, each field ended by a NUL. A stop
// under set -e writes where it stopped there instead (the file, the line and
// the failed command's status), as bash says of no such stop. The step
// names and the selection are the file's own: they are unset first.
std::string shell_part_script(const std::string& channel) {
    const std::string keys = join(kOverrideKeys, " ");
    return "__zem_file=$1\n"
           "shift\n"
           "unset -v SUBSCRIPT_NAMES MARS_RETRIEVALS\n"
           "__zem_stopped() {\n"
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
    detail::ChildRun run;
};

Reading read_once(const fs::path& path, const std::vector<std::string>& env) {
    const std::string bash = detail::workflow_bash();
    const Channel channel;
    Reading reading;
    reading.run = detail::run_child({bash, "-c", shell_part_script(channel.path()), "zem-workflow-config", path.string()},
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

struct ShellPart {
    std::vector<std::string> steps;
    std::vector<std::string> retrievals;
    StringMap overrides;
};

// Bash's messages, one line each, without the trailing line end.
std::string messages_of(const std::string& err) {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(err)) {
        if (!py_strip(line).empty()) lines.push_back(line);
    }
    return join(lines, "; ");
}

// The file is read once, in the caller's environment, for every value. A
// keyword counts as the file's (an override) when the file sets it: one the
// caller's environment does not hold, or that the file changed, is plainly
// the file's; one the caller holds and the file left as it was is the
// file's when the file, read once more without the caller's keywords of that
// kind, sets it (CLASS=${CLASS:-rd}), or cannot be read without them
// (${CLASS:?}); else it is the caller's own and no override (an exported
// TIME of the caller's shell). The second reading only decides that: every
// value is the first's.
ShellPart read_shell_part(const fs::path& path) {
    // BASH_ENV and ENV would have bash read a file of their own first.
    const std::vector<std::string> env = detail::environment_without({"BASH_ENV", "ENV"});
    const Reading first = read_once(path, env);
    const std::string messages = messages_of(first.run.err);
    if (!first.status) {
        const std::string where = first.stop ? ": " + *first.stop : "";
        throw RuntimeError(fmt::format("bash ended (status {}) while it read the workflow configuration {}{}{}",
                                       first.run.status, path.string(), where,
                                       messages.empty() ? "" : (where.empty() ? ": " : "; ") + messages));
    }
    if (*first.status != 0 && !messages.empty()) {
        throw RuntimeError(fmt::format("bash could not read the workflow configuration {}: {}", path.string(), messages));
    }
    for (const auto& line : split_lines(first.run.err)) {
        if (!py_strip(line).empty()) console("WARNING", "Workflow configuration: " + line);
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
        without = read_once(path, detail::environment_without(names));
    }
    ShellPart part{first.steps, first.retrievals, {}};
    for (const auto& [key, value] : first.keywords) {
        const bool caller = std::find(callers.begin(), callers.end(), key) != callers.end();
        if (!caller || !without->status || without->keywords.count(key)) part.overrides[key] = value;
    }
    return part;
}

}  // namespace

WorkflowConfig parse_workflow_config(const fs::path& workflow_config_path, const std::optional<std::string>& var_filter) {
    WorkflowConfig result{var_filter, {}, std::nullopt, {}};
    std::error_code ec;
    if (!fs::exists(workflow_config_path, ec)) return result;
    if (fs::is_directory(workflow_config_path, ec)) {
        throw RuntimeError(fmt::format("[Errno 21] Is a directory: '{}'", workflow_config_path.string()));
    }
    ShellPart part = read_shell_part(workflow_config_path);
    // Each element of the array is one item of the selection: ";" keeps
    // the items apart whatever they hold (two names that would read as a
    // rename pair when joined by ",", for one).
    const std::string selection = join(part.retrievals, ";");
    if ((!result.var_filter || result.var_filter->empty()) && !selection.empty()) result.var_filter = selection;
    result.workflow_overrides = std::move(part.overrides);
    result.workflow_config_path_str = workflow_config_path.string();
    result.step_names = std::move(part.steps);
    return result;
}

}  // namespace zem::zem_wrapper

// The launcher's reading of a workflow configuration's shell part, and the
// child processes it starts to read it (and to ask a bash for its version).
//
// The shell part is read by bash itself: the workflow sources the same file
// when it runs, so the step names, the selection and the archive keywords
// are taken as that sourcing leaves them, whatever the way they are written
// (arrays over several lines, quotes of either kind, a "return 0" inside a
// block that bash skips, values made of other variables).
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

// The script bash runs: the configuration (its path the one argument, never
// part of the script's text) is sourced as the workflow sources it, with no
// startup file, its standard input /dev/null and its own output dropped;
// then the step names, the selection and every keyword the file set are
// written, each field ended by a NUL, on a descriptor of their own. The
// names the file is read for are unset first, so that only what the file
// sets is taken (an exported CLASS of the caller's shell is no override).
std::string shell_part_script() {
    const std::string keys = join(kOverrideKeys, " ");
    return "__zem_file=$1\n"
           "shift\n"
           "unset -v SUBSCRIPT_NAMES MARS_RETRIEVALS " + keys + "\n"
           "exec 9>&1 1>/dev/null\n"
           ". \"$__zem_file\"\n"
           "__zem_status=$?\n"
           "set +eu\n"
           "for __zem_v in ${SUBSCRIPT_NAMES[@]+\"${SUBSCRIPT_NAMES[@]}\"}; do\n"
           "    builtin printf 'step\\0%s\\0' \"$__zem_v\" >&9\n"
           "done\n"
           "for __zem_v in ${MARS_RETRIEVALS[@]+\"${MARS_RETRIEVALS[@]}\"}; do\n"
           "    builtin printf 'variable\\0%s\\0' \"$__zem_v\" >&9\n"
           "done\n"
           "for __zem_k in " + keys + "; do\n"
           "    if builtin test -n \"${!__zem_k+x}\"; then\n"
           "        builtin printf 'override\\0%s\\0%s\\0' \"$__zem_k\" \"${!__zem_k}\" >&9\n"
           "    fi\n"
           "done\n"
           "builtin printf 'end\\0%s\\0' \"$__zem_status\" >&9\n";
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

ShellPart read_shell_part(const fs::path& path) {
    const std::string bash = detail::workflow_bash();
    // BASH_ENV and ENV would have bash read a file of their own first.
    const detail::ChildRun run = detail::run_child({bash, "-c", shell_part_script(), "zem-workflow-config", path.string()},
                                                   detail::environment_without({"BASH_ENV", "ENV"}), std::nullopt);
    if (!run.ran) throw RuntimeError(fmt::format("Could not start {} to read the workflow configuration", bash));
    std::vector<std::string> fields = py_split(run.out, std::string(1, '\0'));
    if (!fields.empty() && fields.back().empty()) fields.pop_back();  // after the last NUL
    ShellPart part;
    std::optional<long long> status;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& kind = fields[i];
        const bool pair = kind == "override";
        if (i + 1 >= fields.size() || (pair && i + 2 >= fields.size())) break;
        if (kind == "step") {
            part.steps.push_back(fields[++i]);
        } else if (kind == "variable") {
            part.retrievals.push_back(fields[++i]);
        } else if (pair) {
            part.overrides[fields[i + 1]] = fields[i + 2];
            i += 2;
        } else if (kind == "end") {
            status = std::stoll(fields[++i]);
        }
    }
    const std::string messages = messages_of(run.err);
    if (!status) {
        throw RuntimeError(fmt::format("bash ended (status {}) while it read the workflow configuration {}{}",
                                       run.status, path.string(), messages.empty() ? "" : ": " + messages));
    }
    if (*status != 0 && !messages.empty()) {
        throw RuntimeError(fmt::format("bash could not read the workflow configuration {}: {}", path.string(), messages));
    }
    for (const auto& line : split_lines(run.err)) {
        if (!py_strip(line).empty()) console("WARNING", "Workflow configuration: " + line);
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

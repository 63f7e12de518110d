// A child process with its standard output and error captured.
#include "zem/base/child_process.hpp"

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
#include "zem/base/interrupts.hpp"

extern char** environ;

namespace zem::child_process {

namespace {

// Closes what it holds when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Resets to -1 so the destructor does not close the descriptor a second time; run_child also
    // takes -1 to mean that a stream has ended.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Both holders are filled only after pipe() succeeds, so on failure they keep -1 and their
// destructors close nothing.
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe(fds) != 0) throw RuntimeError(fmt::format("pipe: {}", std::strerror(errno)));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

}  // namespace

// Spawns the child on two pipes, drains both together until each ends, then collects the exit
// status. Reading one stream to its end before the other could block for good, since a child stuck
// on a full second pipe would never close the first.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::optional<std::chrono::milliseconds> limit) {
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // File actions run in the child in the order added, so the pipe ends are duplicated onto 1 and
    // 2 before the originals are closed.
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out_write.fd);
    posix_spawn_file_actions_addclose(&actions, err_write.fd);
    // posix_spawn wants arrays of mutable char pointers ending in a null, so they point into these
    // copies, which must not be resized afterwards.
    std::vector<std::string> argv_text = args, env_text = env;
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = 0;
    interrupts::start_child(
        [&] {
            // at(0) throws std::out_of_range when `args` is empty. The error number stays in `rc`
            // for the checks further down, as the lambda itself reports failure only as 0.
            rc = ::posix_spawn(&pid, argv_text.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
            return rc == 0 ? pid : 0;
        },
        argv_text.at(0));
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write ends: while one stays open, read() never reports end of
    // file and the loop below would not finish.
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
                interrupts::wait_child(pid);
                return ChildRun{};  // given up
            }
            // The cast truncates, so 0.4 ms left would become 0 and make poll return at once, over
            // and over; adding one waits 1 ms instead.
            wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
        }
        std::array<pollfd, 2> polled{};
        nfds_t n = 0;
        // Maps a slot of `polled` back to its stream: once standard output has ended, slot 0 holds
        // standard error and which[0] is 1.
        std::array<int, 2> which{};
        for (int i = 0; i < 2; ++i) {
            if (open[i]->fd < 0) continue;
            polled[n] = pollfd{open[i]->fd, POLLIN, 0};
            which[n++] = i;
        }
        const int ready = ::poll(polled.data(), n, wait_ms);
        if (ready < 0 && errno != EINTR) throw RuntimeError(fmt::format("poll: {}", std::strerror(errno)));
        // After a timeout or an interrupted poll `ready` is not positive, so nothing is read and
        // the outer loop checks the deadline again.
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
        // With a limit, an empty result means asking again about every 5 ms until the deadline.
        const std::optional<int> w = interrupts::wait_child(pid, !limited);
        if (w) {
            wstatus = *w;
            break;
        }
        if (!limited) throw RuntimeError(fmt::format("waitpid: {}", std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            interrupts::wait_child(pid);
            return ChildRun{};
        }
        ::poll(nullptr, 0, 5);
    }
    result.ran = true;
    // An exit code is passed on as it is, and a death by signal becomes 128 plus its number:
    // signal 9 gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' counts as a name in full, because substr cuts npos to the end.
        // Names are compared whole, so "PATH" does not drop "PATHS=x".
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(entry);
    }
    return out;
}


}  // namespace zem::child_process

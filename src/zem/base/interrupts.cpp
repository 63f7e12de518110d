#include "zem/base/interrupts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/console.hpp"
#include "zem/base/file_lock.hpp"
#include "zem/base/log.hpp"

namespace zem::interrupts {

namespace {

// The signal handler's only work: the signal's number down a pipe, to the
// thread that ends the process (nothing else is safe in a handler).
int g_pipe_write = -1;

// Who ends the process: the watcher, for a signal, or the program, whose
// entry returned. The first to take the lock decides; the watcher keeps it
// until the process is gone, so exit() never runs beside its logging.
std::mutex g_ending;
bool g_finished = false;  // guarded by g_ending
// The children started by start_child that have not been seen to end, with
// what each is; guarded by g_ending.
std::vector<std::pair<pid_t, std::string>> g_children;
// Whether the processes children leave behind come to this one (from the
// first start_child on); guarded by g_ending.
bool g_subreaper = false;
// The folders an interrupt removes; guarded by g_ending.
std::vector<std::filesystem::path> g_folders;
// The program's own words for an interrupt by a signal (say_interrupt_as);
// guarded by g_ending.
std::map<int, std::string> g_words;

// SIGPIPE's handler: nothing. The write that raised it fails with EPIPE.
// (A handler, not SIG_IGN, so that the programs this one starts get the
// default action back when they start; one the caller ignored stays so.)
extern "C" void on_broken_pipe(int) {}

extern "C" void on_signal(int signo) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(g_pipe_write, &b, 1);
    errno = saved;
}

std::string signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGKILL: return "SIGKILL";
        default: return "signal " + std::to_string(signo);
    }
}

// Each process's parent and state letter, from /proc/<n>/stat.
struct ProcessRow {
    pid_t pid;
    pid_t parent;
    char state;
};

std::vector<ProcessRow> process_table() {
    std::vector<ProcessRow> rows;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "<pid> (<name>) <state> <parent> ...": the name may hold anything
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent) {
            rows.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent), state.empty() ? '?' : state[0]});
        }
    }
    return rows;
}

// The processes `root` started, and those they started, in `table`.
std::vector<ProcessRow> descendants(pid_t root, const std::vector<ProcessRow>& table) {
    std::vector<ProcessRow> out;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        for (const auto& row : table) {
            if (row.parent == at &&
                std::none_of(out.begin(), out.end(), [&](const ProcessRow& r) { return r.pid == row.pid; })) {
                out.push_back(row);
                todo.push_back(row.pid);
            }
        }
    }
    return out;
}

// Hands `signo` to every process under this one at once: each is stopped
// first, round after round until every one listed has stopped and no new
// one has appeared, so that none starts another unseen meanwhile; then each
// is handed the signal and continued. What a process starts once continued
// (a trap's clean-up) is left to it. The processes handed the signal.
std::vector<pid_t> signal_everything_under(int signo) {
    const pid_t self = ::getpid();
    std::vector<pid_t> stopped;
    const auto ended = [](char state) { return state == 'Z' || state == 'X'; };
    // A process that does not stop (one in the middle of a long read of a
    // disk) does not hold the signal back: after these rounds every one is
    // handed it all the same.
    for (int round = 0; round < 200; ++round) {
        bool settled = true;
        for (const auto& row : descendants(self, process_table())) {
            if (ended(row.state)) continue;
            if (std::find(stopped.begin(), stopped.end(), row.pid) == stopped.end()) {
                ::kill(row.pid, SIGSTOP);
                stopped.push_back(row.pid);
                settled = false;
            } else if (row.state != 'T' && row.state != 't') {
                settled = false;  // not stopped yet: it may still start one
            }
        }
        if (settled) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<pid_t> handed;
    for (const auto& row : descendants(self, process_table())) {
        if (ended(row.state)) continue;
        ::kill(row.pid, signo);
        handed.push_back(row.pid);
    }
    for (const pid_t pid : stopped) ::kill(pid, SIGCONT);
    return handed;
}

bool handled(int signo) { return signo == SIGINT || signo == SIGTERM || signo == SIGHUP; }

// How long the processes handed an interrupt may take to end before the
// program says which it waits for (one that ignores the signal, as bash's
// background commands ignore SIGINT, may run for hours).
constexpr std::chrono::seconds kSayWaiting{2};

// The processes under this one still running, each as "process <n>
// (<name>)", or what start_child called it.
std::vector<std::string> still_running() {
    std::vector<std::string> out;
    for (const auto& row : descendants(::getpid(), process_table())) {
        if (row.state == 'Z' || row.state == 'X') continue;
        const auto child = std::find_if(g_children.begin(), g_children.end(), [&](const auto& c) { return c.first == row.pid; });
        if (child != g_children.end()) {
            out.push_back(child->second + " (process " + std::to_string(row.pid) + ")");
            continue;
        }
        std::ifstream in("/proc/" + std::to_string(row.pid) + "/comm");
        std::string name;
        std::getline(in, name);
        out.push_back("process " + std::to_string(row.pid) + (name.empty() ? "" : " (" + name + ")"));
    }
    return out;
}

// Returns only when the program has finished first. `signals`: the pipe the
// handler writes further signals to.
void end_process(int signo, int signals) {
    std::unique_lock lock(g_ending);
    if (g_finished) return;
    // From here on the program's other threads write and log nothing: the
    // last words below are whole and the last.
    console::close_to_others();
    temporary_files::remove_all_and_stop();
    held_locks::remove_all_and_stop();
    // Every process under this one gets the signal; then the program waits
    // for them all, those its children started included, which come to
    // this one when their parent ends (a subreaper, see start_child): none
    // of them runs on once the program has ended. A further signal
    // meanwhile is handed to them all again, as a second Ctrl-C at a
    // terminal (a shell whose command ended well after the SIGINT, or lost
    // it between bash's fork and its exec, takes it that the command dealt
    // with it, and goes on).
    std::vector<std::string> ended;
    if (g_subreaper) {
        std::size_t handed = signal_everything_under(signo).size();
        const auto handed_at = std::chrono::steady_clock::now();
        bool said = false;
        std::vector<std::pair<pid_t, int>> statuses;  // of the children taken
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(-1, &status, WNOHANG);
            if (got > 0) {
                statuses.emplace_back(got, status);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;  // no process left
            if (!said && std::chrono::steady_clock::now() - handed_at >= kSayWaiting) {
                // Said at once, not when they end: the wait may be long.
                said = true;
                if (const auto running = still_running(); !running.empty()) {
                    try {
                        log::warning("Interrupted by {}: waiting for what was handed it and runs on to end: {}",
                                     signal_name(signo), fmt::join(running, ", "));
                    } catch (const std::exception&) {
                    }
                }
            }
            pollfd further{signals, POLLIN, 0};
            if (::poll(&further, 1, 20) > 0) {
                unsigned char b = 0;
                if (::read(signals, &b, 1) == 1 && handled(b)) handed = std::max(handed, signal_everything_under(b).size());
            }
        }
        for (const auto& [pid, what] : g_children) {
            const auto taken = std::find_if(statuses.begin(), statuses.end(), [pid](const auto& s) { return s.first == pid; });
            const int status = taken == statuses.end() ? 0 : taken->second;
            const std::string how = taken == statuses.end() ? "could not be waited for"
                                    : WIFSIGNALED(status)   ? "was ended by " + signal_name(WTERMSIG(status))
                                    : WIFEXITED(status)     ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                                            : "ended";
            ended.push_back(what + " (process " + std::to_string(pid) + ") was handed " + signal_name(signo) + " and " +
                            how);
        }
        if (handed > g_children.size()) {
            ended.push_back(fmt::format("{} more process(es) started beneath this program were handed {} and have ended",
                                        handed - g_children.size(), signal_name(signo)));
        }
    }
    for (const auto& folder : g_folders) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    try {
        for (const auto& line : ended) log::error("{}", line);
        // The program's own words, or where standard output takes none of
        // them (a pipe nobody reads), the error.
        const auto words = g_words.find(signo);
        if (words == g_words.end() || !console::write(STDOUT_FILENO, words->second)) {
            log::error("Run interrupted by {}: its outputs are incomplete", signal_name(signo));
        }
        for (const auto& h : log::handlers()) h->flush_unless_held();
    } catch (const std::exception&) {
    }
    std::_Exit(128 + signo);
}

}  // namespace

bool handle_unless_ignored(int signo, const struct sigaction& action, struct sigaction* previous) {
    struct sigaction found {};
    // Only the caller sets a signal to be ignored, before the program
    // starts: nothing changes it between the reading and the setting.
    if (::sigaction(signo, nullptr, &found) != 0) return false;
    if (previous) *previous = found;
    if (found.sa_handler == SIG_IGN) return false;
    return ::sigaction(signo, &action, nullptr) == 0;
}

void watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        console::install();
        struct sigaction broken_pipe {};
        broken_pipe.sa_handler = on_broken_pipe;
        sigemptyset(&broken_pipe.sa_mask);
        broken_pipe.sa_flags = SA_RESTART;
        handle_unless_ignored(SIGPIPE, broken_pipe);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        g_pipe_write = fds[1];
        const int read_end = fds[0];
        std::thread([read_end] {
            for (;;) {
                unsigned char b = 0;
                const ssize_t n = ::read(read_end, &b, 1);
                // Only the signals handled here end the process: a byte of
                // anything else in the pipe is no signal of ours.
                if (n == 1 && handled(b)) end_process(b, read_end);  // returns when the program finished first
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
            }
        }).detach();
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signo : {SIGINT, SIGTERM, SIGHUP}) handle_unless_ignored(signo, action);
    });
}

pid_t start_child(const std::function<pid_t()>& spawn, std::string what) {
    std::lock_guard lock(g_ending);
    // The processes a child leaves behind when it ends come to this one, so
    // that an interrupt can wait for them too.
    if (!g_subreaper) g_subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    const pid_t pid = spawn();
    if (pid > 0) g_children.emplace_back(pid, std::move(what));
    return pid;
}

std::optional<int> wait_child(pid_t pid, bool block) {
    // Seen to end without being reaped first, so that the signal the
    // watcher may hand it meanwhile never reaches another process that took
    // its number.
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) break;
        if (errno == EINTR) continue;
        // Not a child of ours any more: the watcher took it, and the
        // process ends with the status of the interrupt.
        std::lock_guard lock(g_ending);
        return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;  // runs on
    {
        std::lock_guard lock(g_ending);
        std::erase_if(g_children, [pid](const auto& child) { return child.first == pid; });
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

void say_interrupt_as(int signo, std::string words) {
    std::lock_guard lock(g_ending);
    if (words.empty()) {
        g_words.erase(signo);
    } else {
        g_words[signo] = std::move(words);
    }
}

void remove_on_interrupt(const std::filesystem::path& folder) {
    std::lock_guard lock(g_ending);
    g_folders.push_back(folder);
}

void release_on_interrupt(const std::filesystem::path& folder) {
    std::lock_guard lock(g_ending);
    std::erase(g_folders, folder);
}

void program_finished() {
    std::lock_guard lock(g_ending);
    g_finished = true;
}

}  // namespace zem::interrupts

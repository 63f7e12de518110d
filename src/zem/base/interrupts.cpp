#include "zem/base/interrupts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "zem/base/atomic_file.hpp"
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

std::string_view signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// Returns only when the program has finished first.
void end_process(int signo) {
    std::unique_lock lock(g_ending);
    if (g_finished) return;
    temporary_files::remove_all_and_stop();
    held_locks::remove_all_and_stop();
    try {
        log::error("Run interrupted by {}: its outputs are incomplete", signal_name(signo));
        for (const auto& h : log::handlers()) h->flush();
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
                const bool handled = n == 1 && (b == SIGINT || b == SIGTERM || b == SIGHUP);
                if (handled) end_process(b);  // returns when the program finished first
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

void program_finished() {
    std::lock_guard lock(g_ending);
    g_finished = true;
}

}  // namespace zem::interrupts

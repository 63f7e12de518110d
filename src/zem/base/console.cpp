#include "zem/base/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace zem::console {

namespace {

// One lock for both descriptors, so that the order of their texts is the
// order of the writes and the closing thread's first line knows how the
// file it goes to was left.
std::timed_mutex g_mutex;
// The thread the console is closed to all others for (none: open).
std::atomic<bool> g_closed{false};
std::thread::id g_closer;  // set before g_closed
// Whether the closing thread writes without the lock: a write in flight
// did not end (a pipe nobody reads), and holds it for good.
std::atomic<bool> g_abandoned{false};

// How long the closing thread waits for a write in flight to end.
constexpr auto kInFlight = std::chrono::seconds(2);

bool closed_to_this_thread();

// The lock, for a write of this thread: not taken (and the write dropped)
// once the console is closed to this thread, nor for the closing thread
// once it gave up on it.
std::unique_lock<std::timed_mutex> take() {
    std::unique_lock lock(g_mutex, std::defer_lock);
    for (;;) {
        // A thread waiting behind a write that never ends gives up once
        // the console is closed to it: it may hold a lock (a log handler's)
        // the closing thread's last words need.
        if (closed_to_this_thread()) return lock;
        if (g_abandoned.load()) return lock;  // the closing thread's
        if (lock.try_lock_for(std::chrono::milliseconds(20))) return lock;
    }
}

// The last byte written to each of standard output and error, and which
// of them was written last; at the close, whether a line is left
// unfinished on each (standard output and error may be one file).
char g_last[3] = {'\n', '\n', '\n'};
int g_last_fd = 1;
bool g_unfinished[3] = {false, false, false};
bool g_one_file = false;

bool same_file(int a, int b) {
    struct stat sa {}, sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// '\r' takes the cursor back to the line's start.
bool ends_a_line(char c) { return c == '\n' || c == '\r'; }

// The first write to each descriptor that the system refused: its errno.
int g_failure[3] = {0, 0, 0};

bool write_all(int fd, std::string_view text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (g_failure[fd] == 0) g_failure[fd] = n < 0 ? errno : EIO;
            return false;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// With g_mutex held.
bool write_locked(int fd, std::string_view text) {
    if (text.empty()) return true;
    if (g_unfinished[fd]) {
        // The closing thread's first text on a file where another left a
        // line unfinished: on a line of its own.
        (void)write_all(fd, "\n");
        g_unfinished[fd] = false;
        if (g_one_file) g_unfinished[1] = g_unfinished[2] = false;
    }
    const bool ok = write_all(fd, text);
    g_last[fd] = text.back();
    g_last_fd = fd;
    return ok;
}

bool closed_to_this_thread() { return g_closed.load() && std::this_thread::get_id() != g_closer; }

// The buffer of std::cout, std::cerr or std::clog: text kept until a line
// ends (standard output) or a flush, under g_mutex.
class ConsoleBuffer final : public std::streambuf {
public:
    // `by_line`: text is kept until a line ends or a flush; else written
    // at each output operation.
    ConsoleBuffer(int fd, bool by_line) : fd_(fd), by_line_(by_line) {}

    // With g_mutex held: what is kept, written. A flush asked by another
    // thread than the one that wrote the unfinished line kept (std::cerr's
    // tie to std::cout flushes it before every write to standard error)
    // writes the whole lines alone: that thread's next text ends the line.
    bool write_out(bool all = false) {
        std::size_t upto = kept_.size();
        if (!all && std::this_thread::get_id() != writer_) {
            const auto end = kept_.rfind('\n');
            upto = end == std::string::npos ? 0 : end + 1;
        }
        const bool ok = write_locked(fd_, std::string_view(kept_).substr(0, upto));
        kept_.erase(0, upto);
        return ok;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto lock = take();
        if (closed_to_this_thread()) return n;
        if (!lock.owns_lock()) return write_locked(fd_, std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
        kept_.append(s, static_cast<std::size_t>(n));
        writer_ = std::this_thread::get_id();
        const auto end = by_line_ ? kept_.rfind('\n') : kept_.size() - 1;
        if (kept_.size() < kMost && end == std::string::npos) return n;
        const std::size_t upto = kept_.size() >= kMost ? kept_.size() : end + 1;
        const bool ok = write_locked(fd_, std::string_view(kept_).substr(0, upto));
        kept_.erase(0, upto);
        return ok ? n : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override {
        const auto lock = take();
        if (closed_to_this_thread() || !lock.owns_lock()) return 0;
        return write_out() ? 0 : -1;
    }

private:
    static constexpr std::size_t kMost = 1 << 16;
    int fd_;
    bool by_line_;
    std::string kept_;
    std::thread::id writer_;  // of the text kept
};

// Kept to the process's end: std::cout is flushed when the process exits.
ConsoleBuffer* g_out = nullptr;
ConsoleBuffer* g_err = nullptr;
ConsoleBuffer* g_log = nullptr;

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::cout.flush();
        std::cerr.flush();
        std::clog.flush();
        std::fflush(nullptr);
        g_out = new ConsoleBuffer(1, true);
        g_err = new ConsoleBuffer(2, false);
        g_log = new ConsoleBuffer(2, false);
        std::cout.rdbuf(g_out);
        std::cerr.rdbuf(g_err);
        std::clog.rdbuf(g_log);
    });
}

bool write(int fd, std::string_view text) {
    if (g_out == nullptr) {
        // Not installed (a test running a program's entry in-process): the
        // C streams, as before.
        std::FILE* f = fd == 1 ? stdout : stderr;
        const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fflush(f) == 0 && ok;
    }
    const auto lock = take();
    if (closed_to_this_thread()) return true;
    // What std::cout keeps goes first, as std::cerr's tie to it would have it.
    if (lock.owns_lock() && g_out != nullptr && fd == 2) g_out->write_out();
    return write_locked(fd, text);
}

bool open_to_this_thread() { return !closed_to_this_thread(); }

bool closed() { return g_closed.load(); }

int failure(int fd) {
    const auto lock = take();
    return fd == STDOUT_FILENO || fd == STDERR_FILENO ? g_failure[fd] : 0;
}

void close_to_others() {
    std::unique_lock lock(g_mutex, std::defer_lock);
    if (!lock.try_lock_for(kInFlight)) {
        // A write in flight that does not end (standard output a pipe
        // nobody reads) keeps the lock: what it holds stays unwritten, and
        // this thread writes without the lock from now on, so that the
        // process still ends.
        if (g_closed.load()) return;
        g_one_file = same_file(STDOUT_FILENO, STDERR_FILENO);
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            g_unfinished[fd] = !ends_a_line(g_one_file ? g_last[g_last_fd] : g_last[fd]);
        }
        // Closed before abandoned: a thread that finds the lock abandoned
        // finds the console closed to it first.
        g_closer = std::this_thread::get_id();
        g_closed.store(true);
        g_abandoned.store(true);
        return;
    }
    if (g_closed.load()) return;
    for (ConsoleBuffer* b : {g_out, g_err, g_log}) {
        if (b != nullptr) b->write_out(true);
    }
    g_one_file = same_file(STDOUT_FILENO, STDERR_FILENO);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        g_unfinished[fd] = !ends_a_line(g_one_file ? g_last[g_last_fd] : g_last[fd]);
    }
    g_closer = std::this_thread::get_id();
    g_closed.store(true);
}

}  // namespace zem::console

#include "zem/base/console.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <list>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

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

// The descriptor a write is in (-1: none), and, once the closing thread
// gave up on the lock, the one the write in flight never left: the closing
// thread writes nothing there (it would wait as long).
std::atomic<int> g_in_write{-1};
int g_stuck = -1;

// Whether this thread is the closing one (close_to_others): its writes
// never wait for good on a file that takes nothing.
thread_local bool t_closing = false;
// The files that took nothing of the closing thread's text for kInFlight
// (a pipe nobody reads, full): it writes nothing more there.
bool g_full[3] = {false, false, false};

// The closing thread's write: a piece at a time, no longer than a pipe
// takes at once once it says it takes text (PIPE_BUF: a free page of it),
// so that the write itself never waits; a file that takes nothing for
// kInFlight is given up (and the other with it when both are one file).
bool write_bounded(int fd, std::string_view text) {
    if (g_full[fd] || (g_one_file && (g_full[1] || g_full[2]))) return false;
    const char* at = text.data();
    std::size_t left = text.size();
    auto deadline = std::chrono::steady_clock::now() + kInFlight;
    while (left > 0) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            g_full[fd] = true;
            return false;
        }
        // Ready, or an error the write itself reports (a reader gone).
        const ssize_t n = ::write(fd, at, std::min<std::size_t>(left, PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (g_failure[fd] == 0) g_failure[fd] = n < 0 ? errno : EIO;
            return false;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
        deadline = std::chrono::steady_clock::now() + kInFlight;
    }
    return true;
}

bool write_all(int fd, std::string_view text) {
    if (t_closing) return write_bounded(fd, text);
    struct InWrite {
        explicit InWrite(int fd) { g_in_write.store(fd); }
        ~InWrite() { g_in_write.store(-1); }
    } in_write(fd);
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
    if (g_abandoned.load() && g_stuck >= 0 && (fd == g_stuck || g_one_file)) return false;
    if (g_unfinished[fd]) {
        // The closing thread's first text on a file where another left a
        // line unfinished: on a line of its own (a text that begins with a
        // line end ends it itself).
        if (text.front() != '\n') (void)write_all(fd, "\n");
        g_unfinished[fd] = false;
        if (g_one_file) g_unfinished[1] = g_unfinished[2] = false;
    }
    const bool ok = write_all(fd, text);
    g_last[fd] = text.back();
    g_last_fd = fd;
    return ok;
}

bool closed_to_this_thread() { return g_closed.load() && std::this_thread::get_id() != g_closer; }

// The buffer of std::cout, std::cerr or std::clog, under g_mutex: standard
// output keeps each thread's text apart until its line ends (or a flush),
// so that a line is written whole, one thread's alone, whatever the other
// threads write meanwhile; standard error writes at each output operation.
class ConsoleBuffer final : public std::streambuf {
public:
    // `by_line`: text is kept until a line ends or a flush; else written
    // at each output operation.
    ConsoleBuffer(int fd, bool by_line) : fd_(fd), by_line_(by_line) {}

    // With g_mutex held, at the close: what every thread keeps, written,
    // each thread's unfinished line on a line of its own.
    void write_out_all() {
        for (Kept& k : kept_) {
            if (k.text.empty()) continue;
            if (k.cut && k.text[0] == '\n') k.text.erase(0, 1);
            if (k.text.empty()) continue;
            const char last = g_one_file ? g_last[g_last_fd] : g_last[fd_];
            if (!ends_a_line(last) && open_ != k.thread) (void)write_locked(fd_, "\n");
            (void)write_locked(fd_, k.text);
            open_ = ends_a_line(k.text.back()) ? std::thread::id() : k.thread;
        }
        kept_.clear();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto lock = take();
        if (closed_to_this_thread()) return n;
        const std::string_view text(s, static_cast<std::size_t>(n));
        if (!lock.owns_lock() || !by_line_) return write_locked(fd_, text) ? n : 0;
        Kept& k = mine();
        k.text.append(text);
        const auto end = k.text.rfind('\n');
        const std::size_t whole = end == std::string::npos ? 0 : end + 1;
        if (open_ != std::thread::id() && open_ != k.thread) {
            // Another thread's line is left unfinished on the file: this
            // thread's lines wait for its end, unless they grow too long to
            // keep, which ends it.
            if (k.text.size() < kMost) return n;
            end_open_line();
            return write_kept(k, whole > 0 ? whole : k.text.size()) ? n : 0;
        }
        // Whole lines, or all of a line too long to keep.
        const std::size_t upto = k.text.size() - whole >= kMost ? k.text.size() : whole;
        if (upto == 0) return n;
        return write_kept(k, upto) ? n : 0;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    // A flush writes what this thread keeps, ending first a line another
    // thread left unfinished.
    int sync() override {
        const auto lock = take();
        if (closed_to_this_thread() || !lock.owns_lock() || !by_line_) return 0;
        Kept& k = mine();
        if (k.text.empty()) return 0;
        if (open_ != std::thread::id() && open_ != k.thread) end_open_line();
        return write_kept(k, k.text.size()) ? 0 : -1;
    }

private:
    static constexpr std::size_t kMost = 1 << 16;
    struct Kept {
        std::thread::id thread;
        std::string text;
        bool cut = false;  // its unfinished line was ended by another thread
    };

    Kept& mine() {
        const auto self = std::this_thread::get_id();
        for (Kept& k : kept_) {
            if (k.thread == self) return k;
        }
        // A thread that keeps nothing, and whose line is not to be ended by
        // its next text, holds no place.
        std::erase_if(kept_, [this](const Kept& k) { return k.text.empty() && !k.cut && k.thread != open_; });
        return kept_.emplace_back(Kept{self, {}});
    }

    // Ends the line another thread left unfinished on the file: the line
    // end that thread writes next is written already.
    void end_open_line() {
        (void)write_locked(fd_, "\n");
        for (Kept& k : kept_) k.cut = k.cut || k.thread == open_;
        open_ = std::thread::id();
    }

    // Writes the first `upto` bytes `k` keeps; once no line is left
    // unfinished, the whole lines the other threads were made to wait with.
    bool write_kept(Kept& k, std::size_t upto) {
        if (k.cut && upto > 0) {
            k.cut = false;
            if (k.text[0] == '\n') {
                k.text.erase(0, 1);
                --upto;
            }
        }
        bool ok = write_locked(fd_, std::string_view(k.text).substr(0, upto));
        k.text.erase(0, upto);
        open_ = ends_a_line(g_last[fd_]) ? std::thread::id() : k.thread;
        if (open_ != std::thread::id()) return ok;
        for (Kept& other : kept_) {
            const auto end = other.text.rfind('\n');
            if (&other == &k || end == std::string::npos) continue;
            ok = write_kept(other, end + 1) && ok;
        }
        return ok;
    }

    int fd_;
    bool by_line_;
    std::list<Kept> kept_;  // each thread's text not yet written (a list: a place stays where it is)
    std::thread::id open_;    // the thread whose line is left unfinished on the file; none when every line ended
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
    return write_locked(fd, text);
}

void write_out_all() {
    if (g_out == nullptr) {
        std::fflush(stdout);
        return;
    }
    const auto lock = take();
    if (closed_to_this_thread() || !lock.owns_lock()) return;
    for (ConsoleBuffer* b : {g_out, g_err, g_log}) b->write_out_all();
}

bool open_to_this_thread() { return !closed_to_this_thread(); }

bool closed() { return g_closed.load(); }

int failure(int fd) {
    const auto lock = take();
    return fd == STDOUT_FILENO || fd == STDERR_FILENO ? g_failure[fd] : 0;
}

void close_to_others() {
    t_closing = true;
    std::unique_lock lock(g_mutex, std::defer_lock);
    if (!lock.try_lock_for(kInFlight)) {
        // A write in flight that does not end (standard output a pipe
        // nobody reads) keeps the lock: what it holds stays unwritten, and
        // this thread writes without the lock from now on, nothing to the
        // file that write is stuck on, so that the process still ends.
        if (g_closed.load()) return;
        g_stuck = g_in_write.load();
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
    g_one_file = same_file(STDOUT_FILENO, STDERR_FILENO);
    for (ConsoleBuffer* b : {g_out, g_err, g_log}) {
        if (b != nullptr) b->write_out_all();
    }
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        g_unfinished[fd] = !ends_a_line(g_one_file ? g_last[g_last_fd] : g_last[fd]);
    }
    g_closer = std::this_thread::get_id();
    g_closed.store(true);
}

}  // namespace zem::console

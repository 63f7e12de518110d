// The console of an interrupted program: the interrupt's line is whole and
// the last, whatever the program's threads were writing or logging.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/log.hpp"
#include "zem/base/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs `entry` as a program's entry in a process of its own, its standard
// output and error both going to `said` (as `>said 2>&1`), its log to the
// console (standard error, "LEVEL: message") and to `log_file`; returns its
// wait status.
int run_watched(const fs::path& said, const fs::path& log_file, zem::ProgramEntry entry) {
    // What this process keeps in its buffers stays out of the child's files.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
        interrupts::watch();
        log::clear_handlers();
        log::set_level(log::Level::info);
        auto console = std::make_shared<log::OstreamHandler>(std::cerr);
        console->set_formatter(log::Formatter("%(levelname)s: %(message)s"));
        log::add_handler(console);
        log::add_handler(std::make_shared<log::FileHandler>(log_file.string()));
        char name[] = "program";
        char* argv[] = {name, nullptr};
        _exit(run_program(entry, 1, argv));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Writes request lines for ever, each in three pieces, as a tool reports
// what it has written; raises SIGTERM after the 200th.
int writes_on(int, char**, std::ostream& out, std::ostream&) {
    for (long i = 1;; ++i) {
        out << "Generated " << i << " MARS request files\n";
        if (i == 200) std::raise(SIGTERM);
    }
}

// As writes_on, and a second thread logs for ever meanwhile.
int writes_and_logs_on(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::thread([] {
        for (long i = 1;; ++i) log::info("Read station {} of the network", i);
    }).detach();
    return writes_on(argc, argv, out, err);
}

// As writes_on, and a second thread lists stations meanwhile, each line in
// three pieces too, of `width` more characters ("Listed 7 stations: sss").
template <std::size_t width>
int writes_and_lists_on(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::thread([&out] {
        const std::string more = width > 0 ? ": " + std::string(width, 's') : "";
        for (long i = 1;; ++i) out << "Listed " << i << " stations" << more << "\n";
    }).detach();
    return writes_on(argc, argv, out, err);
}

// As writes_on, each line written over 64 KiB long ("Generated 7 MARS
// request files: rrr"), while a second thread lists stations.
int writes_long_lines_and_lists_on(int, char**, std::ostream& out, std::ostream&) {
    std::thread([&out] {
        for (long i = 1;; ++i) out << "Listed " << i << " stations\n";
    }).detach();
    const std::string more = ": " + std::string(100000, 'r');
    for (long i = 1;; ++i) {
        out << "Generated " << i << " MARS request files" << more << "\n";
        if (i == 200) std::raise(SIGTERM);
    }
}

// Leaves a line unfinished on standard output (flushed), then is
// interrupted.
int leaves_a_line_unfinished(int, char**, std::ostream& out, std::ostream&) {
    out << "Generated " << std::flush;
    std::raise(SIGTERM);
    for (;;) ::pause();
}

TEST(InterruptedConsole, TheInterruptedLineIsWholeAndTheLast) {
    const std::string line = "ERROR: Run interrupted by SIGTERM: its outputs are incomplete";
    const struct Case {
        const char* name;
        zem::ProgramEntry entry;
        long written;  // request lines written before the interrupt
    } cases[] = {
        {"the main thread writing on", writes_on, 200},
        {"the main thread writing and another logging on", writes_and_logs_on, 200},
        {"a line left unfinished", leaves_a_line_unfinished, 0},
        // Two threads writing lines in pieces: each line is one thread's,
        // whole, over 64 KiB long or not.
        {"two threads writing lines", writes_and_lists_on<0>, 200},
        {"two threads writing lines, the other's over 64 KiB long", writes_and_lists_on<100000>, 200},
        {"two threads writing lines, this one's over 64 KiB long", writes_long_lines_and_lists_on, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = zem_test::scratch_dir("interrupted_console");
        const fs::path said = dir / "said.txt", log_file = dir / "run.log";
        const int status = run_watched(said, log_file, c.entry);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
        const std::string text = zem_test::read_file(said);
        const std::string tail = text.substr(text.size() > 400 ? text.size() - 400 : 0);
        const auto lines = lines_of(text);
        EXPECT_TRUE(text.ends_with("\n")) << tail;
        EXPECT_EQ(lines.empty() ? "" : lines.back(), line) << tail;
        // Every other line is one of the program's, whole, one thread's,
        // but those just before the last that a thread left unfinished (one
        // a writing thread at most); each thread's lines written before the
        // interrupt are all there, in their order.
        const std::string r = ": " + std::string(100000, 'r'), s = ": " + std::string(100000, 's');
        long generated = 0, listed = 0;
        const auto next_generated = [&] { return fmt::format("Generated {} MARS request files", generated + 1); };
        const auto next_listed = [&] { return fmt::format("Listed {} stations", listed + 1); };
        const auto part_of = [](const std::string& l, const std::string& line) {
            return !l.empty() && l.size() < line.size() && line.starts_with(l);
        };
        std::size_t i = 0;
        for (; i + 1 < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (l == next_generated() || l == next_generated() + r) {
                ++generated;
            } else if (l == next_listed() || l == next_listed() + s) {
                ++listed;
            } else if (!(l.starts_with("INFO: Read station ") && l.ends_with(" of the network"))) {
                break;
            }
        }
        // The lines left unfinished: at most one of each writing thread.
        bool generating = false, listing = false;
        for (; i + 1 < lines.size(); ++i) {
            const std::string& l = lines[i];
            if (!generating && part_of(l, next_generated() + r)) {
                generating = true;
            } else if (!listing && part_of(l, next_listed() + s)) {
                listing = true;
            } else {
                ADD_FAILURE() << "line " << i + 1 << " of " << lines.size() << ": " << l.substr(0, 200);
                break;
            }
        }
        EXPECT_GE(generated, c.written) << tail;
        // The log file too ends with the interrupt's record.
        const auto logged = lines_of(zem_test::read_file(log_file));
        EXPECT_EQ(logged.empty() ? "" : logged.back(), "Run interrupted by SIGTERM: its outputs are incomplete");
    }
}

// A second thread leaves a line unfinished and ends; the main thread
// writes a whole line and returns.
int leaves_a_line_to_the_end(int, char**, std::ostream& out, std::ostream&) {
    std::thread([&out] { out << "Read 3 of 3 files"; }).join();
    out << "Generated 2 MARS request files\n";
    return 0;
}

// What a program's threads wrote is written at its end, each line whole:
// a line a thread left unfinished as well.
TEST(Console, WhatEveryThreadWroteIsWrittenAtTheEnd) {
    const fs::path dir = zem_test::scratch_dir("console_at_the_end");
    const int status = run_watched(dir / "said.txt", dir / "run.log", leaves_a_line_to_the_end);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(zem_test::read_file(dir / "said.txt"), "Generated 2 MARS request files\nRead 3 of 3 files");
}

// Writes request lines to standard output for ever while a second thread
// logs: once standard output is a pipe nobody reads, the main thread stays
// in the middle of a write.
int writes_and_logs_until_stuck(int, char**, std::ostream& out, std::ostream&) {
    std::thread([] {
        for (long i = 1;; ++i) log::info("Read station {} of the network", i);
    }).detach();
    for (long i = 1;; ++i) out << "Generated " << i << " MARS request files\n";
}

// Logs to the console for ever from the main thread: once the console is a
// pipe nobody reads, the thread stays in the middle of a record's write.
int logs_until_stuck(int, char**, std::ostream&, std::ostream&) {
    for (long i = 1;; ++i) log::info("Read station {} of the network", i);
}

// Fills its standard output, a pipe nobody reads, to its last byte with
// lines of 64 bytes (a page of the pipe holds 64 of them: no write is left
// waiting), with `kept` a line begun and kept unfinished, then is
// interrupted.
template <bool kept>
int fills_its_output_then_is_interrupted(int, char**, std::ostream& out, std::ostream&) {
    const int capacity = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    const std::string line = std::string(63, 'r') + "\n";
    for (int held = 0; ::ioctl(STDOUT_FILENO, FIONREAD, &held) == 0 && held < capacity;) out << line;
    if (kept) out << "Generated ";
    std::raise(SIGTERM);
    for (;;) ::pause();
}

// A program whose standard output is a pipe nobody reads (a consumer that
// hung) still ends at the interrupt: its last words go to its log file, and
// to standard error when its log goes there, and it ends with 128 + the
// signal. The write in flight on the full pipe holds the console's lock for
// good, and the lock of the log's console handler when it is one of its
// records; or no write waits, and the interrupt's own (a line kept, its
// record) finds the pipe full.
TEST(InterruptedConsole, AWriteThatNeverEndsDoesNotHoldTheInterruptBack) {
    const struct Case {
        const char* name;
        zem::ProgramEntry entry;
        bool log_to_stdout;  // the log's console handler writes to standard output (the pipe), else to standard error
        bool raises = false;  // the program interrupts itself, else the test does once the pipe is nearly full
    } cases[] = {
        {"request lines stuck, the log on standard error", writes_and_logs_until_stuck, false},
        {"request lines stuck, the log on standard output", writes_and_logs_until_stuck, true},
        {"a record stuck, the log on standard output", logs_until_stuck, true},
        // No write waits: the interrupt's own writes find the pipe full.
        {"the pipe full, a line kept, the log on standard error", fills_its_output_then_is_interrupted<true>, false, true},
        {"the pipe full, the log on standard output", fills_its_output_then_is_interrupted<false>, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = zem_test::scratch_dir("interrupted_console_stuck");
        const fs::path said = dir / "said.txt", log_file = dir / "run.log";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0) _exit(126);
            ::dup2(fds[1], STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
            interrupts::watch();
            log::clear_handlers();
            log::set_level(log::Level::info);
            auto console = std::make_shared<log::OstreamHandler>(c.log_to_stdout ? std::cout : std::cerr);
            console->set_formatter(log::Formatter("%(levelname)s: %(message)s"));
            log::add_handler(console);
            log::add_handler(std::make_shared<log::FileHandler>(log_file.string()));
            char name[] = "program";
            char* argv[] = {name, nullptr};
            _exit(run_program(c.entry, 1, argv));
        }
        ::close(fds[1]);
        // The signal once the pipe is full but for its last page at most
        // (each line a write of its own, a page holds whole lines): the
        // program's write waits, or soon will.
        const int capacity = ::fcntl(fds[0], F_GETPIPE_SZ);
        for (int held = 0; !c.raises && ::ioctl(fds[0], FIONREAD, &held) == 0 && held < capacity - 4096;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!c.raises) ::kill(pid, SIGTERM);
        // A program that does not end in a minute is taken to hang.
        int status = 0;
        pid_t got = 0;
        for (int i = 0; i < 6000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (got == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(fds[0]);
        EXPECT_NE(got, 0) << "the interrupted program hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
        const std::string line = "Run interrupted by SIGTERM: its outputs are incomplete";
        const auto lines = lines_of(zem_test::read_file(said));
        EXPECT_EQ(lines.empty() ? "" : lines.back(), c.log_to_stdout ? "" : "ERROR: " + line);
        const auto logged = lines_of(zem_test::read_file(log_file));
        EXPECT_EQ(logged.empty() ? "" : logged.back(), line);
    }
}

}  // namespace

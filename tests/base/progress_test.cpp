/*
 * Checks the text of a progress meter and the bytes a running bar sends to its stream. The layout
 * tests pass fixed numbers to the formatting functions, so no clock is involved. The bar tests use
 * a temporary file where the output is not a terminal, and a pseudo-terminal where it is, reading
 * back what was written from its other side. That side has to be drained while the Pty lives, and
 * at chosen moments, because the tests tell drawing from closing by when the bytes were taken.
 */
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/regex.hpp"

using zem::format_meter;
using zem::ProgressBar;

namespace {

std::string read_back(std::FILE* f) {
    // Flushing comes first so that bytes still in the stdio buffer are in the file before it is
    // read from the start.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

// A pseudo-terminal in raw mode: what the bar writes to `term` can be read
// back unchanged from the master side.
struct Pty {
    // -1 and null mark what was never opened; the destructor goes by them after a failed open().
    int master = -1;
    std::FILE* term = nullptr;
    bool open() {
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
        termios t{};
        tcgetattr(slave, &t);
        // Without raw mode the terminal would turn each "\n" into "\r\n", and the tests that split
        // or count at '\r' would see returns the bar never wrote.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // With O_NONBLOCK a read finds nothing and returns -1, which ends the loop in drain(); a
        // blocking read would hang there.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        // The stream takes over the slave descriptor, so closing term closes it too.
        term = fdopen(slave, "w");
        return term != nullptr;
    }
    // Returns only what came since the last call, so two calls split the output at a chosen point.
    // Bytes still in term's own buffer are not seen.
    std::string drain() const {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    ~Pty() {
        // The stream is closed first, while the master is still open to receive whatever the close
        // flushes.
        if (term) std::fclose(term);
        if (master >= 0) ::close(master);
    }
};

}  // namespace

TEST(Progress, MeterLayout) {
    const std::string desc = "Loading observation datasets";
    struct Case {
        zem::format_meter_args args;
        std::string expected;
    };
    // In the second case the text around the bar takes 68 of the 80 columns, leaving 12 cells. 40%
    // of 12 is 4.8: four full cells and 6 eighths (6.4 cut down). The 6 files left at 1.98 per
    // second give 00:03. In the third, 2 items at 4 seconds each give 00:08.
    std::vector<Case> cases = {
        // Nothing done yet: no rate, no estimate; the bar fills the 80 columns.
        {{.n = 0, .total = 10, .elapsed = 0, .ncols = 80, .desc = desc, .unit = "file"},
         desc + ":   0%|                    | 0/10 [00:00<?, ?file/s]"},
        // A given (smoothed) rate drives the estimate; partial cells in eighths.
        {{.n = 4, .total = 10, .elapsed = 2, .ncols = 80, .desc = desc, .unit = "file", .rate = 1.98},
         desc + ":  40%|████▊       | 4/10 [00:02<00:03,  1.98file/s]"},
        // Slower than one per second: seconds per unit; ten cells without a width.
        {{.n = 1, .total = 3, .elapsed = 4}, " 33%|███▎      | 1/3 [00:04<00:08,  4.00s/it]"},
        {{.n = 5, .total = 5, .elapsed = 3725}, "100%|██████████| 5/5 [1:02:05<00:00, 745.00s/it]"},
        // No total, or past it: counts and rate only.
        {{.n = 7, .elapsed = 65, .desc = "Extracting mod data"}, "Extracting mod data: 7it [01:05,  9.29s/it]"},
        {{.n = 12, .total = 10, .elapsed = 0}, "12it [00:00, ?it/s]"},
        // A description already ending in ": " keeps it once.
        {{.n = 1, .total = 2, .elapsed = 1, .desc = "Files: "}, "Files:  50%|█████     | 1/2 [00:01<00:01,  1.00it/s]"},
        // Too narrow: cut at the width.
        {{.n = 1, .total = 2, .elapsed = 1, .ncols = 20, .desc = desc}, "Loading observation "},
        // Colour wraps the bar only.
        {{.n = 10, .total = 10, .elapsed = 1, .colour = "green"},
         "100%|\x1b[32m██████████\x1b[0m| 10/10 [00:01<00:00, 10.00it/s]"},
        {{.n = 0, .total = 1, .elapsed = 0, .colour = "#FF8000"}, "  0%|\x1b[38;2;255;128;0m          \x1b[0m| 0/1 [00:00<?, ?it/s]"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_meter(c.args), c.expected) << c.expected;
    // Width is counted in columns: a block character takes one but is three bytes long, so size()
    // would be more than 80.
    EXPECT_EQ(zem::display_width(format_meter(cases[1].args)), 80u);
    EXPECT_THROW(format_meter({.n = 1, .total = 2, .colour = "teal"}), zem::ValueError);
}

TEST(Progress, IntervalText) {
    // Fractions of a second are dropped, not rounded (59.9 gives 00:59), and hours appear from
    // 3600 on, without padding: 36061 is 10 hours and 61 seconds.
    for (auto [secs, text] : std::vector<std::pair<double, const char*>>{
             {0, "00:00"}, {59.9, "00:59"}, {61, "01:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {36061, "10:01:01"}}) {
        EXPECT_EQ(zem::format_interval(secs), text) << secs;
    }
}

TEST(Progress, NotATerminalGetsOnlyTheFinalState) {
    for (bool leave : {true, false}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        {
            // With mininterval 0 throttling cannot be the reason that the states in between are
            // missing from the file.
            ProgressBar bar({.total = 3, .desc = "Loading", .colour = "green", .leave = leave, .file = f, .mininterval = 0});
            bar.update();
            ProgressBar::write("a log line", f);
            bar.update(2);
            EXPECT_EQ(bar.n(), 3);
        }  // closed by the destructor
        // The inner scope has to end first: the final line is written when the bar closes. The
        // file stays open, as the bar does not own it.
        std::string out = read_back(f);
        std::fclose(f);
        if (!leave) {
            EXPECT_EQ(out, "a log line\n");
            continue;
        }
        // No carriage returns, no colour: a plain line fit for a CI log.
        zem::Regex final_line(R"(^a log line\nLoading: 100%\|██████████\| 3/3 \[[0-9:]+<00:00, +[0-9.]+(it/s|s/it)\]\n$)");
        // Elapsed time and rate depend on the clock, so the pattern leaves them open; the time
        // left is fixed at 00:00 because all 3 are done.
        EXPECT_TRUE(final_line.search(out)) << out;
    }
}

TEST(Progress, DisabledBarWritesNothing) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        ProgressBar bar({.total = 2, .disable = true, .file = f});
        bar.update(2);
        bar.close();
        // A second close, and then the destructor's, must be as silent as the first.
        bar.close();
    }
    EXPECT_EQ(read_back(f), "");
    std::fclose(f);
}

TEST(Progress, TerminalRedrawsInPlaceAndWritesAboveTheBar) {
    for (bool leave : {false, true}) {
        Pty pty;
        if (!pty.open()) GTEST_SKIP() << "no pseudo-terminal available";
        // How a bar line is erased: back to the start, spaces over all 80 columns, back again.
        const std::string blank = "\r" + std::string(80, ' ') + "\r";
        std::string before_close;
        {
            ProgressBar bar({.total = 4, .desc = "Extracting mod data", .ncols = 80, .colour = "green", .leave = leave,
                             .file = pty.term, .mininterval = 0});
            bar.update();
            bar.update();
            ProgressBar::write("a log line", pty.term);
            // A write to another stream leaves this bar alone.
            std::FILE* other = std::tmpfile();
            ProgressBar::write("elsewhere", other);
            std::fclose(other);
            bar.update(2);
            // Drained before close() so that the drawing and the closing output can be checked
            // apart.
            before_close = pty.drain();
            bar.close();
        }
        // Taken after both close() and the destructor, so the exact match for leave = false also
        // shows that the line is erased only once.
        std::string closing = pty.drain();

        // Every state is drawn over the previous one from the line start, 80 columns wide.
        ASSERT_THAT(before_close, ::testing::StartsWith("\rExtracting mod data:   0%|"));
        EXPECT_THAT(before_close, ::testing::HasSubstr("\x1b[32m"));
        EXPECT_THAT(before_close, ::testing::HasSubstr(blank + "a log line\n\rExtracting mod data:  50%|"));
        EXPECT_EQ(before_close.find("elsewhere"), std::string::npos);
        std::vector<std::string> states;
        std::string rest = before_close;
        // The erasing text holds two '\r' of its own, which the loop below would take for states,
        // so it is cut out together with the log line.
        rest.erase(rest.find(blank), blank.size() + std::string("a log line\n").size());
        for (std::size_t p = 0; (p = rest.find('\r', p)) != std::string::npos; ++p) {
            // For the last state find() gives npos; the length is then huge and substr stops at
            // the end of the text.
            states.push_back(rest.substr(p + 1, rest.find('\r', p + 1) - p - 1));
        }
        ASSERT_EQ(states.size(), 5u);  // 0, 1, 2, redraw after the write, 4
        // The states contain colour codes, which must count for no columns.
        for (const auto& s : states) EXPECT_EQ(zem::display_width(s), 80u) << s;
        EXPECT_THAT(states.back(), ::testing::HasSubstr("100%|"));

        if (leave) {
            EXPECT_THAT(closing, ::testing::StartsWith("\rExtracting mod data: 100%|"));
            EXPECT_THAT(closing, ::testing::EndsWith("]\n"));
        } else {
            EXPECT_EQ(closing, blank);  // erased, the cursor back at the line start
        }
    }
}

TEST(Progress, RedrawsAreThrottled) {
    Pty pty;
    if (!pty.open()) GTEST_SKIP() << "no pseudo-terminal available";
    {
        ProgressBar bar({.total = 1000000, .ncols = 60, .leave = false, .file = pty.term, .mininterval = 3600});
        for (int i = 0; i < 1000000; ++i) bar.update();
        EXPECT_EQ(bar.n(), 1000000);
        // Drained while the bar still lives: erasing it at the end would add two more '\r' to the
        // count.
        std::string drawn = pty.drain();
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\r'), 1) << "only the first state is drawn";
    }
}

TEST(Progress, UnknownColourIsRefused) {
    EXPECT_THROW(ProgressBar({.colour = "chartreuse"}), zem::ValueError);
    // This one has the right length, but g is not a hexadecimal digit.
    EXPECT_THROW(ProgressBar({.colour = "#12345g"}), zem::ValueError);
}

namespace {
// A console handler that keeps log lines off the running bars.
class BarSafeHandler : public zem::log::Handler {
public:
    explicit BarSafeHandler(std::FILE* f) : f_(f) {}
    // Going through ProgressBar::write clears the bar, prints the line and redraws. This works
    // only if f_ is the stream the bar draws on.
    void emit(const zem::log::Record& r) override { ProgressBar::write(format(r), f_); }

private:
    // Not owned: the stream must stay open as long as lines can be logged.
    std::FILE* f_;
};
}  // namespace

TEST(Progress, LogLinesFromWorkersGoAboveTheRunningBar) {
    Pty pty;
    if (!pty.open()) GTEST_SKIP() << "no pseudo-terminal available";
    // Drain the terminal while writing, so that it never fills up.
    std::string screen;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            // Only this thread touches screen until it is joined, so the string needs no lock.
            screen += pty.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Picks up what was written between the last drain and the setting of stop.
        screen += pty.drain();
    });

    zem::log::testing::reset();
    zem::log::set_level(zem::log::Level::info);
    auto handler = std::make_shared<BarSafeHandler>(pty.term);
    handler->set_formatter(zem::log::Formatter("[%(levelname)s] %(message)s"));
    zem::log::add_handler(handler);
    {
        ProgressBar bar({.total = 400, .desc = "Loading", .ncols = 80, .leave = false, .file = pty.term, .mininterval = 0});
        // Declared after the bar, so the threads are joined before the bar is destroyed and every
        // line is logged while it runs.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < 50; ++i) zem::log::info("thread {} line {}", t, i);
            });
        }
        for (int i = 0; i < 400; ++i) bar.update();
    }
    zem::log::testing::reset();
    // Set only once the bar is gone, so that the final drain includes its erasing.
    stop = true;
    reader.join();

    // Each log line follows a cleared bar line and stands alone on its line.
    const std::string blank = "\r" + std::string(80, ' ') + "\r";
    std::set<std::string> seen;
    for (std::size_t p = 0; (p = screen.find(blank + "[INFO] ", p)) != std::string::npos; ++p) {
        std::size_t start = p + blank.size();
        // A set keeps distinct lines, so a torn or lost line shows as a count other than 4 * 50 =
        // 200 or as a missing text below.
        seen.insert(screen.substr(start, screen.find('\n', start) - start));
    }
    ASSERT_EQ(seen.size(), 200u);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(seen.count(fmt::format("[INFO] thread {} line {}", t, i))) << t << " " << i;
    }
    EXPECT_THAT(screen, ::testing::EndsWith(blank));
}

#pragma once
// A terminal progress bar:
//     Loading observation datasets:  40%|████▏     | 4/10 [00:02<00:03,  1.98file/s]
// that is "<desc>: <percent>%|<bar>| <n>/<total> [<elapsed><<remaining>, <rate>]".
//
// On a terminal the bar is redrawn in place (at most every `mininterval`
// seconds, so update() is cheap enough for a hot loop) and, with
// leave=false, erased when it closes. On anything else (a pipe, a file, a CI
// log) nothing is drawn while it runs and only the final state is written
// on close (nothing at all with leave=false).
//
// ProgressBar::write() prints a line above the running bars: it clears the
// bars, writes the line and draws them again. A log handler that writes
// through it keeps log lines and bars apart.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zem {

struct progress_bar_args {
    std::optional<std::int64_t> total{};  // none or 0: no bar, just counts and rate
    std::string desc{};
    std::string unit = "it";
    // Width of the whole line; unset: the terminal's width, or a bar of ten
    // characters when the stream is no terminal.
    std::optional<int> ncols{};
    // Bar colour on a terminal: black, red, green, yellow, blue, magenta,
    // cyan, white (any letter case) or "#rrggbb"; empty for none. Anything
    // else throws ValueError.
    std::string colour{};
    // Weight of the latest speed in the shown rate (exponential moving
    // average); 0 shows the average over the whole run.
    double smoothing = 0.3;
    bool leave = true;  // keep the final state on screen after close
    bool disable = false;  // draw and write nothing at all
    std::FILE* file = stderr;
    double mininterval = 0.1;  // seconds between two redraws
};

// The text of one bar state.
struct format_meter_args {
    std::int64_t n = 0;
    std::optional<std::int64_t> total{};
    double elapsed = 0.0;  // seconds
    std::optional<int> ncols{};
    std::string desc{};
    std::string unit = "it";
    std::optional<double> rate{};  // units per second; unset: n / elapsed
    std::string colour{};
};
std::string format_meter(const format_meter_args& args);

// Columns a text takes on screen: UTF-8 code points, colour escape
// sequences excluded.
std::size_t display_width(std::string_view s);

// "MM:SS", or "H:MM:SS" from one hour on (whole seconds).
std::string format_interval(double seconds);

class ProgressBar {
public:
    explicit ProgressBar(progress_bar_args args = {});
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Advances by `n`; redraws when the last redraw is older than mininterval.
    void update(std::int64_t n = 1);
    // Redraws now (terminal only).
    void refresh();
    // Draws the final state (kept with leave, erased without) and detaches
    // the bar; later calls do nothing. The destructor closes too.
    void close();

    std::int64_t n() const { return n_.load(std::memory_order_relaxed); }
    const progress_bar_args& args() const { return args_; }

    // Writes `text` and `end` to `file`, above every running bar on it
    // (standard output and standard error count as one screen).
    static void write(std::string_view text, std::FILE* file = stderr, std::string_view end = "\n");

private:
    struct Ema {
        double alpha;
        double last = 0.0;
        int calls = 0;
        void add(double x);
        double value() const;
    };
    using Clock = std::chrono::steady_clock;

    double elapsed() const;
    std::string render() const;
    void draw();   // callers hold the drawing lock
    void clear();  // idem

    progress_bar_args args_;
    bool live_ = false;    // redrawn in place: a terminal and not disabled
    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> n_{0};
    Clock::time_point start_;
    std::atomic<Clock::rep> last_print_t_{0};  // since start_
    std::int64_t last_print_n_ = 0;
    Ema ema_dn_;
    Ema ema_dt_;
    std::size_t last_len_ = 0;  // display width of the line on screen
};

}  // namespace zem

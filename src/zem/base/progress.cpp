#include "zem/base/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "zem/base/console.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem {

namespace {

// Bar glyphs: blank, one eighth to seven eighths of a cell, full cell.
constexpr const char* kBarGlyphs[] = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};
constexpr int kBarSteps = 8;
constexpr const char* kColourReset = "\x1b[0m";

// The terminal drawing: every running terminal bar and the lock that keeps
// their redraws and ProgressBar::write() from mixing.
struct Screen {
    std::mutex mutex;
    std::vector<ProgressBar*> bars;
};

Screen& screen() {
    static Screen s;
    return s;
}

bool is_std_stream(std::FILE* f) { return f == stdout || f == stderr; }

bool same_screen(std::FILE* a, std::FILE* b) { return a == b || (is_std_stream(a) && is_std_stream(b)); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape sequence that starts the bar colour; empty for no colour.
std::string colour_code(std::string_view colour) {
    if (colour.empty()) return {};
    static constexpr std::string_view names[] = {"BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE"};
    std::string upper = py_upper(colour);
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (upper == names[i]) return fmt::format("\x1b[{}m", 30 + i);
    }
    if (colour.size() == 7 && colour[0] == '#') {
        int rgb[3];
        bool ok = true;
        for (int k = 0; k < 3; ++k) {
            int hi = hex_digit(colour[1 + 2 * k]);
            int lo = hex_digit(colour[2 + 2 * k]);
            ok = ok && hi >= 0 && lo >= 0;
            rgb[k] = hi * 16 + lo;
        }
        if (ok) return fmt::format("\x1b[38;2;{};{};{}m", rgb[0], rgb[1], rgb[2]);
    }
    throw ValueError(fmt::format(
        "Unknown colour ({}); valid choices: [hex (#00ff00), BLACK, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE]",
        colour));
}

// The first `cols` code points of a text without escape sequences.
std::string trim_to_width(std::string_view s, std::size_t cols) {
    std::size_t w = 0;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (w == cols) break;
            ++w;
        }
    }
    return std::string(s.substr(0, i));
}

std::string bar_text(double frac, std::int64_t width) {
    frac = std::clamp(frac, 0.0, 1.0);
    auto units = static_cast<std::int64_t>(frac * static_cast<double>(width) * kBarSteps);
    std::int64_t full = units / kBarSteps;
    std::string out;
    for (std::int64_t i = 0; i < full; ++i) out += kBarGlyphs[kBarSteps];
    if (full < width) {
        out += kBarGlyphs[units % kBarSteps];
        out.append(static_cast<std::size_t>(width - full - 1), ' ');
    }
    return out;
}

std::optional<int> terminal_width(std::FILE* f) {
    winsize ws{};
    if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return static_cast<int>(ws.ws_col);
    return std::nullopt;
}

void write_all(std::FILE* f, std::string_view s) {
    if (is_std_stream(f)) {
        console::write(f == stdout ? STDOUT_FILENO : STDERR_FILENO, s);
        return;
    }
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

}  // namespace

std::size_t display_width(std::string_view s) {
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b') {
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++w;
    }
    return w;
}

std::string format_interval(double seconds) {
    auto t = static_cast<std::int64_t>(seconds);
    std::int64_t s = t % 60;
    std::int64_t m = (t / 60) % 60;
    std::int64_t h = t / 3600;
    if (h != 0) return fmt::format("{:d}:{:02d}:{:02d}", h, m, s);
    return fmt::format("{:02d}:{:02d}", m, s);
}

std::string format_meter(const format_meter_args& a) {
    std::optional<double> rate = a.rate;
    if (!rate && a.elapsed > 0) rate = static_cast<double>(a.n) / a.elapsed;
    bool has_rate = rate && *rate != 0.0;
    std::string rate_fmt;
    if (has_rate && 1.0 / *rate > 1) {
        rate_fmt = fmt::format("{:5.2f}s/{}", 1.0 / *rate, a.unit);
    } else {
        rate_fmt = (has_rate ? fmt::format("{:5.2f}", *rate) : std::string("?")) + a.unit + "/s";
    }

    std::string elapsed_str = format_interval(a.elapsed);
    std::string prefix;
    if (!a.desc.empty()) prefix = a.desc.ends_with(": ") ? a.desc : a.desc + ": ";

    // Without a total (or past it) there is nothing to measure against.
    const std::int64_t total = a.total.value_or(0);
    if (total == 0 || a.n > total) {
        return fmt::format("{}{}{} [{}, {}]", prefix, a.n, a.unit, elapsed_str, rate_fmt);
    }

    std::string remaining_str = has_rate ? format_interval(static_cast<double>(total - a.n) / *rate) : "?";
    double frac = static_cast<double>(a.n) / static_cast<double>(total);
    std::string l_bar = prefix + fmt::format("{:3.0f}%|", frac * 100);
    std::string r_bar = fmt::format("| {}/{} [{}<{}, {}]", a.n, total, elapsed_str, remaining_str, rate_fmt);
    if (a.ncols && *a.ncols == 0) return l_bar.substr(0, l_bar.size() - 1) + r_bar.substr(1);

    std::int64_t width = 10;
    if (a.ncols) {
        width = std::max<std::int64_t>(1, *a.ncols - static_cast<std::int64_t>(display_width(l_bar + r_bar)));
    }
    std::string bar = bar_text(frac, width);
    std::string plain = l_bar + bar + r_bar;
    if (a.ncols && display_width(plain) > static_cast<std::size_t>(*a.ncols)) {
        return trim_to_width(plain, static_cast<std::size_t>(*a.ncols));
    }
    std::string colour = colour_code(a.colour);
    if (colour.empty()) return plain;
    return l_bar + colour + bar + kColourReset + r_bar;
}

// ---------------------------------------------------------------- ProgressBar

void ProgressBar::Ema::add(double x) {
    last = alpha * x + (1 - alpha) * last;
    ++calls;
}

double ProgressBar::Ema::value() const {
    if (calls == 0) return last;
    return last / (1 - std::pow(1 - alpha, calls));
}

ProgressBar::ProgressBar(progress_bar_args args)
    : args_(std::move(args)), ema_dn_{args_.smoothing}, ema_dt_{args_.smoothing} {
    colour_code(args_.colour);  // refuse an unknown colour up front
    start_ = Clock::now();
    if (args_.disable) return;
    live_ = isatty(fileno(args_.file)) != 0;
    if (!live_) return;
    if (!args_.ncols) args_.ncols = terminal_width(args_.file);
    Screen& s = screen();
    std::lock_guard lock(s.mutex);
    s.bars.push_back(this);
    draw();
}

ProgressBar::~ProgressBar() {
    try {
        close();
    } catch (const std::exception&) {
        // Nothing sensible to do about a failed last redraw.
    }
}

double ProgressBar::elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

std::string ProgressBar::render() const {
    std::optional<double> rate;
    if (ema_dt_.value() != 0.0) rate = ema_dn_.value() / ema_dt_.value();
    return format_meter({.n = n(),
                         .total = args_.total,
                         .elapsed = elapsed(),
                         .ncols = args_.ncols,
                         .desc = args_.desc,
                         .unit = args_.unit,
                         .rate = rate,
                         .colour = live_ ? args_.colour : std::string()});
}

void ProgressBar::draw() {
    std::string line = render();
    std::size_t w = display_width(line);
    std::string out = "\r" + line;
    if (last_len_ > w) out.append(last_len_ - w, ' ');
    last_len_ = w;
    write_all(args_.file, out);
}

void ProgressBar::clear() {
    std::string out = "\r";
    out.append(last_len_, ' ');
    out += '\r';
    last_len_ = 0;
    write_all(args_.file, out);
}

void ProgressBar::update(std::int64_t n) {
    std::int64_t now_n = n_.fetch_add(n, std::memory_order_relaxed) + n;
    if (!live_ || closed_) return;
    auto min_ticks = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args_.mininterval)).count();
    Clock::rep since = (Clock::now() - start_).count();
    if (since - last_print_t_.load(std::memory_order_relaxed) < min_ticks) return;

    std::lock_guard lock(screen().mutex);
    Clock::rep dt = since - last_print_t_.load(std::memory_order_relaxed);
    if (dt < min_ticks || closed_) return;  // another thread has just drawn
    std::int64_t dn = now_n - last_print_n_;
    if (args_.smoothing != 0 && dt > 0 && dn > 0) {
        ema_dn_.add(static_cast<double>(dn));
        ema_dt_.add(std::chrono::duration<double>(Clock::duration(dt)).count());
    }
    draw();
    last_print_n_ = now_n;
    last_print_t_.store(since, std::memory_order_relaxed);
}

void ProgressBar::refresh() {
    if (!live_ || closed_) return;
    std::lock_guard lock(screen().mutex);
    draw();
}

void ProgressBar::close() {
    if (closed_.exchange(true)) return;
    if (args_.disable) return;
    Screen& s = screen();
    std::lock_guard lock(s.mutex);
    if (live_) {
        std::erase(s.bars, this);
        if (args_.leave) {
            draw();
            write_all(args_.file, "\n");
        } else {
            clear();
        }
    } else if (args_.leave) {
        write_all(args_.file, render() + "\n");
    }
}

void ProgressBar::write(std::string_view text, std::FILE* file, std::string_view end) {
    Screen& s = screen();
    std::lock_guard lock(s.mutex);
    std::vector<ProgressBar*> cleared;
    for (ProgressBar* bar : s.bars) {
        if (same_screen(bar->args_.file, file)) {
            bar->clear();
            cleared.push_back(bar);
        }
    }
    std::string out(text);
    out += end;
    write_all(file, out);
    // Once an interrupt has closed the console, its line stays the last.
    if (console::closed()) return;
    for (ProgressBar* bar : cleared) bar->draw();
}

}  // namespace zem

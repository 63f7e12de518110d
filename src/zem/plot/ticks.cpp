/*
 * Chooses tick positions and labels for linear, logarithmic and date axes. The tick functions
 * accept the ends of a range in either order and compute each tick from whole numbers instead of
 * adding up steps, with a small tolerance so that ticks at the ends survive rounding. log_ticks
 * falls back on linear_ticks when a short range holds too few round values, and linear_minor_ticks
 * builds on the major ticks of linear_ticks. Dates are handled as fractional days since the epoch.
 */
#include "zem/plot/ticks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace zem::plot {
namespace {

using namespace std::chrono;

constexpr double kSecondsPerDay = 86400.0;

// Smallest number of decimals that writes every value exactly (to a small
// tolerance relative to `step`).
int needed_decimals(const std::vector<double>& values, double step) {
    // Counts are tried in turn: for 0, 2.5 and 5 with step 2.5, d = 0 fails on 2.5, and d = 1
    // gives 0, 25 and 50, so the answer is 1. An empty list gives 0.
    for (int d = 0; d < 12; ++d) {
        const double f = std::pow(10.0, d);
        bool ok = true;
        for (double v : values) {
            double scaled = v * f;
            if (std::fabs(scaled - std::round(scaled)) > 1e-6 * std::max(1.0, step * f)) {
                ok = false;
                break;
            }
        }
        if (ok) return d;
    }
    return 12;
}

std::string minus_sign(std::string s, bool unicode_minus) {
    if (unicode_minus && !s.empty() && s[0] == '-') s = "\u2212" + s.substr(1);
    return s;
}

struct CivilTime {
    int year;
    unsigned month, day;
    long long seconds_of_day;
};

CivilTime civil(double days) {
    // floor, not truncation, keeps times before the epoch in the right day: -0.25 becomes day -1
    // and 64800 seconds, which is 18:00.
    const double whole = std::floor(days);
    sys_days sd{std::chrono::days{static_cast<long long>(whole)}};
    year_month_day ymd{sd};
    long long secs = std::llround((days - whole) * kSecondsPerDay);
    if (secs >= 86400) {  // rounding up to the next midnight
        sd += std::chrono::days{1};
        ymd = year_month_day{sd};
        secs -= 86400;
    }
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            secs};
}

double day_number(int y, unsigned m, unsigned d) {
    return static_cast<double>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count());
}

std::string format_date(double days, const std::string& unit, bool with_day) {
    CivilTime c = civil(days);
    const long long h = c.seconds_of_day / 3600, mi = (c.seconds_of_day / 60) % 60, s = c.seconds_of_day % 60;
    if (unit == "year") return fmt::format("{:04d}", c.year);
    if (unit == "month") return fmt::format("{:04d}-{:02d}", c.year, c.month);
    if (unit == "day") return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
    if (unit == "hour" || unit == "minute") {
        if (with_day) return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", c.month, c.day, h, mi);
        return fmt::format("{:02d}:{:02d}", h, mi);
    }
    return fmt::format("{:02d}:{:02d}:{:02d}", h, mi, s);
}

}  // namespace

double date_to_num(Timestamp t) {
    return duration<double>(t.time_since_epoch()).count() / kSecondsPerDay;
}

Timestamp num_to_date(double days) {
    // A double near day 20000 resolves about a third of a microsecond, so a trip through
    // date_to_num is not exact to the nanosecond. The count must fit 64 bits, which limits days to
    // about 106751 either way.
    return Timestamp{nanoseconds{static_cast<long long>(std::llround(days * kSecondsPerDay * 1e9))}};
}

std::string format_tick_number(double v, int decimals, bool unicode_minus) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    // "-0", "-0.00": no sign on zero
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s = s.substr(1);
    return minus_sign(s, unicode_minus);
}

TickSet linear_ticks(double lo, double hi, int max_bins, bool unicode_minus) {
    TickSet out;
    if (lo > hi) std::swap(lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi)) return out;
    max_bins = std::max(1, max_bins);
    double span = hi - lo;
    if (span <= 0) span = std::max(std::fabs(lo), 1.0);
    const double raw = span / max_bins;
    // The power of ten at or below the raw step. For 0 to 7 with 5 bins, raw is 1.4 and scale 1:
    // step 1 gives 8 ticks, more than the 6 allowed, and step 2 gives 0, 2, 4 and 6.
    const double scale = std::pow(10.0, std::floor(std::log10(raw)));
    static const double steps[] = {1, 2, 2.5, 5, 10, 20};
    double step = 10 * scale;
    for (double s : steps) {
        const double st = s * scale;
        // Ticks are counted as whole multiples of st. Without the 1e-9, 0.3 / 0.1 comes out just
        // under 3 and the tick at the end would be lost.
        const double first = std::ceil(lo / st - 1e-9), last = std::floor(hi / st + 1e-9);
        if (last - first + 1 <= max_bins + 1) {
            step = st;
            break;
        }
    }
    const double first = std::ceil(lo / step - 1e-9), last = std::floor(hi / step + 1e-9);
    for (double k = first; k <= last; k += 1) {
        double v = k * step;
        if (std::fabs(v) < step * 1e-10) v = 0;
        out.major.push_back(v);
    }
    // Large or tiny numbers share a power of ten shown beside the axis.
    double max_abs = 0;
    for (double v : out.major) max_abs = std::max(max_abs, std::fabs(v));
    double factor = 1;
    if (max_abs >= 1e5 || (max_abs > 0 && max_abs < 1e-3)) {
        // Ticks from 0 to 300000 in steps of 100000 give e = 5 and the labels 0 to 3 beside an
        // offset of 10^5. Decimals are counted after the division, on the numbers as shown, and
        // one count serves all labels.
        const int e = static_cast<int>(std::floor(std::log10(max_abs)));
        factor = std::pow(10.0, e);
        out.offset_text = fmt::format("$\\times10^{{{}}}$", e);
    }
    std::vector<double> scaled;
    for (double v : out.major) scaled.push_back(v / factor);
    const int dec = needed_decimals(scaled, step / factor);
    for (double v : scaled) out.labels.push_back(format_tick_number(v, dec, unicode_minus));
    return out;
}

std::vector<double> linear_minor_ticks(const std::vector<double>& major, double lo, double hi) {
    std::vector<double> out;
    if (major.size() < 2) return out;
    if (lo > hi) std::swap(lo, hi);
    // Takes the majors as ascending, evenly spaced multiples of the step, as linear_ticks makes
    // them; the is_major test below depends on it.
    const double step = major[1] - major[0];
    const double mant = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    // Steps of 1 or 5 times a power of ten are cut in 5, others in 4: step 5 has minor ticks every
    // 1, step 2 every 0.5.
    const int ndiv = (std::fabs(mant - 1) < 1e-6 || std::fabs(mant - 5) < 1e-6) ? 5 : 4;
    const double minor_step = step / ndiv;
    const double first = std::ceil(lo / minor_step - 1e-9), last = std::floor(hi / minor_step + 1e-9);
    for (double k = first; k <= last; k += 1) {
        const double v = k * minor_step;
        bool is_major = std::fmod(std::fabs(k), ndiv) < 1e-9;
        if (!is_major) out.push_back(v);
    }
    return out;
}

TickSet log_ticks(double lo, double hi, int max_bins, bool unicode_minus) {
    TickSet out;
    if (lo > hi) std::swap(lo, hi);
    if (!(lo > 0) || !std::isfinite(hi)) return out;
    const double l0 = std::log10(lo), l1 = std::log10(hi);
    const int d0 = static_cast<int>(std::floor(l0 + 1e-9)), d1 = static_cast<int>(std::ceil(l1 - 1e-9));
    // minor ticks: 2..9 times each decade
    for (int d = d0; d <= d1; ++d)
        for (int m = 2; m <= 9; ++m) {
            const double v = m * std::pow(10.0, d);
            if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) out.minor.push_back(v);
        }
    std::vector<int> decades;
    for (int d = d0; d <= d1; ++d) {
        const double v = std::pow(10.0, d);
        if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) decades.push_back(d);
    }
    // Up to two decades in view (a pressure axis from 1000 to 100): label 1,
    // 2 and 5 times the powers of ten as plain numbers; with less than two
    // powers of ten in view every integer multiple may do, else plain linear
    // ticks.
    const bool short_span = l1 - l0 <= 2 + 1e-9;
    if (short_span && decades.size() >= 2) {
        std::vector<double> vals;
        for (int d = d0; d <= d1; ++d)
            for (int m : {1, 2, 5}) {
                const double v = m * std::pow(10.0, d);
                if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) vals.push_back(v);
            }
        // 100 to 1000 gives 100, 200, 500 and 1000, which fits from 3 bins up. When the values do
        // not fit, the powers of ten at the end of the function are labelled instead.
        if (static_cast<int>(vals.size()) <= max_bins + 1) {
            for (double v : vals) {
                out.major.push_back(v);
                // Decimals are counted for each value by itself, so 0.5 and 20 stand side by side
                // without padding.
                out.labels.push_back(format_tick_number(v, needed_decimals({v}, v), unicode_minus));
            }
            std::erase_if(out.minor, [&](double m) {
                return std::any_of(vals.begin(), vals.end(), [&](double v) { return std::fabs(v - m) < v * 1e-9; });
            });
            return out;
        }
    }
    if (decades.size() < 2) {
        for (const std::vector<int>& mults : {std::vector<int>{1, 2, 5}, std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
            std::vector<double> vals;
            for (int d = d0; d <= d1; ++d)
                for (int m : mults) {
                    const double v = m * std::pow(10.0, d);
                    if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) vals.push_back(v);
                }
            // 150 to 900 has 200 and 500 from the first list, under the minimum of 3, and 200 to
            // 900 from the second, eight values that need at least 7 bins.
            if (vals.size() >= 3 && static_cast<int>(vals.size()) <= max_bins + 1) {
                for (double v : vals) {
                    out.major.push_back(v);
                    out.labels.push_back(format_tick_number(v, needed_decimals({v}, v), unicode_minus));
                }
                std::erase_if(out.minor, [&](double m) {
                    return std::any_of(vals.begin(), vals.end(), [&](double v) { return std::fabs(v - m) < v * 1e-9; });
                });
                return out;
            }
        }
        // With 5 bins the same range asks linear_ticks for 2, which settles on a step of 250 and
        // returns 250, 500 and 750.
        TickSet lin = linear_ticks(lo, hi, std::max(2, max_bins / 2), unicode_minus);
        for (std::size_t k = 0; k < lin.major.size(); ++k)
            if (lin.major[k] > 0) {
                out.major.push_back(lin.major[k]);
                out.labels.push_back(lin.labels[k]);
            }
        out.offset_text = lin.offset_text;
        return out;
    }
    // 13 decades in 5 bins give a stride of 3. The exponents kept are multiples of the stride, so
    // labels stay on the same powers while the range moves.
    const int stride = std::max(1, static_cast<int>(std::ceil(static_cast<double>(decades.size()) / max_bins)));
    for (int d : decades) {
        if (d % stride != 0) continue;
        out.major.push_back(std::pow(10.0, d));
        out.labels.push_back(fmt::format("$10^{{{}}}$", d));
    }
    if (stride > 1) out.minor.clear();
    (void)unicode_minus;  // the math markup writes the minus sign itself
    return out;
}

TickSet date_ticks(double lo, double hi, int max_ticks) {
    TickSet out;
    if (lo > hi) std::swap(lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi)) return out;
    max_ticks = std::max(2, max_ticks);
    const double span = std::max(hi - lo, 1e-9);
    struct Freq {
        const char* unit;
        double per_day;
        std::vector<int> intervals;
    };
    // Units run from coarse to fine and intervals from small to large, since the search takes the
    // first match in both. The lengths of year and month are averages for counting; the ticks
    // themselves follow the calendar.
    static const std::vector<Freq> freqs = {
        {"year", 1 / 365.25, {1, 2, 4, 5, 10, 20, 40, 50, 100, 200, 400, 500, 1000, 2000, 5000, 10000}},
        {"month", 1 / 30.44, {1, 2, 3, 4, 6}},
        {"day", 1.0, {1, 2, 3, 7, 14}},
        {"hour", 24.0, {1, 2, 3, 4, 6, 12}},
        {"minute", 1440.0, {1, 5, 10, 15, 30}},
        {"second", 86400.0, {1, 5, 10, 15, 30}},
    };
    // As a date locator does: the coarsest unit of which the span holds at
    // least five, at the smallest interval that keeps the ticks within the
    // room for their labels, and to ten at most. `max_ticks` counts labels of ten characters
    // ("2024-01-31"); shorter labels (years, months, times of day) have
    // room for more. A unit that cannot give five ticks in the room gives
    // as many as fit.
    auto label_chars = [&](const std::string& unit) {
        if (unit == "year") return 4;
        if (unit == "month") return 7;
        if (unit == "day") return 10;
        if (unit == "second") return 8;
        return span >= 1 ? 11 : 5;  // hours and minutes: "01-31 12:00" over several days, else "12:00"
    };
    constexpr int kMinTicks = 5, kMaxTicks = 10;
    const Freq* chosen = &freqs.back();
    int interval = chosen->intervals.back();
    for (const auto& f : freqs) {
        const double count = span * f.per_day;
        const int room = std::clamp(max_ticks * 10 / label_chars(f.unit), 2, kMaxTicks);
        // With 60 days and max_ticks 6, years and months would give under five ticks and are
        // passed over. Days have room for 6 labels: every 7 days counts about 9.6, every 14 about
        // 5.3, so 14 is taken.
        if (count < std::min(kMinTicks, room) - 1e-9) continue;
        chosen = &f;
        interval = f.intervals.back();
        for (int iv : f.intervals)
            if (count / iv + 1 <= room) {
                interval = iv;
                break;
            }
        break;
    }
    const std::string unit = chosen->unit;
    const double eps = 1e-9 * std::max(1.0, std::fabs(hi));
    auto keep = [&](double v) {
        if (v >= lo - eps && v <= hi + eps) out.major.push_back(v);
    };
    if (unit == "year" || unit == "month" || unit == "day") {
        CivilTime a = civil(lo), b = civil(hi);
        if (unit == "year") {
            // Rounds down to a multiple of the interval, 2023 by fives to 2020; the double
            // remainder does the same for negative years. keep drops years outside the range.
            int y0 = a.year - ((a.year % interval) + interval) % interval;
            for (int y = y0; y <= b.year + 1; y += interval) keep(day_number(y, 1, 1));
        } else {
            int y = a.year;
            unsigned m = a.month;
            while (y < b.year || (y == b.year && m <= b.month)) {
                if (unit == "month") {
                    // Counting starts again each January; as the intervals divide 12, the spacing
                    // holds across the year end. Every 3 gives months 1, 4, 7 and 10.
                    if ((m - 1) % interval == 0) keep(day_number(y, m, 1));
                } else {
                    // Days are counted from the first of each month. With interval 14 and 31 days
                    // the candidates are 1, 15 and 29; from 29 on three days are left, under 0.6 *
                    // 14 = 8.4, so it is dropped.
                    const unsigned last = static_cast<unsigned>(
                        year_month_day_last{year{y} / month{m} / last_spec{}}.day());
                    // no tick so close to the next month's first that their labels collide
                    for (unsigned d = 1; d <= last; d += interval)
                        if (d == 1 || (last - d + 1) >= 0.6 * interval) keep(day_number(y, m, d));
                }
                if (++m > 12) {
                    m = 1;
                    ++y;
                }
            }
        }
    } else {
        const double per_day = chosen->per_day;
        // Multiples are counted from day zero and the intervals divide a day evenly, so ticks fall
        // on round clock times: every 6 hours gives 00:00, 06:00, 12:00 and 18:00.
        const long long first = static_cast<long long>(std::ceil(lo * per_day / interval - 1e-9));
        const long long last = static_cast<long long>(std::floor(hi * per_day / interval + 1e-9));
        for (long long k = first; k <= last; ++k) keep(static_cast<double>(k) * interval / per_day);
    }
    // Judged by the first and last tick, not by lo and hi: hour and minute labels leave the date
    // out when both fall in one day.
    bool several_days = !out.major.empty() && std::floor(out.major.front()) != std::floor(out.major.back());
    for (double v : out.major) out.labels.push_back(format_date(v, unit, several_days));
    return out;
}

}  // namespace zem::plot

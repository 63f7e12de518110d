#pragma once
// Tick placement and tick labels: nice linear steps, decades on log axes,
// calendar steps on date axes (from seconds to centuries).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "zem/base/time.hpp"

namespace zem::plot {

// Dates on an axis are numbers: days since 1970-01-01 00:00 UTC.
double date_to_num(Timestamp t);
Timestamp num_to_date(double days);

struct TickSet {
    std::vector<double> major;
    std::vector<std::string> labels;  // one per major tick (text with $..$ math allowed)
    std::vector<double> minor;
    std::string offset_text;          // common factor shown beside the axis ("" when none)
};

// Up to about `max_bins` intervals with steps 1, 2, 2.5, 5 times a power of
// ten, covering [lo, hi] (either order). Labels share one number of
// decimals; with `unicode_minus` negative labels use the minus sign U+2212.
TickSet linear_ticks(double lo, double hi, int max_bins, bool unicode_minus = true);

// Minor ticks between linear major ticks (4 or 5 per interval).
std::vector<double> linear_minor_ticks(const std::vector<double>& major, double lo, double hi);

// Log axis over [lo, hi] (positive values): decades labelled 10^k, minor
// ticks at 2..9 times each decade. Spans of up to two decades get plain
// numbers at 1, 2 and 5 times the powers of ten ("100", "200", "500",
// "1000") when they fit in max_bins; shorter spans other plain ticks.
TickSet log_ticks(double lo, double hi, int max_bins, bool unicode_minus = true);

// Date axis over [lo, hi] in days: ticks on whole years, months, days,
// hours, minutes or seconds, as a date locator places them: the coarsest
// unit that gives at least five ticks, at the smallest step that keeps
// them within the room and to ten at most. `max_ticks` is the room in labels of ten
// characters; shorter labels get room for more (a year "%Y" for two and a
// half times as many). Labels are "%Y", "%Y-%m", "%Y-%m-%d",
// "%m-%d %H:%M", "%H:%M" or "%H:%M:%S" by the unit.
TickSet date_ticks(double lo, double hi, int max_ticks);

// Text form of one number as it would appear among ticks of step `step`.
std::string format_tick_number(double v, int decimals, bool unicode_minus);

}  // namespace zem::plot

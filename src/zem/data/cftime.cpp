#include "zem/data/cftime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem::data::cftime {

namespace {

constexpr int64_t kNsPerSecond = kNanosecondsPerSecond;
constexpr int64_t kNsPerDay = kNanosecondsPerDay;
// Day numbers are kept within about +-800 million years so that years fit an
// int and no later arithmetic can overflow.
constexpr int64_t kMaxDays = 300'000'000'000;
constexpr int64_t kMaxYear = 800'000'000;

// Day numbers count days since 1970-01-01 of the proleptic Gregorian calendar
// for the Gregorian, Julian and standard calendars (so that the same day has
// the same number in all three); the other calendars count from their own
// year 0.

// Months of a year that starts in March (as in the Julian arithmetic below):
// day of year from the March-based month and back.
constexpr int64_t march_doy(int month, int day) {
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    return (153 * mp + 2) / 5 + day - 1;
}
inline void march_month_day(int64_t doy, int& month, int& day) {
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

struct Gregorian {
    static int month_days(int64_t y, int m) { return days_in_month(static_cast<int>(y), m); }
    static int64_t days(int64_t y, int m, int d) { return days_from_civil(y, m, d); }
    static CivilDate civil(int64_t z) { return civil_from_days(z); }
};

// Days of the Julian calendar counted from its March-based year 0.
constexpr int64_t julian_raw_days(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = floor_div(y, 4);
    const int64_t yoe = y - era * 4;
    return era * 1461 + yoe * 365 + march_doy(m, d);
}

struct Julian {
    // Julian 1969-12-19 is Gregorian 1970-01-01.
    static constexpr int64_t kEpoch = julian_raw_days(1969, 12, 19);
    static bool leap(int64_t y) { return floor_mod(y, 4) == 0; }
    static int month_days(int64_t y, int m) {
        return (m == 2 && leap(y)) ? 29 : Gregorian::month_days(1970, m);
    }
    static int64_t days(int64_t y, int m, int d) { return julian_raw_days(y, m, d) - kEpoch; }
    static CivilDate civil(int64_t z) {
        z += kEpoch;
        const int64_t era = floor_div(z, 1461);
        const int64_t doe = z - era * 1461;
        const int64_t yoe = (doe - doe / 1460) / 365;
        const int64_t doy = doe - 365 * yoe;
        CivilDate r{};
        march_month_day(doy, r.month, r.day);
        r.year = yoe + era * 4 + (r.month <= 2 ? 1 : 0);
        return r;
    }
};

// Julian up to 1582-10-04, Gregorian from 1582-10-15 (the next day).
struct Standard {
    static constexpr int64_t kSwitch = -141427;  // Gregorian 1582-10-15
    static bool gregorian(int64_t y, int m, int d) {
        return y > 1582 || (y == 1582 && (m > 10 || (m == 10 && d >= 15)));
    }
    static int month_days(int64_t y, int m) {
        return y > 1582 ? Gregorian::month_days(y, m) : Julian::month_days(y, m);
    }
    static bool in_gap(int64_t y, int m, int d) { return y == 1582 && m == 10 && d > 4 && d < 15; }
    static int64_t days(int64_t y, int m, int d) {
        return gregorian(y, m, d) ? Gregorian::days(y, m, d) : Julian::days(y, m, d);
    }
    static CivilDate civil(int64_t z) { return z >= kSwitch ? Gregorian::civil(z) : Julian::civil(z); }
};

// Calendars whose years all have the same months.
template <int kLeapFeb>
struct FixedYear {
    static constexpr int kYearDays = 337 + kLeapFeb;
    static constexpr int kMonthDays[12] = {31, kLeapFeb, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static constexpr std::array<int, 13> cumulative() {
        std::array<int, 13> c{};
        for (int i = 0; i < 12; ++i) c[i + 1] = c[i] + kMonthDays[i];
        return c;
    }
    static constexpr std::array<int, 13> kCum = cumulative();
    static int month_days(int64_t, int m) { return kMonthDays[m - 1]; }
    static int64_t days(int64_t y, int m, int d) { return y * kYearDays + kCum[m - 1] + d - 1; }
    static CivilDate civil(int64_t z) {
        CivilDate r{};
        r.year = floor_div(z, kYearDays);
        const int doy = static_cast<int>(z - r.year * kYearDays);
        int m = doy / 32;  // first guess, at most one short
        while (kCum[m + 1] <= doy) ++m;
        r.month = m + 1;
        r.day = doy - kCum[m] + 1;
        return r;
    }
};
using NoLeap = FixedYear<28>;
using AllLeap = FixedYear<29>;

struct Day360 {
    static int month_days(int64_t, int) { return 30; }
    static int64_t days(int64_t y, int m, int d) { return y * 360 + (m - 1) * 30 + d - 1; }
    static CivilDate civil(int64_t z) {
        CivilDate r{};
        r.year = floor_div(z, 360);
        const int doy = static_cast<int>(z - r.year * 360);
        r.month = doy / 30 + 1;
        r.day = doy % 30 + 1;
        return r;
    }
};

// Calls f(CalendarType{}) for the calendar's arithmetic.
template <class F>
decltype(auto) with_calendar(Calendar c, F&& f) {
    switch (c) {
        case Calendar::standard: return f(Standard{});
        case Calendar::proleptic_gregorian: return f(Gregorian{});
        case Calendar::noleap: return f(NoLeap{});
        case Calendar::all_leap: return f(AllLeap{});
        case Calendar::day360: return f(Day360{});
        case Calendar::julian: return f(Julian{});
    }
    return f(Gregorian{});
}

const char* calendar_name(Calendar c) {
    switch (c) {
        case Calendar::standard: return "standard";
        case Calendar::proleptic_gregorian: return "proleptic_gregorian";
        case Calendar::noleap: return "noleap";
        case Calendar::all_leap: return "all_leap";
        case Calendar::day360: return "360_day";
        case Calendar::julian: return "julian";
    }
    return "?";
}

// An instant as a day number in its calendar and nanoseconds into that day.
struct DayTime {
    int64_t day = 0;
    int64_t ns = 0;  // 0 .. kNsPerDay-1
};

DayTime to_day_time(Calendar cal, const CalendarDate& d) {
    const int64_t day =
        with_calendar(cal, [&](auto c) { return decltype(c)::days(d.year, d.month, d.day); });
    const int64_t ns =
        ((int64_t{d.hour} * 60 + d.minute) * 60 + d.second) * kNsPerSecond + d.nanosecond;
    return DayTime{day, ns};
}

CalendarDate to_fields(Calendar cal, const DayTime& t) {
    const CivilDate ymd = with_calendar(cal, [&](auto c) { return decltype(c)::civil(t.day); });
    CalendarDate d;
    d.year = static_cast<int>(ymd.year);
    d.month = ymd.month;
    d.day = ymd.day;
    int64_t rest = t.ns;
    d.nanosecond = rest % kNsPerSecond;
    rest /= kNsPerSecond;
    d.second = static_cast<int>(rest % 60);
    rest /= 60;
    d.minute = static_cast<int>(rest % 60);
    d.hour = static_cast<int>(rest / 60);
    return d;
}

[[noreturn]] void fail(std::string_view units, std::string_view calendar, const std::string& why) {
    throw ValueError(fmt::format("unable to decode time units '{}' with calendar '{}': {}", units,
                                 calendar, why));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads 1..max_digits digits; false when there is none or the value is too big.
bool read_number(std::string_view s, size_t& pos, size_t max_digits, int64_t& out) {
    const size_t start = pos;
    int64_t v = 0;
    while (pos < s.size() && is_digit(s[pos])) {
        if (pos - start == max_digits) return false;
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    out = v;
    return true;
}

struct Reference {
    CalendarDate date;
    int64_t offset_minutes = 0;  // zone offset east of UTC
};

// "[+-]Y[-M[-D]][(' '|'T')h[:m[:s[.f]]]][ ][Z|UTC|UT|GMT|+hh[:mm]]", "/" also
// in place of both "-" of the date. Zone names are read in any letter case.
// A numeric zone stands only after a time of day: "2024/01-01" and
// "2024-01-01-01" are no dates (rather than midnight one hour west of UTC).
std::optional<Reference> parse_reference(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    Reference r;
    CalendarDate& d = r.date;
    size_t pos = 0;
    int64_t v = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) negative = s[pos++] == '-';
    if (!read_number(s, pos, 10, v) || v > kMaxYear) return std::nullopt;
    d.year = static_cast<int>(negative ? -v : v);
    d.month = d.day = 1;
    // The date's fields are separated by "-", or by "/" throughout.
    const char sep = pos < s.size() && s[pos] == '/' ? '/' : '-';
    const char other_sep = sep == '/' ? '-' : '/';
    bool has_time = false;
    if (pos < s.size() && s[pos] == sep) {
        ++pos;
        if (!read_number(s, pos, 2, v)) return std::nullopt;
        d.month = static_cast<int>(v);
        if (pos < s.size() && s[pos] == other_sep) return std::nullopt;
        if (pos < s.size() && s[pos] == sep) {
            ++pos;
            if (!read_number(s, pos, 2, v)) return std::nullopt;
            d.day = static_cast<int>(v);
            if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
                size_t p = pos + 1;
                while (p < s.size() && s[p] == ' ') ++p;
                if (p < s.size() && is_digit(s[p])) {
                    pos = p;
                    if (!read_number(s, pos, 2, v)) return std::nullopt;
                    d.hour = static_cast<int>(v);
                    has_time = true;
                    // The minutes may be left out ("2018-02-01 00").
                    if (pos < s.size() && s[pos] == ':') {
                        ++pos;
                        if (!read_number(s, pos, 2, v)) return std::nullopt;
                        d.minute = static_cast<int>(v);
                        if (pos < s.size() && s[pos] == ':') {
                            ++pos;
                            if (!read_number(s, pos, 2, v)) return std::nullopt;
                            d.second = static_cast<int>(v);
                            if (pos < s.size() && s[pos] == '.') {
                                ++pos;
                                const size_t start = pos;
                                int64_t frac = 0;
                                while (pos < s.size() && is_digit(s[pos])) {
                                    if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
                                    ++pos;
                                }
                                for (size_t n = pos - start; n < 9; ++n) frac *= 10;
                                d.nanosecond = frac;
                            }
                        }
                    }
                }
            }
        }
    }
    // Time zone.
    while (pos < s.size() && is_space(s[pos])) ++pos;
    if (pos < s.size()) {
        const std::string zone = py_lower(s.substr(pos));
        if (zone == "z" || zone == "utc" || zone == "ut" || zone == "gmt") {
            pos = s.size();
        } else if (has_time && (zone[0] == '+' || zone[0] == '-')) {
            const bool west = zone[0] == '-';
            ++pos;
            int64_t hh = 0, mm = 0;
            const size_t start = pos;
            if (!read_number(s, pos, 4, hh)) return std::nullopt;
            if (pos - start > 2) {  // "+0530"
                mm = hh % 100;
                hh /= 100;
            } else if (pos < s.size() && s[pos] == ':') {
                ++pos;
                if (!read_number(s, pos, 2, mm)) return std::nullopt;
            }
            if (hh > 14 || mm > 59) return std::nullopt;
            r.offset_minutes = (west ? -1 : 1) * (hh * 60 + mm);
        } else {
            return std::nullopt;
        }
    }
    if (pos != s.size()) return std::nullopt;
    return r;
}

struct UnitInfo {
    const char* names;  // blank-separated spellings
    int64_t ns;
};

constexpr UnitInfo kUnits[] = {
    {"days day d", kNsPerDay},
    {"hours hour hrs hr h", 3600 * kNsPerSecond},
    {"minutes minute mins min", 60 * kNsPerSecond},
    {"seconds second secs sec s", kNsPerSecond},
    {"milliseconds millisecond millisecs millisec msecs msec ms", 1'000'000},
    {"microseconds microsecond microsecs microsec usecs usec us", 1'000},
    {"months month", 30 * kNsPerDay},
};

int64_t unit_length(std::string_view unit) {
    for (const UnitInfo& u : kUnits) {
        std::string_view names = u.names;
        while (!names.empty()) {
            const size_t blank = names.find(' ');
            if (names.substr(0, blank) == unit) return u.ns;
            if (blank == std::string_view::npos) break;
            names.remove_prefix(blank + 1);
        }
    }
    return 0;
}

// The clock units a float time is taken to, coarsest first, each a multiple
// of the next and a divisor of a day (the time of day and the time agree on
// which are whole). The whole units (the hour, the minute, the second and
// its decimal parts) are those a writer means and rounds: a value off a
// regular axis lands on them alone. The others (30, 15 and 5 minutes, 30,
// 15 and 5 seconds) are the first time of a regular axis whose step they
// divide: a quarter-hourly axis starts on a quarter hour, a 20-minute one
// never does.
struct ClockUnit {
    int64_t ns;
    bool whole;
};
constexpr ClockUnit kClockUnits[] = {
    {3600 * kNsPerSecond, true}, {1800 * kNsPerSecond, false}, {900 * kNsPerSecond, false},
    {300 * kNsPerSecond, false}, {60 * kNsPerSecond, true},    {30 * kNsPerSecond, false},
    {15 * kNsPerSecond, false},  {5 * kNsPerSecond, false},    {kNsPerSecond, true},
    {100'000'000, true},         {10'000'000, true},           {1'000'000, true},
    {100'000, true},             {10'000, true},
};
constexpr int64_t kCoarsestClock = kClockUnits[0].ns;
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;

// One unit in the last place of `x` in the stored type.
double ulp(double x, Stored stored) {
    x = std::fabs(x);
    if (stored == Stored::float32) {
        const float f = static_cast<float>(x);
        return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())) - static_cast<double>(f);
    }
    return std::nextafter(x, std::numeric_limits<double>::infinity()) - x;
}

// How far, in units, the time `x` stands for may lie from `x`.
struct Precision {
    // One unit in the last place of its stored type: what the bits carry.
    double stored = 0.0;
    // At least that, and half the last decimal of the shortest text that
    // reads back as `x` in its type when `x` has a fraction: a writer that
    // rounded to that decimal (0.041667 days) meant a time within it. A
    // whole number is exact.
    double written = 0.0;
};

Precision precision_of(double x, Stored stored) {
    Precision p;
    p.stored = ulp(x, stored);
    p.written = p.stored;
    if (x == 0.0) return p;
    // The shortest text, as "d.ddddde-xx".
    char buf[40];
    const auto r = stored == Stored::float32
                       ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(x), std::chars_format::scientific)
                       : std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = text.find('e');
    const size_t dot = text.find('.');
    const int fraction_digits = dot == std::string_view::npos ? 0 : static_cast<int>(e - dot - 1);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    const int decimals = fraction_digits - exponent;
    if (decimals > 0) p.written = std::max(p.stored, 0.5 * std::pow(10.0, -decimals));
    return p;
}

// Nanoseconds of a window's half-width, bounded so that the arithmetic on
// it cannot overflow (a day is far wider than any unit tried).
int64_t window_ns(double w) { return w < 1e15 ? static_cast<int64_t>(std::ceil(w)) : int64_t{1'000'000'000'000'000}; }

// The multiples of `unit` in [lo, hi]: none (0), one (1) or more (2), and
// the first of them.
int multiples_in(int64_t lo, int64_t hi, int64_t unit, int64_t& first) {
    const int64_t a = -floor_div(-lo, unit);
    const int64_t b = floor_div(hi, unit);
    if (b < a) return 0;
    first = a * unit;
    return b > a ? 2 : 1;
}

// `ns` to the nearest multiple of `unit`, half up.
int64_t nearest(int64_t ns, int64_t unit) {
    const int64_t r = floor_mod(ns, unit);
    return ns - r + (r * 2 >= unit ? unit : 0);
}

// A time taken to its clock unit, and whether it could not be: more than
// one whole multiple of `kept_unit_ns` (a minute or longer) lay within its
// precision, none was the time itself, and it kept its stored time.
struct Clocked {
    int64_t ns = 0;
    int64_t kept_unit_ns = 0;
};

// The stored time `ns` kept where more than one multiple of `unit` lies
// within its precision: to the second (to the microsecond below a second).
Clocked kept_time(int64_t ns, int64_t unit) {
    Clocked c{nearest(ns, unit >= kNsPerSecond ? kNsPerSecond : 1000), 0};
    if (unit >= kNsPerMinute && floor_mod(c.ns, unit) != 0) c.kept_unit_ns = unit;
    return c;
}

// `ns` taken to the coarsest whole clock unit no longer than `coarsest_ns`
// of which one multiple lies within the precision (in nanoseconds) the
// value carries, and only one: the hour, else the minute, else the second
// its value stands for to the decimals written (11.0417 days is 01:00:00,
// 10.021 days 00:30:00, 0.33 hours 00:19:48 is 00:20:00). Where more than
// one lies there (0.3 days, good to 72 minutes, holds three whole hours),
// the value keeps its stored time to the second (and says so, see
// Clocked); where none does, it goes to the microsecond. Exact values
// (integers, doubles written in full) carry no more than their last place
// and are not moved.
Clocked to_clock(int64_t ns, const Precision& tol_ns, int64_t coarsest_ns) {
    // One more nanosecond for the rounding of the fraction, and a last place
    // more where the decimals decide (a value at half a decimal from the
    // unit, 0.12 days for 03:00, is read within a last place of it).
    const int64_t w = window_ns(tol_ns.written + tol_ns.stored + 1.0);
    for (const ClockUnit& c : kClockUnits) {
        if (c.ns > coarsest_ns || !c.whole) continue;
        int64_t m = 0;
        const int n = multiples_in(ns - w, ns + w, c.ns, m);
        if (n == 1) return {m, 0};
        if (n > 1) return kept_time(ns, c.ns);
    }
    return {nearest(ns, 1000), 0};
}

// The distinct finite values, in ascending order: `values` themselves when
// they are so already (as axes are), else a sorted copy kept in `copy`.
std::span<const double> distinct_values(std::span<const double> values, std::vector<double>& copy) {
    bool ordered = true;
    for (size_t i = 0; i < values.size() && ordered; ++i) {
        ordered = std::isfinite(values[i]) && (i == 0 || values[i - 1] < values[i]);
    }
    if (ordered) return values;
    copy.clear();
    copy.reserve(values.size());
    for (const double x : values) {
        if (std::isfinite(x)) copy.push_back(x);
    }
    std::sort(copy.begin(), copy.end());
    copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
    return copy;
}

// The median of f(x) over the values `v` (at least one), taken from at most
// about a thousand of them spread evenly: what the values typically carry.
template <class F>
double typical_of(std::span<const double> v, F&& f) {
    const size_t stride = v.size() / 1024 + 1;
    std::vector<double> sample;
    sample.reserve(v.size() / stride + 1);
    for (size_t i = 0; i < v.size(); i += stride) sample.push_back(f(v[i]));
    const auto mid = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
    std::nth_element(sample.begin(), mid, sample.end());
    return *mid;
}

// The median spacing, in units, of the distinct sorted values `v` (at
// least two), taken as typical_of takes it.
double median_spacing(std::span<const double> v) {
    const size_t stride = (v.size() - 1) / 1024 + 1;
    std::vector<double> d;
    d.reserve((v.size() - 1) / stride + 1);
    for (size_t i = 1; i < v.size(); i += stride) d.push_back(v[i] - v[i - 1]);
    const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
    std::nth_element(d.begin(), mid, d.end());
    return *mid;
}

// The coarsest clock unit, in nanoseconds, that a value of an axis off a
// regular grid may be taken to: an hour, or the axis's step when that is
// shorter. The step is the median spacing of the distinct values widened
// by twice the precision its values typically carry (an hourly axis of
// two-decimal days steps by 0.04 and 0.05 days, and still steps by an
// hour; 0.1 of that axis reads back with one decimal, and does not widen
// it).
int64_t coarsest_clock(std::span<const double> v, int64_t unit_ns, Stored stored) {
    if (v.size() < 2) return kCoarsestClock;
    const double written = typical_of(v, [&](double x) { return precision_of(x, stored).written; });
    const double step = (median_spacing(v) + 2 * written) * static_cast<double>(unit_ns);
    return step < static_cast<double>(kCoarsestClock) ? static_cast<int64_t>(step) : kCoarsestClock;
}

// The grid of grid_rule on the values `v` (at least two) counted `k` steps
// from the first; a rule without a grid when they do not lie on one.
template <class Counts, class ClockOf>
AxisRule grid_on_counts(std::span<const double> v, Counts&& k, int64_t unit_ns, Stored stored, ClockOf&& clock_of) {
    AxisRule rule;
    const size_t n = v.size();
    const double u = static_cast<double>(unit_ns);
    const double step = (v[n - 1] - v[0]) / static_cast<double>(k(n - 1));
    // How far a value may lie from its time, in nanoseconds: half its last
    // written decimal and half a last place of its stored type (a float32
    // of 0.063 days is 0.063000001), or half a last place where it is
    // written in full (a float32 rounded from the time); a few last places
    // more of the double it is read as (a value at half a decimal from its
    // time, 0.125 days written 0.12, is read within them), and a nanosecond
    // for the rounding of the fraction. What the axis carries is what its
    // values typically carry (10.1 of an axis written with two decimals
    // reads back as 10.1, one decimal, as does 10.02 of a float32 now and
    // then).
    auto off_of = [&](double x) {
        const Precision pi = precision_of(x, stored);
        return (pi.written > pi.stored ? pi.written + 0.5 * pi.stored : 0.5 * pi.stored) * u;
    };
    auto window_of = [&](double x) { return off_of(x) + 4 * ulp(x, Stored::float64) * u + 1.0; };
    const double typical = typical_of(v, off_of);
    // The step: the whole hours, else the whole minutes, else the whole
    // seconds, within what the span carries of it (none where more than one
    // lies there).
    const double step_ns = step * u;
    const double step_tol =
        (2 * typical + 8 * ulp(std::max(std::fabs(v[0]), std::fabs(v[n - 1])), Stored::float64) * u + 2.0) /
        static_cast<double>(k(n - 1));
    if (!(step_ns + step_tol < 1e18)) return rule;
    const int64_t lo_step = static_cast<int64_t>(std::floor(step_ns - step_tol));
    const int64_t hi_step = static_cast<int64_t>(std::ceil(step_ns + step_tol));
    int64_t whole_step = 0;
    for (const int64_t unit : {kCoarsestClock, kNsPerMinute, kNsPerSecond}) {
        int64_t m = 0;
        const int c = multiples_in(lo_step, hi_step, unit, m);
        if (c == 0) continue;
        if (c == 1 && m > 0) whole_step = m;
        break;
    }
    // A step that the values' precision cannot tell from the next is none
    // (10-minute times written with two decimals of a day, good to 7.2
    // minutes, fall on 0.01, 0.01, 0.02, 0.03, 0.03, ...).
    if (whole_step == 0 || !(typical < 0.5 * static_cast<double>(whole_step))) return rule;
    // Where the first time may lie, from the first value's time as stored:
    // within every value's window, moved back by its steps.
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        const double offset = (v[i] - v[0]) * u;
        const double e = offset - static_cast<double>(k(i)) * static_cast<double>(whole_step);
        const double w = window_of(v[i]) + std::fabs(offset) * 0x1p-50;
        lo = std::max(lo, e - w);
        hi = std::min(hi, e + w);
        if (!(lo <= hi)) return rule;
    }
    if (!(lo <= hi) || lo < -1e15 || hi > 1e15) return rule;
    rule.origin = v[0];
    rule.step_ns = whole_step;
    const int64_t c0 = clock_of(v[0]);
    const int64_t a = c0 + static_cast<int64_t>(std::floor(lo));
    const int64_t b = c0 + static_cast<int64_t>(std::ceil(hi));
    for (const ClockUnit& c : kClockUnits) {
        if (whole_step % c.ns != 0) continue;
        int64_t m = 0;
        const int count = multiples_in(a, b, c.ns, m);
        if (count == 0) continue;
        if (count == 1) {
            rule.shift_ns = m - c0;
            return rule;
        }
        // The point of the window nearest the stored time, kept.
        const Clocked kept = kept_time(c0 + static_cast<int64_t>(std::llround(std::clamp(0.0, lo, hi))), c.ns);
        rule.shift_ns = kept.ns - c0;
        rule.kept_unit_ns = kept.kept_unit_ns;
        return rule;
    }
    rule.shift_ns = nearest(c0, 1000) - c0;
    return rule;
}

// The regular grid the distinct sorted values `v` (counted in units of
// `unit_ns`, stored as `stored`) lie on, if they lie on one: every value
// the first plus a whole number of one step, within its precision (steps
// may be missing); the step a whole number of hours, else of minutes, else of seconds,
// and the only one within what the axis's span carries of it. The first
// time lands on the coarsest clock unit dividing the step of which one
// multiple lies within what every value carries of it (each value's
// window, moved back by its steps, holds it); where more than one does, it
// keeps its stored time (see kept_time). `clock_of(x)` is the nanosecond
// of the day (or of the count, for durations) that the value x stands for
// as stored. A rule without a grid when the values lie on none.
template <class ClockOf>
AxisRule grid_rule(std::span<const double> v, int64_t unit_ns, Stored stored, ClockOf&& clock_of) {
    const size_t n = v.size();
    if (n < 2) return AxisRule{};
    // Each value's count of steps from the first: one step per spacing
    // (the usual axis, whatever the noise of its values); else, for an
    // axis with gaps, each spacing a whole number of the smallest, refined
    // on the step the span then gives.
    const AxisRule rule =
        grid_on_counts(v, [](size_t i) { return static_cast<int64_t>(i); }, unit_ns, stored, clock_of);
    if (rule.step_ns != 0) return rule;
    std::vector<int64_t> k(n, 0);
    double smallest = v[1] - v[0];
    for (size_t i = 2; i < n; ++i) smallest = std::min(smallest, v[i] - v[i - 1]);
    for (size_t i = 1; i < n; ++i) {
        const double q = (v[i] - v[i - 1]) / smallest;
        if (!(q < 1e9)) return rule;
        k[i] = k[i - 1] + std::max<int64_t>(1, std::llround(q));
    }
    if (k[n - 1] > int64_t{1} << 40) return rule;
    double step = (v[n - 1] - v[0]) / static_cast<double>(k[n - 1]);
    for (int pass = 0; pass < 3; ++pass) {
        bool changed = false;
        for (size_t i = 1; i < n; ++i) {
            const int64_t c = std::llround((v[i] - v[0]) / step);
            changed = changed || c != k[i];
            k[i] = c;
        }
        if (!changed) break;
        for (size_t i = 1; i < n; ++i) {
            if (k[i] <= k[i - 1]) return rule;
        }
        step = (v[n - 1] - v[0]) / static_cast<double>(k[n - 1]);
    }
    return grid_on_counts(v, [&](size_t i) { return k[i]; }, unit_ns, stored, clock_of);
}

// The rule of an axis's float values: its grid, else the coarsest clock
// unit its values may be taken to.
template <class ClockOf>
AxisRule axis_rule(std::span<const double> values, int64_t unit_ns, Stored stored, ClockOf&& clock_of) {
    std::vector<double> copy;
    const std::span<const double> v = distinct_values(values, copy);
    // An axis that rises but holds a value twice in a row stored two times
    // as one (five-minute steps in float32 days since 1900, good to 5.6
    // minutes): its values cannot tell its steps apart. (Times that rise
    // and fall again are several stations' axes in one.)
    bool rises = true, repeats = false;
    for (size_t i = 1; i < values.size() && rises; ++i) {
        rises = values[i - 1] <= values[i];
        repeats = repeats || values[i - 1] == values[i];
    }
    AxisRule rule = rises && repeats ? AxisRule{} : grid_rule(v, unit_ns, stored, clock_of);
    if (rule.step_ns == 0) rule.coarsest_ns = coarsest_clock(v, unit_ns, stored);
    return rule;
}

// The median spacing, in units, of the distinct finite values: the axis's
// step as its values show it (several stations' times in one axis, or a
// step given twice, do not shorten it). 0 when there are fewer than two.
double axis_step(std::span<const double> values) {
    std::vector<double> copy;
    const std::span<const double> v = distinct_values(values, copy);
    return v.size() < 2 ? 0.0 : median_spacing(v);
}

// Everything one decoding call needs.
// The timestamp of the instant `t` of calendar `cal`: the same fields in
// the proleptic Gregorian calendar (for the Gregorian calendars that is
// the same day number; the standard calendar before its switch gives
// dates long before the timestamp range); none when there is no such date
// or it lies outside the timestamp range.
std::optional<Timestamp> timestamp_of(Calendar cal, const DayTime& t) {
    if (cal == Calendar::proleptic_gregorian || cal == Calendar::standard) return timestamp_from_days(t.day, t.ns);
    return to_timestamp(to_fields(cal, t));
}

// The date `d` of some calendar is not one of the proleptic Gregorian
// calendar (30 February, 29 February 2023): a step that cannot be placed.
bool not_gregorian(const CalendarDate& d) { return d.day > Gregorian::month_days(d.year, d.month); }

// Why the date `d` has no timestamp.
std::string no_timestamp_why(const CalendarDate& d) {
    if (not_gregorian(d)) return fmt::format("date {} does not exist in the proleptic Gregorian calendar", to_string(d));
    return fmt::format("date {} is outside the timestamp range (1677-09-21 to 2262-04-11)", to_string(d));
}

struct Decoder {
    Calendar calendar;
    TimeUnits units;
    DayTime reference;  // UTC, in the calendar's day numbers
    int64_t unit_ns;
    int64_t units_per_day;  // kNsPerDay / unit_ns, or 0 for units longer than a day
    std::string_view calendar_text;
    Stored stored = Stored::float64;
    // How float values land (see AxisRule).
    AxisRule rule;
    // On a grid: the time rule.origin stands for as stored, and the step
    // in units.
    DayTime origin;
    double step_units = 0.0;
    // Set by each at() of a float value: the unit whose multiples the value
    // could not be told apart among (it kept its stored time), else 0.
    mutable int64_t kept_unit_ns = 0;

    [[noreturn]] void fail_value(size_t i, const std::string& why) const {
        fail(units.text, calendar_text, fmt::format("value at position {} {}", i, why));
    }

    // Adds a whole count of units and frac_ns nanoseconds (less than a
    // unit) to the reference. false on overflow.
    bool offset(int64_t n, int64_t frac_ns, DayTime& out) const {
        int64_t days = 0, ns = 0;
        // Usual case: the offset fits in 64-bit nanoseconds (about +-292
        // years), and the only divisions are by constants.
        if (!__builtin_mul_overflow(n, unit_ns, &ns) &&
            !__builtin_add_overflow(ns, frac_ns + reference.ns, &ns)) {
            days = floor_div(ns, kNsPerDay);
            ns = floor_mod(ns, kNsPerDay);
        } else {
            if (units_per_day > 0) {
                days = floor_div(n, units_per_day);
                ns = floor_mod(n, units_per_day) * unit_ns;
            } else if (__builtin_mul_overflow(n, unit_ns / kNsPerDay, &days)) {
                return false;
            }
            // ns < 2 days + one unit (at most 30 days): no overflow.
            ns += frac_ns + reference.ns;
            days += floor_div(ns, kNsPerDay);
            ns = floor_mod(ns, kNsPerDay);
        }
        if (__builtin_add_overflow(days, reference.day, &days)) return false;
        if (days > kMaxDays || days < -kMaxDays) return false;
        out = DayTime{days, ns};
        return true;
    }

    DayTime at(size_t i, int64_t value) const {
        DayTime t;
        if (!offset(value, 0, t)) fail_value(i, fmt::format("({}) is out of range", value));
        return t;
    }

    // The time `value` (finite) stands for as stored, to the nanosecond.
    // false on overflow.
    bool stored_time(double value, DayTime& t) const {
        // 2^63 is exact in double; anything at or beyond it overflows int64.
        constexpr double kLimit = 9223372036854775808.0;
        if (!(value > -kLimit && value < kLimit)) return false;
        // Floor by hand: std::floor is a library call on plain x86-64.
        int64_t whole = static_cast<int64_t>(value);
        if (static_cast<double>(whole) > value) --whole;
        // The fraction, in [0, 1), to the nanosecond (round half up:
        // nearbyint would save and restore the floating-point environment
        // on every call).
        const double frac = value - static_cast<double>(whole);
        const int64_t frac_ns = frac != 0.0 ? static_cast<int64_t>(frac * static_cast<double>(unit_ns) + 0.5) : 0;
        return offset(whole, frac_ns, t);
    }

    // The time of the grid's point k steps from its first. false on
    // overflow.
    bool on_grid(int64_t k, DayTime& out) const {
        const __int128 ns = static_cast<__int128>(origin.ns) + rule.shift_ns + static_cast<__int128>(k) * rule.step_ns;
        __int128 days = ns / kNsPerDay;
        __int128 rest = ns % kNsPerDay;
        if (rest < 0) {
            rest += kNsPerDay;
            --days;
        }
        days += origin.day;
        if (days > kMaxDays || days < -kMaxDays) return false;
        out = DayTime{static_cast<int64_t>(days), static_cast<int64_t>(rest)};
        return true;
    }

    DayTime at(size_t i, double value) const {
        if (!std::isfinite(value)) fail_value(i, fmt::format("({}) is not a finite number", py_str(value)));
        DayTime t;
        bool ok = false;
        if (rule.step_ns != 0) {
            // On the grid: the nearest whole count of steps from its first.
            const double q = (value - rule.origin) / step_units;
            if (q > -4e18 && q < 4e18) {
                const int64_t k = q < 0 ? -static_cast<int64_t>(0.5 - q) : static_cast<int64_t>(q + 0.5);
                ok = on_grid(k, t);
                kept_unit_ns = rule.kept_unit_ns;
            }
        } else if (stored_time(value, t)) {
            const Precision p = precision_of(value, stored);
            const double per = static_cast<double>(unit_ns);
            const Clocked c = to_clock(t.ns, Precision{p.stored * per, p.written * per}, rule.coarsest_ns);
            t.ns = c.ns;
            if (t.ns == kNsPerDay) {
                t.ns = 0;
                ++t.day;
            }
            kept_unit_ns = c.kept_unit_ns;
            ok = true;
        }
        if (!ok) fail_value(i, fmt::format("({}) is out of range", py_str(value)));
        return t;
    }

    std::optional<Timestamp> timestamp(const DayTime& t) const { return timestamp_of(calendar, t); }

    [[noreturn]] void fail_timestamp(const DayTime& t) const {
        fail(units.text, calendar_text, no_timestamp_why(to_fields(calendar, t)));
    }
};

Decoder make_decoder(std::string_view units, std::string_view calendar_text) {
    const Calendar cal = parse_calendar(calendar_text);
    Decoder dec{cal, parse_units(units, cal), {}, 0, 0, calendar_text, Stored::float64, {}, {}};
    dec.unit_ns = dec.units.unit_ns;
    dec.units_per_day = dec.unit_ns <= kNsPerDay ? kNsPerDay / dec.unit_ns : 0;
    dec.reference = to_day_time(cal, dec.units.reference);
    return dec;
}

// A decoder for the float values of one axis stored as `stored`, by the
// rule of `rule` when given, else by that of the values themselves.
Decoder make_decoder(std::span<const double> values, std::string_view units, std::string_view calendar_text,
                     Stored stored, const AxisRule* rule = nullptr) {
    Decoder dec = make_decoder(units, calendar_text);
    dec.stored = stored;
    dec.rule = rule ? *rule : axis_rule(values, dec.unit_ns, stored, [&](double x) {
        DayTime t;
        return dec.stored_time(x, t) ? t.ns : 0;
    });
    if (dec.rule.step_ns != 0 && !dec.stored_time(dec.rule.origin, dec.origin)) dec.rule = AxisRule{};
    dec.step_units = static_cast<double>(dec.rule.step_ns) / static_cast<double>(dec.unit_ns);
    return dec;
}

Decoder make_decoder(std::span<const int64_t>, std::string_view units, std::string_view calendar_text, Stored,
                     const AxisRule* = nullptr) {
    return make_decoder(units, calendar_text);
}

// Where the values of a decoding kept their stored times (Decoder::
// kept_unit_ns): the first such value's position and unit.
struct KeptTimes {
    std::optional<size_t> first;
    int64_t unit_ns = 0;
    int64_t step_ns = 0;  // the step of the grid decoded on, 0: none

    void note(size_t i, int64_t unit) {
        if (unit != 0 && !first) {
            first = i;
            unit_ns = unit;
        }
    }
};

template <class T>
std::vector<CalendarDate> decode_impl(std::span<const T> values, std::string_view units,
                                      std::string_view calendar, Stored stored, const AxisRule* rule = nullptr) {
    const Decoder dec = make_decoder(values, units, calendar, stored, rule);
    std::vector<CalendarDate> out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) out.push_back(to_fields(dec.calendar, dec.at(i, values[i])));
    return out;
}

// The dates of a decoding that have no timestamp because the calendar has
// them and the proleptic Gregorian one does not (30 February of 360_day,
// 29 February 2023 of all_leap): how many, and the first.
struct Unplaced {
    size_t count = 0;
    std::optional<CalendarDate> first;
};

// The timestamps of `values`. A date that does not exist in the proleptic
// Gregorian calendar fails the decoding, or, with `unplaced`, gives none
// there and is counted in it; a date outside the timestamp range always
// fails.
// put(i, timestamp or none) takes each in order.
template <class T, class Put>
void decode_timestamps_into(std::span<const T> values, std::string_view units, std::string_view calendar,
                            Stored stored, const AxisRule* rule, KeptTimes* kept, Unplaced* unplaced, Put&& put) {
    const Decoder dec = make_decoder(values, units, calendar, stored, rule);
    if (kept) kept->step_ns = dec.rule.step_ns;
    for (size_t i = 0; i < values.size(); ++i) {
        const DayTime t = dec.at(i, values[i]);
        const std::optional<Timestamp> ts = dec.timestamp(t);
        if (!ts) {
            const CalendarDate d = to_fields(dec.calendar, t);
            if (!unplaced || !not_gregorian(d)) dec.fail_timestamp(t);
            if (!unplaced->first) unplaced->first = d;
            ++unplaced->count;
        }
        put(i, ts);
        if (kept) kept->note(i, dec.kept_unit_ns);
    }
}

template <class T>
std::vector<Timestamp> decode_timestamps_impl(std::span<const T> values, std::string_view units,
                                              std::string_view calendar, Stored stored) {
    std::vector<Timestamp> out;
    out.reserve(values.size());
    decode_timestamps_into(values, units, calendar, stored, nullptr, nullptr, nullptr,
                           [&](size_t, std::optional<Timestamp> t) { out.push_back(*t); });
    return out;
}

void note_unplaced(const Unplaced& unplaced, AxisTimes& out) {
    out.unplaced = unplaced.count;
    if (unplaced.first) out.first_unplaced = to_string(*unplaced.first);
}

// A length of time in the words of a message: "5.6 minutes", "2 hours".
std::string duration_words(double ns) {
    const double s = ns / static_cast<double>(kNsPerSecond);
    if (s >= 2 * 86400) return fmt::format("{:.3g} days", s / 86400);
    if (s >= 2 * 3600) return fmt::format("{:.3g} hours", s / 3600);
    if (s >= 2 * 60) return fmt::format("{:.3g} minutes", s / 60);
    if (s >= 1) return fmt::format("{:.3g} seconds", s);
    return fmt::format("{:.3g} milliseconds", s * 1000);
}

// The reference date of `text` in `calendar`, its zone folded in; none
// with the reason in `why` when it is malformed or not a date there.
std::optional<CalendarDate> reference_in(std::string_view text, Calendar calendar, std::string& why) {
    const std::optional<Reference> ref = parse_reference(text);
    if (!ref) {
        why = fmt::format("invalid reference date '{}'", py_strip(text));
        return std::nullopt;
    }
    const CalendarDate& d = ref->date;
    const bool valid = with_calendar(calendar, [&](auto c) {
        using C = decltype(c);
        if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > C::month_days(d.year, d.month))
            return false;
        if constexpr (std::is_same_v<C, Standard>) {
            if (Standard::in_gap(d.year, d.month, d.day)) return false;
        }
        return d.hour < 24 && d.minute < 60 && d.second < 60;
    });
    if (!valid) {
        const char* cal_name = calendar_name(calendar);
        why = fmt::format("reference date {} does not exist in the {} calendar", to_string(d), cal_name);
        return std::nullopt;
    }
    if (ref->offset_minutes == 0) return d;
    // Fold the zone into the reference: the UTC time is the local time minus
    // the offset.
    const DayTime local = to_day_time(calendar, d);
    const int64_t ns = local.ns - ref->offset_minutes * 60 * kNsPerSecond;
    return to_fields(calendar, DayTime{local.day + floor_div(ns, kNsPerDay), floor_mod(ns, kNsPerDay)});
}

}  // namespace

Calendar parse_calendar(std::string_view name) {
    const std::string n = py_lower(py_strip(name));
    if (n == "proleptic_gregorian") return Calendar::proleptic_gregorian;
    if (n.empty() || n == "standard" || n == "gregorian") return Calendar::standard;
    if (n == "noleap" || n == "365_day") return Calendar::noleap;
    if (n == "all_leap" || n == "366_day") return Calendar::all_leap;
    if (n == "360_day") return Calendar::day360;
    if (n == "julian") return Calendar::julian;
    throw ValueError(fmt::format("unable to decode time: unknown calendar '{}'", name));
}

std::string calendar_of(const Value& attrs) {
    if (attrs.is_object()) {
        const auto it = attrs.find("calendar");
        if (it != attrs.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(kDefaultCalendar);
}

std::string to_string(const CalendarDate& d) {
    std::string s = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", d.year, d.month, d.day,
                                d.hour, d.minute, d.second);
    if (d.nanosecond != 0) {
        const std::string frac = std::to_string(d.nanosecond + kNsPerSecond).substr(1);
        s += '.';
        s += d.nanosecond % 1000 == 0 ? frac.substr(0, 6) : frac;
    }
    return s;
}

std::optional<Timestamp> to_timestamp(const CalendarDate& d) {
    return make_timestamp(d.year, d.month, d.day, d.hour, d.minute, d.second, d.nanosecond);
}

TimeUnits parse_units(std::string_view units, Calendar calendar) {
    const std::string cal_name = calendar_name(calendar);
    // "<unit> since <reference>", blanks around the words ignored.
    std::string_view s = units;
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    size_t end_unit = 0;
    while (end_unit < s.size() && !is_space(s[end_unit])) ++end_unit;
    const std::string unit = py_lower(s.substr(0, end_unit));
    std::string_view rest = s.substr(end_unit);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.size() < 6 || py_lower(rest.substr(0, 5)) != "since" || !is_space(rest[5]))
        fail(units, cal_name, "expected '<unit> since <reference date>'");
    rest.remove_prefix(6);

    TimeUnits tu;
    tu.text = std::string(units);
    tu.unit = unit;
    tu.unit_ns = unit_length(unit);
    if (tu.unit_ns == 0) fail(units, cal_name, fmt::format("unknown time unit '{}'", unit));
    if (tu.unit_ns > kNsPerDay && calendar != Calendar::day360)
        fail(units, cal_name, "'months since' is only exact in the 360_day calendar");

    std::string why;
    const std::optional<CalendarDate> reference = reference_in(rest, calendar, why);
    if (!reference) fail(units, cal_name, why);
    tu.reference = *reference;
    return tu;
}

CalendarDate parse_reference_date(std::string_view text, Calendar calendar) {
    std::string why;
    const std::optional<CalendarDate> reference = reference_in(text, calendar, why);
    if (!reference) throw ValueError(fmt::format("unable to decode time: {}", why));
    return *reference;
}

std::vector<CalendarDate> decode(std::span<const double> values, std::string_view units,
                                 std::string_view calendar, Stored stored, const AxisRule* rule) {
    return decode_impl(values, units, calendar, stored, rule);
}

std::vector<CalendarDate> decode(std::span<const int64_t> values, std::string_view units,
                                 std::string_view calendar) {
    return decode_impl(values, units, calendar, Stored::float64);
}

std::vector<Timestamp> decode_timestamps(std::span<const double> values, std::string_view units,
                                         std::string_view calendar, Stored stored) {
    return decode_timestamps_impl(values, units, calendar, stored);
}

std::vector<Timestamp> decode_timestamps(std::span<const int64_t> values, std::string_view units,
                                         std::string_view calendar) {
    return decode_timestamps_impl(values, units, calendar, Stored::float64);
}

namespace {

// The nanoseconds a duration value stands for as stored; none beyond the
// range (with a clock unit to spare for the rounding).
std::optional<int64_t> stored_duration(double x, double per) {
    const double ns = std::round(x * per);
    if (!(std::fabs(ns) < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(ns);
}

// "hour", "minute", ...: a clock unit of a minute or longer in words.
std::string unit_words(int64_t unit_ns) {
    switch (unit_ns / kNsPerSecond) {
        case 3600: return "whole hour";
        case 1800: return "half hour";
        case 900: return "quarter hour";
        case 300: return "5-minute mark";
        default: return "whole minute";
    }
}

}  // namespace

AxisRule time_axis_rule(std::span<const double> values, std::string_view units, std::string_view calendar,
                        Stored stored) {
    return make_decoder(values, units, calendar, stored).rule;
}

AxisRule duration_axis_rule(std::span<const double> values, int64_t unit_ns, Stored stored) {
    const double per = static_cast<double>(unit_ns);
    return axis_rule(values, unit_ns, stored, [&](double x) { return stored_duration(x, per).value_or(0); });
}

std::vector<std::optional<int64_t>> decode_durations(std::span<const double> values, int64_t unit_ns,
                                                     Stored stored, const AxisRule* given) {
    const AxisRule rule = given ? *given : duration_axis_rule(values, unit_ns, stored);
    const double per = static_cast<double>(unit_ns);
    const std::optional<int64_t> origin = rule.step_ns != 0 ? stored_duration(rule.origin, per) : std::nullopt;
    const double step_units = static_cast<double>(rule.step_ns) / per;
    std::vector<std::optional<int64_t>> out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        if (std::isnan(x)) {
            out.emplace_back();
            continue;
        }
        const std::optional<int64_t> ns = stored_duration(x, per);
        std::optional<int64_t> landed;
        if (ns && origin) {
            const __int128 at = static_cast<__int128>(*origin) + rule.shift_ns +
                                static_cast<__int128>(std::llround((x - rule.origin) / step_units)) * rule.step_ns;
            if (at > -9'200'000'000'000'000'000 && at < 9'200'000'000'000'000'000) landed = static_cast<int64_t>(at);
        } else if (ns) {
            const Precision p = precision_of(x, stored);
            landed = to_clock(*ns, Precision{p.stored * per, p.written * per}, rule.coarsest_ns).ns;
        }
        if (!landed) {
            throw ValueError(fmt::format("unable to decode time: value at position {} ({}) is out of range", i,
                                         py_str(x)));
        }
        out.emplace_back(landed);
    }
    return out;
}

AxisTimes decode_axis(std::span<const double> values, std::string_view units, std::string_view calendar,
                      Stored stored, const AxisRule* rule) {
    AxisTimes out;
    std::vector<double> present;
    present.reserve(values.size());
    double largest = 0.0;
    for (const double x : values) {
        if (std::isnan(x)) {
            ++out.missing;
            continue;
        }
        present.push_back(x);
        largest = std::max(largest, std::fabs(x));
    }
    KeptTimes kept;
    Unplaced unplaced;
    std::vector<std::optional<Timestamp>> t;
    t.reserve(present.size());
    decode_timestamps_into(std::span<const double>(present), units, calendar, stored, rule, &kept, &unplaced,
                           [&](size_t, std::optional<Timestamp> ts) { t.push_back(ts); });
    note_unplaced(unplaced, out);
    out.times.reserve(values.size());
    size_t next = 0;
    for (const double x : values) {
        if (std::isnan(x)) {
            out.times.emplace_back();
        } else {
            out.times.emplace_back(t[next++]);
        }
    }
    // The nanoseconds of the axis's unit, for the messages alone.
    const auto unit_ns = [&] { return static_cast<double>(parse_units(units, parse_calendar(calendar)).unit_ns); };
    const char* type = stored == Stored::float32 ? "float32" : "float64";
    if (kept.first) {
        const double x = present[*kept.first];
        const std::string time = format_timestamp(t[*kept.first]);
        out.indistinct =
            kept.step_ns != 0
                ? fmt::format("times stored as {} \"{}\" step by {} from a first time whose precision holds more "
                              "than one {}: they keep their stored times ({} is {})",
                              type, py_strip(units), duration_words(static_cast<double>(kept.step_ns)),
                              unit_words(kept.unit_ns), py_str(x), time)
                : fmt::format("times stored as {} \"{}\" whose precision holds more than one {} keep their stored "
                              "times ({} is {}, good to {})",
                              type, py_strip(units), unit_words(kept.unit_ns), py_str(x), time,
                              duration_words(precision_of(x, stored).written * unit_ns()));
    }
    // One unit in the last place of the stored type against the step: the
    // written decimals of a double are not counted, a writer may round them
    // to what the step needs.
    const double step = axis_step(std::span<const double>(present));
    const double last_place = ulp(largest, stored);
    if (step > 0.0 && last_place > step / 4) {
        out.too_coarse = fmt::format(
            "times stored as {} \"{}\" are good to about {} at these values, too coarse for the step of {} "
            "between them; they may be off by up to half that",
            type, py_strip(units), duration_words(last_place * unit_ns()), duration_words(step * unit_ns()));
    }
    return out;
}

AxisTimes decode_axis(std::span<const int64_t> values, std::string_view units, std::string_view calendar) {
    AxisTimes out;
    Unplaced unplaced;
    out.times.reserve(values.size());
    decode_timestamps_into(values, units, calendar, Stored::float64, nullptr, nullptr, &unplaced,
                           [&](size_t, std::optional<Timestamp> ts) { out.times.push_back(ts); });
    note_unplaced(unplaced, out);
    return out;
}

namespace {

// The instant `ns` nanoseconds after `t` (before it when negative).
DayTime moved(const DayTime& t, int64_t ns, Calendar cal) {
    int64_t within = 0, days = 0;
    if (__builtin_add_overflow(t.ns, floor_mod(ns, kNsPerDay), &within) ||
        __builtin_add_overflow(t.day, floor_div(ns, kNsPerDay) + floor_div(within, kNsPerDay), &days) ||
        days > kMaxDays || days < -kMaxDays) {
        throw ValueError(fmt::format("unable to decode time: {} ns after {} ({}) is out of range", ns,
                                     to_string(to_fields(cal, t)), calendar_name(cal)));
    }
    return DayTime{days, floor_mod(within, kNsPerDay)};
}

}  // namespace

CalendarDate add_ns(const CalendarDate& d, std::string_view calendar, int64_t ns) {
    const Calendar cal = parse_calendar(calendar);
    return to_fields(cal, moved(to_day_time(cal, d), ns, cal));
}

AxisTimes offset_axis(const CalendarDate& base, std::string_view calendar, std::span<const int64_t> offsets_ns) {
    const Calendar cal = parse_calendar(calendar);
    const DayTime start = to_day_time(cal, base);
    AxisTimes out;
    out.times.reserve(offsets_ns.size());
    Unplaced unplaced;
    for (const int64_t ns : offsets_ns) {
        const DayTime t = moved(start, ns, cal);
        std::optional<Timestamp> ts = timestamp_of(cal, t);
        if (!ts) {
            const CalendarDate d = to_fields(cal, t);
            if (!not_gregorian(d)) throw ValueError(fmt::format("unable to decode time: {}", no_timestamp_why(d)));
            if (!unplaced.first) unplaced.first = d;
            ++unplaced.count;
        }
        out.times.push_back(ts);
    }
    note_unplaced(unplaced, out);
    return out;
}

}  // namespace zem::data::cftime

#include "zem/data/cftime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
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
// of the next: a value is taken to the first whose nearest multiple lies
// within the precision the value carries and is the only one there.
// Because each divides the one before, a value whose error is less than
// half the unit the writer meant (whole hours, say) cannot be taken to a
// coarser unit's multiple other than the time meant. The whole units (the
// hour, the minute, the second and its decimal parts) are those a writer
// means and rounds: they are taken within what the value's written decimals
// carry. The others (30, 15 and 5 minutes, 30, 15 and 5 seconds) only
// within what its stored type carries: a float32 that carries 5.6 minutes
// of a quarter-hourly axis, not 0.3 hours written with one decimal.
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

// `ns` taken to the coarsest clock unit no longer than `coarsest_ns` whose
// nearest multiple is the only one within the precision (in nanoseconds)
// the value carries (see kClockUnits), else to the microsecond. So a time
// lands on the hour, else the minute, else the second its value stands for
// to the decimals written (11.0417 days is 01:00:00, 0.33 hours 00:19:48
// is 00:20:00), and a float32 or double that carries less than a second
// (float32 days since 1900 carry 5.6 minutes) on the whole hour, half hour,
// ... it stands for. A value whose precision spans more than one multiple
// of a unit says nothing of that unit: 0.3 days (good to 72 minutes) is not
// moved to 07:00, nor 0.3 hours to 00:15; such a value, and one that lies
// near no whole unit, goes to the nearest second within its precision
// (whatever the number of decimals), else to the microsecond. Exact values
// (integers, doubles written in full) carry no more than their last place
// and are not moved. Every clock unit divides a day: the time of day and
// the time agree on which are whole.
int64_t to_clock(int64_t ns, const Precision& tol_ns, int64_t coarsest_ns) {
    int64_t unit = 1000;
    for (const ClockUnit& c : kClockUnits) {
        if (c.ns > coarsest_ns) continue;
        const double precision = c.whole ? tol_ns.written : tol_ns.stored;
        // Longer than a second: the unit's multiple within the precision
        // must be the only one there.
        if (c.ns > kNsPerSecond && !(2.0 * precision < static_cast<double>(c.ns))) continue;
        // The nanoseconds of the fraction are rounded: one more for slack,
        // and a last place more where the decimals decide (a value at half
        // a decimal from the unit, 0.12 days for 03:00, is read within a
        // last place of it).
        const double slack = (c.whole ? tol_ns.stored : 0.0) + 1.0;
        const int64_t r = floor_mod(ns, c.ns);
        if (static_cast<double>(std::min(r, c.ns - r)) <= precision + slack) {
            unit = c.ns;
            break;
        }
    }
    const int64_t r = floor_mod(ns, unit);
    return ns - r + (r * 2 >= unit ? unit : 0);  // half up
}

// The median spacing, in units, of the distinct finite values: the axis's
// step as its values show it (several stations' times in one axis, or a
// step given twice, do not shorten it). 0 when there are fewer than two.
template <class T>
double axis_step(std::span<const T> values) {
    std::vector<double> v;
    v.reserve(values.size());
    for (const T x : values) {
        if (std::isfinite(static_cast<double>(x))) v.push_back(static_cast<double>(x));
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.size() < 2) return 0.0;
    std::vector<double> d(v.size() - 1);
    for (size_t i = 1; i < v.size(); ++i) d[i - 1] = v[i] - v[i - 1];
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
    return d[d.size() / 2];
}

// The coarsest clock unit, in nanoseconds, that the float values of one
// axis counted in units of `unit_ns` may be taken to: an hour, or the
// axis's step when that is shorter. The step is the median spacing of the
// distinct values widened by the precision of the two values that make it
// (an hourly axis of two-decimal days steps by 0.04 and 0.05 days, and
// still steps by an hour).
int64_t coarsest_clock(std::span<const double> values, int64_t unit_ns, Stored stored) {
    std::vector<double> v;
    v.reserve(values.size());
    for (const double x : values) {
        if (std::isfinite(x)) v.push_back(x);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.size() < 2) return kCoarsestClock;
    std::vector<std::pair<double, size_t>> d(v.size() - 1);
    for (size_t i = 1; i < v.size(); ++i) d[i - 1] = {v[i] - v[i - 1], i};
    const auto mid = d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2);
    std::nth_element(d.begin(), mid, d.end());
    const auto [gap, i] = *mid;
    const double step =
        (gap + precision_of(v[i], stored).written + precision_of(v[i - 1], stored).written) *
        static_cast<double>(unit_ns);
    return step < static_cast<double>(kCoarsestClock) ? static_cast<int64_t>(step) : kCoarsestClock;
}

// Everything one decoding call needs.
struct Decoder {
    Calendar calendar;
    TimeUnits units;
    DayTime reference;  // UTC, in the calendar's day numbers
    int64_t unit_ns;
    int64_t units_per_day;  // kNsPerDay / unit_ns, or 0 for units longer than a day
    std::string_view calendar_text;
    Stored stored = Stored::float64;
    // The coarsest clock unit a float value may be taken to: an hour, or
    // the axis's step when that is shorter.
    int64_t coarsest_ns = kCoarsestClock;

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

    // Takes the time of day of `t` to the precision its value carries
    // (::to_clock), in nanoseconds.
    void to_clock(DayTime& t, const Precision& tol_ns) const {
        t.ns = cftime::to_clock(t.ns, tol_ns, coarsest_ns);
        if (t.ns == kNsPerDay) {
            t.ns = 0;
            ++t.day;
        }
    }

    DayTime at(size_t i, double value) const {
        if (!std::isfinite(value)) fail_value(i, fmt::format("({}) is not a finite number", py_str(value)));
        // 2^63 is exact in double; anything at or beyond it overflows int64.
        constexpr double kLimit = 9223372036854775808.0;
        DayTime t;
        bool ok = value > -kLimit && value < kLimit;
        if (ok) {
            // Floor by hand: std::floor is a library call on plain x86-64.
            int64_t whole = static_cast<int64_t>(value);
            if (static_cast<double>(whole) > value) --whole;
            // The fraction, in [0, 1), to the nanosecond (round half up:
            // nearbyint would save and restore the floating-point
            // environment on every call).
            const double frac = value - static_cast<double>(whole);
            const int64_t frac_ns =
                frac != 0.0 ? static_cast<int64_t>(frac * static_cast<double>(unit_ns) + 0.5) : 0;
            ok = offset(whole, frac_ns, t);
            if (ok) {
                const Precision p = precision_of(value, stored);
                const double per = static_cast<double>(unit_ns);
                to_clock(t, Precision{p.stored * per, p.written * per});
            }
        }
        if (!ok) fail_value(i, fmt::format("({}) is out of range", py_str(value)));
        return t;
    }

    std::optional<Timestamp> timestamp(const DayTime& t) const {
        // Same fields in the proleptic Gregorian calendar: for the Gregorian
        // calendars that is the same day number; the standard calendar before
        // its switch gives dates long before the timestamp range.
        if (calendar == Calendar::proleptic_gregorian || calendar == Calendar::standard)
            return timestamp_from_days(t.day, t.ns);
        return to_timestamp(to_fields(calendar, t));
    }

    [[noreturn]] void fail_timestamp(const DayTime& t) const {
        const CalendarDate d = to_fields(calendar, t);
        if (d.day > Gregorian::month_days(d.year, d.month))
            fail(units.text, calendar_text,
                 fmt::format("date {} does not exist in the proleptic Gregorian calendar",
                             to_string(d)));
        fail(units.text, calendar_text,
             fmt::format("date {} is outside the timestamp range (1677-09-21 to 2262-04-11)",
                         to_string(d)));
    }
};

Decoder make_decoder(std::string_view units, std::string_view calendar_text) {
    const Calendar cal = parse_calendar(calendar_text);
    Decoder dec{cal, parse_units(units, cal), {}, 0, 0, calendar_text};
    dec.unit_ns = dec.units.unit_ns;
    dec.units_per_day = dec.unit_ns <= kNsPerDay ? kNsPerDay / dec.unit_ns : 0;
    dec.reference = to_day_time(cal, dec.units.reference);
    return dec;
}

// A decoder for the float values of one axis stored as `stored`.
Decoder make_decoder(std::span<const double> values, std::string_view units, std::string_view calendar_text,
                     Stored stored) {
    Decoder dec = make_decoder(units, calendar_text);
    dec.stored = stored;
    dec.coarsest_ns = coarsest_clock(values, dec.unit_ns, stored);
    return dec;
}

Decoder make_decoder(std::span<const int64_t>, std::string_view units, std::string_view calendar_text, Stored) {
    return make_decoder(units, calendar_text);
}

template <class T>
std::vector<CalendarDate> decode_impl(std::span<const T> values, std::string_view units,
                                      std::string_view calendar, Stored stored) {
    const Decoder dec = make_decoder(values, units, calendar, stored);
    std::vector<CalendarDate> out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) out.push_back(to_fields(dec.calendar, dec.at(i, values[i])));
    return out;
}

template <class T>
std::vector<Timestamp> decode_timestamps_impl(std::span<const T> values, std::string_view units,
                                              std::string_view calendar, Stored stored) {
    const Decoder dec = make_decoder(values, units, calendar, stored);
    std::vector<Timestamp> out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const DayTime t = dec.at(i, values[i]);
        const std::optional<Timestamp> ts = dec.timestamp(t);
        if (!ts) dec.fail_timestamp(t);
        out.push_back(*ts);
    }
    return out;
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
    if (n.empty() || n == "proleptic_gregorian") return Calendar::proleptic_gregorian;
    if (n == "standard" || n == "gregorian") return Calendar::standard;
    if (n == "noleap" || n == "365_day") return Calendar::noleap;
    if (n == "all_leap" || n == "366_day") return Calendar::all_leap;
    if (n == "360_day") return Calendar::day360;
    if (n == "julian") return Calendar::julian;
    throw ValueError(fmt::format("unable to decode time: unknown calendar '{}'", name));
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
                                 std::string_view calendar, Stored stored) {
    return decode_impl(values, units, calendar, stored);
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

std::vector<std::optional<int64_t>> decode_durations(std::span<const double> values, int64_t unit_ns,
                                                     Stored stored) {
    const int64_t coarsest = coarsest_clock(values, unit_ns, stored);
    const double per = static_cast<double>(unit_ns);
    std::vector<std::optional<int64_t>> out;
    out.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        if (std::isnan(x)) {
            out.emplace_back();
            continue;
        }
        const double ns = std::round(x * per);
        // Within the range with a clock unit to spare for the rounding.
        if (!(std::fabs(ns) < 9.2e18)) {
            throw ValueError(fmt::format("unable to decode time: value at position {} ({}) is out of range", i,
                                         py_str(x)));
        }
        const Precision p = precision_of(x, stored);
        out.emplace_back(to_clock(static_cast<int64_t>(ns), Precision{p.stored * per, p.written * per}, coarsest));
    }
    return out;
}

AxisTimes decode_axis(std::span<const double> values, std::string_view units, std::string_view calendar,
                      Stored stored) {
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
    const std::vector<Timestamp> t = decode_timestamps(present, units, calendar, stored);
    out.times.reserve(values.size());
    size_t next = 0;
    for (const double x : values) {
        if (std::isnan(x)) {
            out.times.emplace_back();
        } else {
            out.times.emplace_back(t[next++]);
        }
    }
    // One unit in the last place of the stored type against the step: the
    // written decimals of a double are not counted, a writer may round them
    // to what the step needs.
    const double step = axis_step(std::span<const double>(present));
    const double last_place = ulp(largest, stored);
    if (step > 0.0 && last_place > step / 4) {
        const int64_t unit_ns = parse_units(units, parse_calendar(calendar)).unit_ns;
        out.too_coarse = fmt::format(
            "times stored as {} \"{}\" are good to about {} at these values, too coarse for the step of {} "
            "between them; they may be off by up to half that",
            stored == Stored::float32 ? "float32" : "float64", py_strip(units),
            duration_words(last_place * static_cast<double>(unit_ns)),
            duration_words(step * static_cast<double>(unit_ns)));
    }
    return out;
}

AxisTimes decode_axis(std::span<const int64_t> values, std::string_view units, std::string_view calendar) {
    AxisTimes out;
    const std::vector<Timestamp> t = decode_timestamps(values, units, calendar);
    out.times.assign(t.begin(), t.end());
    return out;
}

}  // namespace zem::data::cftime

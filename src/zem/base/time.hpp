#pragma once
// Timestamps, durations and their text forms.
//
// A Timestamp is a UTC instant with nanosecond resolution held in a signed
// 64-bit count since 1970-01-01, so it covers 1677-09-21 .. 2262-04-11. There
// are no time zones. A missing time (NaT) is a std::optional<Timestamp> with
// no value; every comparison involving NaT is false (see `nat_less` etc. for
// the helpers that follow this rule).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;  // UTC
using Duration = std::chrono::nanoseconds;

// The broken-down (proleptic Gregorian) form of a timestamp.
struct TimeParts {
    int year = 1970;
    int month = 1;        // 1..12
    int day = 1;          // 1..31
    int hour = 0;         // 0..23
    int minute = 0;       // 0..59
    int second = 0;       // 0..59
    int64_t nanosecond = 0;  // 0..999'999'999
};

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosecondsPerDay = 86'400 * kNanosecondsPerSecond;

// Division rounding towards minus infinity, and its remainder, for b > 0.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) {
    // Not a - floor_div(a, b) * b: that product overflows for `a` near the lowest count.
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Days in `month` (1..12) of `year` in the proleptic Gregorian calendar.
int days_in_month(int year, int month);
bool is_leap_year(int year);
// Days since 1970-01-01 of a proleptic Gregorian date (no range checks on the
// result; month 1..12, day 1..31 expected).
int64_t days_from_civil(int64_t year, int month, int day);
// The proleptic Gregorian date `days` days after 1970-01-01.
struct CivilDate {
    int64_t year;
    int month;
    int day;
};
CivilDate civil_from_days(int64_t days);

// Builds a timestamp from its parts; none when a part is out of its range
// (30 February, hour 24, ...) or the instant lies outside the representable
// range.
std::optional<Timestamp> make_timestamp(const TimeParts& parts);
std::optional<Timestamp> make_timestamp(int year, int month, int day, int hour = 0,
                                        int minute = 0, int second = 0,
                                        int64_t nanosecond = 0);
// Same, from days since 1970-01-01 plus nanoseconds within (or beyond) that
// day; none on overflow.
std::optional<Timestamp> timestamp_from_days(int64_t days, int64_t nanoseconds_of_day = 0);
TimeParts split_timestamp(const Timestamp& t);

// ---- parsing --------------------------------------------------------------
// ISO forms: "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" with an
// optional fraction of up to 9 digits, the date and time separated by one
// blank or "T". Month, day, hour, minute and second may have one digit
// ("2000-1-1 0:00"), the date may use "/" instead of "-", and surrounding
// blanks are ignored. None on anything else, on impossible dates and on
// instants outside the representable range.
std::optional<Timestamp> parse_timestamp(std::string_view text);
// strptime-style explicit format ("%d/%m/%Y %H:%M", "%Y%m%d", ...; "%f" reads
// up to 9 fraction digits). The whole text must match. None on failure.
std::optional<Timestamp> parse_timestamp(std::string_view text, std::string_view format);

// A strptime-style format prepared once for reading many texts: parse()
// gives exactly what parse_timestamp(text, format) gives. Formats made of
// "%Y", "%m", "%d", "%H", "%M", "%S" (each at most once, year, month and day
// present) and plain characters are read directly; other formats and texts
// of unusual shape (signs, fractions, several blanks) take the general path.
class TimeFormat {
public:
    explicit TimeFormat(std::string_view format);
    std::optional<Timestamp> parse(std::string_view text) const;

private:
    struct Piece {
        char field;        // 'Y', 'm', 'd', 'H', 'M', 'S', or 0 for the literal
        char literal;
        unsigned char width;  // most digits of a field
    };
    // The direct reading: none when the text is not of the simple shape
    // (the general path decides then).
    bool parse_simple(std::string_view text, TimeParts& parts) const;

    std::string adapted_;  // the format as the general path reads it
    bool has_fraction_ = false;
    bool invalid_ = false;  // "%f" not after "%S."
    bool simple_ = false;
    std::vector<Piece> pieces_;
};

// ---- time cells of data files ----------------------------------------------
// The time written in a cell of an observation or station table, as users'
// files write it: `format` first when given (a network's own spelling),
// then the ISO forms of parse_timestamp. Both may end in a zone, "Z" or an
// offset ("+02:00", "+0200", "+02", "-05:00", also after one blank) when
// they have a clock time; the time is then taken to UTC. "24:00" and
// "24:00:00" are 00:00 of the next day. None for anything else; surrounding
// blanks are ignored.
std::optional<Timestamp> parse_time_cell(std::string_view text, const TimeFormat* format = nullptr);

// ---- formatting -----------------------------------------------------------
// "%Y-%m-%d %H:%M:%S", plus ".ffffff" only when the time has sub-second parts
// (".fffffffff" when it has sub-microsecond parts).
std::string format_timestamp(const Timestamp& t);
// The same text appended to `out` (for writers of many times).
void append_timestamp(std::string& out, const Timestamp& t);
// As above; "NaT" when missing.
std::string format_timestamp(const std::optional<Timestamp>& t);
// strftime-style format. "%S" gives whole seconds; "%f" gives the six
// microsecond digits.
std::string format_timestamp(const Timestamp& t, std::string_view strftime_format);

// ---- durations ------------------------------------------------------------
// "<d> days HH:MM:SS[.ffffff]" ("0 days 01:00:00"); a negative duration keeps
// a non-negative time of day: -1 hour is "-1 days +23:00:00".
std::string format_duration(const Duration& d);
// "NaT" when missing.
std::string format_duration(const std::optional<Duration>& d);
// `count` units as a duration rounded to the nearest nanosecond (1.5 hours:
// to_duration(1.5, std::chrono::hours(1))). None for NaN, infinity and
// results beyond the 64-bit nanosecond range.
std::optional<Duration> to_duration(double count, const Duration& unit);

// ---- calendar arithmetic --------------------------------------------------
// Adds whole months; the day is clamped to the end of the target month
// (2020-01-31 + 1 month = 2020-02-29). The time of day is kept. None when the
// result is out of range.
std::optional<Timestamp> add_months(const Timestamp& t, int64_t months);
std::optional<Timestamp> add_years(const Timestamp& t, int64_t years);

// Start of the day / week (Monday 00:00) / month / year containing `t`; the
// range's first time (1677-09-21 00:12:43) for those that begin before it.
Timestamp floor_day(const Timestamp& t);
Timestamp floor_week(const Timestamp& t);
Timestamp floor_month(const Timestamp& t);
Timestamp floor_year(const Timestamp& t);
// Rounds down to a multiple of `step` counted from 1970-01-01 (step > 0);
// the range's first time for a multiple before it.
Timestamp floor_to(const Timestamp& t, const Duration& step);

// ---- frequencies ----------------------------------------------------------
// Frequency texts: an optional whole count (default 1) followed by a unit,
// "S"/"s" seconds, "T"/"min" minutes, "H"/"h" hours, "D" days, "W" weeks,
// "L"/"ms" milliseconds, "U"/"us" microseconds, "N"/"ns" nanoseconds
// ("15T", "1H", "H", "4W"). Throws ValueError for an unknown text and for a
// zero step.
Duration parse_frequency(std::string_view text);

// ---- ranges ---------------------------------------------------------------
// start, start+step, ... up to and including `end` when it falls on the grid.
// Empty when end < start. Throws ValueError when step <= 0.
std::vector<Timestamp> date_range(const Timestamp& start, const Timestamp& end,
                                  const Duration& step);
std::vector<Timestamp> date_range(const Timestamp& start, const Timestamp& end,
                                  std::string_view frequency);

// ---- NaT-aware comparisons --------------------------------------------------
// Every comparison with a missing time is false.
bool nat_less(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b);
bool nat_equal(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b);

}  // namespace zem

#pragma once
// Decoding of numeric CF times: values counted in "<unit> since <reference>"
// in one of the CF calendars.
//
// Units: days, hours, minutes, seconds, milliseconds, microseconds (with
// their usual abbreviations), and months only in the 360_day calendar, where
// a month is exactly 30 days. Calendars: standard/gregorian (Julian before
// 1582-10-15, Gregorian from then on), proleptic_gregorian, noleap/365_day,
// all_leap/366_day, 360_day and julian. Years are numbered astronomically
// (year 0 exists) in every calendar.
//
// Every failure is a zem::ValueError whose text contains "unable to decode
// time": unknown units or calendars, a bad reference date, NaN or infinite
// values, results outside the representable range and, when converting to
// timestamps, dates that do not exist in the proleptic Gregorian calendar.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zem/base/time.hpp"

namespace zem::data::cftime {

enum class Calendar { standard, proleptic_gregorian, noleap, all_leap, day360, julian };

// "standard", "gregorian", "proleptic_gregorian", "noleap", "365_day",
// "all_leap", "366_day", "360_day", "julian", in any letter case. An empty
// name is the default calendar, proleptic_gregorian. Throws ValueError.
Calendar parse_calendar(std::string_view name);

// A date in some calendar, by its fields (30 February is a valid 360_day date).
struct CalendarDate {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int64_t nanosecond = 0;

    bool operator==(const CalendarDate&) const = default;
};

// "YYYY-MM-DD HH:MM:SS" plus ".ffffff" when there are sub-second parts.
std::string to_string(const CalendarDate& d);

// The timestamp with the same fields in the proleptic Gregorian calendar;
// none when no such date exists (30 February, 29 February 2001) or it lies
// outside the timestamp range.
std::optional<Timestamp> to_timestamp(const CalendarDate& d);

// Parsed "<unit> since <reference>".
struct TimeUnits {
    std::string unit;          // as written, lower case ("days", "h", ...)
    int64_t unit_ns = 0;       // length of one unit in nanoseconds
    CalendarDate reference;    // in the calendar the units were parsed for
    std::string text;          // the units text as given
};

// Throws ValueError ("unable to decode time units ...") when the text is not
// of the form "<unit> since <reference>", the unit is unknown or not exact in
// `calendar`, or the reference date is malformed or does not exist there.
// The unit and "since" are read in any letter case. The reference is "Y-M-D"
// (or "Y/M/D", never both separators) with an optional time "h[:m[:s[.f]]]"
// after a blank or "T", and an optional zone that is folded in: "Z", "UTC",
// "UT" or "GMT" in any letter case, or "+hh[:mm]" after a time of day.
TimeUnits parse_units(std::string_view units, Calendar calendar);

// The reference date alone (the text after "since"), read and checked as
// parse_units reads it, the zone folded in. Throws ValueError.
CalendarDate parse_reference_date(std::string_view text, Calendar calendar);

// The type floating-point time values were stored in, which says how much
// precision each carries (values stored as float32 reach the decoder widened
// to double).
enum class Stored { float64, float32 };

// The dates, in `calendar`, of `values` counted in `units`, one per value and
// in order. Integer values are exact. A float value lands on the time it
// stands for, to the precision it carries: the whole hour, else the whole
// minute, else the whole second that lies within that precision and is the
// only one there (none longer than the axis's step, the median spacing of
// its distinct values). Its precision is half the last decimal of the
// shortest text of the value when it has a fraction (11.0417 days is good to
// 4.3 s and is 01:00:00; 11.042 days, good to 43 s, too; 0.33 hours, 00:19:48
// good to 18 s, is 00:20:00), and at least one unit in the last place of its
// stored type (float32 or double). A value whose precision holds more than
// one whole hour (or minute) says nothing of it: 0.3 days (good to 72
// minutes) stays 07:12 and 0.3 hours 00:18; such a value goes to the nearest
// second within its precision, whatever the number of decimals. Where the
// stored type carries less than a second (float32 days since 1900 carry 5.6
// minutes), the time is also taken to the half hour, quarter hour, 5
// minutes, 30, 15 or 5 seconds within that. Else it goes to the nearest of
// 100, 10 and 1 ms, 100 and 10 us within the decimals, else to the
// microsecond. So exact values (integers, doubles written in full) are
// never moved, nor are times written exactly at 00:15 or every 20 minutes;
// whole hours stored as float32 days since 2024 (0.041666668) or 1900, or as
// doubles rounded to two to ten decimals, give whole hours. NaN and
// infinite values throw ValueError, as everything else that cannot be
// decoded.
std::vector<CalendarDate> decode(std::span<const double> values, std::string_view units,
                                 std::string_view calendar = "proleptic_gregorian",
                                 Stored stored = Stored::float64);
std::vector<CalendarDate> decode(std::span<const int64_t> values, std::string_view units,
                                 std::string_view calendar = "proleptic_gregorian");

// decode() and then to_timestamp() on every date. Throws ValueError when a
// date has no timestamp.
std::vector<Timestamp> decode_timestamps(std::span<const double> values, std::string_view units,
                                         std::string_view calendar = "proleptic_gregorian",
                                         Stored stored = Stored::float64);
std::vector<Timestamp> decode_timestamps(std::span<const int64_t> values, std::string_view units,
                                         std::string_view calendar = "proleptic_gregorian");

// Lengths of time stored as float counts of units of `unit_ns` nanoseconds
// (forecast steps in "hours", "days", ...), in nanoseconds, each to the
// precision its value carries as decode() takes times (a step of 0.041667
// days is 1 hour), on the axis's own step; none where the value is NaN.
// ValueError for a value whose nanoseconds do not fit 64 bits.
std::vector<std::optional<int64_t>> decode_durations(std::span<const double> values, int64_t unit_ns,
                                                     Stored stored = Stored::float64);

// A time axis as a file stores it: its times as decode_timestamps gives
// them, none where the value is NaN (a step without a time), with what a
// reader reports of it once per file.
struct AxisTimes {
    std::vector<std::optional<Timestamp>> times;
    std::size_t missing = 0;  // values that are NaN
    // Empty, or why the stored type cannot carry the axis's step: one unit
    // in its last place at the axis's largest value is more than a quarter
    // of the step ("float32 days since 1900-01-01 are good to about 5.6
    // minutes at these values, too coarse for a step of 10 minutes").
    std::string too_coarse;
};
AxisTimes decode_axis(std::span<const double> values, std::string_view units, std::string_view calendar,
                      Stored stored);
AxisTimes decode_axis(std::span<const int64_t> values, std::string_view units, std::string_view calendar);

}  // namespace zem::data::cftime

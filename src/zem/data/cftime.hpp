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

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"

namespace zem::data::cftime {

enum class Calendar { standard, proleptic_gregorian, noleap, all_leap, day360, julian };

// The calendar of times whose file names none: CF's default, "standard".
inline constexpr std::string_view kDefaultCalendar = "standard";

// "standard", "gregorian", "proleptic_gregorian", "noleap", "365_day",
// "all_leap", "366_day", "360_day", "julian", in any letter case. An empty
// name is the default calendar, standard. Throws ValueError.
Calendar parse_calendar(std::string_view name);

// The calendar of a time variable with the attributes `attrs`: its
// `calendar` attribute when that is a text, else kDefaultCalendar. Every
// reader of stored times takes it so.
std::string calendar_of(const Value& attrs);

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

// How the float values of one axis land on the times they stand for.
//
// A regular axis lands on its own step: where its distinct values are the
// first plus a whole number (not always consecutive) of one step, each
// within its precision, and that step lies within what the axis's span
// carries of it on one whole number of hours, else of minutes, else of
// seconds (the 30-minute step of 10.021, 10.042, 10.062, ... days), and the
// values' precision tells it from the next (two decimals of a day, good to
// 7.2 minutes, do not tell 10-minute steps apart), every value is the
// axis's first time plus its whole number of steps. That first time lands
// on the coarsest clock unit dividing the step (the hour, 30, 15 and 5
// minutes, the minute, 30, 15 and 5 seconds, the second and its decimal
// parts) of which one multiple lies within what all the values carry of it,
// never on one that does not divide the step (a 20-minute axis is never
// moved onto quarter hours). Values off a regular axis (scattered stamps,
// or too few to tell the step) land one by one: on the whole hour, else the
// whole minute, else the whole second that lies within the value's
// precision and is the only one there (none longer than the axis's step,
// the median spacing of its values). A value's precision is half the last
// decimal of its shortest text when it has a fraction (11.0417 days is good
// to 4.3 s and is 01:00:00; 0.33 hours, 00:19:48 good to 18 s, is 00:20:00),
// and at least one unit in the last place of its stored type (float32 or
// double). Where more than one whole unit lies there (0.3 days alone, good
// to 72 minutes, holds three whole hours) the value keeps its stored time
// to the second, and a decoding says so (AxisTimes::indistinct); where none
// does, it goes to the microsecond. So exact values (integers, doubles
// written in full) are never moved.
struct AxisRule {
    // The grid: its first value as stored, its step (0: the axis has no
    // grid), and its first time less the time that value stands for as
    // stored.
    double origin = 0.0;
    int64_t step_ns = 0;
    int64_t shift_ns = 0;
    // The unit (a minute or longer) of which more than one multiple lay
    // within what the values carry of the first time, which kept its
    // stored time off them; 0: none did.
    int64_t kept_unit_ns = 0;
    // Without a grid: the coarsest clock unit a value may be taken to, an
    // hour or the axis's step when that is shorter.
    int64_t coarsest_ns = 3600 * kNanosecondsPerSecond;
};

// The rule of an axis of CF times, or of durations counted in units of
// `unit_ns`, from all its values (NaN left out). A decoding of some of an
// axis's values by the rule of the whole axis gives each the time it has
// in a decoding of all.
AxisRule time_axis_rule(std::span<const double> values, std::string_view units, std::string_view calendar,
                        Stored stored);
AxisRule duration_axis_rule(std::span<const double> values, int64_t unit_ns, Stored stored);

// The dates, in `calendar`, of `values` counted in `units`, one per value and
// in order. Integer values are exact; float values land by the rule of
// their axis (AxisRule). NaN and infinite values throw ValueError, as
// everything else that cannot be decoded.
// With `rule`, float values land by it (the rule of the whole axis these
// values are some of).
std::vector<CalendarDate> decode(std::span<const double> values, std::string_view units,
                                 std::string_view calendar = kDefaultCalendar,
                                 Stored stored = Stored::float64, const AxisRule* rule = nullptr);
std::vector<CalendarDate> decode(std::span<const int64_t> values, std::string_view units,
                                 std::string_view calendar = kDefaultCalendar);

// decode() and then to_timestamp() on every date. Throws ValueError when a
// date has no timestamp.
std::vector<Timestamp> decode_timestamps(std::span<const double> values, std::string_view units,
                                         std::string_view calendar = kDefaultCalendar,
                                         Stored stored = Stored::float64);
std::vector<Timestamp> decode_timestamps(std::span<const int64_t> values, std::string_view units,
                                         std::string_view calendar = kDefaultCalendar);

// Lengths of time stored as float counts of units of `unit_ns` nanoseconds
// (forecast steps in "hours", "days", ...), in nanoseconds, landed as
// decode() lands times (a step of 0.041667 days is 1 hour), by `rule` when
// given (the rule of the whole axis these values are some of), else by
// their own; none where the value is NaN. ValueError for a value whose
// nanoseconds do not fit 64 bits.
std::vector<std::optional<int64_t>> decode_durations(std::span<const double> values, int64_t unit_ns,
                                                     Stored stored = Stored::float64,
                                                     const AxisRule* rule = nullptr);

// A time axis as a file stores it: its times as decode_timestamps gives
// them, none where the value is NaN (a step without a time) or where the
// date, one of the file's calendar, does not exist in the proleptic
// Gregorian calendar of timestamps (30 February of 360_day, 29 February
// 2023 of all_leap: a step that cannot be placed), with what a reader
// reports of it once per file.
struct AxisTimes {
    std::vector<std::optional<Timestamp>> times;
    std::size_t missing = 0;  // values that are NaN
    // Values at dates that do not exist in the proleptic Gregorian
    // calendar, and the first of them ("2024-02-30 00:00:00").
    std::size_t unplaced = 0;
    std::string first_unplaced;
    // Empty, or why the stored type cannot carry the axis's step: one unit
    // in its last place at the axis's largest value is more than a quarter
    // of the step ("float32 days since 1900-01-01 are good to about 5.6
    // minutes at these values, too coarse for a step of 10 minutes").
    std::string too_coarse;
    // Empty, or that some times kept their stored times because their
    // precision holds more than one whole unit, with the first of them
    // ("times stored as float64 \"days since 2024-07-01\" whose precision
    // holds more than one whole minute keep their stored times (10.02 is
    // 2024-07-01 00:28:48, good to 7.2 minutes)").
    std::string indistinct;
};
// By `rule` when given (the rule of the whole axis these values are some
// of), else by the values' own.
AxisTimes decode_axis(std::span<const double> values, std::string_view units, std::string_view calendar,
                      Stored stored, const AxisRule* rule = nullptr);
AxisTimes decode_axis(std::span<const int64_t> values, std::string_view units, std::string_view calendar);

// The date `ns` nanoseconds after `d` (before it when negative), counted in
// the days of `calendar`: in 360_day, 72 hours after 2023-02-28 00:00 is
// 2023-03-01 00:00, 29 and 30 February lying between. ValueError for
// results past the representable range and unknown calendars.
CalendarDate add_ns(const CalendarDate& d, std::string_view calendar, int64_t ns);

// Times counted from a date of a calendar (forecast valid times: a
// reference time plus each step): `base` plus each of `offsets_ns`, by
// add_ns, as decode_axis gives times, none where the date does not exist
// in the proleptic Gregorian calendar (counted in `unplaced`, the first
// named). ValueError for a date outside the timestamp range.
AxisTimes offset_axis(const CalendarDate& base, std::string_view calendar, std::span<const int64_t> offsets_ns);

}  // namespace zem::data::cftime

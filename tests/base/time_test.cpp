/*
 * Pins down how times and durations are read, printed and shifted, mostly by going from text to a
 * Timestamp and back to text, so a fault in the parser or the formatter shows up in many tests at
 * once. Parsers and calendar shifts answer bad input with an empty optional, while frequencies and
 * date ranges throw ValueError. Times are signed 64-bit nanosecond counts from 1970, which is why
 * so many cases sit near 1677-09-21 and 2262-04-11, where that count runs out. The tests share no
 * state and can run in any order.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/time.hpp"

using namespace zem;
using namespace std::chrono_literals;

namespace {
// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A text that does
// not parse is reported, and the test then goes on with 1970-01-01 00:00:00, so later mismatches
// showing that date usually follow from this failure.
Timestamp ts(std::string_view text) {
    auto t = parse_timestamp(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(Timestamp{});
}
}  // namespace

TEST(ParseTimestamp, IsoFormsRoundTripToTheirTextForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The printed fraction has no digits, six or nine: .000000 disappears, .5 becomes .500000, and
    // .123456789 keeps all nine because six would lose the last three. One-digit months, days and
    // hours come back padded to two digits.
    const Case cases[] = {
        {"2018-02-01", "2018-02-01 00:00:00"},
        {"2018-02-01 13:45", "2018-02-01 13:45:00"},
        {"2018-02-01 13:45:07", "2018-02-01 13:45:07"},
        {"2018-02-01T13:45:07", "2018-02-01 13:45:07"},
        {"2018-02-01 13:45:07.5", "2018-02-01 13:45:07.500000"},
        {"2018-02-01 13:45:07.000000", "2018-02-01 13:45:07"},
        {"2018-02-01 13:45:07.123456789", "2018-02-01 13:45:07.123456789"},
        {"2020-02-29 23:59:59", "2020-02-29 23:59:59"},
        {"1969-12-31 23:59:59.25", "1969-12-31 23:59:59.250000"},
        {"1900-01-01", "1900-01-01 00:00:00"},
        {"1677-09-22", "1677-09-22 00:00:00"},
        {"2262-04-11", "2262-04-11 00:00:00"},
        {"2000-1-1", "2000-01-01 00:00:00"},
        {"2000/01/31 7:05", "2000-01-31 07:05:00"},
        {" 2018-02-01 13:45:07\r\n", "2018-02-01 13:45:07"},
    };
    for (const auto& c : cases) {
        auto t = parse_timestamp(c.in);
        // ASSERT ends the test here because the next line dereferences the optional.
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(format_timestamp(*t), c.out) << c.in;
    }
    // The table above compares text with text, so an offset shared by parser and formatter would
    // cancel out. This line ties the parser to the actual epoch count.
    EXPECT_EQ(ts("1970-01-01 00:00:01").time_since_epoch(), 1s);
}

TEST(ParseTimestamp, RefusesMalformedImpossibleAndOutOfRangeTexts) {
    // Each text breaks one rule: 2019 is no leap year, hour 24 and second 60 are out of range, an
    // hour needs its minutes, a fraction has one to nine digits, and both date separators must
    // match. The last three are real dates whose midnight the nanosecond count cannot hold.
    for (const char* bad :
         {"", "NaT", "18-02-01", "2018-02-30", "2019-02-29", "2018-13-01", "2018-00-10",
          "2018-02-01 24:00:00", "2018-02-01 12:60", "2018-02-01 12:00:60",
          "2018-02-01x12:00", "2018-02-01 12", "2018-02-01 12:00:00.", "2018-02-01 12:00:00.1234567891",
          "2018-02-01 12:00:00Z", "2018-02/01", "2018-02-01 12:00:00 x", "2018-02-001", "abcd-ef-gh",
          "1677-09-20", "2262-04-12", "9999-12-31"}) {
        EXPECT_FALSE(parse_timestamp(bad)) << bad;
    }
}

TEST(ParseTimestamp, ExplicitFormats) {
    struct Case {
        const char* text;
        const char* fmt;
        const char* out;
    };
    // With %j the day is counted from the start of the year: day 032 is one past the 31 days of
    // January, hence 1 February. Formats without separators rely on each field taking no more than
    // its own digits, as 2018020113 shows.
    const Case cases[] = {
        {"01/02/2018 13:45", "%d/%m/%Y %H:%M", "2018-02-01 13:45:00"},
        {"20180201", "%Y%m%d", "2018-02-01 00:00:00"},
        {"2018020113", "%Y%m%d%H", "2018-02-01 13:00:00"},
        {"2018-02-01 13:45:07.25", "%Y-%m-%d %H:%M:%S.%f", "2018-02-01 13:45:07.250000"},
        {"2018-032", "%Y-%j", "2018-02-01 00:00:00"},
    };
    for (const auto& c : cases) {
        auto t = parse_timestamp(c.text, c.fmt);
        ASSERT_TRUE(t) << c.text << " / " << c.fmt;
        EXPECT_EQ(format_timestamp(*t), c.out);
    }
    // The format has to use up the whole text; a correct beginning followed by more is refused.
    EXPECT_FALSE(parse_timestamp("2018-02-01 extra", "%Y-%m-%d"));
    EXPECT_FALSE(parse_timestamp("31/02/2018", "%d/%m/%Y"));
    EXPECT_FALSE(parse_timestamp("2018-02-01", "%d/%m/%Y"));
    // %S alone stops at the whole second, so the fraction is left over and the text fails. The
    // table above reads the same text with %S.%f.
    EXPECT_FALSE(parse_timestamp("2018-02-01 13:45:07.25", "%Y-%m-%d %H:%M:%S"));
    EXPECT_FALSE(parse_timestamp("9999-01-01", "%Y-%m-%d"));  // beyond the nanosecond range
    EXPECT_FALSE(parse_timestamp("2018-02-01 24:00", "%Y-%m-%d %H:%M"));
}

TEST(ParseTimestamp, PreparedFormatsReadLikeTheGeneralPath) {
    // A prepared format reads simple texts directly; texts of another shape
    // (one-digit fields, signs, fractions, extra blanks) and other formats
    // go the general way, with the same results as parse_timestamp.
    struct Case {
        const char* fmt;
        const char* text;
        const char* out;  // nullptr: none
    };
    // Some results surprise. "2023022" gives the month 02 and leaves one digit for the day, hence
    // 2 February. "20245" fails because %Y takes four digits and the 5 stands where a blank is
    // due. Two blanks match one blank in the format, yet a blank after the last field is refused.
    const Case cases[] = {
        {"%m/%d/%Y %H:%M:%S", "01/19/2024 13:05:09", "2024-01-19 13:05:09"},
        {"%m/%d/%Y %H:%M:%S", "1/9/2024 3:05:09", "2024-01-09 03:05:09"},
        {"%m/%d/%Y %H:%M:%S", "02/30/2024 00:00:00", nullptr},
        {"%m/%d/%Y %H:%M:%S", "01/19/2024 24:00:00", nullptr},
        {"%m/%d/%Y %H:%M:%S", "01/19/2024 23:59:60", nullptr},
        {"%m/%d/%Y %H:%M:%S", "01/19/2024 23:59:59.5", nullptr},
        {"%m/%d/%Y %H:%M:%S", "01/19/2024  23:59:59", "2024-01-19 23:59:59"},
        {"%m/%d/%Y %H:%M:%S", "+1/19/2024 23:59:59", "2024-01-19 23:59:59"},
        {"%m/%d/%Y %H:%M:%S", "01/19/2024 23:59:59 ", nullptr},
        {"%m/%d/%Y %H:%M:%S", "01/19/20245 23:59:59", nullptr},
        {"%m/%d/%Y %H:%M:%S", "", nullptr},
        {"%Y%m%d", "20240229", "2024-02-29 00:00:00"},
        {"%Y%m%d", "2023022", "2023-02-02 00:00:00"},
        {"%Y-%m-%d %H:%M", "2024-03-01 07:30", "2024-03-01 07:30:00"},
        {"%Y-%m-%d", "9999-01-01", nullptr},
        {"%d.%m.%Y", "31.12.1999", "1999-12-31 00:00:00"},
        {"%Y-%m-%d %H:%M:%S", "2020-01-01 00:00:.", "2020-01-01 00:00:00"},
        {"%H:%M", "12:30", nullptr},  // no date
        {"%Y-%m-%dT%H", "2024-01-02T05", "2024-01-02 05:00:00"},
    };
    for (const auto& c : cases) {
        const TimeFormat prepared(c.fmt);
        const auto got = prepared.parse(c.text);
        // Two empty optionals compare equal, so this also checks that both ways refuse the same
        // texts. Agreement alone could hide an error common to both, so the expected text is
        // checked as well.
        EXPECT_EQ(got, parse_timestamp(c.text, c.fmt)) << c.fmt << " / " << c.text;
        if (c.out) {
            ASSERT_TRUE(got) << c.fmt << " / " << c.text;
            EXPECT_EQ(format_timestamp(*got), c.out);
        } else {
            EXPECT_FALSE(got) << c.fmt << " / " << c.text;
        }
    }
}

TEST(ParseTimestamp, TextsAndFormatsTheDateLibraryCannotReadSafely) {
    // Refused before the date library reads them (seconds never set, an
    // unset offset negated, a width that overflows); the well-formed
    // neighbours still parse.
    const std::pair<const char*, const char*> refused[] = {
        {"2020-01-01 -", "%Y-%m-%d %T"},
        {"2020-01-01 x", "%Y-%m-%d %T"},
        {"2020-01-01", "%Y-%m-%d %T"},
        {"2020-01-01 00:00:", "%Y-%m-%d %H:%M:%S"},
        {"2020-01-01 00:00:x", "%Y-%m-%d %H:%M:%S.%f"},
        {"-", "%z"},
        {"2020-01-01 -1", "%Y-%m-%d %z"},
        {"2020-01-01 -", "%Y-%m-%d %Ez"},
        {"2020", "%99999999999Y"},
        {"2020", "%2147483648Y"},
        {"2020", "%100Y"},
    };
    // The format is printed with the text because several rows share one text and differ only in
    // the format.
    for (const auto& [text, fmt] : refused) EXPECT_FALSE(parse_timestamp(text, fmt)) << text << " / " << fmt;
    // A zone offset is subtracted to reach UTC: 12:30:05 at -0130 becomes 14:00:05, and at +01 it
    // becomes 11:30:05. The last row shows that small field widths are still accepted, unlike the
    // widths refused above.
    const std::tuple<const char*, const char*, const char*> parsed[] = {
        {"2020-01-01 12:30:05", "%Y-%m-%d %T", "2020-01-01 12:30:05"},
        {"2020-01-01 12:30:05 -0130", "%Y-%m-%d %T %z", "2020-01-01 14:00:05"},
        {"2020-01-01 12:30:05 +01", "%Y-%m-%d %T %Ez", "2020-01-01 11:30:05"},
        {"2020-01-01 00:00:.", "%Y-%m-%d %H:%M:%S", "2020-01-01 00:00:00"},
        {"01/02/2018", "%2d/%2m/%4Y", "2018-02-01 00:00:00"},
    };
    for (const auto& [text, fmt, want] : parsed) {
        const auto t = parse_timestamp(text, fmt);
        ASSERT_TRUE(t) << text << " / " << fmt;
        EXPECT_EQ(format_timestamp(*t), want);
    }
}

TEST(ParseTimeCell, NetworkFormatIsoZonesAndHour24) {
    // The cells users' observation tables hold: the network's own spelling
    // first, then ISO forms, each with or without a zone; hour 24 is the
    // midnight that ends the day.
    const TimeFormat castnet("%m/%d/%Y %H:%M:%S");
    // A null format leaves only the ISO forms. With a format set, ISO texts are still accepted
    // when the format does not match, as the second and third rows show.
    struct Case {
        const TimeFormat* format;
        const char* text;
        const char* out;  // nullptr: none
    };
    // Hour 24 and a zone combine: 2024-07-01 24:00 is midnight of 2 July, and taking off +02:00
    // gives 22:00 on 1 July. Hour 24 allows no minutes or seconds after it, and a zone needs a
    // time of day before it. In the last row the offset moves a time that is already too early
    // further out of range.
    const Case cases[] = {
        {&castnet, "07/01/2024 13:00:00", "2024-07-01 13:00:00"},
        {&castnet, "2024-01-15 05:00:00", "2024-01-15 05:00:00"},
        {&castnet, "2024-01-15T05:00", "2024-01-15 05:00:00"},
        {&castnet, "06/30/2024 24:00:00", "2024-07-01 00:00:00"},
        {&castnet, "12/31/2024 24:00:00", "2025-01-01 00:00:00"},
        {&castnet, "07/01/2024 13:00:00Z", "2024-07-01 13:00:00"},
        {nullptr, "2024-06-30 24:00:00", "2024-07-01 00:00:00"},
        {nullptr, "2024-06-30 24:00", "2024-07-01 00:00:00"},
        {nullptr, "2024-02-28T24:00", "2024-02-29 00:00:00"},
        {nullptr, "2024-07-01T13:00:00Z", "2024-07-01 13:00:00"},
        {nullptr, "2024-07-01 13:00Z", "2024-07-01 13:00:00"},
        {nullptr, "2024-07-01T01:00:00+02:00", "2024-06-30 23:00:00"},
        {nullptr, "2024-07-01 13:30 -05:00", "2024-07-01 18:30:00"},
        {nullptr, "2024-07-01T13:00:00+0530", "2024-07-01 07:30:00"},
        {nullptr, "2024-07-01T13:00:00-03", "2024-07-01 16:00:00"},
        {nullptr, "2024-07-01T13:00:00.5Z", "2024-07-01 13:00:00.500000"},
        {nullptr, "2024-07-01 24:00:00+02:00", "2024-07-01 22:00:00"},
        {nullptr, " 2024-07-01 13:00:00 ", "2024-07-01 13:00:00"},
        {nullptr, "2024-07-01", "2024-07-01 00:00:00"},
        // Not times.
        {nullptr, "2024-07-01Z", nullptr},
        {nullptr, "2024-07-01-05:00", nullptr},
        {nullptr, "2024-06-30 24:00:01", nullptr},
        {nullptr, "2024-06-30 24:30", nullptr},
        {nullptr, "2024-06-30 25:00", nullptr},
        {nullptr, "2024-07-01T13:00:00+24:00", nullptr},
        {nullptr, "2024-07-01T13:00:00+02:60", nullptr},
        {nullptr, "2024-07-01T13:00:00 UTC", nullptr},
        {nullptr, "01/07/2024 13:00", nullptr},
        {&castnet, "31/07/2024 13:00:00", nullptr},
        {nullptr, "n.a.", nullptr},
        {nullptr, "", nullptr},
        {nullptr, "1677-09-21 00:00:00+02:00", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = parse_time_cell(c.text, c.format);
        // Rows that must fail leave the loop body here, before the dereference below. The message
        // passes the optional itself, which prints as NaT when empty.
        if (!c.out) {
            EXPECT_FALSE(t) << c.text << " read as " << format_timestamp(t);
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(format_timestamp(*t), c.out) << c.text;
    }
    // A NUL byte inside the cell.
    EXPECT_FALSE(parse_time_cell(std::string_view("2024-07-01 13:00\0", 17)));
}

TEST(FormatTimestamp, AppendedAfterText) {
    // The text already in the string must survive both calls. The first time lies half a second
    // before 1970, so its count is negative and has to split into second 59 plus .5, not into a
    // negative fraction.
    std::string out = "x,";
    append_timestamp(out, ts("1969-12-31 23:59:59.5"));
    out += ',';
    append_timestamp(out, ts("2018-02-01 13:45:07"));
    EXPECT_EQ(out, "x,1969-12-31 23:59:59.500000,2018-02-01 13:45:07");
}

TEST(FormatTimestamp, MissingAndStrftimeForms) {
    EXPECT_EQ(format_timestamp(std::optional<Timestamp>{}), "NaT");
    EXPECT_EQ(format_timestamp(std::optional<Timestamp>{ts("2018-02-01")}), "2018-02-01 00:00:00");
    // Nine fraction digits make the cuts below visible: %S drops the fraction, and %f writes six
    // digits and cuts the rest, so .123456789 gives 123456 without rounding.
    const Timestamp t = ts("2018-02-01 13:45:07.123456789");
    EXPECT_EQ(format_timestamp(t, "%Y%m%d"), "20180201");
    EXPECT_EQ(format_timestamp(t, "%d/%m/%Y %H:%M:%S"), "01/02/2018 13:45:07");
    EXPECT_EQ(format_timestamp(t, "%H:%M:%S.%f"), "13:45:07.123456");
    EXPECT_EQ(format_timestamp(t, "%b %Y, 100%%"), "Feb 2018, 100%");
    // The count here is minus half a second. Rounding towards zero would give second 00, while
    // flooring gives 59 and leaves a positive .5.
    EXPECT_EQ(format_timestamp(ts("1969-12-31 23:59:59.5"), "%S.%f"), "59.500000");
}

TEST(FormatTimestamp, TextFormOfWholeSecondsIsTheStrftimeForm) {
    // Writers of many rows use the fast text form on whole seconds.
    for (const char* text : {"2018-02-01 13:45:07.123456789", "1969-12-31 23:59:59.5", "1677-09-22 00:12:43",
                             "2262-04-11 23:47:16.854775807", "2024-02-29"}) {
        const Timestamp t = ts(text);
        // The floor has to go down for times before 1970: -0.5 s becomes -1 s, printed as
        // 23:59:59. The strftime side receives the unfloored time and drops the fraction by
        // itself, so the two texts agree only if both round the same way.
        EXPECT_EQ(format_timestamp(Timestamp(std::chrono::floor<std::chrono::seconds>(t))),
                  format_timestamp(t, "%Y-%m-%d %H:%M:%S"))
            << text;
    }
}

TEST(FormatDuration, DaysAndTimeOfDay) {
    EXPECT_EQ(format_duration(Duration(1h)), "0 days 01:00:00");
    EXPECT_EQ(format_duration(Duration(24h)), "1 days 00:00:00");
    EXPECT_EQ(format_duration(Duration(0)), "0 days 00:00:00");
    EXPECT_EQ(format_duration(Duration(36h + 30min + 5s)), "1 days 12:30:05");
    EXPECT_EQ(format_duration(Duration(1500ms)), "0 days 00:00:01.500000");
    EXPECT_EQ(format_duration(Duration(1ns)), "0 days 00:00:00.000000001");
    // Only the day count carries the minus sign. The days are floored and the rest is never
    // negative, so -1 h is -1 day plus 23 h, and the plus sign marks that the time of day is
    // added.
    EXPECT_EQ(format_duration(Duration(-1h)), "-1 days +23:00:00");
    EXPECT_EQ(format_duration(std::optional<Duration>{}), "NaT");
}

TEST(FormatDuration, FromFractionalCounts) {
    EXPECT_EQ(to_duration(1.5, 1h), Duration(90min));
    EXPECT_EQ(to_duration(-0.25, 24h), Duration(-6h));
    // One third has no exact double, yet the product must still land on 8 h to the nanosecond.
    EXPECT_EQ(to_duration(1.0 / 3.0, 24h), Duration(8h));
    // NaN and values beyond 64 bits have to be caught before the conversion, since turning such a
    // double into an integer is undefined in C++.
    EXPECT_FALSE(to_duration(std::nan(""), 1h));
    EXPECT_FALSE(to_duration(1e300, 1h));
    EXPECT_FALSE(to_duration(3e6, 1h));  // about 342 years in nanoseconds
}

TEST(CalendarArithmetic, MonthsClampToTheMonthEnd) {
    struct Case {
        const char* start;
        int months;
        const char* out;
    };
    // The month is moved first, then the day is cut to that month's length, and the time of day is
    // kept: 31 March 06:30 less one month would be 31 February and becomes 29 February 06:30.
    // Going back 13 months from January 2020 crosses two year ends to December 2018.
    const Case cases[] = {
        {"2020-01-31", 1, "2020-02-29 00:00:00"},
        {"2019-01-31", 1, "2019-02-28 00:00:00"},
        {"2020-03-31 06:30", -1, "2020-02-29 06:30:00"},
        {"2020-01-15", 12, "2021-01-15 00:00:00"},
        {"2020-01-15", -13, "2018-12-15 00:00:00"},
        {"2018-05-31", 4, "2018-09-30 00:00:00"},
    };
    for (const auto& c : cases) {
        auto t = add_months(ts(c.start), c.months);
        ASSERT_TRUE(t) << c.start;
        EXPECT_EQ(format_timestamp(*t), c.out) << c.start << " + " << c.months;
    }
    // A leap day moved to a common year is clamped in the same way, to 28 February and not 1
    // March.
    EXPECT_EQ(format_timestamp(add_years(ts("2020-02-29"), 1)), "2021-02-28 00:00:00");
    // The result would be 2263-01-01, past the last instant in April 2262, so the optional is
    // empty.
    EXPECT_FALSE(add_months(ts("2262-01-01"), 12));
}

// The range's first day starts before its lowest instant, 1677-09-21
// 00:12:43.145224193: instants of that day still build, split, print and shift.
TEST(CalendarArithmetic, FirstDayOfTheRange) {
    const Timestamp lowest{Duration(std::numeric_limits<int64_t>::min() + 1)};
    struct Case {
        std::optional<Timestamp> t;
        const char* out;
    };
    // Adding zero months is not trivial here: rebuilding the time from midnight of its day would
    // pass through an instant below the range. The last row differs from the second only by its
    // minutes, 00:12 against 00:30, and falls before the limit.
    const Case cases[] = {
        {lowest, "1677-09-21 00:12:43.145224193"},
        {parse_timestamp("1677-09-21 00:30"), "1677-09-21 00:30:00"},
        {make_timestamp(1677, 9, 21, 23, 59, 59), "1677-09-21 23:59:59"},
        {add_months(lowest, 0), "1677-09-21 00:12:43.145224193"},
        {add_months(lowest, 1), "1677-10-21 00:12:43.145224193"},
        {parse_timestamp("1677-09-21 00:12"), "NaT"},  // before the lowest instant
    };
    // Formatting the optional directly turns an unexpected empty result into a readable NaT
    // mismatch instead of a bad dereference.
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t), c.out) << c.out;
    // The smallest count cannot be negated in 64 bits, so the sign cannot be stripped first. It is
    // 106751 days and 23:47:16.854775808 below zero; flooring to -106752 days leaves
    // 00:12:43.145224192.
    EXPECT_EQ(format_duration(Duration::min()), "-106752 days +00:12:43.145224192");
}

TEST(CalendarArithmetic, Floors) {
    // This is a Saturday with a fraction of a second, so every floor below has something to
    // remove.
    const Timestamp t = ts("2018-02-17 13:45:07.5");
    EXPECT_EQ(format_timestamp(floor_day(t)), "2018-02-17 00:00:00");
    EXPECT_EQ(format_timestamp(floor_week(t)), "2018-02-12 00:00:00");  // a Monday
    EXPECT_EQ(format_timestamp(floor_week(ts("2018-02-12"))), "2018-02-12 00:00:00");
    // 1970-01-01 was a Thursday, so weeks counted in blocks of seven days from the epoch would not
    // begin on Monday. The right answer also lies before the epoch.
    EXPECT_EQ(format_timestamp(floor_week(ts("1970-01-01"))), "1969-12-29 00:00:00");
    EXPECT_EQ(format_timestamp(floor_month(t)), "2018-02-01 00:00:00");
    EXPECT_EQ(format_timestamp(floor_year(t)), "2018-01-01 00:00:00");
    EXPECT_EQ(format_timestamp(floor_to(t, 15min)), "2018-02-17 13:45:00");
    // Before 1970 the floor still goes down, not towards zero.
    EXPECT_EQ(format_timestamp(floor_day(ts("1969-12-31 23:00"))), "1969-12-31 00:00:00");
    EXPECT_EQ(format_timestamp(floor_month(ts("1969-12-31 23:00"))), "1969-12-01 00:00:00");
    // At the ends of the range: a day, week, month or year that begins
    // before the range's first time (1677-09-21 00:12:43.145224193, a
    // Tuesday) starts at that time; the last ones begin inside it.
    const Timestamp first(Duration(std::numeric_limits<std::int64_t>::min() + 1));
    const Timestamp last = Timestamp::max();
    struct End {
        Timestamp t;
        // A plain function pointer lets one table drive all four floors, so they need to keep this
        // exact signature.
        Timestamp (*floor)(const Timestamp&);
        const char* out;
    };
    // 26 September 1677 is a Sunday whose Monday, the 20th, is out of range, so it is clamped; the
    // 27th is a Monday itself and is not. At the upper end no clamping is needed, since a floor
    // only moves back into the range.
    const End ends[] = {
        {first, floor_day, "1677-09-21 00:12:43.145224193"},
        {first, floor_week, "1677-09-21 00:12:43.145224193"},
        {ts("1677-09-26 12:00"), floor_week, "1677-09-21 00:12:43.145224193"},
        {ts("1677-09-27 12:00"), floor_week, "1677-09-27 00:00:00"},  // a Monday
        {ts("1677-09-30"), floor_month, "1677-09-21 00:12:43.145224193"},
        {ts("1677-10-02"), floor_month, "1677-10-01 00:00:00"},
        {ts("1677-12-31"), floor_year, "1677-09-21 00:12:43.145224193"},
        {last, floor_day, "2262-04-11 00:00:00"},
        {last, floor_week, "2262-04-07 00:00:00"},
        {last, floor_month, "2262-04-01 00:00:00"},
        {last, floor_year, "2262-01-01 00:00:00"},
    };
    for (const auto& e : ends) EXPECT_EQ(format_timestamp(e.floor(e.t)), e.out) << format_timestamp(e.t);
    // Floors to a free step clamp too: the full hour before 00:12:43 is midnight, which lies below
    // the range. An hour later, 01:10 floors to 01:00 as usual.
    EXPECT_EQ(format_timestamp(floor_to(first, 1h)), "1677-09-21 00:12:43.145224193");
    EXPECT_EQ(format_timestamp(floor_to(ts("1677-09-21 01:10"), 1h)), "1677-09-21 01:00:00");
    EXPECT_EQ(format_timestamp(floor_to(last, 1h)), "2262-04-11 23:00:00");
}

TEST(Frequency, TextsParseToDurations) {
    struct Case {
        const char* text;
        Duration d;
    };
    // A unit without a number counts as one, T and min both mean minutes, and the hour may be
    // written H or h. Days and weeks are fixed spans of 24 h and 7 * 24 h.
    const Case cases[] = {
        {"15T", 15min}, {"1H", 1h},  {"3H", 3h},   {"H", 1h},       {"1D", 24h},
        {"4W", 28 * 24h}, {"30S", 30s}, {"1W", 7 * 24h}, {"10min", 10min}, {"2h", 2h},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_frequency(c.text), c.d) << c.text;
    // Zero is refused as well as malformed text, because a range with such a step would never
    // advance. The last text has a count too large for 64 bits and must throw, not wrap round.
    for (const char* bad : {"0S", "0H", "", "X", "1Y", "-1H", "1 H", "99999999999999999999H"})
        EXPECT_THROW(parse_frequency(bad), ValueError) << bad;
}

TEST(DateRange, EndIsIncluded) {
    const auto r = date_range(ts("2018-02-01"), ts("2018-02-03 23:00"), "1H");
    // From the first midnight to 23:00 on the third day there are 71 steps, and counting both ends
    // gives 72 points. ASSERT is needed because front and back are undefined on an empty vector.
    ASSERT_EQ(r.size(), 72u);
    EXPECT_EQ(format_timestamp(r.front()), "2018-02-01 00:00:00");
    EXPECT_EQ(format_timestamp(r.back()), "2018-02-03 23:00:00");
    // An end off the grid is not reached; a single point when start == end.
    EXPECT_EQ(date_range(ts("2018-02-01"), ts("2018-02-01 01:30"), 1h).size(), 2u);
    EXPECT_EQ(date_range(ts("2018-02-01"), ts("2018-02-01"), 1h).size(), 1u);
    // A start after the end is an ordinary empty result, while a zero step is an error in either
    // form, as a Duration or as text.
    EXPECT_TRUE(date_range(ts("2018-02-02"), ts("2018-02-01"), 1h).empty());
    EXPECT_THROW(date_range(ts("2018-02-01"), ts("2018-02-02"), Duration(0)), ValueError);
    EXPECT_THROW(date_range(ts("2018-02-01"), ts("2018-02-02"), "0H"), ValueError);
}

TEST(NaT, ComparisonsWithMissingAreFalse) {
    // nat is left empty. The operators of std::optional would not do here: they put an empty value
    // before any time and call two empty ones equal, the opposite of what is checked below.
    const std::optional<Timestamp> nat, a = ts("2018-01-01"), b = ts("2018-01-02");
    EXPECT_TRUE(nat_less(a, b));
    EXPECT_FALSE(nat_less(nat, b));
    EXPECT_FALSE(nat_less(a, nat));
    EXPECT_FALSE(nat_equal(nat, nat));
    EXPECT_TRUE(nat_equal(a, a));
}

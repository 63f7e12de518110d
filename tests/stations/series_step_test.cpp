// The step of a series of times, and what each of its times stands for: a
// median spacing of the lengths n calendar months take is n months, and a
// value of such a series stands for the months it was stamped in.
#include "zem/stations/series_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/time.hpp"

namespace zem::stations {
namespace {

// The result is dereferenced without a check, so the arguments must name a date that exists and
// that a timestamp can hold.
Timestamp at(int y, int m, int d, int h = 0) { return *make_timestamp(y, m, d, h); }

// `count` times from `first`, `months` calendar months apart (the day
// clamped to each month's end).
std::vector<Timestamp> monthly(Timestamp first, int months, int count) {
    std::vector<Timestamp> out;
    // Months are counted from the first time, not from the one before, so a clamped day does not
    // carry on: from 31 January 2024 the times are 29 February and then 31 March, where stepping
    // from 29 February would give 29 March.
    for (int k = 0; k < count; ++k) out.push_back(*add_months(first, static_cast<std::int64_t>(k) * months));
    return out;
}

// Times an exact length apart, which drift through the calendar: 30 days from 1 January 2023 give
// 31 January and then 2 March, with none in February.
std::vector<Timestamp> fixed(Timestamp first, Duration step, int count) {
    std::vector<Timestamp> out;
    for (int k = 0; k < count; ++k) out.push_back(first + step * k);
    return out;
}

// Only the series' main step is checked here. Each row gives the times and the one step that
// series_step must find, in months or as a fixed length, and a series of fewer than two times must
// give none.
TEST(SeriesStep, AMedianOfTheLengthsOfCalendarMonthsIsMonths) {
    const Duration D = std::chrono::days(1);
    struct Case {
        std::string name;
        std::vector<Timestamp> times;
        std::optional<SeriesStep> step;  // months, else fixed
    };
    // Several rows share a spacing and differ only in their stamps. 1 February and 1 March 2023
    // lie 28 days apart and make a month, while three times 28 days apart from the same 1 February
    // stay four weeks. Steps of 30 days from 15 January 2023 fall on 14 February, 16 March, 15
    // April and 15 May, one in each month, and make a month; from 1 January they fall on 1 and 31
    // January, and stay 30 days.
    const std::vector<Case> cases = {
        {"no time", {}, std::nullopt},
        {"one time", {at(2024, 1, 1)}, std::nullopt},
        {"hourly", fixed(at(2024, 1, 1), std::chrono::hours(1), 48), SeriesStep::of(std::chrono::hours(1))},
        {"hourly with a day missing: the median", [] {
             // The first day ends at 23:00 and the next value is at 00:00 on 3 January, so one
             // spacing of 25 hours stands among 46 of one hour and leaves the median at an hour.
             auto t = fixed(at(2024, 1, 1), std::chrono::hours(1), 24);
             auto more = fixed(at(2024, 1, 3), std::chrono::hours(1), 24);
             t.insert(t.end(), more.begin(), more.end());
             return t;
         }(), SeriesStep::of(std::chrono::hours(1))},
        {"daily", fixed(at(2024, 1, 1), D, 10), SeriesStep::of(D)},
        {"weekly", fixed(at(2024, 1, 1), 7 * D, 10), SeriesStep::of(7 * D)},
        {"four-weekly, every spacing 28 days: not a month", fixed(at(2024, 1, 1), 28 * D, 13),
         SeriesStep::of(28 * D)},
        {"30-daily over a year, two values in January: 30 days", fixed(at(2023, 1, 1), 30 * D, 12),
         SeriesStep::of(30 * D)},
        {"30-daily from the 15th over five months: a month", fixed(at(2023, 1, 15), 30 * D, 5),
         SeriesStep::of_months(1)},
        {"yearly values, two in one year: 365 days", {at(2023, 1, 1), at(2024, 1, 1), at(2024, 12, 31)},
         SeriesStep::of(365 * D)},
        {"monthly means on the 1st, January to March 2024 (31 and 29 days)", monthly(at(2024, 1, 1), 1, 3),
         SeriesStep::of_months(1)},
        {"monthly means on the 1st, February and March 2023 (28 days, four weeks)", monthly(at(2023, 2, 1), 1, 2),
         SeriesStep::of_months(1)},
        {"four-weekly from 1 February 2023: not each on the 1st", fixed(at(2023, 2, 1), 28 * D, 3),
         SeriesStep::of(28 * D)},
        {"monthly means on the 16th at 12:00 over two years", monthly(at(2023, 1, 16, 12), 1, 24),
         SeriesStep::of_months(1)},
        {"monthly means on the last day", monthly(at(2024, 1, 31), 1, 12), SeriesStep::of_months(1)},
        {"monthly means, one missing: the median", {at(2024, 1, 1), at(2024, 2, 1), at(2024, 4, 1), at(2024, 5, 1)},
         SeriesStep::of_months(1)},
        {"two values two months apart", {at(2024, 2, 1), at(2024, 4, 1)}, SeriesStep::of_months(2)},
        {"seasonal means", monthly(at(2024, 1, 15), 3, 8), SeriesStep::of_months(3)},
        {"yearly values of 2 July (365 and 366 days)", monthly(at(2023, 7, 2), 12, 3), SeriesStep::of_months(12)},
        {"yearly values of a noleap calendar's 1 March", {at(2023, 3, 1), at(2024, 3, 1), at(2025, 3, 1)},
         SeriesStep::of_months(12)},
        {"45 days: no count of months", fixed(at(2024, 1, 1), 45 * D, 5), SeriesStep::of(45 * D)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SeriesSteps> step = series_step(c.times);
        // A failed ASSERT leaves the whole test, so an empty result is not dereferenced below; the
        // rows after it are then not run.
        ASSERT_EQ(step.has_value(), c.step.has_value());
        if (!step) continue;
        // Months and fixed length are both compared, so that a month is told from a fixed step of
        // about the same length, such as 28 or 30 days.
        EXPECT_EQ(step->main().months(), c.step->months());
        EXPECT_EQ(step->main().fixed(), c.step->fixed());
    }
}

// A series that mixes steps: each value stands for the step its nearer
// neighbour shows where the series repeats that spacing (or count of
// months), a stray value for the series' own step. Each row names the
// series' step and the step the values from a time on take (the first
// from the series' start); every value's stretch is checked against it.
TEST(SeriesStep, EachValueStandsForTheStepItsNeighboursShow) {
    const Duration D = std::chrono::days(1), H = std::chrono::hours(1);
    // The stray times are appended and then sorted into place, so that they split the spacings
    // around them as they would in a real series.
    const auto join = [](std::vector<Timestamp> a, const std::vector<Timestamp>& b) {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        return a;
    };
    const SeriesStep month = SeriesStep::of_months(1);
    // A step expected from time t on, until the next entry's time. t is only a bound and need not
    // be a time of the series: 1 January serves for means stamped on the 16th.
    struct From {
        Timestamp t;
        SeriesStep step;
    };
    struct Case {
        std::string name;
        std::vector<Timestamp> times;
        SeriesStep step;
        // Must be ascending for the binary search below, with the first entry no later than the
        // series' first time. A change of step is placed by the nearer neighbour: 00:00 on 2
        // January lies one hour after 23:00 and three before 03:00, so it is still hourly and the
        // three-hourly entry starts at 03:00.
        std::vector<From> values;  // in order of time
    };
    // The main step goes with the bulk of the spacings, the stretches with the neighbours. 24
    // hourly values and 11 monthly ones have 23 spacings of an hour among 34, so the main step is
    // an hour; with 5 hourly values only 4 of 15 are, and it is a month. In both rows the values
    // of 1 January stand for hours and the later ones for months.
    const std::vector<Case> cases = {
        {"monthly means on the 16th and a stray one on 1 February 2024 (spacings 16, 15, 28, 31 days)",
         join(monthly(at(2024, 1, 16), 1, 4), {at(2024, 2, 1)}), month, {{at(2024, 1, 1), month}}},
        {"monthly means on the 1st and a stray one on 20 February 2024",
         join(monthly(at(2024, 1, 1), 1, 6), {at(2024, 2, 20)}), month, {{at(2024, 1, 1), month}}},
        {"24 hourly values of 1 January 2024, then monthly means on the 1st, February to December",
         join(fixed(at(2024, 1, 1), H, 24), monthly(at(2024, 2, 1), 1, 11)), SeriesStep::of(H),
         {{at(2024, 1, 1), SeriesStep::of(H)}, {at(2024, 2, 1), month}}},
        {"5 hourly values of 1 January 2024, then monthly means on the 1st, February to December",
         join(fixed(at(2024, 1, 1), H, 5), monthly(at(2024, 2, 1), 1, 11)), month,
         {{at(2024, 1, 1), SeriesStep::of(H)}, {at(2024, 2, 1), month}}},
        {"monthly means of January to March 2024, then hourly values from 1 April",
         join(monthly(at(2024, 1, 1), 1, 3), fixed(at(2024, 4, 1), H, 48)), SeriesStep::of(H),
         {{at(2024, 1, 1), month}, {at(2024, 4, 1), SeriesStep::of(H)}}},
        {"hourly on 1 January 2024, three-hourly on 2 and 3 January",
         join(fixed(at(2024, 1, 1), H, 24), fixed(at(2024, 1, 2), 3 * H, 16)), SeriesStep::of(H),
         {{at(2024, 1, 1), SeriesStep::of(H)}, {at(2024, 1, 2, 3), SeriesStep::of(3 * H)}}},
        {"three-hourly on 1 and 2 January 2024, hourly on 3 January",
         join(fixed(at(2024, 1, 1), 3 * H, 16), fixed(at(2024, 1, 3), H, 12)), SeriesStep::of(3 * H),
         {{at(2024, 1, 1), SeriesStep::of(3 * H)}, {at(2024, 1, 3), SeriesStep::of(H)}}},
        {"daily at 12:00 from 1 to 10 January 2024 and a lone value a month later: its day",
         join(fixed(at(2024, 1, 1, 12), D, 10), {at(2024, 2, 10, 12)}), SeriesStep::of(D),
         {{at(2024, 1, 1), SeriesStep::of(D)}}},
        {"daily at 12:00 from 1 to 10 January 2024, then 10 February and 10 March: their months",
         join(fixed(at(2024, 1, 1, 12), D, 10), {at(2024, 2, 10, 12), at(2024, 3, 10, 12)}), SeriesStep::of(D),
         {{at(2024, 1, 1), SeriesStep::of(D)}, {at(2024, 2, 1), month}}},
        {"hourly with a stray value at 05:20: its hour",
         join(fixed(at(2024, 1, 1), H, 24), {at(2024, 1, 1, 5) + std::chrono::minutes(20)}), SeriesStep::of(H),
         {{at(2024, 1, 1), SeriesStep::of(H)}}},
        {"monthly means stamped 15 January, 17 February, 14 March, 16 April and 15 May 2024 (spacings 33, 26, 33, "
         "29 days): their months",
         {at(2024, 1, 15), at(2024, 2, 17), at(2024, 3, 14), at(2024, 4, 16), at(2024, 5, 15)}, month,
         {{at(2024, 1, 1), month}}},
        {"30-daily over a year, two values in January: 30 days from each", fixed(at(2023, 1, 1), 30 * D, 12),
         SeriesStep::of(30 * D), {{at(2023, 1, 1), SeriesStep::of(30 * D)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SeriesSteps> steps = series_step(c.times);
        ASSERT_TRUE(steps.has_value());
        EXPECT_EQ(steps->main().months(), c.step.months());
        EXPECT_EQ(steps->main().fixed(), c.step.fixed());
        for (const Timestamp& t : c.times) {
            SCOPED_TRACE(format_timestamp(t));
            // Finds the first entry later than t; the one before it applies, so an entry whose
            // time equals t already counts for t.
            const auto after = std::upper_bound(c.values.begin(), c.values.end(), t,
                                                [](const Timestamp& u, const From& f) { return u < f.t; });
            // No entry at or before t would make std::prev step in front of the vector.
            ASSERT_NE(after, c.values.begin());
            const auto [first, end] = steps->stretch(t);
            // The expected stretch comes from SeriesStep::stretch itself, so this test checks only
            // which step is chosen; the stretch of a single step is checked against written dates
            // in AValueStandsForOneStepOrTheMonthsItWasStampedIn.
            const auto [want_first, want_end] = std::prev(after)->step.stretch(t);
            EXPECT_EQ(format_timestamp(first), format_timestamp(want_first));
            EXPECT_EQ(format_timestamp(end), format_timestamp(want_end));
        }
    }
}

// Times at the ends of the time range (1677-09-21 00:12:43 to 2262-04-11
// 23:47:16, such as fill times decoded to them): pairs further apart than
// a duration holds (292 years) make no step, the months they lie in are
// counted from the range's first time, and the rest of the series steps as
// it would without them.
TEST(SeriesStep, TimesAtTheEndsOfTheRangeStepWithinTheRange) {
    // One count above the lowest 64-bit number of nanoseconds. From here to the last time is 2^64
    // - 2 nanoseconds, twice what a duration holds, so a plain subtraction of the two would
    // overflow.
    const Timestamp first(Duration(std::numeric_limits<std::int64_t>::min() + 1));
    const Timestamp last = Timestamp::max();
    const auto with = [](std::vector<Timestamp> a, std::initializer_list<Timestamp> b) {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        return a;
    };
    struct Stretch {
        Timestamp t;
        // The bounds are written as texts because those at the ends of the range carry
        // nanoseconds, which at() cannot give.
        const char* first;
        const char* end;
    };
    struct Case {
        std::string name;
        std::vector<Timestamp> times;
        std::optional<std::int64_t> months;  // the series' step in months; none: no step
        std::vector<Stretch> stretches;
    };
    // From the lowest count to 1970 is 2^63 nanoseconds, one more than a duration holds, so even
    // that pair gives no step. Where a month or year reaches past the range, its stretch is cut
    // there: September 1677 starts at the range's first time instead of the 1st, and April 2262
    // ends at the last time instead of 1 May.
    const std::vector<Case> cases = {
        {"the range's first and last times alone: no pair a duration holds", {first, last}, std::nullopt, {}},
        {"the lowest count and 1970", {Timestamp::min(), at(1970, 1, 1)}, std::nullopt, {}},
        {"monthly means on the 16th from October 1677 and the range's first time",
         with(monthly(at(1677, 10, 16), 1, 6), {first}), 1,
         {{first, "1677-09-21 00:12:43.145224193", "1677-10-01 00:00:00"},
          {at(1677, 10, 16), "1677-10-01 00:00:00", "1677-11-01 00:00:00"}}},
        {"monthly means on the 16th to March 2262, the range's last time and its first",
         with(monthly(at(2261, 10, 16), 1, 6), {first, last}), 1,
         {{last, "2262-04-01 00:00:00", "2262-04-11 23:47:16.854775807"},
          {at(2262, 3, 16), "2262-03-01 00:00:00", "2262-04-01 00:00:00"}}},
        {"yearly means of 2 July from 1678 and the range's first time", with(monthly(at(1678, 7, 2), 12, 4), {first}),
         12, {{first, "1677-09-21 00:12:43.145224193", "1678-01-01 00:00:00"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SeriesSteps> steps = series_step(c.times);
        ASSERT_EQ(steps.has_value(), c.months.has_value());
        if (!steps) continue;
        // The two checks above leave only rows that expect a step, so c.months holds a number
        // here.
        EXPECT_EQ(steps->main().months(), *c.months);
        for (const Stretch& s : c.stretches) {
            const auto [from, to] = steps->stretch(s.t);
            EXPECT_EQ(format_timestamp(from), s.first) << format_timestamp(s.t);
            EXPECT_EQ(format_timestamp(to), s.end) << format_timestamp(s.t);
        }
    }
}

// The stretch of a single step, without a series: where it begins and ends for a value stamped at
// t, and the least time the step can take.
TEST(SeriesStep, AValueStandsForOneStepOrTheMonthsItWasStampedIn) {
    const Duration D = std::chrono::days(1);
    struct Case {
        std::string name;
        SeriesStep step;
        Timestamp t, first, end;
        // A property of the step alone, whatever t is: a month has 28 days here even for February
        // 2024, which has 29, and a week stays 7 days where its stretch is cut at the end of time.
        Duration least;
    };
    // Fixed steps that divide a day are laid from midnight, so 04:30 with three hours gives 03:00
    // to 06:00. Seven hours or a week start at the stamp itself: 05:00 gives 05:00 to 12:00. Steps
    // of months begin on the 1st of a month: two months stamped 1 December 2023 end on 1 February
    // 2024, and twelve months stamped 2 July 2024 are the calendar year 2024.
    const std::vector<Case> cases = {
        {"an hour", SeriesStep::of(std::chrono::hours(1)), at(2024, 1, 1, 5), at(2024, 1, 1, 5), at(2024, 1, 1, 6),
         std::chrono::hours(1)},
        {"an hour, stamped at 00:30", SeriesStep::of(std::chrono::hours(1)), at(2024, 1, 1) + std::chrono::minutes(30),
         at(2024, 1, 1), at(2024, 1, 1, 1), std::chrono::hours(1)},
        {"three hours, stamped at 04:30", SeriesStep::of(std::chrono::hours(3)),
         at(2024, 1, 1, 4) + std::chrono::minutes(30), at(2024, 1, 1, 3), at(2024, 1, 1, 6), std::chrono::hours(3)},
        {"a day, stamped at 12:00", SeriesStep::of(D), at(2024, 1, 1, 12), at(2024, 1, 1), at(2024, 1, 2), D},
        {"seven hours (no divisor of a day), from its time", SeriesStep::of(std::chrono::hours(7)), at(2024, 1, 1, 5),
         at(2024, 1, 1, 5), at(2024, 1, 1, 12), std::chrono::hours(7)},
        {"a week, stamped Wednesday 12:00, from its time", SeriesStep::of(7 * D), at(2024, 1, 3, 12), at(2024, 1, 3, 12),
         at(2024, 1, 10, 12), 7 * D},
        {"a month, stamped the 16th at 12:00", SeriesStep::of_months(1), at(2024, 2, 16, 12), at(2024, 2, 1), at(2024, 3, 1),
         28 * D},
        {"a month, stamped its last day", SeriesStep::of_months(1), at(2024, 3, 31, 23), at(2024, 3, 1), at(2024, 4, 1),
         28 * D},
        {"two months from December", SeriesStep::of_months(2), at(2023, 12, 1), at(2023, 12, 1), at(2024, 2, 1), 59 * D},
        {"a year, stamped 2 July", SeriesStep::of_months(12), at(2024, 7, 2), at(2024, 1, 1), at(2025, 1, 1), 365 * D},
        {"a step at the end of time", SeriesStep::of(7 * D), Timestamp::max() - std::chrono::hours(1),
         Timestamp::max() - std::chrono::hours(1), Timestamp::max(), 7 * D},
        {"a day at the end of time", SeriesStep::of(D), Timestamp::max() - std::chrono::hours(1),
         floor_day(Timestamp::max()), Timestamp::max(), D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [first, end] = c.step.stretch(c.t);
        EXPECT_EQ(format_timestamp(first), format_timestamp(c.first));
        EXPECT_EQ(format_timestamp(end), format_timestamp(c.end));
        EXPECT_EQ(c.step.least(), c.least);
    }
}

// The least time a step of months takes: the fewest days that many
// consecutive months have anywhere in the calendar's 400-year cycle (the
// 28 days of February, February and March of a common year, ten years
// from March 2097 over the common year 2100 with one leap day, 2104), the
// same for the steps worked out once (up to ten years) and past them.
TEST(SeriesStep, TheLeastTimeOfMonthsIsTheirFewestDaysInTheCalendar) {
    const Duration D = std::chrono::days(1);
    // Worked from the calendar: 13 months from one February through the next, both in common
    // years, are 365 + 28 = 393 days. 48 months are 1460 days only across a common century year,
    // since other spans of four years hold a leap day. 1200 months are 100 * 365 days and 24 leap
    // days. 120 and 121 lie on either side of the ten-year limit, and differ by a February of 28
    // days.
    const std::vector<std::pair<std::int64_t, Duration>> cases = {
        {1, 28 * D},     {2, 59 * D},     {3, 89 * D},      {11, 334 * D},    {12, 365 * D},
        {13, 393 * D},   {48, 1460 * D},  {120, 3651 * D},  {121, 3679 * D},  {1200, 36524 * D},
    };
    for (const auto& [months, least] : cases) {
        SCOPED_TRACE(months);
        EXPECT_EQ(SeriesStep::of_months(months).least(), least);
        // Asked again, the same.
        EXPECT_EQ(SeriesStep::of_months(months).least(), least);
    }
}

}  // namespace
}  // namespace zem::stations

// The time steps of a source and the days inside the period they leave
// without data.
#include "zem/evaluation/times_found.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zem::driver::detail {
namespace {

// Every time in both case tables is built here, in 2024, a leap year, which is why 29 February can
// appear among them. The result of make_timestamp is dereferenced without a check, so the
// arguments must name a real date and hour.
Timestamp at(int m, int d, int h = 0) { return *make_timestamp(2024, m, d, h); }

// Every `step_hours` from `from` up to (not including) `to`.
std::vector<Timestamp> steps(Timestamp from, Timestamp to, int step_hours) {
    std::vector<Timestamp> out;
    // The end is left out, so two calls that meet at the same time share no step, and a range with
    // `from` at or after `to` gives an empty list. The step must be positive or the loop would not
    // end. From 1 January 12:00 to 4 January 00:00 by 24 hours gives noon of the 1st, 2nd and 3rd.
    for (Timestamp t = from; t < to; t += std::chrono::hours(step_hours)) out.push_back(t);
    return out;
}

// Writes the gaps as one line, so that a case can state its whole expected result as a string and
// a failure prints both sides readably. No gaps give an empty string.
std::string text(const std::vector<TimesFound::Gap>& gaps) {
    std::string out;
    for (const auto& g : gaps) {
        // The separator goes before every gap but the first, told by `out` still being empty. The
        // year is left out, as all times here lie in 2024.
        out += (out.empty() ? "" : ", ") + format_timestamp(g.first_missing, "%m-%d %H:%M") + " to " +
               format_timestamp(g.last_missing, "%m-%d %H:%M") + " " +
               std::to_string(std::chrono::duration_cast<std::chrono::hours>(g.length).count()) + "h";
    }
    return out;
}

// The threshold is met from both sides: hourly steps that stop at 4 January 23:00 and resume at 5
// January 23:00 lack 23 hours and report nothing, while a 6-hourly series without 5 January lacks
// 24 and is reported.
TEST(TimesFound, GapsOfADayOrMoreInsideThePeriod) {
    const struct {
        const char* what;
        // Each inner list goes to its own add() call, in the order written; an empty outer list
        // asks for gaps with nothing added.
        std::vector<std::vector<Timestamp>> datasets;  // added one by one
        // `to` is exclusive: a period that ends at 15 January 00:00 has its last missing hour at
        // 14 January 23:00.
        Timestamp from, to;
        // The length runs to the end of the last missing step, not to its start: 01-10 00:00 to
        // 01-12 23:00 lie 71 hours apart but count 72h. For months it sums their days, so April
        // and May give 30 + 31 days, 1464h.
        const char* gaps;
    } cases[] = {
        {"hourly, three days missing", {steps(at(1, 1), at(1, 10), 1), steps(at(1, 13), at(2, 1), 1)}, at(1, 1),
         at(2, 1), "01-10 00:00 to 01-12 23:00 72h"},
        {"6-hourly, added in any order, repeats", {steps(at(1, 13), at(2, 1), 6), steps(at(1, 1), at(1, 14), 6)},
         at(1, 1), at(2, 1), ""},
        {"6-hourly, one day missing", {steps(at(1, 1), at(1, 5), 6), steps(at(1, 6), at(2, 1), 6)}, at(1, 1),
         at(2, 1), "01-05 00:00 to 01-05 18:00 24h"},
        {"daily at 12:00, a day missing", {steps(at(1, 1, 12), at(1, 4), 24), steps(at(1, 5, 12), at(1, 10), 24)},
         at(1, 1), at(1, 10), "01-04 12:00 to 01-04 12:00 24h"},
        {"hourly, 23 hours missing", {steps(at(1, 1), at(1, 5), 1), steps(at(1, 5, 23), at(2, 1), 1)}, at(1, 1),
         at(2, 1), ""},
        {"daily, two stretches", {steps(at(1, 1), at(1, 4), 24), steps(at(1, 5), at(1, 20), 24),
                                   steps(at(1, 23), at(2, 1), 24)},
         at(1, 1), at(2, 1), "01-04 00:00 to 01-04 00:00 24h, 01-20 00:00 to 01-22 00:00 72h"},
        {"cut to the period", {steps(at(1, 1), at(1, 10), 1), steps(at(1, 20), at(2, 1), 1)}, at(1, 12),
         at(1, 15), "01-12 00:00 to 01-14 23:00 72h"},
        {"less than a day left in the period", {steps(at(1, 1), at(1, 10), 1), steps(at(1, 20), at(2, 1), 1)},
         at(1, 19, 6), at(1, 25), ""},
        {"nothing before the first or after the last step", {steps(at(1, 10), at(1, 20), 1)}, at(1, 1), at(2, 1),
         ""},
        {"monthly means", {{at(1, 1), at(2, 1), at(3, 1), at(4, 1), at(5, 1)}}, at(1, 1), at(6, 1), ""},
        {"monthly means, April missing", {{at(1, 1), at(2, 1), at(3, 1), at(5, 1), at(6, 1), at(7, 1)}},
         at(1, 1), at(8, 1), "04-01 00:00 to 04-01 00:00 720h"},
        // Monthly means step one calendar month whatever its days: nothing
        // lies between months of 29, 30 and 31 days, and a missing month is
        // missing from its first day to its last.
        {"monthly means on the 1st, January to March (31 and 29 days)", {{at(1, 1), at(2, 1), at(3, 1)}}, at(1, 1),
         at(4, 1), ""},
        {"monthly means on the 1st, April to December (30 and 31 days)",
         {{at(4, 1), at(5, 1), at(6, 1), at(7, 1), at(8, 1), at(9, 1), at(10, 1), at(11, 1), at(12, 1)}}, at(4, 1),
         at(12, 31), ""},
        {"monthly means on the 16th, March missing", {{at(1, 16), at(2, 16), at(4, 16), at(5, 16), at(6, 16)}},
         at(1, 1), at(7, 1), "03-01 00:00 to 03-01 00:00 744h"},
        {"monthly means, April and May missing", {{at(1, 1), at(2, 1), at(3, 1), at(6, 1), at(7, 1)}}, at(1, 1),
         at(8, 1), "04-01 00:00 to 05-01 00:00 1464h"},
        {"monthly means, April and May missing, cut to the period",
         {{at(1, 1), at(2, 1), at(3, 1), at(6, 1), at(7, 1)}}, at(1, 1), at(4, 15), "04-01 00:00 to 04-01 00:00 336h"},
        {"monthly means on the last day, March missing", {{at(1, 31), at(2, 29), at(4, 30), at(5, 31)}}, at(1, 1),
         at(6, 1), "03-01 00:00 to 03-01 00:00 744h"},
        // Each value stands for the step its neighbours show: a stray value
        // in a month leaves the series monthly (it stepped 16 days, the
        // lower middle of 15, 16, 28 and 31 days), and monthly means after
        // hourly values stand for their months.
        {"monthly means on the 16th and a stray one on 1 February",
         {{at(1, 16), at(2, 1), at(2, 16), at(3, 16), at(4, 16)}}, at(1, 1), at(5, 1), ""},
        {"hourly on 1 January, then monthly means of February to April",
         {steps(at(1, 1), at(1, 2), 1), {at(2, 1), at(3, 1), at(4, 1)}}, at(1, 1), at(5, 1),
         "01-02 00:00 to 01-31 23:00 720h"},
        {"one step", {{at(1, 1)}}, at(1, 1), at(2, 1), ""},
        {"no step", {}, at(1, 1), at(2, 1), ""},
    };
    for (const auto& c : cases) {
        // A new object for each case, since add() accumulates and steps of an earlier case would
        // fill gaps of this one.
        TimesFound found;
        for (const auto& ds : c.datasets) found.add(ds);
        EXPECT_EQ(text(found.gaps_within(c.from, c.to)), c.gaps) << c.what;
    }
}

// A day is covered where a step lies in it, or, for monthly means, where it
// lies in a month one of them stands for, whatever day it is stamped on.
TEST(TimesFound, ADayIsCoveredByAStepOnItOrTheMonthlyMeanOfItsMonth) {
    const Duration day = std::chrono::days(1);
    const struct {
        const char* what;
        std::vector<Timestamp> times;
        // Midnight at the start of the day asked about; the check adds 24 hours to it.
        Timestamp day;
        bool covered;
    } cases[] = {
        {"hourly, a day with steps", steps(at(1, 1), at(1, 5), 1), at(1, 3), true},
        {"hourly, a day without", steps(at(1, 1), at(1, 5), 1), at(1, 6), false},
        {"daily at 12:00, the day after the last", steps(at(1, 1, 12), at(1, 5), 24), at(1, 5), false},
        {"monthly on the 16th, a day of January", {at(1, 16), at(2, 16), at(4, 16)}, at(1, 3), true},
        {"monthly on the 16th, the last day of February", {at(1, 16), at(2, 16), at(4, 16)}, at(2, 29), true},
        {"monthly on the 16th, a day of the missing March", {at(1, 16), at(2, 16), at(4, 16)}, at(3, 5), false},
        {"monthly on the 16th, a day of May past the last", {at(1, 16), at(2, 16), at(4, 16)}, at(5, 2), false},
        {"monthly on the last day, the first of its month", {at(1, 31), at(2, 29), at(3, 31)}, at(3, 1), true},
        {"monthly on the 16th and a stray value on 1 February, a day of March",
         {at(1, 16), at(2, 1), at(2, 16), at(3, 16), at(4, 16)}, at(3, 5), true},
        {"hourly on 1 January, then monthly means from February: a day of February",
         [] {
             // Built in place because a case here holds one list: 24 hourly values, then three
             // monthly ones. Most intervals are one hour, yet 10 February, with no value on it,
             // has to count as covered by the mean of 1 February.
             auto t = steps(at(1, 1), at(1, 2), 1);
             for (int m : {2, 3, 4}) t.push_back(at(m, 1));
             return t;
         }(),
         at(2, 10), true},
        {"hourly on 1 January, then monthly means from February: a day of January",
         [] {
             // The same series as above, asked about 10 January: the hourly values end on the 1st
             // and don't stand for their month, so the day is not covered.
             auto t = steps(at(1, 1), at(1, 2), 1);
             for (int m : {2, 3, 4}) t.push_back(at(m, 1));
             return t;
         }(),
         at(1, 10), false},
    };
    for (const auto& c : cases) {
        TimesFound found;
        found.add(c.times);
        // The step passed in is the one `found` works out from the same values, so the case also
        // depends on step() coping with mixed series.
        EXPECT_EQ(found.covers(c.day, c.day + day, found.step()), c.covered) << c.what;
    }
}

TEST(TimesFound, FirstAndLastOfTheDistinctSteps) {
    TimesFound found;
    // Before any add() both ends are unset, which differs from holding some default time.
    EXPECT_FALSE(found.first());
    EXPECT_FALSE(found.last());
    // Out of order and with 5 January twice, so neither the order of the input nor a repeat may
    // show in the results.
    found.add(std::vector<Timestamp>{at(1, 5), at(1, 3), at(1, 5)});
    // 4 January falls between steps already added and 9 January extends the end, so the second
    // call has to merge with the first.
    found.add(std::vector<Timestamp>{at(1, 4), at(1, 9)});
    EXPECT_EQ(found.first(), at(1, 3));
    EXPECT_EQ(found.last(), at(1, 9));
    // Five values were added, but only the 3rd, 4th, 5th and 9th are distinct.
    EXPECT_EQ(found.size(), 4u);
}

}  // namespace
}  // namespace zem::driver::detail

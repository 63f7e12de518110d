/*
 * Checks apply_time_averaging, which takes a table, the name of an averaging, the value column and
 * a debug flag. Calendar names such as "daily" give one row per period, "mean" gives the overall
 * mean on each input row, and other names return the rows unaveraged with the time column moved to
 * the front. The tests build small tables in memory and compare columns, times and values, then
 * look at the log lines that frame a call and at the errors that reach the caller.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/stations/averaging.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "log_checks.hpp"

using namespace zem;
using zem::averaging::apply_time_averaging;

namespace {

using Times = std::vector<std::optional<Timestamp>>;
using TextCells = std::vector<std::optional<std::string>>;

std::optional<Timestamp> at(int y, int m, int d, int h = 0) { return make_timestamp(y, m, d, h); }

// Equal element by element, NaN equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    // The size check comes first because the loop indexes both vectors by the length of `got`. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN compares unequal even to itself, so EXPECT_DOUBLE_EQ would fail on rows where a
        // missing value is expected.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "row " << i;
        } else {
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "row " << i;
        }
    }
}

// Two stations, each with values at two times.
Table two_stations() {
    // On 1 January A has 10 and B has 20; on 2 January A is missing and B has 40. The text and
    // integer columns show what becomes of columns other than the one averaged.
    return Table{{"site_id", Column(TextCells{"A", "B", "A", "B"})},
                 {"time", Column(Times{at(2024, 1, 1, 6), at(2024, 1, 1, 6), at(2024, 1, 2, 6), at(2024, 1, 2, 6)})},
                 {"o3", Column(std::vector<double>{10, 20, kNaN, 40})},
                 {"n_valid", Column(std::vector<std::int64_t>{1, 2, 3, 4})}};
}

class Averaging : public zem_test::LogCheckedTest {};

}  // namespace

TEST_F(Averaging, PeriodsPoolStationsAndLabelThePeriodEnd) {
    // Labels are the last day of the period at 00:00, so a value may be later than its label: 31
    // January 18:00 counts under 31 January. February then holds 3 and 5, giving 4. A period
    // without rows between the first and the last still gets a row, with NaN, as 2 January does in
    // the first case.
    const struct {
        std::string name;
        std::string time_avg;
        Times times;
        std::vector<double> values;
        Times want_times;
        std::vector<double> want;
    } cases[] = {
        {"days between are kept", "daily", {at(2024, 1, 1, 6), at(2024, 1, 3, 23)}, {1, 3},
         {at(2024, 1, 1), at(2024, 1, 2), at(2024, 1, 3)}, {1, kNaN, 3}},
        {"last evening of a month", "monthly", {at(2024, 1, 31, 18), at(2024, 2, 1), at(2024, 2, 29, 12)}, {1, 3, 5},
         {at(2024, 1, 31), at(2024, 2, 29)}, {1, 4}},
        // 7 January 2024 is a Sunday.
        {"Sunday night ends its week", "weekly", {at(2024, 1, 1), at(2024, 1, 7, 23), at(2024, 1, 8)}, {2, 4, 9},
         {at(2024, 1, 7), at(2024, 1, 14)}, {3, 9}},
        {"years", "annual", {at(2023, 12, 31, 23), at(2025, 1, 1)}, {1, 5},
         {at(2023, 12, 31), at(2024, 12, 31), at(2025, 12, 31)}, {1, kNaN, 5}},
        {"missing values skipped", "daily", {at(2024, 1, 1), at(2024, 1, 1, 12)}, {kNaN, 7}, {at(2024, 1, 1)}, {7}},
        {"no rows", "daily", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The time column is put second here, so finding it first in the result shows that the
        // order is set by the function.
        const Table df{{"o3", Column(c.values)}, {"time", Column(c.times)}};
        const Table got = apply_time_averaging(df, c.time_avg, "o3", false);
        EXPECT_EQ(got.columns(), (std::vector<std::string>{"time", "o3"}));
        EXPECT_EQ(got.times("time"), c.want_times);
        expect_same(got.floats("o3"), c.want);
    }
}

TEST_F(Averaging, DailyMeansOverAllStationsLeaveTextColumnsOut) {
    const Table df = two_stations();
    const Table before = df;
    const Table got = apply_time_averaging(df, "daily", "o3", false);
    EXPECT_EQ(got.columns(), (std::vector<std::string>{"time", "o3", "n_valid"}));
    EXPECT_EQ(got.times("time"), (Times{at(2024, 1, 1), at(2024, 1, 2)}));
    // The 15 is (10 + 20) / 2 across both stations. On 2 January the missing value is left out of
    // the count as well, so the mean is 40 and not 20.
    expect_same(got.floats("o3"), {15, 40});
    // Other numeric columns are averaged too, and integers become floats: (1 + 2) / 2 = 1.5 and (3
    // + 4) / 2 = 3.5.
    expect_same(got.floats("n_valid"), {1.5, 3.5});
    // The caller's table must come through unchanged.
    EXPECT_EQ(df, before);
}

TEST_F(Averaging, MeanRepeatsTheOverallMeanOnEveryRow) {
    Table got = apply_time_averaging(two_stations(), "mean", "o3", false);
    // Unlike the calendar periods, "mean" drops the other numeric columns and keeps one row per
    // input row.
    EXPECT_EQ(got.columns(), (std::vector<std::string>{"time", "o3"}));
    EXPECT_EQ(got.times("time"), two_stations().times("time"));
    // (10 + 20 + 40) / 3: the missing value is not counted, yet its row receives the mean as well.
    expect_same(got.floats("o3"), {70.0 / 3, 70.0 / 3, 70.0 / 3, 70.0 / 3});

    Table all_missing = two_stations();
    all_missing.set("o3", Column(std::vector<double>(4, kNaN)));
    expect_same(apply_time_averaging(all_missing, "mean", "o3", false).floats("o3"), {kNaN, kNaN, kNaN, kNaN});

    // Times of any type are kept as they are.
    const Table texts{{"time", Column(TextCells{"2024-01-01", "2024-01-02"})}, {"o3", Column(std::vector<std::int64_t>{1, 2})}};
    got = apply_time_averaging(texts, "mean", "o3", false);
    EXPECT_EQ(got.strings("time"), texts.strings("time"));
    expect_same(got.floats("o3"), {1.5, 1.5});

    // Taking no rows keeps the columns, so this is an empty table that still has its names and
    // types.
    const Table empty = two_stations().take(std::vector<std::size_t>{});
    got = apply_time_averaging(empty, "mean", "o3", false);
    EXPECT_EQ(got.columns(), (std::vector<std::string>{"time", "o3"}));
    EXPECT_EQ(got.num_rows(), 0u);
}

TEST_F(Averaging, OtherNamesKeepTheTableWithTimeFirst) {
    // Names are matched by exact case: "Daily" and "MEAN" are not averagings and fall through like
    // "raw" and the empty name.
    for (const std::string name : {"raw", "Daily", "MEAN", ""}) {
        SCOPED_TRACE(name);
        const Table got = apply_time_averaging(two_stations(), name, "o3", false);
        // Just the column order changes; the rows, the text column and the missing value stay.
        EXPECT_EQ(got, two_stations().select({"time", "site_id", "o3", "n_valid"}));
    }
    const Table empty = two_stations().take(std::vector<std::size_t>{});
    const Table got = apply_time_averaging(empty, "raw", "o3", false);
    EXPECT_EQ(got.columns(), (std::vector<std::string>{"time", "site_id", "o3", "n_valid"}));
    EXPECT_EQ(got.num_rows(), 0u);
}

TEST_F(Averaging, FramingIsLoggedWhateverTheDebugFlag) {
    // The debug flag is false here, and both framing lines are still expected.
    apply_time_averaging(two_stations(), "raw", "o3", false);
    EXPECT_EQ(logs->messages(),
              (std::vector<std::string>{"Start: ************************ apply_time_averaging ************************",
                                        "End:   ************************ apply_time_averaging ************************"}));
}

TEST_F(Averaging, FailuresReachTheCallerWithoutTheEndLine) {
    const Table no_time = two_stations().drop({"time"});
    // Even "raw" needs the time column, since it has to move it to the front.
    for (const std::string name : {"raw", "daily", "mean"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(apply_time_averaging(no_time, name, "o3", false), KeyError);
    }
    // Times read back from a CSV file are text.
    const Table text_times{{"time", Column(TextCells{"2024-01-01 00:00:00"})}, {"o3", Column(std::vector<double>{1})}};
    // Calendar periods need real timestamps, whereas "mean" accepts text times because it just
    // copies them.
    EXPECT_THROW(apply_time_averaging(text_times, "monthly", "o3", false), TypeError);
    EXPECT_THROW(apply_time_averaging(two_stations(), "mean", "no2", false), KeyError);
    // Naming "time" as the value column counts as a missing column (KeyError), while a text column
    // that exists is a wrong type (TypeError).
    EXPECT_THROW(apply_time_averaging(two_stations(), "mean", "time", false), KeyError);
    EXPECT_THROW(apply_time_averaging(two_stations(), "mean", "site_id", false), TypeError);
    // The end line is logged on success alone, so none may appear after these calls. rfind with
    // position 0 tests for a prefix.
    for (const auto& m : logs->messages()) EXPECT_EQ(m.rfind("End:", 0), std::string::npos) << m;
}

/*
 * Checks the skill statistics against small tables whose results can be worked out by hand:
 * collocated pairs, observation rows, regional pooling, shifted correlations and the one-row
 * statistics file. The table tests build columns named O3_obs and O3_ plus an experiment name, run
 * them through a wrapper or a regional function, and read cells back as numbers or texts. Tests on
 * the log fixture also compare messages, and clear the log between steps so that a check sees only
 * the lines of its own calls. The file tests write into a scratch folder that is emptied first,
 * and capture standard output around the calls that print.
 */
#include "zem/stats/skill_stats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"

using namespace zem;
using namespace zem::skill_stats;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Serves both as the missing value in input columns and as the "no number" result of num. NaN is
// unequal to itself, so checks for it go through std::isnan or is_missing, not EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Timestamp ts(const char* text) { return parse_timestamp(text).value(); }

// Hourly times from 2020-01-01 00:00, `n` of them, starting `offset` hours in.
Column hours(std::size_t n, int offset = 0) {
    // hours(4, 10) gives 10:00 to 13:00 on 2020-01-01, and hours(2, 100) gives 04:00 and 05:00 on
    // 2020-01-05. The offset lets stations hold times that do not overlap.
    std::vector<Timestamp> t;
    for (std::size_t i = 0; i < n; ++i)
        t.push_back(ts("2020-01-01") + std::chrono::hours(offset + static_cast<int>(i)));
    return Column(t);
}

// The seven keys fill the metadata columns of the result. A key left out gives a missing cell in
// the plain table, but removes the column from a table with an observation row.
Value full_metadata() {
    return Value{{"SID", "ST1"}, {"NAME", "Station 1"},   {"LAT", 45.5},          {"LON", 7.25},
                 {"ELE", 120},   {"SDATE", "2020-01-01"}, {"EDATE", "2020-01-31"}};
}

// Gives the plain table: one row for each listed experiment that has a column in df, in the order
// of the list, and no observation row.
Table stats(const Table& df, const std::vector<std::string>& experiments, Value metadata = full_metadata(),
            bool debug = false) {
    return compute_statistics_from_collocated_df({.df = df,
                                                  .station_metadata = std::move(metadata),
                                                  .variable = "O3",
                                                  .experiments = experiments,
                                                  .tavg = "daily",
                                                  .debug = debug});
}

// Takes the same arguments as stats, but the result can begin with an "obs" row and hold
// "obs_paired_" rows. When df has no observation at all, it equals the result of stats.
Table stats_with_obs(const Table& df, const std::vector<std::string>& experiments, Value metadata = full_metadata(),
                     bool debug = false) {
    return compute_statistics_from_collocated_df_with_obs_entry({.df = df,
                                                                 .station_metadata = std::move(metadata),
                                                                 .variable = "O3",
                                                                 .experiments = experiments,
                                                                 .tavg = "daily",
                                                                 .debug = debug});
}

// The number in a cell (int64 or float64 columns), NaN for a missing cell.
double num(const Table& t, const char* column, std::size_t row) {
    const Column& c = t[column];
    // Must come before the typed read: an int64 column has no NaN of its own, so a missing cell
    // there could not be told from a number.
    if (c.is_missing(row)) return nan;
    // Any dtype other than int64 is read through floats(), so text columns such as SID "ST1" have
    // to go through text instead.
    return c.dtype() == DType::int64 ? static_cast<double>(c.ints()[row]) : c.floats()[row];
}

std::string text(const Table& t, const char* column, std::size_t row) { return t[column].text(row); }

// Column order of the plain table when its first row has all statistics. Count stands at index 12,
// a position that FirstRowDecidesTheColumnOrder uses directly, so a change here must be carried
// over there.
const std::vector<std::string> kFullOrder = {
    "Experiment", "R",     "R2",  "RMSE", "MB",  "Bias", "STD_dev", "Mean",     "Min",   "Max",   "Average",
    "Median",     "Count", "SID", "NAME", "LAT", "LON",  "ELE",     "Variable", "SDATE", "EDATE", "plAVG"};

// ---- statistics of a collocated table -----------------------------------

// The statistics whose log lines are checked.
class SkillStatsLog : public zem_test::LogCheckedTest {};

TEST(SkillStats, WorkedExampleGivesTheFullRow) {
    const Table df{
        {"time", hours(3)}, {"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp1", std::vector<double>{2, 3, 5}}};
    const Table t = stats(df, {"exp1"});
    // Stops the test on a wrong row count, since the reads below index row 0.
    ASSERT_EQ(t.num_rows(), 1u);
    EXPECT_EQ(t.columns(), kFullOrder);
    EXPECT_EQ(text(t, "Experiment", 0), "exp1");
    // The differences model minus observation are 1, 1 and 2. So MB = 4 / 3, RMSE = sqrt((1 + 1 +
    // 4) / 3) = 1.41421, and STD_dev is the spread of the differences, sqrt(2 - 16 / 9) = 0.47140,
    // not that of the model values. Bias is MB with the sign turned.
    const std::vector<std::pair<const char*, double>> expected = {
        {"R", 0.98198},     {"R2", 0.96429},      {"RMSE", 1.41421}, {"MB", 1.33333},
        {"Bias", -1.33333}, {"STD_dev", 0.47140}, {"Mean", 3.33333}, {"Min", 2},
        {"Max", 5},         {"Average", 3.33333}, {"Median", 3},     {"Count", 3}};
    // The expected numbers are rounded to five decimals, so the tolerance is half a unit of the
    // fifth. The streamed name tells which statistic failed.
    for (const auto& [name, value] : expected) EXPECT_NEAR(num(t, name, 0), value, 5e-6) << name;
    EXPECT_EQ(t["Count"].dtype(), DType::int64);
    // Metadata, variable and label are copied unchanged.
    EXPECT_EQ(text(t, "SID", 0), "ST1");
    EXPECT_EQ(num(t, "LAT", 0), 45.5);
    EXPECT_EQ(num(t, "ELE", 0), 120);
    EXPECT_EQ(text(t, "SDATE", 0), "2020-01-01");
    EXPECT_EQ(text(t, "Variable", 0), "O3");
    EXPECT_EQ(text(t, "plAVG", 0), "daily");
}

TEST(SkillStats, FirstRowDecidesTheColumnOrder) {
    // exp_two has 2 pairs (count-only), exp_full 3.
    const Table df{{"time", hours(3)},
                   {"O3_obs", std::vector<double>{1, 2, 3}},
                   {"O3_full", std::vector<double>{2, 3, 5}},
                   {"O3_two", std::vector<double>{2, nan, 4}}};

    // The NaN in O3_two drops the middle pair. Two pairs are too few for statistics, so that row
    // carries only its Count.
    const Table count_first = stats(df, {"two", "full"});
    std::vector<std::string> count_order = kFullOrder;
    // Count moves from index 12 to index 1, right behind Experiment, while the other columns keep
    // their order. The erase has to come first, because the insert would push Count to index 13.
    count_order.erase(count_order.begin() + 12);
    count_order.insert(count_order.begin() + 1, "Count");
    EXPECT_EQ(count_first.columns(), count_order);
    EXPECT_EQ(num(count_first, "Count", 0), 2);
    for (const char* name : {"R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max", "Average", "Median"}) {
        // The plain table keeps a column for each statistic, so a count-only row shows missing
        // cells there and does not lack the columns.
        EXPECT_TRUE(std::isnan(num(count_first, name, 0))) << name;
    }
    EXPECT_NEAR(num(count_first, "R", 1), 0.98198, 5e-6);

    // With the full row first, the later count-only row no longer influences the order.
    const Table full_first = stats(df, {"full", "two"});
    EXPECT_EQ(full_first.columns(), kFullOrder);
    EXPECT_EQ(full_first.columns()[12], "Count");
    EXPECT_THAT(full_first.strings("Experiment"), ElementsAre("full", "two"));
}

TEST(SkillStats, PairsNeedTimeObservationAndModelValue) {
    std::vector<std::optional<Timestamp>> time{ts("2020-01-01"), std::nullopt, ts("2020-01-03"), ts("2020-01-04"),
                                               ts("2020-01-05")};
    const Table df{{"time", Column(time)},
                   {"O3_obs", std::vector<double>{1, 2, nan, 3, 4}},
                   {"O3_a", std::vector<double>{2, 3, 9, nan, 5}},
                   {"O3_b", std::vector<double>{1, 1, 1, 1, 1}}};
    const Table t = stats(df, {"a", "b"});
    // a: rows 0 and 4 only (row 1 has no time, row 2 no observation, row 3 no model value).
    EXPECT_EQ(num(t, "Count", 0), 2);
    // b is constant: no correlation, everything else computed.
    EXPECT_EQ(num(t, "Count", 1), 3);
    // O3_b has no spread, so the denominator of the correlation is 0. Its three pairs are enough
    // for the other statistics, which shows that only the correlation is left out.
    EXPECT_TRUE(std::isnan(num(t, "R", 1)));
    EXPECT_TRUE(std::isnan(num(t, "R2", 1)));
    EXPECT_NEAR(num(t, "MB", 1), -5.0 / 3, 1e-12);  // mean(1 - obs) over obs 1, 3, 4
    // The differences 1 - 1, 1 - 3 and 1 - 4 are 0, -2 and -3, hence the squares 0, 4 and 9.
    EXPECT_NEAR(num(t, "RMSE", 1), std::sqrt((0.0 + 4 + 9) / 3), 1e-12);
    EXPECT_EQ(num(t, "Bias", 1), -num(t, "MB", 1));
    EXPECT_EQ(num(t, "Mean", 1), 1.0);
    EXPECT_EQ(num(t, "Average", 1), num(t, "Mean", 1));
}

TEST_F(SkillStatsLog, MissingColumnsAndEmptyExperimentList) {
    const Table df{
        {"time", hours(3)}, {"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp3", std::vector<double>{2, 3, 5}}};

    // exp2 has no column: it costs a warning and its row, but the experiments after it are still
    // computed.
    const Table t = stats(df, {"exp2", "exp3"});
    EXPECT_THAT(t.strings("Experiment"), ElementsAre("exp3"));
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_EQ(logs->entries()[0].level, log::Level::warning);
    EXPECT_EQ(logs->entries()[0].message, "O3_exp2 not found in DataFrame. Skipping.");

    // An empty list gives a table without columns, not one with headings and no rows.
    const Table none = stats(df, {});
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.num_columns(), 0u);

    // The observation column is tested even without experiments.
    logs->clear();
    const Table no_obs{{"time", hours(3)}, {"O3_exp1", std::vector<double>{2, 3, 5}}};
    // EXPECT_THROW would check only the type, so a try block is used to read the message as well.
    // FAIL covers the case that nothing is thrown.
    try {
        stats(no_obs, {}, full_metadata(), true);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Observation column 'O3_obs' not found in DataFrame.");
    }
    // The exception leaves the function before its "End:" line, so a refused call logs the opening
    // line alone.
    EXPECT_THAT(logs->messages(), ElementsAre(HasSubstr("Start: ")));

    // An experiment column without a "time" column fails on the missing column.
    const Table no_time{{"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp1", std::vector<double>{2, 3, 5}}};
    EXPECT_THROW(stats(no_time, {"exp1"}), KeyError);
    // The time column matters only once an experiment column is found: exp9 has none and is
    // skipped, so the lacking time raises no error.
    EXPECT_NO_THROW(stats(no_time, {"exp9"}));
}

TEST(SkillStats, MetadataAbsentKeysGiveNoneAndAMapIsRequired) {
    const Table df{
        {"time", hours(3)}, {"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp1", std::vector<double>{2, 3, 5}}};
    // With SID as the only key, the other metadata cells have to come out missing while the column
    // order stays that of kFullOrder.
    const Table t = stats(df, {"exp1"}, Value{{"SID", 7}});
    EXPECT_EQ(t.columns(), kFullOrder);
    // SID keeps the kind of value it was given, here a number and in full_metadata a text.
    EXPECT_EQ(num(t, "SID", 0), 7);
    EXPECT_TRUE(t["ELE"].is_missing(0));
    EXPECT_TRUE(t["EDATE"].is_missing(0));
    try {
        // An array has no keys to look up. The message has to name both the argument and the kind
        // of value that was passed.
        stats(df, {"exp1"}, Value::array());
        FAIL() << "no error";
    } catch (const TypeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("station_metadata"));
        EXPECT_THAT(e.what(), HasSubstr("array"));
    }
}

// ---- the observation row ------------------------------------------------

TEST(SkillStats, ObservationRowComesFirstWithItsOwnStatistics) {
    const Table df{{"time", hours(4)},
                   {"O3_obs", std::vector<double>{1, 2, 3, 4}},
                   {"O3_exp1", std::vector<double>{2, 3, 5, nan}}};
    const Table t = stats_with_obs(df, {"exp1"});
    // The first row sets the order here too. The observation row has no comparison statistics, so
    // R, R2, RMSE, MB and Bias are appended at the end, when the exp1 row brings them.
    EXPECT_EQ(t.columns(),
              (std::vector<std::string>{"Experiment", "STD_dev", "Mean", "Min",  "Max", "Average",  "Median", "Count",
                                        "SID",        "NAME",    "LAT",  "LON",  "ELE", "Variable", "SDATE",  "EDATE",
                                        "plAVG",      "R",       "R2",   "RMSE", "MB",  "Bias"}));
    // exp1 misses the fourth observation: the observations of its pairs
    // (1, 2, 3) come just before it.
    EXPECT_THAT(t.strings("Experiment"), ElementsAre("obs", "obs_paired_exp1", "exp1"));
    // In an observation row STD_dev is the spread of the values themselves, divided by their
    // number: for 1 to 4 the squared deviations sum to 5, and sqrt(5 / 4) = 1.11803. For the
    // paired 1, 2, 3 it is sqrt(2 / 3) = 0.81650.
    const std::vector<std::pair<const char*, double>> expected = {
        {"STD_dev", 1.11803}, {"Mean", 2.5}, {"Min", 1}, {"Max", 4}, {"Average", 2.5}, {"Median", 2.5}, {"Count", 4}};
    for (const auto& [name, value] : expected) EXPECT_NEAR(num(t, name, 0), value, 5e-6) << name;
    const std::vector<std::pair<const char*, double>> paired = {
        {"STD_dev", 0.81650}, {"Mean", 2}, {"Min", 1}, {"Max", 3}, {"Average", 2}, {"Median", 2}, {"Count", 3}};
    for (const auto& [name, value] : paired) EXPECT_NEAR(num(t, name, 1), value, 5e-6) << name;
    for (std::size_t r : {0, 1})
        for (const char* name : {"R", "R2", "RMSE", "MB", "Bias"}) EXPECT_TRUE(t[name].is_missing(r)) << name;
    // The experiment row keeps its own statistics (spread of the differences);
    // its Mean (2 + 3 + 5) / 3 less its observations' 2 is its MB.
    EXPECT_EQ(num(t, "Count", 2), 3);
    EXPECT_NEAR(num(t, "STD_dev", 2), 0.47140, 5e-6);
    EXPECT_NEAR(num(t, "R", 2), 0.98198, 5e-6);
    EXPECT_NEAR(num(t, "MB", 2), 4.0 / 3, 1e-12);
    // Measured against the "obs" row the gap would be 3.3333 - 2.5 = 0.8333 and not the MB of
    // 1.3333, because that row also holds the observation exp1 misses. The paired row is what
    // makes the two means comparable.
    EXPECT_NEAR(num(t, "Mean", 2) - num(t, "Mean", 1), num(t, "MB", 2), 1e-12);
}

// Only an experiment whose pairs are not exactly the observations gets a row
// of its paired observations: one that holds every observation, or whose
// paired column repeats them, leaves the table as it was; the paired row of
// an experiment of at most 2 pairs is count-only, as the experiment's.
TEST(SkillStats, PairedObservationRowOnlyWhereThePairsDiffer) {
    // One input table with the rows it must give. The two numbers describe row 1 and are compared
    // only where paired_count is set; a set count with a NaN mean stands for a count-only row.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<double>>> columns;  // besides time and O3_obs 1..4
        std::vector<std::string> rows;
        double paired_mean;  // of the row "obs_paired_exp1"; NaN: none or count-only
        // NaN switches the number checks off, both where there is no paired row and where it is
        // not row 1, as in the last case, which has obs_paired_exp2 in row 2.
        double paired_count;
    };
    const std::vector<Case> cases = {
        {"every observation held", {{"O3_exp1", {2, 3, 4, 6}}}, {"obs", "exp1"}, nan, nan},
        {"paired column equal to the observations",
         {{"O3_exp1", {2, 3, 4, 6}}, {"O3_obs_paired_exp1", {1, 2, 3, 4}}},
         {"obs", "exp1"},
         nan,
         nan},
        // the period means of the times exp1 holds: 1.5, 2, 3, 4.5
        {"paired column of other means",
         {{"O3_exp1", {2, 3, 4, 6}}, {"O3_obs_paired_exp1", {1.5, 2, 3, 4.5}}},
         {"obs", "obs_paired_exp1", "exp1"},
         2.75,
         4},
        {"two pairs", {{"O3_exp1", {nan, 3, nan, 6}}}, {"obs", "obs_paired_exp1", "exp1"}, nan, 2},
        {"one experiment of two misses a time",
         {{"O3_exp1", {2, 3, 4, 6}}, {"O3_exp2", {nan, 3, 4, 6}}},
         {"obs", "exp1", "obs_paired_exp2", "exp2"},
         nan,
         nan},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to a failure inside the loop, which would otherwise not tell
        // which table was used.
        SCOPED_TRACE(c.name);
        Table df{{"time", hours(4)}, {"O3_obs", std::vector<double>{1, 2, 3, 4}}};
        for (const auto& [name, values] : c.columns) df.set(name, Column(values));
        // Both experiments are asked for in each case. Where exp2 has no column it is skipped and
        // adds no row.
        const Table t = stats_with_obs(df, {"exp1", "exp2"});
        EXPECT_EQ(t.strings("Experiment").size(), c.rows.size());
        // The size check above does not stop the test, so the loop is bounded by both lengths to
        // keep it from reading past the table.
        for (std::size_t r = 0; r < c.rows.size() && r < t.num_rows(); ++r) EXPECT_EQ(text(t, "Experiment", r), c.rows[r]);
        if (!std::isnan(c.paired_count)) {
            EXPECT_EQ(num(t, "Count", 1), c.paired_count);
            if (std::isnan(c.paired_mean)) {
                EXPECT_TRUE(t["Mean"].is_missing(1));
            } else {
                EXPECT_NEAR(num(t, "Mean", 1), c.paired_mean, 1e-12);
                // For the paired column of other means, MB has to be taken against that column:
                // 3.75 - 2.75 = 1. Against O3_obs, whose mean is 2.5, it would be 1.25 and this
                // check would fail.
                EXPECT_NEAR(num(t, "Mean", 2) - num(t, "Mean", 1), num(t, "MB", 2), 1e-12);
            }
        }
    }
    // without the observation row, no paired row either
    const Table df{{"time", hours(4)},
                   {"O3_obs", std::vector<double>{1, 2, 3, 4}},
                   {"O3_exp1", std::vector<double>{nan, 3, 4, 6}}};
    EXPECT_THAT(stats(df, {"exp1"}).strings("Experiment"), ElementsAre("exp1"));
}

TEST(SkillStats, ObservationRowTableDropsColumnsThatNoRowFills) {
    // exp1 pairs only the first and the last observation, and two pairs are too few for comparison
    // statistics.
    const Table df{{"time", hours(4)},
                   {"O3_obs", std::vector<double>{1, 2, 3, 4}},
                   {"O3_exp1", std::vector<double>{2, nan, nan, 3}}};

    // No experiments: the observation row alone, without comparison columns.
    const Table alone = stats_with_obs(df, {});
    EXPECT_EQ(alone.num_rows(), 1u);
    for (const char* name : {"R", "R2", "RMSE", "MB", "Bias"}) EXPECT_FALSE(alone.has_column(name)) << name;

    // Only count-only rows: no comparison columns; the experiment rows' descriptive cells are missing.
    const Table counts = stats_with_obs(df, {"exp1"});
    for (const char* name : {"R", "R2", "RMSE", "MB", "Bias"}) EXPECT_FALSE(counts.has_column(name)) << name;
    // Row 1 is obs_paired_exp1, count-only like the exp1 row below it. The Mean column still
    // exists because the "obs" row fills it.
    EXPECT_TRUE(counts["Mean"].is_missing(1));
    EXPECT_EQ(num(counts, "Count", 1), 2);

    // NaN coordinates and an absent SDATE leave no such columns; in the plain table SDATE stays with none.
    Value meta{{"SID", "REGIONAL"}, {"NAME", "Regional Mean"}, {"LAT", nan}, {"LON", nan},
               {"ELE", nan},        {"EDATE", "2020-01-31"}};
    // The rows share one set of metadata, so a value that is missing there is missing in the whole
    // column, and the column goes.
    const Table regional = stats_with_obs(df, {"exp1"}, meta);
    for (const char* name : {"LAT", "LON", "ELE", "SDATE"}) EXPECT_FALSE(regional.has_column(name)) << name;
    EXPECT_TRUE(regional.has_column("EDATE"));
    EXPECT_TRUE(stats(df, {"exp1"}, meta).has_column("SDATE"));
}

TEST(SkillStats, WithoutObservationsTheExperimentTableIsReturnedUnchanged) {
    const Table df{
        {"time", hours(3)}, {"O3_obs", std::vector<double>{nan, nan, nan}}, {"O3_exp1", std::vector<double>{2, 3, 5}}};
    EXPECT_EQ(stats_with_obs(df, {"exp1"}), stats(df, {"exp1"}));
    // 22 is the full set of kFullOrder: no column is dropped on this path, although the only row
    // has no pair.
    EXPECT_EQ(stats_with_obs(df, {"exp1"}).num_columns(), 22u);
}

TEST_F(SkillStatsLog, DebugLinesNest) {
    const Table df{
        {"time", hours(3)}, {"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp1", std::vector<double>{2, 3, 5}}};
    // The debug flag is handed on to the plain computation, so its lines appear between the
    // opening and closing lines of the outer function.
    stats_with_obs(df, {"exp1"}, full_metadata(), true);
    // The stars are the banner on both sides of a function name. "End:" is followed by three
    // spaces, which brings its banner into line with that of "Start: ".
    const std::string stars(24, '*');
    EXPECT_THAT(
        logs->messages(),
        ElementsAre("Start: " + stars + " compute_statistics_from_collocated_df_with_obs_entry " + stars,
                    "Start: " + stars + " compute_statistics_from_collocated_df " + stars, "exp1: After dropna: 3 rows",
                    "End:   " + stars + " compute_statistics_from_collocated_df " + stars,
                    "End:   " + stars + " compute_statistics_from_collocated_df_with_obs_entry " + stars));
    // Without this the check below would still see the five debug lines of the first call.
    logs->clear();
    stats_with_obs(df, {"exp1"});
    EXPECT_TRUE(logs->messages().empty());
}

// Random pairs with 5% missing values on either side; expected numbers from
// the reference array and statistics libraries (Pearson r, std with ddof 0).
TEST(SkillStats, AgreesWithReferenceOnTenThousandRandomPairs) {
    // The numbers come from integer arithmetic with a fixed seed, because unsigned 64-bit values
    // wrap alike everywhere, while the standard distributions may give other numbers with another
    // library. A different seed would invalidate the expected values below.
    std::uint64_t state = 20240601;
    const auto next = [&state] {
        // Advances the state, which is captured by reference, so successive calls give new
        // numbers. The mixing steps that follow change only the copy z.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // Keeps the upper 53 bits, as many as a double holds exactly, and scales them by 2 to the
    // power -53. The result lies in [0, 1) and does not reach 1.
    const auto uniform = [&] { return static_cast<double>(next() >> 11) * 0x1.0p-53; };
    std::vector<double> obs, mod;
    for (int i = 0; i < 10000; ++i) {
        // Each pass makes four draws in a fixed order: the observation, the noise and the two
        // decisions on missing values. Adding, removing or reordering a draw shifts the later
        // values and breaks the expected numbers.
        double o = 20.0 + 10.0 * uniform();
        // A line with slope 0.8 and noise from -3 up to 3, which gives a clear but imperfect
        // correlation. It uses o before that may turn into NaN, so a missing observation does not
        // spoil the model value.
        double m = 0.8 * o + 5.0 + 6.0 * (uniform() - 0.5);
        if (uniform() < 0.05) o = nan;
        if (uniform() < 0.05) m = nan;
        obs.push_back(o);
        mod.push_back(m);
    }
    // These two checks guard the generator itself. If the first pair is already different, the
    // expected statistics do not belong to this data, so the test stops here.
    ASSERT_TRUE(std::isnan(obs[0]));
    ASSERT_EQ(mod[0], 22.008558558619725);
    const Table df{{"time", hours(obs.size())}, {"O3_obs", obs}, {"O3_exp1", mod}};
    const Table t = stats(df, {"exp1"});
    // Close to what two independent losses of 5% leave, 0.95 * 0.95 * 10000 = 9025.
    EXPECT_EQ(num(t, "Count", 0), 8995);
    const std::vector<std::pair<const char*, double>> expected = {
        {"R", 0.8018405844079818},       {"RMSE", 1.8196286740036547}, {"MB", -0.009878232996887679},
        {"STD_dev", 1.8196018607841546}, {"Mean", 25.00601731009474},  {"Median", 24.99584891804685},
        {"Min", 18.06170094169085},      {"Max", 31.88347420653208}};
    for (const auto& [name, value] : expected) {
        // The tolerance is relative to the value, so the small MB of about -0.0099 is held to
        // about 1e-14, as strictly in proportion as the means near 25.
        EXPECT_NEAR(num(t, name, 0), value, std::abs(value) * 1e-12) << name;
    }
}

// ---- regional statistics ------------------------------------------------

StationEntry station(Column time, std::vector<std::pair<std::string, Column>> values) {
    // The stations share the same site information. Regional rows must show REGIONAL and Regional
    // Mean, so an "x" or "X" in a result would mean that a station's own data came through.
    StationEntry s;
    s.info = Value{{"site_id", "x"}, {"site_name", "X"}, {"lat", 1.0}, {"lon", 2.0}};
    // `values` belongs to this function, so time can be put in front of the other columns before
    // all of them move into the table.
    values.insert(values.begin(), {"time", std::move(time)});
    s.series = Table(std::move(values));
    return s;
}

// Gives times as a text column. The regional functions have to read such texts as timestamps, and
// refuse those that are none.
Column texts(std::vector<std::string> v) { return Column(v); }

// Station A: 3 rows in January 2020 (times as texts), B: 4 rows, earlier and later.
StationWiseDictionary two_stations() {
    StationWiseDictionary data;
    data["A"] = station(texts({"2020-01-02 00:00:00", "2020-01-03 00:00:00", "2020-01-04 00:00:00"}),
                        {{"O3_obs", std::vector<double>{1, 2, 3}},
                         {"O3_exp1", std::vector<double>{1.5, 2.5, 2.0}},
                         {"O3_exp2", std::vector<double>{0.5, 2.0, 3.5}}});
    // The times of B are out of order and its earliest is in the second row. The period must
    // therefore come from the smallest and largest time, not from the first and last row.
    data["B"] = station(
        Column(std::vector<Timestamp>{ts("2020-01-05"), ts("2019-12-30"), ts("2020-01-01"), ts("2020-01-07 12:00")}),
        {{"O3_obs", std::vector<double>{4, 5, 6, 7}},
         {"O3_exp1", std::vector<double>{4.5, 4.0, 6.5, 8.0}},
         {"O3_exp2", std::vector<double>{3.0, 5.5, 7.0, 6.0}}});
    return data;
}

TEST(SkillStats, RegionalStatisticsPoolAllStationPairs) {
    const StationWiseDictionary data = two_stations();
    // Both experiments hold all seven observations, so no paired observation row appears.
    const Table t = compute_regional_statistics(data, "O3", "weekly");
    EXPECT_THAT(t.strings("Experiment"), ElementsAre("obs", "exp1", "exp2"));
    // LAT, LON and ELE are absent because a region has no coordinates, and columns that no row
    // fills are dropped.
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"Experiment", "STD_dev", "Mean", "Min", "Max", "Average", "Median",
                                                     "Count", "SID", "NAME", "Variable", "SDATE", "EDATE", "plAVG", "R",
                                                     "R2", "RMSE", "MB", "Bias"}));
    EXPECT_EQ(num(t, "Count", 0), 7);
    EXPECT_EQ(num(t, "Count", 1), 7);
    EXPECT_EQ(num(t, "Mean", 0), 4.0);
    // Pooled values: obs 1..7, exp1 as listed, regardless of station.
    const std::vector<double> obs{1, 2, 3, 4, 5, 6, 7}, exp1{1.5, 2.5, 2.0, 4.5, 4.0, 6.5, 8.0};
    EXPECT_NEAR(num(t, "R", 1), compute_pearson_r(obs, exp1), 1e-12);
    // exp1 sums to 29 and the observations to 28, hence 1 / 7. Averaging the MB of the stations, 0
    // for A and 0.25 for B, would give 0.125 instead, so this separates pooling pairs from
    // averaging stations.
    EXPECT_NEAR(num(t, "MB", 1), 1.0 / 7, 1e-12);
    // Labels and dates are the same on each row. The dates lose their time of day: the last time,
    // 2020-01-07 12:00, is reported as 2020-01-07.
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(text(t, "SID", r), "REGIONAL");
        EXPECT_EQ(text(t, "NAME", r), "Regional Mean");
        EXPECT_EQ(text(t, "SDATE", r), "2019-12-30");
        EXPECT_EQ(text(t, "EDATE", r), "2020-01-07");
        EXPECT_EQ(text(t, "plAVG", r), "weekly");
    }
}

TEST_F(SkillStatsLog, RegionalStatisticsExperimentColumnsAndSkippedStations) {
    StationWiseDictionary data;
    // Station A has exp1 only, B also runO3_x; O3obs and O3 are not experiment columns.
    data["A"] =
        station(hours(3), {{"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp1", std::vector<double>{1, 2, 4}}});
    // The experiment name is what follows the leading "O3_", so runO3_x keeps the "O3_" inside it.
    // The first row has no observation and serves to tell the count of observations from the
    // extent of the period.
    data["B"] = station(hours(4, 10), {{"O3_obs", std::vector<double>{nan, 5, 6, 7}},
                                       {"O3_exp1", std::vector<double>{4, 5, 7, 8}},
                                       {"O3_runO3_x", std::vector<double>{3, 5, 6, 9}},
                                       {"O3obs", std::vector<double>{0, 0, 0, 0}},
                                       {"O3", std::vector<double>{0, 0, 0, 0}}});
    // Observation-only station: passed over without a message.
    data["C"] = station(hours(2, 100), {{"value", std::vector<double>{1, 2}}});
    // The experiments are gathered over the stations, so one that only B holds still gets its row.
    const Table t = compute_regional_statistics(data, "O3", "daily");
    EXPECT_TRUE(logs->messages().empty());
    // exp1 pairs every observation; runO3_x only B's, 5, 6, 7, given beside it
    EXPECT_THAT(t.strings("Experiment"), ElementsAre("obs", "exp1", "obs_paired_runO3_x", "runO3_x"));
    EXPECT_EQ(num(t, "Count", 0), 6);  // the row of B without observation is no observation
    EXPECT_EQ(num(t, "Count", 1), 6);
    EXPECT_EQ(num(t, "Count", 2), 3);
    EXPECT_EQ(num(t, "Mean", 2), 6);
    EXPECT_EQ(num(t, "Count", 3), 3);  // A's rows have no runO3_x value
    // The row without observation still counts for the period; C does not.
    EXPECT_EQ(text(t, "SDATE", 0), "2020-01-01");
    // C reaches to 2020-01-05, so including it would move this date.
    EXPECT_EQ(text(t, "EDATE", 0), "2020-01-01");

    // B's row without observation, moved before all others, opens the period.
    data["B"].series.set("time", texts({"2019-12-31 10:00", "2020-02-01", "2020-02-02", "2020-02-03"}));
    const Table moved = compute_regional_statistics(data, "O3", "daily");
    EXPECT_EQ(text(moved, "SDATE", 0), "2019-12-31");
    EXPECT_EQ(text(moved, "EDATE", 0), "2020-02-03");
}

TEST_F(SkillStatsLog, RegionalStatisticsOfNothing) {
    const std::string start = "Start: " + std::string(24, '*') + " compute_regional_statistics " + std::string(24, '*');

    const Table none = compute_regional_statistics({}, "O3", "daily", true);
    EXPECT_EQ(none.num_columns(), 0u);
    // The early return skips the closing line, so a debug run without stations logs only the start
    // and the reason.
    EXPECT_THAT(logs->messages(), ElementsAre(start, "No valid station data found for regional statistics."));

    logs->clear();
    StationWiseDictionary empty;
    // This station has the needed columns but no rows. It is therefore reported with a different
    // message than a dictionary that offers no usable station.
    empty["A"] = station(texts({}), {{"O3_obs", std::vector<double>{}}, {"O3_exp1", std::vector<double>{}}});
    EXPECT_EQ(compute_regional_statistics(empty, "O3", "daily").num_columns(), 0u);
    EXPECT_THAT(logs->messages(), ElementsAre("All station DataFrames are empty after filtering."));

    // No valid pooled time: empty dates, no crash; nothing pairs.
    std::vector<std::optional<Timestamp>> no_times(3);
    StationWiseDictionary timeless;
    timeless["A"] = station(Column(no_times),
                            {{"O3_obs", std::vector<double>{1, 2, 3}}, {"O3_exp1", std::vector<double>{1, 2, 4}}});
    const Table t = compute_regional_statistics(timeless, "O3", "daily");
    // An observation counts only with a valid time, so there is no "obs" row although O3_obs holds
    // three numbers. exp1 keeps its row with a Count of 0.
    EXPECT_THAT(t.strings("Experiment"), ElementsAre("exp1"));
    EXPECT_EQ(num(t, "Count", 0), 0);
    // The column can be read because the plain table is returned here, which keeps columns that no
    // row fills.
    EXPECT_TRUE(t["SDATE"].is_missing(0));
    EXPECT_TRUE(t["EDATE"].is_missing(0));
}

TEST(SkillStats, RegionalStatisticsRefuseBadStations) {
    StationWiseDictionary data;
    // Unreadable times fail even on a station without observations.
    data["A"] = station(texts({"not a time"}), {{"value", std::vector<double>{1}}});
    // The times are read before the station is passed over for its lack of observations, so a bad
    // text is not hidden by the missing O3_obs column.
    EXPECT_THROW(compute_regional_statistics(data, "O3", "daily"), ValueError);
    EXPECT_THROW(compute_regional_statistics_from_collocated_dict(data, "O3", "daily"), ValueError);
    StationEntry no_time;
    // A missing time column is a KeyError, as opposed to the ValueError for times that cannot be
    // read.
    no_time.series = Table{{"O3_obs", std::vector<double>{1}}};
    data["A"] = no_time;
    EXPECT_THROW(compute_regional_statistics(data, "O3", "daily"), KeyError);
}

TEST_F(SkillStatsLog, RegionalStatisticsFromDictionaryLeaveOutRowsWithoutObservation) {
    StationWiseDictionary data = two_stations();
    // B's last row (2020-01-07 12:00) loses its observation, so the period ends on 2020-01-05.
    data["B"].series["O3_obs"].floats()[3] = nan;
    // Unlike compute_regional_statistics, this function drops rows without an observation before
    // it takes the period, and it adds no observation rows.
    const Table t = compute_regional_statistics_from_collocated_dict(data, "O3", "weekly", true);
    EXPECT_THAT(t.strings("Experiment"), ElementsAre("exp1", "exp2"));
    EXPECT_EQ(t.columns(), kFullOrder);
    EXPECT_EQ(num(t, "Count", 0), 6);
    EXPECT_EQ(text(t, "SDATE", 0), "2019-12-30");
    EXPECT_EQ(text(t, "EDATE", 1), "2020-01-05");
    // The pooled pairs of the two stations without the last one, (7, 8.0).
    const std::vector<double> obs{1, 2, 3, 4, 5, 6}, exp1{1.5, 2.5, 2.0, 4.5, 4.0, 6.5};
    EXPECT_NEAR(num(t, "R", 0), compute_pearson_r(obs, exp1), 1e-12);
    const auto messages = logs->messages();
    // The opening and closing lines of two functions plus one "After dropna" line for each of the
    // two experiments. The size is asserted because messages[1] is read below.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_THAT(messages.front(),
                HasSubstr("Start: ************************ compute_regional_statistics_from_collocated_dict"));
    EXPECT_THAT(messages[1], HasSubstr("Start: ************************ compute_statistics_from_collocated_df "));
    EXPECT_THAT(messages.back(),
                HasSubstr("End:   ************************ compute_regional_statistics_from_collocated_dict"));

    logs->clear();
    StationWiseDictionary obs_only;
    obs_only["A"] = station(hours(2), {{"value", std::vector<double>{1, 2}}});
    // An empty dictionary and one whose only station lacks observations end the same way. The log
    // is not cleared between the passes, so the message is expected twice.
    for (const StationWiseDictionary& d : {StationWiseDictionary{}, obs_only}) {
        EXPECT_EQ(compute_regional_statistics_from_collocated_dict(d, "O3", "daily").num_columns(), 0u);
    }
    EXPECT_THAT(
        logs->messages(),
        ElementsAre("No valid station data to concatenate in compute_regional_statistics_from_collocated_dict.",
                    "No valid station data to concatenate in compute_regional_statistics_from_collocated_dict."));
}

// ---- shifted and explicit correlations -----------------------------------

Table series(std::vector<Timestamp> times, std::vector<double> values) {
    // Turns time into the index, since the month shift moves index times. A table without a time
    // index is refused as soon as a shift is asked for.
    Table t{{"time", Column(times)}, {"v", std::move(values)}};
    t.set_index("time");
    return t;
}

TEST(SkillStats, MonthShiftedCorrelation) {
    // No common time, or one: NaN.
    EXPECT_TRUE(std::isnan(compute_pearson_r_with_shift(series({ts("2020-01-01"), ts("2020-01-02")}, {1, 2}),
                                                        series({ts("2020-02-01"), ts("2020-02-02")}, {1, 2}))));
    EXPECT_TRUE(std::isnan(compute_pearson_r_with_shift(series({ts("2020-01-01"), ts("2020-01-02")}, {1, 2}),
                                                        series({ts("2020-01-02"), ts("2020-01-03")}, {1, 2}))));
    // Shift 1: 31 January meets 29 February in a leap year; other days keep their number.
    const Table obs = series({ts("2020-01-15"), ts("2020-01-31"), ts("2020-03-01 06:00")}, {1, 2, 3});
    // The value 99 sits on 2020-01-15, where the first observation would meet it without a shift.
    // With shift 1 that observation looks for 2020-02-15, and 99 stays unused. The times at 06:00
    // show that the time of day is kept.
    const Table mod =
        series({ts("2020-02-15"), ts("2020-02-29"), ts("2020-04-01 06:00"), ts("2020-01-15")}, {10, 30, 20, 99});
    EXPECT_NEAR(compute_pearson_r_with_shift(obs, mod, 1),
                compute_pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{10, 30, 20}), 1e-15);
    // The shift must work on a copy: the caller's index still holds the unshifted 31 January.
    EXPECT_EQ(format_timestamp(*obs.index()->times()[1]), "2020-01-31 00:00:00");
    // In a common year 29, 30 and 31 January all meet 28 February, whose value enters three times.
    const Table jan = series({ts("2021-01-27"), ts("2021-01-29"), ts("2021-01-30"), ts("2021-01-31")}, {1, 2, 3, 4});
    const Table feb = series({ts("2021-02-27"), ts("2021-02-28")}, {10, 20});
    EXPECT_NEAR(compute_pearson_r_with_shift(jan, feb, 1),
                compute_pearson_r(std::vector<double>{1, 2, 3, 4}, std::vector<double>{10, 20, 20, 20}), 1e-15);
    // Shift -2: 15 March meets 15 January.
    const Table march = series({ts("2020-03-15"), ts("2020-03-16"), ts("2020-03-17")}, {1, 2, 3});
    const Table january = series({ts("2020-01-15"), ts("2020-01-16"), ts("2020-01-17")}, {3, 1, 2});
    EXPECT_NEAR(compute_pearson_r_with_shift(march, january, -2),
                compute_pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{3, 1, 2}), 1e-15);
    // Without a time index a shift cannot be applied.
    const Table plain{{"v", std::vector<double>{1, 2, 3}}};
    // Without a shift no time has to be moved, so tables without a time index can still be
    // correlated.
    EXPECT_NEAR(compute_pearson_r_with_shift(plain, plain), 1.0, 1e-15);
    EXPECT_THROW(compute_pearson_r_with_shift(plain, plain, 1), TypeError);
}

TEST(SkillStats, PositionShiftedCorrelation) {
    const std::vector<double> obs{1, nan, 3, 4, 5}, mod{2, 2, nan, 8, 10};
    // Pairs with a NaN on either side are dropped first, which leaves (1, 2), (4, 8) and (5, 10).
    // The shift then counts positions among these three and not in the input, which is how 1 meets
    // 8 below.
    EXPECT_NEAR(compute_pearson_r_with_shift2(obs, mod), 1.0, 1e-15);
    EXPECT_NEAR(compute_pearson_r_with_shift2(obs, mod, 1), 1.0, 1e-15);   // (1, 8), (4, 10)
    EXPECT_NEAR(compute_pearson_r_with_shift2(obs, mod, -1), 1.0, 1e-15);  // (4, 2), (5, 8)
    // Here the direction shows: shift 1 sets o2[i] against m2[i + 1], and shift -1 sets o2[i + 1]
    // against m2[i]. The ends left without a partner fall away.
    const std::vector<double> o2{1, 2, 3, 4}, m2{4, 1, 3, 2};
    EXPECT_NEAR(compute_pearson_r_with_shift2(o2, m2, 1),
                compute_pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{1, 3, 2}), 1e-15);
    EXPECT_NEAR(compute_pearson_r_with_shift2(o2, m2, -1),
                compute_pearson_r(std::vector<double>{2, 3, 4}, std::vector<double>{4, 1, 3}), 1e-15);
    // No coefficient: shifts that leave fewer than 2 pairs, constants, two valid pairs.
    for (int shift : {2, 3, 4, 10, -2, -3, -10}) {
        EXPECT_TRUE(std::isnan(compute_pearson_r_with_shift2(obs, mod, shift))) << shift;
    }
    EXPECT_TRUE(std::isnan(compute_pearson_r_with_shift2(std::vector<double>{2, 2, 2}, std::vector<double>{1, 2, 3})));
    // Two valid pairs before the shift are too few, whereas two that remain after it are enough,
    // as with shift 1 above.
    EXPECT_TRUE(
        std::isnan(compute_pearson_r_with_shift2(std::vector<double>{1, 2, nan}, std::vector<double>{1, 2, 3})));
    // Positions can only be matched between inputs of equal length, so unequal ones are refused
    // and not cut to the shorter.
    EXPECT_THROW(compute_pearson_r_with_shift2(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2}), ValueError);
}

TEST(SkillStats, ExplicitCorrelationPrintsItsTerms) {
    ::testing::internal::CaptureStdout();
    const double r = compute_pearson_r2(std::vector<double>{1, 2, 3}, std::vector<double>{2, 4, 6});
    // The numerator is 2 + 0 + 2 = 4. The denominator is the product of two rounded roots, sqrt(2)
    // * sqrt(8), and lands just above 4; taking sqrt(2 * 8) would give exactly 4 and change these
    // texts.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Mean(obs)=2.0, Mean(mod)=4.0\n"
              "Numerator=4.0, Denominator=4.000000000000001\n"
              "Pearson R=0.9999999999999998\n"
              "Flipped Pearson R=-0.9999999999999998\n");
    // Compared exactly, because the returned value has to be the printed one down to its last
    // digit.
    EXPECT_EQ(r, 0.9999999999999998);

    ::testing::internal::CaptureStdout();
    // Neither a NaN in the input nor a constant model gives a coefficient, and in both cases the
    // function returns before it prints its terms.
    EXPECT_TRUE(std::isnan(compute_pearson_r2(std::vector<double>{1, 2, nan}, std::vector<double>{1, 2, 3})));
    EXPECT_TRUE(std::isnan(compute_pearson_r2(std::vector<double>{1, 2, 3}, std::vector<double>{5, 5, 5})));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- one-row statistics file --------------------------------------------

std::filesystem::path scratch(const char* name) {
    auto dir = zem_test::tmp_base() / "skill_stats" / name;
    // Clears what an earlier run left, so that a file found later was written by this run. Tests
    // need different names, or one would wipe the folder of another.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty text and no error. The comparisons here expect
// content, so a missing file still fails them.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SkillStats, SaveStatsWritesOneRow) {
    const auto dir = scratch("save");
    // The map sorts its keys, which would put Bias first, so the column order in the file has to
    // come from save_stats. "extra" is no known statistic and must not be written.
    const std::map<std::string, double, std::less<>> values{
        {"R", 0.9}, {"R_squared", 0.81}, {"RMSE", 1.5}, {"MB", 0.2}, {"Bias", -0.2}, {"STD_dev", 1.4}, {"extra", 5}};
    ::testing::internal::CaptureStdout();
    save_stats(values, (dir / "run.csv").string());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Statistics saved to " + (dir / "run_stats.csv").string() + "\n");
    // The header starts with an empty field, which stands above the row label dateTime.
    EXPECT_EQ(read_file(dir / "run_stats.csv"),
              ",R,R_squared,RMSE,MB,Bias,STD_dev\ndateTime,0.9,0.81,1.5,0.2,-0.2,1.4\n");

    // A missing value is an empty field; only the trailing ".csv" is replaced.
    auto with_nan = values;
    with_nan["RMSE"] = nan;
    // The folder name ends in ".csv" too. Replacing each ".csv" in the path, and not just the
    // last, would point to a folder that does not exist.
    std::filesystem::create_directories(dir / "x.csv");
    ::testing::internal::CaptureStdout();
    save_stats(with_nan, (dir / "x.csv" / "a.csv.csv").string());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(dir / "x.csv" / "a.csv_stats.csv"),
              ",R,R_squared,RMSE,MB,Bias,STD_dev\ndateTime,0.9,0.81,,0.2,-0.2,1.4\n");
}

TEST(SkillStats, SaveStatsRefusals) {
    const auto dir = scratch("refuse");
    // STD_dev is left out at first so that the first call fails on the missing key. It is added
    // afterwards, which leaves the path as the only ground for the later refusals.
    std::map<std::string, double, std::less<>> values{
        {"R", 0.9}, {"R_squared", 0.81}, {"RMSE", 1.5}, {"MB", 0.2}, {"Bias", -0.2}};
    ::testing::internal::CaptureStdout();
    // A missing key.
    EXPECT_THROW(save_stats(values, (dir / "run.csv").string()), KeyError);
    values["STD_dev"] = 1.4;
    // Paths that would name the input itself.
    for (const char* name : {"run.CSV", "run.txt", "run.csv.bak"}) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before save_stats is called.
        std::ofstream(dir / name) << "input\n";
        // Only a lowercase ".csv" at the very end can be replaced. For these names the output path
        // would equal the input path, and writing would destroy the file.
        EXPECT_THROW(save_stats(values, (dir / name).string()), ValueError) << name;
        EXPECT_EQ(read_file(dir / name), "input\n");
    }
    // A folder that does not exist.
    EXPECT_THROW(save_stats(values, (dir / "missing" / "run.csv").string()), Error);
    // The "saved" line belongs to a successful write, so none of the refused calls may print it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The call with the missing key used a valid path, so this shows that the keys are checked
    // before the output file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "run_stats.csv"));
}

}  // namespace

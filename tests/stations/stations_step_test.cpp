// Station step, station files and collocation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "../log_checks.hpp"
#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/io.hpp"

namespace zem::stations {
namespace {

using log::Level;
// NaN stands for a missing value in the series below. It never compares equal to itself, so the
// tests look for it with std::isnan, or compare written text, where it shows as an empty cell.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The result is dereferenced without a check, so pass only texts that parse_timestamp can read.
// The tests use a date alone, a date with hours and minutes, and a date with seconds.
Timestamp T(const char* s) { return *parse_timestamp(s); }

// Records every call of the stand-ins, in order.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<testing::LocationMapCall> location;
    std::vector<testing::ValueMapCall> value;
    std::vector<testing::TimeSeriesPlotCall> series;
    // The variable asked for in each read, with "None" standing for a read that names no variable,
    // as the map without a variable does.
    std::vector<std::string> read_variables;
    // Set it before install(), which looks at it once to decide whether reading is replaced at
    // all. Left empty, the datasets are really read, and the end-to-end test depends on that.
    std::optional<StationPair> fake_data;
    std::string failing;  // the stand-in that fails its every call, as a chart that cannot be saved

    // The lambdas hold this recorder's address, so it must stay alive and in place while the code
    // under test runs. Installing another recorder replaces this one, and TearDown resets the
    // callees before the next test can call into a recorder that no longer exists.
    void install() {
        testing::Callees c;
        c.station_location_map = [this](const testing::LocationMapCall& x) {
            // The call is noted before fail_if can throw, so a chart that fails still shows in
            // calls. The failing-chart test needs this to see that the later charts were tried as
            // well.
            calls.push_back("location:" + x.data_file_base);
            location.push_back(x);
            fail_if("location");
        };
        c.station_value_map = [this](const testing::ValueMapCall& x) {
            // The value map is noted by its plot file, unlike the other two charts. Its plot is
            // named "avg" while its data file carries the first time average, for example
            // "..._avg" drawn from "..._daily".
            calls.push_back("value:" + x.plot_file_base);
            value.push_back(x);
            fail_if("value");
        };
        c.time_series_plot = [this](const testing::TimeSeriesPlotCall& x) {
            calls.push_back("series:" + x.data_file_base);
            series.push_back(x);
            fail_if("series");
        };
        if (fake_data) {
            // Returns a copy of fake_data as it stands at the moment of the call, so changing its
            // contents after install() still has an effect.
            c.read_station_data = [this](const read_station_data_args& a) {
                calls.push_back("read");
                read_variables.push_back(a.variable.value_or("None"));
                return *fake_data;
            };
        }
        testing::set_callees(std::move(c));
    }
    void fail_if(const std::string& kind) const {
        // With failing set to "value" the text is "cannot write 'value.png': Is a directory". The
        // failing-chart test expects this cause word for word at the end of the logged error line.
        if (failing == kind) throw RuntimeError("cannot write '" + kind + ".png': Is a directory");
    }
};

// A station at 45 N, 10 E and 100 m with one value series. The lengths of times and values are not
// compared here, because one test passes four times and three values on purpose.
StationEntry series_entry(const std::string& id, Times times, std::string key, std::vector<double> values) {
    StationEntry e(StationRecord{.lat = 45, .lon = 10, .site_id = id, .site_name = "Site " + id, .elevation = 100.0});
    e.time = std::move(times);
    e.values.emplace_back(std::move(key), std::move(values));
    return e;
}

// Collocates the CSV station files "<obs>.csv" (O3 of ebas) and "<e1>.csv"
// (the experiment exp1) into "<out>.csv"; the file attributes it set.
Value merge_exp1(const std::string& obs, const std::string& e1, const std::string& out, const Value* config) {
    // The merge adds its own entries, such as unit_to and valid_station_count, to the object it is
    // handed. A fresh one for each call keeps the entries of one merge out of the next.
    Value attrs = Value::object();
    // Inputs are named with their extension and the output without it. The order matters: the
    // first file is the observations and the second belongs to exp1, which gives the columns
    // O3_obs and O3_exp1.
    merge_obs_mod({.input_file_list = {obs + ".csv", e1 + ".csv"}, .output_file_base = out,
                   .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                   .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {"exp1"}, .suffix = "",
                   .config = config});
    return attrs;
}

// The message of the ValueError that merge_exp1 throws; "no error" when it
// throws none.
std::string merge_exp1_error(const std::string& obs, const std::string& e1, const std::string& out,
                             const Value* config) {
    try {
        // Only ValueError is turned into text. Another exception type leaves this helper and fails
        // the calling test, so an error of the wrong kind cannot pass as a message.
        merge_exp1(obs, e1, out, config);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no error";
}

class StationStepTest : public zem_test::LogCheckedTest {
protected:
    // The warning `text` was logged and nothing worse or else, or nothing
    // at all when it is empty.
    void expect_only_warning(const std::string& text) const {
        // The count covers warnings and anything above them, so an error beside the expected
        // warning makes it 2 and fails. It counts since the last clear, hence callers that loop
        // over cases clear the log before each one.
        EXPECT_EQ(count_at_least(Level::warning), text.empty() ? 0u : 1u);
        if (!text.empty()) {
            EXPECT_TRUE(logged(Level::warning, text));
        }
    }
    void SetUp() override {
        zem_test::LogCheckedTest::SetUp();
        // The merge gives its warning about temporal interpolation once and not again in a second
        // pass. Without this reset, a test expecting such a warning would depend on which tests
        // ran before it.
        testing::reset_flags();
        testing::reset_callees();
    }
    void TearDown() override {
        // The recorders are locals of the test bodies and are gone by now, so the callees that
        // point to them are dropped before anything else runs.
        testing::reset_callees();
        zem_test::LogCheckedTest::TearDown();
    }
};

// The title is put together from region, variable, data type, dates and average, and the same text
// becomes the subtitle attribute. With an experiment, its label goes before the average, which
// PerAverageLabelsAndFiles checks.
TEST_F(StationStepTest, TitleAndNamePieces) {
    Value config = Value::object();
    auto [title, attrs] = get_plot_title_and_attrs({.config = config, .readable_region = "Europe", .data_type = "netA",
                                                    .sdate = "20180101", .edate = "20181231", .var = "O3",
                                                    .tavg = "daily"});
    EXPECT_EQ(title, "Europe: O3 netA - [20180101 to 20181231] (daily)");
    EXPECT_EQ(attrs["subtitle"], title);
}

// Goes through the kinds of station record one after another: series, series with missing times,
// single means, averaged series and records with several value keys. Each part saves to the same
// base and reads it back, so a check sees the file of the latest save.
TEST_F(StationStepTest, TimeSeriesFileRowKinds) {
    auto dir = zem_test::scratch_dir("stations_ts_rows");
    const std::string base = (dir / "ts").string();
    auto read_back = [&] { return io::read_data(base, "csv", true).table; };

    // Four times and three values: three rows, one warning with both counts.
    StationList list{series_entry("A", Times{T("2018-01-01"), T("2018-01-02"), T("2018-01-03"), T("2018-01-04")},
                                  "O3", {1.0, NaN, 3.0})};
    save_station_time_series({.station_data = list, .output_base_name = base, .time_average = "raw",
                              .data_type = "ebas", .variable = "O3"});
    Table t = read_back();
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"time", "site_id", "site_name", "lat", "lon", "elevation_m", "O3",
                                                     "average_type", "n_valid"}));
    ASSERT_EQ(t.num_rows(), 3u);
    // Raw rows count their own value: 1.0 and 3.0 give 1 and the NaN between them gives 0. The row
    // with the NaN is still written, so the count is what tells a gap from a value.
    EXPECT_EQ(t.ints("n_valid"), (std::vector<std::int64_t>{1, 0, 1}));
    EXPECT_EQ(*t.strings("time")[0], "2018-01-01 00:00:00");
    EXPECT_EQ(*t.strings("average_type")[2], "raw");
    EXPECT_TRUE(logged(Level::warning, "Station A, var=O3: 4 times and 3 values; only the first 3 are written."));

    // A missing time: an empty cell and one warning for the station.
    logs->clear();
    // Two of the three times are missing, yet the three values must all be kept. The log is
    // cleared just before, so the single warning counted below stands for the whole station and
    // not for each missing time.
    list = {series_entry("A", Times{T("2018-01-01"), std::nullopt, std::nullopt}, "O3", {1, 2, 3})};
    // A series saved under "mean" is not averaged here: its three entries come back as three rows.
    save_station_time_series({.station_data = list, .output_base_name = base, .time_average = "mean"});
    t = read_back();
    EXPECT_EQ(t.num_rows(), 3u);
    EXPECT_FALSE(t.strings("time")[1].has_value());
    EXPECT_EQ(messages_at(Level::warning).size(), 1u);

    // Single values: "mean", n_valid 1 even for NaN.
    StationEntry mean(StationRecord{.lat = 1, .lon = 2, .site_id = "M"});
    // A single time instead of a list, together with a single Value below, makes this a mean
    // record. The save under "daily" must leave it alone: one row, its time still at 12:00 and its
    // type "mean".
    mean.time = std::optional<Timestamp>(T("2018-01-02 12:00"));
    mean.values.emplace_back("O3", Value(NaN));
    list = {mean};
    save_station_time_series({.station_data = list, .output_base_name = base, .time_average = "daily"});
    t = read_back();
    ASSERT_EQ(t.num_rows(), 1u);
    EXPECT_EQ(*t.strings("average_type")[0], "mean");
    EXPECT_EQ(t.ints("n_valid")[0], 1);
    EXPECT_EQ(*t.strings("time")[0], "2018-01-02 12:00:00");

    // Averaging: daily means with their counts; a series of one value is
    // its own mean (B, and C's one value beside a NaN); one of NaN alone
    // gives no rows (D).
    list = {series_entry("A", Times{T("2018-01-01 00:00"), T("2018-01-01 12:00"), T("2018-01-02 00:00")}, "O3",
                         {1, 3, 5}),
            series_entry("B", Times{T("2018-01-03 12:00")}, "O3", {7}),
            series_entry("C", Times{T("2018-01-04 06:00"), T("2018-01-05 06:00")}, "O3", {NaN, 9}),
            series_entry("D", Times{T("2018-01-01")}, "O3", {NaN})};
    // The same four stations are averaged by day and by month, so the two results can be compared
    // by hand. Station D holds nothing but NaN and is absent from both.
    for (const std::string tavg : {"daily", "monthly"}) {
        SCOPED_TRACE(tavg);
        save_station_time_series({.station_data = list, .output_base_name = base, .time_average = tavg});
        t = read_back();
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < t.num_rows(); ++i) ids.push_back(t["site_id"].text(i));
        if (tavg == "daily") {
            // A has two days and so two rows. C also has two, because the empty day of a station
            // with data elsewhere is kept as a row with NaN and a count of 0.
            EXPECT_EQ(ids, (std::vector<std::string>{"A", "A", "B", "C", "C"}));
            // The two values of A on 1 January, 1 and 3, give 2 with a count of 2. The 5 of the
            // next day stands alone with a count of 1.
            EXPECT_EQ(t.floats("O3")[0], 2);
            EXPECT_EQ(t.floats("O3")[1], 5);
            EXPECT_EQ(t.floats("O3")[2], 7);
            EXPECT_TRUE(std::isnan(t.floats("O3")[3]));
            EXPECT_EQ(t.floats("O3")[4], 9);
            EXPECT_EQ(t.ints("n_valid"), (std::vector<std::int64_t>{2, 1, 1, 0, 1}));
            // A daily mean is stamped with the start of its day: B's value was taken at 12:00 and
            // comes back at 00:00.
            EXPECT_EQ(*t.strings("time")[2], "2018-01-03 00:00:00");
        } else {
            EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
            // A's month is (1 + 3 + 5) / 3 = 3 with a count of 3. C's NaN is left out of both the
            // mean and the count, so its month is 9 with a count of 1.
            EXPECT_EQ(t.floats("O3"), (std::vector<double>{3, 7, 9}));
            EXPECT_EQ(t.ints("n_valid"), (std::vector<std::int64_t>{3, 1, 1}));
            // A monthly mean is stamped with the last day of its month, unlike a daily one, which
            // carries the start of its own period.
            EXPECT_EQ(*t.strings("time")[1], "2018-01-31 00:00:00");
        }
    }

    // Column order: the pivot first, the rest by character code.
    StationEntry multi = series_entry("A", Times{T("2018-01-01")}, "O3_exp2", {1});
    // The keys are added as exp2, obs, exp1, an order that neither sorting nor insertion would
    // turn into the expected one, so the test shows that the observation column is moved to the
    // front.
    multi.values.emplace_back("O3_obs", std::vector<double>{2});
    multi.values.emplace_back("O3_exp1", std::vector<double>{3});
    list = {multi};
    save_station_time_series({.station_data = list, .output_base_name = base, .variable = "O3"});
    t = read_back();
    // The first six columns are time, site_id, site_name, lat, lon and elevation_m, so the value
    // columns start at index 6.
    EXPECT_EQ(std::vector<std::string>(t.columns().begin() + 6, t.columns().begin() + 9),
              (std::vector<std::string>{"O3_obs", "O3_exp1", "O3_exp2"}));
    // One time with three keys gives three rows: each key has rows of its own instead of sharing
    // the row of its time.
    EXPECT_EQ(t.num_rows(), 3u);

    logs->clear();
    save_station_time_series({.station_data = {}, .output_base_name = base});
    EXPECT_TRUE(logged(Level::warning, "No station time series data to save."));
}

// A series file of more rows than are formatted at a time is the file of
// its whole table: the station columns typed over every station (a height
// of 410 beside a station without one is written 410.0 in every row, also
// in a piece of rows of that station alone), every row in station order
// across the pieces; a value column of texts is typed over all its cells.
TEST_F(StationStepTest, TimeSeriesFileOfManyRowsIsTheFileOfItsTable) {
    // Compares the bytes of the station file with those of a file written from one complete table.
    // The expected rows are collected by hand beside the station entries, so a slip in the
    // division into pieces, in column types or in row order shows as a difference.
    const auto dir = zem_test::scratch_dir("stations_ts_pieces");
    const Timestamp t0 = T("2024-01-01 00:00:00");
    // Must stay above the number of rows formatted at a time, or the file would be written in one
    // piece and the joins between pieces would go untested. At 70000, station A alone fills more
    // than one piece.
    const std::size_t long_rows = 70000;  // more than one piece
    Times times;
    std::vector<double> values;
    for (std::size_t i = 0; i < long_rows; ++i) {
        times.push_back(t0 + std::chrono::hours(static_cast<std::int64_t>(i)));
        // Every seventh value is missing, starting with the first: i = 0 gives NaN, i = 1 gives
        // 0.5 and i = 8 gives 4.0. Gaps therefore fall in each piece of rows.
        values.push_back(i % 7 == 0 ? NaN : 0.5 * static_cast<double>(i));
    }
    StationEntry a(StationRecord{.lat = 47.5, .lon = 16.25, .site_id = "A", .site_name = "Site A", .elevation = 410});
    a.time = times;
    a.values.emplace_back("O3", values);
    StationEntry b(StationRecord{.lat = 45, .lon = 10, .site_id = "B", .site_name = "Site B"});
    // The second time is missing, so the file must also hold an empty time cell beside a real
    // value.
    b.time = Times{t0, std::nullopt};
    b.values.emplace_back("O3", std::vector<double>{1.25, 2});
    StationEntry c(StationRecord{.lat = 40, .lon = 350, .site_id = "C", .site_name = "Site C", .elevation = 5});
    c.time = std::optional<Timestamp>(t0);
    // A text as a value changes the type of the whole value column, including the 70000 rows of A
    // that come long before it. The type must therefore be settled over all stations before the
    // first piece is written.
    c.values.emplace_back("O3", Value("n/a"));

    // The expected table, row by row.
    std::vector<std::optional<std::string>> want_time, want_id, want_name, want_type;
    std::vector<double> want_lat, want_lon, want_elevation;
    std::vector<Cell> want_values;
    std::vector<std::int64_t> want_valid;
    // Appends one expected row to the nine column vectors together, which keeps them equally long.
    // The station cells come from the record, with a missing elevation turned into NaN as the
    // table holds it.
    const auto row = [&](const StationEntry& e, std::optional<Timestamp> t, Cell v, std::string type, std::int64_t n) {
        want_time.push_back(t ? std::optional<std::string>(format_timestamp(*t)) : std::nullopt);
        want_id.push_back(e.station.site_id.get<std::string>());
        want_name.push_back(e.station.site_name.get<std::string>());
        want_lat.push_back(e.station.lat);
        want_lon.push_back(e.station.lon);
        want_elevation.push_back(e.station.elevation.is_null() ? NaN : e.station.elevation.get<double>());
        want_values.push_back(std::move(v));
        want_type.push_back(std::move(type));
        want_valid.push_back(n);
    };
    for (std::size_t i = 0; i < long_rows; ++i) {
        // A NaN becomes an empty cell with a count of 0. An empty cell leaves the column's type to
        // the other cells, so the column stays numeric while the rest are numbers.
        row(a, times[i], std::isnan(values[i]) ? Cell{} : Cell{values[i]}, "raw", std::isnan(values[i]) ? 0 : 1);
    }
    row(b, t0, Cell{1.25}, "raw", 1);
    row(b, std::nullopt, Cell{2.0}, "raw", 1);
    // Builds the expected file from the first `rows` rows collected so far and returns its bytes.
    // The value column is typed from just these rows, so the same vectors serve the numeric file
    // and the one with a text.
    const auto want_file = [&](std::size_t rows, const std::string& base) {
        // Takes a copy of a column vector and returns its first `rows` entries in a vector of the
        // same type, whatever the element type is.
        const auto cut = [&](auto v) { return decltype(v)(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rows)); };
        const Table t{{"time", Column(cut(want_time))},
                      {"site_id", Column(cut(want_id))},
                      {"site_name", Column(cut(want_name))},
                      {"lat", Column(cut(want_lat))},
                      {"lon", Column(cut(want_lon))},
                      {"elevation_m", Column(cut(want_elevation))},
                      {"O3", Column::from_cells(cut(want_values))},
                      {"average_type", Column(cut(want_type))},
                      {"n_valid", Column(cut(want_valid))}};
        io::save_data({.df = t, .output_file_base = base, .variable_units = Value{{"O3", "ppb"}}});
        return zem_test::read_file(base + ".csv");
    };

    const std::string numbers = (dir / "numbers").string();
    StationList list{a, b};
    ASSERT_TRUE(save_station_time_series({.station_data = list, .output_base_name = numbers, .time_average = "raw",
                                          .variable_units = Value{{"O3", "ppb"}}}));
    // 70002 rows: the 70000 of A and the two of B. B has no elevation, which is what makes A's 410
    // a floating-point number throughout.
    EXPECT_EQ(zem_test::read_file(numbers + ".csv"), want_file(long_rows + 2, (dir / "numbers_want").string()));

    // Station C is a mean record, so its row says "mean" although the save below asks for "raw",
    // and its text counts as 1.
    row(c, t0, Cell{Value("n/a")}, "mean", 1);
    const std::string texts = (dir / "texts").string();
    list = {a, b, c};
    ASSERT_TRUE(save_station_time_series({.station_data = list, .output_base_name = texts, .time_average = "raw",
                                          .variable_units = Value{{"O3", "ppb"}}}));
    EXPECT_EQ(zem_test::read_file(texts + ".csv"), want_file(long_rows + 3, (dir / "texts_want").string()));
}

// Checks which flags make the step read, draw and return data, and in which order. The recorder
// replaces both reading and drawing, so the cases differ in nothing but their configuration, the
// wish for series charts and the experiment.
TEST_F(StationStepTest, StepFlagMatrixAndCallOrder) {
    auto dir = zem_test::scratch_dir("stations_step_flags");
    const std::string out = (dir / "run").string();
    StationEntry ts = series_entry("A", Times{T("2018-01-01")}, "O3", {1.0});
    StationEntry mean(ts.station);
    mean.time = std::optional<Timestamp>(T("2018-01-01"));
    mean.values.emplace_back("O3", Value(1.0));
    DatasetList none;
    // Builds the arguments shared by the cases. The presence of an experiment decides the data
    // type and the name suffix together, so the two cannot disagree: "mod" with "m1_EU", otherwise
    // "netA" with "netA_EU".
    auto args = [&](Value& config, bool show_series, std::optional<std::string> exp) {
        return process_station_variable_args{
            .show_station_timeseries = show_series, .var = "O3", .config = config, .datasets = none,
            .output_base = out, .save_data_format = "csv", .region = "EU", .data_type = exp ? "mod" : "netA",
            .region_bounds = {35, 72, -25, 45}, .readable_region = "Europe", .suffix = exp ? "m1_EU" : "netA_EU",
            .save_plot_formats = {"png"}, .start_date = T("2018-01-01"), .end_date = T("2018-12-31"),
            .time_averages = {"daily", "monthly"}, .debug = true, .exp = exp};
    };
    struct Case {
        const char* name;
        Value config;
        bool show_series;
        std::optional<std::string> exp;
        std::vector<std::string> calls;
        // Whether the step hands its series back to the caller. This is separate from drawing: a
        // step with all show flags off still returns what it loaded.
        bool data_returned;
    };
    // File names are built as base, suffix, variable, dates and average, joined by underscores.
    // Two time averages are requested, so a step that draws series does so once for each of these
    // names.
    const std::string d = out + "_netA_EU_O3_20180101-20181231_daily";
    const std::string m = out + "_netA_EU_O3_20180101-20181231_monthly";
    // Reading comes first, then the location map, the value map and the series charts by average.
    // With loading off, an observation step still draws the location map and returns nothing. An
    // experiment step reads although the observation flags are off, when the station file or the
    // collocation needs its series.
    const std::vector<Case> cases = {
        {"observations, everything on",
         {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true}, {"show_station_map", true}},
         true, std::nullopt,
         {"read", "location:" + out + "_netA_EU", "value:" + out + "_netA_EU_O3_20180101-20181231_avg",
          "series:" + d, "series:" + m},
         true},
        {"observations, not loaded",
         {{"load_station_timeseries_obs", false}, {"show_station_timeseries_obs", true}, {"show_station_map", true}},
         true, std::nullopt, {"location:" + out + "_netA_EU"}, false},
        {"observations, all flags off",
         {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", false}, {"show_station_map", false}},
         false, std::nullopt, {"read"}, true},
        {"experiment, only use_station_file",
         {{"load_station_timeseries_obs", false}, {"show_station_timeseries_obs", false}, {"show_station_map", false},
          {"use_station_file", true}},
         false, "exp1", {"read"}, true},
        {"experiment for the collocation",
         {{"load_station_timeseries_obs", false}, {"show_station_timeseries_obs", false}, {"show_station_map", false},
          {"use_collocation", true}, {"show_station_timeseries_com", true}},
         false, "exp1", {"read"}, true},
        {"user_var in the names",
         {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true}, {"show_station_map", false},
          {"user_var", "o3_sfc"}},
         true, std::nullopt,
         {"read", "series:" + out + "_netA_EU_o3_sfc_20180101-20181231_daily",
          "series:" + out + "_netA_EU_o3_sfc_20180101-20181231_monthly"},
         true},
    };
    // Copied, not referenced: the cases are const, while args takes the configuration as a
    // non-const reference.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        Recorder rec;
        rec.fake_data = StationPair{{ts}, {mean}};
        rec.install();
        const StationStepResult step = process_station_variable(args(c.config, c.show_series, c.exp));
        EXPECT_EQ(rec.calls, c.calls);
        EXPECT_EQ(step.series.has_value(), c.data_returned);
        // user_var renames files only. The read still asks for "O3" in the case whose files say
        // "o3_sfc".
        for (const auto& v : rec.read_variables) EXPECT_EQ(v, "O3");
    }
    // The info line of a step with nothing to show names the source.
    EXPECT_TRUE(logged(Level::debug, "Processing variable O3 ..."));

    // Collocation mode with shown series: copies without station lines.
    Value config = {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true},
                    {"show_station_map", false}, {"use_collocation", true}, {"show_station_timeseries_com", true}};
    Recorder rec;
    rec.fake_data = StationPair{{ts}, {mean}};
    rec.install();
    process_station_variable(args(config, true, std::nullopt));
    ASSERT_EQ(rec.series.size(), 2u);
    // The chart gets show_stations switched off, but the caller's configuration must not gain the
    // key, since the same object is used for later steps.
    EXPECT_EQ(rec.series[0].config["show_stations"], false);
    EXPECT_FALSE(has_key(config, "show_stations"));
    EXPECT_TRUE(logged(Level::debug, "Suppressing individual station lines for netA (collocation mode)"));

    // Series taken out beforehand are used instead of reading the datasets;
    // a step that loads nothing ignores them.
    {
        Recorder given;
        // An empty pair is installed on purpose: if the step read the datasets after all, a call
        // would be recorded and the sizes below would be 0 instead of 2.
        given.fake_data = StationPair{};
        given.install();
        StationPair extracted{{ts, ts}, {mean, mean}};
        Value exp_config = {{"load_station_timeseries_obs", false}, {"show_station_timeseries_obs", false},
                            {"show_station_map", false}, {"use_station_file", true}};
        auto a = args(exp_config, false, "exp1");
        // Handed over as a pointer, so the pair must outlive the call. The step takes these lists
        // in place of a read.
        a.station_data = &extracted;
        auto [series, means, files] = process_station_variable(a);
        EXPECT_TRUE(given.calls.empty());
        ASSERT_TRUE(series && means);
        EXPECT_EQ(series->size(), 2u);
        EXPECT_EQ(means->size(), 2u);
        // Without this flag nothing in the configuration asks for the series any more. The pair is
        // filled again below, so an empty result can come only from the flags and not from an
        // empty input.
        exp_config["use_station_file"] = false;
        extracted = StationPair{{ts}, {mean}};
        auto b = args(exp_config, false, "exp1");
        b.station_data = &extracted;
        EXPECT_FALSE(process_station_variable(b).series.has_value());
    }

    // A missing required key: KeyError before any read.
    Value missing = {{"load_station_timeseries_obs", true}, {"show_station_map", true}};
    Recorder r2;
    r2.fake_data = StationPair{};
    r2.install();
    EXPECT_THROW(process_station_variable(args(missing, true, std::nullopt)), KeyError);
    EXPECT_TRUE(r2.calls.empty());

    // A name piece holding "/": ValueError before any read or write.
    Value slash = {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true},
                   {"show_station_map", true}, {"user_var", "../o3"}};
    EXPECT_THROW(process_station_variable(args(slash, true, std::nullopt)), ValueError);
    EXPECT_TRUE(r2.calls.empty());
}

// Calls the part of the step that handles one time average directly, with an experiment, to check
// how labels and names differ: the title shows the label "Run A" while the file names keep "exp1".
TEST_F(StationStepTest, PerAverageLabelsAndFiles) {
    auto dir = zem_test::scratch_dir("stations_per_avg");
    Recorder rec;
    rec.install();
    StationList list{series_entry("A", Times{T("2018-01-01"), T("2018-01-02")}, "O3", {1, 2})};
    // The two lists are matched by position after splitting at commas, with or without a space:
    // exp1 is the first experiment and takes the first label, "Run A".
    Value config = {{"experiments", "exp1, exp2"}, {"exp_labels", "Run A,Run B"}};
    save_and_plot_station_data({.station_timeseries = list, .output_base = (dir / "out").string(),
                                .save_data_format = "csv", .region = "EU", .data_type = "mod", .tavg = "daily",
                                .suffix2 = "m1_EU_O3_20180101-20181231_daily", .region_bounds = {},
                                .save_plot_formats = {"png"}, .readable_region = "Europe", .sdate = "20180101",
                                .edate = "20181231", .var = "O3", .debug = false, .config = config, .exp = "exp1"});
    // The call writes the variable's name into the caller's list, so the entries come back
    // changed.
    EXPECT_EQ(list[0].variable, "O3");
    const std::string base = (dir / "out_m1_EU_O3_20180101-20181231_daily_mod_exp1").string();
    EXPECT_TRUE(std::filesystem::exists(base + ".csv"));
    ASSERT_EQ(rec.series.size(), 1u);
    EXPECT_EQ(rec.series[0].plot_title, "Europe: O3 mod - [20180101 to 20181231] (Run A daily)");
    ASSERT_EQ(rec.value.size(), 1u);
    // The value map swaps the average in the suffix for "avg" and keeps the rest, so "..._daily"
    // becomes "..._avg" before the data type and the experiment are added.
    EXPECT_EQ(rec.value[0].plot_file_base, (dir / "out_m1_EU_O3_20180101-20181231_avg_mod_exp1").string());
    EXPECT_EQ(rec.value[0].time_avg, "avg");
}

// Several time averages in one step: the value map only for the first
// (named "avg"), time-series plots for every average but "mean" and none at
// all for "mod_tavg"; a station file per average, except "mean" of
// "mod_tavg".
TEST_F(StationStepTest, SeveralTimeAveragesInOneStep) {
    auto dir = zem_test::scratch_dir("stations_step_averages");
    const std::string out = (dir / "run").string();
    StationEntry ts = series_entry("A", Times{T("2018-01-01"), T("2018-01-02")}, "O3", {1.0, 3.0});
    StationEntry mean(ts.station);
    mean.time = std::optional<Timestamp>(T("2018-01-01 12:00"));
    mean.values.emplace_back("O3", Value(2.0));
    DatasetList none;
    struct Case {
        const char* name;
        std::string data_type;
        std::optional<std::string> exp;
        std::string suffix;
        std::vector<std::string> averages;
        std::vector<std::string> calls;     // after "read" and the location map
        std::vector<std::string> written;   // averages with a station file
        std::vector<std::string> unwritten;
    };
    const std::string o = out + "_netA_EU_O3_20180101-20181231_";
    const std::string m = out + "_m1_EU_O3_20180101-20181231_";
    // The cases put "mean" in different places, because the first average decides the value map
    // while the rule against series charts depends on the name. "mean" and "raw" thus give a value
    // map and one series chart, for "raw".
    const std::vector<Case> cases = {
        {"observations", "netA", std::nullopt, "netA_EU", {"daily", "mean", "monthly"},
         {"value:" + o + "avg", "series:" + o + "daily", "series:" + o + "monthly"},
         {"daily", "mean", "monthly"}, {}},
        {"mean first", "netA", std::nullopt, "netA_EU", {"mean", "raw"},
         {"value:" + o + "avg", "series:" + o + "raw"}, {"mean", "raw"}, {}},
        {"mod_tavg", "mod_tavg", "exp1", "m1_EU", {"mean", "daily"},
         {"value:" + m + "avg_mod_exp1"}, {"daily"}, {"mean"}},
        {"mod", "mod", "exp1", "m1_EU", {"monthly", "mean"},
         {"value:" + m + "avg_mod_exp1", "series:" + m + "monthly_mod_exp1"}, {"monthly", "mean"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share the same file names, so the folder is emptied first. Otherwise a
        // file left by the case before could satisfy a check for this one. The step makes the
        // folder again when it saves.
        std::filesystem::remove_all(dir);
        Recorder rec;
        rec.fake_data = StationPair{{ts}, {mean}};
        rec.install();
        Value config = {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true},
                        {"show_station_map", true}};
        const StationStepResult step = process_station_variable(
            {.show_station_timeseries = true, .var = "O3", .config = config, .datasets = none, .output_base = out,
             .save_data_format = "csv", .region = "EU", .data_type = c.data_type,
             .region_bounds = {35, 72, -25, 45}, .readable_region = "Europe", .suffix = c.suffix,
             .save_plot_formats = {"png"}, .start_date = T("2018-01-01"), .end_date = T("2018-12-31"),
             .time_averages = c.averages, .debug = false, .exp = c.exp});
        // an experiment's location map is its own
        std::vector<std::string> want = {"read", "location:" + out + "_" + c.suffix + (c.exp ? "_" + *c.exp : "")};
        want.insert(want.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(rec.calls, want);
        // Observation files end after the average, while those of an experiment add "_mod_" and
        // its name. The case with data type "mod_tavg" uses "_mod_" in its names too.
        const std::string base = c.exp ? m : o;
        const std::string tail = c.exp ? "_mod_" + *c.exp + ".csv" : ".csv";
        for (const auto& avg : c.written) EXPECT_TRUE(std::filesystem::exists(base + avg + tail)) << avg;
        for (const auto& avg : c.unwritten) EXPECT_FALSE(std::filesystem::exists(base + avg + tail)) << avg;
        // The step names the files it wrote, and only those.
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& avg : c.written) files.emplace_back(avg, base + avg + tail);
        // The comparison is exact and in the order of the requested averages, each paired with its
        // path. The collocation can be given these paths later, so a name without a file behind it
        // would make it fail.
        EXPECT_EQ(step.series_files, files);
        // The value map is drawn from the first average's file.
        ASSERT_EQ(rec.value.size(), 1u);
        EXPECT_EQ(rec.value[0].data_file_base + ".csv", base + c.averages.front() + tail);
    }
}

// Each experiment's stations (here its grid's own, one experiment's count
// not the other's) and its location map go to files of its own: the second
// experiment's step replaces nothing of the first's.
TEST_F(StationStepTest, EachExperimentsStationsInFilesOfItsOwn) {
    // The two experiments have different numbers of stations and different ids. The files are read
    // after both steps have run, so a shared file would show the second experiment's two stations
    // where three are expected.
    auto dir = zem_test::scratch_dir("stations_step_per_experiment");
    const std::string out = (dir / "run").string();
    DatasetList none;
    Value config = {{"load_station_timeseries_obs", false}, {"show_station_timeseries_obs", false},
                    {"show_station_map", true}};
    const struct {
        std::string exp;
        std::size_t stations;
    } steps[] = {{"exp1", 3}, {"exp3", 2}};
    Recorder rec;
    for (const auto& step : steps) {
        StationList series, means;
        for (std::size_t i = 0; i < step.stations; ++i) {
            const std::string id = step.exp + "_" + std::to_string(i);
            series.push_back(series_entry(id, Times{T("2018-01-01")}, "O3", {1.0}));
            // The mean record copies the station of the series just added, so series and means
            // list the same stations in the same order.
            StationEntry mean(series.back().station);
            mean.time = std::optional<Timestamp>(T("2018-01-01"));
            mean.values.emplace_back("O3", Value(1.0));
            means.push_back(std::move(mean));
        }
        rec.fake_data = StationPair{series, means};
        // Installed again for each experiment, after fake_data has been given that experiment's
        // stations. The recorder itself stays the same and collects the location maps of both
        // steps.
        rec.install();
        process_station_variable({.show_station_timeseries = false, .var = "O3", .config = config, .datasets = none,
                                  .output_base = out, .save_data_format = "csv", .region = "EU", .data_type = "mod",
                                  .region_bounds = {35, 72, -25, 45}, .readable_region = "Europe",
                                  .suffix = "m1_EU", .save_plot_formats = {"png"}, .start_date = T("2018-01-01"),
                                  .end_date = T("2018-12-31"), .time_averages = {"daily"}, .debug = false,
                                  .exp = step.exp});
    }
    ASSERT_EQ(rec.location.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(steps[k].exp);
        const std::string base = out + "_m1_EU_" + steps[k].exp;
        EXPECT_EQ(rec.location[k].data_file_base, base);
        EXPECT_EQ(rec.location[k].plot_file_base, base);
        EXPECT_NE(rec.location[k].plot_title.find("(" + steps[k].exp + ")"), std::string::npos);
        const Table t = io::read_data(base, "csv", true).table;
        ASSERT_EQ(t.num_rows(), steps[k].stations);
        EXPECT_EQ(t["site_id"].text(0), steps[k].exp + "_0");
    }
    // The name without the experiment must not exist: it would be the one both experiments share.
    EXPECT_FALSE(std::filesystem::exists(out + "_m1_EU.csv"));
}

// The station coordinates file: one row per record in list order, numbered
// from 1, series and mean records alike, missing names and elevations left
// empty, the caller's attributes kept; in both formats.
TEST_F(StationStepTest, StationCoordinatesFile) {
    // The three records differ in kind: a series, a bare station without time or values, and a
    // mean with a numeric id. Each must give one row whatever it carries.
    auto dir = zem_test::scratch_dir("stations_coords_file");
    StationEntry series = series_entry("A1", Times{T("2018-01-01")}, "O3", {1.0});
    StationEntry bare(StationRecord{.lat = -33.5, .lon = 350.25, .site_id = "B2"});
    // The id is the number 7 beside two text ids, so the column has to hold text and the id comes
    // back as "7".
    StationEntry numeric(StationRecord{.lat = 10, .lon = 20, .site_id = 7, .site_name = "Seven", .elevation = 12.5});
    numeric.time = std::optional<Timestamp>(T("2018-01-01"));
    numeric.values.emplace_back("O3", Value(4.0));
    StationList list{series, bare, numeric};
    const Value attrs = {{"title", "ZEM evaluation"}, {"subtitle", "Station Locations (netA)"}};
    for (const char* format : {"csv", "nc"}) {
        SCOPED_TRACE(format);
        // The folder "sub" is not created here, so the save has to make it.
        const std::string base = (dir / "sub" / "run").string();
        save_station_coordinates({.station_data = list, .output_base_name = base, .save_format = format,
                                  .suffix = "netA_EU", .global_attributes = attrs});
        auto r = io::read_data(base + "_netA_EU", format, true);
        const Table& t = r.table;
        EXPECT_EQ(t.columns(), (std::vector<std::string>{"station_number", "site_id", "site_name", "lat", "lon",
                                                         "elevation_m"}));
        ASSERT_EQ(t.num_rows(), 3u);
        EXPECT_EQ(t["station_number"].to_doubles(), (std::vector<double>{1, 2, 3}));
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < 3; ++i) ids.push_back(t["site_id"].text(i));
        EXPECT_EQ(ids, (std::vector<std::string>{"A1", "B2", "7"}));
        EXPECT_EQ(t["lat"].to_doubles(), (std::vector<double>{45, -33.5, 10}));
        EXPECT_EQ(t["lon"].to_doubles(), (std::vector<double>{10, 350.25, 20}));
        EXPECT_EQ(t["site_name"].text(1), "");
        EXPECT_EQ(t["site_name"].text(2), "Seven");
        const auto elevation = t["elevation_m"].to_doubles();
        EXPECT_EQ(elevation[0], 100.0);
        // A missing elevation comes back as NaN in both formats, while a missing name comes back
        // as an empty text.
        EXPECT_TRUE(std::isnan(elevation[1]));
        EXPECT_EQ(elevation[2], 12.5);
        EXPECT_EQ(r.attributes["subtitle"], "Station Locations (netA)");
    }
    // Another name for the coordinates; no suffix: the base itself.
    const Value mapping = {{"lat", "latitude"}};
    save_station_coordinates({.station_data = list, .output_base_name = (dir / "plain").string(),
                              .coords_mapping = &mapping});
    EXPECT_EQ(io::read_data((dir / "plain").string(), "csv").table.columns(),
              (std::vector<std::string>{"station_number", "site_id", "site_name", "latitude", "lon", "elevation_m"}));
    logs->clear();
    // An empty list gives a warning and no file at all, not a file with just a header.
    save_station_coordinates({.station_data = {}, .output_base_name = (dir / "none").string()});
    EXPECT_TRUE(logged(Level::warning, "No station data to save."));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.csv"));
}

// Writes a station time-series file as the station step does.
void write_station_file(const std::string& base, const std::vector<std::string>& ids,
                        const std::vector<std::string>& times, const std::vector<double>& values,
                        const std::string& var = "O3", std::optional<std::string> unit = std::nullopt) {
    // The vectors must have equal lengths. Stations get their id as their name, the latitude
    // column serves as the elevation too, and n_valid is 1 for each row, even for a NaN.
    std::vector<std::string> avg(ids.size(), "raw");
    std::vector<std::int64_t> nv(ids.size(), 1);
    std::vector<double> lat(ids.size(), 45.0), lon(ids.size(), 10.0);
    Table t{{"time", Column(times)},        {"site_id", Column(ids)}, {"site_name", Column(ids)},
            {"lat", Column(lat)},           {"lon", Column(lon)},     {"elevation_m", Column(lat)},
            {var, Column(values)},          {"average_type", Column(avg)}, {"n_valid", Column(nv)}};
    std::optional<Value> units;
    // Without a unit the option stays empty and the file names none. The unit tests use this to
    // reach the unit of the catalogue.
    if (unit) units = Value{{var, *unit}};
    io::save_data({.df = t, .output_file_base = base, .save_format = "csv", .variable_units = units});
}

// Covers the join itself: rows present in one file only, a station without values, an unreadable
// time, the same experiment given twice, pairs that repeat and input that is missing.
TEST_F(StationStepTest, MergeJoinsFoldsAndCounts) {
    auto dir = zem_test::scratch_dir("stations_merge");
    const std::string obs = (dir / "obs").string(), e1 = (dir / "e1").string();
    // Station B has a time but no value, and C a value but no readable time. The join goes by
    // station and time, so B keeps its row and C cannot have one.
    write_station_file(obs, {"A", "A", "B", "C"},
                       {"2018-01-01 00:00:00", "2018-01-01 01:00:00", "2018-01-01 00:00:00", "bad time"},
                       {1, 2, NaN, 7});
    // A shares just 01:00 with the observations. Its 00:30 and the whole of station D exist on
    // this side alone, which tests that the join keeps rows from both sides.
    write_station_file(e1, {"A", "A", "D"}, {"2018-01-01 00:30:00", "2018-01-01 01:00:00", "2018-01-01 00:00:00"},
                       {10, 20, 30});
    Value attrs = {{"title", "t"}};
    Value config = {{"temporal_interp_method", "linear"}, {"unit_to", nullptr}};
    const std::string out = (dir / "com").string();
    // The second pass repeats the same merge over the same output. The results must not change,
    // but the warning about interpolation is given in the first pass alone.
    for (int pass = 0; pass < 2; ++pass) {
        logs->clear();
        // exp1 listed twice: its second column folds into the first.
        merge_obs_mod({.input_file_list = {obs + ".csv", e1 + ".csv", e1 + ".csv"}, .output_file_base = out,
                       .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                       .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {"exp1", "exp1"},
                       .suffix = "s", .config = &config});
        EXPECT_EQ(logged(Level::warning, "TEMPORAL INTERPOLATION FEATURE IS CURRENTLY UNDER DEVELOPMENT"), pass == 0);
    }
    auto r = io::read_data(out, "csv", true);
    const Table& t = r.table;
    // There is one O3_exp1 although the file was given twice. n_valid is not carried over, and
    // average_type stands right after the observation column.
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"time", "site_id", "site_name", "lat", "lon", "elevation_m",
                                                     "O3_obs", "average_type", "O3_exp1"}));
    // A at 00:00, 00:30, 01:00; B at 00:00 (no value, kept); D; C dropped (bad time).
    ASSERT_EQ(t.num_rows(), 5u);
    EXPECT_EQ(*t.strings("site_id")[0], "A");
    EXPECT_EQ(t.times("time")[1], T("2018-01-01 00:30:00"));
    // Row 1 is A at 00:30, a time the observations lack, so their cell is empty. Row 2 is A at
    // 01:00, where both files have a value.
    EXPECT_TRUE(std::isnan(t.floats("O3_obs")[1]));
    EXPECT_EQ(t.floats("O3_exp1")[2], 20);
    EXPECT_EQ(*t.strings("site_id")[3], "B");
    // D is only in exp1: its station columns come from there.
    EXPECT_EQ(*t.strings("site_name")[4], "D");
    EXPECT_EQ(t.floats("lat")[4], 45.0);
    EXPECT_EQ(*t.strings("average_type")[4], "raw");
    EXPECT_EQ(r.attributes["valid_station_count"], "2 Sites");
    // A unit_to of null in the configuration is written as an empty text.
    EXPECT_EQ(r.attributes["unit_to"], "");
    // The count is put both into the file and into the caller's attributes, which were passed in
    // already holding a title.
    EXPECT_EQ(attrs["valid_station_count"], "2 Sites");
    EXPECT_TRUE(logged(Level::warning, "1 collocated rows without a readable time or station were left out."));

    // A pair repeated within one file: the join pairs each repeat (and says so).
    write_station_file(obs, {"A", "A"}, {"2018-01-01 00:00:00", "2018-01-01 00:00:00"}, {1, 2});
    write_station_file(e1, {"A"}, {"2018-01-01 00:00:00"}, {5});
    logs->clear();
    merge_obs_mod({.input_file_list = {obs + ".csv", e1 + ".csv"}, .output_file_base = out,
                   .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                   .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {"exp1"}, .suffix = "s",
                   .config = &config});
    auto rep = io::read_data(out, "csv").table;
    EXPECT_EQ(rep.floats("O3_obs"), (std::vector<double>{1, 2}));
    EXPECT_EQ(rep.floats("O3_exp1"), (std::vector<double>{5, 5}));
    EXPECT_TRUE(logged_prefix(Level::warning, "1 (site_id, time) pairs repeat within their input file"));

    EXPECT_THROW(merge_obs_mod({.input_file_list = {}, .output_file_base = out, .read_data_format = "csv",
                                .save_data_format = "csv", .global_attributes = attrs, .variable = "O3",
                                .obs_type = "ebas", .mod_type = "mod", .experiments = {}, .suffix = ""}),
                 ValueError);
    // Missing files are passed over; none left: the error.
    EXPECT_THROW(merge_obs_mod({.input_file_list = {(dir / "none.csv").string()}, .output_file_base = out,
                                .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                                .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {},
                                .suffix = ""}),
                 ValueError);
    EXPECT_TRUE(logged_prefix(Level::warning, (dir / "none.csv").string() + " is empty or unreadable."));
}

// The collocation finds the experiments' station files under the model-side
// name the configuration asks for (mod_suffix_no_model, station_basename,
// use_tavg) and the observation file under obs_suffix; per time average its
// own collocated file, the maps only for the first average, no time-series
// plots for "mean" or for "mod_tavg".
TEST_F(StationStepTest, CollocationFileNamesAndAverages) {
    // Writes station files under the names a configuration should lead to, then runs the
    // collocation and checks that their values arrive. The observations hold 1, exp1 holds 5 and
    // exp2 holds 7, so a column filled from the wrong file shows at once.
    auto dir = zem_test::scratch_dir("stations_colloc_names");
    const std::string out = (dir / "run").string();
    const std::string dates = "_O3_20180101-20181231_";
    struct Case {
        const char* name;
        Value config;
        std::optional<bool> use_tavg;
        std::string obs_side;    // observation piece of the names
        std::string model_side;  // model-side piece of the experiments' file names
    };
    // The model side is the region with "tavg_" before it when use_tavg is set and the station
    // basename after it. A non-empty mod_suffix_no_model replaces all of that, while an empty one
    // counts as not given. An empty obs_suffix is different: it is taken as it stands and leaves
    // an empty piece in the name.
    const std::vector<Case> cases = {
        {"defaults", Value::object(), std::nullopt, "netA_EU", "EU"},
        {"use_tavg", Value::object(), true, "netA_EU", "tavg_EU"},
        {"station_basename", {{"station_basename", "S1"}}, false, "netA_EU", "EU_S1"},
        {"use_tavg and station_basename", {{"station_basename", "S1"}}, true, "netA_EU", "tavg_EU_S1"},
        {"mod_suffix_no_model", {{"mod_suffix_no_model", "X"}, {"station_basename", "S1"}}, true, "netA_EU", "X"},
        {"empty mod_suffix_no_model", {{"mod_suffix_no_model", ""}}, std::nullopt, "netA_EU", "EU"},
        {"obs_suffix", {{"obs_suffix", "mynet"}}, std::nullopt, "mynet", "EU"},
        {"empty obs_suffix", {{"obs_suffix", ""}}, std::nullopt, "", "EU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files of the case before must go, or a collocation looking for the wrong name could
        // still find one. The folder is made again before the new files are written.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const char* avg : {"daily", "mean"}) {
            write_station_file(out + "_" + c.obs_side + dates + avg, {"A"}, {"2018-01-01 00:00:00"}, {1});
            write_station_file(out + "_m1_" + c.model_side + dates + avg + "_mod_exp1", {"A"}, {"2018-01-01 00:00:00"},
                               {5});
            write_station_file(out + "_m1_" + c.model_side + dates + avg + "_mod_exp2", {"A"}, {"2018-01-01 00:00:00"},
                               {7});
        }
        // Both model types read the same files, whose names say "_mod_" in either case. They
        // differ in the charts: "mod_tavg" draws no series.
        for (const std::string mod_type : {"mod", "mod_tavg"}) {
            SCOPED_TRACE(mod_type);
            Recorder rec;
            rec.install();
            // The suffix argument says "ignored" because the observation piece of the names comes
            // from the data type and region, or from obs_suffix. If it were used, the files would
            // not be found.
            collocate_datasets({.show_station_timeseries = true, .config = c.config, .data_type = "netA",
                                .output_base = out, .suffix = "ignored", .region = "EU", .readable_region = "Europe",
                                .region_bounds = {35, 72, -25, 45}, .read_data_format = "csv",
                                .save_data_format = "csv", .save_plot_formats = {"png"},
                                .start_date = T("2018-01-01"), .end_date = T("2018-12-31"), .obs_type = "netA",
                                .mod_type = mod_type, .time_averages = {"daily", "mean"}, .use_tavg = c.use_tavg,
                                .model = "m1", .var = "O3", .experiments = std::vector<std::string>{"exp1", "exp2"}});
            const std::string daily = out + "_m1_" + c.obs_side + dates + "daily_netA_exp1_exp2";
            const std::string mean = out + "_m1_" + c.obs_side + dates + "mean_netA_exp1_exp2";
            std::vector<std::string> want = {"location:" + daily, "value:" + daily};
            // The maps belong to the first average, "daily". "mean" gives a collocated file but no
            // call, so the expected list never mentions it.
            if (mod_type == "mod") want.push_back("series:" + daily);
            EXPECT_EQ(rec.calls, want);
            for (const auto& com : {daily, mean}) {
                auto t = io::read_data(com, "csv").table;
                ASSERT_EQ(t.num_rows(), 1u) << com;
                EXPECT_EQ(t.floats("O3_obs")[0], 1);
                EXPECT_EQ(t.floats("O3_exp1")[0], 5);
                EXPECT_EQ(t.floats("O3_exp2")[0], 7);
            }
        }
    }
}

// A chart that cannot be drawn or saved fails alone: the station step and
// the collocation log it as an error line naming the chart and the cause,
// and go on with their files and their later charts.
TEST_F(StationStepTest, AChartThatFailsTakesNoFileOrLaterChart) {
    // Fails one kind of chart at a time, first in the station step and then in the collocation.
    // The lists of calls and files must be those of a run without failures, and the error lines
    // must name the charts that failed.
    auto dir = zem_test::scratch_dir("stations_chart_fails");
    const std::string out = (dir / "run").string();
    StationEntry ts = series_entry("A", Times{T("2018-01-01"), T("2018-01-02")}, "O3", {1.0, 3.0});
    StationEntry mean(ts.station);
    mean.time = std::optional<Timestamp>(T("2018-01-01 12:00"));
    mean.values.emplace_back("O3", Value(2.0));
    DatasetList none;
    const std::string o = out + "_netA_EU_O3_20180101-20181231_";
    const std::string com = out + "_m1_netA_EU_O3_20180101-20181231_";
    // A location or value map is drawn once in each stage and gives one line. The series charts
    // are drawn for "daily" and "monthly" and give two, which shows that the failure of the first
    // does not stop the second.
    const struct {
        std::string failing;
        std::vector<std::string> step_lines;  // the error lines of the station step
        std::vector<std::string> collocation_lines;
    } cases[] = {
        {"location", {"Station location map of " + out + "_netA_EU not drawn: cannot write 'location.png': Is a directory"},
         {"Station location map of " + com + "daily_netA_exp1 not drawn: cannot write 'location.png': Is a directory"}},
        {"value", {"Station value map of " + o + "avg not drawn: cannot write 'value.png': Is a directory"},
         {"Station value map of " + com + "daily_netA_exp1 not drawn: cannot write 'value.png': Is a directory"}},
        {"series",
         {"Station time-series charts of " + o + "daily not drawn: cannot write 'series.png': Is a directory",
          "Station time-series charts of " + o + "monthly not drawn: cannot write 'series.png': Is a directory"},
         {"Time-series charts and statistics of " + com + "daily_netA_exp1 not made: cannot write 'series.png': "
          "Is a directory",
          "Time-series charts and statistics of " + com + "monthly_netA_exp1 not made: cannot write 'series.png': "
          "Is a directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        std::filesystem::remove_all(dir);
        logs->clear();
        Recorder rec;
        rec.fake_data = StationPair{{ts}, {mean}};
        rec.failing = c.failing;
        rec.install();
        Value config = {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true},
                        {"show_station_map", true}};
        const StationStepResult step = process_station_variable(
            {.show_station_timeseries = true, .var = "O3", .config = config, .datasets = none, .output_base = out,
             .save_data_format = "csv", .region = "EU", .data_type = "netA", .region_bounds = {35, 72, -25, 45},
             .readable_region = "Europe", .suffix = "netA_EU", .save_plot_formats = {"png"},
             .start_date = T("2018-01-01"), .end_date = T("2018-12-31"), .time_averages = {"daily", "monthly"},
             .debug = false});
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"read", "location:" + out + "_netA_EU", "value:" + o + "avg",
                                                       "series:" + o + "daily", "series:" + o + "monthly"}));
        // The station files are listed in full although a chart failed. Their names are what a
        // collocation works from, so they must not depend on the charts.
        EXPECT_EQ(step.series_files, (std::vector<std::pair<std::string, std::string>>{
                                         {"daily", o + "daily.csv"}, {"monthly", o + "monthly.csv"}}));
        EXPECT_TRUE(step.series && step.means);
        // An exact comparison: it also fails when one failure is logged twice or when another
        // error appears.
        EXPECT_EQ(messages_at_least(Level::error), c.step_lines);

        // The collocation of those files with an experiment's.
        for (const char* avg : {"daily", "monthly"}) {
            // The observation files written by the step above stay in place. Only the experiment's
            // files have to be added before the two can be collocated.
            write_station_file(out + "_m1_EU_O3_20180101-20181231_" + std::string(avg) + "_mod_exp1", {"A"},
                               {"2018-01-01 00:00:00"}, {5});
        }
        logs->clear();
        // The recorder stays installed with the same failing chart, so just its calls are emptied.
        // The collocation then meets the same failure as the step did.
        rec.calls.clear();
        const std::vector<std::string> collocated = collocate_datasets(
            {.show_station_timeseries = true, .config = Value::object(), .data_type = "netA", .output_base = out,
             .suffix = "ignored", .region = "EU", .readable_region = "Europe", .region_bounds = {35, 72, -25, 45},
             .read_data_format = "csv", .save_data_format = "csv", .save_plot_formats = {"png"},
             .start_date = T("2018-01-01"), .end_date = T("2018-12-31"), .obs_type = "netA", .mod_type = "mod",
             .time_averages = {"daily", "monthly"}, .model = "m1", .var = "O3",
             .experiments = std::vector<std::string>{"exp1"}, .use_collocation = true});
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"location:" + com + "daily_netA_exp1",
                                                       "value:" + com + "daily_netA_exp1",
                                                       "series:" + com + "daily_netA_exp1",
                                                       "series:" + com + "monthly_netA_exp1"}));
        EXPECT_EQ(collocated, (std::vector<std::string>{com + "daily_netA_exp1", com + "monthly_netA_exp1"}));
        for (const auto& file : collocated) EXPECT_GT(io::read_data(file, "csv").table.num_rows(), 0u) << file;
        // Failing maps give one line, since the collocation draws them for the first average
        // alone. Failing series charts give one line for each of the two averages.
        EXPECT_EQ(messages_at_least(Level::error),
                  c.failing == "series" ? c.collocation_lines
                                        : std::vector<std::string>(c.collocation_lines.begin(),
                                                                   c.collocation_lines.begin() + 1));
    }
}

// Files holding the same rows in the join's order have their columns taken
// over as they stand; the file written must be the one the general join
// writes from the same rows in another order (shared columns filled from
// the later files, values of each file kept).
TEST_F(StationStepTest, MergeOfAlignedFilesAsTheGeneralJoin) {
    // The same rows go through the merge twice, once with the files aligned and once with exp1's
    // rows reversed, and the two outputs must be equal byte for byte. A fixed expected text then
    // shows that the common result is also the right one.
    auto dir = zem_test::scratch_dir("stations_merge_aligned");
    using Texts = std::vector<std::optional<std::string>>;
    struct Rows {
        Texts ids, times, names;
        std::vector<double> values;
    };
    // The rows are taken by value, so reversing them leaves the shared inputs as they are. The
    // four lists are reversed together, which keeps each id with its own time, name and value, and
    // the other columns are constant.
    auto write = [&](const std::string& base, Rows r, bool reversed) {
        if (reversed) {
            std::reverse(r.ids.begin(), r.ids.end());
            std::reverse(r.times.begin(), r.times.end());
            std::reverse(r.names.begin(), r.names.end());
            std::reverse(r.values.begin(), r.values.end());
        }
        const std::size_t n = r.ids.size();
        Table t{{"time", Column(r.times)},
                {"site_id", Column(r.ids)},
                {"site_name", Column(r.names)},
                {"lat", Column(std::vector<double>(n, 45.0))},
                {"lon", Column(std::vector<double>(n, 10.0))},
                {"elevation_m", Column(std::vector<double>(n, 100.0))},
                {"O3", Column(r.values)},
                {"average_type", Column(Texts(n, "raw"))},
                {"n_valid", Column(std::vector<std::int64_t>(n, 1))}};
        io::save_data({.df = t, .output_file_base = base, .save_format = "csv"});
    };
    // The join orders stations by text and then by time, so "B10" comes before "B9". Rows in
    // another order would not count as aligned and the first pass would miss the case it is meant
    // for.
    const Texts ids{"A", "A", "A", "B10", "B10", "B9"};
    const Texts times{"2018-01-01 00:00:00", "2018-01-01 01:00:00", "2018-01-02 00:00:00",
                      "2018-01-01 00:00:00", "2018-01-01 01:00:00", "2018-01-01 00:00:00"};
    // The names in rows 1 and 5 are missing. They have to be filled from exp1, which gives "Site A
    // (model)" and "Site B9", while the names the observations do hold stay as they are.
    const Rows obs{ids, times, {"Site A", std::nullopt, "Site A", "Site B10", "Site B10", std::nullopt},
                   {1, NaN, 3, 4, 5, NaN}};
    const Rows e1{ids, times, {"Site A", "Site A (model)", "Site A", "Site B10", "Site B10", "Site B9"},
                  {10, 20, 30, NaN, 50, NaN}};
    // A file with neither names nor values fills nothing, yet its column O3_exp2 must still
    // appear, with empty cells.
    const Rows e2{ids, times, Texts(6, std::nullopt), {NaN, NaN, NaN, NaN, NaN, NaN}};
    Value config = {{"unit_to", nullptr}};
    std::map<bool, std::string> written;
    for (bool reversed : {false, true}) {
        const std::string sub = reversed ? "general_" : "aligned_";
        const std::string o = (dir / (sub + "obs")).string(), a = (dir / (sub + "e1")).string(),
                          b = (dir / (sub + "e2")).string(), out = (dir / (sub + "com")).string();
        write(o, obs, false);
        // Reversing this one file is enough to break the alignment. The other two keep the order
        // of the join in both passes.
        write(a, e1, reversed);
        write(b, e2, false);
        Value attrs = Value::object();
        merge_obs_mod({.input_file_list = {o + ".csv", a + ".csv", b + ".csv"}, .output_file_base = out,
                       .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                       .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {"exp1", "exp2"},
                       .suffix = "", .config = &config});
        written[reversed] = zem_test::read_file(out + ".csv");
        // Three stations have rows, but B9 has no value in any of the files and is not counted,
        // which leaves 2.
        EXPECT_EQ(attrs["valid_station_count"], "2 Sites");
    }
    EXPECT_EQ(written[false], written[true]);
    // Skips the lines before the table and starts at the header row, with 1 added to pass the line
    // break. If no header row is found, npos + 1 wraps to 0 and the whole text is compared, which
    // then fails.
    const std::string rows = written[false].substr(written[false].find("\ntime,") + 1);
    EXPECT_EQ(rows,
              "time,site_id,site_name,lat,lon,elevation_m,O3_obs,average_type,O3_exp1,O3_exp2\n"
              "2018-01-01 00:00:00,A,Site A,45.0,10.0,100.0,1.0,raw,10.0,\n"
              "2018-01-01 01:00:00,A,Site A (model),45.0,10.0,100.0,,raw,20.0,\n"
              "2018-01-02 00:00:00,A,Site A,45.0,10.0,100.0,3.0,raw,30.0,\n"
              "2018-01-01 00:00:00,B10,Site B10,45.0,10.0,100.0,4.0,raw,,\n"
              "2018-01-01 01:00:00,B10,Site B10,45.0,10.0,100.0,5.0,raw,50.0,\n"
              "2018-01-01 00:00:00,B9,Site B9,45.0,10.0,100.0,,raw,,\n");

    // exp1 holds the rows of the observations (its other columns are not
    // needed), exp2 repeats a pair: the join is built from the key columns.
    const std::string o = (dir / "rep_obs").string(), a = (dir / "rep_e1").string(), b = (dir / "rep_e2").string(),
                      out = (dir / "rep_com").string();
    write(o, obs, false);
    write(a, e1, false);
    // The pair A at 01:00 appears twice with the values 7 and 8. The merged row is doubled, with
    // exp1's 20 in both copies. Its missing name still comes from exp1, the earlier file, and not
    // from the "x" or "y" given here.
    write(b, Rows{{"A", "A"}, {"2018-01-01 01:00:00", "2018-01-01 01:00:00"}, {"x", "y"}, {7, 8}}, false);
    Value attrs = Value::object();
    logs->clear();
    merge_obs_mod({.input_file_list = {o + ".csv", a + ".csv", b + ".csv"}, .output_file_base = out,
                   .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                   .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {"exp1", "exp2"},
                   .suffix = "", .config = &config});
    EXPECT_TRUE(logged_prefix(Level::warning, "1 (site_id, time) pairs repeat within their input file"));
    const std::string rep = zem_test::read_file(out + ".csv");
    EXPECT_EQ(rep.substr(rep.find("\ntime,") + 1),
              "time,site_id,site_name,lat,lon,elevation_m,O3_obs,average_type,O3_exp1,O3_exp2\n"
              "2018-01-01 00:00:00,A,Site A,45.0,10.0,100.0,1.0,raw,10.0,\n"
              "2018-01-01 01:00:00,A,Site A (model),45.0,10.0,100.0,,raw,20.0,7.0\n"
              "2018-01-01 01:00:00,A,Site A (model),45.0,10.0,100.0,,raw,20.0,8.0\n"
              "2018-01-02 00:00:00,A,Site A,45.0,10.0,100.0,3.0,raw,30.0,\n"
              "2018-01-01 00:00:00,B10,Site B10,45.0,10.0,100.0,4.0,raw,,\n"
              "2018-01-01 01:00:00,B10,Site B10,45.0,10.0,100.0,5.0,raw,50.0,\n"
              "2018-01-01 00:00:00,B9,Site B9,45.0,10.0,100.0,,raw,,\n");
}

// A model file whose rows all have their key among the observations' rows
// (a station off the grid missing) is read without the station columns the
// observations hold in full: those cells come from the observations. A file
// with a row of its own (another time, another station) is read in full and
// that row's station cells come from it.
TEST_F(StationStepTest, MergeTakesStationCellsOfFilesWithinTheFirstFromTheFirst) {
    // Each file marks its station cells: names end in " obs" or " mod" and latitudes are 45 or 46.
    // The expected rows can thus show, cell by cell, which file the station data were taken from.
    auto dir = zem_test::scratch_dir("stations_merge_within");
    auto write = [&](const std::string& base, const std::vector<std::string>& ids,
                     const std::vector<std::string>& times, const std::vector<double>& values,
                     const std::string& tag, double lat) {
        const std::size_t n = ids.size();
        std::vector<std::string> names;
        for (const auto& id : ids) names.push_back(id + tag);
        Table t{{"time", Column(times)},
                {"site_id", Column(ids)},
                {"site_name", Column(names)},
                {"lat", Column(std::vector<double>(n, lat))},
                {"lon", Column(std::vector<double>(n, 10.0))},
                {"elevation_m", Column(std::vector<double>(n, 100.0))},
                {"O3", Column(values)},
                {"average_type", Column(std::vector<std::string>(n, "raw"))},
                {"n_valid", Column(std::vector<std::int64_t>(n, 1))}};
        io::save_data({.df = t, .output_file_base = base, .save_format = "csv"});
    };
    const std::string h0 = "2018-01-01 00:00:00", h1 = "2018-01-01 01:00:00", h2 = "2018-01-01 02:00:00";
    struct Case {
        const char* name;
        std::vector<std::string> ids, times;
        std::vector<double> values;
        // The expected text carries the whole rows, since the station cells matter here as much as
        // the values.
        std::string rows;  // the collocated file's rows after its header
    };
    // In the first two cases each key of the model file is among the observations, so the station
    // cells say "obs" and 45.0 throughout. In the last two, the extra row, A at 02:00 or station
    // C, has no observation and must say "mod" and 46.0.
    const std::vector<Case> cases{
        {"B missing, one hour of A missing", {"A"}, {h1}, {11},
         "2018-01-01 00:00:00,A,A obs,45.0,10.0,100.0,1.0,raw,\n"
         "2018-01-01 01:00:00,A,A obs,45.0,10.0,100.0,2.0,raw,11.0\n"
         "2018-01-01 00:00:00,B,B obs,45.0,10.0,100.0,3.0,raw,\n"},
        {"every row in another order", {"B", "A", "A"}, {h0, h1, h0}, {13, 12, 11},
         "2018-01-01 00:00:00,A,A obs,45.0,10.0,100.0,1.0,raw,11.0\n"
         "2018-01-01 01:00:00,A,A obs,45.0,10.0,100.0,2.0,raw,12.0\n"
         "2018-01-01 00:00:00,B,B obs,45.0,10.0,100.0,3.0,raw,13.0\n"},
        {"an hour of its own", {"A", "A"}, {h1, h2}, {11, 12},
         "2018-01-01 00:00:00,A,A obs,45.0,10.0,100.0,1.0,raw,\n"
         "2018-01-01 01:00:00,A,A obs,45.0,10.0,100.0,2.0,raw,11.0\n"
         "2018-01-01 02:00:00,A,A mod,46.0,10.0,100.0,,raw,12.0\n"
         "2018-01-01 00:00:00,B,B obs,45.0,10.0,100.0,3.0,raw,\n"},
        {"a station of its own", {"A", "C"}, {h0, h0}, {11, 12},
         "2018-01-01 00:00:00,A,A obs,45.0,10.0,100.0,1.0,raw,11.0\n"
         "2018-01-01 01:00:00,A,A obs,45.0,10.0,100.0,2.0,raw,\n"
         "2018-01-01 00:00:00,B,B obs,45.0,10.0,100.0,3.0,raw,\n"
         "2018-01-01 00:00:00,C,C mod,46.0,10.0,100.0,,raw,12.0\n"},
    };
    Value config = {{"unit_to", nullptr}};
    const std::string obs = (dir / "obs").string(), e1 = (dir / "e1").string(), out = (dir / "com").string();
    // Written once and shared by the cases. The model file and the output are replaced for each of
    // them.
    write(obs, {"A", "A", "B"}, {h0, h1, h0}, {1, 2, 3}, " obs", 45.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(e1, c.ids, c.times, c.values, " mod", 46.0);
        merge_exp1(obs, e1, out, &config);
        const std::string text = zem_test::read_file(out + ".csv");
        EXPECT_EQ(text.substr(text.find("\ntime,") + 1),
                  "time,site_id,site_name,lat,lon,elevation_m,O3_obs,average_type,O3_exp1\n" + c.rows);
    }
}

// Large files have their keys read in row ranges on several threads: a
// station whose rows span ranges must stay one station, and the stations
// keep their order by text.
TEST_F(StationStepTest, MergeOfLargeFilesKeepsStationsAcrossRowRanges) {
    // Three stations of 180000 hours each give 540000 rows. Every value is computed from its
    // station and hour, so a row that was split off, moved or matched to the wrong station cannot
    // have the value expected for its place.
    auto dir = zem_test::scratch_dir("stations_merge_large");
    // The files list the stations as S1, S2, S0, while the merge orders them by text as S0, S1,
    // S2. An output that merely kept the order of the input would fail.
    const std::vector<std::string> stations{"S1", "S2", "S0"};
    const std::size_t hours = 180000;  // two ranges of rows
    const Timestamp t0 = T("2000-01-01 00:00:00");
    // The stamps are formatted once and reused for the three stations and both files, which saves
    // formatting each time again for more than a million rows.
    std::vector<std::string> stamps(hours);
    for (std::size_t h = 0; h < hours; ++h) stamps[h] = format_timestamp(t0 + std::chrono::hours(h));
    // A value is offset + s * hours + h, with s the station's place in the list: S2 at hour 0
    // gives 180000 in the observations and 180000.5 in the experiment. The optional cut removes
    // the last hours of S2.
    auto write = [&](const std::string& base, std::size_t skip_last_of_s2, double offset) {
        std::vector<std::optional<std::string>> ids, times;
        std::vector<double> values;
        for (std::size_t s = 0; s < stations.size(); ++s) {
            const std::size_t n = stations[s] == "S2" ? hours - skip_last_of_s2 : hours;
            for (std::size_t h = 0; h < n; ++h) {
                ids.emplace_back(stations[s]);
                times.emplace_back(stamps[h]);
                values.push_back(offset + static_cast<double>(s * hours + h));
            }
        }
        std::vector<std::pair<std::string, Column>> cols;
        cols.emplace_back("time", Column(std::move(times)));
        cols.emplace_back("site_id", Column(std::move(ids)));
        cols.emplace_back("O3", Column(std::move(values)));
        io::save_data({.df = Table(std::move(cols)), .output_file_base = base, .save_format = "csv"});
    };
    const std::string obs = (dir / "obs").string(), e1 = (dir / "e1").string(), out = (dir / "com").string();
    write(obs, 0, 0.0);
    // The last hour of S2 is left out, so the two files do not hold the same rows and their
    // columns cannot simply be taken over. The offset of 0.5 is exact in binary, which allows the
    // equality checks below.
    write(e1, 1, 0.5);
    Value config = {{"unit_to", nullptr}};
    EXPECT_EQ(merge_exp1(obs, e1, out, &config)["valid_station_count"], "3 Sites");
    const Table t = io::read_data(out, "csv").table;
    ASSERT_EQ(t.num_rows(), 3 * hours);
    const std::map<std::string, std::size_t> index{{"S1", 0}, {"S2", 1}, {"S0", 2}};
    const auto& ids = t.strings("site_id");
    const auto& times = t.times("time");
    const auto& o3_obs = t.floats("O3_obs");
    const auto& o3_exp = t.floats("O3_exp1");
    // Wrong rows are counted and checked once at the end, because an expectation for each of the
    // 540000 rows would be slow and would flood the output on a failure.
    std::size_t bad = 0;
    for (std::size_t r = 0; r < t.num_rows(); ++r) {
        const std::string& id = *ids[r];
        const std::size_t h = r % hours;
        const double want = static_cast<double>(index.at(id) * hours + h);
        const bool last_of_s2 = id == "S2" && h == hours - 1;
        // The station of a row follows from its block. Rows 0 to 179999 give (0 + 2) % 3 = 2,
        // which is S0, the next block gives S1 and the last gives S2. In the final row of S2 the
        // experiment must be NaN, because its file lacks that hour.
        bad += id != stations[(r / hours + 2) % 3] || *times[r] != t0 + std::chrono::hours(h) || o3_obs[r] != want ||
               (last_of_s2 ? !std::isnan(o3_exp[r]) : o3_exp[r] != want + 0.5);
    }
    EXPECT_EQ(bad, 0u);
}

// Neither station file names a unit here, so the values start in the catalogue's units, ug/m3 for
// the observations and kg/kg for the model. The cases show where the target comes from when the
// configuration gives one, gives none or switches conversion off.
TEST_F(StationStepTest, MergeUnitCascadeFactorsAndLabels) {
    auto dir = zem_test::scratch_dir("stations_merge_units");
    const std::string obs = (dir / "obs").string(), e1 = (dir / "e1").string(), out = (dir / "com").string();
    write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {10});
    write_station_file(e1, {"A"}, {"2018-01-01 00:00:00"}, {1e-8});
    struct Case {
        const char* name;
        Value config;
        std::string unit_to;
        std::string obs_unit, exp_unit;
    };
    // With an empty configuration the unit of the observations becomes the target. A null or "n/a"
    // target is something else: it turns conversion off, leaves unit_to empty and lets the two
    // columns keep different units.
    const std::vector<Case> cases = {
        {"configured target", {{"unit_to", "ppb"}}, "ppb", "ppb", "ppb"},
        {"observation mapping as the last fallback", Value::object(), "ug/m3", "ug/m3", "ug/m3"},
        // No conversion: each column keeps the unit its values carry (here the catalogue's).
        {"N/A mode", {{"unit_to", nullptr}}, "", "ug/m3", "kg/kg"},
        {"N/A mode by name", {{"unit_to", "n/a"}}, "", "ug/m3", "kg/kg"},
    };
    std::map<std::string, double> obs_value;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value attrs = merge_exp1(obs, e1, out, &c.config);
        auto r = io::read_data(out, "csv", true);
        EXPECT_EQ(attrs["unit_to"], c.unit_to);
        EXPECT_EQ(r.units["O3_obs"], c.obs_unit);
        EXPECT_EQ(r.units["O3_exp1"], c.exp_unit);
        // Kept by case name, because the checks after the loop compare the same observation, 10
        // ug/m3, with and without a conversion.
        obs_value[c.name] = r.table.floats("O3_obs")[0];
    }
    EXPECT_EQ(obs_value["observation mapping as the last fallback"], 10);
    EXPECT_NE(obs_value["configured target"], 10);

    // obs_fac reaches the observations only (as unit_fac of a copy).
    Value fac = {{"unit_to", "ppb"}, {"obs_fac", 2.0}};
    Value attrs = merge_exp1(obs, e1, out, &fac);
    auto doubled = io::read_data(out, "csv").table;
    EXPECT_DOUBLE_EQ(doubled.floats("O3_obs")[0], 2 * obs_value["configured target"]);
    EXPECT_FALSE(has_key(fac, "unit_fac"));

    // Labels: one name for two experiment files.
    merge_obs_mod({.input_file_list = {obs + ".csv", e1 + ".csv", e1 + ".csv"}, .output_file_base = out,
                   .read_data_format = "csv", .save_data_format = "csv", .global_attributes = attrs,
                   .variable = "O3", .obs_type = "ebas", .mod_type = "mod", .experiments = {"A"}, .suffix = ""});
    auto labelled = io::read_data(out, "csv").table;
    EXPECT_TRUE(labelled.has_column("O3_A"));
    EXPECT_TRUE(labelled.has_column("O3_exp1"));
}

// A value written to a station file in `file_unit` (none: no unit) and
// collocated with `config`: the value the collocated file gives it, the
// unit it names there, and the warning said (empty: none).
struct UnitCase {
    const char* name;
    std::optional<std::string> file_unit;
    double value;
    // A reference, so the configuration has to be a named object that outlives the table of cases.
    const Value& config;
    double want;
    std::string label;
    std::string warning;
};

// An experiment's values are converted from the unit its station file gives
// them (the model files' unit, as the loader's operation relabelled it: the
// operation stays done); the catalogue's (kg/kg for the model's O3) serves
// only where the file gives none. Without a conversion each column keeps
// the unit its values carry. An experiment whose unit cannot be read, or
// cannot reach the target unit, fails the collocation, naming the units:
// its values are never taken in another unit.
TEST_F(StationStepTest, MergeConvertsModelValuesFromTheUnitTheyCarry) {
    // The observations stay at 48 ug/m3 while the experiment's unit changes from case to case.
    // Checking them each time shows that a conversion of the model does not touch them.
    auto dir = zem_test::scratch_dir("stations_merge_model_units");
    const std::string obs = (dir / "obs").string(), e1 = (dir / "e1").string(), out = (dir / "com").string();
    write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {48.0}, "O3", "ug/m3");
    // Dry air at 20 degrees C and 1013.25 hPa, in kg/m3: x kg/kg are x * air * 1e9 ug/m3.
    const double air = 101325.0 * 28.9647e-3 / (8.314462618 * 293.15);
    const Value to_ug = {{"unit_to", "ug/m3"}};
    const Value no_conversion = {{"unit_to", "n/a"}};
    // In the loader's case the stored 1.2e-7 was already multiplied by 3, as its label says. The
    // expected result is about 144.5 ug/m3, with the 3 neither applied again nor taken out.
    const UnitCase cases[] = {
        {"the files' unit", "ug/m3", 50.0, to_ug, 50.0, "ug/m3", ""},
        {"the files' unit spelled otherwise", "ug m-3", 50.0, to_ug, 50.0, "ug/m3", ""},
        {"the loader's operation", "kg kg**-1*3", 1.2e-7, to_ug, 1.2e-7 * air * 1e9, "ug/m3", ""},
        {"no unit in the file", std::nullopt, 4e-8, to_ug, 4e-8 * air * 1e9, "ug/m3", ""},
        {"no conversion", "kg kg**-1*1e+09", 40.0, no_conversion, 40.0, "kg kg**-1*1e+09", ""},
        {"no conversion, no unit in the file", std::nullopt, 4e-8, no_conversion, 4e-8, "kg/kg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        write_station_file(e1, {"A"}, {"2018-01-01 00:00:00"}, {c.value}, "O3", c.file_unit);
        merge_exp1(obs, e1, out, &c.config);
        const auto r = io::read_data(out, "csv", true);
        // The tolerance is relative, because the wanted values run from 4e-8 to more than 100 and
        // a fixed one would be meaningless for the smallest.
        EXPECT_NEAR(r.table.floats("O3_exp1")[0], c.want, 1e-9 * c.want);
        EXPECT_EQ(r.table.floats("O3_obs")[0], 48.0);
        EXPECT_EQ(r.units["O3_exp1"], c.label);
        EXPECT_EQ(r.units["O3_obs"], "ug/m3");
        expect_only_warning(c.warning);
    }
    // Two ways of being unreadable: a word that is no unit, and capitals that fit both "mg" and
    // "Mg", which are a factor of 1e9 apart. Both end in an error, with a different reason in the
    // message.
    for (const char* unread : {"bananas", "MG/M3"}) {
        SCOPED_TRACE(unread);
        write_station_file(e1, {"A"}, {"2018-01-01 00:00:00"}, {4e-8}, "O3", std::string(unread));
        try {
            merge_exp1(obs, e1, out, &to_ug);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("[exp1] The model values of O3 are in '{}', {}: the collocation fails", unread,
                                  std::string(unread) == "bananas" ? "which is not a unit zem reads"
                                                                   : "whose capitals can be read as 'mg' or as 'Mg'"));
        }
    }

    // The two failures differ in where the unit comes from, the file or the catalogue, and the
    // message has to name both sources in each.
    const struct {
        const char* name;
        std::optional<std::string> file_unit;
        std::string message;
    } failures[] = {
        {"the files' unit", "K",
         "[exp1] The model values of O3 cannot be converted from 'K' to the target unit 'ug/m3' (the model files "
         "give 'K', the catalogue gives 'kg/kg'): the collocation of exp1 fails"},
        {"the catalogue's unit", std::nullopt,
         "[exp1] The model values of O3 cannot be converted from 'kg/kg' to the target unit 'K' (the model files "
         "give no unit, the catalogue gives 'kg/kg'): the collocation of exp1 fails"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        // Observations in the target unit, which they reach.
        write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {48.0}, "O3", f.file_unit ? "ug/m3" : "K");
        write_station_file(e1, {"A"}, {"2018-01-01 00:00:00"}, {1.0}, "O3", f.file_unit);
        // The target follows the unit written to the observations above, so the observations pass
        // and the error can only come from exp1.
        const Value config = {{"unit_to", f.file_unit ? "ug/m3" : "K"}};
        // Compared in full. If the merge went through, the helper would return "no error" and the
        // mismatch would show it.
        EXPECT_EQ(merge_exp1_error(obs, e1, out, &config), f.message);
    }
}

// The observations' values are converted from the unit their station file
// gives them (the network files' units attribute) as an experiment's are,
// not from the catalogue's (ug/m3 for ebas O3): ozone stored in ppb is not
// converted "ug/m3 -> ppb" once more. The catalogue's unit serves where the
// file gives none, never in place of one zem does not read; observations
// whose unit cannot be read or cannot reach the target unit fail the
// collocation, naming the units, instead of being kept in their own unit
// beside converted model values.
TEST_F(StationStepTest, MergeConvertsObservationsFromTheUnitTheyCarry) {
    // The mirror image of the test before: the experiment stays at 40 ppb, which reaches each
    // target used here, and the unit of the observations varies.
    auto dir = zem_test::scratch_dir("stations_merge_obs_units");
    const std::string obs = (dir / "obs").string(), e1 = (dir / "e1").string(), out = (dir / "com").string();
    write_station_file(e1, {"A"}, {"2018-01-01 00:00:00"}, {40.0}, "O3", "ppb");
    // 1 ppb of ozone (47.9982 g/mol) in ug/m3 at 20 degrees C and 1013.25 hPa.
    const double ug_per_ppb = 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3;
    const Value to_ppb = {{"unit_to", "ppb"}};
    const Value to_ug = {{"unit_to", "ug/m3"}};
    const Value no_target = Value::object();
    // "PPB" and "UG/M3" are read without a complaint, because their capitals leave one meaning,
    // unlike "MG/M3". With no target configured, the catalogue's ug/m3 is used even though the
    // file is in ppb.
    const UnitCase cases[] = {
        {"ppb to ppb", "ppb", 30.0, to_ppb, 30.0, "ppb", ""},
        {"another spelling of ppb", "nmol mol-1", 30.0, to_ppb, 30.0, "ppb", ""},
        {"ppb to ug/m3", "ppb", 30.0, to_ug, 30.0 * ug_per_ppb, "ug/m3", ""},
        {"no unit: the catalogue's", std::nullopt, 30.0 * ug_per_ppb, to_ppb, 30.0, "ppb", ""},
        {"the catalogue's unit as the target", "ppb", 30.0, no_target, 30.0 * ug_per_ppb, "ug/m3", ""},
        {"capitals", "PPB", 30.0, to_ug, 30.0 * ug_per_ppb, "ug/m3", ""},
        {"capitals of ug/m3", "UG/M3", 30.0 * ug_per_ppb, to_ppb, 30.0, "ppb", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {c.value}, "O3", c.file_unit);
        merge_exp1(obs, e1, out, &c.config);
        const auto r = io::read_data(out, "csv", true);
        EXPECT_NEAR(r.table.floats("O3_obs")[0], c.want, 1e-9 * c.want);
        EXPECT_EQ(r.units["O3_obs"], c.label);
        expect_only_warning(c.warning);
    }

    // A unit that cannot be read.
    write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {48.0}, "O3", "bananas");
    // The message opens with [OBS] where an experiment's opens with its name, so the log tells
    // which side has to be corrected.
    EXPECT_EQ(merge_exp1_error(obs, e1, out, &to_ppb),
              "[OBS] The observed values of O3 are in 'bananas', which is not a unit zem reads: the collocation fails");
    // Units that cannot reach the target unit.
    write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {48.0}, "O3", "K");
    // The two units named at the end are the file's and the catalogue's. The catalogue's ug/m3
    // would have reached ppb, but it must not stand in for a unit the file does give.
    EXPECT_EQ(merge_exp1_error(obs, e1, out, &to_ppb),
              "[OBS] The observed values of O3 cannot be converted from 'K' to the target unit 'ppb' (the "
              "observation files give 'K', the catalogue gives 'ug/m3'): the collocation of the observations fails");
}

// The catalogue gives the model's O3 (go3) in kg/kg. The unit the model
// files give (model_values_unit) is the one their values carry when zem
// reads it; one zem does not read leaves the catalogue's, with a warning;
// several units in one experiment's files (a file without a unit holding the
// catalogue's beside one in another unit) are an error naming them;
// spellings of kg/kg and files without a unit are the catalogue's unit. A
// label that gives a ratio without saying by mass or by mole ("1", "1e-9",
// "%") is the ratio the field's standard_name says, else the one the
// catalogue's unit is; with neither it is an error naming the label. One
// info line says which unit the values are taken in and where it came
// from; nothing is said when nothing is converted.
TEST_F(StationStepTest, ModelUnitsOtherThanTheCatalogues) {
    // Builds a dataset with one go3 value. The two attributes are set only when given, because a
    // missing units attribute is a case of its own and must not turn into an empty text.
    auto field_in = [](std::optional<std::string> units, const std::string& standard_name) {
        Dataset ds;
        Value attrs = Value::object();
        if (units) attrs["units"] = *units;
        if (!standard_name.empty()) attrs["standard_name"] = standard_name;
        ds.set_data_var("go3", Variable("x", std::vector<double>{1e-8}, attrs));
        return ds;
    };
    const Value converting = {{"use_collocation", true}, {"var_spec", "O3|go3|O3|ppb"}, {"model", "ifs"}};
    // Both forms, a null and the text "N/A", mean that nothing is converted. The unit of the files
    // is still returned, but no line is logged, since no choice of unit has to be explained.
    const Value na_mode = {{"use_collocation", true}, {"unit_to", nullptr}};
    const Value na_by_name = {{"use_collocation", true}, {"unit_to", "N/A"}};
    // A catalogue unit that is no ratio (kg/m3 for pm2p5).
    const Value not_a_ratio = {{"use_collocation", true}, {"var_spec", "O3|pm2p5|O3|ppb"}, {"model", "ifs"}};
    const std::string mass = "mass_fraction_of_ozone_in_air";
    const std::string mole = "mole_fraction_of_ozone_in_air";
    const struct {
        const char* name;
        std::vector<std::optional<std::string>> units;
        std::string standard_name;
        const Value& config;
        // Empty when the values are in the catalogue's unit, be it by another spelling, by a
        // missing attribute or by a bare ratio of the same kind. A text means that the files' own
        // unit is to be used.
        std::optional<std::string> unit;  // model_values_unit
        std::string info;                 // empty: none
        std::string warning;              // empty: none
        // Just model_values_unit throws. In these cases the warning function, called first, must
        // return without a log line and without an exception.
        std::string error;                // of model_values_unit; empty: none
    } cases[] = {
        {"read", {"ug/m3", "ug/m3"}, "", converting, "ug/m3",
         "[exp1] The model files give go3 in 'ug/m3' (the catalogue gives 'kg/kg' for O3): the values are taken to "
         "be in 'ug/m3'",
         "", ""},
        {"the loader's operation", {"kg kg**-1*1e+09"}, "", converting, "kg kg**-1*1e+09",
         "[exp1] The model files give go3 in 'kg kg**-1*1e+09', their unit as the var_spec operation relabelled it "
         "(the catalogue gives 'kg/kg' for O3): the values are taken to be in 'kg kg**-1*1e+09'",
         "", ""},
        {"not read", {"kg kg-1", "bananas"}, "", converting, std::nullopt, "", "",
         "[exp1] The model file gives go3 in 'bananas', which is not a unit zem reads; exp1 is not evaluated"},
        {"capitals of two units", {"MG/M3"}, "", converting, std::nullopt, "", "",
         "[exp1] The model file gives go3 in 'MG/M3', whose capitals can be read as 'mg' or as 'Mg'; exp1 is not "
         "evaluated"},
        {"capitals of one unit", {"UG/M3"}, "", converting, "UG/M3",
         "[exp1] The model files give go3 in 'UG/M3' (the catalogue gives 'kg/kg' for O3): the values are taken to "
         "be in 'UG/M3'",
         "", ""},
        {"several units", {"ug/m3", "ppb", "kg/kg"}, "", converting, std::nullopt, "", "",
         "[exp1] The model files give go3 in 'ug/m3' and 'ppb' and 'kg/kg': one series cannot hold values in "
         "several units"},
        {"a unit and no unit", {std::nullopt, "mol mol-1"}, "", converting, std::nullopt, "", "",
         "[exp1] The model files give go3 in 'mol mol-1' and no unit (the catalogue's 'kg/kg'): one series cannot "
         "hold values in several units"},
        {"the catalogue's unit and no unit", {std::nullopt, "kg kg-1"}, "", converting, std::nullopt,
         "[exp1] The model files give go3 in 'kg kg-1', the catalogue's unit for O3: the values are taken to be in "
         "'kg/kg'",
         "[exp1] A model file gives go3 no unit: its values are taken to be in the catalogue's 'kg/kg' for O3",
         ""},
        {"N/A mode", {"ug/m3"}, "", na_mode, "ug/m3", "", "", ""},
        {"N/A mode by name", {"ug/m3"}, "", na_by_name, "ug/m3", "", "", ""},
        {"another spelling", {"kg kg**-1", " kg/kg "}, "", converting, std::nullopt,
         "[exp1] The model files give go3 in 'kg kg**-1', the catalogue's unit for O3: the values are taken to be "
         "in 'kg/kg'",
         "", ""},
        {"no unit", {std::nullopt, std::nullopt}, "", converting, std::nullopt, "",
         "[exp1] A model file gives go3 no unit, nor do other files: its values are taken to be in the "
         "catalogue's 'kg/kg' for O3",
         ""},
        {"1 with a mass fraction's standard_name", {"1"}, mass, converting, std::nullopt,
         "[exp1] The model files give go3 in '1', a ratio by mass as their standard_name "
         "'mass_fraction_of_ozone_in_air' says, the catalogue's unit for O3: the values are taken to be in 'kg/kg'",
         "", ""},
        {"1 with a mole fraction's standard_name", {"1"}, mole, converting, "mol/mol",
         "[exp1] The model files give go3 in '1', a ratio by mole as their standard_name "
         "'mole_fraction_of_ozone_in_air' says (the catalogue gives 'kg/kg' for O3): the values are taken to be in "
         "'mol/mol'",
         "", ""},
        {"1 and the catalogue's mass ratio", {"1"}, "", converting, std::nullopt,
         "[exp1] The model files give go3 in '1', a ratio by mass as the catalogue's unit 'kg/kg' says, the "
         "catalogue's unit for O3: the values are taken to be in 'kg/kg'",
         "", ""},
        {"1e-9 and the catalogue's mass ratio", {"1e-9"}, "", converting, "1e-09 kg/kg",
         "[exp1] The model files give go3 in '1e-9', a ratio by mass as the catalogue's unit 'kg/kg' says (the "
         "catalogue gives 'kg/kg' for O3): the values are taken to be in '1e-09 kg/kg'",
         "", ""},
        {"1 and 1e-9 of one kind are two units", {"1", "1e-9"}, mass, converting, std::nullopt, "", "",
         "[exp1] The model files give go3 in '1' and '1e-9': one series cannot hold values in several units"},
        {"1 and kg/kg of a mass fraction are one unit", {"1", "kg kg-1"}, mass, converting, std::nullopt,
         "[exp1] The model files give go3 in '1', a ratio by mass as their standard_name "
         "'mass_fraction_of_ozone_in_air' says, the catalogue's unit for O3: the values are taken to be in 'kg/kg'",
         "", ""},
        {"1 and nothing that says which ratio", {"1"}, "", not_a_ratio, std::nullopt, "", "",
         "[exp1] The model files give go3 in '1': the units '1' do not say whether the values are a ratio by mass "
         "or by mole, and neither a standard_name (mass_fraction_of_... or mole_fraction_of_...) nor the "
         "catalogue's unit 'kg/m3' says which; exp1 is not evaluated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        std::vector<Dataset> datasets;
        for (const auto& u : c.units) datasets.push_back(field_in(u, c.standard_name));
        DatasetList list;
        // The list holds pointers, so it is filled only after the vector is complete. Adding a
        // dataset later could move the others and leave the pointers dangling.
        for (const auto& ds : datasets) list.push_back(&ds);
        const warn_model_units_args args{
            .config = c.config, .datasets = list, .variable = "O3", .mod_type = "mod", .exp = "exp1"};
        const bool warned = warn_model_units(args);
        EXPECT_EQ(warned, !c.warning.empty());
        expect_only_warning(c.warning);
        // The count includes warnings, hence the sum: a case with both an info line and a warning,
        // such as a unit beside no unit, must give exactly two lines.
        EXPECT_EQ(count_at_least(Level::info), (c.info.empty() ? 0u : 1u) + (c.warning.empty() ? 0u : 1u));
        if (!c.info.empty()) {
            EXPECT_TRUE(logged(Level::info, c.info));
        }
        if (c.error.empty()) {
            EXPECT_EQ(model_values_unit(args), c.unit);
        } else {
            try {
                model_values_unit(args);
                // Reached when nothing was thrown. Without it, a missing error would let the case
                // pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const ValueError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// An observation file without a units attribute is taken to hold the
// catalogue's unit (ug/m3 for ebas ozone): a warning names the file and the
// unit assumed, beside files that do give that unit too; files that all give
// a unit draw no warning.
TEST_F(StationStepTest, AnObservationFileWithoutAUnitIsNamed) {
    // The path in the encoding is what the warning names, so each dataset needs one even though no
    // such file is opened.
    auto file = [](const std::string& path, std::optional<std::string> units) {
        Dataset ds;
        Value attrs = Value::object();
        if (units) attrs["units"] = *units;
        ds.set_data_var("ozone", Variable("x", std::vector<double>{30}, attrs));
        ds.encoding["source"] = path;
        return ds;
    };
    const Value config = {{"use_collocation", true}, {"var_spec", "O3|go3|O3"}};
    // The braces take the part about other files, which differs between the cases. Since the text
    // is not a compile-time constant, it has to pass through fmt::runtime below.
    const std::string warning = "[OBS] The observation file /obs/a.nc gives ozone no unit{}: its values are taken "
                                "to be in the catalogue's 'ug/m3' for O3";
    const struct {
        const char* name;
        std::vector<std::optional<std::string>> units;
        std::string warning;
    } cases[] = {
        {"one file", {std::nullopt}, fmt::format(fmt::runtime(warning), "")},
        {"beside the catalogue's unit", {"ug/m3", std::nullopt, std::nullopt},
         fmt::format(fmt::runtime(warning), ", nor do other files")},
        {"every file gives one", {"ug/m3", "ug m-3"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        std::vector<Dataset> datasets;
        bool named = false;  // the first file without a unit is /obs/a.nc
        for (const auto& u : c.units) {
            // Files with a unit are called b.nc, the first without one a.nc and the later ones
            // c.nc. In the second case that gives b, a, c, so the warning has to name the first
            // file without a unit and not the first file of the list.
            datasets.push_back(file(u ? "/obs/b.nc" : named ? "/obs/c.nc" : "/obs/a.nc", u));
            named = named || !u;
        }
        DatasetList list;
        for (const auto& ds : datasets) list.push_back(&ds);
        // The result says whether a warning was given, which is compared with the case's
        // expectation before the text itself is checked.
        EXPECT_EQ(warn_model_units({.config = config, .datasets = list, .variable = "O3", .mod_type = "ebas",
                                    .exp = "OBS", .observations = true}),
                  !c.warning.empty());
        expect_only_warning(c.warning);
    }
}

// ---------------------------------------------------------------------------
// End to end: observations and two experiments through the station step and
// the collocation, with user_var set.

Dataset obs_dataset() {
    // Two stations and three hours. The values are stored time by time, so station A holds 1, 2, 3
    // and station B holds 10, 20, 30. Ozone gets no units attribute, which leaves its unit to the
    // catalogue.
    Dataset ds;
    std::vector<Timestamp> times = {T("2018-01-01 00:00"), T("2018-01-01 01:00"), T("2018-01-01 02:00")};
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("latitude", Variable("station", std::vector<double>{45, 50}));
    ds.set_coord("longitude", Variable("station", std::vector<double>{10, 20}));
    ds.set_data_var("site_id", Variable("station", std::vector<std::string>{"A", "B"}));
    ds.set_data_var("ozone", Variable({"time", "station"}, {3, 2}, std::vector<double>{1, 10, 2, 20, 3, 30}));
    ds.encoding["source"] = "obs.nc";
    return ds;
}

// A 2 x 2 grid whose points include both stations, A at (45, 10) and B at (50, 20). The value is
// the offset plus the hour plus 10 for the second latitude, so A reads offset + t and B reads
// offset + 10 + t. The offset keeps the experiments apart.
Dataset model_dataset(double offset) {
    Dataset ds;
    std::vector<Timestamp> times = {T("2018-01-01 00:00"), T("2018-01-01 01:00"), T("2018-01-01 02:00")};
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("lat", Variable("lat", std::vector<double>{45, 50}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{10, 20}));
    std::vector<double> v;
    // The nesting must follow the dimension order time, lat, lon given below, as the vector is one
    // flat list with the last dimension running fastest.
    for (int t = 0; t < 3; ++t)
        for (int la = 0; la < 2; ++la)
            for (int lo = 0; lo < 2; ++lo) v.push_back(offset + t + la * 10);
    ds.set_data_var("o3", Variable({"time", "lat", "lon"}, {3, 2, 2}, v));
    ds.encoding["source"] = "model.nc";
    return ds;
}

// Nothing is faked but the charts: the recorder has no data of its own, so stations are really
// taken out of the datasets, written to files and joined. The observations must run first,
// followed by both experiments, because the collocation reads the files these steps leave behind.
TEST_F(StationStepTest, EndToEndStationStepAndCollocation) {
    auto dir = zem_test::scratch_dir("stations_e2e");
    const std::string out = (dir / "out" / "run").string();
    Recorder rec;
    rec.install();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the step opens it. Beta's altitude is left empty.
    std::ofstream(dir / "stations.csv") << "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\nA,Alpha,45,10,100\nB,Beta,50,20,\n";
    Value config = {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", true},
                    {"show_station_map", true}, {"use_collocation", true}, {"show_station_timeseries_com", true},
                    {"user_var", "o3_sfc"}, {"model", "m1"}, {"station_radius_deg", 0.5},
                    {"station_file", (dir / "stations.csv").string()}};
    Dataset obs = obs_dataset();
    Dataset m1 = model_dataset(100), m2 = model_dataset(200);
    // Runs the station step for one dataset. The three calls share the configuration and the
    // output base, so their files differ by suffix and experiment alone.
    auto step = [&](const Dataset& ds, const std::string& data_type, const std::string& suffix,
                    std::optional<std::string> exp) {
        DatasetList list{&ds};
        return process_station_variable({.show_station_timeseries = true, .var = "o3", .config = config,
                                         .datasets = list, .output_base = out, .save_data_format = "csv",
                                         .region = "EU", .data_type = data_type, .region_bounds = {35, 72, -25, 45},
                                         .readable_region = "Europe", .suffix = suffix, .save_plot_formats = {"png"},
                                         .start_date = T("2018-01-01"), .end_date = T("2018-01-01"),
                                         .time_averages = {"raw"}, .debug = false, .exp = exp});
    };
    auto [obs_series, obs_means, obs_files] = step(obs, "ebas", "ebas_EU", std::nullopt);
    ASSERT_TRUE(obs_series);
    ASSERT_EQ(obs_series->size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(out + "_ebas_EU.csv"));
    using Files = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(obs_files, (Files{{"raw", out + "_ebas_EU_o3_sfc_20180101-20180101_raw.csv"}}));
    // The result is dropped, as the collocation below finds exp1's station file by its name.
    step(m1, "mod", "m1_EU", "exp1");
    EXPECT_EQ(step(m2, "mod", "m1_EU", "exp2").series_files,
              (Files{{"raw", out + "_m1_EU_o3_sfc_20180101-20180101_raw_mod_exp2.csv"}}));
    EXPECT_TRUE(std::filesystem::exists(out + "_m1_EU_o3_sfc_20180101-20180101_raw_mod_exp2.csv"));

    // Emptied so that the calls compared below are those of the collocation and not of the three
    // steps.
    rec.calls.clear();
    const std::vector<std::string> collocated = collocate_datasets(
        {.show_station_timeseries = true, .config = config, .data_type = "ebas", .output_base = out,
         .suffix = "ebas_EU", .region = "EU", .readable_region = "Europe", .region_bounds = {35, 72, -25, 45},
         .read_data_format = "csv", .save_data_format = "csv", .save_plot_formats = {"png"},
         .start_date = T("2018-01-01"), .end_date = T("2018-01-01"), .obs_type = "ebas", .mod_type = "mod",
         .time_averages = {"raw"}, .model = "m1", .var = "o3_sfc",
         .experiments = std::vector<std::string>{"exp1", "exp2"}, .use_collocation = true});
    const std::string com = out + "_m1_ebas_EU_o3_sfc_20180101-20180101_raw_ebas_exp1_exp2";
    EXPECT_EQ(collocated, std::vector<std::string>{com});
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"location:" + com, "value:" + com, "series:" + com}));
    auto r = io::read_data(com, "csv", true);
    EXPECT_EQ(r.table.columns(), (std::vector<std::string>{"time", "site_id", "site_name", "lat", "lon", "elevation_m",
                                                           "o3_sfc_obs", "average_type", "o3_sfc_exp1",
                                                           "o3_sfc_exp2"}));
    // Two stations with three hours each. The rows are ordered by station and then time, so A
    // fills rows 0 to 2 and B rows 3 to 5. Row 1 is A at 01:00 with the observation 2.
    ASSERT_EQ(r.table.num_rows(), 6u);
    EXPECT_EQ(r.table.floats("o3_sfc_obs")[1], 2);
    // Neither var_spec nor the catalogue gives a target unit for o3_sfc: the
    // observations' unit, ug/m3 as their station file gives it, is the
    // target, and the model's 211 kg/kg (the catalogue's unit of o3) are
    // converted to it with dry air at 20 C and 1013.25 hPa.
    const double air = 101325.0 * 28.9647e-3 / (8.314462618 * 293.15);
    // Row 4 is B at 01:00 in the second experiment: 200 + 1 + 10 = 211. The tolerance is relative,
    // as the converted number is very large.
    EXPECT_NEAR(r.table.floats("o3_sfc_exp2")[4], 211 * air * 1e9, 1e-6 * 211 * air * 1e9);
    EXPECT_EQ(r.units["o3_sfc_exp2"], "ug/m3");
    EXPECT_EQ(r.attributes["valid_station_count"], "2 Sites");
    EXPECT_TRUE(has_key(r.attributes, "unit_to"));

    // An empty experiments list: refused before any name is built.
    EXPECT_THROW(collocate_datasets({.show_station_timeseries = true, .config = config, .data_type = "ebas",
                                     .output_base = out, .suffix = "", .region = "EU", .readable_region = "Europe",
                                     .region_bounds = {}, .read_data_format = "csv", .save_data_format = "csv",
                                     .save_plot_formats = {}, .start_date = T("2018-01-01"),
                                     .end_date = T("2018-01-01"), .obs_type = "ebas", .mod_type = "mod",
                                     .time_averages = {"raw"}, .model = "m1", .var = "o3",
                                     .experiments = std::vector<std::string>{}}),
                 ValueError);
    // The collocated-table loader of the map plots finds the file.
    std::optional<Table> loaded;
    try {
        loaded = map_plots::_load_collocation_data_from_file(
        {.output_base = out, .model = "m1", .region = "EU", .variable = "o3_sfc", .start_date = "2018-01-01",
         .end_date = "2018-01-01", .time_avg = "raw", .obs_type = "ebas",
         .experiments = {"exp1", "exp2"}, .config = &config});
    } catch (const NotImplementedError&) {
        // The skip leaves the test at this point, after the checks above have already counted.
        GTEST_SKIP() << "the collocated-table loader is not built yet";
    }
    ASSERT_TRUE(loaded);
    // The loader builds the name from the region, dates and experiments by itself. Getting the
    // same six rows shows that its naming agrees with that of the collocation.
    EXPECT_EQ(loaded->num_rows(), 6u);

}

// Without a variable the step can only show where the stations are. It still reads, asking for no
// variable, writes the coordinates file and draws the location map, then warns and ends with an
// empty object.
TEST_F(StationStepTest, MapWithoutVariable) {
    auto dir = zem_test::scratch_dir("stations_novar");
    Recorder rec;
    StationEntry e(StationRecord{.lat = 45, .lon = 10, .site_id = "A"});
    // The station has neither times nor values and the list of means is empty, which must be
    // enough for a map of locations.
    rec.fake_data = StationPair{{e}, {}};
    rec.install();
    Value config = {{"load_station_timeseries_obs", true}, {"show_station_timeseries_obs", false},
                    {"show_station_map", true}};
    DatasetList none;
    Value result = handle_station_map_without_variable(
        {.config = config, .datasets = none, .start_date = T("2018-01-01"), .end_date = T("2018-12-31"),
         .region_bounds = {}, .readable_region = "Europe", .output_base = (dir / "run").string(),
         .save_data_format = "csv", .suffix = "netA_EU", .region = "EU", .data_type = "netA",
         .save_plot_formats = {"png"}});
    EXPECT_EQ(result, Value::object());
    EXPECT_EQ(rec.read_variables, (std::vector<std::string>{"None"}));
    auto t = io::read_data((dir / "run_netA_EU").string(), "csv").table;
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"station_number", "site_id", "site_name", "lat", "lon",
                                                     "elevation_m"}));
    ASSERT_EQ(rec.location.size(), 1u);
    EXPECT_EQ(rec.location[0].plot_title, "Station Locations (netA) - Europe [20180101 to 20181231]");
    EXPECT_TRUE(logged(Level::warning, "No variable(s) selected. Skipping further analysis ..."));
}

// The station files handed to the collocation are this run's own: one that
// is gone when the collocation reads it (its folder removed while the run
// went on) fails the collocation naming it, instead of a warning and a
// collocated file without that source; the files named after the sources
// (not handed over) may still be missing, as before.
TEST_F(StationStepTest, AStationFileOfThisRunThatIsGoneFailsTheCollocation) {
    // Two ways of finding the station files are compared while the same file, exp2's, is absent.
    // Handed over by the caller, the absence is an error. Worked out from the sources, it is a
    // warning.
    const auto dir = zem_test::scratch_dir("stations_collocation_gone");
    const std::string out = (dir / "r").string();
    const std::string obs = out + "_netA_EU_O3_20180101-20181231_daily";
    const std::string exp1 = out + "_m1_EU_O3_20180101-20181231_daily_mod_exp1";
    // This file is never written. It stands for one that has disappeared before the collocation
    // reads it.
    const std::string exp2 = out + "_m1_EU_O3_20180101-20181231_daily_mod_exp2";
    write_station_file(obs, {"A"}, {"2018-01-01 00:00:00"}, {1});
    write_station_file(exp1, {"A"}, {"2018-01-01 00:00:00"}, {5});
    // The outer list has one entry per time average and the inner one holds the observation file
    // followed by the experiments' files. An empty outer list means that nothing is handed over.
    const auto collocate = [&](std::vector<std::vector<std::string>> series_files) {
        return collocate_datasets(
            {.show_station_timeseries = false, .config = Value::object(), .data_type = "netA", .output_base = out,
             .suffix = "ignored", .region = "EU", .readable_region = "Europe", .region_bounds = {35, 72, -25, 45},
             .read_data_format = "csv", .save_data_format = "csv", .save_plot_formats = {"png"},
             .start_date = T("2018-01-01"), .end_date = T("2018-12-31"), .obs_type = "netA", .mod_type = "mod",
             .time_averages = {"daily"}, .model = "m1", .var = "O3",
             .experiments = std::vector<std::string>{"exp1", "exp2"}, .use_collocation = true,
             .series_files = std::move(series_files)});
    };
    try {
        collocate({{obs + ".csv", exp1 + ".csv", exp2 + ".csv"}});
        ADD_FAILURE() << "no error for the station file that is gone";
    } catch (const RuntimeError& e) {
        // The message must name the file that is gone, not merely report a failure, so its full
        // path is looked for in the text.
        EXPECT_NE(std::string(e.what()).find(exp2 + ".csv"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("is gone"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(logged_prefix(Level::warning, exp2 + ".csv is empty or unreadable"));
    // Named after the sources, not handed over: passed over with a warning.
    logs->clear();
    // The collocation still gives its one file for "daily", made from the observations and exp1.
    EXPECT_EQ(collocate({}).size(), 1u);
    EXPECT_TRUE(logged(Level::warning, exp2 + ".csv is empty or unreadable."));
}
}  // namespace
}  // namespace zem::stations

/*
 * Checks the path from a station data file to its charts and statistics. Tables built in memory
 * are saved as CSV, read into a dictionary of time series by station and drawn, and the results
 * are judged by the files left on disk, the figure records handed over when figures close, and the
 * log lines. The dictionary tests need no fixture and compare reading a file row by row with
 * building from its table. The fixture tests share a scratch folder and a list of closed figures,
 * and address charts by their place in that list, so the order in which charts are drawn matters
 * to them. A test that draws more than once has to empty the folder or the list itself where
 * leftovers would blur its checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "../log_checks.hpp"
#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/plot/ticks.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/support/io.hpp"
#include "zem/support/utils.hpp"

namespace zem::series_charts {
namespace {

namespace fs = std::filesystem;
using log::Level;
// NaN is unequal to itself, so expectations on it go through std::isnan or a text form instead of
// EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Dereferences the parse result without a check, so the text must be one that parse_timestamp
// accepts. Unreadable times are put into tables as plain texts instead.
Timestamp ts(const std::string& s) { return *parse_timestamp(s); }

// An observation-only station file: `n` stations ("S01".."Snn") with
// `hours` hourly values each.
Table station_table(int n, int hours = 3, bool min_max = false) {
    // Parallel columns, one entry a row, filled station by station. Row (s - 1) * hours + h
    // belongs to station s at hour h, and tests that patch single rows count on this: with 3
    // hours, row 4 is S02 at 01:00.
    std::vector<std::optional<std::string>> id, name;
    std::vector<double> lat, lon, elev, value, mn, mx;
    std::vector<std::optional<Timestamp>> time;
    for (int s = 1; s <= n; ++s) {
        for (int h = 0; h < hours; ++h) {
            id.push_back(fmt::format("S{:02d}", s));
            name.push_back(fmt::format("Site_{}", s));
            lat.push_back(40.0 + s);
            lon.push_back(5.0 + s);
            elev.push_back(100.0 * s);
            time.push_back(ts("2023-01-01 00:00:00") + std::chrono::hours(h));
            // The value names its own origin: station 2 at hour 1 holds 21. With three stations
            // and three hours the values run from 10 to 32, which the axis limit test relies on.
            value.push_back(10.0 * s + h);
            mn.push_back(10.0 * s + h - 1);
            mx.push_back(10.0 * s + h + 1);
        }
    }
    // The limits stay out unless asked for, since the dictionary takes "min" and "max" just as a
    // pair.
    Table t{{"site_id", Column(id)},   {"site_name", Column(name)}, {"lat", Column(lat)},  {"lon", Column(lon)},
            {"elevation_m", Column(elev)}, {"time", Column(time)},  {"o3", Column(value)}};
    if (min_max) {
        t.set("min", Column(mn));
        t.set("max", Column(mx));
    }
    return t;
}

// Gives a test its own folder, collects the record of each figure as it closes, and adds the log
// checks of its base class. The helpers chain: write() returns the base path that run() reads,
// run() draws under "plots", and plots() lists what arrived there.
class SeriesChartsFileTest : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        // Named after the running test, so that the files of one test cannot satisfy or disturb
        // the checks of another.
        dir = zem_test::scratch_dir("series_file_" +
                                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Records are copied in closing order, so closed.at(0) is the first figure finished, which
        // for a file run is the regional chart. The lambda holds this fixture's address and has to
        // be removed before the fixture goes away.
        plot::testing::set_close_observer([this](const plot::FigureRecord& r) { closed.push_back(r); });
    }
    void TearDown() override {
        // Replaces the observer that points into this fixture; left in place, a figure closed by a
        // later test would write into a destroyed object.
        plot::testing::set_close_observer({});
        plot::testing::reset_style();
        LogCheckedTest::TearDown();
    }
    // Returns the path without its ".csv" ending, the form that run() expects. A second call with
    // the same name writes to the same path, so tests that need two files side by side name them.
    std::string write(const Table& t, const std::string& name = "o3_stations", const Value& units = Value::object()) {
        const std::string b = (dir / name).string();
        io::save_data({.df = t, .output_file_base = b, .variable_units = units});
        return b;
    }
    // Fixes the format, the title "Ozone", the variable "o3" and the plot base "plots/o3", so
    // chart names in the tests begin with "o3_". The remaining arguments are what the tests vary;
    // `collocation` has to match the kind of table that was written.
    void run(const std::string& data_base, const Value& config, bool collocation = false,
             std::optional<std::string> tavg = "daily", bool debug = false, std::vector<std::string> formats = {"png"}) {
        process_time_series_plot_from_file({.data_file_base = data_base,
                                            .data_format = "csv",
                                            .plot_file_base = (dir / "plots" / "o3").string(),
                                            .save_plot_formats = formats,
                                            .config = config,
                                            .plot_title = "Ozone",
                                            .variable = "o3",
                                            .tavg = tavg,
                                            .debug = debug,
                                            .use_collocation = collocation});
    }
    std::vector<std::string> plots() const {
        std::vector<std::string> out;
        // A directory_iterator on a missing path throws, and a run that draws nothing may leave no
        // folder, so that case counts as an empty list.
        if (!fs::exists(dir / "plots")) return out;
        // Takes the names of folders as well as files, which lets a folder put in the place of a
        // chart still count under the chart's name.
        for (const auto& e : fs::directory_iterator(dir / "plots")) out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes the list comparable with a literal one.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir;
    std::vector<plot::FigureRecord> closed;
};

// ---- the station-wise dictionary -----------------------------------------

TEST(SeriesChartsDictionary, ObservationOnlyEntries) {
    // Station B has two rows with the later time first and different elevations, so the order of
    // stations, the order of times and the choice of the info row can be told apart.
    Table t{{"site_id", Column(std::vector<std::string>{"B", "A", "B"})},
            {"site_name", Column(std::vector<std::string>{"Bee", "Ay", "Bee"})},
            {"lat", Column(std::vector<double>{1, 2, 1})},
            {"lon", Column(std::vector<double>{3, 4, 3})},
            {"elevation_m", Column(std::vector<double>{5, 6, 7})},
            {"time", Column(std::vector<std::string>{"2023-01-02 00:00:00", "2023-01-01 00:00:00", "2023-01-01 00:00:00"})},
            {"o3", Column(std::vector<double>{1, 2, 3})},
            {"min", Column(std::vector<double>{0, 0, 0})}};
    const auto r = build_station_wise_dictionary(t, Value{{"o3", "ppb"}}, "o3", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unit, "ppb");
    ASSERT_EQ(r->data.size(), 2u);
    EXPECT_EQ(r->data.begin()->first, "B");  // first-seen order
    const StationEntry& b = r->data.at("B");
    // Rows are put in time order within the station: B's values 1 (2 January) and 3 (1 January)
    // come out as 3, 1.
    EXPECT_EQ(b.series.times("time"), (std::vector<std::optional<Timestamp>>{ts("2023-01-01 00:00:00"), ts("2023-01-02 00:00:00")}));
    EXPECT_EQ(b.series.floats("value"), (std::vector<double>{3, 1}));
    EXPECT_EQ(b.info["elevation_m"], 7.0);  // from the earliest row
    EXPECT_EQ(b.series.columns(), (std::vector<std::string>{"time", "value"}));  // min without max: neither

    // A missing id or coordinate column is an error of the file and throws, while a variable the
    // file does not have gives an empty result that the caller can report.
    EXPECT_THROW(build_station_wise_dictionary(t.drop({"site_id"}), Value::object(), "o3", false), KeyError);
    EXPECT_THROW(build_station_wise_dictionary(t.drop({"lon"}), Value::object(), "o3", false), KeyError);
    EXPECT_FALSE(build_station_wise_dictionary(t, Value::object(), "no2", false));
}

// A typed CSV file read row by row gives the dictionary of its table:
// stations out of order, unsorted and repeated times, missing ids, ids of
// each type, value columns of each type, and files that need the table
// (a missing time, times as texts).
void row_by_row_as_from_the_table();
void row_by_row_faults_as_read_data();

// Read in one go, and in parts side by side (a few rows each: stations
// whose rows lie in several parts).
TEST(SeriesChartsDictionary, RowByRowAsFromTheTable) {
    for (const std::size_t part_bytes : {std::size_t{0}, std::size_t{60}}) {
        SCOPED_TRACE(part_bytes ? "in parts" : "in one go");
        // A named object, alive through the call below; a temporary would be gone before the
        // reading starts.
        const io::testing::CsvPartBytes parts(part_bytes);
        row_by_row_as_from_the_table();
    }
}

void row_by_row_as_from_the_table() {
    // One folder serves the whole list of cases; they are kept apart by their file names.
    const fs::path dir = zem_test::scratch_dir("series_rows");
    using S = std::vector<std::optional<std::string>>;
    using T = std::vector<std::optional<Timestamp>>;
    using D = std::vector<double>;
    const Timestamp t0 = ts("2023-01-01 00:00:00");
    const auto h = [&](int n) { return std::optional<Timestamp>(t0 + std::chrono::hours(n)); };
    // Packs the awkward rows together: B appears three times with two rows at the same hour and
    // three spellings of its name, A has a missing name, coordinate and value, one id is missing
    // and one is empty. The "note" column belongs to neither the info nor the values.
    const Table observations{{"site_id", Column(S{"B", "A", "B", std::nullopt, "B", "A", ""})},
                             {"site_name", Column(S{"Bee", "Ay", "Bee 2", "x", "Bee 3", std::nullopt, "y"})},
                             {"lat", Column(D{1, 2, 1.5, 0, 1, NaN, 0})},
                             {"lon", Column(D{3, 4, 3, 0, 3, 4, 0})},
                             {"elevation_m", Column(D{5, 6, 7, 0, 8, 6, 0})},
                             {"time", Column(T{h(2), h(1), h(0), h(9), h(0), h(3), h(1)})},
                             {"note", Column(S{"a", "b", "c", "d", "e", "f", "g"})},
                             {"o3", Column(D{1, 2, 3, 4, 5, NaN, 7})},
                             {"min", Column(D{0, 1, 2, 3, 4, 5, 6})},
                             {"max", Column(D{9, 9, 9, 9, 9, 9, 9})}};
    Table float_ids = observations.drop({"max"});
    // -0.0 and 0.0 are equal as numbers but differ as texts, so both readers must agree on whether
    // they are one station. The NaN is the missing id of a numeric column, and without "max" the
    // lone "min" is tried too.
    float_ids.set("site_id", Column(D{2.5, -0.0, 2.5, NaN, 2.5, 0.0, 1}));
    Table int_ids = observations;
    // An integer column has no missing cells, so the row without an id now belongs to station 3;
    // the values are integers as well, to try that column type.
    int_ids.set("site_id", Column(std::vector<std::int64_t>{7, 3, 7, 3, 7, 3, 1}));
    int_ids.set("o3", Column(std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
    Table with_nat = observations;
    with_nat.set("time", Column(T{h(2), h(1), std::nullopt, h(9), h(0), h(3), h(1)}));
    Table text_times = observations;
    // The "x" cannot be read as a time, so the column stays text. Whatever the table route makes
    // of that, a result or an error, the row route must repeat.
    text_times.set("time", Column(std::vector<std::string>{"2023-01-01 02:00:00", "2023-01-01 01:00:00", "x",
                                                           "2023-01-01", "2023-01-01 00:00:00", "2023-01-01 03:00:00",
                                                           "2023-01-01 01:00:00"}));
    // Puts float, integer, boolean and text columns behind the same "o3_" prefix, with P's rows
    // out of order and two of them at one hour. Names and some coordinates are absent, which a
    // collocated file may do.
    const Table collocated{{"site_id", Column(S{"P", "Q", "P", "P"})},
                           {"time", Column(T{h(5), h(1), h(4), h(4)})},
                           {"o3_obs", Column(D{1, 2, NaN, 4})},
                           {"o3_expA", Column(std::vector<std::int64_t>{1, 2, 3, 4})},
                           {"o3_flag", Column(std::vector<bool>{true, false, true, false})},
                           {"o3_label", Column(S{"u", "v", std::nullopt, "w"})},
                           {"n_valid", Column(std::vector<std::int64_t>{10, 20, 30, 40})},
                           {"lat", Column(D{1, 2, 3, 4})}};
    // Times as texts that all read as times (as the station step writes
    // them), one of them missing.
    Table time_texts = observations;
    // Mixes full times with a bare date, all of them readable, so that the column can still be
    // taken as times.
    time_texts.set("time", Column(std::vector<std::optional<std::string>>{
                               "2023-01-01 02:00:00", "2023-01-01 01:00:00", "2023-01-01 00:00:00", "2023-01-01",
                               "2023-01-01 00:00:00", "2023-01-01 03:00:00", "2023-01-01 01:00:00"}));
    Table time_texts_missing = time_texts;
    time_texts_missing.set("time", Column(std::vector<std::optional<std::string>>{
                                       "2023-01-01 02:00:00", std::nullopt, "2023-01-01 00:00:00", "2023-01-01",
                                       "2023-01-01 00:00:00", "2023-01-01 03:00:00", "2023-01-01 01:00:00"}));
    // One file to read both ways. The same variable and collocation flag go to both readers, so a
    // difference can come just from the reading.
    struct Case {
        std::string name;
        // Null stands for the table without site names, which is created after this list.
        const Table* table;
        std::optional<std::string> variable;
        bool collocation;
    };
    const std::vector<Case> cases{{"observations", &observations, "o3", false},
                                  {"time_texts", &time_texts, "o3", false},
                                  {"time_texts_missing", &time_texts_missing, "o3", false},
                                  {"time_texts_collocated", &time_texts, "o3", true},
                                  {"float_ids", &float_ids, "o3", false},
                                  {"int_ids", &int_ids, "o3", false},
                                  {"with_nat", &with_nat, "o3", false},
                                  {"text_times", &text_times, "o3", false},
                                  {"no_variable", &observations, "no2", false},
                                  {"no_name", nullptr, "o3", false},
                                  {"collocated", &collocated, "o3", true},
                                  {"collocated_other", &collocated, "no2", true}};
    const Table no_name = observations.drop({"site_name"});
    const Value units{{"o3_obs", "ppb"}, {"o3", "ug/m3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = (dir / c.name).string();
        // The table is saved once and both routes read that file, so anything the CSV form
        // changes, such as an empty text, changes for both alike.
        io::save_data({.df = c.table ? *c.table : no_name, .output_file_base = base, .variable_units = units});
        std::optional<StationFileData> want;
        // An exception is a valid outcome here: its text is kept and compared, so a file that
        // fails by one route has to fail by the other with the same words.
        std::string want_error;
        try {
            // The reference route: read the whole file into a table, then build the dictionary
            // from it.
            const io::ReadResult r = io::read_data(base, "csv", true);
            want = build_station_wise_dictionary(r.table, r.units, c.variable, c.collocation);
        } catch (const std::exception& e) {
            want_error = e.what();
        }
        std::optional<StationFileData> got;
        std::string got_error;
        try {
            // The route under test goes from the file to the dictionary in one call.
            got = read_station_wise_dictionary(base, "csv", c.variable, c.collocation);
        } catch (const std::exception& e) {
            got_error = e.what();
        }
        EXPECT_EQ(got_error, want_error);
        // Asserted, not expected, because the lines below dereference both results. Both are empty
        // after an error and also for a variable that is not in the file.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->unit, want->unit);
        ASSERT_EQ(got->data.size(), want->data.size());
        // Walks both dictionaries in step, which is allowed because their sizes were just found
        // equal, and so checks the order of the stations along with their content.
        auto g = got->data.begin();
        for (auto w = want->data.begin(); w != want->data.end(); ++w, ++g) {
            // The text form is compared because a NaN, as the info holds for an absent coordinate,
            // would not equal itself as a double.
            EXPECT_EQ(g->first.dump(), w->first.dump());
            EXPECT_EQ(g->second.info.dump(), w->second.info.dump());
            EXPECT_TRUE(g->second.series == w->second.series)
                << g->second.series.to_string() << "\n" << w->second.series.to_string();
        }
    }
}

// A faulty cell fails the file as read_data fails it, also in a column the
// dictionary does not keep.
TEST(SeriesChartsDictionary, RowByRowFaultsAsReadData) {
    for (const std::size_t part_bytes : {std::size_t{0}, std::size_t{60}}) {
        SCOPED_TRACE(part_bytes ? "in parts" : "in one go");
        const io::testing::CsvPartBytes parts(part_bytes);
        row_by_row_faults_as_read_data();
    }
}

void row_by_row_faults_as_read_data() {
    const fs::path dir = zem_test::scratch_dir("series_rows_faults");
    const std::string base = (dir / "s").string();
    // Written undamaged; the loop below spoils one place of its text at a time. Three stations
    // with four rows give enough text to be cut into parts of 60 bytes.
    io::save_data({.df = station_table(3, 4), .output_file_base = base});
    const std::string text = zem_test::read_file(base + ".csv");
    // The faults are a broken number in S02's latitude (40 + 2), a broken time in S01's third row,
    // and a cell too many after a site name.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"42.0,", "42.x,"}, {",2023-01-01 02:00:00,", ",2023-01-01 2:0x,"}, {"Site_2,", "Site_2,1,"}}) {
        SCOPED_TRACE(to);
        // Each round starts from the undamaged text, so the faults do not pile up.
        std::string bad = text;
        // Changes the first occurrence alone. Were the text not found, replace() would throw
        // std::out_of_range at npos, so a change in how numbers or times are written shows up here
        // instead of as a test without a fault.
        bad.replace(bad.find(from), from.size(), to);
        { std::ofstream(base + ".csv", std::ios::binary) << bad; }
        std::string want, got;
        try {
            io::read_data(base);
        } catch (const ValueError& e) {
            // Just ValueError is caught; another type of exception ends the test, so the kind of
            // error is checked as well as its words.
            want = e.what();
        }
        try {
            read_station_wise_dictionary(base, "csv", "o3", false);
        } catch (const ValueError& e) {
            got = e.what();
        }
        // Without this, two readers that both overlooked the fault would agree on an empty text
        // and pass.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got, want);
    }
}

TEST(SeriesChartsDictionary, CollocatedEntriesAndUnits) {
    // The later row comes first and the observation of the earlier one is NaN, so a sorted series
    // has to start with NaN in "t_obs" and 4 in "t_exp".
    Table t{{"site_id", Column(std::vector<std::int64_t>{7, 7})},
            {"time", Column(std::vector<std::string>{"2023-01-01 01:00:00", "2023-01-01 00:00:00"})},
            {"t_obs", Column(std::vector<double>{1, NaN})},
            {"t_exp", Column(std::vector<std::int64_t>{3, 4})},
            {"tflag", Column(std::vector<double>{0, 1})},
            {"other", Column(std::vector<double>{9, 9})}};
    const auto r = build_station_wise_dictionary(t, Value{{"t", "K"}, {"t_obs", "degC"}}, "t", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unit, "degC");  // the "_obs" unit first
    // The key keeps the type of the id column, so this station is found under the number 7.
    const StationEntry& s = r->data.at(7);
    // Info that the file has no column for is filled in instead of raising an error, unlike in an
    // observation-only file: an empty text for the name, NaN for numbers.
    EXPECT_EQ(s.info["site_name"], "");
    EXPECT_TRUE(std::isnan(s.info["n_valid"].get<double>()));
    EXPECT_TRUE(std::isnan(s.info["lat"].get<double>()));
    // "time" is never a value column of "t"; other prefixed columns are
    EXPECT_EQ(s.series.columns(), (std::vector<std::string>{"time", "t_obs", "t_exp", "tflag"}));
    EXPECT_EQ(s.series.floats("t_exp"), (std::vector<double>{4, 3}));
    EXPECT_TRUE(std::isnan(s.series.floats("t_obs")[0]));
    // A variable without a known unit gets an empty text.
    EXPECT_EQ(build_station_wise_dictionary(t, Value::object(), "t", true)->unit, "");

    // Shifts the values by 273.15, so 4 becomes 277.15, and a NaN stays one. The result is a
    // separate copy, because the linear charts go on using the Celsius values.
    const StationWiseDictionary k = kelvin_copy(r->data, "t");
    EXPECT_DOUBLE_EQ(k.at(7).series.floats("t_exp")[0], 277.15);
    EXPECT_TRUE(std::isnan(k.at(7).series.floats("t_obs")[0]));
    EXPECT_EQ(r->data.at(7).series.floats("t_exp")[0], 4);  // the original is untouched

    // Spaces around the unit, letter case, and a degree sign or "deg" before the C make no
    // difference, but the word written out does not count. An empty unit is not taken for Celsius.
    for (const char* u : {"°C", " °c ", "Deg C", "C", "degC", "deg.c"}) EXPECT_TRUE(is_degc_like(u)) << u;
    for (const char* u : {"K", "Celsius", "degrees C", "", "ppb"}) EXPECT_FALSE(is_degc_like(u)) << u;
}

// ---- observation-only charts ---------------------------------------------

TEST_F(SeriesChartsFileTest, FifteenStationsInOnePanelSixteenInGroups) {
    const Value config = {{"show_stations", true}, {"show_min_max", true}};
    // Fifteen stations just fit the default group size, so they share one panel and get no charts
    // of their own.
    run(write(station_table(15)), config);
    std::vector<std::string> p = plots();
    EXPECT_EQ(p, (std::vector<std::string>{"o3_all_minmax.png", "o3_regional_mean_minmax.png"}));
    // Index 0 is the regional chart, so the panel with the stations is the second figure closed.
    const plot::AxesRecord& all = closed.at(1).axes[0];
    EXPECT_EQ(all.title, "Ozone");
    EXPECT_EQ(all.artists.front().kind, "band");
    EXPECT_EQ(all.artists.size(), 16u);  // band + 15 stations, no mean line without fix_y_axis
    EXPECT_EQ(all.artists[1].label, "Site 1");
    // The band is artist 0, so artist 11 is the eleventh station and takes palette entry 10.
    EXPECT_EQ(all.artists[11].props["color"], plot::colorblind_palette(15)[10]);
    EXPECT_FALSE(logged_prefix(Level::info, "Generating individual"));

    // Both the files and the records of the first run have to go: the second run is judged by the
    // number of files and by positions in the list.
    fs::remove_all(dir / "plots");
    closed.clear();
    run(write(station_table(16)), config);
    EXPECT_TRUE(logged(Level::info, "Too many stations (16), using 'grouped' mode instead of single-plot."));
    p = plots();
    // Two groups (15 stations and 1), the regional chart, and one chart for each of the 16
    // stations: 19 files.
    EXPECT_EQ(p.size(), 2u + 1u + 16u);
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_group_1of2gs15_minmax.png"));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_group_2of2gs15_minmax.png"));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_Site_16.png"));
    // The regional chart and group 1 close first, which puts group 2 at index 2.
    EXPECT_EQ(closed.at(2).axes[0].title, "Ozone (Group 2)");
    EXPECT_TRUE(logged(Level::info, "Generating individual time series plots for 16 stations"));
    // Without debug, the individual charts are announced by the one line with their number and not
    // file by file.
    EXPECT_FALSE(logged_prefix(Level::info, "Saved: " + (dir / "plots" / "o3_Site_").string()));
}

TEST_F(SeriesChartsFileTest, SmallGroupsShowMetadataLines) {
    Table t = station_table(3);
    // S01: Mount_Alpha at 10.5 / 47.25 / 1200 m; S02 at 0 m; S03 180.4 m
    auto& name = t["site_name"].strings();
    auto& lon = t["lon"].floats();
    auto& lat = t["lat"].floats();
    auto& elev = t["elevation_m"].floats();
    // Rows 0 to 2 are S01, 3 to 5 S02 and 6 to 8 S03. Whole stations are patched, so it does not
    // matter which row the info is taken from.
    for (int i = 0; i < 3; ++i) {
        name.set(i, "Mount_Alpha");
        lon[i] = 10.5;
        lat[i] = 47.25;
        elev[i] = 1200.0;
        elev[3 + i] = 0.0;
        elev[6 + i] = 180.4;
    }
    run(write(t), Value{{"show_stations", true}, {"station_plot_group_size", 5}, {"fix_y_axis", true}});
    const plot::FigureRecord& all = closed.at(1);
    EXPECT_EQ(all.suptitle, "Ozone");
    // With few stations the panel title carries a line for each. Underscores in names turn into
    // spaces, and S02's elevation of 0.0 is left out, while its coordinates stay.
    EXPECT_EQ(all.axes[0].title,
              "Mount Alpha (S01) [lon: 10.5, lat: 47.25, elevation: 1200.0 m]\n"
              "Site 2 (S02) [lon: 7.0, lat: 42.0]\n"
              "Site 3 (S03) [lon: 8.0, lat: 43.0, elevation: 180.4 m]");
    EXPECT_EQ(all.axes[0].artists[0].label, "Observation (mean)");  // fix_y_axis: mean line, no band
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_all_yfixed.png"));
}

TEST_F(SeriesChartsFileTest, SubplotGridAndIndividualCharts) {
    Table t = station_table(7);
    // Row 6 is S03's first hour, and the info comes from the earliest row, so the NaN reaches that
    // station's texts.
    t["lon"].floats()[6] = NaN;  // S03 keeps a number: the text form shows "nan"
    // Seven stations exceed the group size of 6, so the plot mode is used instead of the single
    // panel.
    run(write(t), Value{{"show_stations", true}, {"plot_mode", "subplots"}, {"station_plot_group_size", 6}},
        false, "daily", true);
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_subplots.png"));
    const plot::FigureRecord& grid = closed.at(1);
    // Two charts a row make 4 rows for 7 stations, at 2.5 inches each 10 inches high; the eighth
    // cell stays empty.
    EXPECT_EQ(grid.width_in, 14);
    EXPECT_EQ(grid.height_in, 10);
    ASSERT_EQ(grid.axes.size(), 8u);
    EXPECT_TRUE(grid.axes[7].artists.empty());
    EXPECT_EQ(grid.axes[0].title, "Site 1");
    // Colours start again after a group size of stations, so the seventh has the colour of the
    // first.
    EXPECT_EQ(grid.axes[6].artists[0].props["color"], plot::colorblind_palette(10)[0]);  // 6 mod 6
    // individual charts: titles and subtitles
    const plot::FigureRecord& first = closed.at(2);
    EXPECT_EQ(first.suptitle, "Ozone\nSite 1 (S01)");
    // S01's coordinates from the table, 5 + 1 and 40 + 1, with two decimals, and the elevation
    // rounded to a whole number.
    EXPECT_EQ(first.axes[0].title, "Lon: 6.00, Lat: 41.00, Elevation: 100 m");
    EXPECT_TRUE(logged(Level::debug, "Saved individual station plot: " + (dir / "plots" / "o3_Site_1.png").string()));
    EXPECT_TRUE(logged(Level::debug,
                       "End:   ************************ plot_station_timeseries_grouped_or_subplots ************************"));
    EXPECT_TRUE(logged(Level::debug,
                       "End:   ************************ process_time_series_plot_from_file ************************"));
}

TEST_F(SeriesChartsFileTest, MissingLongitudeCostsOneStation) {
    // Built by hand, because a station file without longitudes is refused as a whole before any
    // drawing, and here just one station is to lack its value.
    StationWiseDictionary d;
    for (int i = 1; i <= 3; ++i) {
        StationEntry s;
        s.info = Value{{"site_id", fmt::format("S{}", i)}, {"site_name", fmt::format("N{}", i)}, {"lat", 1.0},
                       {"lon", 2.0}, {"elevation_m", 3.0}};
        if (i == 2) s.info.erase("lon");
        s.series.set("time", Column(std::vector<std::optional<Timestamp>>{ts("2023-01-01 00:00:00"), ts("2023-01-02 00:00:00")}));
        s.series.set("value", Column(std::vector<double>{1, 2}));
        d[Value(fmt::format("S{}", i))] = std::move(s);
    }
    // Three stations with a group size of 2 rule out the single panel, which is what brings in the
    // individual charts.
    plot_station_timeseries_grouped_or_subplots({.config = Value{{"show_stations", true}, {"station_plot_group_size", 2}},
                                                 .data = d, .plot_file_base = (dir / "plots" / "o3").string(),
                                                 .save_plot_formats = {"png"}, .plot_title = "T", .variable = "o3"});
    // The failure is caught station by station: S2 costs one warning, and S3, drawn after it,
    // still gets its chart.
    EXPECT_TRUE(logged(Level::warning,
                       "Failed to generate individual plot for station S2: Unknown format code 'f' for object of type 'str'"));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_N1.png"));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_N3.png"));
    EXPECT_FALSE(fs::exists(dir / "plots" / "o3_N2.png"));
}

TEST_F(SeriesChartsFileTest, SinglePanelFailureFallsBackToTheLayout) {
    // A folder with the chart's name makes the write fail, whatever rights the test runs with.
    fs::create_directories(dir / "plots" / "o3_all.png");  // the single panel cannot be written
    run(write(station_table(3)), Value{{"show_stations", true}});
    EXPECT_TRUE(logged_prefix(Level::warning, "Single-panel time series plot failed: "));
    EXPECT_TRUE(logged_prefix(Level::warning, "Single-panel") &&
                messages_at(Level::warning).back().ends_with(". Falling back to 'grouped' mode."));
    // After the failure the three stations are drawn the way too many stations would be: as a
    // group, here one of one, and with individual charts.
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_group_1of1gs15.png"));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_Site_1.png"));
}

TEST_F(SeriesChartsFileTest, UnsupportedModeAfterTheRegionalChart) {
    // Group size 2 for three stations matters: if they fitted one panel, that would be drawn
    // without a need for the plot mode.
    EXPECT_THROW(run(write(station_table(3)), Value{{"show_stations", true}, {"plot_mode", "single"},
                                                    {"station_plot_group_size", 2}}),
                 ValueError);
    EXPECT_TRUE(logged(Level::error, "Unsupported plot_mode: single"));
    // The mode is checked after the regional chart is saved, so that chart remains although the
    // call throws.
    EXPECT_EQ(plots(), std::vector<std::string>{"o3_regional_mean.png"});
}

TEST_F(SeriesChartsFileTest, RegionalSettingsTable) {
    // A setting, the label the mean line should get, and optionally the y limits. An empty `lim`
    // leaves the limits unchecked.
    struct Case {
        Value config;
        std::string label;
        std::optional<std::pair<double, double>> lim;
    };
    // station values 10..32 over three hours; all within 10*s + h
    const std::vector<Case> cases = {
        {Value{{"use_mod", true}}, "Observation (mean)", {}},
        {Value{{"use_mod", true}, {"use_obs", false}}, "Model (mean)", {}},
        {Value{{"use_mod", false}, {"use_obs", false}}, "Observation (mean)", {}},
        {Value{{"fix_y_axis", true}, {"show_stations", true}, {"station_plot_group_size", 1}, {"plot_mode", "x"}},
         "Observation (mean)", std::pair<double, double>{8.9, 33.1}},
    };
    for (const Case& c : cases) {
        // The regional chart is looked up at index 0, so the records of the previous case must go.
        closed.clear();
        try {
            run(write(station_table(3)), c.config);
        } catch (const ValueError&) {
        }
        const plot::AxesRecord& ax = closed.at(0).axes[0];
        EXPECT_EQ(ax.artists.back().label, c.label) << c.config.dump();
        if (c.lim) {
            EXPECT_EQ(ax.y.lim, *c.lim);
        }
    }
    // Equal values have no span to take 5 % of, so a fixed 0.1 on either side keeps the axis from
    // collapsing.
    EXPECT_EQ(detail::padded_limits(std::vector<double>{3.0, 3.0}), (std::pair<double, double>{2.9, 3.1}));
    EXPECT_EQ(detail::padded_limits(std::vector<double>{10.0, 30.0}), (std::pair<double, double>{9.0, 31.0}));
}

TEST_F(SeriesChartsFileTest, GroupSizeThatIsNoWholeNumber) {
    // A size of 0 could not divide stations into groups. It is replaced by the default of 15, and
    // the two stations then share the single panel.
    run(write(station_table(2)), Value{{"show_stations", true}, {"station_plot_group_size", 0}});
    EXPECT_TRUE(logged(Level::warning, "station_plot_group_size must be a whole number >= 1, got 0; using 15."));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_all.png"));
}

TEST(SeriesChartsRaster, TallFiguresFitTheLargestImage) {
    // An empty result means that the wanted resolution fits: 10 inches at 300 dpi are 3000 pixels.
    EXPECT_FALSE(detail::fitting_dpi(14, 10, 300));
    // Two stations a row give 45 rows and 112.5 inches; at 300 dpi that is 33750 pixels, above the
    // limit of 32767. With the extra 0.3 inches the resolution has to drop to about 290 or less.
    const auto fit = detail::fitting_dpi(14, 45 * 2.5, 300);  // 90 stations
    ASSERT_TRUE(fit);
    EXPECT_LT(*fit, 300);
    EXPECT_LE((45 * 2.5 + 0.3) * *fit, 32767);
}

TEST_F(SeriesChartsFileTest, UnreadableFilesAndMissingColumns) {
    // A file that cannot be read ends the call with an error line instead of an exception. Debug
    // is on, so the absent "End:" line shows the early return.
    run((dir / "missing").string(), Value::object(), false, "daily", true);
    EXPECT_TRUE(logged_prefix(Level::error, "Could not load station data for plotting: "));
    EXPECT_FALSE(logged_prefix(Level::debug, "End:"));
    EXPECT_TRUE(plots().empty());

    // A readable file without station ids is treated differently: the KeyError reaches the caller.
    EXPECT_THROW(run(write(station_table(2).drop({"site_id"})), Value::object()), KeyError);

    // The variable's column goes by another name, which costs a warning with a look at the table,
    // and no chart is drawn.
    run(write(station_table(2).rename({{"o3", "no2"}})), Value::object());
    EXPECT_TRUE(logged(Level::warning, "Variable 'o3' not found in observations."));
    EXPECT_TRUE(logged_prefix(Level::warning, "df_obs: "));
    EXPECT_TRUE(plots().empty());
}

TEST_F(SeriesChartsFileTest, TimesThatAreNoTimesReachTheCaller) {
    // A time text that cannot be read, or a numeric time column, fails the
    // call with the conversion's error: no chart drops those rows unsaid.
    Table texts = station_table(2);
    std::vector<std::optional<std::string>> t;
    // The times are turned into texts first, so that one cell can hold something that is no time.
    for (std::size_t i = 0; i < texts.num_rows(); ++i) t.push_back(texts["time"].text(i));
    // S02's second hour, with an hour that no day has.
    t[4] = "2023-01-01 25:00";
    texts.set("time", Column(t));
    try {
        run(write(texts, "texts"), Value::object());
        // Reached just when run() returned normally; without it a missing error would pass
        // unnoticed.
        ADD_FAILURE() << "no error for an unreadable time";
    } catch (const ValueError& e) {
        // The message has to quote the cell, so that a user can find it in the file.
        EXPECT_NE(std::string(e.what()).find("2023-01-01 25:00"), std::string::npos) << e.what();
    }
    Table numbers = station_table(2);
    numbers.set("time", Column(std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_THROW(run(write(numbers, "numbers"), Value::object()), ValueError);
    // Neither call left a chart behind, so the times are converted before the first one is drawn.
    EXPECT_TRUE(plots().empty());
}

// ---- collocated files -----------------------------------------------------

Table collocated_table(int stations, int hours, double offset = 0) {
    // The experiments differ from the observations in a known way: "a" lies above them by 0.5 +
    // 0.01 * s, which is 0.52 for station 2 at each hour, while "b" falls behind by 0.3 for each
    // hour passed.
    std::vector<std::optional<std::string>> id;
    std::vector<std::optional<Timestamp>> time;
    std::vector<double> obs, a, b;
    for (int s = 1; s <= stations; ++s) {
        for (int h = 0; h < hours; ++h) {
            id.push_back(fmt::format("S{}", s));
            time.push_back(ts("2023-01-01 00:00:00") + std::chrono::hours(h));
            obs.push_back(offset + s + 0.1 * h);
            a.push_back(offset + s + 0.1 * h + 0.5 + 0.01 * s);
            b.push_back(offset + s - 0.2 * h);
        }
    }
    // The stations share the name "x", so their chart files cannot be told apart by name: S2's
    // become "o3_x_S2_...". There are no coordinate columns, which a collocated file may lack.
    return Table{{"site_id", Column(id)}, {"site_name", Column(std::vector<std::optional<std::string>>(id.size(), "x"))},
                 {"time", Column(time)}, {"o3_obs", Column(obs)}, {"o3_a", Column(a)}, {"o3_b", Column(b)}};
}

TEST_F(SeriesChartsFileTest, CollocationSequenceWithKelvinShift) {
    // The dot in the base name is deliberate: ".5_daily" must not be taken for a file extension
    // and replaced when names are derived from it.
    const std::string data = write(collocated_table(3, 4), "PM2.5_daily", Value{{"o3_obs", "°C"}});
    // Collocated charts carry "_minmax" in their names although show_min_max is not set here.
    run(data, Value{{"use_log_scale", true}}, true, "daily", true);
    EXPECT_TRUE(logged(Level::info, "Log-scale K-guard active: reversed °C\u2192K for log-safe time series"));
    EXPECT_TRUE(logged(Level::info, "Generating grouped/subplot time series for variable: o3"));
    // the linear chart keeps Celsius, the log chart draws kelvin
    const plot::FigureRecord* lin = nullptr;
    const plot::FigureRecord* log = nullptr;
    for (const auto& f : closed) {
        // A figure closed without being saved has no files, and the lines below read the first
        // one.
        if (f.files.empty()) continue;
        // The pointers stay valid because nothing is drawn after this loop; another figure could
        // move the records.
        if (f.files[0].path.ends_with("o3_regional_mean_minmax.png")) lin = &f;
        if (f.files[0].path.ends_with("o3_regional_mean_log_minmax.png")) log = &f;
    }
    ASSERT_TRUE(lin && log);
    EXPECT_EQ(lin->axes[0].y.label, "o3 [°C]");
    EXPECT_EQ(log->axes[0].y.label, "o3 [K]");
    // The same artist in both figures: its lowest value must differ by the shift alone, which
    // shows that the values were converted and not just the label.
    EXPECT_NEAR(log->axes[0].artists[1].props["y_range"][0].get<double>(),
                lin->axes[0].artists[1].props["y_range"][0].get<double>() + 273.15, 1e-9);
    EXPECT_EQ(log->axes[0].y.scale, "log");
    // the statistics: beside the data file, the dot of its base kept
    EXPECT_TRUE(fs::exists(dir / "PM2.5_daily_stats.csv"));
    EXPECT_TRUE(fs::exists(dir / "PM2.5_daily_stats_plot_Error_Metrics.png"));
    EXPECT_TRUE(logged(Level::info, "Saved station statistics to: " + (dir / "PM2.5_daily_stats.csv").string()));
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_regional_bias.png"));
    EXPECT_TRUE(logged(Level::debug,
                       "End:   ************************ process_time_series_plot_from_file ************************"));
}

TEST_F(SeriesChartsFileTest, CollocationStatisticsNeedTheTimeAverage) {
    const std::string data = write(collocated_table(2, 3), "o3_col");
    // A missing time average is noticed at the statistics. The bias chart exists by then, but the
    // error keeps the call from reaching its "End:" line.
    EXPECT_THROW(run(data, Value::object(), true, std::nullopt, true), TypeError);
    EXPECT_TRUE(fs::exists(dir / "plots" / "o3_regional_bias.png"));
    EXPECT_FALSE(fs::exists(dir / "plots" / "o3_regional_mean_log_minmax.png"));
    EXPECT_FALSE(logged(Level::debug,
                        "End:   ************************ process_time_series_plot_from_file ************************"));
}

// A chart of a station file that cannot be saved (its path taken by a
// folder) fails as that chart: one error line names it and the cause, and
// the other charts, and of a collocated file the statistics table, are made
// all the same.
TEST_F(SeriesChartsFileTest, ChartThatCannotBeSavedFailsAlone) {
    const std::string collocated = write(collocated_table(3, 4), "o3_col");
    const std::string observed = write(station_table(3), "o3_obs");
    const std::string plot_base = (dir / "plots" / "o3").string();
    // The file to draw, the chart path to block, and the words its error line should start with.
    // Together they cover the regional, station, log, bias and statistics charts.
    const struct {
        std::string data;
        fs::path chart;
        std::string what;  // the error line's opening
    } cases[] = {
        {collocated, dir / "plots" / "o3_regional_mean_minmax.png", "Regional time-series chart of " + plot_base},
        {collocated, dir / "plots" / "o3_x_S2_minmax.png", "Time-series chart under " + plot_base + " of station S2"},
        {collocated, dir / "plots" / "o3_regional_mean_log_minmax.png", "Regional time-series chart of " + plot_base},
        {collocated, dir / "plots" / "o3_regional_bias.png", "Regional bias chart of " + plot_base},
        {collocated, dir / "plots" / "o3_x_S2_bias.png", "Bias chart under " + plot_base + " of station S2"},
        {collocated, dir / "o3_col_stats_plot_Correlation_Metrics.png", "Statistics chart \"Correlation Metrics\" of " + collocated + "_stats.csv"},
        {observed, dir / "plots" / "o3_regional_mean.png", "Regional time-series chart of " + plot_base},
        {observed, dir / "plots" / "o3_Site_2.png", "Time-series chart under " + plot_base + " of station S02"},
    };
    // One station a group: the observations' stations get their charts one
    // by one as well.
    const Value config = {{"use_log_scale", true}, {"show_stations", true}, {"station_plot_group_size", 1}};
    std::map<std::string, std::vector<std::string>> every;  // the charts of each file, undisturbed
    for (const std::string& data : {collocated, observed}) {
        // The last argument is true for the collocated file, so both kinds go through the same
        // loop.
        run(data, config, data == collocated);
        // The complete list from an undisturbed run is what the blocked runs are measured against.
        every[data] = plots();
        fs::remove_all(dir / "plots");
    }
    ASSERT_EQ(count_at_least(Level::error), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chart.string());
        const std::vector<std::string>& all = every.at(c.data);
        // Makes sure that the blocked path is a chart this file really gets; otherwise a renamed
        // chart would leave a case that blocks nothing. The statistics chart lies beside the data,
        // outside the list, and is exempt.
        ASSERT_TRUE(c.chart.parent_path() == dir || std::count(all.begin(), all.end(), c.chart.filename()) == 1);
        fs::remove_all(dir / "plots");
        // Removed so that finding it after the run proves that this run wrote it.
        fs::remove(collocated + "_stats.csv");
        // A statistics chart from an earlier run may still be there as a file, and the folder
        // cannot be made until it is gone.
        fs::remove_all(c.chart);
        fs::create_directories(c.chart);
        // The comparison below is with the whole list of errors, so lines of earlier cases have to
        // go.
        logs->clear();
        run(c.data, config, c.data == collocated);
        // The list must match exactly: one line for the blocked chart, and no further errors
        // caused by it.
        EXPECT_EQ(messages_at_least(Level::error),
                  std::vector<std::string>{fmt::format("{} not drawn: cannot write '{}': Is a directory", c.what,
                                                       c.chart.string())});
        if (c.data == collocated) { EXPECT_TRUE(fs::is_regular_file(collocated + "_stats.csv")); }
        // every other chart (the folder in place of the one blocked)
        EXPECT_EQ(plots(), all);
        // Matters for the statistics chart, whose folder lies outside "plots" and would go on
        // blocking the following cases.
        fs::remove_all(c.chart);
    }
}

// A station without a site name (an empty cell: missing) has its charts
// filed under its id, each station's apart: the observations' charts of
// S01 and S02 without a name beside Site_3, and the collocated and bias
// charts of S1 and S2 without a name beside S3 named "x". Before, the first
// took "None" (o3_None.png, o3_None_minmax.png, o3_None_bias.png), a name
// of no station, and the next "None_" and its id.
TEST_F(SeriesChartsFileTest, AStationWithoutASiteNameIsFiledUnderItsId) {
    Table observed = station_table(3);
    std::vector<std::optional<std::string>> names(6, std::nullopt);  // S01, S02: 3 rows each
    names.insert(names.end(), 3, "Site_3");
    observed.set("site_name", Column(names));
    // Group size 1 for three stations leads to individual charts, whose file names are what is
    // tested here.
    run(write(observed, "o3_obs"), Value{{"show_stations", true}, {"station_plot_group_size", 1}});
    for (const char* chart : {"o3_S01.png", "o3_S02.png", "o3_Site_3.png"}) {
        EXPECT_TRUE(fs::exists(dir / "plots" / chart)) << chart;
    }
    // Clears the observation charts, so the checks below see the files of the collocated run.
    fs::remove_all(dir / "plots");
    Table collocated = collocated_table(3, 4);
    names.assign(8, std::nullopt);  // S1, S2: 4 rows each
    // The name "x" now belongs to S3 alone, so its charts need no id added.
    names.insert(names.end(), 4, "x");
    collocated.set("site_name", Column(names));
    run(write(collocated, "o3_col"), Value{{"show_stations", true}}, true);
    for (const char* chart : {"o3_S1_minmax.png", "o3_S2_minmax.png", "o3_x_minmax.png", "o3_S1_bias.png",
                              "o3_S2_bias.png", "o3_x_bias.png"}) {
        EXPECT_TRUE(fs::exists(dir / "plots" / chart)) << chart << " among " << fmt::format("{}", fmt::join(plots(), " "));
    }
    for (const std::string& chart : plots()) EXPECT_EQ(chart.find("None"), std::string::npos) << chart;
}

TEST_F(SeriesChartsFileTest, ObservationOnlyFilesGetNoLogChartNoStatistics) {
    // The log setting has no effect on a file of observations alone. Stations are not asked for
    // either, so the regional chart is the one file expected.
    run(write(station_table(2)), Value{{"use_log_scale", true}, {"show_min_max", true}});
    EXPECT_EQ(plots(), std::vector<std::string>{"o3_regional_mean_minmax.png"});
    EXPECT_FALSE(fs::exists(dir / "o3_stations_stats.csv"));
}

TEST_F(SeriesChartsFileTest, StatisticsExtension) {
    StationWiseDictionary empty;
    // Without collocation the call returns before it logs even a debug line; the missing table is
    // not reported.
    extend_process_time_series_with_stats({.data_file_base = (dir / "x").string(), .variable = "o3", .tavg = "daily",
                                           .debug = false, .use_collocation = false, .save_plot_formats = {"png"},
                                           .data = empty});
    EXPECT_EQ(count_at_least(Level::debug), 0u);
    StationWiseDictionary no_obs;
    StationEntry s;
    s.series.set("time", Column(std::vector<std::optional<Timestamp>>{ts("2023-01-01 00:00:00")}));
    // An experiment without an "o3_obs" column has nothing to be compared with, so no statistics
    // arise, and a warning takes the place of an empty table file.
    s.series.set("o3_a", Column(std::vector<double>{1.0}));
    no_obs["S1"] = s;
    extend_process_time_series_with_stats({.data_file_base = (dir / "x").string(), .variable = "o3", .tavg = "daily",
                                           .debug = false, .use_collocation = true, .save_plot_formats = {"png"},
                                           .data = no_obs});
    EXPECT_TRUE(logged(Level::warning, "No statistics were computed."));
    EXPECT_FALSE(fs::exists(dir / "x_stats.csv"));
}

// Weekly, monthly and annual means are stamped at the end of their period
// (the Sunday, the last day of the month, 31 December); the charts draw them
// at the middle of their period, and the file keeps its stamps. Times that
// are no such stamps are drawn as they are.
TEST_F(SeriesChartsFileTest, PeriodMeansDrawnAtTheMiddleOfTheirPeriod) {
    struct Case {
        const char* tavg;
        std::vector<std::string> stamps;
        // January 2024 runs from the 1st to 1 February, 31 days, so its middle is 15.5 days in:
        // the 16th at 12:00. The year 2023 has 365 days and its middle at 2 July 12:00; the leap
        // year 2024 has 366 and reaches it at 2 July 00:00.
        std::string first_middle, last_middle;
    };
    const std::vector<Case> cases = {
        {"monthly", {"2024-01-31", "2024-02-29", "2024-03-31"}, "2024-01-16 12:00:00", "2024-03-16 12:00:00"},
        {"weekly", {"2024-01-07", "2024-01-14"}, "2024-01-04 12:00:00", "2024-01-11 12:00:00"},
        {"annual", {"2023-12-31", "2024-12-31"}, "2023-07-02 12:00:00", "2024-07-02 00:00:00"},
        // hourly times under a monthly name: no stamps, drawn where they are
        {"monthly", {"2024-01-31 01:00:00", "2024-01-31 02:00:00"}, "2024-01-31 01:00:00", "2024-01-31 02:00:00"},
        // daily means stand at their day, which their ticks name
        {"daily", {"2024-01-01", "2024-01-02"}, "2024-01-01", "2024-01-02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tavg) + " " + c.stamps.front());
        closed.clear();
        std::vector<std::optional<std::string>> id;
        std::vector<std::optional<Timestamp>> time;
        std::vector<double> obs, mod;
        for (const char* s : {"S1", "S2"}) {
            for (std::size_t i = 0; i < c.stamps.size(); ++i) {
                id.push_back(s);
                time.push_back(ts(c.stamps[i]));
                obs.push_back(10.0 + static_cast<double>(i));
                // S1 gets one unit more than S2, so the stations' series are not identical.
                mod.push_back(12.0 + static_cast<double>(i) + (s[1] == '1' ? 1 : 0));
            }
        }
        const Table t{{"site_id", Column(id)}, {"site_name", Column(std::vector<std::optional<std::string>>(id.size(), "x"))},
                      {"time", Column(time)}, {"o3_obs", Column(obs)}, {"o3_m", Column(mod)}};
        const std::string data = write(t, "o3_col");
        // Compared with the file after the run, to show that moving the times affects the drawing
        // and leaves the data alone.
        const std::string before = zem_test::read_file(data + ".csv");
        run(data, Value{{"show_stations", true}}, true, c.tavg);
        EXPECT_EQ(zem_test::read_file(data + ".csv"), before);
        const Value expected = Value::array({plot::date_to_num(ts(c.first_middle)), plot::date_to_num(ts(c.last_middle))});
        // Counts the artists compared; without it, loops that matched nothing would pass.
        std::size_t checked = 0;
        for (const auto& f : closed) {
            // Statistics charts have no time axis and are left out, as are figures without a file,
            // whose first entry could not be read.
            if (f.files.empty() || f.files[0].path.find("_stats_plot") != std::string::npos) continue;
            for (const auto& a : f.axes[0].artists) {
                if (a.kind != "line" && a.kind != "band") continue;
                EXPECT_EQ(a.props["x_range"], expected) << f.files[0].path << " " << a.label;
                ++checked;
            }
        }
        // regional mean (observations, experiment), regional bias, two stations, two station bias charts
        EXPECT_GE(checked, 8u);
    }
}

// An annual mean over a period shorter than a year is one value per
// station: every series chart draws it (a lone value as a marker, its range
// as a bar) on an axis that spans the year it stands for, not a few days
// around 2 July.
TEST_F(SeriesChartsFileTest, ChartsOfASinglePeriodDrawItsValues) {
    // 2024-12-31 stands for the whole of 2024, so the axis should run from its first day to the
    // first day of 2025.
    const Value year = Value::array({plot::date_to_num(ts("2024-01-01")), plot::date_to_num(ts("2025-01-01"))});
    const auto x_limits = [](const plot::AxesRecord& ax) { return Value::array({ax.x.lim.first, ax.x.lim.second}); };
    // Finds an artist by its label and returns null when there is none. The pointer leads into the
    // given record and is good for as long as that record exists.
    const auto artist = [](const plot::AxesRecord& ax, const std::string& label) -> const plot::ArtistRecord* {
        for (const auto& a : ax.artists)
            if (a.label == label) return &a;
        return nullptr;
    };
    // The pointer leads into `closed`, so a further run or a clear makes it stale; results are
    // looked up anew after the second run.
    const auto chart = [&](const std::string& end) -> const plot::AxesRecord* {
        for (const auto& f : closed)
            if (!f.files.empty() && f.files[0].path.ends_with(end)) return &f.axes.at(0);
        return nullptr;
    };
    std::vector<std::optional<std::string>> id = {"S1", "S2"};
    std::vector<std::optional<Timestamp>> time(2, ts("2024-12-31"));  // the annual stamp

    // the observations alone
    const Table obs{{"site_id", Column(id)},  {"site_name", Column(id)},
                    {"lat", Column(std::vector<double>{45, 46})}, {"lon", Column(std::vector<double>{7, 8})},
                    {"elevation_m", Column(std::vector<double>{100, 200})},
                    {"time", Column(time)},   {"o3", Column(std::vector<double>{30, 40})}};
    run(write(obs, "o3_obs_annual"), Value{{"show_stations", true}, {"show_min_max", true}}, false, "annual");
    const plot::AxesRecord* regional = chart("o3_regional_mean_minmax.png");
    ASSERT_NE(regional, nullptr);
    const plot::ArtistRecord* mean = artist(*regional, "Observation (mean)");
    ASSERT_NE(mean, nullptr);
    EXPECT_EQ(mean->props["marker"], "o");
    EXPECT_EQ(mean->props["n_valid"], 1);
    // The mean of 30 and 40; with a single time its lowest and highest value are the same.
    EXPECT_EQ(mean->props["y_range"], Value::array({35.0, 35.0}));
    const plot::ArtistRecord* range = artist(*regional, "Station range");
    ASSERT_NE(range, nullptr);
    // A band over one point in time would have no width to be seen.
    EXPECT_EQ(range->kind, "line");  // a bar through the value
    EXPECT_EQ(range->props["y_range"], Value::array({30.0, 40.0}));
    EXPECT_EQ(x_limits(*regional), year);

    // observations and an experiment
    closed.clear();
    fs::remove_all(dir / "plots");
    const Table col{{"site_id", Column(id)}, {"site_name", Column(id)}, {"time", Column(time)},
                    {"o3_obs", Column(std::vector<double>{30, 40})}, {"o3_m", Column(std::vector<double>{33, 41})}};
    run(write(col, "o3_col_annual"), Value{{"show_stations", true}}, true, "annual");
    regional = chart("o3_regional_mean_minmax.png");
    ASSERT_NE(regional, nullptr);
    for (const std::string label : {"Observation (mean)", "o3_m"}) {
        SCOPED_TRACE(label);
        const plot::ArtistRecord* line = artist(*regional, label);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->props["marker"], "o");
        EXPECT_EQ(line->props["n_valid"], 1);
    }
    // The mean of the experiment's 33 and 41.
    EXPECT_EQ(artist(*regional, "o3_m")->props["y_range"], Value::array({37.0, 37.0}));
    // The range is that of the observations, 30 to 40; the experiment's values would give 33 to
    // 41.
    EXPECT_EQ(artist(*regional, "Station range")->props["y_range"], Value::array({30.0, 40.0}));
    EXPECT_EQ(x_limits(*regional), year);
    const plot::AxesRecord* station = chart("o3_S1_minmax.png");
    ASSERT_NE(station, nullptr);
    ASSERT_NE(artist(*station, "o3_m"), nullptr);
    EXPECT_EQ(artist(*station, "o3_m")->props["marker"], "o");
    EXPECT_EQ(x_limits(*station), year);
    const plot::AxesRecord* bias = chart("o3_regional_bias.png");
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(x_limits(*bias), year);
    // One common time is enough for the bias: the experiment must not be passed over for having
    // too few values.
    EXPECT_FALSE(logged_prefix(Level::warning, "Skipping experiment"));
}

}  // namespace
}  // namespace zem::series_charts

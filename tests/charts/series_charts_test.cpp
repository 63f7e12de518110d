#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "../log_checks.hpp"
#include "../test_helpers.hpp"
#include "zem/base/text.hpp"
#include "zem/base/errors.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/support/utils.hpp"

namespace zem::series_charts {
namespace {

namespace fs = std::filesystem;
using log::Level;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Timestamp ts(const std::string& s) { return *parse_timestamp(s); }

// A station of a collocated file: its times and value columns.
StationEntry station(const Value& id, const std::string& site_name, const std::vector<std::string>& times,
                     const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
    StationEntry s;
    s.info = Value{{"site_id", id}, {"site_name", site_name}, {"lat", 45.0}, {"lon", 7.0}, {"elevation_m", 100.0}};
    std::vector<std::optional<Timestamp>> t;
    for (const auto& x : times) t.push_back(ts(x));
    s.series.set("time", Column(std::move(t)));
    for (const auto& [name, v] : columns) s.series.set(name, Column(v));
    return s;
}

// Hourly times from 2023-01-01 00:00.
std::vector<std::string> hours(int n, int from = 0) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(format_timestamp(ts("2023-01-01 00:00:00") + std::chrono::hours(i)));
    return out;
}

class SeriesChartsTest : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        dir = zem_test::scratch_dir("series_charts_" +
                                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        plot::testing::set_close_observer([this](const plot::FigureRecord& r) { closed.push_back(r); });
        utils::testing::reset_line_styles();
    }
    void TearDown() override {
        plot::testing::set_close_observer({});
        plot::testing::reset_style();
        LogCheckedTest::TearDown();
    }
    std::string base(const std::string& name = "o3") const { return (dir / name).string(); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> labels(const plot::AxesRecord& ax, const std::string& kind = "") {
        std::vector<std::string> out;
        for (const auto& a : ax.artists) {
            if (kind.empty() || a.kind == kind) out.push_back(a.label);
        }
        return out;
    }

    fs::path dir;
    std::vector<plot::FigureRecord> closed;
};

// ---- small pieces ---------------------------------------------------------

TEST(SeriesChartsSanitize, CasesOfTheTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Station A", "Station_A"},
        {"Station / B", "Station_B"},
        {" /:*", ""},
        {"", ""},
        {"__a__b__", "a_b"},
        {"Zürich.1", "Zürich.1"},
        {"a\tb", "a\tb"},
        {"x\\y|z<w>\"q\"?", "x_y_z_w_q"},
        {"../x", ".._x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_sanitize_filename(std::string_view(in)), out) << in;
    // Control characters, NUL among them, as the characters above; the tab
    // stays.
    using namespace std::string_view_literals;
    const std::pair<std::string_view, std::string_view> controls[] = {
        {"Twin\0A"sv, "Twin_A"sv},
        {"Twin\0\0B\0"sv, "Twin_B"sv},
        {"Line\nFeed"sv, "Line_Feed"sv},
        {"Carriage\r\nReturn"sv, "Carriage_Return"sv},
        {"\x1b[31mRed"sv, "[31mRed"sv},
        {"Del\x7f"sv, "Del"sv},
        {"Tab\there"sv, "Tab\there"sv},
    };
    for (const auto& [in, out] : controls) EXPECT_EQ(_sanitize_filename(in), out) << py_repr(std::string(in));
    EXPECT_EQ(_sanitize_filename(Value(3.5)), Value(3.5));
    EXPECT_EQ(_sanitize_filename(Value()), Value());
    EXPECT_EQ(_sanitize_filename(Value("a b")), Value("a_b"));
}

TEST(SeriesChartsValueColumns, PrefixWithoutStationColumns) {
    const std::vector<std::string> cols = {"site_id", "time", "t", "t_obs", "t_exp1", "temp", "lat", "n_valid"};
    EXPECT_EQ(value_columns(cols, "t"), (std::vector<std::string>{"t", "t_obs", "t_exp1", "temp"}));
    EXPECT_EQ(value_columns(cols, "la"), std::vector<std::string>{});
    EXPECT_EQ(value_columns(cols, ""), std::vector<std::string>{});
    EXPECT_TRUE(is_value_column("o3_obs", "o3"));
    EXPECT_FALSE(is_value_column("O3_obs", "o3"));
}

TEST(SeriesChartsLabels, PairingWithAndWithoutEmptyItems) {
    using namespace detail;
    // regional collocation chart: empty items dropped before pairing
    LabelMap m = pair_labels(config_items("a, , b", true), config_items("A,B", true));
    EXPECT_EQ(m.at("a"), "A");
    EXPECT_EQ(m.at("b"), "B");
    m = pair_labels(config_items("a,b,c", true), config_items("A,B", true));
    EXPECT_FALSE(m.contains("c"));
    // bias charts: empty items keep their place
    m = pair_labels(config_items("a, , b", false), config_items("A,B", false));
    EXPECT_EQ(m.at("a"), "A");
    EXPECT_EQ(m.at(""), "B");
    EXPECT_FALSE(m.contains("b"));
    m = pair_labels(config_items("a, b,c", false), config_items("A,B", false));
    EXPECT_EQ(m.at("b"), "B");
    EXPECT_EQ(experiment_label("o3_c", "o3", m), "o3_c");
    // a later pairing of the same name wins; every "<variable>_" is removed
    m = pair_labels({"x", "x"}, {"first", "second"});
    EXPECT_EQ(m.at("x"), "second");
    EXPECT_EQ(experiment_name("o3_exp_o3_x", "o3"), "exp_x");
}

TEST(SeriesChartsSeries, CollapseJoinAndRowStatistics) {
    const std::vector<std::optional<Timestamp>> t = {ts("2023-01-01 01:00:00"), ts("2023-01-01 00:00:00"),
                                                     ts("2023-01-01 01:00:00"), std::nullopt,
                                                     ts("2023-01-01 02:00:00"), ts("2023-01-01 02:00:00")};
    const std::vector<double> v = {1.0, 5.0, 3.0, 9.0, NaN, 4.0};
    const TimeSeries c = collapse_duplicates(t, v);
    ASSERT_EQ(c.time.size(), 3u);
    EXPECT_EQ(c.value, (std::vector<double>{5.0, 2.0, 4.0}));  // 1.0 and 3.0 give 2.0; NaN skipped; NaT dropped
    EXPECT_THROW(collapse_duplicates(t, std::vector<double>{1.0}), ValueError);

    const TimeSeries a{{ts("2023-01-01 00:00:00"), ts("2023-01-01 01:00:00")}, {1.0, 2.0}};
    const TimeSeries b{{ts("2023-01-01 01:00:00"), ts("2023-01-01 02:00:00")}, {4.0, NaN}};
    const StationTable j = join_series({{"A", a}, {"B", b}});
    ASSERT_EQ(j.time.size(), 3u);
    EXPECT_EQ(row_mean(j).value[1], 3.0);
    EXPECT_EQ(row_mean(j).value[0], 1.0);
    EXPECT_TRUE(std::isnan(row_mean(j).value[2]));
    EXPECT_EQ(row_min(j).value[1], 2.0);
    EXPECT_EQ(row_max(j).value[1], 4.0);
    EXPECT_DOUBLE_EQ(row_std_sample(j).value[1], std::sqrt(2.0));
    EXPECT_TRUE(std::isnan(row_std_sample(j).value[0]));  // one station: no spread

    // the three spreads
    EXPECT_DOUBLE_EQ(std_over_time_population(std::vector<double>{1.0, 3.0}), 1.0);
    EXPECT_DOUBLE_EQ(rmse_of_pairs(std::vector<double>{1.0, 3.0}, std::vector<double>{2.0, 5.0}), std::sqrt(2.5));

    const auto filled = detail::fill_band({NaN, 2.0, NaN, 4.0, NaN});
    EXPECT_EQ(filled, (std::vector<double>{2.0, 2.0, 3.0, 4.0, 4.0}));
    EXPECT_EQ(detail::padded_limits(std::vector<double>{5.0, 5.0}), (std::pair<double, double>{4.9, 5.1}));
    EXPECT_EQ(detail::padded_limits(std::vector<double>{0.0, 10.0}), (std::pair<double, double>{-0.5, 10.5}));
    EXPECT_EQ(detail::padded_limits(std::vector<double>{NaN}), (std::pair<double, double>{0.0, 1.0}));
}

TEST(SeriesChartsSeries, StationTimesConvertOrFail) {
    using Times = std::vector<std::optional<Timestamp>>;
    // Texts read as times, missing cells stay missing.
    const Column texts(std::vector<std::optional<std::string>>{"2023-01-01", std::nullopt, "2023-01-02T06:00:00"});
    EXPECT_EQ(station_times(texts), (Times{ts("2023-01-01 00:00:00"), std::nullopt, ts("2023-01-02 06:00:00")}));
    const Column mixed(std::vector<Value>{Value("2023-01-01 00:00:00"), Value()});
    EXPECT_EQ(station_times(mixed), (Times{ts("2023-01-01 00:00:00"), std::nullopt}));
    EXPECT_EQ(station_times(Column(std::vector<double>{NaN, NaN})), (Times{std::nullopt, std::nullopt}));
    // What is no time is an error, not a missing time.
    const std::vector<std::pair<std::string, Column>> failing = {
        {"unreadable text", Column(std::vector<std::optional<std::string>>{"2023-01-01", "soon"})},
        {"whole numbers", Column(std::vector<std::int64_t>{1, 2})},
        {"numbers", Column(std::vector<double>{1.5, NaN})},
        {"number among values", Column(std::vector<Value>{Value("2023-01-01"), Value(3)})},
        {"truth values", Column(std::vector<bool>{true})},
    };
    for (const auto& [name, column] : failing) EXPECT_THROW(station_times(column), ValueError) << name;
}

TEST(SeriesChartsSeries, StationOrder) {
    StationWiseDictionary d;
    for (const char* id : {"b", "B", "a10", "a2"}) d[Value(id)] = StationEntry{};
    EXPECT_EQ(sorted_station_ids(d), (std::vector<Value>{"B", "a10", "a2", "b"}));
    StationWiseDictionary n;
    for (int id : {10, 2, 33}) n[Value(id)] = StationEntry{};
    EXPECT_EQ(sorted_station_ids(n), (std::vector<Value>{2, 10, 33}));
}

TEST(SeriesChartsPaired, MeansOverPairedTimesOnly) {
    StationWiseDictionary d;
    // A: obs at 3 times (two share a stamp), exp1 everywhere, exp2 only later
    d["A"] = station("A", "Site A", {"2023-01-01 00:00:00", "2023-01-01 01:00:00", "2023-01-01 01:00:00", "2023-01-01 02:00:00"},
                     {{"o3_obs", {1.0, 1.0, 3.0, 5.0}}, {"o3_exp1", {2.0, 4.0, 4.0, 6.0}}, {"o3_exp2", {NaN, NaN, NaN, 7.0}}});
    // B: no observations at all
    d["B"] = station("B", "Site B", hours(3), {{"o3_exp1", {10.0, 10.0, 10.0}}});
    // C: observations only
    d["C"] = station("C", "Site C", hours(3), {{"o3_obs", {3.0, NaN, 7.0}}});
    const PairedRegionalStats s = compute_paired_regional_stats(d, {"A", "B", "C"}, "o3_obs", {"o3_exp1", "o3_exp2"});
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.regional_df) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"o3_obs_paired_o3_exp1", "o3_exp1", "o3_obs_paired_o3_exp2", "o3_exp2",
                                              "o3_obs"}));
    EXPECT_EQ(s.regional_df.at("o3_exp1").stations, (std::vector<Value>{"A"}));
    EXPECT_EQ(s.regional_mean.at("o3_obs_paired_o3_exp1").value, (std::vector<double>{1.0, 2.0, 5.0}));
    EXPECT_EQ(s.regional_mean.at("o3_obs_paired_o3_exp2").value, (std::vector<double>{5.0}));
    EXPECT_EQ(s.regional_mean.at("o3_obs").value, (std::vector<double>{2.0, 2.0, 6.0}));
    EXPECT_EQ(s.regional_min.value, (std::vector<double>{1.0, 2.0, 5.0}));
    EXPECT_EQ(s.regional_max.value, (std::vector<double>{3.0, 2.0, 7.0}));

    const PairedRegionalStats none = compute_paired_regional_stats(d, {"B"}, "o3_obs", {"o3_exp1"});
    EXPECT_TRUE(none.regional_df.empty());
    EXPECT_TRUE(none.regional_min.empty());
    EXPECT_TRUE(compute_paired_regional_stats(d, {"A"}, std::nullopt, {"o3_exp1"}).regional_mean.empty());
}

// ---- collocation charts ---------------------------------------------------

TEST_F(SeriesChartsTest, CollocationRegionalAndStationCharts) {
    StationWiseDictionary d;
    d["S2"] = station("S2", "Station_A", hours(4), {{"o3_obs", {1, 2, 3, 4}}, {"o3_b", {2, 3, 4, 5}}, {"o3_a", {0, 1, 2, 3}}});
    d["S1"] = station("S1", "Station B", hours(4), {{"o3_obs", {5, 6, 7, 8}}, {"o3_b", {NaN, NaN, NaN, 1}}});
    const Value config = {{"experiments", "b, a"}, {"exp_labels", "Bee,Ay"}, {"plot_region", "EU"},
                          {"start_date", "2023-01-01"}, {"end_date", "2023-01-02"}, {"fix_y_axis", true}};
    plot_station_timeseries_collocation({.config = config, .data = d, .plot_file_base = base(), .save_plot_formats = {"png"},
                                         .plot_title = "unused", .variable = "o3", .unit = "ppb", .tavg = "hourly",
                                         .debug = true});
    EXPECT_EQ(files(), (std::vector<std::string>{"o3_Station_A_minmax_yfixed.png", "o3_Station_B_minmax_yfixed.png",
                                                 "o3_regional_mean_minmax_yfixed.png"}));
    ASSERT_EQ(closed.size(), 3u);
    const plot::AxesRecord& reg = closed[0].axes[0];
    EXPECT_EQ(closed[0].width_in, 10);
    // "a" lacks S1 and "b" S1's first three hours: each is drawn beside the
    // observations it is paired with
    EXPECT_EQ(labels(reg), (std::vector<std::string>{"Station range", "Observation (mean)", "Ay",
                                                     "Observation (paired with Ay)", "Bee",
                                                     "Observation (paired with Bee)"}));
    EXPECT_EQ(reg.artists[0].kind, "band");
    EXPECT_EQ(reg.artists[1].zorder, 3);
    EXPECT_EQ(reg.artists[2].zorder, 2);
    EXPECT_EQ(reg.title.find(": o3 \u2014 2023-01-01 to 2023-01-02 (hourly)") != std::string::npos, true) << reg.title;
    ASSERT_TRUE(reg.legend);
    EXPECT_EQ(reg.legend->ncol, 2);
    EXPECT_EQ(reg.legend->loc, "upper right");
    EXPECT_FALSE(reg.legend->frameon);
    EXPECT_EQ(reg.y.lim, (std::pair<double, double>{-0.4, 8.4}));  // every tabled value 0..8
    EXPECT_EQ(reg.y.scale, "linear");
    // stations ascending by id: S1 (Station B) first
    EXPECT_NE(closed[1].axes[0].title.find("(Station B): o3 \u2014"), std::string::npos);
    // o3_b has one value only: a marker
    EXPECT_EQ(labels(closed[1].axes[0]), (std::vector<std::string>{"o3_obs", "Bee"}));
    EXPECT_EQ(closed[1].axes[0].artists[1].props["marker"], "o");
    EXPECT_EQ(labels(closed[2].axes[0]), (std::vector<std::string>{"o3_obs", "Ay", "Bee"}));
    EXPECT_TRUE(logged(Level::debug, "Detected keys: ['o3_obs', 'o3_a', 'o3_b']"));
    EXPECT_TRUE(logged(Level::debug, "Using 2 valid stations out of 2"));
    EXPECT_TRUE(logged(Level::debug, "[S2] o3_a: 100.0% valid"));
    EXPECT_TRUE(logged(Level::debug,
                       "End: ************************ plot_station_timeseries_collocation ************************"));
    EXPECT_TRUE(logged(Level::info, "Saved: " + base() + "_regional_mean_minmax_yfixed.png"));
    EXPECT_FALSE(plot::style_bool("axes.grid"));  // the charts' theme is put back after them
}

TEST_F(SeriesChartsTest, CollocationLogModeNamesAndSkips) {
    StationWiseDictionary d;
    d["X"] = station("X", "Station A", hours(3), {{"o3_obs", {1, 2, 3}}, {"o3_exp10", {1, 2, 3}}, {"o3_exp2", {1, NaN, NaN}}});
    const Value config = {{"fix_y_axis", true}, {"log_y_axis", false}};
    const std::string b = (dir / "out" / "o3_daily").string();
    plot_station_timeseries_collocation({.config = config, .data = d, .plot_file_base = b, .save_plot_formats = {"png"},
                                         .plot_title = "t", .variable = "o3", .log_y_axis = true});
    EXPECT_EQ(files(), (std::vector<std::string>{"out/o3_daily_Station_A_log_minmax_yfixed.png",
                                                 "out/o3_daily_regional_mean_log_minmax_yfixed.png"}));
    const plot::AxesRecord& reg = closed[0].axes[0];
    EXPECT_EQ(reg.y.scale, "log");
    // exp10 before exp2, whose one value is a marker
    EXPECT_EQ(labels(reg, "line"), (std::vector<std::string>{"Observation (mean)", "o3_exp10", "o3_exp2"}));
    EXPECT_EQ(reg.artists.back().props["marker"], "o");
    EXPECT_FALSE(logged_prefix(Level::warning, "Skipping experiment o3_exp2"));
    // fixed limits are never applied on a log axis: the range follows the data
    EXPECT_GT(reg.y.lim.first, 0.0);
}

TEST_F(SeriesChartsTest, CollocationWithoutValidStationsOrKeys) {
    StationWiseDictionary d;
    plot_station_timeseries_collocation({.config = Value::object(), .data = d, .plot_file_base = base(),
                                         .save_plot_formats = {"png"}, .plot_title = "t", .variable = "o3"});
    EXPECT_TRUE(logged(Level::warning, "No valid stations available for plotting."));
    EXPECT_FALSE(plot::style_bool("axes.grid"));  // put back on the early return too
    d["A"] = station("A", "A", hours(2), {{"o3_obs", {NaN, NaN}}});
    d["B"] = station("B", "B", {}, {{"o3_obs", {}}});
    plot_station_timeseries_collocation({.config = Value::object(), .data = d, .plot_file_base = base(),
                                         .save_plot_formats = {"png"}, .plot_title = "t", .variable = "o3"});
    EXPECT_TRUE(files().empty());

    // only the bare variable column: valid station, no series keys, the plot title
    StationWiseDictionary bare;
    bare["A"] = station("A", "A", hours(2), {{"o3", {1.0, 2.0}}});
    plot_station_timeseries_collocation({.config = Value{{"show_min_max", false}}, .data = bare,
                                         .plot_file_base = base(), .save_plot_formats = {"png"},
                                         .plot_title = "Plain title", .variable = "o3", .tavg = "daily"});
    EXPECT_EQ(files(), std::vector<std::string>{"o3_regional_mean.png"});
    EXPECT_EQ(closed.front().axes[0].title, "Plain title");
}

TEST_F(SeriesChartsTest, CollocationFilePiecesAndFormats) {
    StationWiseDictionary d;
    d["S1"] = station("S1", "", hours(2), {{"o3_obs", {1, 2}}});
    d["S2"] = station("S2", "", hours(2), {{"o3_obs", {1, 2}}});
    d["S3"] = station("S3", "Same", hours(2), {{"o3_obs", {1, 2}}});
    d["S4"] = station("S4", "Same", hours(2), {{"o3_obs", {1, 2}}});
    const Value config = {{"show_min_max", false}};
    plot_station_timeseries_collocation({.config = config, .data = d, .plot_file_base = base(),
                                         .save_plot_formats = {"png", "pdf"}, .plot_title = "t", .variable = "o3"});
    EXPECT_EQ(files(), (std::vector<std::string>{"o3_S1.pdf", "o3_S1.png", "o3_S2.pdf", "o3_S2.png", "o3_Same.pdf",
                                                 "o3_Same.png", "o3_Same_S4.pdf", "o3_Same_S4.png",
                                                 "o3_regional_mean.pdf", "o3_regional_mean.png"}));
    // a format the plot layer does not write fails each chart before any file of it
    plot_station_timeseries_collocation({.config = config, .data = d, .plot_file_base = base("x"),
                                         .save_plot_formats = {"png", "PNG"}, .plot_title = "t", .variable = "o3"});
    const std::vector<std::string> errors = messages_at_least(Level::error);
    ASSERT_EQ(errors.size(), 5u);  // the regional chart's and the four stations'
    EXPECT_EQ(errors[0].rfind("Regional time-series chart of " + base("x") + " not drawn: Format 'PNG' is not", 0), 0u);
    EXPECT_EQ(errors[4].rfind("Time-series chart under " + base("x") + " of station S4 not drawn: Format 'PNG'", 0),
              0u);
    EXPECT_TRUE(fs::exists(dir / "x_regional_mean.png"));
    EXPECT_FALSE(fs::exists(dir / "x_regional_mean.PNG"));
}

// Station names holding control characters (NUL, line feed, carriage
// return) give each station its own chart, on every path that names a
// chart after its station: the collocated charts, the bias charts and the
// observations' charts. The system cut a name at its NUL: two stations
// wrote one file, one chart was lost, the other saved without its ending.
TEST_F(SeriesChartsTest, StationNamesWithControlCharactersKeepTheirOwnCharts) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {std::string("Twin\0A", 6), "Twin_A"},
        {std::string("Twin\0B", 6), "Twin_B"},
        {"Line\nFeed", "Line_Feed"},
        {"Carriage\rReturn", "Carriage_Return"},
    };
    StationWiseDictionary d, obs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string id = "S" + std::to_string(i + 1);
        d[id] = station(id, names[i].first, hours(2), {{"o3_obs", {1, 2}}, {"o3_exp1", {2, 3}}});
        obs[id] = station(id, names[i].first, hours(2), {{"value", {1, 2}}});
    }
    plot_station_timeseries_collocation({.config = {{"show_min_max", true}}, .data = d, .plot_file_base = base("c"),
                                         .save_plot_formats = {"png"}, .plot_title = "t", .variable = "o3"});
    plot_station_timeseries_bias({.config = {{"show_stations", true}}, .data = d, .plot_file_base = base("b"),
                                  .save_plot_formats = {"png"}, .variable = "o3"});
    plot_station_timeseries_grouped_or_subplots(
        {.config = Value{{"show_stations", true}, {"station_plot_group_size", 2}}, .data = obs,
         .plot_file_base = base("o"), .save_plot_formats = {"png"}, .plot_title = "t", .variable = "o3"});
    std::vector<std::string> expected = {"b_regional_bias.png", "c_regional_mean_minmax.png",
                                         "o_group_1of2gs2.png", "o_group_2of2gs2.png", "o_regional_mean.png"};
    for (const auto& [name, piece] : names) {
        expected.push_back("b_" + piece + "_bias.png");
        expected.push_back("c_" + piece + "_minmax.png");
        expected.push_back("o_" + piece + ".png");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
}

// Stations named like the observations' own charts of the same base (the
// regional mean, the panel of all stations, the groups, the subplots) keep
// those charts: each such station's chart gets its id added.
TEST_F(SeriesChartsTest, StationsNamedLikeTheBasesOwnChartsGetNamesOfTheirOwn) {
    const std::vector<std::pair<std::string, std::string>> stations = {
        {"regional mean", "regional_mean_S1"}, {"all", "all_S2"}, {"group 1of2gs2", "group_1of2gs2_S3"},
        {"subplots minmax", "subplots_minmax_S4"}};
    StationWiseDictionary obs;
    for (std::size_t i = 0; i < stations.size(); ++i) {
        const std::string id = "S" + std::to_string(i + 1);
        obs[id] = station(id, stations[i].first, hours(2), {{"value", {1, 2}}});
    }
    plot_station_timeseries_grouped_or_subplots(
        {.config = Value{{"show_stations", true}, {"station_plot_group_size", 2}}, .data = obs,
         .plot_file_base = base("o"), .save_plot_formats = {"png"}, .plot_title = "t", .variable = "o3"});
    std::vector<std::string> expected = {"o_group_1of2gs2.png", "o_group_2of2gs2.png", "o_regional_mean.png"};
    for (const auto& [name, piece] : stations) expected.push_back("o_" + piece + ".png");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
    for (const auto& [stem, own] : std::vector<std::pair<std::string, bool>>{
             {"regional_mean_log_minmax_yfixed", true}, {"regional_bias", true}, {"station_values_pub", true},
             {"stats_plot_Error_Metrics", true}, {"group_12of30gs5_minmax", true}, {"regional", false},
             {"regional_mean_bias", false}, {"group_1of2", false}, {"stats_plotter", false}, {"all_S2", false}}) {
        EXPECT_EQ(own_chart_stem(stem), own) << stem;
    }
}

// Station names too long for a file name: the name part is cut to fit the
// file system's limit (at a character boundary), and names that become
// equal once cut stay apart; every chart is written.
TEST_F(SeriesChartsTest, CollocationFilePiecesCutToTheNameLimit) {
    const std::string long_name(200, 'L');
    std::string accented;
    for (int i = 0; i < 100; ++i) accented += "\u00e9";
    StationWiseDictionary d;
    d["S1"] = station("S1", long_name, hours(2), {{"o3_obs", {1, 2}}});
    d["S2"] = station("S2", long_name + "2", hours(2), {{"o3_obs", {1, 2}}});
    d["S3"] = station("S3", accented, hours(2), {{"o3_obs", {1, 2}}});
    const std::string stem = std::string(60, 'b');  // a long file-name base too
    plot_station_timeseries_collocation({.config = {{"show_min_max", false}}, .data = d, .plot_file_base = base(stem),
                                         .save_plot_formats = {"png", "svg"}, .plot_title = "t", .variable = "o3"});
    const auto names = files();
    EXPECT_EQ(names.size(), 8u);  // three stations and the regional mean, in two formats
    std::set<std::string> stations;
    for (const auto& n : names) {
        EXPECT_LE(n.size(), 255u) << n;
        const std::u32string chars = utf8_decode(n);
        EXPECT_EQ(std::count(chars.begin(), chars.end(), U'\uFFFD'), 0) << n;  // not cut inside a character
        if (n.find("regional_mean") == std::string::npos) stations.insert(n.substr(0, n.rfind('.')));
    }
    EXPECT_EQ(stations.size(), 3u);
    for (const auto& n : stations) EXPECT_EQ(n.rfind(stem + "_", 0), 0u) << n;
}

TEST_F(SeriesChartsTest, StationChartsSideBySideKeepTheStationsOrder) {
    // The per-station charts are made on several workers, but their log
    // lines, their turns and the closing of their figures come in the
    // order of the stations, as when drawn one after the other; the first
    // station that fails ends the call with its error after its own lines
    // and those of the stations before it, and none after.
    constexpr std::size_t n = 30;
    for (const std::size_t failing : {n, std::size_t{17}}) {
        logs->clear();
        closed.clear();
        std::vector<std::size_t> turns;  // as the turns came (taken one at a time)
        std::atomic<std::size_t> saved = 0;
        const auto draw = [&](std::size_t k, detail::StationChart& chart) {
            plot::Figure& fig = chart.figure({});
            fig.axes().set_title(std::to_string(k));
            chart.notes.info("station {}", k);
            if (k % 3 == 0) return;  // some take no turn
            if (k % 4 == 1) {        // some take long, so that workers finish out of order
                fig.axes().plot(std::vector<double>{0, 1, 2}, std::vector<double>{k * 1.0, 2, 1});
                fig.save((dir / fmt::format("s{}.png", k)).string());
                ++saved;
            }
            chart.in_turn([&] { turns.push_back(k); });
            chart.notes.debug("station {} after its turn", k);
            if (k == failing) throw ValueError(fmt::format("station {} failed", k));
        };
        std::vector<std::string> want_lines, want_titles;
        std::vector<std::size_t> want_turns;
        for (std::size_t k = 0; k < std::min(n, failing + 1); ++k) {
            want_lines.push_back(fmt::format("station {}", k));
            if (k % 3 != 0) {
                want_lines.push_back(fmt::format("station {} after its turn", k));
                want_turns.push_back(k);
            }
            want_titles.push_back(std::to_string(k));
        }
        if (failing < n) {
            EXPECT_THROW(detail::draw_stations(n, draw), ValueError);
        } else {
            detail::draw_stations(n, draw);
            EXPECT_EQ(saved.load(), 6u);
        }
        std::vector<std::string> lines;
        for (const auto& e : logs->entries()) lines.push_back(e.message);
        EXPECT_EQ(lines, want_lines) << "failing at " << failing;
        // the turns before the failing station's all came, in order (later
        // ones may have come while it was drawn)
        ASSERT_GE(turns.size(), want_turns.size());
        EXPECT_EQ(std::vector<std::size_t>(turns.begin(), turns.begin() + static_cast<long>(want_turns.size())),
                  want_turns);
        std::vector<std::string> titles;
        for (const auto& r : closed) titles.push_back(r.axes[0].title);
        ASSERT_GE(titles.size(), want_titles.size());
        EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + static_cast<long>(want_titles.size())),
                  want_titles);
        if (failing == n) {
            EXPECT_EQ(titles.size(), n);
        }
    }
}

TEST_F(SeriesChartsTest, CollocationStationChartsOfManyStationsInStationOrder) {
    // Many stations: files named, experiments' line styles given out and
    // lines logged in the order of the stations. o3_b and o3_a are never
    // paired with observations, so the regional chart leaves them out and
    // the stations give them their styles: o3_b first (station S05).
    const std::string first = utils::get_line_style("probe 1")["color"].get<std::string>();
    const std::string second = utils::get_line_style("probe 2")["color"].get<std::string>();
    utils::testing::reset_line_styles();
    StationWiseDictionary d;
    const std::vector<double> obs = {1, 2, NaN, NaN}, unpaired = {NaN, NaN, 3, 4};
    for (int k = 1; k <= 16; ++k) {
        const std::string id = fmt::format("S{:02d}", k);
        std::vector<std::pair<std::string, std::vector<double>>> cols = {{"o3_obs", obs}};
        if (k == 5) cols.push_back({"o3_b", unpaired});
        if (k >= 9) cols.push_back({"o3_a", unpaired});
        if (k >= 9) cols.push_back({"o3_b", unpaired});
        d[id] = station(id, k % 2 ? "Twin" : "Site " + id, hours(4), cols);
    }
    plot_station_timeseries_collocation({.config = Value{{"show_min_max", false}}, .data = d,
                                         .plot_file_base = base(), .save_plot_formats = {"png"}, .plot_title = "t",
                                         .variable = "o3", .debug = true});
    std::vector<std::string> want_saved = {"Saved: " + base() + "_regional_mean.png"};
    for (int k = 1; k <= 16; ++k) {
        const std::string id = fmt::format("S{:02d}", k);
        want_saved.push_back("Saved: " + base() + "_" + (k == 1 ? "Twin" : k % 2 ? "Twin_" + id : "Site_" + id) + ".png");
    }
    EXPECT_EQ(messages_at(Level::info), want_saved);
    ASSERT_EQ(closed.size(), 17u);
    for (int k = 1; k <= 16; ++k) {
        EXPECT_NE(closed[k].axes[0].title.find(k % 2 ? "(Twin)" : fmt::format("(Site S{:02d})", k)), std::string::npos)
            << closed[k].axes[0].title;
    }
    const auto colour = [&](int station, const std::string& label) {
        for (const auto& a : closed[station].axes[0].artists)
            if (a.label == label) return a.props["color"].get<std::string>();
        return std::string("none");
    };
    EXPECT_EQ(colour(5, "o3_b"), first);
    EXPECT_EQ(colour(9, "o3_b"), first);
    EXPECT_EQ(colour(9, "o3_a"), second);
    // each station's debug lines together, stations in order
    std::vector<std::string> valid;
    for (const std::string& m : messages_at(Level::debug))
        if (m.find("% valid") != std::string::npos) valid.push_back(m);
    ASSERT_EQ(valid.size(), 16u + 1u + 16u);
    EXPECT_EQ(valid[0], "[S01] o3_obs: 50.0% valid");
    EXPECT_EQ(valid[4], "[S05] o3_obs: 50.0% valid");
    EXPECT_EQ(valid[5], "[S05] o3_b: 50.0% valid");
    EXPECT_EQ(valid.back(), "[S16] o3_b: 50.0% valid");
}

// On every chart of a collocated file the observations are drawn over the
// experiments' lines, which on a long hourly chart would otherwise hide them.
TEST_F(SeriesChartsTest, CollocationChartsDrawTheObservationsOverTheExperiments) {
    StationWiseDictionary d;
    d["A"] = station("A", "A", hours(4), {{"o3_obs", {1, 2, 3, 4}}, {"o3_a", {2, 3, 4, 5}}, {"o3_b", {1, 1, 1, 1}}});
    d["B"] = station("B", "B", hours(4), {{"o3_obs", {2, 2, 3, 4}}, {"o3_a", {2, 3, 4, 6}}, {"o3_b", {1, 2, 1, 1}}});
    plot_station_timeseries_collocation({.config = Value::object(), .data = d, .plot_file_base = base(),
                                         .save_plot_formats = {}, .plot_title = "", .variable = "o3"});
    ASSERT_EQ(closed.size(), 3u);  // the regional chart and two stations
    for (const auto& fig : closed) {
        std::optional<double> obs;
        double experiments = -INFINITY;
        for (const auto& a : fig.axes[0].artists) {
            if (a.kind != "line") continue;
            if (a.label == "o3_obs" || a.label == "Observation (mean)") {
                obs = a.zorder;
            } else {
                experiments = std::max(experiments, a.zorder);
            }
        }
        ASSERT_TRUE(obs.has_value());
        EXPECT_GT(*obs, experiments) << fig.axes[0].title;
    }
    // the observations stay first in a station's legend
    EXPECT_EQ(closed[1].axes[0].legend->labels.front(), "o3_obs");
}

// A station's chart draws an experiment beside the observations it is
// paired with where those are not the station's own means: e2 holds part of
// A's second and third periods (its observations' means there 22 and 31,
// where A's own are 20 and 30), and none of the first; at B it holds every
// observation (its paired column equals B's own), at C every observation of
// the periods it has a value in (C's third period it lacks: a gap of its own
// line), and e1 holds every one at each station (no column of its own).
// Before, A's chart drew e2 (24, 33) beside A's own means alone: 4 and 3
// above them where every table scores 2.
TEST_F(SeriesChartsTest, CollocationStationChartsDrawEachExperimentBesideTheObservationsItIsPairedWith) {
    StationWiseDictionary d;
    d["A"] = station("A", "A", hours(3),
                     {{"o3_obs", {10, 20, 30}}, {"o3_e1", {11, 21, 31}}, {"o3_e2", {NaN, 24, 33}},
                      {"o3_obs_paired_e2", {NaN, 22, 31}}});
    d["B"] = station("B", "B", hours(3),
                     {{"o3_obs", {40, 50, 60}}, {"o3_e1", {41, 51, 61}}, {"o3_e2", {42, 52, 62}},
                      {"o3_obs_paired_e2", {40, 50, 60}}});
    d["C"] = station("C", "C", hours(3),
                     {{"o3_obs", {70, 80, 90}}, {"o3_e1", {71, 81, 91}}, {"o3_e2", {72, 82, NaN}},
                      {"o3_obs_paired_e2", {70, 80, NaN}}});
    const Value config = {{"experiments", "e1,e2"}, {"exp_labels", "One,Two"}};
    plot_station_timeseries_collocation({.config = config, .data = d, .plot_file_base = base(),
                                         .save_plot_formats = {}, .plot_title = "", .variable = "o3"});
    ASSERT_EQ(closed.size(), 4u);  // the regional chart, A, B and C
    const plot::AxesRecord& a = closed[1].axes[0];
    ASSERT_EQ(labels(a), (std::vector<std::string>{"o3_obs", "One", "Two", "Observation (paired with Two)"}));
    const plot::ArtistRecord& two = a.artists[2];
    const plot::ArtistRecord& paired = a.artists[3];
    EXPECT_EQ(paired.props["n"].get<std::size_t>(), 2u);  // A's second and third periods
    EXPECT_EQ(paired.props["y_range"][0].get<double>(), 22);
    EXPECT_EQ(paired.props["y_range"][1].get<double>(), 31);
    EXPECT_EQ(two.props["y_range"][0].get<double>(), 24);  // 2 above 22
    EXPECT_EQ(paired.props["color"], two.props["color"]);
    EXPECT_EQ(paired.props["linestyle"], ":");
    EXPECT_EQ(paired.zorder, 3);  // over the experiments, as the observations
    for (const std::size_t k : {2, 3}) {
        EXPECT_EQ(labels(closed[k].axes[0]), (std::vector<std::string>{"o3_obs", "One", "Two"})) << k;
    }
}

// ---- bias charts ----------------------------------------------------------

TEST_F(SeriesChartsTest, BiasRegionalOneStationDrawsTheBiasWithoutItsBand) {
    StationWiseDictionary d;
    d["A"] = station("A", "Site_A", hours(2), {{"o3_obs", {1, 2}}, {"o3_expA", {2, 4}}, {"o3_expB", {1, 1}}});
    const Value config = {{"experiments", "expA,expB"}, {"exp_labels", "A,B"}};
    plot_station_timeseries_bias({.config = config, .data = d, .plot_file_base = base(), .save_plot_formats = {"png"},
                                  .variable = "o3", .unit = "ppb", .debug = true});
    EXPECT_EQ(files(), std::vector<std::string>{"o3_regional_bias.png"});
    // one station has no spread across stations: the bias is drawn without it
    EXPECT_TRUE(logged(Level::warning, "RMSE band for A is all NaN \u2014 skipping shading."));
    EXPECT_TRUE(logged(Level::warning, "RMSE band for B is all NaN \u2014 skipping shading."));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(labels(closed[0].axes[0]), (std::vector<std::string>{"A", "B", ""}));
    EXPECT_EQ(closed[0].axes[0].artists[0].props["y_range"], Value::array({1.0, 2.0}));
    EXPECT_EQ(closed[0].axes[0].artists[1].props["y_range"], Value::array({-1.0, 0.0}));
    EXPECT_EQ(closed[0].axes[0].artists[2].kind, "hline");
    EXPECT_TRUE(logged(Level::debug, "Total stations with bias: 1 / 1"));
    EXPECT_TRUE(logged(Level::debug, "End:   ************************ plot_station_timeseries_bias ************************"));
}

// Hourly observations against a model with a value every third hour: the
// bias has a value every third hour only. What is drawn holds no missing
// value (a line or band between gaps draws nothing); a lone value is a
// marker with its spread as a bar; a chart with nothing to draw is not saved.
TEST_F(SeriesChartsTest, BiasRegionalDrawsTheValuesBetweenGaps) {
    const auto every_third = [](int n, double offset) {
        std::vector<double> v(n, NaN);
        for (int i = 0; i < n; i += 3) v[i] = 10 + offset + i;
        return v;
    };
    StationWiseDictionary d;
    d["A"] = station("A", "A", hours(24), {{"o3_obs", std::vector<double>(24, 10.0)}, {"o3_m", every_third(24, 1)}});
    d["B"] = station("B", "B", hours(24), {{"o3_obs", std::vector<double>(24, 10.0)}, {"o3_m", every_third(24, 3)}});
    plot_station_timeseries_bias({.config = Value::object(), .data = d, .plot_file_base = base(),
                                  .save_plot_formats = {"png"}, .variable = "o3"});
    ASSERT_EQ(closed.size(), 1u);
    const auto& line = closed[0].axes[0].artists.at(0);
    const auto& band = closed[0].axes[0].artists.at(1);
    ASSERT_EQ(line.kind, "line");
    EXPECT_EQ(line.props["n"], 8);
    EXPECT_EQ(line.props["n_valid"], 8);
    EXPECT_EQ(line.props["y_range"], Value::array({2.0, 23.0}));  // hours 0 and 21: (1 + 3) / 2 + hour
    ASSERT_EQ(band.kind, "band");
    EXPECT_EQ(band.props["n"], 8);
    EXPECT_EQ(band.props["segments"], 1);
    // spread of the biases 1 + h and 3 + h: sqrt(2)
    EXPECT_NEAR(band.props["y1_range"][0].get<double>(), 2 - std::sqrt(2.0), 1e-12);
    EXPECT_EQ(files(), std::vector<std::string>{"o3_regional_bias.png"});

    struct Case {
        const char* name;
        std::vector<std::string> times;
        std::vector<double> model_a, model_b;
    };
    const std::vector<Case> lone = {
        // the second time has no model value
        {"two times, one bias", hours(2), {12, NaN}, {14, NaN}},
        // an annual mean over one year: one time in all
        {"one time", {"2023-12-31 00:00:00"}, {12}, {14}},
    };
    for (const Case& c : lone) {
        SCOPED_TRACE(c.name);
        closed.clear();
        StationWiseDictionary one;
        const std::vector<double> obs(c.times.size(), 10.0);
        one["A"] = station("A", "A", c.times, {{"o3_obs", obs}, {"o3_m", c.model_a}});
        one["B"] = station("B", "B", c.times, {{"o3_obs", obs}, {"o3_m", c.model_b}});
        plot_station_timeseries_bias({.config = Value::object(), .data = one, .plot_file_base = base("lone"),
                                      .save_plot_formats = {"png"}, .variable = "o3"});
        ASSERT_EQ(closed.size(), 1u);
        const auto& arts = closed[0].axes[0].artists;
        ASSERT_GE(arts.size(), 2u);
        EXPECT_EQ(arts[0].label, "o3_m");
        EXPECT_EQ(arts[0].props["marker"], "o");
        EXPECT_EQ(arts[0].props["n"], 1);
        EXPECT_EQ(arts[0].props["y_range"], Value::array({3.0, 3.0}));
        // the spread of the biases 2 and 4 (sqrt(2)) as a bar through the point
        EXPECT_EQ(arts[1].label, "o3_m \u00b11 SD across stations");
        EXPECT_NEAR(arts[1].props["y_range"][0].get<double>(), 3 - std::sqrt(2.0), 1e-12);
        EXPECT_NEAR(arts[1].props["y_range"][1].get<double>(), 3 + std::sqrt(2.0), 1e-12);
        EXPECT_EQ(closed[0].files.size(), 1u);
    }

    // no model value at all: nothing to draw, nothing saved
    closed.clear();
    StationWiseDictionary none;
    none["A"] = station("A", "A", hours(2), {{"o3_obs", {1, 2}}, {"o3_m", {NaN, NaN}}});
    none["B"] = station("B", "B", hours(2), {{"o3_obs", {1, 2}}, {"o3_m", {NaN, NaN}}});
    plot_station_timeseries_bias({.config = Value::object(), .data = none, .plot_file_base = base("none"),
                                  .save_plot_formats = {"png"}, .variable = "o3"});
    EXPECT_FALSE(fs::exists(dir / "none_regional_bias.png"));
    EXPECT_TRUE(logged(Level::warning, "No regional bias value to draw: " + base("none") + "_regional_bias not saved."));
    for (const auto& f : closed) EXPECT_TRUE(f.files.empty());
}

TEST_F(SeriesChartsTest, BiasRegionalOverCommonTimesOfTheMeans) {
    StationWiseDictionary d;
    // A and C: observations and the experiment at t1, t2; B: observations only, at t3
    d["A"] = station("A", "A", hours(2), {{"o3_obs", {1, 2}}, {"o3_e", {2, 4}}});
    d["B"] = station("B", "B", hours(1, 2), {{"o3_obs", {5}}});
    d["C"] = station("C", "C", hours(2), {{"o3_obs", {1, 2}}, {"o3_e", {1, 1}}});
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    plot_station_timeseries_bias({.config = Value::object(), .data = d, .plot_file_base = base(),
                                  .save_plot_formats = {"png"}, .variable = "o3", .debug = true});
    std::cout.rdbuf(old);
    const auto& line = closed.at(0).axes[0].artists[0];
    EXPECT_EQ(line.kind, "line");
    EXPECT_EQ(line.props["n"], 2);
    EXPECT_EQ(line.props["y_range"], Value::array({0.5, 0.5}));  // (1.5 - 1, 2.5 - 2)
    EXPECT_NE(captured.str().find("[o3_e] Bias mean shape: (2,)\n[o3_e] RMSE shape: (2,)\n"), std::string::npos)
        << captured.str();
}

// The regional bias pairs as the statistics' MB does: at each time, the mean
// of (model - obs) over the stations that have both values. A station
// outside the model grid (no model value) or with a gap in its
// observations moves neither side; the band is the spread of the stations'
// biases and says so.
TEST_F(SeriesChartsTest, BiasRegionalPairsTheStations) {
    StationWiseDictionary d;
    d["A"] = station("A", "A", hours(2), {{"o3_obs", {10, 10}}, {"o3_m", {9, 9}}});
    d["B"] = station("B", "B", hours(2), {{"o3_obs", {30, 30}}, {"o3_m", {NaN, NaN}}});  // outside the grid
    d["C"] = station("C", "C", hours(2), {{"o3_obs", {NaN, 50}}, {"o3_m", {49, 48}}});    // a gap at t1
    plot_station_timeseries_bias({.config = Value::object(), .data = d, .plot_file_base = base(),
                                  .save_plot_formats = {"png"}, .variable = "o3", .unit = "ppb"});
    ASSERT_EQ(closed.size(), 1u);
    const plot::AxesRecord& ax = closed[0].axes[0];
    EXPECT_NE(ax.title.find("o3 Bias [model - obs]"), std::string::npos) << ax.title;
    const auto& line = ax.artists.at(0);
    ASSERT_EQ(line.kind, "line");
    EXPECT_EQ(line.props["n"], 2);
    // t1: A alone (-1); t2: A -1 and C -2 (the means taken apart would give
    // (9 + 49) / 2 - (10 + 30) / 2 = 9 at t1)
    EXPECT_EQ(line.props["y_range"], Value::array({-1.5, -1.0}));
    const auto& band = ax.artists.at(1);
    ASSERT_EQ(band.kind, "band");
    EXPECT_EQ(band.label, "o3_m \u00b11 SD across stations");
    // the sample standard deviation of -1 and -2 at t2, carried back to t1
    EXPECT_NEAR(band.props["y1_range"][0].get<double>(), -1.5 - std::sqrt(0.5), 1e-12);
    EXPECT_EQ(ax.legend->labels, (std::vector<std::string>{"o3_m", "o3_m \u00b11 SD across stations"}));
}

TEST_F(SeriesChartsTest, BiasRegionalLegendLimitsAndStations) {
    StationWiseDictionary d;
    d["S1"] = station("S1", "Mont_Blanc", hours(3), {{"o3_obs", {1, 2, 3}}, {"o3_a", {3, 4, 5}}, {"o3_b", {0, 1, 2}}});
    d["S2"] = station("S2", "Other", hours(3), {{"o3_obs", {1, 2, 3}}, {"o3_a", {3, 4, 7}}, {"o3_b", {NaN, 1, 2}}});
    const Value config = {{"show_stations", true}, {"fix_y_axis", true}, {"plot_region", "EU"}};
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    plot_station_timeseries_bias({.config = config, .data = d, .plot_file_base = base(),
                                  .save_plot_formats = {"png", "pdf"}, .variable = "o3", .unit = "ppb", .debug = true});
    std::cout.rdbuf(old);
    EXPECT_EQ(files(), (std::vector<std::string>{"o3_Mont_Blanc_bias.pdf", "o3_Mont_Blanc_bias.png",
                                                 "o3_Other_bias.pdf", "o3_Other_bias.png", "o3_regional_bias.pdf",
                                                 "o3_regional_bias.png"}));
    const plot::AxesRecord& reg = closed[0].axes[0];
    const std::string band_a = "o3_a \u00b11 SD across stations", band_b = "o3_b \u00b11 SD across stations";
    EXPECT_EQ(labels(reg), (std::vector<std::string>{"o3_a", band_a, "o3_b", band_b, ""}));
    EXPECT_EQ(reg.legend->labels, (std::vector<std::string>{"o3_a", band_a, "o3_b", band_b}));
    EXPECT_EQ(reg.legend->ncol, 2);
    EXPECT_NE(reg.title.find(": o3 Bias [model - obs] \u2014 None to None (None)"), std::string::npos) << reg.title;
    // the band takes the line's colour
    EXPECT_EQ(reg.artists[1].props["color"], reg.artists[0].props["color"]);
    // t3: bias of a is 3 (S1 2, S2 4), spread sqrt(2); t1: b only at S1, band filled from t2
    EXPECT_NE(captured.str().find("[o3_a] RMSE band NaNs: 0 / 3"), std::string::npos) << captured.str();
    EXPECT_NE(captured.str().find("[o3_b] RMSE shape: (3,)"), std::string::npos);
    // fixed range over the regional bias with its band (a spans 2..3±1.414,
    // b -1) and every station's with its own: S2's a (2, 2, 4; spread
    // sqrt(8/9)) reaches 4 + 0.943, above the regional band
    const auto [lo, hi] = reg.y.lim;
    const double top = 4 + std::sqrt(8.0 / 9);
    EXPECT_NEAR(lo, -1 - 0.05 * (top + 1), 1e-9);
    EXPECT_NEAR(hi, top + 0.05 * (top + 1), 1e-9);
    // station charts: title with blanks, same limits, line and band per experiment
    const plot::AxesRecord& s1 = closed[1].axes[0];
    EXPECT_NE(s1.title.find("(Mont Blanc): o3 Bias [model - obs] \u2014"), std::string::npos);
    EXPECT_EQ(s1.y.lim, reg.y.lim);
    EXPECT_EQ(labels(s1, "band"), (std::vector<std::string>{"o3_a \u00b11 SD over time", "o3_b \u00b11 SD over time"}));
    EXPECT_TRUE(logged(Level::debug, "Total stations with bias: 2 / 2"));
}

// With the common y range of fix_y_axis the range cannot be raised to clear
// the legend: it goes where it hides no data (a band's area included), else
// outside the axes.
TEST_F(SeriesChartsTest, BiasLegendOnTheCommonRangeHidesNoData) {
    const auto series = [](const std::function<double(int)>& f) {
        std::vector<double> v;
        for (int i = 0; i < 24; ++i) v.push_back(f(i));
        return v;
    };
    const std::vector<double> zero(24, 0.0);
    StationWiseDictionary d;
    // rising from -5 to 5: data in the upper right corner, none in the upper left
    d["S1"] = station("S1", "Rising", hours(24), {{"o3_obs", zero}, {"o3_m", series([](int i) { return -5 + 10.0 * i / 23; })}});
    // falling: the upper right corner free
    d["S2"] = station("S2", "Falling", hours(24), {{"o3_obs", zero}, {"o3_m", series([](int i) { return 5 - 10.0 * i / 23; })}});
    // -4 and 4 by turns, with a band of ±4 (the ramps' bands reach ±8.01,
    // the range's ends): no corner free
    d["S3"] = station("S3", "Zigzag", hours(24), {{"o3_obs", zero}, {"o3_m", series([](int i) { return i % 2 ? 4.0 : -4.0; })}});
    plot_station_timeseries_bias({.config = Value{{"show_stations", true}, {"fix_y_axis", true}}, .data = d,
                                  .plot_file_base = base(), .save_plot_formats = {"png"}, .variable = "o3"});
    ASSERT_EQ(closed.size(), 4u);
    const auto legend = [&](std::size_t k) { return *closed[k].axes[0].legend; };
    EXPECT_EQ(closed[1].axes[0].y.lim, closed[0].axes[0].y.lim);
    EXPECT_EQ(legend(1).placed, "upper left");
    EXPECT_FALSE(legend(1).outside);
    EXPECT_EQ(legend(2).placed, "upper right");
    EXPECT_EQ(legend(3).placed, "outside right");
    EXPECT_TRUE(legend(3).outside);
    // without the common range the legend stays upper right, the range raised to clear it
    closed.clear();
    plot_station_timeseries_bias({.config = Value{{"show_stations", true}}, .data = d, .plot_file_base = base("free"),
                                  .save_plot_formats = {}, .variable = "o3"});
    for (const auto& f : closed) EXPECT_EQ(f.axes[0].legend->placed, "upper right");
}

TEST_F(SeriesChartsTest, BiasConstantValuesAndNoExperiments) {
    StationWiseDictionary d;
    d["S1"] = station("S1", "One", hours(3), {{"o3_obs", {1, 1, 1}}, {"o3_a", {3, 3, 3}}});
    d["S2"] = station("S2", "Two", hours(3), {{"o3_obs", {1, 1, 1}}, {"o3_a", {3, 3, 3}}});
    plot_station_timeseries_bias({.config = Value{{"show_stations", true}, {"fix_y_axis", true}}, .data = d,
                                  .plot_file_base = base(), .save_plot_formats = {}, .variable = "o3"});
    EXPECT_EQ(closed[0].axes[0].y.lim, (std::pair<double, double>{1.9, 2.1}));
    EXPECT_EQ(closed.size(), 3u);  // drawn and closed without any format
    EXPECT_TRUE(files().empty());

    StationWiseDictionary obs_only;
    obs_only["S1"] = station("S1", "One", hours(3), {{"o3_obs", {1, 1, 1}}});
    closed.clear();
    plot_station_timeseries_bias({.config = Value::object(), .data = obs_only, .plot_file_base = base(),
                                  .save_plot_formats = {"png"}, .variable = "o3"});
    EXPECT_TRUE(logged(Level::warning, "No valid data for bias plotting. Skipping."));
    EXPECT_TRUE(closed.empty());
}

TEST_F(SeriesChartsTest, BiasDebugTableInItsOwnFolder) {
    StationWiseDictionary d;
    d["S1"] = station("S1", "One", hours(2), {{"o3_obs", {1, 2}}, {"o3_x/y", {2, 4}}});
    d["S2"] = station("S2", "Two", hours(2), {{"o3_obs", {1, 2}}, {"o3_x/y", {1, 3}}});
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    plot_station_timeseries_bias({.config = Value{{"debug_extended", true}}, .data = d, .plot_file_base = base(),
                                  .save_plot_formats = {"png"}, .variable = "o3"});
    fs::current_path(cwd);
    EXPECT_EQ(zem_test::read_file(dir / "output" / "debug_bias_mean_o3_x_y.csv"), "o3_x/y\n0.5\n1.5\n");
}

// ---- station bias plot ----------------------------------------------------

TEST_F(SeriesChartsTest, StationBiasCollocationRmseBandAndNames) {
    StationWiseDictionary d;
    d["AB12"] = station("AB12", "Site_X", hours(3), {{"o3_obs", {1, 3, NaN}}, {"o3_exp1", {2, 5, 9}}, {"o3_base", {1, NaN, 2}}});
    d["../x"] = station("../x", "Evil", hours(2), {{"o3_obs", {0, 0}}, {"o3_exp1", {1, 1}}});
    const std::string b = (dir / "out" / "o3").string();
    const bool r = plot_station_bias_collocation({.config = Value{{"fix_y_axis", true}}, .data = d, .plot_file_base = b,
                                                  .save_plot_formats = {"png"}, .variable = "o3", .tavg = "daily"});
    EXPECT_TRUE(r);
    EXPECT_EQ(files(), (std::vector<std::string>{"out/o3_.._x_bias.png", "out/o3_AB12_bias.png"}));
    ASSERT_EQ(closed.size(), 2u);
    const plot::AxesRecord& ax = closed[1].axes[0];  // AB12 sorts after "../x"
    EXPECT_EQ(closed[1].width_in, 12);
    EXPECT_EQ(labels(ax, "line"), std::vector<std::string>{"exp1 bias"});  // base has one pair only
    const auto& band = ax.artists[1];
    EXPECT_EQ(band.kind, "band");
    EXPECT_NEAR(band.props["y1_range"][0].get<double>(), 1 - std::sqrt(2.5), 1e-12);
    EXPECT_NEAR(band.props["y2_range"][1].get<double>(), 2 + std::sqrt(2.5), 1e-12);
    EXPECT_EQ(band.props["color"], plot::default_cycle()[0]);
    EXPECT_EQ(ax.artists[0].props["color"], plot::default_cycle()[0]);
    EXPECT_EQ(ax.title, "Site X (AB12): o3 Bias [model - obs] \u2014 [None to None] (daily)");
    EXPECT_EQ(ax.legend->labels, std::vector<std::string>{"exp1 bias"});
    // fix_y_axis with show_stations defaulting to true: one range for all stations
    EXPECT_EQ(ax.y.lim, closed[0].axes[0].y.lim);

    closed.clear();
    StationWiseDictionary obs_only;
    obs_only["A"] = station("A", "A", hours(2), {{"o3_obs", {1, 2}}});
    EXPECT_FALSE(plot_station_bias_collocation({.config = Value::object(), .data = obs_only, .plot_file_base = b,
                                                .save_plot_formats = {"png"}, .variable = "o3"}));
    EXPECT_TRUE(logged(Level::warning, "No experiments found to compute bias."));
}

TEST_F(SeriesChartsTest, StationBiasCollocationCommonRange) {
    StationWiseDictionary d;
    // biases 0 and 1 at one station (rmse sqrt(0.5)), 2 and 2 at another (rmse 2)
    d["A"] = station("A", "A", hours(2), {{"o3_obs", {0, 0}}, {"o3_e", {0, 1}}});
    d["B"] = station("B", "B", hours(2), {{"o3_obs", {0, 0}}, {"o3_e", {2, 2}}});
    plot_station_bias_collocation({.config = Value{{"fix_y_axis", true}, {"show_stations", true}}, .data = d,
                                   .plot_file_base = base(), .save_plot_formats = {}, .variable = "o3"});
    const double lo = 0 - std::sqrt(0.5), hi = 4;
    const double m = 0.05 * (hi - lo);
    EXPECT_NEAR(closed[0].axes[0].y.lim.first, lo - m, 1e-12);
    EXPECT_NEAR(closed[1].axes[0].y.lim.second, hi + m, 1e-12);
    // -2..3 gives -2.25..3.25
    EXPECT_EQ(detail::padded_limits(std::vector<double>{-2, 3}), (std::pair<double, double>{-2.25, 3.25}));
}

}  // namespace
}  // namespace zem::series_charts

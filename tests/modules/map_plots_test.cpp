/*
 * Checks the station maps and the collocated-file loader from end to end on synthetic stations.
 * Helpers write tables under a base path without extension, the functions under test read them
 * back, and the tests look at the PNG on disk, the captured log and the figure records. The
 * records arrive through an observer called when a figure closes, so a test reads them after the
 * plotting call has returned. The loader test needs no figures: it writes files under two names
 * and changes one argument set step by step to see what is found.
 */
#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/map_plots.hpp"
#include "zem/plot/style.hpp"
#include "zem/support/io.hpp"

namespace zem::map_plots {
namespace {

namespace fs = std::filesystem;

// Figures kept for looking at, in the build folder's test area.
fs::path gallery() {
    // An unset variable and an empty one both fall back to /tmp; a test for null alone would turn
    // an empty value into the relative path "map-gallery".
    const char* base = std::getenv("ZEM_TEST_TMP");
    fs::path p = fs::path(base && *base ? base : "/tmp") / "map-gallery";
    fs::create_directories(p);
    return p;
}

// Coastline caches of the tests live in the build folder, never in the home.
void use_test_cache() {
    const char* base = std::getenv("ZEM_TEST_TMP");
    const fs::path dir = fs::path(base && *base ? base : "/tmp") / "coast-cache" / "map_plots";
    // The 1 replaces a value already set, and the change stays in the environment of the whole
    // process after the test ends.
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
}

// Fifty European stations with a seasonal O3 series each; one stored at
// 355°E (west of Greenwich) to check the longitude convention.
struct Stations {
    // Parallel vectors: index i is the same station in all three.
    std::vector<std::string> ids;
    std::vector<double> lat, lon;
};

Stations european_stations() {
    // The fixed seed repeats the same stations from run to run. The ranges lie inside the bounds
    // the map tests pass (latitude 35 to 72, longitude -25 to 45), so the expected count can be
    // the full 50.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ulat(37, 68), ulon(-9, 30);
    Stations s;
    for (int i = 0; i < 50; ++i) {
        s.ids.push_back(fmt::format("ST{:03d}", i));
        s.lat.push_back(ulat(rng));
        s.lon.push_back(ulon(rng));
    }
    s.lat[0] = 51.5;
    // Taken as it stands, 355 lies outside the map's -25 to 45 degrees; as 355 - 360 = -5 it lies
    // inside.
    s.lon[0] = 355.0;  // 5°W
    return s;
}

// Writes one row per station, numbered from 1, with elevations rising in steps of 10 from 100 to
// 590 for fifty stations.
void write_coordinates(const Stations& s, const std::string& base) {
    std::vector<std::int64_t> num;
    std::vector<std::string> names;
    std::vector<double> elev;
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
        num.push_back(static_cast<std::int64_t>(i + 1));
        names.push_back("Station " + s.ids[i]);
        elev.push_back(100.0 + 10.0 * static_cast<double>(i));
    }
    Table t{{"station_number", Column(num)}, {"site_id", Column(s.ids)}, {"site_name", Column(names)},
            {"lat", Column(s.lat)}, {"lon", Column(s.lon)}, {"elevation_m", Column(elev)}};
    // No format is named here, yet the tests read the same base as "csv", so they rely on the
    // writer's default producing that format.
    io::save_data({.df = t, .output_file_base = base});
}

// The collocated file: ten days per station, observations and two experiments.
void write_collocated(const Stations& s, const std::string& base, const std::vector<std::string>& exps) {
    std::vector<std::string> ids, times;
    std::vector<double> lat, lon, obs;
    // One inner vector per experiment, each growing in step with ids so that its rows line up with
    // the other columns.
    std::vector<std::vector<double>> mod(exps.size());
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
        for (int d = 1; d <= 10; ++d) {
            ids.push_back(s.ids[i]);
            times.push_back(fmt::format("2018-01-{:02d} 00:00:00", d));
            lat.push_back(s.lat[i]);
            lon.push_back(s.lon[i]);
            // Values rise with latitude and swing with the day. Station 0 (51.5°N) on day 1 gives
            // 30 + 8.7 + 2.52 = 41.22; the first experiment then gets 41.22 * 1.15 - 4 = 43.41 and
            // the second 41.22 * 1.30 - 4 = 49.59.
            const double base_v = 30 + 0.6 * (s.lat[i] - 37) + 3 * std::sin(d);
            // Station 3 lacks its first four observations but keeps six, so it still has a mean
            // and the observation panel is expected to count all 50 stations.
            obs.push_back(i == 3 && d < 5 ? NAN : base_v);
            for (std::size_t e = 0; e < exps.size(); ++e) mod[e].push_back(base_v * (1.0 + 0.15 * (e + 1)) - 4);
        }
    }
    Table t{{"site_id", Column(ids)}, {"time", Column(times)}, {"lat", Column(lat)}, {"lon", Column(lon)},
            {"O3_obs", Column(obs)}};
    Value units = {{"O3_obs", "ug/m3"}};
    for (std::size_t e = 0; e < exps.size(); ++e) {
        // The loader test looks columns up by this name, variable then experiment, and the units
        // entry must use the same key.
        t.set("O3_" + exps[e], Column(mod[e]));
        units["O3_" + exps[e]] = "ug/m3";
    }
    // The station count attribute is fixed text, so it fits only tables of fifty stations, as all
    // callers here pass.
    io::save_data({.df = t, .output_file_base = base, .variable_units = units,
                   .global_attributes = Value{{"unit_to", "ug/m3"}, {"valid_station_count", "50 Sites"}}});
}

class MapPlotsStationMaps : public test::LogCheckedTest {
protected:
    void SetUp() override {
        test::LogCheckedTest::SetUp();
        use_test_cache();
        plot::testing::reset_style();
        // The observer holds a pointer to this fixture, so it must be removed before the fixture
        // is destroyed; TearDown does that first.
        plot::testing::set_close_observer([this](const plot::FigureRecord& r) { records.push_back(r); });
    }
    void TearDown() override {
        plot::testing::set_close_observer({});
        test::LogCheckedTest::TearDown();
    }
    // One record per figure closed during the test, in closing order.
    std::vector<plot::FigureRecord> records;
};

TEST_F(MapPlotsStationMaps, LocationMapOfFiftyEuropeanStations) {
    const fs::path dir = zem_test::scratch_dir("map_plots_locations");
    const Stations s = european_stations();
    const std::string base = (dir / "run_ebas_EU").string();
    write_coordinates(s, base);
    const Value config = Value::object();
    // The bounds are given as south, north, west, east: the horizontal limits checked below are
    // the last two.
    station_location_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                         .obs_type = "ebas", .region_bounds = {35, 72, -25, 45},
                                         .plot_file_base = base, .save_plot_formats = {"png"},
                                         .plot_title = "Station Locations (ebas): O3 - Europe",
                                         .start_date = "20180101", .end_date = "20181231", .variable = "O3",
                                         .config = &config});
    ASSERT_TRUE(fs::exists(base + "_station_locations.png"));
    fs::copy_file(base + "_station_locations.png", gallery() / "station_locations_eu.png",
                  fs::copy_options::overwrite_existing);
    // Stops the test here on a wrong count, since the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    const auto& ax = records[0].axes.at(0);
    EXPECT_EQ(ax.title, "Station Locations (ebas): O3 - Europe");
    EXPECT_EQ(ax.x.lim, std::make_pair(-25.0, 45.0));
    std::vector<std::string> kinds;
    for (const auto& art : ax.artists) kinds.push_back(art.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"coastlines", "borders", "scatter"}));
    // Index 2 is the scatter only because of the drawing order checked just above.
    const auto& sc = ax.artists[2].props;
    EXPECT_EQ(sc.value("n", 0), 50) << sc.dump();
    ASSERT_TRUE(ax.legend.has_value());
    EXPECT_EQ(ax.legend->labels, (std::vector<std::string>{"50 stations"}));
}

TEST_F(MapPlotsStationMaps, MissingOrEmptyFileWarnsAndDrawsNothing) {
    const fs::path dir = zem_test::scratch_dir("map_plots_missing");
    const std::string base = (dir / "none").string();
    // Both halves use the same base path, so the missing-file case has to run before the empty
    // table is written there.
    station_location_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                         .obs_type = "ebas", .region_bounds = {}, .plot_file_base = base,
                                         .save_plot_formats = {"png"}, .plot_title = ""});
    EXPECT_TRUE(logged_prefix(log::Level::warning, "No station location map: data file not found: "));
    // The columns are present but have no rows, which must give a different warning from a missing
    // file.
    Table empty{{"site_id", Column(std::vector<std::string>{})}, {"lat", Column(std::vector<double>{})},
                {"lon", Column(std::vector<double>{})}};
    io::save_data({.df = empty, .output_file_base = base});
    station_value_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                      .obs_type = "ebas", .time_avg = "avg", .region_bounds = {},
                                      .plot_file_base = base, .save_plot_formats = {"png"}, .plot_title = "",
                                      .start_date = {}, .end_date = {}});
    EXPECT_TRUE(logged_prefix(log::Level::warning, "No station value map: data file is empty: "));
    // Covers both calls: neither may have opened and closed a figure.
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(fs::exists(base + "_station_values.png"));
}

TEST_F(MapPlotsStationMaps, ValueMapOfObservationsAndTwoExperimentsOnOneScale) {
    const fs::path dir = zem_test::scratch_dir("map_plots_values");
    const Stations s = european_stations();
    const std::string base = (dir / "run_ifs_ebas_EU_O3_20180101-20180110_daily_ebas_exp1_exp2").string();
    write_collocated(s, base, {"exp1", "exp2"});
    // The experiments are an array while the labels are one comma-separated string, matched by
    // position: exp1 becomes "Control" and exp2 "Emissions x1.5".
    const Value config = {{"experiments", {"exp1", "exp2"}}, {"exp_labels", "Control,Emissions x1.5"}};
    station_value_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                      .obs_type = "ebas", .time_avg = "daily", .region_bounds = {35, 72, -25, 45},
                                      .plot_file_base = base, .save_plot_formats = {"png"}, .plot_title = "",
                                      .start_date = "20180101", .end_date = "20180110", .variable = "O3",
                                      .exp = "com", .config = &config});
    ASSERT_TRUE(fs::exists(base + "_station_values.png"));
    fs::copy_file(base + "_station_values.png", gallery() / "station_values_eu.png",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    // One panel for the observations plus one per experiment.
    ASSERT_EQ(r.axes.size(), 3u);
    EXPECT_EQ(r.axes[0].title, "Observations (N=50)");
    EXPECT_EQ(r.axes[1].title, "Control (N=50)");
    EXPECT_EQ(r.axes[2].title, "Emissions x1.5 (N=50)");
    std::size_t colorbars = 0;
    std::string norm;
    for (const auto& ax : r.axes) {
        colorbars += ax.colorbars.size();
        for (const auto& art : ax.artists) {
            if (art.kind != "scatter") continue;
            const std::string this_norm = art.props.value("vmin", Value()).dump() + art.props.value("vmax", Value()).dump();
            // The first scatter found sets the reference text of vmin and vmax, and those of the
            // later panels must equal it.
            if (norm.empty()) norm = this_norm;
            EXPECT_EQ(this_norm, norm);  // one scale
        }
    }
    // The sum runs over all panels, so the shared scale has a single colour bar for the whole
    // figure.
    EXPECT_EQ(colorbars, 1u);
    for (const auto& ax : r.axes)
        for (const auto& cb : ax.colorbars) EXPECT_EQ(cb.props.value("label", ""), "Mean O$_3$ (daily) [µg m⁻³]");
}

}  // namespace
}  // namespace zem::map_plots

namespace zem::map_plots {
namespace {

// Needs only the captured log, so it leaves the figure observer and the style alone.
class MapPlotsLoader : public test::LogCheckedTest {};

TEST_F(MapPlotsLoader, FindsTheCollocatedFileByTheWriterRuleThenByTheFallback) {
    const fs::path dir = zem_test::scratch_dir("map_plots_loader");
    const Stations s = european_stations();
    const std::string out = (dir / "run").string();
    // the collocation step's name: output_base_model_obsType_region_var_sdate-edate_tavg_dataType_exps
    write_collocated(s, out + "_ifs_ebas_EU_O3_20180101-20181231_daily_ebas_exp1_exp2", {"exp1", "exp2"});
    const Value config = Value::object();
    // The dates are given with dashes while the file name holds them as 20180101-20181231, so the
    // loader has to convert them. The same args object is changed for each later step, which
    // therefore inherits all that is not reset.
    _load_collocation_data_from_file_args args{.output_base = out, .model = "ifs", .region = "EU",
                                               .variable = "O3", .start_date = "2018-01-01",
                                               .end_date = "2018-12-31", .time_avg = "daily", .obs_type = "ebas",
                                               .experiments = {"exp1", "exp2"}, .config = &config};
    auto t = _load_collocation_data_from_file(args);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->has_column("O3_exp2"));
    // 50 stations times 10 days.
    EXPECT_EQ(t->num_rows(), 500u);

    // one experiment asked: no exact name, the fallback finds the file holding it
    args.experiments = {"exp2"};
    t = _load_collocation_data_from_file(args);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->has_column("O3_exp2"));

    // an obs_suffix in the configuration replaces "<obs_type>_<region>", even empty
    const Value suffixed = {{"obs_suffix", "net"}};
    // Here "net" stands where "ebas_EU" stood, while the later "ebas" stays. No other file holds
    // exp3, so finding that column proves the suffix was used.
    write_collocated(s, out + "_ifs_net_O3_20180101-20181231_daily_ebas_exp3", {"exp3"});
    args.config = &suffixed;
    args.experiments = {"exp3"};
    t = _load_collocation_data_from_file(args);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->has_column("O3_exp3"));

    // nothing there: none and a warning, never an error
    args.config = &config;
    args.variable = "NO2";
    EXPECT_FALSE(_load_collocation_data_from_file(args).has_value());
    EXPECT_TRUE(logged_prefix(log::Level::warning, "No collocated file found for NO2"));
    // wildcards in names match literally
    args.variable = "*";
    // Treated as a pattern, "*" would match the O3 file written above.
    EXPECT_FALSE(_load_collocation_data_from_file(args).has_value());
    args.variable = "O3";
    // With the variable back to O3, "exp*" and "i?s" would match the first file if they were
    // expanded as patterns.
    args.experiments = {"exp*"};
    args.model = "i?s";
    EXPECT_FALSE(_load_collocation_data_from_file(args).has_value());
}

}  // namespace
}  // namespace zem::map_plots

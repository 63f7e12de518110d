/*
 * Builds synthetic stations and model fields, draws station, surface, burden, zonal and meridional
 * maps from them, and checks what comes out. The evidence comes from three places: the records of
 * closed figures, the captured log and the files written. Helpers write station tables to disk or
 * build datasets in memory, and the plotting functions under test read those. The fixture's
 * observer appends each closed figure to `records`, which the tests read by position, so a test
 * that draws again clears it first. The tests of grid reading, of time means and of the pair
 * picked for a difference call those functions directly and draw nothing.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/plot/style.hpp"
#include "zem/support/io.hpp"

namespace zem::map_plots {
namespace {

namespace fs = std::filesystem;

// Figures kept for looking at, in the build folder's test area.
fs::path gallery() {
    fs::path p = zem_test::tmp_base() / "map-gallery";
    // Creating a folder that exists already is no error, so each caller may ask for the gallery
    // without checking. fs::copy_file makes no folder of its own, so without this line the first
    // copy into the gallery would throw.
    fs::create_directories(p);
    return p;
}

// Coastline caches of the tests live in the build folder, never in the home.
void use_test_cache() {
    const fs::path dir = zem_test::tmp_base() / "coast-cache" / "map_plots";
    // The last argument makes setenv replace a value already set in the shell that runs the tests.
    // The change holds for the whole process, not just for the test that asked for it, and setenv
    // copies the text, so `dir` may go out of scope.
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
}

// Fifty European stations with a seasonal O3 series each; one stored at
// 355°E (west of Greenwich) to check the longitude convention.
struct Stations {
    // The three vectors run in parallel: index i is one station in each of them, and the writers
    // below take their length from `ids`, so a station must be added to all three.
    std::vector<std::string> ids;
    std::vector<double> lat, lon;
};

// The fixed seed makes every call give the same stations, so a test may write a file from one call
// and reason about it from another. The random ranges, 37..68 north and -9..30 east, lie well
// inside the European box 35..72, -25..45 that the tests pass, so all fifty stations fall on the
// map and the expected counts can be exact whatever the single draws are.
Stations european_stations() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ulat(37, 68), ulon(-9, 30);
    Stations s;
    for (int i = 0; i < 50; ++i) {
        s.ids.push_back(fmt::format("ST{:03d}", i));
        s.lat.push_back(ulat(rng));
        s.lon.push_back(ulon(rng));
    }
    // Overwriting station 0 after the loop leaves the random sequence of the other 49 untouched.
    // Its 355 lies outside a box of -25..45 unless it is read as 355 - 360 = -5, so a map that did
    // not wrap longitudes would count 49 stations where the tests expect 50.
    s.lat[0] = 51.5;
    s.lon[0] = 355.0;  // 5°W
    return s;
}

// Turns the stations into the coordinate table that the location map reads back from disk, so the
// test passes through the real writer and reader. Numbers start at 1 and elevations rise by 10
// from 100, which gives each station its own values: the fiftieth has number 50 and elevation 590.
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
    io::save_data({.df = t, .output_file_base = base});
}

// The collocated file: ten days per station, observations and two experiments.
void write_collocated(const Stations& s, const std::string& base, const std::vector<std::string>& exps) {
    // Rows are grouped by station and then by day, one row per pair, with `mod` holding one column
    // per experiment beside them. Fifty stations give 50 x 10 = 500 rows, the number the loader
    // test expects. The number of experiments follows `exps`, so one name is as good as two.
    std::vector<std::string> ids, times;
    std::vector<double> lat, lon, obs;
    std::vector<std::vector<double>> mod(exps.size());
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
        for (int d = 1; d <= 10; ++d) {
            ids.push_back(s.ids[i]);
            times.push_back(fmt::format("2018-01-{:02d} 00:00:00", d));
            lat.push_back(s.lat[i]);
            lon.push_back(s.lon[i]);
            // The value rises with latitude and swings with the day. For station 0 at 51.5 degrees
            // on day 1 it is 30 + 0.6 x 14.5 + 3 sin(1), about 41.22. The first experiment then
            // gets 41.22 x 1.15 - 4, about 43.41, and the second 41.22 x 1.30 - 4, about 49.59, so
            // the panels differ visibly and a shared colour scale has something to span.
            const double base_v = 30 + 0.6 * (s.lat[i] - 37) + 3 * std::sin(d);
            // The station at index 3 has no observation on days 1 to 4 but keeps six values, so it
            // still has a mean and still counts among the N=50 in the titles. A mean that let one
            // NaN spread would lose the station.
            obs.push_back(i == 3 && d < 5 ? NAN : base_v);
            for (std::size_t e = 0; e < exps.size(); ++e) mod[e].push_back(base_v * (1.0 + 0.15 * (e + 1)) - 4);
        }
    }
    Table t{{"site_id", Column(ids)}, {"time", Column(times)}, {"lat", Column(lat)}, {"lon", Column(lon)},
            {"O3_obs", Column(obs)}};
    // Each value column needs its unit under its own name, so the loop extends this object
    // together with the table. The key must be the same "O3_" plus experiment name that the column
    // gets, or the unit belongs to no column.
    Value units = {{"O3_obs", "ug/m3"}};
    for (std::size_t e = 0; e < exps.size(); ++e) {
        t.set("O3_" + exps[e], Column(mod[e]));
        units["O3_" + exps[e]] = "ug/m3";
    }
    io::save_data({.df = t, .output_file_base = base, .variable_units = units,
                   .global_attributes = Value{{"unit_to", "ug/m3"}, {"valid_station_count", "50 Sites"}}});
}

// Collects a record of every figure that closes during a test, on top of the log checks of the
// base fixture. Plot code gets no handle from the test: the link is a process-wide observer,
// installed in SetUp and removed in TearDown.
class MapPlotsStationMaps : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        zem_test::LogCheckedTest::SetUp();
        use_test_cache();
        // Style is state shared by the whole process, so it is put back before each test;
        // otherwise what an earlier test set could change the figures recorded here.
        plot::testing::reset_style();
        // The lambda holds a bare `this`, so it is valid just as long as the fixture object lives.
        // Records are copied into the vector, which lets tests read them after the figure itself
        // is gone.
        plot::testing::set_close_observer([this](const plot::FigureRecord& r) { records.push_back(r); });
    }
    void TearDown() override {
        // The observer goes first because it points into this fixture: a figure closed after the
        // object is destroyed would otherwise write to a dead vector.
        plot::testing::set_close_observer({});
        // On failure the captured warnings and errors go to stderr, since they often name the
        // cause while the assertion shows just the effect. This must come before the base
        // TearDown, while `logs` still belongs to this test.
        if (HasFailure())
            for (const auto& e : logs->entries())
                if (e.level >= log::Level::warning) std::cerr << "log: " << e.message << "\n";
        zem_test::LogCheckedTest::TearDown();
    }
    // Figures in the order they were closed. Tests rely on it: with two experiments, records 0 and
    // 1 are the experiments in the order asked for and record 2 is their difference.
    std::vector<plot::FigureRecord> records;
    // Defined near the end of the document, as a member so that it can use `records` and `logs`.
    // It is a function of its own because one test runs it twice, with the CSV read in different
    // ways.
    void value_map_rows_as_table();
};

// Takes the location map from a file on disk to a finished PNG, then checks the recorded figure:
// title, map limits, order of the layers, number of points and legend. The arguments hold a
// pointer to `config`, so that object must outlive the call.
TEST_F(MapPlotsStationMaps, LocationMapOfFiftyEuropeanStations) {
    const fs::path dir = zem_test::scratch_dir("map_plots_locations");
    const Stations s = european_stations();
    const std::string base = (dir / "run_ebas_EU").string();
    write_coordinates(s, base);
    const Value config = Value::object();
    station_location_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                         .obs_type = "ebas", .region_bounds = {35, 72, -25, 45},
                                         .plot_file_base = base, .save_plot_formats = {"png"},
                                         .plot_title = "Station Locations (ebas): O3 - Europe",
                                         .start_date = "20180101", .end_date = "20181231", .variable = "O3",
                                         .config = &config});
    // An ASSERT rather than an EXPECT, because the copy on the next step throws when its source
    // does not exist and would hide the plain message.
    ASSERT_TRUE(fs::exists(base + "_station_locations.png"));
    fs::copy_file(base + "_station_locations.png", gallery() / "station_locations_eu.png",
                  fs::copy_options::overwrite_existing);
    ASSERT_EQ(records.size(), 1u);
    const auto& ax = records[0].axes.at(0);
    EXPECT_EQ(ax.title, "Station Locations (ebas): O3 - Europe");
    // Bounds are given as south, north, west, east, so the x axis must take the last two of {35,
    // 72, -25, 45}.
    EXPECT_EQ(ax.x.lim, std::make_pair(-25.0, 45.0));
    std::vector<std::string> kinds;
    for (const auto& art : ax.artists) kinds.push_back(art.kind);
    // The artists are listed in drawing order, so this checks that the points come after the
    // coastlines and borders and are not covered by them. The next step takes index 2 as the
    // scatter on the strength of this order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"coastlines", "borders", "scatter"}));
    const auto& sc = ax.artists[2].props;
    // The default of 0 turns an absent key into an ordinary mismatch, and the dump then shows
    // which properties there were.
    EXPECT_EQ(sc.value("n", 0), 50) << sc.dump();
    ASSERT_TRUE(ax.legend.has_value());
    EXPECT_EQ(ax.legend->labels, (std::vector<std::string>{"50 stations"}));
}

// Covers the two ways of having nothing to draw, each with a different entry point: the location
// map with no file at all, and the value map with a file that has its columns but no rows. Both
// must end in a warning, with no figure and no image, and without throwing.
TEST_F(MapPlotsStationMaps, MissingOrEmptyFileWarnsAndDrawsNothing) {
    const fs::path dir = zem_test::scratch_dir("map_plots_missing");
    const std::string base = (dir / "none").string();
    station_location_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                         .obs_type = "ebas", .region_bounds = {}, .plot_file_base = base,
                                         .save_plot_formats = {"png"}, .plot_title = ""});
    EXPECT_TRUE(logged_prefix(log::Level::warning, "No station location map: data file not found: "));
    // The element types are spelled out because an empty list has no values to infer them from.
    // The file written still has a header, which sets this case apart from the absent file before
    // it.
    Table empty{{"site_id", Column(std::vector<std::string>{})}, {"lat", Column(std::vector<double>{})},
                {"lon", Column(std::vector<double>{})}};
    io::save_data({.df = empty, .output_file_base = base});
    station_value_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                      .obs_type = "ebas", .time_avg = "avg", .region_bounds = {},
                                      .plot_file_base = base, .save_plot_formats = {"png"}, .plot_title = "",
                                      .start_date = {}, .end_date = {}});
    EXPECT_TRUE(logged_prefix(log::Level::warning, "No station value map: data file is empty: "));
    // One check covers both calls, since `records` has not been cleared between them.
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(fs::exists(base + "_station_values.png"));
}

TEST_F(MapPlotsStationMaps, ValueMapOfObservationsAndTwoExperimentsOnOneScale) {
    const fs::path dir = zem_test::scratch_dir("map_plots_values");
    const Stations s = european_stations();
    const std::string base = (dir / "run_ifs_ebas_EU_O3_20180101-20180110_daily_ebas_exp1_exp2").string();
    write_collocated(s, base, {"exp1", "exp2"});
    // Experiments are given here as a list and their labels as one comma-separated string, paired
    // by position: exp1 is titled Control and exp2 Emissions x1.5. Other tests give the
    // experiments as a string too, so both forms are exercised.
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
            // The scale limits are compared as text, joined into one string, so no number has to
            // be fixed in the test. What matters is that the panels agree with one another, not
            // which limits were chosen.
            const std::string this_norm = art.props.value("vmin", Value()).dump() + art.props.value("vmax", Value()).dump();
            // The first scatter met, that of the observations, sets the reference; the later
            // panels must equal it. Coastlines and borders were skipped above because they have no
            // colour scale.
            if (norm.empty()) norm = this_norm;
            EXPECT_EQ(this_norm, norm);  // one scale
        }
    }
    // With one scale for three panels a single colour bar is enough. The sum over all axes is
    // checked, so it does not matter which of them carries the bar.
    EXPECT_EQ(colorbars, 1u);
    for (const auto& ax : r.axes)
        for (const auto& cb : ax.colorbars) EXPECT_EQ(cb.props.value("label", ""), "Mean O$_3$ (daily) [µg m⁻³]");
}

}  // namespace
}  // namespace zem::map_plots

namespace zem::map_plots {
namespace {

// Needs the log checks but draws nothing, so it derives from the log fixture directly instead of
// from the one that records figures.
class MapPlotsLoader : public zem_test::LogCheckedTest {};

// Changes one `args` object step by step, so the order of the blocks matters: each block starts
// from the model, variable, experiments and configuration left by the one before. A new case put
// in the middle must restore what it alters.
TEST_F(MapPlotsLoader, FindsTheCollocatedFileByTheWriterRuleThenByTheFallback) {
    const fs::path dir = zem_test::scratch_dir("map_plots_loader");
    const Stations s = european_stations();
    const std::string out = (dir / "run").string();
    // the collocation step's name: output_base_model_obsType_region_var_sdate-edate_tavg_dataType_exps
    write_collocated(s, out + "_ifs_ebas_EU_O3_20180101-20181231_daily_ebas_exp1_exp2", {"exp1", "exp2"});
    const Value config = Value::object();
    // The dates are given here with dashes while the file name has them without, so the exact
    // match works only if the loader drops the dashes first: 2018-01-01 becomes 20180101.
    _load_collocation_data_from_file_args args{.output_base = out, .model = "ifs", .region = "EU",
                                               .variable = "O3", .start_date = "2018-01-01",
                                               .end_date = "2018-12-31", .time_avg = "daily", .obs_type = "ebas",
                                               .experiments = {"exp1", "exp2"}, .config = &config};
    auto t = _load_collocation_data_from_file(args);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->has_column("O3_exp2"));
    // Fifty stations with ten days each: the whole file is returned, with no row dropped for its
    // missing observation or its date.
    EXPECT_EQ(t->num_rows(), 500u);

    // one experiment asked: no exact name, the fallback finds the file holding it
    args.experiments = {"exp2"};
    t = _load_collocation_data_from_file(args);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->has_column("O3_exp2"));

    // an obs_suffix in the configuration replaces "<obs_type>_<region>", even empty
    const Value suffixed = {{"obs_suffix", "net"}};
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
    EXPECT_FALSE(_load_collocation_data_from_file(args).has_value());
    args.variable = "O3";
    args.experiments = {"exp*"};
    args.model = "i?s";
    EXPECT_FALSE(_load_collocation_data_from_file(args).has_value());
}

}  // namespace
}  // namespace zem::map_plots

namespace zem::map_plots {
namespace {

// A global 1-degree O3 field on (time, plev, lat, lon) in kg/kg, longitudes
// 0..359 as the model reader leaves them, pressure in Pa.
Dataset model_dataset(double scale, int nlev = 5) {
    // `nlev` takes the first levels of this list, from the ground upwards, so it must not exceed
    // eight: the iterator range two lines down is not checked. Tests ask for few levels where the
    // vertical does not matter, which keeps the fields small.
    const std::vector<double> plev_all = {100000, 85000, 70000, 50000, 30000, 20000, 10000, 5000};
    std::vector<double> plev(plev_all.begin(), plev_all.begin() + nlev), lat, lon;
    for (int j = 0; j < 181; ++j) lat.push_back(90.0 - j);  // descending, as GRIB stores it
    for (int i = 0; i < 360; ++i) lon.push_back(i);
    std::vector<Timestamp> time = {*make_timestamp(2018, 1, 1), *make_timestamp(2018, 1, 2)};
    std::vector<double> v;
    // The count is times x levels x 181 x 360; with the default five levels that is 651,600
    // values, enough to make regrowing the vector worth avoiding.
    v.reserve(2 * plev.size() * lat.size() * lon.size());
    for (std::size_t t = 0; t < time.size(); ++t)
        for (double p : plev)
            for (double la : lat)
                for (double lo : lon) {
                    // The field falls off towards the poles, waves along longitude with a period
                    // of 120 degrees, grows with height and is 0.1 higher at the second time. At
                    // the equator, 30 degrees east and 700 hPa it is 1 x 1.3 x 1.6 = 2.08 at the
                    // first time and 2.18 at the second, which times 5e-8 is 1.09e-7 kg/kg. The
                    // region test repeats this formula, so a change here must be made there too.
                    const double x = std::cos(la * M_PI / 180) * (1 + 0.3 * std::sin(lo * M_PI / 60)) *
                                     (1 + 2 * (1 - p / 100000)) + 0.1 * static_cast<double>(t);
                    v.push_back(scale * 5e-8 * x);
                }
    Dataset ds;
    ds.set_coord("time", Variable("time", time));
    ds.set_coord("plev", Variable("plev", plev, Value{{"units", "Pa"}}));
    ds.set_coord("lat", Variable("lat", lat));
    ds.set_coord("lon", Variable("lon", lon));
    // The order of the dimensions must be that of the nested loops, outermost first, because the
    // values are handed over as one flat array and only the shape tells how to cut it up.
    ds.set_data_var("go3", Variable(std::vector<std::string>{"time", "plev", "lat", "lon"},
                                    std::vector<std::size_t>{time.size(), plev.size(), lat.size(), lon.size()}, v,
                                    Value{{"units", "kg/kg"}}));
    return ds;
}

// Adds nothing to the fixture; the separate name groups the tests that draw model fields and lets
// them be run by a filter.
class MapPlotsGridded : public MapPlotsStationMaps {};

// Runs four kinds of map over the same data and configuration. Each block clears the records,
// draws, counts the figures and checks the file names, so the blocks are independent except for
// the datasets and the output folder they share.
TEST_F(MapPlotsGridded, SurfaceCollocationBurdenAndMeridionalMaps) {
    const fs::path dir = zem_test::scratch_dir("map_plots_gridded");
    DatasetsByExp data;
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0);
    data["exp2"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.3);
    // An empty dataset has no ozone field, so drawing this experiment must fail. It stands between
    // the two good ones in the list below, which shows that the loop goes on after an error and
    // that the figures still come out right.
    data["broken"][{*make_timestamp(2018, 1, 1), "model.nc"}] = Dataset();
    const Stations s = european_stations();
    const std::string coll = (dir / "coll").string();
    write_collocated(s, coll, {"exp1", "exp2"});
    // The table is read back from disk rather than taken from memory, so the map gets its
    // observations in the form the reader gives them.
    const Table table = io::read_data(coll).table;
    const Value config = {{"experiments", {"exp1", "exp2"}}, {"exp_labels", "Control,Emissions x1.3"},
                          {"enable_diff_plots", true}, {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"},
                          {"unit_to", "ug/m3"}};
    const std::string out = (dir / "zem_maps" / "run").string();
    const std::vector<double> eu = {35, 72, -25, 45};
    plot_surface_collocation_map({.datasets_mod_by_exp = &data, .station_timeseries_obs = &table, .config = &config,
                                  .region = "EU", .variable = "O3|go3|O3|ug/m3", .time_avg = "daily",
                                  .output_base = out, .save_plot_formats = {"png"}, .region_bounds = eu,
                                  .start_date = "2018-01-01", .end_date = "2018-01-31", .data_type = "ebas",
                                  .obs_type = "ebas", .mod_type = "mod",
                                  .experiments = {"exp1", "broken", "exp2"}});
    EXPECT_TRUE(logged_prefix(log::Level::error, "Failed to plot the surface collocation map of experiment broken: "));
    const std::string b1 = out + "_exp1_map_O3|go3|O3|ug-m3";
    std::vector<std::string> pngs;
    for (const auto& e : fs::directory_iterator(dir / "zem_maps")) pngs.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no fixed order, so the names are sorted to make
    // the gallery's numbering repeatable.
    std::sort(pngs.begin(), pngs.end());
    ASSERT_EQ(pngs.size(), 3u) << ::testing::PrintToString(pngs);  // two experiments and the difference
    for (const auto& p : pngs) EXPECT_NE(p.find("_surface_collocation"), std::string::npos) << p;
    ASSERT_EQ(records.size(), 3u);
    const auto& ax = records[0].axes.at(0);
    EXPECT_EQ(ax.x.lim, std::make_pair(-25.0, 45.0));
    std::vector<std::string> kinds;
    for (const auto& art : ax.artists) kinds.push_back(art.kind);
    // The stations must be drawn after the filled contours, or the field would hide the
    // observations it is to be compared with.
    EXPECT_EQ(kinds, (std::vector<std::string>{"coastlines", "borders", "contourf", "scatter"}));
    ASSERT_EQ(ax.colorbars.size(), 1u);
    EXPECT_EQ(ax.colorbars[0].props.value("label", ""), "O$_3$ [µg m⁻³]");
    // rfind with position 0 is a test for a prefix: it looks at the very start only. The rest of
    // the title, which is not pinned here, is shown if the check fails.
    EXPECT_EQ(ax.title.rfind("O$_3$ Control: Europe", 0), 0u) << ax.title;
    // The difference of the two addresses is the index of `p` in the vector, which works because
    // the loop variable is a reference to the element. The copies are thus named
    // surface_collocation_0.png to surface_collocation_2.png.
    for (const auto& p : pngs) fs::copy_file(dir / "zem_maps" / p, gallery() / ("surface_collocation_" + std::to_string(&p - &pngs[0]) + ".png"), fs::copy_options::overwrite_existing);

    records.clear();
    plot_burden_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                     .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"}, .region_bounds = eu,
                     .start_date = "2018-01-01", .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}});
    ASSERT_EQ(records.size(), 3u);  // two experiments and their difference
    // the colour bar names the column integrated: from 0 hPa (the top level
    // stands for all above it) to the lowest level, 1000 hPa
    const auto label = [&](std::size_t i) { return records[i].axes[0].colorbars.at(0).props.value("label", ""); };
    // The text stops after "×10", so the power of ten that the colour bar picks for these values
    // may change without breaking the test.
    EXPECT_EQ(label(0).find("O$_3$ burden, column 0\u20131000 hPa [kg m⁻²] (×10"), 0u) << label(0);
    EXPECT_EQ(label(2).find("ΔO$_3$ burden, column 0\u20131000 hPa"), 0u) << label(2);
    EXPECT_TRUE(fs::exists(out + "_exp1_map_O3_EU_daily_20180101-20180131_burden.png"));
    // Differences are named minuend first, here exp2_minus_exp1, as diff_exp_name and
    // diff_ref_name in the configuration ask. The dates given with dashes appear without them in
    // the names.
    EXPECT_TRUE(fs::exists(out + "_exp2_minus_exp1_map_O3_EU_daily_20180101-20180131_burden_diff.png"));
    fs::copy_file(out + "_exp1_map_O3_EU_daily_20180101-20180131_burden.png", gallery() / "burden.png",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(out + "_exp2_minus_exp1_map_O3_EU_daily_20180101-20180131_burden_diff.png",
                  gallery() / "burden_diff.png", fs::copy_options::overwrite_existing);

    records.clear();
    plot_meridional_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                         .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"}, .region_bounds = eu,
                         .start_date = "2018-01-01", .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}});
    ASSERT_EQ(records.size(), 3u);
    const auto& m = records[0].axes.at(0);
    // The limits are held as bottom then top, so a pressure axis with the ground at the bottom has
    // the larger number first.
    EXPECT_GT(m.y.lim.first, m.y.lim.second);  // 1000 hPa at the bottom
    EXPECT_EQ(m.y.label, "Pressure [hPa]");
    fs::copy_file(out + "_exp1_map_O3_EU_daily_20180101-20180131_meridional.png", gallery() / "meridional.png",
                  fs::copy_options::overwrite_existing);

    records.clear();
    plot_surface_map({.datasets_mod_by_exp = &data, .station_timeseries_obs = &table, .config = &config,
                      .region = "EU", .variable = "O3", .time_avg = "daily", .output_base = out,
                      .save_plot_formats = {"png"}, .region_bounds = eu, .start_date = "2018-01-01",
                      .end_date = "2018-01-31", .experiments = {"exp1"}, .use_mod = true, .use_obs = false});
    // The configuration still asks for a difference, but exp1 alone is passed in the arguments, so
    // there is no pair to subtract and one figure is right. `use_obs` is false, so the table is
    // passed without asking for the observations.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(fs::exists(out + "_exp1_map_O3_EU_daily_20180101-20180131_surface_avg.png"));
    fs::copy_file(out + "_exp1_map_O3_EU_daily_20180101-20180131_surface_avg.png", gallery() / "surface.png",
                  fs::copy_options::overwrite_existing);
}

// The difference maps subtract two experiments on one grid alone: of two
// grids of one size whose longitudes lie 0.3 of a step apart (as many of
// their points in the region), neither the surface nor the burden
// difference is drawn (each says the experiments are on different grids;
// the burden's subtracted them point by point), while a grid whose
// longitudes moved by what 32-bit storage moves them (1e-5 degrees) is the
// same grid, and both are drawn.
TEST_F(MapPlotsGridded, DifferenceMapsSubtractOneGridAlone) {
    const fs::path dir = zem_test::scratch_dir("map_plots_one_grid");
    struct Case {
        const char* what;
        double moved;  // degrees east, exp2's longitudes
        bool drawn;
    };
    // The shift of 0.3 degrees is a true change of grid; 1e-5 degrees is a hundred-thousandth of a
    // step. The tolerance for equal grids has to lie between the two.
    const Case cases[] = {{"a_third_of_a_step", 0.3, false}, {"rounding", 1e-5, true}};
    const Value config = {{"experiments", {"exp1", "exp2"}}, {"enable_diff_plots", true},
                          {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs = log::testing::capture(log::Level::debug);  // this case's records alone
        DatasetsByExp data;
        data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 2);
        Dataset moved = model_dataset(1.3, 2);
        // The longitudes are moved while the field's values stay as they are, so the two
        // experiments differ in grid by the coordinate alone and the arrays keep the same shape.
        std::vector<double> lon = moved["lon"].to_doubles();
        for (double& x : lon) x += c.moved;
        moved.set_coord("lon", Variable("lon", lon));
        data["exp2"][{*make_timestamp(2018, 1, 1), "model.nc"}] = std::move(moved);
        records.clear();
        const std::string out = (dir / c.what / "run").string();
        // The box has its edges on half degrees so that both grids put equally many columns inside
        // it: -24..44 is 69 columns, and moved by 0.3 it is -23.7..44.3, again 69. With edges at
        // -25 and 45 the counts would be 71 and 70, and a plain comparison of sizes would already
        // tell the grids apart.
        plot_surface_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                          .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                          .region_bounds = {35.5, 71.5, -24.5, 44.5}, .start_date = "2018-01-01",
                          .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}, .use_mod = true,
                          .use_obs = false});
        plot_burden_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                         .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                         .region_bounds = std::vector<double>{35.5, 71.5, -24.5, 44.5}, .start_date = "2018-01-01",
                         .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}});
        std::vector<std::string> differences;
        for (const auto& r : records) {
            // The first file of a record identifies the figure. Names with "_minus_" are
            // differences; the four maps of the single experiments are drawn in both cases and are
            // left out of the count.
            const std::string name = fs::path(r.files.at(0).path).filename().string();
            if (name.find("_minus_") != std::string::npos) differences.push_back(name);
        }
        // Two stands for one surface and one burden difference. Since the loop after this also
        // checks the log for each kind, a difference can neither vanish silently nor be drawn
        // along with an error.
        EXPECT_EQ(differences.size(), c.drawn ? 2u : 0u) << ::testing::PrintToString(differences);
        for (const char* kind : {"surface map difference", "burden difference map"}) {
            EXPECT_EQ(logged_prefix(log::Level::error, fmt::format("Failed to plot the {} of experiment exp2: "
                                                                   "ValueError: the two experiments are on "
                                                                   "different grids",
                                                                   kind)),
                      !c.drawn)
                << kind;
        }
    }
}

// Without a conversion ("n/a") each experiment keeps its unit, and each map
// names the unit of what it draws, on a colour scale of the values in that
// unit: exp1 in kg/kg and exp2 (the same ozone) in ppb, its own on each
// surface map and meridional section, where both named none and exp1's
// field of at most 1.1e-7 lay flat at the bottom of a scale up to 40 made
// for exp2's ppb; every difference of the two, none, where the zonal one
// named exp2's ppb; the burdens (both integrated from kg/kg) kg m-2.
TEST_F(MapPlotsGridded, EachMapNamesTheUnitOfWhatItDrawsWithoutAConversion) {
    const fs::path dir = zem_test::scratch_dir("map_plots_as_read");
    // One ppb of ozone is 1e-9 x 1.6571 in kg/kg, so dividing by this turns a value of 5e-8 kg/kg
    // into about 30.2 ppb. The two experiments then describe the same ozone in numbers that lie
    // some nine powers of ten apart, which is what makes a shared scale useless.
    const double kg_per_ppb = 1e-9 * 47.9982 / 28.9647;
    DatasetsByExp data;
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 3);
    Dataset ppb = model_dataset(1.0, 3);
    std::vector<double> v = ppb["go3"].to_doubles();
    for (double& x : v) x /= kg_per_ppb;
    ppb["go3"].set_data(Array<double>(v.begin(), v.end()));
    // Replacing the data does not touch the attributes, so the unit has to be set by hand; without
    // this line the numbers in ppb would still be labelled kg/kg.
    ppb["go3"].attrs["units"] = "ppb";
    data["exp2"][{*make_timestamp(2018, 1, 1), "model.nc"}] = std::move(ppb);
    const Value config = {{"experiments", "exp1,exp2"}, {"enable_diff_plots", true}, {"unit_to", "n/a"}};
    const std::string out = (dir / "run").string();
    // One argument object serves the three maps that take the same type. The surface map has
    // arguments of its own, with the switches for model and observations, so its values are
    // repeated; both must describe the same period and region for the file names listed below to
    // hold.
    const gridded_map_args gridded{.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                                   .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                                   .region_bounds = {35.5, 71.5, -24.5, 44.5}, .start_date = "2018-01-01",
                                   .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}};
    plot_surface_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                      .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                      .region_bounds = {35.5, 71.5, -24.5, 44.5}, .start_date = "2018-01-01",
                      .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}, .use_mod = true, .use_obs = false});
    plot_meridional_map(gridded);
    plot_zonal_map(gridded);
    plot_burden_map(gridded);
    // The figure's file name, and the unit in brackets its colour bar names.
    const std::pair<const char*, const char*> cases[] = {
        {"_exp1_map_O3_EU_daily_20180101-20180131_surface_avg", "[kg kg⁻¹]"},
        {"_exp2_map_O3_EU_daily_20180101-20180131_surface_avg", "[ppb]"},
        {"_exp2_minus_exp1_map_O3_EU_daily_20180101-20180131_surface_avg_diff", ""},
        {"_exp1_map_O3_EU_daily_20180101-20180131_meridional", "[kg kg⁻¹]"},
        {"_exp2_map_O3_EU_daily_20180101-20180131_meridional", "[ppb]"},
        {"_exp2_minus_exp1_map_O3_EU_daily_20180101-20180131_meridional_diff", ""},
        {"_exp1_zonal_O3_EU_daily_20180101-20180131", "[kg kg⁻¹]"},
        {"_exp2_zonal_O3_EU_daily_20180101-20180131", "[ppb]"},
        {"_exp2_minus_exp1_zonal_O3_EU_daily_20180101-20180131", ""},
        {"_exp1_map_O3_EU_daily_20180101-20180131_burden", "[kg m⁻²]"},
        {"_exp2_map_O3_EU_daily_20180101-20180131_burden", "[kg m⁻²]"},
        {"_exp2_minus_exp1_map_O3_EU_daily_20180101-20180131_burden_diff", "[kg m⁻²]"},
    };
    for (const auto& [name, unit] : cases) {
        SCOPED_TRACE(name);
        const plot::FigureRecord* found = nullptr;
        for (const auto& r : records) {
            // The stem is the file name without folder and extension, so it equals "run" plus the
            // tail in the list. Searching by name rather than by position keeps this test free of
            // the order in which the maps are drawn.
            if (!r.files.empty() && fs::path(r.files[0].path).stem().string() == "run" + std::string(name)) found = &r;
        }
        // Stops this test before the pointer is used, with the figure's name in the trace.
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found->axes.at(0).colorbars.size(), 1u);
        const std::string label = found->axes[0].colorbars[0].label;
        // Cuts out the unit with its brackets: from a label such as "O$_3$ [ppb]" the part "[ppb]"
        // is left. A label without a bracket gives an empty string, which is what the list expects
        // where a difference of unlike units names none.
        const std::size_t open = label.find('[');
        EXPECT_EQ(open == std::string::npos ? std::string() : label.substr(open, label.find(']', open) + 1 - open), unit)
            << label;
        // The scale is made for the values drawn: its top lies within twice
        // the largest of them (both as shown, times the colour bar's factor).
        bool field = false;
        for (const auto& art : found->axes[0].artists) {
            // Layers without a colour scale, such as coastlines, lack one of the two keys and are
            // passed over. The flag set below makes sure that at least one layer was in fact
            // compared; otherwise a figure with no field at all would pass.
            if (!art.props.contains("vmax") || !art.props.contains("value_range")) continue;
            field = true;
            const double top = std::max(std::abs(art.props["value_range"][0].get<double>()),
                                        std::abs(art.props["value_range"][1].get<double>()));
            // For exp1 the largest value is about 1.1e-7, so a scale up to 40, as suits ppb, would
            // break this bound by many powers of ten. The factor of two leaves room for rounding
            // the scale to neat limits.
            EXPECT_LE(art.props["vmax"].get<double>(), 2 * top) << art.kind;
        }
        EXPECT_TRUE(field);
    }
    // The statistics of the zonal difference follow the same rule as the labels: with unlike units
    // the header has an empty object, so a reader of the CSV is not told a unit that fits only one
    // side.
    EXPECT_EQ(zem_test::read_file(out + "_exp2_minus_exp1_zonal_stats_O3_EU_daily_20180101-20180131.csv")
                  .starts_with("# zem-units: {}\n"),
              true);
}

// The pair a difference map subtracts, as the maps and the run's warning on
// units read it: diff_exp_name minus diff_ref_name, else the second
// experiment minus the first; none without enable_diff_plots, and none,
// saying why, where the two are one or not among the experiments.
TEST(MapPlotsDifference, ThePairADifferenceMapSubtracts) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    // `why` is the reason expected from the function, empty where there is nothing to explain: a
    // pair was found, or differences are simply not enabled.
    struct Case {
        const char* name;
        Value config;
        std::vector<std::string> exps;
        Pair pair;
        const char* why;
    };
    // The less obvious rows: giving only the reference "b" leaves the other side at its default,
    // the second experiment, which is "b" too, so both are one and the pair is refused. A name
    // given as the number 3 counts as not given, so the default pair applies. Asking for "x" is
    // refused although the default reference would do.
    const Case cases[] = {
        {"not enabled", Value{{"diff_exp_name", "b"}}, {"a", "b"}, std::nullopt, ""},
        {"enabled as false", Value{{"enable_diff_plots", false}}, {"a", "b"}, std::nullopt, ""},
        {"the second minus the first", Value{{"enable_diff_plots", true}}, {"a", "b", "c"}, Pair{{"b", "a"}}, ""},
        {"names given", Value{{"enable_diff_plots", true}, {"diff_exp_name", "a"}, {"diff_ref_name", "c"}},
         {"a", "b", "c"}, Pair{{"a", "c"}}, ""},
        {"the reference alone given", Value{{"enable_diff_plots", true}, {"diff_ref_name", "b"}}, {"a", "b"},
         std::nullopt, "Difference maps need two different experiments (diff_exp_name, diff_ref_name)"},
        {"one experiment", Value{{"enable_diff_plots", true}}, {"a"}, std::nullopt,
         "Difference maps need two different experiments (diff_exp_name, diff_ref_name)"},
        {"no experiment", Value{{"enable_diff_plots", true}}, {}, std::nullopt,
         "Difference maps need two different experiments (diff_exp_name, diff_ref_name)"},
        {"a name not among them", Value{{"enable_diff_plots", true}, {"diff_exp_name", "x"}}, {"a", "b"},
         std::nullopt, "No difference map: experiment x is not among ['a', 'b']"},
        {"a name that is no text", Value{{"enable_diff_plots", true}, {"diff_exp_name", 3}}, {"a", "b"},
         Pair{{"b", "a"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const Pair pair = difference_experiments(c.config, c.exps, &why);
        EXPECT_EQ(pair, c.pair);
        EXPECT_EQ(why, c.why);
        // The reason is an optional output. Leaving it out must not change the answer, and the
        // call must not write through a pointer it was not given.
        EXPECT_EQ(difference_experiments(c.config, c.exps), pair);  // without `why`
    }
}

TEST_F(MapPlotsGridded, Float32FieldMapsAsItsFloat64Widening) {
    // Model files store float32; the map reads them in place and must draw
    // what the same values held as float64 give.
    const fs::path dir = zem_test::scratch_dir("map_plots_float32");
    Dataset wide = model_dataset(1.0, 2);
    // The copy is made first, while both datasets are the same, so coordinates and attributes
    // agree and the field's storage type is the one thing that will differ.
    Dataset narrow = wide;
    const auto& v = wide["go3"].values<double>();
    // The doubles are rounded to float once, and both fields are filled from the result. Keeping
    // the original doubles in `wide` would leave tiny differences that have nothing to do with how
    // the map reads its input.
    Array<float> f(v.begin(), v.end());
    f[7] = std::numeric_limits<float>::quiet_NaN();  // a gap in one time step
    wide["go3"].set_data(Array<double>(f.begin(), f.end()));
    // The array is moved away here, so this has to come after the line that widens it. The
    // assertion after it guards the test's point: had the field been converted back to double, the
    // two maps would agree trivially.
    narrow["go3"].set_data(std::move(f));
    ASSERT_EQ(narrow["go3"].dtype(), VarType::float32);
    const Value config = {{"unit_to", "ppb"}};
    // Draws one dataset and returns the record of its axes by value, because the next call clears
    // `records`. The count is checked with EXPECT and an empty record is returned on failure:
    // ASSERT works by a plain return and cannot be used in a function that returns a value.
    auto draw = [&](Dataset ds, const std::string& name) {
        DatasetsByExp data;
        data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = std::move(ds);
        records.clear();
        plot_surface_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                          .time_avg = "daily", .output_base = (dir / name).string(), .save_plot_formats = {"png"},
                          .region_bounds = {35, 72, -25, 45}, .start_date = "2018-01-01", .end_date = "2018-01-31",
                          .experiments = {"exp1"}, .use_mod = true, .use_obs = false});
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? plot::AxesRecord{} : records[0].axes.at(0);
    };
    const plot::AxesRecord a = draw(std::move(wide), "wide"), b = draw(std::move(narrow), "narrow");
    // The sizes must agree before the loop, since it uses one index for both lists.
    ASSERT_EQ(a.artists.size(), b.artists.size());
    for (std::size_t i = 0; i < a.artists.size(); ++i) {
        EXPECT_EQ(a.artists[i].kind, b.artists[i].kind);
        EXPECT_EQ(a.artists[i].props, b.artists[i].props) << a.artists[i].kind;
    }
    ASSERT_EQ(a.colorbars.size(), 1u);
    ASSERT_EQ(b.colorbars.size(), 1u);
    EXPECT_EQ(a.colorbars[0].props, b.colorbars[0].props);
}

TEST(MapPlotsGrid, LargeFieldsAverageEachCellInItsTimeOrder) {
    // A field of millions of values is averaged on several threads by rows
    // of cells: each cell must be the mean of its values in the period, in
    // their stored order, missing ones left out, to the bit.
    const std::size_t nt = 44, nlev = 2, nlat = 181, nlon = 360;
    // Steps are 12 hours apart from 31 December, so indices 0 and 1 lie before the period, 2 to 41
    // inside it and 42 and 43 after it. Forty of the 44 steps are averaged, and both ends of the
    // selection are tested.
    std::vector<Timestamp> time;
    for (std::size_t t = 0; t < nt; ++t) time.push_back(*make_timestamp(2017, 12, 31) + std::chrono::hours(12 * t));
    std::vector<double> lat, lon;
    for (std::size_t j = 0; j < nlat; ++j) lat.push_back(static_cast<double>(j) - 90.0);  // rising: kept in place
    for (std::size_t i = 0; i < nlon; ++i) lon.push_back(static_cast<double>(i));
    // That is 44 x 2 x 181 x 360 = 5,734,080 values, so the field is in the range of millions that
    // the test is about.
    Array<float> v(nt * nlev * nlat * nlon);
    std::uint64_t state = 7;
    for (std::size_t k = 0; k < v.size(); ++k) {
        // A linear congruential generator on unsigned 64-bit numbers, where overflow wraps by
        // definition, so the data are the same on every platform. The top six bits being zero
        // marks one value in 64 or so as missing; the others come from the top 53 bits, scaled to
        // 0..1 and then by 80. Because the low range went to the gaps, values run from 1.25 up to
        // about 80.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v[k] = (state >> 58) == 0 ? std::numeric_limits<float>::quiet_NaN()
                                  : static_cast<float>(static_cast<double>(state >> 11) * 0x1p-53 * 80);
    }
    const std::size_t cells = nlev * nlat * nlon;
    // The expected mean is summed in double from float values, time step by time step.
    // Floating-point sums depend on the order of the terms, so this order is part of what the
    // exact comparison below demands.
    std::vector<double> sum(cells, 0.0);
    std::vector<std::uint32_t> count(cells, 0);
    // The end date is a whole day, so the limit is the midnight after it and is itself left out:
    // 20 January at 12:00 counts, 21 January at 00:00 does not.
    const Timestamp t0 = *make_timestamp(2018, 1, 1), t1 = *make_timestamp(2018, 1, 20) + std::chrono::days(1);
    for (std::size_t t = 0; t < nt; ++t) {
        if (time[t] < t0 || time[t] >= t1) continue;
        for (std::size_t c = 0; c < cells; ++c) {
            // Time is the outermost dimension, so step t starts at t x cells, and within a step c
            // runs over level, latitude and longitude in the order the grid is expected to keep.
            const double x = v[t * cells + c];
            if (!std::isnan(x)) {
                sum[c] += x;
                ++count[c];
            }
        }
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", time));
    ds.set_coord("plev", Variable("plev", std::vector<double>{100000, 85000}, Value{{"units", "Pa"}}));
    ds.set_coord("lat", Variable("lat", lat));
    ds.set_coord("lon", Variable("lon", lon));
    // The values are moved into the dataset, so the expected sums had to be finished before this
    // point.
    ds.set_data_var("go3", Variable(std::vector<std::string>{"time", "plev", "lat", "lon"},
                                    std::vector<std::size_t>{nt, nlev, nlat, nlon}, std::move(v)));
    const detail::Grid g = detail::load_grid(ds, "go3", std::string("2018-01-01"), std::string("2018-01-20"));
    // Guards the loop below, which indexes both arrays with one counter. No region is given, so
    // nothing is cut away and the size must be 2 x 181 x 360 = 130,320.
    ASSERT_EQ(g.z.size(), cells);
    std::size_t wrong = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        const double want = count[c] ? sum[c] / count[c] : NAN;
        // NaN is not equal to itself, so a cell with no value at all counts as right when both
        // sides are NaN. Mismatches are counted rather than reported one by one, which would flood
        // the output with up to 130,320 lines.
        wrong += !(g.z[c] == want || (std::isnan(g.z[c]) && std::isnan(want)));
    }
    EXPECT_EQ(wrong, 0u);
}

// A time mean of the field worked out ahead is the average over every time
// step, to the bit; it is taken only when every time step is averaged.
TEST(MapPlotsGrid, TimeMeanKeptForTheFieldServesTheAverageOverEveryTime) {
    // The steps are daily, 1 to 5 January, so the end dates used below decide whether all five are
    // averaged or just the first three.
    const std::size_t nt = 5, nlev = 2, nlat = 2, nlon = 3;
    std::vector<Timestamp> time;
    for (std::size_t t = 0; t < nt; ++t) time.push_back(*make_timestamp(2018, 1, 1) + std::chrono::hours(24 * t));
    Array<float> v(nt * nlev * nlat * nlon);
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Gaps are spread so that no cell is without data: a cell's index grows by 12 per time
        // step, which is 5 modulo 7, so over five steps it meets the value 3 at most once. Each
        // mean therefore rests on four or five values.
        v[k] = k % 7 == 3 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(0.37 * k + 1e-3 * k * k);
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", time));
    ds.set_coord("plev", Variable("plev", std::vector<double>{100000, 85000}, Value{{"units", "Pa"}}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{40, 41}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{5, 6, 7}));
    ds.set_data_var("go3", Variable(std::vector<std::string>{"time", "plev", "lat", "lon"},
                                    std::vector<std::size_t>{nt, nlev, nlat, nlon}, std::move(v)));
    auto grid = [&](const std::string& end) {
        return detail::load_grid(ds, "go3", std::string("2018-01-01"), end).z;
    };
    // Exact comparison on purpose, with two NaNs taken as equal; a tolerance would hide a mean
    // summed in another order.
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
        }
        return true;
    };
    // Both grids are worked out before a mean is kept, so they are true averages of the field and
    // can serve as the reference for the steps after it.
    const std::vector<double> all = grid("2018-01-05"), part = grid("2018-01-03");
    // The mean the reduction gives is the average, bit for bit.
    EXPECT_TRUE(same(ds["go3"].mean("time", true).to_doubles(), all));
    // A kept mean that no average gives shows where it is taken.
    Variable marked = ds["go3"].mean("time", true);
    for (auto& x : marked.mutable_values<double>()) x = -7.5;
    // The mean is kept beside the dataset, not in it: the field's own values stay as they are.
    // From here the full period must return -7.5 everywhere, a value no average of these
    // non-negative numbers can be, while the shorter period must still be computed.
    chart_data::keep_time_mean(ds["go3"], marked);
    EXPECT_TRUE(same(grid("2018-01-05"), std::vector<double>(nlev * nlat * nlon, -7.5)));
    EXPECT_TRUE(same(grid("2018-01-03"), part));
    // Forgetting takes no argument and drops what was kept for any field. It ends the effect on
    // later grids, and the last check shows that the full average is then worked out from the data
    // again.
    chart_data::forget_time_means();
    EXPECT_TRUE(same(grid("2018-01-05"), all));
}

// A field whose time mean alone is held (one time step, the mean's
// values) maps to the same grid, to the bit, as the field: the surface
// maps may be given it wherever they would average every time step, and
// only there.
TEST(MapPlotsGrid, HeldTimeMeanMapsAsTheFieldWhereEveryTimeIsAveraged) {
    const std::size_t nt = 5, nlat = 2, nlon = 3;
    std::vector<Timestamp> time;
    for (std::size_t t = 0; t < nt; ++t) time.push_back(*make_timestamp(2018, 1, 1) + std::chrono::hours(24 * t));
    // Builds the same kind of field under different dimensions. The names and the shape must match
    // one for one, and the size of the array is the product of the shape. The level coordinate is
    // set even where the field does not use it.
    auto field = [&](std::vector<std::string> dims, std::vector<std::size_t> shape) {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        Array<float> v(n);
        for (std::size_t k = 0; k < n; ++k) {
            v[k] = k % 7 == 3 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(0.37 * k + 1e-3 * k * k);
        }
        Dataset ds;
        ds.set_coord("time", Variable("time", time));
        ds.set_coord("plev", Variable("plev", std::vector<double>{100000}, Value{{"units", "Pa"}}));
        ds.set_coord("lat", Variable("lat", std::vector<double>{40, 41}));
        ds.set_coord("lon", Variable("lon", std::vector<double>{5, 6, 7}));
        ds.set_data_var("go3", Variable(std::move(dims), std::move(shape), std::move(v), Value{{"units", "ppb"}}));
        return ds;
    };
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
        }
        return true;
    };
    // `mean_only` says whether the time mean may stand in for the whole field. An empty `end`
    // stands for no period at all, neither start nor end.
    struct Case {
        std::string name;
        Dataset ds;
        std::string end;  // of the period, from 2018-01-01
        bool mean_only;
    };
    // The period may reach past the last step, as with 31 January, as long as all five steps lie
    // in it. Ending on 3 January leaves two steps out, so the mean over all would be wrong. The
    // last two rows show that the layout counts too: time must come first, and an extra dimension
    // rules the mean out even at size 1.
    const std::vector<Case> cases = {
        {"time lat lon", field({"time", "lat", "lon"}, {nt, nlat, nlon}), "2018-01-05", true},
        {"time plev lat lon", field({"time", "plev", "lat", "lon"}, {nt, 1, nlat, nlon}), "2018-01-31", true},
        {"some times after the period", field({"time", "lat", "lon"}, {nt, nlat, nlon}), "2018-01-03", false},
        {"no dates", field({"time", "lat", "lon"}, {nt, nlat, nlon}), "", true},
        {"time not first", field({"lat", "time", "lon"}, {nlat, nt, nlon}), "2018-01-05", false},
        {"another dimension", field({"time", "step", "lat", "lon"}, {nt, 1, nlat, nlon}), "2018-01-05", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DateArg start = c.end.empty() ? DateArg{} : DateArg{std::string("2018-01-01")};
        const DateArg end = c.end.empty() ? DateArg{} : DateArg{c.end};
        EXPECT_EQ(surface_maps_read_time_mean(c.ds, "go3", start, end), c.mean_only);
        // Where the answer is no, there is nothing further to compare: the mean is not allowed to
        // replace the field there.
        if (!c.mean_only) continue;
        // The cases are const and the full field is needed for the comparison, so the mean goes
        // into a copy.
        Dataset held = c.ds;
        chart_data::hold_time_mean(held, "go3", c.ds["go3"].mean("time", true));
        EXPECT_EQ(held.dim_size("time"), 1u);
        // The unit lives in the attributes, so a held mean without them would be drawn as if it
        // had none.
        EXPECT_EQ(held["go3"].attrs, c.ds["go3"].attrs);
        // The question must have the same answer after the swap, or asking twice would send the
        // maps back to a field that is no longer there.
        EXPECT_TRUE(surface_maps_read_time_mean(held, "go3", start, end));
        EXPECT_TRUE(same(detail::load_grid(held, "go3", start, end).z, detail::load_grid(c.ds, "go3", start, end).z));
    }
}

TEST_F(MapPlotsGridded, PacificMapRunsAcrossTheDateLine) {
    const fs::path dir = zem_test::scratch_dir("map_plots_pacific");
    DatasetsByExp data;
    // The grid runs from 0 to 359, so the region 120..290 is one unbroken stretch of it, passing
    // 180 in the middle; 290 is 70 degrees west.
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 1);
    const std::string out = (dir / "run").string();
    plot_surface_map({.datasets_mod_by_exp = &data, .region = "PAC", .variable = "go3", .output_base = out,
                      .save_plot_formats = {"png"}, .region_bounds = {-60, 60, 120, 290}, .experiments = {"exp1"}});
    ASSERT_EQ(records.size(), 1u);
    const auto& ax = records[0].axes.at(0);
    // The axis keeps the bounds as given. Folding 290 to -70 would give limits of 120 and -70, a
    // map that runs the wrong way.
    EXPECT_EQ(ax.x.lim, std::make_pair(120.0, 290.0));
    for (const auto& art : ax.artists)
        if (art.kind == "contourf") {
            EXPECT_GT(art.props["levels"].size(), 2u);
        }
    // Neither a period nor an averaging step was given, so the file name has no part for them and
    // goes from the region straight to the kind of map.
    fs::copy_file(out + "_exp1_map_go3_PAC_surface_avg.png", gallery() / "surface_pacific.png",
                  fs::copy_options::overwrite_existing);
}

// Stations gathered in the south-west of the map (Iberia and the Atlantic
// islands): the legends of the location map and of the collocation map go
// to a corner without stations instead of covering them.
TEST_F(MapPlotsGridded, LegendsLeaveTheStationsVisible) {
    const fs::path dir = zem_test::scratch_dir("map_plots_legends");
    Stations s;
    // The twelve stations run from 36.0 north, 24 west to 40.4 north, 7.5 west, all in the lower
    // left of the box 35..72, -25..45, which leaves the other corners free.
    for (int i = 0; i < 12; ++i) {
        s.ids.push_back(fmt::format("SW{:02d}", i));
        s.lat.push_back(36.0 + 0.4 * i);
        s.lon.push_back(-24.0 + 1.5 * i);
    }
    const std::vector<double> eu = {35, 72, -25, 45};
    const std::string coords = (dir / "run_ebas_EU").string();
    write_coordinates(s, coords);
    station_location_map_plot_from_file({.data_file_base = coords, .data_format = "csv", .region = "EU",
                                         .obs_type = "ebas", .region_bounds = eu, .plot_file_base = coords,
                                         .save_plot_formats = {"png"}, .plot_title = "Station Locations"});
    const std::string coll = (dir / "coll").string();
    write_collocated(s, coll, {"exp1"});
    const Table table = io::read_data(coll).table;
    DatasetsByExp data;
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 1);
    plot_surface_collocation_map({.datasets_mod_by_exp = &data, .station_timeseries_obs = &table,
                                  .region = "EU", .variable = "O3", .time_avg = "daily",
                                  .output_base = (dir / "run").string(), .save_plot_formats = {"png"},
                                  .region_bounds = eu, .start_date = "2018-01-01", .end_date = "2018-01-31",
                                  .experiments = {"exp1"}});
    // One figure from the location map and one from the collocation map. No configuration is
    // passed, so no difference is asked for.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        const auto& legend = r.axes.at(0).legend;
        ASSERT_TRUE(legend.has_value());
        // `loc` is what was asked for and `placed` is the corner chosen from it, so the two checks
        // together show that the position was worked out from the stations and not fixed.
        EXPECT_EQ(legend->loc, "best");
        EXPECT_EQ(legend->placed, "upper right");
    }
}

}  // namespace
}  // namespace zem::map_plots

namespace zem::map_plots {
namespace {

TEST_F(MapPlotsGridded, ZonalMapWritesOneImageAndStatisticsPerExperimentAndTheDifference) {
    const fs::path dir = zem_test::scratch_dir("map_plots_zonal");
    DatasetsByExp data;
    // All eight levels are used here, from 1000 to 50 hPa, because pressure is one of the axes of
    // a zonal section.
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 8);
    data["exp2"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.3, 8);
    // Both lists are strings with a blank after the comma. The titles checked below contain
    // "Control" and "Emissions x1.3" without stray blanks, so the parts must be trimmed. No names
    // are given for the difference, so the second experiment minus the first applies.
    const Value config = {{"experiments", "exp1, exp2"}, {"exp_labels", "Control, Emissions x1.3"},
                          {"enable_diff_plots", true}, {"unit_to", "ug/m3"}};
    const std::string out = (dir / "zem_maps" / "run").string();
    plot_zonal_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Globe", .variable = "O3",
                    .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                    .start_date = "2018-01-01", .end_date = "2018-01-31", .data_type = "mod",
                    .experiments = {"exp1", "exp2"}});
    const std::string tail = "_O3_Globe_daily_20180101-20180131";
    // The difference is treated like an experiment of its own: it gets an image and a CSV of
    // statistics under the same naming rule.
    for (const std::string exp : {"exp1", "exp2", "exp2_minus_exp1"}) {
        EXPECT_TRUE(fs::exists(out + "_" + exp + "_zonal" + tail + ".png")) << exp;
        EXPECT_TRUE(fs::exists(out + "_" + exp + "_zonal_stats" + tail + ".csv")) << exp;
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].axes[0].title, "Globe: Zonal Average Control O$_3$ (2018-01-01 to 2018-01-31, average)");
    EXPECT_EQ(records[2].axes[0].title,
              "Globe: Zonal Average Emissions x1.3 - Control O$_3$ (2018-01-01 to 2018-01-31, average)");
    EXPECT_EQ(records[0].axes[0].colorbars.at(0).props.value("label", ""), "O$_3$ [µg m⁻³]");
    EXPECT_GT(records[0].axes[0].y.lim.first, records[0].axes[0].y.lim.second);  // 1000 hPa at the bottom
    // the caller's configuration is not changed by the difference
    EXPECT_FALSE(config.contains("diff_exp_name"));
    // Levels in Pa however the unit is written: drawn in hPa, 1000 hPa at
    // the bottom (not 100000 taken for hPa).
    for (const std::string unit : {"pascal", " Pa ", "PA"}) {
        records.clear();
        DatasetsByExp one;
        Dataset ds = model_dataset(1.0, 8);
        // Only the spelling of the unit changes; the numbers stay at 100000 and below. Other
        // casing, surrounding blanks and the word written out must all be read as Pa.
        ds.set_coord("plev", Variable("plev", ds["plev"].to_doubles(), Value{{"units", unit}}));
        one["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = ds;
        plot_zonal_map({.datasets_mod_by_exp = &one, .config = &config, .region = "Globe", .variable = "O3",
                        .time_avg = "daily", .output_base = (dir / "units" / "run").string(),
                        .save_plot_formats = {"png"}, .start_date = "2018-01-01", .end_date = "2018-01-31",
                        .data_type = "mod", .experiments = {"exp1"}});
        ASSERT_EQ(records.size(), 1u) << unit;
        // In hPa the bottom of the axis is at most 1000. Had the unit not been recognised, the
        // same limit would be near 100000.
        EXPECT_LE(records[0].axes[0].y.lim.first, 1000.0) << unit;
    }
    fs::copy_file(out + "_exp1_zonal" + tail + ".png", gallery() / "zonal_exp1.png", fs::copy_options::overwrite_existing);
    fs::copy_file(out + "_exp2_minus_exp1_zonal" + tail + ".png", gallery() / "zonal_diff.png",
                  fs::copy_options::overwrite_existing);
}

// The zonal section of a region is the region's, as its maps are: its
// latitudes, each averaged over its longitudes (a global field on 0..359
// for a region across 0), and its statistics are those of what is drawn.
TEST_F(MapPlotsGridded, ZonalSectionOfARegionAveragesTheRegion) {
    const fs::path dir = zem_test::scratch_dir("map_plots_zonal_region");
    DatasetsByExp data;
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 3);
    const Value config = {{"experiments", "exp1"}};
    const std::string out = (dir / "run").string();
    plot_zonal_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU", .variable = "O3",
                    .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                    .region_bounds = {35, 72, -25, 45}, .start_date = "2018-01-01", .end_date = "2018-01-31",
                    .data_type = "mod", .experiments = {"exp1"}});
    ASSERT_EQ(records.size(), 1u);
    const auto& ax = records[0].axes.at(0);
    EXPECT_EQ(ax.title.rfind("Europe: Zonal Average", 0), 0u) << ax.title;
    // One degree, a grid step, is allowed on either side for the drawing's own margin. The exact
    // extent is checked through the statistics below.
    EXPECT_GE(std::min(ax.x.lim.first, ax.x.lim.second), 35.0 - 1.0);
    EXPECT_LE(std::max(ax.x.lim.first, ax.x.lim.second), 72.0 + 1.0);
    // the region's cells, averaged here apart: latitudes 35..72, longitudes
    // 335..359 and 0..45, both times
    const std::vector<double> plev = {100000, 85000, 70000};
    double sum = 0;
    std::int64_t n = 0;
    for (double p : plev) {
        for (int la = 35; la <= 72; ++la) {
            double row = 0;
            int cells = 0;
            // Negative longitudes stand for the cells at 335..359. The formula gives the same
            // value for both, because its wave repeats every 120 degrees and 360 is three times
            // that. The region has 71 columns and two times, so 142 values per latitude.
            for (int lo = -25; lo <= 45; ++lo) {
                for (int t = 0; t < 2; ++t) {
                    row += 5e-8 * (std::cos(la * M_PI / 180) * (1 + 0.3 * std::sin(lo * M_PI / 60)) *
                                       (1 + 2 * (1 - p / 100000)) +
                                   0.1 * t);
                    ++cells;
                }
            }
            // The means are taken in two stages, first along a latitude and then over the rows,
            // each row with weight one. No weight for the shrinking area towards the pole enters,
            // so the CSV's mean is that of the section's cells as drawn.
            sum += row / cells;
            ++n;
        }
    }
    const Table stats = io::read_data(out + "_exp1_zonal_stats_O3_EU_daily_20180101-20180131", "csv").table;
    ASSERT_EQ(stats.num_rows(), 1u);
    EXPECT_EQ(stats["N"].to_doubles()[0], static_cast<double>(n));  // 3 levels x 38 latitudes
    // The tolerance is relative, a billionth of the mean; an absolute one would be meaningless for
    // values near 1e-7.
    EXPECT_NEAR(stats["Mean"].to_doubles()[0], sum / static_cast<double>(n), 1e-9 * sum / static_cast<double>(n));
}

// A latitude that is no latitude (1e7, or a fill value) is an error for
// that experiment's field, named in the log; the other experiment is drawn.
TEST_F(MapPlotsGridded, ZonalMapRefusesCoordinatesThatAreNoLatitudes) {
    const fs::path dir = zem_test::scratch_dir("map_plots_zonal_bad_lat");
    DatasetsByExp data;
    Dataset bad = model_dataset(1.0, 3);
    std::vector<double> lat = bad["lat"].to_doubles();
    // The last latitude was -90, so one single entry is wrong and the rest of the coordinate is
    // good. The check must look at all entries, not just at the first.
    lat.back() = 1e7;
    bad.set_coord("lat", Variable("lat", lat));
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = bad;
    data["exp2"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.3, 3);
    // The faulty experiment comes first in the list, so the image of exp2 shows that drawing
    // continues after the error.
    const Value config = {{"experiments", "exp1, exp2"}};
    const std::string out = (dir / "run").string();
    plot_zonal_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Globe", .variable = "O3",
                    .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                    .start_date = "2018-01-01", .end_date = "2018-01-31", .data_type = "mod",
                    .experiments = {"exp1", "exp2"}});
    const std::string tail = "_O3_Globe_daily_20180101-20180131.png";
    EXPECT_FALSE(fs::exists(out + "_exp1_zonal" + tail));
    EXPECT_TRUE(fs::exists(out + "_exp2_zonal" + tail));
    // The whole line is pinned, so it must name experiment, field, coordinate and offending value.
    // The number appears as 10000000.0, not as 1e7.
    EXPECT_TRUE(logged(log::Level::error, "Failed to plot the zonal map of experiment exp1: ValueError: the latitude "
                                          "'lat' of the field 'go3' holds 10000000.0, which is not a latitude (-90..90)"));
}

// A meridional section is the region's: its longitudes those of the region
// (a grid line on an edge inside, by the grid's tolerance), as the zonal
// section's latitudes are, whatever margin the maps draw beyond it. On the
// 1-degree grid of 0..359, a region of -25..45 held -26 and 46, and one of
// -25.5..44.5 held -26 and 45: columns outside the region in the section
// and its colour scale.
TEST_F(MapPlotsGridded, AMeridionalSectionHoldsTheRegionsLongitudesAlone) {
    const fs::path dir = zem_test::scratch_dir("map_plots_meridional_region");
    struct Case {
        std::vector<double> bounds;
        std::pair<double, double> lons;  // the section's first and last
    };
    // The second box has its edges between grid lines, so the first column inside is -25 and the
    // last 44. The third crosses the date line and keeps 190 rather than turning it into -170.
    const Case cases[] = {{{35, 72, -25, 45}, {-25, 45}},
                          {{35, 72, -25.5, 44.5}, {-25, 44}},
                          {{-10, 10, 170, 190}, {170, 190}}};
    DatasetsByExp data;
    data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = model_dataset(1.0, 3);
    const Value config = {{"experiments", "exp1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bounds));
        records.clear();
        const std::string out = (dir / "run").string();
        plot_meridional_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Box", .variable = "O3",
                             .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                             .region_bounds = c.bounds, .start_date = "2018-01-01", .end_date = "2018-01-31",
                             .experiments = {"exp1"}});
        ASSERT_EQ(records.size(), 1u);
        // Exact equality is right here because the limits are whole degrees of the grid. A column
        // from the drawing margin of the maps would show up as one degree more on either side.
        EXPECT_EQ(records[0].axes.at(0).x.lim, c.lons);
    }
}

// Heights above the ground in one unit of length and another (m, km,
// metre, kilometres) are one set of levels to the zonal and meridional
// differences: exp1 on 10, 100 and 1000 m, exp2 2 ppb more on the same
// heights written in exp2's unit, every cell (30 + its height in m / 10)
// ppb: the difference sections are drawn, 2 ppb (2e-9 kg/kg) at every
// level, on exp2's heights in exp2's unit (both were refused as "levels of
// different kinds: heights [km] and heights [m]" where only the unit's
// name differed). A height of exp2 that is none of exp1's (2 km where 1000
// m) is refused for both sections, naming the two.
TEST_F(MapPlotsGridded, HeightsInTwoUnitsOfLengthAreOneSetOfLevelsToTheSectionsDifference) {
    const fs::path dir = zem_test::scratch_dir("map_plots_heights_units");
    // go3 on `heights` (written in `units`) over a 20-degree globe, the
    // cell at a height of h metres (30 + h / 10 + add) ppb in kg/kg.
    const auto height_dataset = [](const std::vector<double>& metres, const std::string& units, double per_metre,
                                   double add) {
        std::vector<double> lev, lat, lon, v;
        // The levels are written in the chosen unit while the values below are computed from
        // metres, so the same heights give the same field whatever the unit: 10 m is stored as
        // 0.01 in km and has (30 + 1 + add) ppb either way.
        for (double m : metres) lev.push_back(m / per_metre);
        // Nine latitudes and 18 longitudes give 162 equal cells per level, so averaging along
        // either axis returns the level's own value and the expected result needs no further
        // arithmetic.
        for (int j = -80; j <= 80; j += 20) lat.push_back(j);
        for (int i = 0; i < 360; i += 20) lon.push_back(i);
        const std::vector<Timestamp> time = {*make_timestamp(2018, 1, 1), *make_timestamp(2018, 1, 2)};
        for (std::size_t t = 0; t < time.size(); ++t)
            for (double m : metres)
                for (std::size_t n = 0; n < lat.size() * lon.size(); ++n) v.push_back((30 + m / 10 + add) * 1e-9);
        Dataset ds;
        ds.set_coord("time", Variable("time", time));
        ds.set_coord("height", Variable("height", lev, Value{{"units", units}, {"positive", "up"}}));
        ds.set_coord("lat", Variable("lat", lat));
        ds.set_coord("lon", Variable("lon", lon));
        ds.set_data_var("go3", Variable(std::vector<std::string>{"time", "height", "lat", "lon"},
                                        std::vector<std::size_t>{time.size(), lev.size(), lat.size(), lon.size()},
                                        v, Value{{"units", "kg/kg"}}));
        return ds;
    };
    struct Case {
        const char* what;
        std::string exp1_units, exp2_units;
        double exp2_per_metre;             // exp2's unit in metres
        std::vector<double> exp2_metres;  // exp2's heights in metres
        bool drawn;
    };
    const std::vector<double> heights = {10, 100, 1000};
    // The unit pairs mix short and long names and put the larger unit on either side. In the last
    // row the top height differs, 2 km against 1000 m, which no change of unit can bring together.
    const Case cases[] = {
        {"m_and_m", "m", "m", 1, heights, true},
        {"m_and_km", "m", "km", 1000, heights, true},
        {"km_and_metre", "km", "metre", 1, heights, true},
        {"metres_and_kilometres", "metres", "kilometres", 1000, heights, true},
        {"m_and_km_another_height", "m", "km", 1000, {10, 100, 2000}, false},
    };
    const Value config = {{"experiments", "exp1, exp2"}, {"enable_diff_plots", true},
                          {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs = log::testing::capture(log::Level::debug);  // this case's records alone
        DatasetsByExp data;
        // The factor knows "km" alone as the larger unit for exp1. A new case that gives exp1
        // another spelling of it has to be added here, or its heights would be written a thousand
        // times too large.
        const double exp1_per_metre = c.exp1_units == "km" ? 1000 : 1;
        data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] =
            height_dataset(heights, c.exp1_units, exp1_per_metre, 0);
        data["exp2"][{*make_timestamp(2018, 1, 1), "model.nc"}] =
            height_dataset(c.exp2_metres, c.exp2_units, c.exp2_per_metre, 2);
        records.clear();
        const std::string out = (dir / c.what / "run").string();
        plot_zonal_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Globe", .variable = "O3",
                        .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                        .start_date = "2018-01-01", .end_date = "2018-01-31", .data_type = "mod",
                        .experiments = {"exp1", "exp2"}});
        plot_meridional_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Box", .variable = "O3",
                             .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                             .region_bounds = {-60, 60, 0, 120}, .start_date = "2018-01-01",
                             .end_date = "2018-01-31", .experiments = {"exp1", "exp2"}});
        std::vector<std::string> differences;
        for (const auto& r : records) {
            // The next step takes the first file of the record, so a figure that was closed
            // without being saved is skipped.
            if (r.files.empty()) continue;
            const std::string name = fs::path(r.files.front().path).filename().string();
            if (name.find("_minus_") == std::string::npos) continue;
            differences.push_back(name);
            SCOPED_TRACE(name);
            const auto& ax = r.axes.at(0);
            // exp2's heights in exp2's unit, the surface at the bottom.
            EXPECT_NEAR(std::min(ax.y.lim.first, ax.y.lim.second), 10 / c.exp2_per_metre, 1e-9);
            EXPECT_NEAR(std::max(ax.y.lim.first, ax.y.lim.second), 1000 / c.exp2_per_metre, 1e-9);
            // 2 ppb at every cell: the least and greatest drawn are one.
            std::size_t fields = 0;
            for (const auto& a : ax.artists) {
                if (!a.props.contains("value_range")) continue;
                ++fields;
                const Value& range = a.props["value_range"];
                ASSERT_TRUE(range.is_array() && range.size() == 2) << a.props.dump();
                // The ratio of least to greatest is used instead of the values, since the colour
                // bar may have scaled both by a power of ten. The small tolerance covers the
                // rounding of subtracting, for instance, 130 ppb from 132 ppb.
                EXPECT_NEAR(range[0].get<double>() / range[1].get<double>(), 1, 1e-6) << a.props.dump();
            }
            EXPECT_EQ(fields, 1u);
        }
        EXPECT_EQ(differences.size(), c.drawn ? 2u : 0u) << ::testing::PrintToString(differences);
        // The zonal difference's statistics: 3 heights x 9 latitudes, 2 ppb each.
        const std::string stats_file = out + "_exp2_minus_exp1_zonal_stats_O3_Globe_daily_20180101-20180131";
        EXPECT_EQ(fs::exists(stats_file + ".csv"), c.drawn);
        // The check before this one does not stop the test, so the file's presence is asked again;
        // otherwise a failure would turn into an error from the reader.
        if (c.drawn && fs::exists(stats_file + ".csv")) {
            const Table stats = io::read_data(stats_file, "csv").table;
            ASSERT_EQ(stats.num_rows(), 1u);
            EXPECT_EQ(stats["N"].to_doubles()[0], 27);
            // The mean, least and greatest must all be 2 ppb in kg/kg. A tolerance of 1e-15 is
            // less than a millionth of that.
            EXPECT_NEAR(stats["Mean"].to_doubles()[0], 2e-9, 1e-15);
            EXPECT_NEAR(stats["Min"].to_doubles()[0], 2e-9, 1e-15);
            EXPECT_NEAR(stats["Max"].to_doubles()[0], 2e-9, 1e-15);
        }
        for (const char* kind : {"zonal difference map", "meridional difference map"}) {
            // The unit in the brackets is that of exp2, the experiment being drawn. The
            // expectation is an equality with `!c.drawn`, so the message must also be absent where
            // the section is drawn.
            EXPECT_EQ(logged_prefix(log::Level::error,
                                    fmt::format("Failed to plot the {} of experiment exp2: ValueError: the two "
                                                "experiments are on different heights [{}]",
                                                kind, c.exp2_units)),
                      !c.drawn)
                << kind;
        }
    }
}

// A pole stored in 32 bits past -90 by rounding only (-90.00001f) is the
// pole: the zonal and meridional sections are drawn and nothing is logged as
// an error; a latitude past the pole by more (-90.01) is still refused.
TEST_F(MapPlotsGridded, PoleRoundedPastNinetyIsThePole) {
    const fs::path dir = zem_test::scratch_dir("map_plots_pole_rounding");
    struct Case {
        // Despite its name the value may belong to either pole; its sign decides further down
        // which end of the coordinate it replaces.
        float south;
        bool drawn;
    };
    // Near 90 neighbouring floats are about 7.6e-6 apart, so 90.00001f is stored as roughly
    // 90.0000076, one step past the pole. That is the error a rounded pole can have, while 90.01
    // is more than a thousand steps away.
    for (const Case c : {Case{-90.00001f, true}, Case{90.00001f, true}, Case{-90.01f, false}}) {
        SCOPED_TRACE(c.south);
        logs->clear();
        Dataset ds = model_dataset(1.0, 3);
        std::vector<double> lat = ds["lat"].to_doubles();
        // The latitudes fall from 90 to -90, so a northern value goes to the front and a southern
        // one to the back. Swapping them would put a jump into the coordinate and test something
        // else.
        if (c.south > 0) {
            lat.front() = c.south;
        } else {
            lat.back() = c.south;
        }
        ds.set_coord("lat", Variable("lat", Array<float>(lat.begin(), lat.end())));
        ASSERT_EQ(ds["lat"].dtype(), VarType::float32);
        DatasetsByExp data;
        data["exp1"][{*make_timestamp(2018, 1, 1), "model.nc"}] = ds;
        const Value config = {{"experiments", "exp1"}};
        // The refused case gets a file name of its own. Under "run" the images of the earlier
        // cases would still lie there, and the check that nothing was written would fail.
        const std::string out = (dir / (c.drawn ? "run" : "bad")).string();
        records.clear();
        plot_zonal_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Globe", .variable = "O3",
                        .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                        .start_date = "2018-01-01", .end_date = "2018-01-31", .data_type = "mod",
                        .experiments = {"exp1"}});
        plot_meridional_map({.datasets_mod_by_exp = &data, .config = &config, .region = "Globe", .variable = "O3",
                             .time_avg = "daily", .output_base = out, .save_plot_formats = {"png"},
                             .start_date = "2018-01-01", .end_date = "2018-01-31", .experiments = {"exp1"}});
        // One zonal and one meridional section, or neither: the same latitude check must hold for
        // both kinds.
        EXPECT_EQ(records.size(), c.drawn ? 2u : 0u);
        EXPECT_EQ(fs::exists(out + "_exp1_zonal_O3_Globe_daily_20180101-20180131.png"), c.drawn);
        EXPECT_EQ(fs::exists(out + "_exp1_map_O3_Globe_daily_20180101-20180131_meridional.png"), c.drawn);
        EXPECT_EQ(logged_prefix(log::Level::error, "Failed to plot the zonal map of experiment exp1: "), !c.drawn);
        if (c.drawn) {
            // the section reaches the pole and no further
            const auto& zonal = records.at(0).axes.at(0);
            EXPECT_GE(std::min(zonal.x.lim.first, zonal.x.lim.second), -90.0);
        }
    }
}

// The maps read a field's coordinates as every step does: a level `lev` in
// Pa (standard_name air_pressure) and coordinates named otherwise that say
// what they are by their units and axis give the grid of plev, lat and lon,
// in hPa; a field whose dimensions say nothing is refused, naming them and
// what makes a latitude and a longitude.
TEST(MapPlotsGrid, CoordinatesByNameAndAttributes) {
    auto grid = [](const std::string& lev, const Value& lev_attrs, const std::string& lat, const Value& lat_attrs,
                   const std::string& lon, const Value& lon_attrs) {
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<Timestamp>{*make_timestamp(2018, 1, 1)}));
        // Levels are given from 850 hPa down to 1000 and latitudes from north to south, so the
        // grid that comes back shows which order is kept and which is turned: the levels stay, the
        // latitudes become {40, 50}.
        ds.set_coord(lev, Variable(lev, std::vector<double>{85000, 100000}, lev_attrs));
        ds.set_coord(lat, Variable(lat, std::vector<double>{50, 40}, lat_attrs));
        ds.set_coord(lon, Variable(lon, std::vector<double>{0, 10, 20}, lon_attrs));
        // The values are 0 to 11, each different, so comparing `z` between grids reveals a swapped
        // or wrongly turned dimension that equal coordinates alone would not.
        std::vector<double> v(12);
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<double>(k);
        ds.set_data_var("go3", Variable(std::vector<std::string>{"time", lev, lat, lon},
                                        std::vector<std::size_t>{1, 2, 2, 3}, std::move(v)));
        return ds;
    };
    const Value none = Value::object();
    // The reference uses the plain names without attributes. Its levels come back as 850 and 1000,
    // so `plev` without a unit is read as Pa and turned into hPa.
    const detail::Grid plain =
        detail::load_grid(grid("plev", none, "lat", none, "lon", none), "go3", std::string(), std::string());
    EXPECT_EQ(plain.lev, (std::vector<double>{850, 1000}));
    EXPECT_EQ(plain.lev_name, "plev");
    EXPECT_EQ(plain.lat, (std::vector<double>{40, 50}));
    for (const auto& ds : {grid("lev", Value{{"standard_name", "air_pressure"}, {"units", "Pa"}}, "latitude", none,
                                "longitude", none),
                           grid("p", Value{{"axis", "Z"}, {"units", "Pa"}}, "y", Value{{"units", "degrees_north"}}, "x",
                                Value{{"axis", "X"}})}) {
        // The first dataset is recognised by the names latitude and longitude and by the level's
        // standard name; in the second, the names p, y and x say nothing and the units and axis
        // must do. `lev_name` is "plev" for both, so later steps see one name for pressure levels.
        const detail::Grid g = detail::load_grid(ds, "go3", std::string(), std::string());
        EXPECT_EQ(g.lev, plain.lev);
        EXPECT_EQ(g.lev_name, "plev");
        EXPECT_EQ(g.lat, plain.lat);
        EXPECT_EQ(g.lon, plain.lon);
        EXPECT_EQ(g.z, plain.z);
    }
    try {
        // The level is named properly and only the horizontal dimensions are unknown, so the error
        // has to be about those two. Reaching the next line means that nothing was thrown, which
        // is reported as a failure.
        detail::load_grid(grid("plev", none, "y", none, "x", none), "go3", std::string(), std::string());
        ADD_FAILURE() << "a field without latitude and longitude is read";
    } catch (const ValueError& e) {
        // The full text is pinned, including the accepted names, units and axes. Whoever teaches
        // the reader a new name for a latitude or longitude has to extend this message as well.
        EXPECT_STREQ(e.what(),
                     "the field 'go3' has the dimensions (time, plev, y, x) and no latitude dimension (lat, latitude, "
                     "Latitude or LATITUDE, or a coordinate with standard_name 'latitude', units 'degrees_north' or "
                     "axis 'Y') and no longitude dimension (lon, longitude, Longitude or LONGITUDE, or a coordinate "
                     "with standard_name 'longitude', units 'degrees_east' or axis 'X')");
    }
}

// A typed CSV station file is read for the value map row by row; the map is
// the one drawn from its table, byte for byte: stations whose rows come
// interleaved, a station first seen without a position, rows without an
// id (placed by position), whole-number values, and a file without ids.
// A faulty cell fails the map with the error line of the table's reading.
TEST_F(MapPlotsStationMaps, ValueMapReadRowByRowIsTheMapOfTheTable) {
    // Read in one go, and in parts side by side (of a few rows each: B's
    // first position and its values come from several parts).
    for (const std::size_t part_bytes : {std::size_t{0}, std::size_t{30}}) {
        SCOPED_TRACE(part_bytes ? "in parts" : "in one go");
        // The object has to stay alive for the rest of the loop body, so it needs a name. A size
        // of 0 stands for reading in one go; 30 bytes is less than most of the rows.
        const io::testing::CsvPartBytes parts(part_bytes);
        records.clear();
        logs->clear();
        value_map_rows_as_table();
        // A failed ASSERT in the helper ends the helper alone. Without this line the second round
        // would run on after the first had already broken off.
        if (HasFatalFailure()) return;
    }
}

void MapPlotsStationMaps::value_map_rows_as_table() {
    const fs::path dir = zem_test::scratch_dir("map_plots_values_rows");
    using S = std::vector<std::optional<std::string>>;
    using D = std::vector<double>;
    // With ids there are three stations: A, B, and the row without an id at 45, 7. B's first row
    // has no position and takes it from a later one, and its observations 1.5, NaN and 30.5 are
    // spread over the table. The experiment column holds whole numbers, so the reader sees an
    // integer type there while the observations are real.
    const Table interleaved{{"time", Column(S{"2018-01-01 00:00:00", "2018-01-01 00:00:00", "2018-01-01 01:00:00",
                                              "2018-01-01 01:00:00", "2018-01-01 00:00:00", "2018-01-01 02:00:00"})},
                            {"site_id", Column(S{"B", "A", "B", std::nullopt, "A", "B"})},
                            {"lat", Column(D{NAN, 48.5, 52.25, 45, 48.5, 52.25})},
                            {"lon", Column(D{NAN, 355, 13.5, 7, 355, 13.5})},
                            {"O3_obs", Column(D{1.5, 40, NAN, 22, 38.125, 30.5})},
                            {"O3_exp1", Column(std::vector<std::int64_t>{10, 41, 29, 20, 37, 31})},
                            {"n_valid", Column(std::vector<std::int64_t>{1, 1, 0, 1, 1, 1})}};
    // Without ids, stations are told apart by position alone: (48.5, 355), (52.25, 13.5), (45, 7)
    // and the rows with none. The first value of B thus leaves its station, which makes four
    // instead of three.
    const Table no_ids = interleaved.drop({"site_id"});
    const Value units{{"O3_obs", "ppb"}};
    const Value config = {{"experiments", {"exp1"}}, {"exp_labels", "Control"}};
    // Without ids, the rows of B without a position make a station of their own.
    for (const auto& [name, table, stations] : {std::tuple<std::string, const Table*, int>{"interleaved", &interleaved, 3},
                                                {"no_ids", &no_ids, 4}}) {
        SCOPED_TRACE(name);
        const std::string base = (dir / name).string();
        io::save_data({.df = *table, .output_file_base = base, .variable_units = units,
                       .global_attributes = Value{{"unit_to", "ppb"}}});
        std::vector<std::string> dumps;
        for (const bool from_table : {false, true}) {  // under debug the file is read as a table
            records.clear();
            // The two runs differ in the debug switch and in the end of the output name, so
            // neither image overwrites the other and both can be compared afterwards.
            station_value_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                              .obs_type = "ebas", .time_avg = "avg",
                                              .region_bounds = {35, 72, -25, 45},
                                              .plot_file_base = base + (from_table ? "_table" : "_rows"),
                                              .save_plot_formats = {"png"}, .plot_title = "",
                                              .start_date = "20180101", .end_date = "20180101", .variable = "O3",
                                              .exp = "com", .debug = from_table, .config = &config});
            ASSERT_EQ(records.size(), 1u);
            // The fingerprint of a figure is the number of its axes followed by each title and the
            // properties of each artist. Comparing it first gives a readable difference, where the
            // comparison of the images can only say that they are unlike.
            dumps.push_back(Value(records[0].axes.size()).dump());
            for (const auto& ax : records[0].axes) {
                dumps.back() += ax.title;
                for (const auto& art : ax.artists) dumps.back() += art.props.dump();
            }
        }
        EXPECT_EQ(dumps[0], dumps[1]);
        EXPECT_NE(dumps[0].find(fmt::format("Observations (N={})", stations)), std::string::npos) << dumps[0];
        EXPECT_EQ(zem_test::read_file(base + "_rows_station_values.png"),
                  zem_test::read_file(base + "_table_station_values.png"));
    }

    const std::string base = (dir / "interleaved").string();
    std::string text = zem_test::read_file(base + ".csv");
    // Spoils one cell of the integer column, in the third data row. If the writer ever laid out
    // the cell differently, find would return npos and replace would throw, so the test cannot go
    // on with an intact file.
    text.replace(text.find(",29,"), 4, ",2x,");
    { std::ofstream(base + ".csv", std::ios::binary) << text; }
    // The stream above sits in braces of its own so that it is flushed and closed before the file
    // is read again. The expected text is then taken from the table reader itself, which ties the
    // two ways of reading together without fixing the wording here.
    std::string want;
    try {
        io::read_data(base, "csv");
    } catch (const std::exception& e) {
        want = e.what();
    }
    // An empty text would mean that the spoiled cell was accepted, and the comparison with the log
    // below would then say nothing.
    ASSERT_FALSE(want.empty());
    records.clear();
    // Debug is left out, so this call takes the row-by-row way, which must stop at the same cell
    // with the same words, draw no figure and log the file's path in front of the reason.
    station_value_map_plot_from_file({.data_file_base = base, .data_format = "csv", .region = "EU",
                                      .obs_type = "ebas", .time_avg = "avg", .region_bounds = {35, 72, -25, 45},
                                      .plot_file_base = base, .save_plot_formats = {"png"}, .plot_title = "",
                                      .start_date = {}, .end_date = {}, .variable = "O3"});
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(logged(log::Level::error, "No station value map: cannot read " + base + ".csv: " + want));
}

}  // namespace
}  // namespace zem::map_plots


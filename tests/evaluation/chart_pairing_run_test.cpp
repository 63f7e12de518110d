// Whole runs whose charts compare like with like: the regional mean of an
// experiment that covers part of the stations beside the observations it is
// paired with; difference sections and burdens of two experiments taken
// level by level, whatever order each stores its levels in, and refused
// for experiments on other levels; the Taylor and scatter steps over the polar
// regions and a region across the date line, keeping the stations the
// tables keep. Every expected figure is worked out here from the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/plot/record.hpp"
#include "zem/support/style.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;
using zem::plot::ArtistRecord;
using zem::plot::FigureRecord;
using zem_test::logged_number;

namespace {

constexpr int kDays = 3;

struct Station {
    std::string id;
    double lat, lon;  // lon in -180..180
};

// An ebas network's file of `stations` over kDays days: each station's
// value `ppb(k, day)` at 00:00 and at 12:00 of each day (NaN: none).
void write_obs(const fs::path& file, const std::vector<Station>& stations,
               const std::function<double(std::size_t k, int day)>& ppb) {
    Dataset ds;
    std::vector<double> hours;
    for (int d = 0; d < kDays; ++d) hours.insert(hours.end(), {24.0 * d, 24.0 * d + 12});
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01"}}));
    std::vector<double> lats, lons, values;
    std::vector<zem::OptString> ids;
    for (std::size_t k = 0; k < stations.size(); ++k) {
        lats.push_back(stations[k].lat);
        lons.push_back(stations[k].lon);
        // An empty id: a station the file gives no id.
        ids.emplace_back(stations[k].id.empty() ? zem::OptString() : zem::OptString(stations[k].id));
        for (std::size_t t = 0; t < hours.size(); ++t) values.push_back(ppb(k, static_cast<int>(t / 2)));
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("ozone",
                    Variable({"station", "time"}, {stations.size(), hours.size()}, values, Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// A model field in ppb on this grid over kDays days, every 12 hours: on
// pressure levels (Pa, in the order given) when `plev_pa` is not empty;
// `ppb(day, level, lat, lon)` (level as given; 0 without levels).
void write_model(const fs::path& file, const std::vector<double>& lats, const std::vector<double>& lons,
                 const std::vector<double>& plev_pa,
                 const std::function<double(int day, double plev_pa, double lat, double lon)>& ppb) {
    Dataset ds;
    std::vector<double> hours;
    for (int d = 0; d < kDays; ++d) hours.insert(hours.end(), {24.0 * d, 24.0 * d + 12});
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    if (!plev_pa.empty())
        ds.set_coord("plev", Variable("plev", plev_pa, Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}));
    ds.set_coord("lat", Variable("lat", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", lons, Value{{"units", "degrees_east"}}));
    const std::vector<double> levels = plev_pa.empty() ? std::vector<double>{0.0} : plev_pa;
    std::vector<double> values;
    for (std::size_t t = 0; t < hours.size(); ++t)
        for (double p : levels)
            for (double la : lats)
                for (double lo : lons) values.push_back(ppb(static_cast<int>(t / 2), p, la, lo));
    if (plev_pa.empty()) {
        ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {hours.size(), lats.size(), lons.size()}, values,
                                        Value{{"units", "ppb"}}));
    } else {
        ds.set_data_var("go3", Variable({"time", "plev", "lat", "lon"},
                                        {hours.size(), plev_pa.size(), lats.size(), lons.size()}, values,
                                        Value{{"units", "ppb"}}));
    }
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// The station file of `stations`.
void write_stations(const fs::path& file, const std::vector<Station>& stations) {
    std::string text = "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n";
    for (const auto& s : stations) text += fmt::format("{0},{0},{1},{2},100\n", s.id, s.lat, s.lon);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

fs::path model_file(const fs::path& run, const std::string& exp) {
    return run / "mod" / exp / fmt::format("{}_20240101-20240103_go3.nc", exp);
}

// The configuration of a daily run of O3 (ppb) over 2024-01-01..03 under
// <run>/out, two experiments, with `keys` set on top.
Value run_config(const fs::path& run, const Value& keys) {
    Value config{{"experiments", "exp1,exp2"},
                 {"exp_labels", "Base,Regional"},
                 {"var_spec", "O3|go3|O3|ppb"},
                 {"obs_path", (run / "obs").string()},
                 {"obs_type", "ebas"},
                 {"obs_dataset_version", "latest"},
                 {"mod_path", (run / "mod").string()},
                 {"model", "ifs"},
                 {"start_date", "2024-01-01"},
                 {"end_date", "2024-01-03"},
                 {"time_average", "daily"},
                 {"show_station_timeseries_obs", false},
                 {"show_station_timeseries_com", false},
                 {"show_station_map", false},
                 {"show_stations", false},
                 {"save_matched_data", false},
                 {"save_data_format", "csv"},
                 {"processing_steps", ""},
                 {"dpi", 10}};
    for (const auto& [key, value] : keys.items()) config[key] = value;
    return config;
}

struct RunResult {
    zem_test::WholeRun run;
    std::vector<FigureRecord> closed;
};

RunResult run_zem_py(const fs::path& run, const Value& config) {
    const fs::path out = run / "out";
    Value c = config;
    c["output_base_name"] = (out / "run").string();
    zem_test::write_json(out / "run.json", c);
    RunResult r;
    static_cast<zem_test::ProgramRun&>(r.run) = zem_test::zem_py({(out / "run.json").string()}, r.closed);
    r.run.log = zem_test::read_file(out / "run.log");
    return r;
}

// The figure saved as a file whose name holds `part` and ends in `ending`.
const FigureRecord* figure_named(const RunResult& r, const std::string& part, const std::string& ending) {
    for (const auto& f : r.closed)
        for (const auto& file : f.files) {
            const std::string name = fs::path(file.path).filename().string();
            if (name.find(part) != std::string::npos && name.ends_with(ending)) return &f;
        }
    return nullptr;
}

const ArtistRecord* artist_labelled(const FigureRecord& f, const std::string& label) {
    for (const auto& a : f.axes.at(0).artists)
        if (a.label == label) return &a;
    return nullptr;
}

std::pair<double, double> y_range(const ArtistRecord& a) {
    return {a.props["y_range"][0].get<double>(), a.props["y_range"][1].get<double>()};
}

double std_pop(const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double sq = 0;
    for (double x : v) sq += (x - mean) * (x - mean);
    return std::sqrt(sq / static_cast<double>(v.size()));
}

}  // namespace

// Four stations; exp1 covers them all, exp2 (a regional grid) the two at
// 40 N only, each equal to the observations + 2 where it has values. The
// observation line is the mean of the four stations, 25 + day; exp1's line
// is drawn against it, at 27 + day, and exp2's (the mean of its two
// stations, 17 + day) beside the mean of the observations of those two
// stations, 15 + day, so that each line is read against the observations
// of the same stations.
TEST(ChartPairingRun, RegionalMeanDrawsEachExperimentBesideTheObservationsItIsPairedWith) {
    const fs::path run = zem_test::scratch_dir("chart_pairing_regional_mean");
    const std::vector<Station> stations = {{"A", 40, 0}, {"B", 40, 10}, {"C", 50, 0}, {"D", 50, 10}};
    const auto obs = [](std::size_t k, int day) { return 10.0 * static_cast<double>(k + 1) + day; };
    // the observation + 2 at a station's grid point, 0 elsewhere
    const auto model = [&](int day, double, double lat, double lon) {
        for (std::size_t k = 0; k < stations.size(); ++k)
            if (stations[k].lat == lat && stations[k].lon == lon) return obs(k, day) + 2;
        return 0.0;
    };
    write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", stations, obs);
    write_model(model_file(run, "exp1"), {40, 45, 50}, {0, 5, 10}, {}, model);
    // C and D (50 N) lie 8 degrees north of this grid of 2-degree steps
    write_model(model_file(run, "exp2"), {38, 40, 42}, {0, 5, 10}, {}, model);
    write_stations(run / "stations.csv", stations);
    const RunResult r = run_zem_py(run, run_config(run, {{"use_collocation", true},
                                                   {"station_file", (run / "stations.csv").string()},
                                                   {"show_station_timeseries_com", true},
                                                   {"plot_region", "EU"}}));
    ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.log;
    const FigureRecord* f = figure_named(r, "exp1_exp2", "_regional_mean_minmax.png");
    ASSERT_NE(f, nullptr) << r.run.log;
    struct Line {
        std::string label;
        double first;  // on day 0; day d is first + d
    };
    for (const Line& l : std::vector<Line>{{"Observation (mean)", 25},
                                           {"Base", 27},
                                           {"Regional", 17},
                                           {"Observation (paired with Regional)", 15}}) {
        SCOPED_TRACE(l.label);
        const ArtistRecord* a = artist_labelled(*f, l.label);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->props["n_valid"].get<int>(), kDays);
        const auto [lo, hi] = y_range(*a);
        EXPECT_NEAR(lo, l.first, 1e-4);
        EXPECT_NEAR(hi, l.first + kDays - 1, 1e-4);
    }
    // exp1 holds every observation: no line of its own observations
    EXPECT_EQ(artist_labelled(*f, "Observation (paired with Base)"), nullptr);
    EXPECT_EQ(zem_test::count_lines_with(r.run.log, "O3_exp2 is paired with 6 of the 12 observations, and is drawn "
                                                    "beside the mean of those it is paired with"),
              1u)
        << r.run.log;
    EXPECT_EQ(zem_test::count_lines_with(r.run.log, "O3_exp1 is paired with"), 0u);
}

// exp2 is exp1 + 2 ppb in every cell. On the same levels stored the other
// way round, the zonal and meridional differences are +2 in every cell and
// the burden difference the column of 2 ppb down to 1000 hPa, 2e-9 times
// the molar mass of ozone over that of air times 100000 Pa / g (3.38e-5 kg
// m-2); on other levels of the same number, or on three of exp1's four
// levels, none of the three differences is drawn and each says why (the
// burden difference was drawn from sums over other levels: -2.96e-5 kg
// m-2 for the three levels).
TEST(ChartPairingRun, DifferencesOverLevelsAreTakenLevelByLevel) {
    const fs::path dir = zem_test::scratch_dir("chart_pairing_difference_sections");
    const std::vector<double> lats = {40, 45, 50, 55}, lons = {0, 5, 10, 15};
    const std::vector<double> falling = {100000, 70000, 40000, 10000}, rising = {10000, 40000, 70000, 100000};
    // each cell its own value, so that cells paired wrongly differ by more than 2
    const auto field = [](int day, double p, double lat, double lon) { return p / 1000 + lat + lon / 10 + day; };
    struct Case {
        std::string name;
        std::vector<double> exp1, exp2;
        bool same_levels;
    };
    const std::vector<Case> cases = {{"falling_then_rising", falling, rising, true},
                                     {"rising_then_falling", rising, falling, true},
                                     {"other_levels", falling, {100000, 85000, 50000, 25000}, false},
                                     {"three_of_the_levels", falling, {100000, 70000, 40000}, false}};
    const double burden = 2e-9 * 47.9982 / zem::style::MOLAR_MASS_DRY_AIR * 100000 / 9.80665;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = dir / c.name;
        write_model(model_file(run, "exp1"), lats, lons, c.exp1, field);
        write_model(model_file(run, "exp2"), lats, lons, c.exp2,
                    [&](int day, double p, double lat, double lon) { return field(day, p, lat, lon) + 2; });
        const RunResult r = run_zem_py(run, run_config(run, {{"use_obs", false},
                                                       {"plot_region", "EU"},
                                                       {"processing_steps", "zonal,meridional,burden"},
                                                       {"enable_diff_plots", true},
                                                       {"diff_exp_name", "exp2"},
                                                       {"diff_ref_name", "exp1"}}));
        const FigureRecord* zonal = figure_named(r, "exp2_minus_exp1_zonal", ".png");
        const FigureRecord* meridional = figure_named(r, "exp2_minus_exp1", "_meridional_diff.png");
        const FigureRecord* column = figure_named(r, "exp2_minus_exp1", "_burden_diff.png");
        if (c.same_levels) {
            EXPECT_EQ(r.run.status, 0) << r.run.err << r.run.log;
            ASSERT_NE(zonal, nullptr) << r.run.log;
            ASSERT_NE(meridional, nullptr) << r.run.log;
            ASSERT_NE(column, nullptr) << r.run.log;
            // drawn scaled by a power of ten
            const ArtistRecord* filled = nullptr;
            for (const auto& a : column->axes.at(0).artists)
                if (a.kind == "contourf") filled = &a;
            ASSERT_NE(filled, nullptr);
            for (const double v : {filled->props["value_range"][0].get<double>(),
                                   filled->props["value_range"][1].get<double>()}) {
                const double power = std::log10(v / burden);
                EXPECT_NEAR(power, std::round(power), 1e-6) << v << " for " << burden;
            }
            // the zonal statistics table (and its log line): 4 levels x 4 latitudes
            const std::string stats = "Zonal statistics [exp2_minus_exp1]:";
            EXPECT_NEAR(logged_number(r.run.log, stats, "Min="), 2.0, 1e-9);
            EXPECT_NEAR(logged_number(r.run.log, stats, "Max="), 2.0, 1e-9);
            EXPECT_NEAR(logged_number(r.run.log, stats, "Mean="), 2.0, 1e-9);
            EXPECT_EQ(logged_number(r.run.log, stats, "N="), 16.0);
            const auto table = zem_test::files_matching(run / "out", "exp2_minus_exp1_zonal_stats", ".csv");
            ASSERT_EQ(table.size(), 1u);
            const auto cols = zem_test::columns_of(table.front());
            EXPECT_NEAR(std::stod(cols.at("Min").at(0)), 2.0, 1e-9);
            EXPECT_NEAR(std::stod(cols.at("Max").at(0)), 2.0, 1e-9);
            for (const FigureRecord* f : {zonal, meridional}) {
                const ArtistRecord* filled = nullptr;
                for (const auto& a : f->axes.at(0).artists)
                    if (a.kind == "contourf") filled = &a;
                ASSERT_NE(filled, nullptr);
                EXPECT_NEAR(filled->props["value_range"][0].get<double>(), 2.0, 1e-6);
                EXPECT_NEAR(filled->props["value_range"][1].get<double>(), 2.0, 1e-6);
            }
        } else {
            EXPECT_EQ(r.run.status, 1) << r.run.err << r.run.log;
            EXPECT_EQ(zonal, nullptr);
            EXPECT_EQ(meridional, nullptr);
            EXPECT_EQ(column, nullptr);
            std::vector<std::string> exp2_hpa;
            for (const double p : c.exp2) exp2_hpa.push_back(fmt::format("{:g}", p / 100));
            const std::string why = "ValueError: the two experiments are on different levels [hPa]: exp2 on " +
                                    fmt::format("{}", fmt::join(exp2_hpa, ", ")) + ", exp1 on 1000, 700, 400, 100";
            for (const std::string kind : {"zonal difference map", "meridional difference map",
                                           "burden difference map"}) {
                EXPECT_EQ(zem_test::count_lines_with(r.run.log, "ERROR: Failed to plot the " + kind +
                                                                     " of experiment exp2: " + why),
                          1u)
                    << kind << "\n"
                    << r.run.log;
            }
            EXPECT_FALSE(zem_test::files_matching(run / "out", "exp2_minus_exp1_zonal_stats", ".csv").size());
        }
    }
}

// Three stations in each of the Arctic (66..90 N, every longitude), the
// Antarctic (90..60 S, every longitude) and the Pacific (60 S..60 N, 120 E
// across the date line to 70 W), and one in the Atlantic, each on a point
// of a global 10-degree grid, all in the station file. The Taylor step pairs
// the three days of the region's three stations, and the comparison scatter
// every grid cell of the region.
TEST(ChartPairingRun, TaylorAndScatterKeepTheStationsOfPolarAndDatelineRegions) {
    const fs::path dir = zem_test::scratch_dir("chart_pairing_regions");
    const std::vector<Station> stations = {
        {"ARC1", 70, -150}, {"ARC2", 80, 20},  {"ARC3", 70, 170},  {"ANT1", -70, -60}, {"ANT2", -80, 100},
        {"ANT3", -70, 170}, {"PAC1", 0, 150},  {"PAC2", 10, -170}, {"PAC3", -20, -130}, {"ATL1", 0, -50}};
    std::vector<double> lats, lons;
    for (int la = -90; la <= 90; la += 10) lats.push_back(la);
    for (int lo = 0; lo < 360; lo += 10) lons.push_back(lo);
    const auto obs = [](std::size_t k, int day) {
        return 20.0 + 3.0 * static_cast<double>(k) + ((day * 7 + static_cast<int>(k) * 3) % 5) * 2.0;
    };
    const auto model = [](int day, double, double lat, double lon) { return 30 + lat / 10 + lon / 100 + day; };
    struct Case {
        std::string region;
        std::string prefix;     // of its stations' ids
        std::size_t grid_cells; // of the grid inside the region
    };
    // 70, 80 and 90 N by 36 longitudes; 90, 80, 70 and 60 S by 36; 13
    // latitudes (60 S..60 N) by 18 longitudes (120..290)
    const std::vector<Case> cases = {{"ARC", "ARC", 3 * 36}, {"ANT", "ANT", 4 * 36}, {"PAC", "PAC", 13 * 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        const fs::path run = dir / c.region;
        write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", stations, obs);
        write_model(model_file(run, "exp1"), lats, lons, {}, model);
        write_model(model_file(run, "exp2"), lats, lons, {},
                    [&](int day, double p, double lat, double lon) { return model(day, p, lat, lon) * 1.5; });
        write_stations(run / "stations.csv", stations);
        const RunResult r = run_zem_py(run, run_config(run, {{"use_collocation", true},
                                                       {"station_file", (run / "stations.csv").string()},
                                                       {"plot_region", c.region},
                                                       {"show_station_timeseries_com", true},
                                                       {"processing_steps", "scatter,taylor"}}));
        EXPECT_EQ(r.run.status, 0) << r.run.err << r.run.log;
        // the region's stations, each with its three days
        std::vector<double> o, m1;
        for (std::size_t k = 0; k < stations.size(); ++k) {
            if (!stations[k].id.starts_with(c.prefix)) continue;
            const double lon = stations[k].lon < 0 ? stations[k].lon + 360 : stations[k].lon;
            for (int d = 0; d < kDays; ++d) {
                o.push_back(obs(k, d));
                m1.push_back(model(d, 0, stations[k].lat, lon));
            }
        }
        ASSERT_EQ(o.size(), 9u);
        EXPECT_EQ(zem_test::count_lines_with(r.run.log, "No observation data after region filtering"), 0u);
        const std::string taylor = "[exp1] Taylor statistics:";
        EXPECT_NEAR(logged_number(r.run.log, taylor, "STD_ref="), std_pop(o), 1e-4) << r.run.log;
        EXPECT_NEAR(logged_number(r.run.log, taylor, "STD_exp="), std_pop(m1), 1e-4);
        EXPECT_NE(figure_named(r, "", "_taylor_exp1_vs_exp2.png"), nullptr);
        // every grid cell of the region, in the comparison of the two fields
        EXPECT_EQ(zem_test::count_lines_with(r.run.log,
                                             fmt::format("Paired {} grid cells of exp1 with the reference exp2",
                                                         c.grid_cells)),
                  1u)
            << r.run.log;
    }
}

namespace {

// The distinct ids of column `id` in the rows of a CSV table whose cells of
// every column in `values` hold a number, and how many such rows there are.
std::pair<std::set<std::string>, std::size_t> stations_and_rows(const fs::path& file, const std::string& id,
                                                                const std::vector<std::string>& values) {
    const auto c = zem_test::columns_of(file);
    std::set<std::string> ids;
    std::size_t rows = 0;
    if (!c.contains(id)) {
        ADD_FAILURE() << file << " has no column " << id;
        return {ids, rows};
    }
    for (std::size_t i = 0; i < c.at(id).size(); ++i) {
        bool all = true;
        for (const auto& v : values) {
            const std::string& cell = c.at(v).at(i);
            all = all && !cell.empty() && cell != "nan";
        }
        if (!all) continue;
        ids.insert(c.at(id)[i]);
        ++rows;
    }
    return {ids, rows};
}

// The one file of `dir` whose name ends in `ending`.
fs::path file_ending(const fs::path& dir, const std::string& ending) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(ending)) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u) << "files ending in " << ending;
    return found.empty() ? dir / ("none" + ending) : found.front();
}

}  // namespace

// A station file of seven stations, three of them outside Europe (south of
// it, east of it, and west of it written as -30): a run over EU evaluates the
// four inside it, three days each, in every step, table and chart: the
// station series, the collocated file, the statistics table, the matched
// records, the pair tables, the bias table, the scatter and Taylor charts,
// the maps and the regional mean (the mean of the four stations alone,
// 250 + day). Each value says its station and day: 100 * (station + 1) +
// day, the model that + 2 at the station's grid point.
TEST(ChartPairingRun, EveryStepEvaluatesTheStationsInsideTheRegionAlone) {
    const fs::path run = zem_test::scratch_dir("chart_pairing_region_stations");
    const std::vector<Station> stations = {{"A", 40, 0},  {"B", 40, 10}, {"C", 50, 0},  {"D", 50, 10},
                                           {"X", 20, 0},  {"Y", 40, 60}, {"Z", 40, -30}};
    const auto obs = [](std::size_t k, int day) { return 100.0 * static_cast<double>(k + 1) + day; };
    const auto model = [&](int day, double, double lat, double lon) {
        for (std::size_t k = 0; k < stations.size(); ++k) {
            const double slon = stations[k].lon < 0 ? stations[k].lon + 360 : stations[k].lon;
            if (stations[k].lat == lat && slon == lon) return obs(k, day) + 2;
        }
        return 0.0;
    };
    std::vector<double> lons;
    for (int lo = 0; lo < 360; lo += 10) lons.push_back(lo);
    write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", stations, obs);
    write_model(model_file(run, "exp1"), {20, 30, 40, 50}, lons, {}, model);
    write_model(model_file(run, "exp2"), {20, 30, 40, 50}, lons, {},
                [&](int day, double p, double lat, double lon) { return model(day, p, lat, lon) - 4; });
    write_stations(run / "stations.csv", stations);
    const RunResult r = run_zem_py(run, run_config(run, {{"use_collocation", true},
                                                   {"station_file", (run / "stations.csv").string()},
                                                   {"plot_region", "EU"},
                                                   {"show_station_timeseries_com", true},
                                                   {"show_station_map", true},
                                                   {"save_matched_data", true},
                                                   {"processing_steps", "scatter,taylor,bias_map,collocation_map"}}));
    ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.log;
    const fs::path out = run / "out";
    const std::set<std::string> inside = {"A", "B", "C", "D"};
    const std::size_t pairs = inside.size() * kDays;

    struct TableCase {
        std::string ending;
        std::string id;
        std::vector<std::string> values;  // every one a number in a row counted
        std::size_t rows;
    };
    const std::vector<TableCase> tables = {
        {"run_ebas_EU.csv", "site_id", {"lat"}, inside.size()},
        {"run_ebas_EU_O3_20240101-20240103_daily.csv", "site_id", {"O3"}, pairs},
        {"run_ifs_EU_O3_20240101-20240103_daily_mod_exp1.csv", "site_id", {"O3"}, pairs},
        {"_daily_ebas_exp1_exp2.csv", "site_id", {"O3_obs", "O3_exp1", "O3_exp2"}, pairs},
        {"run_EU_O3_daily_matched_obs.csv", "station_id", {"O3"}, pairs},
        {"run_EU_O3_daily_matched_exp1.csv", "station_id", {"O3"}, pairs},
        {"run_EU_O3_daily_obs_mod_exp1.csv", "station_id", {"O3_obs", "O3_mod"}, pairs},
        {"_bias_exp1.csv", "site_id", {"bias"}, inside.size()},
    };
    for (const TableCase& t : tables) {
        SCOPED_TRACE(t.ending);
        const auto [ids, rows] = stations_and_rows(file_ending(out, t.ending), t.id, t.values);
        EXPECT_EQ(ids, inside);
        EXPECT_EQ(rows, t.rows);
    }
    // the statistics table: each experiment's pairs
    const auto stats = zem_test::columns_of(file_ending(out, "_stats.csv"));
    ASSERT_TRUE(stats.contains("Count"));
    for (const auto& count : stats.at("Count")) EXPECT_EQ(std::stod(count), static_cast<double>(pairs));
    // the Taylor and scatter charts
    for (const char* exp : {"exp1", "exp2"})
        EXPECT_EQ(logged_number(r.run.log, fmt::format("[{}] Taylor statistics:", exp), "N="), pairs) << r.run.log;
    // the charts: per station (the maps: station locations, values,
    // collocation and bias maps), per pair (the collocation scatter), and
    // the regional mean, its station range from A's values to D's
    std::vector<double> o;
    for (std::size_t k = 0; k < inside.size(); ++k)
        for (int d = 0; d < kDays; ++d) o.push_back(obs(k, d));
    struct ChartCase {
        std::string ending;
        std::size_t points;  // of each scatter artist
    };
    const std::vector<ChartCase> charts = {{"_station_locations.png", inside.size()},
                                           {"_station_values.png", inside.size()},
                                           {"_surface_collocation.png", inside.size()},
                                           {"20240101-20240103_bias.png", inside.size()},
                                           {"_collocation_scatter_exp1.png", pairs},
                                           {"_collocation_scatter_exp2.png", pairs}};
    std::map<std::string, std::size_t> drawn;
    for (const FigureRecord& f : r.closed) {
        for (const auto& file : f.files) {
            const std::string name = fs::path(file.path).filename().string();
            for (const ChartCase& c : charts) {
                if (!name.ends_with(c.ending)) continue;
                SCOPED_TRACE(name);
                ++drawn[c.ending];
                for (const auto& ax : f.axes) {
                    for (const auto& a : ax.artists) {
                        if (a.kind == "scatter") {
                            EXPECT_EQ(a.props["n"].get<std::size_t>(), c.points);
                        }
                    }
                }
            }
        }
    }
    for (const ChartCase& c : charts) EXPECT_GT(drawn[c.ending], 0u) << c.ending;
    const FigureRecord* taylor = figure_named(r, "", "_taylor_exp1_vs_exp2.png");
    ASSERT_NE(taylor, nullptr);
    const ArtistRecord* reference = artist_labelled(*taylor, "OBS (Reference)");
    ASSERT_NE(reference, nullptr);
    EXPECT_NEAR(y_range(*reference).first, std_pop(o), 1e-6);
    const FigureRecord* mean = figure_named(r, "", "_regional_mean_minmax.png");
    ASSERT_NE(mean, nullptr);
    const ArtistRecord* line = artist_labelled(*mean, "Observation (mean)");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(y_range(*line), std::make_pair(250.0, 252.0));
    const ArtistRecord* range = artist_labelled(*mean, "Station range");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->props["y2_range"][1].get<double>(), obs(3, kDays - 1));
    // the warning that names the stations left out
    EXPECT_EQ(zem_test::count_lines_with(r.run.log, "3 of its 7 stations lie outside the region EU and are not "
                                                    "evaluated: X, Y, Z"),
              1u)
        << r.run.log;
}

// Regions across the date line and in Europe, with and without a station
// file: every step keeps the same stations, those the region test takes,
// whichever way a longitude is written (-170 or 190, -25 or 335) and with
// stations on each edge of the region inside it. Each value says its
// station and day: 100 * (station + 1) + day, the model that + 2 at the
// station's grid point.
TEST(ChartPairingRun, EveryStepKeepsTheRegionsStationsWhateverTheirLongitudesAndEdges) {
    struct Case {
        std::string name;
        std::string region;
        bool station_file;
        std::vector<Station> stations;
        std::set<std::string> inside;
    };
    const std::vector<Station> pac = {{"W170", 10, -170}, {"E190", 20, 190}, {"N60", 60, 150},  {"S60", -60, 160},
                                      {"L120", 0, 120},   {"R290", 30, 290}, {"RM70", 40, -70}, {"O100", 0, 100},
                                      {"OM60", 10, -60},  {"O300", 20, 300}, {"N70", 70, 150}};
    const std::set<std::string> pac_in = {"W170", "E190", "N60", "S60", "L120", "R290", "RM70"};
    const std::vector<Station> eu = {{"A", 40, 0},      {"L335", 40, 335}, {"M25", 50, -25}, {"R45", 50, 45},
                                     {"S35", 35, 10},   {"N72", 72, 10},   {"I350", 60, 350}, {"O320", 40, 320},
                                     {"O50", 50, 50},   {"N80", 80, 10}};
    const std::set<std::string> eu_in = {"A", "L335", "M25", "R45", "S35", "N72", "I350"};
    const std::vector<Case> cases = {{"pac_file", "PAC", true, pac, pac_in},
                                     {"pac_data", "PAC", false, pac, pac_in},
                                     {"eu_file", "EU", true, eu, eu_in},
                                     {"eu_data", "EU", false, eu, eu_in}};
    std::vector<double> lats, lons;
    for (int la = -80; la <= 80; la += 5) lats.push_back(la);
    for (int lo = 0; lo < 360; lo += 5) lons.push_back(lo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = zem_test::scratch_dir("chart_pairing_edges_" + c.name);
        const auto& stations = c.stations;
        const auto obs = [](std::size_t k, int day) { return 100.0 * static_cast<double>(k + 1) + day; };
        const auto model = [&](int day, double, double lat, double lon) {
            for (std::size_t k = 0; k < stations.size(); ++k) {
                const double slon = stations[k].lon < 0 ? stations[k].lon + 360 : stations[k].lon;
                if (stations[k].lat == lat && slon == lon) return obs(k, day) + 2;
            }
            return 0.0;
        };
        write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", stations, obs);
        write_model(model_file(run, "exp1"), lats, lons, {}, model);
        write_model(model_file(run, "exp2"), lats, lons, {},
                    [&](int day, double p, double lat, double lon) { return model(day, p, lat, lon) - 4; });
        Value keys{{"use_collocation", c.station_file},
                   {"plot_region", c.region},
                   {"show_station_timeseries_com", true},
                   {"show_station_map", true},
                   {"save_matched_data", true},
                   {"processing_steps", "scatter,taylor,bias_map,collocation_map"}};
        if (c.station_file) {
            write_stations(run / "stations.csv", stations);
            keys["station_file"] = (run / "stations.csv").string();
        }
        const RunResult r = run_zem_py(run, run_config(run, keys));
        ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.log;
        const fs::path out = run / "out";
        const std::size_t pairs = c.inside.size() * kDays;
        struct TableCase {
            std::string ending;
            std::string id;
            std::vector<std::string> values;
            std::size_t rows;
        };
        const std::string R = c.region;
        // without a station file the model's series are its grid points:
        // the observations' tables and the matched records alone
        std::vector<TableCase> tables = {
            {"run_ebas_" + R + ".csv", "site_id", {"lat"}, c.inside.size()},
            {"run_ebas_" + R + "_O3_20240101-20240103_daily.csv", "site_id", {"O3"}, pairs},
            {"run_" + R + "_O3_daily_matched_obs.csv", "station_id", {"O3"}, pairs},
            {"run_" + R + "_O3_daily_matched_exp1.csv", "station_id", {"O3"}, pairs},
            {"run_" + R + "_O3_daily_obs_mod_exp1.csv", "station_id", {"O3_obs", "O3_mod"}, pairs},
        };
        if (c.station_file) {
            tables.push_back({"run_ifs_" + R + "_O3_20240101-20240103_daily_mod_exp1.csv", "site_id", {"O3"}, pairs});
            tables.push_back({"_daily_ebas_exp1_exp2.csv", "site_id", {"O3_obs", "O3_exp1", "O3_exp2"}, pairs});
            tables.push_back({"_bias_exp1.csv", "site_id", {"bias"}, c.inside.size()});
        }
        for (const TableCase& t : tables) {
            SCOPED_TRACE(t.ending);
            const auto [ids, rows] = stations_and_rows(file_ending(out, t.ending), t.id, t.values);
            EXPECT_EQ(ids, c.inside);
            EXPECT_EQ(rows, t.rows);
        }
        if (!c.station_file) {
            const FigureRecord* f = figure_named(r, "run_ebas_", "_station_locations.png");
            ASSERT_NE(f, nullptr);
            for (const auto& ax : f->axes) {
                for (const auto& a : ax.artists) {
                    if (a.kind == "scatter") {
                        EXPECT_EQ(a.props["n"].get<std::size_t>(), c.inside.size());
                    }
                }
            }
            continue;
        }
        const auto stats = zem_test::columns_of(file_ending(out, "_stats.csv"));
        ASSERT_TRUE(stats.contains("Count"));
        for (const auto& count : stats.at("Count")) EXPECT_EQ(std::stod(count), static_cast<double>(pairs));
        for (const char* exp : {"exp1", "exp2"})
            EXPECT_EQ(logged_number(r.run.log, fmt::format("[{}] Taylor statistics:", exp), "N="), pairs) << r.run.log;
        std::vector<double> o;
        for (std::size_t k = 0; k < stations.size(); ++k)
            if (c.inside.contains(stations[k].id))
                for (int d = 0; d < kDays; ++d) o.push_back(obs(k, d));
        const std::vector<std::pair<std::string, std::size_t>> charts = {
            {"_station_locations.png", c.inside.size()},     {"_station_values.png", c.inside.size()},
            {"_surface_collocation.png", c.inside.size()},   {"20240101-20240103_bias.png", c.inside.size()},
            {"_collocation_scatter_exp1.png", pairs},        {"_collocation_scatter_exp2.png", pairs}};
        std::map<std::string, std::size_t> drawn;
        for (const FigureRecord& f : r.closed)
            for (const auto& file : f.files) {
                const std::string name = fs::path(file.path).filename().string();
                for (const auto& [ending, points] : charts) {
                    if (!name.ends_with(ending)) continue;
                    SCOPED_TRACE(name);
                    ++drawn[ending];
                    for (const auto& ax : f.axes) {
                        for (const auto& a : ax.artists) {
                            if (a.kind == "scatter") {
                                EXPECT_EQ(a.props["n"].get<std::size_t>(), points);
                            }
                        }
                    }
                }
            }
        for (const auto& [ending, points] : charts) EXPECT_GT(drawn[ending], 0u) << ending;
        const FigureRecord* taylor = figure_named(r, "", "_taylor_exp1_vs_exp2.png");
        ASSERT_NE(taylor, nullptr);
        const ArtistRecord* reference = artist_labelled(*taylor, "OBS (Reference)");
        ASSERT_NE(reference, nullptr);
        EXPECT_NEAR(y_range(*reference).first, std_pop(o), 1e-6);
        const FigureRecord* mean = figure_named(r, "", "_regional_mean_minmax.png");
        ASSERT_NE(mean, nullptr);
        const ArtistRecord* line = artist_labelled(*mean, "Observation (mean)");
        ASSERT_NE(line, nullptr);
        double first = 0;
        for (std::size_t k = 0; k < stations.size(); ++k)
            if (c.inside.contains(stations[k].id)) first += obs(k, 0);
        first /= static_cast<double>(c.inside.size());
        EXPECT_NEAR(y_range(*line).first, first, 1e-6);
        EXPECT_NEAR(y_range(*line).second, first + kDays - 1, 1e-6);
    }
}

// Each value is read where its station stood and counted once, in every
// table and chart: A at 40 N 0 E in every file; M at 30 N 10 E on the
// first day (outside EU: its 200 counts nowhere, though its file holds A),
// its second day in a file without an id at 50 N 10 E (201) before M's
// file of the third day places it there (202); a station without an id of
// its own at 40 N 20 E (301, the second day). The station file lists A, M
// at 50 N 10 E and the station without an id (the collocation needs one;
// StationsWithoutIdsRun reads the series of such archives without one).
// Each value says its station and day: 100 * (station + 1) + day, the
// model that + 2 at the station's grid point.
TEST(ChartPairingRun, EveryTableHoldsEachStationsOwnValuesWhereverItsFilesPlaceIt) {
    const std::vector<Station> listed = {{"A", 40, 0}, {"M", 50, 10}, {"", 40, 20}};
    const auto value = [](std::size_t k, int day) { return 100.0 * static_cast<double>(k + 1) + day; };
    const auto model = [&](int day, double, double lat, double lon) {
        for (std::size_t k = 0; k < listed.size(); ++k) {
            if (listed[k].lat == lat && listed[k].lon == lon) return value(k, day) + 2;
        }
        return 0.0;
    };
    // place -> day -> observed value
    const std::map<std::string, std::map<int, double>> observed = {
        {"40,0", {{0, 100}, {1, 101}, {2, 102}}}, {"50,10", {{1, 201}, {2, 202}}}, {"40,20", {{1, 301}}}};
    std::size_t pairs = 0;
    for (const auto& [place, days] : observed) pairs += days.size();
    std::vector<double> lons;
    for (int lo = 0; lo < 360; lo += 10) lons.push_back(lo);
    {
        const fs::path run = zem_test::scratch_dir("chart_pairing_own_values");
        const fs::path obs = run / "obs" / "ebas" / "latest" / "2024";
        write_obs(obs / "ebas_ozone_20240101.nc", {{"A", 40, 0}, {"M", 30, 10}},
                  [&](std::size_t k, int d) { return d == 0 ? value(k, d) : NAN; });
        write_obs(obs / "ebas_ozone_20240102.nc", {{"A", 40, 0}, {"", 50, 10}, {"", 40, 20}},
                  [&](std::size_t k, int d) { return d == 1 ? value(k, d) : NAN; });
        write_obs(obs / "ebas_ozone_20240103.nc", {{"A", 40, 0}, {"M", 50, 10}},
                  [&](std::size_t k, int d) { return d == 2 ? value(k, d) : NAN; });
        write_model(model_file(run, "exp1"), {20, 30, 40, 50}, lons, {}, model);
        write_model(model_file(run, "exp2"), {20, 30, 40, 50}, lons, {}, model);
        Value keys{{"use_collocation", true},
                   {"plot_region", "EU"},
                   {"show_station_timeseries_com", true},
                   {"save_matched_data", true},
                   {"processing_steps", "scatter,taylor,bias_map"}};
        write_stations(run / "stations.csv", listed);
        keys["station_file"] = (run / "stations.csv").string();
        const RunResult r = run_zem_py(run, run_config(run, keys));
        ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.log;
        const fs::path out = run / "out";
        // A table's values, by place and day: every row whose cell is a number.
        const auto values_of = [&](const std::string& ending, const std::string& lat, const std::string& lon,
                                   const std::string& column, double plus) {
            std::map<std::string, std::map<int, double>> got;
            const auto c = zem_test::columns_of(file_ending(out, ending));
            for (const std::string& name : {lat, lon, std::string("time"), column}) {
                if (!c.contains(name)) {
                    ADD_FAILURE() << ending << " has no column " << name;
                    return got;
                }
            }
            for (std::size_t i = 0; i < c.at(column).size(); ++i) {
                const std::string& cell = c.at(column)[i];
                if (cell.empty() || cell == "nan") continue;
                const std::string place = fmt::format("{},{}", std::stod(c.at(lat)[i]), std::stod(c.at(lon)[i]));
                const int day = std::stoi(c.at("time")[i].substr(8, 2)) - 1;
                EXPECT_FALSE(got[place].contains(day)) << ending << ": " << place << " day " << day << " twice";
                got[place][day] = std::stod(cell) - plus;
            }
            return got;
        };
        struct TableCase {
            std::string ending, lat, lon, column;
            double plus;  // what the column adds to the observed value
        };
        const std::vector<TableCase> tables = {
            {"run_ebas_EU_O3_20240101-20240103_daily.csv", "lat", "lon", "O3", 0},
            {"_daily_ebas_exp1_exp2.csv", "lat", "lon", "O3_obs", 0},
            {"run_EU_O3_daily_matched_obs.csv", "lat", "lon", "O3", 0},
            {"run_EU_O3_daily_obs_mod_exp1.csv", "lat_obs", "lon_obs", "O3_obs", 0},
        };
        for (const TableCase& t : tables) {
            SCOPED_TRACE(t.ending + " " + t.column);
            EXPECT_EQ(values_of(t.ending, t.lat, t.lon, t.column, t.plus), observed);
        }
        // the model at the stations' places, every day
        std::map<std::string, std::map<int, double>> modelled;
        for (std::size_t k = 0; k < listed.size(); ++k)
            for (int d = 0; d < kDays; ++d) modelled[fmt::format("{},{}", listed[k].lat, listed[k].lon)][d] = value(k, d);
        EXPECT_EQ(values_of("_daily_ebas_exp1_exp2.csv", "lat", "lon", "O3_exp1", 2), modelled);
        EXPECT_EQ(values_of("run_EU_O3_daily_obs_mod_exp1.csv", "lat_obs", "lon_obs", "O3_mod", 2), modelled);
        // the bias table: +2 at each station over its pairs
        const auto bias = zem_test::columns_of(file_ending(out, "_bias_exp1.csv"));
        std::map<std::string, std::pair<double, double>> got_bias, want_bias;
        for (std::size_t i = 0; i < bias.at("bias").size(); ++i) {
            got_bias[fmt::format("{},{}", std::stod(bias.at("lat_obs")[i]), std::stod(bias.at("lon_obs")[i]))] = {
                std::stod(bias.at("bias")[i]), std::stod(bias.at("n_pairs")[i])};
        }
        for (const auto& [place, days] : observed) want_bias[place] = {2.0, static_cast<double>(days.size())};
        EXPECT_EQ(got_bias, want_bias);
        // the statistics table, the Taylor and scatter charts: the pairs alone
        const auto stats = zem_test::columns_of(file_ending(out, "_stats.csv"));
        ASSERT_TRUE(stats.contains("Count"));
        for (const auto& count : stats.at("Count")) EXPECT_EQ(std::stod(count), static_cast<double>(pairs));
        for (const char* exp : {"exp1", "exp2"})
            EXPECT_EQ(logged_number(r.run.log, fmt::format("[{}] Taylor statistics:", exp), "N="), pairs) << r.run.log;
        std::size_t scatters = 0;
        for (const FigureRecord& f : r.closed) {
            for (const auto& file : f.files) {
                if (!fs::path(file.path).filename().string().ends_with("_collocation_scatter_exp1.png")) continue;
                ++scatters;
                for (const auto& ax : f.axes) {
                    for (const auto& a : ax.artists) {
                        if (a.kind == "scatter") {
                            EXPECT_EQ(a.props["n"].get<std::size_t>(), pairs);
                        }
                    }
                }
            }
        }
        EXPECT_GT(scatters, 0u);
    }
}

// One global grid stored to 360 (exp1: longitudes 0, 30, ..., 360, the
// first meridian at both ends) and from -180 to 180 (exp2, 180 at both
// ends, +2 ppb at every point), on 1000, 700 and 400 hPa, every point
// p / 1000 + lat + (its longitude in 0..360) / 100 + day in ppb (p in
// Pa), so that a column read twice or another point shows: every table and
// chart holds each meridian once and each station's own cell. Stations
// on a grid point (ON, 0 N 0 E) and halfway between grid lines (HALF at
// 5 N 15 E, SEAM at 5 N 15 W, between 330 E and the seam, POLEWARD at
// 15 N 165 E) take the point north and east of them (10 N 30 E, 10 N 0 E,
// 20 N 180 E): 100, 110.3, 110 and 121.8 ppb + day at 1000 hPa.
TEST(ChartPairingRun, AGridStoredTo360IsOneGridInEveryTableAndChart) {
    const fs::path run = zem_test::scratch_dir("chart_pairing_grid_to_360");
    const std::vector<double> lats = {-20, -10, 0, 10, 20}, plev = {100000, 70000, 40000};
    std::vector<double> lons1, lons2;
    for (int lo = 0; lo <= 360; lo += 30) lons1.push_back(lo);
    for (int lo = -180; lo <= 180; lo += 30) lons2.push_back(lo);
    const auto field = [](int day, double p, double lat, double lon) {
        return p / 1000 + lat + std::fmod(lon + 360.0, 360.0) / 100 + day;
    };
    const std::vector<Station> stations = {{"ON", 0, 0}, {"HALF", 5, 15}, {"SEAM", 5, -15}, {"POLEWARD", 15, 165}};
    const std::map<std::string, double> cell = {{"ON", 100}, {"HALF", 110.3}, {"SEAM", 110}, {"POLEWARD", 121.8}};
    const std::map<std::string, double> observed = {{"ON", 30}, {"HALF", 40}, {"SEAM", 50}, {"POLEWARD", 60}};
    write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", stations,
              [](std::size_t k, int day) { return 30.0 + 10 * static_cast<double>(k) + day; });
    write_stations(run / "stations.csv", stations);
    write_model(model_file(run, "exp1"), lats, lons1, plev, field);
    write_model(model_file(run, "exp2"), lats, lons2, plev,
                [&](int day, double p, double lat, double lon) { return field(day, p, lat, lon) + 2; });
    const RunResult r = run_zem_py(
        run, run_config(run, {{"plot_region", "Globe"},
                              {"station_file", (run / "stations.csv").string()},
                              {"use_collocation", true},
                              {"save_matched_data", true},
                              {"show_station_timeseries_com", true},
                              {"show_station_map", true},
                              {"processing_steps",
                               "surface_map,collocation_map,scatter,taylor,bias_map,zonal,meridional,burden"},
                              {"enable_diff_plots", true},
                              {"diff_exp_name", "exp2"},
                              {"diff_ref_name", "exp1"}}));
    ASSERT_EQ(r.run.status, 0) << r.run.err << r.run.log;
    const fs::path out = run / "out";
    const std::string stem = "run_ifs_Globe_O3_20240101-20240103_daily";
    // Every station's own cell, each day, in every table.
    struct Table {
        std::string file, column;
        double plus;  // exp2's +2
    };
    const std::vector<Table> tables = {
        {stem + "_mod_exp1.csv", "O3", 0},
        {stem + "_mod_exp2.csv", "O3", 2},
        {"run_ifs_ebas_Globe_O3_20240101-20240103_daily_ebas_exp1_exp2.csv", "O3_exp1", 0},
        {"run_ifs_ebas_Globe_O3_20240101-20240103_daily_ebas_exp1_exp2.csv", "O3_exp2", 2},
        {"run_Globe_O3_daily_matched_exp1.csv", "O3", 0},
        {"run_Globe_O3_daily_matched_exp2.csv", "O3", 2},
        {"run_Globe_O3_daily_obs_mod_exp1.csv", "O3_mod", 0},
        {"run_Globe_O3_daily_obs_mod_exp2.csv", "O3_mod", 2}};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.file + " " + t.column);
        const auto cols = zem_test::columns_of(out / t.file);
        const auto& ids = cols.at(zem_test::id_column(cols));
        ASSERT_EQ(ids.size(), stations.size() * kDays);
        std::map<std::string, std::vector<double>> values;
        for (std::size_t i = 0; i < ids.size(); ++i) values[ids[i]].push_back(std::stod(cols.at(t.column)[i]));
        for (const auto& [id, v] : values) {
            std::vector<double> sorted = v;
            std::sort(sorted.begin(), sorted.end());
            for (int day = 0; day < kDays; ++day) EXPECT_NEAR(sorted[day], cell.at(id) + t.plus + day, 1e-9) << id;
        }
    }
    // The bias tables: the model's cell less the observation, each day alike.
    for (const auto& [exp, plus] : std::vector<std::pair<std::string, double>>{{"exp1", 0}, {"exp2", 2}}) {
        const auto cols = zem_test::columns_of(out / ("run_Globe_O3_daily_bias_" + exp + ".csv"));
        ASSERT_EQ(cols.at("site_id").size(), stations.size()) << exp;
        for (std::size_t i = 0; i < stations.size(); ++i) {
            const std::string& id = cols.at("site_id")[i];
            EXPECT_NEAR(std::stod(cols.at("bias")[i]), cell.at(id) + plus - observed.at(id), 1e-9) << exp << " " << id;
        }
    }
    // The statistics: 12 pairs, the model's mean the cells' mean + 1 (days 0..2).
    const double cells_mean = (100 + 110.3 + 110 + 121.8) / 4 + 1;
    const auto stats = zem_test::columns_of(out / "run_ifs_ebas_Globe_O3_20240101-20240103_daily_ebas_exp1_exp2_stats.csv");
    ASSERT_EQ(stats.at("Experiment"), (std::vector<std::string>{"obs", "exp1", "exp2"}));
    for (std::size_t row : {1u, 2u}) {
        EXPECT_EQ(stats.at("Count")[row], "12");
        EXPECT_NEAR(std::stod(stats.at("Mean")[row]), cells_mean + 2.0 * static_cast<double>(row - 1), 1e-9);
        EXPECT_NEAR(std::stod(stats.at("MB")[row]), cells_mean + 2.0 * static_cast<double>(row - 1) - 46, 1e-9);
    }
    const auto contour = [&](const std::string& part, const std::string& ending) -> const ArtistRecord* {
        const FigureRecord* f = figure_named(r, part, ending);
        if (!f) return nullptr;
        for (const auto& a : f->axes.at(0).artists)
            if (a.kind == "contourf") return &a;
        return nullptr;
    };
    const auto value_range = [](const ArtistRecord* a) {
        return std::pair{a->props["value_range"][0].get<double>(), a->props["value_range"][1].get<double>()};
    };
    // The regional mean: the four cells' mean + day.
    const FigureRecord* regional = figure_named(r, "exp1_exp2", "_regional_mean_minmax.png");
    ASSERT_NE(regional, nullptr) << r.run.log;
    for (const auto& [label, first] : std::vector<std::pair<std::string, double>>{{"Base", cells_mean - 1},
                                                                                {"Regional", cells_mean + 1}}) {
        const ArtistRecord* a = artist_labelled(*regional, label);
        ASSERT_NE(a, nullptr) << label;
        EXPECT_NEAR(y_range(*a).first, first, 1e-9) << label;
        EXPECT_NEAR(y_range(*a).second, first + 2, 1e-9) << label;
    }
    // The station value map and the collocation scatter: ON's 100 + 1 and
    // POLEWARD's 121.8 + 1 on the map (the period's mean), 100 .. 123.8 in
    // the scatter.
    const FigureRecord* values = figure_named(r, "exp1_exp2", "_station_values.png");
    ASSERT_NE(values, nullptr);
    std::vector<std::pair<double, double>> panels;
    for (const auto& ax : values->axes)
        for (const auto& a : ax.artists)
            if (a.kind == "scatter")
                panels.emplace_back(a.props["value_range"][0].get<double>(), a.props["value_range"][1].get<double>());
    EXPECT_EQ(panels, (std::vector<std::pair<double, double>>{{31, 61}, {101, 122.8}, {103, 124.8}}));
    for (const auto& [exp, plus] : std::vector<std::pair<std::string, double>>{{"exp1", 0}, {"exp2", 2}}) {
        const FigureRecord* f = figure_named(r, "_surface_collocation_scatter_" + exp, ".png");
        ASSERT_NE(f, nullptr) << exp;
        const ArtistRecord& points = f->axes.at(0).artists.at(0);
        ASSERT_EQ(points.kind, "scatter");
        EXPECT_EQ(points.props["n"].get<int>(), 12) << exp;
        EXPECT_NEAR(points.props["y_range"][0].get<double>(), 100 + plus, 1e-9) << exp;
        EXPECT_NEAR(points.props["y_range"][1].get<double>(), 123.8 + plus, 1e-9) << exp;
    }
    // The Taylor points: the standard deviation of the 12 model values and
    // the angle of their correlation with the observations, by hand.
    const FigureRecord* taylor = figure_named(r, "_surface_collocation_taylor_exp1_vs_exp2", ".png");
    ASSERT_NE(taylor, nullptr);
    for (const char* label : {"Base", "Regional"}) {
        const ArtistRecord* a = artist_labelled(*taylor, label);
        ASSERT_NE(a, nullptr) << label;
        EXPECT_NEAR(a->props["y_range"][0].get<double>(), 7.76038282990386, 1e-9) << label;
        EXPECT_NEAR(a->props["x_range"][0].get<double>(), 0.3390704612036795, 1e-9) << label;
    }
    // The surface maps: 12 columns and the first drawn again east of the
    // last (the map all round), the mean of days 0..2 at 1000 hPa, 100 - 20
    // + 0 + 1 to 100 + 20 + 3.3 + 1; their difference 2 everywhere.
    for (const auto& [exp, plus] : std::vector<std::pair<std::string, double>>{{"exp1", 0}, {"exp2", 2}}) {
        const ArtistRecord* m = contour("run_" + exp + "_map", "_surface_collocation.png");
        ASSERT_NE(m, nullptr) << exp;
        EXPECT_EQ(m->props["shape"], Value::array({5, 13})) << exp;
        EXPECT_NEAR(value_range(m).first, 81 + plus, 1e-9) << exp;
        EXPECT_NEAR(value_range(m).second, 124.3 + plus, 1e-9) << exp;
    }
    for (const std::string ending : {"_surface_collocation_diff.png", "_meridional_diff.png"}) {
        const ArtistRecord* d = contour("exp2_minus_exp1", ending);
        ASSERT_NE(d, nullptr) << ending;
        EXPECT_NEAR(value_range(d).first, 2, 1e-9) << ending;
        EXPECT_NEAR(value_range(d).second, 2, 1e-9) << ending;
    }
    // The two experiments' scatter pairs each of the 5 x 12 points once.
    const FigureRecord* pairs = figure_named(r, "_surface_scatter_exp1_vs_exp2", ".png");
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(pairs->axes.at(0).artists.at(0).props["n"].get<int>(), 60);
    // The zonal sections: each latitude and level the mean of the 12
    // meridians (their longitudes' mean 165, 1.65 ppb), 3 x 5 of them:
    // exp1's mean 70 + 0 + 1.65 + 1 (a column counted twice: 13 meridians,
    // 1.523); their difference 2.
    const std::string zonal = "Zonal statistics [";
    EXPECT_NEAR(logged_number(r.run.log, zonal + "exp1]", "Mean="), 72.65, 1e-6);
    EXPECT_NEAR(logged_number(r.run.log, zonal + "exp1]", "Min="), 22.65, 1e-6);
    EXPECT_NEAR(logged_number(r.run.log, zonal + "exp2]", "Mean="), 74.65, 1e-6);
    EXPECT_EQ(logged_number(r.run.log, zonal + "exp1]", "N="), 15.0);
    EXPECT_NEAR(logged_number(r.run.log, zonal + "exp2_minus_exp1]", "Min="), 2, 1e-9);
    EXPECT_NEAR(logged_number(r.run.log, zonal + "exp2_minus_exp1]", "Max="), 2, 1e-9);
    // The meridional sections: each meridian the mean of the 5 latitudes
    // (0), 40 + 0 + 1 at 400 hPa to 100 + 3.3 + 1 at 1000 hPa.
    const ArtistRecord* meridional = contour("run_exp1_map", "_meridional.png");
    ASSERT_NE(meridional, nullptr);
    EXPECT_NEAR(value_range(meridional).first, 41, 1e-9);
    EXPECT_NEAR(value_range(meridional).second, 104.3, 1e-9);
    // The burden difference: 2 ppb of ozone over the column 0..1000 hPa,
    // drawn scaled by a power of ten.
    const double burden = 2e-9 * 47.9982 / zem::style::MOLAR_MASS_DRY_AIR * 100000 / 9.80665;
    const ArtistRecord* column = contour("exp2_minus_exp1", "_burden_diff.png");
    ASSERT_NE(column, nullptr);
    for (const double v : {value_range(column).first, value_range(column).second}) {
        const double power = std::log10(v / burden);
        EXPECT_NEAR(power, std::round(power), 1e-9) << v << " for " << burden;
    }
}

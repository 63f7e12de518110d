// Whole runs whose charts and tables must show what their names say: an
// experiment named as the observations, stations named like the run's own
// charts, experiments of different coverage on one Taylor diagram, a
// station far from the others under a fixed y range, station minima a
// log axis cannot show, and bases and experiments whose names differ only
// where one holds "_map" and the other "-map".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/plot/record.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;
using zem::plot::ArtistRecord;
using zem::plot::FigureRecord;
using zem_test::logged_number;

namespace {

constexpr int kStations = 7;
constexpr int kDays = 6;

// The stations of the archive's station file: id, latitude, longitude, altitude.
struct Station {
    std::string id, lat, lon, alt;
};

std::vector<Station> read_stations(const fs::path& archive) {
    std::vector<Station> out;
    std::istringstream in(zem_test::read_file(archive / "stations.csv"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string c; std::getline(row, c, ',');) cells.push_back(c);
        out.push_back({cells[0], cells[2], cells[3], cells[4]});
    }
    return out;
}

// The station file with these site names, in station order.
void name_stations(const fs::path& archive, const std::vector<std::string>& names) {
    const auto stations = read_stations(archive);
    std::string text = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
    for (std::size_t i = 0; i < stations.size(); ++i) {
        text += fmt::format("{},{},{},{},{}\n", stations[i].id, names.at(i), stations[i].lat, stations[i].lon,
                            stations[i].alt);
    }
    std::ofstream(archive / "stations.csv") << text;
}

// The CSV network's observations (ppb) replaced: `ppb(station, day)` every
// hour of the day.
void observe(const fs::path& archive, const std::function<double(int station, int day)>& ppb) {
    const auto stations = read_stations(archive);
    for (int d = 0; d < kDays; ++d) {
        std::string text = "SITE_ID,DATEON,LATITUDE,LONGITUDE,ELEVATION,OZONE\n";
        for (int s = 0; s < static_cast<int>(stations.size()); ++s) {
            for (int h = 0; h < 24; ++h) {
                text += fmt::format("{},01/{:02d}/2024 {:02d}:00:00,{},{},{},{:.3f}\n", stations[s].id, d + 1, h,
                                    stations[s].lat, stations[s].lon, stations[s].alt, ppb(s, d));
            }
        }
        std::ofstream(archive / "obs" / "castnet" / "latest" / "2024" / fmt::format("castnet_ozone_202401{:02d}.csv", d + 1))
            << text;
    }
}

// An experiment's model file keeping only its steps of the first `days` days.
void cover_days(const fs::path& archive, const std::string& exp, int days) {
    for (const auto& entry : fs::directory_iterator(archive / "mod" / exp)) {
        if (entry.path().extension() != ".nc") continue;
        const zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        const auto hours = ds["time"].to_doubles();
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < hours.size(); ++i) {
            if (hours[i] < days * 24.0) kept.push_back(i);
        }
        zem::write_netcdf(ds.isel("time", kept), entry.path().string());
    }
}

struct RunResult {
    zem_test::ProgramRun program;
    std::string log;
    std::vector<FigureRecord> closed;
    fs::path out;  // the output folder
};

// Every file that a figure of the run was saved to, by its name.
std::vector<std::string> saved_names(const RunResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.closed)
        for (const auto& file : f.files) out.push_back(fs::path(file.path).filename().string());
    return out;
}

// The figure saved as a file whose name ends in `ending`.
const FigureRecord* figure_ending(const RunResult& r, const std::string& ending) {
    for (const auto& f : r.closed)
        for (const auto& file : f.files)
            if (fs::path(file.path).filename().string().ends_with(ending)) return &f;
    return nullptr;
}

// The collocated table of the run.
zem::Table collocated(const RunResult& r) {
    for (const auto& e : fs::directory_iterator(r.out)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("_daily_castnet_exp1_exp2.csv")) return zem::io::read_data((r.out / e.path().stem()).string(), "csv").table;
    }
    ADD_FAILURE() << "no collocated file";
    return {};
}

// Population standard deviation.
double std_pop(const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double sq = 0;
    for (double x : v) sq += (x - mean) * (x - mean);
    return std::sqrt(sq / static_cast<double>(v.size()));
}

// The lowest and highest value a record's line or band spans.
std::pair<double, double> y_span(const ArtistRecord& a) {
    if (a.kind == "band") {
        return {std::min(a.props["y1_range"][0].get<double>(), a.props["y2_range"][0].get<double>()),
                std::max(a.props["y1_range"][1].get<double>(), a.props["y2_range"][1].get<double>())};
    }
    return {a.props["y_range"][0].get<double>(), a.props["y_range"][1].get<double>()};
}

const ArtistRecord* artist_labelled(const FigureRecord& f, const std::string& label) {
    for (const auto& a : f.axes.at(0).artists)
        if (a.label == label) return &a;
    return nullptr;
}

struct Case {
    const char* name;
    std::function<void(const fs::path& archive, Value& config)> prepare;
    std::function<void(const RunResult& r)> expect;
};

}  // namespace

TEST(ChartContentsRun, EachChartAndTableShowsWhatItsNameSays) {
    const fs::path dir = zem_test::scratch_dir("chart_contents_run");
    // Seven stations, about 40 ppb each (the models hold 20 to 60).
    const auto about_40 = [](int s, int d) { return 36.0 + s + 0.5 * d; };
    const auto refused = [](const std::string& name) {
        return [name](const RunResult& r) {
            EXPECT_EQ(r.program.status, 1);
            EXPECT_NE(r.program.err.find("Configuration key 'experiments' names '" + name +
                                         "', the name the run gives the observations"),
                      std::string::npos)
                << r.program.err;
            EXPECT_FALSE(fs::exists(r.out)) << "the run started";
        };
    };
    const std::vector<Case> cases = {
        // The observations' column, matched file and statistics row are named
        // "obs": an experiment of that name (in any case) is refused at once.
        {"experiment_obs", [](const fs::path&, Value& c) { c["experiments"] = "obs,exp2"; }, refused("obs")},
        {"experiment_OBS", [](const fs::path&, Value& c) { c["experiments"] = "exp1,OBS"; }, refused("OBS")},
        // Stations named like the charts of the collocated file's base (and
        // one named like another station's bias chart): every chart keeps its
        // name, and such a station's chart gets a name of its own.
        {"stations_named_like_charts",
         [&](const fs::path& a, Value& c) {
             name_stations(a, {"regional mean", "regional", "station locations", "station values", "Site 5",
                               "Site 5 bias", "stats plot Error Metrics"});
             observe(a, about_40);
             c["show_station_map"] = true;
             c["show_min_max"] = false;
         },
         [](const RunResult& r) {
             EXPECT_EQ(r.program.status, 0) << r.program.out;
             const std::vector<std::string> names = saved_names(r);
             const std::set<std::string> distinct(names.begin(), names.end());
             EXPECT_EQ(distinct.size(), names.size()) << "a file saved twice";
             std::set<std::string> com;  // the collocated file's charts, after its base
             const std::string base = "sample_ifs_castnet_EU_O3_20240101-20240106_daily_castnet_exp1_exp2_";
             for (const auto& n : names)
                 if (n.starts_with(base)) com.insert(n.substr(base.size()));
             const std::set<std::string> expected = {
                 // the base's own charts
                 "regional_mean.png", "regional_bias.png", "station_locations.png", "station_values.png",
                 "stats_plot_Correlation_Metrics.png", "stats_plot_Error_Metrics.png",
                 "stats_plot_Descriptive_Statistics.png",
                 // each station's time series and bias
                 "regional_mean_ZS0001.png", "regional_mean_bias.png",
                 "regional.png", "regional_ZS0002_bias.png",
                 "station_locations_ZS0003.png", "station_locations_bias.png",
                 "station_values_ZS0004.png", "station_values_bias.png",
                 "Site_5.png", "Site_5_ZS0005_bias.png",
                 "Site_5_bias.png", "Site_5_bias_bias.png",
                 "stats_plot_Error_Metrics_ZS0007.png", "stats_plot_Error_Metrics_bias.png"};
             EXPECT_EQ(com, expected);
             for (const auto& n : names) {
                 EXPECT_EQ(zem_test::count_lines_with(r.log, n), 1u) << n;
             }
         }},
        // exp2 covers the first three days only: each marker is measured
        // against the observations it is paired with, the reference at 1.
        {"taylor_of_different_coverage",
         [&](const fs::path& a, Value& c) {
             observe(a, [](int s, int d) { return 30.0 + 3 * s + ((d * 7 + s * 3) % 5) * 2.0; });
             cover_days(a, "exp2", 3);
             c["processing_steps"] = "taylor";
         },
         [](const RunResult& r) {
             EXPECT_EQ(r.program.status, 0) << r.program.out;
             EXPECT_EQ(zem_test::count_lines_with(
                           r.log, "Taylor diagram: the experiments are paired with different observations (pairs "
                                  "exp1: 42, exp2: 21)"),
                       1u)
                 << r.log;
             const zem::Table t = collocated(r);
             const auto obs = t["O3_obs"].to_doubles();
             const FigureRecord* taylor = figure_ending(r, "_surface_collocation_taylor_exp1_vs_exp2.png");
             ASSERT_NE(taylor, nullptr);
             for (const auto& [exp, label] : std::vector<std::pair<std::string, std::string>>{{"exp1", "Base"},
                                                                                               {"exp2", "Test"}}) {
                 SCOPED_TRACE(exp);
                 const auto mod = t["O3_" + exp].to_doubles();
                 std::vector<double> o, m;
                 for (std::size_t i = 0; i < obs.size(); ++i) {
                     if (std::isnan(obs[i]) || std::isnan(mod[i])) continue;
                     o.push_back(obs[i]);
                     m.push_back(mod[i]);
                 }
                 EXPECT_EQ(o.size(), exp == "exp1" ? 42u : 21u);
                 const std::string stats = "[" + exp + "] Taylor statistics:";
                 EXPECT_NEAR(logged_number(r.log, stats, "STD_ref="), std_pop(o), 1e-4);
                 EXPECT_NEAR(logged_number(r.log, stats, "STD_exp="), std_pop(m), 1e-4);
                 const ArtistRecord* marker = artist_labelled(*taylor, label);
                 ASSERT_NE(marker, nullptr);
                 EXPECT_NEAR(marker->props["y_range"][0].get<double>(), std_pop(m) / std_pop(o), 1e-9);
             }
             const ArtistRecord* reference = artist_labelled(*taylor, "OBS (Reference)");
             ASSERT_NE(reference, nullptr);
             EXPECT_DOUBLE_EQ(reference->props["y_range"][0].get<double>(), 1.0);
             EXPECT_NE(artist_labelled(*taylor, "OBS STD=1 (each experiment's own)"), nullptr);
             EXPECT_EQ(taylor->axes.at(0).y.label, "Normalised Standard Deviation");
         }},
        // One station observes 300 ppb: its bias (about -260) lies far
        // outside the regional bias and its band, and the fixed y range of
        // the station charts still holds every line and band drawn.
        {"fixed_range_with_a_far_station",
         [&](const fs::path& a, Value& c) {
             observe(a, [&](int s, int d) { return s == 6 ? 300.0 : about_40(s, d); });
             c["fix_y_axis"] = true;
         },
         [](const RunResult& r) {
             EXPECT_EQ(r.program.status, 0) << r.program.out;
             std::size_t charts = 0;
             for (const auto& f : r.closed) {
                 if (f.files.empty() || f.axes.empty()) continue;
                 const std::string name = fs::path(f.files[0].path).filename().string();
                 const bool bias = name.ends_with("_bias.png"), fixed = name.find("_yfixed") != std::string::npos;
                 if (!bias && !fixed) continue;
                 ++charts;
                 const auto [lo, hi] = f.axes[0].y.lim;
                 for (const auto& a : f.axes[0].artists) {
                     if (a.kind != "line" && a.kind != "band") continue;
                     if (a.props.contains("y_range") && a.props["y_range"].is_null()) continue;
                     const auto [a_lo, a_hi] = y_span(a);
                     EXPECT_LE(lo, a_lo) << name << ": " << a.label;
                     EXPECT_GE(hi, a_hi) << name << ": " << a.label;
                 }
             }
             // the regional and 7 station bias charts, the same of the time series
             EXPECT_EQ(charts, 16u);
             const FigureRecord* far = figure_ending(r, "_Sample_station_7_bias.png");
             ASSERT_NE(far, nullptr);
             const ArtistRecord* line = artist_labelled(*far, "Base");
             ASSERT_NE(line, nullptr);
             EXPECT_LT(line->props["y_range"][1].get<double>(), -200);
         }},
        // Station minima of 0 on days 2 and 4, then on every day: on the log
        // axis the station range runs to the axis bottom on those days.
        {"log_axis_minimum_0_some_days",
         [&](const fs::path& a, Value& c) {
             observe(a, [&](int s, int d) { return s == 0 && (d == 1 || d == 3) ? 0.0 : about_40(s, d); });
             c["use_log_scale"] = true;
         },
         [](const RunResult& r) {
             EXPECT_EQ(r.program.status, 0) << r.program.out;
             const FigureRecord* f = figure_ending(r, "_regional_mean_log_minmax.png");
             ASSERT_NE(f, nullptr);
             EXPECT_EQ(f->axes.at(0).y.scale, "log");
             const ArtistRecord* band = artist_labelled(*f, "Station range");
             ASSERT_NE(band, nullptr);
             EXPECT_EQ(band->props["n"].get<int>(), kDays);
             EXPECT_EQ(band->props["segments"].get<int>(), 1);
             EXPECT_DOUBLE_EQ(band->props["y1_range"][0].get<double>(), 0.0);
             EXPECT_EQ(band->props.value("off_log_axis", 0), 2);
             const ArtistRecord* mean = artist_labelled(*f, "Observation (mean)");
             ASSERT_NE(mean, nullptr);
             EXPECT_FALSE(mean->props.contains("off_log_axis"));
         }},
        {"log_axis_minimum_0_every_day",
         [&](const fs::path& a, Value& c) {
             observe(a, [&](int s, int d) { return s == 0 ? 0.0 : about_40(s, d); });
             c["use_log_scale"] = true;
         },
         [](const RunResult& r) {
             EXPECT_EQ(r.program.status, 0) << r.program.out;
             const FigureRecord* f = figure_ending(r, "_regional_mean_log_minmax.png");
             ASSERT_NE(f, nullptr);
             const ArtistRecord* band = artist_labelled(*f, "Station range");
             ASSERT_NE(band, nullptr);
             EXPECT_EQ(band->props["n"].get<int>(), kDays);
             EXPECT_DOUBLE_EQ(band->props["y1_range"][1].get<double>(), 0.0);
             EXPECT_EQ(band->props.value("off_log_axis", 0), kDays);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        auto size = zem::sample_archive::archive_size("tiny");
        size.stations = kStations;
        size.days = kDays;
        const std::string path = zem::sample_archive::write_sample_archive({.dir = archive.string(), .size = size});
        Value config = zem_test::read_json(path);
        config["obs_type"] = "castnet";
        config["processing_steps"] = "";
        config["save_matched_data"] = false;
        config["show_station_map"] = false;
        config["show_station_timeseries_obs"] = false;
        config["show_stations"] = true;
        c.prepare(archive, config);
        const fs::path config_path = dir / (std::string(c.name) + ".json");
        zem_test::write_json(config_path, config);
        RunResult r;
        r.program = zem_test::zem_py({config_path.string()}, r.closed);
        r.out = fs::path(config["output_base_name"].get<std::string>()).parent_path();
        const fs::path log = config["output_base_name"].get<std::string>() + ".log";
        if (fs::exists(log)) r.log = zem_test::read_file(log);
        c.expect(r);
    }
}

// Two bases of one output folder whose names differ only in "_" and "-"
// ("x_map", "x-map"), each a run of two experiments named so ("a_map",
// "a-map"): every chart of one run has a name of its own, none of the other
// run's, so each base keeps every chart of theirs and the closing list
// counts them all. The second base's charts are the first's, named after it.
TEST(ChartContentsRun, BasesAndExperimentsOfNamesAlikeKeepEveryChart) {
    const fs::path dir = zem_test::scratch_dir("chart_names_alike_run");
    const fs::path archive = dir / "archive";
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = kStations;
    size.days = kDays;
    const std::string path = zem::sample_archive::write_sample_archive({.dir = archive.string(), .size = size});
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"exp1", "a_map"},
                                                                                   {"exp2", "a-map"}}) {
        fs::create_directory(archive / "mod" / to);
        for (const auto& e : fs::directory_iterator(archive / "mod" / from))
            fs::rename(e.path(), archive / "mod" / to / (to + e.path().filename().string().substr(from.size())));
    }
    Value config = zem_test::read_json(path);
    config["obs_type"] = "castnet";
    config["experiments"] = "a_map,a-map";
    config["processing_steps"] = "collocation_map,zonal,burden,meridional,scatter,taylor,bias_map";
    config["enable_diff_plots"] = true;
    config["diff_exp_name"] = "a_map";
    config["diff_ref_name"] = "a-map";
    config["save_matched_data"] = false;
    config["show_station_map"] = false;
    config["show_station_timeseries_obs"] = false;
    config["show_stations"] = false;
    const fs::path out = dir / "out";
    // Each run: its saved files (as named) and their bytes.
    const auto run = [&](const std::string& base) {
        SCOPED_TRACE(base);
        config["output_base_name"] = (out / base).string();
        const fs::path config_path = dir / (base + ".json");
        zem_test::write_json(config_path, config);
        RunResult r;
        r.program = zem_test::zem_py({config_path.string()}, r.closed);
        EXPECT_EQ(r.program.status, 0) << r.program.out;
        std::map<std::string, std::string> files;
        for (const auto& name : saved_names(r)) {
            EXPECT_TRUE(name.starts_with(base + "_")) << name;
            EXPECT_TRUE(files.emplace(name, zem_test::read_file(out / name)).second) << "saved twice: " << name;
        }
        EXPECT_NE(r.program.out.find(fmt::format("Charts: {} image files", files.size())), std::string::npos)
            << r.program.out;
        return files;
    };
    const std::map<std::string, std::string> first = run("x_map");
    const std::map<std::string, std::string> second = run("x-map");
    // a zonal section of each experiment and its statistics, under each base
    for (const std::string base : {"x_map", "x-map"}) {
        for (const std::string exp : {"a_map", "a-map", "a_map_minus_a-map"}) {
            const std::string tail = "_O3_EU_daily_20240101-20240106";
            EXPECT_TRUE((base == "x_map" ? first : second).contains(base + "_" + exp + "_zonal" + tail + ".png"))
                << base << " " << exp;
            EXPECT_TRUE(fs::exists(out / (base + "_" + exp + "_zonal_stats" + tail + ".csv"))) << base << " " << exp;
        }
    }
    // the station maps, the regional mean and bias, three statistics
    // charts; the collocation, burden, zonal and meridional charts of each
    // experiment and of their difference; three scatter charts, the Taylor
    // diagram and two bias maps
    EXPECT_EQ(first.size(), 7u + 4 * 3 + 3 + 1 + 2);
    std::set<std::string> renamed;
    for (const auto& [name, bytes] : first) {
        renamed.insert("x-map" + name.substr(5));
        EXPECT_EQ(zem_test::read_file(out / name), bytes) << name << " was replaced";
    }
    std::set<std::string> second_names;
    for (const auto& [name, _] : second) second_names.insert(name);
    EXPECT_EQ(second_names, renamed);
}

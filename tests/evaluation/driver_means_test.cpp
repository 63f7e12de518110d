// What an evaluation run's charts read of the model fields: the time mean of
// every file of an experiment inside the run's period, on the levels its
// steps read; and the surface map of a run without model data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "figure_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::lines_with;
using zem_test::ProgramRun;
using zem_test::zem_py;

using zem_test::files_matching;
using zem_test::read_json;
using zem_test::write_json;

// The figures a run closed, and what it logged.
struct RecordedRun {
    std::vector<zem::plot::FigureRecord> closed;
    std::string log;
};

// zem-py on `config` with its outputs under `out` (named "sample..."), the
// configuration written to dir/run.json; the run ends with status 0.
RecordedRun recorded_run(const fs::path& dir, Value config, const fs::path& out) {
    config["output_base_name"] = (out / "sample").string();
    write_json(dir / "run.json", config);
    RecordedRun recorded;
    const ProgramRun r = zem_py({(dir / "run.json").string()}, recorded.closed);
    recorded.log = zem_test::read_file(out / "sample.log");
    EXPECT_EQ(r.status, 0) << recorded.log;
    return recorded;
}

// A sample archive of 6 stations and 35 days on 3 pressure levels (70000,
// 85000, 100000 Pa): each experiment has a January file (124 six-hourly
// steps) and a February one (16 steps; exp2's is GRIB).
std::string three_level_archive(const fs::path& dir) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 35;
    size.levels = 3;
    return zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
}

// The value a fixture file holds: per file a base, growing with the level
// and (by `per_lat`) the latitude row; the steps after `last` hold a value
// far off, which a mean over the period must leave out; one value of the
// January file is missing.
struct KnownField {
    double per_lat = 0;
    zem::Timestamp last;
    static constexpr double kPoison = 5e-6;
    float value(std::size_t file, std::size_t t, const zem::OptTime& time, std::size_t k, std::size_t j,
                std::size_t i) const {
        if (file == 0 && t == 3 && k == 0 && j == 1 && i == 2) return NAN;
        if (!time || *time > last) return static_cast<float>(kPoison);
        return static_cast<float>((file == 0 ? 40e-9 : 70e-9) + 10e-9 * static_cast<double>(k) +
                                  per_lat * static_cast<double>(j));
    }
};

// A field's values by plev value, each [lat][lon], with its latitudes and
// longitudes.
struct Layers {
    std::vector<double> lat, lon;
    std::map<double, std::vector<double>> by_level;
    // The value at these coordinates (longitudes compared on -180..180).
    double at(double lev, double la, double lo) const {
        auto wrap = [](double x) { return std::fmod(std::fmod(x + 180.0, 360.0) + 360.0, 360.0) - 180.0; };
        const auto j = std::find(lat.begin(), lat.end(), la) - lat.begin();
        std::size_t i = 0;
        while (i < lon.size() && std::fabs(wrap(lon[i]) - wrap(lo)) > 1e-9) ++i;
        EXPECT_LT(static_cast<std::size_t>(j), lat.size());
        EXPECT_LT(i, lon.size());
        return by_level.at(lev).at(static_cast<std::size_t>(j) * lon.size() + i);
    }
};

// Writes the known values into exp1's two files (time, plev, lat, lon) and
// returns the expected time mean over the period, summed here as float32
// values widened, step by step.
Layers write_known_field(const fs::path& archive, const KnownField& known) {
    Layers out;
    std::size_t nlat = 0, nlon = 0;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(archive / "mod" / "exp1")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files.size(), 2u);
    std::map<double, std::vector<double>> sum;
    std::map<double, std::vector<double>> count;
    for (std::size_t f = 0; f < files.size(); ++f) {
        zem::Dataset ds = zem::open_netcdf(files[f].string(), false);
        const auto times = zem::open_netcdf(files[f].string(), true)["time"].values<zem::OptTime>();
        zem::Variable& v = ds["go3"];
        EXPECT_EQ(v.dims(), (std::vector<std::string>{"time", "plev", "lat", "lon"}));
        const std::size_t nt = v.shape()[0], nl = v.shape()[1];
        nlat = v.shape()[2];
        nlon = v.shape()[3];
        const std::vector<double> plev = ds["plev"].to_doubles();
        out.lat = ds["lat"].to_doubles();
        out.lon = ds["lon"].to_doubles();
        std::vector<float> values(v.size());
        std::size_t at = 0;
        for (std::size_t t = 0; t < nt; ++t)
            for (std::size_t k = 0; k < nl; ++k) {
                auto& s = sum[plev[k]];
                auto& n = count[plev[k]];
                s.resize(nlat * nlon, 0.0);
                n.resize(nlat * nlon, 0.0);
                for (std::size_t j = 0; j < nlat; ++j)
                    for (std::size_t i = 0; i < nlon; ++i) {
                        const float x = known.value(f, t, times[t], k, j, i);
                        values[at++] = x;
                        if (std::isnan(x) || !times[t] || *times[t] > known.last) continue;
                        s[j * nlon + i] += static_cast<double>(x);
                        n[j * nlon + i] += 1;
                    }
            }
        v.set_data(std::move(values));
        zem::write_netcdf(ds, files[f].string());
    }
    for (auto& [lev, s] : sum)
        for (std::size_t c = 0; c < s.size(); ++c) s[c] /= count[lev][c];
    out.by_level = std::move(sum);
    return out;
}

// The field the processing steps were handed for `exp`, and its number of
// time steps.
Layers held_field(const zem::processing::DatasetsByExp* data, const std::string& exp, const std::string& variable,
                  std::size_t& times) {
    Layers out;
    const zem::Dataset& ds = data->at(exp).begin()->second;
    const zem::Variable& v = ds[variable];
    EXPECT_EQ(v.dims(), (std::vector<std::string>{"time", "plev", "lat", "lon"}));
    times = v.dim_size("time");
    out.lat = ds["lat"].to_doubles();
    out.lon = ds["lon"].to_doubles();
    const std::vector<double> plev = ds["plev"].to_doubles();
    const std::vector<double> values = v.to_doubles();
    const std::size_t layer = out.lat.size() * out.lon.size();
    for (std::size_t k = 0; k < plev.size(); ++k) {
        out.by_level[plev[k]].assign(values.begin() + static_cast<std::ptrdiff_t>(k * layer),
                                     values.begin() + static_cast<std::ptrdiff_t>((k + 1) * layer));
    }
    return out;
}

double relative(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

}  // namespace

// Every chart drawn from a model field (maps, sections and the zonal
// statistics, scatter and Taylor) reads the time mean over all of an
// experiment's files inside the run's period, not its first file: the
// field the steps are handed, the zonal statistics written, and the log's
// account of the mean, whether the steps read the surface only or every
// level, and whether the files are read one by one or all at once.
TEST(DriverRunMeans, ChartsFromModelFieldsReadTheTimeMeanOfEveryFile) {
    const fs::path dir = zem_test::scratch_dir("driver_time_means");
    struct Case {
        std::string name;
        std::string steps;
        double per_lat;
        bool at_once;
        std::vector<double> levels;  // the levels held
    };
    const std::vector<Case> cases = {
        {"surface", "collocation_map,scatter,taylor", 1e-10, false, {100000}},
        {"every_level", "zonal", 0, false, {70000, 85000, 100000}},
        {"at_once", "zonal", 0, true, {70000, 85000, 100000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        Value config = read_json(three_level_archive(archive));
        KnownField known{.per_lat = c.per_lat, .last = *zem::parse_timestamp("2024-02-02 23:59:59", "%Y-%m-%d %H:%M:%S")};
        const Layers expected = write_known_field(archive, known);
        const std::size_t nlat = expected.lat.size(), nlon = expected.lon.size();
        config["experiments"] = "exp1";
        config["exp_labels"] = "exp1";
        config["end_date"] = "2024-02-02";
        config["processing_steps"] = c.steps;
        config["save_matched_data"] = false;
        config["use_uniform_time_grid"] = c.at_once;
        const fs::path out = dir / c.name / "out";
        config["output_base_name"] = (out / "sample").string();
        write_json(dir / c.name / "run.json", config);

        std::optional<Layers> held;
        std::size_t held_times = 0;
        auto& callees = zem::processing::testing::callees();
        const auto surface = callees.plot_surface_collocation_map;
        const auto zonal = callees.plot_zonal_map;
        callees.plot_surface_collocation_map = [&](const zem::map_plots::plot_surface_collocation_map_args& a) {
            held = held_field(a.datasets_mod_by_exp, "exp1", a.variable, held_times);
            surface(a);
        };
        callees.plot_zonal_map = [&](const zem::map_plots::gridded_map_args& a) {
            held = held_field(a.datasets_mod_by_exp, "exp1", a.variable, held_times);
            zonal(a);
        };
        const ProgramRun r = zem_py({(dir / c.name / "run.json").string()});
        zem::processing::testing::reset_callees();
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;

        // 124 January steps and the 8 of February 1 and 2.
        EXPECT_EQ(lines_with(log, "Experiment exp1: the charts of its model field are drawn from"),
                  std::vector<std::string>{"INFO: Experiment exp1: the charts of its model field are drawn from the "
                                           "time mean of go3 over 2 files, 132 time steps from 2024-01-01 00:00 to "
                                           "2024-02-02 18:00"})
            << log;
        ASSERT_TRUE(held.has_value()) << log;
        EXPECT_EQ(held_times, 1u);
        std::vector<double> levels;
        for (const auto& [lev, values] : held->by_level) levels.push_back(lev);
        EXPECT_EQ(levels, c.levels);
        ASSERT_EQ(held->lat.size() * held->lon.size(), nlat * nlon);
        for (const auto& [lev, values] : held->by_level) {
            for (std::size_t j = 0; j < held->lat.size(); ++j)
                for (std::size_t i = 0; i < held->lon.size(); ++i) {
                    const double want = expected.at(lev, held->lat[j], held->lon[i]);
                    ASSERT_LE(relative(values[j * held->lon.size() + i], want), 1e-12)
                        << "plev " << lev << " lat " << held->lat[j] << " lon " << held->lon[i] << ": "
                        << values[j * held->lon.size() + i] << " against " << want;
                }
        }
        if (c.steps != "zonal") continue;
        // The zonal statistics: over the section's levels and latitudes, of
        // the longitude means in the run's unit, inside the run's region
        // (EU: 35..72 N, 25 W..45 E).
        const auto stats_files = files_matching(out, "zonal_stats", ".csv");
        ASSERT_EQ(stats_files.size(), 1u);
        const std::string base = stats_files.front().string();
        const zem::Table stats = zem::io::read_data(base.substr(0, base.size() - 4), "csv").table;
        const std::string to = config["unit_to"].is_string() ? config["unit_to"].get<std::string>() : "ppb";
        std::vector<double> section;
        for (double lev : c.levels) {
            for (std::size_t j = 0; j < nlat; ++j) {
                if (expected.lat[j] < 35 || expected.lat[j] > 72) continue;
                double sum = 0;
                std::size_t n = 0;
                for (std::size_t i = 0; i < nlon; ++i) {
                    const double lon = std::fmod(std::fmod(expected.lon[i] + 180.0, 360.0) + 360.0, 360.0) - 180.0;
                    if (lon < -25 || lon > 45) continue;
                    sum += expected.by_level.at(lev)[j * nlon + i];
                    ++n;
                }
                section.push_back(sum / static_cast<double>(n));
            }
        }
        section = zem::style::convert_units(section, "kg/kg", to, "O3");
        double mean = 0;
        for (double x : section) mean += x / static_cast<double>(section.size());
        const std::vector<double> per_level = section;
        EXPECT_LE(relative(stats["Min"].to_doubles()[0], *std::min_element(per_level.begin(), per_level.end())), 1e-9);
        EXPECT_LE(relative(stats["Max"].to_doubles()[0], *std::max_element(per_level.begin(), per_level.end())), 1e-9);
        EXPECT_LE(relative(stats["Mean"].to_doubles()[0], mean), 1e-9);
    }
}

// The bias maps are drawn from the collocated table alone: asking for them
// changes nothing of what the run holds of the model fields (here the
// surface level only, for the maps, scatter and Taylor charts).
TEST(DriverRunMeans, BiasMapsLeaveTheHeldFieldsAsTheyAre) {
    const fs::path dir = zem_test::scratch_dir("driver_bias_map_levels");
    const Value config = read_json(three_level_archive(dir / "archive"));
    std::map<std::string, std::vector<std::string>> held;
    for (const std::string steps : {"collocation_map,scatter,taylor", "collocation_map,scatter,taylor,bias_map"}) {
        Value c = config;
        c["processing_steps"] = steps;
        c["save_matched_data"] = false;
        c["debug"] = true;
        const fs::path out = dir / std::to_string(held.size());
        c["output_base_name"] = (out / "sample").string();
        write_json(out / "run.json", c);
        const ProgramRun r = zem_py({(out / "run.json").string()});
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        held[steps] = lines_with(log, "Time mean of go3 of experiment");
    }
    EXPECT_EQ(held["collocation_map,scatter,taylor"],
              (std::vector<std::string>{"DEBUG: Time mean of go3 of experiment exp1 held on {plev: 1 [100000.0], lat: 20, lon: 37}",
                                        "DEBUG: Time mean of go3 of experiment exp2 held on {plev: 1 [100000.0], lat: 20, lon: 37}"}));
    EXPECT_EQ(held["collocation_map,scatter,taylor,bias_map"], held["collocation_map,scatter,taylor"]);
}

// A run of observations only (no model data, no collocation) asked for the
// surface map draws the observations alone: each station's mean over the
// period, in the run's unit, on the region's map.
TEST(DriverRunMeans, ObservationsOnlyRunDrawsTheSurfaceMap) {
    const fs::path dir = zem_test::scratch_dir("driver_obs_surface_map");
    Value config = read_json(three_level_archive(dir / "archive"));
    config["use_mod"] = false;
    config["use_collocation"] = false;
    config["processing_steps"] = "surface_map";
    config["save_matched_data"] = false;
    const fs::path out = dir / "out";
    const auto [closed, log] = recorded_run(dir, config, out);
    EXPECT_TRUE(lines_with(log, "SKIP: processing steps").empty()) << log;
    EXPECT_EQ(lines_with(log, "CALLING: plot_surface_map"),
              std::vector<std::string>{"INFO: CALLING: plot_surface_map (use_mod=False, use_obs=True, use_collocation=False)"});
    const auto maps = files_matching(out, "_surface_avg", ".png");
    ASSERT_EQ(maps.size(), 1u) << log;

    // The stations' means of the observations' station file, in ppb.
    const auto series = files_matching(out, "_ebas_EU_O3_", ".csv");
    ASSERT_EQ(series.size(), 1u);
    const std::string base = series.front().string();
    const zem::io::ReadResult read = zem::io::read_data(base.substr(0, base.size() - 4), "csv", true);
    const std::vector<double> values = read.table["O3"].to_doubles();
    std::map<std::string, std::pair<double, int>> sums;
    for (std::size_t row = 0; row < values.size(); ++row) {
        if (std::isnan(values[row])) continue;
        auto& [sum, n] = sums[read.table["site_id"].text(row)];
        sum += values[row];
        ++n;
    }
    std::vector<double> means;
    for (const auto& [id, s] : sums) means.push_back(s.first / s.second);
    means = zem::style::convert_units(means, read.units["O3"].get<std::string>(), "ppb", "O3");
    ASSERT_EQ(means.size(), 6u);

    const zem::plot::FigureRecord* map = nullptr;
    for (const auto& f : closed) {
        if (!f.files.empty() && f.files.front().path.find("_surface_avg") != std::string::npos) map = &f;
    }
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->axes.size(), 1u);
    const auto& ax = map->axes.front();
    EXPECT_EQ(ax.title, "O$_3$ observations: Europe [2024-01-01 to 2024-02-04] (daily)");
    const zem::plot::ArtistRecord* points = nullptr;
    for (const auto& a : ax.artists) {
        if (a.kind == "scatter") points = &a;
    }
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->props["n"], 6);
    const Value range = points->props["value_range"];
    EXPECT_LE(relative(range[0].get<double>(), *std::min_element(means.begin(), means.end())), 1e-9);
    EXPECT_LE(relative(range[1].get<double>(), *std::max_element(means.begin(), means.end())), 1e-9);
    ASSERT_EQ(ax.colorbars.size(), 1u);
    EXPECT_NE(ax.colorbars.front().label.find("[ppb]"), std::string::npos) << ax.colorbars.front().label;
}

// The bias map of the run's bias_map step says what it shows, as the run's
// other maps do: the experiment's label, the variable, the region, the period
// and the average in its title and file name; a colour scale symmetric about
// 0 that spans the biases drawn; the run's resolution and region.
TEST(DriverRunMeans, BiasMapSaysWhatItShows) {
    const fs::path dir = zem_test::scratch_dir("driver_bias_map_figure");
    Value config = read_json(three_level_archive(dir / "archive"));
    config["processing_steps"] = "bias_map";
    config["save_matched_data"] = false;
    config["dpi"] = 120;
    const fs::path out = dir / "out";
    const auto [closed, log] = recorded_run(dir, config, out);

    for (const auto& [exp, label] : std::vector<std::pair<std::string, std::string>>{{"exp1", "Base"}, {"exp2", "Test"}}) {
        SCOPED_TRACE(exp);
        const zem::Table bias = zem::io::read_data((out / ("sample_EU_O3_daily_bias_" + exp)).string(), "csv").table;
        double largest = 0;
        for (double b : bias["bias"].to_doubles()) largest = std::max(largest, std::fabs(b));
        ASSERT_GT(largest, 0);

        const std::string file = (out / ("sample_" + exp + "_map_O3_EU_daily_20240101-20240204_bias.png")).string();
        const zem::plot::FigureRecord* map = nullptr;
        for (const auto& f : closed) {
            if (!f.files.empty() && f.files.front().path == file) map = &f;
        }
        ASSERT_NE(map, nullptr) << log;
        EXPECT_EQ(map->files.front().dpi, 120);
        const auto& ax = map->axes.front();
        EXPECT_EQ(ax.title, "O$_3$ bias (" + label + " - obs): Europe [2024-01-01 to 2024-02-04] (daily)");
        EXPECT_EQ(ax.x.lim, std::make_pair(-25.0, 45.0));  // the region's bounds
        EXPECT_EQ(ax.y.lim, std::make_pair(35.0, 72.0));
        const zem::plot::ArtistRecord* points = nullptr;
        for (const auto& a : ax.artists) {
            if (a.kind == "scatter") points = &a;
        }
        ASSERT_NE(points, nullptr);
        EXPECT_EQ(points->props["n"], 6);
        EXPECT_EQ(points->props["cmap"], "RdBu_r");
        const double vmin = points->props["vmin"].get<double>(), vmax = points->props["vmax"].get<double>();
        EXPECT_EQ(vmin, -vmax);
        // the scale spans the biases, rounded to a readable step
        EXPECT_GE(vmax, 0.9 * largest);
        EXPECT_LE(vmax, 2.5 * largest);
        ASSERT_EQ(ax.colorbars.size(), 1u);
        EXPECT_NE(ax.colorbars.front().label.find("[ppb]"), std::string::npos) << ax.colorbars.front().label;
    }
}

// What a run reads of a model field whose coordinates go by other names
// than plev, lat and lon: every step finds the level, the latitude and the
// longitude by what the coordinates say (data::field_coordinates), so the
// levels read and held, the warning of a level outside the file's, the
// sections and the comparison of two experiments' grids are those of the
// same file with the usual names.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "data/grib_fixture.hpp"
#include "zem/charts/scatter_charts.hpp"
#include "zem/charts/taylor_charts.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/plot/record.hpp"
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

// A sample archive of 6 stations and 35 days on 3 pressure levels (70000,
// 85000, 100000 Pa, named plev): each experiment has a January file and a
// February one (exp2's is GRIB).
Value three_level_archive(const fs::path& dir, int days = 35) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = days;
    size.levels = 3;
    return read_json(zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size}));
}

// Rewrites every NetCDF file of an experiment with its coordinates renamed
// (old name to new name), the new ones given `attrs` (replacing theirs)
// and values scaled by `scale`.
struct Renamed {
    std::string from, to;
    Value attrs;
    double scale = 1.0;
};
void rename_coordinates(const fs::path& archive, const std::string& exp, const std::vector<Renamed>& renames,
                        const std::function<void(zem::Dataset&)>& also = {}) {
    for (const auto& e : fs::directory_iterator(archive / "mod" / exp)) {
        if (e.path().extension() != ".nc") continue;
        zem::Dataset ds = zem::open_netcdf(e.path().string(), false);
        for (const auto& r : renames) {
            ds = std::move(ds).rename({{r.from, r.to}});
            zem::Variable& c = ds[r.to];
            std::vector<double> values = c.to_doubles();
            for (double& x : values) x *= r.scale;
            ds.set_coord(r.to, zem::Variable(r.to, values, r.attrs));
        }
        if (also) also(ds);
        zem::write_netcdf(ds, e.path().string());
    }
}

// The field the processing steps were handed for exp1: its level
// dimension's values.
std::vector<double> held_levels(const zem::processing::DatasetsByExp* data, const std::string& variable) {
    const zem::Dataset& ds = data->at("exp1").begin()->second;
    const zem::Variable& v = ds[variable];
    EXPECT_EQ(v.ndim(), 4u);
    if (v.ndim() != 4) return {};
    const std::string level = v.dims()[1];
    return ds.contains(level) ? ds[level].to_doubles() : std::vector<double>(v.dim_size(level), -1.0);
}

std::map<std::string, std::string> tables_of(const fs::path& out) {
    std::map<std::string, std::string> tables;
    for (const auto& p : files_matching(out, "", ".csv")) tables[p.filename().string()] = zem_test::read_file(p);
    return tables;
}

struct LevelCase {
    std::string name;
    Value attrs;
    double scale;  // of the pressures in Pa
};

// The level names and attributes the coordinates of a model file may hold:
// pressures in Pa or hPa, named or with CF attributes.
const std::vector<LevelCase>& level_cases() {
    static const std::vector<LevelCase> cases = {
        {"plev", Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}, 1.0},
        {"level", Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}, 1.0},
        {"lev", Value{{"units", "Pa"}}, 1.0},
        {"lev", Value{{"units", "hPa"}}, 0.01},
        {"pressure_level", Value::object(), 0.01},
        {"isobaricInhPa", Value::object(), 0.01},
        {"isobaricInPa", Value::object(), 1.0},
        {"lvl", Value{{"axis", "Z"}, {"units", "Pa"}}, 1.0},
    };
    return cases;
}

std::string case_name(const LevelCase& c) {
    return c.name + (c.attrs.contains("units") ? "_" + c.attrs["units"].get<std::string>() : std::string());
}

}  // namespace

// With the default steps and `model_level` 300 (outside the file's 700 to
// 1000 hPa), a field on pressure levels is read as on plev whatever the
// level is called: the warning that the nearest level (700 hPa) is read in
// its place, the time mean held on the two levels the steps read (700 hPa
// for the station series, 1000 hPa for the maps, scatter and Taylor), and
// the same tables.
TEST(DriverRunLevels, ALevelFoundByItsCoordinateIsReadAsOnPlev) {
    const fs::path dir = zem_test::scratch_dir("driver_level_names");
    std::optional<std::map<std::string, std::string>> reference;
    for (const auto& c : level_cases()) {
        const std::string name = case_name(c);
        SCOPED_TRACE(name);
        const fs::path archive = dir / name / "archive";
        Value config = three_level_archive(archive);
        if (c.name != "plev") rename_coordinates(archive, "exp1", {{"plev", c.name, c.attrs, c.scale}});
        config["experiments"] = "exp1";
        config["exp_labels"] = "exp1";
        config["processing_steps"] = "collocation_map,scatter,taylor";
        config["model_level"] = 300;
        const fs::path out = dir / name / "out";
        config["output_base_name"] = (out / "sample").string();
        write_json(dir / name / "run.json", config);

        std::vector<double> held;
        auto& callees = zem::processing::testing::callees();
        const auto surface = callees.plot_surface_collocation_map;
        callees.plot_surface_collocation_map = [&](const zem::map_plots::plot_surface_collocation_map_args& a) {
            held = held_levels(a.datasets_mod_by_exp, a.variable);
            surface(a);
        };
        const ProgramRun r = zem_py({(dir / name / "run.json").string()});
        zem::processing::testing::reset_callees();
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_TRUE(lines_with(log, "ERROR").empty()) << log;
        EXPECT_EQ(lines_with(log, "model_level 300 lies outside the levels of '" + c.name + "'").size(), 1u) << log;
        EXPECT_EQ(held, (std::vector<double>{70000 * c.scale, 100000 * c.scale})) << log;
        const auto tables = tables_of(out);
        EXPECT_FALSE(tables.empty());
        if (!reference) {
            reference = tables;
            continue;
        }
        ASSERT_EQ(tables.size(), reference->size());
        for (const auto& [file, bytes] : *reference) {
            ASSERT_TRUE(tables.contains(file)) << file;
            EXPECT_TRUE(tables.at(file) == bytes) << file << " differs from the run on plev";
        }
    }
}

// The zonal and meridional sections find the vertical dimension the other
// steps find: a field on 3 levels under any of the names (or model levels
// by their standard_name) is drawn, never skipped as single-level.
TEST(DriverRunLevels, SectionsFindTheLevelEveryStepFinds) {
    const fs::path dir = zem_test::scratch_dir("driver_level_sections");
    std::vector<LevelCase> cases = level_cases();
    cases.push_back({"lev", Value{{"standard_name", "model_level_number"}}, 1.0 / 50000});
    for (const auto& c : cases) {
        const std::string name = case_name(c) + (c.attrs.contains("standard_name") ? "_std" : "");
        SCOPED_TRACE(name);
        const fs::path archive = dir / name / "archive";
        Value config = three_level_archive(archive);
        if (c.name != "plev") rename_coordinates(archive, "exp1", {{"plev", c.name, c.attrs, c.scale}});
        config["experiments"] = "exp1";
        config["exp_labels"] = "exp1";
        config["processing_steps"] = "zonal,meridional";
        config["save_matched_data"] = false;
        const fs::path out = dir / name / "out";
        config["output_base_name"] = (out / "sample").string();
        write_json(dir / name / "run.json", config);
        const ProgramRun r = zem_py({(dir / name / "run.json").string()});
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_TRUE(lines_with(log, "single-level or no vertical dimension found").empty()) << log;
        EXPECT_FALSE(files_matching(out, "zonal", ".png").empty()) << log;
        EXPECT_FALSE(files_matching(out, "meridional", ".png").empty()) << log;
    }
}

// Two experiments on one grid, one naming its coordinates latitude and
// longitude, the other lat and lon: the comparison scatter pairs their
// cells, as for two experiments of the same names.
TEST(DriverRunLevels, ExperimentsOnOneGridUnderOtherNamesArePaired) {
    const fs::path dir = zem_test::scratch_dir("driver_grid_names");
    const fs::path archive = dir / "archive";
    Value config = three_level_archive(archive);
    rename_coordinates(archive, "exp1",
                       {{"lat", "latitude", Value{{"units", "degrees_north"}}, 1.0},
                        {"lon", "longitude", Value{{"units", "degrees_east"}}, 1.0}});
    config["processing_steps"] = "scatter";
    config["save_matched_data"] = false;
    const fs::path out = dir / "out";
    config["output_base_name"] = (out / "sample").string();
    write_json(dir / "run.json", config);
    const ProgramRun r = zem_py({(dir / "run.json").string()});
    zem::plot::testing::reset_style();
    const std::string log = zem_test::read_file(out / "sample.log");
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_TRUE(lines_with(log, "differs from the reference").empty()) << log;
    // 20 x 37 cells of the EU region's grid, every one present in both.
    EXPECT_EQ(lines_with(log, "grid cells of exp1 with the reference exp2").size(), 1u) << log;
}

// A file read in parts (the sections read every level, a few steps at a
// time) logs what its reader says of it once, not once per part: here
// the warning of a missing_value stored as text.
TEST(DriverRunLevels, AFileReadInPartsWarnsOnce) {
    const fs::path dir = zem_test::scratch_dir("driver_parts_warn_once");
    const fs::path archive = dir / "archive";
    Value config = three_level_archive(archive);
    for (const auto& e : fs::directory_iterator(archive / "mod" / "exp1")) {
        const std::lock_guard lock(zem::netcdf_mutex());
        int nc = 0, var = 0;
        ASSERT_EQ(nc_open(e.path().c_str(), NC_WRITE, &nc), NC_NOERR);
        ASSERT_EQ(nc_inq_varid(nc, "go3", &var), NC_NOERR);
        ASSERT_EQ(nc_redef(nc), NC_NOERR);
        ASSERT_EQ(nc_put_att_text(nc, var, "missing_value", 4, "-999"), NC_NOERR);
        ASSERT_EQ(nc_close(nc), NC_NOERR);
    }
    config["experiments"] = "exp1";
    config["exp_labels"] = "exp1";
    config["processing_steps"] = "zonal";
    config["save_matched_data"] = false;
    const fs::path out = dir / "out";
    config["output_base_name"] = (out / "sample").string();
    write_json(dir / "run.json", config);
    const ProgramRun r = zem_py({(dir / "run.json").string()});
    zem::plot::testing::reset_style();
    const std::string log = zem_test::read_file(out / "sample.log");
    EXPECT_EQ(r.status, 0) << log;
    // One warning for each of exp1's two files.
    const auto warned = lines_with(log, "missing_value");
    ASSERT_EQ(warned.size(), 2u) << log;
    EXPECT_NE(warned[0], warned[1]);
}

// The comparison of the experiments' fields (the scatter and the Taylor
// chart) reads the surface, whatever the level is named: the time mean the
// run keeps of a field read one file at a time holds that level too, so
// the comparison reads the same level as from the whole file. Here the
// pressures rise along "level" or "lev" (700, 850, 1000 hPa), so the
// surface is the last; each level holds one value everywhere (exp1: 1, 2,
// 3 ppb-sized units by level; exp2 twice that).
TEST(DriverRunLevels, TheComparisonReadsTheLevelItsRuleNamesFromTheTimeMean) {
    const fs::path dir = zem_test::scratch_dir("driver_comparison_level");
    const Value level_attrs{{"units", "Pa"}, {"standard_name", "air_pressure"}};
    for (const char* name : {"level", "lev"}) {
        SCOPED_TRACE(name);
        const fs::path archive = dir / name / "archive";
        Value config = three_level_archive(archive, 31);  // January alone: every file NetCDF
        const auto per_level = [](double unit) {
            return [unit](zem::Dataset& ds) {
                const zem::Variable& v = ds["go3"];
                const std::size_t nl = v.shape()[1], cells = v.shape()[2] * v.shape()[3];
                std::vector<double> values(v.size());
                for (std::size_t i = 0; i < values.size(); ++i) {
                    values[i] = unit * static_cast<double>((i / cells) % nl + 1);
                }
                zem::Variable w(v.dims(), v.shape(), values, v.attrs);
                ds.set_data_var("go3", std::move(w));
            };
        };
        rename_coordinates(archive, "exp1", {{"plev", name, level_attrs, 1.0}}, per_level(1e-9));
        rename_coordinates(archive, "exp2", {{"plev", name, level_attrs, 1.0}}, per_level(2e-9));
        config["processing_steps"] = "scatter";
        config["save_matched_data"] = false;
        const fs::path out = dir / name / "out";
        config["output_base_name"] = (out / "sample").string();
        write_json(dir / name / "run.json", config);

        std::map<std::string, std::vector<double>> compared;
        auto& callees = zem::processing::testing::callees();
        const auto scatter = callees.plot_scatter_experiments;
        callees.plot_scatter_experiments = [&](const zem::scatter_charts::plot_scatter_experiments_args& a) {
            for (const char* exp : {"exp1", "exp2"}) {
                if (auto v = zem::scatter_charts::_extract_experiment_data(
                        {a.datasets_mod_by_exp, exp, a.variable, a.use_burden, std::nullopt})) {
                    compared[exp] = std::move(*v);
                }
            }
            scatter(a);
        };
        const ProgramRun r = zem_py({(dir / name / "run.json").string()});
        zem::processing::testing::reset_callees();
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        // The surface, 1000 hPa (3 units), under either name.
        const double position = 3.0;
        for (const auto& [exp, unit] : {std::pair{"exp1", 1e-9}, std::pair{"exp2", 2e-9}}) {
            ASSERT_TRUE(compared.contains(exp)) << log;
            const auto& values = compared.at(exp);
            EXPECT_FALSE(values.empty());
            const double want = position * unit;
            const auto off = std::count_if(values.begin(), values.end(),
                                           [&](double x) { return std::abs(x - want) > 1e-6 * want; });
            EXPECT_EQ(off, 0) << exp << ": " << values.front() << " where " << want << " was expected";
        }
    }
}

// The near-surface level is where the file's level says it is: the
// largest pressure, the smallest value of a level that counts upwards
// (`positive` "up"), the largest of one that counts downwards, and without
// either the largest, said once in a warning. Each case's field holds at
// the k-th position of its level k + 1 ppb everywhere, so the station
// series and the matched records read k + 1 where k is the surface's
// position; the sections draw the surface's level at the bottom; the
// burden is drawn on pressures alone, and fails the run on other levels.
TEST(DriverRunLevels, TheSurfaceIsWhereTheLevelSaysItIs) {
    const fs::path dir = zem_test::scratch_dir("driver_surface_level");
    struct Case {
        std::string what, name;
        std::vector<double> values;
        Value attrs;
        double series;  // ppb: 1 + the surface's position
        double bottom;  // the level drawn at the bottom of the sections (hPa for pressures)
        bool guessed;   // the run says which level it takes
        bool pressure;  // a burden is drawn
    };
    const Value pa{{"units", "Pa"}, {"standard_name", "air_pressure"}};
    const std::vector<Case> cases = {
        {"pressure_rising", "plev", {70000, 85000, 100000}, pa, 3, 1000, false, true},
        {"pressure_falling", "plev", {100000, 85000, 70000}, pa, 1, 1000, false, true},
        {"model_levels_down", "lev", {1, 2, 3},
         Value{{"standard_name", "model_level_number"}, {"positive", "down"}}, 3, 3, false, false},
        {"model_levels_up", "lev", {1, 2, 3},
         Value{{"standard_name", "model_level_number"}, {"positive", "up"}}, 1, 1, false, false},
        {"z_up_without_units", "z", {10, 250, 500}, Value{{"axis", "Z"}, {"positive", "up"}}, 1, 10, false, false},
        {"no_attribute", "lev", {1, 2, 3}, Value::object(), 3, 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = dir / c.what / "archive";
        Value config = three_level_archive(archive, 31);  // January alone: every file NetCDF
        for (const auto& e : fs::directory_iterator(archive / "mod" / "exp1")) {
            if (e.path().extension() != ".nc") continue;
            zem::Dataset ds = zem::open_netcdf(e.path().string(), false);
            ds = std::move(ds).rename({{"plev", c.name}});
            ds.set_coord(c.name, zem::Variable(c.name, c.values, c.attrs));
            const zem::Variable& v = ds["go3"];
            const std::size_t nl = v.shape()[1], cells = v.shape()[2] * v.shape()[3];
            std::vector<double> values(v.size());
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>((i / cells) % nl + 1);
            ds.set_data_var("go3", zem::Variable(v.dims(), v.shape(), values, Value{{"units", "ppb"}}));
            zem::write_netcdf(ds, e.path().string());
        }
        config["experiments"] = "exp1";
        config["exp_labels"] = "exp1";
        config["processing_steps"] = "zonal,meridional,burden";
        const fs::path out = dir / c.what / "out";
        config["output_base_name"] = (out / "sample").string();
        write_json(dir / c.what / "run.json", config);
        std::vector<zem::plot::FigureRecord> closed;
        const ProgramRun r = zem_py({(dir / c.what / "run.json").string()}, closed);
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, c.pressure ? 0 : 1) << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "is taken as the surface"), c.guessed ? 1u : 0u) << log;
        const std::string no_burden =
            "ERROR: Failed to plot the burden map of experiment exp1: ValueError: a burden needs pressure levels";
        EXPECT_EQ(zem_test::count_lines_with(log, no_burden), c.pressure ? 0u : 1u) << log;
        EXPECT_EQ(files_matching(out, "burden", ".png").size(), c.pressure ? 1u : 0u) << log;

        // The station series and the matched records: every value is the surface's.
        const auto series = files_matching(out, "_20240101-20240131_daily_ebas_exp1.csv", ".csv");
        ASSERT_EQ(series.size(), 1u) << log;
        for (const auto& [file, column] : {std::pair{series[0].stem().string(), "O3_exp1"},
                                           std::pair{std::string("sample_EU_O3_daily_matched_exp1"), "O3"}}) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(fs::exists(out / (file + ".csv"))) << log;
            const auto table = zem::io::read_data((out / file).string(), "csv", true);
            std::size_t read = 0, off = 0;
            double first_off = NAN;
            for (double x : table.table[column].to_doubles()) {
                if (std::isnan(x)) continue;
                ++read;
                if (std::abs(x - c.series) > 1e-9 && off++ == 0) first_off = x;
            }
            EXPECT_GT(read, 0u) << log;
            EXPECT_EQ(off, 0u) << "of " << read << " values, the first " << first_off << " where " << c.series
                               << " was expected";
        }

        // The sections: the surface at the bottom.
        std::size_t drawn = 0;
        for (const auto& f : closed) {
            if (f.files.empty() || f.axes.empty()) continue;
            const std::string path = f.files.front().path;
            if (path.find("zonal") == std::string::npos && path.find("meridional") == std::string::npos) continue;
            EXPECT_DOUBLE_EQ(f.axes[0].y.lim.first, c.bottom) << path;
            ++drawn;
        }
        EXPECT_GE(drawn, 2u) << log;
    }
}

namespace {

// A field of `shape` (time, level, lat, lon) whose value at the level's
// k-th stored position is `unit` * (k + 1), plus at most 0.006 by grid
// cell (so that charts of two fields have a spread to draw).
std::vector<double> by_level(const std::vector<std::size_t>& shape, double unit) {
    const std::size_t nl = shape[1], cells = shape[2] * shape[3];
    std::vector<double> values(shape[0] * nl * cells);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = unit * static_cast<double>((i / cells) % nl + 1) + 0.001 * static_cast<double>(i % cells % 7);
    }
    return values;
}

// Replaces exp1's NetCDF files of the sample archive by GRIB files of the
// same grid and times on the levels `hpa` of the type `level_type` (in that
// order, each message's level), the k-th level holding (k + 1) ppb plus at
// most 0.006 by cell, in kg/kg as GRIB ozone is.
void exp1_as_grib(const fs::path& archive, const std::vector<long>& hpa,
                  const std::string& level_type = "isobaricInhPa") {
    const double ppb_to_kg_kg = 1e-9 * 47.9982 / zem::style::MOLAR_MASS_DRY_AIR;
    for (const auto& e : fs::directory_iterator(archive / "mod" / "exp1")) {
        if (e.path().extension() != ".nc") continue;
        const zem::Dataset ds = zem::open_netcdf(e.path().string(), false);
        const std::vector<double> lats = ds["lat"].to_doubles(), lons = ds["lon"].to_doubles();
        const std::vector<double> hours = ds["time"].to_doubles();  // since 2024-01-01
        const long nj = static_cast<long>(lats.size()), ni = static_cast<long>(lons.size());
        const zem::Value grid = zem_test::regular_ll_grid(nj, ni, lats.back(), lons.front(), lats[1] - lats[0],
                                                          lons[1] - lons[0]);
        std::vector<zem_test::GribField> fields;
        for (double h : hours) {
            const auto t = zem::split_timestamp(*zem::make_timestamp(2024, 1, 1) +
                                                std::chrono::hours(static_cast<long>(h)));
            for (std::size_t k = 0; k < hpa.size(); ++k) {
                zem_test::GribField f;
                f.keys = zem_test::with(zem::Value{{"paramId", 210203},
                                                   {"dataDate", t.year * 10000L + t.month * 100L + t.day},
                                                   {"dataTime", t.hour * 100L},
                                                   {"stepRange", 0},
                                                   {"typeOfLevel", level_type},
                                                   {"level", hpa[k]},
                                                   {"bitsPerValue", 24}},
                                        grid);
                for (std::size_t i = 0; i < lats.size() * lons.size(); ++i) {
                    f.values.push_back((static_cast<double>(k + 1) + 0.001 * static_cast<double>(i % 7)) *
                                       ppb_to_kg_kg);
                }
                fields.push_back(std::move(f));
            }
        }
        fs::path grib = e.path();
        grib.replace_extension(".grib");
        zem_test::write_grib(grib.string(), fields);
        fs::remove(e.path());
    }
}

// Whether every value of `values` lies within 0.01 above `want` (the
// level's value plus a cell's share); the first one that does not.
std::optional<double> off_surface(const std::vector<double>& values, double want) {
    for (double x : values) {
        if (std::isnan(x)) continue;
        if (!(x >= want - 1e-6 && x <= want + 0.01)) return x;
    }
    return std::nullopt;
}

std::vector<double> range_of(const Value& r) {
    if (!r.is_array() || r.size() != 2) return {};
    return {r[0].get<double>(), r[1].get<double>()};
}

}  // namespace

// One surface on every step and chart, in every format: along each level
// axis of the table (pressures rising and falling, model levels counting
// up and down and stored either way, heights in metres, GRIB pressures of
// 950 and 1050 hPa), exp1's field holds (k + 1) ppb at the level's k-th
// stored position, so every step that reads the surface reads 1 + the
// surface's position: the station series, the matched records, the
// surface map, the sections (whose bottom is the surface's level), the
// comparison scatter against exp2 (on pressures rising: its surface holds
// 30 ppb) and the Taylor chart's extraction of the field. GRIB files on
// heights above the ground, pressures in hPa and in Pa and hybrid levels
// are read at their near-surface level whatever `model_level` asks, as the
// log says once: every table and chart reads that level (the tables read
// the 10 m level of 2, 10 and 100 m asked for 50, and 100 m asked for
// 5000, while the maps and charts read 2 m).
TEST(DriverRunLevels, EveryStepAndChartReadsOneSurface) {
    const fs::path dir = zem_test::scratch_dir("driver_one_surface");
    const Value pa{{"units", "Pa"}, {"standard_name", "air_pressure"}};
    const Value up{{"standard_name", "model_level_number"}, {"positive", "up"}};
    const Value down{{"standard_name", "model_level_number"}, {"positive", "down"}};
    const Value metres{{"units", "m"}, {"positive", "up"}, {"standard_name", "height"}, {"axis", "Z"}};
    struct Case {
        std::string what, name;
        std::vector<double> values;  // as stored (GRIB: the levels of the messages, in hPa)
        Value attrs;
        double surface;               // ppb: 1 + the surface's stored position
        std::optional<double> bottom;  // the level at the bottom of the sections; none: no sections (GRIB)
        bool grib = false;             // GRIB files whose typeOfLevel is `name`
        Value model_level = Value();
    };
    const std::vector<Case> cases = {
        {"plev_rising", "plev", {70000, 85000, 100000}, pa, 3, 1000},
        {"plev_falling", "plev", {100000, 85000, 70000}, pa, 1, 1000},
        {"plev_around_1000_hPa", "plev", {950, 1050}, Value{{"units", "hPa"}}, 2, 1050},
        {"level_up", "level", {1, 2, 3}, up, 1, 1},
        {"level_up_stored_down", "level", {3, 2, 1}, up, 3, 1},
        {"level_down", "level", {1, 2, 3}, down, 3, 3},
        {"level_down_stored_up", "level", {3, 2, 1}, down, 1, 3},
        {"height_in_m", "height", {10, 250, 500}, metres, 1, 10},
        {"height_in_m_falling", "height", {500, 250, 10}, Value{{"units", "m"}}, 3, 10},
        {"grib_950_1050", "isobaricInhPa", {950, 1050}, Value(), 2, std::nullopt, true},
        {"grib_1050_950", "isobaricInhPa", {1050, 950}, Value(), 1, std::nullopt, true},
        {"grib_heights", "heightAboveGround", {10, 2, 100}, Value(), 2, std::nullopt, true},
        {"grib_heights_50", "heightAboveGround", {2, 10, 100}, Value(), 1, std::nullopt, true, 50},
        {"grib_heights_5000", "heightAboveGround", {100, 10, 2}, Value(), 3, std::nullopt, true, 5000},
        {"grib_hpa_850", "isobaricInhPa", {1000, 850, 500}, Value(), 1, std::nullopt, true, 850},
        {"grib_pa_850", "isobaricInPa", {50000, 85000, 100000}, Value(), 3, std::nullopt, true, 850},
        {"grib_hybrid_2", "hybrid", {1, 2, 3}, Value(), 3, std::nullopt, true, 2},
    };
    // Each case whole, its fatal failures ending that case alone.
    const auto run_case = [&](const Case& c) {
        const fs::path archive = dir / c.what / "archive";
        Value config = three_level_archive(archive, 31);  // January alone: every sample file NetCDF
        if (c.grib) {
            exp1_as_grib(archive, std::vector<long>(c.values.begin(), c.values.end()), c.name);
        } else {
            rename_coordinates(archive, "exp1", {}, [&](zem::Dataset& ds) {
                ds = std::move(ds).isel("plev", std::vector<std::size_t>(c.values.size(), 0));
                ds = std::move(ds).rename({{"plev", c.name}});
                ds.set_coord(c.name, zem::Variable(c.name, c.values, c.attrs));
                const zem::Variable& v = ds["go3"];
                ds.set_data_var("go3", zem::Variable(v.dims(), v.shape(), by_level(v.shape(), 1.0),
                                                     Value{{"units", "ppb"}}));
            });
        }
        rename_coordinates(archive, "exp2", {}, [](zem::Dataset& ds) {
            const zem::Variable& v = ds["go3"];
            ds.set_data_var("go3", zem::Variable(v.dims(), v.shape(), by_level(v.shape(), 10.0),
                                                 Value{{"units", "ppb"}}));
        });
        config["processing_steps"] = c.bottom ? "collocation_map,zonal,meridional,scatter,taylor"
                                              : "collocation_map,scatter,taylor";
        if (!c.model_level.is_null()) config["model_level"] = c.model_level;
        const fs::path out = dir / c.what / "out";
        config["output_base_name"] = (out / "sample").string();
        write_json(dir / c.what / "run.json", config);

        std::map<std::string, std::vector<double>> taylor;
        auto& callees = zem::processing::testing::callees();
        const auto real_taylor = callees.plot_taylor_experiments;
        callees.plot_taylor_experiments = [&](const zem::taylor_charts::plot_taylor_experiments_args& a) {
            for (const char* exp : {"exp1", "exp2"}) {
                if (auto v = zem::taylor_charts::_extract_experiment_data(
                        {a.datasets_mod_by_exp, exp, a.variable, false, std::nullopt})) {
                    // In ppb: the steps hold the fields in the unit decided for them.
                    const zem::Dataset& ds = a.datasets_mod_by_exp->at(exp).begin()->second;
                    const Value unit = zem::get(ds[a.variable].attrs, "units", Value("ppb"));
                    if (unit != Value("ppb")) {
                        for (double& x : *v) x /= 1e-9 * 47.9982 / zem::style::MOLAR_MASS_DRY_AIR;
                    }
                    taylor[exp] = std::move(*v);
                }
            }
            real_taylor(a);
        };
        std::vector<zem::plot::FigureRecord> closed;
        const ProgramRun r = zem_py({(dir / c.what / "run.json").string()}, closed);
        zem::processing::testing::reset_callees();
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "ERROR"), 0u) << log;
        // The level the log names for exp1's GRIB files.
        if (!c.model_level.is_null()) {
            EXPECT_EQ(zem_test::count_lines_with(
                          log, fmt::format("WARNING: [exp1] model_level {} is not applied to GRIB files, which are read "
                                           "at their near-surface level: ",
                                           c.model_level.dump())),
                      1u)
                << log;
        }

        // The station series, the collocated table and the matched records.
        const auto series = files_matching(out, "_20240101-20240131_daily_mod_exp1.csv", ".csv");
        const auto collocated = files_matching(out, "_20240101-20240131_daily_ebas_exp1_exp2.csv", ".csv");
        ASSERT_EQ(series.size(), 1u) << log;
        ASSERT_EQ(collocated.size(), 1u) << log;
        for (const auto& [file, column] : {std::pair{series[0].stem().string(), "O3"},
                                           std::pair{collocated[0].stem().string(), "O3_exp1"},
                                           std::pair{std::string("sample_EU_O3_daily_matched_exp1"), "O3"}}) {
            SCOPED_TRACE(file);
            ASSERT_TRUE(fs::exists(out / (file + ".csv"))) << log;
            const auto table = zem::io::read_data((out / file).string(), "csv", true);
            std::vector<double> values = table.table[column].to_doubles();
            EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](double x) { return !std::isnan(x); }));
            // In ppb: a station series is written in its files' unit (GRIB ozone's kg/kg).
            if (zem::get(table.units, column, Value("ppb")) == Value("kg/kg")) {
                for (double& x : values) x /= 1e-9 * 47.9982 / zem::style::MOLAR_MASS_DRY_AIR;
            }
            const auto off = off_surface(values, c.surface);
            EXPECT_FALSE(off) << *off << " where " << c.surface << " was expected";
        }

        // The Taylor chart's extraction of the two fields.
        ASSERT_TRUE(taylor.contains("exp1") && taylor.contains("exp2")) << log;
        EXPECT_FALSE(off_surface(taylor["exp1"], c.surface)) << "exp1: " << *off_surface(taylor["exp1"], c.surface);
        EXPECT_FALSE(off_surface(taylor["exp2"], 30)) << "exp2: " << *off_surface(taylor["exp2"], 30);

        // The charts, by what they hold.
        std::size_t maps = 0, sections = 0, comparisons = 0;
        for (const auto& f : closed) {
            if (f.files.empty() || f.axes.empty()) continue;
            const std::string name = fs::path(f.files.front().path).filename().string();
            SCOPED_TRACE(name);
            const auto& ax = f.axes[0];
            const bool section = name.find("zonal") != std::string::npos || name.find("meridional") != std::string::npos;
            if (name.find("exp1") != std::string::npos && name.find("map") != std::string::npos && !section) {
                for (const auto& a : ax.artists) {
                    if (a.kind != "contourf") continue;
                    ++maps;
                    const auto held = range_of(a.props["value_range"]);
                    ASSERT_EQ(held.size(), 2u) << a.props.dump();
                    EXPECT_FALSE(off_surface(held, c.surface)) << a.props.dump();
                }
            }
            if (name.find("exp1") != std::string::npos && section) {
                ++sections;
                ASSERT_TRUE(c.bottom);
                EXPECT_DOUBLE_EQ(ax.y.lim.first, *c.bottom);
            }
            if (name.find("scatter") != std::string::npos && name.find("collocation") == std::string::npos) {
                for (const auto& a : ax.artists) {
                    if (a.kind != "scatter") continue;
                    ++comparisons;
                    // exp1 against the reference exp2.
                    EXPECT_FALSE(off_surface(range_of(a.props["x_range"]), 30)) << a.props.dump();
                    EXPECT_FALSE(off_surface(range_of(a.props["y_range"]), c.surface)) << a.props.dump();
                }
            }
        }
        EXPECT_EQ(maps, 1u) << log;
        EXPECT_EQ(sections, c.bottom ? 2u : 0u) << log;
        EXPECT_GE(comparisons, 1u) << log;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_case(c);
    }
}

// A model_level the file does not hold is read at the nearest level, and
// one warning names the level asked and the level read: between two of the
// file's levels as beyond them, on pressure, model and height levels. Every
// table is the one of the run asking for the level read.
TEST(DriverRunLevels, ALevelTheFileDoesNotHoldIsNamedWithTheLevelRead) {
    const fs::path dir = zem_test::scratch_dir("driver_level_not_held");
    struct Kind {
        std::string name;      // of the level coordinate
        Value attrs;
        std::vector<double> values;  // in place of 70000, 85000, 100000 Pa
        std::string unit;      // as the warning writes it after a level ("" for none)
        double edge, held, between, outside;  // levels asked: the top one, a middle one, ...
    };
    const Kind kinds[] = {
        {"plev", Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}, {70000, 85000, 100000}, " Pa", 700, 850,
         800, 300},
        {"lev", Value{{"standard_name", "model_level_number"}, {"positive", "down"}}, {1, 2, 3}, "", 1, 2, 1.6, 0.5},
        {"height", Value{{"units", "m"}, {"standard_name", "height"}}, {3000, 1500, 10}, " m", 3000, 1500, 1000,
         5000},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const fs::path archive = dir / k.name / "archive";
        Value config = three_level_archive(archive, 4);
        rename_coordinates(archive, "exp1", {{"plev", k.name, k.attrs, 1.0}}, [&](zem::Dataset& ds) {
            ds.set_coord(k.name, zem::Variable(k.name, k.values, k.attrs));
        });
        config["experiments"] = "exp1";
        config["exp_labels"] = "exp1";
        config["end_date"] = "2024-01-04";
        config["processing_steps"] = "taylor";
        auto run = [&](const std::string& name, double level) {
            // As a configuration writes it: 800, or 1.6.
            config["model_level"] =
                level == std::floor(level) ? Value(static_cast<std::int64_t>(level)) : Value(level);
            const fs::path out = dir / k.name / name;
            config["output_base_name"] = (out / "sample").string();
            write_json(dir / k.name / (name + ".json"), config);
            const ProgramRun r = zem_py({(dir / k.name / (name + ".json")).string()});
            const std::string log = zem_test::read_file(out / "sample.log");
            EXPECT_EQ(r.status, 0) << log;
            return std::pair{log, tables_of(out)};
        };
        auto level_text = [](double v) { return fmt::format("{:g}", v); };
        const auto [edge_log, edge] = run("edge", k.edge);
        const auto [held_log, held] = run("held", k.held);
        for (const auto* log : {&edge_log, &held_log}) {
            EXPECT_TRUE(lines_with(*log, "WARNING: model_level").empty()) << *log;
        }
        const std::string levels = fmt::format("{:g}, {:g}, {:g}{}", k.values[0], k.values[1], k.values[2], k.unit);
        const struct {
            const char* name;
            double asked;
            std::string warning;
            const std::map<std::string, std::string>* tables;  // of the run asking for the level read
        } cases[] = {
            {"between", k.between,
             fmt::format("model_level {} is not one of the levels of '{}' ({}): the nearest level, {:g}{}, is read in "
                         "its place",
                         level_text(k.between), k.name, levels, k.values[1], k.unit),
             &held},
            {"outside", k.outside,
             fmt::format("model_level {} lies outside the levels of '{}' ({:g}{} to {:g}{}): the nearest level, "
                         "{:g}{}, is read in its place",
                         level_text(k.outside), k.name, std::min(k.values[0], k.values[2]), k.unit,
                         std::max(k.values[0], k.values[2]), k.unit, k.values[0], k.unit),
             &edge},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto [log, tables] = run(c.name, c.asked);
            EXPECT_EQ(lines_with(log, "WARNING: model_level").size(), 1u) << log;
            EXPECT_EQ(lines_with(log, "WARNING: " + c.warning).size(), 1u) << log;
            ASSERT_EQ(tables.size(), c.tables->size());
            for (const auto& [file, bytes] : *c.tables) {
                ASSERT_TRUE(tables.contains(file)) << file;
                EXPECT_TRUE(tables.at(file) == bytes) << file << " differs from the run asking for the level read";
            }
        }
    }
}

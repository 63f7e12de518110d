// One grid written in two formats is one grid in every step and chart: a
// field on a 0.2 or 0.1 degree grid crossing 0 degrees, written as NetCDF
// for exp1 and as GRIB 1 or GRIB 2 (or as NetCDF with 32-bit coordinates)
// for exp2, is cut to the same rows and columns by the scatter step and
// drawn on the same rows and columns by the maps, over regions whose edges
// fall on its grid lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/grib_fixture.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/plot/record.hpp"
#include "zem/support/style.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::files_matching;
using zem_test::ProgramRun;
using zem_test::read_json;
using zem_test::write_json;
using zem_test::zem_py;

// A regular grid in whole tenths of a degree: latitudes from lat0 north in
// `nj` steps of `step`, longitudes from lon0 east in `ni` steps; written
// north to south in GRIB.
struct TenthsGrid {
    int lat0, lon0, step;
    int nj, ni;
    int lat(int j) const { return lat0 + step * j; }
    int lon(int i) const { return lon0 + step * i; }
};

// The field in ppb at a point given in tenths of a degree: 20 ppb at 35N
// 10W, rising 1 ppb a degree north and 0.1 ppb a degree east, so that its
// least and greatest values in a region are those of the region's
// south-western and north-eastern points.
double ppb_at(int lat, int lon) { return 20.0 + (lat - 350) / 10.0 + (lon + 100) / 100.0; }

const double kPpbToKgKg = 1e-9 * 47.9982 / zem::style::MOLAR_MASS_DRY_AIR;

enum class Format { netcdf, netcdf_float32, grib1, grib2 };

const char* format_name(Format f) {
    switch (f) {
        case Format::netcdf: return "netcdf";
        case Format::netcdf_float32: return "netcdf_float32";
        case Format::grib1: return "grib1";
        case Format::grib2: return "grib2";
    }
    return "";
}

// Replaces the experiment's model files by one file of the field on `g`,
// the same at the 12 times of 2024-01-01 to 03 (6-hourly), on the one
// pressure level 1000 hPa, in kg/kg as 32-bit floats (GRIB's IEEE
// packing), so that both formats hold the same values to the bit.
void write_field(const fs::path& archive, const std::string& exp, const TenthsGrid& g, Format format) {
    const fs::path folder = archive / "mod" / exp;
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string stem = exp + "_20240101-20240103_go3";
    const std::size_t nt = 12, ny = static_cast<std::size_t>(g.nj), nx = static_cast<std::size_t>(g.ni);
    if (format == Format::netcdf || format == Format::netcdf_float32) {
        zem::Dataset ds;
        std::vector<double> hours, lats, lons;
        for (std::size_t t = 0; t < nt; ++t) hours.push_back(6.0 * static_cast<double>(t));
        // The double nearest each point, or the float nearest it.
        for (int j = 0; j < g.nj; ++j) lats.push_back(g.lat(j) / 10.0);
        for (int i = 0; i < g.ni; ++i) lons.push_back(g.lon(i) / 10.0);
        ds.set_coord("time", zem::Variable("time", hours,
                                           Value{{"units", "hours since 2024-01-01 00:00:00"},
                                                 {"standard_name", "time"},
                                                 {"calendar", "standard"}}));
        ds.set_coord("plev", zem::Variable("plev", std::vector<double>{100000},
                                           Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}));
        const Value lat_attrs{{"units", "degrees_north"}}, lon_attrs{{"units", "degrees_east"}};
        if (format == Format::netcdf_float32) {
            ds.set_coord("lat", zem::Variable("lat", std::vector<float>(lats.begin(), lats.end()), lat_attrs));
            ds.set_coord("lon", zem::Variable("lon", std::vector<float>(lons.begin(), lons.end()), lon_attrs));
        } else {
            ds.set_coord("lat", zem::Variable("lat", lats, lat_attrs));
            ds.set_coord("lon", zem::Variable("lon", lons, lon_attrs));
        }
        std::vector<float> values;
        for (std::size_t t = 0; t < nt; ++t)
            for (int j = 0; j < g.nj; ++j)
                for (int i = 0; i < g.ni; ++i)
                    values.push_back(static_cast<float>(ppb_at(g.lat(j), g.lon(i)) * kPpbToKgKg));
        ds.set_data_var("go3", zem::Variable({"time", "plev", "lat", "lon"}, {nt, 1, ny, nx}, values,
                                             Value{{"units", "kg kg**-1"}}));
        zem::write_netcdf(ds, (folder / (stem + ".nc")).string());
        return;
    }
    // GRIB: the grid north to south, its corners and steps in degrees as a
    // writer gives them (ecCodes codes them in millidegrees or microdegrees).
    const Value grid = zem_test::regular_ll_grid(g.nj, g.ni, g.lat(g.nj - 1) / 10.0, g.lon0 / 10.0, g.step / 10.0,
                                                 g.step / 10.0);
    std::vector<zem_test::GribField> fields;
    for (std::size_t t = 0; t < nt; ++t) {
        zem_test::GribField f;
        f.sample = format == Format::grib1 ? "regular_ll_pl_grib1" : "regular_ll_pl_grib2";
        f.keys = zem_test::with(Value{{"paramId", 210203},
                                      {"dataDate", 20240101L + static_cast<long>(t / 4)},
                                      {"dataTime", static_cast<long>(t % 4) * 600L},
                                      {"stepRange", 0},
                                      {"level", 1000},
                                      {"packingType", "grid_ieee"}},
                                grid);
        for (int j = g.nj - 1; j >= 0; --j)
            for (int i = 0; i < g.ni; ++i)
                f.values.push_back(static_cast<float>(ppb_at(g.lat(j), g.lon(i)) * kPpbToKgKg));
        fields.push_back(std::move(f));
    }
    zem_test::write_grib((folder / (stem + ".grib")).string(), fields);
}

// A region's bounds in tenths of a degree (as the run's table of regions
// gives them).
struct TenthsBox {
    int lat_min, lat_max, lon_min, lon_max;
};

// The grid's points inside the box, edges included, and beside them (a
// step beyond each edge: the maps draw the cells that reach into the
// region): how many rows and columns, and the field's least and greatest
// values there, from the grid's definition in whole tenths.
struct Cut {
    std::size_t rows = 0, cols = 0;
    double lo = 0, hi = 0;
};
Cut cut_of(const TenthsGrid& g, const TenthsBox& b, int margin) {
    std::vector<int> lats, lons;
    for (int j = 0; j < g.nj; ++j)
        if (g.lat(j) >= b.lat_min - margin && g.lat(j) <= b.lat_max + margin) lats.push_back(g.lat(j));
    for (int i = 0; i < g.ni; ++i)
        if (g.lon(i) >= b.lon_min - margin && g.lon(i) <= b.lon_max + margin) lons.push_back(g.lon(i));
    if (lats.empty() || lons.empty()) return {};
    return {lats.size(), lons.size(), ppb_at(lats.front(), lons.front()), ppb_at(lats.back(), lons.back())};
}

std::vector<double> range_of(const Value& r) {
    if (!r.is_array() || r.size() != 2) return {};
    return {r[0].get<double>(), r[1].get<double>()};
}

}  // namespace

// The 0.2 degree grid of latitudes 35.0 to 44.8 and longitudes -10.0 to
// 4.8, and the 0.1 degree grid of 35.0 to 44.9 and -10.0 to 4.9, over
// Spain (36.0 to 43.8 N, 9.3 W to 3.3 E: its latitudes on both grids'
// lines, its longitudes on the 0.1 degree grid's) and Europe (from 35 N,
// the grids' first row, across 0 degrees): exp2 (GRIB 1, GRIB 2, or NetCDF
// of 32-bit coordinates) is exp1's grid, so the comparison scatter pairs
// every point of the region once, each value with itself, the two
// experiments' maps hold the same rows and columns and values, and their
// difference map (enable_diff_plots) is 0 on those rows and columns.
TEST(GridFormatsRun, OneGridInTwoFormatsIsOneGridInEveryStep) {
    const fs::path dir = zem_test::scratch_dir("grid_formats_run");
    struct GridCase {
        const char* name;
        TenthsGrid grid;
    };
    const GridCase grids[] = {{"0.2deg", {350, -100, 2, 50, 75}}, {"0.1deg", {350, -100, 1, 100, 150}}};
    struct RegionCase {
        const char* code;
        TenthsBox box;
    };
    const RegionCase regions[] = {{"ES", {360, 438, -93, 33}}, {"EU", {350, 720, -250, 450}}};
    for (const auto& gc : grids) {
        for (const auto& rc : regions) {
            for (const Format format : {Format::grib1, Format::grib2, Format::netcdf_float32}) {
                const std::string what = fmt::format("{}_{}_{}", gc.name, rc.code, format_name(format));
                SCOPED_TRACE(what);
                const fs::path archive = dir / what / "archive";
                auto size = zem::sample_archive::archive_size("tiny");
                size.stations = 6;
                size.days = 3;
                size.levels = 1;
                Value config = read_json(
                    zem::sample_archive::write_sample_archive({.dir = archive.string(), .size = size}));
                write_field(archive, "exp1", gc.grid, Format::netcdf);
                write_field(archive, "exp2", gc.grid, format);
                config["plot_region"] = rc.code;
                config["processing_steps"] = "collocation_map,scatter";
                config["enable_diff_plots"] = true;
                const fs::path out = dir / what / "out";
                config["output_base_name"] = (out / "sample").string();
                write_json(dir / what / "run.json", config);

                std::vector<zem::plot::FigureRecord> closed;
                const ProgramRun r = zem_py({(dir / what / "run.json").string()}, closed);
                const std::string log = zem_test::read_file(out / "sample.log");
                EXPECT_EQ(r.status, 0) << log;
                EXPECT_EQ(zem_test::count_lines_with(log, "differs from the reference"), 0u) << log;

                // The scatter cuts the region's points (edges included); the
                // maps draw them and those a step beyond.
                const Cut inside = cut_of(gc.grid, rc.box, 0);
                const Cut drawn = cut_of(gc.grid, rc.box, gc.grid.step);
                std::size_t comparisons = 0;
                std::map<std::string, Value> maps;
                std::optional<Value> difference;
                for (const auto& f : closed) {
                    if (f.files.empty() || f.axes.empty()) continue;
                    const std::string name = fs::path(f.files.front().path).filename().string();
                    SCOPED_TRACE(name);
                    for (const auto& a : f.axes[0].artists) {
                        if (a.kind == "scatter" && name.find("scatter") != std::string::npos &&
                            name.find("collocation") == std::string::npos) {
                            ++comparisons;
                            EXPECT_EQ(a.props["n"].get<std::size_t>(), inside.rows * inside.cols) << a.props.dump();
                            for (const char* axis : {"x_range", "y_range"}) {
                                const auto range = range_of(a.props[axis]);
                                ASSERT_EQ(range.size(), 2u) << a.props.dump();
                                EXPECT_NEAR(range[0], inside.lo, 1e-4) << axis;
                                EXPECT_NEAR(range[1], inside.hi, 1e-4) << axis;
                            }
                        }
                        if (a.kind == "contourf" && name.find("_minus_") != std::string::npos) {
                            difference = a.props;
                        } else if (a.kind == "contourf" && name.find("map") != std::string::npos) {
                            for (const char* exp : {"exp1", "exp2"}) {
                                if (name.find(exp) != std::string::npos) maps[exp] = a.props;
                            }
                        }
                    }
                }
                EXPECT_EQ(comparisons, 1u) << log;
                for (const char* exp : {"exp1", "exp2"}) {
                    SCOPED_TRACE(exp);
                    ASSERT_TRUE(maps.contains(exp)) << log;
                    const Value& m = maps[exp];
                    EXPECT_EQ(m["shape"], Value::array({drawn.rows, drawn.cols})) << m.dump();
                    const auto range = range_of(m["value_range"]);
                    ASSERT_EQ(range.size(), 2u) << m.dump();
                    EXPECT_NEAR(range[0], drawn.lo, 1e-4);
                    EXPECT_NEAR(range[1], drawn.hi, 1e-4);
                }
                // The difference map subtracts each point from itself.
                ASSERT_TRUE(difference) << log;
                EXPECT_EQ((*difference)["shape"], Value::array({drawn.rows, drawn.cols})) << difference->dump();
                const auto range = range_of((*difference)["value_range"]);
                ASSERT_EQ(range.size(), 2u) << difference->dump();
                EXPECT_EQ(range[0], 0);
                EXPECT_EQ(range[1], 0);
            }
        }
    }
}

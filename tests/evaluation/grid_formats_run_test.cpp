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
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "data/grib_fixture.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/data/table.hpp"
#include "zem/plot/record.hpp"
#include "zem/support/io.hpp"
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

// One model file of a field in ppb, the same at each time, 6-hourly from
// the first date on for `days` days, on the one pressure level 1000 hPa, in
// kg/kg as 32-bit floats (GRIB's IEEE packing), so that every format holds
// the same values to the bit: `ppb(j, i)` at latitude lats[j] and
// longitude lons[i]. NetCDF stores both axes in the order given (as
// doubles, or as the floats nearest them); GRIB takes them rising, each in
// equal steps, and writes the grid north to south, its corners and steps
// in degrees as a writer gives them (ecCodes codes them in millidegrees or
// microdegrees), and `grib_keys` over them.
struct ModelFile {
    fs::path file;
    std::vector<double> lats, lons;
    std::function<double(std::size_t, std::size_t)> ppb;
    Format format;
    int first_day = 1;  // of January 2024
    std::size_t days = 3;
    Value grib_keys = Value::object();
    // GRIB 2 whose adjacent rows scan in opposite directions
    // (alternativeRowScanning): every second row stored west to east.
    bool alternate_rows = false;
};

void write_model_file(const ModelFile& m) {
    const auto& [file, lats, lons, ppb, format, first_day, days, grib_keys, alternate_rows] = m;
    fs::create_directories(file.parent_path());
    const std::size_t nt = 4 * days, ny = lats.size(), nx = lons.size();
    if (format == Format::netcdf || format == Format::netcdf_float32) {
        zem::Dataset ds;
        std::vector<double> hours;
        for (std::size_t t = 0; t < nt; ++t) hours.push_back(6.0 * static_cast<double>(t));
        ds.set_coord("time", zem::Variable("time", hours,
                                           Value{{"units", fmt::format("hours since 2024-01-{:02} 00:00:00", first_day)},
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
            for (std::size_t j = 0; j < ny; ++j)
                for (std::size_t i = 0; i < nx; ++i) values.push_back(static_cast<float>(ppb(j, i) * kPpbToKgKg));
        ds.set_data_var("go3", zem::Variable({"time", "plev", "lat", "lon"}, {nt, 1, ny, nx}, values,
                                             Value{{"units", "kg kg**-1"}}));
        zem::write_netcdf(ds, file.string());
        return;
    }
    const Value grid = zem_test::with(
        zem_test::regular_ll_grid(static_cast<long>(ny), static_cast<long>(nx), lats.back(), lons.front(),
                                  (lats.back() - lats.front()) / static_cast<double>(ny - 1),
                                  (lons.back() - lons.front()) / static_cast<double>(nx - 1)),
        zem_test::with(Value{{"latitudeOfLastGridPointInDegrees", lats.front()},
                             {"longitudeOfLastGridPointInDegrees", lons.back()}},
                       grib_keys));
    std::vector<zem_test::GribField> fields;
    for (std::size_t t = 0; t < nt; ++t) {
        zem_test::GribField f;
        f.sample = format == Format::grib1 ? "regular_ll_pl_grib1" : "regular_ll_pl_grib2";
        f.keys = zem_test::with(Value{{"paramId", 210203},
                                      {"dataDate", 20240100L + first_day + static_cast<long>(t / 4)},
                                      {"dataTime", static_cast<long>(t % 4) * 600L},
                                      {"stepRange", 0},
                                      {"level", 1000},
                                      {"packingType", "grid_ieee"}},
                                grid);
        if (alternate_rows) f.keys["alternativeRowScanning"] = 1;
        for (std::size_t j = ny; j-- > 0;) {
            const bool reversed = alternate_rows && (ny - 1 - j) % 2 == 1;
            for (std::size_t k = 0; k < nx; ++k) {
                const std::size_t i = reversed ? nx - 1 - k : k;
                f.values.push_back(static_cast<float>(ppb(j, i) * kPpbToKgKg));
            }
        }
        fields.push_back(std::move(f));
    }
    zem_test::write_grib(file.string(), fields);
}

// How a NetCDF file stores one grid: its latitudes south to north or north
// to south; its longitudes west to east in -180..180 (-10 to 4.8), from
// the grid's first point on in 0..360 (350 ... 359.8, 0 ... 4.8, as a cut
// across 0 writes it), rising in 0..360 (0 ... 4.8, 350 ... 359.8), or
// east to west; GRIB 2 may store its adjacent rows in opposite directions
// (alternativeRowScanning).
enum class Storage { rising, from_350, rising_0_360, north_first, lon_falling, alternate_rows };

const char* storage_name(Storage s) {
    switch (s) {
        case Storage::rising: return "rising";
        case Storage::from_350: return "from_350";
        case Storage::rising_0_360: return "rising_0_360";
        case Storage::north_first: return "north_first";
        case Storage::lon_falling: return "lon_falling";
        case Storage::alternate_rows: return "alternate_rows";
    }
    return "";
}

// Replaces the experiment's model files by one file of the field ppb_at
// on `g` (write_model_file), stored as `storage` says where the format is
// NetCDF.
void write_field(const fs::path& archive, const std::string& exp, const TenthsGrid& g, Format format,
                 Storage storage = Storage::rising) {
    const fs::path folder = archive / "mod" / exp;
    fs::remove_all(folder);
    const std::string stem = exp + "_20240101-20240103_go3";
    // The grid's rows and columns in the order stored, in tenths.
    std::vector<int> rows, cols;
    for (int j = 0; j < g.nj; ++j) rows.push_back(g.lat(j));
    for (int i = 0; i < g.ni; ++i) cols.push_back(g.lon(i));
    const bool grib = format == Format::grib1 || format == Format::grib2;
    if (!grib && storage == Storage::north_first) std::reverse(rows.begin(), rows.end());
    if (!grib && storage == Storage::lon_falling) std::reverse(cols.begin(), cols.end());
    const auto on_0_360 = [](int lon) { return lon < 0 ? lon + 3600 : lon; };
    if (!grib && storage == Storage::from_350) {
        std::rotate(cols.begin(), std::find_if(cols.begin(), cols.end(), [&](int x) { return on_0_360(x) >= 3500; }),
                    cols.end());
    }
    if (!grib && storage == Storage::rising_0_360) {
        std::stable_sort(cols.begin(), cols.end(), [&](int a, int b) { return on_0_360(a) < on_0_360(b); });
    }
    const bool form_0_360 = !grib && (storage == Storage::from_350 || storage == Storage::rising_0_360);
    // The double nearest each point.
    std::vector<double> lats, lons;
    for (int y : rows) lats.push_back(y / 10.0);
    for (int x : cols) lons.push_back((form_0_360 ? on_0_360(x) : x) / 10.0);
    write_model_file({.file = folder / (stem + (grib ? ".grib" : ".nc")),
                      .lats = lats,
                      .lons = lons,
                      .ppb = [&](std::size_t j, std::size_t i) { return ppb_at(rows[j], cols[i]); },
                      .format = format,
                      .alternate_rows = format == Format::grib2 && storage == Storage::alternate_rows});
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

// One experiment's field as a run reads it: its format and, for NetCDF,
// how the file stores the grid.
struct Stored {
    Format format;
    Storage storage = Storage::rising;
};

std::string stored_name(const Stored& s) {
    return s.storage == Storage::rising ? format_name(s.format)
                                        : fmt::format("{}_{}", format_name(s.format), storage_name(s.storage));
}

// A run over region `code` (bounds `box`) of exp1 and exp2, the field on
// grid `g` stored as each says, with the comparison scatter and the
// difference map: the two are one grid, so the scatter pairs every point
// of the region once, each value with itself (R 1, RMSE 0), the two
// experiments' maps hold the same rows and columns and values, and their
// difference map is 0 on those rows and columns.
void expect_one_grid(const fs::path& dir, const TenthsGrid& g, const char* code, const TenthsBox& box,
                     const Stored& exp1, const Stored& exp2) {
    const fs::path archive = dir / "archive";
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 3;
    size.levels = 1;
    Value config = read_json(zem::sample_archive::write_sample_archive({.dir = archive.string(), .size = size}));
    write_field(archive, "exp1", g, exp1.format, exp1.storage);
    write_field(archive, "exp2", g, exp2.format, exp2.storage);
    config["plot_region"] = code;
    config["processing_steps"] = "collocation_map,scatter";
    config["enable_diff_plots"] = true;
    const fs::path out = dir / "out";
    config["output_base_name"] = (out / "sample").string();
    write_json(dir / "run.json", config);

    std::vector<zem::plot::FigureRecord> closed;
    const ProgramRun r = zem_py({(dir / "run.json").string()}, closed);
    const std::string log = zem_test::read_file(out / "sample.log");
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(zem_test::count_lines_with(log, "differs from the reference"), 0u) << log;

    // The scatter cuts the region's points (edges included); the maps draw
    // them and those a step beyond.
    const Cut inside = cut_of(g, box, 0);
    const Cut drawn = cut_of(g, box, g.step);
    std::size_t comparisons = 0;
    std::map<std::string, Value> maps;
    std::optional<Value> difference;
    std::string stats;  // the texts of the comparison scatter
    for (const auto& f : closed) {
        if (f.files.empty() || f.axes.empty()) continue;
        const std::string name = fs::path(f.files.front().path).filename().string();
        SCOPED_TRACE(name);
        const bool comparison = name.find("scatter") != std::string::npos && name.find("collocation") == std::string::npos;
        for (const auto& a : f.axes[0].artists) {
            if (a.kind == "scatter" && comparison) {
                ++comparisons;
                EXPECT_EQ(a.props["n"].get<std::size_t>(), inside.rows * inside.cols) << a.props.dump();
                for (const char* axis : {"x_range", "y_range"}) {
                    const auto range = range_of(a.props[axis]);
                    ASSERT_EQ(range.size(), 2u) << a.props.dump();
                    EXPECT_NEAR(range[0], inside.lo, 1e-4) << axis;
                    EXPECT_NEAR(range[1], inside.hi, 1e-4) << axis;
                }
            }
            if (a.kind == "text" && comparison) stats += a.props["text"].get<std::string>();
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
    EXPECT_NE(stats.find("R = 1.000\nSlope = 1.000\nRMSE = 0.000e+00\nBias = 0.000e+00"), std::string::npos)
        << stats;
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
                expect_one_grid(dir / what, gc.grid, rc.code, rc.box, {Format::netcdf}, {format});
            }
        }
    }
}

// One grid stored in any order and longitude form is one grid to the
// scatter and the difference map: the 0.2 degree grid from 350 E (-10) to
// 4.8 E as GRIB (read from -10) beside NetCDF files storing its longitudes
// 350 ... 359.8, 0 ... 4.8 (as a cut across 0 writes them), 0 ... 4.8,
// 350 ... 359.8, or east to west, and its latitudes north to south, in 32
// and 64 bits, either experiment the reference: every point of the region
// is paired with itself. The scatter refused the 0..360 forms as another
// grid ("lon 359.8 where the reference has 350") and the run ended 1. GRIB
// 2 whose adjacent rows scan in opposite directions is the same grid with
// the same values (every second row was read reversed before).
TEST(GridFormatsRun, OneGridInAnyOrderAndLongitudeFormIsOneGrid) {
    const fs::path dir = zem_test::scratch_dir("grid_formats_storage_run");
    const TenthsGrid grid{350, -100, 2, 50, 75};
    const TenthsBox europe{350, 720, -250, 450}, spain{360, 438, -93, 33};
    struct Case {
        Stored exp1, exp2;
        const char* region;
    };
    const Case cases[] = {
        {{Format::grib2}, {Format::netcdf, Storage::from_350}, "EU"},
        {{Format::netcdf, Storage::from_350}, {Format::grib2}, "EU"},
        {{Format::netcdf_float32, Storage::from_350}, {Format::grib1}, "ES"},
        {{Format::netcdf}, {Format::netcdf, Storage::rising_0_360}, "EU"},
        {{Format::netcdf, Storage::rising_0_360}, {Format::netcdf_float32, Storage::from_350}, "ES"},
        {{Format::grib2}, {Format::netcdf, Storage::north_first}, "ES"},
        {{Format::netcdf, Storage::lon_falling}, {Format::grib2}, "EU"},
        {{Format::netcdf}, {Format::grib2, Storage::alternate_rows}, "EU"},
        {{Format::grib2, Storage::alternate_rows}, {Format::netcdf_float32, Storage::from_350}, "ES"},
    };
    for (const auto& c : cases) {
        const std::string what = fmt::format("{}_{}_{}", stored_name(c.exp1), stored_name(c.exp2), c.region);
        SCOPED_TRACE(what);
        expect_one_grid(dir / what, grid, c.region, std::string(c.region) == "EU" ? europe : spain, c.exp1, c.exp2);
    }
}

namespace {

// A grid of whole parts of a degree (den parts a degree): latitudes lat0
// to lat0 + nj - 1 parts, longitudes lon0 to lon0 + ni - 1 parts.
struct PartsGrid {
    const char* name;
    long den, lat0, lon0, nj, ni;
};

// The field at a point, in ppb: each point tells its own place.
double point_ppb(double lat, double lon) { return 1000 + 10 * lat + lon; }

// A station of the box runs: its place in half parts of the grid's degree
// (2 * den a degree), so that it lies on a grid point or half a step off.
struct HalfPartsStation {
    std::string id;
    long lat2, lon2;
    double lat = 0, lon = 0;  // in degrees, the double nearest
};

// One day of one network (hourly, 30 ppb at every station) at `stations`,
// with the station file.
void write_box_observations(const fs::path& archive, const std::vector<HalfPartsStation>& stations) {
    const Value hours{{"units", "hours since 2024-01-01 00:00:00"}};
    zem::Dataset obs;
    std::vector<double> t;
    for (int h = 0; h < 24; ++h) t.push_back(h);
    obs.set_coord("time", zem::Variable("time", t, hours));
    std::vector<zem::OptString> ids;
    std::vector<double> lat, lon;
    for (const auto& s : stations) {
        ids.emplace_back(s.id);
        lat.push_back(s.lat);
        lon.push_back(s.lon);
    }
    obs.set_data_var("site_id", zem::Variable("station", ids));
    obs.set_data_var("latitude", zem::Variable("station", lat, Value{{"units", "degrees_north"}}));
    obs.set_data_var("longitude", zem::Variable("station", lon, Value{{"units", "degrees_east"}}));
    obs.set_data_var("ozone", zem::Variable({"station", "time"}, {stations.size(), t.size()},
                                            std::vector<double>(stations.size() * t.size(), 30.0),
                                            Value{{"units", "ppb"}}));
    obs.set_coords({"latitude", "longitude"});
    const fs::path folder = archive / "obs" / "ebas" / "latest" / "2024";
    fs::create_directories(folder);
    zem::write_netcdf(obs, (folder / "ebas_ozone_20240101.nc").string());
    zem_test::write_station_file(archive / "stations.csv", stations);
}

// Column `col` of a table file per station, as read back.
std::map<std::string, double> column_by_station(const fs::path& file, const std::string& col) {
    const zem::Table t = zem::io::read_data((file.parent_path() / file.stem()).string(), "csv").table;
    std::map<std::string, double> out;
    const std::vector<double> values = t[col].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) out[t["station_id"].text(i)] = values[i];
    return out;
}

}  // namespace

// A station's box of station_radius_deg holds every grid point within the
// radius, those on its edges included, whatever rounding the file's
// coordinates (32-bit NetCDF, GRIB's millionths of a degree) or the
// station's place minus the radius carry: on grids of 0.1, 0.25 and 1/3
// degree across 0 degrees, radii of 2, 2.5 and 3 steps, stations on a grid
// point and half a step off (the edges of a box of 2.5 steps around them on
// grid lines), the matched records and the pair table hold the mean of
// the box's points and their number (4 steps a day), worked out from the
// grid's definition in whole parts of a degree. A 0.1 degree box of radius
// 0.2 lost its edge column in GRIB (2.7 - 0.2 is 2.5000000000000004) and
// half its rows and columns with 32-bit coordinates.
TEST(GridFormatsRun, AStationBoxHoldsTheGridLinesOnItsEdges) {
    const fs::path dir = zem_test::scratch_dir("grid_formats_station_boxes");
    const PartsGrid grids[] = {
        {"0.1deg", 10, 400, -50, 101, 151}, {"0.25deg", 4, 160, -20, 41, 61}, {"0.33deg", 3, 120, -15, 31, 46}};
    for (const auto& g : grids) {
        std::vector<double> lats, lons;
        for (long j = 0; j < g.nj; ++j) lats.push_back(static_cast<double>(g.lat0 + j) / static_cast<double>(g.den));
        for (long i = 0; i < g.ni; ++i) lons.push_back(static_cast<double>(g.lon0 + i) / static_cast<double>(g.den));
        // On a point (45.3, 2.7 on the 0.1 degree grid), half a step off
        // (45.35, 2.75), and on a point west of 0 whose box reaches east of it.
        std::vector<HalfPartsStation> stations = {{"ON", 2 * (45 * g.den + 3), 2 * (2 * g.den + 3)},
                                                  {"HALF", 2 * (45 * g.den + 3) + 1, 2 * (2 * g.den + 3) + 1},
                                                  {"WEST", 2 * (43 * g.den + 1), -2}};
        for (auto& s : stations) {
            s.lat = static_cast<double>(s.lat2) / static_cast<double>(2 * g.den);
            s.lon = static_cast<double>(s.lon2) / static_cast<double>(2 * g.den);
        }
        for (const long r2 : {4L, 5L, 6L}) {  // the radius in half steps
            const double radius = static_cast<double>(r2) / static_cast<double>(2 * g.den);
            // By hand: the rows and columns within r2 half steps.
            std::map<std::string, std::pair<double, double>> want;  // mean, n_valid
            for (const auto& s : stations) {
                double lat_sum = 0, lon_sum = 0;
                long rows = 0, cols = 0;
                for (long j = 0; j < g.nj; ++j) {
                    if (std::abs(2 * (g.lat0 + j) - s.lat2) <= r2) {
                        ++rows;
                        lat_sum += static_cast<double>(g.lat0 + j) / static_cast<double>(g.den);
                    }
                }
                for (long i = 0; i < g.ni; ++i) {
                    if (std::abs(2 * (g.lon0 + i) - s.lon2) <= r2) {
                        ++cols;
                        lon_sum += static_cast<double>(g.lon0 + i) / static_cast<double>(g.den);
                    }
                }
                want[s.id] = {point_ppb(lat_sum / static_cast<double>(rows), lon_sum / static_cast<double>(cols)),
                              static_cast<double>(4 * rows * cols)};
            }
            for (const Format format : {Format::grib2, Format::netcdf_float32, Format::netcdf}) {
                const std::string what = fmt::format("{}_r{}_{}", g.name, r2, format_name(format));
                SCOPED_TRACE(what);
                const fs::path archive = dir / what / "archive";
                write_box_observations(archive, stations);
                write_model_file({.file = archive / "mod" / "exp1" /
                                          (std::string("exp1_20240101-20240101_go3") +
                                           (format == Format::grib2 ? ".grib" : ".nc")),
                                  .lats = lats,
                                  .lons = lons,
                                  .ppb = [&](std::size_t j, std::size_t i) { return point_ppb(lats[j], lons[i]); },
                                  .format = format,
                                  .days = 1});
                const Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                                        {"end_date", "2024-01-01"},
                                                                        {"plot_region", "Globe"},
                                                                        {"save_matched_data", true},
                                                                        {"station_radius_deg", radius}});
                const fs::path out = dir / what / "out";
                const zem_test::WholeRun r = zem_test::whole_run(out, config);
                EXPECT_EQ(r.status, 0) << r.err << r.log;
                const fs::path matched = out / "run_Globe_O3_daily_matched_exp1.csv";
                const fs::path pairs = out / "run_Globe_O3_daily_obs_mod_exp1.csv";
                for (const auto& [file, value, count] :
                     {std::tuple{matched, "O3", "n_valid"}, std::tuple{pairs, "O3_mod", "n_valid_mod"}}) {
                    SCOPED_TRACE(file.filename().string());
                    const auto means = column_by_station(file, value), counts = column_by_station(file, count);
                    ASSERT_EQ(means.size(), stations.size()) << r.log;
                    for (const auto& [id, w] : want) {
                        SCOPED_TRACE(id);
                        EXPECT_EQ(counts.at(id), w.second);
                        EXPECT_NEAR(means.at(id), w.first, 1e-3);
                    }
                }
            }
        }
    }
}

// A model file whose grid contradicts itself is refused at loading as
// damaged, named in the log, and the run ends 1, while the experiment's
// good file beside it is read: GRIB files of 81 longitudes whose first and
// last are both 12 E (read as a globe from -348 in steps of 4.5, every
// station taking another column's value, exit 0) or of 50 latitudes whose
// first and last are both 62 N (every row at 62 N, the stations "outside
// the model grid" and their day lost with exit 0) or of rows from 95.4 to
// 90.5 N, beyond the pole (read as stored), and NetCDF files of 81
// longitudes or 50 latitudes all one value, or of rows from 90.5 to 95.4 N
// or of 62 to 66.8 N and one row at 90.5 N (both read as stored, the first
// leaving every station "outside the model grid", the second giving the
// stations their values from a file holding a row of no place, exit 0).
// The good file's day holds each
// station's own point in the matched records; the damaged file's day none.
TEST(GridFormatsRun, AModelFileWhoseGridContradictsItselfIsRefusedAndNamed) {
    const fs::path dir = zem_test::scratch_dir("grid_formats_damaged_grids");
    // 62 to 66.9 N and 4 to 12 E every 0.1 degree.
    std::vector<double> lats, lons;
    for (int j = 0; j < 50; ++j) lats.push_back((620 + j) / 10.0);
    for (int i = 0; i < 81; ++i) lons.push_back((40 + i) / 10.0);
    // 90.5 to 95.4 N: rows beyond the North Pole.
    std::vector<double> beyond_the_pole;
    for (int j = 0; j < 50; ++j) beyond_the_pole.push_back((905 + j) / 10.0);
    // 62 to 66.8 N and one row at 90.5 N.
    std::vector<double> one_row_beyond(lats.begin(), lats.end() - 1);
    one_row_beyond.push_back(90.5);
    // Stations on grid points.
    std::vector<HalfPartsStation> stations = {
        {"A", 0, 0, 62.5, 5.0}, {"B", 0, 0, 64.0, 8.0}, {"C", 0, 0, 65.3, 11.2}, {"D", 0, 0, 66.0, 4.4}};
    const auto ppb = [&](const std::vector<double>& y, const std::vector<double>& x) {
        return [&y, &x](std::size_t j, std::size_t i) { return point_ppb(y[j], x[i]); };
    };
    struct Case {
        const char* name;
        Format format;
        Value grib_keys;  // of the damaged GRIB file
        std::vector<double> lats, lons;  // of the damaged NetCDF file
    };
    const std::vector<Case> cases = {
        {"grib2_equal_longitudes", Format::grib2, Value{{"longitudeOfFirstGridPointInDegrees", 12.0}}, lats, lons},
        {"grib1_equal_longitudes", Format::grib1, Value{{"longitudeOfFirstGridPointInDegrees", 12.0}}, lats, lons},
        {"grib2_equal_latitudes", Format::grib2, Value{{"latitudeOfFirstGridPointInDegrees", 62.0}}, lats, lons},
        {"netcdf_equal_longitudes", Format::netcdf, Value::object(), lats, std::vector<double>(81, 12.0)},
        {"netcdf_equal_latitudes", Format::netcdf_float32, Value::object(), std::vector<double>(50, 62.0), lons},
        {"grib2_beyond_the_pole", Format::grib2, Value::object(), beyond_the_pole, lons},
        {"netcdf_beyond_the_pole", Format::netcdf, Value::object(), beyond_the_pole, lons},
        {"netcdf_float32_one_row_beyond_the_pole", Format::netcdf_float32, Value::object(), one_row_beyond, lons},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        write_box_observations(archive, stations);
        const bool grib = c.format == Format::grib1 || c.format == Format::grib2;
        const std::string ext = grib ? ".grib" : ".nc";
        // The good file holds 2024-01-01, the damaged one 2024-01-02.
        const fs::path good = archive / "mod" / "exp1" / ("exp1_20240101-20240101_go3" + ext);
        const fs::path damaged = archive / "mod" / "exp1" / ("exp1_20240102-20240102_go3" + ext);
        write_model_file({.file = good, .lats = lats, .lons = lons, .ppb = ppb(lats, lons), .format = c.format,
                          .days = 1});
        write_model_file({.file = damaged,
                          .lats = c.lats,
                          .lons = c.lons,
                          .ppb = ppb(c.lats, c.lons),
                          .format = c.format,
                          .first_day = 2,
                          .days = 1,
                          .grib_keys = c.grib_keys});
        const Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                                {"end_date", "2024-01-02"},
                                                                {"plot_region", "Globe"},
                                                                {"save_matched_data", true}});
        const fs::path out = dir / c.name / "out";
        const zem_test::WholeRun r = zem_test::whole_run(out, config);
        EXPECT_EQ(r.status, 1) << r.log;
        const std::vector<std::string> named = zem_test::lines_with(r.log, damaged.filename().string());
        EXPECT_TRUE(std::any_of(named.begin(), named.end(),
                                [](const std::string& line) { return line.find("damaged") != std::string::npos; }))
            << r.log;
        const zem::Table matched =
            zem::io::read_data((out / "run_Globe_O3_daily_matched_exp1").string(), "csv").table;
        std::map<std::string, double> first_day;
        std::size_t other_days = 0;
        const std::vector<double> values = matched["O3"].to_doubles();
        for (std::size_t i = 0; i < matched.num_rows(); ++i) {
            if (matched["time"].text(i).substr(0, 10) == "2024-01-01") {
                first_day[matched["station_id"].text(i)] = values[i];
            } else if (!std::isnan(values[i])) {
                ++other_days;
            }
        }
        EXPECT_EQ(other_days, 0u) << r.log;
        ASSERT_EQ(first_day.size(), stations.size()) << r.log;
        for (const auto& s : stations) EXPECT_NEAR(first_day.at(s.id), point_ppb(s.lat, s.lon), 1e-3) << s.id;
    }
}

namespace {

// Column `col` of a table file per station, the station named by `id_col`.
std::map<std::string, double> column_by(const fs::path& file, const std::string& id_col, const std::string& col) {
    const zem::Table t = zem::io::read_data((file.parent_path() / file.stem()).string(), "csv").table;
    std::map<std::string, double> out;
    const std::vector<double> values = t[col].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) out[t[id_col].text(i)] = values[i];
    return out;
}

}  // namespace

// A global grid that stores a meridian at both ends (0 .. 360, or -180 ..
// 180, as NetCDF in 64 and 32 bits and as GRIB 1 and 2) is read with each
// meridian once, and a station halfway between two grid lines takes the
// cell north and east of it, whatever order the file stores its rows in:
// on a 1 degree grid whose every point holds 1000 + 10 lat + its longitude
// in 0..360, a box of radius 2 around 0 N 0 E holds 5 x 5 points, 4 steps
// a day (n_valid 100; the column 0 and 360 counted twice gave 120 and a
// mean off), and stations at 0.5 N 10.5 E, 0.5 S 359.5 E (at the seam),
// 1.5 N 0.5 W and 0.5 S 20.5 E take 1 N 11 E, 0 N 0 E, 2 N 0 E and 0 N
// 21 E in the station series, the collocated file, the matched records and
// the pair table alike (a grid stored south to north gave the rows south of
// them, one stored from -180 the columns west). Where the two copies of the
// meridian hold other values (5 ppb more at 360, or at 180), the copy stored
// first is read and the file is warned of, naming the meridian as stored
// twice and the copy read (kept silently before); equal copies are not
// warned of. A GRIB 2 file whose adjacent rows scan in opposite directions
// gives every station its own cell (0 N 21 E read from 339 E before).
TEST(GridFormatsRun, AMeridianStoredTwiceIsOneColumnAndAHalfwayStationOneCell) {
    const fs::path dir = zem_test::scratch_dir("grid_formats_meridian_twice");
    // The value at a point: its longitude counted in 0..360 (-370 is 350).
    const auto at = [](double lat, double lon) {
        const double east = std::fmod(lon, 360.0);
        return 1000 + 10 * lat + (east < 0 ? east + 360 : east);
    };
    struct Layout {
        const char* name;
        Format format;
        double lon0;          // the first longitude; 360 x turns + 1 of them, 1 degree apart
        bool north_to_south;  // NetCDF rows
        double second_copy = 0;  // added to the values of the meridian's copy stored second
        bool alternate_rows = false;  // GRIB 2 whose adjacent rows scan in opposite directions
        int turns = 1;                // times round the globe
        bool first_copy_missing = false;  // the meridian's copy stored first missing (NaN)
        // The first longitude stored a hair west of lon0 (lon0 - 1e-7, as
        // a writer's rounding leaves it), the values those of lon0.
        bool hair_west = false;
    };
    const Layout layouts[] = {
        {"nc_0_to_360", Format::netcdf, 0, false},           {"nc_-180_to_180", Format::netcdf, -180, true},
        {"nc32_0_to_360", Format::netcdf_float32, 0, true},  {"nc32_-180_to_180", Format::netcdf_float32, -180, false},
        {"grib2_0_to_360", Format::grib2, 0, false},         {"grib1_-180_to_180", Format::grib1, -180, false},
        // The copies differ: 5 ppb more at 360 (at 180 in -180 .. 180).
        {"nc_0_to_360_copies_differ", Format::netcdf, 0, true, 5},
        {"grib2_-180_to_180_copies_differ", Format::grib2, -180, false, 5},
        {"grib2_0_to_360_alternate_rows", Format::grib2, 0, false, 0, true},
        // Twice round the globe (0 to 720; GRIB 1's signed longitudes hold
        // it): every meridian stored twice, each read once (refused before
        // as a grid whose first and last longitude are one meridian and
        // "neither 720 nor 721 steps of 1 go round the globe").
        {"grib1_0_to_720", Format::grib1, 0, false, 0, false, 2},
        {"nc_0_to_720", Format::netcdf, 0, true, 0, false, 2},
        // The copy at 0, read, lacks every value; the copy at 360 holds
        // them (the stations on 0 E lost their values before, the box 20
        // of its 100).
        {"nc_0_to_360_first_copy_missing", Format::netcdf, 0, true, 0, false, 1, true},
        {"nc32_-180_to_180_first_copy_missing", Format::netcdf_float32, -180, false, 0, false, 1, true},
        // Twice round the globe with the copy at 0 missing: filled from
        // the copy at 360, the first of its two copies (720 the other).
        {"nc32_0_to_720_first_copy_missing", Format::netcdf_float32, 0, true, 0, false, 2, true},
        // A grid from 10 to 370: its meridian at 10 E stored twice, read
        // at 10, every column 10 .. 369 once, 360 .. 369 being 0 .. 9 E
        // (left past 360 before: the box of 2 degrees around 0 N 0 E held
        // 240 values, mean 1063.5 where its 25 cells make 1144).
        {"nc_10_to_370", Format::netcdf, 10, true},
        {"grib1_10_to_370", Format::grib1, 10, false},
        // A grid stored a whole turn west, -370 to -10: -370 .. -361 are
        // 350 .. 359 E (left at -10 .. -1 before, their turn east taken
        // once), the rest 0 .. 349.
        {"nc_-370_to_-10", Format::netcdf, -370, true},
        {"nc32_-370_to_-10", Format::netcdf_float32, -370, false},
        // 32-bit longitudes from -1e-7 (0 E as a writer rounded it) to
        // 360: the meridian at 0 E read from its first copy, whose turn
        // east rounds to 360.0f.
        {"nc32_hair_west_of_0_to_360", Format::netcdf_float32, 0, true, 0, false, 1, false, true},
    };
    std::vector<HalfPartsStation> seam = {{"SEAM", 0, 0, 0.0, 0.0}};
    std::vector<HalfPartsStation> halfway = {
        {"NE", 0, 0, 0.5, 10.5}, {"AT_SEAM", 0, 0, -0.5, 359.5}, {"WEST", 0, 0, 1.5, -0.5}, {"EQ", 0, 0, -0.5, 20.5}};
    const std::map<std::string, double> cell = {
        {"NE", at(1, 11)}, {"AT_SEAM", at(0, 0)}, {"WEST", at(2, 0)}, {"EQ", at(0, 21)}};
    // The box by hand: rows -2 .. 2, columns 358, 359, 0, 1, 2.
    double box_sum = 0;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) box_sum += at(j, i);
    const double box_mean = box_sum / 25;
    for (const auto& l : layouts) {
        std::vector<double> lats, lons;
        for (int j = -5; j <= 5; ++j) lats.push_back(j);
        if (l.north_to_south) std::reverse(lats.begin(), lats.end());
        for (int i = 0; i <= 360 * l.turns; ++i) lons.push_back(l.lon0 + i);
        if (l.hair_west) lons.front() -= 1e-7;
        for (const bool box : {true, false}) {
            const std::string what = fmt::format("{}_{}", l.name, box ? "box" : "halfway");
            SCOPED_TRACE(what);
            const auto& stations = box ? seam : halfway;
            const fs::path archive = dir / what / "archive";
            write_box_observations(archive, stations);
            const bool grib = l.format == Format::grib1 || l.format == Format::grib2;
            write_model_file({.file = archive / "mod" / "exp1" /
                                      (std::string("exp1_20240101-20240101_go3") + (grib ? ".grib" : ".nc")),
                              .lats = lats,
                              .lons = lons,
                              .ppb = [&](std::size_t j, std::size_t i) {
                                  if (l.first_copy_missing && i == 0) return std::nan("");
                                  return at(lats[j], l.lon0 + static_cast<double>(i)) + (i == 360 ? l.second_copy : 0);
                              },
                              .format = l.format,
                              .days = 1,
                              .alternate_rows = l.alternate_rows});
            Value settings{{"start_date", "2024-01-01"},
                           {"end_date", "2024-01-01"},
                           {"plot_region", "Globe"},
                           {"save_matched_data", true}};
            if (box) settings["station_radius_deg"] = 2.0;
            const Value config = zem_test::archive_config(archive, settings);
            const fs::path out = dir / what / "out";
            const zem_test::WholeRun r = zem_test::whole_run(out, config);
            EXPECT_EQ(r.status, 0) << r.err << r.log;
            // Copies that differ are warned of, naming the meridian as
            // stored twice and the copy read; equal copies are not.
            const std::vector<std::string> warned = zem_test::lines_with(r.log, "whose copies differ");
            if (l.second_copy != 0 || l.first_copy_missing) {
                ASSERT_EQ(warned.size(), 1u) << r.log;
                const std::string want = fmt::format("its longitudes 'lon' hold {:g} and {:g}, one meridian, whose "
                                                     "copies differ in 'go3' {}",
                                                     l.lon0, l.lon0 + 360,
                                                     l.first_copy_missing ? "(a value missing in one copy)" : "by up to ");
                const std::size_t by = warned[0].find(want);
                ASSERT_NE(by, std::string::npos) << warned[0];
                if (l.first_copy_missing) {
                    // 11 rows x 4 steps of the day taken from the copy at 360.
                    EXPECT_NE(warned[0].find(", 44 value(s) the copy read lacks taken from the other copy"),
                              std::string::npos)
                        << warned[0];
                } else {
                    // 5 ppb in the file's kg/kg.
                    EXPECT_NEAR(std::stod(warned[0].substr(by + want.size())), 5 * kPpbToKgKg,
                                1e-4 * 5 * kPpbToKgKg)
                        << warned[0];
                }
                EXPECT_NE(warned[0].find(fmt::format("the copy at {:g}, stored first, is read", l.lon0)),
                          std::string::npos)
                    << warned[0];
                EXPECT_NE(warned[0].find("exp1_20240101-20240101_go3"), std::string::npos) << warned[0];
            } else {
                EXPECT_TRUE(warned.empty()) << r.log;
            }
            const fs::path matched = out / "run_Globe_O3_daily_matched_exp1.csv";
            const fs::path pairs = out / "run_Globe_O3_daily_obs_mod_exp1.csv";
            if (box) {
                EXPECT_EQ(column_by(matched, "station_id", "n_valid").at("SEAM"), 100) << r.log;
                EXPECT_NEAR(column_by(matched, "station_id", "O3").at("SEAM"), box_mean, 1e-3);
                EXPECT_EQ(column_by(pairs, "station_id", "n_valid_mod").at("SEAM"), 100);
                EXPECT_NEAR(column_by(pairs, "station_id", "O3_mod").at("SEAM"), box_mean, 1e-3);
                continue;
            }
            const fs::path series = out / "run_ifs_Globe_O3_20240101-20240101_daily_mod_exp1.csv";
            const fs::path collocated = out / "run_ifs_ebas_Globe_O3_20240101-20240101_daily_ebas_exp1.csv";
            const std::tuple<fs::path, std::string, std::string, double> tables[] = {
                {series, "site_id", "O3", kPpbToKgKg},
                {collocated, "site_id", "O3_exp1", 1},
                {matched, "station_id", "O3", 1},
                {pairs, "station_id", "O3_mod", 1}};
            for (const auto& [file, id, col, factor] : tables) {
                SCOPED_TRACE(file.filename().string());
                const auto values = column_by(file, id, col);
                for (const auto& [station, want] : cell) {
                    ASSERT_TRUE(values.count(station)) << station << r.log;
                    EXPECT_NEAR(values.at(station) / factor, want, 1e-3) << station;
                }
            }
        }
    }
}


// A whole run on a model field stored with its axes in any order: the
// usual (time, plev, lat, lon), the level after the grid, time after the
// grid, both, and fields without levels with time first or last, in
// netCDF-4 (contiguous, chunks of one step, shuffled and deflated chunks cut
// at the grid's edges) and classic files. The model's station series are
// checked against values worked out by hand from the field's formula, with
// the default steps (the surface level alone) and with a section (every
// level, a few steps at a time).
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "axis_orders.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

// 12 steps 6 hours apart from 2024-01-01 00:00 (the file), of which the
// run's period, 2024-01-02, takes steps 4 to 7; pressure levels top first
// (the surface last); a grid of 2 degrees.
constexpr std::size_t kSteps = 12, kLevels = 3, kLats = 10, kLons = 10;
constexpr std::size_t kFirstStep = 4, kLastStep = 7;
const double kPressures[kLevels] = {70000, 85000, 100000};
constexpr double kLat0 = 40, kLon0 = 0, kStep = 2;

// go3 in ppb at step t, level k and cell (y, x): every digit tells one axis.
double go3_at(std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
    return static_cast<double>(10000 * k + 100 * t + 10 * y + x);
}

std::size_t length_of(const std::string& dim) {
    return dim == "time" ? kSteps : dim == "plev" ? kLevels : dim == "lat" ? kLats : kLons;
}

using zem_test::positions;

// The stations, each near one cell (y, x) of the grid.
struct Station {
    std::string id;
    double lat, lon;
    std::size_t y, x;
};
const std::vector<Station> kStations = {
    {"ST1", 44.3, 2.2, 2, 1},
    {"ST2", 51.8, 13.9, 6, 7},
    {"ST3", 57.6, 0.4, 9, 0},
};

enum class Storage { classic, contiguous, step_chunks, deflated_edges };

std::string storage_name(Storage s) {
    switch (s) {
        case Storage::classic: return "classic";
        case Storage::contiguous: return "contiguous";
        case Storage::step_chunks: return "step_chunks";
        default: return "deflated_edges";
    }
}

void ok(int status, const std::string& what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

// go3 along `dims` (with plev or without) stored as `storage`.
void write_field(const fs::path& path, const std::vector<std::string>& dims, Storage storage) {
    const std::lock_guard lock(zem::netcdf_mutex());
    int nc = -1;
    const int mode = storage == Storage::classic ? NC_64BIT_OFFSET : NC_NETCDF4;
    ok(nc_create(path.c_str(), mode | NC_CLOBBER, &nc), path.string());
    std::map<std::string, int> dim, var;
    for (const auto& name : dims) {
        ok(nc_def_dim(nc, name.c_str(), length_of(name), &dim[name]), name);
        ok(nc_def_var(nc, name.c_str(), NC_DOUBLE, 1, &dim[name], &var[name]), name);
    }
    auto text = [&](int v, const char* key, const std::string& value) {
        ok(nc_put_att_text(nc, v, key, value.size(), value.c_str()), key);
    };
    text(var["time"], "units", "hours since 2024-01-01 00:00:00");
    if (dim.contains("plev")) {
        text(var["plev"], "units", "Pa");
        text(var["plev"], "standard_name", "air_pressure");
    }
    text(var["lat"], "units", "degrees_north");
    text(var["lon"], "units", "degrees_east");
    std::vector<int> ids;
    std::vector<std::size_t> chunk;
    for (const auto& d : dims) {
        ids.push_back(dim[d]);
        if (storage == Storage::step_chunks) chunk.push_back(d == "time" ? 1 : length_of(d));
        // Chunks that the grid's lengths do not divide: edge chunks along both.
        if (storage == Storage::deflated_edges) chunk.push_back(d == "time" ? 3 : d == "plev" ? 2 : 4);
    }
    int go3 = -1;
    ok(nc_def_var(nc, "go3", NC_FLOAT, static_cast<int>(dims.size()), ids.data(), &go3), "go3");
    text(go3, "units", "ppb");
    if (storage == Storage::contiguous) ok(nc_def_var_chunking(nc, go3, NC_CONTIGUOUS, nullptr), "contiguous");
    if (!chunk.empty()) ok(nc_def_var_chunking(nc, go3, NC_CHUNKED, chunk.data()), "chunks");
    if (storage == Storage::deflated_edges) ok(nc_def_var_deflate(nc, go3, 1, 1, 4), "deflate");
    ok(nc_enddef(nc), "enddef");
    std::vector<double> v;
    for (std::size_t t = 0; t < kSteps; ++t) v.push_back(6.0 * static_cast<double>(t));
    ok(nc_put_var_double(nc, var["time"], v.data()), "time");
    if (dim.contains("plev")) ok(nc_put_var_double(nc, var["plev"], kPressures), "plev");
    v.clear();
    for (std::size_t y = 0; y < kLats; ++y) v.push_back(kLat0 + kStep * static_cast<double>(y));
    ok(nc_put_var_double(nc, var["lat"], v.data()), "lat");
    v.clear();
    for (std::size_t x = 0; x < kLons; ++x) v.push_back(kLon0 + kStep * static_cast<double>(x));
    ok(nc_put_var_double(nc, var["lon"], v.data()), "lon");
    std::vector<std::vector<std::size_t>> every;
    for (const auto& d : dims) every.push_back(positions(length_of(d)));
    // Without levels the field is the surface level's.
    const bool levels = dim.contains("plev");
    const std::vector<float> values =
        zem_test::values_along<float>(dims, every, [&](std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
            return go3_at(t, levels ? k : kLevels - 1, y, x);
        });
    ok(nc_put_var_float(nc, go3, values.data()), "go3 values");
    ok(nc_close(nc), "close");
}

// The model's station series of a run: (station, time) -> value.
std::map<std::pair<std::string, std::string>, double> station_series(const fs::path& out) {
    const auto files = zem_test::files_matching(out, "_mod_exp1", ".csv");
    std::map<std::pair<std::string, std::string>, double> series;
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " station series files of exp1 in " << out;
        return series;
    }
    std::istringstream in(zem_test::read_file(files[0]));
    std::string line;
    while (std::getline(in, line) && line.rfind("#", 0) == 0) {
    }
    const auto header = zem::py_split(line, ",");
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const std::size_t site = column("site_id"), time = column("time"), value = column("O3");
    if (site == header.size() || time == header.size() || value == header.size()) {
        ADD_FAILURE() << "columns: " << line << "\n" << zem_test::read_file(files[0]);
        return series;
    }
    while (std::getline(in, line)) {
        const auto cells = zem::py_split(line, ",");
        series[{cells.at(site), cells.at(time)}] = cells.at(value).empty() ? NAN : std::stod(cells.at(value));
    }
    return series;
}

}  // namespace

TEST(RunAxisOrders, TheStationSeriesHoldThePlannedStepsAtTheSurfaceWhateverTheOrderOfTheFieldsAxes) {
    const fs::path dir = zem_test::scratch_dir("run_axis_orders");
    std::vector<std::vector<std::string>> orders = zem_test::axis_orders();
    orders.push_back({"time", "lat", "lon"});
    orders.push_back({"lat", "lon", "time"});
    zem_test::write_station_file(dir / "stations.csv", kStations);
    for (const Storage storage : {Storage::classic, Storage::contiguous, Storage::step_chunks, Storage::deflated_edges}) {
        for (const auto& dims : orders) {
            const std::string name = fmt::format("{}_{}", storage_name(storage), fmt::join(dims, "_"));
            SCOPED_TRACE(name);
            const fs::path mod = dir / name / "mod";
            fs::create_directories(mod / "exp1");
            write_field(mod / "exp1" / "exp1_20240101-20240103_go3.nc", dims, storage);
            const bool levels = dims.size() == 4;
            for (const char* steps : {"", "zonal"}) {
                if (!levels && std::string(steps) == "zonal") continue;
                SCOPED_TRACE(*steps ? steps : "the default steps");
                const fs::path out = dir / name / (*steps ? steps : "default");
                Value config = Value::object();
                config["experiments"] = "exp1";
                config["exp_labels"] = "exp1";
                config["var_spec"] = "O3|go3|O3|ppb";
                config["mod_path"] = mod.string();
                config["model"] = "ifs";
                config["mod_type"] = "mod";
                config["obs_type"] = "ebas";
                config["obs_path"] = (dir / "obs").string();
                config["obs_dataset_version"] = "latest";
                config["use_obs"] = false;
                config["use_collocation"] = false;
                config["use_station_file"] = true;
                config["station_file"] = (dir / "stations.csv").string();
                config["start_date"] = "2024-01-02";
                config["end_date"] = "2024-01-02";
                config["plot_region"] = "EU";
                config["time_average"] = "raw";
                config["processing_steps"] = steps;
                config["save_data_format"] = "csv";
                const zem_test::WholeRun r = zem_test::whole_run(out, config);
                zem::plot::testing::reset_style();
                EXPECT_EQ(r.status, 0) << r.err << r.out << r.log;
                EXPECT_EQ(zem_test::count_lines_with(r.log, "ERROR"), 0u) << r.log;
                const auto series = station_series(out);
                // The period's steps alone, at the surface, at each station's cell.
                std::map<std::pair<std::string, std::string>, double> want;
                for (const auto& s : kStations) {
                    for (std::size_t t = kFirstStep; t <= kLastStep; ++t) {
                        want[{s.id, fmt::format("2024-01-02 {:02}:00:00", 6 * (t - kFirstStep))}] =
                            go3_at(t, kLevels - 1, s.y, s.x);
                    }
                }
                EXPECT_EQ(series, want) << r.log;
            }
        }
    }
}

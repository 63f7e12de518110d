// The reading decision of a model file whose field lies along its axes in
// another order than (time, level, latitude, longitude): the level after
// the grid, time after the grid, both. The plan names the steps and levels
// it names for the usual order, and the file is read on them alone, at once
// (the default steps) and in parts (the sections). The fixture is a small
// netCDF-4 file in chunks of one step and one level whose chunks that no
// reading may touch are damaged (their checksums fail); the values are
// worked out by hand.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "axis_orders.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/period.hpp"
#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/read_plan.hpp"
#include "zem/loading/model_reader.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Timestamp;
using zem::Value;

namespace {

// 6 steps 6 hours apart from 2024-01-01 00:00; pressure levels top first.
constexpr std::size_t kSteps = 6, kLevels = 4, kLats = 3, kLons = 5;
const double kPressures[kLevels] = {10000, 50000, 85000, 100000};

float go3_at(std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
    return static_cast<float>(1000 * t + 100 * k + 10 * y + x);
}

std::size_t length_of(const std::string& dim) {
    return dim == "time" ? kSteps : dim == "plev" ? kLevels : dim == "lat" ? kLats : kLons;
}

using zem_test::positions;

void ok(int status, const std::string& what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

// go3 along `dims`, in chunks of one step and one level with Fletcher-32
// sums; the chunks at the (step, level) pairs of `damaged` damaged.
void write_field(const std::string& path, const std::vector<std::string>& dims,
                 const std::vector<std::pair<std::size_t, std::size_t>>& damaged) {
    {
        const std::lock_guard lock(zem::netcdf_mutex());
        int nc = -1;
        ok(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc), path);
        std::map<std::string, int> dim, var;
        for (const std::string name : {"time", "plev", "lat", "lon"}) {
            ok(nc_def_dim(nc, name.c_str(), length_of(name), &dim[name]), name);
            ok(nc_def_var(nc, name.c_str(), NC_DOUBLE, 1, &dim[name], &var[name]), name);
        }
        auto text = [&](int v, const char* key, const std::string& value) {
            ok(nc_put_att_text(nc, v, key, value.size(), value.c_str()), key);
        };
        text(var["time"], "units", "hours since 2024-01-01 00:00:00");
        text(var["plev"], "units", "Pa");
        text(var["plev"], "standard_name", "air_pressure");
        text(var["lat"], "units", "degrees_north");
        text(var["lon"], "units", "degrees_east");
        std::vector<int> ids;
        std::vector<std::size_t> chunk, shape;
        for (const auto& d : dims) {
            ids.push_back(dim[d]);
            chunk.push_back(d == "time" || d == "plev" ? 1 : length_of(d));
            shape.push_back(length_of(d));
        }
        int go3 = -1;
        ok(nc_def_var(nc, "go3", NC_FLOAT, 4, ids.data(), &go3), "go3");
        ok(nc_def_var_chunking(nc, go3, NC_CHUNKED, chunk.data()), "chunks");
        ok(nc_def_var_fletcher32(nc, go3, NC_FLETCHER32), "fletcher32");
        ok(nc_enddef(nc), "enddef");
        std::vector<double> v;
        for (std::size_t t = 0; t < kSteps; ++t) v.push_back(6.0 * static_cast<double>(t));
        ok(nc_put_var_double(nc, var["time"], v.data()), "time");
        ok(nc_put_var_double(nc, var["plev"], kPressures), "plev");
        v = {40, 41, 42};
        ok(nc_put_var_double(nc, var["lat"], v.data()), "lat");
        v = {0, 1, 2, 3, 4};
        ok(nc_put_var_double(nc, var["lon"], v.data()), "lon");
        std::vector<std::vector<std::size_t>> every;
        for (auto len : shape) every.push_back(positions(len));
        const std::vector<float> values = zem_test::values_along<float>(dims, every, go3_at);
        ok(nc_put_var_float(nc, go3, values.data()), "go3 values");
        ok(nc_close(nc), "close");
    }
    // A chunk found by its first values (the grid's first cells: the grid
    // is whole in a chunk, in the order of `dims`), a byte of it changed.
    std::string bytes = zem_test::read_file(path);
    for (const auto& [t, k] : damaged) {
        std::vector<float> first;
        for (std::size_t i = 0; i < 4; ++i) {
            const bool lat_first = std::find(dims.begin(), dims.end(), "lat") < std::find(dims.begin(), dims.end(), "lon");
            const std::size_t y = lat_first ? i / kLons : i % kLats, x = lat_first ? i % kLons : i / kLats;
            first.push_back(go3_at(t, k, y, x));
        }
        const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(first.data()), 16));
        if (at == std::string::npos) throw std::logic_error("the chunk to damage is not in the file");
        bytes[at + 20] = static_cast<char>(bytes[at + 20] ^ 0x10);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

Timestamp jan1(int h) { return *zem::make_timestamp(2024, 1, 1, h); }

// The values of go3 along `dims` at the steps and levels given, in the
// order of `dims`.
std::vector<double> expected_go3(const std::vector<std::string>& dims, const std::vector<std::size_t>& steps,
                                 const std::vector<std::size_t>& levels) {
    std::vector<std::vector<std::size_t>> along;
    for (const auto& d : dims) {
        along.push_back(d == "time" ? steps : d == "plev" ? levels : positions(length_of(d)));
    }
    return zem_test::values_along<double>(dims, along, go3_at);
}

}  // namespace

TEST(ReadPlanOrders, EveryOrderOfAFieldsAxesIsReadOnThePlannedStepsAndLevelsAlone) {
    const fs::path dir = zem_test::scratch_dir("read_plan_orders");
    // The period takes in the steps of 06:00, 12:00 and 18:00: positions 1 to 3.
    const zem::RequestedPeriod period = zem::requested_period(jan1(6), jan1(18));
    const Value config = Value::object();
    for (const auto& dims : zem_test::axis_orders()) {
        SCOPED_TRACE(fmt::format("go3({})", fmt::join(dims, ", ")));
        const std::string name = fmt::format("{}", fmt::join(dims, "_"));
        // Read near the surface (100000 Pa, the last level): the chunk of
        // step 0 there lies outside the period and that of step 2 at level
        // 1 outside the levels; every level (the sections): the chunk of
        // step 0 at the surface.
        const fs::path exp_dir = dir / name / "exp1";
        fs::create_directories(exp_dir);
        const std::string surface_file = (dir / name / "surface.nc").string();
        const std::string every_file = (exp_dir / "exp1_20240101-20240102_go3.nc").string();
        write_field(surface_file, dims, {{0, 3}, {2, 1}});
        write_field(every_file, dims, {{0, 3}});
        EXPECT_THROW(zem::open_netcdf(surface_file, false), zem::RuntimeError);
        EXPECT_THROW(zem::open_netcdf(every_file, false), zem::RuntimeError);

        for (const bool surface_only : {true, false}) {
            SCOPED_TRACE(surface_only ? "the default steps" : "the sections");
            const std::string path = surface_only ? surface_file : every_file;
            const zem::model_reader::FileDatePath file{jan1(0), path};
            const zem::driver::detail::ExperimentReading reading({.field = "go3",
                                                                  .period = period,
                                                                  .config = &config,
                                                                  .surface_only = surface_only,
                                                                  .first_file = file});
            // The plan, as the reader is given it.
            std::vector<zem::ReadPlan> plans;
            zem::NetcdfNarrowing narrowing = *reading.narrowing_of(file);
            narrowing.plan = [&, plan = narrowing.plan](const zem::FileHeader& header) {
                plans.push_back(plan(header));
                return plans.back();
            };
            const std::vector<std::size_t> steps = {1, 2, 3};
            const std::vector<std::size_t> levels = surface_only ? std::vector<std::size_t>{3}
                                                                 : std::vector<std::size_t>{0, 1, 2, 3};
            std::vector<Dataset> parts;
            if (surface_only) {
                try {
                    parts.push_back(zem::open_netcdf(path, false, narrowing));
                } catch (const zem::Error& e) {
                    ADD_FAILURE() << e.what();
                    continue;
                }
            } else {
                zem::model_reader::load_model_data_args args{.exp = "exp1",
                                                             .var = "go3",
                                                             .mod_path = dir.string(),
                                                             .start_date = period.first,
                                                             .end_date = period.last,
                                                             .max_workers = 1};
                args.more_parts = [&](const zem::model_reader::FileDatePath&, Dataset&& part) { parts.push_back(std::move(part)); };
                zem::model_reader::load_model_files(
                    args, {file}, [&](const zem::model_reader::FileDatePath&, Dataset&& part) { parts.push_back(std::move(part)); },
                    [&](const zem::model_reader::FileDatePath&) { return &narrowing; });
            }
            ASSERT_FALSE(plans.empty());
            for (const zem::ReadPlan& p : plans) {
                EXPECT_EQ(p.time_dim, "time");
                EXPECT_EQ(p.level_dim, surface_only ? "plev" : "");
                EXPECT_EQ(p.levels, surface_only ? std::optional(levels) : std::nullopt);
                EXPECT_EQ(p.part_bytes, surface_only ? 0 : zem::driver::detail::kPartBytes);
            }
            // The period's steps, read at once or in parts (of which the
            // first is one step; the plan is asked for each part).
            EXPECT_EQ(plans.size(), surface_only ? 1u : 2u);
            for (const zem::ReadPlan& p : plans) {
                EXPECT_EQ(p.steps, (std::optional(std::pair<std::size_t, std::size_t>{1, 4})));
            }
            ASSERT_EQ(parts.size(), surface_only ? 1u : 2u);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const std::vector<std::size_t> part_steps =
                    surface_only ? steps : i == 0 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{2, 3};
                const Dataset& ds = parts[i];
                EXPECT_EQ(ds["go3"].dims(), dims);
                EXPECT_EQ(ds["go3"].to_doubles(), expected_go3(dims, part_steps, levels));
                std::vector<double> plev;
                for (auto k : levels) plev.push_back(kPressures[k]);
                EXPECT_EQ(ds["plev"].to_doubles(), plev);
                EXPECT_EQ(ds["time"].size(), part_steps.size());
            }
        }
    }
}

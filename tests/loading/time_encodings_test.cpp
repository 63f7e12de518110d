// Times stored as writers store them (doubles rounded to 2, 3, 4, 6, 7, 8
// or 10 decimals of days, hours or minutes, doubles in full, and float32),
// read by every loader of stored times: the gridded model reader (CF times
// and forecast steps), the column-model station reader, the observation
// reader of NetCDF networks and the GHOST reader. Each must give the times
// the values stand for: the whole hour, minute or second meant where the
// decimals carry no more, and times written exactly (00:15, every 20
// minutes, every 0.1 days) as they are. (The CSV readers read times written
// as text, which are taken as written.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/obs_reader.hpp"

namespace {

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Timestamp;
using zem::Value;
using zem::Variable;

Timestamp ts(int y, int mo, int d) { return *zem::make_timestamp(y, mo, d, 0, 0, 0); }

// The end of the period every reader is asked for: past the last step of
// every encoding.
const Timestamp kEnd = ts(2024, 7, 10);

// One way of storing a regular axis: steps of `step_s` seconds from
// `offset_s` seconds after 2024-07-01 00:00 counted in `unit` (of `unit_s`
// seconds), each value rounded to `decimals` decimals, or stored as float32
// when `decimals` is 0, or as the double nearest it when -1.
struct Encoding {
    const char* what;
    const char* unit;
    int unit_s;
    int step_s;
    int decimals;
    int offset_s = 0;
};

constexpr int kFloat32 = 0, kInFull = -1;

// Steps whose count in the unit has no end in decimals: an hour in days
// (0.041667), ten minutes in hours (0.166667), twenty seconds in minutes
// (0.333333), twenty minutes in hours (0.33); and times written exactly
// that are not whole hours.
const Encoding kEncodings[] = {
    {"days, 6 decimals", "days", 86400, 3600, 6},     {"days, 7 decimals", "days", 86400, 3600, 7},
    {"days, 8 decimals", "days", 86400, 3600, 8},     {"days, 10 decimals", "days", 86400, 3600, 10},
    {"days, float32", "days", 86400, 3600, kFloat32}, {"hours, 6 decimals", "hours", 3600, 600, 6},
    {"hours, 7 decimals", "hours", 3600, 600, 7},     {"hours, 8 decimals", "hours", 3600, 600, 8},
    {"hours, 10 decimals", "hours", 3600, 600, 10},   {"hours, float32", "hours", 3600, 600, kFloat32},
    {"minutes, 6 decimals", "minutes", 60, 20, 6},    {"minutes, 7 decimals", "minutes", 60, 20, 7},
    {"minutes, 8 decimals", "minutes", 60, 20, 8},    {"minutes, 10 decimals", "minutes", 60, 20, 10},
    {"minutes, float32", "minutes", 60, 20, kFloat32},
    // Few decimals: 11.0417 days is 01:00:02.88 as stored, good to 4.3 s;
    // 0.042 days 01:00:28.8, good to 43 s; 0.04 days 00:57:36, good to 7.2
    // minutes; 0.33 hours 00:19:48, good to 18 s.
    {"days, 4 decimals", "days", 86400, 3600, 4},
    {"days, 3 decimals", "days", 86400, 3600, 3},
    {"days, 2 decimals", "days", 86400, 3600, 2},
    {"hours, 2 decimals, every 20 minutes", "hours", 3600, 1200, 2},
    {"days, 4 decimals, at hh:15", "days", 86400, 3600, 4, 900},
    {"days, 4 decimals, at hh:30", "days", 86400, 3600, 4, 1800},
    // Written exactly: never moved to the hour or the minute.
    {"hours in full, at hh:15", "hours", 3600, 3600, kInFull, 900},
    {"hours, 2 decimals, at hh:15", "hours", 3600, 3600, 2, 900},
    {"hours in full, every 20 minutes", "hours", 3600, 1200, kInFull},
    {"days in full, every 20 minutes", "days", 86400, 1200, kInFull},
    {"days, 1 decimal, every 0.1 days", "days", 86400, 8640, 1},
    {"hours, 1 decimal, every 0.1 hours", "hours", 3600, 360, 1},
};

constexpr int kSteps = 48;

// The stored values of steps 0 .. kSteps-1, as the writer stores them: the
// count in the unit printed with the decimals, or rounded to float32.
std::vector<double> stored_values(const Encoding& e) {
    std::vector<double> v;
    for (int k = 0; k < kSteps; ++k) {
        const double exact = static_cast<double>(e.offset_s + k * e.step_s) / e.unit_s;
        v.push_back(e.decimals > 0          ? std::stod(fmt::format("{:.{}f}", exact, e.decimals))
                    : e.decimals == kInFull ? exact
                                            : static_cast<double>(static_cast<float>(exact)));
    }
    return v;
}

// The variable holding them in its stored type.
Variable stored_variable(const Encoding& e, const std::string& dim, Value attrs) {
    const std::vector<double> v = stored_values(e);
    if (e.decimals != kFloat32) return Variable(dim, v, std::move(attrs));
    return Variable(dim, std::vector<float>(v.begin(), v.end()), std::move(attrs));
}

// What the values stand for: 2024-07-01 plus the offset and k steps, to the
// second.
std::vector<std::string> meant(const Encoding& e) {
    std::vector<std::string> out;
    for (int k = 0; k < kSteps; ++k) {
        out.push_back(zem::format_timestamp(ts(2024, 7, 1) + std::chrono::seconds(e.offset_s + k * e.step_s)));
    }
    return out;
}

std::vector<std::string> texts(const Variable& t) {
    std::vector<std::string> out;
    for (const auto& x : t.values<zem::OptTime>()) out.push_back(x ? zem::format_timestamp(*x) : "NaT");
    return out;
}

class TimeEncodings : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        dir = zem_test::scratch_dir();
    }
    fs::path dir;
};

TEST_F(TimeEncodings, EveryReaderGivesTheSecondsMeant) {
    for (const Encoding& e : kEncodings) {
        SCOPED_TRACE(e.what);
        const std::vector<std::string> want = meant(e);
        const std::string since = std::string(e.unit) + " since 2024-07-01 00:00:00";

        // A gridded model file on those times.
        {
            Dataset ds;
            ds.set_coord("time", stored_variable(e, "time", {{"units", since}}));
            ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
            ds.set_coord("lon", Variable("lon", std::vector<double>{-10.0, 10.0}));
            ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {kSteps, 2, 2}, std::vector<float>(kSteps * 4, 1.0f)));
            const std::string f = zem_test::write_fixture(ds, dir, "grid.nc");
            const auto got = zem::model_reader::load_single_dataset(
                "O3", {ts(2024, 7, 1), f}, {.start_date = ts(2024, 7, 1), .end_date = kEnd});
            ASSERT_TRUE(got);
            EXPECT_EQ(texts(got->second["time"]), want) << "model file, CF times";
        }
        // The same axis as forecast steps in a bare unit from one base time.
        {
            Dataset ds;
            ds.set_coord("step", stored_variable(e, "step", {{"units", e.unit}}));
            ds.set_coord("time", Variable::scalar(0.0, Value{{"units", "hours since 2024-07-01 00:00:00"}}));
            ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
            ds.set_coord("lon", Variable("lon", std::vector<double>{-10.0, 10.0}));
            ds.set_data_var("O3", Variable({"step", "lat", "lon"}, {kSteps, 2, 2}, std::vector<float>(kSteps * 4, 1.0f)));
            const std::string f = zem_test::write_fixture(ds, dir, "steps.nc");
            const auto got = zem::model_reader::load_single_dataset("O3", {ts(2024, 7, 1), f});
            ASSERT_TRUE(got);
            EXPECT_EQ(texts(got->second["time"]), want) << "model file, forecast steps";
        }
        // A column model's station file on those times.
        {
            Dataset ds;
            ds.set_coord("time", stored_variable(e, "time", {{"units", since}}));
            ds.set_data_var("station_id", Variable("station", std::vector<std::string>{"S0"}));
            ds.set_data_var("latitude", Variable("station", std::vector<double>{45.0}));
            ds.set_data_var("longitude", Variable("station", std::vector<double>{10.0}));
            ds.set_data_var("O3", Variable({"station", "time"}, {1, kSteps}, std::vector<float>(kSteps, 1.0f),
                                           Value{{"units", "ppb"}}));
            ds.set_coords({"latitude", "longitude"});
            const std::string f = zem_test::write_fixture(ds, dir, "exp1_20240701_00.nc");
            const auto got = zem::model_reader::load_single_dataset(
                "O3", {ts(2024, 7, 1), f},
                {.data_type = "mod_ver0d", .use_ver0d_mod = true, .start_date = ts(2024, 7, 1), .end_date = kEnd});
            ASSERT_TRUE(got);
            EXPECT_EQ(texts(got->second["time"]), want) << "column-model station file";
        }
        // An observation file of a NetCDF network.
        {
            Dataset ds;
            ds.set_coord("time", stored_variable(e, "time", {{"units", since}}));
            ds.set_coord("latitude", Variable("station", std::vector<double>{45.0}));
            ds.set_coord("longitude", Variable("station", std::vector<double>{10.0}));
            ds.set_data_var("site_id", Variable("station", std::vector<std::string>{"S0"}));
            ds.set_data_var("ozone", Variable({"station", "time"}, {1, kSteps}, std::vector<float>(kSteps, 1.0f),
                                              Value{{"units", "ug/m3"}}));
            const std::string f = zem_test::write_fixture(ds, dir, "ebas_ozone_20240701.nc");
            const auto got = zem::obs_reader::load_single_dataset(
                {std::nullopt, f}, {.start_date = ts(2024, 7, 1), .end_date = kEnd, .obs_type = "ebas"});
            ASSERT_TRUE(got);
            std::vector<std::string> decoded;
            for (const auto& v : got->second.attrs["_decoded_time_values"]) {
                decoded.push_back(zem::format_timestamp(Timestamp(zem::Duration(v.get<std::int64_t>()))));
            }
            EXPECT_EQ(decoded, want) << "observation file";
        }
        // A GHOST file of the month.
        {
            const fs::path root = dir / "ghost";
            fs::remove_all(root);
            Dataset ds;
            ds.set_coord("time", stored_variable(e, "time", {{"units", since}, {"standard_name", "time"}}));
            ds.set_coord("latitude", Variable("station", std::vector<double>{45.0}));
            ds.set_coord("longitude", Variable("station", std::vector<double>{10.0}));
            ds.set_coord("station_name", Variable("station", std::vector<std::string>{"S0"}));
            ds.set_data_var("sconco3", Variable({"station", "time"}, {1, kSteps}, std::vector<double>(kSteps, 1.0),
                                                Value{{"units", "ppb"}}));
            fs::create_directories(root / "ebas/latest/202407");
            zem_test::write_fixture(ds, root / "ebas/latest/202407", "o3_hourly.nc");
            const auto got = zem::obs_reader::load_ghost_observations({.obs_base_dir = root.string(),
                                                                       .start_date = ts(2024, 7, 1),
                                                                       .end_date = kEnd,
                                                                       .network = "ebas",
                                                                       .frequency = std::string("hourly")});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(texts(got.begin()->second["time"]), want) << "GHOST file";
        }
    }
}

}  // namespace

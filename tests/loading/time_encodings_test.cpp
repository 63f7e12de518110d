// Times stored as writers store them (doubles rounded to 6, 7, 8 or 10
// decimals of days, hours or minutes, and float32), read by every loader of
// times: the gridded model reader (CF times and forecast steps), the
// observation reader of NetCDF networks and the GHOST reader. Each must
// give the whole seconds the values stand for.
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

// One way of storing a regular axis: steps of `step_s` seconds counted in
// `unit` (of `unit_s` seconds), each value rounded to `decimals` decimals,
// or stored as float32 when `decimals` is 0.
struct Encoding {
    const char* what;
    const char* unit;
    int unit_s;
    int step_s;
    int decimals;
};

// Steps whose count in the unit has no end in decimals: an hour in days
// (0.041667), ten minutes in hours (0.166667), twenty seconds in minutes
// (0.333333).
const Encoding kEncodings[] = {
    {"days, 6 decimals", "days", 86400, 3600, 6},     {"days, 7 decimals", "days", 86400, 3600, 7},
    {"days, 8 decimals", "days", 86400, 3600, 8},     {"days, 10 decimals", "days", 86400, 3600, 10},
    {"days, float32", "days", 86400, 3600, 0},        {"hours, 6 decimals", "hours", 3600, 600, 6},
    {"hours, 7 decimals", "hours", 3600, 600, 7},     {"hours, 8 decimals", "hours", 3600, 600, 8},
    {"hours, 10 decimals", "hours", 3600, 600, 10},   {"hours, float32", "hours", 3600, 600, 0},
    {"minutes, 6 decimals", "minutes", 60, 20, 6},    {"minutes, 7 decimals", "minutes", 60, 20, 7},
    {"minutes, 8 decimals", "minutes", 60, 20, 8},    {"minutes, 10 decimals", "minutes", 60, 20, 10},
    {"minutes, float32", "minutes", 60, 20, 0},
};

constexpr int kSteps = 48;

// The stored values of steps 0 .. kSteps-1, as the writer stores them: the
// count in the unit printed with the decimals, or rounded to float32.
std::vector<double> stored_values(const Encoding& e) {
    std::vector<double> v;
    for (int k = 0; k < kSteps; ++k) {
        const double exact = static_cast<double>(k * e.step_s) / e.unit_s;
        v.push_back(e.decimals > 0 ? std::stod(fmt::format("{:.{}f}", exact, e.decimals))
                                   : static_cast<double>(static_cast<float>(exact)));
    }
    return v;
}

// The variable holding them in its stored type.
Variable stored_variable(const Encoding& e, const std::string& dim, Value attrs) {
    const std::vector<double> v = stored_values(e);
    if (e.decimals > 0) return Variable(dim, v, std::move(attrs));
    return Variable(dim, std::vector<float>(v.begin(), v.end()), std::move(attrs));
}

// What the values stand for: 2024-07-01 plus k steps, to the second.
std::vector<std::string> meant(const Encoding& e) {
    std::vector<std::string> out;
    for (int k = 0; k < kSteps; ++k) {
        out.push_back(zem::format_timestamp(ts(2024, 7, 1) + std::chrono::seconds(k * e.step_s)));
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
                "O3", {ts(2024, 7, 1), f}, {.start_date = ts(2024, 7, 1), .end_date = ts(2024, 7, 3)});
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
                {std::nullopt, f}, {.start_date = ts(2024, 7, 1), .end_date = ts(2024, 7, 3), .obs_type = "ebas"});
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
                                                                       .end_date = ts(2024, 7, 3),
                                                                       .network = "ebas",
                                                                       .frequency = std::string("hourly")});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(texts(got.begin()->second["time"]), want) << "GHOST file";
        }
    }
}

}  // namespace

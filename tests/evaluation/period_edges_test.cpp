// Which valid times of a model file lie inside the requested period, at its
// edges: the start itself, the last whole second of the end day, half a
// second later and the next midnight. Every reader decides it by the same
// rule, so no step is read by one and cut by another: the reading decision
// of a file, the time mean, and a run whose sections read a file in parts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/period.hpp"
#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/field_time_mean.hpp"
#include "zem/evaluation/read_plan.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Timestamp;
using zem::Value;
using zem::Variable;

namespace {

Timestamp jan(int day, int h = 0, int m = 0, int s = 0) { return *zem::make_timestamp(2024, 1, day, h, m, s); }

// The steps of the edge file, in milliseconds since 2024-01-01 (as a file
// stores them), with whether each is inside the period 2024-01-30 to
// 2024-01-30 (worked out by hand: a bare end date takes in its day up to
// 23:59:59).
struct Edge {
    const char* name;
    double ms;
    bool inside;
};
const std::vector<Edge>& edges() {
    static const std::vector<Edge> e = {
        {"one second before the start", 29 * 86400e3 - 1e3, false},
        {"the start", 29 * 86400e3, true},
        {"23:59:59 of the end day", 29 * 86400e3 + 86399e3, true},
        {"23:59:59.5 of the end day", 29 * 86400e3 + 86399.5e3, false},
        {"the next midnight", 30 * 86400e3, false},
    };
    return e;
}

const char* kUnits = "milliseconds since 2024-01-01 00:00:00";

}  // namespace

TEST(PeriodEdges, EveryReaderKeepsTheStepsInsideThePeriodAlone) {
    const zem::RequestedPeriod period = zem::requested_period(jan(30), jan(30));
    EXPECT_EQ(period.first, jan(30));
    EXPECT_EQ(period.last, jan(30, 23, 59, 59));
    // An end with a time of day is used as it is.
    EXPECT_EQ(zem::requested_period(jan(30), jan(30, 12)).last, jan(30, 12));

    std::vector<double> stored;
    std::vector<Timestamp> times;
    for (const Edge& e : edges()) {
        stored.push_back(e.ms);
        times.push_back(jan(1) + std::chrono::milliseconds(static_cast<long long>(e.ms)));
        SCOPED_TRACE(e.name);
        EXPECT_EQ(period.contains(times.back()), e.inside);
    }

    // The reading decision: the steps from the start to 23:59:59, positions 1 and 2.
    zem::FileHeader header;
    header.coordinates.set_coord("time", Variable("time", stored, Value{{"units", kUnits}}));
    header.variables = {{"go3", {"time"}}};
    const zem::ReadPlan plan = zem::driver::detail::plan_reading(
        header, {.field = "go3", .period = period, .config = nullptr, .surface_only = false});
    EXPECT_EQ(plan.time_dim, "time");
    ASSERT_TRUE(plan.steps);
    EXPECT_EQ(*plan.steps, (std::pair<std::size_t, std::size_t>{1, 3}));

    // The time mean: values 1, 2, 4, 8, 16 along the steps; inside: 2 and 4.
    Dataset ds;
    ds.set_coord("time", Variable("time", times));
    ds.set_data_var("go3", Variable({"time", "lat"}, {times.size(), 1}, std::vector<double>{1, 2, 4, 8, 16}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{45}));
    zem::driver::detail::FieldTimeMean mean("go3", "exp1", jan(30), jan(30));
    mean.add(ds, std::vector<bool>(times.size(), true));
    const Dataset taken = mean.take();
    EXPECT_DOUBLE_EQ(taken["go3"].to_doubles().at(0), 3.0);
    EXPECT_EQ(taken["time"].values<zem::OptTime>().at(0), jan(30));
}

// The sections read every level, so a file is read in parts: its first step
// inside the period, then the rest. Here the rest is a step at 23:59:59.5 of
// the end day alone: it is not read (the reading decides by the period the
// cut keeps), where it was read and then cut to nothing, and the file failed
// as "could not be read past its first 1 time steps".
TEST(PeriodEdges, AFileReadInPartsEndsWithTheLastStepInsideThePeriod) {
    const fs::path dir = zem_test::scratch_dir("period_edges_parts");
    const fs::path archive = dir / "archive";
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 35;
    size.levels = 3;
    Value config = Value::parse(
        zem_test::read_file(zem::sample_archive::write_sample_archive({.dir = archive.string(), .size = size})));
    // exp1's January file, 6-hourly: its step at 2024-01-30 06:00 moves to
    // 23:59:59.5 and the later ones a day on, so that 2024-01-30 holds 00:00
    // and that step.
    for (const auto& e : fs::directory_iterator(archive / "mod" / "exp1")) {
        if (e.path().extension() != ".nc" || e.path().filename().string().find("202401") == std::string::npos) continue;
        Dataset ds = zem::open_netcdf(e.path().string(), false);
        std::vector<double> ms;
        for (double h : ds["time"].to_doubles()) {
            const double t = h * 3600e3;
            const double moved = 29 * 86400e3 + 6 * 3600e3;
            ms.push_back(t < moved ? t : t == moved ? 29 * 86400e3 + 86399.5e3 : t + 86400e3);
        }
        Value attrs = ds["time"].attrs;
        attrs["units"] = kUnits;
        ds.set_coord("time", Variable("time", ms, attrs));
        zem::write_netcdf(ds, e.path().string());
    }
    config["experiments"] = "exp1";
    config["exp_labels"] = "exp1";
    config["start_date"] = "2024-01-30";
    config["end_date"] = "2024-01-30";
    config["processing_steps"] = "zonal";
    config["save_matched_data"] = false;
    const fs::path out = dir / "out";
    config["output_base_name"] = (out / "sample").string();
    fs::create_directories(dir);
    std::ofstream(dir / "run.json") << config.dump(2);
    const zem_test::ProgramRun r = zem_test::zem_py({(dir / "run.json").string()});
    zem::plot::testing::reset_style();
    const std::string log = zem_test::read_file(out / "sample.log");
    // (The station steps find too few steps in one day to draw: not what is
    // looked at here.)
    (void)r;
    EXPECT_EQ(zem_test::lines_with(log, "Saved zonal plot").size(), 1u) << log;
    EXPECT_TRUE(zem_test::lines_with(log, "could not be read").empty()) << log;
    EXPECT_TRUE(zem_test::lines_with(log, "Skipping").empty()) << log;
    EXPECT_EQ(zem_test::lines_with(log, "Loaded 1 model dataset(s) of experiment exp1").size(), 1u) << log;
}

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

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/stations/matched.hpp"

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

// One way of storing an axis: steps of `step_s` seconds from `offset_s`
// seconds after 2024-07-01 00:00, `ref_days` days after the reference date
// `since`, counted in `unit` (of `unit_s` seconds), each value rounded to
// `decimals` decimals, or stored as float32 when `decimals` is 0, or as the
// double nearest it when -1. With `irregular`, the k-th stamp is step
// 2k + (1 when k is a multiple of 3) rather than k: stamps with gaps
// (00:30, 01:00, 02:00, 03:30, ... for half-hourly steps). With `kept`, the
// values cannot tell the times apart and each keeps its stored time, to
// the second.
struct Encoding {
    const char* what;
    const char* unit;
    int unit_s;
    int step_s;
    int decimals;
    int offset_s = 0;
    const char* since = "2024-07-01 00:00:00";
    long ref_days = 0;
    bool irregular = false;
    bool kept = false;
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
    // Sub-hourly axes with few decimals of a day land on their own step:
    // 10.021 days is 00:30:14 as stored (good to 43 s), 10.02 00:28:48
    // (good to 7.2 minutes), 0.01 days 00:14:24.
    {"days, 4 decimals, every 10 minutes", "days", 86400, 600, 4},
    {"days, 3 decimals, every 10 minutes", "days", 86400, 600, 3},
    {"days, 4 decimals, every 15 minutes", "days", 86400, 900, 4},
    {"days, 3 decimals, every 15 minutes", "days", 86400, 900, 3},
    {"days, 2 decimals, every 15 minutes", "days", 86400, 900, 2},
    {"days, 4 decimals, every 20 minutes", "days", 86400, 1200, 4},
    {"days, 3 decimals, every 20 minutes", "days", 86400, 1200, 3},
    {"days, 2 decimals, every 20 minutes", "days", 86400, 1200, 2},
    {"days, 4 decimals, every 30 minutes", "days", 86400, 1800, 4},
    {"days, 3 decimals, every 30 minutes", "days", 86400, 1800, 3},
    {"days, 2 decimals, every 30 minutes", "days", 86400, 1800, 2},
    {"days since 2024-06-21 (10.021, 10.042, ...), every 30 minutes", "days", 86400, 1800, 3, 1800,
     "2024-06-21 00:00:00", 10},
    {"days, 3 decimals, every 30 minutes from 00:30", "days", 86400, 1800, 3, 1800},
    {"days, 2 decimals, every 30 minutes from 00:30", "days", 86400, 1800, 2, 1800},
    // Two decimals of a day (good to 7.2 minutes) cannot tell 10-minute
    // steps apart: 00:10 and 00:20 are both 0.01 days.
    {"days, 2 decimals, every 10 minutes", "days", 86400, 600, 2, 0, "2024-07-01 00:00:00", 0, false, true},
    // Float32 far from the reference: days since 1900 are good to 5.6
    // minutes in 2024 (01:20 is stored as 01:18:45), hours since 1970 to
    // 112.5 s; never moved onto quarter hours a 20-minute axis does not hold.
    {"float32 days since 1900, every 10 minutes", "days", 86400, 600, kFloat32, 0, "1900-01-01", 45472},
    {"float32 days since 1900, every 15 minutes", "days", 86400, 900, kFloat32, 0, "1900-01-01", 45472},
    {"float32 days since 1900, every 20 minutes", "days", 86400, 1200, kFloat32, 0, "1900-01-01", 45472},
    {"float32 days since 1900, every 30 minutes", "days", 86400, 1800, kFloat32, 0, "1900-01-01", 45472},
    {"float32 days since 1900, hourly", "days", 86400, 3600, kFloat32, 0, "1900-01-01", 45472},
    {"float32 hours since 1970, every 10 minutes", "hours", 3600, 600, kFloat32, 0, "1970-01-01", 19905},
    {"float32 hours since 1970, every 15 minutes", "hours", 3600, 900, kFloat32, 0, "1970-01-01", 19905},
    {"float32 hours since 1970, every 20 minutes", "hours", 3600, 1200, kFloat32, 0, "1970-01-01", 19905},
    {"float32 hours since 1970, every 30 minutes", "hours", 3600, 1800, kFloat32, 0, "1970-01-01", 19905},
    {"float32 hours since 1970, hourly", "hours", 3600, 3600, kFloat32, 0, "1970-01-01", 19905},
    {"float32 hours since 1900, every 20 minutes", "hours", 3600, 1200, kFloat32, 0, "1900-01-01", 45472},
    {"days since 1900 in full, every 10 minutes", "days", 86400, 600, kInFull, 0, "1900-01-01", 45472},
    {"days since 1900 in full, every 20 minutes", "days", 86400, 1200, kInFull, 0, "1900-01-01", 45472},
    // Stamps at hh:00 and hh:30 with gaps, as an observation file holds
    // them.
    {"days, 3 decimals, stamps at hh:00 and hh:30", "days", 86400, 1800, 3, 0, "2024-07-01 00:00:00", 0, true},
    {"float32 days since 1900, stamps at hh:00 and hh:30", "days", 86400, 1800, kFloat32, 0, "1900-01-01", 45472,
     true},
    // Written exactly: never moved to the hour or the minute.
    {"hours in full, at hh:15", "hours", 3600, 3600, kInFull, 900},
    {"hours, 2 decimals, at hh:15", "hours", 3600, 3600, 2, 900},
    {"hours in full, every 20 minutes", "hours", 3600, 1200, kInFull},
    {"days in full, every 20 minutes", "days", 86400, 1200, kInFull},
    // Each holds three whole hours within its precision (0.1 days is 02:24,
    // good to 72 minutes): they keep their times, as they are written.
    {"days, 1 decimal, every 0.1 days", "days", 86400, 8640, 1, 0, "2024-07-01 00:00:00", 0, false, true},
    {"hours, 1 decimal, every 0.1 hours", "hours", 3600, 360, 1},
};

constexpr int kSteps = 48;

// The step number of the k-th stamp.
long step_number(const Encoding& e, int k) { return e.irregular ? 2L * k + (k % 3 == 0 ? 1 : 0) : k; }

// The stored values of stamps 0 .. kSteps-1, as the writer stores them: the
// count in the unit printed with the decimals, or rounded to float32.
std::vector<double> stored_values(const Encoding& e) {
    std::vector<double> v;
    for (int k = 0; k < kSteps; ++k) {
        const double exact =
            static_cast<double>(e.ref_days * 86400L + e.offset_s + step_number(e, k) * e.step_s) / e.unit_s;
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

// What the values stand for: 2024-07-01 plus the offset and the stamp's
// steps, to the second; or, for values that cannot tell them apart, the
// time each stores (a whole count of 864 s, a hundredth of a day, from
// the reference).
std::vector<std::string> meant(const Encoding& e) {
    std::vector<std::string> out;
    const std::vector<double> stored = stored_values(e);
    for (int k = 0; k < kSteps; ++k) {
        const auto at = e.kept ? ts(2024, 7, 1) - std::chrono::days(e.ref_days) +
                                     std::chrono::seconds(std::lround(stored[k] * e.unit_s))
                               : ts(2024, 7, 1) + std::chrono::seconds(e.offset_s + step_number(e, k) * e.step_s);
        out.push_back(zem::format_timestamp(at));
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

// The times each reader of CF times gives of the axis `time(dim, attrs)`,
// written into a file of its kind: a gridded model file, a column model's
// station file, an observation file of a NetCDF network, a GHOST file and
// a matched file read back, in that order.
struct ReaderTimes {
    std::string reader;
    std::vector<std::string> times;
};
using MakeTime = std::function<Variable(const std::string& dim, Value attrs)>;

std::vector<ReaderTimes> read_by_every_reader(const fs::path& dir, const MakeTime& time, const Value& attrs,
                                              Timestamp start = ts(2024, 7, 1), Timestamp end = kEnd) {
    std::vector<ReaderTimes> out;
    const std::size_t n = time("time", attrs).size();
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        Dataset ds;
        ds.set_coord("time", time("time", attrs));
        ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
        ds.set_coord("lon", Variable("lon", std::vector<double>{-10.0, 10.0}));
        ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {n, 2, 2}, std::vector<float>(n * 4, 1.0f)));
        const std::string f = zem_test::write_fixture(ds, dir, "grid.nc");
        const auto got = zem::model_reader::load_single_dataset(
            "O3", {start, f}, {.start_date = start, .end_date = end});
        out.push_back({"model file", got ? texts(got->second["time"]) : std::vector<std::string>{}});
    }
    {
        Dataset ds;
        ds.set_coord("time", time("time", attrs));
        ds.set_data_var("station_id", Variable("station", std::vector<std::string>{"S0"}));
        ds.set_data_var("latitude", Variable("station", std::vector<double>{45.0}));
        ds.set_data_var("longitude", Variable("station", std::vector<double>{10.0}));
        ds.set_data_var("O3", Variable({"station", "time"}, {1, n}, std::vector<float>(n, 1.0f),
                                       Value{{"units", "ppb"}}));
        ds.set_coords({"latitude", "longitude"});
        const std::string f = zem_test::write_fixture(ds, dir, "exp1_" + zem::format_timestamp(start, "%Y%m%d") + "_00.nc");
        const auto got = zem::model_reader::load_single_dataset(
            "O3", {start, f},
            {.data_type = "mod_ver0d", .use_ver0d_mod = true, .start_date = start, .end_date = end});
        out.push_back({"column-model station file", got ? texts(got->second["time"]) : std::vector<std::string>{}});
    }
    {
        Dataset ds;
        ds.set_coord("time", time("time", attrs));
        ds.set_coord("latitude", Variable("station", std::vector<double>{45.0}));
        ds.set_coord("longitude", Variable("station", std::vector<double>{10.0}));
        ds.set_data_var("site_id", Variable("station", std::vector<std::string>{"S0"}));
        ds.set_data_var("ozone", Variable({"station", "time"}, {1, n}, std::vector<float>(n, 1.0f),
                                          Value{{"units", "ug/m3"}}));
        const std::string f = zem_test::write_fixture(ds, dir, "ebas_ozone_" + zem::format_timestamp(start, "%Y%m%d") + ".nc");
        const auto got = zem::obs_reader::load_single_dataset(
            {std::nullopt, f}, {.start_date = start, .end_date = end, .obs_type = "ebas"});
        std::vector<std::string> decoded;
        if (got) {
            for (const auto& v : got->second.attrs["_decoded_time_values"]) {
                decoded.push_back(v.is_null() ? "NaT"
                                              : zem::format_timestamp(Timestamp(zem::Duration(v.get<std::int64_t>()))));
            }
        }
        out.push_back({"observation file", decoded});
    }
    {
        const fs::path root = dir / "ghost";
        fs::remove_all(root);
        Value ghost_attrs = attrs;
        ghost_attrs["standard_name"] = "time";
        Dataset ds;
        ds.set_coord("time", time("time", ghost_attrs));
        ds.set_coord("latitude", Variable("station", std::vector<double>{45.0}));
        ds.set_coord("longitude", Variable("station", std::vector<double>{10.0}));
        ds.set_coord("station_name", Variable("station", std::vector<std::string>{"S0"}));
        ds.set_data_var("sconco3", Variable({"station", "time"}, {1, n}, std::vector<double>(n, 1.0),
                                            Value{{"units", "ppb"}}));
        const std::string month = zem::format_timestamp(start, "%Y%m");
        fs::create_directories(root / "ebas/latest" / month);
        zem_test::write_fixture(ds, root / "ebas/latest" / month, "o3_hourly.nc");
        const auto got = zem::obs_reader::load_ghost_observations({.obs_base_dir = root.string(),
                                                                   .start_date = start,
                                                                   .end_date = end,
                                                                   .network = "ebas",
                                                                   .frequency = std::string("hourly")});
        out.push_back({"GHOST file", got.size() == 1 ? texts(got.begin()->second["time"]) : std::vector<std::string>{}});
    }
    {
        Dataset ds;
        ds.set_coord("station_id", Variable("station_id", std::vector<std::string>{"S0"}));
        ds.set_coord("time", time("time", attrs));
        ds.set_data_var("obs", Variable({"station_id", "time"}, {1, n}, std::vector<double>(n, 1.0)));
        const std::string f = zem_test::write_fixture(ds, dir, "matched.nc");
        std::ostringstream sink;
        const auto got = zem::matched::load_matched_data(f, false, sink);
        std::vector<std::string> decoded;
        if (got) {
            for (const auto& t : got->times("time")) decoded.push_back(t ? zem::format_timestamp(*t) : "NaT");
        }
        out.push_back({"matched file read back", decoded});
    }
    return out;
}

// How many warnings so far say that times keep their stored times.
std::size_t kept_warnings(const std::vector<std::string>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.find("keep their stored times") != std::string::npos;
    return n;
}

TEST_F(TimeEncodings, EveryReaderGivesTheSecondsMeant) {
    for (const Encoding& e : kEncodings) {
        SCOPED_TRACE(e.what);
        const std::vector<std::string> want = meant(e);
        const std::string since = std::string(e.unit) + " since " + e.since;
        const std::size_t kept_before = kept_warnings(messages_at_least(zem::log::Level::warning));

        for (const auto& [reader, times] :
             read_by_every_reader(dir, [&](const std::string& dim, Value attrs) { return stored_variable(e, dim, attrs); },
                                  Value{{"units", since}})) {
            EXPECT_EQ(times, want) << reader;
        }
        // The same axis as forecast steps in a bare unit from the reference
        // (steps of a few days at most: a step of 45472 days is no forecast).
        if (e.ref_days < 30) {
            Dataset ds;
            ds.set_coord("step", stored_variable(e, "step", {{"units", e.unit}}));
            ds.set_coord("time", Variable::scalar(0.0, Value{{"units", std::string("hours since ") + e.since}}));
            ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
            ds.set_coord("lon", Variable("lon", std::vector<double>{-10.0, 10.0}));
            ds.set_data_var("O3", Variable({"step", "lat", "lon"}, {kSteps, 2, 2}, std::vector<float>(kSteps * 4, 1.0f)));
            const std::string f = zem_test::write_fixture(ds, dir, "steps.nc");
            const auto got = zem::model_reader::load_single_dataset("O3", {ts(2024, 7, 1), f});
            ASSERT_TRUE(got);
            EXPECT_EQ(texts(got->second["time"]), want) << "model file, forecast steps";
        }
        // Times that keep their stored times are said; no other time is.
        const std::size_t kept_after = kept_warnings(messages_at_least(zem::log::Level::warning));
        EXPECT_EQ(kept_after > kept_before, e.kept);
    }
}

// A file whose time names no calendar is in CF's default calendar,
// "standard" (Julian before 1582-10-15), on every reader: 2024-07-01 is
// 739069 days after 0001-01-01 of the Julian calendar (two days before
// the Gregorian 0001-01-01, from which it is 739067 days) and 374185 days
// after its 1000-01-01 (five days after the Gregorian 1000-01-01, 374190
// days away); from 1900-01-01 both count 45472 days.
TEST_F(TimeEncodings, EveryReaderTakesTheStandardCalendarWhenTheFileNamesNone) {
    struct Case {
        const char* units;
        const char* calendar;  // nullptr: no attribute
        double first;          // 2024-07-01 00:00 in the units
        double per_hour;
    };
    const Case cases[] = {
        {"days since 0001-01-01", nullptr, 739069, 1.0 / 24},
        {"days since 0001-01-01", "standard", 739069, 1.0 / 24},
        {"days since 0001-01-01", "gregorian", 739069, 1.0 / 24},
        {"days since 0001-01-01", "proleptic_gregorian", 739067, 1.0 / 24},
        {"hours since 1-1-1 00:00:0.0", nullptr, 739069.0 * 24, 1.0},
        {"seconds since 0001-01-01", nullptr, 739069.0 * 86400, 3600.0},
        {"days since 1000-01-01", nullptr, 374185, 1.0 / 24},
        {"days since 1000-01-01", "standard", 374185, 1.0 / 24},
        {"days since 1000-01-01", "proleptic_gregorian", 374190, 1.0 / 24},
        {"days since 1900-01-01", nullptr, 45472, 1.0 / 24},
        {"days since 1900-01-01", "standard", 45472, 1.0 / 24},
        {"days since 1900-01-01", "proleptic_gregorian", 45472, 1.0 / 24},
    };
    constexpr int kHours = 24;
    std::vector<std::string> want;
    for (int h = 0; h < kHours; ++h) want.push_back(zem::format_timestamp(ts(2024, 7, 1) + std::chrono::hours(h)));
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, calendar {}", c.units, c.calendar ? c.calendar : "none"));
        Value attrs{{"units", c.units}};
        if (c.calendar) attrs["calendar"] = c.calendar;
        const MakeTime hourly = [&](const std::string& dim, Value a) {
            std::vector<double> v;
            for (int h = 0; h < kHours; ++h) v.push_back(c.first + h * c.per_hour);
            return Variable(dim, v, std::move(a));
        };
        for (const auto& [reader, times] : read_by_every_reader(dir, hourly, attrs)) EXPECT_EQ(times, want) << reader;
    }
}

}  // namespace

namespace {

// The times of every step of a 6-hourly axis from 2024-02-01 00:00 in a
// calendar, `steps` steps, counted in hours since `since`.
Variable six_hourly(const std::string& dim, Value attrs, double first_hour, int steps) {
    std::vector<double> v;
    for (int k = 0; k < steps; ++k) v.push_back(first_hour + 6.0 * k);
    return Variable(dim, v, std::move(attrs));
}

}  // namespace

// A file of a calendar whose dates the standard calendar lacks (30 February
// of 360_day, 29 February 2023 of all_leap) is read at every other step: the
// steps at such dates are left out, one warning for the file naming how
// many and the first, and a file of only such steps is dropped with that
// cause. Each reader leaves them out as it leaves out a step without a
// time: the observation readers keep their steps in order, NaT there, for
// the station step to leave out (zem's own matched files hold no such
// calendar; one read back so has NaT there too).
TEST_F(TimeEncodings, StepsAtDatesTheStandardCalendarLacksAreLeftOut) {
    struct Case {
        const char* calendar;
        const char* units;
        double first_hour;  // 1 February 00:00 in the units
        int steps;          // 6-hourly
        int placed;         // steps from 1 February on that exist
        const char* first_unplaced;
        Timestamp start, end;
    };
    // 360_day: 2023-02-01 is day 30 of 2023 (720 hours); February has 30
    // days, 120 steps of which 1-28 February hold 112, 29 and 30 February
    // the other 8. all_leap: 2023-02-01 is day 31 (744 hours); 29 February
    // 2023 holds 4 steps of the 29 days' 116.
    const Case cases[] = {
        {"360_day", "hours since 2023-01-01 00:00:00", 720, 120, 112, "2023-02-29 00:00:00", ts(2023, 2, 1),
         ts(2023, 3, 1)},
        {"all_leap", "hours since 2023-01-01 00:00:00", 744, 116, 112, "2023-02-29 00:00:00", ts(2023, 2, 1),
         ts(2023, 3, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calendar);
        logs->clear();
        const int unplaced = c.steps - c.placed;
        std::vector<std::string> placed, in_place;
        for (int k = 0; k < c.placed; ++k) placed.push_back(zem::format_timestamp(c.start + std::chrono::hours(6 * k)));
        in_place = placed;
        in_place.resize(c.steps, "NaT");
        const Value attrs{{"units", c.units}, {"calendar", c.calendar}};
        const MakeTime axis = [&](const std::string& dim, Value a) {
            return six_hourly(dim, std::move(a), c.first_hour, c.steps);
        };
        for (const auto& [reader, times] : read_by_every_reader(dir, axis, attrs, c.start, c.end)) {
            EXPECT_EQ(times, reader == "observation file" || reader == "GHOST file" || reader == "matched file read back"
                                 ? in_place
                                 : placed)
                << reader;
        }
        const std::string said = fmt::format(
            "{} time steps at dates that do not exist in the standard calendar (first: {}) are left out", unplaced,
            c.first_unplaced);
        for (const char* file : {"grid.nc", "exp1_", "ebas_ozone_", "o3_hourly.nc"}) {
            EXPECT_THAT(messages_at(zem::log::Level::warning),
                        ::testing::Contains(::testing::AllOf(::testing::HasSubstr(file), ::testing::HasSubstr(said))))
                << file;
        }

        // Only those steps: nothing to read, and the cause said.
        logs->clear();
        const MakeTime only_unplaced = [&](const std::string& dim, Value a) {
            return six_hourly(dim, std::move(a), c.first_hour + 6.0 * c.placed, unplaced);
        };
        for (const auto& [reader, times] : read_by_every_reader(dir, only_unplaced, attrs, c.start, c.end)) {
            if (reader == "matched file read back") continue;
            EXPECT_THAT(times, ::testing::IsEmpty()) << reader;
        }
        EXPECT_THAT(messages_at_least(zem::log::Level::warning),
                    ::testing::Contains(::testing::HasSubstr(
                        fmt::format("every time step is at a date that does not exist in the standard calendar "
                                    "(first: {})",
                                    c.first_unplaced))));
    }
}

// Forecast steps of a model file in a calendar other than the standard one:
// the valid time of a step is the reference time plus the step, counted in
// the days of the file's calendar, and a step whose valid time is a date
// the standard calendar lacks is left out as any other step at such a
// date. In 360_day hours since 2023-01-01, 27 February is day 56 (hour
// 1344), 29 February hour 1392, 30 February hour 1416; 24-hourly steps
// from 27 February go 27, 28, 29, 30 February, 1 and 2 March. In noleap,
// 2024-02-28 is day 58 (hour 1392) and a day after it comes 1 March.
TEST_F(TimeEncodings, ForecastStepsCountTheDaysOfTheFilesCalendar) {
    struct Case {
        const char* what;
        const char* calendar;
        std::vector<double> time;  // one value: the reference time; else one per step
        std::vector<double> steps;  // hours
        std::vector<std::string> valid;  // the steps kept
        std::vector<float> kept;         // their positions among the steps
        int unplaced;
        const char* first_unplaced;
    };
    const std::vector<double> days = {0, 24, 48, 72, 96, 120};
    const std::vector<std::string> around_30_february = {"2023-02-27 00:00:00", "2023-02-28 00:00:00",
                                                         "2023-03-01 00:00:00", "2023-03-02 00:00:00"};
    const Case cases[] = {
        {"360_day, a reference time", "360_day", {1344}, days, around_30_february, {0, 1, 4, 5}, 2,
         "2023-02-29 00:00:00"},
        {"360_day, a time per step", "360_day", {1344, 1368, 1392, 1416, 1440, 1464}, days, around_30_february,
         {0, 1, 4, 5}, 2, "2023-02-29 00:00:00"},
        // The reference itself at 30 February 12:00: its steps fall in March.
        {"360_day, a reference at 30 February", "360_day", {1428}, {12, 36, 60},
         {"2023-03-01 00:00:00", "2023-03-02 00:00:00", "2023-03-03 00:00:00"}, {0, 1, 2}, 0, ""},
        // A day after 28 February of a year the standard calendar makes leap.
        {"noleap", "noleap", {1392}, {0, 24}, {"2024-02-28 00:00:00", "2024-03-01 00:00:00"}, {0, 1}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        const std::size_t n = c.steps.size();
        const Value units{{"units", c.calendar == std::string("noleap") ? "hours since 2024-01-01 00:00:00"
                                                                         : "hours since 2023-01-01 00:00:00"},
                          {"calendar", c.calendar}};
        Dataset ds;
        ds.set_coord("step", Variable("step", c.steps, Value{{"units", "hours"}}));
        ds.set_coord("time", c.time.size() == 1 ? Variable::scalar(c.time[0], units) : Variable("step", c.time, units));
        ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
        ds.set_coord("lon", Variable("lon", std::vector<double>{-10.0, 10.0}));
        std::vector<float> values;
        for (std::size_t k = 0; k < n; ++k) values.insert(values.end(), 4, static_cast<float>(k));
        ds.set_data_var("O3", Variable({"step", "lat", "lon"}, {n, 2, 2}, values));
        const std::string f = zem_test::write_fixture(ds, dir, "steps.nc");
        const auto got = zem::model_reader::load_single_dataset(
            "O3", {ts(2023, 2, 1), f}, {.start_date = ts(2023, 2, 1), .end_date = ts(2024, 3, 31)});
        ASSERT_TRUE(got);
        EXPECT_EQ(texts(got->second["time"]), c.valid);
        // Each kept step keeps its own values: the k-th step holds k.
        const auto& held = got->second["O3"].values<float>();
        std::vector<float> held_steps;
        for (std::size_t k = 0; k < held.size(); k += 4) held_steps.push_back(held[k]);
        EXPECT_EQ(held_steps, c.kept);
        const std::string said =
            c.unplaced ? fmt::format("{} time steps at dates that do not exist in the standard calendar (first: {}) "
                                     "are left out",
                                     c.unplaced, c.first_unplaced)
                       : std::string("do not exist in the standard calendar");
        EXPECT_EQ(static_cast<bool>(c.unplaced),
                  !std::ranges::none_of(messages_at(zem::log::Level::warning),
                                        [&](const std::string& m) { return m.find(said) != std::string::npos; }));
    }

    // Steps whose valid times are all such dates: the file is dropped with
    // that cause, whichever time the reference is.
    logs->clear();
    Dataset ds;
    ds.set_coord("step", Variable("step", std::vector<double>{0, 24}, Value{{"units", "hours"}}));
    ds.set_coord("time", Variable::scalar(1392.0, Value{{"units", "hours since 2023-01-01"}, {"calendar", "360_day"}}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{45.0}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{10.0}));
    ds.set_data_var("O3", Variable({"step", "lat", "lon"}, {2, 1, 1}, std::vector<float>{1.0f, 2.0f}));
    const std::string f = zem_test::write_fixture(ds, dir, "steps.nc");
    EXPECT_FALSE(zem::model_reader::load_single_dataset("O3", {ts(2023, 2, 1), f},
                                                        {.start_date = ts(2023, 2, 1), .end_date = ts(2023, 3, 31)}));
    EXPECT_THAT(messages_at(zem::log::Level::warning),
                ::testing::Contains(::testing::HasSubstr(
                    "steps.nc: every time step is at a date that does not exist in the standard calendar (first: "
                    "2023-02-29 00:00:00)")));
}

// A file whose one time (a scalar, no forecast steps) is missing has no
// step in any period, as a file whose time axis is all missing: it is
// skipped with that cause after its warning, not failed.
TEST_F(TimeEncodings, AScalarTimeWithoutATimeLiesInNoPeriod) {
    Dataset ds;
    ds.set_coord("time", Variable::scalar(std::numeric_limits<double>::quiet_NaN(),
                                          Value{{"units", "hours since 2024-07-01"}}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{45.0}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{10.0}));
    ds.set_data_var("O3", Variable({"lat", "lon"}, {1, 1}, std::vector<float>{1.0f}));
    const std::string f = zem_test::write_fixture(ds, dir, "grid.nc");
    EXPECT_FALSE(zem::model_reader::load_single_dataset("O3", {ts(2024, 7, 1), f},
                                                        {.start_date = ts(2024, 7, 1), .end_date = kEnd}));
    const auto warnings = messages_at(zem::log::Level::warning);
    EXPECT_THAT(warnings, ::testing::Contains(::testing::HasSubstr("grid.nc: 1 time step without a time (NaN) left out")));
    EXPECT_THAT(warnings, ::testing::Contains(::testing::HasSubstr("Skipping grid.nc: no data in requested time range")));
}

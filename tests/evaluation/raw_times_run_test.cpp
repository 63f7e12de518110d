// Raw (hourly) comparisons through a whole run, for a NetCDF, a CSV and a
// GHOST network and two experiments: times are paired exactly, so
// observations stamped at hh:30 or hh:15 (networks of +9:30 or +12:45 that
// record whole local hours) meet no time of an hourly model, and the
// collocation names those stations in one warning with how far their times
// are off; times stored with few decimals (11.0417 days) pair at every
// hour, on the observation side and on the model side.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;
using zem::Variable;

namespace {

constexpr int kDays = 2;
constexpr int kHours = kDays * 24;

// A station, and the minute past each hour its observations are stamped at
// by the networks that stamp each station's times (the CSV network's rows,
// the NetCDF network's files of one station each).
struct Station {
    const char* id;
    int minute;
};
const Station kStations[] = {{"HALF", 30}, {"ON", 0}, {"QUARTER", 15}};

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The stations' positions: grid points of the model's field.
struct Position {
    double lat, lon;
};

// How the NetCDF network writes its times: hours at each station's minute,
// whole hours, or whole hours counted in days written with a number of
// decimals (any positive number).
constexpr int kAtStationMinutes = 0, kWholeHours = -1;

// The NetCDF network: a file a day per station, its times as `encoding`
// says.
void write_ebas(const fs::path& dir, const std::vector<Position>& at, int encoding) {
    const int days_decimals = encoding;
    for (std::size_t k = 0; k < std::size(kStations); ++k) {
        for (int day = 0; day < kDays; ++day) {
            zem::Dataset ds;
            std::vector<double> times;
            for (int h = 0; h < 24; ++h) {
                const int hour = day * 24 + h;
                times.push_back(days_decimals > 0 ? std::stod(fmt::format("{:.{}f}", hour / 24.0, days_decimals))
                                                  : hour + (encoding == kWholeHours ? 0 : kStations[k].minute) / 60.0);
            }
            ds.set_coord("time", Variable("time", times,
                                          Value{{"units", days_decimals > 0 ? "days since 2024-01-01 00:00:00"
                                                                            : "hours since 2024-01-01 00:00:00"}}));
            ds.set_data_var("site_id", Variable("station", std::vector<zem::OptString>{kStations[k].id}));
            ds.set_data_var("latitude", Variable("station", std::vector<double>{at[k].lat}, Value{{"units", "degrees_north"}}));
            ds.set_data_var("longitude", Variable("station", std::vector<double>{at[k].lon}, Value{{"units", "degrees_east"}}));
            ds.set_data_var("ozone", Variable({"station", "time"}, {1, 24}, std::vector<float>(24, 30.0f),
                                              Value{{"units", "ppb"}}));
            ds.set_coords({"latitude", "longitude"});
            const fs::path p = dir / "obs" / "ebas" / "latest" / "2024" /
                               fmt::format("ebas_ozone_2024010{}_{}.nc", day + 1, kStations[k].id);
            fs::create_directories(p.parent_path());
            zem::write_netcdf(ds, p.string());
        }
    }
}

// The CSV network (castnet): a file a day, a row per station and hour at
// the station's minute.
void write_castnet(const fs::path& dir, const std::vector<Position>& at) {
    for (int day = 0; day < kDays; ++day) {
        std::string text = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
        for (std::size_t k = 0; k < std::size(kStations); ++k) {
            for (int h = 0; h < 24; ++h) {
                text += fmt::format("{},01/0{}/2024 {:02d}:{:02d}:00,{},{},30\n", kStations[k].id, day + 1, h,
                                    kStations[k].minute, at[k].lat, at[k].lon);
            }
        }
        write_text(dir / "obs" / "castnet" / "latest" / "2024" / fmt::format("castnet_ozone_2024010{}.csv", day + 1),
                   text);
    }
}

// The GHOST network: one hourly file of the month, one time axis for every
// station, at hh:30 (in days, written in full).
void write_ghost(const fs::path& dir, const std::vector<Position>& at) {
    zem::Dataset ds;
    std::vector<double> days;
    for (int h = 0; h < kHours; ++h) days.push_back((h + 0.5) / 24.0);
    ds.set_coord("time", Variable("time", days, Value{{"units", "days since 2024-01-01 00:00:00"}}));
    std::vector<zem::OptString> refs;
    std::vector<double> lats, lons;
    for (std::size_t k = 0; k < std::size(kStations); ++k) {
        refs.emplace_back(kStations[k].id);
        lats.push_back(at[k].lat);
        lons.push_back(at[k].lon);
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("station_reference", Variable("station", refs));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {std::size(kStations), static_cast<std::size_t>(kHours)},
                                        std::vector<double>(std::size(kStations) * kHours, 30.0),
                                        Value{{"units", "nmol mol-1"}}));
    const fs::path p = dir / "obs" / "ghost" / "ebas" / "latest" / "202401" / "sconco3_hourly.nc";
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

// An experiment's field with its hours moved to `minute` past each hour,
// counted in hours; or, with `days_decimals`, at whole hours counted in
// days written with that many decimals.
void write_experiment(const fs::path& from, const fs::path& to, int minute, int days_decimals) {
    zem::Dataset ds = zem::open_netcdf(from.string(), false);
    const std::vector<double> hours = ds["time"].to_doubles();
    std::vector<double> times;
    for (const double h : hours) {
        times.push_back(days_decimals > 0 ? std::stod(fmt::format("{:.{}f}", h / 24.0, days_decimals))
                                          : h + minute / 60.0);
    }
    ds.set_coord("time", Variable("time", times,
                                  Value{{"units", days_decimals > 0 ? "days since 2024-01-01 00:00:00"
                                                                    : "hours since 2024-01-01 00:00:00"},
                                        {"standard_name", "time"}}));
    fs::create_directories(to.parent_path());
    const fs::path tmp = to.string() + ".new";
    zem::write_netcdf(ds, tmp.string());
    fs::rename(tmp, to);
}

struct Archive {
    Value config;
    fs::path dir;
};

// The sample archive's hourly field on one level as exp1 (at whole hours)
// and exp2 (at hh:30), the stations on its grid points in the station file,
// and the networks. `obs_encoding` says how the NetCDF network writes its
// times; `exp1_days_decimals` writes exp1's whole hours in days with that
// many decimals.
Archive write_archive(const fs::path& dir, int obs_encoding = kAtStationMinutes, int exp1_days_decimals = 0) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 3;
    size.days = kDays;
    size.model_step_hours = 1;
    size.levels = 1;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    fs::remove_all(dir / "obs");
    fs::remove_all(dir / "mod" / "exp2");
    const fs::path exp1 = dir / "mod" / "exp1" / "exp1_20240101-20240102_go3.nc";
    const zem::Dataset field = zem::open_netcdf(exp1.string(), false);
    const std::vector<double> lats = field["lat"].to_doubles(), lons = field["lon"].to_doubles();
    std::vector<Position> at;
    std::string stations = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
    for (std::size_t k = 0; k < std::size(kStations); ++k) {
        at.push_back({lats.at(lats.size() / 2), lons.at(lons.size() / 2 + 2 * k)});
        stations += fmt::format("{},Station {},{},{},100\n", kStations[k].id, k, at[k].lat, at[k].lon);
    }
    write_text(dir / "stations.csv", stations);
    write_ebas(dir, at, obs_encoding);
    write_castnet(dir, at);
    write_ghost(dir, at);
    write_experiment(exp1, dir / "mod" / "exp2" / "exp2_20240101-20240102_go3.nc", 30, 0);
    if (exp1_days_decimals > 0) write_experiment(exp1, exp1, 0, exp1_days_decimals);

    Value config = Value::parse(zem_test::read_file(config_path));
    config["experiments"] = "exp1,exp2";
    config["exp_labels"] = "Base,Half";
    config["time_average"] = "raw";
    config["processing_steps"] = "bias_map";
    config["show_station_timeseries_obs"] = false;
    config["show_station_timeseries_com"] = false;
    config["save_matched_data"] = true;
    return {config, dir};
}

struct RunResult {
    int status;
    std::string log;
    fs::path out;
};

RunResult run_network(const Archive& archive, const std::string& obs_type, const std::string& name,
                      bool collocation = true) {
    const fs::path out = archive.dir.parent_path() / ("out_" + name);
    Value config = archive.config;
    if (!collocation) {
        config["use_collocation"] = false;
        config["processing_steps"] = "";
    }
    config["obs_type"] = obs_type;
    if (obs_type.starts_with("ghost")) config["obs_dataset_type"] = "hourly";
    const zem_test::WholeRun r = zem_test::whole_run(out, config);
    return {r.status, r.log, out};
}

// Per station, the collocated file's rows with an observation and a value
// of `exp`.
std::map<std::string, int> pairs_of(const fs::path& out, const std::string& obs_type, const std::string& exp) {
    const std::string name = "_EU_O3_20240101-20240102_raw_" + obs_type + "_exp1_exp2.csv";
    std::vector<fs::path> files;
    for (const auto& f : zem_test::files_matching(out, name, ".csv")) {
        if (f.filename().string().ends_with(name)) files.push_back(f);
    }
    EXPECT_EQ(files.size(), 1u) << "collocated files of " << obs_type << " in " << out;
    std::map<std::string, int> pairs;
    for (const auto& f : files) {
        const zem::Table t = zem::io::read_data(f.parent_path() / f.stem(), "csv", true).table;
        const auto obs = t["O3_obs"].to_doubles(), mod = t["O3_" + exp].to_doubles();
        for (const auto& s : kStations) pairs[s.id];
        for (std::size_t i = 0; i < t.num_rows(); ++i) {
            if (!std::isnan(obs[i]) && !std::isnan(mod[i])) ++pairs[t["site_id"].text(i)];
        }
    }
    return pairs;
}

// Per station, the rows of the pair table of `exp` with an observation and
// a model value.
std::map<std::string, int> pair_table_rows(const fs::path& out, const std::string& exp) {
    const fs::path f = out / ("run_EU_O3_raw_obs_mod_" + exp + ".csv");
    std::map<std::string, int> pairs;
    for (const auto& s : kStations) pairs[s.id];
    EXPECT_TRUE(fs::exists(f)) << f;
    if (!fs::exists(f)) return pairs;
    const zem::Table t = zem::io::read_data((out / ("run_EU_O3_raw_obs_mod_" + exp)).string(), "csv", true).table;
    const auto obs = t["O3_obs"].to_doubles(), mod = t["O3_mod"].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        if (!std::isnan(obs[i]) && !std::isnan(mod[i])) ++pairs[t["station_id"].text(i)];
    }
    return pairs;
}

// exp1 at whole hours, exp2 at hh:30; HALF at hh:30, ON at whole hours,
// QUARTER at hh:15.
const char kPerStation[] =
    "the observations of 2 stations meet no time of exp1, off by 15 minutes to 30 minutes ('HALF' 30 minutes, "
    "'QUARTER' 15 minutes); those of 2 stations meet no time of exp2, off by 15 minutes to 30 minutes ('ON' 30 "
    "minutes, 'QUARTER' 15 minutes); times are paired exactly, so these stations have no pair there";
const std::map<std::string, int> kExp1Pairs{{"HALF", 0}, {"ON", kHours}, {"QUARTER", 0}};
const std::map<std::string, int> kExp2Pairs{{"HALF", kHours}, {"ON", 0}, {"QUARTER", 0}};

}  // namespace

// The collocation and the pair tables pair the same series times: with
// both, the collocation's warning names the stations once.
TEST(RawTimes, StationsWhoseObservationsMeetNoModelTimeAreNamedOnce) {
    const fs::path dir = zem_test::scratch_dir("raw_times_unmet");
    const Archive archive = write_archive(dir / "archive");
    // GHOST: every station at hh:30.
    const std::string per_station = kPerStation;
    const struct {
        std::string obs_type;
        std::string warning;  // after "Collocated file <path>: "
        std::map<std::string, int> exp1, exp2;
    } cases[] = {
        {"ebas", per_station, kExp1Pairs, kExp2Pairs},
        {"castnet", per_station, kExp1Pairs, kExp2Pairs},
        {"ghost-ebas",
         "the observations of 3 stations meet no time of exp1, off by 30 minutes ('HALF', 'ON', 'QUARTER'); times "
         "are paired exactly, so these stations have no pair there",
         {{"HALF", 0}, {"ON", 0}, {"QUARTER", 0}},
         {{"HALF", kHours}, {"ON", kHours}, {"QUARTER", kHours}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obs_type);
        const RunResult r = run_network(archive, c.obs_type, c.obs_type);
        EXPECT_EQ(r.status, 0) << r.log;
        const std::vector<std::string> warned = zem_test::lines_with(r.log, "meet no time of");
        ASSERT_EQ(warned.size(), 1u) << r.log;
        const auto colon = warned.front().find(".csv: ");
        ASSERT_NE(colon, std::string::npos) << warned.front();
        EXPECT_EQ(warned.front().substr(colon + 6), c.warning);
        EXPECT_NE(warned.front().find("Collocated file " + (r.out / "run").string()), std::string::npos)
            << warned.front();
        EXPECT_EQ(pairs_of(r.out, c.obs_type, "exp1"), c.exp1);
        EXPECT_EQ(pairs_of(r.out, c.obs_type, "exp2"), c.exp2);
        EXPECT_EQ(pair_table_rows(r.out, "exp1"), c.exp1);
        EXPECT_EQ(pair_table_rows(r.out, "exp2"), c.exp2);
    }
}

// Without the collocation, the pair tables of raw values name them.
TEST(RawTimes, PairTablesNameThemWithoutACollocation) {
    const fs::path dir = zem_test::scratch_dir("raw_times_pairs");
    const Archive archive = write_archive(dir / "archive");
    for (const std::string obs_type : {"ebas", "castnet"}) {
        SCOPED_TRACE(obs_type);
        const RunResult r = run_network(archive, obs_type, obs_type, /*collocation=*/false);
        EXPECT_EQ(r.status, 0) << r.log;
        const std::vector<std::string> warned = zem_test::lines_with(r.log, "meet no time of");
        ASSERT_EQ(warned.size(), 1u) << r.log;
        EXPECT_EQ(warned.front(), "WARNING: Pair tables of " + (r.out / "run_EU_O3_raw_matched_obs.csv").string() +
                                      ": " + kPerStation);
        EXPECT_EQ(pair_table_rows(r.out, "exp1"), kExp1Pairs);
        EXPECT_EQ(pair_table_rows(r.out, "exp2"), kExp2Pairs);
    }
}

TEST(RawTimes, TimesWrittenWithFewDecimalsPairAtEveryHour) {
    const fs::path dir = zem_test::scratch_dir("raw_times_decimals");
    // 11.0417 days was 01:00:03 and 11.0833 days 01:59:57: a third of the
    // hours lost their pair, on whichever side was so written.
    const struct {
        const char* what;
        int obs_decimals, exp1_decimals;
    } cases[] = {
        {"observations in 4-decimal days", 4, 0},
        {"observations in 3-decimal days", 3, 0},
        {"exp1 in 4-decimal days", kWholeHours, 4},
        {"exp1 in 2-decimal days, observations in 4-decimal days", 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path case_dir = dir / fmt::format("o{}_m{}", c.obs_decimals + 1, c.exp1_decimals);
        const Archive archive = write_archive(case_dir / "archive", c.obs_decimals, c.exp1_decimals);
        const RunResult r = run_network(archive, "ebas", "ebas");
        EXPECT_EQ(r.status, 0) << r.log;
        // Every station at whole hours: each meets exp1 at all of its hours
        // and exp2 (at hh:30) at none.
        const std::map<std::string, int> every{{"HALF", kHours}, {"ON", kHours}, {"QUARTER", kHours}};
        EXPECT_EQ(pairs_of(r.out, "ebas", "exp1"), every);
        const std::vector<std::string> warned = zem_test::lines_with(r.log, "meet no time of");
        ASSERT_EQ(warned.size(), 1u) << r.log;
        EXPECT_NE(warned.front().find("the observations of 3 stations meet no time of exp2, off by 30 minutes "
                                      "('HALF', 'ON', 'QUARTER'); times are paired exactly"),
                  std::string::npos)
            << warned.front();
    }
}

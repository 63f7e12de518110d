#include <netcdf.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "station_place_namings.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/obs_reader.hpp"

using namespace zem;
using namespace zem::obs_reader;
namespace fs = std::filesystem;

namespace {

Timestamp at(int y, int m, int d, int h = 0, int mi = 0, int s = 0) { return *make_timestamp(y, m, d, h, mi, s); }

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A station file of the loaders' layout: stations along `station`, hourly
// or daily steps along `time` counted in `units` (none: no attribute),
// optionally in a calendar.
Dataset station_file(const std::vector<double>& lats, const std::vector<double>& lons,
                     const std::vector<double>& times, const std::optional<std::string>& units = "hours since 2020-01-01",
                     const std::optional<std::string>& calendar = std::nullopt) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < lats.size(); ++i) ids.push_back(fmt::format("S{}", i));
    std::vector<float> values(lats.size() * times.size(), 1.0f);
    Dataset ds = zem_test::station_time_dataset(ids, lats, lons, times, "o3", values);
    Value& attrs = ds["time"].attrs;
    attrs.erase("units");
    if (units) attrs["units"] = *units;
    if (calendar) attrs["calendar"] = *calendar;
    return ds;
}

// Writes a NetCDF fixture, creating its folder.
void write_nc(const Dataset& ds, const fs::path& folder, const std::string& file) {
    fs::create_directories(folder);
    zem_test::write_fixture(ds, folder, file);
}

// A one-station daily CSV table with a "time" column, which every
// network that keeps its times under that name reads.
const char* kTimeCsv = "time,latitude,longitude,O3\n2020-01-01 00:00:00,45.0,-10.0,30.5\n";

class ObsReader : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        dir = zem_test::scratch_dir();
    }
    void TearDown() override {
        obs_reader::testing::set_clock(nullptr);
        LogCheckedTest::TearDown();
    }

    // The files the reading tasks were given, in the order they reported.
    std::vector<std::string> files_read() const {
        const std::string prefix = "Observation file available: ";
        std::vector<std::string> out;
        for (const auto& e : logs->entries()) {
            if (e.message.rfind(prefix, 0) == 0) out.push_back(fs::relative(e.message.substr(prefix.size()), dir));
        }
        return out;
    }

    ObsDatasets load(const std::string& type, const std::string& version, Timestamp start = at(2020, 1, 1),
                     Timestamp end = at(2020, 1, 31), bool debug = false, int workers = 1) {
        return load_observations({.obs_base_dir = (dir / "obs").string(),
                                  .start_date = start,
                                  .end_date = end,
                                  .obs_type = type,
                                  .obs_version = version,
                                  .debug = debug,
                                  .max_workers = workers});
    }

    LoadResult read(const std::string& file, const std::string& type = "airnow", bool debug = false,
                    std::optional<RegionBounds> region = std::nullopt, std::optional<Timestamp> file_date = std::nullopt) {
        return load_single_dataset({file_date, (dir / file).string()},
                                   {.debug = debug,
                                    .start_date = at(2020, 1, 1),
                                    .end_date = at(2020, 1, 31),
                                    .obs_type = type,
                                    .region_bounds = std::move(region)});
    }

    fs::path dir;
};

// Equal, NaN for NaN.
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
               return (std::isnan(x) && std::isnan(y)) || x == y;
           });
}

// The dates of the keys, in map order.
std::vector<Timestamp> keys_of(const ObsDatasets& m) {
    std::vector<Timestamp> out;
    for (const auto& [k, v] : m) out.push_back(std::get<ObsFileKey>(k).first);
    return out;
}

// The dataset of the one file whose key has date `date`.
const Dataset& dataset_at(const ObsDatasets& m, Timestamp date) {
    const auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) {
        return std::get<ObsFileKey>(kv.first).first == date;
    });
    if (it == m.end()) throw std::out_of_range(format_timestamp(date));
    return it->second;
}

// ---------------------------------------------------------------------------
// Finding the version folder

TEST_F(ObsReader, VersionFolderLookup) {
    struct Case {
        std::string type, version;
        std::vector<std::string> folders;  // version folders to create under obs/
        std::string read;                  // the folder read; empty: not found
        bool case_match;                   // found by the case-insensitive search
        std::string error = "";            // when not found, after "Observation dataset " and before the folder
    };
    const std::vector<Case> cases = {
        {"EBAS", "Latest", {"ebas/latest"}, "ebas/latest", false},
        {"ebas", "latest", {"EBAS/Latest"}, "EBAS/Latest", true},
        {"ebas", "latest", {"ebas/LATEST"}, "ebas/LATEST", true},
        {"ebas_daily", "v1", {"ebas/daily/v1"}, "ebas/daily/v1", false},
        {"Ebas_Daily", "V1", {"ebas/DAILY/v1"}, "ebas/DAILY/v1", true},
        // The first part of a type holding "_" must exist in lower case.
        {"ebas_daily", "v1", {"EBAS/daily/v1"}, "", false, "type 'ebas_daily' not found in {obs} (folders there: EBAS)."},
        // Everything after the first "_" is the network folder.
        {"a_b_c", "v1", {"a/b_c/v1"}, "a/b_c/v1", false},
        {"ebas", "latest", {"ebas/other"}, "", false,
         "version 'latest' of type 'ebas' not found in {obs}/ebas (versions there: other; obs_dataset_version names "
         "one)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + "/" + c.version + " in " + c.folders[0]);
        fs::remove_all(dir / "obs");
        logs->clear();
        for (const auto& f : c.folders) write_text(dir / "obs" / f / "x" / "obs_20200105.csv", kTimeCsv);
        const ObsDatasets got = load(c.type, c.version, at(2020, 1, 1), at(2020, 1, 31), /*debug=*/true);
        if (c.read.empty()) {
            EXPECT_TRUE(got.empty());
            std::string error = "Observation dataset " + c.error;
            error.replace(error.find("{obs}"), 5, (dir / "obs").string());
            EXPECT_TRUE(logged(log::Level::error, error)) << error;
            EXPECT_FALSE(logged_prefix(log::Level::debug, "End:"));
        } else {
            EXPECT_EQ(got.size(), 1u);
            EXPECT_EQ(files_read(), std::vector<std::string>{"obs/" + c.read + "/x/obs_20200105.csv"});
            EXPECT_EQ(logged(log::Level::debug, "Found case-insensitive match: " + (dir / "obs" / c.read).string()),
                      c.case_match);
            EXPECT_TRUE(logged_prefix(log::Level::debug, "End:"));
        }
    }
}

TEST_F(ObsReader, TypeAndVersionMustBeOneFolderName) {
    // A folder beside the archive that a ".." would reach.
    write_text(dir / "latest" / "x" / "obs_20200105.csv", kTimeCsv);
    write_text(dir / "obs" / "ebas" / "latest" / "x" / "obs_20200105.csv", kTimeCsv);
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"..", "latest"}, {"", "latest"}, {"ebas/..", "latest"}, {".._x", "latest"}, {"ebas_", "latest"},
        {"_ebas", "latest"}, {"ebas", ".."}, {"ebas", "../ebas/latest"}, {"ebas", ""}, {"ebas", "."},
    };
    for (const auto& [type, version] : bad) {
        SCOPED_TRACE(type + " / " + version);
        logs->clear();
        EXPECT_TRUE(load(type, version).empty());
        EXPECT_TRUE(files_read().empty());
        const std::string obs = (dir / "obs").string();
        EXPECT_TRUE(logged(log::Level::error,
                           type == "ebas" ? "Observation dataset version '" + version + "' of type 'ebas' not found in " +
                                                obs + "/ebas (versions there: latest; obs_dataset_version names one)."
                                          : "Observation dataset type '" + type + "' not found in " + obs +
                                                " (folders there: ebas)."));
    }
}

TEST_F(ObsReader, MissingArchiveBase) {
    EXPECT_TRUE(load("ebas", "latest").empty());
    EXPECT_TRUE(logged(log::Level::error,
                       "Observation dataset type 'ebas' not found in " + (dir / "obs").string() + " (no such folder)."));
    EXPECT_EQ(count_at_least(log::Level::warning), 1u);
}

// ---------------------------------------------------------------------------
// Candidate files and their dates

TEST_F(ObsReader, OnlyVisibleDottedFilesTwoLevelsDown) {
    const fs::path v = dir / "obs" / "ebas" / "latest";
    for (const std::string f : {"b/obs_20200102.csv", "a/obs_20200103.csv", "a/.obs_20200104.csv",
                                "a/obs20200105", ".hidden/obs_20200106.csv", "obs_20200107.csv",
                                "a/deeper/obs_20200108.csv", "c/notes.txt"}) {
        write_text(v / f, kTimeCsv);
    }
    const ObsDatasets got = load("ebas", "latest");
    // Sorted by path; the text file is handed to a task, which skips it.
    EXPECT_EQ(files_read(), (std::vector<std::string>{"obs/ebas/latest/a/obs_20200103.csv",
                                                      "obs/ebas/latest/b/obs_20200102.csv",
                                                      "obs/ebas/latest/c/notes.txt"}));
    // Keys by date, whatever the paths.
    EXPECT_EQ(keys_of(got), (std::vector<Timestamp>{at(2020, 1, 2), at(2020, 1, 3)}));
    EXPECT_EQ(count_at_least(log::Level::warning), 0u);
}

// With several reading threads the files are still listed in their order,
// whichever thread reads which first.
TEST_F(ObsReader, FilesListedInTheirOrderWhateverTheThreads) {
    const fs::path v = dir / "obs" / "ebas" / "latest" / "a";
    std::vector<std::string> want;
    for (int day = 1; day <= 28; ++day) {
        const std::string name = fmt::format("obs_202001{:02d}.csv", day);
        write_text(v / name, kTimeCsv);
        want.push_back("obs/ebas/latest/a/" + name);
    }
    const ObsDatasets got = load("ebas", "latest", at(2020, 1, 1), at(2020, 1, 31), false, /*workers=*/8);
    EXPECT_EQ(got.size(), 28u);
    EXPECT_EQ(files_read(), want);
}

TEST_F(ObsReader, SelectionByFileDates) {
    const fs::path v = dir / "obs" / "ebas" / "latest" / "d";
    struct Case {
        std::string name;
        bool read;
    };
    const std::vector<Case> cases = {
        {"obs_20191201-20200101.csv", true},   // ends on the start date
        {"obs_20200131-20200229.csv", true},   // begins on the end date
        {"obs_20191201-20191231.csv", false},  // ends the day before
        {"obs_20200201.csv", false},           // begins the day after
        {"obs_20200115.csv", true},
        {"undated.csv", true},
    };
    for (const auto& c : cases) write_text(v / c.name, kTimeCsv);
    load("ebas", "latest", at(2020, 1, 1), at(2020, 1, 31), /*debug=*/true);
    const auto read = files_read();
    for (const auto& c : cases) {
        EXPECT_EQ(std::count(read.begin(), read.end(), "obs/ebas/latest/d/" + c.name), c.read ? 1 : 0) << c.name;
    }
    EXPECT_TRUE(logged(log::Level::debug, "Skipping obs_20191201-20191231.csv: file range 2019-12-01 to 2019-12-31 "
                                          "outside requested range 2020-01-01 to 2020-01-31"));
    EXPECT_TRUE(logged(log::Level::warning,
                       "Could not extract date from " + (v / "undated.csv").string() + ", including all by default."));
}

// Files whose names give one date (the period's start for undated names)
// are each kept, by path.
TEST_F(ObsReader, EqualDatesKeepEveryFile) {
    const fs::path v = dir / "obs" / "ebas" / "latest";
    write_text(v / "a" / "undated.csv", "time,latitude,longitude,O3\n2020-01-05 00:00:00,45,10,1\n");
    write_text(v / "b" / "obs_20200101.csv", "time,latitude,longitude,O3\n2020-01-05 00:00:00,45,10,2\n");
    write_text(v / "c" / "also_undated.csv", "time,latitude,longitude,O3\n2020-01-05 00:00:00,45,10,3\n");
    for (const int workers : {1, 8}) {
        const ObsDatasets got = load("ebas", "latest", at(2020, 1, 1), at(2020, 1, 31), false, workers);
        ASSERT_EQ(got.size(), 3u);
        std::vector<std::string> paths;
        std::vector<std::int64_t> values;
        for (const auto& [key, ds] : got) {
            EXPECT_EQ(std::get<ObsFileKey>(key).first, at(2020, 1, 1));
            paths.push_back(fs::relative(std::get<ObsFileKey>(key).second, v).string());
            values.push_back(ds["O3"].values<std::int64_t>()[0]);
        }
        EXPECT_EQ(paths, (std::vector<std::string>{"a/undated.csv", "b/obs_20200101.csv", "c/also_undated.csv"}));
        EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 3}));
    }
}

TEST_F(ObsReader, EmptySelectionIsQuiet) {
    write_text(dir / "obs" / "ebas" / "latest" / "d" / "obs_20210101.csv", kTimeCsv);
    fs::create_directories(dir / "obs" / "ebas" / "latest" / "empty");
    EXPECT_TRUE(load("ebas", "latest").empty());
    EXPECT_EQ(count_at_least(log::Level::info), 0u);
}

TEST_F(ObsReader, ManyWorkersReadEveryFile) {
    const fs::path v = dir / "obs" / "ebas" / "latest" / "d";
    std::vector<Timestamp> want;
    for (int d = 1; d <= 20; ++d) {
        write_nc(station_file({45, 50}, {-10, 20}, {0, 1}), v, fmt::format("obs_202001{:02d}.nc", d));
        want.push_back(at(2020, 1, d));
    }
    write_text(v / "obs_20200121.nc", "not a netcdf file");
    const ObsDatasets got = load("ebas", "latest", at(2020, 1, 1), at(2020, 1, 31), false, /*workers=*/8);
    auto keys = keys_of(got);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
    EXPECT_TRUE(logged_prefix(log::Level::warning, "Failed to load " + (v / "obs_20200121.nc").string() + ": "));
    // Longitudes of every dataset in 0..360.
    for (const auto& [k, ds] : got) EXPECT_EQ(ds["longitude"].to_doubles(), (std::vector<double>{350, 20}));
}

TEST_F(ObsReader, GhostTypesAreHandedOver) {
    for (const std::string type : {"GHOST-EBAS", "ghost_aqs"}) {
        logs->clear();
        EXPECT_TRUE(load(type, "Latest", at(2020, 1, 1), at(2020, 1, 31), /*debug=*/true).empty());
        const std::string network = type == "ghost_aqs" ? "aqs" : "ebas";
        EXPECT_TRUE(logged(log::Level::debug,
                           "Detected GHOST observation type: network=" + network + ", frequency=daily"));
        EXPECT_TRUE(logged_prefix(log::Level::debug, "Start:"));
        EXPECT_FALSE(logged_prefix(log::Level::debug, "End:"));
        EXPECT_FALSE(logged_prefix(log::Level::error, "Observation dataset type"));
    }
}

TEST_F(ObsReader, FirstDatasetReportsTimeResolution) {
    struct Case {
        std::vector<double> hours;
        std::string line;  // empty: no resolution line
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, "Inferred time resolution: Hourly or sub-hourly"},
        {{0, 2}, "Inferred time resolution: Daily"},
        {{0, 47.99}, "Inferred time resolution: Daily"},
        {{0, 48, 96}, "Inferred time resolution: Monthly or coarser"},
        {{5}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove_all(dir / "obs");
        logs->clear();
        write_nc(station_file({45}, {10}, c.hours), dir / "obs" / "ebas" / "latest" / "d",
                            "obs_20200101.nc");
        ASSERT_EQ(load("ebas", "latest", at(2020, 1, 1), at(2020, 1, 31), /*debug=*/true).size(), 1u);
        if (c.line.empty()) {
            EXPECT_FALSE(logged_prefix(log::Level::debug, "Inferred time resolution"));
        } else {
            EXPECT_TRUE(logged(log::Level::debug, c.line));
        }
    }
}

// ---------------------------------------------------------------------------
// Reading one file

TEST_F(ObsReader, Extensions) {
    struct Case {
        std::string name;
        bool read;
    };
    const std::vector<Case> cases = {
        {"a.CSV", true}, {"b.Nc", true}, {"c.NETCDF", true}, {"d.nc4", false}, {"e.txt", false}, {"f", false},
    };
    for (const auto& c : cases) {
        if (c.name == "a.CSV") {
            write_text(dir / c.name, "DATEON,LATITUDE,LONGITUDE,OZONE\n2020-01-02 00:00:00,45,10,30\n");
        } else {
            write_nc(station_file({45}, {10}, {0, 1}), dir, c.name);
        }
    }
    for (const bool debug : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (debug ? " debug" : ""));
            logs->clear();
            EXPECT_EQ(read(c.name, "airnow", debug).has_value(), c.read);
            EXPECT_TRUE(logged(log::Level::info, "Observation file available: " + (dir / c.name).string()));
            EXPECT_EQ(logged(log::Level::warning, "Unsupported file format: " + (dir / c.name).string()),
                      !c.read && debug);
            EXPECT_EQ(count_at_least(log::Level::warning), !c.read && debug ? 1u : 0u);
        }
    }
}

TEST_F(ObsReader, CsvTimeRules) {
    struct Case {
        std::string type;
        std::string csv;
        std::vector<Timestamp> times;  // empty: the file fails
    };
    const std::vector<Case> cases = {
        {"amon", "startDate,LATITUDE,LONGITUDE,NH3\n2020-01-02 13:30,45,10,1\nbad,45,10,2\n",
         {at(2020, 1, 2, 13, 30)}},
        {"AMoN-weekly", "startDate,LATITUDE,LONGITUDE,NH3\n2020-01-02 13:30,45,10,1\n", {at(2020, 1, 2, 13, 30)}},
        // "amon" wins over "castnet"
        {"amon_castnet", "startDate,DATEON,LATITUDE,LONGITUDE\n2020-01-02 13:30,01/03/2020 00:00:00,45,10\n",
         {at(2020, 1, 2, 13, 30)}},
        // The network's format, and ISO forms beside it.
        {"castnet", "DATEON,LATITUDE,LONGITUDE,OZONE\n01/03/2020 04:00:00,45,10,1\n2020-01-03,45,10,1\n",
         {at(2020, 1, 3, 4), at(2020, 1, 3)}},
        {"castnet", "time,LATITUDE,LONGITUDE,OZONE\n2020-01-03 04:00:00,45,10,1\n", {}},
        {"nndmn", "Date,LATITUDE,LONGITUDE,NH3\n2020-01-04,45,10,1\n", {at(2020, 1, 4)}},
        // The mapping's time column, read by recognition.
        {"airnow", "DATEON,LATITUDE,LONGITUDE,OZONE\n2020-01-05T06:00,45,10,1\n2020/01/06,45,10,1\n",
         {at(2020, 1, 5, 6), at(2020, 1, 6)}},
        {"airnow", "time,LATITUDE,LONGITUDE,OZONE\n2020-01-05 06:00:00,45,10,1\n", {}},
        // An unknown type keeps its times under "time".
        {"netA", "time,lat,lon,x\n2020-01-07 00:00:00,45,10,1\n", {at(2020, 1, 7)}},
        {"netA", "DATEON,lat,lon,x\n2020-01-07 00:00:00,45,10,1\n", {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.type + ": " + c.csv);
        logs->clear();
        const std::string name = fmt::format("t{}.csv", i);
        write_text(dir / name, c.csv);
        const LoadResult got = read(name, c.type);
        if (c.times.empty()) {
            EXPECT_FALSE(got);
            EXPECT_TRUE(logged_prefix(log::Level::warning, "Failed to load " + (dir / name).string() + ": "));
            continue;
        }
        ASSERT_TRUE(got);
        const Dataset& ds = got->second;
        EXPECT_EQ(ds.dim_names(), std::vector<std::string>{"time"});
        const auto& t = ds["time"].values<OptTime>();
        EXPECT_EQ(std::vector<OptTime>(t.begin(), t.end()), std::vector<OptTime>(c.times.begin(), c.times.end()));
    }
}

TEST_F(ObsReader, CsvPeriodCut) {
    write_text(dir / "p.csv",
               "DATEON,LATITUDE,LONGITUDE,OZONE\n"
               "2019-12-31 23:59:59,45,10,1\n"
               "2020-01-01 00:00:00,45,10,2\n"
               "2020-01-31 23:59:59,45,10,3\n"
               "2020-02-01 00:00:00,45,10,4\n"
               "not a time,45,10,5\n");
    const LoadResult got = read("p.csv");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second["OZONE"].values<std::int64_t>(), (Array<std::int64_t>{2, 3}));

    write_text(dir / "out.csv", "DATEON,LATITUDE,LONGITUDE,OZONE\n2020-02-01 00:00:00,45,10,4\n");
    EXPECT_FALSE(read("out.csv", "airnow", /*debug=*/false));
    EXPECT_FALSE(logged_prefix(log::Level::debug, "Skipping"));
    EXPECT_FALSE(read("out.csv", "airnow", /*debug=*/true));
    EXPECT_TRUE(logged(log::Level::debug, "Skipping out.csv: no data in selected date range."));
}

// A table without the network's time column is refused naming the column
// and the header found; a header written with blanks after its commas is
// told so (the cause was the bare "'DATEON'").
TEST_F(ObsReader, CsvWithoutTheTimeColumnNamesItAndTheHeader) {
    const struct {
        const char* header;
        std::string cause;
    } cases[] = {
        {"SITE_ID, DATEON, LATITUDE, LONGITUDE, OZONE",
         "no time column 'DATEON' (the header holds 'SITE_ID', ' DATEON', ' LATITUDE', ' LONGITUDE', ' OZONE'); its "
         "names hold blanks (' DATEON'): write the header without blanks around the commas"},
        {"SITE_ID,DATE,LATITUDE,LONGITUDE,OZONE",
         "no time column 'DATEON' (the header holds 'SITE_ID', 'DATE', 'LATITUDE', 'LONGITUDE', 'OZONE')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        logs->clear();
        write_text(dir / "h.csv", std::string(c.header) + "\nA,01/02/2020 00:00:00,45,10,30\n");
        EXPECT_FALSE(read("h.csv", "castnet"));
        EXPECT_EQ(messages_at(log::Level::warning),
                  std::vector<std::string>{"Failed to load " + (dir / "h.csv").string() + ": " + c.cause});
    }
}

TEST_F(ObsReader, CsvDatasetShape) {
    write_text(dir / "s.csv",
               "SITE,DATEON,LATITUDE,LONGITUDE,OZONE\n"
               "A,2020-01-02 00:00:00,45,-100,30.5\n"
               "B,2020-01-02 00:00:00,46,-101,\n");
    // Outside the region, read all the same: tables are not tested against it.
    const LoadResult got = read("s.csv", "airnow", false, RegionBounds{-10, 10, 0, 10}, at(2020, 1, 2));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, at(2020, 1, 2));
    const Dataset& ds = got->second;
    EXPECT_EQ(ds.dim_size("time"), 2u);  // repeated times stay
    EXPECT_EQ(ds.coord_names(), (std::vector<std::string>{"time", "LATITUDE", "LONGITUDE"}));
    EXPECT_EQ(ds.data_var_names(), (std::vector<std::string>{"SITE", "OZONE"}));
    EXPECT_TRUE(std::isnan(ds["OZONE"].to_doubles()[1]));
    EXPECT_FALSE(ds.attrs.contains("_time_decoded"));
    const Value& md = ds.attrs["metadata"];
    EXPECT_EQ(md["units"], (Value{{"time", nullptr}}));
    EXPECT_EQ(md["coords"]["time"], "DATEON");
    EXPECT_EQ(md["variables"]["O3"], (Value{{"name", "OZONE"}, {"unit", "ppb"}}));

    // A type without a mapping of its own still gets all three entries.
    write_text(dir / "u.csv", "time,lat,lon,x\n2020-01-02 00:00:00,45,10,1\n");
    const LoadResult plain = read("u.csv", "netA");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, at(2020, 1, 1));
    const Value& md2 = plain->second.attrs["metadata"];
    EXPECT_EQ(md2.size(), 3u);
    EXPECT_EQ(md2["variables"], Value::object());
}

TEST_F(ObsReader, NetcdfTimeDecoding) {
    struct Case {
        std::string name;
        std::optional<std::string> units;
        std::optional<std::string> calendar;
        std::vector<double> times;
        bool loaded;
        std::optional<bool> decoded;           // _time_decoded; none: absent
        Value values;                          // _decoded_time_values
        std::optional<double> fill = {};       // the time variable's _FillValue
    };
    const std::vector<Case> cases = {
        {"days", "days since 2000-01-01", {}, {0, 1}, true, true, {"2000-01-01 00:00:00", "2000-01-02 00:00:00"}},
        {"fraction", "seconds since 2020-01-01", {}, {43200.75, 43201}, true, true,
         {"2020-01-01 12:00:00", "2020-01-01 12:00:01"}},
        {"single", "days since 2000-01-01", {}, {3}, true, true, {"2000-01-04 00:00:00"}},
        {"noleap", "days since 2001-02-28", "noleap", {0, 1}, true, true, {"2001-02-28 00:00:00", "2001-03-01 00:00:00"}},
        // Numbers without a unit and a reference date are no times: the
        // file goes, as one whose units cannot be decoded.
        {"no_since", "days", {}, {0, 1}, false, {}, {}},
        {"no_units", {}, {}, {0, 1}, false, {}, {}},
        {"identical", "days since 2000-01-01", {}, {1, 1, 1}, false, {}, {}},
        {"identical_but_missing", "days since 2000-01-01", {}, {1, kNaN, 1}, false, {}, {}},
        // 30 February of 360_day does not exist in the standard calendar:
        // that step is a missing time stamp; a file of only such steps
        // (2001-02-29 and 2001-02-30) goes.
        {"day360", "days since 2000-02-29", "360_day", {0, 1}, true, true, {"2000-02-29 00:00:00", nullptr}},
        {"day360_none", "days since 2001-02-29", "360_day", {0, 1}, false, {}, {}},
        {"bad_units", "fortnights since 2000-01-01", {}, {0, 1}, false, {}, {}},
        // A missing time is a missing time stamp; the file's other steps stay.
        {"nan_time", "days since 2000-01-01", {}, {0, kNaN, 2}, true, true,
         {"2000-01-01 00:00:00", nullptr, "2000-01-03 00:00:00"}},
        {"fill_time", "days since 2000-01-01", {}, {-999, 1, 2}, true, true,
         {nullptr, "2000-01-02 00:00:00", "2000-01-03 00:00:00"}, -999.0},
        {"one_left", "days since 2000-01-01", {}, {kNaN, 4}, true, true, {nullptr, "2000-01-05 00:00:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const std::string file = c.name + ".nc";
        Dataset fixture = station_file({45}, {10}, c.times, c.units, c.calendar);
        if (c.fill) fixture["time"].encoding["_FillValue"] = *c.fill;
        write_nc(fixture, dir, file);
        const LoadResult got = read(file, "ebas", /*debug=*/true);
        ASSERT_EQ(got.has_value(), c.loaded);
        if (!got) {
            if (c.name.rfind("identical", 0) == 0) {
                EXPECT_TRUE(logged(log::Level::error, "Time decoding failed for " + file + ": all times are "
                                                      "identical (2000-01-02 00:00:00)."));
            } else if (c.name == "no_since") {
                EXPECT_TRUE(logged(log::Level::error, "Time decoding failed for no_since.nc: the time units 'days' "
                                                      "give no reference date (such as 'days since 2024-01-01 "
                                                      "00:00:00')."));
            } else if (c.name == "no_units") {
                EXPECT_TRUE(logged(log::Level::error, "Time decoding failed for no_units.nc: the time has no units "
                                                      "(such as 'hours since 2024-01-01 00:00:00')."));
            } else if (c.name == "day360_none") {
                EXPECT_TRUE(logged(log::Level::error, "Time decoding failed for " + file + ": every time step is at "
                                                      "a date that does not exist in the standard calendar (first: "
                                                      "2001-02-29 00:00:00)."));
            } else {
                EXPECT_TRUE(logged_prefix(log::Level::error, "Failed to decode time for " + file + ": "));
            }
            continue;
        }
        const Dataset& ds = got->second;
        // The stored numbers kept (fill values read as NaN).
        const std::vector<double> stored = ds["time"].to_doubles();
        ASSERT_EQ(stored.size(), c.times.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (std::isnan(c.times[i]) || c.times[i] == c.fill) {
                EXPECT_TRUE(std::isnan(stored[i])) << i;
            } else {
                EXPECT_EQ(stored[i], c.times[i]) << i;
            }
        }
        EXPECT_EQ(ds.attrs["_time_decoded"], *c.decoded);
        if (*c.decoded) {
            // A number per step (null: missing), no text.
            Value steps = Value::array();
            for (const auto& v : ds.attrs["_decoded_time_values"]) {
                ASSERT_TRUE(v.is_number_integer() || v.is_null()) << v.dump();
                steps.push_back(v.is_null() ? Value() : Value(format_timestamp(Timestamp(Duration(v.get<std::int64_t>())))));
            }
            EXPECT_EQ(steps, c.values);
        } else {
            EXPECT_FALSE(ds.attrs.contains("_decoded_time_values"));
        }
    }

    Dataset no_time = station_file({45}, {10}, {0});
    no_time.drop_vars({"time"});
    write_nc(no_time, dir, "no_time.nc");
    const LoadResult got = read("no_time.nc", "ebas");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->second.attrs.contains("_time_decoded"));
    EXPECT_FALSE(got->second.attrs.contains("_decoded_time_values"));
}

TEST_F(ObsReader, RegionTest) {
    // A file whose stations cannot be placed (no latitude or longitude, or
    // none that is a number) fails, whatever the box: no station of it can
    // be tested or evaluated.
    struct Case {
        std::string name;
        RegionBounds bounds;
        std::vector<double> lats, lons;
        bool loaded;
        bool failed = false;
    };
    const std::vector<Case> cases = {
        {"global", {-90, 90, -180, 180}, {50}, {10}, true},
        {"global 0..340", {-85, 85, 0, 340}, {-80}, {350}, true},
        {"global, no coordinates", {-90, 90, -180, 180}, {}, {}, false, true},
        {"global 0..340, no coordinates", {-85, 85, 0, 340}, {}, {}, false, true},
        {"no coordinates", {30, 70, -25, 45}, {}, {}, false, true},
        {"west of 0, inside", {30, 70, -25, 45}, {50}, {-20}, true},
        {"west of 0 as 0..360", {30, 70, -25, 45}, {50}, {340}, true},
        {"western bound", {30, 70, -25, 45}, {50}, {335}, true},
        {"eastern bound", {30, 70, -25, 45}, {50}, {45}, true},
        {"east of box", {30, 70, -25, 45}, {50}, {46}, false},
        {"inside the gap", {30, 70, -25, 45}, {50}, {200}, false},
        {"over the date line", {30, 70, 170, -170}, {50, 50}, {175, 160}, true},
        {"over the date line, east", {30, 70, 170, -170}, {50}, {-170}, true},
        {"over the date line, outside", {30, 70, 170, -170}, {50}, {-169}, false},
        {"minimum latitude", {30, 70, 0, 20}, {30}, {10}, true},
        {"south of box", {30, 70, 0, 20}, {29.99}, {10}, false},
        {"missing latitude", {30, 70, 0, 20}, {kNaN}, {10}, false, true},
        {"missing longitude", {30, 70, -180, 180}, {50}, {kNaN}, false, true},
        {"missing latitude, global", {-90, 90, -180, 180}, {kNaN}, {10}, false, true},
        {"one station of two without a place", {30, 70, 0, 20}, {kNaN, 50}, {10, 10}, true},
        // Every longitude lies in a span of 360 degrees.
        {"all longitudes", {30, 70, -180, 180}, {50}, {10}, true},
        {"all longitudes 0..360", {30, 70, 0, 360}, {50}, {200}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        logs->clear();
        const std::string file = fmt::format("r{}.nc", i);
        Dataset ds = station_file(c.lats.empty() ? std::vector<double>{0} : c.lats,
                                  c.lons.empty() ? std::vector<double>{0} : c.lons, {0, 1});
        if (c.lats.empty()) ds.drop_vars({"latitude", "longitude"});
        write_nc(ds, dir, file);
        EXPECT_EQ(read(file, "ebas", /*debug=*/true, c.bounds).has_value(), c.loaded);
        EXPECT_EQ(logged(log::Level::debug, "Skipping " + file + ": no stations in selected region."),
                  !c.loaded && !c.failed);
        EXPECT_EQ(logged_prefix(log::Level::warning, "Failed to load " + (dir / file).string() + ": "), c.failed);
    }
}

// The region test finds the stations' places by the rule of every reader
// of a network's: latitude and longitude, lat and lon, Latitude and
// Longitude, or a standard_name or units alone. A file with a station
// inside the box is kept (and its longitudes moved into 0..360 as the loader
// hands it over), a file without one is left out; neither fails.
TEST_F(ObsReader, RegionTestFindsTheStationsWhateverTheirPlacesAreNamed) {
    for (const auto& n : zem_test::place_namings()) {
        for (const bool inside : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", n.what, inside ? "a station inside" : "none inside"));
            fs::remove_all(dir / "obs");
            logs->clear();
            // (50, -3) lies in the box, (10, 100) does not.
            Dataset ds = station_file({10, inside ? 50.0 : 10.0}, {100, inside ? -3.0 : 100.0}, {0, 1});
            ds.drop_vars({"latitude", "longitude"});
            ds.set_coord(n.lat, Variable("station", std::vector<double>{10, inside ? 50.0 : 10.0}, n.lat_attrs));
            ds.set_coord(n.lon, Variable("station", std::vector<double>{100, inside ? -3.0 : 100.0}, n.lon_attrs));
            write_nc(ds, dir / "obs" / "ebas" / "v1" / "d", "ebas_o3_20200101.nc");
            const ObsDatasets got = load_observations({.obs_base_dir = (dir / "obs").string(),
                                                       .start_date = at(2020, 1, 1),
                                                       .end_date = at(2020, 1, 31),
                                                       .obs_type = "ebas",
                                                       .obs_version = "v1",
                                                       .region_bounds = RegionBounds{30, 70, -25, 45}});
            EXPECT_EQ(count_at_least(log::Level::warning), 0u);
            EXPECT_EQ(got.size(), inside ? 1u : 0u);
            if (inside && got.size() == 1) {
                EXPECT_EQ(got.begin()->second[n.lon].to_doubles(), (std::vector<double>{100, 357}));
            }
        }
    }
}

TEST_F(ObsReader, RegionKeepsTheWholeFileOrFailsIt) {
    std::vector<double> lats(101, 10.0), lons(101, 100.0);
    lats[57] = 50;
    lons[57] = 10;
    write_nc(station_file(lats, lons, {0, 1}), dir, "many.nc");
    const LoadResult got = read("many.nc", "ebas", false, RegionBounds{30, 70, -25, 45});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.dim_size("station"), 101u);
    EXPECT_EQ(got->second["longitude"].to_doubles(), lons);  // not shifted by the worker

    for (const RegionBounds& bad : {RegionBounds{30, 70, -25}, RegionBounds{30, 70, -25, 45, 1}}) {
        logs->clear();
        EXPECT_FALSE(read("many.nc", "ebas", false, bad));
        EXPECT_TRUE(logged_prefix(log::Level::warning, "Failed to load " + (dir / "many.nc").string() + ": "));
    }
    Dataset no_lat = station_file({50}, {10}, {0, 1});
    no_lat.drop_vars({"latitude"});
    write_nc(no_lat, dir, "no_lat.nc");
    logs->clear();
    EXPECT_FALSE(read("no_lat.nc", "ebas", false, RegionBounds{30, 70, -25, 45}));
    EXPECT_TRUE(logged_prefix(log::Level::warning, "Failed to load "));
}

// A value cell of a network's CSV table that holds no finite number (a
// detection limit, a unit beside the number, a quoted decimal comma, a NUL
// byte, an infinity) is one missing value: the file's other values are
// read, and one warning per file names the file, the column, how many
// cells were left out and the first of them with its line, in the files'
// order whatever the threads. A file without such cells draws no warning.
TEST_F(ObsReader, CsvValueCellsWithoutANumberAreMissing) {
    const fs::path v = dir / "obs" / "castnet" / "v1" / "d";
    const std::string head = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    auto row = [](const char* site, int day, int hour, const std::string& cell) {
        return fmt::format("{},01/{:02d}/2020 {:02d}:00:00,45,10,{}\n", site, day, hour, cell);
    };
    write_text(v / "castnet_ozone_20200101.csv", head + row("A", 1, 0, "30.5") + row("A", 1, 1, "<0.5") +
                                                     row("B", 1, 0, "\"21,5\"") + row("B", 1, 1, "inf") +
                                                     row("C", 1, 0, "1e400") + row("C", 1, 1, "12"));
    write_text(v / "castnet_ozone_20200102.csv",
               head + row("A", 2, 0, "21.5 ppb") + row("A", 2, 1, std::string("2\0" "1", 3)) + row("B", 2, 0, "-3"));
    write_text(v / "castnet_ozone_20200103.csv", head + row("A", 3, 0, "17") + row("B", 3, 0, "NA"));
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        logs->clear();
        const ObsDatasets got = load("castnet", "v1", at(2020, 1, 1), at(2020, 1, 31), false, workers);
        ASSERT_EQ(got.size(), 3u);
        const auto values = [&](int day) { return dataset_at(got, at(2020, 1, day))["OZONE"].to_doubles(); };
        EXPECT_TRUE(same_values(values(1), {30.5, kNaN, kNaN, kNaN, kNaN, 12}));
        EXPECT_TRUE(same_values(values(2), {kNaN, kNaN, -3}));
        EXPECT_TRUE(same_values(values(3), {17, kNaN}));
        const std::string prefix = "Observation file ";
        const std::string said = ": values that are not finite numbers are read as missing: ";
        EXPECT_EQ(messages_at(log::Level::warning),
                  (std::vector<std::string>{
                      prefix + (v / "castnet_ozone_20200101.csv").string() + said +
                          "4 cells of column 'OZONE' (first on line 3: '<0.5')",
                      prefix + (v / "castnet_ozone_20200102.csv").string() + said +
                          "2 cells of column 'OZONE' (first on line 2: '21.5 ppb')",
                  }));
    }
    // A network without a table of its own: the values of the variable the
    // caller reads.
    write_text(dir / "x.csv", "time,lat,lon,x,note\n2020-01-02 00:00:00,45,10,<1,a b\n2020-01-02 01:00:00,45,10,2,c\n");
    logs->clear();
    const LoadResult x = load_single_dataset({std::nullopt, (dir / "x.csv").string()},
                                             {.start_date = at(2020, 1, 1),
                                              .end_date = at(2020, 1, 31),
                                              .obs_type = "netA",
                                              .fields = {"x", "time", "lat", "lon"}});
    ASSERT_TRUE(x);
    EXPECT_TRUE(same_values(x->second["x"].to_doubles(), {kNaN, 2}));
    EXPECT_EQ(x->second["note"].dtype(), VarType::string);
    // (The mapping's warning of an unknown type comes once a process.)
    std::vector<std::string> warnings = messages_at(log::Level::warning);
    std::erase_if(warnings, [](const std::string& w) { return !w.starts_with("Observation file "); });
    EXPECT_EQ(warnings,
              std::vector<std::string>{"Observation file " + (dir / "x.csv").string() +
                                       ": values that are not finite numbers are read as missing: 1 cell of column "
                                       "'x' (first on line 2: '<1')"});
}

// A CSV network's time cell is read in the network's format and in ISO
// forms ("T" or a blank, seconds optional, "Z" or an offset taken to UTC);
// hour 24 is the next day's midnight. A row whose time still reads as no
// time is left out with one warning for the file naming the column, how
// many rows and the first with its line; a row without a station id is a
// record without an id, kept (read at its place).
TEST_F(ObsReader, CsvTimeCellsInTheNetworksFormatAndIso) {
    const fs::path v = dir / "obs" / "castnet" / "v1" / "d";
    const fs::path castnet = v / "castnet_ozone_20240701.csv";
    write_text(castnet, "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n"
                        "A,06/30/2024 24:00:00,45,10,1\n"         // line 2: 07-01 00:00
                        "A,07/01/2024 01:00:00,45,10,2\n"
                        "A,2024-07-01 02:00:00,45,10,3\n"
                        "A,2024-07-01T03:00Z,45,10,4\n"
                        "A,2024-07-01T06:00:00+02:00,45,10,5\n"  // 04:00 UTC
                        "A,n.a.,45,10,6\n"                       // line 7: left out
                        "A,,45,10,7\n"                           // line 8: left out
                        ",07/01/2024 05:00:00,45,10,8\n"         // line 9: no id, read at its place
                        "A,07/01/2024 05:00:00,45,10,9\n"
                        "A,2024-06-30 23:00:00,45,10,10\n");     // before the period
    for (const int workers : {1, 2}) {
        logs->clear();
        const ObsDatasets got = load("castnet", "v1", at(2024, 7, 1), at(2024, 7, 1), false, workers);
        ASSERT_EQ(got.size(), 1u);
        const Dataset& ds = got.begin()->second;
        std::vector<std::string> times;
        for (const auto& t : ds["time"].values<OptTime>()) times.push_back(format_timestamp(t));
        EXPECT_EQ(times, (std::vector<std::string>{"2024-07-01 00:00:00", "2024-07-01 01:00:00", "2024-07-01 02:00:00",
                                                   "2024-07-01 03:00:00", "2024-07-01 04:00:00",
                                                   "2024-07-01 05:00:00", "2024-07-01 05:00:00"}));
        EXPECT_TRUE(same_values(ds["OZONE"].to_doubles(), {1, 2, 3, 4, 5, 8, 9}));
        EXPECT_EQ(messages_at(log::Level::warning),
                  std::vector<std::string>{"Observation file " + castnet.string() +
                                           ": rows that cannot be read are left out: 2 rows whose time reads as no "
                                           "time in column 'DATEON' (first on line 7: 'n.a.')"});
    }
    // AirNow: every time in UTC said with "Z", one midnight written as
    // hour 24 of the day before, a NUL byte in a time cell.
    const fs::path airnow = dir / "obs" / "airnow" / "v1" / "d" / "airnow_20240701.csv";
    write_text(airnow, std::string("SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n"
                                   "B,2024-06-30 24:00:00,45,10,1\n"
                                   "B,2024-07-01T01:00:00Z,45,10,2\n"
                                   "B,2024-07-01 02:00") +
                           std::string(1, '\0') + ":00,45,10,3\n");
    logs->clear();
    const ObsDatasets air = load("airnow", "v1", at(2024, 7, 1), at(2024, 7, 1));
    ASSERT_EQ(air.size(), 1u);
    std::vector<std::string> times;
    for (const auto& t : air.begin()->second["time"].values<OptTime>()) times.push_back(format_timestamp(t));
    EXPECT_EQ(times, (std::vector<std::string>{"2024-07-01 00:00:00", "2024-07-01 01:00:00"}));
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Observation file " + airnow.string() +
                                       ": rows that cannot be read are left out: 1 row whose time reads as no time "
                                       "in column 'DATEON' (first on line 4: '2024-07-01 02:00\\x00:00')"});
}

// A CSV file none of whose rows can be read (every time in a spelling no
// rule reads, or neither a station id nor a place) fails to load, naming
// the cause; a file
// whose times read and lie outside the period is the one said to hold no
// data in the period.
TEST_F(ObsReader, CsvFileWithoutAReadableRowFails) {
    const fs::path v = dir / "obs" / "castnet" / "v1" / "d";
    const std::string head = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    write_text(v / "castnet_ozone_20240701.csv", head + "A,07/01/2024 00:00:00,45,10,1\n");
    const fs::path day_first = v / "castnet_ozone_20240702.csv";
    write_text(day_first, head + "A,02.07.2024 00:00,45,10,1\nA,02.07.2024 01:00,45,10,2\n");
    const fs::path no_ids = v / "castnet_ozone_20240703.csv";
    write_text(no_ids, head + ",07/03/2024 00:00:00,,,1\n");
    const fs::path outside = v / "castnet_ozone_20240704.csv";
    write_text(outside, head + "A,08/04/2024 00:00:00,45,10,1\n");
    DroppedFiles dropped;
    const ObsDatasets got = load_observations({.obs_base_dir = (dir / "obs").string(),
                                               .start_date = at(2024, 7, 1),
                                               .end_date = at(2024, 7, 4),
                                               .obs_type = "castnet",
                                               .obs_version = "v1",
                                               .max_workers = 2,
                                               .dropped = &dropped});
    EXPECT_EQ(keys_of(got), std::vector<Timestamp>{at(2024, 7, 1)});
    const std::string day_first_why =
        "none of its 2 rows can be read: 2 rows whose time reads as no time in column 'DATEON' (first on line 2: "
        "'02.07.2024 00:00')";
    const std::string no_ids_why =
        "no station of it has a latitude and a longitude that are numbers ('LATITUDE' and 'LONGITUDE', 1 entry)";
    EXPECT_TRUE(logged(log::Level::warning, "Failed to load " + day_first.string() + ": " + day_first_why));
    EXPECT_TRUE(logged(log::Level::warning, "Failed to load " + no_ids.string() + ": " + no_ids_why));
    std::vector<std::tuple<std::string, std::string, std::string>> files;
    for (const auto& f : dropped.files) files.emplace_back(f.file, f.cause, f.detail);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {day_first.string(), kDroppedFailed, day_first_why},
                         {no_ids.string(), kDroppedFailed, no_ids_why},
                         {outside.string(), kDroppedNoDataInPeriod, ""}}));
}

// Rows that give a station and time again are counted in one warning for
// the file, which says the first row is the one read; a file that gives
// each once (in any order of its stations) draws none.
TEST_F(ObsReader, CsvRepeatedStationAndTimeRowsAreSaid) {
    const fs::path v = dir / "obs" / "castnet" / "v1" / "d";
    const std::string head = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    const fs::path repeats = v / "castnet_ozone_20240701.csv";
    write_text(repeats, head + "A,07/01/2024 00:00:00,45,10,1\n"
                               "B,07/01/2024 01:00:00,46,11,2\n"
                               "A,07/01/2024 01:00:00,45,10,3\n"
                               "B,07/01/2024 01:00:00,46,11,4\n"   // B 01:00 again
                               "A,2024-07-01 00:00:00,45,10,5\n"  // A 00:00 again, written otherwise
                               "B,07/01/2024 01:00:00,46,11,6\n"  // B 01:00 a third time
                               "B,07/01/2024 02:00:00,46,11,7\n");
    write_text(v / "castnet_ozone_20240702.csv", head + "A,07/02/2024 00:00:00,45,10,1\n"
                                                        "B,07/02/2024 00:00:00,46,11,2\n"
                                                        "A,07/02/2024 01:00:00,45,10,3\n"
                                                        "B,07/02/2024 01:00:00,46,11,4\n");
    const ObsDatasets got = load("castnet", "v1", at(2024, 7, 1), at(2024, 7, 2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.begin()->second.dim_size("time"), 7u);
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Observation file " + repeats.string() +
                                       ": 3 rows give the station and time of an earlier row (first: station 'B' "
                                       "at 2024-07-01 01:00:00); each station and time takes the first value "
                                       "present in its rows"});
}

// An infinity in a NetCDF observation file's values (float or double) is
// a missing value, said in one warning naming the file, the variables, how
// many and the first position; a file without one draws no warning. (The
// files are written by ncgen: zem's own writer refuses infinities.)
TEST_F(ObsReader, NetcdfInfinitiesAreMissing) {
    auto cdl = [&](const std::string& file, const std::string& o3, const std::string& pm) {
        const fs::path text = dir / (file + ".cdl");
        write_text(text, "netcdf x {\ndimensions:\n station = 2 ;\n time = 2 ;\nvariables:\n"
                         " double time(time) ;\n  time:units = \"hours since 2020-01-01\" ;\n"
                         " double latitude(station) ;\n double longitude(station) ;\n"
                         " float o3(station, time) ;\n double pm(station, time) ;\n"
                         "data:\n time = 0, 1 ;\n latitude = 45, 46 ;\n longitude = 10, 11 ;\n"
                         " o3 = " + o3 + " ;\n pm = " + pm + " ;\n}\n");
        const std::string command = "ncgen -o '" + (dir / file).string() + "' '" + text.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    cdl("inf.nc", "1, Infinityf, 3, -Infinityf", "2, 3, Infinity, 5");
    cdl("plain.nc", "1, 2, 3, 4", "2, 3, 4, 5");
    const LoadResult a = read("inf.nc", "ebas");
    ASSERT_TRUE(a);
    EXPECT_TRUE(same_values(a->second["o3"].to_doubles(), {1, kNaN, 3, kNaN}));
    EXPECT_TRUE(same_values(a->second["pm"].to_doubles(), {2, 3, kNaN, 5}));
    const LoadResult b = read("plain.nc", "ebas");
    ASSERT_TRUE(b);
    EXPECT_TRUE(same_values(b->second["o3"].to_doubles(), {1, 2, 3, 4}));
    EXPECT_EQ(messages_at(log::Level::warning),
              (std::vector<std::string>{"Observation file " + (dir / "inf.nc").string() +
                                        ": values that are not finite numbers are read as missing: 2 values of "
                                        "variable 'o3' (first at position 1 of 4); 1 value of variable 'pm' (first "
                                        "at position 2 of 4)"}));
}

// Hourly times stored as float32 days (h / 24 rounded to float32) or as
// doubles printed with ten decimals land on the hours meant, not a second
// before them; a step whose time is NaN is counted in one warning for the
// file, which keeps its other steps.
TEST_F(ObsReader, NetcdfFloatTimesLandOnTheHoursMeant) {
    auto cdl = [&](const std::string& file, const std::string& type, const std::string& times) {
        const fs::path text = dir / (file + ".cdl");
        write_text(text, "netcdf x {\ndimensions:\n station = 1 ;\n time = 4 ;\nvariables:\n"
                         " " + type + " time(time) ;\n  time:units = \"days since 2020-01-01\" ;\n"
                         " double latitude(station) ;\n double longitude(station) ;\n"
                         " float o3(station, time) ;\n"
                         "data:\n time = " + times + " ;\n latitude = 45 ;\n longitude = 10 ;\n"
                         " o3 = 1, 2, 3, 4 ;\n}\n");
        const std::string command = "ncgen -o '" + (dir / file).string() + "' '" + text.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    // float32 of 1/24 and 2/24; 0.125 is exact.
    cdl("float.nc", "float", "0, 0.041666668, 0.083333336, 0.125");
    cdl("decimals.nc", "double", "0, 0.0416666667, 0.0833333333, 0.125");
    cdl("nan.nc", "float", "0, 0.041666668, NaNf, 0.125");
    const Value hours = {"2020-01-01 00:00:00", "2020-01-01 01:00:00", "2020-01-01 02:00:00", "2020-01-01 03:00:00"};
    const Value with_gap = {"2020-01-01 00:00:00", "2020-01-01 01:00:00", nullptr, "2020-01-01 03:00:00"};
    for (const auto& [file, expected, warned] : std::vector<std::tuple<std::string, Value, std::string>>{
             {"float.nc", hours, ""},
             {"decimals.nc", hours, ""},
             {"nan.nc", with_gap, "1 time step without a time (NaN) left out"}}) {
        SCOPED_TRACE(file);
        logs->clear();
        const LoadResult got = read(file, "ebas");
        ASSERT_TRUE(got);
        Value steps = Value::array();
        for (const auto& v : got->second.attrs["_decoded_time_values"]) {
            steps.push_back(v.is_null() ? Value() : Value(format_timestamp(Timestamp(Duration(v.get<std::int64_t>())))));
        }
        EXPECT_EQ(steps, expected);
        if (warned.empty()) {
            EXPECT_EQ(messages_at(log::Level::warning), std::vector<std::string>{});
        } else {
            EXPECT_EQ(messages_at(log::Level::warning),
                      std::vector<std::string>{"Observation file " + (dir / file).string() + ": " + warned});
        }
    }
}

// The loading's log (each file's lines, the failures, the first file's
// description under debug) comes in the files' order whatever the number of
// reading threads: the same lines in the same order with one and with four.
TEST_F(ObsReader, LogLinesComeInTheFilesOrderWhateverTheThreads) {
    const fs::path v = dir / "obs" / "ebas" / "v1" / "d";
    for (int day = 1; day <= 16; ++day) {
        const std::string file = fmt::format("ebas_ozone_202001{:02d}.nc", day);
        if (day % 5 == 2) {
            write_text(v / file, "not a NetCDF file");  // fails, with a warning
        } else {
            write_nc(station_file({45, 46}, {10, 11}, {(day - 1) * 24.0, (day - 1) * 24.0 + 1}), v, file);
        }
    }
    auto lines = [&](int workers) {
        logs->clear();
        const ObsDatasets got = load("ebas", "v1", at(2020, 1, 1), at(2020, 1, 31), /*debug=*/true, workers);
        EXPECT_EQ(got.size(), 13u);
        std::vector<std::string> out;
        for (const auto& e : logs->entries()) {
            // Durations differ from one reading to the next.
            if (e.message.find(" seconds") == std::string::npos) out.push_back(e.message);
        }
        return out;
    };
    const std::vector<std::string> alone = lines(1);
    EXPECT_EQ(std::count_if(alone.begin(), alone.end(),
                            [](const std::string& m) { return m.starts_with("Failed to load "); }),
              3);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(lines(4), alone);
    }
}

// A CSV table cut inside its last row, as an interrupted copy leaves it (the
// last value cut short, or fewer fields than the header), is damaged: the
// file gives no dataset and is counted as failed, naming the line; the
// other files are read.
TEST_F(ObsReader, CsvFileCutInsideItsLastRowFails) {
    const fs::path v = dir / "obs" / "castnet" / "v1" / "d";
    const std::string head = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    const std::string whole = head + "A,01/01/2020 00:00:00,45,10,19.695\n";
    write_text(v / "castnet_ozone_20200101.csv", whole);
    write_text(v / "castnet_ozone_20200102.csv", head + "A,01/02/2020 00:00:00,45,10,19.695\nB,01/02/2020 00:00:00,46,11,1");
    write_text(v / "castnet_ozone_20200103.csv", head + "A,01/03/2020 00:00:00,45,10,19.695\nB,01/03/2020 00:00:00,46\n");
    DroppedFiles dropped;
    const ObsDatasets got = load_observations({.obs_base_dir = (dir / "obs").string(),
                                               .start_date = at(2020, 1, 1),
                                               .end_date = at(2020, 1, 31),
                                               .obs_type = "castnet",
                                               .obs_version = "v1",
                                               .max_workers = 2,
                                               .dropped = &dropped});
    EXPECT_EQ(keys_of(got), std::vector<Timestamp>{at(2020, 1, 1)});
    const std::string cut = (v / "castnet_ozone_20200102.csv").string();
    const std::string short_row = (v / "castnet_ozone_20200103.csv").string();
    const std::string cut_why = "the file ends inside line 3 without a line end: its last row may be cut";
    const std::string short_why = "line 3 holds 3 of the header's 5 fields: the file ends inside its last row";
    EXPECT_TRUE(logged(log::Level::warning, "Failed to load " + cut + ": " + cut_why));
    EXPECT_TRUE(logged(log::Level::warning, "Failed to load " + short_row + ": " + short_why));
    EXPECT_EQ(dropped.read, 3u);
    ASSERT_EQ(dropped.files.size(), 2u);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : dropped.files) {
        EXPECT_EQ(f.cause, kDroppedFailed);
        files.emplace_back(f.file, f.detail);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{{cut, cut_why}, {short_row, short_why}}));
}

// A CSV file whose longitude column holds a text (its header line repeated)
// costs only itself: skipped with a warning naming it, the others load.
TEST_F(ObsReader, CsvFileWithoutNumericLongitudesIsSkipped) {
    const fs::path v = dir / "obs" / "airnow" / "v1" / "d";
    const std::string head = "DATEON,LATITUDE,LONGITUDE,OZONE\n";
    write_text(v / "obs_20200101.csv", head + "2020-01-01 00:00:00,45,-10,30\n");
    write_text(v / "obs_20200102.csv", head + "2020-01-02 00:00:00,45,-10,30\n" + head + "2020-01-02 01:00:00,45,-10,31\n");
    write_text(v / "obs_20200103.csv", head + "2020-01-03 00:00:00,46,-11,32\n");
    const ObsDatasets got = load("airnow", "v1");
    EXPECT_EQ(keys_of(got), (std::vector<Timestamp>{at(2020, 1, 1), at(2020, 1, 3)}));
    for (const auto& [k, ds] : got) EXPECT_GE(ds["LONGITUDE"].to_doubles()[0], 0.0);
    EXPECT_TRUE(logged(log::Level::warning, "Failed to load " + (v / "obs_20200102.csv").string() +
                                                ": Longitude 'LONGITUDE' holds no numbers"));
}

// A station file whose unlimited time has one step written ten million
// steps out, written through netCDF-C (HDF5 stores only the chunks written,
// so the file stays small).
void write_far_step(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::lock_guard lock(netcdf_mutex());
    auto ok = [](int status) { ASSERT_EQ(status, NC_NOERR) << nc_strerror(status); };
    int nc = -1, time = -1, station = -1, t = -1, o3 = -1, lat = -1, lon = -1;
    ok(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
    ok(nc_def_dim(nc, "time", NC_UNLIMITED, &time));
    ok(nc_def_dim(nc, "station", 1, &station));
    ok(nc_def_var(nc, "time", NC_DOUBLE, 1, &time, &t));
    ok(nc_put_att_text(nc, t, "units", 20, "hours since 2020-01-01"));
    ok(nc_def_var(nc, "latitude", NC_DOUBLE, 1, &station, &lat));
    ok(nc_def_var(nc, "longitude", NC_DOUBLE, 1, &station, &lon));
    const int dims[] = {station, time};
    ok(nc_def_var(nc, "o3", NC_FLOAT, 2, dims, &o3));
    const double coord = 45, hour = 10'000'000;
    const float value = 30;
    const std::size_t zero = 0, far[] = {0, 10'000'000};
    ok(nc_put_var1_double(nc, lat, &zero, &coord));
    ok(nc_put_var1_double(nc, lon, &zero, &coord));
    ok(nc_put_var1_double(nc, t, &far[1], &hour));
    ok(nc_put_var1_float(nc, o3, far, &value));
    ok(nc_close(nc));
}

// A file whose values would take gigabytes without being stored in it is
// refused with a warning naming it; the other files load. A file whose
// reading runs out of memory costs only itself too.
TEST_F(ObsReader, OneFileTooLargeOrOutOfMemoryCostsOnlyItself) {
    const fs::path v = dir / "obs" / "ebas" / "v1" / "d";
    write_far_step(v / "obs_20200101.nc");
    write_nc(station_file({45}, {10}, {0, 1}), v, "obs_20200102.nc");
    const ObsDatasets got = load("ebas", "v1", at(2020, 1, 1), at(2020, 1, 31), false, 2);
    EXPECT_EQ(keys_of(got), std::vector<Timestamp>{at(2020, 1, 2)});
    const std::string far = (v / "obs_20200101.nc").string();
    EXPECT_TRUE(logged_prefix(log::Level::warning, "Failed to load " + far + ": " + far + ": variable '"));

    logs->clear();
    obs_reader::testing::set_clock([]() -> double { throw std::bad_alloc(); });
    EXPECT_FALSE(read("obs/ebas/v1/d/obs_20200102.nc", "ebas"));
    EXPECT_TRUE(logged(log::Level::warning, "Failed to load " + (v / "obs_20200102.nc").string() + ": out of memory"));
}

std::atomic<int> g_clock_calls{0};
double g_clock_duration = 0;
double fake_clock() { return g_clock_calls++ % 2 == 0 ? 1000.0 : 1000.0 + g_clock_duration; }

TEST_F(ObsReader, SlowFileWarning) {
    write_nc(station_file({45}, {10}, {0, 1}), dir, "slow.nc");
    obs_reader::testing::set_clock(&fake_clock);
    for (const auto& [seconds, line] : std::vector<std::pair<double, std::string>>{
             {5.0, ""}, {5.04, "Loading slow.nc took 5.0 seconds!"}, {61.0, "Loading slow.nc took 61.0 seconds!"}}) {
        SCOPED_TRACE(seconds);
        logs->clear();
        g_clock_calls = 0;
        g_clock_duration = seconds;
        EXPECT_TRUE(read("slow.nc", "ebas"));
        if (line.empty()) {
            EXPECT_EQ(count_at_least(log::Level::warning), 0u);
        } else {
            EXPECT_TRUE(logged(log::Level::warning, line));
        }
    }
}

// ---------------------------------------------------------------------------
// Datasets handed over one at a time

// A file of stations `ids` with two hourly steps on the day `day` days
// after 2020-01-01, the first latitude `lat` (each next one a degree
// north) and every other longitude west of 0; its values are 10 * tag +
// the station's position.
void write_tagged(const fs::path& path, const std::vector<std::string>& ids, int day, int tag, double lat = 40) {
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (std::size_t s = 0; s < ids.size(); ++s) {
        lats.push_back(lat + static_cast<double>(s));
        lons.push_back(s % 2 == 0 ? -10.0 - static_cast<double>(s) : 10.0 + static_cast<double>(s));
        values.insert(values.end(), 2, static_cast<float>(10 * tag + static_cast<int>(s)));
    }
    Dataset ds = zem_test::station_time_dataset(ids, lats, lons, {day * 24.0, day * 24.0 + 1}, "o3", values);
    ds["time"].attrs["units"] = "hours since 2020-01-01";
    write_nc(ds, path.parent_path(), path.filename().string());
}

using DroppedList = std::vector<std::tuple<std::string, std::string, std::string>>;

// Of a DroppedFiles: the files read, and each file dropped (relative to
// `base`) with its cause and detail, in their order.
std::pair<std::size_t, DroppedList> dropped_list(const DroppedFiles& d, const fs::path& base) {
    DroppedList out;
    for (const auto& f : d.files) out.emplace_back(fs::relative(f.file, base).string(), f.cause, f.detail);
    return {d.read, out};
}

// Whatever the layout of an archive and the number of reading threads,
// handing the datasets over one at a time gives what the map gives: the
// same keys in the same order (date, then path), the same datasets, their
// longitudes in 0..360, the same files dropped and the same log lines, each
// dataset on the calling thread; the map returned is then empty.
TEST_F(ObsReader, DatasetsHandedOverOneAtATimeAreTheMapsInItsOrder) {
    const std::vector<std::string> three{"S0", "S1", "S2"};
    struct Case {
        std::string name;
        std::string type;
        Timestamp start, end;
        std::optional<RegionBounds> region;
        std::function<void(const fs::path& version)> write;
        std::vector<std::string> keys;  // relative to the version folder, in key order
        DroppedList dropped;            // relative to the version folder ({v} in a detail), in path order
        std::size_t read;               // files read
    };
    const std::string failed = kDroppedFailed;
    const std::vector<Case> cases = {
        {"day files of several stations", "ebas", at(2020, 1, 1), at(2020, 1, 31), std::nullopt,
         [&](const fs::path& v) {
             for (int d = 4; d >= 1; --d) write_tagged(v / "d" / fmt::format("obs_2020010{}.nc", d), three, d - 1, d);
         },
         {"d/obs_20200101.nc", "d/obs_20200102.nc", "d/obs_20200103.nc", "d/obs_20200104.nc"}, {}, 4},
        {"one file per station and day", "ebas", at(2020, 1, 1), at(2020, 1, 31), std::nullopt,
         [&](const fs::path& v) {
             for (const std::string station : {"S1", "S2", "S3"}) {
                 for (int d = 1; d <= 3; ++d) {
                     write_tagged(v / station / fmt::format("obs_{}_2020010{}.nc", station, d), {station}, d - 1,
                                  10 * d + (station[1] - '0'));
                 }
             }
         },
         {"S1/obs_S1_20200101.nc", "S2/obs_S2_20200101.nc", "S3/obs_S3_20200101.nc", "S1/obs_S1_20200102.nc",
          "S2/obs_S2_20200102.nc", "S3/obs_S3_20200102.nc", "S1/obs_S1_20200103.nc", "S2/obs_S2_20200103.nc",
          "S3/obs_S3_20200103.nc"},
         {}, 9},
        // Undated names take the period's start, beside a file dated then.
        {"undated names", "ebas", at(2020, 1, 1), at(2020, 1, 31), std::nullopt,
         [&](const fs::path& v) {
             write_tagged(v / "c" / "obs_20200102.nc", three, 1, 1);
             write_tagged(v / "c" / "obs_20200101.nc", three, 0, 2);
             write_tagged(v / "b" / "stations.nc", three, 3, 3);
             write_text(v / "a" / "more_stations.csv", kTimeCsv);
         },
         {"a/more_stations.csv", "b/stations.nc", "c/obs_20200101.nc", "c/obs_20200102.nc"}, {}, 4},
        {"two year folders", "ebas", at(2019, 12, 30), at(2020, 1, 1), std::nullopt,
         [&](const fs::path& v) {
             write_tagged(v / "2019" / "obs_20191229.nc", three, -3, 1);
             write_tagged(v / "2019" / "obs_20191230.nc", three, -2, 2);
             write_tagged(v / "2019" / "obs_20191231.nc", three, -1, 3);
             write_tagged(v / "2020" / "obs_20200101.nc", three, 0, 4);
             write_tagged(v / "2020" / "obs_20200102.nc", three, 1, 5);
         },
         {"2019/obs_20191230.nc", "2019/obs_20191231.nc", "2020/obs_20200101.nc"}, {}, 3},
        // Cells without a number draw their file's warning.
        {"a CSV network file", "castnet", at(2020, 1, 1), at(2020, 1, 31), std::nullopt,
         [&](const fs::path& v) {
             const std::string head = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
             write_text(v / "d" / "castnet_ozone_20200102.csv",
                        head + "A,01/02/2020 00:00:00,45,-10,<0.5\nB,01/02/2020 00:00:00,46,12,30\n");
             write_text(v / "d" / "castnet_ozone_20200101.csv",
                        head + "A,01/01/2020 00:00:00,45,-10,31\nB,01/01/2020 00:00:00,46,12,n/a\n");
         },
         {"d/castnet_ozone_20200101.csv", "d/castnet_ozone_20200102.csv"}, {}, 2},
        {"a file that fails to read", "ebas", at(2020, 1, 1), at(2020, 1, 31), std::nullopt,
         [&](const fs::path& v) {
             write_tagged(v / "d" / "obs_20200101.nc", three, 0, 1);
             write_text(v / "d" / "obs_20200102.nc", "not a NetCDF file");
             write_tagged(v / "d" / "obs_20200103.nc", three, 2, 3);
         },
         {"d/obs_20200101.nc", "d/obs_20200103.nc"},
         {{"d/obs_20200102.nc", failed, "{v}/d/obs_20200102.nc: NetCDF: Unknown file format (open)"}}, 3},
        {"a file dropped by the region", "ebas", at(2020, 1, 1), at(2020, 1, 31), RegionBounds{30, 70, -25, 45},
         [&](const fs::path& v) {
             write_tagged(v / "d" / "obs_20200101.nc", three, 0, 1);
             write_tagged(v / "d" / "obs_20200102.nc", three, 1, 2, /*lat=*/10);
             write_tagged(v / "d" / "obs_20200103.nc", three, 2, 3);
         },
         {"d/obs_20200101.nc", "d/obs_20200103.nc"},
         {{"d/obs_20200102.nc", kDroppedNoStationInRegion, ""}}, 3},
        // Its header line repeated makes the longitude column texts.
        {"a file whose longitudes are texts", "airnow", at(2020, 1, 1), at(2020, 1, 31), std::nullopt,
         [&](const fs::path& v) {
             const std::string head = "DATEON,LATITUDE,LONGITUDE,OZONE\n";
             write_text(v / "d" / "obs_20200101.csv", head + "2020-01-01 00:00:00,45,-10,30\n");
             write_text(v / "d" / "obs_20200102.csv",
                        head + "2020-01-02 00:00:00,45,-10,30\n" + head + "2020-01-02 01:00:00,45,-10,31\n");
             write_text(v / "d" / "obs_20200103.csv", head + "2020-01-03 00:00:00,46,-11,32\n");
         },
         {"d/obs_20200101.csv", "d/obs_20200103.csv"},
         {{"d/obs_20200102.csv", failed, "Longitude 'LONGITUDE' holds no numbers"}}, 3},
    };
    const auto caller = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "obs");
        const fs::path v = dir / "obs" / c.type / "v1";
        c.write(v);
        for (const int workers : {1, 4}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            load_observations_args args{.obs_base_dir = (dir / "obs").string(),
                                        .start_date = c.start,
                                        .end_date = c.end,
                                        .obs_type = c.type,
                                        .obs_version = "v1",
                                        .region_bounds = c.region,
                                        .max_workers = workers};
            const auto lines = [&] {
                std::vector<std::string> out;
                for (const auto& e : logs->entries()) {
                    // Durations differ from one reading to the next.
                    if (e.message.find(" seconds") == std::string::npos) out.push_back(e.message);
                }
                return out;
            };
            const auto relative = [&](const ObsKey& key) {
                return fs::relative(std::get<ObsFileKey>(key).second, v).string();
            };

            logs->clear();
            DroppedFiles map_dropped;
            args.dropped = &map_dropped;
            const ObsDatasets map = load_observations(args);
            const std::vector<std::string> map_lines = lines();
            std::vector<std::string> map_keys;
            for (const auto& [key, ds] : map) map_keys.push_back(relative(key));
            EXPECT_EQ(map_keys, c.keys);

            logs->clear();
            DroppedFiles handed_dropped;
            args.dropped = &handed_dropped;
            std::vector<std::pair<ObsKey, Dataset>> handed;
            args.on_dataset = [&](const ObsKey& key, Dataset&& ds) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                handed.emplace_back(key, std::move(ds));
            };
            EXPECT_TRUE(load_observations(args).empty());
            EXPECT_EQ(lines(), map_lines);
            ASSERT_EQ(handed.size(), map.size());
            auto in_map = map.begin();
            for (const auto& [key, ds] : handed) {
                EXPECT_EQ(key, in_map->first);
                SCOPED_TRACE(relative(key));
                zem_test::expect_same(ds, in_map->second);
                for (const std::string lon : {"longitude", "LONGITUDE"}) {
                    if (!ds.contains(lon)) continue;
                    for (const double x : ds[lon].to_doubles()) EXPECT_TRUE(x >= 0 && x < 360) << x;
                }
                ++in_map;
            }
            EXPECT_EQ(dropped_list(handed_dropped, v), dropped_list(map_dropped, v));
            DroppedList want = c.dropped;
            for (auto& [file, cause, detail] : want) {
                if (const auto at_v = detail.find("{v}"); at_v != std::string::npos) detail.replace(at_v, 3, v.string());
            }
            EXPECT_EQ(dropped_list(map_dropped, v), std::make_pair(c.read, want));
        }
    }
}

// An error of the consumer stops the reading: it reaches the caller, no
// later dataset is handed over (nor a later file's lines logged), and the
// files dropped are left as they were.
TEST_F(ObsReader, AConsumersErrorStopsTheHandingOver) {
    const fs::path v = dir / "obs" / "ebas" / "v1" / "d";
    for (int d = 1; d <= 12; ++d) {
        const fs::path path = v / fmt::format("obs_202001{:02d}.nc", d);
        if (d == 9) {
            write_text(path, "not a NetCDF file");
        } else {
            write_tagged(path, {"S0", "S1"}, d - 1, d);
        }
    }
    for (const int workers : {1, 4}) {
        for (const std::size_t k : {1, 3}) {
            SCOPED_TRACE(fmt::format("{} workers, an error at dataset {}", workers, k));
            logs->clear();
            DroppedFiles dropped;
            dropped.read = 99;
            std::vector<Timestamp> handed;
            try {
                load_observations({.obs_base_dir = (dir / "obs").string(),
                                   .start_date = at(2020, 1, 1),
                                   .end_date = at(2020, 1, 31),
                                   .obs_type = "ebas",
                                   .obs_version = "v1",
                                   .max_workers = workers,
                                   .dropped = &dropped,
                                   .on_dataset = [&](const ObsKey& key, Dataset&&) {
                                       handed.push_back(std::get<ObsFileKey>(key).first);
                                       if (handed.size() == k) throw RuntimeError("the join failed");
                                   }});
                ADD_FAILURE() << "no error";
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "the join failed");
            }
            std::vector<Timestamp> want;
            for (std::size_t d = 1; d <= k; ++d) want.push_back(at(2020, 1, static_cast<int>(d)));
            EXPECT_EQ(handed, want);
            EXPECT_FALSE(logged_prefix(log::Level::warning, "Failed to load "));
            EXPECT_EQ(dropped.read, 99u);
            EXPECT_TRUE(dropped.files.empty());
        }
    }
}

// Reads begun, counted through the clock that times each read: a file
// read whole asks it twice on its thread, when it begins and when it ends.
std::atomic<std::size_t> g_reads_begun{0};
double counting_clock() {
    thread_local bool reading = false;
    reading = !reading;
    if (reading) ++g_reads_begun;
    return 0.0;
}

// However many files, no more than 2 * max_workers of them are read ahead
// of the one handed over (one worker: none), so that the datasets held
// follow the workers, not the files.
TEST_F(ObsReader, FilesAreReadAFewAheadOfTheOneHandedOver) {
    const fs::path v = dir / "obs" / "ebas" / "v1";
    std::size_t count = 0;
    for (int station = 0; station < 50; ++station) {
        for (int d = 1; d <= 4; ++d, ++count) {
            write_text(v / fmt::format("s{:02d}", station) / fmt::format("obs_s{:02d}_2020010{}.csv", station, d),
                       kTimeCsv);
        }
    }
    obs_reader::testing::set_clock(&counting_clock);
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const std::size_t ahead = workers == 1 ? 0 : 2 * static_cast<std::size_t>(workers) - 1;
        g_reads_begun = 0;
        std::size_t handed = 0;
        std::size_t most_ahead = 0;
        const ObsDatasets got = load_observations(
            {.obs_base_dir = (dir / "obs").string(),
             .start_date = at(2020, 1, 1),
             .end_date = at(2020, 1, 31),
             .obs_type = "ebas",
             .obs_version = "v1",
             .max_workers = workers,
             .on_dataset = [&](const ObsKey&, Dataset&&) {
                 ++handed;
                 const std::size_t begun = g_reads_begun;
                 EXPECT_LE(begun, handed + ahead) << "at dataset " << handed;
                 most_ahead = std::max(most_ahead, begun - handed);
             }});
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(handed, count);
        EXPECT_EQ(g_reads_begun.load(), count);
        EXPECT_LE(most_ahead, ahead);
    }
}

}  // namespace

// A header or a cell quoted in a message is bounded whatever its length
// (the first 200 characters and the length, a list of names as many as fit
// and their count): a file of one long line without a line end, or of very
// many columns, gives a warning of a few hundred characters, not one as long
// as the file.
TEST_F(ObsReader, CsvMessagesQuoteHeadersAndCellsBounded) {
    write_text(dir / "one.csv", std::string(1 << 20, 'x'));
    EXPECT_FALSE(read("one.csv", "castnet"));
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Failed to load " + (dir / "one.csv").string() +
                                       ": no time column 'DATEON' (the header holds '" + std::string(200, 'x') +
                                       "...' (1,048,576 characters))"});
    logs->clear();
    std::string many = "c0";
    for (int i = 1; i < 5000; ++i) many += ",c" + std::to_string(i);
    write_text(dir / "many.csv", many + "\n");
    EXPECT_FALSE(read("many.csv", "castnet"));
    const std::vector<std::string> warnings = messages_at(log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string head = "Failed to load " + (dir / "many.csv").string() +
                             ": no time column 'DATEON' (the header holds 'c0', 'c1', 'c2', ";
    EXPECT_EQ(warnings[0].rfind(head, 0), 0u) << warnings[0].substr(0, 300);
    EXPECT_TRUE(warnings[0].ends_with("', ... (5,000 columns))")) << warnings[0].substr(0, 300);
    EXPECT_LT(warnings[0].size(), head.size() + 500);
    // A header of more columns than an observation file holds (here 100,000,
    // the time column among them) is refused before its names are read,
    // its beginning quoted.
    logs->clear();
    write_text(dir / "wide.csv", "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE" + many.substr(2) + many.substr(2) +
                                     std::string(90000, ',') + "\nA,01/02/2020 00:00:00,45,10,3\n");
    EXPECT_FALSE(read("wide.csv", "castnet"));
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Failed to load " + (dir / "wide.csv").string() +
                                       ": the header holds more than 10,000 columns, more than a table of this kind "
                                       "holds (it begins 'SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE,c1,c2,c3,c4,c5,"
                                       "c6,c7...'): the file is not read"});
    // A cell of a megabyte, in the not-finite warning.
    logs->clear();
    write_text(dir / "cell.csv", "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\nA,01/02/2020 00:00:00,45,10," +
                                     std::string(1 << 20, 'y') + "\nA,01/02/2020 01:00:00,45,10,3\n");
    EXPECT_TRUE(read("cell.csv", "castnet"));
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Observation file " + (dir / "cell.csv").string() +
                                       ": values that are not finite numbers are read as missing: 1 cell of column "
                                       "'OZONE' (first on line 2: '" +
                                       std::string(40, 'y') + "...' (1,048,576 characters))"});
}

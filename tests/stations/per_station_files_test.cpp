// Observation files that each hold one station, read by the observation
// loader and handed to the station series extraction as the run hands them:
// a station is taken from the files that hold its id, never from a
// neighbour's file that lies within the matching radius; a station whose id
// no file writes is found at its own place alone, never at a neighbour's.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../log_checks.hpp"
#include "../test_helpers.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/stations/stations.hpp"

namespace zem::stations {
namespace {

namespace fs = std::filesystem;

struct Station {
    std::string id;
    double lat, lon;
    double base;  // its value at the first hour
};

// AT0002 lies 0.3 degrees north of AT0001, inside the default radius of 0.5.
const Station kA{"AT0001", 47.0, 15.0, 10};
const Station kB{"AT0002", 47.3, 15.0, 20};
// No file writes XX0009: it lies 0.3 degrees south of AT0001 and 0.6 from
// AT0002, at the place of neither.
const Station kNoFile{"XX0009", 46.7, 15.0, 0};

// A station's value at an hour of the period (0, 6, .. 42 since
// 2024-03-01): its base plus one each 6 hours.
double measured(const Station& s, int hour) { return s.base + hour / 6; }

std::vector<int> hours(int first, int last) {
    std::vector<int> out;
    for (int h = first; h <= last; h += 6) out.push_back(h);
    return out;
}

struct ObsFile {
    std::string name;  // without the extension
    Station station;
    std::vector<int> hours;
};

// One station of the NetCDF network ("ebas"), along "station".
void write_ebas(const fs::path& dir, const ObsFile& f) {
    Dataset ds;
    std::vector<double> t(f.hours.begin(), f.hours.end());
    ds.set_coord("time", Variable("time", t, Value{{"units", "hours since 2024-03-01 00:00:00"}}));
    std::vector<float> values;
    for (int h : f.hours) values.push_back(static_cast<float>(measured(f.station, h)));
    ds.set_data_var("site_id", Variable("station", std::vector<OptString>{f.station.id}));
    ds.set_data_var("latitude", Variable("station", std::vector<double>{f.station.lat}, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", std::vector<double>{f.station.lon}, Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone", Variable({"station", "time"}, {1, f.hours.size()}, values, Value{{"units", "ug/m3"}}));
    ds.set_coords({"latitude", "longitude"});
    write_netcdf(ds, (dir / (f.name + ".nc")).string());
}

// The same station as a table of the CSV network ("castnet").
void write_castnet(const fs::path& dir, const ObsFile& f) {
    std::ofstream out(dir / (f.name + ".csv"));
    out << "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    for (int h : f.hours) {
        out << fmt::format("{},03/{:02d}/2024 {:02d}:00:00,{},{},{}\n", f.station.id, 1 + h / 24, h % 24,
                           f.station.lat, f.station.lon, measured(f.station, h));
    }
}

struct Layout {
    std::string name;
    std::vector<ObsFile> files;  // names without the network's prefix
};

class PerStationFilesTest : public zem_test::LogCheckedTest {};

// Each station's series, worked out by hand. AT0001's files lack the last
// hour (42, a gap of the station): AT0001 is 10 .. 16 at 00, 06, .. 36 and
// AT0002 20 .. 27 at 00, 06, .. 42, each from its own files alone (the gap
// stays a gap); XX0009, whose id no file writes and at whose place no file
// has a station, has no value (AT0001's are AT0001's). On the uniform grid (the data's step of 6 hours over
// the two days) every station has the 8 points 00 .. 42, the gap missing.
TEST_F(PerStationFilesTest, EachStationIsTakenFromTheFilesThatHoldItsId) {
    const std::vector<Layout> layouts = {
        {"one file per station",
         {{"ozone_AT0001_20240301-20240302", kA, hours(0, 36)}, {"ozone_AT0002_20240301-20240302", kB, hours(0, 42)}}},
        // The files in the order the loader keeps: AT0001's of each day first.
        {"one file per station and day",
         {{"ozone_AT0001_20240301", kA, hours(0, 18)},
          {"ozone_AT0001_20240302", kA, hours(24, 36)},
          {"ozone_AT0002_20240301", kB, hours(0, 18)},
          {"ozone_AT0002_20240302", kB, hours(24, 42)}}},
    };
    struct Want {
        std::vector<std::string> times;
        std::vector<double> values;
        double mean;
    };
    const auto want_of = [](const Station& from, int last_hour, bool grid) {
        Want w;
        for (int h : hours(0, 42)) {
            if (h > last_hour && !grid) break;
            w.times.push_back(format_timestamp(*parse_timestamp("2024-03-01") + std::chrono::hours(h)));
            w.values.push_back(h > last_hour ? std::nan("") : measured(from, h));
        }
        w.mean = from.base + (last_hour / 6) / 2.0;
        return w;
    };
    const fs::path root = zem_test::scratch_dir("per_station_files");
    zem_test::write_station_file(root / "stations.csv", std::vector{kA, kB, kNoFile});
    std::size_t k = 0;
    for (const auto& layout : layouts) {
        for (const std::string network : {"ebas", "castnet"}) {
            SCOPED_TRACE(layout.name + ", " + network);
            const fs::path base = root / std::to_string(k++);
            const fs::path dir = base / network / "latest" / "2024";
            fs::create_directories(dir);
            for (const auto& f : layout.files) {
                const ObsFile named{network + "_" + f.name, f.station, f.hours};
                if (network == "ebas") write_ebas(dir, named);
                else write_castnet(dir, named);
            }
            const obs_reader::ObsDatasets loaded = obs_reader::load_observations(
                {.obs_base_dir = base.string(), .start_date = *parse_timestamp("2024-03-01"),
                 .end_date = *parse_timestamp("2024-03-02"), .obs_type = network, .obs_version = "latest",
                 .max_workers = 1});
            ASSERT_EQ(loaded.size(), layout.files.size());
            DatasetList datasets;
            for (const auto& [key, ds] : loaded) datasets.push_back(&ds);
            for (const bool grid : {false, true}) {
                SCOPED_TRACE(grid ? "uniform grid" : "data times");
                logs->clear();
                Value config{{"var_spec", "O3|go3|O3|ppb"},
                             {"station_file", (root / "stations.csv").string()},
                             {"use_uniform_time_grid", grid}};
                const auto [series, means] =
                    read_station_data({.config = config, .datasets = datasets, .start_date = "2024-03-01",
                                       .end_date = "2024-03-02", .region_bounds = {30, 70, -10, 40},
                                       .data_type = network, .variable = "O3"});
                ASSERT_EQ(series.size(), 3u);
                for (std::size_t i = 0; i < 3; ++i) {
                    const Station& own = i == 0 ? kA : i == 1 ? kB : kNoFile;
                    SCOPED_TRACE(own.id);
                    Want want = i == 1 ? want_of(kB, 42, grid) : want_of(kA, 36, grid);
                    if (i == 2) {
                        want = want_of(kA, grid ? -1 : -6, grid);
                        want.mean = std::nan("");
                    }
                    EXPECT_EQ(series[i].station.site_id, own.id);
                    std::vector<std::string> times;
                    for (const auto& t : std::get<Times>(series[i].time)) times.push_back(t ? format_timestamp(*t) : "NaT");
                    EXPECT_EQ(times, want.times);
                    // Compared as text: a missing value is "nan" on both sides.
                    EXPECT_EQ(py_repr(std::get<std::vector<double>>(*series[i].find("O3"))), py_repr(want.values));
                    EXPECT_EQ(py_repr(std::get<Value>(*means[i].find("O3")).get<double>()), py_repr(want.mean));
                }
                // No station time is given by two files.
                EXPECT_FALSE(logged_prefix(log::Level::warning, "Observation files give ")) << py_repr(
                    messages_at_least(log::Level::warning));
            }
        }
    }
}

// A network's table of two stations whose hourly values take different
// places in the hour: AT0001 at half past (10 + the hour), AT0002 on the
// hour (20 + the hour), 1 March 2024. Each station's step is its own, an
// hour, however the rows are ordered: on the uniform grid both have the 24
// hourly points of the day, AT0001's value of hh:30 at hh:00. Rows in time
// order (AT0002 00:00, AT0001 00:30, AT0002 01:00, ...) once laid a grid of
// 30 minutes from the spacings between rows of the two stations: 48
// points, AT0001's values at hh:30 and AT0002's on the hour, each series
// half empty.
TEST_F(PerStationFilesTest, ANetworksStepIsEachStationsOwnWhateverTheOrderOfItsRows) {
    const fs::path root = zem_test::scratch_dir("network_rows_step");
    zem_test::write_station_file(root / "stations.csv", std::vector{kA, kB});
    std::size_t k = 0;
    for (const bool in_time_order : {false, true}) {
        SCOPED_TRACE(in_time_order ? "rows in time order" : "rows by station");
        const fs::path base = root / std::to_string(k++);
        const fs::path dir = base / "castnet" / "latest" / "2024";
        fs::create_directories(dir);
        {
            std::ofstream out(dir / "castnet_both.csv");
            out << "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
            const auto row = [&](const Station& s, int h) {
                out << fmt::format("{},03/01/2024 {:02d}:{:02d}:00,{},{},{}\n", s.id, h, &s == &kA ? 30 : 0, s.lat,
                                   s.lon, s.base + h);
            };
            for (int h = 0; h < 24; ++h) {
                if (in_time_order) {
                    row(kB, h);
                    row(kA, h);
                } else {
                    row(kA, h);
                }
            }
            if (!in_time_order) {
                for (int h = 0; h < 24; ++h) row(kB, h);
            }
        }
        const obs_reader::ObsDatasets loaded = obs_reader::load_observations(
            {.obs_base_dir = base.string(), .start_date = *parse_timestamp("2024-03-01"),
             .end_date = *parse_timestamp("2024-03-01"), .obs_type = "castnet", .obs_version = "latest",
             .max_workers = 1});
        ASSERT_EQ(loaded.size(), 1u);
        DatasetList datasets;
        for (const auto& [key, ds] : loaded) datasets.push_back(&ds);
        logs->clear();
        Value config{{"var_spec", "O3|go3|O3|ppb"},
                     {"station_file", (root / "stations.csv").string()},
                     {"use_uniform_time_grid", true}};
        const auto [series, means] =
            read_station_data({.config = config, .datasets = datasets, .start_date = "2024-03-01",
                               .end_date = "2024-03-01", .region_bounds = {30, 70, -10, 40}, .data_type = "castnet",
                               .variable = "O3"});
        ASSERT_EQ(series.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const Station& own = i == 0 ? kA : kB;
            SCOPED_TRACE(own.id);
            EXPECT_EQ(series[i].station.site_id, own.id);
            std::vector<std::string> times, want_times;
            std::vector<double> want_values;
            for (int h = 0; h < 24; ++h) {
                want_times.push_back(format_timestamp(*parse_timestamp("2024-03-01") + std::chrono::hours(h)));
                want_values.push_back(own.base + h);
            }
            for (const auto& t : std::get<Times>(series[i].time)) times.push_back(t ? format_timestamp(*t) : "NaT");
            EXPECT_EQ(times, want_times);
            EXPECT_EQ(py_repr(std::get<std::vector<double>>(*series[i].find("O3"))), py_repr(want_values));
        }
    }
}

}  // namespace
}  // namespace zem::stations

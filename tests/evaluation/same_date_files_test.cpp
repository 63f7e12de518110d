// Files whose names give the same date, or none, or one that the loaders do
// not read as a date: one file per station, a network split by region, the
// 00 and 12 UTC files of a day, model files chosen among others. Each layout
// is run as a whole evaluation and its station series are checked against
// the values worked out from the files by hand; the runs with one and eight
// reading threads, each made twice, write the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

struct Station {
    std::string id;
    double lat, lon;
    double base;  // the value of its first hour
};

const std::vector<Station> kStations = {
    {"AT0001", 47, 15, 10}, {"DE0002", 52, 10, 20}, {"FR0003", 45, 3, 30}};

// The value a station measured at an hour of the period (0 .. 47, every
// 6 hours): its base, 100 more on the second day, one more each 6 hours.
double measured(const Station& s, int hour) { return s.base + 100 * (hour / 24) + (hour % 24) / 6; }

// The hours of a day, 6 hours apart, from `first` to `last`.
std::vector<int> hours(int first, int last) {
    std::vector<int> out;
    for (int h = first; h <= last; h += 6) out.push_back(h);
    return out;
}

// One observation file of the NetCDF network ("ebas"): the stations, at
// the hours given (hours since 2024-03-01), values by `value`.
struct ObsFile {
    std::string name;
    std::vector<Station> stations;
    std::vector<int> hours;
    double offset = 0;  // added to every value (a file that gives other values)
};

void write_ebas(const fs::path& dir, const ObsFile& f) {
    Dataset ds;
    std::vector<double> t(f.hours.begin(), f.hours.end());
    ds.set_coord("time", Variable("time", t, Value{{"units", "hours since 2024-03-01 00:00:00"}}));
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (const auto& s : f.stations) {
        ids.emplace_back(s.id);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (int h : f.hours) values.push_back(static_cast<float>(measured(s, h) + f.offset));
    }
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone", Variable({"station", "time"}, {f.stations.size(), f.hours.size()}, values,
                                      Value{{"units", "ug/m3"}}));
    ds.set_coords({"latitude", "longitude"});
    fs::create_directories(dir);
    zem::write_netcdf(ds, (dir / f.name).string());
}

// The same as a CSV table of the CSV network ("castnet").
void write_castnet(const fs::path& dir, const ObsFile& f) {
    fs::create_directories(dir);
    std::ofstream out(dir / f.name);
    out << "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    for (const auto& s : f.stations) {
        for (int h : f.hours) {
            out << fmt::format("{},03/{:02d}/2024 {:02d}:00:00,{},{},{}\n", s.id, 1 + h / 24, h % 24, s.lat, s.lon,
                               measured(s, h) + f.offset);
        }
    }
}

// One model file of exp1: go3 on a 5-degree grid over the stations, the
// same everywhere, `value(hour)` at each hour given (hours since
// 2024-03-01).
struct ModelFile {
    std::string name;
    std::vector<int> hours;
    double scale = 1;  // the values are scale * (1 + hour / 6) * 1e-9
};

double model_value(const ModelFile& f, int hour) { return f.scale * (1 + hour / 6) * 1e-9; }

void write_model(const fs::path& dir, const ModelFile& f) {
    Dataset ds;
    std::vector<double> t(f.hours.begin(), f.hours.end()), lat = {40, 45, 50, 55}, lon = {0, 5, 10, 15, 20};
    ds.set_coord("time", Variable("time", t, Value{{"units", "hours since 2024-03-01 00:00:00"}}));
    ds.set_coord("lat", Variable("lat", lat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", lon, Value{{"units", "degrees_east"}}));
    std::vector<float> values;
    for (int h : f.hours) values.insert(values.end(), lat.size() * lon.size(), static_cast<float>(model_value(f, h)));
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {t.size(), lat.size(), lon.size()}, values,
                                    Value{{"units", "kg kg**-1"}}));
    fs::create_directories(dir);
    zem::write_netcdf(ds, (dir / f.name).string());
}

// One row of a station series table.
struct Row {
    std::string time;
    std::string site;
    double value;
    long n_valid;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.time << " " << r.site << " " << r.value << " (" << r.n_valid << ")";
}

using zem_test::columns_of;

// The rows of a station series file (its value column `column`).
std::vector<Row> rows_of(const fs::path& file, const std::string& column) {
    auto c = columns_of(file);
    std::vector<Row> out;
    for (std::size_t i = 0; i < c["time"].size(); ++i) {
        out.push_back({c["time"][i], c["site_id"][i], std::stod(c[column][i]), std::stol(c["n_valid"][i])});
    }
    return out;
}

// The daily means of the stations over the two days, by hand: each day's
// four values are base + 100 * day + 0, 1, 2, 3, so their mean is
// base + 100 * day + 1.5.
std::vector<Row> daily_obs_means() {
    std::vector<Row> out;
    for (const auto& s : kStations) {
        out.push_back({"2024-03-01 00:00:00", s.id, s.base + 1.5, 4});
        out.push_back({"2024-03-02 00:00:00", s.id, s.base + 101.5, 4});
    }
    return out;
}

std::vector<Row> with_offset(std::vector<Row> rows, const std::string& site, double offset) {
    for (auto& r : rows) {
        if (r.site == site) r.value += offset;
    }
    return rows;
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].time, want[i].time) << i;
        EXPECT_EQ(got[i].site, want[i].site) << i;
        EXPECT_NEAR(got[i].value, want[i].value, std::abs(want[i].value) * 1e-6) << got[i];
        EXPECT_EQ(got[i].n_valid, want[i].n_valid) << got[i];
    }
}

struct Layout {
    std::string name;
    std::string obs_type;  // "ebas" (NetCDF) or "castnet" (CSV)
    std::vector<ObsFile> obs;
    std::vector<ModelFile> model;
    std::size_t obs_datasets;    // "Loaded N observation dataset(s)"
    std::size_t model_datasets;  // "Loaded N model dataset(s) of experiment exp1"
    std::vector<Row> obs_series = daily_obs_means();
    std::vector<Row> model_series = {};  // empty: not checked
    std::vector<std::string> lines = {};  // log lines (without their time) that the run writes
};

const std::vector<Station>& all() { return kStations; }
std::vector<Station> only(std::initializer_list<int> k) {
    std::vector<Station> out;
    for (int i : k) out.push_back(kStations[i]);
    return out;
}

const ModelFile kModelFile{"exp1_20240301-20240302_go3.nc", hours(0, 42)};

// The model's daily means of a file of scale 1 over both days: day 1 holds
// (1 + 2 + 3 + 4) e-9, day 2 (5 + 6 + 7 + 8) e-9.
std::vector<Row> daily_model_means(double scale) {
    std::vector<Row> out;
    for (const auto& s : kStations) {
        out.push_back({"2024-03-01 00:00:00", s.id, scale * 2.5e-9, 4});
        out.push_back({"2024-03-02 00:00:00", s.id, scale * 6.5e-9, 4});
    }
    return out;
}

std::vector<Layout> layouts(const fs::path& dir) {
    const std::string ebas = (dir / "obs/ebas/latest/2024").string();
    return {
        {.name = "one NetCDF file per station, of one date",
         .obs_type = "ebas",
         .obs = {{"ebas_ozone_AT0001_20240301-20240302.nc", only({0}), hours(0, 42)},
                 {"ebas_ozone_DE0002_20240301-20240302.nc", only({1}), hours(0, 42)},
                 {"ebas_ozone_FR0003_20240301-20240302.nc", only({2}), hours(0, 42)}},
         .model = {kModelFile},
         .obs_datasets = 3,
         .model_datasets = 1},
        {.name = "one CSV file per station and day",
         .obs_type = "castnet",
         .obs = {{"castnet_ozone_AT0001_20240301.csv", only({0}), hours(0, 18)},
                 {"castnet_ozone_AT0001_20240302.csv", only({0}), hours(24, 42)},
                 {"castnet_ozone_DE0002_20240301.csv", only({1}), hours(0, 18)},
                 {"castnet_ozone_DE0002_20240302.csv", only({1}), hours(24, 42)},
                 {"castnet_ozone_FR0003_20240301.csv", only({2}), hours(0, 18)},
                 {"castnet_ozone_FR0003_20240302.csv", only({2}), hours(24, 42)}},
         .model = {kModelFile},
         .obs_datasets = 6,
         .model_datasets = 1},
        // DE0002 lies in both files, with values 0.5 higher in the west's:
        // the east's file comes first (by path) and gives its 8 values;
        // FR0003 has the west's alone.
        {.name = "east and west files of the same days",
         .obs_type = "ebas",
         .obs = {{"ebas_ozone_east_20240301-20240302.nc", only({0, 1}), hours(0, 42)},
                 {"ebas_ozone_west_20240301-20240302.nc", only({1, 2}), hours(0, 42), 0.5}},
         .model = {kModelFile},
         .obs_datasets = 2,
         .model_datasets = 1,
         .obs_series = with_offset(daily_obs_means(), "FR0003", 0.5),
         .lines = {fmt::format(
             "WARNING: Observation files give a value at 8 station times where an earlier file gives one (first: "
             "station DE0002 at 2024-03-01 00:00:00): {0}/ebas_ozone_east_20240301-20240302.nc and "
             "{0}/ebas_ozone_west_20240301-20240302.nc: 8; each of them keeps the value of the earlier file (the "
             "files in the order of the dates in their names, then of their paths), and a time that a file leaves "
             "missing takes the value of the next file that gives one",
             ebas)}},
        // No date, and a month written in a form the README does not list:
        // both read as undated, beside a dated file of the same start.
        {.name = "undated and unlisted-form names",
         .obs_type = "ebas",
         .obs = {{"ebas_ozone_AT0001.nc", only({0}), hours(0, 42)},
                 {"ebas_ozone_DE0002_2024-03.nc", only({1}), hours(0, 42)},
                 {"ebas_ozone_FR0003_20240301-20240302.nc", only({2}), hours(0, 42)}},
         .model = {kModelFile},
         .obs_datasets = 3,
         .model_datasets = 1},
        {.name = "observation files of 00 and 12 UTC",
         .obs_type = "ebas",
         .obs = {{"ebas_ozone_2024030100.nc", all(), hours(0, 6)},
                 {"ebas_ozone_2024030112.nc", all(), hours(12, 18)},
                 {"ebas_ozone_2024030200.nc", all(), hours(24, 30)},
                 {"ebas_ozone_2024030212.nc", all(), hours(36, 42)}},
         .model = {kModelFile},
         .obs_datasets = 4,
         .model_datasets = 1},
        // Each day's mean is over both files: (1 + 2 + 3 + 4) / 4 = 2.5 of
        // 1e-9 on the first day, 6.5 on the second.
        {.name = "model files of 00 and 12 UTC",
         .obs_type = "ebas",
         .obs = {{"ebas_ozone_20240301-20240302.nc", all(), hours(0, 42)}},
         .model = {{"exp1_2024030100_go3.nc", hours(0, 6)},
                   {"exp1_2024030112_go3.nc", hours(12, 18)},
                   {"exp1_2024030200_go3.nc", hours(24, 30)},
                   {"exp1_2024030212_go3.nc", hours(36, 42)}},
         .obs_datasets = 1,
         .model_datasets = 4,
         .model_series = daily_model_means(1)},
        // The file of the period's own dates is read; the longer one, of the
        // same start (other values), is left out, and the run says so.
        {.name = "model files of one start date, one matching the period",
         .obs_type = "ebas",
         .obs = {{"ebas_ozone_20240301-20240302.nc", all(), hours(0, 42)}},
         .model = {kModelFile, {"exp1_20240301-20240310_go3.nc", hours(0, 42), 9}},
         .obs_datasets = 1,
         .model_datasets = 1,
         .model_series = daily_model_means(1),
         .lines = {"INFO: Model files of experiment exp1 left out: exp1_20240301-20240310_go3.nc "
                   "(exp1_20240301-20240302_go3.nc is read alone, as it matches the period exactly)"}},
    };
}

// The CSV files of a run's output folder, by name.
std::map<std::string, std::string> tables_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".csv") out[e.path().filename().string()] = zem_test::read_file(e.path());
    }
    return out;
}

}  // namespace

TEST(SameDateFiles, EveryFileFoundIsReadAndUsed) {
    const fs::path root = zem_test::scratch_dir("same_date_files");
    std::size_t k = 0;
    for (const auto& layout : layouts(root / "0")) {
        SCOPED_TRACE(layout.name);
        const fs::path dir = root / std::to_string(k++);
        const fs::path obs_dir = dir / "obs" / layout.obs_type / "latest" / "2024";
        for (const auto& f : layout.obs) {
            if (layout.obs_type == "castnet") write_castnet(obs_dir, f);
            else write_ebas(obs_dir, f);
        }
        for (const auto& f : layout.model) write_model(dir / "mod" / "exp1", f);
        zem_test::write_station_file(dir / "stations.csv", kStations);
        // Each layout's log lines are those of its own folder.
        std::vector<std::string> lines;
        for (const auto& line : layout.lines) {
            std::string l = line;
            const std::string from = (root / "0").string(), to = dir.string();
            for (auto p = l.find(from); p != std::string::npos; p = l.find(from, p + to.size())) {
                l.replace(p, from.size(), to);
            }
            lines.push_back(l);
        }
        std::optional<std::map<std::string, std::string>> first_tables;
        for (const int workers : {1, 8, 1, 8}) {
            SCOPED_TRACE(workers);
            const fs::path out = dir / fmt::format("out{}", workers);
            fs::remove_all(out);
            const zem_test::WholeRun r = zem_test::whole_run(
                out, zem_test::archive_config(dir, {{"obs_type", layout.obs_type},
                                                    {"start_date", "2024-03-01"},
                                                    {"end_date", "2024-03-02"},
                                                    {"max_workers", workers}}));
            EXPECT_EQ(r.status, 0) << r.err << r.log;
            EXPECT_EQ(zem_test::lines_with(r.log, "Loaded ").size(), 2u) << r.log;
            EXPECT_EQ(zem_test::count_lines_with(
                          r.log, fmt::format("Loaded {} observation dataset(s) of {}", layout.obs_datasets,
                                             layout.obs_type)),
                      1u)
                << r.log;
            EXPECT_EQ(zem_test::count_lines_with(
                          r.log, fmt::format("Loaded {} model dataset(s) of experiment exp1", layout.model_datasets)),
                      1u)
                << r.log;
            for (const auto& line : lines) {
                EXPECT_EQ(zem_test::lines_with(r.log, line), std::vector<std::string>{line}) << r.log;
            }
            const auto obs_series = zem_test::files_matching(out, "run_" + layout.obs_type + "_EU_O3_", ".csv");
            ASSERT_EQ(obs_series.size(), 1u);
            expect_rows(rows_of(obs_series[0], "O3"), layout.obs_series);
            if (!layout.model_series.empty()) {
                const auto model_series = zem_test::files_matching(out, "_daily_mod_exp1", ".csv");
                ASSERT_EQ(model_series.size(), 1u);
                expect_rows(rows_of(model_series[0], "O3"), layout.model_series);
            }
            // Every station and day is collocated.
            const auto collocated = zem_test::files_matching(out, "run_ifs_" + layout.obs_type + "_EU_O3_", ".csv");
            ASSERT_FALSE(collocated.empty());
            EXPECT_EQ(columns_of(collocated[0])["site_id"],
                      (std::vector<std::string>{"AT0001", "AT0001", "DE0002", "DE0002", "FR0003", "FR0003"}));
            // The same tables, byte for byte, whatever the threads and the run.
            const auto tables = tables_of(out);
            if (!first_tables) {
                first_tables = tables;
            } else {
                EXPECT_EQ(tables, *first_tables);
            }
        }
    }
}

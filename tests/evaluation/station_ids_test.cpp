// Station ids through a whole run: the ids of one table of cases
// (station_id_cases.hpp), written by a NetCDF, a CSV and a GHOST network
// and by the station file, come out of every table the run writes (station
// lists, station series, collocated file, matched records, pair tables,
// bias tables) as the files wrote them, each a station of its own with its
// own observations and its own model values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "station_id_cases.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;
using zem::Variable;
using zem_test::station_id_cases;

namespace {

constexpr int kDays = 2;

// The model's value at station k's grid point, in kg/kg: 100 + k parts in
// 1e9 everywhere in time and height; 50 elsewhere on the grid.
double model_value(std::size_t k) { return (100.0 + static_cast<double>(k)) * 1e-9; }

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

using Cases = std::vector<zem_test::StationIdCase>;

// The NetCDF network: one file a day, stations along `station`, hourly.
void write_ebas(const fs::path& dir, const Cases& cases) {
    for (int day = 0; day < kDays; ++day) {
        zem::Dataset ds;
        std::vector<double> hours;
        for (int h = 0; h < 24; ++h) hours.push_back(day * 24 + h);
        ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
        std::vector<zem::OptString> ids, names;
        std::vector<double> lats, lons;
        std::vector<float> values;
        for (std::size_t k = 0; k < cases.size(); ++k) {
            ids.emplace_back(cases[k].id);
            names.emplace_back(fmt::format("Station {}", k));
            lats.push_back(cases[k].lat);
            lons.push_back(cases[k].lon);
            values.insert(values.end(), 24, static_cast<float>(cases[k].obs));
        }
        ds.set_data_var("site_id", Variable("station", ids));
        ds.set_data_var("site_name", Variable("station", names));
        ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
        ds.set_data_var("ozone", Variable({"station", "time"}, {cases.size(), 24}, values, Value{{"units", "ppb"}}));
        ds.set_coords({"latitude", "longitude"});
        const fs::path p = dir / "obs" / "ebas" / "latest" / "2024" / fmt::format("ebas_ozone_2024010{}.nc", day + 1);
        fs::create_directories(p.parent_path());
        zem::write_netcdf(ds, p.string());
    }
}

// The CSV network (castnet): one file a day, a row per station and hour.
// The first day's file holds the stations whose ids all read as numbers
// ("007", "7", "1E3", " 12", ...), as a network of numeric ids writes
// them; the second day's holds every station, "NA" and "S-1" among them.
void write_castnet(const fs::path& dir, const Cases& cases) {
    for (int day = 0; day < kDays; ++day) {
        std::string text = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
        for (const auto& c : cases) {
            if (day == 0 && (c.id == "NA" || c.id == "S-1")) continue;
            for (int h = 0; h < 24; ++h) {
                text += fmt::format("{},01/0{}/2024 {:02d}:00:00,{},{},{}\n", c.id, day + 1, h, c.lat, c.lon, c.obs);
            }
        }
        write_text(dir / "obs" / "castnet" / "latest" / "2024" / fmt::format("castnet_ozone_2024010{}.csv", day + 1),
                   text);
    }
}

// The GHOST network: one month of daily means, ids in station_reference.
void write_ghost(const fs::path& dir, const Cases& cases) {
    zem::Dataset ds;
    std::vector<double> days;
    for (int d = 0; d < kDays; ++d) days.push_back(d);
    ds.set_coord("time", Variable("time", days, Value{{"units", "days since 2024-01-01 00:00:00"}}));
    std::vector<zem::OptString> refs, names;
    std::vector<double> lats, lons, values;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        refs.emplace_back(cases[k].id);
        names.emplace_back(fmt::format("Station {}", k));
        lats.push_back(cases[k].lat);
        lons.push_back(cases[k].lon);
        values.insert(values.end(), kDays, cases[k].obs);
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("station_reference", Variable("station", refs));
    ds.set_coord("station_name", Variable("station", names));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {cases.size(), static_cast<std::size_t>(kDays)}, values,
                                        Value{{"units", "nmol mol-1"}}));
    const fs::path p = dir / "obs" / "ghost" / "ebas" / "latest" / "202401" / "sconco3_daily.nc";
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

// The sample archive's model files and configuration, one experiment whose
// field is model_value(k) at the station file's station k; the stations and
// observations of `network` in every network, the stations of `listed` (ids
// as the station file writes them) in the station file. Returns the
// configuration.
Value write_archive(const fs::path& dir, const Cases& network, const Cases& listed) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = kDays;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    fs::remove_all(dir / "obs");
    fs::remove_all(dir / "mod" / "exp2");

    const Cases& cases = listed;
    std::string stations = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
    for (std::size_t k = 0; k < cases.size(); ++k) {
        stations += fmt::format("{},Station {},{},{},100\n", cases[k].id, k, cases[k].lat, cases[k].lon);
    }
    write_text(dir / "stations.csv", stations);
    write_ebas(dir, network);
    write_castnet(dir, network);
    write_ghost(dir, network);

    const fs::path model = dir / "mod" / "exp1" / "exp1_20240101-20240102_go3.nc";
    zem::Dataset ds = zem::open_netcdf(model.string(), false);
    Variable field = ds["go3"];
    EXPECT_EQ(field.dims(), (std::vector<std::string>{"time", "plev", "lat", "lon"}));
    const std::vector<double> lats = ds["lat"].to_doubles(), lons = ds["lon"].to_doubles();
    std::map<std::pair<std::size_t, std::size_t>, double> at_station;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto la = std::find(lats.begin(), lats.end(), cases[k].lat);
        const auto lo = std::find(lons.begin(), lons.end(), cases[k].lon);
        EXPECT_TRUE(la != lats.end() && lo != lons.end()) << "station " << k << " is on no grid point";
        at_station[{static_cast<std::size_t>(la - lats.begin()), static_cast<std::size_t>(lo - lons.begin())}] =
            model_value(k);
    }
    std::vector<float> values;
    values.reserve(field.size());
    const std::size_t layers = field.dim_size("time") * field.dim_size("plev");
    for (std::size_t l = 0; l < layers; ++l) {
        for (std::size_t i = 0; i < lats.size(); ++i) {
            for (std::size_t j = 0; j < lons.size(); ++j) {
                const auto it = at_station.find({i, j});
                values.push_back(static_cast<float>(it == at_station.end() ? 50e-9 : it->second));
            }
        }
    }
    field.set_data(std::move(values));
    ds.set_data_var("go3", std::move(field));
    fs::remove(model);
    zem::write_netcdf(ds, model.string());

    Value config = Value::parse(zem_test::read_file(config_path));
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    config["processing_steps"] = "bias_map";
    config["show_station_timeseries_obs"] = false;
    config["show_station_timeseries_com"] = false;
    config["save_matched_data"] = true;
    return config;
}

// A CSV table a run wrote, read here by hand: the "# zem-" lines before the
// header skipped, each line split at its commas (the cases' ids and names
// hold no comma; a field in quotes loses them).
struct CsvText {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;

    std::size_t column(const std::string& name) const {
        const auto it = std::find(names.begin(), names.end(), name);
        EXPECT_NE(it, names.end()) << "no column " << name;
        return static_cast<std::size_t>(it - names.begin());
    }
};

CsvText read_csv_text(const fs::path& p) {
    CsvText t;
    std::istringstream in(zem_test::read_file(p));
    for (std::string line; std::getline(in, line);) {
        if (t.names.empty() && line.rfind("# zem-", 0) == 0) continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream parts(line);
        while (std::getline(parts, field, ',')) {
            if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
            fields.push_back(field);
        }
        if (!line.empty() && line.back() == ',') fields.emplace_back();
        (t.names.empty() ? t.names : t.rows.emplace_back()) = std::move(fields);
    }
    return t;
}

// What a table's value column holds of station k.
enum class Holds { obs, model, bias, nothing };

// The table at `p` names each case's station by its id (`cases`: the ids
// the tables give the station file's stations, in its order), in every
// column of `id_columns`, and holds no other station; every row of a
// station holds its own value: its observations, or a model value in the
// proportion of model_value(k) to the first station's (the run converts
// the model's unit), or a bias whose model part is so.
void expect_ids(const fs::path& p, const std::vector<std::string>& id_columns, const std::string& value, Holds holds,
                const Cases& cases) {
    SCOPED_TRACE(p.filename().string());
    ASSERT_TRUE(fs::exists(p));
    const CsvText t = read_csv_text(p);
    std::map<std::string, std::size_t> case_of;
    for (std::size_t k = 0; k < cases.size(); ++k) case_of[cases[k].id] = k;
    std::map<std::string, std::set<double>> values;
    for (const auto& row : t.rows) {
        const std::string& id = row.at(t.column(id_columns.front()));
        for (const auto& c : id_columns) EXPECT_EQ(row.at(t.column(c)), id) << "column " << c;
        values[id];
        // A day without observations (a station of the CSV network's second
        // day alone) leaves its value empty.
        if (holds == Holds::nothing || row.at(t.column(value)).empty()) continue;
        values[id].insert(std::stod(row.at(t.column(value))));
    }
    std::set<std::string> expected_ids, ids;
    for (const auto& c : cases) expected_ids.insert(c.id);
    for (const auto& [id, v] : values) ids.insert(id);
    EXPECT_EQ(ids, expected_ids);
    if (holds == Holds::nothing || !values.count(cases.front().id)) return;
    ASSERT_FALSE(values[cases.front().id].empty());
    const double first = *values[cases.front().id].begin();
    const double first_model = holds == Holds::bias ? first + cases.front().obs : first;
    for (const auto& [id, v] : values) {
        if (!case_of.count(id)) continue;
        const std::size_t k = case_of[id];
        ASSERT_EQ(v.size(), 1u) << "station '" << id << "' holds " << v.size() << " values";
        const double x = *v.begin();
        switch (holds) {
            case Holds::obs: EXPECT_NEAR(x, cases[k].obs, 1e-9) << "station '" << id << "'"; break;
            case Holds::model:
                EXPECT_NEAR(x / first, model_value(k) / model_value(0), 1e-6) << "station '" << id << "'";
                break;
            case Holds::bias:
                EXPECT_NEAR((x + cases[k].obs) / first_model, model_value(k) / model_value(0), 1e-6)
                    << "station '" << id << "'";
                break;
            case Holds::nothing: break;
        }
    }
}

void expect_ids_as_written(const fs::path& p, const std::vector<std::string>& id_columns, const std::string& value,
                           Holds holds) {
    expect_ids(p, id_columns, value, holds, station_id_cases());
}

// The run's CSV file whose name ends in `suffix` (exactly one).
fs::path output_ending(const fs::path& out, const std::string& suffix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(e.path());
        }
    }
    EXPECT_EQ(found.size(), 1u) << "files ending in " << suffix;
    return found.empty() ? out / ("none" + suffix) : found.front();
}

// A whole run of `base_config` on the observations of `obs_type`, its
// outputs under `out`: its exit status and its log.
struct RunOutcome {
    int status;
    std::string log;
};

RunOutcome run_in(const Value& base_config, const fs::path& out, const std::string& obs_type) {
    Value config = base_config;
    config["obs_type"] = obs_type;
    const zem_test::WholeRun r = zem_test::whole_run(out, config);
    return {r.status, r.log};
}

}  // namespace

TEST(StationIds, EveryTableOfARunKeepsTheIdsAsTheFilesWriteThem) {
    const fs::path dir = zem_test::scratch_dir("station_ids_run");
    const Value base_config = write_archive(dir / "archive", station_id_cases(), station_id_cases());
    for (const std::string obs_type : {"ebas", "castnet", "ghost-ebas"}) {
        SCOPED_TRACE(obs_type);
        const fs::path out = dir / ("out_" + obs_type);
        const auto [status, log] = run_in(base_config, out, obs_type);
        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "earlier row"), 0u) << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "without a station id"), 0u) << log;

        const std::string series = "_EU_O3_20240101-20240102_daily";
        expect_ids_as_written(output_ending(out, "_" + obs_type + "_EU.csv"), {"site_id"}, "", Holds::nothing);
        expect_ids_as_written(output_ending(out, "_ifs_EU_exp1.csv"), {"site_id"}, "", Holds::nothing);
        expect_ids_as_written(output_ending(out, "_" + obs_type + series + ".csv"), {"site_id"}, "O3", Holds::obs);
        expect_ids_as_written(output_ending(out, series + "_mod_exp1.csv"), {"site_id"}, "O3", Holds::model);
        const fs::path collocated = output_ending(out, series + "_" + obs_type + "_exp1.csv");
        expect_ids_as_written(collocated, {"site_id"}, "O3_obs", Holds::obs);
        expect_ids_as_written(collocated, {"site_id"}, "O3_exp1", Holds::model);
        expect_ids_as_written(output_ending(out, "_daily_matched_obs.csv"), {"station_id", "site_id"}, "O3",
                              Holds::obs);
        expect_ids_as_written(output_ending(out, "_daily_matched_exp1.csv"), {"station_id", "site_id"}, "O3",
                              Holds::model);
        const fs::path pairs = output_ending(out, "_daily_obs_mod_exp1.csv");
        expect_ids_as_written(pairs, {"station_id", "site_id_obs", "site_id_mod"}, "O3_obs", Holds::obs);
        expect_ids_as_written(pairs, {"station_id"}, "O3_mod", Holds::model);
        expect_ids_as_written(output_ending(out, "_daily_bias_exp1.csv"), {"site_id"}, "bias", Holds::bias);
    }
}

// Stations without an id, in the station file and in the observation
// files, through every table of a run: each gets an id that no station of
// the run has ("S" and its position, then _2, _3, ... past the ids taken),
// keeps its own observations (found at its coordinates, never by the id it
// was given, which a network may well use for another station) and its own
// model values; the station whose real id the plain fallback would have
// been keeps its id and its observations, without a warning that it is
// listed twice.
TEST(StationIds, StationsWithoutAnIdTakeNoOtherStationsId) {
    const fs::path dir = zem_test::scratch_dir("station_fallback_ids");
    // The networks' stations, 2 degrees of latitude apart on the grid: those
    // the station file lists without an id (Q1, Q3) by other ids, and a
    // station far from the listed ones whose id is the one the second
    // station without an id is given (S003_3).
    const std::vector<std::string> network_ids = {"A1", "Q1", "S001", "Q3", "S003", "S003_2", "S003_3"};
    // The station file: no id at positions 1 and 3, whose plain fallbacks
    // S001 and S003 (and S003_2) are ids of the file.
    const std::vector<std::string> file_ids = {"A1", "", "S001", "", "S003", "S003_2"};
    // The ids every table gives the station file's stations.
    const std::vector<std::string> table_ids = {"A1", "S001_2", "S001", "S003_3", "S003", "S003_2"};
    Cases network, listed, expected;
    for (std::size_t k = 0; k < network_ids.size(); ++k) {
        const double d = static_cast<double>(k);
        const zem_test::StationIdCase c{.id = network_ids[k], .lat = 40.0 + 2.0 * d, .lon = -10.0 + 4.0 * d,
                                        .obs = k + 1 == network_ids.size() ? 99.0 : 10.0 + d};
        network.push_back(c);
        if (k >= file_ids.size()) continue;
        listed.push_back(c);
        listed.back().id = file_ids[k];
        expected.push_back(c);
        expected.back().id = table_ids[k];
    }
    const Value base_config = write_archive(dir / "archive", network, listed);
    for (const std::string obs_type : {"ebas", "castnet", "ghost-ebas"}) {
        SCOPED_TRACE(obs_type);
        const fs::path out = dir / ("out_" + obs_type);
        const auto [status, log] = run_in(base_config, out, obs_type);
        EXPECT_EQ(status, 0) << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "more than once"), 0u) << log;

        const std::string series = "_EU_O3_20240101-20240102_daily";
        expect_ids(output_ending(out, "_" + obs_type + "_EU.csv"), {"site_id"}, "", Holds::nothing, expected);
        expect_ids(output_ending(out, "_ifs_EU_exp1.csv"), {"site_id"}, "", Holds::nothing, expected);
        expect_ids(output_ending(out, "_" + obs_type + series + ".csv"), {"site_id"}, "O3", Holds::obs, expected);
        expect_ids(output_ending(out, series + "_mod_exp1.csv"), {"site_id"}, "O3", Holds::model, expected);
        const fs::path collocated = output_ending(out, series + "_" + obs_type + "_exp1.csv");
        expect_ids(collocated, {"site_id"}, "O3_obs", Holds::obs, expected);
        expect_ids(collocated, {"site_id"}, "O3_exp1", Holds::model, expected);
        expect_ids(output_ending(out, "_daily_matched_obs.csv"), {"station_id", "site_id"}, "O3", Holds::obs,
                   expected);
        expect_ids(output_ending(out, "_daily_matched_exp1.csv"), {"station_id", "site_id"}, "O3", Holds::model,
                   expected);
        const fs::path pairs = output_ending(out, "_daily_obs_mod_exp1.csv");
        expect_ids(pairs, {"station_id", "site_id_obs", "site_id_mod"}, "O3_obs", Holds::obs, expected);
        expect_ids(pairs, {"station_id"}, "O3_mod", Holds::model, expected);
        expect_ids(output_ending(out, "_daily_bias_exp1.csv"), {"site_id"}, "bias", Holds::bias, expected);
    }
}

// Without a station file the stations are those of the observation files,
// by the ids the files write (a CSV network's SITE_ID, GHOST's
// station_reference included); a station whose file gives it no id is
// named by its position in its file with a name that no station of the
// files has, and keeps its own observations. A CSV network's rows without
// a SITE_ID are such a station, of their place, its position in its file
// that of its first row (24 rows a station here: S024 and S072).
TEST(StationIds, StationsOfTheFilesWithoutAnIdTakeNoOtherStationsId) {
    const fs::path dir = zem_test::scratch_dir("station_fallback_ids_files");
    const std::vector<std::string> file_ids = {"A1", "", "S001", "", "S003", "S003_2", "S003_3"};
    const std::vector<std::string> table_ids = {"A1", "S001_2", "S001", "S003_4", "S003", "S003_2", "S003_3"};
    const std::vector<std::string> csv_table_ids = {"A1", "S024", "S001", "S072", "S003", "S003_2", "S003_3"};
    Cases network, expected, expected_csv;
    for (std::size_t k = 0; k < file_ids.size(); ++k) {
        const double d = static_cast<double>(k);
        const zem_test::StationIdCase c{.id = file_ids[k], .lat = 40.0 + 2.0 * d, .lon = -10.0 + 4.0 * d,
                                        .obs = 10.0 + d};
        network.push_back(c);
        expected.push_back(c);
        expected.back().id = table_ids[k];
        expected_csv.push_back(c);
        expected_csv.back().id = csv_table_ids[k];
    }
    Value base_config = write_archive(dir / "archive", network, network);
    base_config.erase("station_file");
    base_config["use_station_file"] = false;
    base_config["use_collocation"] = false;
    base_config["show_station_timeseries_com"] = false;
    base_config["save_matched_data"] = false;
    base_config["processing_steps"] = "";
    base_config["use_mod"] = false;
    for (const std::string obs_type : {"ebas", "castnet", "ghost-ebas"}) {
        SCOPED_TRACE(obs_type);
        const fs::path out = dir / ("out_" + obs_type);
        const auto [status, log] = run_in(base_config, out, obs_type);
        EXPECT_EQ(status, 0) << log;
        const Cases& want = obs_type == "castnet" ? expected_csv : expected;
        expect_ids(output_ending(out, "_" + obs_type + "_EU.csv"), {"site_id"}, "", Holds::nothing, want);
        expect_ids(output_ending(out, "_" + obs_type + "_EU_O3_20240101-20240102_daily.csv"), {"site_id"}, "O3",
                   Holds::obs, want);
    }
}

namespace {

// One station of an observation file written by a test below: its id
// (empty: none), place and its value at every hour the file covers.
struct FileStation {
    std::string id;
    double lat;
    double lon;
    double obs;
};

// One observation file: its name (under obs/<type>/latest/2024/), its
// stations and its days (from 1 January 2024); NetCDF files may carry an
// integer index coordinate `station` (0, 1, ...) beside `site_id`, as array
// libraries write one.
struct ObsFile {
    std::string name;
    std::vector<FileStation> stations;
    int first_day = 0;
    int days = kDays;
    bool index_coordinate = false;
};

void write_ebas_file(const fs::path& p, const ObsFile& f) {
    zem::Dataset ds;
    std::vector<double> hours;
    for (int h = 0; h < 24 * f.days; ++h) hours.push_back(f.first_day * 24 + h);
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    std::vector<zem::OptString> ids;
    std::vector<std::int64_t> index;
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (std::size_t k = 0; k < f.stations.size(); ++k) {
        const FileStation& s = f.stations[k];
        ids.emplace_back(s.id);
        index.push_back(static_cast<std::int64_t>(k));
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        values.insert(values.end(), hours.size(), static_cast<float>(s.obs));
    }
    if (f.index_coordinate) ds.set_coord("station", Variable("station", index));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone",
                    Variable({"station", "time"}, {f.stations.size(), hours.size()}, values, Value{{"units", "ppb"}}));
    ds.set_coords({"latitude", "longitude"});
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

void write_castnet_file(const fs::path& p, const ObsFile& f) {
    std::string text = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    for (const auto& s : f.stations) {
        for (int d = f.first_day; d < f.first_day + f.days; ++d) {
            for (int h = 0; h < 24; ++h) {
                text += fmt::format("{},01/0{}/2024 {:02d}:00:00,{},{},{}\n", s.id, d + 1, h, s.lat, s.lon, s.obs);
            }
        }
    }
    write_text(p, text);
}

// A station as the run's tables should give it: its id, place and its daily
// mean on each day (NaN: none).
struct Expected {
    std::string id;
    double lat;
    double lon;
    std::vector<double> daily;
};

// The run's station list, station series and pair table give exactly the
// expected stations, each once, at its place, with its own daily values,
// each day's over the 24 hours of that day.
void expect_stations(const fs::path& out, const std::string& obs_type, const std::vector<Expected>& expected) {
    std::map<std::string, Expected> want;
    for (const auto& e : expected) want.emplace(e.id, e);
    {
        const CsvText t = read_csv_text(output_ending(out, "_" + obs_type + "_EU.csv"));
        std::map<std::string, std::size_t> rows;
        for (const auto& row : t.rows) {
            const std::string id = row.at(t.column("site_id"));
            ++rows[id];
            if (!want.count(id)) continue;
            EXPECT_NEAR(std::stod(row.at(t.column("lat"))), want.at(id).lat, 1e-9) << id;
            double lon = want.at(id).lon;
            if (lon < 0) lon += 360.0;
            EXPECT_NEAR(std::stod(row.at(t.column("lon"))), lon, 1e-9) << id;
        }
        std::map<std::string, std::size_t> once;
        for (const auto& e : expected) once[e.id] = 1;
        EXPECT_EQ(rows, once) << "the station list";
    }
    {
        const CsvText t = read_csv_text(output_ending(out, "_" + obs_type + "_EU_O3_20240101-20240102_daily.csv"));
        std::map<std::string, std::vector<double>> series;
        for (const auto& row : t.rows) {
            const std::string& v = row.at(t.column("O3"));
            series[row.at(t.column("site_id"))].push_back(v.empty() ? std::nan("") : std::stod(v));
        }
        ASSERT_EQ(series.size(), want.size()) << "the station series";
        for (const auto& [id, e] : want) {
            ASSERT_TRUE(series.count(id)) << id;
            ASSERT_EQ(series[id].size(), e.daily.size()) << id;
            for (std::size_t d = 0; d < e.daily.size(); ++d) {
                if (std::isnan(e.daily[d])) {
                    EXPECT_TRUE(std::isnan(series[id][d])) << id << " day " << d;
                } else {
                    EXPECT_NEAR(series[id][d], e.daily[d], 1e-4) << id << " day " << d;
                }
            }
        }
    }
    {
        const CsvText t = read_csv_text(output_ending(out, "_daily_obs_mod_exp1.csv"));
        std::map<std::string, std::vector<std::pair<double, double>>> pairs;  // (O3_obs, n_valid)
        for (const auto& row : t.rows) {
            pairs[row.at(t.column("station_id"))].emplace_back(std::stod(row.at(t.column("O3_obs"))),
                                                                std::stod(row.at(t.column("n_valid_obs"))));
        }
        for (const auto& [id, e] : want) {
            std::vector<std::pair<double, double>> expected_pairs;
            for (double v : e.daily) {
                if (!std::isnan(v)) expected_pairs.emplace_back(v, 24.0);
            }
            ASSERT_EQ(pairs[id].size(), expected_pairs.size()) << "the pair table of " << id;
            for (std::size_t d = 0; d < expected_pairs.size(); ++d) {
                EXPECT_NEAR(pairs[id][d].first, expected_pairs[d].first, 1e-4) << id;
                EXPECT_EQ(pairs[id][d].second, expected_pairs[d].second) << id;
            }
        }
        EXPECT_EQ(pairs.size(), want.size()) << "the pair table";
    }
}

}  // namespace

// Without a station file the stations are those of the observation files,
// each by its own id (never a plain index of the station dimension beside
// `site_id`), stations with ids told apart by id wherever their files place
// them, and every station of every file evaluated with its own values,
// counted once a time.
TEST(StationIds, StationsOfTheFilesAreToldApartByTheirOwnIds) {
    struct Case {
        std::string name;
        std::string obs_type;
        std::vector<ObsFile> files;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        // Two files of a network split in two, each numbering its stations
        // 0, 1, ... beside their site ids.
        {"index coordinate beside site_id",
         "ebas",
         {{.name = "ebas_ozone_north_20240101-20240102.nc",
           .stations = {{"NZ0101", 40.0, -10.0, 11.0}, {"AB0002", 42.0, -6.0, 22.0}},
           .index_coordinate = true},
          {.name = "ebas_ozone_south_20240101-20240102.nc",
           .stations = {{"TO1010", 44.0, -2.0, 110.0}},
           .index_coordinate = true}},
         {{"NZ0101", 40.0, -10.0, {11.0, 11.0}},
          {"AB0002", 42.0, -6.0, {22.0, 22.0}},
          {"TO1010", 44.0, -2.0, {110.0, 110.0}}}},
        // Two monitors at one place, each with its own id and values.
        {"two stations at one place, NetCDF",
         "ebas",
         {{.name = "ebas_ozone_20240101-20240102.nc",
           .stations = {{"P1", 46.0, 2.0, 30.0}, {"P2", 46.0, 2.0, 40.0}, {"P3", 48.0, 6.0, 50.0}}}},
         {{"P1", 46.0, 2.0, {30.0, 30.0}}, {"P2", 46.0, 2.0, {40.0, 40.0}}, {"P3", 48.0, 6.0, {50.0, 50.0}}}},
        {"two stations at one place, CSV",
         "castnet",
         {{.name = "castnet_ozone_20240101-20240102.csv",
           .stations = {{"P1", 46.0, 2.0, 30.0}, {"P2", 46.0, 2.0, 40.0}, {"P3", 48.0, 6.0, 50.0}}}},
         {{"P1", 46.0, 2.0, {30.0, 30.0}}, {"P2", 46.0, 2.0, {40.0, 40.0}}, {"P3", 48.0, 6.0, {50.0, 50.0}}}},
        // A station whose second day's file places it 0.014 degrees north:
        // one station, at its first file's place, each hour counted once.
        {"a station moving between files",
         "ebas",
         {{.name = "ebas_ozone_20240101.nc", .stations = {{"M1", 48.0, 6.0, 50.0}}, .first_day = 0, .days = 1},
          {.name = "ebas_ozone_20240102.nc", .stations = {{"M1", 48.014, 6.0, 60.0}}, .first_day = 1, .days = 1}},
         {{"M1", 48.0, 6.0, {50.0, 60.0}}}},
        {"a station moving between files, CSV",
         "castnet",
         {{.name = "castnet_ozone_20240101.csv", .stations = {{"M1", 48.0, 6.0, 50.0}}, .first_day = 0, .days = 1},
          {.name = "castnet_ozone_20240102.csv", .stations = {{"M1", 48.014, 6.0, 60.0}}, .first_day = 1, .days = 1}},
         {{"M1", 48.0, 6.0, {50.0, 60.0}}}},
    };
    const fs::path dir = zem_test::scratch_dir("stations_of_the_files_by_id");
    Value base_config = write_archive(dir / "archive", {}, {});
    base_config.erase("station_file");
    base_config["use_station_file"] = false;
    base_config["use_collocation"] = false;
    base_config["show_station_timeseries_com"] = false;
    base_config["processing_steps"] = "";
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& tc = cases[c];
        SCOPED_TRACE(tc.name);
        const fs::path obs = dir / "archive" / "obs";
        fs::remove_all(obs);
        for (const ObsFile& f : tc.files) {
            const fs::path p = obs / tc.obs_type / "latest" / "2024" / f.name;
            if (tc.obs_type == "castnet") {
                write_castnet_file(p, f);
            } else {
                write_ebas_file(p, f);
            }
        }
        const fs::path out = dir / fmt::format("out_{}", c);
        const auto [status, log] = run_in(base_config, out, tc.obs_type);
        EXPECT_EQ(status, 0) << log;
        expect_stations(out, tc.obs_type, tc.expected);
    }
}

// A station file's rows without a usable latitude or longitude (an empty
// cell, "n/a", "NaN") are named in one warning at the start of the run,
// line and id, and the other rows are evaluated.
TEST(StationIds, StationFileRowsWithoutCoordinatesAreNamed) {
    const fs::path dir = zem_test::scratch_dir("station_file_rows_without_coordinates");
    const Cases network = {{"A1", 40.0, -10.0, 11.0}, {"B2", 42.0, -6.0, 22.0}, {"C3", 44.0, -2.0, 33.0},
                           {"D4", 46.0, 2.0, 44.0}};
    const Value config = write_archive(dir / "archive", network, network);
    write_text(dir / "archive" / "stations.csv",
               "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n"
               "A1,Station A,40,-10,100\n"
               "B2,Station B,,-6,100\n"
               "C3,Station C,44,n/a,100\n"
               "D4,Station D,NaN,2,100\n");
    const fs::path out = dir / "out";
    const auto [status, log] = run_in(config, out, "ebas");
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(zem_test::count_lines_with(
                  log, "has 3 rows without a latitude or longitude, left out of the run: line 3 (B2), line 4 (C3), "
                       "line 5 (D4)"),
              1u)
        << log;
    const Cases a1 = {network.front()};
    expect_ids(output_ending(out, "_ebas_EU_O3_20240101-20240102_daily.csv"), {"site_id"}, "O3", Holds::obs, a1);
}

// The fate of an observation file through whole runs, over a region and
// over the globe: a file found for the period from which no station's
// value can be read fails the loading of the observations, is named in the
// run's closing lines and ends the run 1, whatever the region and whichever
// reader reads it (NetCDF, CSV, GHOST); the good file beside it is still
// evaluated. Every station and value is worked out here from the files the
// test writes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/tools/gather_stations.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

constexpr double kNaN = NAN;

// One station of a file: its id, its place and its value on each of the
// three days (1 to 3 January 2024), once a day at midnight.
struct FileStation {
    std::string id;
    double lat, lon;
    std::vector<double> daily;
};

// How a file is spoilt: its latitudes left out, its latitudes missing
// values, its time without a step, its values texts (NetCDF and GHOST files
// only: a CSV cell without a number is a missing value).
enum class Flaw { none, no_latitude, latitudes_missing, no_time_step, values_texts };

// A station file along `station` and `time` of the NetCDF network (ids in
// `id_name`, values in `variable`), or of the GHOST network.
void write_nc(const fs::path& p, const std::vector<FileStation>& stations, Flaw flaw, const std::string& id_name,
              const std::string& variable, const std::string& unit) {
    Dataset ds;
    const std::size_t steps = flaw == Flaw::no_time_step ? 0 : 3;
    std::vector<double> days;
    for (std::size_t d = 0; d < steps; ++d) days.push_back(static_cast<double>(d));
    ds.set_coord("time", Variable("time", days, Value{{"units", "days since 2024-01-01 00:00:00"}}));
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons, values;
    for (const auto& s : stations) {
        ids.emplace_back(s.id);
        lats.push_back(flaw == Flaw::latitudes_missing ? kNaN : s.lat);
        lons.push_back(s.lon);
        values.insert(values.end(), s.daily.begin(), s.daily.begin() + static_cast<std::ptrdiff_t>(steps));
    }
    ds.set_data_var(id_name, Variable("station", ids));
    if (flaw != Flaw::no_latitude) {
        ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    }
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    if (flaw == Flaw::values_texts) {
        std::vector<zem::OptString> texts;
        for (const double v : values) texts.emplace_back(fmt::format("{}", v));
        ds.set_data_var(variable, Variable({"station", "time"}, {stations.size(), steps}, texts, Value{{"units", unit}}));
    } else {
        ds.set_data_var(variable,
                        Variable({"station", "time"}, {stations.size(), steps}, values, Value{{"units", unit}}));
    }
    fs::create_directories(p.parent_path());
    zem::write_netcdf(ds, p.string());
}

// The CSV network (castnet): a row per station and day; without its
// LATITUDE and LONGITUDE columns, with them empty, or with no row.
void write_castnet(const fs::path& p, const std::vector<FileStation>& stations, Flaw flaw) {
    std::string text = flaw == Flaw::no_latitude ? "SITE_ID,DATEON,OZONE\n" : "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
    for (const auto& s : stations) {
        for (int d = 0; d < 3 && flaw != Flaw::no_time_step; ++d) {
            text += fmt::format("{},01/0{}/2024 00:00:00,", s.id, d + 1);
            if (flaw == Flaw::latitudes_missing) text += ",,";
            if (flaw == Flaw::none) text += fmt::format("{},{},", s.lat, s.lon);
            text += fmt::format("{}\n", s.daily[static_cast<std::size_t>(d)]);
        }
    }
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

const FileStation kGood = {"GOOD", 45.0, 5.0, {1, 2, 3}};
const FileStation kOther = {"OTHER", 46.0, 6.0, {7, 8, 9}};

struct Case {
    std::string what;
    std::string network;
    Flaw flaw;
};

// Writes the good file and the other file of the network, the other one
// spoilt by `flaw`; the path of the other file.
fs::path write_archive(const fs::path& obs, const Case& c) {
    if (c.network == "ghost-ebas") {
        const fs::path month = obs / "ghost" / "ebas" / "latest" / "202401";
        write_nc(month / "sconco3_daily.nc", {kGood}, Flaw::none, "station_reference", "sconco3", "nmol mol-1");
        // A second file of the month and species (a second part of the
        // network), read beside the first.
        const fs::path other = month / "sconco3_part2_daily.nc";
        write_nc(other, {kOther}, c.flaw, "station_reference", "sconco3", "nmol mol-1");
        return other;
    }
    if (c.network == "castnet") {
        const fs::path dir = obs / "castnet" / "latest" / "2024";
        write_castnet(dir / "castnet_ozone_20240101-20240103_a.csv", {kGood}, Flaw::none);
        write_castnet(dir / "castnet_ozone_20240101-20240103_b.csv", {kOther}, c.flaw);
        return dir / "castnet_ozone_20240101-20240103_b.csv";
    }
    const fs::path dir = obs / "ebas" / "latest" / "2024";
    write_nc(dir / "ebas_ozone_20240101-20240103_a.nc", {kGood}, Flaw::none, "site_id", "ozone", "ppb");
    write_nc(dir / "ebas_ozone_20240101-20240103_b.nc", {kOther}, c.flaw, "site_id", "ozone", "ppb");
    return dir / "ebas_ozone_20240101-20240103_b.nc";
}

// The run's observation series: station -> day (1..3) -> value.
std::map<std::string, std::map<int, double>> series_of(const fs::path& out, const std::string& network,
                                                       const std::string& region) {
    std::map<std::string, std::map<int, double>> got;
    const auto files = zem_test::files_matching(out, fmt::format("run_{}_{}_O3_", network, region), ".csv");
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " station series files under " << out;
        return got;
    }
    auto c = zem_test::columns_of(files.front());
    for (std::size_t i = 0; i < c["time"].size(); ++i) {
        const std::string& cell = c["O3"][i];
        if (cell.empty() || cell == "nan") continue;
        got[c["site_id"][i]][std::stoi(c["time"][i].substr(8, 2))] = std::stod(cell);
    }
    return got;
}

// zem-gather-stations on the archive's ebas network, writing `file`.
int gather(const fs::path& obs, const fs::path& file, std::string& err_text) {
    std::vector<std::string> args = {"zem-gather-stations", "--obs-path", obs.string(), "--obs-type",
                                     "ebas",                "--obs-version", "latest", "--output", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    const int status =
        zem::gather_stations::run_gather_stations(static_cast<int>(argv.size()), argv.data(), out, err);
    err_text = err.str();
    return status;
}

// Where a run takes its stations from: the observations, a station file
// written by hand, or the station file the builder writes.
enum class StationSource { observations, written, builder };

// The run on `archive` of one station file (kOther's place and values, id
// `id` or none) from `source`: that station alone, with its values, and no
// warning.
void check_one_station_run(const fs::path& archive, const std::optional<std::string>& id, StationSource source) {
    const fs::path out = archive / fmt::format("stations{}", static_cast<int>(source));
    Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                      {"end_date", "2024-01-03"},
                                                      {"use_mod", false},
                                                      {"use_collocation", false},
                                                      {"show_station_timeseries_com", false},
                                                      {"show_station_timeseries_obs", true}});
    if (source == StationSource::builder) {
        std::string err;
        ASSERT_EQ(gather(archive / "obs", archive / "stations.csv", err), 0) << err;
        // The header line, then the station's line: id, name,
        // latitude, longitude, altitude.
        std::istringstream lines(zem_test::read_file(archive / "stations.csv"));
        std::vector<std::vector<std::string>> rows;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::vector<std::string> cells;
            std::istringstream cell_text(line);
            for (std::string cell; std::getline(cell_text, cell, ',');) cells.push_back(cell);
            rows.push_back(cells);
        }
        ASSERT_EQ(rows.size(), 2u);
        ASSERT_GE(rows[1].size(), 4u);
        EXPECT_EQ(rows[1][0], id.value_or(""));
        EXPECT_EQ(std::stod(rows[1][2]), kOther.lat);
        EXPECT_EQ(std::stod(rows[1][3]), kOther.lon);
    } else if (source == StationSource::written) {
        config["station_file"] = (archive / "written.csv").string();
        std::ofstream(archive / "written.csv") << fmt::format("# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n"
                                                              "{},Other,{},{},100\n",
                                                              id.value_or(""), kOther.lat, kOther.lon);
    } else {
        config.erase("station_file");
        config["use_station_file"] = false;
    }
    const zem_test::WholeRun run = zem_test::whole_run(out, config);
    EXPECT_EQ(run.status, 0) << run.out << run.log;
    EXPECT_EQ(zem_test::count_lines_with(run.log, "WARNING"), 0u) << run.log;
    const auto got = series_of(out, "ebas", "EU");
    ASSERT_EQ(got.size(), 1u) << run.log;
    if (id) EXPECT_EQ(got.begin()->first, *id);
    EXPECT_EQ(got.begin()->second, (std::map<int, double>{{1, 7.0}, {2, 8.0}, {3, 9.0}}));
}

}  // namespace

TEST(ObservationFilesRun, AFileNoStationCanBePlacedOrWithoutStepsFailsWhateverTheRegion) {
    const fs::path dir = zem_test::scratch_dir("observation_files_run");
    std::vector<Case> cases;
    for (const std::string network : {"ebas", "castnet", "ghost-ebas"}) {
        cases.push_back({"a good file beside the good one", network, Flaw::none});
        cases.push_back({"no latitude of its stations", network, Flaw::no_latitude});
        cases.push_back({"no latitude that is a number", network, Flaw::latitudes_missing});
        cases.push_back({"no time step", network, Flaw::no_time_step});
        if (network != "castnet") cases.push_back({"values of texts", network, Flaw::values_texts});
    }
    const std::map<int, double> good = {{1, 1.0}, {2, 2.0}, {3, 3.0}};
    const std::map<int, double> other = {{1, 7.0}, {2, 8.0}, {3, 9.0}};
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const fs::path archive = dir / fmt::format("case{}", n);
        const fs::path other_file = write_archive(archive / "obs", c);
        for (const std::string region : {"EU", "Globe"}) {
            SCOPED_TRACE(fmt::format("{}, {}, over {}", c.network, c.what, region));
            const fs::path out = archive / region;
            Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                              {"end_date", "2024-01-03"},
                                                              {"obs_type", c.network},
                                                              {"plot_region", region},
                                                              {"use_mod", false},
                                                              {"use_collocation", false},
                                                              {"show_station_timeseries_com", false},
                                                              {"show_station_timeseries_obs", true}});
            config.erase("station_file");
            config["use_station_file"] = false;
            const zem_test::WholeRun run = zem_test::whole_run(out, config);
            const bool fails = c.flaw != Flaw::none;
            EXPECT_EQ(run.status, fails ? 1 : 0) << run.out << run.log;
            // The closing lines name the file that gave no value.
            const auto named = zem_test::lines_with(run.out, "  " + other_file.string() + ": ");
            EXPECT_EQ(named.size(), fails ? 1u : 0u) << run.out;
            if (fails) EXPECT_NE(run.out.find("Files found for the period and not used (1):"), std::string::npos);
            std::map<std::string, std::map<int, double>> want = {{"GOOD", good}};
            if (!fails) want["OTHER"] = other;
            EXPECT_EQ(series_of(out, c.network, region), want) << run.log;
        }
    }
}

// A file of one station, its id (a text, a number, or none) a single value
// or along a station dimension of one, its place a single value, along that
// dimension, given at every time (along the time alone, or along the
// station and the time), its values along the time alone or along that
// dimension and the time: the run reads that station's values, with its id,
// from the observations' stations, with a station file written by hand and
// with the station file the builder writes from the same archive (which
// lists that station).
TEST(ObservationFilesRun, AFileOfOneStationIsReadWhateverItsIdAndPlaceAreLaidOutAs) {
    const fs::path dir = zem_test::scratch_dir("one_station_files_run");
    enum class Id { none, text, number };
    enum class Along { single, station, time, station_time };
    struct Case {
        std::string what;
        Id id;
        Along id_along;  // single or station
        Along places;
        bool values_along_station;
    };
    const std::vector<Case> cases = {
        {"single id and place, values along the time", Id::text, Along::single, Along::single, false},
        {"single place without an id, values along the time", Id::none, Along::single, Along::single, false},
        {"single id and place, values along a station dimension of one", Id::text, Along::single, Along::single,
         true},
        {"id and place along a station dimension of one", Id::text, Along::station, Along::station, true},
        {"place along a station dimension of one, no id", Id::none, Along::single, Along::station, true},
        {"single text id, place at every time", Id::text, Along::single, Along::time, false},
        {"single numeric id, place at every time", Id::number, Along::single, Along::time, false},
        {"no id, place at every time", Id::none, Along::single, Along::time, false},
        {"single text id, place along the station and the time", Id::text, Along::single, Along::station_time, true},
        {"id along a station dimension of one, place at every time", Id::text, Along::station, Along::time, true},
        {"id and place along the station, place at every time", Id::number, Along::station, Along::station_time,
         true},
        {"no id, place along the station and the time", Id::none, Along::single, Along::station_time, true},
    };
    const auto dims_of = [](Along a) {
        switch (a) {
            case Along::single: return std::vector<std::string>{};
            case Along::station: return std::vector<std::string>{"station"};
            case Along::time: return std::vector<std::string>{"time"};
            case Along::station_time: return std::vector<std::string>{"station", "time"};
        }
        return std::vector<std::string>{};
    };
    const auto shape_of = [](Along a) {
        switch (a) {
            case Along::single: return std::vector<std::size_t>{};
            case Along::station: return std::vector<std::size_t>{1};
            case Along::time: return std::vector<std::size_t>{3};
            case Along::station_time: return std::vector<std::size_t>{1, 3};
        }
        return std::vector<std::size_t>{};
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const fs::path archive = dir / fmt::format("case{}", n);
        const std::optional<std::string> id = c.id == Id::text     ? std::optional<std::string>("ONE")
                                              : c.id == Id::number ? std::optional<std::string>("1042")
                                                                   : std::nullopt;
        {
            Dataset ds;
            ds.set_coord("time", Variable("time", std::vector<double>{0, 1, 2},
                                          Value{{"units", "days since 2024-01-01 00:00:00"}}));
            if (c.id == Id::text) {
                ds.set_data_var("site_id", Variable(dims_of(c.id_along), shape_of(c.id_along),
                                                    std::vector<zem::OptString>{zem::OptString("ONE")}));
            } else if (c.id == Id::number) {
                ds.set_data_var("site_id", Variable(dims_of(c.id_along), shape_of(c.id_along),
                                                    std::vector<std::int64_t>{1042}));
            }
            const std::size_t copies = c.places == Along::time || c.places == Along::station_time ? 3 : 1;
            ds.set_data_var("latitude", Variable(dims_of(c.places), shape_of(c.places),
                                                 std::vector<double>(copies, kOther.lat),
                                                 Value{{"units", "degrees_north"}}));
            ds.set_data_var("longitude", Variable(dims_of(c.places), shape_of(c.places),
                                                  std::vector<double>(copies, kOther.lon),
                                                  Value{{"units", "degrees_east"}}));
            if (c.values_along_station) {
                ds.set_data_var("ozone", Variable({"station", "time"}, {1, 3}, kOther.daily, Value{{"units", "ppb"}}));
            } else {
                ds.set_data_var("ozone", Variable({"time"}, {3}, kOther.daily, Value{{"units", "ppb"}}));
            }
            const fs::path p = archive / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101-20240103.nc";
            fs::create_directories(p.parent_path());
            zem::write_netcdf(ds, p.string());
        }
        for (const StationSource source : {StationSource::observations, StationSource::written, StationSource::builder}) {
            SCOPED_TRACE(c.what + (source == StationSource::builder   ? ", the builder's station file"
                                   : source == StationSource::written ? ", a station file"
                                                                      : ", the observations' stations"));
            check_one_station_run(archive, id, source);
        }
    }
}

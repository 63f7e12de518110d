// The places of a station network's stations through a whole run: a
// NetCDF file of stations along `station` whose latitude and longitude are
// named latitude/longitude, lat/lon or Latitude/Longitude, or are known by
// their standard_name or their units only, is read the same way by every
// step that reads those places (the loader's region test, the station list
// taken from the observations, the placement of a station file's stations
// by their coordinates, the series), in a region and over the globe, with
// and without ids in the file. Every expected value is worked out here from
// the file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "station_place_namings.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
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
    bool in_europe;
};
// One station west of 0 and one in North America, outside Europe
// (35..72 N, 25 W..45 E).
const std::vector<Station> kStations = {
    {"A", 48.0, -3.0, true}, {"B", 52.0, 13.0, true}, {"C", 40.0, -100.0, false}, {"D", 45.0, 7.5, true}};

// Station k's observations: 10 (k + 1) at 00:00 and 2 more at 12:00, so its
// daily mean is 10 (k + 1) + 1.
double obs_at(std::size_t k, std::size_t step) { return 10.0 * static_cast<double>(k + 1) + 2.0 * step; }
double daily_mean(std::size_t k) { return 10.0 * static_cast<double>(k + 1) + 1; }

using zem_test::PlaceNaming;
using zem_test::place_namings;

// The configuration of a run of O3 on 2024-01-01, daily, its tables as CSV
// under <run>/out, with `keys` set on top.
Value run_config(const fs::path& run, const Value& keys) {
    Value config{{"var_spec", "O3|go3|O3|ppb"},
                 {"obs_type", "ebas"},
                 {"obs_dataset_version", "latest"},
                 {"start_date", "2024-01-01"},
                 {"end_date", "2024-01-01"},
                 {"time_average", "daily"},
                 {"show_station_timeseries_obs", false},
                 {"show_station_timeseries_com", false},
                 {"show_station_map", false},
                 {"use_collocation", false},
                 {"save_data_format", "csv"},
                 {"processing_steps", ""},
                 {"dpi", 10},
                 {"output_base_name", (run / "out" / "run").string()}};
    for (const auto& [key, value] : keys.items()) config[key] = value;
    return config;
}

// Runs zem-py on `config`, written as <run>/out/run.json; its log. The run
// is expected to succeed.
std::string run_zem_py(const fs::path& run, const Value& config) {
    zem_test::write_json(run / "out" / "run.json", config);
    const zem_test::ProgramRun r = zem_test::zem_py({(run / "out" / "run.json").string()});
    std::string log = zem_test::read_file(run / "out" / "run.log");
    EXPECT_EQ(r.status, 0) << r.err << log;
    return log;
}

// The stations' places along "station", named as `n` names them.
void set_stations(Dataset& ds, const PlaceNaming& n) {
    std::vector<double> lats, lons;
    for (const auto& s : kStations) {
        lats.push_back(s.lat);
        lons.push_back(s.lon);
    }
    ds.set_coord(n.lat, Variable("station", lats, n.lat_attrs));
    ds.set_coord(n.lon, Variable("station", lons, n.lon_attrs));
}

Variable station_ids() {
    std::vector<zem::OptString> ids;
    for (const auto& s : kStations) ids.emplace_back(s.id);
    return Variable("station", ids);
}

void write_obs(const fs::path& file, const PlaceNaming& n, bool with_ids) {
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<double>{0, 12}, Value{{"units", "hours since 2024-01-01"}}));
    set_stations(ds, n);
    if (with_ids) ds.set_data_var("site_id", station_ids());
    std::vector<double> values;
    for (std::size_t k = 0; k < kStations.size(); ++k) {
        for (std::size_t t = 0; t < 2; ++t) values.push_back(obs_at(k, t));
    }
    ds.set_data_var("ozone", Variable({"station", "time"}, {kStations.size(), 2}, values, Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// The GHOST network's month: daily means, ids in station_reference.
void write_ghost(const fs::path& file, const PlaceNaming& n, bool with_ids) {
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<double>{0}, Value{{"units", "days since 2024-01-01"}}));
    set_stations(ds, n);
    if (with_ids) ds.set_coord("station_reference", station_ids());
    std::vector<double> values;
    for (std::size_t k = 0; k < kStations.size(); ++k) values.push_back(daily_mean(k));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {kStations.size(), 1}, values,
                                        Value{{"units", "nmol mol-1"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// The run's observation series: station -> (daily value, longitude).
std::map<std::string, std::pair<double, double>> station_values(const fs::path& out, const std::string& network,
                                                                const std::string& region) {
    const auto files = zem_test::files_matching(out, fmt::format("run_{}_{}_O3_", network, region), ".csv");
    std::map<std::string, std::pair<double, double>> got;
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " station series files under " << out;
        return got;
    }
    const auto c = zem_test::columns_of(files.front());
    for (const auto& [id, i] : zem_test::rows_with_value(c, "O3")) {
        got[id] = {std::stod(c.at("O3")[i]), std::stod(c.at("lon")[i])};
    }
    return got;
}

}  // namespace

// Each naming, in Europe and over the globe, with the stations taken from
// the file (by its ids, or by their places without ids) and from a station
// file (found in the observations by id, or by their places when the file
// has no ids): every station asked for keeps its own value, each at its own
// longitude in 0..360.
TEST(StationPlacesRun, EveryNamingIsReadByEveryStepInEveryRegion) {
    const fs::path dir = zem_test::scratch_dir("station_places_run");
    // Two station files: one of the network's ids, whose stations are
    // found in a file with ids by their ids, and one of ids of its own,
    // whose stations are found by their places.
    for (const std::string prefix : {"", "P"}) {
        std::ofstream st(dir / fmt::format("stations{}.csv", prefix));
        st << "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n";
        for (const auto& s : kStations) st << fmt::format("{0}{1},{0}{1},{2},{3},100\n", prefix, s.id, s.lat, s.lon);
    }
    struct Case {
        std::string network;
        const PlaceNaming* naming;
        std::string region;
        bool station_file, with_ids;
    };
    std::vector<Case> cases;
    for (const std::string network : {"ebas", "ghost-ebas"})
        for (const PlaceNaming& naming : place_namings())
            for (const std::string region : {"EU", "Globe"})
                for (const bool station_file : {false, true})
                    for (const bool with_ids : {true, false})
                        cases.push_back({network, &naming, region, station_file, with_ids});
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const auto& [network, naming_of, region, station_file, with_ids] = cases[n];
        const PlaceNaming& naming = *naming_of;
        SCOPED_TRACE(fmt::format("{}, {}, {}, {}, {}", network, naming.what, region,
                                 station_file ? "station file" : "stations of the observations",
                                 with_ids ? "ids in the file" : "no ids"));
        const fs::path run = dir / fmt::format("run{}", n);
        if (network == "ebas") {
            write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", naming, with_ids);
        } else {
            write_ghost(run / "obs" / "ghost" / "ebas" / "latest" / "202401" / "sconco3_daily.nc", naming, with_ids);
        }
        Value config = run_config(run, {{"obs_path", (run / "obs").string()},
                                        {"obs_type", network},
                                        {"use_mod", false},
                                        {"plot_region", region},
                                        {"show_station_timeseries_obs", true}});
        if (station_file) {
            config["station_file"] = (dir / (with_ids ? "stations.csv" : "stationsP.csv")).string();
        }
        const std::string log = run_zem_py(run, config);
        // The stations inside the region, of the station file or else of
        // the observation file; under the station file's ids, the file's,
        // or (without either) those made from their positions in the file.
        std::map<std::string, std::pair<double, double>> want;
        for (std::size_t k = 0; k < kStations.size(); ++k) {
            const Station& s = kStations[k];
            if (region == "EU" && !s.in_europe) continue;
            const std::string id = with_ids       ? s.id
                                   : station_file ? "P" + s.id
                                                  : fmt::format("S{:03d}", k);
            want[id] = {daily_mean(k), s.lon < 0 ? s.lon + 360 : s.lon};
        }
        EXPECT_EQ(station_values(run / "out", network, region), want) << log;
        EXPECT_EQ(zem_test::count_lines_with(log, "Failed to load"), 0u) << log;
    }
}

namespace {

// A model grid over Europe, its longitudes in -180..180, each point its
// own value.
const std::vector<double> kGridLat = {40, 44, 48, 52}, kGridLon = {-10, -5, 0, 5, 10, 15};
double model_at(std::size_t j, std::size_t k) { return 100.0 + 10.0 * static_cast<double>(j) + static_cast<double>(k); }

void write_model(const fs::path& file, const PlaceNaming& n) {
    Dataset ds;
    std::vector<double> hours;
    for (int h = 0; h < 24; ++h) hours.push_back(h);
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    ds.set_coord(n.lat, Variable(n.lat, kGridLat, n.lat_attrs));
    ds.set_coord(n.lon, Variable(n.lon, kGridLon, n.lon_attrs));
    std::vector<float> values;
    for (std::size_t t = 0; t < hours.size(); ++t)
        for (std::size_t j = 0; j < kGridLat.size(); ++j)
            for (std::size_t k = 0; k < kGridLon.size(); ++k) values.push_back(static_cast<float>(model_at(j, k)));
    ds.set_data_var("go3", Variable({"time", n.lat, n.lon}, {hours.size(), kGridLat.size(), kGridLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

}  // namespace

// A model grid whose longitudes run over -180..180, however it names its
// latitude and longitude (by name, or by standard_name or units alone), is
// moved into 0..360 as it is read, as the stations are: each station reads
// the grid point nearest to it, a station west of 0 (357 after the shift)
// the point at -5 (355).
TEST(StationPlacesRun, AModelGridMovedInto0To360GivesEachStationItsNearestPoint) {
    const fs::path dir = zem_test::scratch_dir("station_places_grid");
    // Stations and the grid point nearest to each: (48, -3) -> (48, -5),
    // (52, 13) -> (52, 15), (45, 8) -> (44, 10).
    struct Point {
        std::string id;
        double lat, lon;
        std::size_t j, k;
    };
    const std::vector<Point> points = {{"A", 48, -3, 2, 1}, {"B", 52, 13, 3, 5}, {"D", 45, 8, 1, 4}};
    {
        std::ofstream st(dir / "stations.csv");
        st << "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n";
        for (const auto& p : points) st << fmt::format("{0},{0},{1},{2},100\n", p.id, p.lat, p.lon);
    }
    std::size_t n = 0;
    for (const PlaceNaming& naming : place_namings()) {
        // A grid's dimensions are its coordinates' names.
        SCOPED_TRACE(naming.what);
        const fs::path run = dir / fmt::format("run{}", n++);
        write_model(run / "mod" / "exp1" / "exp1_20240101-20240101_go3.nc", naming);
        write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", place_namings().front(), true);
        const Value config = run_config(run, {{"experiments", "exp1"},
                                              {"exp_labels", "Base"},
                                              {"obs_path", (run / "obs").string()},
                                              {"mod_path", (run / "mod").string()},
                                              {"model", "ifs"},
                                              {"station_file", (dir / "stations.csv").string()},
                                              {"plot_region", "EU"},
                                              {"use_collocation", true},
                                              {"show_station_timeseries_com", true}});
        const std::string log = run_zem_py(run, config);
        const auto files = zem_test::files_matching(run / "out", "_daily_mod_exp1", ".csv");
        EXPECT_EQ(files.size(), 1u) << log;
        if (files.size() != 1) continue;
        const auto c = zem_test::columns_of(files.front());
        std::map<std::string, double> got, want;
        for (const auto& [id, i] : zem_test::rows_with_value(c, "O3")) got[id] = std::stod(c.at("O3")[i]);
        for (const auto& p : points) want[p.id] = model_at(p.j, p.k);
        EXPECT_EQ(got, want) << log;
    }
}

// Without observations and a station file, the stations of a model are its
// grid points in the region, each at its longitude in 0..360 whatever the
// grid names its longitude: the points at -10 and -5 are stations at 350 and
// 355, each with its own value.
TEST(StationPlacesRun, TheGridPointsOfAModelAreStationsAtTheirLongitudesIn0To360) {
    const fs::path dir = zem_test::scratch_dir("station_places_grid_points");
    std::size_t n = 0;
    for (const PlaceNaming& naming : place_namings()) {
        SCOPED_TRACE(naming.what);
        const fs::path run = dir / fmt::format("run{}", n++);
        write_model(run / "mod" / "exp1" / "exp1_20240101-20240101_go3.nc", naming);
        const Value config = run_config(run, {{"experiments", "exp1"},
                                              {"exp_labels", "Base"},
                                              {"use_obs", false},
                                              {"mod_path", (run / "mod").string()},
                                              {"model", "ifs"},
                                              {"plot_region", "EU"},
                                              {"show_station_map", true}});
        const std::string log = run_zem_py(run, config);
        const auto files = zem_test::files_matching(run / "out", "_daily_mod_exp1", ".csv");
        EXPECT_EQ(files.size(), 1u) << log;
        if (files.size() != 1) continue;
        auto c = zem_test::columns_of(files.front());
        std::map<std::pair<double, double>, double> got, want;
        for (std::size_t i = 0; i < c["lat"].size(); ++i) {
            got[{std::stod(c["lat"][i]), std::stod(c["lon"][i])}] = std::stod(c["O3"][i]);
        }
        // Every grid point lies in Europe (35..72 N, 25 W..45 E).
        for (std::size_t j = 0; j < kGridLat.size(); ++j) {
            for (std::size_t k = 0; k < kGridLon.size(); ++k) {
                want[{kGridLat[j], kGridLon[k] < 0 ? kGridLon[k] + 360 : kGridLon[k]}] = model_at(j, k);
            }
        }
        EXPECT_EQ(got, want) << log;
    }
}

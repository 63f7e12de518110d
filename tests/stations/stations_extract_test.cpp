// Station lists and series extraction.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "../log_checks.hpp"
#include "../station_place_namings.hpp"
#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/stations.hpp"

namespace zem::stations {
namespace {

using log::Level;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Timestamp T(const char* s) { return *parse_timestamp(s); }

std::filesystem::path write_file(const std::string& dir, const std::string& name, const std::string& text) {
    auto p = zem_test::scratch_dir(dir) / name;
    std::ofstream(p) << text;
    return p;
}

std::vector<std::string> ids_of(const StationCoords& s) {
    std::vector<std::string> out;
    for (const auto& r : s) out.push_back(r.site_id.is_string() ? r.site_id.get<std::string>() : r.site_id.dump());
    return out;
}

// An observation dataset with a station dimension: times stored as hours
// since 2018-02-01 (decoded copy in the attributes, as the loader leaves it),
// latitude/longitude/station_reference along "station", ozone (time, station).
Dataset station_dataset(const std::vector<std::string>& ids, const std::vector<double>& lats,
                        const std::vector<double>& lons, const std::vector<double>& hours,
                        const std::vector<double>& values, const std::string& source = "obs.nc") {
    Dataset ds;
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2018-02-01"}}));
    ds.set_coord("latitude", Variable("station", lats));
    ds.set_coord("longitude", Variable("station", lons));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("ozone", Variable({"time", "station"}, {hours.size(), ids.size()}, values));
    Value decoded = Value::array();
    for (double h : hours) {
        decoded.push_back(format_timestamp(T("2018-02-01") + std::chrono::seconds(static_cast<long>(h * 3600))));
    }
    ds.attrs["_decoded_time_values"] = decoded;
    ds.encoding["source"] = source;
    return ds;
}

// ---------------------------------------------------------------------------

class StationFilesTest : public zem_test::LogCheckedTest {};

TEST_F(StationFilesTest, CsvStationFilesOfEveryKind) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;  // empty: no stations
        const char* error_prefix;      // error line expected, or nullptr
    };
    const std::vector<Case> cases = {
        {"builder header", "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\nA1,Alpha,45.0,-5.5,100\nB2,Beta,46,10,\n",
         {"A1", "B2"}, nullptr},
        {"no blanks, two hashes, extra column",
         "##Site ID,Site Name,Latitude,Longitude,Altitude (m),Country\n0010,X,1,2,3,FR\n", {"0010"}, nullptr},
        {"semicolons", "Site ID;Site Name;Latitude;Longitude;Altitude (m)\n7;Y;1;2;3\n", {"7"}, nullptr},
        {"empty coordinate skipped", "Site ID,Site Name,Latitude,Longitude,Altitude (m)\nA,,,2,3\nB,,1,2,\n",
         {"B"}, nullptr},
        {"blank id gets its position", "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n10,a,1,2,3\n,b,1,3,3\n",
         {"10", "S001"}, nullptr},
        // Positions whose plain names are ids of the file (later rows among
        // them) take the first of _2, _3, ... that no row has; no row is
        // dropped as listed twice.
        {"blank ids whose positions are ids of the file",
         "Site ID,Site Name,Latitude,Longitude,Altitude (m)\nA,a,1,2,3\n,b,1,3,3\nS001,c,1,4,3\n,d,1,5,3\n"
         "S003,e,1,6,3\nS003_2,f,1,7,3\n,g,1,8,3\n",
         {"A", "S001_2", "S001", "S003_3", "S003", "S003_2", "S006"}, nullptr},
        {"lower-case header", "site id,Site Name,Latitude,Longitude,Altitude (m)\nA,B,1,2,3\n", {},
         "Failed to read CSV: "},
        {"text longitude", "Site ID,Site Name,Latitude,Longitude,Altitude (m)\nA,B,1,east,3\n", {},
         "Failed to read CSV: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        auto p = write_file("stations_csv", "s.csv", c.text);
        auto stations = read_stations_from_csv(p.string());
        EXPECT_EQ(ids_of(stations), c.ids);
        if (c.error_prefix) {
            EXPECT_TRUE(logged_prefix(Level::error, c.error_prefix));
        } else {
            EXPECT_EQ(count_at_least(Level::error), 0u);
        }
    }
    auto p = write_file("stations_csv", "s.csv",
                        "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\nA1,Alpha,45.0,-5.5,100\nB2,,46,0,\n");
    auto s = read_stations_from_csv(p.string());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_DOUBLE_EQ(s[0].lon, 354.5);
    EXPECT_EQ(s[0].site_name, "Alpha");
    EXPECT_EQ(s[0].elevation, 100);
    EXPECT_DOUBLE_EQ(s[1].lon, 0.0);
    EXPECT_TRUE(std::isnan(s[1].site_name.get<double>()));
    EXPECT_TRUE(std::isnan(s[1].elevation.get<double>()));

    logs->clear();
    EXPECT_TRUE(read_stations_from_csv("/nonexistent/stations.csv").empty());
    EXPECT_TRUE(logged_prefix(Level::error, "Failed to read CSV: "));
}

// A station file that cannot serve is named with what to change: the
// required column missing (with the header found), the coordinate cell
// that is no number with its line (a text cell made the whole column text,
// and the first row's valid latitude was quoted instead); one error line.
TEST_F(StationFilesTest, FaultsNameTheColumnOrTheCellWithItsLine) {
    const std::string header = "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n";
    const std::string rows = "A,Alpha,47.917,7.9,1\nB,Beta,48.1,8,2\n";
    const std::string columns =
        " (a station file has the columns Site ID, Site Name, Latitude, Longitude, Altitude (m), in a header line "
        "such as \"# Site ID, Site Name, Latitude, Longitude, Altitude (m)\"; its header holds ";
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // after "Station file <path>"
    };
    const std::vector<Case> cases = {
        {"latitude column named Lat", "Site ID,Site Name,Lat,Longitude,Altitude (m)\n" + rows,
         " has no column 'Latitude'" + columns + "'Site ID', 'Site Name', 'Lat', 'Longitude', 'Altitude (m)')"},
        {"two columns missing", "# Site ID; Site Name; Altitude (m)\nA;a;1\n",
         " has no columns 'Latitude', 'Longitude'" + columns + "'Site ID', 'Site Name', 'Altitude (m)')"},
        {"decimal comma", header + rows + "C,Gamma,\"52,5516\",13.3,40\n",
         ", line 4: the Latitude '52,5516' is not a number (decimals are written with a point: 52.5516)"},
        {"not a number", header + rows + "C,Gamma,n.a.,13.3,40\n", ", line 4: the Latitude 'n.a.' is not a number"},
        {"after an empty line", header + rows + "\nC,Gamma,50,east,40\n",
         ", line 5: the Longitude 'east' is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const auto p = write_file("stations_csv_faults", "s.csv", c.text);
        const std::string expected = "Station file " + p.string() + c.message;
        try {
            check_station_file(p.string());
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_TRUE(read_stations_from_csv(p.string()).empty());
        EXPECT_EQ(messages_at(Level::error), std::vector<std::string>{"Failed to read CSV: " + expected});
    }
    // Numbers written as texts in a column that holds one blank text cell
    // are read.
    const auto p = write_file("stations_csv_faults", "s.csv", header + rows + "C,Gamma, ,13.3,40\n");
    EXPECT_NO_THROW(check_station_file(p.string()));
    EXPECT_EQ(ids_of(read_stations_from_csv(p.string())), (std::vector<std::string>{"A", "B"}));
}

// A site id listed twice would pair every observation of the site with
// both rows' model series: the first row stands, the repeats are named.
TEST_F(StationFilesTest, RepeatedSiteIdsKeepTheirFirstRow) {
    testing::reset_flags();
    auto p = write_file("stations_csv_repeats", "s.csv",
                        "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n"
                        "A1,Alpha,45.0,5.0,100\nB2,Beta,46,6,\nA1,Other,40.0,-1.0,3\n"
                        "C3,Gamma,47,7,1\nB2,Beta,46,6,\nA1,Third,41,1,1\n");
    const auto stations = read_stations_from_csv(p.string());
    EXPECT_EQ(ids_of(stations), (std::vector<std::string>{"A1", "B2", "C3"}));
    ASSERT_EQ(stations.size(), 3u);
    EXPECT_DOUBLE_EQ(stations[0].lat, 45.0);
    EXPECT_EQ(stations[0].site_name, "Alpha");
    EXPECT_EQ(messages_at(Level::warning),
              (std::vector<std::string>{"Station file " + p.string() +
                                        " lists 2 site ids more than once; the first row of each is kept: A1, B2"}));
    // Every source of a run reads the station file: the warning is given once.
    EXPECT_EQ(read_stations_from_csv(p.string()).size(), 3u);
    EXPECT_EQ(messages_at(Level::warning).size(), 1u);

    // Digits-only ids are compared as written; a row without coordinates is
    // no station, named in a warning, and does not hide a later row of its id.
    logs->clear();
    p = write_file("stations_csv_repeats", "d.csv",
                   "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n010,a,,,1\n010,b,1,2,3\n10,c,3,4,5\n");
    EXPECT_EQ(ids_of(read_stations_from_csv(p.string())), (std::vector<std::string>{"010", "10"}));
    EXPECT_EQ(messages_at(Level::warning),
              (std::vector<std::string>{"Station file " + p.string() +
                                        " has 1 row without a latitude or longitude, left out of the run: line 2 "
                                        "(010)"}));
}

TEST_F(StationFilesTest, TxtListsOfEveryKind) {
    struct Case {
        const char* name;
        std::string text;
        const char* type;
        std::vector<double> lats;
        std::vector<double> lons;
        const char* error_prefix;
    };
    const std::vector<Case> cases = {
        {"continuation with $", "lat_con_EBAS_rural = [10.0, 20.0, $\n30.0]\nlon_con_EBAS_rural=[1,2,-170]\n",
         "Concentration", {10, 20, 30}, {1, 2, 190}, nullptr},
        {"line break inside a number", "lat_con_EBAS_rural = [1\n2]\nlon_con_EBAS_rural = [0]\n", "concentration",
         {12}, {0}, nullptr},
        {"other arrays and comments between",
         "# list\nlat_con_EBAS_rural2 = [5]\nlat_con_EBAS_rural = [45.81,47.05]\nlon_con_AQS_rural = [3]\n"
         "lon_con_EBAS_rural = [1.5, 2.5,]\n",
         "concentration", {45.81, 47.05}, {1.5, 2.5}, nullptr},
        {"wet deposition prefix", "lat_wet_EBAS_rural=[1]\nlon_wet_EBAS_rural=[2]\n", "wet deposition", {1}, {2},
         nullptr},
        {"tabs and blanks around the keys", "\tlat_con_EBAS_rural\t= [1,\t2]\nlon_con_EBAS_rural \t =[3, 4]\n",
         "concentration", {1, 2}, {3, 4}, nullptr},
        {"no prefix for wet_deposition", "lat_EBAS_rural=[1]\nlon_EBAS_rural=[2]\n", "wet_deposition", {1}, {2},
         nullptr},
        {"latitudes only", "lat_con_EBAS_rural=[1]\n", "concentration", {}, {}, "No valid lat/lon arrays found in "},
        {"lengths differ", "lat_con_EBAS_rural=[1,2,3]\nlon_con_EBAS_rural=[1,2,3,4]\n", "concentration", {}, {},
         "Latitude and longitude arrays have different lengths in "},
        {"never closed", "lat_con_EBAS_rural=[1,2\nlon_con_EBAS_rural=[1,2]\n", "concentration", {}, {},
         "Failed to read TXT: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        auto p = write_file("stations_txt", "s.txt", c.text);
        auto s = read_stations_from_txt(p.string(), "EBAS", "rural", c.type);
        std::vector<double> lats, lons;
        for (const auto& r : s) {
            lats.push_back(r.lat);
            lons.push_back(r.lon);
        }
        EXPECT_EQ(lats, c.lats);
        EXPECT_EQ(lons, c.lons);
        if (c.error_prefix) {
            EXPECT_TRUE(logged_prefix(Level::error, c.error_prefix));
        }
        if (!s.empty()) {
            EXPECT_EQ(s[0].site_id, "S000");
            EXPECT_TRUE(s[0].site_name.is_null());
            EXPECT_TRUE(s[0].elevation.is_null());
        }
    }
    // The key must be the whole name: "rural" does not take "rural2".
    auto p = write_file("stations_txt", "s.txt", "lat_con_EBAS_r = [1]\nlat_con_EBAS_rural2 = [9]\nlon_con_EBAS_r=[2]\n");
    auto s = read_stations_from_txt(p.string(), "EBAS", "r", "concentration");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].lat, 1.0);
}

// ---------------------------------------------------------------------------

class StationListTest : public zem_test::LogCheckedTest {};

TEST_F(StationListTest, RegionBoxesDedupeAndFallbackIds) {
    Dataset ds1 = station_dataset({"A", "B", "C", "D"}, {45.123451, 50, 50, 50}, {-10.0, 10.0, 100.0, 10.0},
                                  {0}, {1, 2, 3, 4});
    Dataset ds2 = station_dataset({"X", "Y"}, {45.123449, 60}, {350.0, 20}, {0}, {1, 2});
    struct Case {
        std::vector<double> bounds;
        std::vector<std::string> ids;
    };
    // Stations with ids are told apart by them: D stands where B does, X
    // where A does (to 5 decimals), each a station of its own.
    const std::vector<Case> cases = {
        {{35, 70, 335, 45}, {"A", "B", "D", "X", "Y"}},   // wraps across 0
        {{35, 70, -25, 45}, {"A", "B", "D", "X", "Y"}},   // negative bound brought into 0..360
        {{-90, 90, -180, 180}, {"A", "B", "C", "D", "X", "Y"}},  // a whole turn holds every longitude
        {{35, 55, 90, 110}, {"C"}},
    };
    DatasetList list{&ds1, nullptr, &ds2};
    for (const auto& c : cases) {
        SCOPED_TRACE(py_repr(c.bounds));
        auto s = get_station_coords_from_obs({.datasets = list, .data_type = "ebas", .region_bounds = c.bounds,
                                              .region_name = "EU", .variable = "O3"});
        EXPECT_EQ(ids_of(s), c.ids);
    }
    // Without ids: S000.. by position; elevation from "altitude".
    Dataset no_ids;
    no_ids.set_coord("latitude", Variable("station", std::vector<double>{1, 2}));
    no_ids.set_coord("longitude", Variable("station", std::vector<double>{1, 2}));
    no_ids.set_data_var("altitude", Variable("station", std::vector<double>{100, 200}));
    DatasetList l2{&no_ids};
    auto s = get_station_coords_from_obs({.datasets = l2, .data_type = "ebas", .region_bounds = {-90, 90, 0, 360},
                                          .region_name = "Globe", .variable = "O3"});
    EXPECT_EQ(ids_of(s), (std::vector<std::string>{"S000", "S001"}));
    EXPECT_EQ(s[1].elevation, 200.0);
    // A station without an id where a station with one stands is that
    // station, whichever dataset comes first; elsewhere it is one of its own.
    {
        Dataset at_b;
        at_b.set_coord("latitude", Variable("station", std::vector<double>{50, 51}));
        at_b.set_coord("longitude", Variable("station", std::vector<double>{10, 10}));
        DatasetList with_b{&at_b, &ds1};
        const auto s3 = get_station_coords_from_obs({.datasets = with_b, .data_type = "ebas",
                                                     .region_bounds = {35, 55, 0, 20}, .region_name = "EU",
                                                     .variable = "O3"});
        EXPECT_EQ(ids_of(s3), (std::vector<std::string>{"S001", "B", "D"}));
    }
    // A station without an id never takes an id that a station of any of the
    // datasets has, nor one given to another station without an id: the
    // first dataset's second station is not S001, which the second dataset
    // writes; the second dataset's first station is not S000, given to the
    // first dataset's first.
    {
        Dataset with_ids = station_dataset({"", "S001"}, {3, 4}, {3, 4}, {0}, {1, 2});
        DatasetList both{&no_ids, &with_ids};
        auto s2 = get_station_coords_from_obs({.datasets = both, .data_type = "ebas",
                                               .region_bounds = {-90, 90, 0, 360}, .region_name = "Globe",
                                               .variable = "O3"});
        EXPECT_EQ(ids_of(s2), (std::vector<std::string>{"S000", "S001_2", "S000_2", "S001"}));
        std::vector<bool> made;
        for (const auto& r : s2) made.push_back(r.id_made);
        EXPECT_EQ(made, (std::vector<bool>{true, true, true, false}));
    }
    EXPECT_TRUE(logged_prefix(Level::debug, "[Mapping] data_type=ebas, variable=O3 -> var_field=ozone"));
    EXPECT_THROW(get_station_coords_from_obs({.datasets = l2, .data_type = "ebas", .region_bounds = {1, 2, 3},
                                              .region_name = "x", .variable = "O3"}),
                 ValueError);
}

TEST_F(StationListTest, ModelGridPointsBecomeStations) {
    Dataset grid;
    grid.set_coord("lat", Variable("lat", std::vector<double>{40, 41}));
    grid.set_coord("lon", Variable("lon", std::vector<double>{0, 1, 2}));
    DatasetList list{&grid, &grid};
    auto s = get_station_coords_from_obs({.datasets = list, .data_type = "mod", .region_bounds = {-90, 90, -180, 180},
                                          .region_name = "Globe", .variable = "O3"});
    EXPECT_EQ(ids_of(s), (std::vector<std::string>{"G0000", "G0001", "G0002", "G0003", "G0004", "G0005"}));
    EXPECT_EQ(s[3].lat, 41.0);
    EXPECT_EQ(s[3].lon, 0.0);
    EXPECT_TRUE(logged(Level::debug, "No need to map variable 'O3' for data_type 'mod'"));

    // A model file's grid is found as every step reading its field finds
    // it, whatever its coordinates are named.
    const struct {
        const char* lat;
        const char* lon;
        Value lat_attrs, lon_attrs;
    } namings[] = {
        {"latitude", "longitude", Value::object(), Value::object()},
        {"y", "x", Value{{"standard_name", "latitude"}}, Value{{"units", "degrees_east"}}},
    };
    for (const auto& n : namings) {
        SCOPED_TRACE(n.lat);
        logs->clear();
        Dataset named;
        named.set_coord(n.lat, Variable(n.lat, std::vector<double>{40, 41}, n.lat_attrs));
        named.set_coord(n.lon, Variable(n.lon, std::vector<double>{0, 1, 2}, n.lon_attrs));
        named.set_data_var("O3", Variable({n.lat, n.lon}, {2, 3}, std::vector<double>(6, 1.0)));
        DatasetList one{&named};
        auto got = get_station_coords_from_obs({.datasets = one, .data_type = "mod",
                                                .region_bounds = {-90, 90, -180, 180}, .region_name = "Globe",
                                                .variable = "O3"});
        ASSERT_EQ(ids_of(got), ids_of(s));
        EXPECT_EQ(got[3].lat, 41.0);
        EXPECT_EQ(got[3].lon, 0.0);
        EXPECT_EQ(count_at_least(Level::warning), 0u);
    }
}

// A gridded observation network's stations, without a station file, are
// its grid points inside the region, as a model's are, however its grid
// is named: never its latitudes paired with its longitudes.
TEST_F(StationListTest, GriddedObservationPointsBecomeStations) {
    const struct {
        const char* lat;
        const char* lon;
        Value lat_attrs;
    } namings[] = {
        {"lat", "lon", Value::object()},
        {"latitude", "longitude", Value::object()},
        {"y", "x", Value{{"standard_name", "latitude"}}},
    };
    for (const auto& n : namings) {
        SCOPED_TRACE(n.lat);
        logs->clear();
        Dataset grid;
        grid.set_coord("time", Variable("time", std::vector<double>{0}, Value{{"units", "hours since 2018-02-01"}}));
        grid.set_coord(n.lat, Variable(n.lat, std::vector<double>{40, 44, 48}, n.lat_attrs));
        grid.set_coord(n.lon, Variable(n.lon, std::vector<double>{0, 5, 10, 15}, Value{{"units", "degrees_east"}}));
        grid.set_data_var("ozone", Variable({"time", n.lat, n.lon}, {1, 3, 4}, std::vector<double>(12, 1.0)));
        DatasetList one{&grid};
        // The region leaves out the column at 15 degrees east.
        const auto got = get_station_coords_from_obs({.datasets = one, .data_type = "ebas",
                                                      .region_bounds = {30, 60, -5, 12}, .region_name = "box",
                                                      .variable = "O3"});
        std::vector<std::pair<double, double>> places;
        for (const auto& r : got) places.emplace_back(r.lat, r.lon);
        EXPECT_EQ(places, (std::vector<std::pair<double, double>>{
                              {40, 0}, {40, 5}, {40, 10}, {44, 0}, {44, 5}, {44, 10}, {48, 0}, {48, 5}, {48, 10}}));
        EXPECT_EQ(count_at_least(Level::warning), 0u);
    }
}

// A station is placed by its id; a station its id does not place, at its
// own place alone (to 5 decimals, about a metre, a longitude west of 0 the
// same as 360 degrees beyond it): never at the nearest point of another
// place, however near, nor at a point of another id.
TEST_F(StationListTest, StationPlacementByIdThenPlace) {
    Dataset ds = station_dataset({"a", "b", "c"}, {10, 20, 20}, {10, 20.5, 19.5}, {0}, {1, 2, 3});
    ds.set_data_var("station_reference", Variable("station", std::vector<std::string>{"A", "B", "C"}));
    Dataset without_ids = ds;
    without_ids.drop_vars({"site_id", "station_reference"});
    struct Case {
        const Dataset* ds;
        const char* sid;
        double lat, lon;
        std::optional<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {&ds, "b", 0, 0, 1},                       // "site_id" before "station_reference"; the place does not matter
        {&ds, "B", 10, 10, std::nullopt},          // ids differ in case: at the place of "a", another station
        {&ds, " a", 10, 10.5000001, std::nullopt},
        {&without_ids, "zz", 20, 20.5, 1},         // its own place
        {&without_ids, "zz", 20, 20.500004, 1},    // the same to 5 decimals
        {&without_ids, "zz", 20, 20.4, std::nullopt},   // 0.1 from "b": another station's place
        {&without_ids, "zz", 10, 10.4, std::nullopt},   // 0.4 from "a", within the radius: another station
        {&without_ids, "zz", 10, -350, 0},         // 10 degrees east
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}, {}", c.sid, c.lat, c.lon));
        auto idx = _find_station_index({.ds = *c.ds, .sid = c.sid, .sid_str = c.sid, .lat = c.lat, .lon = c.lon,
                                        .lat_field = "latitude", .lon_field = "longitude", .station_radius = 0.5});
        EXPECT_EQ(idx, c.want);
    }
    // A file of one station, its place single values: found at its place
    // alone.
    Dataset one;
    one.set_coord("latitude", Variable::scalar(1.0));
    one.set_coord("longitude", Variable::scalar(359.9));
    EXPECT_EQ(_find_station_index({.ds = one, .sid = "x", .sid_str = "x", .lat = 1, .lon = 359.9,
                                   .lat_field = "latitude", .lon_field = "longitude", .station_radius = 0.1,
                                   .first_site_id = "x", .debug = true}),
              std::optional<std::size_t>(0));
    EXPECT_TRUE(logged_prefix(Level::debug, "Station ID field not found. Tried: ['site_id', 'station_reference', "));
    EXPECT_EQ(_find_station_index({.ds = one, .sid = "x", .sid_str = "x", .lat = 1, .lon = -0.1,
                                   .lat_field = "latitude", .lon_field = "longitude", .station_radius = 0.5}),
              std::optional<std::size_t>(0));
    // 0.1 and 359.9 lie 0.2 apart on the circle, within the radius: another place.
    EXPECT_EQ(_find_station_index({.ds = one, .sid = "x", .sid_str = "x", .lat = 1, .lon = 0.1,
                                   .lat_field = "latitude", .lon_field = "longitude", .station_radius = 0.5}),
              std::nullopt);
}

// ---------------------------------------------------------------------------

class TimeStepTest : public zem_test::LogCheckedTest {};

Dataset timed(const std::vector<Timestamp>& times) {
    Dataset ds;
    ds.set_coord("time", Variable("time", times));
    return ds;
}

std::vector<Timestamp> steps(Timestamp start, std::vector<Duration> gaps) {
    std::vector<Timestamp> out{start};
    for (auto g : gaps) out.push_back(out.back() + g);
    return out;
}

TEST_F(TimeStepTest, FrequenciesFromMedianSteps) {
    using namespace std::chrono;
    const Timestamp t0 = T("2018-01-01");
    struct Case {
        const char* name;
        std::vector<Duration> gaps;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"59.9 s", {milliseconds(59900), milliseconds(59900)}, "59S"},
        {"60 s", {seconds(60)}, "1T"},
        {"15 min", {minutes(15), minutes(15)}, "15T"},
        {"90 min", {minutes(90)}, "1H"},
        {"3600 s", {hours(1)}, "1H"},
        {"36 h", {hours(36)}, "1D"},
        {"a week", {days(7)}, "1W"},
        {"months", {days(31), days(28), days(31), days(30)}, "1 month"},
        // 1 and 17 January, 1 February, 2 March, 2 April 2018: months (two
        // pairs a month apart), where the mean of the middle spacings said
        // 3 weeks (22.5 days) and their lower one 16 days.
        {"months and a stray value", {days(16), days(15), days(29), days(31)}, "1 month"},
        {"30-daily, two in one month", std::vector<Duration>(11, days(30)), "4W"},
        {"half a second", {milliseconds(500)}, "0S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dataset ds = timed(steps(t0, c.gaps));
        EXPECT_EQ(infer_time_frequency_from_datasets({&ds}), c.want);
    }
    // Pooled: 9 hourly and 2 daily differences give one hour.
    Dataset hourly = timed(steps(t0, std::vector<Duration>(9, hours(1))));
    Dataset daily = timed(steps(t0, {days(1), days(1)}));
    EXPECT_EQ(infer_time_frequency_from_datasets({&hourly, &daily}), "1H");
    EXPECT_EQ(infer_time_frequency_from_datasets({}), "H");
    // Identical times: warned and skipped, also without debug.
    Dataset same = timed({t0, t0});
    same.encoding["source"] = "/data/x/same.nc";
    EXPECT_EQ(infer_time_frequency_from_datasets({&same, nullptr}), "H");
    EXPECT_TRUE(logged(Level::warning,
                       "Dataset 0 (same.nc): All time values are identical (2018-01-01 00:00:00). Time decoding may "
                       "have failed. Skipping for frequency inference."));
    // A table of rows of two stations without ids, at one time: one step of
    // each, not a failed decoding (no warning); the rows of one place at
    // one time are warned of.
    for (const bool two_places : {true, false}) {
        SCOPED_TRACE(two_places ? "two places" : "one place");
        logs->clear();
        Dataset rows = timed({t0, t0});
        rows.set_coord("latitude", Variable("time", std::vector<double>{45, two_places ? 46 : 45},
                                            Value{{"units", "degrees_north"}}));
        rows.set_coord("longitude", Variable("time", std::vector<double>{7, 7}, Value{{"units", "degrees_east"}}));
        EXPECT_EQ(infer_time_frequency_from_datasets({&rows}), "H");
        EXPECT_EQ(count_at_least(Level::warning), two_places ? 0u : 1u);
    }
    // The decoded copy is preferred over stored numbers; DATEON is found.
    Dataset obs = station_dataset({"A"}, {1}, {1}, {0, 3, 6}, {1, 2, 3});
    Dataset dateon;
    dateon.set_coord("DATEON", Variable("DATEON", steps(t0, {hours(6), hours(6), hours(6)})));
    EXPECT_EQ(infer_time_frequency_from_datasets({&obs}), "3H");
    EXPECT_EQ(infer_time_frequency_from_datasets({&dateon}), "6H");
}

// A time variable of texts (a NetCDF observation file's) is read as the
// table readers read time cells: ISO times with "T", a "Z" or an offset
// taken to UTC, and 24:00 as the next midnight.
TEST_F(TimeStepTest, TimeTextsAreReadAsTimeCells) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"T and Z", {"2024-01-01T00:00:00Z", "2024-01-01T03:00:00Z", "2024-01-01T06:00:00Z"}, "3H"},
        // 00:00, 03:00 and 06:00 UTC; read without their offsets they would
        // be 02:00, 03:00 and 01:00.
        {"offsets", {"2024-01-01T02:00:00+02:00", "2024-01-01T03:00:00Z", "2024-01-01T01:00:00-05:00"}, "3H"},
        {"24:00", {"2024-01-01 18:00", "2024-01-01 21:00", "2024-01-01 24:00"}, "3H"},
        {"plain", {"2024-01-01 00:00:00", "2024-01-01T06:00", ""}, "6H"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<zem::OptString> texts;
        for (const auto& t : c.texts) texts.emplace_back(t);
        Dataset ds;
        ds.set_coord("time", Variable("time", texts));
        EXPECT_EQ(infer_time_frequency_from_datasets({&ds}, "time", true), c.want);
        // The same texts left by a reader as the decoded times.
        Dataset decoded = ds;
        Value values = Value::array();
        for (const auto& t : c.texts) values.push_back(t);
        decoded.attrs["_decoded_time_values"] = values;
        EXPECT_EQ(infer_time_frequency_from_datasets({&decoded}, "time", true), c.want);
    }
}

// ---------------------------------------------------------------------------

class ExtractionTest : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        zem_test::LogCheckedTest::SetUp();
        testing::reset_flags();
    }
    static StationCoords coords(std::vector<std::pair<std::string, std::pair<double, double>>> s) {
        StationCoords out;
        for (auto& [id, p] : s) out.push_back(StationRecord{.lat = p.first, .lon = p.second, .site_id = id});
        return out;
    }
};

const std::vector<double>& values_of(const StationEntry& e, const std::string& var) {
    return std::get<std::vector<double>>(*e.find(var));
}
const Times& times_of(const StationEntry& e) { return std::get<Times>(e.time); }

TEST_F(ExtractionTest, ObservationSeriesMeansAndIds) {
    // Two files that overlap at hour 2; Z of d2 lies where B of d1 lies.
    Dataset d1 = station_dataset({"A", "B"}, {45, 50}, {10, 20}, {0, 1, 2}, {1, NaN, 1.5, NaN, 3, NaN}, "d1.nc");
    Dataset d2 = station_dataset({"A", "Z"}, {45, 50}, {10, 20}, {2, 3}, {9, 7, 4, 8}, "d2.nc");
    DatasetList list{&d1, &d2};
    StationCoords st = coords({{"A", {45, 10}}, {"B", {50, 20}}, {"Q", {0, 0}}});
    st.push_back(StationRecord{.lat = 1, .lon = 1});  // no id
    st.push_back(StationRecord{.lat = NaN, .lon = 1, .site_id = "N"});
    st.push_back(StationRecord{.lat = 50, .lon = 20, .site_id = "P"});  // an id no file writes
    auto [ts, means] = extract_station_values({.datasets = list, .station_coords = st, .variable = "O3",
                                               .start_date = "2018-02-01", .end_date = "2018-02-03",
                                               .data_type = "ebas", .station_radius = 0.5});
    ASSERT_EQ(ts.size(), 5u);
    ASSERT_EQ(means.size(), 5u);
    EXPECT_EQ(ts[0].station.site_id, "A");
    EXPECT_EQ(times_of(ts[0]), (Times{T("2018-02-01 00:00"), T("2018-02-01 01:00"), T("2018-02-01 02:00"),
                                      T("2018-02-01 03:00")}));
    EXPECT_EQ(values_of(ts[0], "O3"), (std::vector<double>{1, 1.5, 3, 4}));
    EXPECT_EQ(std::get<Value>(*means[0].find("O3")).get<double>(), 2.375);
    EXPECT_EQ(std::get<std::optional<Timestamp>>(means[0].time), T("2018-02-01 01:30"));
    // B: held by d1 alone, whose values of it are all missing; Z, at the
    // same position in d2, is another station.
    EXPECT_EQ(ts[1].station.site_id, "B");
    EXPECT_TRUE(times_of(ts[1]).empty());
    // Q: no data, NaN mean at the middle of the period.
    EXPECT_TRUE(times_of(ts[2]).empty());
    EXPECT_TRUE(std::isnan(std::get<Value>(*means[2].find("O3")).get<double>()));
    EXPECT_EQ(std::get<std::optional<Timestamp>>(means[2].time),
              T("2018-02-01") + std::chrono::hours(35) + std::chrono::milliseconds(59500) + std::chrono::minutes(59));
    // A station without id: "S" + its position.
    EXPECT_EQ(ts[3].station.site_id, "S003");
    // P, held by no file: at its place stand B of d1 and Z of d2, other
    // stations (other ids); none of their values is P's.
    EXPECT_EQ(ts[4].station.site_id, "P");
    EXPECT_TRUE(times_of(ts[4]).empty());
}

// A step of an observation file without a time stamp (its stored time was
// missing) is left out of the series; the file's other steps stay.
TEST_F(ExtractionTest, AStepWithoutTimeStampIsLeftOut) {
    Dataset d = station_dataset({"A", "B"}, {45, 50}, {10, 20}, {0, 1, 2}, {1, 2, 3, 4, 5, 6});
    d.attrs["_decoded_time_values"][1] = nullptr;
    const StationCoords st = coords({{"A", {45, 10}}, {"B", {50, 20}}});
    auto [ts, means] = extract_station_values({.datasets = {&d}, .station_coords = st, .variable = "O3",
                                               .start_date = "2018-02-01", .end_date = "2018-02-01",
                                               .data_type = "ebas"});
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(times_of(ts[0]), (Times{T("2018-02-01 00:00"), T("2018-02-01 02:00")}));
    EXPECT_EQ(values_of(ts[0], "O3"), (std::vector<double>{1, 5}));
    EXPECT_EQ(values_of(ts[1], "O3"), (std::vector<double>{2, 6}));
    EXPECT_EQ(count_at_least(Level::warning), 0u);
}

// Stored times whose units carry a time zone, a "T" or an hour without
// minutes are read as the CF time decoder reads them: every station gets
// its series.
TEST_F(ExtractionTest, TimeUnitsOfEveryReferenceForm) {
    struct Case {
        const char* units;
        std::vector<double> stored;
        const char* second = "2018-02-01 01:00";  // the time of the second value
    };
    const std::vector<Case> cases = {
        {"hours since 2018-02-01", {0, 1}},
        {"hours since 2018-2-1", {0, 1}},
        {"hours since 1900-01-01 00:00:00 UTC", {43130 * 24, 43130 * 24 + 1}},
        {"days since 1900-01-01 00:00:00 UTC", {43130, 43130.5}, "2018-02-01 12:00"},
        {"hours since 2018-02-01T00:00:00Z", {0, 1}},
        {"hours since 2018-02-01T00:00:00z", {0, 1}},
        {"hours since 2018-02-01 00:00:00 utc", {0, 1}},
        {"hours since 2018-02-01 UT", {0, 1}},
        {"hours since 2018-02-01 00:00:00 +00:00", {0, 1}},
        {"hours since 2018-02-01 01:00:00 +01:00", {0, 1}},
        {"hours since 2018-02-01 00", {0, 1}},
        {"minutes since 2018-01-31T23:00:00", {60, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        logs->clear();
        Dataset d = station_dataset({"A", "B"}, {45, 50}, {10, 20}, c.stored, {1, 2, 3, 4});
        d.attrs.erase("_decoded_time_values");
        d.set_coord("time", Variable("time", c.stored, Value{{"units", c.units}}));
        const StationCoords st = coords({{"A", {45, 10}}, {"B", {50, 20}}});
        auto [ts, means] = extract_station_values({.datasets = {&d}, .station_coords = st, .variable = "O3",
                                                   .start_date = "2018-02-01", .end_date = "2018-02-01",
                                                   .data_type = "ebas"});
        ASSERT_EQ(ts.size(), 2u);
        EXPECT_EQ(times_of(ts[0]), (Times{T("2018-02-01 00:00"), T(c.second)}));
        EXPECT_EQ(values_of(ts[0], "O3"), (std::vector<double>{1, 3}));
        EXPECT_EQ(values_of(ts[1], "O3"), (std::vector<double>{2, 4}));
    }
    // A reference that is no date still gives no series; the station counts
    // among those that could not be read, with or without debug (which
    // adds a debug line per station, no error of the run).
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        logs->clear();
        Dataset bad = station_dataset({"A"}, {45}, {10}, {0}, {1});
        bad.attrs.erase("_decoded_time_values");
        bad.set_coord("time", Variable("time", std::vector<double>{0}, Value{{"units", "hours since launch"}}));
        SeriesReport report;
        auto [ts, means] = extract_station_values({.datasets = {&bad}, .station_coords = coords({{"A", {45, 10}}}),
                                                   .variable = "O3", .start_date = "2018-02-01",
                                                   .end_date = "2018-02-01", .data_type = "ebas", .debug = debug,
                                                   .report = &report});
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_TRUE(times_of(ts[0]).empty());
        EXPECT_EQ(report.failed, 1u);
        EXPECT_NE(report.first_cause.find("unable to decode time"), std::string::npos) << report.first_cause;
        EXPECT_TRUE(logged_prefix(Level::warning, "Could not read O3 at 1 of 1 station(s) from the ebas datasets; "
                                                  "first cause: "));
        EXPECT_EQ(logged_prefix(Level::debug, "Failed to extract time series for station A (idx=0): unable to "
                                              "decode time"),
                  debug);
        EXPECT_EQ(count_at_least(Level::error), 0u);
    }
    // A dataset whose times all lie outside the period gives nothing and
    // fails nothing.
    {
        logs->clear();
        Dataset early = station_dataset({"A"}, {45}, {10}, {0}, {1});
        SeriesReport report;
        auto [ts, means] = extract_station_values({.datasets = {&early}, .station_coords = coords({{"A", {45, 10}}}),
                                                   .variable = "O3", .start_date = "2019-02-01",
                                                   .end_date = "2019-02-01", .data_type = "ebas", .report = &report});
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_TRUE(times_of(ts[0]).empty());
        EXPECT_EQ(report.failed, 0u);
        EXPECT_EQ(count_at_least(Level::warning), 0u);
    }
}

// Longitudes written as texts beside numeric latitudes: the stations found
// by id keep their series, the others get the dataset's warning and nothing
// (no read past the coordinates that could not be indexed).
TEST_F(ExtractionTest, CoordinatesThatCannotBeIndexed) {
    Dataset d = station_dataset({"A", "B"}, {45, 50}, {10, 20}, {0, 1}, {1, 2, 3, 4}, "textlon.nc");
    d.set_coord("longitude", Variable("station", std::vector<std::string>{"10E", "20E"}));
    StationCoords st = coords({{"A", {45, 10}}, {"Q", {50, 20}}, {"R", {45, 10}}, {"B", {50, 20}}});
    auto [ts, means] = extract_station_values({.datasets = {&d}, .station_coords = st, .variable = "O3",
                                               .start_date = "2018-02-01", .end_date = "2018-02-01",
                                               .data_type = "ebas", .station_radius = 0.5});
    ASSERT_EQ(ts.size(), 4u);
    EXPECT_EQ(values_of(ts[0], "O3"), (std::vector<double>{1, 3}));
    EXPECT_TRUE(times_of(ts[1]).empty());
    EXPECT_TRUE(times_of(ts[2]).empty());
    EXPECT_EQ(values_of(ts[3], "O3"), (std::vector<double>{2, 4}));
    for (const char* sid : {"Q", "R"}) {
        const std::string warning = fmt::format("Could not process station {} in dataset textlon.nc: ", sid);
        EXPECT_TRUE(logged_prefix(Level::warning, warning)) << sid;
    }
    // The failures counted, once, with the first cause.
    EXPECT_TRUE(logged_prefix(Level::warning, "Could not read O3 at 2 of 4 station(s) from the ebas datasets; first "
                                              "cause: textlon.nc: "));
    EXPECT_EQ(count_at_least(Level::warning), 3u);
    // Placed alone, the same: the id first, then the failure of the coordinates.
    EXPECT_EQ(_find_station_index({.ds = d, .sid = "B", .sid_str = "B", .lat = 0, .lon = 0, .lat_field = "latitude",
                                   .lon_field = "longitude", .station_radius = 0.5}),
              std::optional<std::size_t>(1));
    EXPECT_THROW(_find_station_index({.ds = d, .sid = "Q", .sid_str = "Q", .lat = 50, .lon = 20,
                                      .lat_field = "latitude", .lon_field = "longitude", .station_radius = 0.5}),
                 TypeError);
}

// Observation files none of which holds the variable under the catalogue's
// name: one warning for the whole extraction (not one per station and
// file), naming what the files hold along time; none when any file holds it.
TEST_F(ExtractionTest, FilesWithoutTheVariableAreNamedOnce) {
    Dataset d1 = station_dataset({"A", "B"}, {45, 50}, {10, 20}, {0, 1}, {1, 2, 3, 4}, "d1.nc").rename({{"ozone", "O3"}});
    Dataset d2 = station_dataset({"A"}, {45}, {10}, {2}, {5}, "d2.nc").rename({{"ozone", "O3"}});
    d2.set_data_var("NO2", Variable({"time", "station"}, {1, 1}, std::vector<double>{6}));
    const Dataset holds = station_dataset({"A"}, {45}, {10}, {3}, {7}, "d3.nc");
    const StationCoords st = coords({{"A", {45, 10}}, {"B", {50, 20}}});
    auto [ts, means] = extract_station_values({.datasets = {&d1, &d2}, .station_coords = st, .variable = "O3",
                                               .start_date = "2018-02-01", .end_date = "2018-02-01",
                                               .data_type = "ebas"});
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_TRUE(times_of(ts[0]).empty());
    EXPECT_EQ(messages_at(Level::warning),
              (std::vector<std::string>{"No observation file holds 'ozone' (the name of O3 for network ebas): 2 files "
                                        "read, their data variables: O3, NO2"}));
    logs->clear();
    auto [ts2, means2] = extract_station_values({.datasets = {&d1, &holds}, .station_coords = st, .variable = "O3",
                                                 .start_date = "2018-02-01", .end_date = "2018-02-01",
                                                 .data_type = "ebas"});
    EXPECT_EQ(values_of(ts2[0], "O3"), (std::vector<double>{7}));
    EXPECT_EQ(count_at_least(Level::warning), 0u);
}

TEST_F(ExtractionTest, ValuesKeep32BitPrecision) {
    Dataset d = station_dataset({"A"}, {45}, {10}, {0}, {41.23456789});
    auto [ts, means] = extract_station_values({.datasets = {&d}, .station_coords = coords({{"A", {45, 10}}}),
                                               .variable = "O3", .start_date = "2018-02-01",
                                               .end_date = "2018-02-01", .data_type = "ebas"});
    EXPECT_EQ(values_of(ts[0], "O3")[0], 41.23457);
}

// Two datasets that hold the same times give the first one's value there,
// or where that is missing the later one's, on the uniform grid as in the
// series joined without it; only the time both give a value counts as a
// repeat.
TEST_F(ExtractionTest, RepeatedTimesKeepTheFirstPresentValueOnEitherPath) {
    const Dataset first = station_dataset({"A"}, {45}, {10}, {0, 1, 2}, {1, NAN, 3}, "first.nc");
    const Dataset later = station_dataset({"A"}, {45}, {10}, {1, 2, 3}, {20, 30, 40}, "later.nc");
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "uniform grid" : "data times");
        auto [ts, means] = extract_station_values({.datasets = {&first, &later},
                                                   .station_coords = coords({{"A", {45, 10}}}), .variable = "O3",
                                                   .start_date = "2018-02-01", .end_date = "2018-02-01",
                                                   .data_type = "ebas", .use_uniform_time_grid = grid});
        std::vector<double> v = values_of(ts[0], "O3");
        ASSERT_GE(v.size(), 4u);
        v.resize(4);
        EXPECT_EQ(v[0], 1);
        EXPECT_EQ(v[1], 20);
        EXPECT_EQ(v[2], 3);
        EXPECT_EQ(v[3], 40);
        EXPECT_TRUE(logged(Level::warning,
                           "Observation files give a value at 1 station time where an earlier file gives one "
                           "(first: station A at 2018-02-01 02:00:00): first.nc and later.nc: 1; each of them keeps "
                           "the value of the earlier file (the files in the order of the dates in their names, then "
                           "of their paths), and a time that a file leaves missing takes the value of the next file "
                           "that gives one"));
        logs->clear();
    }
}

TEST_F(ExtractionTest, UniformGrid) {
    Dataset d = station_dataset({"A"}, {45}, {10}, {0, 0.5, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6});
    StationCoords st = coords({{"A", {45, 10}}});
    auto [ts, means] = extract_station_values({.datasets = {&d}, .station_coords = st, .variable = "O3",
                                               .start_date = "2018-02-01", .end_date = "2018-02-03",
                                               .data_type = "ebas", .use_uniform_time_grid = true,
                                               .debug = true});
    // The step of the data is 1 hour (median): 72 points; 00:30 lies in the
    // hour of 00:00, whose first value stays.
    ASSERT_EQ(times_of(ts[0]).size(), 72u);
    EXPECT_EQ(times_of(ts[0]).back(), T("2018-02-03 23:00"));
    auto v = values_of(ts[0], "O3");
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 3);
    EXPECT_TRUE(std::isnan(v[71]));
    EXPECT_TRUE(logged(Level::debug,
                       "Created uniform time grid: 72 points from 2018-02-01 00:00:00 to 2018-02-03 23:59:59 at 1H"));
    EXPECT_TRUE(logged(Level::warning,
                       "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value "
                       "of their station nearer the time the series' step puts there, or of an earlier file at the "
                       "same time, and were left out (A: 2018-02-01 00:30:00 beside 2018-02-01 00:00:00)."));
    EXPECT_EQ(std::get<std::optional<Timestamp>>(means[0].time), T("2018-02-02 11:30"));

    // An end before the start: no grid, the data's own times.
    logs->clear();
    auto [ts2, m2] = extract_station_values({.datasets = {&d}, .station_coords = st, .variable = "O3",
                                             .start_date = "2018-02-03", .end_date = "2018-02-01",
                                             .data_type = "ebas", .use_uniform_time_grid = true, .debug = true});
    EXPECT_TRUE(logged(Level::error, "Failed to create uniform time grid with freq=1H. Falling back to actual timestamps."));
    EXPECT_TRUE(logged(Level::debug, "Using actual data timestamps (no uniform grid)"));

    // 100000 points: no warning; 100001: the warning, grid kept.
    Dataset sec;
    sec.set_coord("time", Variable("time", std::vector<Timestamp>{T("2018-01-01 00:00:00"), T("2018-01-01 00:00:01")}));
    for (auto [end, warned] : {std::pair{"2018-01-02 03:46:39", false}, std::pair{"2018-01-02 03:46:40", true}}) {
        logs->clear();
        extract_station_values({.datasets = {&sec}, .station_coords = {}, .variable = "O3",
                                .start_date = "2018-01-01", .end_date = end, .data_type = "ebas",
                                .use_uniform_time_grid = true});
        EXPECT_EQ(logged_prefix(Level::warning, "Uniform time grid is very large (100001 points)."), warned) << end;
    }
}

// The uniform grid takes its step from the data's own spacing and places
// every value of the period on a point of its own day: monthly means
// (stamped on the 1st or the 16th) on calendar months in phase with them,
// yearly means on years, hourly values at half past the hour on their
// hours (a grid from midnight); a spacing of exactly 4 weeks stays 4 weeks.
TEST_F(ExtractionTest, UniformGridPlacesEveryValueOnTheIntervalItLiesIn) {
    constexpr double kDay = 24;
    struct Case {
        const char* name;
        std::vector<double> hours;  // since 2018-02-01
        const char* end;
        const char* step;
        std::vector<const char*> points;  // of the grid
        std::vector<double> values;       // at those points
    };
    const std::vector<Case> cases = {
        {"monthly means on the 1st", {0, 28 * kDay, 59 * kDay, 89 * kDay}, "2018-05-31", "1 month",
         {"2018-02-01", "2018-03-01", "2018-04-01", "2018-05-01"}, {1, 2, 3, 4}},
        {"monthly means on the 16th", {15 * kDay, 43 * kDay, 74 * kDay, 104 * kDay}, "2018-05-31", "1 month",
         {"2018-02-16", "2018-03-16", "2018-04-16", "2018-05-16"}, {1, 2, 3, 4}},
        {"every 4 weeks", {0, 28 * kDay, 56 * kDay, 84 * kDay}, "2018-05-31", "4W",
         {"2018-02-01", "2018-03-01", "2018-03-29", "2018-04-26", "2018-05-24"}, {1, 2, 3, 4, NAN}},
        {"yearly means", {0, 365 * kDay, 730 * kDay}, "2020-12-31", "12 months",
         {"2018-02-01", "2019-02-01", "2020-02-01"}, {1, 2, 3}},
        {"hourly at half past", {0.5, 1.5, 2.5, 3.5}, "2018-02-01 03:59:59", "1H",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00"}, {1, 2, 3, 4}},
        {"3-hourly at half past", {1.5, 4.5, 7.5}, "2018-02-01 08:59:59", "3H",
         {"2018-02-01 00:00", "2018-02-01 03:00", "2018-02-01 06:00"}, {1, 2, 3}},
        // The period starts on a Thursday.
        {"weekly on Mondays", {4 * kDay, 11 * kDay, 18 * kDay, 25 * kDay}, "2018-02-28", "1W",
         {"2018-02-05", "2018-02-12", "2018-02-19", "2018-02-26"}, {1, 2, 3, 4}},
        // Stamped at the middle of their months: most at 12:00 of the 16th,
        // which the others take, each in its own month.
        {"monthly means at the middle of their months", {14 * kDay, 43.5 * kDay, 74 * kDay, 104.5 * kDay},
         "2018-05-31", "1 month",
         {"2018-02-16 12:00", "2018-03-16 12:00", "2018-04-16 12:00", "2018-05-16 12:00"}, {1, 2, 3, 4}},
        {"monthly means on the last day", {27 * kDay, 58 * kDay, 88 * kDay, 119 * kDay}, "2018-05-31", "1 month",
         {"2018-02-28", "2018-03-31", "2018-04-30", "2018-05-31"}, {1, 2, 3, 4}},
        {"yearly values of 2 July", {151 * kDay, 516 * kDay, 882 * kDay}, "2020-12-31", "12 months",
         {"2018-07-02", "2019-07-02", "2020-07-02"}, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        std::vector<double> values;
        for (std::size_t i = 0; i < c.hours.size(); ++i) values.push_back(static_cast<double>(i + 1));
        const Dataset d = station_dataset({"A"}, {45}, {10}, c.hours, values);
        auto [ts, means] = extract_station_values({.datasets = {&d}, .station_coords = coords({{"A", {45, 10}}}),
                                                   .variable = "O3", .start_date = "2018-02-01", .end_date = c.end,
                                                   .data_type = "ebas", .use_uniform_time_grid = true,
                                                   .debug = true});
        std::vector<std::optional<Timestamp>> points;
        for (const char* p : c.points) points.emplace_back(T(p));
        EXPECT_EQ(times_of(ts[0]), points);
        const auto got = values_of(ts[0], "O3");
        ASSERT_EQ(got.size(), c.values.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.values[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else {
                EXPECT_EQ(got[i], c.values[i]) << i;
            }
        }
        EXPECT_TRUE(logged_prefix(Level::debug, fmt::format("Created uniform time grid: {} points from 2018-02-01 "
                                                            "00:00:00 to ",
                                                            c.points.size())));
        EXPECT_EQ(messages_at(Level::warning), std::vector<std::string>{});
        const std::string at = std::string(" at ") + c.step;
        bool said = false;
        for (const auto& m : messages_at(Level::debug)) said = said || m.ends_with(at);
        EXPECT_TRUE(said) << at;
    }
}

// A point of the uniform grid keeps the value of the series' own step: of
// the values placed on it, the one nearest the time the step puts there
// (the point, or for a grid from midnight the place in the step most
// times take); the others are said with their station and times. Each
// value says its time: month + day / 100 (monthly, weekly), day + hour /
// 100 (daily), hour + minute / 100 (hourly), year - 2000 + month / 100 +
// day / 10000 (yearly). Before, the first value of a point stayed: the
// stray value wherever it came first, in its file or in an earlier file.
// On a grid from midnight a value stamped a little off its step's time
// stands for the step whose time it lies nearest (07:00 among values at
// hh:59 for 06:00, 06:58 among values on the hour for 07:00), where it
// fell in the next or the previous hour's point and its own stayed empty.
TEST_F(ExtractionTest, UniformGridKeepsTheValueOfTheSeriesStepAtEachPoint) {
    constexpr double kDay = 24;
    struct Case {
        const char* name;
        std::vector<double> hours;  // since 2018-02-01
        std::vector<double> values;
        const char* end;
        std::vector<const char*> points;  // of the grid
        std::vector<double> kept;         // at those points
        const char* left_out;             // the warning's station and times (none: no warning)
        // A file read before the one of `hours`: its hours and values.
        std::vector<double> earlier_hours = {}, earlier_values = {};
        // The hours of a station B elsewhere, in a file of its own.
        std::vector<double> b_hours = {};
    };
    const std::vector<Case> cases = {
        {"monthly means of the 16th and a stray value of 1 March",
         {15 * kDay, 28 * kDay, 43 * kDay, 74 * kDay, 104 * kDay}, {2.16, 3.01, 3.16, 4.16, 5.16}, "2018-05-31",
         {"2018-02-16", "2018-03-16", "2018-04-16", "2018-05-16"}, {2.16, 3.16, 4.16, 5.16},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1 month) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-03-01 00:00:00 beside 2018-03-16 00:00:00)."},
        {"hourly values at half past and a stray one at 05:20",
         {0.5, 1.5, 2.5, 3.5, 4.5, 5 + 20.0 / 60, 5.5, 6.5, 7.5}, {0.30, 1.30, 2.30, 3.30, 4.30, 5.20, 5.30, 6.30, 7.30},
         "2018-02-01 07:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00",
          "2018-02-01 05:00", "2018-02-01 06:00", "2018-02-01 07:00"},
         {0.30, 1.30, 2.30, 3.30, 4.30, 5.30, 6.30, 7.30},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 05:20:00 beside 2018-02-01 05:30:00)."},
        {"daily values at noon and a stray one at midnight of 3 February",
         {12, 36, 48, 60, 84, 108}, {1.12, 2.12, 3.00, 3.12, 4.12, 5.12}, "2018-02-05",
         {"2018-02-01", "2018-02-02", "2018-02-03", "2018-02-04", "2018-02-05"}, {1.12, 2.12, 3.12, 4.12, 5.12},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1D) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-03 00:00:00 beside 2018-02-03 12:00:00)."},
        {"hourly values at hh:59, the one of 02:59 stamped 03:00",
         {59.0 / 60, 1 + 59.0 / 60, 3, 3 + 59.0 / 60, 4 + 59.0 / 60}, {0.59, 1.59, 3.00, 3.59, 4.59},
         "2018-02-01 04:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00"},
         {0.59, 1.59, 3.00, 3.59, 4.59}, nullptr},
        {"hourly values on the hour, the one of 03:00 stamped 02:58",
         {0, 1, 2, 2 + 58.0 / 60, 4}, {0.00, 1.00, 2.00, 2.58, 4.00}, "2018-02-01 04:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00"},
         {0.00, 1.00, 2.00, 2.58, 4.00}, nullptr},
        // Midnight lies nearest 23:59 of the day before, but stays in its
        // own day: its day's first point, which 00:59 keeps.
        {"hourly values at hh:59, one stamped at midnight",
         {0, 59.0 / 60, 1 + 59.0 / 60, 2 + 59.0 / 60}, {0.00, 0.59, 1.59, 2.59}, "2018-02-01 02:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00"}, {0.59, 1.59, 2.59},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 00:00:00 beside 2018-02-01 00:59:00)."},
        // Two values as near 05:30, the time of 05:00's value: the earlier.
        {"hourly values at half past, 05:30 missing, one at 05:20 and one at 05:40",
         {0.5, 1.5, 2.5, 3.5, 4.5, 5 + 20.0 / 60, 5 + 40.0 / 60, 6.5, 7.5, 8.5},
         {0.30, 1.30, 2.30, 3.30, 4.30, 5.20, 5.40, 6.30, 7.30, 8.30}, "2018-02-01 08:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00",
          "2018-02-01 05:00", "2018-02-01 06:00", "2018-02-01 07:00", "2018-02-01 08:00"},
         {0.30, 1.30, 2.30, 3.30, 4.30, 5.20, 6.30, 7.30, 8.30},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 05:40:00 beside 2018-02-01 05:20:00)."},
        // The stray value of 1 March in a file read first: March's mean,
        // in the later file, keeps the point, as within one file.
        {"monthly means of the 16th, a stray value of 1 March in an earlier file",
         {15 * kDay, 43 * kDay, 74 * kDay, 104 * kDay}, {2.16, 3.16, 4.16, 5.16}, "2018-05-31",
         {"2018-02-16", "2018-03-16", "2018-04-16", "2018-05-16"}, {2.16, 3.16, 4.16, 5.16},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1 month) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-03-01 00:00:00 beside 2018-03-16 00:00:00).",
         {28 * kDay}, {3.01}},
        // The stray stamped 05:20 in the earlier file, 05:30 in the later.
        {"hourly values at half past, a stray value at 05:20 in an earlier file",
         {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5}, {0.30, 1.30, 2.30, 3.30, 4.30, 5.30, 6.30}, "2018-02-01 06:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00",
          "2018-02-01 05:00", "2018-02-01 06:00"},
         {0.30, 1.30, 2.30, 3.30, 4.30, 5.30, 6.30},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 05:20:00 beside 2018-02-01 05:30:00).",
         {5 + 20.0 / 60}, {5.20}},
        // The value of a later file nearer 05:30 than the earlier file's
        // (both strays), and the earlier's, 05:45, left out.
        {"hourly values at half past, strays at 05:45 and (a later file) 05:25",
         {0.5, 1.5, 2.5, 3.5, 4.5, 5 + 25.0 / 60, 6.5}, {0.30, 1.30, 2.30, 3.30, 4.30, 5.25, 6.30},
         "2018-02-01 06:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00",
          "2018-02-01 05:00", "2018-02-01 06:00"},
         {0.30, 1.30, 2.30, 3.30, 4.30, 5.25, 6.30},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 05:45:00 beside 2018-02-01 05:25:00).",
         {5.75}, {5.45}},
        // Most of the data's values lie at half past (B's), A's on the
        // hour: A's own place in the step places them, each on its hour,
        // where half past took 01:00 to 00:00 beside 00:00's value.
        {"hourly values on the hour beside a station of more values at half past",
         {0, 1, 3, 4}, {0.00, 1.00, 3.00, 4.00}, "2018-02-01 04:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00"},
         {0.00, 1.00, NAN, 3.00, 4.00}, nullptr, {}, {}, {0.5, 1.5, 2.5, 3.5, 4.5}},
        // The station's first file at half past, its second on the hour:
        // the series' place is half past, and each value of the second file,
        // as near the half past before it as the one after, stands for the
        // hour it is stamped at (the point of its own time), not the one
        // before (05:00's value at 04:00, 07:00's point empty).
        {"hourly values at half past in an earlier file, on the hour in a later one",
         {5, 6, 7}, {5.00, 6.00, 7.00}, "2018-02-01 07:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00",
          "2018-02-01 05:00", "2018-02-01 06:00", "2018-02-01 07:00"},
         {0.30, 1.30, 2.30, 3.30, NAN, 5.00, 6.00, 7.00}, nullptr, {0.5, 1.5, 2.5, 3.5}, {0.30, 1.30, 2.30, 3.30}},
        {"hourly values at half past, then on the hour, in one file",
         {0.5, 1.5, 2.5, 3.5, 5, 6, 7}, {0.30, 1.30, 2.30, 3.30, 5.00, 6.00, 7.00}, "2018-02-01 07:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00", "2018-02-01 03:00", "2018-02-01 04:00",
          "2018-02-01 05:00", "2018-02-01 06:00", "2018-02-01 07:00"},
         {0.30, 1.30, 2.30, 3.30, NAN, 5.00, 6.00, 7.00}, nullptr},
        // 3-hourly values, most of them stamped 89 minutes off their step's
        // time, after it (4) or before it (3): no place in the step is the
        // series' (a minority of jittered values is no phase), so each value
        // goes to the point of its own day nearest it. 12:00's value
        // (10:31) keeps 12:00, where the place of the four (+89 min) put it
        // on 09:00 beside 09:00's own value and left 12:00 empty. 24:00's
        // value (22:31) stays in its own day, beside 21:00's (22:29).
        {"3-hourly values jittered by 89 minutes either way",
         {1 + 29.0 / 60, 1 + 31.0 / 60, 7 + 29.0 / 60, 9, 10 + 31.0 / 60, 15, 19 + 29.0 / 60, 22 + 29.0 / 60,
          22 + 31.0 / 60, 27},
         {1.29, 1.31, 7.29, 9.00, 10.31, 15.00, 19.29, 22.29, 22.31, 27.00}, "2018-02-02 05:59:59",
         {"2018-02-01 00:00", "2018-02-01 03:00", "2018-02-01 06:00", "2018-02-01 09:00", "2018-02-01 12:00",
          "2018-02-01 15:00", "2018-02-01 18:00", "2018-02-01 21:00", "2018-02-02 00:00", "2018-02-02 03:00"},
         {1.29, 1.31, 7.29, 9.00, 10.31, 15.00, 19.29, 22.29, NAN, 27.00},
         "1 values of 1 station(s) share their point of the uniform time grid (step 3H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 22:31:00 beside 2018-02-01 22:29:00)."},
        // One odd value a minute after the first splits an hour in two
        // (spacings 1, 59, 60 minutes): the step stays the hour, where the
        // median spacing (59 minutes) laid points at 00:01, 01:00, 01:59.
        {"hourly values and an odd one at 00:01",
         {0, 1.0 / 60, 1, 2}, {0.00, 0.01, 1.00, 2.00}, "2018-02-01 02:59:59",
         {"2018-02-01 00:00", "2018-02-01 01:00", "2018-02-01 02:00"}, {0.00, 1.00, 2.00},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1H) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-01 00:01:00 beside 2018-02-01 00:00:00)."},
        // Daily values at 23:00, two at midnight (spacings 24, 1, 23, 25
        // hours): a step of a day, where the median (23 hours) laid points at
        // 02:00, 01:00 (2 Feb), ... and put 5 February's value on 5 Feb 21:00.
        // 3 February keeps its 23:00 value, the series' place; 4 February
        // has none.
        {"daily values at 23:00 and two at midnight",
         {23, 47, 48, 71, 96}, {1.23, 2.23, 3.00, 3.23, 5.00}, "2018-02-05",
         {"2018-02-01", "2018-02-02", "2018-02-03", "2018-02-04", "2018-02-05"}, {1.23, 2.23, 3.23, NAN, 5.00},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1D) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-03 00:00:00 beside 2018-02-03 23:00:00)."},
        // The period starts on a Thursday; the Sunday lies nearer the next Monday.
        {"weekly values of Mondays and a stray one of Sunday 11 February",
         {4 * kDay, 10 * kDay, 11 * kDay, 18 * kDay, 25 * kDay, 32 * kDay, 39 * kDay, 46 * kDay, 53 * kDay},
         {2.05, 2.11, 2.12, 2.19, 2.26, 3.05, 3.12, 3.19, 3.26}, "2018-03-31",
         {"2018-02-05", "2018-02-12", "2018-02-19", "2018-02-26", "2018-03-05", "2018-03-12", "2018-03-19",
          "2018-03-26"},
         {2.05, 2.12, 2.19, 2.26, 3.05, 3.12, 3.19, 3.26},
         "1 values of 1 station(s) share their point of the uniform time grid (step 1W) with a value of their "
         "station nearer the time the series' step puts there, or of an earlier file at the same time, and were "
         "left out (A: 2018-02-11 00:00:00 beside 2018-02-12 00:00:00)."},
        {"yearly values of 2 July and a stray one of 1 February 2019",
         {151 * kDay, 365 * kDay, 516 * kDay, 882 * kDay, 1247 * kDay}, {18.0702, 19.0201, 19.0702, 20.0702, 21.0702},
         "2021-12-31", {"2018-07-02", "2019-07-02", "2020-07-02", "2021-07-02"}, {18.0702, 19.0702, 20.0702, 21.0702},
         "1 values of 1 station(s) share their point of the uniform time grid (step 12 months) with a value of "
         "their station nearer the time the series' step puts there, or of an earlier file at the same time, and "
         "were left out (A: 2019-02-01 00:00:00 beside 2019-07-02 00:00:00)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const Dataset d = station_dataset({"A"}, {45}, {10}, c.hours, c.values);
        const Dataset earlier = station_dataset({"A"}, {45}, {10}, c.earlier_hours, c.earlier_values);
        const Dataset b = station_dataset({"B"}, {50}, {20}, c.b_hours, std::vector<double>(c.b_hours.size(), 9));
        DatasetList datasets = {&d};
        if (!c.earlier_hours.empty()) datasets = {&earlier, &d};
        if (!c.b_hours.empty()) datasets = {&b, &d};
        auto [ts, means] = extract_station_values({.datasets = datasets, .station_coords = coords({{"A", {45, 10}}}),
                                                   .variable = "O3", .start_date = "2018-02-01", .end_date = c.end,
                                                   .data_type = "ebas", .use_uniform_time_grid = true});
        std::vector<std::optional<Timestamp>> points;
        for (const char* p : c.points) points.emplace_back(T(p));
        EXPECT_EQ(times_of(ts[0]), points);
        const auto got = values_of(ts[0], "O3");
        ASSERT_EQ(got.size(), c.kept.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.kept[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << c.points[i];
            } else {
                EXPECT_FLOAT_EQ(got[i], c.kept[i]) << c.points[i];
            }
        }
        EXPECT_EQ(messages_at(Level::warning),
                  c.left_out ? std::vector<std::string>{c.left_out} : std::vector<std::string>{});
    }
}

TEST_F(ExtractionTest, SpatialInterpolationRequestResetOncePerProcess) {
    Value config1 = {{"spatial_interp_method", "linear"}};
    Value config2 = {{"spatial_interp_method", "linear"}};
    Dataset d = station_dataset({"A"}, {45}, {10}, {0}, {1});
    extract_station_values({.datasets = {&d}, .station_coords = {}, .variable = "O3", .start_date = "2018-02-01",
                            .end_date = "2018-02-01", .data_type = "ebas", .config = &config1});
    EXPECT_EQ(config1["spatial_interp_method"], "nearest");
    EXPECT_TRUE(_spatial_interp_warning_shown());
    EXPECT_EQ(messages_at(Level::warning),
              (std::vector<std::string>{std::string(80, '='), "SPATIAL INTERPOLATION (NON-DEFAULT) IS CURRENTLY UNDER DEVELOPMENT",
                                        "Requested method: 'linear'",
                                        "Falling back to default behavior: 'nearest' (index-based selection)",
                                        std::string(80, '=')}));
    logs->clear();
    extract_station_values({.datasets = {&d}, .station_coords = {}, .variable = "O3", .start_date = "2018-02-01",
                            .end_date = "2018-02-01", .data_type = "ebas", .config = &config2});
    EXPECT_EQ(config2["spatial_interp_method"], "linear");
    EXPECT_EQ(count_at_least(Level::warning), 0u);
}

TEST_F(ExtractionTest, NoVariableGivesTheStationList) {
    StationCoords st = coords({{"A", {45, 10}}});
    for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("None")}) {
        auto [list, second] = extract_station_values({.datasets = {}, .station_coords = st, .variable = v,
                                                      .start_date = "2018-02-01", .end_date = "2018-02-01",
                                                      .data_type = "ebas"});
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].station.site_id, "A");
        EXPECT_TRUE(second.empty());
    }
}

Dataset model_grid(std::vector<double> lons) {
    Dataset ds;
    std::vector<Timestamp> times = {T("2018-02-01 00:00"), T("2018-02-01 01:00")};
    std::vector<double> lats = {40, 41};
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("plev", Variable("plev", std::vector<double>{500, 1000}));
    ds.set_coord("lat", Variable("lat", lats));
    ds.set_coord("lon", Variable("lon", lons));
    std::vector<double> v;
    for (std::size_t t = 0; t < 2; ++t)
        for (double p : {500.0, 1000.0})
            for (double la : lats)
                for (double lo : lons) v.push_back(t * 1000 + p + la * 0.01 + lo * 0.0001);
    ds.set_data_var("O3", Variable({"time", "plev", "lat", "lon"}, {2, 2, 2, lons.size()}, v));
    ds.encoding["source"] = "model.nc";
    return ds;
}

TEST_F(ExtractionTest, ModelSeriesAtTheNearestGridPointAndSurfaceLevel) {
    Dataset grid = model_grid({0, 90, 180, 270, 350});
    // A station at -10 on a 0..360 grid is read at 350; plev 1000 is the surface.
    auto t = extract_gridded_timeseries({.ds = grid, .variable = "O3", .lat = 40.9, .lon = -10.0,
                                         .lat_coord_name = "lat", .lon_coord_name = "lon", .debug = true});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->columns(), (std::vector<std::string>{"time", "value"}));
    EXPECT_DOUBLE_EQ(t->floats("value")[1], 1000 + 1000 + 0.41 + 0.035);
    EXPECT_TRUE(logged(Level::debug, "  Converted longitude -10.0\u00b0 to 350.0\u00b0 for 0-360 grid"));
    // Farther than one grid step from the grid: outside it, no series and
    // no error line.
    bool outside = false;
    auto far = extract_gridded_timeseries({.ds = grid, .variable = "O3", .lat = 43.5, .lon = 10,
                                           .lat_coord_name = "lat", .lon_coord_name = "lon", .outside = &outside});
    EXPECT_FALSE(far);
    EXPECT_TRUE(outside);
    EXPECT_EQ(count_at_least(Level::error), 0u);
    // A variable the grid does not hold: the guarded failure.
    outside = false;
    auto missing = extract_gridded_timeseries({.ds = grid, .variable = "NO2", .lat = 40, .lon = 10,
                                               .lat_coord_name = "lat", .lon_coord_name = "lon",
                                               .outside = &outside});
    EXPECT_FALSE(missing);
    EXPECT_FALSE(outside);
    EXPECT_TRUE(logged_prefix(Level::error, "Failed to extract gridded timeseries for NO2 at (40.0,10.0): "));

    // Through the extraction: one series per station of the grid's data type.
    auto [ts, means] = extract_station_values({.datasets = {&grid}, .station_coords = coords({{"G0000", {40, 90}}}),
                                               .variable = "O3", .start_date = "2018-02-01",
                                               .end_date = "2018-02-01", .data_type = "mod"});
    ASSERT_EQ(ts.size(), 1u);
    ASSERT_EQ(values_of(ts[0], "O3").size(), 2u);
    EXPECT_DOUBLE_EQ(values_of(ts[0], "O3")[0], 1000 + 0.40 + 0.009);
}

// A regional grid across 0 (-25..45 by 1 degree), as the loader leaves it
// (0..45 then 335..359) or as stored (-25..45): the nearest grid point is the
// nearest on the circle, and a station off the grid by more than one step
// is outside it, whichever side. Expected longitudes computed by hand.
TEST_F(ExtractionTest, NearestGridPointAcrossTheZeroMeridian) {
    std::vector<double> normalised, stored;
    for (int lon = 0; lon <= 45; ++lon) normalised.push_back(lon);
    for (int lon = 335; lon <= 359; ++lon) normalised.push_back(lon);
    for (int lon = -25; lon <= 45; ++lon) stored.push_back(lon);
    std::vector<double> global;
    for (int lon = 0; lon < 360; ++lon) global.push_back(lon);
    const Dataset grids[] = {model_grid(normalised), model_grid(stored), model_grid(global)};
    struct Case {
        int grid;  // 0 normalised, 1 stored, 2 all round
        double lon;
        std::optional<double> read_at;  // the grid longitude read, none: outside
    };
    const std::vector<Case> cases = {
        {0, -0.3, 0.0},    {0, 359.7, 0.0},  {0, -0.6, 359.0}, {0, 0.3, 0.0},     {0, -24.6, 335.0},
        {0, -25.8, 335.0}, {0, 45.9, 45.0},  {0, 47.0, {}},    {0, -27.0, {}},    {0, 180.0, {}},
        {1, -0.3, 0.0},    {1, 359.7, 0.0},  {1, 359.4, -1.0}, {1, 45.9, 45.0},   {1, 333.5, {}},
        {2, -0.3, 0.0},    {2, 359.8, 0.0},  {2, 359.4, 359.0}, {2, 180.2, 180.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("grid {} station {}", c.grid, c.lon));
        logs->clear();
        bool outside = false;
        auto t = extract_gridded_timeseries({.ds = grids[c.grid], .variable = "O3", .lat = 40.2, .lon = c.lon,
                                             .lat_coord_name = "lat", .lon_coord_name = "lon",
                                             .outside = &outside});
        ASSERT_EQ(t.has_value(), c.read_at.has_value());
        EXPECT_EQ(outside, !c.read_at.has_value());
        EXPECT_EQ(count_at_least(Level::warning), 0u);
        if (!c.read_at) continue;
        // time 0, surface 1000 hPa, latitude 40: 1000 + 0.40 + lon * 0.0001
        EXPECT_DOUBLE_EQ(t->floats("value")[0], 1000 + 0.40 + *c.read_at * 0.0001);
    }
    // The gridded observation layout reads its grid the same way.
    Dataset obs = model_grid(normalised);
    obs.set_data_var("ozone", obs["O3"]);
    for (const double lon : {359.7, -0.3}) {
        SCOPED_TRACE(lon);
        auto r = extract_station_timeseries({.ds = obs, .idx = 0, .time_field = "time", .var_field = "ozone",
                                             .lat = 40.2, .lon = lon, .lat_field = "lat", .lon_field = "lon",
                                             .site_id = "a", .variable = "O3", .station_radius = 0.5,
                                             .start_date = "2018-02-01", .end_date = "2018-02-01"});
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->value.empty());
        EXPECT_DOUBLE_EQ(r->value[0], 1000 + 0.40);
    }
}

// Files read one after another, as a run reads an experiment's hourly
// files, each give a station the grid point and level of their own grid:
// a longitude moved by half a degree, other latitudes, longitudes stored
// as float32, -180..180 instead of 0..360, a level that counts upwards or
// another model_level, whatever was read before on the grid of the same
// names. Each step is taken twice over, so that every grid is met again
// after others. Expected values from model_grid's formula (time 0).
TEST_F(ExtractionTest, EachFileGivesAStationThePointAndLevelOfItsOwnGrid) {
    const Dataset base = model_grid({0, 90, 180, 270, 350});
    Dataset moved = model_grid({0, 90, 180, 270, 350.5});
    Dataset lats = base;
    lats.set_coord("lat", Variable("lat", std::vector<double>{40.9, 41.5}));
    Dataset float32 = base;
    float32.set_coord("lon", Variable("lon", std::vector<float>{0, 90, 180, 270, 350}));
    const Dataset west = model_grid({-170, -90, 0, 90, 180});
    Dataset heights = base;  // plev in metres above the ground: its surface is 500
    heights.set_coord("plev", Variable("plev", std::vector<double>{500, 1000}, Value{{"units", "m"}, {"positive", "up"}}));
    const auto at = [](double plev, double lat, double lon) { return plev + lat * 0.01 + lon * 0.0001; };
    struct Step {
        std::string name;
        const Dataset* ds;
        double lat, lon;
        Value model_level;
        std::optional<double> want;  // none: outside the grid
    };
    const std::vector<Step> steps = {
        {"0..360", &base, 40.2, -10, nullptr, at(1000, 40, 350)},
        {"a longitude moved", &moved, 40.2, -10, nullptr, at(1000, 40, 350.5)},
        {"-180..180", &west, 40.2, -10, nullptr, at(1000, 40, 0)},
        {"other latitudes", &lats, 40.8, -10, nullptr, at(1000, 40, 350)},
        {"the latitudes before", &base, 40.8, -10, nullptr, at(1000, 41, 350)},
        {"float32 longitudes", &float32, 40.2, 89, nullptr, at(1000, 40, 90)},
        {"heights", &heights, 40.2, -10, nullptr, at(500, 40, 350)},
        {"model_level 500", &base, 40.2, -10, 500, at(500, 40, 350)},
        {"the surface again", &base, 40.2, -10, "surface", at(1000, 40, 350)},
        {"outside a grid", &base, 42.05, -10, nullptr, std::nullopt},
        {"inside another", &lats, 42.05, -10, nullptr, at(1000, 41, 350)},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& s : steps) {
            SCOPED_TRACE(fmt::format("{} (round {})", s.name, round + 1));
            bool outside = false;
            auto t = extract_gridded_timeseries({.ds = *s.ds, .variable = "O3", .lat = s.lat, .lon = s.lon,
                                                 .model_level = s.model_level, .lat_coord_name = "lat",
                                                 .lon_coord_name = "lon", .outside = &outside});
            ASSERT_EQ(t.has_value(), s.want.has_value());
            EXPECT_EQ(outside, !s.want);
            if (s.want) { EXPECT_DOUBLE_EQ(t->floats("value")[0], *s.want); }
        }
    }
    EXPECT_EQ(count_at_least(Level::warning), 0u);
}

// A grid all round, whatever its storage (the end point repeated as 0..360
// or -180..180, descending, or starting at the date line), reads every
// station at a grid point no more than half a step away along the circle:
// no station is outside it.
TEST_F(ExtractionTest, AGridAllRoundHasNoStationOutside) {
    std::vector<double> with_360, with_180, descending, from_180;
    for (int lon = 0; lon <= 360; ++lon) with_360.push_back(lon);
    for (int lon = -180; lon <= 180; ++lon) with_180.push_back(lon);
    for (int lon = 359; lon >= 0; --lon) descending.push_back(lon);
    for (int lon = 180; lon < 540; ++lon) from_180.push_back(lon % 360);
    const std::vector<std::pair<std::string, Dataset>> grids = {{"0..360", model_grid(with_360)},
                                                                {"-180..180", model_grid(with_180)},
                                                                {"359..0", model_grid(descending)},
                                                                {"180..359,0..179", model_grid(from_180)}};
    for (const auto& [name, grid] : grids) {
        for (double lon = -180.0; lon <= 360.0; lon += 0.35) {
            SCOPED_TRACE(fmt::format("grid {} station {}", name, lon));
            bool outside = false;
            auto t = extract_gridded_timeseries({.ds = grid, .variable = "O3", .lat = 40.2, .lon = lon,
                                                 .lat_coord_name = "lat", .lon_coord_name = "lon",
                                                 .outside = &outside});
            EXPECT_FALSE(outside);
            if (!t) {
                ADD_FAILURE() << "not read";
                continue;
            }
            // time 0, surface 1000 hPa, latitude 40: 1000 + 0.40 + lon * 0.0001
            const double read_at = (t->floats("value")[0] - 1000.40) / 0.0001;
            EXPECT_LE(std::abs(std::remainder(read_at - lon, 360.0)), 0.5 + 1e-6);
        }
    }
}

// A grid of one point along latitude or longitude has no grid step to
// measure a station's distance by: a station is read there only within the
// matching radius, and the others get no model value (not that point's
// values from 2,000 km away).
TEST_F(ExtractionTest, OnePointGridReadOnlyWithinTheMatchingRadius) {
    Dataset point;
    point.set_coord("time", Variable("time", std::vector<Timestamp>{T("2018-02-01 00:00"), T("2018-02-01 01:00")}));
    point.set_coord("lat", Variable("lat", std::vector<double>{45}));
    point.set_coord("lon", Variable("lon", std::vector<double>{10}));
    point.set_data_var("O3", Variable({"time", "lat", "lon"}, {2, 1, 1}, std::vector<double>{30, 31}));
    Dataset row = model_grid({0, 10, 20});  // one latitude of it, several longitudes
    row = row.isel("lat", std::vector<std::size_t>{0});
    struct Case {
        const Dataset* ds;
        double lat, lon;
        bool read;
    };
    const std::vector<Case> cases = {
        {&point, 45.3, 10.4, true},   {&point, 45.5, 9.5, true},    {&point, 45, 30, false},
        {&point, 63, 10, false},      {&point, 44.4, 10, false},    {&row, 40.2, 19, true},
        {&row, 52, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.lat, c.lon));
        logs->clear();
        bool outside = false;
        auto t = extract_gridded_timeseries({.ds = *c.ds, .variable = "O3", .lat = c.lat, .lon = c.lon,
                                             .lat_coord_name = "lat", .lon_coord_name = "lon",
                                             .station_radius = 0.5, .outside = &outside});
        EXPECT_EQ(t.has_value(), c.read);
        EXPECT_EQ(outside, !c.read);
        EXPECT_EQ(count_at_least(Level::warning), 0u);
    }
    logs->clear();
    auto [ts, means] = extract_station_values(
        {.datasets = {&point}, .station_coords = coords({{"NEAR", {45.2, 10.1}}, {"FAR", {62, 25}}}),
         .variable = "O3", .start_date = "2018-02-01", .end_date = "2018-02-01", .data_type = "mod",
         .station_radius = 0.5});
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(values_of(ts[0], "O3"), (std::vector<double>{30, 31}));
    EXPECT_TRUE(values_of(ts[1], "O3").empty());
    EXPECT_TRUE(std::isnan(std::get<Value>(*means[1].find("O3")).get<double>()));
}

// What an extraction of model series reports: every station read, or
// none with the first cause, which names the file and, for a grid without
// latitude or longitude dimensions, the dimensions it has and the names and
// attributes that make one, and for a further dimension what keeps it from
// being a level. A file from which no station can be read is refused once,
// whatever the number of stations: its cause is in the report (said in one
// error line by say_refused), and no line is logged per station. A height
// above the ground in metres is a level, read at its smallest value.
TEST_F(ExtractionTest, ModelSeriesReportTheFirstCauseWhenNoStationIsRead) {
    auto with_name = [](Dataset ds, const char* name) {
        ds.encoding["source"] = std::string("/data/") + name;
        return ds;
    };
    Dataset unstructured;
    unstructured.set_coord("time", Variable("time", std::vector<Timestamp>{T("2018-02-01 00:00")}));
    unstructured.set_coord("lat", Variable("cell", std::vector<double>{40, 41, 42}));
    unstructured.set_coord("lon", Variable("cell", std::vector<double>{0, 90, 180}));
    unstructured.set_data_var("O3", Variable({"time", "cell"}, {1, 3}, std::vector<double>{1, 2, 3}));
    Dataset missing = model_grid({0, 90, 180});
    missing.set_data_var("O3", Variable(missing["O3"].dims(), missing["O3"].shape(),
                                        std::vector<double>(missing["O3"].size(), NaN)));
    struct Case {
        std::string what;
        Dataset ds;
        std::size_t with_values, failed;
        std::string cause;  // empty: none
        bool refused;       // the cause is the file's, said once
        double first = NaN;  // the first value read at G1 (0, 40): the field's value at the level read
    };
    const std::string no_lat = "no latitude dimension (lat, latitude, Latitude or LATITUDE, or a coordinate with "
                               "standard_name 'latitude', units 'degrees_north' or axis 'Y')";
    const std::string no_lon = "no longitude dimension (lon, longitude, Longitude or LONGITUDE, or a coordinate "
                               "with standard_name 'longitude', units 'degrees_east' or axis 'X')";
    Dataset named_y = model_grid({0, 90, 180}).rename({{"lat", "y"}});
    // The field's "plev" values (500, 1000) become heights of 500 and 1000
    // m: the surface is the first (the field's 500 + 0.40 at G1).
    Dataset heights = model_grid({0, 90, 180}).rename({{"plev", "height"}});
    heights.set_coord("height", Variable("height", std::vector<double>{500, 1000}, Value{{"units", "m"}}));
    Dataset heights_up = model_grid({0, 90, 180}).rename({{"plev", "alt"}});
    heights_up.set_coord("alt", Variable("alt", std::vector<double>{500, 1000},
                                         Value{{"units", "m"}, {"positive", "up"}, {"axis", "Z"}}));
    Dataset depths = model_grid({0, 90, 180}).rename({{"plev", "depth"}});
    depths.set_coord("depth", Variable("depth", std::vector<double>{500, 1000},
                                       Value{{"units", "m"}, {"positive", "down"}, {"axis", "Z"}}));
    Dataset members = model_grid({0, 90, 180}).rename({{"plev", "member"}});
    const std::string level_is =
        "plev, level, lev, pressure, pressure_level, isobaricInhPa, isobaricInPa, hybrid, hybridLayer, mlev, ml, "
        "model_level, height or z, or a coordinate with standard_name 'air_pressure', 'height' or of model levels, a "
        "pressure unit, axis 'Z' or a 'positive' attribute (in units of length, a height: named height or z, "
        "standard_name 'height' or 'positive' 'up')";
    const std::vector<Case> cases = {
        {"the sample's grid", with_name(model_grid({0, 90, 180}), "good.nc"), 2, 0, "", false, 1000.40},
        {"latitude and longitude", with_name(model_grid({0, 90, 180}).rename({{"lat", "latitude"}, {"lon", "longitude"}}), "long.nc"),
         2, 0, "", false, 1000.40},
        {"heights in m", with_name(heights, "height.nc"), 2, 0, "", false, 500.40},
        {"heights in m counting upwards", with_name(heights_up, "alt.nc"), 2, 0, "", false, 500.40},
        {"other dimension names", with_name(model_grid({0, 90, 180}).rename({{"lat", "y"}, {"lon", "x"}}), "named.nc"),
         0, 2, "named.nc: the field O3 has the dimensions (time, plev, y, x) and " + no_lat + " and " + no_lon, true},
        {"one other dimension name", with_name(named_y, "y.nc"), 0, 2,
         "y.nc: the field O3 has the dimensions (time, plev, y, lon) and " + no_lat, true},
        {"depths in m", with_name(depths, "depth.nc"), 0, 2,
         "depth.nc: the field O3 has the dimensions (time, depth, lat, lon), and 'depth' is no latitude, longitude "
         "or level: a series at a station would hold 4 values for 2 time steps ('depth': its units 'm' are a length "
         "and its 'positive' is 'down', not 'up': a depth, not a height above the ground)",
         true},
        {"a further dimension", with_name(members, "member.nc"), 0, 2,
         "member.nc: the field O3 has the dimensions (time, member, lat, lon), and 'member' is no latitude, "
         "longitude or level: a series at a station would hold 4 values for 2 time steps ('member': a level is " +
             level_is + ")",
         true},
        {"unstructured grid", with_name(unstructured, "cells.nc"), 0, 2,
         "cells.nc: the field O3 has the dimensions (time, cell) and " + no_lat + " and " + no_lon +
             "; its coordinates lat (cell) and lon (cell) are not dimensions of their own: unstructured grids and "
             "two-dimensional coordinates are not supported",
         true},
        {"time named otherwise", with_name(model_grid({0, 90, 180}).rename({{"time", "valid_time"}}), "valid.nc"), 0,
         2, "valid.nc: 'time': the dataset has no time coordinate of that name (the field O3 has the dimensions "
            "(valid_time, plev, lat, lon))",
         true},
        {"missing values", with_name(missing, "nan.nc"), 0, 0,
         "every value of 'O3' read at the 2 station(s) is missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        SeriesReport report;
        auto [ts, means] = extract_station_values(
            {.datasets = {&c.ds}, .station_coords = coords({{"G1", {40, 0}}, {"G2", {41, 90}}}), .variable = "O3",
             .start_date = "2018-02-01", .end_date = "2018-02-01", .data_type = "mod", .report = &report});
        EXPECT_TRUE(report.extracted);
        EXPECT_EQ(report.stations, 2u);
        EXPECT_EQ(report.with_values, c.with_values);
        EXPECT_EQ(any_station_value(ts, "O3"), c.with_values > 0);
        EXPECT_EQ(report.failed, c.failed);
        EXPECT_EQ(report.first_cause, c.cause);
        if (!std::isnan(c.first)) {
            const auto values = values_of(ts[0], "O3");
            ASSERT_FALSE(values.empty());
            EXPECT_NEAR(values[0], c.first, 1e-3);
        }
        // Nothing per station: the report holds the refusal.
        EXPECT_EQ(count_at_least(Level::warning), 0u) << ::testing::PrintToString(logs->messages());
        if (!c.refused) {
            EXPECT_TRUE(report.refused.empty());
            continue;
        }
        const std::string file = c.cause.substr(0, c.cause.find(':'));
        ASSERT_EQ(report.refused.size(), 1u);
        EXPECT_EQ(report.refused[0].first, c.cause.substr(file.size() + 2));
        EXPECT_EQ(report.refused[0].second, std::vector<std::string>{file});
        say_refused(report, "O3", "exp1");
        EXPECT_EQ(messages_at(Level::error),
                  std::vector<std::string>{"No station series of O3 can be read from " + file +
                                           " of experiment exp1: " + report.refused[0].first});
    }

    // Without a report, the extraction says it once itself, for any number
    // of stations; the reports of an experiment's files say each cause
    // once, naming the first file and counting the others.
    logs->clear();
    Dataset one = with_name(depths, "depth.nc");
    extract_station_values({.datasets = {&one}, .station_coords = coords({{"G1", {40, 0}}, {"G2", {41, 90}},
                                                                          {"G3", {40, 180}}}),
                            .variable = "O3", .start_date = "2018-02-01", .end_date = "2018-02-01",
                            .data_type = "mod"});
    EXPECT_EQ(messages_at(Level::error).size(), 1u) << ::testing::PrintToString(logs->messages());
    SeriesReport joined;
    for (const char* f : {"a.nc", "b.nc", "a.nc", "c.nc"}) {
        SeriesReport part;
        part.add_refused("the cause", f);
        joined.add(part);
    }
    logs->clear();
    say_refused(joined, "O3");
    EXPECT_EQ(messages_at(Level::error),
              std::vector<std::string>{"No station series of O3 can be read from a.nc and 2 more file(s): the cause"});
}

// Stations outside a model grid (more than one step off its latitudes,
// 40 and 41) are no failure: no series, no error line, and named in the
// report, or in one warning at the end when no report is asked for (the
// first five ids, then the count of the others). A failure of another kind
// at a station inside the grid is still counted and logged.
TEST_F(ExtractionTest, StationsOutsideTheGridAreNamedNotFailed) {
    Dataset grid = model_grid({0, 90, 180});
    grid.encoding["source"] = "/data/grid.nc";
    Dataset no_time = model_grid({0, 90, 180}).rename({{"time", "valid_time"}});
    no_time.encoding["source"] = "/data/valid.nc";
    const std::string no_time_cause =
        "valid.nc: 'time': the dataset has no time coordinate of that name (the field O3 has the dimensions "
        "(valid_time, plev, lat, lon))";
    struct Case {
        std::string what;
        const Dataset* ds;
        std::vector<std::pair<std::string, std::pair<double, double>>> stations;
        bool report_asked;
        std::size_t with_values, failed;
        std::vector<std::string> outside;
        std::string cause;
        std::vector<std::string> warnings;  // every warning line
        std::size_t errors;
    };
    const std::vector<Case> cases = {
        {"one in, one out", &grid, {{"IN", {40.5, 90}}, {"OUT", {45, 90}}}, true, 1, 0, {"OUT"}, "", {}, 0},
        {"named at the end without a report",
         &grid,
         {{"O1", {45, 0}}, {"O2", {30, 90}}, {"IN", {41, 180}}, {"O3", {-40, 0}}, {"O4", {50, 0}}, {"O5", {60, 0}},
          {"O6", {70, 0}}, {"O7", {80, 0}}},
         false, 1, 0, {}, "",
         {"7 of 8 station(s) lie outside the model grid and get no model series: O1, O2, O3, O4, O5 and 2 more"},
         0},
        // A file refused whole is so wherever a station lies: said once
        // (say_refused), not per station.
        {"a file refused whole", &no_time, {{"IN", {40.5, 90}}, {"OUT", {45, 90}}}, true, 0, 2, {}, no_time_cause,
         {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        SeriesReport report;
        auto [ts, means] = extract_station_values(
            {.datasets = {c.ds}, .station_coords = coords(c.stations), .variable = "O3", .start_date = "2018-02-01",
             .end_date = "2018-02-01", .data_type = "mod", .report = c.report_asked ? &report : nullptr});
        ASSERT_EQ(ts.size(), c.stations.size());
        std::size_t with_values = 0;
        for (const auto& entry : ts) with_values += !values_of(entry, "O3").empty();
        EXPECT_EQ(with_values, c.with_values);
        EXPECT_EQ(messages_at(Level::warning), c.warnings);
        EXPECT_EQ(count_at_least(Level::error), c.errors);
        if (!c.report_asked) continue;
        EXPECT_EQ(report.stations, c.stations.size());
        EXPECT_EQ(report.with_values, c.with_values);
        EXPECT_EQ(report.failed, c.failed);
        EXPECT_EQ(report.outside, c.outside);
        EXPECT_EQ(report.first_cause, c.cause);
    }

    // The reports of an experiment's files name each station once, and the
    // experiment's warning names the experiment.
    SeriesReport joined;
    joined.stations = 3;
    for (const std::vector<std::string>& ids : {std::vector<std::string>{"B", "C"}, {"C"}, {"A", "B"}}) {
        SeriesReport part;
        part.stations = 3;
        part.outside = ids;
        joined.add(part);
    }
    EXPECT_EQ(joined.outside, (std::vector<std::string>{"B", "C", "A"}));
    logs->clear();
    warn_outside_grid(joined, "exp1");
    warn_outside_grid(SeriesReport{.stations = 3, .first_cause = "", .outside = {}, .refused = {}}, "exp2");
    EXPECT_EQ(messages_at_least(Level::debug),
              std::vector<std::string>{
                  "3 of 3 station(s) lie outside the model grid of experiment exp1 and get no model series: B, C, A"});

    // A gridded observation network that does not reach a station: no
    // series and no error line, debug output or not.
    Dataset obs = model_grid({0, 90, 180});
    obs.set_data_var("ozone", obs["O3"]);
    logs->clear();
    auto r = extract_station_timeseries({.ds = obs, .idx = 0, .time_field = "time", .var_field = "ozone",
                                         .lat = 45, .lon = 90, .lat_field = "lat", .lon_field = "lon",
                                         .site_id = "a", .variable = "O3", .station_radius = 0.5,
                                         .start_date = "2018-02-01", .end_date = "2018-02-01", .debug = true});
    EXPECT_FALSE(r);
    EXPECT_EQ(count_at_least(Level::warning), 0u);
}

// A level dimension without a coordinate variable ("level" or "plev" with
// no values of its own): the level is taken by its position, for label
// selection and interpolation alike, and through the extraction.
TEST_F(ExtractionTest, ModelLevelsByPositionWithoutACoordinate) {
    for (const char* lev : {"level", "plev"}) {
        logs->clear();
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<Timestamp>{T("2018-02-01 00:00"), T("2018-02-01 01:00")}));
        ds.set_coord("lat", Variable("lat", std::vector<double>{40, 41}));
        ds.set_coord("lon", Variable("lon", std::vector<double>{0, 1}));
        std::vector<double> v;
        for (int t = 0; t < 2; ++t)
            for (int l = 0; l < 3; ++l)
                for (int la = 0; la < 2; ++la)
                    for (int lo = 0; lo < 2; ++lo) v.push_back(100 * t + 10 * l + 2 * la + lo);
        ds.set_data_var("O3", Variable({"time", lev, "lat", "lon"}, {2, 3, 2, 2}, v));
        ASSERT_FALSE(ds.contains(lev));
        const Value linear = {{"spatial_interp_method", "linear"}};
        struct Case {
            Value level;
            const Value* config;
            std::vector<double> want;
        };
        const std::vector<Case> cases = {
            {nullptr, nullptr, {23, 123}},  // the surface: the last position
            {0, nullptr, {3, 103}},
            {"1", nullptr, {13, 113}},
            {nullptr, &linear, {23, 123}},
            {0, &linear, {3, 103}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(lev) + " " + c.level.dump() + (c.config ? " linear" : " sel"));
            auto t = extract_gridded_timeseries({.ds = ds, .variable = "O3", .lat = 41, .lon = 1,
                                                 .model_level = c.level, .lat_coord_name = "lat",
                                                 .lon_coord_name = "lon", .config = c.config});
            ASSERT_TRUE(t);
            EXPECT_EQ(t->floats("value"), c.want);
        }
        auto [ts, means] = extract_station_values({.datasets = {&ds}, .station_coords = coords({{"G", {41, 1}}}),
                                                   .variable = "O3", .start_date = "2018-02-01",
                                                   .end_date = "2018-02-01", .data_type = "mod", .model_level = 0});
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_EQ(values_of(ts[0], "O3"), (std::vector<double>{3, 103}));
        EXPECT_EQ(count_at_least(Level::warning), 0u);

        // A pressure or level number cannot be matched along positions: a
        // clear error, not the nearest position (the last level).
        for (const Value& level : {Value(850), Value("850"), Value(2.5), Value(3), Value(-1)}) {
            SCOPED_TRACE(std::string(lev) + " " + level.dump());
            const std::string message = fmt::format(
                "Level {} cannot be found along '{}': the dimension has no coordinate values, so a level is given by "
                "its position (0 to 2) or as 'surface'",
                level.is_string() ? "'" + level.get<std::string>() + "'" : level.dump(), lev);
            try {
                extract_gridded_timeseries({.ds = ds, .variable = "O3", .lat = 41, .lon = 1, .model_level = level,
                                            .lat_coord_name = "lat", .lon_coord_name = "lon"});
                ADD_FAILURE() << "no error";
            } catch (const ValueError& e) {
                EXPECT_EQ(std::string(e.what()), message);
            }
            logs->clear();
            auto [none, none_means] = extract_station_values(
                {.datasets = {&ds}, .station_coords = coords({{"G", {41, 1}}}), .variable = "O3",
                 .start_date = "2018-02-01", .end_date = "2018-02-01", .data_type = "mod", .model_level = level});
            ASSERT_EQ(none.size(), 1u);
            EXPECT_TRUE(values_of(none[0], "O3").empty());
            EXPECT_TRUE(logged_prefix(Level::warning, "Could not process station G in dataset unknown: " + message));
        }
    }
}

// A gridded observation dataset is read as a model's field is, whatever its
// coordinates are named: a station reads its own grid cell, at the level
// model_level asks for or else the level nearest the ground (pressures:
// the largest; model levels: the last; a height: the smallest), once per
// time step. The value of level position l, row j and column k is
// 100 l + 10 j + k; the station at (44.3, 10.4) lies in row 1 (44) and
// column 2 (10).
TEST_F(ExtractionTest, GriddedObservationsReadTheirCoordinatesByTheOneRule) {
    const std::vector<double> lats = {40, 44, 48}, lons = {0, 5, 10, 15};
    struct Case {
        const char* name;
        std::string lat, lon;  // dimension names
        Value lat_attrs, lon_attrs;
        std::string level;  // empty: none
        std::vector<double> levels;
        Value level_attrs;
        Value model_level;
        std::size_t read;  // the level position read
    };
    const Value none = Value::object();
    const Value north{{"units", "degrees_north"}}, east{{"units", "degrees_east"}};
    const Value by_name_lat{{"standard_name", "latitude"}}, by_name_lon{{"standard_name", "longitude"}};
    const Value pa{{"units", "Pa"}}, hpa{{"units", "hPa"}};
    const std::vector<Case> cases = {
        {"lat, lon", "lat", "lon", none, none, "", {}, none, nullptr, 0},
        {"latitude, longitude", "latitude", "longitude", north, east, "", {}, none, nullptr, 0},
        {"standard_name only", "y", "x", by_name_lat, by_name_lon, "", {}, none, nullptr, 0},
        {"plev in Pa", "lat", "lon", none, none, "plev", {100000, 85000, 50000}, pa, nullptr, 0},
        {"plev in Pa, 850", "lat", "lon", none, none, "plev", {100000, 85000, 50000}, pa, 850, 1},
        {"plev in hPa", "latitude", "longitude", north, east, "plev", {500, 850, 1000}, hpa, nullptr, 2},
        {"mlev", "lat", "lon", none, none, "mlev", {1, 2, 3}, none, nullptr, 2},
        {"lev of model levels", "lat", "lon", none, none, "lev", {1, 2, 3, 4}, none, nullptr, 3},
        {"lev of model levels, 2", "lat", "lon", none, none, "lev", {1, 2, 3, 4}, none, 2, 1},
        {"level in hPa", "y", "x", by_name_lat, by_name_lon, "level", {850, 925, 1000}, hpa, nullptr, 2},
        {"pressure in hPa, 925", "lat", "lon", none, none, "pressure", {850, 925, 1000}, hpa, 925, 1},
        {"height in m", "lat", "lon", none, none, "height", {1000, 100, 10}, Value{{"units", "m"}}, nullptr, 2},
        {"isobaricInhPa", "latitude", "longitude", north, east, "isobaricInhPa", {1000, 500}, none, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n_levels = c.level.empty() ? 1 : c.levels.size();
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{0, 1}, Value{{"units", "hours since 2018-02-01"}}));
        ds.set_coord(c.lat, Variable(c.lat, lats, c.lat_attrs));
        ds.set_coord(c.lon, Variable(c.lon, lons, c.lon_attrs));
        std::vector<double> v;
        for (int t = 0; t < 2; ++t)
            for (std::size_t l = 0; l < n_levels; ++l)
                for (std::size_t j = 0; j < lats.size(); ++j)
                    for (std::size_t k = 0; k < lons.size(); ++k) v.push_back(100.0 * l + 10.0 * j + k);
        if (c.level.empty()) {
            ds.set_data_var("ozone", Variable({"time", c.lat, c.lon}, {2, lats.size(), lons.size()}, v));
        } else {
            ds.set_coord(c.level, Variable(c.level, c.levels, c.level_attrs));
            ds.set_data_var("ozone",
                            Variable({"time", c.level, c.lat, c.lon}, {2, n_levels, lats.size(), lons.size()}, v));
        }
        // The network's coordinate names (the catalogue's) play no part.
        const auto r = extract_station_timeseries({.ds = ds, .idx = 0, .time_field = "time", .var_field = "ozone",
                                                   .lat = 44.3, .lon = 10.4, .lat_field = "latitude",
                                                   .lon_field = "longitude", .site_id = "a", .variable = "O3",
                                                   .station_radius = 0.5, .start_date = "2018-02-01",
                                                   .end_date = "2018-02-01", .model_level = c.model_level});
        if (!r) {
            ADD_FAILURE() << "no series";
            continue;
        }
        const double want = 100.0 * static_cast<double>(c.read) + 12;
        EXPECT_EQ(r->value, (std::vector<double>{want, want}));
        EXPECT_EQ(r->time, (Times{T("2018-02-01 00:00"), T("2018-02-01 01:00")}));
    }
}

// A model grid like model_grid whose times start at `first_hour` (hours of
// 2018-02-01), one per hour, values telling the hour apart.
Dataset model_grid_from(const std::vector<double>& hours) {
    Dataset ds = model_grid({0, 90, 180});
    std::vector<Timestamp> times;
    for (double h : hours) times.push_back(T("2018-02-01") + std::chrono::minutes(static_cast<long>(h * 60)));
    Dataset out;
    out.set_coord("time", Variable("time", times));
    out.set_coord("plev", ds["plev"]);
    out.set_coord("lat", ds["lat"]);
    out.set_coord("lon", ds["lon"]);
    std::vector<double> v;
    for (double h : hours)
        for (double p : {500.0, 1000.0})
            for (double la : {40.0, 41.0})
                for (double lo : {0.0, 90.0, 180.0}) v.push_back(h == 5 ? NaN : h * 100 + p + la * 0.01 + lo * 0.0001);
    out.set_data_var("O3", Variable({"time", "plev", "lat", "lon"}, {hours.size(), 2, 2, 3}, v));
    return out;
}

void expect_same_stations(const StationPair& got, const StationPair& want) {
    ASSERT_EQ(got.first.size(), want.first.size());
    ASSERT_EQ(got.second.size(), want.second.size());
    auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::isnan(a[i]) ? !std::isnan(b[i]) : a[i] != b[i]) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < want.first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.first[i].station.site_id, want.first[i].station.site_id);
        EXPECT_EQ(got.first[i].station.lat, want.first[i].station.lat);
        EXPECT_EQ(times_of(got.first[i]), times_of(want.first[i]));
        EXPECT_TRUE(same(values_of(got.first[i], "O3"), values_of(want.first[i], "O3")));
        const double gm = std::get<Value>(*got.second[i].find("O3")).get<double>();
        const double wm = std::get<Value>(*want.second[i].find("O3")).get<double>();
        EXPECT_TRUE(same({gm}, {wm})) << gm << " " << wm;
        EXPECT_EQ(got.second[i].time, want.second[i].time);
        EXPECT_EQ(got.second[i].station.site_id, want.second[i].station.site_id);
    }
}

// Series taken out dataset by dataset and joined equal the series of all the
// datasets at once: overlapping and repeated times, a time order that is
// not sorted, a dataset without a station, model grids and observations.
TEST_F(ExtractionTest, SeriesJoinedFileByFileEqualTheWholeList) {
    struct Case {
        std::string what;
        std::string data_type;
        std::vector<Dataset> datasets;
        StationCoords stations;
    };
    std::vector<Case> cases;
    {
        Case c{"observations", "ebas", {}, coords({{"A", {45, 10}}, {"B", {50, 20}}, {"Q", {0, 0}}})};
        c.datasets.push_back(station_dataset({"A", "B"}, {45, 50}, {10, 20}, {3, 1, 2, 1}, {1, NaN, 1.5, 2, 3, NaN, 5, 6}));
        // Z lies away from B: a station held by id in some datasets is read
        // by id alone over all of them, but by its coordinates in a dataset
        // alone that does not hold it (merge_station_values).
        c.datasets.push_back(station_dataset({"A", "Z"}, {45, 55}, {10, 25}, {2, 3}, {9, 7, 4, 8}));
        c.datasets.push_back(station_dataset({"C"}, {30}, {30}, {0}, {1}));
        c.datasets.push_back(station_dataset({"B", "A"}, {50, 45}, {20, 10}, {0, 4}, {11, 12, 13, 14}));
        cases.push_back(std::move(c));
    }
    {
        Case c{"model grids", "mod", {}, coords({{"G1", {40.2, 85}}, {"G2", {41, 181}}, {"G3", {40.6, 1}}})};
        c.datasets.push_back(model_grid_from({24, 25, 26, 27}));
        c.datasets.push_back(model_grid_from({3, 2, 5, 1, 2}));
        c.datasets.push_back(model_grid_from({26, 28, 29}));
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DatasetList all;
        for (const auto& d : c.datasets) all.push_back(&d);
        auto extract = [&](const DatasetList& list) {
            return extract_station_values({.datasets = list, .station_coords = c.stations, .variable = "O3",
                                           .start_date = "2018-02-01", .end_date = "2018-02-02",
                                           .data_type = c.data_type, .station_radius = 0.5});
        };
        const StationPair whole = extract(all);
        std::vector<StationPair> parts;
        for (const Dataset* d : all) parts.push_back(extract({d}));
        expect_same_stations(merge_station_values(std::move(parts), "O3", "2018-02-01", "2018-02-02"), whole);
    }
    // Parts over other station lists are refused.
    Dataset d = station_dataset({"A"}, {45}, {10}, {0}, {1});
    auto one = [&](const StationCoords& st) {
        return extract_station_values({.datasets = {&d}, .station_coords = st, .variable = "O3",
                                       .start_date = "2018-02-01", .end_date = "2018-02-01", .data_type = "ebas"});
    };
    std::vector<StationPair> other;
    other.push_back(one(coords({{"A", {45, 10}}})));
    other.push_back(one(coords({{"B", {45, 10}}})));
    EXPECT_THROW(merge_station_values(std::move(other), "O3", "2018-02-01", "2018-02-01"), ValueError);
    std::vector<StationPair> fewer;
    fewer.push_back(one(coords({{"A", {45, 10}}})));
    fewer.push_back(one(coords({})));
    EXPECT_THROW(merge_station_values(std::move(fewer), "O3", "2018-02-01", "2018-02-01"), ValueError);
    EXPECT_TRUE(merge_station_values({}, "O3", "2018-02-01", "2018-02-01").first.empty());
    // Without a variable the parts are station lists without series, and so is their join.
    std::vector<StationPair> lists;
    for (int k = 0; k < 2; ++k) {
        lists.push_back(extract_station_values({.datasets = {&d}, .station_coords = coords({{"A", {45, 10}}}),
                                                .variable = "None", .start_date = "2018-02-01",
                                                .end_date = "2018-02-01", .data_type = "ebas"}));
    }
    const StationPair listed = merge_station_values(std::move(lists), "None", "2018-02-01", "2018-02-01");
    ASSERT_EQ(listed.first.size(), 1u);
    EXPECT_TRUE(listed.first[0].values.empty());
    EXPECT_TRUE(listed.second.empty());
}

// Observations handed over one file at a time (ObsSeriesJoin, each file
// let go once added) give what the whole list gives, worked out from the
// files: a station is read by its id in the files that hold it, so that
// what its place gave before its id turned up is dropped (P), a station
// whose id no file holds takes no value of the other ids at its place (Q at
// A's), one without an id takes no value of a listed id at its place
// (S004 at B's and P's: theirs alone), a missing value hides no later file's
// value, and repeated times are said once.
TEST_F(ExtractionTest, FilesHandedOverOneByOneGiveTheSeriesOfTheWholeList) {
    struct File {
        std::string id;
        double lat, lon;
        std::vector<double> hours, values;
        std::string name;
        bool holds_ozone = true;
    };
    const std::vector<File> day_files = {
        {"A", 45, 10, {0, 1}, {1, 2}, "d1_A.nc"},
        {"B", 50, 20, {0, 1}, {3, NaN}, "d1_B.nc"},
        {"A", 45, 10, {1, 2}, {20, 4}, "d2_A.nc"},
        {"P", 50, 20, {1, 2}, {5, 6}, "d2_P.nc"},
        {"B", 50, 20, {1, 2}, {7, 8}, "d2_B.nc"},
    };
    std::vector<File> with_ids_only = day_files;
    with_ids_only.push_back({"Q", 45, 10, {2}, {9}, "d2_Q.nc", false});
    StationCoords stations = coords({{"A", {45, 10}}, {"B", {50, 20}}, {"P", {50, 20}}, {"Q", {45, 10}}});
    stations.push_back(StationRecord{.lat = 50, .lon = 20});  // no id: S004
    using Series = std::pair<std::vector<double>, std::vector<double>>;  // hours, values
    struct Case {
        std::string what;
        std::vector<File> files;
        std::vector<Series> want;  // per station
        std::string repeats;
    };
    const std::vector<Case> cases = {
        {"one file per station and day",
         day_files,
         {{{0, 1, 2}, {1, 2, 4}}, {{0, 1, 2}, {3, 7, 8}}, {{1, 2}, {5, 6}}, {{}, {}}, {{}, {}}},
         "Observation files give a value at 1 station time where an earlier file gives one (first: station A at "
         "2018-02-01 01:00:00): d1_A.nc and d2_A.nc: 1"},
        {"Q's id in a last file without the variable",
         with_ids_only,
         {{{0, 1, 2}, {1, 2, 4}}, {{0, 1, 2}, {3, 7, 8}}, {{1, 2}, {5, 6}}, {{}, {}}, {{}, {}}},
         "Observation files give a value at 1 station time where an earlier file gives one (first: station A at "
         "2018-02-01 01:00:00): d1_A.nc and d2_A.nc: 1"},
    };
    const auto make = [](const File& f) {
        Dataset ds = station_dataset({f.id}, {f.lat}, {f.lon}, f.hours, f.values, f.name);
        if (!f.holds_ozone) ds = ds.rename({{"ozone", "NO2"}});
        return ds;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Dataset> files;
        for (const auto& f : c.files) files.push_back(make(f));
        DatasetList list;
        for (const auto& ds : files) list.push_back(&ds);
        const extract_station_values_args args{.datasets = list, .station_coords = stations, .variable = "O3",
                                               .start_date = "2018-02-01", .end_date = "2018-02-01",
                                               .data_type = "ebas", .station_radius = 0.5};
        const StationPair whole = extract_station_values(args);
        const std::vector<std::string> whole_lines = messages_at_least(Level::warning);
        logs->clear();
        const DatasetList none;
        ObsSeriesJoin join({.datasets = none, .station_coords = stations, .variable = "O3",
                            .start_date = "2018-02-01", .end_date = "2018-02-01", .data_type = "ebas",
                            .station_radius = 0.5});
        for (const auto& f : c.files) {
            const Dataset ds = make(f);
            join.add(&ds);
        }
        const StationPair one_by_one = join.take();
        EXPECT_EQ(messages_at_least(Level::warning), whole_lines);
        ASSERT_EQ(whole_lines.size(), 1u);
        EXPECT_TRUE(whole_lines[0].starts_with(c.repeats + "; each of them keeps the value of the earlier file"))
            << whole_lines[0];
        logs->clear();
        for (const StationPair* got : {&whole, &one_by_one}) {
            SCOPED_TRACE(got == &whole ? "the whole list" : "one by one");
            ASSERT_EQ(got->first.size(), c.want.size());
            for (std::size_t i = 0; i < c.want.size(); ++i) {
                SCOPED_TRACE(py_str(got->first[i].station.site_id));
                Times want_times;
                for (double h : c.want[i].first) want_times.push_back(T("2018-02-01") + std::chrono::hours(int(h)));
                EXPECT_EQ(times_of(got->first[i]), want_times);
                EXPECT_EQ(values_of(got->first[i], "O3"), c.want[i].second);
            }
            EXPECT_EQ(got->first[4].station.site_id, "S004");
        }
        expect_same_stations(one_by_one, whole);
    }
}

// Points without an id at places no listed station stands at: the run's
// files are read once, at the first of them, for the places the list's ids
// take; a point at a place an id of the list takes in a later file (P1,
// where DE01 moves on day 2) is kept and joined into that station's series
// (11 at 00:00 beside its own 21 at 01:00), one at a place no id of the list
// ever takes (P2, 12; EE09 at P3, an id the list does not hold) is not the
// list's, with the pass and without it.
TEST_F(ExtractionTest, PointsWithoutAnIdAreKeptOnlyWhereAListedIdStandsInSomeFile) {
    const std::vector<Dataset> files = {
        station_dataset({"", "", ""}, {45, 46, 47}, {10, 11, 12}, {0}, {11, 12, 13}, "d1.nc"),
        station_dataset({"DE01", "EE09"}, {45, 47}, {10, 12}, {1}, {21, 23}, "d2.nc"),
    };
    const StationCoords stations = coords({{"DE01", {50, 20}}});
    for (const bool pass : {true, false}) {
        SCOPED_TRACE(pass ? "with the run's files" : "without them");
        const DatasetList none;
        ObsSeriesJoin join({.datasets = none, .station_coords = stations, .variable = "O3",
                            .start_date = "2018-02-01", .end_date = "2018-02-01", .data_type = "ebas"});
        int passes = 0;
        if (pass) {
            join.run_files([&](const std::function<void(const Dataset&)>& each) {
                ++passes;
                for (const Dataset& ds : files) each(ds);
            });
        }
        for (const Dataset& ds : files) join.add(&ds);
        const StationPair got = join.take();
        EXPECT_EQ(passes, pass ? 1 : 0);
        ASSERT_EQ(got.first.size(), 1u);
        EXPECT_EQ(got.first[0].station.site_id, "DE01");
        EXPECT_EQ(times_of(got.first[0]), (Times{T("2018-02-01 00:00"), T("2018-02-01 01:00")}));
        EXPECT_EQ(values_of(got.first[0], "O3"), (std::vector<double>{11, 21}));
    }
}

// An observation file laid out in a way zem does not read (records without
// site ids, stations along a third dimension beside time) is named with its
// variable's dimensions, the file's, and the layouts zem reads: never an
// index that does not match. Stations along a dimension of their own named
// 'site' beside 'time' (the dimension of their ids) are read.
TEST_F(ExtractionTest, ALayoutZemDoesNotReadIsNamed) {
    const std::vector<double> hours = {0, 1, 2};
    Dataset by_site;
    by_site.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2018-02-01"}}));
    by_site.set_data_var("site_id", Variable("site", std::vector<std::string>{"a", "b"}));
    by_site.set_data_var("ozone", Variable({"time", "site"}, {3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6}));
    Dataset no_ids;
    no_ids.set_coord("time", Variable("record", hours, Value{{"units", "hours since 2018-02-01"}}));
    no_ids.set_data_var("ozone", Variable("record", std::vector<double>{1, 2, 3}));
    Dataset stations_by_level;
    stations_by_level.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2018-02-01"}}));
    stations_by_level.set_data_var("site_id", Variable("station", std::vector<std::string>{"a"}));
    stations_by_level.set_data_var(
        "ozone", Variable({"station", "time", "height"}, {1, 3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6}));
    const std::string reads =
        ", a layout zem does not read: it reads stations along a dimension of their own (that of their places or "
        "ids; values over station and time, in either order), records along 'record' or 'site' (one value each, "
        "with 'site_id' and 'time' along the same dimension), or a grid along a latitude and a longitude dimension "
        "(such as 'lat' and 'lon', or coordinates with the CF attributes of a latitude and a longitude)";
    const struct {
        const char* name;
        const Dataset& ds;
        std::string said;
    } cases[] = {
        {"records without ids", no_ids, "its variable 'ozone' lies along 'record' (the file's dimensions: record (3))" +
                                            reads},
        {"a third dimension", stations_by_level,
         "its variable 'ozone' lies along 'station' (1), 'time' (3), 'height' (2), where the file holds its stations "
         "along 'station' (the dimension of its stations' ids 'site_id') and its times along 'time' (the dimension "
         "of its time 'time'): zem reads a value of each station at each time from a variable along those two "
         "dimensions, in either order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const auto got = extract_station_timeseries({.ds = c.ds, .idx = 0, .time_field = "time", .var_field = "ozone",
                                                     .lat = 0, .lon = 0, .lat_field = "lat", .lon_field = "lon",
                                                     .site_id = "a", .variable = "O3", .station_radius = 0.5,
                                                     .start_date = "2018-02-01", .end_date = "2018-02-01",
                                                     .debug = true});
        EXPECT_FALSE(got);
        EXPECT_TRUE(logged(Level::debug, "Failed to extract time series for station a (idx=0): " + c.said));
    }
    // Station a, the first along 'site', measured 1, 3 and 5.
    const auto a = extract_station_timeseries({.ds = by_site, .idx = 0, .time_field = "time", .var_field = "ozone",
                                               .lat = 0, .lon = 0, .lat_field = "lat", .lon_field = "lon",
                                               .site_id = "a", .variable = "O3", .station_radius = 0.5,
                                               .start_date = "2018-02-01", .end_date = "2018-02-01"});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, (std::vector<double>{1, 3, 5}));
}

TEST_F(ExtractionTest, ObservationLayouts) {
    // Records: idx decides whose series; in the coordinate-records layout,
    // records without ids are stations of their places, and the station
    // read is that of the place of idx: its records alone, never those of
    // another place, however near.
    Dataset rec;
    std::vector<double> hours = {0, 1, 2, 3};
    rec.set_coord("time", Variable("record", hours, Value{{"units", "hours since 2018-02-01"}}));
    rec.set_data_var("site_id", Variable("record", std::vector<std::string>{"a", "b", "a", "b"}));
    rec.set_data_var("ozone", Variable("record", std::vector<double>{1, 2, 3, 4}));
    auto args = [](const Dataset& ds, std::size_t idx) {
        return extract_station_timeseries_args{.ds = ds, .idx = idx, .time_field = "time", .var_field = "ozone",
                                               .lat = 0, .lon = 0, .lat_field = "lat", .lon_field = "lon",
                                               .site_id = "a", .variable = "O3", .station_radius = 0.5,
                                               .start_date = "2018-02-01", .end_date = "2018-02-01"};
    };
    auto a = args(rec, 1);
    auto r = extract_station_timeseries(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, (std::vector<double>{2, 4}));
    EXPECT_EQ(r->time, (Times{T("2018-02-01 01:00"), T("2018-02-01 03:00")}));
    EXPECT_EQ(r->site_id, (std::vector<std::string>{"a", "a"}));

    Dataset ids;
    ids.set_coord("time", Variable("obs", hours, Value{{"units", "hours since 2018-02-01"}}));
    ids.set_data_var("SITE_ID", Variable("obs", std::vector<std::string>{"a", "b", "a", "b"}));
    ids.set_data_var("ozone", Variable("obs", std::vector<double>{1, 2, 3, 4}));
    EXPECT_FALSE(extract_station_timeseries(args(ids, 4)));
    EXPECT_EQ(extract_station_timeseries(args(ids, 0))->value, (std::vector<double>{1, 3}));

    Dataset pts;
    pts.set_coord("time", Variable("obs", hours, Value{{"units", "hours since 2018-02-01"}}));
    // Two records at 0.1 N (the place of idx 1), one at 0.4 N and one at
    // 0.1 N plus a metre's hundredth (the same place to 5 decimals).
    pts.set_coord("lat", Variable("obs", std::vector<double>{0.4, 0.1, 3, 0.1000001}));
    pts.set_coord("lon", Variable("obs", std::vector<double>{0, 0, 0, 0}));
    pts.set_data_var("ozone", Variable("obs", std::vector<double>{1, 2, 3, 4}));
    auto p = extract_station_timeseries(args(pts, 1));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, (std::vector<double>{2, 4}));
    EXPECT_EQ(p->time.front(), T("2018-02-01 01:00"));  // decoded, not the stored hour count
    // Records across 0: 359.8 and -0.2 are one place; 0.3, 0.2 away, another.
    Dataset west = pts;
    west.set_coord("lon", Variable("obs", std::vector<double>{359.8, 0.3, -0.2, 0.45}));
    west.set_coord("lat", Variable("obs", std::vector<double>{0, 0, 0, 0}));
    auto w = extract_station_timeseries(args(west, 0));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->value, (std::vector<double>{1, 3}));

    // Period outside every time: none; with debug the failure is logged as a
    // debug line (the run's errors and status do not depend on debug).
    auto late = args(pts, 0);
    late.start_date = "2019-01-01";
    late.end_date = "2019-01-02";
    late.debug = true;
    EXPECT_FALSE(extract_station_timeseries(late));
    EXPECT_TRUE(logged(Level::debug,
                       "Failed to extract time series for station a (idx=0): Expected time range not found in dataset."));
    Dataset bare;
    bare.set_data_var("ozone", Variable("x", std::vector<double>{1}));
    auto b = args(bare, 0);
    b.debug = true;
    EXPECT_FALSE(extract_station_timeseries(b));
    EXPECT_TRUE(logged_prefix(Level::debug, "Failed to extract time series for station a (idx=0): Time field 'time' not found in dataset."));
    EXPECT_EQ(count_at_least(Level::error), 0u);
}

// The places of records and stations are found by the rule of every
// reader of a network's, whatever the names the mapping gives (here
// "latitude" and "longitude"): the records of the place of the position
// handed, and the station at a station file's station's place.
TEST_F(ExtractionTest, RecordsAndStationsArePlacedWhateverTheirPlacesAreNamed) {
    const std::vector<double> hours = {0, 1, 2, 3};
    for (const auto& n : zem_test::place_namings()) {
        SCOPED_TRACE(n.what);
        // Records at 0.4, 0.1, 3 and 0.1 degrees north of the station.
        Dataset pts;
        pts.set_coord("time", Variable("obs", hours, Value{{"units", "hours since 2018-02-01"}}));
        pts.set_coord(n.lat, Variable("obs", std::vector<double>{0.4, 0.1, 3, 0.1}, n.lat_attrs));
        pts.set_coord(n.lon, Variable("obs", std::vector<double>{0, 0, 0, 0}, n.lon_attrs));
        pts.set_data_var("ozone", Variable("obs", std::vector<double>{1, 2, 3, 4}));
        const auto p = extract_station_timeseries({.ds = pts, .idx = 1, .time_field = "time", .var_field = "ozone",
                                                   .lat = 0, .lon = 0, .lat_field = "latitude",
                                                   .lon_field = "longitude", .site_id = "a", .variable = "O3",
                                                   .station_radius = 0.5, .start_date = "2018-02-01",
                                                   .end_date = "2018-02-01"});
        EXPECT_TRUE(p);
        if (p) {
            EXPECT_EQ(p->value, (std::vector<double>{2, 4}));
        }

        // Stations along `station` without ids: the one at (52, 13) is the
        // second.
        Dataset st;
        st.set_coord(n.lat, Variable("station", std::vector<double>{48, 52, 52.05}, n.lat_attrs));
        st.set_coord(n.lon, Variable("station", std::vector<double>{357, 13, 13}, n.lon_attrs));
        EXPECT_EQ(_find_station_index({.ds = st, .sid = "P", .sid_str = "P", .lat = 52, .lon = 13,
                                       .lat_field = "latitude", .lon_field = "longitude", .station_radius = 0.1}),
                  std::optional<std::size_t>(1));
    }
}

// ---------------------------------------------------------------------------

class ReadStationDataTest : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        zem_test::LogCheckedTest::SetUp();
        testing::reset_flags();
    }
};

TEST_F(ReadStationDataTest, StationFileKindsAndFallbacks) {
    auto dir = zem_test::scratch_dir("stations_read");
    std::ofstream(dir / "s.CSV") << "Site ID,Site Name,Latitude,Longitude,Altitude (m)\nA,a,45,10,1\n";
    std::ofstream(dir / "s.csv") << "Site ID,Site Name,Latitude,Longitude,Altitude (m)\nA,a,45,10,1\n";
    std::ofstream(dir / "s.txt") << "lat_con_EBAS_rural=[45]\nlon_con_EBAS_rural=[10]\n";
    Dataset d = station_dataset({"A", "B"}, {45, 50}, {10, 20}, {0, 1}, {1, 2, 3, 4});
    DatasetList list{&d};
    struct Case {
        const char* name;
        Value config;
        std::optional<std::string> variable;
        std::string data_type;
        std::size_t first, second;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"upper-case .CSV", {{"station_file", (dir / "s.CSV").string()}}, "O3", "ebas", 0, 0,
         "Unsupported station file format: "},
        {"missing file: stations from the datasets", {{"station_file", (dir / "none.csv").string()}}, "O3", "ebas", 2,
         2, nullptr},
        {"csv", {{"station_file", (dir / "s.csv").string()}}, "O3", "ebas", 1, 1, nullptr},
        {"txt without suffix", {{"station_file", (dir / "s.txt").string()}, {"station_network", "EBAS"},
                                {"station_type", "concentration"}}, std::nullopt, "ebas", 0, 0,
         "TXT station files require network, suffix, and station_type."},
        {"txt", {{"station_file", (dir / "s.txt").string()}, {"station_network", "EBAS"},
                 {"station_suffix", "rural"}, {"station_type", "concentration"}}, "O3", "ebas", 1, 1, nullptr},
        {"variable None", Value::object(), "None", "ebas", 2, 0, nullptr},
        {"mod_tavg", Value::object(), "O3", "mod_tavg", 0, 0, nullptr},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        auto [first, second] = read_station_data({.config = c.config, .datasets = list, .start_date = "2018-02-01",
                                                  .end_date = "2018-02-01", .region_bounds = {-90, 90, -180, 180},
                                                  .data_type = c.data_type, .variable = c.variable});
        EXPECT_EQ(first.size(), c.first);
        EXPECT_EQ(second.size(), c.second);
        if (c.error) {
            EXPECT_TRUE(logged_prefix(Level::error, c.error));
        } else {
            EXPECT_EQ(count_at_least(Level::error), 0u);
        }
    }
    // The radius default of 0.5 reaches the extraction: B at 0.5 degrees matches.
    StationCoords far = {StationRecord{.lat = 50.5, .lon = 20, .site_id = "far"}};
    Value config = {{"plot_region", "Europe ,Asia"}};
    auto [ts, m] = read_station_data({.config = config, .datasets = list, .start_date = "2018-02-01",
                                      .end_date = "2018-02-01", .region_bounds = {49, 51, 19, 21},
                                      .data_type = "ebas", .debug = true, .variable = "O3"});
    EXPECT_TRUE(logged(Level::debug, "that are located within the region name provided: Europe  [49.0, 51.0, 19.0, 21.0]."));
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].station.site_id, "B");
}

}  // namespace
}  // namespace zem::stations

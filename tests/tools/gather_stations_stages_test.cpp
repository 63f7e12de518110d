// The station-file builder's stages: station metadata of CSV and NetCDF
// files, merging, enrichment, the urban/rural and region filters, the
// station file, and whole runs.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "log_checks.hpp"
#include "station_place_namings.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "station_id_cases.hpp"
#include "zem/tools/gather_stations.hpp"
#include "evaluation/zem_py_run.hpp"
#include "zem/stations/stations.hpp"

namespace fs = std::filesystem;
namespace gs = zem::gather_stations;
using zem::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using zem::kNaN;

zem::Timestamp day(int y, int m, int d) { return *zem::make_timestamp(y, m, d); }

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> ids_of(const gs::StationTable& t) {
    std::vector<std::string> out;
    for (const auto& id : t.site_id) out.push_back(id.value_or("<null>"));
    return out;
}

bool is_null(const std::optional<double>& v) { return !v.has_value(); }
bool is_nan(const std::optional<double>& v) { return v.has_value() && std::isnan(*v); }

// A station file of observation stations along "station".
std::string write_nc(const fs::path& dir, const std::string& name, std::vector<std::string> ids,
                     std::vector<double> lat, std::vector<double> lon, bool with_names = true) {
    zem::Dataset ds;
    const std::size_t n = ids.size();
    ds.set_data_var("station_reference", zem::Variable("station", ids));
    if (with_names) {
        std::vector<std::string> names;
        for (const auto& id : ids) names.push_back("Name_" + id);
        ds.set_data_var("station_name", zem::Variable("station", names));
    }
    ds.set_data_var("latitude", zem::Variable("station", lat));
    ds.set_data_var("longitude", zem::Variable("station", lon));
    ds.set_data_var("altitude", zem::Variable("station", std::vector<double>(n, 100.0)));
    fs::create_directories(dir);
    const std::string path = (dir / name).string();
    zem::write_netcdf(ds, path);
    return path;
}

class GatherStages : public zem_test::LogCheckedTest {};

gs::StationTable table(std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>> rows) {
    gs::StationTable t;
    for (auto& [id, lat, lon] : rows) t.push_back(id, id, lat, lon, 10.0, static_cast<std::int64_t>(t.size()));
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// CSV files

TEST_F(GatherStages, CsvHeadersTypesAndRepeats) {
    const auto dir = zem_test::scratch_dir("gather_csv");
    struct Case {
        const char* content;
        std::vector<std::string> ids;
        std::vector<std::string> names;
        bool null_lat, null_alt;
    };
    const Case cases[] = {
        // site_id wins over SITE_ID, as in the run's loader; the other is
        // not carried along.
        {"site_id,SITE_ID,LATITUDE,LONGITUDE\nx,A,1,2\ny,B,3,4\n", {"x", "y"}, {"x", "y"}, false, true},
        // lat/lon only: names copy the ids, altitude null.
        {"site_id,lat,lon\nS1,1.5,2.5\nS2,3,4\n", {"S1", "S2"}, {"S1", "S2"}, false, true},
        // Repeats at one place: the first row wins.
        {"SITE_ID,SITE_NAME,LAT,LON,ELEVATION\nA,First,1,1,10\nA,Second,1,1,20\nA,Third,1,1,\n", {"A"}, {"First"},
         false, false},
        // A station at several places: one row for each place, in the
        // order of the rows (the region is tested place by place, before
        // the merge keeps its first place inside).
        {"SITE_ID,SITE_NAME,LAT,LON,ELEVATION\nA,First,1,1,10\nA,Second,2,2,20\nA,Third,2,2,\n", {"A", "A"},
         {"First", "Second"}, false, false},
        // Ids are texts as written, digits alone too; an empty cell is a
        // row without an id (nor a name to copy).
        {"site_id,lat,lon\n00123,1,1\n17,2,2\n123,3,3\n", {"00123", "17", "123"}, {"00123", "17", "123"}, false,
         true},
        {"site_id,lat,lon\n17,1,1\n,2,2\n18,3,3\n", {"17", "<null>", "18"}, {"17", "<null>", "18"}, false, true},
        // Letters keep the zeros.
        {"site_id,lat,lon\n00123,1,1\nAB1,2,2\n", {"00123", "AB1"}, {"00123", "AB1"}, false, true},
        // Header names match exactly: "Latitude" is not a latitude header.
        {"site_id,Latitude\nA,1\n", {"A"}, {"A"}, true, true},
        // A header line alone: the five columns, no rows.
        {"site_id,lat,lon\n", {}, {}, false, true},
    };
    int k = 0;
    for (const auto& c : cases) {
        const auto path = dir / ("f" + std::to_string(k++) + ".csv");
        write_text(path, c.content);
        const auto t = gs::gather_stations_from_csv(path.string());
        ASSERT_TRUE(t.has_columns) << c.content;
        EXPECT_EQ(ids_of(t), c.ids) << c.content;
        std::vector<std::string> names;
        for (const auto& s : t.site_name) names.push_back(s.value_or("<null>"));
        EXPECT_EQ(names, c.names) << c.content;
        if (t.size() > 0) {
            EXPECT_EQ(is_null(t.latitude[0]), c.null_lat) << c.content;
            EXPECT_EQ(is_null(t.altitude[0]), c.null_alt) << c.content;
        }
    }
    // ELEVATION with an empty cell: NaN, not null.
    write_text(dir / "elev.csv", "SITE_ID,LAT,LON,ELEVATION\nA,1,1,\nB,2,2,5\n");
    const auto e = gs::gather_stations_from_csv((dir / "elev.csv").string());
    EXPECT_TRUE(is_nan(e.altitude[0]));
    EXPECT_EQ(e.altitude[1], 5.0);

    // Unusable files: a table without columns and the debug lines.
    struct Bad {
        const char* file;
        const char* content;
        const char* line;
    };
    const Bad bad[] = {
        {"caps.csv", "Site ID,Latitude,Longitude\nA,1,2\n", "  No station ID column found in caps.csv"},
        {"blanks.csv", "x, site_id, lat\n1,A,2\n", "  No station ID column found in blanks.csv"},
        {"empty.csv", "", "  Error extracting from CSV empty.csv: "},
    };
    for (const auto& b : bad) {
        write_text(dir / b.file, b.content);
        EXPECT_FALSE(gs::gather_stations_from_csv((dir / b.file).string()).has_columns) << b.file;
        EXPECT_TRUE(logged_prefix(Level::debug, b.line)) << b.file;
    }
    EXPECT_FALSE(gs::gather_stations_from_csv((dir / "missing.csv").string()).has_columns);
    EXPECT_TRUE(logged_prefix(Level::debug, "  Error extracting from CSV missing.csv: "));
}

// ---------------------------------------------------------------------------
// NetCDF files

// The stations' places are found as the run finds them: lat and lon,
// latitude and longitude, Latitude and Longitude, or a standard_name or
// units alone; with ids and, without them, as the stations themselves.
TEST_F(GatherStages, NetcdfStationPlacesByNameOrAttributes) {
    const auto dir = zem_test::scratch_dir("gather_nc_places");
    for (const auto& n : zem_test::place_namings()) {
        for (const bool ids : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", n.what, ids ? "ids" : "no ids"));
            zem::Dataset ds;
            if (ids) ds.set_data_var("site_id", zem::Variable("station", std::vector<std::string>{"A", "B"}));
            ds.set_coord(n.lat, zem::Variable("station", std::vector<double>{48, 52}, n.lat_attrs));
            ds.set_coord(n.lon, zem::Variable("station", std::vector<double>{-3, 13}, n.lon_attrs));
            const fs::path file = dir / "places.nc";
            fs::remove(file);
            zem::write_netcdf(ds, file.string());
            const auto t = gs::gather_stations_from_netcdf(file.string());
            EXPECT_TRUE(t.has_columns);
            if (!t.has_columns) continue;
            const std::vector<std::string> want_ids =
                ids ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"<null>", "<null>"};
            EXPECT_EQ(ids_of(t), want_ids);
            EXPECT_EQ(t.latitude[0], 48.0);
            EXPECT_EQ(t.latitude[1], 52.0);
            EXPECT_EQ(t.longitude[0], -3.0);
            EXPECT_EQ(t.longitude[1], 13.0);
        }
    }
}

TEST_F(GatherStages, NetcdfVariablePreferencesAndLengths) {
    const auto dir = zem_test::scratch_dir("gather_nc");
    {
        // "station_reference" beats "station", as the run reads ids; "lat"
        // beats "latitude".
        zem::Dataset ds;
        ds.set_data_var("station", zem::Variable("s", std::vector<std::int64_t>{7, 9, 7}));
        ds.set_data_var("station_reference", zem::Variable("s", std::vector<std::string>{"a", "b", "c"}));
        ds.set_data_var("lat", zem::Variable("s", std::vector<double>{1, 2, 3}));
        ds.set_data_var("latitude", zem::Variable("s", std::vector<double>{9, 9, 9}));
        ds.set_data_var("lon", zem::Variable("s", std::vector<double>{355.5, 4, 5}));
        zem::write_netcdf(ds, (dir / "pref.nc").string());
    }
    const auto t = gs::gather_stations_from_netcdf((dir / "pref.nc").string());
    EXPECT_EQ(ids_of(t), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.site_name[1], "b");
    EXPECT_EQ(t.latitude[2], 3.0);
    EXPECT_EQ(t.longitude[0], 355.5);  // never shifted
    EXPECT_TRUE(is_null(t.altitude[0]));

    // Five ids and four or six latitudes along another dimension: no place
    // per station, the file is skipped.
    for (std::size_t nlat : {4u, 6u}) {
        zem::Dataset ds;
        ds.set_data_var("site_id", zem::Variable("s", std::vector<std::string>{"a", "b", "c", "d", "e"}));
        ds.set_data_var("lat", zem::Variable("l", std::vector<double>(nlat, 1.0)));
        const std::string name = "len" + std::to_string(nlat) + ".nc";
        zem::write_netcdf(ds, (dir / name).string());
        const auto r = gs::gather_stations_from_netcdf((dir / name).string());
        EXPECT_FALSE(r.has_columns) << nlat;
    }
    EXPECT_TRUE(logged_prefix(Level::debug, "  Error reading len4.nc: "));
    EXPECT_TRUE(logged_prefix(Level::debug, "  Error reading len6.nc: "));

    // .CSV goes to the CSV reader; .csv.gz is opened as NetCDF and fails.
    write_text(dir / "upper.CSV", "site_id,lat,lon\nA,1,2\n");
    EXPECT_THAT(ids_of(gs::gather_stations_from_netcdf((dir / "upper.CSV").string())), ElementsAre("A"));
    write_text(dir / "x.csv.gz", "site_id,lat,lon\nA,1,2\n");
    EXPECT_FALSE(gs::gather_stations_from_netcdf((dir / "x.csv.gz").string()).has_columns);
    EXPECT_TRUE(logged_prefix(Level::debug, "  Error reading x.csv.gz: "));
    // Integer ids as digits.
    {
        zem::Dataset ds;
        ds.set_data_var("station", zem::Variable("s", std::vector<std::int64_t>{7, 9, 7}));
        ds.set_data_var("lat", zem::Variable("s", std::vector<double>{1, 2, 3}));
        zem::write_netcdf(ds, (dir / "digits.nc").string());
    }
    EXPECT_EQ(ids_of(gs::gather_stations_from_netcdf((dir / "digits.nc").string())),
              (std::vector<std::string>{"7", "9", "7"}));
    // No identifier variable: the stations of the latitudes, without ids;
    // nor latitudes: nothing.
    {
        zem::Dataset ds;
        ds.set_data_var("lat", zem::Variable("s", std::vector<double>{1}));
        zem::write_netcdf(ds, (dir / "noid.nc").string());
    }
    const auto noid = gs::gather_stations_from_netcdf((dir / "noid.nc").string());
    EXPECT_EQ(ids_of(noid), (std::vector<std::string>{"<null>"}));
    EXPECT_EQ(noid.latitude[0], 1.0);
    {
        zem::Dataset ds;
        ds.set_data_var("ozone", zem::Variable("s", std::vector<double>{1}));
        zem::write_netcdf(ds, (dir / "nothing.nc").string());
    }
    EXPECT_FALSE(gs::gather_stations_from_netcdf((dir / "nothing.nc").string()).has_columns);
    EXPECT_TRUE(logged(Level::debug, "  No station ID variable found in nothing.nc"));
}

// ---------------------------------------------------------------------------
// Merging

// A station's row is its first file's with coordinates: a station that
// moves between files stands where its first file places it, as a run
// without a station file places it.
TEST(GatherMerge, CoordinatesWinThenEarlierFile) {
    auto first = table({{"A", std::nullopt, std::nullopt}, {"B", 50.0, 10.0}, {"C", 40.0, 5.0}, {"9", 1.0, 1.0}});
    auto second = table({{"A", 45.0, 7.0}, {"B", 40.0, 10.0}, {"C", 40.0, 5.0}, {"10", 2.0, 2.0}});
    first.site_name[2] = "first C";
    second.site_name[2] = "second C";
    const auto merged = gs::merge_station_metadata({first, second});
    EXPECT_THAT(ids_of(merged), ElementsAre("10", "9", "A", "B", "C"));
    EXPECT_EQ(merged.latitude[2], 45.0);  // A: the row with coordinates
    EXPECT_EQ(merged.latitude[3], 50.0);  // B: the earlier file's place, not the later file's smaller latitude
    EXPECT_EQ(merged.site_name[4], "first C");  // C: equal coordinates, the earlier file
    EXPECT_THAT(merged.labels, ElementsAre(0, 1, 2, 3, 4));
    const auto none = gs::merge_station_metadata({});
    EXPECT_TRUE(none.has_columns);
    EXPECT_EQ(none.size(), 0u);
}

// ---------------------------------------------------------------------------
// Enrichment

TEST_F(GatherStages, EnrichmentNamesAltitudesAndFailures) {
    const auto dir = zem_test::scratch_dir("gather_enrich");
    gs::StationTable st;
    st.push_back("S1", "own_name", 1.0, 1.0, 0.0, 0);       // meta altitude missing, own 0 -> missing
    st.push_back("S2", "two", 2.0, 2.0, 150.0, 1);          // meta altitude 0.0 wins
    st.push_back("S3", "three", 3.0, 3.0, 99.0, 2);         // meta altitude missing -> own
    st.push_back("0042", "no_meta_here", 4.0, 4.0, 0.0, 3);  // numeric-looking id joins as text
    write_text(dir / "meta.csv",
               "site_id,site_name,altitude,latitude\nS1,Mount_Alpha,,9\nS2,,0.0,9\nS3,Three_b,,9\n0042,Forty_two,12,9\n"
               "S3,Three_c,7,9\nZZ,Nobody,1,9\n");
    const auto out = gs::enrich_with_metadata(st, (dir / "meta.csv").string());
    // One row per station: S3's first metadata row, the second named.
    EXPECT_THAT(ids_of(out), ElementsAre("S1", "S2", "S3", "0042"));
    EXPECT_EQ(out.site_name[0], "Mount Alpha");
    EXPECT_EQ(out.site_name[1], "two");  // empty metadata name keeps the own
    EXPECT_EQ(out.site_name[2], "Three b");
    EXPECT_EQ(out.site_name[3], "Forty two");
    EXPECT_TRUE(is_nan(out.altitude[0]));
    EXPECT_EQ(out.altitude[1], 0.0);
    EXPECT_EQ(out.altitude[2], 99.0);
    EXPECT_EQ(out.altitude[3], 12.0);
    EXPECT_EQ(out.latitude[0], 1.0);  // metadata coordinates are ignored
    EXPECT_TRUE(logged(Level::warning, "  Metadata file " + (dir / "meta.csv").string() +
                                           " lists 1 site id more than once; the first row of each is taken: 'S3'"));
    EXPECT_TRUE(logged(Level::info, "  Enriched with metadata: 4/4 stations matched"));

    // Only site_id: names still lose underscores, zero altitudes go missing.
    write_text(dir / "ids.csv", "site_id\nS1\n");
    const auto ids_only = gs::enrich_with_metadata(st, (dir / "ids.csv").string());
    EXPECT_EQ(ids_only.site_name[3], "no meta here");
    EXPECT_TRUE(is_nan(ids_only.altitude[0]));
    EXPECT_EQ(ids_only.altitude[1], 150.0);

    // Failures return the input table.
    const auto same = [&](const gs::StationTable& t) { return ids_of(t) == ids_of(st) && t.site_name == st.site_name; };
    EXPECT_TRUE(same(gs::enrich_with_metadata(st, (dir / "nope.csv").string())));
    EXPECT_TRUE(logged(Level::warning, "Metadata file not found: " + (dir / "nope.csv").string()));
    EXPECT_TRUE(same(gs::enrich_with_metadata(st, dir.string())));
    write_text(dir / "noid.csv", "name\nx\n");
    EXPECT_TRUE(same(gs::enrich_with_metadata(st, (dir / "noid.csv").string())));
    EXPECT_TRUE(logged(Level::warning, "Metadata file missing 'site_id' column, skipping enrichment"));
    write_text(dir / "empty.csv", "");
    EXPECT_TRUE(same(gs::enrich_with_metadata(st, (dir / "empty.csv").string())));
    EXPECT_TRUE(logged_prefix(Level::warning, "Error enriching with metadata: "));
}

// ---------------------------------------------------------------------------
// Urban and rural

TEST(GatherCities, TableAndDistances) {
    const auto& cities = gs::MAJOR_CITIES();
    ASSERT_EQ(cities.size(), 269u);
    EXPECT_EQ(cities[0].name, "London");
    EXPECT_EQ(cities[69].name, "Tokyo");
    EXPECT_EQ(cities[69].population, 37400000);
    EXPECT_EQ(cities[173].name, "Hamilton");
    EXPECT_EQ(cities[254].name, "Hamilton");
    EXPECT_EQ(cities[124].lat, 23.8859);  // Riyadh as the table holds it
    EXPECT_EQ(cities[268].name, "Ashgabat");
    for (const auto& c : cities) EXPECT_GE(c.population, 100000) << c.name;

    EXPECT_NEAR(gs::haversine_distance(0, 0, 0, 1), 111.195, 5e-4);
    EXPECT_NEAR(gs::haversine_distance(0, 0, 0, 180), 20015.087, 5e-4);
    EXPECT_NEAR(gs::haversine_distance(51.5074, -0.1278, 48.8566, 2.3522), 343.556, 5e-4);
    EXPECT_EQ(gs::haversine_distance(10, 20, 10, 20), 0.0);
}

TEST(GatherCities, HaversineAgainstHighPrecisionReference) {
    // Random point pairs (longitudes in both conventions) and every city to
    // the next one, with distances computed once in 40-digit arithmetic.
    std::ifstream in(std::string(ZEM_TEST_DATA_DIR) + "/haversine_reference.txt");
    ASSERT_TRUE(in);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        double lat1, lon1, lat2, lon2, km;
        ASSERT_TRUE(fields >> lat1 >> lon1 >> lat2 >> lon2 >> km) << line;
        EXPECT_NEAR(gs::haversine_distance(lat1, lon1, lat2, lon2), km, 1e-9 * km) << line;
        ++n;
    }
    EXPECT_EQ(n, 769);
}

TEST_F(GatherStages, TypeFilterCountsAndSelections) {
    EXPECT_TRUE(gs::is_urban_station(51.5074, 359.8722));  // London in 0..360
    EXPECT_TRUE(gs::is_urban_station(51.5074, -0.1278, 0.0));
    EXPECT_FALSE(gs::is_urban_station(51.5074, -0.1278, -1.0));
    EXPECT_TRUE(gs::is_urban_station(-37.787, 175.2793, 1.0));
    EXPECT_FALSE(gs::is_urban_station(kNaN, 0.0));
    EXPECT_FALSE(gs::is_urban_station(INFINITY, 0.0));
    // Exactly at the radius counts.
    const double d = gs::haversine_distance(51.0, -0.1278, 51.5074, -0.1278);
    EXPECT_TRUE(gs::is_urban_station(51.0, -0.1278, d));

    gs::StationTable t = table({{"U", 51.5074, -0.1278}, {"R", 0.0, -30.0}, {"N", std::nullopt, 1.0}});
    auto all = gs::filter_stations_by_type(t, "all");
    EXPECT_EQ(all.size(), 3u);
    EXPECT_TRUE(logs->entries().empty());
    auto urban = gs::filter_stations_by_type(t, "urban");
    EXPECT_THAT(ids_of(urban), ElementsAre("U"));
    EXPECT_EQ(messages_at(Level::info),
              (std::vector<std::string>{"\nFiltering stations by type: urban", "  Urban classification radius: 50.0 km",
                                        "  Total stations: 3", "  Urban stations: 1 (33.3%)",
                                        "  Rural stations: 2 (66.7%)", "  Selected 1 urban stations"}));
    auto rural = gs::filter_stations_by_type(t, "rural", 12.5);
    EXPECT_THAT(ids_of(rural), ElementsAre("R", "N"));
    EXPECT_THAT(rural.labels, ElementsAre(1, 2));
    EXPECT_TRUE(logged(Level::info, "  Urban classification radius: 12.5 km"));
    logs->clear();
    EXPECT_EQ(gs::filter_stations_by_type(t, "Urban").size(), 3u);
    EXPECT_FALSE(logged_prefix(Level::info, "  Selected"));
    EXPECT_EQ(gs::filter_stations_by_type(gs::StationTable{}, "urban").size(), 0u);
    EXPECT_TRUE(logged(Level::info, "  Urban stations: 0 (0.0%)"));
}

// ---------------------------------------------------------------------------
// Region filter

TEST_F(GatherStages, RegionFilterEdgesAndErrors) {
    // EU is stored as [35.0, 72.0, -25.0, 45.0]. Longitudes are tested by the
    // region box the rest of the system uses: the same station in -180..180
    // or in 0..360 is inside or outside alike.
    gs::StationTable t = table({{"edge_s", 35.0, 0.0},
                                {"out", 30.0, 0.0},
                                {"x", 50.0, std::nullopt},
                                {"w350", 50.0, 350.0},
                                {"edge_e", 72.0, 45.0},
                                {"w10", 50.0, -10.0},
                                {"edge_w360", 50.0, 335.0},
                                {"east_out", 50.0, 45.5},
                                {"west_out", 50.0, 334.5}});
    t.labels = {0, 2, 3, 4, 7, 8, 9, 10, 11};
    const auto eu = gs::filter_stations_by_region(t, "EU");
    EXPECT_THAT(ids_of(eu), ElementsAre("edge_s", "w350", "edge_e", "w10", "edge_w360"));
    EXPECT_THAT(eu.labels, ElementsAre(0, 4, 7, 8, 9));
    EXPECT_TRUE(logged(Level::info, "\nFiltering stations by region: Europe (EU)"));
    EXPECT_TRUE(logged(Level::info, "  Region bounds: lat=[35.0, 72.0], lon=[-25.0, 45.0]"));
    EXPECT_TRUE(logged(Level::info, "  Stations within region: 5 (55.6%)"));
    EXPECT_TRUE(logged(Level::info, "  Stations excluded: 4 (44.4%)"));
    // North America, [-170, -50], in 0..360 longitudes.
    EXPECT_THAT(ids_of(gs::filter_stations_by_region(table({{"den", 39.7, 255.0}, {"den_w", 39.7, -105.0},
                                                            {"pek", 39.9, 116.4}}),
                                                     "NA")),
                ElementsAre("den", "den_w"));

    EXPECT_EQ(gs::filter_stations_by_region(t, "").size(), 9u);
    try {
        gs::filter_stations_by_region(t, "eu");
        ADD_FAILURE();
    } catch (const zem::ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Region 'eu' not found in REGION_METADATA. Available regions: "));
        EXPECT_THAT(e.what(), HasSubstr("DE, "));
    }
    logs->clear();
    const auto none = gs::filter_stations_by_region(table({{"a", -80.0, 0.0}}), "EU");
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(logged(Level::info, "  Stations within region: 0 (0.0%)"));
    EXPECT_TRUE(logged(Level::warning, "  WARNING: No stations found within region bounds!"));
}

// ---------------------------------------------------------------------------
// The station file

TEST_F(GatherStages, StationFileBytesAndStatistics) {
    const auto dir = zem_test::scratch_dir("gather_write");
    gs::StationTable t;
    t.push_back("ST01", "Site01", 52.8, 10.75, 123.4, 0);
    t.push_back("ST02", std::nullopt, 52.8, std::nullopt, 0.0, 1);
    t.push_back("ST03", "Paris, Les \"Halles\"", -33.87, -0.1278, -2.5, 2);
    t.push_back("ST04", "r", std::nullopt, std::nullopt, std::nan(""), 3);
    const auto path = dir / "a" / "b" / "stations.csv";
    write_text(path, "old content that must be replaced\n");
    gs::write_station_file(t, path.string());
    EXPECT_EQ(zem_test::read_file(path),
              "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n"
              "ST01,Site01,52.800000,10.750000,123.4\r\n"
              "ST02,,52.800000,,\r\n"
              "ST03,\"Paris, Les \"\"Halles\"\"\",-33.870000,-0.127800,-2.5\r\n"
              "ST04,r,,,\r\n");
    EXPECT_EQ(messages_at(Level::info),
              (std::vector<std::string>{"\nWriting station file: " + path.string(), "  Total stations: 4",
                                        "Station file created successfully", "\nStatistics:",
                                        "  Stations with coordinates: 2 (50.0%)", "  Stations with altitude: 2",
                                        "  Latitude range: [-33.87, 52.80]", "  Longitude range: [-0.13, 10.75]"}));
    logs->clear();
    gs::write_station_file(gs::StationTable{}, (dir / "empty.csv").string());
    EXPECT_EQ(zem_test::read_file(dir / "empty.csv"), "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n");
    EXPECT_TRUE(logged(Level::info, "  Stations with coordinates: 0 (0.0%)"));
    EXPECT_FALSE(logged_prefix(Level::info, "  Latitude range"));
    // Nothing but the station file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------
// Whole runs

namespace {

struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        args.insert(args.begin(), "zem-gather-stations");
        for (auto& s : args) ptrs.push_back(s.data());
    }
    std::vector<std::string> args;
    std::vector<char*> ptrs;
};

int run(std::vector<std::string> args, std::string* err_text = nullptr) {
    Argv a(std::move(args));
    std::ostringstream out, err;
    const int status = gs::run_gather_stations(static_cast<int>(a.ptrs.size()), a.ptrs.data(), out, err);
    if (err_text) *err_text = err.str();
    return status;
}

}  // namespace

TEST_F(GatherStages, RunOptionModeTaskModeAndSampling) {
    const auto root = zem_test::scratch_dir("gather_run_full");
    const auto v = root / "net" / "latest";
    // Ten stations over three files, one of them CSV, and one unreadable.
    write_nc(v / "2019", "a_201901.nc", {"S1", "S2", "S3", "S4"}, {48.85, 10.0, 11.0, 12.0}, {2.35, 1.0, 2.0, 3.0});
    write_nc(v / "2019", "b_201902.nc", {"S5", "S6", "S7", "S1"}, {50.0, 55.0, 60.0, 40.0}, {4.0, 5.0, 6.0, 7.0});
    write_text(v / "2019" / "c_201903.csv", "site_id,site_name,lat,lon,altitude\nS8,Eight_x,1,1,5\nS9,Nine,2,2,0\nS10,Ten,3,3,1\n");
    write_text(v / "2019" / "bad_201904.nc", "not netcdf");
    const std::string out_file = (root / "out" / "stations.csv").string();
    zem::log::set_level(Level::info);
    // The unreadable file fails the run, naming it; the others' stations
    // are written.
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file}), 1);
    std::string text = zem_test::read_file(out_file);
    EXPECT_THAT(text, HasSubstr("S1,Name_S1,48.850000,2.350000,100.0\r\n"));  // its first file's place
    EXPECT_THAT(text, HasSubstr("S8,Eight_x,1.000000,1.000000,5.0\r\n"));
    EXPECT_THAT(text, HasSubstr("S9,Nine,2.000000,2.000000,\r\n"));
    EXPECT_TRUE(logged(Level::info, "  Unique stations found: 10"));
    EXPECT_TRUE(logged_prefix(Level::error, "1 of 4 observation file(s) could not be read, the first: " +
                                                (v / "2019" / "bad_201904.nc").string() + ": "));
    EXPECT_FALSE(logged(Level::info, "Station extraction complete"));
    fs::remove(v / "2019" / "bad_201904.nc");
    logs->clear();
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file}), 0);
    EXPECT_EQ(zem_test::read_file(out_file), text);
    EXPECT_TRUE(logged(Level::info, "Station extraction complete"));

    // Task mode with a date override: only January's file is read.
    write_text(root / "tasks.json", "[{\"name\": \"t\", \"obs_path\": \"" + root.string() +
                                        "\", \"obs_dataset_type\": \"net\", \"start_date\": \"2019-01-01\", "
                                        "\"end_date\": \"2019-12-31\"}]");
    logs->clear();
    ASSERT_EQ(run({"--config", (root / "tasks.json").string(), "--end-date", "2019-01-31", "--output", out_file}), 0);
    EXPECT_TRUE(logged(Level::info, "  Date range: 2019-01-01 to 2019-01-31"));
    EXPECT_TRUE(logged(Level::info, "  Unique stations found: 4"));

    // --max-stations 3 of 10: the same 3 in every run.
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file, "--max-stations", "3"}), 0);
    const std::string first = zem_test::read_file(out_file);
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file, "--max-stations", "3"}), 0);
    EXPECT_EQ(zem_test::read_file(out_file), first);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4);
    EXPECT_TRUE(logged(Level::info, "\n  Sampling 3 stations from 10 available (random selection)"));

    // A region that keeps no station: status 1 and the earlier station file
    // stays as it was.
    const std::string before = zem_test::read_file(out_file);
    logs->clear();
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file, "--region", "OC"}), 1);
    EXPECT_EQ(zem_test::read_file(out_file), before);
    EXPECT_TRUE(logged(Level::error, "No station to write: the region filter (OC) kept none of 10 stations. The "
                                     "station file " + out_file + " is not written; the earlier file there is kept."));
    EXPECT_FALSE(logged(Level::info, "Station extraction complete"));
    fs::remove(out_file);
    logs->clear();
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file, "--station-type", "urban",
                   "--urban-radius-km", "0.001"}), 1);
    EXPECT_FALSE(fs::exists(out_file));
    EXPECT_TRUE(logged(Level::error, "No station to write: the station type filter (urban) kept none of 10 stations. "
                                     "The station file " + out_file + " is not written."));

    // A bad region: status 1, no file written.
    fs::remove(out_file);
    ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file, "--region", "Nowhere"}), 1);
    EXPECT_FALSE(fs::exists(out_file));
    EXPECT_TRUE(logged_prefix(Level::error, "Region 'Nowhere' not found in REGION_METADATA."));
}

// An observation file that cannot be read (cut short as an interrupted copy
// leaves it, or no observation file at all) fails the run, naming how many
// and the first with its cause: the station file holds the stations of the
// other files alone. When no file can be read, nothing is written and an
// earlier station file stays.
TEST_F(GatherStages, UnreadableObservationFilesFailTheRunNamingThem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> spoil;
    };
    const Case cases[] = {
        {"cut.nc", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
        {"empty.nc", [](const fs::path& f) { fs::resize_file(f, 0); }},
        {"text.nc", [](const fs::path& f) { write_text(f, "not netcdf"); }},
        {"cut.csv", [](const fs::path& f) { write_text(f, "site_id,lat,lon\nS3,1,1\n\"S4,2"); }},
    };
    zem::log::set_level(Level::info);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto root = zem_test::scratch_dir(std::string("gather_run_unreadable_") + c.name);
        const auto v = root / "net" / "latest" / "2019";
        write_nc(v, "a.nc", {"S1", "S2"}, {10.0, 11.0}, {1.0, 2.0});
        const fs::path bad = write_nc(v, c.name, {"S3", "S4"}, {12.0, 13.0}, {3.0, 4.0});
        c.spoil(bad);
        const std::string out_file = (root / "stations.csv").string();
        logs->clear();
        ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file}), 1);
        EXPECT_EQ(zem_test::read_file(out_file),
                  "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n"
                  "S1,Name_S1,10.000000,1.000000,100.0\r\nS2,Name_S2,11.000000,2.000000,100.0\r\n");
        const std::string cause = "1 of 2 observation file(s) could not be read, the first: " + bad.string() + ": ";
        EXPECT_TRUE(logged_prefix(Level::error, cause)) << ::testing::PrintToString(messages_at(Level::error));
        EXPECT_FALSE(logged(Level::info, "Station extraction complete"));

        // Alone, it leaves nothing to write: the earlier file stays.
        fs::remove(v / "a.nc");
        logs->clear();
        ASSERT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file}), 1);
        EXPECT_THAT(zem_test::read_file(out_file), HasSubstr("S2,Name_S2"));
        EXPECT_TRUE(logged_prefix(Level::error, "No station metadata could be extracted from observation files. 1 of 1 "
                                                "observation file(s) could not be read, the first: " +
                                                    bad.string() + ": "));
    }
}

// A metadata file asked for that cannot give the names and altitudes fails
// the run and writes nothing: one that is not there (or a folder) before
// the archive is read, one that cannot be read or has no site_id column
// after. The earlier station file stays.
TEST_F(GatherStages, AMetadataFileThatCannotServeWritesNothing) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file; "/": a folder
        const char* error;
    };
    const Case cases[] = {
        {"none", nullptr, "Metadata file not found: {}. Cannot extract stations."},
        {"folder", "/", "Metadata file not found: {}. Cannot extract stations."},
        {"noid", "name\nx\n", "The metadata file {} cannot be used: it has no 'site_id' column."},
        {"cut", "site_id,site_name\n\"S1,Fo", "The metadata file {} cannot be used: "},
        {"empty", "", "The metadata file {} cannot be used: "},
    };
    const auto root = zem_test::scratch_dir("gather_run_metadata");
    write_nc(root / "net" / "latest" / "2019", "a.nc", {"S1"}, {10.0}, {1.0});
    const fs::path out_file = root / "stations.csv";
    zem::log::set_level(Level::info);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path meta = root / (std::string(c.name) + ".csv");
        if (c.text && std::string(c.text) == "/") {
            fs::create_directories(meta);
        } else if (c.text) {
            write_text(meta, c.text);
        }
        write_text(out_file, "earlier");
        logs->clear();
        EXPECT_EQ(run({"--obs-path", root.string(), "--obs-type", "net", "--output", out_file.string(),
                       "--metadata-file", meta.string()}),
                  1);
        EXPECT_EQ(zem_test::read_file(out_file), "earlier");
        const std::string error = fmt::format(fmt::runtime(c.error), meta.string());
        EXPECT_TRUE(logged_prefix(Level::error, error)) << ::testing::PrintToString(messages_at(Level::error));
        const bool early = c.text == nullptr || std::string(c.text) == "/";
        EXPECT_EQ(logged(Level::info, "\nExtracting station metadata from 1 file(s)..."), !early);
        if (!early) {
            EXPECT_TRUE(logged_prefix(Level::error, "The metadata file " + meta.string() + " cannot be used: ")
                        && messages_at(Level::error).back().ends_with(
                               ". The station file " + out_file.string() +
                               " is not written; the earlier file there is kept."));
        }
    }
}

TEST_F(GatherStages, RunProgressEveryTenthFileAndGhostCompletePath) {
    const auto root = zem_test::scratch_dir("gather_run_ghost");
    const auto v = root / "ebas" / "v_20251206";
    for (int m = 1; m <= 12; ++m) {
        for (int k = 0; k < 2; ++k) {
            const std::string month = fmt::format("2019{:02d}", m);
            write_nc(v / month, fmt::format("v{}_monthly.nc", k), {fmt::format("G{}", m)}, {45.0 + m}, {5.0}, false);
        }
    }
    write_nc(v / "201812", "x_monthly.nc", {"G0"}, {45.0}, {5.0});
    zem::log::set_level(Level::info);
    const std::string out_file = (root / "s.csv").string();
    ASSERT_EQ(run({"--obs-path", v.string(), "--obs-type", "ghost_ebas", "--output", out_file}), 0);
    EXPECT_TRUE(logged(Level::info, "Using complete GHOST path: base=" + root.string() + ", network=ebas, version=v_20251206"));
    EXPECT_TRUE(logged(Level::info, "Found 25 total GHOST NetCDF files"));
    std::vector<std::string> progress;
    for (const auto& m : messages_at(Level::info)) {
        if (m.rfind("  Processing file ", 0) == 0) progress.push_back(m);
    }
    EXPECT_THAT(progress, ElementsAre(HasSubstr("file 10/25"), HasSubstr("file 20/25")));
    EXPECT_THAT(zem_test::read_file(out_file), HasSubstr("G0,Name_G0,45.000000,5.000000,100.0\r\n"));
}

// The station file reads back through the station lists of an evaluation run.
TEST_F(GatherStages, StationFileReadsBackAsStationList) {
    const auto dir = zem_test::scratch_dir("gather_roundtrip");
    gs::StationTable t;
    t.push_back("0010", "Mount Alpha, summit", 47.25, -10.5, 1200.0, 0);
    t.push_back("ST02", std::nullopt, 52.8, 10.75, 0.0, 1);
    const std::string path = (dir / "stations.csv").string();
    gs::write_station_file(t, path);
    const auto coords = zem::stations::read_stations_from_csv(path);
    ASSERT_EQ(coords.size(), 2u);
    EXPECT_EQ(coords[0].site_id, "0010");
    EXPECT_EQ(coords[0].site_name, "Mount Alpha, summit");
    EXPECT_DOUBLE_EQ(coords[0].lat, 47.25);
    EXPECT_DOUBLE_EQ(coords[0].lon, 349.5);  // the station lists work in 0..360
    EXPECT_EQ(coords[1].site_id, "ST02");
    EXPECT_DOUBLE_EQ(coords[1].lon, 10.75);
}

// The cases' station ids (station_id_cases.hpp) through every reader of the
// station-file builder and back through the run's station file reader: a
// CSV network's file of ids that all read as numbers and one of every id, a
// NetCDF network's and a GHOST month's ids, and a metadata file naming
// each. Each id is a station of its own, written and read as it stands.
TEST_F(GatherStages, StationIdsAreTheTextsTheFilesWrite) {
    const auto dir = zem_test::scratch_dir("gather_station_ids");
    const auto& cases = zem_test::station_id_cases();
    std::vector<std::string> ids, numeric_ids;
    std::vector<double> lats, lons;
    std::string all_rows = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n", numeric_rows = all_rows;
    std::string meta = "site_id,site_name\n";
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        ids.push_back(c.id);
        lats.push_back(c.lat);
        lons.push_back(c.lon);
        const std::string row = c.id + ",07/01/2024 00:00:00," + std::to_string(c.lat) + "," + std::to_string(c.lon) + ",30\n";
        all_rows += row;
        // "NA" and "S-1" are the ids that read as no number.
        if (c.id != "NA" && c.id != "S-1") {
            numeric_rows += row;
            numeric_ids.push_back(c.id);
        }
        meta += c.id + ",Station_" + std::to_string(k) + "\n";
    }
    write_text(dir / "numeric.csv", numeric_rows);
    write_text(dir / "all.csv", all_rows);
    write_text(dir / "meta.csv", meta);
    const std::string nc = (dir / "ebas.nc").string();
    {
        zem::Dataset ds;
        ds.set_data_var("site_id", zem::Variable("station", ids));
        ds.set_data_var("latitude", zem::Variable("station", lats));
        ds.set_data_var("longitude", zem::Variable("station", lons));
        zem::write_netcdf(ds, nc);
    }
    const std::string ghost = write_nc(dir, "ghost.nc", ids, lats, lons, false);

    const auto numeric = gs::gather_stations_from_csv((dir / "numeric.csv").string());
    EXPECT_EQ(ids_of(numeric), numeric_ids);
    const auto all = gs::gather_stations_from_csv((dir / "all.csv").string());
    EXPECT_EQ(ids_of(all), ids);
    const auto from_nc = gs::gather_stations_from_netcdf(nc);
    EXPECT_EQ(ids_of(from_nc), ids);
    const auto from_ghost = gs::gather_stations_from_netcdf(ghost);
    EXPECT_EQ(ids_of(from_ghost), ids);

    // One station per id, in the code-point order of the ids.
    const auto merged = gs::merge_station_metadata({numeric, from_nc, all, from_ghost});
    EXPECT_THAT(ids_of(merged), ElementsAre(" 12", "007", "0456", "060371103", "12.0", "1E3", "456", "7", "NA", "S-1"));
    const auto named = gs::enrich_with_metadata(merged, (dir / "meta.csv").string());
    ASSERT_EQ(named.size(), cases.size());
    const std::string path = (dir / "stations.csv").string();
    gs::write_station_file(named, path);
    const auto coords = zem::stations::read_stations_from_csv(path);
    ASSERT_EQ(coords.size(), cases.size());
    for (const auto& st : coords) {
        ASSERT_TRUE(st.site_id.is_string()) << st.site_id.dump();
        const std::string id = st.site_id.get<std::string>();
        const auto k = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        ASSERT_LT(k, cases.size()) << "station '" << id << "'";
        EXPECT_EQ(st.site_name, "Station " + std::to_string(k)) << "station '" << id << "'";
        EXPECT_NEAR(st.lat, cases[k].lat, 1e-6) << "station '" << id << "'";
    }
}

namespace {

// A NetCDF observation file of stations along "station": ids in `site_id`
// (an empty id: none), an integer index coordinate "station" (0, 1, ...)
// when asked, names and altitudes when given.
struct NcStation {
    std::string id;
    double lat;
    double lon;
    std::string name = {};
    std::optional<double> alt = std::nullopt;
};

void write_station_nc(const fs::path& path, const std::vector<NcStation>& stations, bool index_coordinate) {
    zem::Dataset ds;
    std::vector<zem::OptString> ids, names;
    std::vector<std::int64_t> index;
    std::vector<double> lats, lons, alts;
    bool with_names = false, with_alts = false;
    for (std::size_t k = 0; k < stations.size(); ++k) {
        const NcStation& s = stations[k];
        ids.emplace_back(s.id);
        index.push_back(static_cast<std::int64_t>(k));
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        names.emplace_back(s.name);
        alts.push_back(s.alt.value_or(kNaN));
        with_names = with_names || !s.name.empty();
        with_alts = with_alts || s.alt.has_value();
    }
    if (index_coordinate) ds.set_coord("station", zem::Variable("station", index));
    ds.set_data_var("site_id", zem::Variable("station", ids));
    if (with_names) ds.set_data_var("station_name", zem::Variable("station", names));
    ds.set_data_var("latitude", zem::Variable("station", lats));
    ds.set_data_var("longitude", zem::Variable("station", lons));
    if (with_alts) ds.set_data_var("altitude", zem::Variable("station", alts));
    fs::create_directories(path.parent_path());
    zem::write_netcdf(ds, path.string());
}

}  // namespace

// Whole runs of the builder on small archives, each station file worked out
// from the files: every station of the network asked, once, by its own id
// (or without one, at its own place), with the name and altitude some file
// gives; nothing of another network; a network with no folder of its own
// refused, naming the folders tried.
TEST_F(GatherStages, EveryStationOfTheNetworkAskedOnceWithItsOwnIdAndMetadata) {
    const std::string header = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;  // the archive under its root
        std::vector<std::string> args;                // after --obs-path <root> and --output <file>
        int status;
        std::string file;                              // the station file; empty: none written
        std::vector<std::string> warnings = {};        // lines logged at warning level, among others
        std::vector<std::string> errors = {};          // lines logged at error level, among others
    };
    const std::vector<Case> cases = {
        {"an index coordinate beside site_id",
         [](const fs::path& root) {
             write_station_nc(root / "net/latest/2024/a.nc",
                              {{"A1", 10.0, 1.0}, {"A2", 20.0, 2.0}, {"A3", 30.0, 3.0}}, true);
             write_station_nc(root / "net/latest/2024/b.nc", {{"B1", 40.0, 4.0}, {"B2", 50.0, 5.0}}, true);
         },
         {"--obs-type", "net"},
         0,
         header + "A1,A1,10.000000,1.000000,\r\nA2,A2,20.000000,2.000000,\r\nA3,A3,30.000000,3.000000,\r\n"
                  "B1,B1,40.000000,4.000000,\r\nB2,B2,50.000000,5.000000,\r\n"},
        {"stations without ids, in one file and across files",
         [](const fs::path& root) {
             std::string rows = "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n";
             for (const char* day : {"01", "02"}) {
                 for (const char* lat : {"10", "20", "30"}) rows += fmt::format(",07/{}/2024,{},5,30\n", day, lat);
             }
             write_text(root / "net/latest/2024/c.csv", rows);
             // 10N again (the CSV's station) and 40N, without ids.
             write_station_nc(root / "net/latest/2024/d.nc", {{"", 10.0, 5.0}, {"", 40.0, 5.0}}, false);
         },
         {"--obs-type", "net"},
         0,
         header + ",,10.000000,5.000000,\r\n,,20.000000,5.000000,\r\n,,30.000000,5.000000,\r\n"
                  ",,40.000000,5.000000,\r\n"},
        {"a network without files",
         [](const fs::path& root) { write_station_nc(root / "net/latest/2024/a.nc", {{"A1", 10.0, 1.0}}, false); },
         {"--obs-type", "other"},
         1,
         "",
         {},
         {"Observation dataset type 'other' not found in ROOT (folders there: net). Cannot extract stations."}},
        {"a misspelt type",
         [](const fs::path& root) {
             write_station_nc(root / "net/latest/2024/a.nc", {{"A1", 10.0, 1.0}}, false);
             write_station_nc(root / "other/latest/2024/a.nc", {{"O1", 20.0, 1.0}}, false);
         },
         {"--obs-type", "nte"},
         1,
         "",
         {},
         {"Observation dataset type 'nte' not found in ROOT (folders there: net, other). Cannot extract stations."}},
        {"the type/frequency/version layout",
         [](const fs::path& root) {
             write_station_nc(root / "alpha/daily/latest/2024/a.nc", {{"AL1", 10.0, 1.0}}, false);
             write_station_nc(root / "alpha/hourly/latest/2024/a.nc", {{"AH1", 20.0, 1.0}}, false);
             write_station_nc(root / "net/latest/2024/a.nc", {{"N1", 30.0, 1.0}}, false);
         },
         {"--obs-type", "alpha_daily"},
         0,
         header + "AL1,AL1,10.000000,1.000000,\r\n"},
        {"a text cell in a coordinate column",
         [](const fs::path& root) {
             write_text(root / "net/latest/2024/c.csv",
                        "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\nS1,07/01/2024,-,5,30\nS2,07/01/2024,20,5,30\n"
                        "S3,07/01/2024,30,?,30\nS4,07/01/2024,?,6,30\nS4,07/02/2024,40,6,30\n");
         },
         {"--obs-type", "net"},
         0,
         header + "S1,S1,,5.000000,\r\nS2,S2,20.000000,5.000000,\r\nS3,S3,30.000000,,\r\n"
                  "S4,S4,40.000000,6.000000,\r\n",
         {"  c.csv: 2 stations without a latitude or longitude, their cells holding no number: 'S1' (data row 1: "
          "'-'), 'S3' (data row 3: '?')"}},
        {"a .netcdf file",
         [](const fs::path& root) {
             write_station_nc(root / "net/latest/2024/a.nc", {{"A1", 10.0, 1.0}}, false);
             write_station_nc(root / "net/latest/2024/e.netcdf", {{"E1", 20.0, 2.0}}, false);
         },
         {"--obs-type", "net"},
         0,
         header + "A1,A1,10.000000,1.000000,\r\nE1,E1,20.000000,2.000000,\r\n"},
        {"a site id twice in the metadata table",
         [](const fs::path& root) {
             write_station_nc(root / "net/latest/2024/a.nc", {{"M1", 10.0, 1.0}, {"M2", 20.0, 2.0}}, false);
             write_text(root / "meta.csv", "site_id,site_name,altitude\nM1,First,100\nM1,Second,200\nM2,Two,5\n");
         },
         {"--obs-type", "net", "--metadata-file", "META"},
         0,
         header + "M1,First,10.000000,1.000000,100.0\r\nM2,Two,20.000000,2.000000,5.0\r\n",
         {"  Metadata file META lists 1 site id more than once; the first row of each is taken: 'M1'"}},
        {"a name and an altitude given by the second file only",
         [](const fs::path& root) {
             write_station_nc(root / "net/latest/2024/a.nc", {{"N1", 10.0, 1.0}, {"N2", 30.0, 3.0}}, false);
             write_station_nc(root / "net/latest/2025/b.nc",
                              {{"N1", 20.0, 1.0, "North One", 300.0}, {"N2", 30.0, 3.0, "North Two", 400.0}},
                              false);
         },
         {"--obs-type", "net"},
         0,
         header + "N1,North One,10.000000,1.000000,300.0\r\nN2,North Two,30.000000,3.000000,400.0\r\n"},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& tc = cases[c];
        SCOPED_TRACE(tc.name);
        const auto root = zem_test::scratch_dir(fmt::format("gather_network_case_{}", c));
        tc.write(root);
        // The case's texts with ROOT and META for the archive's folder and
        // metadata file.
        const auto in_root = [&](std::string text) {
            for (const auto& [mark, path] : {std::pair<std::string, fs::path>{"META", root / "meta.csv"}, {"ROOT", root}}) {
                if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), path.string());
            }
            return text;
        };
        const std::string out_file = (root / "out" / "stations.csv").string();
        std::vector<std::string> args = {"--obs-path", root.string(), "--output", out_file};
        for (const auto& a : tc.args) args.push_back(in_root(a));
        logs->clear();
        zem::log::set_level(Level::info);
        EXPECT_EQ(run(args), tc.status);
        if (tc.file.empty()) {
            EXPECT_FALSE(fs::exists(out_file));
        } else {
            ASSERT_TRUE(fs::exists(out_file));
            EXPECT_EQ(zem_test::read_file(out_file), tc.file);
        }
        for (const auto& w : tc.warnings) EXPECT_TRUE(logged(Level::warning, in_root(w))) << in_root(w);
        for (const auto& e : tc.errors) EXPECT_TRUE(logged(Level::error, in_root(e))) << in_root(e);
    }
}

namespace {

// An ebas file of `stations` (id, lat, lon, code) at 12:00 of each day from
// `first` on, `days` days: each value code * 100 + the day of the month.
struct CodedStation {
    std::string id;
    double lat, lon;
    int code;
};

void write_ozone_nc(const fs::path& path, const std::vector<CodedStation>& stations, zem::Timestamp first, int days) {
    zem::Dataset ds;
    std::vector<double> hours;
    for (int d = 0; d < days; ++d) hours.push_back(24.0 * d + 12);
    ds.set_coord("time", zem::Variable("time", hours,
                                       zem::Value{{"units", "hours since " + zem::format_timestamp(first, "%Y-%m-%d")}}));
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons, values;
    const int day0 = zem::split_timestamp(first).day;
    for (const auto& s : stations) {
        ids.emplace_back(s.id);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (int d = 0; d < days; ++d) values.push_back(s.code * 100.0 + day0 + d);
    }
    ds.set_data_var("site_id", zem::Variable("station", ids));
    ds.set_coord("latitude", zem::Variable("station", lats, zem::Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", zem::Variable("station", lons, zem::Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone", zem::Variable({"station", "time"}, {stations.size(), hours.size()}, values,
                                           zem::Value{{"units", "ppb"}}));
    fs::create_directories(path.parent_path());
    zem::write_netcdf(ds, path.string());
}

// (site_id, lat, lon) of each row of a run's station coordinates file,
// sorted.
std::vector<std::tuple<std::string, double, double>> places_of(const fs::path& file, const std::string& id,
                                                               const std::string& lat, const std::string& lon) {
    const auto c = zem_test::columns_of(file);
    std::vector<std::tuple<std::string, double, double>> out;
    for (std::size_t i = 0; i < c.at(id).size(); ++i)
        out.emplace_back(c.at(id)[i], std::stod(c.at(lat)[i]), std::stod(c.at(lon)[i]));
    std::sort(out.begin(), out.end());
    return out;
}

// The builder over 1 to 3 January 2024 and EU, on the ebas files under
// `root`/obs, lists `expected` (id, latitude, longitude, in id order), and a
// run over the same period, region and files, without a station file,
// evaluates the same stations at the same places.
void expect_builder_and_run_list(const fs::path& root,
                                 const std::vector<std::tuple<std::string, double, double>>& expected,
                                 const std::string& network = "ebas") {
    const std::string out_file = (root / "stations.csv").string();
    ASSERT_EQ(run({"--obs-path", (root / "obs").string(), "--obs-type", network, "--output", out_file, "--start-date",
                   "2024-01-01", "--end-date", "2024-01-03", "--region", "EU"}),
              0);
    std::vector<std::tuple<std::string, double, double>> listed;
    for (const auto& st : zem::stations::read_stations_from_csv(out_file))
        listed.emplace_back(st.site_id.get<std::string>(), st.lat, st.lon);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);

    const fs::path out = root / "out";
    fs::create_directories(out);
    const zem::Value config{{"experiments", "exp1"},
                            {"var_spec", "O3|go3|O3|ppb"},
                            {"obs_path", (root / "obs").string()},
                            {"obs_type", network},
                            {"obs_dataset_version", "latest"},
                            {"use_mod", false},
                            {"start_date", "2024-01-01"},
                            {"end_date", "2024-01-03"},
                            {"plot_region", "EU"},
                            {"time_average", "daily"},
                            {"load_station_timeseries_obs", true},
                            {"show_station_timeseries_obs", false},
                            {"show_station_map", true},
                            {"save_data_format", "csv"},
                            {"processing_steps", ""},
                            {"dpi", 10},
                            {"output_base_name", (out / "run").string()}};
    zem_test::write_json(out / "run.json", config);
    const zem_test::ProgramRun r = zem_test::zem_py({(out / "run.json").string()});
    ASSERT_EQ(r.status, 0) << r.err << zem_test::read_file(out / "run.log");
    EXPECT_EQ(places_of(out / ("run_" + network + "_EU.csv"), "site_id", "lat", "lon"), expected)
        << zem_test::read_file(out / "run.log");
}

}  // namespace

// An archive of year and month folders over December 2023 and January 2024,
// each file's name giving its dates. Over 1..3 January the builder lists the
// stations a run over that period evaluates, placed as the run places them:
// not OLD (closed in December, its file in a year folder) nor GONE (its
// December file in the month folder 202401), but LATE (its file of
// 3 January in the folder 202312); MOV at the place of its file of
// 1 January (46 N 6 E), which a run reads before the file of 2..3 January
// that places it at 45 N 5 E, whatever their paths. The run itself, without
// a station file, lists the same.
TEST(GatherPeriod, ThePeriodsStationsAreThoseARunOverItEvaluates) {
    const auto root = zem_test::scratch_dir("gather_period_files");
    const auto v = root / "obs" / "ebas" / "latest";
    write_ozone_nc(v / "2023" / "ebas_ozone_20231201-20231203.nc", {{"OLD", 40.0, 10.0, 1}}, day(2023, 12, 1), 3);
    write_ozone_nc(v / "202401" / "ebas_ozone_20231215.nc", {{"GONE", 42.0, 12.0, 2}}, day(2023, 12, 15), 1);
    write_ozone_nc(v / "2024" / "ebas_ozone_20240101-20240103.nc", {{"NEW", 40.1, 10.0, 3}}, day(2024, 1, 1), 3);
    write_ozone_nc(v / "2024" / "ebas_ozone_20240102-20240103.nc", {{"MOV", 45.0, 5.0, 4}}, day(2024, 1, 2), 2);
    write_ozone_nc(v / "202401" / "ebas_ozone_20240101.nc", {{"MOV", 46.0, 6.0, 4}}, day(2024, 1, 1), 1);
    write_ozone_nc(v / "202312" / "ebas_ozone_20240103.nc", {{"LATE", 48.0, 8.0, 5}}, day(2024, 1, 3), 1);
    const std::vector<std::tuple<std::string, double, double>> expected = {
        {"LATE", 48.0, 8.0}, {"MOV", 46.0, 6.0}, {"NEW", 40.1, 10.0}};

    expect_builder_and_run_list(root, expected);
}

// A station whose first file of the period places it outside the region
// (20 N, south of EU) and whose later files place it inside (45 N 5 E): a
// run over EU evaluates it at 45 N 5 E, whether or not its first file holds
// a station inside the region, and the builder lists it there too.
TEST(GatherPeriod, AStationFirstPlacedOutsideTheRegionIsListedWhereTheRunEvaluatesIt) {
    struct Case {
        std::string name;
        bool neighbour_in_first_file;
    };
    for (const Case& c : std::vector<Case>{{"alone", false}, {"with_neighbour", true}}) {
        SCOPED_TRACE(c.name);
        const auto root = zem_test::scratch_dir("gather_period_region_" + c.name);
        const auto v = root / "obs" / "ebas" / "latest" / "2024";
        if (c.neighbour_in_first_file) {
            write_ozone_nc(v / "ebas_ozone_20240101.nc", {{"MOV", 20.0, 0.0, 1}, {"A", 40.0, 0.0, 2}}, day(2024, 1, 1),
                           1);
        } else {
            write_ozone_nc(v / "ebas_ozone_20240101.nc", {{"MOV", 20.0, 0.0, 1}}, day(2024, 1, 1), 1);
        }
        write_ozone_nc(v / "ebas_ozone_20240102-20240103.nc", {{"MOV", 45.0, 5.0, 1}, {"A", 40.0, 0.0, 2}},
                       day(2024, 1, 2), 2);
        const std::vector<std::tuple<std::string, double, double>> expected = {{"A", 40.0, 0.0}, {"MOV", 45.0, 5.0}};

        expect_builder_and_run_list(root, expected);
    }
}

// A CSV network's table over 31 December 2023 to 3 January 2024, read for
// 1..3 January: its rows are cut to the period as a run cuts them (the
// network's time column and format), so the builder lists neither OLD (a row
// on 31 December alone) nor MOV at its place of 31 December (46 N 6 E): MOV
// is listed at 45 N 5 E, where its rows of the period place it and the run
// evaluates it, and NEW, as the run lists them.
TEST(GatherPeriod, ACsvTablesRowsAreCutToThePeriodAsTheRunCutsThem) {
    const auto root = zem_test::scratch_dir("gather_period_csv");
    zem_test::write_text(root / "obs" / "castnet" / "latest" / "2024" / "castnet_20231231-20240103.csv",
                         "SITE_ID,DATEON,LATITUDE,LONGITUDE,OZONE\n"
                         "OLD,12/31/2023 12:00:00,40.0,10.0,101\n"
                         "MOV,12/31/2023 12:00:00,46.0,6.0,201\n"
                         "MOV,01/01/2024 12:00:00,45.0,5.0,202\n"
                         "MOV,01/02/2024 12:00:00,45.0,5.0,203\n"
                         "NEW,01/02/2024 12:00:00,40.1,10.0,302\n");
    const std::vector<std::tuple<std::string, double, double>> expected = {{"MOV", 45.0, 5.0}, {"NEW", 40.1, 10.0}};

    expect_builder_and_run_list(root, expected, "castnet");
}

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/support/station_ids.hpp"

namespace {

using zem::utils::PlaceMap;
using zem::utils::same_place;
using zem::utils::station_place;
using zem::utils::StationPlace;

// A coordinate as a file stores it: in 32 bits (read back widened to 64,
// as every reader does) or in 64.
double stored(double v, bool float32) { return float32 ? static_cast<double>(static_cast<float>(v)) : v; }

StationPlace place(double lat, bool lat32, double lon, bool lon32) {
    return *station_place(stored(lat, lat32), stored(lon, lon32));
}

// Pairs of places that try "the same place within the precision each was
// stored at": a value in 32 bits stands for the values its float's spacing
// at that magnitude rounds to it, a value in 64 bits for itself.
TEST(StationPlaces, TwoPlacesAreOneWithinTheCoarserOfTheirStoredPrecisions) {
    struct Row {
        const char* what;
        double lat_a, lon_a;
        bool a32;  // both coordinates of a in 32 bits
        double lat_b, lon_b;
        bool b32;
        bool same;
    };
    const std::vector<Row> rows = {
        // 45.000035 in 32 bits is 45.0000343 (5 decimals 45.00003); in 64,
        // 45.00004: within the float's spacing there (3.8e-6).
        {"45.000035 in 32 bits and in 64", 45.000035, 9.5, true, 45.000035, 9.5, false, true},
        // Two places 0.00001 apart in 64 bits stay two, also where one of
        // them is a float exactly: 300.5 holds no more decimals than a place
        // keeps, and stands for itself whatever its storage (as a 32-bit
        // value it would reach 1.5e-5).
        {"two 64-bit places 0.00001 apart", 45.00001, 9.5, false, 45.00002, 9.5, false, false},
        {"300.5 and 300.50001 in 64 bits", 45.0, 300.5, false, 45.0, 300.50001, false, false},
        // Two different 32-bit values one float apart (3.8e-6) are two
        // places unless they round alike.
        {"two neighbouring 32-bit floats", 45.000034332275390625, 9.5, true, 45.000038146972656, 9.5, true, false},
        // East and west: 359.8 in 32 bits is 359.7999878 (5 decimals
        // 359.79999), -0.2 in 64 bits is 359.8 (spacing above 256: 3.1e-5).
        {"359.8 in 32 bits and -0.2 in 64", 47.0, 359.8, true, 47.0, -0.2, false, true},
        {"-0.2 in 32 bits and 359.8 in 64", 47.0, -0.2, true, 47.0, 359.8, false, true},
        // Across the meridian of 0: 359.99999 in 32 bits is 360, which is 0 E.
        {"359.99999 in 32 bits and 0 in 64", 47.0, 359.99999, true, 47.0, 0.0, false, true},
        {"-0.00001 in 32 bits and 359.99999 in 64", 47.0, -0.00001, true, 47.0, 359.99999, false, true},
        {"360 and 0 in 64 bits", 47.0, 360.0, false, 47.0, 0.0, false, true},
        // 359.99997 in 32 bits is 359.9999695, reaching 359.9999847.
        {"359.99997 in 32 bits and 359.99999 in 64", 47.0, 359.99997, true, 47.0, 359.99999, false, false},
        // Near the poles: 89.999985 in 32 bits is 89.9999847 (89.99998), in
        // 64 89.99999.
        {"89.999985 in 32 bits and in 64", 89.999985, 10.0, true, 89.999985, 10.0, false, true},
        {"-89.999985 in 32 bits and in 64", -89.999985, 10.0, true, -89.999985, 10.0, false, true},
        {"89.99997 in 32 bits and 89.99999 in 64", 89.99997, 10.0, true, 89.99999, 10.0, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const StationPlace a = place(r.lat_a, r.a32, r.lon_a, r.a32);
        const StationPlace b = place(r.lat_b, r.b32, r.lon_b, r.b32);
        EXPECT_EQ(same_place(a, b), r.same);
        EXPECT_EQ(same_place(b, a), r.same);
        // A table holding one finds the other as it, in either order.
        PlaceMap<int> ab, ba;
        ab.emplace(a, 1);
        ba.emplace(b, 2);
        EXPECT_EQ(ab.contains(b), r.same);
        EXPECT_EQ(ba.contains(a), r.same);
        EXPECT_EQ(ab.emplace(b, 3).second, !r.same);
        EXPECT_EQ(ab.size(), r.same ? 1u : 2u);
    }
}

// A table's place stands for every value of the places found the same as
// it: a station listed at 45.000034 (64 bits, as a station file writes it)
// whose file gives it at 45.000035 in 32 bits (45.0000343) is found by a
// point at 45.000035 in 64 bits, whichever was added first.
TEST(StationPlaces, ATablesPlaceStandsForEveryPlaceAddedAsIt) {
    for (const bool listed_first : {true, false}) {
        SCOPED_TRACE(listed_first ? "listed place first" : "the file's place first");
        PlaceMap<std::string> of;
        const StationPlace listed = place(45.000034, false, 9.5, false);
        const StationPlace in_file = place(45.000035, true, 9.5, true);
        if (listed_first) {
            of.emplace(listed, "DE71");
            EXPECT_FALSE(of.emplace(in_file, "other").second);
        } else {
            of.emplace(in_file, "DE71");
            EXPECT_FALSE(of.emplace(listed, "other").second);
        }
        const auto it = of.find(place(45.000035, false, 9.5, false));
        ASSERT_NE(it, of.end());
        EXPECT_EQ(it->second, "DE71");
        // 45.00004 in 64 bits lies beyond both (45.0000362 at most).
        EXPECT_FALSE(of.contains(place(45.00004, false, 9.5, false)));
    }
}

// Places of 32 bits one float apart (3.8e-6 at 45 N) added one after the
// other widen no held place without bound: a float's reach ends half way
// to the next float, so each next one is a place of its own or of its own
// key. 45.00003 held (64 bits), then the floats from 45.0000343 up: the
// place held for 45.00003 still stands for 45.0000362 at most (the first
// float's reach), not for 45.00005.
TEST(StationPlaces, AChainOfPlacesAFloatApartWidensNoPlaceWithoutBound) {
    PlaceMap<int> at;
    at.emplace(place(45.00003, false, 9.5, false), 1);
    float f = static_cast<float>(45.000035);
    for (int k = 0; k < 8; ++k, f = std::nextafter(f, 90.0f)) at.emplace(place(f, true, 9.5, true), 2 + k);
    const StationPlace* held = at.held(place(45.00003, false, 9.5, false));
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(same_place(*held, place(45.0000362, false, 9.5, false)));
    EXPECT_FALSE(same_place(*held, place(45.0000365, false, 9.5, false)));
    EXPECT_FALSE(same_place(*held, place(45.00005, false, 9.5, false)));
}

// Ten thousand places 0.00001 apart in 64 bits stay ten thousand, and
// each of them in 32 bits is found as the nearest of them (at 40 N a
// float's spacing, 3.8e-6, reaches one; at 300 E, 3.1e-5, several: the
// nearest). A place read in 32 bits among 64-bit ones is the one its
// float rounds nearest, found among the keys around its own.
TEST(StationPlaces, TenThousandPlacesAHairApartStayApartAndEachFindsItsNearest) {
    constexpr int kPlaces = 10000;
    for (const double lon0 : {10.0, 300.0}) {
        SCOPED_TRACE(lon0);
        PlaceMap<int> at;
        for (int k = 0; k < kPlaces; ++k) at.emplace(place(40.0, false, lon0 + k * 1e-5, false), k);
        ASSERT_EQ(at.size(), static_cast<std::size_t>(kPlaces));
        int wrong = 0;
        for (int k = 0; k < kPlaces; ++k) {
            const double f = stored(lon0 + k * 1e-5, true);
            const auto it = at.find(place(40.0, false, f, false));
            // The nearest 64-bit place to the float (by hand: its offset in
            // steps of 0.00001 from lon0, rounded; a float half way between
            // two, 300.015625, is the one its 5 decimals round to, 1563).
            const long nearest = std::lround(f * 1e5) - std::lround(lon0 * 1e5);
            if (it == at.end() || it->second != (lon0 < 256 ? k : nearest)) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The station rows of the list builders: a row without an id at the place
// of a row with one, stored in 32 bits in one file and 64 in another, is
// that station, in either order.
TEST(StationPlaces, ARowWithoutAnIdAtAnIdsPlaceInAnotherPrecisionIsThatStation) {
    for (const bool id_first : {true, false}) {
        SCOPED_TRACE(id_first ? "the id's row first" : "the row without an id first");
        zem::utils::StationRows rows;
        const auto with_id = station_place(stored(45.000035, true), 9.5);
        const auto without = station_place(45.000035, 9.5);
        if (id_first) {
            rows.add("DE71", with_id);
            rows.add(std::nullopt, without);
            EXPECT_TRUE(rows.kept(0));
            EXPECT_FALSE(rows.kept(1));
        } else {
            rows.add(std::nullopt, without);
            rows.add("DE71", with_id);
            EXPECT_FALSE(rows.kept(0));
            EXPECT_TRUE(rows.kept(1));
        }
    }
}

// A station file's coordinate text places the station where the value
// does: 6 decimals where they read back the value or key as it and it
// stands for itself; else the shortest text of the value (a 32-bit place
// read back as 46.000034 would stand for itself, apart from 46.000035,
// which its float stands for too; 45.1234549 printed 45.123455 keys as
// 45.12346 where it keys as 45.12345).
TEST(StationPlaces, AStationFilesCoordinateTextPlacesTheStationWhereTheValueDoes) {
    struct Row {
        double v;
        bool longitude;
        const char* text;
    };
    const std::vector<Row> rows = {
        {45.5, false, "45.500000"},
        {46.000035, false, "46.000035"},
        {stored(46.000035, true), false, "46.00003433227539"},
        {stored(350.000035, true), true, "350.0000305175781"},
        {stored(45.5, true), false, "45.500000"},  // a float that keys as written
        {45.1234549, false, "45.1234549"},
        {45.12345491, false, "45.12345491"},  // 6 decimals 45.123455: key 4512346, the value's 4512345
        {45.1234561, false, "45.123456"},    // 6 decimals key alike
        {-0.2, true, "-0.200000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(zem::utils::coordinate_text(r.v, r.longitude), r.text);
    }
}

// A value beyond the globe (a fill value such as -99999.9 stored in 32
// bits, whose float spacing there is 0.0078) is no place: it stands for
// itself, and a table holding it looks for a place that misses its own key
// under no more keys than a place on the globe has it look under (a 32-bit
// longitude above 256: 1.5e-5 each way, 5 keys by 3), where it tried 781
// keys each way (610,000 a lookup).
TEST(StationPlaces, AValueBeyondTheGlobeWidensNoLookup) {
    struct Row {
        const char* what;
        double lat, lon;          // stored in 32 bits
        bool lat_reach, lon_reach;  // whether each stands for more than itself
    };
    const std::vector<Row> rows = {
        {"a place on the globe", 45.000035, 350.000035, true, true},
        {"-99999.9 for both", -99999.9, -99999.9, false, false},
        {"latitude 150000.3", 150000.3, 10.3, false, true},
        {"longitude 9999.9", 45.3, 9999.9, true, false},
        {"latitude -999.9, longitude -999.9", -999.9, -999.9, false, false},
    };
    const StationPlace q = *station_place(45.0, 10.0);  // 64 bits: stands for itself
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const StationPlace held = place(r.lat, true, r.lon, true);
        EXPECT_EQ(held.lat_below > 0 && held.lat_above > 0, r.lat_reach);
        EXPECT_EQ(held.lon_below > 0 && held.lon_above > 0, r.lon_reach);
        // The keys a table holding it tries for a place elsewhere.
        std::size_t tried = 0;
        zem::utils::place_nearby(q, std::max(held.lat_below, held.lat_above), std::max(held.lon_below, held.lon_above),
                                 [&](const StationPlace&) -> const StationPlace* {
                                     ++tried;
                                     return nullptr;
                                 });
        EXPECT_LE(tried, 15u);
        PlaceMap<int> table;
        table.emplace(held, 1);
        EXPECT_FALSE(table.contains(q));
        EXPECT_TRUE(table.contains(held));
    }
}

}  // namespace

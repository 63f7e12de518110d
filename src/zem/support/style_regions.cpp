// Region codes with display names and bounds. Bounds are
// [lat_min, lat_max, lon_min, lon_max] in degrees, longitudes in -180..180
// with lon_min < lon_max; a region across the date line (the Pacific) has
// an eastern bound above 180 instead of a wrapped one. Also the region test
// (RegionBox) that the loaders and the station lists share.
#include <cmath>

#include "zem/base/text.hpp"
#include "zem/support/style.hpp"

namespace zem::style {

namespace {

// Turns a fixed table of regions into an object keyed by region code, finds display names in it,
// and tests whether a point lies inside a latitude/longitude box. The table is read once, when
// REGION_METADATA builds the object, and get_readable_region_name searches that object rather than
// the table. RegionBox does not consult either: its caller passes the four bounds, and the
// constructor and the longitude test both shift longitudes through lon_0_360 so that box and point
// are compared on one scale.
struct Region {
    // Becomes the key in REGION_METADATA, so it must be unique: a later row with the same code
    // would replace the earlier one.
    const char* code;
    const char* name;
    // Rows fill these by position and all four are doubles, so a swapped pair still compiles.
    double lat_min, lat_max, lon_min, lon_max;
};

// In the order of the station-file builder's listing categories.
constexpr Region kRegions[] = {
    // Global and continental
    {"Globe", "Globe", -90, 90, -180, 180},
    {"ASIA", "Asia", -11, 81, 25, 180},
    {"AFRICA", "Africa", -35, 38, -18, 52},
    {"EU", "Europe", 35, 72, -25, 45},
    {"NA", "North America", 15, 75, -170, -50},
    {"SA", "South America", -56, 13, -82, -34},
    {"OC", "Oceania", -50, 0, 110, 180},
    {"ANT", "Antarctica", -90, -60, -180, 180},
    {"NP", "North Polar Region", 60, 90, -180, 180},
    // Oceans
    {"PAC", "Pacific Ocean", -60, 60, 120, 290},
    {"ATLA", "Atlantic Ocean", -60, 65, -80, 20},
    {"INDO", "Indian Ocean", -60, 30, 20, 120},
    {"ARC", "Arctic Ocean", 66, 90, -180, 180},
    {"SOU", "Southern Ocean", -80, -50, -180, 180},
    // Deserts
    {"SAH", "Sahara", 15, 35, -17, 35},
    {"ARA", "Arabian Desert", 15, 32, 35, 60},
    {"GOBI", "Gobi Desert", 37, 50, 90, 120},
    {"OUTBACK", "Australian Outback", -32, -18, 120, 145},
    {"ATACAMA", "Atacama Desert", -30, -18, -72, -68},
    // Countries ("SA" above is South America)
    {"GB", "United Kingdom", 49.9, 60.9, -8.7, 1.8},
    {"US", "United States", 24.5, 49.5, -125.0, -66.9},
    {"CN", "China", 18.0, 53.6, 73.5, 135.0},
    {"JP", "Japan", 24.0, 45.6, 122.9, 145.9},
    {"IR", "Iran", 25.0, 39.8, 44.0, 63.3},
    {"EG", "Egypt", 22.0, 31.7, 24.7, 36.9},
    {"MA", "Morocco", 27.6, 35.9, -13.2, -1.0},
    {"NG", "Nigeria", 4.2, 13.9, 2.7, 14.7},
    {"KE", "Kenya", -4.7, 5.0, 33.9, 41.9},
    {"ZA", "South Africa", -34.9, -22.1, 16.4, 32.9},
    {"IS", "Iceland", 63.3, 66.6, -24.6, -13.5},
    {"DE", "Germany", 47.3, 55.1, 5.9, 15.0},
    {"FR", "France", 41.3, 51.1, -5.2, 9.6},
    {"IT", "Italy", 36.6, 47.1, 6.6, 18.5},
    {"ES", "Spain", 36.0, 43.8, -9.3, 3.3},
    {"PL", "Poland", 49.0, 54.9, 14.1, 24.2},
    {"SE", "Sweden", 55.3, 69.1, 11.1, 24.2},
    {"FI", "Finland", 59.8, 70.1, 20.6, 31.6},
    {"NO", "Norway", 58.0, 71.2, 4.6, 31.1},
    {"NL", "Netherlands", 50.8, 53.6, 3.4, 7.2},
    {"BE", "Belgium", 49.5, 51.5, 2.5, 6.4},
    {"AT", "Austria", 46.4, 49.0, 9.5, 17.2},
    {"CH", "Switzerland", 45.8, 47.8, 5.9, 10.5},
    {"CZ", "Czech Republic", 48.5, 51.1, 12.1, 18.9},
    {"GR", "Greece", 34.8, 41.8, 19.4, 28.3},
    // US states
    {"CA-US", "California", 32.5, 42.0, -124.5, -114.1},
    {"NY-US", "New York", 40.5, 45.0, -79.8, -71.8},
    {"TX-US", "Texas", 25.8, 36.5, -106.7, -93.5},
    {"FL-US", "Florida", 24.5, 31.0, -87.6, -80.0},
    {"IL-US", "Illinois", 36.9, 42.5, -91.5, -87.5},
    {"WA-US", "Washington", 45.5, 49.0, -124.8, -116.9},
    {"CO-US", "Colorado", 37.0, 41.0, -109.1, -102.0},
    {"AZ-US", "Arizona", 31.3, 37.0, -114.8, -109.0},
    // Regional groups
    {"MENA", "Middle East and North Africa", 12, 42, -17, 63},
    {"SSA", "Sub-Saharan Africa", -35, 15, -18, 52},
    // Cities
    {"LA-US", "Los Angeles", 33.5, 34.5, -118.8, -117.6},
    {"NYC-US", "New York City", 40.4, 41.0, -74.3, -73.6},
    {"SHA-CN", "Shanghai", 30.7, 31.9, 120.8, 122.0},
    {"BEI-CN", "Beijing", 39.4, 40.5, 115.7, 117.1},
    {"TOK-JP", "Tokyo", 35.4, 36.0, 139.3, 140.1},
    {"FR-PAR", "Paris", 48.6, 49.1, 2.0, 2.7},
    {"DE-MUC", "Munich", 47.9, 48.4, 11.3, 11.8},
    {"DE-FRA", "Frankfurt", 49.9, 50.3, 8.4, 8.9},
    {"IT-ROM", "Rome", 41.7, 42.1, 12.3, 12.7},
    {"ES-MAD", "Madrid", 40.2, 40.7, -3.9, -3.5},
    {"PL-WAW", "Warsaw", 52.0, 52.4, 20.8, 21.3},
    {"NL-AMS", "Amsterdam", 52.2, 52.5, 4.7, 5.1},
};

}  // namespace

// Built on the first call and kept in a static, which C++ initialises once even when several
// threads arrive together; later calls return the same object.
const Value& REGION_METADATA() {
    static const Value regions = [] {
        Value out = Value::object();
        for (const auto& r : kRegions) {
            out[r.code] = Value{{"name", r.name}, {"bounds", {r.lat_min, r.lat_max, r.lon_min, r.lon_max}}};
        }
        return out;
    }();
    return regions;
}

// The code must match a key exactly: "GB" gives "United Kingdom", while an unlisted code such as
// "gb" comes back unchanged.
std::string get_readable_region_name(const std::string& region) {
    const Value& regions = REGION_METADATA();
    const auto it = regions.find(region);
    if (it == regions.end()) return region;
    return get_string(*it, "name", region);
}

namespace {
// Adds one turn to negative values only: -170 becomes 190, while 290 stays 290, which keeps an
// eastern bound above 180 usable. NaN passes through as NaN.
double lon_0_360(double x) { return x < 0 ? x + 360.0 : x; }
}  // namespace

// The full-circle test needs the unshifted bounds: -180..180 shifts to 180..180, which alone would
// look like a single meridian.
RegionBox::RegionBox(double lat_min, double lat_max, double lon_min, double lon_max)
    : lat_min_(lat_min),
      lat_max_(lat_max),
      west_(lon_0_360(lon_min)),
      east_(lon_0_360(lon_max)),
      all_lons_(lon_max - lon_min >= 360.0) {}

// Edges count as inside, so a point on a border shared by two boxes is in both. A NaN latitude
// fails the comparisons and gives false.
bool RegionBox::contains(double lat, double lon) const {
    return lat >= lat_min_ && lat <= lat_max_ && contains_longitude(lon);
}

bool RegionBox::contains_longitude(double lon) const {
    const double lo = lon_0_360(lon);
    // Must come before the full-circle shortcut, or a global box would accept a missing longitude.
    if (std::isnan(lo)) return false;
    if (all_lons_) return true;
    // West exceeds east after the shift when the box spans the 0 meridian. -8.7..1.8 becomes
    // 351.3..1.8: longitude -3 (357) passes the first test, 1 passes the second, and 10 fails
    // both.
    if (west_ > east_) return lo >= west_ || lo <= east_;
    return lo >= west_ && lo <= east_;
}

}  // namespace zem::style

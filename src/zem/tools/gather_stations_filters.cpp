// zem-gather-stations: urban/rural and region filters, and the station file.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/tools/gather_stations.hpp"
#include "zem/support/style.hpp"

namespace fs = std::filesystem;

namespace zem::gather_stations {

// ---------------------------------------------------------------------------
// Urban and rural stations

const std::vector<City>& MAJOR_CITIES() {
    // Coordinates as the table has always held them (a few are far from the
    // city centre, e.g. Riyadh, Krasnoyarsk, Kobe, Sfax); station files built
    // earlier were classified against exactly these points.
    static const std::vector<City> cities = {
        {51.5074, -0.1278, "London", 9000000},
        {48.8566, 2.3522, "Paris", 100000},
        {52.52, 13.405, "Berlin", 100000},
        {50.1109, 8.6821, "Frankfurt", 100000},
        {48.1351, 11.582, "Munich", 100000},
        {53.5511, 9.9937, "Hamburg", 100000},
        {50.9375, 6.9603, "Cologne", 100000},
        {51.2277, 6.7735, "Düsseldorf", 100000},
        {50.0755, 14.4378, "Prague", 100000},
        {52.2297, 21.0122, "Warsaw", 100000},
        {48.2082, 16.3738, "Vienna", 100000},
        {47.4979, 19.0402, "Budapest", 100000},
        {41.9028, 12.4964, "Rome", 100000},
        {45.4642, 9.19, "Milan", 100000},
        {40.4168, -3.7038, "Madrid", 100000},
        {41.3851, 2.1734, "Barcelona", 100000},
        {38.7223, -9.1393, "Lisbon", 100000},
        {50.8503, 4.3517, "Brussels", 100000},
        {52.3676, 4.9041, "Amsterdam", 100000},
        {51.9244, 4.4777, "Rotterdam", 100000},
        {59.3293, 18.0686, "Stockholm", 100000},
        {55.6761, 12.5683, "Copenhagen", 100000},
        {60.1699, 24.9384, "Helsinki", 100000},
        {59.9139, 10.7522, "Oslo", 100000},
        {37.9838, 23.7275, "Athens", 100000},
        {40.8518, 14.2681, "Naples", 100000},
        {43.7696, 11.2558, "Florence", 100000},
        {45.0703, 7.6869, "Turin", 100000},
        {44.4949, 11.3426, "Bologna", 100000},
        {39.4699, -0.3763, "Valencia", 100000},
        {37.3891, -5.9845, "Seville", 100000},
        {43.263, -2.935, "Bilbao", 100000},
        {36.7213, -4.4214, "Málaga", 100000},
        {54.6872, 25.2797, "Vilnius", 100000},
        {56.9496, 24.1052, "Riga", 100000},
        {59.437, 24.7536, "Tallinn", 100000},
        {49.8397, 24.0297, "Lviv", 100000},
        {46.7712, 23.6236, "Cluj-Napoca", 100000},
        {44.4268, 26.1025, "Bucharest", 100000},
        {42.6977, 23.3219, "Sofia", 100000},
        {45.815, 15.9819, "Zagreb", 100000},
        {46.0569, 14.5058, "Ljubljana", 100000},
        {48.1486, 17.1077, "Bratislava", 100000},
        {53.3498, -6.2603, "Dublin", 100000},
        {53.4808, -2.2426, "Manchester", 100000},
        {53.8008, -1.5491, "Leeds", 100000},
        {55.9533, -3.1883, "Edinburgh", 100000},
        {52.4862, -1.8904, "Birmingham", 100000},
        {53.4084, -2.9916, "Liverpool", 100000},
        {39.9042, 116.4074, "Beijing", 100000},
        {31.2304, 121.4737, "Shanghai", 100000},
        {23.1291, 113.2644, "Guangzhou", 100000},
        {22.5431, 114.0579, "Shenzhen", 100000},
        {30.5728, 104.0668, "Chengdu", 100000},
        {39.0838, 117.2009, "Tianjin", 100000},
        {30.2936, 120.1614, "Hangzhou", 100000},
        {31.9522, 118.7589, "Nanjing", 100000},
        {29.5628, 106.5528, "Chongqing", 100000},
        {34.3416, 108.9398, "Xi'an", 100000},
        {23.0293, 113.752, "Dongguan", 100000},
        {38.0485, 114.5148, "Shijiazhuang", 100000},
        {29.8683, 121.544, "Ningbo", 100000},
        {22.8169, 108.3665, "Nanning", 100000},
        {45.8038, 126.534, "Harbin", 100000},
        {36.6512, 117.1201, "Jinan", 100000},
        {34.7466, 113.6253, "Zhengzhou", 100000},
        {28.1989, 112.9711, "Changsha", 100000},
        {43.8866, 125.3245, "Changchun", 100000},
        {30.5924, 114.3055, "Wuhan", 100000},
        {35.6762, 139.6503, "Tokyo", 37400000},
        {34.6937, 135.5023, "Osaka", 100000},
        {35.0116, 135.7681, "Kyoto", 100000},
        {35.1815, 136.9066, "Nagoya", 100000},
        {43.0642, 141.3469, "Sapporo", 100000},
        {34.3853, 132.4553, "Hiroshima", 100000},
        {33.5904, 130.4017, "Fukuoka", 100000},
        {38.2682, 140.8694, "Sendai", 100000},
        {35.4437, 139.638, "Yokohama", 100000},
        {34.6851, 135.8048, "Kobe", 100000},
        {37.5665, 126.978, "Seoul", 100000},
        {35.1796, 129.0756, "Busan", 100000},
        {37.4563, 126.7052, "Incheon", 100000},
        {35.8714, 128.6014, "Daegu", 100000},
        {37.2636, 127.0286, "Suwon", 100000},
        {35.1595, 126.8526, "Gwangju", 100000},
        {36.3504, 127.3845, "Daejeon", 100000},
        {35.5384, 129.3114, "Ulsan", 100000},
        {25.033, 121.5654, "Taipei", 100000},
        {22.6273, 120.3014, "Kaohsiung", 100000},
        {24.1477, 120.6736, "Taichung", 100000},
        {13.7563, 100.5018, "Bangkok", 100000},
        {14.5995, 120.9842, "Manila", 100000},
        {1.3521, 103.8198, "Singapore", 100000},
        {-6.2088, 106.8456, "Jakarta", 100000},
        {3.139, 101.6869, "Kuala Lumpur", 100000},
        {21.0285, 105.8542, "Hanoi", 100000},
        {10.8231, 106.6297, "Ho Chi Minh City", 100000},
        {11.5564, 104.9282, "Phnom Penh", 100000},
        {16.8409, 96.1735, "Yangon", 100000},
        {-7.2575, 112.7521, "Surabaya", 100000},
        {-6.9175, 107.6191, "Bandung", 100000},
        {5.9788, 116.0753, "Kota Kinabalu", 100000},
        {20.8449, 106.6881, "Haiphong", 100000},
        {16.0545, 108.2022, "Da Nang", 100000},
        {28.6139, 77.209, "Delhi", 100000},
        {19.076, 72.8777, "Mumbai", 100000},
        {22.5726, 88.3639, "Kolkata", 100000},
        {13.0827, 80.2707, "Chennai", 100000},
        {12.9716, 77.5946, "Bangalore", 100000},
        {17.385, 78.4867, "Hyderabad", 100000},
        {23.0225, 72.5714, "Ahmedabad", 100000},
        {18.5204, 73.8567, "Pune", 100000},
        {26.8467, 80.9462, "Lucknow", 100000},
        {26.9124, 75.7873, "Jaipur", 100000},
        {11.0168, 76.9558, "Coimbatore", 100000},
        {23.8103, 90.4125, "Dhaka", 100000},
        {24.8607, 67.0011, "Karachi", 100000},
        {31.5497, 74.3436, "Lahore", 100000},
        {33.6844, 73.0479, "Islamabad", 100000},
        {24.9056, 91.8682, "Sylhet", 100000},
        {25.2048, 55.2708, "Dubai", 100000},
        {24.4539, 54.3773, "Abu Dhabi", 100000},
        {26.2285, 50.586, "Manama", 100000},
        {29.3759, 47.9774, "Kuwait City", 100000},
        {23.8859, 45.0792, "Riyadh", 100000},
        {21.4225, 39.8262, "Jeddah", 100000},
        {24.7136, 46.6753, "Riyadh-North", 100000},
        {33.8869, 35.5131, "Beirut", 100000},
        {31.9454, 35.9284, "Amman", 100000},
        {33.3152, 44.3661, "Baghdad", 100000},
        {36.336, 43.1189, "Mosul", 100000},
        {32.0853, 34.7818, "Tel Aviv", 100000},
        {31.7683, 35.2137, "Jerusalem", 100000},
        {35.6892, 51.389, "Tehran", 100000},
        {29.6036, 52.5388, "Shiraz", 100000},
        {36.2974, 59.6067, "Mashhad", 100000},
        {32.6546, 51.668, "Isfahan", 100000},
        {39.9334, 32.8597, "Ankara", 100000},
        {41.0082, 28.9784, "Istanbul", 100000},
        {38.4192, 27.1287, "Izmir", 100000},
        {36.8969, 30.7133, "Antalya", 100000},
        {40.7128, -74.006, "New York", 100000},
        {34.0522, -118.2437, "Los Angeles", 100000},
        {41.8781, -87.6298, "Chicago", 100000},
        {29.7604, -95.3698, "Houston", 100000},
        {33.4484, -112.074, "Phoenix", 100000},
        {39.7392, -104.9903, "Denver", 100000},
        {39.9526, -75.1652, "Philadelphia", 100000},
        {29.4241, -98.4936, "San Antonio", 100000},
        {32.7767, -96.797, "Dallas", 100000},
        {37.7749, -122.4194, "San Francisco", 100000},
        {30.2672, -97.7431, "Austin", 100000},
        {32.7555, -97.3308, "Fort Worth", 100000},
        {37.3382, -121.8863, "San Jose", 100000},
        {35.2271, -80.8431, "Charlotte", 100000},
        {39.7684, -86.1581, "Indianapolis", 100000},
        {47.6062, -122.3321, "Seattle", 100000},
        {38.9072, -77.0369, "Washington DC", 100000},
        {42.3601, -71.0589, "Boston", 100000},
        {25.7617, -80.1918, "Miami", 100000},
        {33.749, -84.388, "Atlanta", 100000},
        {36.1699, -115.1398, "Las Vegas", 100000},
        {45.5152, -122.6784, "Portland", 100000},
        {40.7608, -111.891, "Salt Lake City", 200000},
        {35.4676, -97.5164, "Oklahoma City", 100000},
        {43.0389, -87.9065, "Milwaukee", 100000},
        {43.6532, -79.3832, "Toronto", 100000},
        {45.5017, -73.5673, "Montreal", 100000},
        {49.2827, -123.1207, "Vancouver", 100000},
        {51.0447, -114.0719, "Calgary", 100000},
        {53.5461, -113.4938, "Edmonton", 100000},
        {45.4215, -75.6972, "Ottawa", 100000},
        {49.8951, -97.1384, "Winnipeg", 100000},
        {43.2557, -79.8711, "Hamilton", 100000},
        {46.8139, -71.208, "Quebec City", 100000},
        {19.4326, -99.1332, "Mexico City", 100000},
        {20.6597, -103.3496, "Guadalajara", 100000},
        {25.6866, -100.3161, "Monterrey", 100000},
        {19.0414, -98.2063, "Puebla", 100000},
        {20.9674, -89.5926, "Mérida", 100000},
        {32.5027, -117.0037, "Tijuana", 100000},
        {21.1619, -86.8515, "Cancún", 100000},
        {31.6904, -106.4245, "Ciudad Juárez", 100000},
        {22.1565, -100.9855, "San Luis Potosí", 100000},
        {-23.5505, -46.6333, "São Paulo", 100000},
        {-22.9068, -43.1729, "Rio de Janeiro", 100000},
        {-15.7801, -47.9292, "Brasília", 100000},
        {-12.9714, -38.5014, "Salvador", 100000},
        {-25.4284, -49.2733, "Curitiba", 100000},
        {-3.7172, -38.5433, "Fortaleza", 100000},
        {-19.9167, -43.9345, "Belo Horizonte", 100000},
        {-30.0346, -51.2177, "Porto Alegre", 100000},
        {-8.0476, -34.877, "Recife", 100000},
        {-1.4558, -48.4902, "Belém", 100000},
        {-34.6037, -58.3816, "Buenos Aires", 100000},
        {-33.4489, -70.6693, "Santiago", 100000},
        {4.711, -74.0721, "Bogotá", 100000},
        {-12.0464, -77.0428, "Lima", 100000},
        {-33.0472, -71.6127, "Valparaíso", 100000},
        {6.2476, -75.5658, "Medellín", 100000},
        {3.4516, -76.532, "Cali", 100000},
        {10.9685, -74.7813, "Barranquilla", 100000},
        {-0.1807, -78.4678, "Quito", 100000},
        {-2.1709, -79.9224, "Guayaquil", 100000},
        {-25.2637, -57.5759, "Asunción", 100000},
        {-34.9011, -56.1645, "Montevideo", 100000},
        {10.4806, -66.9036, "Caracas", 100000},
        {30.0444, 31.2357, "Cairo", 100000},
        {31.2001, 29.9187, "Alexandria", 100000},
        {33.9716, -6.8498, "Rabat", 100000},
        {33.5731, -7.5898, "Casablanca", 100000},
        {30.4278, 9.5375, "Sfax", 100000},
        {36.8065, 10.1815, "Tunis", 100000},
        {32.8872, 13.1913, "Tripoli", 100000},
        {36.7538, 3.0588, "Algiers", 100000},
        {6.5244, 3.3792, "Lagos", 100000},
        {9.0765, 7.3986, "Abuja", 100000},
        {7.3775, 3.947, "Ibadan", 100000},
        {12.0022, 8.5919, "Kano", 100000},
        {5.6037, -0.187, "Accra", 100000},
        {12.3714, -1.5197, "Ouagadougou", 100000},
        {6.1256, 1.2223, "Lomé", 100000},
        {9.5092, -13.7122, "Conakry", 100000},
        {14.7167, -17.4677, "Dakar", 100000},
        {12.6392, -8.0029, "Bamako", 100000},
        {5.36, -4.0083, "Abidjan", 100000},
        {-1.2921, 36.8219, "Nairobi", 100000},
        {-6.7924, 39.2083, "Dar es Salaam", 100000},
        {-4.0383, 39.6682, "Mombasa", 100000},
        {0.3476, 32.5825, "Kampala", 100000},
        {-1.9536, 30.0605, "Kigali", 100000},
        {9.0054, 38.7636, "Addis Ababa", 100000},
        {15.5007, 32.5599, "Khartoum", 100000},
        {2.0469, 45.3182, "Mogadishu", 100000},
        {-26.2041, 28.0473, "Johannesburg", 100000},
        {-33.9249, 18.4241, "Cape Town", 100000},
        {-29.8587, 31.0218, "Durban", 100000},
        {-25.7479, 28.2293, "Pretoria", 100000},
        {-17.8252, 31.0335, "Harare", 100000},
        {-15.3875, 28.3228, "Lusaka", 100000},
        {-22.5597, 17.0832, "Windhoek", 100000},
        {-19.0154, 29.1549, "Bulawayo", 100000},
        {-25.9655, 32.5832, "Maputo", 100000},
        {-33.8688, 151.2093, "Sydney", 100000},
        {-37.8136, 144.9631, "Melbourne", 100000},
        {-27.4698, 153.0251, "Brisbane", 100000},
        {-31.9505, 115.8605, "Perth", 100000},
        {-34.9285, 138.6007, "Adelaide", 100000},
        {-42.8821, 147.3272, "Hobart", 100000},
        {-35.2809, 149.13, "Canberra", 100000},
        {-12.4634, 130.8456, "Darwin", 147000},
        {-36.8485, 174.7633, "Auckland", 100000},
        {-41.2865, 174.7762, "Wellington", 100000},
        {-43.5321, 172.6362, "Christchurch", 100000},
        {-37.787, 175.2793, "Hamilton", 100000},
        {55.7558, 37.6173, "Moscow", 100000},
        {59.9343, 30.3351, "Saint Petersburg", 100000},
        {56.8389, 60.6057, "Yekaterinburg", 100000},
        {55.7887, 49.1221, "Kazan", 100000},
        {54.7388, 55.9721, "Ufa", 100000},
        {61.524, 105.3188, "Krasnoyarsk", 100000},
        {55.0415, 82.9346, "Novosibirsk", 100000},
        {43.222, 76.8512, "Almaty", 100000},
        {51.1694, 71.4491, "Astana", 100000},
        {41.2995, 69.2401, "Tashkent", 100000},
        {40.4093, 49.8671, "Baku", 100000},
        {41.7151, 44.8271, "Tbilisi", 100000},
        {40.1792, 44.4991, "Yerevan", 100000},
        {37.9601, 58.3261, "Ashgabat", 100000},
    };
    // The table is built once, on the first call, and lives until the process ends, so the
    // reference stays valid and is_urban_station can ask for it per station without a copy.
    // Entries are filled by position, latitude before longitude. The classification reads just
    // these two fields, so the name and the population have no effect on it, nor has the order of
    // the entries.
    return cities;
}

// Haversine formula: a is the squared half-chord between the points on a unit sphere, c the angle
// it spans in radians, and the radius turns that into kilometres. One degree along a meridian
// gives c = 0.0174533 and so about 111.19 km. Inputs are degrees; a NaN in one of them makes the
// result NaN.
double haversine_distance(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kRadiusKm = 6371.0;
    constexpr double kDeg = M_PI / 180.0;
    const double phi1 = lat1 * kDeg;
    const double phi2 = lat2 * kDeg;
    // The difference needs no wrapping into -180..180, because the squared sine of its half
    // repeats every 360 degrees. A station at 359.8722 and London at -0.1278 differ by 360, half
    // of that has a sine of practically 0, and the two longitudes count as the same. Sources in
    // the 0..360 form thus work against the table as they are.
    const double dlambda = (lon2 - lon1) * kDeg;
    const double dphi = (lat2 - lat1) * kDeg;
    const double s1 = std::sin(dphi / 2);
    const double s2 = std::sin(dlambda / 2);
    const double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
    // The atan2 form covers the whole range of a: 0 for equal points gives an angle of 0, and 1
    // for opposite points gives atan2(1, 0), a quarter turn, doubled to half the circumference,
    // about 20015 km.
    const double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
    return kRadiusKm * c;
}

bool is_urban_station(double lat, double lon, double radius_km) {
    // A NaN distance would fail the comparison below for each city anyway; returning here states
    // the rule and spares the scan of the table. Callers holding optional numbers must turn a null
    // into NaN first, as or_nan does.
    if (std::isnan(lat) || std::isnan(lon)) return false;
    for (const auto& city : MAJOR_CITIES()) {
        // The first city in range settles the answer, so an urban station usually ends the scan
        // early while a rural one is measured against the whole table. A radius of 0 matches only
        // a point exactly on a table entry, and a negative one matches nothing.
        if (haversine_distance(lat, lon, city.lat, city.lon) <= radius_km) return true;
    }
    return false;
}

namespace {

// A share of a total as the log lines write it ("33.3"); 0.0 for no total.
std::string share(std::size_t count, std::size_t total) {
    // Both counts become doubles before the division, since 1 / 3 in integers would be 0; here it
    // gives "33.3". The zero test keeps an empty table from printing "nan". Shares are rounded one
    // by one, so a pair need not add up to exactly 100.0.
    return fmt::format("{:.1f}", total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total) * 100.0);
}

// Folds the two missing forms into one: a null becomes NaN, and a NaN passes through unchanged.
// is_urban_station takes plain doubles and tests for NaN alone.
double or_nan(const std::optional<double>& v) { return v ? *v : std::nan(""); }

}  // namespace

StationTable filter_stations_by_type(const StationTable& stations_df, const std::string& station_type,
                                     double urban_radius_km) {
    // Returns a copy of the whole table before anything is logged or measured, so a run without
    // this filter pays nothing for the distances.
    if (station_type == "all") return stations_df;
    log::info("\nFiltering stations by type: {}", station_type);
    log::info("  Urban classification radius: {} km", py_str(urban_radius_km));
    // Each station is classified once and the answer kept, as the counts have to be logged before
    // the selection below starts. A table without columns has no rows, so the loops do not run and
    // its unfilled columns are not indexed.
    std::vector<bool> urban(stations_df.size());
    std::size_t n_urban = 0;
    for (std::size_t i = 0; i < stations_df.size(); ++i) {
        urban[i] = is_urban_station(or_nan(stations_df.latitude[i]), or_nan(stations_df.longitude[i]), urban_radius_km);
        // A bool adds as 0 or 1, which makes this the count of urban stations; the rural count is
        // derived from it by subtraction.
        n_urban += urban[i];
    }
    const std::size_t total = stations_df.size();
    log::info("  Total stations: {}", total);
    log::info("  Urban stations: {} ({}%)", n_urban, share(n_urban, total));
    log::info("  Rural stations: {} ({}%)", total - n_urban, share(total - n_urban, total));
    // An unknown type is not an error here: the statistics have been logged, and the table comes
    // back unfiltered.
    if (station_type != "urban" && station_type != "rural") return stations_df;
    // Rural is the plain complement of urban, so stations without usable coordinates end up in it.
    // Of 10 stations with 3 near a city and 2 without coordinates, "urban" keeps 3 and "rural"
    // keeps 7, the 2 included.
    const bool want = station_type == "urban";
    StationTable out;
    for (std::size_t i = 0; i < stations_df.size(); ++i) {
        // push_row carries the old label along, so the rows keep their order but the labels may
        // have gaps, such as 0, 2, 5. Code after this filter must not use a label as an index into
        // the new table.
        if (urban[i] == want) out.push_row(stations_df, i);
    }
    log::info("  Selected {} {} stations", out.size(), station_type);
    return out;
}

// ---------------------------------------------------------------------------
// Region filter

namespace {

// The region's name and bounds; ValueError for an unknown code or an entry
// without valid bounds.
std::pair<std::string, Value> region_entry(const std::string& region_code) {
    const Value& regions = style::REGION_METADATA();
    // Checked before the lookup so that a mistyped code yields a message listing the valid ones,
    // sorted to read the same each time.
    if (!regions.contains(region_code)) {
        std::vector<std::string> codes;
        for (auto it = regions.begin(); it != regions.end(); ++it) codes.push_back(it.key());
        std::sort(codes.begin(), codes.end());
        std::string available;
        for (const auto& c : codes) available += (available.empty() ? "" : ", ") + c;
        throw ValueError("Region '" + region_code + "' not found in REGION_METADATA. Available regions: " + available);
    }
    const Value& info = regions.at(region_code);
    // The name is used for display, so a missing or non-text name is no error and the code stands
    // in for it. The bounds below are treated more strictly, because the filter cannot work
    // without them.
    const std::string name =
        info.is_object() && info.contains("name") && info["name"].is_string() ? info["name"].get<std::string>() : region_code;
    // Absent bounds become a null value, which fails the array test next; a missing entry and a
    // malformed one therefore share one error.
    const Value bounds = info.is_object() && info.contains("bounds") ? info["bounds"] : Value();
    if (!bounds.is_array() || bounds.size() != 4) {
        throw ValueError("Region '" + region_code + "' does not have valid bounds in REGION_METADATA");
    }
    // box_of reads the four items as doubles without looking at their types, so they are checked
    // here. This case is a TypeError, whereas a wrong count or a missing list is a ValueError; a
    // handler for one does not catch the other.
    for (const auto& b : bounds) {
        if (!b.is_number()) throw TypeError("region bounds must be numbers");
    }
    // The bounds are handed out as a copy, so the caller does not depend on the region table
    // afterwards.
    return {name, bounds};
}

style::RegionBox box_of(const Value& bounds) {
    // The order is the two latitudes first, then the two longitudes, the same order in which
    // filter_stations_by_region logs them. Swapping the pairs would still compile and silently
    // select another area.
    return style::RegionBox(bounds[0].get<double>(), bounds[1].get<double>(), bounds[2].get<double>(),
                            bounds[3].get<double>());
}

}  // namespace

StationTable stations_in_region(const StationTable& stations_df, const std::string& region_code) {
    // An empty code means no region was asked for: the table comes back unchanged, stations
    // without coordinates included.
    if (region_code.empty()) return stations_df;
    // The region is resolved once, ahead of the loop, so a bad code throws even when the table has
    // no rows.
    const style::RegionBox box = box_of(region_entry(region_code).second);
    StationTable kept;
    for (std::size_t i = 0; i < stations_df.size(); ++i) {
        const auto& lat = stations_df.latitude[i];
        const auto& lon = stations_df.longitude[i];
        // The presence tests come first because reading an empty optional is undefined. A station
        // lacking either coordinate is dropped, unlike in the type filter, where it stays as
        // rural. Kept rows retain their labels and order.
        if (has_value(lat) && has_value(lon) && box.contains(*lat, *lon)) kept.push_row(stations_df, i);
    }
    return kept;
}

StationTable filter_stations_by_region(const StationTable& stations_df, const std::string& region_code) {
    if (region_code.empty()) return stations_df;
    // Looked up here for the name and bounds in the log; stations_in_region looks the code up
    // again for itself. An unknown code throws at this point, before a message has been written.
    const auto [name, bounds] = region_entry(region_code);
    log::info("\nFiltering stations by region: {} ({})", name, region_code);
    log::info("  Region bounds: lat=[{}, {}], lon=[{}, {}]", py_str(bounds[0]), py_str(bounds[1]), py_str(bounds[2]),
              py_str(bounds[3]));
    const std::size_t initial_count = stations_df.size();
    // The selection is left to the silent variant, so the logged filter and the region test used
    // on its own cannot disagree about which stations are inside.
    const StationTable filtered = stations_in_region(stations_df, region_code);
    const std::size_t filtered_count = filtered.size();
    // Cannot wrap below zero, as the filtered rows are a subset of the input. The excluded figure
    // also counts stations without coordinates, not just those outside the box. With 12 stations
    // and 3 inside, the log shows 3 (25.0%) and 9 (75.0%).
    const std::size_t excluded_count = initial_count - filtered_count;
    log::info("  Total stations before filtering: {}", initial_count);
    log::info("  Stations within region: {} ({}%)", filtered_count, share(filtered_count, initial_count));
    log::info("  Stations excluded: {} ({}%)", excluded_count, share(excluded_count, initial_count));
    // An empty selection is reported but not treated as a failure; the caller receives a table
    // with no rows and has to decide whether to go on.
    if (filtered_count == 0) log::warning("  WARNING: No stations found within region bounds!");
    return filtered;
}

// ---------------------------------------------------------------------------
// The station file

namespace {

// Minimal quoting: only fields holding a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
    // Text without special characters is returned untouched, leading and trailing spaces included.
    // An empty text also takes this way and gives an empty cell, not a pair of quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside the field is doubled, so a reader can tell it from the closing one: 5"
        // mast becomes "5"" mast". Commas and line breaks are copied as they are, since the outer
        // quotes protect them.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void write_station_file(const StationTable& stations_df, const std::string& output_file) {
    // A bare file name has an empty parent and nothing to create. Otherwise missing folders are
    // made on the way down, existing ones are accepted, and a failure throws before the station
    // text is built.
    const fs::path parent = fs::path(output_file).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    log::info("\nWriting station file: {}", output_file);
    log::info("  Total stations: {}", stations_df.size());

    // The whole file is assembled in memory so that it can be handed over in a single write at the
    // end. The heading starts with "#", which sets it apart from the station rows.
    std::string text = "# Site ID, Site Name, Latitude, Longitude, Altitude (m)\n";
    std::size_t complete = 0;
    std::size_t with_altitude = 0;
    // The ranges start inverted, so the first station with coordinates sets both ends: with 51.5
    // first, min and max each replace an infinity and the range is 51.5 to 51.5.
    double lat_lo = HUGE_VAL, lat_hi = -HUGE_VAL, lon_lo = HUGE_VAL, lon_hi = -HUGE_VAL;
    for (std::size_t i = 0; i < stations_df.size(); ++i) {
        const auto& lat = stations_df.latitude[i];
        const auto& lon = stations_df.longitude[i];
        const auto& alt = stations_df.altitude[i];
        // A station without an id gets an empty cell: the station file's
        // reader gives it one of its own and finds it by its coordinates.
        text += csv_field(stations_df.site_id[i].value_or(""));
        // Separators are written whether or not the cells around them are filled, so a row has
        // five cells in fixed positions. A station with nothing but an id of A1 becomes "A1,,,,".
        text += ',';
        // A missing name and an empty one both give an empty cell and cannot be told apart in the
        // file.
        if (stations_df.site_name[i]) text += csv_field(*stations_df.site_name[i]);
        text += ',';
        // 6 decimals, or as many as keep the station where its files place
        // it (a place stored in 32 bits).
        if (has_value(lat)) text += utils::coordinate_text(*lat, false);
        text += ',';
        // The second argument differs from the latitude call: true goes with longitude, false with
        // latitude.
        if (has_value(lon)) text += utils::coordinate_text(*lon, true);
        text += ',';
        // An altitude of exactly 0.0 leaves the cell empty, like a missing one, and is not
        // counted. The test looks at the stored number and not at its printed form, so 0.04 is
        // written as "0.0" and counted.
        if (has_value(alt) && *alt != 0.0) {
            text += fmt::format("{:.1f}", *alt);
            ++with_altitude;
        }
        // Rows end in CR LF, the usual CSV line ending, while the heading ends in a bare line
        // feed, so a reader of the file has to accept both.
        text += "\r\n";
        // Both numbers must be present before either enters the statistics. A station with a
        // latitude alone still has it written to its row, but neither the count nor the latitude
        // range takes it in.
        if (has_value(lat) && has_value(lon)) {
            ++complete;
            lat_lo = std::min(lat_lo, *lat);
            lat_hi = std::max(lat_hi, *lat);
            lon_lo = std::min(lon_lo, *lon);
            lon_hi = std::max(lon_hi, *lon);
        }
    }
    // Written whole or not at all: an earlier station file stays intact when
    // the write fails.
    write_file_atomically(output_file, text);

    // Logged after the write, so an exception from it leaves the success message and the
    // statistics out of the log.
    log::info("Station file created successfully");
    log::info("\nStatistics:");
    log::info("  Stations with coordinates: {} ({}%)", complete, share(complete, stations_df.size()));
    log::info("  Stations with altitude: {}", with_altitude);
    // Without a station that has both coordinates the bounds are still the starting infinities,
    // which would be printed as a range from inf to -inf. Otherwise they are rounded for the log
    // alone: latitudes -33.8688 and 51.5074 show as [-33.87, 51.51].
    if (complete > 0) {
        log::info("  Latitude range: [{:.2f}, {:.2f}]", lat_lo, lat_hi);
        log::info("  Longitude range: [{:.2f}, {:.2f}]", lon_lo, lon_hi);
    }
}

}  // namespace zem::gather_stations

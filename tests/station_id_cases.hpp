#pragma once
// One table of station ids as files write them, for the tests that run it
// through every reader of ids and every table a run writes: each id is a
// station of its own, written back as it stands. Ids of digits alone that
// differ only in leading zeros ("007", "7"), an AQS id ("060371103"), texts
// that are missing-value markers elsewhere ("NA"), texts that read as
// numbers ("1E3", "12.0"), a leading blank (" 12") and a sign ("S-1").
// The stations lie 2 degrees of latitude (some 220 km) apart, on the points
// of a 2-degree grid, each with an observation value of its own.
#include <cstddef>
#include <string>
#include <vector>

namespace zem_test {

struct StationIdCase {
    std::string id;
    double lat;
    double lon;
    double obs;  // every observation of the station
};

inline const std::vector<StationIdCase>& station_id_cases() {
    static const std::vector<StationIdCase> cases = [] {
        const std::vector<std::string> ids = {"007", "7",   "0456", "456", "060371103",
                                              "NA",  "1E3", "12.0", " 12", "S-1"};
        std::vector<StationIdCase> out;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const double d = static_cast<double>(k);
            out.push_back({.id = ids[k], .lat = 40.0 + 2.0 * d, .lon = -10.0 + 4.0 * d, .obs = 10.0 + d});
        }
        return out;
    }();
    return cases;
}

}  // namespace zem_test

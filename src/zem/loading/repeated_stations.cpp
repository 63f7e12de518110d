// Stations listed twice in one observation dataset (see repeated_stations.hpp).
#include "zem/loading/repeated_stations.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/text.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/utils.hpp"

namespace zem::loading {

std::string repeated_stations_text(const std::string& what, const Dataset& ds) {
    if (!ds.has_dim("station")) return {};
    const auto name = utils::station_id_variable(ds);
    if (!name) return {};
    const Variable* ids = &ds[*name];
    // The ids must lie along "station" and nothing else, since the index i below is reported as a
    // station position.
    if (ids->dims() != std::vector<std::string>{"station"}) return {};
    std::unordered_map<std::string, std::size_t> first;
    std::size_t repeated = 0;
    std::string example;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const auto id = utils::site_id_at(*ids, i);
        // An entry without an id is skipped, so two such entries are not taken for repeats of each
        // other.
        if (!id) continue;
        // emplace leaves a known id untouched, so `at` keeps its first position. An id at
        // positions 2, 5 and 9 raises `repeated` to 2, and the example names 2 and 5.
        const auto [at, added] = first.emplace(*id, i);
        if (added) continue;
        if (repeated++ == 0) example = fmt::format("station '{}' at positions {} and {}", *id, at->second, i);
    }
    if (repeated == 0) return {};
    return fmt::format("{}: {} station entr{} repeat{} the id of an earlier one (first: {}); a station is read at "
                       "every position of its id, each time taking the first value present",
                       what, repeated, repeated == 1 ? "y" : "ies", repeated == 1 ? "s" : "", example);
}

}  // namespace zem::loading

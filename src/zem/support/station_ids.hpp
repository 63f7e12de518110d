#pragma once
// The one rule of station ids in observation files: which variable (or CSV
// column) holds the stations' ids, and the place by which stations without
// one are told apart. The run's loader, its station lists and placement,
// and the station-file builder all read it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"

namespace zem::utils {

// The names under which observation files write their stations' ids, one
// list for every reader of ids (the observation loader's CSV id column, the
// stations of the datasets and their placement, the station-file builder),
// most preferred first: "site_id", "station_reference", "SITE_ID",
// "station_id", "STATION_ID", "stationid", "NADPID", "SITE_NUM", "station".
const std::vector<std::string>& station_id_names();

// True when `v` is a plain index of its dimension: one dimension, whole
// numbers, each equal to its position (0, 1, 2, ...), as array libraries
// write a dimension's default coordinate. Such a variable numbers the
// stations of its file and names none: "0" of one file is not "0" of the
// next.
bool is_plain_index(const Variable& v);

// The variable that holds the stations' ids of an observation dataset: the
// first of station_id_names() that it holds and that is no plain index
// (an index coordinate `station` beside `site_id` gives way to it); none
// when it holds none, and its stations have no ids: they are told apart by
// their places.
std::optional<std::string> station_id_variable(const Dataset& ds);

// The variables that hold the latitudes and longitudes of the stations of
// `ds`, a dataset of the network `data_type`: data::station_coordinates,
// the names the network's variable mapping declares (its coords "lat" and
// "lon") taken first. Every reader of a network's station places (the
// loader's region test, the station list, the placement and series of
// stations, GHOST files, the station-file builder) reads them so.
data::StationCoordinates network_station_coordinates(const Dataset& ds, const std::string& data_type);

// The column that holds a CSV observation file's station ids: the first of
// station_id_names() among `columns` (the header's names); none without.
std::optional<std::string> station_id_column(const std::vector<std::string>& columns);

// The place by which stations without an id are told apart (stations with
// one are told apart by it, wherever their files place them): latitude
// and longitude, a negative longitude taken + 360, each rounded to 5
// decimals (about a metre). Coordinates that are not numbers give none.
struct StationPlace {
    std::int64_t lat = 0;
    std::int64_t lon = 0;
    bool operator==(const StationPlace&) const = default;
};
struct StationPlaceHash {
    std::size_t operator()(const StationPlace& p) const noexcept {
        return std::hash<std::int64_t>()(p.lat) * 1000003u ^ std::hash<std::int64_t>()(p.lon);
    }
};
std::optional<StationPlace> station_place(double lat, double lon);

}  // namespace zem::utils

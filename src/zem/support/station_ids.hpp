#pragma once
// The one rule of station ids in observation files: which variable (or CSV
// column) holds the stations' ids, and the place by which stations without
// one are told apart. The run's loader, its station lists and placement,
// and the station-file builder all read it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// True when `v` is a plain index of its dimension: one dimension of
// numbers, each equal to its position counted from 0 or from 1 (0, 1, 2,
// ... or 1, 2, 3, ...), whatever their storage (integers, floats, integers
// with a fill value), as array libraries write a dimension's default
// coordinate and many writers number their stations. Such a variable
// numbers the stations of its file and names none: "1" of one file is not
// "1" of the next. The one test of whether a variable of station ids holds
// ids at all: every reader of ids asks station_id_variable, which asks it.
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
// The same, for a reader that cannot go on without both: ValueError "the
// file gives no latitude of the stations (...)" when one is not found.
data::StationCoordinates network_station_places(const Dataset& ds, const std::string& data_type);

// The column that holds a CSV observation file's station ids: the first of
// station_id_names() among `columns` (the header's names); none without.
std::optional<std::string> station_id_column(const std::vector<std::string>& columns);

// The place by which stations without an id are told apart (stations with
// one are told apart by it, wherever their files place them): latitude
// and longitude, a negative longitude taken + 360, each rounded to 5
// decimals (about a metre; 360 E is 0 E). Coordinates that are not numbers
// give none.
//
// Two places are one (same_place) when each coordinate rounds alike, or
// when the two agree within the precision they were stored at, the coarser
// of the two: a value that is a 32-bit float holding more decimals than a
// place keeps (45.0000343322753906 for 45.000035 stored in 32 bits) stands
// for every value its float's spacing at that magnitude rounds to it (here
// 45.0000324 .. 45.0000362, 3.8e-6 of latitude; 3.1e-5 of longitude above
// 256), so a place stored in 32 bits in one file and in 64 in another is
// one place. A 64-bit value stands for itself: two places 0.00001 apart
// written in 64 bits stay two; so does a value beyond the globe (a
// latitude past 90, a longitude past 360: a fill value), whatever its
// storage.
struct StationPlace {
    std::int64_t lat = 0;  // keys: the coordinates to 5 decimals
    std::int64_t lon = 0;
    double lat_at = 0, lon_at = 0;  // the coordinates (the longitude in 0 .. 360)
    // How far below and above each coordinate the values lie that its
    // storage rounds to it (0: it stands for itself); a table's place
    // stands for those of the places found the same as it too (widened as
    // they are added: no part of its key).
    mutable double lat_below = 0, lat_above = 0, lon_below = 0, lon_above = 0;
    bool stored_coarser() const { return lat_below > 0 || lat_above > 0 || lon_below > 0 || lon_above > 0; }
};
struct StationPlaceHash {
    std::size_t operator()(const StationPlace& p) const noexcept {
        return std::hash<std::int64_t>()(p.lat) * 1000003u ^ std::hash<std::int64_t>()(p.lon);
    }
};
// Equal keys: the one place of a table of places (PlaceMap).
struct StationPlaceKeyEq {
    bool operator()(const StationPlace& a, const StationPlace& b) const noexcept {
        return a.lat == b.lat && a.lon == b.lon;
    }
};
std::optional<StationPlace> station_place(double lat, double lon);
bool same_place(const StationPlace& a, const StationPlace& b);
bool same_place(const std::optional<StationPlace>& a, const std::optional<StationPlace>& b);

// The text of a station's latitude (or longitude, `longitude`) in a station
// file that places the station where the value does: 6 decimals, unless
// they would read back as another place (another key, or a 32-bit float's
// value with more decimals, which stands for every value its float rounds
// to, read back as one value standing for itself); then the shortest text
// that reads back the value itself (46.00003433227539, where 46.000034 is
// a place apart from 46.000035 that the float stands for as well).
std::string coordinate_text(double v, bool longitude);

// The key under which a table holding places as far as `reach_lat` and
// `reach_lon` from their own stands for the place `q` (same_place, the
// nearest of several), found among the keys around q's own: `at(key)` is
// the table's place under a key, or null. Null when none.
const StationPlace* place_nearby(const StationPlace& q, double reach_lat, double reach_lon,
                                 const std::function<const StationPlace*(const StationPlace&)>& at);

// Widens the reach of `held` to every value `p` stands for.
void widen_place(const StationPlace& held, const StationPlace& p);

// A table of places where each place found stands for every place that is
// the same (same_place): a place is looked up under its own key, and, when
// the table or the place holds coarser values, under the keys around it
// (a few, whatever the table's size). The first place added stands for
// those the same as it.
template <class Map>
class PlaceTable {
public:
    using key_type = StationPlace;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    void clear() {
        map_.clear();
        reach_lat_ = reach_lon_ = 0;
    }
    void reserve(std::size_t n) { map_.reserve(n); }

    // The place of the table that `p` is, or none.
    const StationPlace* held(const StationPlace& p) const {
        if (const auto it = map_.find(p); it != map_.end()) return &key_of(*it);
        if (reach_lat_ == 0 && reach_lon_ == 0 && !p.stored_coarser()) return nullptr;
        return place_nearby(p, reach_lat_, reach_lon_, [this](const StationPlace& k) -> const StationPlace* {
            const auto it = map_.find(k);
            return it == map_.end() ? nullptr : &key_of(*it);
        });
    }
    iterator find(const StationPlace& p) {
        const StationPlace* k = held(p);
        return k ? map_.find(*k) : map_.end();
    }
    const_iterator find(const StationPlace& p) const {
        const StationPlace* k = held(p);
        return k ? map_.find(*k) : map_.end();
    }
    bool contains(const StationPlace& p) const { return held(p) != nullptr; }
    std::size_t count(const StationPlace& p) const { return contains(p) ? 1 : 0; }
    std::size_t erase(const StationPlace& p) {
        const StationPlace* k = held(p);
        return k ? map_.erase(StationPlace(*k)) : 0;
    }
    iterator erase(const_iterator it) { return map_.erase(it); }
    auto extract(const StationPlace& p) {
        const StationPlace* k = held(p);
        return k ? map_.extract(StationPlace(*k)) : typename Map::node_type();
    }
    // Adds `p` (with `args` as its value, for a map) unless the table holds
    // the same place, which then stands for every value `p` stands for
    // too: the place held, and whether it was added.
    template <class... Args>
    std::pair<iterator, bool> emplace(const StationPlace& p, Args&&... args) {
        if (const StationPlace* k = held(p)) {
            if (p.stored_coarser()) {
                widen_place(*k, p);
                widen(*k);
            }
            return {map_.find(*k), false};
        }
        widen(p);
        if constexpr (!requires { typename Map::mapped_type; }) {
            return map_.emplace(p);
        } else {
            return map_.emplace(std::piecewise_construct, std::forward_as_tuple(p),
                                std::forward_as_tuple(std::forward<Args>(args)...));
        }
    }
    std::pair<iterator, bool> insert(const StationPlace& p) { return emplace(p); }
    auto& operator[](const StationPlace& p) { return emplace(p).first->second; }

private:
    static const StationPlace& key_of(const StationPlace& k) { return k; }
    template <class V>
    static const StationPlace& key_of(const std::pair<const StationPlace, V>& kv) {
        return kv.first;
    }
    void widen(const StationPlace& p) {
        reach_lat_ = std::max({reach_lat_, p.lat_below, p.lat_above});
        reach_lon_ = std::max({reach_lon_, p.lon_below, p.lon_above});
    }
    Map map_;
    double reach_lat_ = 0, reach_lon_ = 0;  // the farthest any place held reaches
};
template <class V>
using PlaceMap = PlaceTable<std::unordered_map<StationPlace, V, StationPlaceHash, StationPlaceKeyEq>>;
using PlaceSet = PlaceTable<std::unordered_set<StationPlace, StationPlaceHash, StationPlaceKeyEq>>;

// Where an observation file lays out its stations, the one rule every
// reader of a file's stations (the loader, the station list, the placement
// and the series of stations, the station-file builder) reads them by:
// - with ids (station_id_variable): one station per id, along the
//   dimension the ids lie along; a single id is a file of one station;
// - without: along the dimension the latitudes and longitudes lie along,
//   the time dimension (that of the time coordinate `time_field`) aside
//   for places given at every time (latitude(station, time)); places
//   along the time dimension alone are records, each at its own place;
//   single values are a file of one station.
// `dim` is none for a file of one station. ValueError, naming the
// variables, for ids along more than one dimension, and for places along
// other dimensions than one of stations (and the time).
struct StationAxis {
    std::optional<std::string> dim;
    std::size_t count = 0;
};
StationAxis station_axis(const Dataset& ds, const data::StationCoordinates& places,
                         const std::string& time_field = "time");

// The place of each of the `axis.count` stations: a latitude or longitude
// that is a single value is every station's; one along the stations'
// dimension is read at each station, and one also along other dimensions
// (the time: a place at every time) must give each station one place
// (utils::station_place: the same to about a metre) wherever it is given;
// in a file of one station, every value it gives. Missing values are no
// place given. TypeError, naming the variable, when it holds no numbers;
// ValueError when a station's place changes within the file, or when it
// lies along another dimension than the stations' (beside more than one
// station).
struct StationPlaces {
    std::vector<double> lat, lon;  // per station (empty: the file gives none); NaN: none given
};
StationPlaces station_places_along(const Dataset& ds, const data::StationCoordinates& places,
                                   const StationAxis& axis);

// The id of each of the `axis.count` stations (none: without one); empty
// when the file has no ids.
std::vector<std::optional<std::string>> station_ids_along(const Dataset& ds, const StationAxis& axis);

// The stations that rows name, row after row, each row a station's id (or
// none) and its place (or none): a station with an id is its id, wherever
// its rows place it; one without is its place, and a row without an id at
// the place of a row with one (before or after it) is that station; a row
// with neither is a station of its own. The first row of each stands for
// it.
class StationRows {
public:
    // Adds the next row; whether it is the first of its station so far.
    bool add(const std::optional<std::string>& id, const std::optional<StationPlace>& place);
    // How many rows were added.
    std::size_t size() const { return first_.size(); }
    // Whether row `k` (counted from 0 in the order added) stands for its
    // station, every row added so far known: it is the first of its
    // station, and no row without an id at the place of a row with one.
    bool kept(std::size_t k) const;

private:
    std::unordered_set<std::string> ids_;
    PlaceSet places_of_ids_, places_without_id_;
    std::vector<bool> first_;                                // per row
    std::vector<std::optional<StationPlace>> without_id_at_;  // per row: its place, for a row without an id
};

}  // namespace zem::utils

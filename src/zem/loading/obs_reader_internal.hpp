#pragma once
// Pieces shared by the two units of the observation loader (regular
// networks in obs_reader.cpp, GHOST networks in obs_reader_ghost.cpp).
// Not for use outside them.
#include <filesystem>
#include <optional>
#include <string>

#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/support/style.hpp"

namespace zem::obs_reader::detail {

// True when `p` is an existing folder; false on any failure to look.
bool is_folder(const std::filesystem::path& p);

// The first entry of `dir`, in listing order, that is a folder whose name
// in lower case is `target`; none when there is none or `dir` cannot be
// listed.
std::optional<std::filesystem::path> find_folder_ignoring_case(const std::filesystem::path& dir,
                                                               const std::string& target);

// The file name of a path, without its folders.
std::string base_name(const std::string& path);

// The stations' places of a dataset of the network `obs_type`, found as
// every reader of a network finds them (utils::network_station_places);
// none for a grid (a latitude and a longitude dimension), whose stations
// each read their own cell. ValueError when the file gives no latitude or
// no longitude of its stations, when they hold no numbers or cannot be
// paired, or when it holds stations and none of them has both as numbers:
// no station of such a file can be placed, whatever the region.
std::optional<data::StationCoordinates> station_places_of(const Dataset& ds, const std::string& obs_type);

// A region box (see RegionBounds) ready for point tests: the shared region
// test of the loaders (style::RegionBox) and the loader's own global test.
class RegionBox {
public:
    // ValueError unless `bounds` holds exactly four values.
    explicit RegionBox(const RegionBounds& bounds);

    // Latitude span at least 170 and longitude span at least 340 (both from
    // the bounds as given): the box takes every station unseen.
    bool is_global() const { return global_; }

    // True when the position lies in the box, every bound inclusive; the
    // longitude may be given in -180..180 or 0..360. A position that is not
    // a number is outside.
    bool contains(double lat, double lon) const { return box_.contains(lat, lon); }

private:
    style::RegionBox box_;
    bool global_;
};

}  // namespace zem::obs_reader::detail

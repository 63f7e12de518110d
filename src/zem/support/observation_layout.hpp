#pragma once
// Where an observation file holds its stations and its times: the one rule
// by which the loader decides whether a file's variable can be read at its
// stations, and by which the station series read it.
#include <optional>
#include <string>

#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"

namespace zem::utils {

// The two dimensions of an observation variable that holds one value per
// station and time step.
struct StationTimeDims {
    std::string station;
    std::string time;
};

// The station and time dimensions of the variable `var` of the observation
// dataset `ds`, found by what they hold, whatever their names and order:
// - the time dimension is the one the time coordinate `time_field` lies
//   along;
// - the station dimension is the one the stations' places (`places`, as
//   data::station_coordinates finds them) lie along, both along the same
//   single dimension; else the one the stations' ids
//   (station_id_variable) lie along; else, in a file of one station whose
//   places are single numbers, the variable's one dimension of size 1
//   beside time. A dimension that is also the time dimension (records)
//   holds no stations of its own.
// None when the dataset holds no stations along a dimension of their own:
// a grid (the variable lies along a latitude and a longitude dimension),
// records along the time dimension, a file of one station, a dataset
// without `var` or without a time coordinate `time_field` (the other
// layouts and their own failures decide those).
// ValueError, naming the dimensions, when the time coordinate lies along
// more than one dimension (a time of each station's own), or when the
// stations lie along a dimension of their own and `var` does not lie along
// exactly that dimension and the time dimension, in either order: no value
// of a station at a time step can then be told.
std::optional<StationTimeDims> station_time_dims(const Dataset& ds, const std::string& var,
                                                 const std::string& time_field,
                                                 const data::StationCoordinates& places);

}  // namespace zem::utils

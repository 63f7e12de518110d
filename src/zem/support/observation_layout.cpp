// Where an observation file holds its stations and its times (see
// observation_layout.hpp).
#include "zem/support/observation_layout.hpp"

#include <vector>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/support/station_ids.hpp"

namespace zem::utils {

namespace {

// "'station' (4), 'obs_time' (3)": dimensions with their sizes, for messages.
std::string dims_text(const Variable& v) {
    if (v.ndim() == 0) return "no dimension";
    std::vector<std::string> parts;
    for (const auto& d : v.dims()) parts.push_back(fmt::format("'{}' ({})", d, v.dim_size(d)));
    return join(parts, ", ");
}

}  // namespace

std::optional<StationTimeDims> station_time_dims(const Dataset& ds, const std::string& var,
                                                 const std::string& time_field,
                                                 const data::StationCoordinates& places) {
    if (!ds.contains(var) || !ds.contains(time_field)) return std::nullopt;
    const Variable& v = ds[var];
    // A grid is read at each station's own cell.
    const data::FieldCoordinates grid = data::field_coordinates(ds, v);
    if (!grid.lat.empty() && !grid.lon.empty()) return std::nullopt;

    const Variable& tv = ds[time_field];
    if (tv.ndim() > 1) {
        throw ValueError(fmt::format("its time '{}' lies along {}: a time of each station's own, where zem reads "
                                     "the times of a file along one dimension",
                                     time_field, dims_text(tv)));
    }
    if (tv.ndim() == 0) return std::nullopt;
    const std::string time_dim = tv.dims()[0];

    // The stations' own dimension, by the one rule of a file's stations.
    const StationAxis axis = station_axis(ds, places, time_field);
    std::optional<std::string> station_dim = axis.dim;
    std::string found_by;
    if (const auto ids = station_id_variable(ds); ids && station_dim) {
        found_by = fmt::format("the dimension of its stations' ids '{}'", *ids);
    } else if (station_dim) {
        found_by = fmt::format("the dimension of its stations' places '{}' and '{}'", places.lat, places.lon);
    }
    if (station_dim == time_dim) return std::nullopt;  // records: each holds its own station
    if (!station_dim && axis.count == 1 && v.ndim() == 2 && v.has_dim(time_dim)) {
        // One station, its id or its places single values, along a
        // dimension of size 1.
        for (const auto& d : v.dims()) {
            if (d != time_dim && v.dim_size(d) == 1) {
                station_dim = d;
                found_by = "the variable's dimension of size 1 beside time, in a file of one station";
            }
        }
    }
    if (!station_dim) return std::nullopt;

    const auto& dims = v.dims();
    const bool both = dims.size() == 2 && ((dims[0] == *station_dim && dims[1] == time_dim) ||
                                           (dims[0] == time_dim && dims[1] == *station_dim));
    if (!both) {
        throw ValueError(fmt::format(
            "its variable '{}' lies along {}, where the file holds its stations along '{}' ({}) and its times "
            "along '{}' (the dimension of its time '{}'): zem reads a value of each station at each time from a "
            "variable along those two dimensions, in either order",
            var, dims_text(v), *station_dim, found_by, time_dim, time_field));
    }
    return StationTimeDims{.station = *station_dim, .time = time_dim};
}

}  // namespace zem::utils

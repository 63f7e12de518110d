// Station series of column-model station NetCDF files.
#include <cmath>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/period.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::utils {

namespace {

// The file's time dimension: the dimension of a 1-D "time" variable, else
// a dimension named "time".
std::optional<std::string> time_dimension(const Dataset& ds, const Variable& v) {
    if (ds.contains("time") && ds["time"].ndim() == 1 && v.has_dim(ds["time"].dims()[0])) return ds["time"].dims()[0];
    if (v.has_dim("time")) return std::string("time");
    return std::nullopt;
}

// One number per station from a variable along the station dimension (or
// a scalar, for a file of one station); NaN when there is no such variable
// (`name` empty).
std::vector<double> per_station_numbers(const Dataset& ds, const std::string& name,
                                        const std::optional<std::string>& station_dim, std::size_t n) {
    if (name.empty()) return std::vector<double>(n, kNaN);
    const Variable& v = ds[name];
    if (v.ndim() == 0 && n == 1) return v.to_doubles();
    if (station_dim && v.ndim() == 1 && v.dims()[0] == *station_dim) return v.to_doubles();
    throw ValueError(fmt::format("{} is not one value per station", bounded_repr(name)));
}

std::vector<std::string> per_station_ids(const Dataset& ds, const std::optional<std::string>& station_dim,
                                         std::size_t n) {
    for (const char* name : {"site_id", "station_id", "SITE_ID", "STATION_ID", "station_code", "station_name",
                             "site_name", "station"}) {
        if (!ds.contains(name)) continue;
        const Variable& v = ds[name];
        const bool fits = (v.ndim() == 0 && n == 1) || (station_dim && v.ndim() == 1 && v.dims()[0] == *station_dim);
        if (!fits) continue;
        if (v.dtype() != VarType::string && !v.is_numeric()) continue;
        // The column model writes its station names in a fixed width: the
        // blanks around them are no part of them (these stations are never
        // paired with observation stations).
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < v.size(); ++i) ids.push_back(py_strip(site_id_at(v, i).value_or(std::string())));
        if (ids.size() != n) continue;
        // A station without a name is named as every station without an id.
        FallbackIds fallback_ids([&](std::unordered_set<std::string>& taken) {
            for (const auto& id : ids) {
                if (!id.empty()) taken.insert(id);
            }
        });
        for (std::size_t i = 0; i < n; ++i) {
            if (ids[i].empty()) ids[i] = fallback_ids.at(i);
        }
        return ids;
    }
    FallbackIds fallback_ids(nullptr);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(fallback_ids.at(i));
    return ids;
}

std::optional<Dataset> load_sites_file(const std::string& path, const load_model_sites_to_dataframe_args& a) {
    const Dataset ds = open_netcdf(path, true);
    if (ds.contains("time")) warn_time_axis(path, ds["time"]);
    if (!ds.contains(a.variable)) {
        throw KeyError(fmt::format("Variable {} not found in {}", py_repr(a.variable), path));
    }
    Variable v = ds[a.variable];
    const auto tdim = time_dimension(ds, v);
    if (!tdim) throw ValueError(fmt::format("{}: variable {} has no time dimension", path, py_repr(a.variable)));
    // Dimensions of length one besides time and station (a single level) are
    // dropped; along a level (data::coordinate_role) the surface is read,
    // where the level says it is, as every step reads a model field.
    std::optional<std::string> sdim;
    for (const auto& d : std::vector<std::string>(v.dims())) {
        if (d == *tdim) continue;
        if (v.dim_size(d) == 1 && v.ndim() > 2) {
            v = v.isel(d, 0);
        } else if (v.dim_size(d) > 1 && data::coordinate_role(ds, d) == data::CoordinateRole::level) {
            v = v.isel(d, static_cast<std::int64_t>(data::surface_position(ds, d)));
        } else if (!sdim) {
            sdim = d;
        } else {
            throw ValueError(fmt::format("{}: variable {} has more than a time and a station dimension", path,
                                         py_repr(a.variable)));
        }
    }
    const std::size_t nt = v.dim_size(*tdim);
    std::size_t ns = 1;
    if (sdim) {
        v = v.transpose({*tdim, *sdim}).rename_dims({{*tdim, "time"}, {*sdim, "station"}});
        ns = v.dim_size("station");
    } else {
        v = Variable({"time", "station"}, {nt, 1}, v.data(), v.attrs);
    }
    // The stations' places by the one rule of a network's (lat and lon,
    // the names of the model's mapping, first).
    const data::StationCoordinates places = data::station_coordinates(ds, "lat", "lon");
    const std::vector<double> lat = per_station_numbers(ds, places.lat, sdim, ns);
    std::vector<double> lon = per_station_numbers(ds, places.lon, sdim, ns);
    for (double& x : lon) {
        if (x < 0) x += 360;
    }
    const std::vector<std::string> ids = per_station_ids(ds, sdim, ns);

    Dataset out;
    out.attrs = ds.attrs;
    out.encoding["source"] = path;
    Variable time = ds.contains("time") && ds["time"].ndim() == 1 ? ds["time"].rename_dims({{*tdim, "time"}})
                                                                  : Variable("time", std::vector<std::int64_t>(nt));
    out.set_coord("time", std::move(time));
    out.set_data_var(a.variable, std::move(v));
    out.set_coord("lat", Variable("station", lat));
    out.set_coord("lon", Variable("station", lon));
    out.set_coord("site_id", Variable("station", ids));

    if (a.region_bounds && !a.region_bounds->empty()) {
        const auto& b = *a.region_bounds;
        const style::RegionBox box(b[0], b[1], b[2], b[3]);
        std::vector<std::size_t> keep;
        for (std::size_t i = 0; i < ns; ++i) {
            if (box.contains(lat[i], lon[i])) keep.push_back(i);
        }
        if (keep.size() != ns) out = out.isel("station", keep);
    }
    if (out["time"].dtype() == VarType::time && (a.start_date || a.end_date)) {
        const Timestamp lo = a.start_date.value_or(Timestamp::min());
        const Timestamp hi = a.end_date ? requested_period(lo, *a.end_date).last : Timestamp::max();
        out = out.sel_range("time", lo, hi);
    }
    if (out.dim_size("station") == 0 || out.dim_size("time") == 0) {
        if (a.debug) log::debug("No stations or times left in {} for the region and period", path);
        return std::nullopt;
    }
    if (a.debug) {
        log::debug("Loaded {} stations x {} times of {} from {}", out.dim_size("station"), out.dim_size("time"),
                   a.variable, path);
    }
    return out;
}

}  // namespace

std::optional<Dataset> load_model_sites_to_dataframe(const load_model_sites_to_dataframe_args& args) {
    if (args.region_bounds && !args.region_bounds->empty() && args.region_bounds->size() != 4) {
        throw ValueError(fmt::format("region_bounds must hold 4 numbers, not {}", args.region_bounds->size()));
    }
    std::vector<Dataset> parts;
    for (const auto& f : args.files) {
        if (auto ds = load_sites_file(f, args)) parts.push_back(std::move(*ds));
    }
    if (parts.empty()) return std::nullopt;
    if (parts.size() == 1) return std::move(parts.front());
    return Dataset::concat(parts, "station");
}

}  // namespace zem::utils

// Observation series at a station: the dataset's times decoded and masked
// to the period once per extraction (ObsTimes), then the station's values
// read by the layout of the dataset (a grid, a station dimension, records
// keyed by site id, or point records within the matching radius).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/cftime.hpp"
#include "zem/stations/series_merge.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/observation_layout.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

using detail::choose_level;
using detail::decoded_time_attr;
using detail::gather;
using detail::parse_date;
using detail::Positions;
using detail::select_at;
using detail::to_times;
using detail::variable_times;

namespace {

void prepare_obs_times(detail::ObsTimes& prep, const Dataset& ds, std::string time_field,
                       const std::string& start_date, const std::string& end_date) {
    prep.ready = true;
    try {
        // 1. time field
        if (!ds.contains(time_field)) {
            std::optional<std::string> found;
            for (const auto& dim : ds.dim_names()) {
                if (ds.contains(dim) && ds[dim].dtype() == VarType::time) {
                    found = dim;
                    break;
                }
            }
            if (!found) throw ValueError(fmt::format("Time field '{}' not found in dataset.", time_field));
            time_field = *found;
        }
        prep.time_field = time_field;
        // 2. units
        std::string units_str = utils::get_time_units(ds, time_field);
        if (units_str.empty()) {
            throw ValueError(fmt::format(
                "Missing 'units' attribute on time field '{}', and no fallback in metadata.", time_field));
        }
        const Variable& tvar = ds[time_field];
        const std::string calendar = data::cftime::calendar_of(tvar.attrs);
        if (units_str != "already_decoded" && units_str.find("since") != std::string::npos) {
            auto pos = units_str.find(" since ");
            if (pos != std::string::npos && units_str.find(" since ", pos + 1) == std::string::npos) {
                // Read as the CF time decoder reads it (a time zone, "T", an
                // hour without minutes), in the calendar it decodes in.
                const auto ref = data::cftime::parse_reference_date(std::string_view(units_str).substr(pos + 7),
                                                                    data::cftime::parse_calendar(calendar));
                units_str = units_str.substr(0, pos) + " since " + data::cftime::to_string(ref);
            }
        }
        // 3. decoded times
        if (const Value* dec = decoded_time_attr(ds)) {
            prep.times = to_times(*dec);
        } else if (units_str == "already_decoded" || tvar.dtype() == VarType::time) {
            prep.times = variable_times(tvar);
        } else {
            if (!tvar.is_numeric()) throw TypeError(fmt::format("time field '{}' holds no numbers", time_field));
            auto raw = tvar.to_doubles();
            prep.times = utils::decode_obs_time(raw, units_str,
                                                tvar.dtype() == VarType::float32 ? data::cftime::Stored::float32
                                                                                 : data::cftime::Stored::float64,
                                                calendar);
        }
        // 4. period
        prep.start_dt = parse_date(start_date);
        prep.end_dt = parse_date(end_date) + std::chrono::days(1) - std::chrono::seconds(1);
        prep.mask.assign(prep.times.size(), 0);
        bool any = false;
        for (std::size_t i = 0; i < prep.times.size(); ++i) {
            const auto& t = prep.times[i];
            if (t && *t >= prep.start_dt && *t <= prep.end_dt) {
                prep.mask[i] = 1;
                any = true;
            }
        }
        if (!any) {
            prep.no_time_in_period = true;
            throw ValueError("Expected time range not found in dataset.");
        }
    } catch (const std::exception& e) {
        prep.error = e.what();
        if (prep.error.empty()) prep.error = "error";
    }
}

// Why a station cannot be read from an observation dataset laid out in a
// way zem does not read: the variable's dimensions, the dataset's, and the
// layouts zem looks for.
std::string unread_layout(const Dataset& ds, const std::string& var_field) {
    std::vector<std::string> dims;
    for (const auto& [name, size] : ds.dims()) dims.push_back(fmt::format("{} ({})", name, size));
    std::vector<std::string> var_dims;
    for (const auto& d : ds[var_field].dims()) var_dims.push_back("'" + d + "'");
    return fmt::format("its variable '{}' lies along {} (the file's dimensions: {}), a layout zem does not read: it "
                       "reads stations along a dimension of their own (that of their places or ids; values over station and "
                       "time, in either order), records "
                       "along 'record' or 'site' (one value each, with 'site_id' and 'time' along the same "
                       "dimension), or a grid along a latitude and a longitude dimension (such as 'lat' and 'lon', "
                       "or coordinates with the CF attributes of a latitude and a longitude)",
                       var_field, var_dims.empty() ? std::string("no dimension") : join(var_dims, ", "),
                       join(dims, ", "));
}

// The station and time dimensions of the variable read, found once per
// dataset by the one rule of observation layouts (the loader refuses a
// file by the same rule); its refusal fails every station.
const std::optional<utils::StationTimeDims>& station_dims(detail::ObsTimes& prep,
                                                          const extract_station_timeseries_args& a) {
    if (!prep.layout_ready) {
        try {
            const data::StationCoordinates& places =
                prep.places ? *prep.places : prep.places.emplace(data::station_coordinates(a.ds, a.lat_field, a.lon_field));
            prep.station_dims = utils::station_time_dims(a.ds, a.var_field, prep.time_field, places);
        } catch (const ValueError& e) {
            prep.layout_refused = e.what();
        }
        prep.layout_ready = true;
    }
    if (!prep.layout_refused.empty()) throw ValueError(prep.layout_refused);
    return prep.station_dims;
}

// The file's stations by the one rule of a file's stations: where they lie
// and the place of each, found once per dataset; the refusal of where they
// lie fails every station (the loader refuses such a file first, and one
// whose places cannot be read).
const utils::StationAxis& file_stations(detail::ObsTimes& prep, const extract_station_timeseries_args& a) {
    if (!prep.stations_ready) {
        prep.stations_ready = true;
        try {
            const data::StationCoordinates& places =
                prep.places ? *prep.places
                            : prep.places.emplace(data::station_coordinates(a.ds, a.lat_field, a.lon_field));
            prep.axis = utils::station_axis(a.ds, places, prep.time_field);
            // Places that cannot be read leave the positions without places:
            // a station is then read by its id alone.
            try {
                const utils::StationPlaces at = utils::station_places_along(a.ds, places, prep.axis);
                if (!at.lat.empty() && !at.lon.empty()) {
                    prep.position_places.reserve(prep.axis.count);
                    for (std::size_t i = 0; i < prep.axis.count; ++i) {
                        prep.position_places.push_back(utils::station_place(at.lat[i], at.lon[i]));
                    }
                    if (prep.region) {
                        prep.position_outside.reserve(prep.axis.count);
                        for (std::size_t i = 0; i < prep.axis.count; ++i) {
                            prep.position_outside.push_back(prep.position_places[i] &&
                                                            !prep.region->contains(at.lat[i], at.lon[i]));
                        }
                    }
                }
            } catch (const Error&) {
                prep.position_places.clear();
                prep.position_outside.clear();
            }
        } catch (const Error& e) {
            prep.stations_refused = e.what();
        }
    }
    if (!prep.stations_refused.empty()) throw ValueError(prep.stations_refused);
    return prep.axis;
}

// Whether `a.ds` is a file of one station: its id, or without an id its
// latitude and longitude, single values (its places may be given at every
// time).
bool one_station_file(detail::ObsTimes& prep, const extract_station_timeseries_args& a) {
    const utils::StationAxis& axis = file_stations(prep, a);
    return !axis.dim && axis.count == 1;
}

// Whether the file's stations lie along the time dimension (records, each
// at its own place), by the one rule of a file's stations.
bool records_along_time(detail::ObsTimes& prep, const extract_station_timeseries_args& a) {
    const utils::StationAxis& axis = file_stations(prep, a);
    const Variable& tv = a.ds[prep.time_field];
    return axis.dim && tv.ndim() == 1 && *axis.dim == tv.dims()[0];
}

// Whether position `i` along the stations' (or records') axis was measured
// outside the run's region: what it gives counts for no station.
bool outside_region(detail::ObsTimes& prep, const extract_station_timeseries_args& a, std::size_t i) {
    file_stations(prep, a);
    return i < prep.position_outside.size() && prep.position_outside[i] != 0;
}

struct SeriesOut {
    Times times;
    std::vector<double> values;
};

// The place of each of the `n` positions along the stations' (or records')
// axis, by the one rule of a file's stations; empty when the dataset gives
// no place per position.
const std::vector<std::optional<utils::StationPlace>>& position_places(detail::ObsTimes& prep, const Dataset&,
                                                                       const extract_station_timeseries_args& a,
                                                                       std::size_t n) {
    static const std::vector<std::optional<utils::StationPlace>> none;
    file_stations(prep, a);
    return prep.position_places.size() == n ? prep.position_places : none;
}

// The places of a station with an id in a dataset whose points without an
// id it takes: its own (the list's), and those of the positions its id
// stands at, but for a place several listed ids share here (each of those
// points goes by its time, see ObsTimes::shared_places).
std::vector<std::optional<utils::StationPlace>> own_places(
    const detail::ObsTimes& prep, const std::vector<std::optional<utils::StationPlace>>& places,
    const std::vector<std::size_t>& positions, const extract_station_timeseries_args& a) {
    std::vector<std::optional<utils::StationPlace>> own = {utils::station_place(a.lat, a.lon)};
    for (const std::size_t p : positions) {
        if (p >= places.size()) continue;
        if (std::none_of(own.begin(), own.end(), [&](const auto& o) { return utils::same_place(o, places[p]); })) {
            own.push_back(places[p]);
        }
    }
    if (prep.shared_places) {
        std::erase_if(own, [&](const auto& at) { return at && prep.shared_places->contains(*at); });
    }
    return own;
}

// Of the positions of an id, those at `at` alone (ObsTimes::id_only_at).
void keep_only_at(std::vector<std::size_t>& positions, const std::vector<std::optional<utils::StationPlace>>& places,
                  const utils::StationPlace& at) {
    std::erase_if(positions, [&](std::size_t p) { return p >= places.size() || !places[p] || !utils::same_place(*places[p], at); });
}

// The rows of `values` (var dims) where `mask` holds along the axis of `dim`.
std::optional<ObsStationSeries> extract_with(detail::ObsTimes& prep, const extract_station_timeseries_args& a) {
    const Dataset& ds = a.ds;
    if (!prep.error.empty()) throw ValueError(prep.error);
    if (!prep.spatial_interp) prep.spatial_interp = style::get_interpolation_method(a.config, "spatial");
    const Value& interp_config = *prep.spatial_interp;
    const Variable& var = ds[a.var_field];
    SeriesOut out;
    const Times& times = prep.times;
    const auto& mask = prep.mask;

    if (!prep.grid_ready) {
        prep.grid = detail::observation_grid(ds, a.var_field);
        prep.grid_ready = true;
    }
    if (const auto& grid = prep.grid) {
        // Gridded fields, with or without a level, read at the station as
        // a model's field is: every time step.
        std::vector<std::pair<std::string, double>> points = {
            {grid->lat, a.lat}, {grid->lon, detail::grid_longitude(ds, grid->lon, a.lon, a.debug)}};
        Positions at_positions;
        if (!grid->level.empty()) choose_level(ds, grid->level, a.model_level, a.debug, points, at_positions);
        std::vector<std::string> rest;
        out.values =
            select_at(ds, a.var_field, points, interp_config, rest, a.station_radius, at_positions, grid->lon);
        // What is left runs along the dimension of the time coordinate, not
        // along another of the same length.
        if (const Variable& tv = ds[prep.time_field]; rest.size() == 1 && tv.ndim() == 1 && rest[0] != tv.dims()[0]) {
            throw ValueError(unread_layout(ds, a.var_field));
        }
        out.times = times;
    } else if (const auto& dims = station_dims(prep, a)) {
        if (!prep.station_ids_ready) {
            prep.station_id_var = utils::station_id_variable(ds);
            if (prep.station_id_var) {
                const Variable& ids = ds[*prep.station_id_var];
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    auto id = utils::site_id_at(ids, i);
                    if (!id) continue;
                    if (const auto [at, added] = prep.station_ids.emplace(*id, i); !added) {
                        prep.station_repeats[at->first].push_back(i);
                    }
                }
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    if (!utils::site_id_at(ids, i)) prep.without_id.push_back(i);
                }
            }
            prep.station_ids_ready = true;
        }
        // A station listed again (an instrument changed, the same id and
        // place; or, without ids, the same place) is read at each of its
        // positions, in order: at a time more than one gives, its first
        // value present counts (sort_series).
        std::vector<std::size_t> positions;
        if (auto it = prep.station_ids.find(a.site_id); !a.id_made && it != prep.station_ids.end()) {
            positions.push_back(it->second);
            if (const auto r = prep.station_repeats.find(a.site_id); r != prep.station_repeats.end()) {
                positions.insert(positions.end(), r->second.begin(), r->second.end());
            }
            // A position without an id at the station's place, or at a place
            // its id stands at here, is the station's.
            const auto& places = position_places(prep, ds, a, ds.dim_size(dims->station));
            if (prep.id_only_at) {
                keep_only_at(positions, places, *prep.id_only_at);
            } else if (!prep.without_id.empty() && !places.empty()) {
                const std::vector<std::optional<utils::StationPlace>> own = own_places(prep, places, positions, a);
                for (const std::size_t i : prep.without_id) {
                    if (places[i] &&
                        std::any_of(own.begin(), own.end(), [&](const auto& o) { return utils::same_place(o, places[i]); })) {
                        positions.push_back(i);
                    }
                }
            }
        } else if (const std::size_t n = ds.dim_size(dims->station); a.idx < n) {
            // A station placed by position (datasets without ids, or without
            // this one) is read at that position, and, where it has no id,
            // at every position without one at its place.
            const Variable* ids = prep.station_id_var ? &ds[*prep.station_id_var] : nullptr;
            const auto has_id = [&](std::size_t i) {
                return ids && ids->ndim() == 1 && ids->size() == n && utils::site_id_at(*ids, i).has_value();
            };
            if (has_id(a.idx)) {
                positions = {a.idx};
            } else {
                // The positions without an id by place, indexed once per
                // dataset.
                const auto& places = position_places(prep, ds, a, n);
                if (!prep.positions_ready) {
                    prep.positions_ready = true;
                    for (std::size_t i = 0; i < places.size(); ++i) {
                        if (places[i] && !has_id(i)) prep.positions_without_id_at[*places[i]].push_back(i);
                    }
                }
                const auto it = a.idx < places.size() && places[a.idx]
                                    ? prep.positions_without_id_at.find(*places[a.idx])
                                    : prep.positions_without_id_at.end();
                positions = it == prep.positions_without_id_at.end() ? std::vector<std::size_t>{a.idx} : it->second;
            }
        }
        std::erase_if(positions, [&](std::size_t p) { return outside_region(prep, a, p); });
        if (positions.empty()) return std::nullopt;
        const bool again = positions.size() > 1;
        for (const std::size_t p : positions) {
            std::vector<std::string> rest;
            auto row = gather(var, {{dims->station, p}}, &rest);
            if (rest != std::vector<std::string>{dims->time} || row.size() != mask.size()) {
                throw ValueError(unread_layout(ds, a.var_field));
            }
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (mask[i]) {
                    out.values.push_back(row[i]);
                    out.times.push_back(times[i]);
                }
            }
        }
        if (again) {
            StationSeries joined{.times = std::move(out.times), .values = std::move(out.values), .files = {}};
            SeriesSorted sorted = sort_series(joined);
            if (sorted.left_out > 0 && prep.entries_counted.insert(positions.front()).second) {
                // The station's place, else the one the file gives its
                // first entry.
                double lat = a.lat, lon = a.lon;
                const auto& places = prep.position_places;
                if (const std::size_t p = positions.front();
                    !(std::isfinite(lat) && std::isfinite(lon)) && p < places.size() && places[p]) {
                    lat = places[p]->lat_at;
                    lon = places[p]->lon_at > 180 ? places[p]->lon_at - 360 : places[p]->lon_at;
                }
                prep.entries_left_out.push_back({.station = a.id_made ? std::string() : a.site_id,
                                                 .lat = lat,
                                                 .lon = lon,
                                                 .positions = positions,
                                                 .values = sorted.left_out,
                                                 .first = std::move(sorted.first)});
            }
            out.times = std::move(joined.times);
            out.values = std::move(joined.values);
        }
    } else if (one_station_file(prep, a)) {
        // A file of one station that gives its id, or without an id its
        // place, as single values: its values along the time alone are that
        // station's.
        const Variable& tv = ds[prep.time_field];
        if (var.ndim() != 1 || tv.ndim() != 1 || var.dims()[0] != tv.dims()[0] || var.size() != mask.size()) {
            throw ValueError(unread_layout(ds, a.var_field));
        }
        if (a.idx != 0 || outside_region(prep, a, 0)) return std::nullopt;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) continue;
            out.values.push_back(var.number_at(i));
            out.times.push_back(times[i]);
        }
    } else if (const auto id_var = utils::station_id_variable(ds);
               ds.has_dim("record") || ds.has_dim("site") || id_var || records_along_time(prep, a)) {
        // The rows of the station's id (by the one rule of ids); a row
        // without one is a station of its place, with every row without an
        // id there.
        const bool record_layout = ds.has_dim("record") || ds.has_dim("site") || !id_var;
        const Variable* ids = id_var ? &ds[*id_var] : nullptr;
        const std::size_t n = ids ? ids->size() : var.size();
        if (a.idx >= n) {
            if (record_layout) throw ValueError(fmt::format("index {} is out of bounds", a.idx));
            return std::nullopt;
        }
        const std::optional<std::string> target = ids ? utils::site_id_at(*ids, a.idx) : std::nullopt;
        if (var.size() != n || mask.size() != n) throw ValueError(unread_layout(ds, a.var_field));
        const auto& places = position_places(prep, ds, a, n);
        // Records without ids and without places cannot be told apart.
        if (!ids && places.empty()) throw ValueError(unread_layout(ds, a.var_field));
        const auto place = a.idx < places.size() ? places[a.idx] : std::nullopt;
        // The rows by id and, without one, by place, indexed once per
        // dataset: each station's rows are found without a pass over all.
        if (!prep.rows_ready) {
            prep.rows_ready = true;
            for (std::size_t i = 0; i < n; ++i) {
                if (auto id = ids ? utils::site_id_at(*ids, i) : std::nullopt) {
                    prep.rows_of_id[std::move(*id)].push_back(i);
                } else {
                    const auto at = i < places.size() ? places[i] : std::nullopt;
                    if (at) prep.rows_without_id_at[*at].push_back(i);
                    if (!at || places.empty()) prep.rows_without_id_unplaced.push_back(i);
                }
            }
        }
        const auto without_id_at = [&](const utils::StationPlace& at) -> const std::vector<std::size_t>& {
            static const std::vector<std::size_t> none;
            const auto it = prep.rows_without_id_at.find(at);
            return it == prep.rows_without_id_at.end() ? none : it->second;
        };
        // A station with an id: its rows, and the rows without an id at its
        // place or at a place its rows give; one without: the rows without
        // an id at its place (all of them where the file gives no places).
        std::vector<std::size_t> rows;
        if (target) {
            if (const auto it = prep.rows_of_id.find(*target); it != prep.rows_of_id.end()) rows = it->second;
            if (prep.id_only_at) {
                keep_only_at(rows, places, *prep.id_only_at);
            } else if (!places.empty()) {
                for (const auto& at : own_places(prep, places, rows, a)) {
                    if (at) rows.insert(rows.end(), without_id_at(*at).begin(), without_id_at(*at).end());
                }
            }
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        } else if (place && !places.empty()) {
            rows = without_id_at(*place);
        } else {
            rows = prep.rows_without_id_unplaced;
        }
        for (const std::size_t i : rows) {
            if (!mask[i] || outside_region(prep, a, i)) continue;
            out.values.push_back(var.number_at(i));
            out.times.push_back(times[i]);
        }
        if (out.values.empty()) return std::nullopt;
    } else if (const data::StationCoordinates& places =
                   prep.places ? *prep.places
                               : prep.places.emplace(data::station_coordinates(ds, a.lat_field, a.lon_field));
               ds.has_coord(places.lat) && ds.has_coord(places.lon)) {
        // Point records with coordinate variables (the one rule of station
        // places): records without an id are stations of their places, and
        // the station read is that of the place of the position handed
        // (else the station's own place): its records alone, never those of
        // another place, however near.
        if (!prep.records) {
            Dataset sub = ds.subset({prep.time_field, a.var_field});
            const Variable& tv = sub[prep.time_field];
            if (tv.size() == times.size()) {
                // The decoded times in place of the stored numbers.
                Array<OptTime> decoded(times.begin(), times.end());
                sub[prep.time_field].set_data(ArrayData(std::move(decoded)));
            }
            prep.records = sub.to_table();
        }
        const Table& t = *prep.records;
        if (!t.has_column(places.lat) || !t.has_column(places.lon)) {
            log::error("[FATAL] Missing lat/lon fields '{}', '{}' in dataset.", places.lat, places.lon);
            return std::nullopt;
        }
        auto la = t[places.lat].to_doubles();
        auto lo = t[places.lon].to_doubles();
        const auto& tcol = t[prep.time_field];
        if (tcol.dtype() != DType::timestamp) throw TypeError("time values cannot be compared with dates");
        const auto& tt = tcol.times();
        auto vals = t[a.var_field].to_doubles();
        const auto& at = position_places(prep, ds, a, t.num_rows());
        const std::optional<utils::StationPlace> place =
            a.idx < at.size() && at[a.idx] ? at[a.idx] : utils::station_place(a.lat, a.lon);
        if (!place) return std::nullopt;
        for (std::size_t i = 0; i < t.num_rows(); ++i) {
            if (!tt[i] || *tt[i] < prep.start_dt || *tt[i] > prep.end_dt) continue;
            if (!utils::same_place(utils::station_place(la[i], lo[i]), place)) continue;
            if (prep.region && !prep.region->contains(la[i], lo[i])) continue;
            out.times.push_back(tt[i]);
            out.values.push_back(vals[i]);
        }
    } else {
        log::error("[FATAL] Cannot extract data for station {} \u2014 unsupported coordinate structure.", a.site_id);
        return std::nullopt;
    }
    if (out.values.size() != out.times.size()) return std::nullopt;
    if (std::all_of(out.values.begin(), out.values.end(), [](double v) { return std::isnan(v); })) {
        return std::nullopt;
    }
    ObsStationSeries r;
    const std::size_t n = out.values.size();
    r.time = std::move(out.times);
    r.site_id.assign(n, a.site_id);
    r.lat.assign(n, a.lat);
    r.lon.assign(n, a.lon);
    r.variable.assign(n, a.variable);
    r.value = std::move(out.values);
    return r;
}

}  // namespace

std::optional<data::FieldCoordinates> detail::observation_grid(const Dataset& ds, const std::string& var) {
    if (!ds.contains(var)) return std::nullopt;
    data::FieldCoordinates c = data::field_coordinates(ds, ds[var]);
    if (c.lat.empty() || c.lon.empty()) return std::nullopt;
    return c;
}

std::optional<ObsStationSeries> detail::extract_guarded(detail::ObsTimes& prep,
                                                        const extract_station_timeseries_args& a,
                                                        std::string* failure) {
    try {
        if (!prep.ready) prepare_obs_times(prep, a.ds, a.time_field, a.start_date, a.end_date);
        return extract_with(prep, a);
    } catch (const detail::OutsideGrid& e) {
        // A gridded network that does not reach the station: no series, no failure.
        if (a.debug) log::debug("Station {} lies outside the grid of the observations: {}", a.site_id, e.what());
        return std::nullopt;
    } catch (const std::exception& e) {
        // Told under `debug` as a debug line (what a run evaluates, and its
        // exit status, do not depend on `debug`), and handed to the caller,
        // which counts the station among those that could not be read.
        if (a.debug) {
            log::debug("Failed to extract time series for station {} (idx={}): {}", a.site_id, a.idx, e.what());
        }
        if (failure && !prep.no_time_in_period) *failure = e.what();
        return std::nullopt;
    }
}

std::optional<ObsStationSeries> extract_station_timeseries(const extract_station_timeseries_args& args) {
    detail::ObsTimes prep;
    return extract_guarded(prep, args);
}

}  // namespace zem::stations

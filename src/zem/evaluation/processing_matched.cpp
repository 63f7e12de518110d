// The processing steps' matched records of one dataset (per station and
// period, the mean of the station's box of the field) and the
// observation-model pair tables.
#include "zem/evaluation/processing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/data/csv_file_join.hpp"
#include "zem/data/csv_preamble.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/stats.hpp"
#include "zem/stations/grid_axis.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::processing {

namespace fs = std::filesystem;

namespace {

// The values of `field` at the given latitude and longitude positions (all
// positions of every other dimension, but the positions along "time" that
// `times_kept` leaves out when given), in storage order.
std::vector<double> values_at(const Variable& field, const std::vector<double>& flat, std::size_t lat_axis,
                              std::size_t lon_axis, const std::vector<std::size_t>& lat_pos,
                              const std::vector<std::size_t>& lon_pos,
                              const std::vector<bool>* times_kept = nullptr) {
    const auto& shape = field.shape();
    std::vector<std::size_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    std::vector<double> out;
    // Every position of the other dimensions.
    std::vector<std::size_t> other_axes;
    for (std::size_t ax = 0; ax < shape.size(); ++ax) {
        if (ax != lat_axis && ax != lon_axis) other_axes.push_back(ax);
    }
    std::size_t n_other = 1;
    for (auto ax : other_axes) n_other *= shape[ax];
    out.reserve(n_other * lat_pos.size() * lon_pos.size());
    // The position of "time" among the other axes (none: every position kept).
    std::size_t time_at = other_axes.size();
    if (times_kept) {
        for (std::size_t j = 0; j < other_axes.size(); ++j) {
            if (field.dims()[other_axes[j]] == "time" && times_kept->size() == shape[other_axes[j]]) time_at = j;
        }
    }
    std::vector<std::size_t> idx(other_axes.size(), 0);
    for (std::size_t k = 0; k < n_other; ++k) {
        std::size_t base = 0;
        for (std::size_t j = 0; j < other_axes.size(); ++j) base += idx[j] * strides[other_axes[j]];
        if (time_at == other_axes.size() || (*times_kept)[idx[time_at]]) {
            for (auto y : lat_pos) {
                for (auto x : lon_pos) out.push_back(flat[base + y * strides[lat_axis] + x * strides[lon_axis]]);
            }
        }
        for (std::size_t j = other_axes.size(); j-- > 0;) {
            if (++idx[j] < shape[other_axes[j]]) break;
            idx[j] = 0;
        }
    }
    return out;
}

// The values of `field` at the given latitude and longitude positions at
// each position along "time" that `apart` marks, one list per position (in
// the order of the positions).
std::vector<std::pair<std::size_t, std::vector<double>>> values_apart(const Variable& field,
                                                                     const std::vector<double>& flat,
                                                                     std::size_t lat_axis, std::size_t lon_axis,
                                                                     const std::vector<std::size_t>& lat_pos,
                                                                     const std::vector<std::size_t>& lon_pos,
                                                                     const std::vector<bool>& apart) {
    const auto& shape = field.shape();
    std::vector<std::size_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    std::vector<std::size_t> other_axes;
    for (std::size_t ax = 0; ax < shape.size(); ++ax) {
        if (ax != lat_axis && ax != lon_axis) other_axes.push_back(ax);
    }
    std::size_t time_at = other_axes.size();
    for (std::size_t j = 0; j < other_axes.size(); ++j) {
        if (field.dims()[other_axes[j]] == "time" && apart.size() == shape[other_axes[j]]) time_at = j;
    }
    std::vector<std::pair<std::size_t, std::vector<double>>> out;
    if (time_at == other_axes.size()) return out;
    std::vector<std::size_t> slot(apart.size(), apart.size());
    for (std::size_t t = 0; t < apart.size(); ++t) {
        if (!apart[t]) continue;
        slot[t] = out.size();
        out.emplace_back(t, std::vector<double>{});
    }
    std::size_t n_other = 1;
    for (auto ax : other_axes) n_other *= shape[ax];
    std::vector<std::size_t> idx(other_axes.size(), 0);
    for (std::size_t k = 0; k < n_other; ++k) {
        if (const std::size_t at = slot[idx[time_at]]; at < out.size()) {
            std::size_t base = 0;
            for (std::size_t j = 0; j < other_axes.size(); ++j) base += idx[j] * strides[other_axes[j]];
            for (auto y : lat_pos) {
                for (auto x : lon_pos) out[at].second.push_back(flat[base + y * strides[lat_axis] + x * strides[lon_axis]]);
            }
        }
        for (std::size_t j = other_axes.size(); j-- > 0;) {
            if (++idx[j] < shape[other_axes[j]]) break;
            idx[j] = 0;
        }
    }
    return out;
}

// The field's latitude and longitude axes. Only a grid whose "latitude"
// and "longitude" are one-dimensional, each along a dimension of its own
// that the field has with the same length, is served: with coordinates on
// one shared dimension (an unstructured grid's lat(cell), lon(cell)) or
// two-dimensional ones, the station boxes and the regional selection, which
// pick latitudes and longitudes separately, would index past the field.
std::pair<std::size_t, std::size_t> horizontal_axes(const Variable& field, const Variable& lat_var,
                                                    const Variable& lon_var, const std::string& mapped_name) {
    const auto dims_text = [](const Variable& v) { return fmt::format("({})", fmt::join(v.dims(), ", ")); };
    const bool separate = lat_var.ndim() == 1 && lon_var.ndim() == 1 && lat_var.dims()[0] != lon_var.dims()[0] &&
                          field.has_dim(lat_var.dims()[0]) && field.has_dim(lon_var.dims()[0]);
    if (!separate || field.dim_size(lat_var.dims()[0]) != lat_var.size() ||
        field.dim_size(lon_var.dims()[0]) != lon_var.size()) {
        throw ValueError(fmt::format(
            "{}: latitude and longitude must be one-dimensional coordinates of the field, each along a dimension "
            "of its own (the field has dimensions {}, latitude {}, longitude {}); unstructured grids and "
            "two-dimensional coordinates are not supported",
            mapped_name, dims_text(field), dims_text(lat_var), dims_text(lon_var)));
    }
    return {field.axis(lat_var.dims()[0]), field.axis(lon_var.dims()[0])};
}

// The values bit for bit the same.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Each station's latitude and longitude, one after the other.
std::vector<double> station_places(const stations::StationCoords& coords) {
    std::vector<double> out;
    out.reserve(2 * coords.size());
    for (const auto& st : coords) {
        out.push_back(st.lat);
        out.push_back(st.lon);
    }
    return out;
}

}  // namespace

bool StationBoxes::fits(const std::vector<double>& lats, const std::vector<double>& lons,
                        const stations::StationCoords& coords, std::optional<double> radius) const {
    if (!made_ || radius.has_value() != radius_.has_value() ||
        (radius && std::memcmp(&*radius, &*radius_, sizeof(double)) != 0) || coords.size() != boxes_.size() ||
        !same_bits(lats, lats_) || !same_bits(lons, lons_)) {
        return false;
    }
    for (std::size_t s = 0; s < coords.size(); ++s) {
        if (std::memcmp(&coords[s].lat, &station_places_[2 * s], sizeof(double)) != 0 ||
            std::memcmp(&coords[s].lon, &station_places_[2 * s + 1], sizeof(double)) != 0) {
            return false;
        }
    }
    return true;
}

void StationBoxes::prepare(const std::vector<double>& lats, const std::vector<double>& lons,
                           const stations::StationCoords& coords, std::optional<double> radius) {
    if (fits(lats, lons, coords, radius)) return;
    std::vector<double> places = station_places(coords);
    if (!same_bits(places, station_places_)) left_out_.assign(coords.size(), false);
    lats_ = lats;
    lons_ = lons;
    station_places_ = std::move(places);
    radius_ = radius;
    boxes_.assign(coords.size(), Box{});
    const stations::GridAxis lat_axis(lats, false), lon_axis(lons, true);
    // A grid line on a box's edge is inside, by the grid's tolerance, as
    // on a region's edge: a station on a grid point has 2r / step + 1 rows
    // and columns, whatever rounding the file's coordinates or the
    // station's place minus the radius carry.
    const double lat_edge = data::grid_line_tolerance(lats), lon_edge = data::grid_line_tolerance(lons);
    double lon_min = std::numeric_limits<double>::infinity();
    for (double x : lons) lon_min = std::min(lon_min, x);
    for (std::size_t s = 0; s < coords.size(); ++s) {
        const auto& st = coords[s];
        if (std::isnan(st.lat) || std::isnan(st.lon)) continue;
        Box& b = boxes_[s];
        double slon = st.lon;
        if (lon_min >= 0 && slon < 0) slon += 360.0;
        b.lon = slon;
        const auto y = lat_axis.place(st.lat), x = lon_axis.place(slon);
        // Within one grid step of the grid along both axes (within `half`
        // along an axis of one value, which has no step: the radius, or
        // half a degree).
        const double half = radius.value_or(0.5);
        const auto on_grid = [&](const std::optional<stations::AxisPlace>& p, const stations::GridAxis& axis) {
            return p && (axis.size() < 2 ? p->distance <= half : p->within_one_step());
        };
        if (!radius) {
            // The station's own cell: its nearest point, the one its
            // station series is read at, for a station within one grid
            // step of the grid (a station beyond the grid's edge by less:
            // the edge's cell). Half the step around the station would
            // also reach a neighbour as near (a station on the edge of two
            // cells) or one on the narrow side of an uneven step (1.6 from
            // the half row at -89 of a 4 x 5 grid, beside -86 whose step
            // north is 4).
            if (!on_grid(y, lat_axis) || !on_grid(x, lon_axis)) continue;
            b.lat_pos = {y->pos};
            b.lon_pos = {x->pos};
            continue;
        }
        // The points within the radius, by the loaders' region test, so
        // that the box reaches across 0/360 and the date line whichever
        // longitudes the grid and the station use: its centre in
        // -180..180, its eastern bound possibly above 180.
        const double centre = slon > 180.0 ? slon - 360.0 : slon;
        const style::RegionBox box(st.lat - half, st.lat + half, centre - half - lon_edge, centre + half + lon_edge);
        for (std::size_t i = 0; i < lats.size(); ++i) {
            if (std::abs(lats[i] - st.lat) <= half + lat_edge) b.lat_pos.push_back(i);
        }
        for (std::size_t i = 0; i < lons.size(); ++i) {
            if (box.contains_longitude(lons[i])) b.lon_pos.push_back(i);
        }
        if ((b.lat_pos.empty() || b.lon_pos.empty()) && on_grid(y, lat_axis) && on_grid(x, lon_axis)) {
            left_out_[s] = true;
        }
    }
    made_ = true;
}

std::vector<std::size_t> StationBoxes::left_without_points() const {
    std::vector<std::size_t> out;
    for (std::size_t s = 0; s < left_out_.size(); ++s) {
        if (left_out_[s]) out.push_back(s);
    }
    return out;
}

std::vector<BoxMean> station_box_means(const process_single_variable_args& a) {
    std::vector<BoxMean> results;
    if (!a.mapped_var_info.contains("mapped_name")) throw KeyError("'mapped_name'");
    if (!a.mapped_var_info.contains("unit")) throw KeyError("'unit'");
    const std::string mapped_name = py_str(a.mapped_var_info["mapped_name"]);
    const Value& unit_value = a.mapped_var_info["unit"];
    const std::string unit_from = unit_value.is_string() ? unit_value.get<std::string>() : py_str(unit_value);
    const std::string unit_to = "unknown";
    utils::check_variable_exists(a.ds, mapped_name, a.var_requested, a.debug);

    const bool has_coords = a.ds.contains("latitude") && a.ds.contains("longitude");
    auto mean = [&](const std::vector<double>& values, std::size_t station, double lat, double lon) {
        const auto count = std::count_if(values.begin(), values.end(), [](double x) { return !std::isnan(x); });
        return BoxMean{.station = station,
                       .value = data::stats::nanmean(style::convert_units(values, unit_from, unit_to, a.var_requested)),
                       .count = static_cast<std::int64_t>(count),
                       .lat = lat,
                       .lon = lon};
    };

    if (!a.station_coords.empty() && has_coords) {
        const Variable& field = a.ds[mapped_name];
        const Variable& lat_var = a.ds["latitude"];
        const Variable& lon_var = a.ds["longitude"];
        const auto [lat_axis, lon_axis] = horizontal_axes(field, lat_var, lon_var, mapped_name);
        const std::vector<double> lats = lat_var.to_doubles();
        const std::vector<double> lons = lon_var.to_doubles();
        const std::vector<double> flat = field.to_doubles();
        StationBoxes own;
        const StationBoxes* boxes = a.boxes;
        if (!boxes || !boxes->fits(lats, lons, a.station_coords, a.station_radius)) {
            own.prepare(lats, lons, a.station_coords, a.station_radius);
            boxes = &own;
        }
        for (std::size_t s = 0; s < a.station_coords.size(); ++s) {
            const auto& st = a.station_coords[s];
            const auto& [slon, lat_pos, lon_pos] = boxes->boxes()[s];
            if (lat_pos.empty() || lon_pos.empty()) continue;
            const std::vector<bool>* kept = nullptr;
            if (a.times_kept) {
                const auto found = a.times_kept->find(s);
                if (found != a.times_kept->end()) kept = &found->second;
            }
            const std::vector<bool>* apart = nullptr;
            std::vector<bool> rest;
            if (a.times_apart) {
                const auto found = a.times_apart->find(s);
                if (found != a.times_apart->end()) {
                    apart = &found->second;
                    rest = *apart;
                    rest.flip();
                    if (kept && kept->size() == rest.size()) {
                        for (std::size_t t = 0; t < rest.size(); ++t) rest[t] = rest[t] && (*kept)[t];
                    }
                    kept = &rest;
                }
            }
            const std::vector<double> values = values_at(field, flat, lat_axis, lon_axis, lat_pos, lon_pos, kept);
            const auto all_missing = [](const std::vector<double>& v) {
                return std::all_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
            };
            if (!all_missing(values)) results.push_back(mean(values, s, st.lat, slon));
            if (!apart) continue;
            for (const auto& [at, one] : values_apart(field, flat, lat_axis, lon_axis, lat_pos, lon_pos, *apart)) {
                if (all_missing(one)) continue;
                results.push_back(mean(one, s, st.lat, slon));
                results.back().at = at;
            }
        }
    } else if (!a.station_coords.empty()) {
        if (a.debug) log::warning("Dataset has no lat/lon — using full dataset for {}", mapped_name);
        results.push_back(mean(a.ds[mapped_name].to_doubles(), BoxMean::kNone, kNaN, kNaN));
    } else {
        std::vector<double> values;
        if (has_coords) {
            if (a.region_bounds.size() != 4) throw ValueError("region_bounds must hold four numbers");
            const Variable& field = a.ds[mapped_name];
            const Variable& lat_var = a.ds["latitude"];
            const Variable& lon_var = a.ds["longitude"];
            const auto [lat_axis, lon_axis] = horizontal_axes(field, lat_var, lon_var, mapped_name);
            const std::vector<double> lats = lat_var.to_doubles();
            const std::vector<double> lons = lon_var.to_doubles();
            const double lat_lo = a.region_bounds[0], lat_hi = a.region_bounds[1];
            const double west = a.region_bounds[2], east = a.region_bounds[3];
            const bool global = lat_hi - lat_lo >= 170 && east - west >= 340;
            // The loaders' longitude test, whichever convention the grid
            // uses; a grid line on the region's edge is inside, by the
            // grid's tolerance.
            const double lat_edge = data::grid_line_tolerance(lats), lon_edge = data::grid_line_tolerance(lons);
            const style::RegionBox box(lat_lo, lat_hi, west - lon_edge, east + lon_edge);
            std::vector<std::size_t> lat_pos, lon_pos;
            for (std::size_t i = 0; i < lats.size(); ++i) {
                if (global || (lats[i] >= lat_lo - lat_edge && lats[i] <= lat_hi + lat_edge)) lat_pos.push_back(i);
            }
            for (std::size_t i = 0; i < lons.size(); ++i) {
                if (global || box.contains_longitude(lons[i])) lon_pos.push_back(i);
            }
            values = values_at(field, field.to_doubles(), lat_axis, lon_axis, lat_pos, lon_pos);
        } else {
            values = a.ds[mapped_name].to_doubles();
        }
        if (values.empty()) {
            results.push_back({.station = BoxMean::kNone, .value = kNaN, .count = 0, .lat = kNaN, .lon = kNaN});
        } else {
            results.push_back(mean(values, BoxMean::kNone, kNaN, kNaN));
        }
    }
    return results;
}

std::vector<matched::MatchedRecord> process_single_variable(const process_single_variable_args& a) {
    log::frame_start(a.debug, "process_single_variable");
    std::vector<matched::MatchedRecord> results;
    if (a.counts) a.counts->clear();
    for (const BoxMean& m : station_box_means(a)) {
        matched::MatchedRecord r;
        r.emplace_back("time", a.date);
        r.emplace_back(a.var_requested, m.value);
        r.emplace_back("lat", m.lat);
        r.emplace_back("lon", m.lon);
        if (m.station == BoxMean::kNone) {
            r.emplace_back("site_id", std::monostate{});
            r.emplace_back("site_name", std::monostate{});
            r.emplace_back("elevation", std::monostate{});
        } else {
            const auto& st = a.station_coords[m.station];
            r.emplace_back("site_id", cell_of(st.site_id, NanCell::number));
            r.emplace_back("site_name", cell_of(st.site_name, NanCell::number));
            r.emplace_back("elevation", cell_of(st.elevation, NanCell::number));
        }
        if (a.counts) a.counts->push_back(m.count);
        results.push_back(std::move(r));
    }
    log::frame_end(a.debug, "process_single_variable");
    return results;
}

// ---------------------------------------------------------------------------
// Observation-model pair tables

namespace {

// A column as a variable along "time".
Variable along_time(const Column& c) {
    switch (c.dtype()) {
        case DType::float64:
            return Variable("time", c.floats());
        case DType::int64:
            return Variable("time", c.ints());
        case DType::string:
            return Variable("time", c.strings().to_vector());
        case DType::timestamp:
            return Variable("time", c.times());
        default: {
            std::vector<OptString> texts;
            for (std::size_t i = 0; i < c.size(); ++i) {
                texts.push_back(c.is_missing(i) ? OptString{} : OptString{c.text(i)});
            }
            return Variable("time", texts);
        }
    }
}

// Text times that all read as times become a time column.
Column times_if_texts(const Column& c) {
    if (c.dtype() != DType::string) return c;
    std::vector<std::optional<Timestamp>> out;
    for (const auto& s : c.strings()) {
        if (!s) {
            out.emplace_back();
            continue;
        }
        const auto t = parse_timestamp(*s);
        if (!t) return c;
        out.push_back(t);
    }
    return Column(std::move(out));
}

void write_pairs_netcdf(const Table& t, const std::string& path, const Value& units) {
    Dataset ds;
    ds.set_coord("time", along_time(times_if_texts(t["time"])));
    for (const auto& name : t.columns()) {
        if (name == "time") continue;
        Variable v = along_time(t[name]);
        if (units.contains(name)) v.attrs["units"] = units[name];
        ds.set_data_var(name, std::move(v));
    }
    write_netcdf(ds, path);
}

// The units of a pair table's value columns: the variable's column of each
// side, under the name the join gives it ("_obs" and "_mod" appended when
// both sides have it), for the sides whose unit is known.
Value pair_units(const process_obs_mod_args& a, bool obs_has, bool mod_has, const std::string& exp) {
    Value units = Value::object();
    const bool both = obs_has && mod_has;
    if (obs_has && a.obs_unit) units[both ? a.var + "_obs" : a.var] = *a.obs_unit;
    if (const auto it = a.model_units.find(exp); mod_has && it != a.model_units.end()) {
        units[both ? a.var + "_mod" : a.var] = it->second;
    }
    return units;
}

// The key a pair table joins on with its time: station_id when both sides
// have it, else site_id.
std::string join_key(bool obs_has_station_id, bool mod_has_station_id) {
    return obs_has_station_id && mod_has_station_id ? "station_id" : "site_id";
}

// The comment line naming the units that a pair table's CSV file opens with
// (none when no unit is known).
std::string units_line(const Value& units) { return units.empty() ? std::string() : io::csv_units_line(units); }

void make_parent_folder(const std::string& path) {
    if (const fs::path parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent);
}

// Writes the pair table of an experiment from the matched tables read
// whole: as CSV, written as it is joined (the joined table is never held in
// memory), else as NetCDF.
void write_pair_table(const process_obs_mod_args& a, const Table& obs, const Table& mod, const std::string& exp,
                      const std::string& out, bool as_csv) {
    const std::string key = join_key(obs.has_column("station_id"), mod.has_column("station_id"));
    make_parent_folder(out);
    const Value units = pair_units(a, obs.has_column(a.var), mod.has_column(a.var), exp);
    if (as_csv) {
        obs.merge_to_csv(mod, {key, "time"}, Join::inner, {"_obs", "_mod"}, fs::path(out),
                         {.preamble = units_line(units)});
    } else {
        write_pairs_netcdf(obs.merge(mod, {key, "time"}, Join::inner, {"_obs", "_mod"}), out, units);
    }
}

// The matched file of the observations an experiment's pair table pairs
// its records with: those it holds where they are not the observations' own.
std::string observations_of(const process_obs_mod_args& a, const std::string& exp) {
    const auto held = a.held_obs_files.find(exp);
    return held == a.held_obs_files.end() ? a.matched_obs_file : held->second;
}

bool is_csv_file(const std::string& path) {
    std::error_code ec;
    return std::string_view(path).ends_with(".csv") && fs::is_regular_file(path, ec);
}

// The lines load_matched_data logs under debug for a file it read.
void log_loaded(const std::string& path, bool debug) {
    log::frame_start(debug, "load_matched_data");
    if (debug) log::debug("Loaded matched data: {}", path);
    log::frame_end(debug, "load_matched_data");
}

// The pair tables of CSV matched files, joined a station at a time
// (merge_csv_files): memory does not grow with the files' rows. The
// experiments' files are prepared side by side, then the observations' file
// is read once for all of them. An experiment whose join cannot be made so,
// or fails, is joined from the tables read whole, as process_obs_mod joins
// them (the same file, or the same error); the observations' file is read
// whole only then.
std::vector<std::string> pair_tables_by_station(const process_obs_mod_args& a,
                                                 const std::vector<std::string>& obs_columns) {
    log_loaded(a.matched_obs_file, a.debug);
    const auto has = [](const std::vector<std::string>& columns, const std::string& c) {
        return std::find(columns.begin(), columns.end(), c) != columns.end();
    };
    struct Pair {
        std::string exp, file, out, obs_file, key = {}, units_line = {};
        std::unique_ptr<CsvJoinRight> right = {};
        bool made = false;
    };
    std::vector<Pair> pairs;
    for (const auto& [exp, file] : a.matched_model_files) {
        Pair& p = pairs.emplace_back(
            Pair{.exp = exp, .file = file, .out = pair_table_file(a, exp), .obs_file = observations_of(a, exp)});
        if (!is_csv_file(file) || !is_csv_file(p.obs_file)) continue;
        try {
            const std::vector<std::string> mod_columns = read_csv_columns_past_preamble(file, {.sep = ','});
            const std::vector<std::string> paired_columns =
                p.obs_file == a.matched_obs_file ? obs_columns : read_csv_columns_past_preamble(p.obs_file, {.sep = ','});
            p.key = join_key(has(paired_columns, "station_id"), has(mod_columns, "station_id"));
            p.units_line = units_line(pair_units(a, has(paired_columns, a.var), has(mod_columns, a.var), exp));
            make_parent_folder(p.out);
        } catch (const std::exception&) {
            p.key.clear();  // joined from the tables read whole, which gives the error
        }
    }
    // The observations' file (of each experiment) read for each key, each
    // experiment's file put in station order, side by side.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<CsvJoinLeft>> lefts;
    for (const auto& p : pairs) {
        if (!p.key.empty()) lefts[{p.obs_file, p.key}];
    }
    std::vector<std::function<void()>> tasks;
    for (auto& [file_key, left] : lefts) {
        tasks.emplace_back([&, file_key = file_key] {
            left = std::make_unique<CsvJoinLeft>(file_key.first, file_key.second, io::station_id_columns());
        });
    }
    for (auto& p : pairs) {
        if (p.key.empty()) continue;
        tasks.emplace_back([&] {
            const fs::path folder = fs::path(p.out).parent_path();
            p.right = std::make_unique<CsvJoinRight>(p.file, p.key, folder.empty() ? fs::path(".") : folder,
                                                     io::station_id_columns());
        });
    }
    pool::share_out(tasks.size(), pool::machine_threads(), [&](std::size_t k) {
        try {
            tasks[k]();
        } catch (const std::exception&) {
            // left unprepared: joined from the tables read whole
        }
    });
    for (auto& [file_key, left] : lefts) {
        if (!left) continue;
        const std::string& key = file_key.second;
        std::vector<CsvJoinOutput> outputs;
        std::vector<Pair*> of;
        for (auto& p : pairs) {
            if (p.key != key || p.obs_file != file_key.first || !p.right) continue;
            outputs.push_back({.right = p.right.get(), .path = p.out, .preamble = p.units_line});
            of.push_back(&p);
        }
        try {
            const std::vector<bool> made = merge_csv_files(*left, outputs, {key, "time"}, {"_obs", "_mod"}, {});
            for (std::size_t o = 0; o < made.size(); ++o) of[o]->made = made[o];
        } catch (const std::exception&) {
            // none made: joined from the tables read whole
        }
    }
    std::vector<std::string> written;
    std::map<std::string, std::optional<Table>> df_obs;  // read whole when an experiment needs it
    for (auto& p : pairs) {
        p.right.reset();
        if (p.made) {
            log_loaded(p.file, a.debug);
        } else {
            const auto df_mod = matched::load_matched_data(p.file, a.debug);
            if (!df_mod) continue;
            std::optional<Table>& obs = df_obs[p.obs_file];
            if (!obs) obs = matched::load_matched_data(p.obs_file);
            if (!obs) throw RuntimeError(fmt::format("the matched file {} can no longer be read", p.obs_file));
            write_pair_table(a, *obs, *df_mod, p.exp, p.out, /*as_csv=*/true);
        }
        written.push_back(p.out);
        if (a.debug) log::debug("Saved scatter data: {}", p.out);
    }
    return written;
}

}  // namespace

std::string pair_table_file(const process_obs_mod_args& a, const std::string& exp) {
    const std::string ext = py_lower(a.save_data_format) == "csv" ? "csv" : a.save_data_format;
    return fmt::format("{}_{}_{}_{}_obs_mod_{}.{}", a.output_base, a.region, a.var, a.time_avg, exp, ext);
}

std::vector<std::string> process_obs_mod(const process_obs_mod_args& a) {
    log::frame_start(a.debug, "process_obs_mod");
    const bool as_csv = py_lower(a.save_data_format) == "csv";
    if (as_csv && is_csv_file(a.matched_obs_file)) {
        std::optional<std::vector<std::string>> obs_columns;
        try {
            obs_columns = read_csv_columns_past_preamble(a.matched_obs_file, {.sep = ','});
        } catch (const std::exception&) {
            // read whole below, which gives the error
        }
        if (obs_columns) {
            std::vector<std::string> written = pair_tables_by_station(a, *obs_columns);
            log::frame_end(a.debug, "process_obs_mod");
            return written;
        }
    }
    // Each experiment's file is read on another thread ahead of its use:
    // the first one's while this thread reads the observations, each next
    // one while the one before is joined and written. One file at a time
    // beside this thread: files read side by side in one process slow each
    // other down (their fresh memory is handed out under one lock), and the
    // first join needs only the first two.
    const auto& files = a.matched_model_files;
    constexpr std::size_t read_ahead = 1;
    std::deque<matched::ReadAhead> reads;
    std::size_t started = 0;
    auto start_reads = [&] {
        while (started < files.size() && reads.size() < read_ahead) reads.emplace_back(files[started++].second);
    };
    start_reads();
    std::vector<std::string> written;
    const auto df_obs = matched::load_matched_data(a.matched_obs_file, a.debug);
    if (!df_obs) {
        log::warning("No matched obs data for {} {}", a.var, a.region);
        return written;
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string& exp = files[k].first;
        const auto df_mod = matched::load_matched_data(reads.front(), a.debug);
        reads.pop_front();
        start_reads();
        if (!df_mod) continue;
        const std::string out = pair_table_file(a, exp);
        const std::string held = observations_of(a, exp);
        if (held != a.matched_obs_file) {
            const auto df_held = matched::load_matched_data(held, a.debug);
            if (!df_held) throw RuntimeError(fmt::format("the matched file {} can no longer be read", held));
            write_pair_table(a, *df_held, *df_mod, exp, out, as_csv);
        } else {
            write_pair_table(a, *df_obs, *df_mod, exp, out, as_csv);
        }
        written.push_back(out);
        if (a.debug) log::debug("Saved scatter data: {}", out);
    }
    log::frame_end(a.debug, "process_obs_mod");
    return written;
}

}  // namespace zem::processing

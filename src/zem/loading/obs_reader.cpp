#include "zem/loading/obs_reader.hpp"
#include "zem/loading/non_finite.hpp"
#include "zem/loading/repeated_stations.hpp"
#include "zem/loading/obs_reader_internal.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/data/cftime.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/csv_dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/table.hpp"
#include "zem/support/observation_layout.hpp"
#include "zem/support/style.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/utils.hpp"

namespace zem::obs_reader {

namespace fs = std::filesystem;

std::size_t ObsKeyHash::operator()(const ObsKey& key) const noexcept {
    if (const auto* f = std::get_if<ObsFileKey>(&key)) {
        return std::hash<std::int64_t>{}(f->first.time_since_epoch().count()) ^ std::hash<std::string>{}(f->second);
    }
    return std::hash<std::string>{}(std::get<std::string>(key)) ^ 0x9e3779b97f4a7c15ULL;
}

// ---------------------------------------------------------------------------
// Shared with the GHOST unit

namespace detail {

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

std::optional<fs::path> find_folder_ignoring_case(const fs::path& dir, const std::string& target) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (py_lower(it->path().filename().string()) == target && is_folder(it->path())) return it->path();
    }
    return std::nullopt;
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

namespace {
// The shared region test of four bounds; ValueError for any other number.
style::RegionBox box_of(const RegionBounds& bounds) {
    if (bounds.size() < 4) {
        throw ValueError(fmt::format("not enough values to unpack (expected 4, got {})", bounds.size()));
    }
    if (bounds.size() > 4) throw ValueError("too many values to unpack (expected 4)");
    return style::RegionBox(bounds[0], bounds[1], bounds[2], bounds[3]);
}
}  // namespace

// box_ is built first (declared first), so the bounds are known to be four
// when global_ reads them.
RegionBox::RegionBox(const RegionBounds& bounds)
    : box_(box_of(bounds)), global_(bounds[1] - bounds[0] >= 170 && bounds[3] - bounds[2] >= 340) {}

std::optional<data::StationCoordinates> station_places_of(const Dataset& ds, const std::string& obs_type) {
    bool lat_dim = false, lon_dim = false;
    for (const auto& dim : ds.dim_names()) {
        const data::CoordinateRole role = data::coordinate_role(ds, dim);
        lat_dim = lat_dim || role == data::CoordinateRole::latitude;
        lon_dim = lon_dim || role == data::CoordinateRole::longitude;
    }
    if (lat_dim && lon_dim) return std::nullopt;
    const data::StationCoordinates names = utils::network_station_places(ds, obs_type);
    const Variable& lat = ds[names.lat];
    const Variable& lon = ds[names.lon];
    if (!lon.is_numeric()) throw ValueError(fmt::format("Longitude '{}' holds no numbers", names.lon));
    if (!lat.is_numeric()) throw ValueError(fmt::format("Latitude '{}' holds no numbers", names.lat));
    // The stations as every reader of them reads them: a file whose ids or
    // places give no one place per station fails here, named.
    const Value mapping = style::get_var_crosswalk({.data_type = obs_type});
    const Value coords = mapping.is_object() ? get(mapping, "coords") : Value();
    const std::string time = coords.is_object() ? get_string(coords, "time", "time") : "time";
    const utils::StationAxis axis = utils::station_axis(ds, names, time);
    const utils::StationPlaces at = utils::station_places_along(ds, names, axis);
    const std::size_t n = axis.count;
    for (std::size_t i = 0; i < at.lat.size(); ++i) {
        if (std::isfinite(at.lat[i]) && std::isfinite(at.lon[i])) return names;
    }
    if (n > 0) {
        throw ValueError(fmt::format("no station of it has a latitude and a longitude that are numbers ({} and {}, "
                                     "{} entr{})",
                                     bounded_repr(names.lat), bounded_repr(names.lon), n, n == 1 ? "y" : "ies"));
    }
    return names;
}


}  // namespace detail

namespace {

// ---------------------------------------------------------------------------
// Clock of the slow-file warning

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<testing::Clock>& clock_slot() {
    static std::atomic<testing::Clock> slot{nullptr};
    return slot;
}

double now_seconds() {
    const testing::Clock c = clock_slot().load(std::memory_order_acquire);
    return c ? c() : steady_seconds();
}

constexpr double kSlowLoadSeconds = 5.0;

using detail::base_name;

// Why one file gave no dataset; and of a file read, the warnings it
// draws (cells and rows left out, rows repeated), which the caller logs in
// the files' order.
struct DropReason {
    std::string cause;
    std::string detail;
    std::vector<std::string> warnings;
    void set(std::string c, std::string d = {}) {
        cause = std::move(c);
        detail = std::move(d);
    }
};

// ---------------------------------------------------------------------------
// CSV tables

struct CsvRule {
    std::string_view marker;  // text that occurs in the lower-case type
    std::string_view column;
    std::string_view format;
};

// The networks whose tables have a time column and format of their own,
// tried in this order.
constexpr CsvRule kCsvRules[] = {
    {"amon", "startDate", "%Y-%m-%d %H:%M"},
    {"castnet", "DATEON", "%m/%d/%Y %H:%M:%S"},
    {"nndmn", "Date", "%Y-%m-%d"},
};

// The map under `key`, or `def` when the key is missing; TypeError when
// the entry is present but not a map.
const Value& object_entry(const Value& obj, std::string_view key, const Value& def, std::string_view what) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return def;
    if (!it->is_object()) {
        throw TypeError(fmt::format("{} entry '{}' is not a map but {}", what, key, value_type_name(*it)));
    }
    return *it;
}

// The columns of a table that hold the network's values: the variables of
// the mapping and the fields the caller reads, its coordinates aside.
std::vector<std::string> value_columns(const Value& mapping, const std::vector<std::string>& fields,
                                       const std::vector<std::string>& coordinates) {
    std::vector<std::string> out;
    auto add = [&](const std::string& name) {
        if (std::find(coordinates.begin(), coordinates.end(), name) == coordinates.end() &&
            std::find(out.begin(), out.end(), name) == out.end()) {
            out.push_back(name);
        }
    };
    if (const auto it = mapping.find("variables"); it != mapping.end() && it->is_object()) {
        for (const auto& [column, entry] : it->items()) add(column);
    }
    for (const auto& f : fields) add(f);
    return out;
}

// A cell's text quoted for a message line, a long one cut.
std::string quoted_cell(const std::string& text) {
    constexpr std::size_t kShown = 40;  // a longer text is cut for the line, its length said
    return bounded_repr(text, kShown);
}

// The warning of a table whose value cells held no finite number: the
// file, and per column how many and the first, with its line.
std::string cells_left_out_text(const std::string& f, const std::vector<CellsLeftOut>& left_out) {
    std::vector<std::string> parts;
    for (const auto& c : left_out) {
        parts.push_back(fmt::format("{} cell{} of column {} (first on line {}: {})", c.count,
                                    c.count == 1 ? "" : "s", bounded_repr(c.column), c.first_line,
                                    quoted_cell(c.first_text)));
    }
    return loading::not_finite_text("Observation", f, parts);
}

// Of a table's rows left out, per column how many and the first with its
// line: rows whose time cell reads as no time, rows without a station id.
std::string rows_left_out_parts(std::vector<CellsLeftOut> rows, const std::string& time_col) {
    std::stable_partition(rows.begin(), rows.end(), [&](const CellsLeftOut& c) { return c.column == time_col; });
    std::vector<std::string> parts;
    for (const auto& c : rows) {
        parts.push_back(fmt::format("{} row{} {} in column '{}' (first on line {}: {})", c.count,
                                    c.count == 1 ? "" : "s",
                                    c.column == time_col ? "whose time reads as no time" : "without a station id",
                                    c.column, c.first_line, quoted_cell(c.first_text)));
    }
    return join(parts, "; ");
}

// The warning of a table that gives a station and time in more than one
// row (none when it does not): how many rows repeat an earlier one and the
// first of them; of each station and time, the first value present in its
// rows is the one read (stations::sort_series). `rows` are the rows read,
// in file order; `station_of(i)` names the station of row i (its id, or
// without one its place).
template <class Times, class StationOf>
std::string repeated_rows_text(const std::string& f, const Times& times, const StationOf& station_of,
                               const std::vector<std::size_t>& rows) {
    // Most files give each station's times in increasing order: no row can
    // repeat another then, and no set of the rows is needed.
    std::unordered_map<std::string, std::int64_t> last;
    bool increasing = true;
    for (const std::size_t i : rows) {
        const std::int64_t t = times[i]->time_since_epoch().count();
        auto [it, fresh] = last.try_emplace(station_of(i), t);
        if (fresh) continue;
        if (t <= it->second) {
            increasing = false;
            break;
        }
        it->second = t;
    }
    if (increasing) return {};
    std::unordered_map<std::string, std::unordered_set<std::int64_t>> seen;
    std::size_t repeats = 0;
    std::string first;
    for (const std::size_t i : rows) {
        const std::string id = station_of(i);
        if (seen[id].insert(times[i]->time_since_epoch().count()).second) continue;
        if (repeats++ == 0) {
            first = fmt::format("station {} at {}",
                                id.starts_with("id:") ? quoted_cell(id.substr(3)) : "without an id " + id,
                                format_timestamp(*times[i]));
        }
    }
    return fmt::format("Observation file {}: {} row{} give{} the station and time of an earlier row (first: {}); "
                       "each station and time takes the first value present in its rows",
                       f, repeats, repeats == 1 ? "" : "s", repeats == 1 ? "s" : "", first);
}

}  // namespace

CsvColumns csv_columns(const std::string& obs_type) {
    const Value mapping = style::get_var_crosswalk({.data_type = obs_type});
    if (!mapping.is_object()) {
        throw TypeError(fmt::format("variable mapping of '{}' is not a map", obs_type));
    }
    static const Value empty_object = Value::object();
    const Value coords = object_entry(mapping, "coords", empty_object, "variable mapping");
    CsvColumns out{.time = get_string(coords, "time", "DATEON"),
                   .time_format = std::nullopt,
                   .lat = get_string(coords, "lat", "LATITUDE"),
                   .lon = get_string(coords, "lon", "LONGITUDE")};
    const std::string type_lower = py_lower(obs_type);
    for (const auto& r : kCsvRules) {
        if (type_lower.find(r.marker) != std::string::npos) {
            out.time = std::string(r.column);
            out.time_format = std::string(r.format);
            out.own_rule = true;
            return out;
        }
    }
    const std::optional<std::string> time_format = get_opt_string(mapping, "time_format");
    if (time_format && !time_format->empty()) out.time_format = time_format;
    return out;
}

bool in_csv_period(const OptTime& t, Timestamp start_date, Timestamp end_date) {
    // The period runs to one second before the midnight after end_date.
    return t && *t >= start_date && *t <= end_date + std::chrono::days(1) - std::chrono::seconds(1);
}

namespace {

std::optional<Dataset> read_csv_dataset(const std::string& f, const WorkerContext& ctx, DropReason& why) {
    const std::string name = base_name(f);
    const CsvColumns layout = csv_columns(ctx.obs_type);  // TypeError for a mapping that is not a map
    const Value mapping = style::get_var_crosswalk({.data_type = ctx.obs_type});
    static const Value empty_object = Value::object();
    const Value coords = object_entry(mapping, "coords", empty_object, "variable mapping");
    std::string time_col = layout.time;
    const std::string& lat_col = layout.lat;
    const std::string& lon_col = layout.lon;
    const std::optional<std::string>& format = layout.time_format;
    const bool rule = layout.own_rule;
    // The time column is read into times as the file is read, from the
    // texts as written (cells that do not parse become NaT), and the cells
    // straight into the dataset. Without that column the file fails on it
    // (KeyError) once read.
    const std::vector<std::string> columns = read_csv_columns(f, {.max_columns = kMaxInputColumns});
    if (std::find(columns.begin(), columns.end(), time_col) == columns.end()) {
        if (rule && ctx.debug) log::debug("{}: columns [{}]", name, bounded_repr_list(columns, "columns"));
        // The mapping's time column is required. A header written with
        // blanks after its commas holds the name with a blank before it.
        std::string padded;
        for (const auto& c : columns) {
            if (padded.empty() && c != time_col && py_strip(c) == time_col) padded = c;
        }
        throw KeyError(fmt::format(
            "no time column '{}' (the header holds {}){}", time_col,
            columns.empty() ? std::string("no column") : bounded_repr_list(columns, "columns"),
            padded.empty() ? std::string()
                           : fmt::format("; its names hold blanks ({}): write the header without blanks around "
                                         "the commas",
                                         bounded_repr(padded))));
    }
    // The station's id: the column of the one rule of ids.
    const std::optional<std::string> id_col = utils::station_id_column(columns);
    const std::vector<std::string> required{time_col};
    // The id is the text the file writes ("007" and "7" are two stations,
    // "NA" is one): only an empty cell names no station, and its row is a
    // record without an id, read by its place (that of a station with an
    // id there, else a station of its own place), as a point without an id
    // of a NetCDF file.
    std::vector<std::string> texts;
    if (id_col && *id_col != time_col) texts.push_back(*id_col);
    // A value cell without a finite number (a flag, a detection limit, a
    // unit written beside the number) is one missing value, said in one
    // warning for the file, not a column of texts that no station can read.
    // A row whose time cell reads as no time (in the network's format or an
    // ISO form), is left out, said in one warning for the file; a file none
    // of whose rows can be read fails. A file whose last row is cut fails.
    std::vector<CellsLeftOut> left_out;
    Dataset ds = read_csv_into_dataset(
        f, time_col,
        {.parse_dates = {time_col},
         .date_format = format,
         .numbers = value_columns(mapping, ctx.fields, {time_col, lat_col, lon_col, "latitude", "longitude"}),
         .texts = texts,
         .required = required,
         .left_out = &left_out,
         .whole_last_row = true,
         .max_columns = kMaxInputColumns});
    std::vector<CellsLeftOut> value_cells, rows_left_out;
    for (auto& c : left_out) {
        (std::find(required.begin(), required.end(), c.column) != required.end() ? rows_left_out : value_cells)
            .push_back(std::move(c));
    }
    if (!value_cells.empty()) why.warnings.push_back(cells_left_out_text(f, value_cells));
    const auto& times = ds[time_col].values<OptTime>();
    const Variable* ids = id_col && *id_col != time_col ? &ds[*id_col] : nullptr;
    const auto readable = [&](std::size_t i) { return times[i].has_value(); };
    if (!rows_left_out.empty()) {
        bool any = false;
        for (std::size_t i = 0; i < times.size() && !any; ++i) any = readable(i);
        if (!any) {
            throw ValueError(fmt::format("none of its {} row{} can be read: {}", times.size(),
                                         times.size() == 1 ? "" : "s", rows_left_out_parts(rows_left_out, time_col)));
        }
        why.warnings.push_back(fmt::format("Observation file {}: rows that cannot be read are left out: {}", f,
                                           rows_left_out_parts(rows_left_out, time_col)));
    }

    if (ctx.debug) {
        log::debug("{}: {} rows", name, times.size());
        log::debug("{}: columns [{}]", name, bounded_repr_list(columns, "columns"));
        const auto valid = std::count_if(times.begin(), times.end(), [](const OptTime& t) { return t.has_value(); });
        log::debug("{}: {} valid times in '{}'", name, valid, time_col);
    }

    // Rows are counted first: the usual file lies wholly in the period and
    // needs no list of its rows (as large as one of its columns).
    const auto in_period = [&](std::size_t i) { return in_csv_period(times[i], ctx.start_date, ctx.end_date); };
    if (times.empty()) {
        why.set(kDroppedNoTimeStep);
        return std::nullopt;
    }
    std::size_t n_kept = 0;
    for (std::size_t i = 0; i < times.size(); ++i) n_kept += in_period(i) ? 1 : 0;
    if (n_kept == 0) {
        if (ctx.debug) log::debug("Skipping {}: no data in selected date range.", name);
        why.set(kDroppedNoDataInPeriod);
        return std::nullopt;
    }
    std::vector<std::size_t> kept;
    kept.reserve(n_kept);
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (in_period(i)) kept.push_back(i);
    }
    {
        // A row names its station by its id, or without one by its place
        // (the one rule of a place); a row with neither names none and is
        // left out, said in one warning for the file.
        const std::vector<double> lats =
            ds.contains(lat_col) && ds[lat_col].is_numeric() ? ds[lat_col].to_doubles() : std::vector<double>{};
        const std::vector<double> lons =
            ds.contains(lon_col) && ds[lon_col].is_numeric() ? ds[lon_col].to_doubles() : std::vector<double>{};
        const auto place_of = [&](std::size_t i) {
            return i < lats.size() && i < lons.size() ? utils::station_place(lats[i], lons[i]) : std::nullopt;
        };
        const auto station_of = [&](std::size_t i) {
            if (ids) {
                if (auto id = utils::site_id_at(*ids, i)) return "id:" + *id;
            }
            const auto place = place_of(i);
            return place ? fmt::format("at {:.5f}, {:.5f}", static_cast<double>(place->lat) / 1e5,
                                       static_cast<double>(place->lon) / 1e5)
                         : std::string();
        };
        std::size_t unnamed = 0;
        std::optional<std::size_t> first_unnamed;
        for (const std::size_t i : kept) {
            if (!station_of(i).empty()) continue;
            if (unnamed++ == 0) first_unnamed = i;
        }
        if (unnamed > 0) {
            why.warnings.push_back(fmt::format(
                "Observation file {}: {} row{} without a station id ({}) and without a latitude and longitude "
                "({}, {}) name{} no station and {} left out (first: the row of {})",
                f, unnamed, unnamed == 1 ? "" : "s", id_col ? bounded_repr(*id_col) : std::string("no id column"),
                bounded_repr(lat_col), bounded_repr(lon_col), unnamed == 1 ? "s" : "", unnamed == 1 ? "is" : "are",
                format_timestamp(*times[*first_unnamed])));
        }
        if (std::string repeated = repeated_rows_text(f, times, station_of, kept); !repeated.empty()) {
            why.warnings.push_back(std::move(repeated));
        }
    }
    if (n_kept < times.size()) ds = ds.isel(time_col, kept);
    std::vector<std::size_t>().swap(kept);

    if (time_col != "time" && ds.has_dim(time_col)) {
        ds = std::move(ds).rename({{time_col, "time"}});
        time_col = "time";
    }
    if (ds.contains(lat_col) && ds.contains(lon_col)) ds.set_coords({lat_col, lon_col});

    const std::optional<std::string> time_units = get_opt_string(mapping, "time_units");
    const std::optional<std::string> calendar = get_opt_string(mapping, "calendar");
    if (time_units && !time_units->empty()) {
        if (ds.contains(time_col)) {
            Variable& tv = ds[time_col];
            tv.attrs["units"] = *time_units;
            if (calendar && !calendar->empty()) tv.attrs["calendar"] = *calendar;
        } else {
            log::warning("Time column '{}' not found in dataset. Cannot assign time units.", time_col);
        }
    }

    Value metadata = Value::object();
    metadata["units"] = Value::object();
    metadata["units"][time_col] = time_units ? Value(*time_units) : Value();
    metadata["coords"] = coords;
    metadata["variables"] = Value::object();
    const Value& variables = object_entry(mapping, "variables", empty_object, "variable mapping");
    for (const auto& [var_name, entry] : variables.items()) {
        if (!entry.is_array() || entry.size() != 2) {
            throw ValueError(fmt::format("variable mapping entry '{}' is not a (name, unit) pair: {}", var_name,
                                         entry.dump()));
        }
        if (!entry[0].is_string()) {
            throw TypeError(fmt::format("variable mapping entry '{}' names no variable: {}", var_name, entry.dump()));
        }
        metadata["variables"][entry[0].get<std::string>()] = Value{{"name", var_name}, {"unit", entry[1]}};
    }
    ds.attrs["metadata"] = std::move(metadata);
    ds.encoding["source"] = f;  // the file the later steps' messages name
    return ds;
}

// ---------------------------------------------------------------------------
// NetCDF files

// Decodes the variable `time` beside its stored numbers. False when the
// file is to be dropped (the reason is logged).
bool decode_time_beside(Dataset& ds, const std::string& f, const WorkerContext& ctx, DropReason& why) {
    const std::string name = base_name(f);
    try {
        const Variable& time_var = ds["time"];
        const std::optional<std::string> time_units = get_opt_string(time_var.attrs, "units");
        const std::string time_cal = data::cftime::calendar_of(time_var.attrs);
        if (time_units && !time_units->empty() && time_units->find("since") != std::string::npos) {
            // A missing time (NaN, or the variable's fill value, which the
            // reading turned into NaN) is a missing time stamp, as is a date
            // of the file's calendar that the standard one does not have
            // (30 February of 360_day): the other steps of the file are
            // decoded and kept, and the file's warning counts them.
            data::cftime::AxisTimes axis;
            if (time_var.dtype() == VarType::int64) {
                axis = data::cftime::decode_axis(time_var.values<std::int64_t>(), *time_units, time_cal);
            } else {
                axis = data::cftime::decode_axis(time_var.to_doubles(), *time_units, time_cal,
                                                 time_var.dtype() == VarType::float32 ? data::cftime::Stored::float32
                                                                                      : data::cftime::Stored::float64);
            }
            warn_time_axis("Observation file " + f, time_axis_report(axis.missing, axis.too_coarse, axis.indistinct,
                                                                     axis.unplaced, axis.first_unplaced));
            if (const std::optional<std::string> cause = no_time_placed(axis)) {
                log::error("Time decoding failed for {}: {}.", name, *cause);
                why.set(kDroppedTimeNotDecoded, *cause);
                return false;
            }
            // Fractions of a second go.
            std::vector<std::optional<Timestamp>> decoded = std::move(axis.times);
            for (auto& t : decoded) {
                if (t) *t = std::chrono::floor<std::chrono::seconds>(*t);
            }
            std::optional<Timestamp> first, last, lo, hi;
            std::size_t present = 0;
            for (const auto& t : decoded) {
                if (!t) continue;
                ++present;
                if (!first) first = t;
                last = t;
                if (!lo || *t < *lo) lo = t;
                if (!hi || *t > *hi) hi = t;
            }
            if (present > 1 && *lo == *hi) {
                log::error("Time decoding failed for {}: all times are identical ({}).", name, format_timestamp(*first));
                why.set(kDroppedTimeNotDecoded, fmt::format("all times are identical ({})", format_timestamp(*first)));
                return false;
            }
            // Nanoseconds since 1970, one number per step (null: a missing
            // time stamp): no text per step.
            Value steps = Value::array();
            steps.get_ref<Value::array_t&>().reserve(decoded.size());
            for (const auto& t : decoded) steps.push_back(t ? Value(t->time_since_epoch().count()) : Value());
            ds.attrs["_decoded_time_values"] = std::move(steps);
            ds.attrs["_time_decoded"] = true;
            if (ctx.debug && first) {
                log::debug("Decoded time for {}: {} to {}", name, format_timestamp(*first), format_timestamp(*last));
            }
        } else {
            // Numbers of time without a unit and a reference date are no
            // times: no station's series can be read from the file.
            const std::string cause =
                !time_units || time_units->empty()
                    ? std::string("the time has no units (such as 'hours since 2024-01-01 00:00:00')")
                    : fmt::format("the time units {} give no reference date (such as '{} since 2024-01-01 "
                                  "00:00:00')",
                                  bounded_repr(*time_units), *time_units);
            log::error("Time decoding failed for {}: {}.", name, cause);
            why.set(kDroppedTimeNotDecoded, cause);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to decode time for {}: {}", name, e.what());
        if (ctx.debug) std::fprintf(stderr, "%s\n", trace_text(e).c_str());
        why.set(kDroppedTimeNotDecoded, e.what());
        return false;
    }
}

// True when at least one (latitude, longitude) pair of the dataset, a file
// of the network `obs_type`, lies in the box, and for a grid; throws for a
// box of other than four values and for a file none of whose stations can
// be placed (station_places_of). `why` says whether the file holds no
// station at all or none inside.
bool any_station_inside(const Dataset& ds, const RegionBounds& bounds, const std::string& obs_type, DropReason& why) {
    const detail::RegionBox box(bounds);
    const std::optional<data::StationCoordinates> names = detail::station_places_of(ds, obs_type);
    if (box.is_global() || !names) return true;
    // The stations' places by the one rule of a file's stations (which
    // station_places_of has found readable).
    const Value mapping = style::get_var_crosswalk({.data_type = obs_type});
    const Value coords = mapping.is_object() ? get(mapping, "coords") : Value();
    const std::string time = coords.is_object() ? get_string(coords, "time", "time") : "time";
    const utils::StationPlaces at =
        utils::station_places_along(ds, *names, utils::station_axis(ds, *names, time));
    const std::size_t n = at.lat.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (box.contains(at.lat[i], at.lon[i])) return true;
    }
    why.set(n == 0 ? kDroppedNoStation : kDroppedNoStationInRegion);
    return false;
}

std::optional<Dataset> read_netcdf_dataset(const std::string& f, const WorkerContext& ctx, DropReason& why) {
    const std::string name = base_name(f);
    NetcdfNarrowing fields;
    fields.fields = ctx.fields;
    Dataset ds = ctx.fields.empty() ? open_netcdf(f, /*decode_times=*/false) : open_netcdf(f, false, fields);
    // An infinity in its values is a missing value (the loaders' rule).
    if (const auto parts = loading::infinities_as_missing(ds); !parts.empty()) {
        why.warnings.push_back(loading::not_finite_text("Observation", f, parts));
    }
    if (ds.contains("time") && !decode_time_beside(ds, f, ctx, why)) return std::nullopt;
    if (ctx.region_bounds && !any_station_inside(ds, *ctx.region_bounds, ctx.obs_type, why)) {
        if (ctx.debug) log::debug("Skipping {}: no stations in selected region.", name);
        return std::nullopt;
    }
    // The variable read must lie where the station series read it (the one
    // rule of observation layouts): a file whose stations' values cannot be
    // told apart fails here, named, not at every station it holds.
    if (!ctx.variable.empty() && ds.contains(ctx.variable)) {
        const Value mapping = style::get_var_crosswalk({.data_type = ctx.obs_type});
        const Value coords = mapping.is_object() ? get(mapping, "coords") : Value();
        const std::string time = coords.is_object() ? get_string(coords, "time", "time") : "time";
        if (!ds.contains(time)) {
            throw ValueError(fmt::format("it holds {} but no time {} (the network's time coordinate)",
                                         bounded_repr(ctx.variable), bounded_repr(time)));
        }
        utils::station_time_dims(ds, ctx.variable, time, utils::network_station_coordinates(ds, ctx.obs_type));
        // Texts (a character array, strings) give no station a value.
        if (!ds[ctx.variable].is_numeric()) {
            throw ValueError(fmt::format("its variable {} holds texts, not numbers", bounded_repr(ctx.variable)));
        }
    }
    if (std::string repeated = loading::repeated_stations_text("Observation file " + f, ds); !repeated.empty()) {
        why.warnings.push_back(std::move(repeated));
    }
    return ds;
}

}  // namespace

// ---------------------------------------------------------------------------
// One file

bool reads_file_format(const std::string& path) {
    const std::string ext = py_lower(fs::path(path).extension().string());
    return ext == ".csv" || ext == ".nc" || ext == ".netcdf";
}

namespace {

LoadResult load_one(const FileDateTuple& file_date_f_tuple, const WorkerContext& context, DropReason& why) {
    const auto& [file_date, f] = file_date_f_tuple;
    const std::string ext = py_lower(fs::path(f).extension().string());
    try {
        const double start_load = now_seconds();
        if (!context.listed) log::info("Observation file available: {}", f);
        std::optional<Dataset> ds;
        if (!reads_file_format(f)) {
            if (context.debug) log::warning("Unsupported file format: {}", f);
            why.set(kDroppedFormat);
            return std::nullopt;
        }
        if (ext == ".csv") {
            ds = read_csv_dataset(f, context, why);
        } else {
            ds = read_netcdf_dataset(f, context, why);
        }
        if (!ds) return std::nullopt;
        // A file whose time holds no step (as a writer that died after
        // creating it leaves it) gives no value; nor does one none of whose
        // stations can be placed, whatever the region (a region's test
        // finds that out first).
        if (ds->contains("time") && ds->operator[]("time").size() == 0) {
            why.set(kDroppedNoTimeStep);
            return std::nullopt;
        }
        detail::station_places_of(*ds, context.obs_type);

        const double duration = now_seconds() - start_load;
        const std::string name = base_name(f);
        if (context.debug) log::debug("Loaded {} in {:.2f} seconds", name, duration);
        if (duration > kSlowLoadSeconds) log::warning("Loading {} took {:.1f} seconds!", name, duration);
        return std::pair<Timestamp, Dataset>(file_date.value_or(context.start_date), std::move(*ds));
    } catch (const std::bad_alloc&) {
        // What the file took is given back by now. Should the line still
        // find no memory, the file is dropped without it, not the loading.
        try {
            log::warning("Failed to load {}: out of memory", f);
            why.set(kDroppedFailed, "out of memory");
        } catch (const std::exception&) {
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        try {
            log::warning("Failed to load {}: {}", f, e.what());
            why.set(kDroppedFailed, e.what());
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
}

}  // namespace

LoadResult load_single_dataset(const FileDateTuple& file_date_f_tuple, const WorkerContext& context) {
    DropReason why;
    LoadResult result = load_one(file_date_f_tuple, context, why);
    if (result) {
        for (const auto& w : why.warnings) log::warning("{}", w);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The entry

namespace {

using detail::find_folder_ignoring_case;
using detail::is_folder;

// The version folder of a regular network, or none.
std::optional<fs::path> find_version_folder(const NetworkFolderArgs& args) {
    const std::string type_lower = py_lower(args.obs_type);
    const std::string version_lower = py_lower(args.obs_version);
    const fs::path base(args.obs_base_dir);

    std::string subdirectory, network_name;
    const auto underscore = type_lower.find('_');
    if (underscore != std::string::npos) {
        subdirectory = type_lower.substr(0, underscore);
        network_name = type_lower.substr(underscore + 1);
    }
    // Type and version become folder names: each must stay one component.
    if (!is_single_component(type_lower) || !is_single_component(version_lower) ||
        (underscore != std::string::npos &&
         (!is_single_component(subdirectory) || !is_single_component(network_name)))) {
        return std::nullopt;
    }

    fs::path dir;
    if (underscore != std::string::npos) {
        dir = base / subdirectory / network_name / version_lower;
        if (args.debug) {
            log::debug("Observation type '{}': subdirectory '{}', network '{}'", args.obs_type, subdirectory,
                       network_name);
            log::debug("Observation folder: {}", dir.string());
        }
    } else {
        dir = base / type_lower / version_lower;
    }

    if (!is_folder(dir) && is_folder(base)) {
        std::optional<fs::path> type_dir;
        if (underscore != std::string::npos) {
            const fs::path subdir_path = base / subdirectory;
            if (is_folder(subdir_path)) type_dir = find_folder_ignoring_case(subdir_path, network_name);
        } else {
            type_dir = find_folder_ignoring_case(base, type_lower);
        }
        if (type_dir) {
            if (auto version_dir = find_folder_ignoring_case(*type_dir, version_lower)) {
                dir = *version_dir;
                if (args.debug) log::debug("Found case-insensitive match: {}", dir.string());
            }
        }
    }
    if (!is_folder(dir)) return std::nullopt;
    return dir;
}

bool hidden(const fs::path& p) { return p.filename().string().starts_with('.'); }

// The folders of `dir` (hidden ones aside), sorted, as a list for a
// message; "nothing" when there are none.
std::string folders_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!hidden(it->path()) && is_folder(it->path())) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) return "nothing";
    return fmt::format("{}", fmt::join(names, ", "));
}

// Why find_version_folder found no folder: the type's folder is not there
// (with the folders that are), or the version's folder is not in it (with
// the versions that are).
std::string no_version_folder(const NetworkFolderArgs& args) {
    const std::string type_lower = py_lower(args.obs_type);
    const fs::path base(args.obs_base_dir);
    const auto underscore = type_lower.find('_');
    const bool names_ok = is_single_component(type_lower) &&
                          (underscore == std::string::npos ||
                           (is_single_component(type_lower.substr(0, underscore)) &&
                            is_single_component(type_lower.substr(underscore + 1))));
    // The folder the type's folder lies in, and that folder's name.
    fs::path parent = base;
    std::string name = type_lower;
    if (names_ok && underscore != std::string::npos && is_folder(base / type_lower.substr(0, underscore))) {
        parent = base / type_lower.substr(0, underscore);
        name = type_lower.substr(underscore + 1);
    }
    std::optional<fs::path> type_dir;
    if (names_ok && (underscore == std::string::npos || parent != base)) {
        type_dir = is_folder(parent / name) ? std::optional<fs::path>(parent / name)
                                            : find_folder_ignoring_case(parent, name);
    }
    if (!type_dir) {
        return fmt::format("Observation dataset type '{}' not found in {} ({}).", args.obs_type, parent.string(),
                           is_folder(parent) ? "folders there: " + folders_in(parent) : std::string("no such folder"));
    }
    return fmt::format("Observation dataset version '{}' of type '{}' not found in {} (versions there: {}; "
                       "obs_dataset_version names one).",
                       args.obs_version, args.obs_type, type_dir->string(), folders_in(*type_dir));
}

}  // namespace

std::vector<std::string> list_candidate_files(const std::string& folder) {
    const fs::path dir(folder);
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (hidden(it->path()) || !is_folder(it->path())) continue;
        std::error_code ec2;
        for (fs::directory_iterator jt(it->path(), ec2), end2; !ec2 && jt != end2; jt.increment(ec2)) {
            const std::string name = jt->path().filename().string();
            if (!hidden(jt->path()) && name.find('.') != std::string::npos) files.push_back(jt->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<std::string> network_folder(const NetworkFolderArgs& args) {
    const auto dir = find_version_folder(args);
    if (!dir) return std::nullopt;
    return dir->string();
}

std::string no_network_folder(const NetworkFolderArgs& args) { return no_version_folder(args); }

std::vector<std::string> network_files(const std::string& folder) {
    std::vector<std::string> files = list_candidate_files(folder);
    std::erase_if(files, [](const std::string& f) { return !reads_file_format(f); });
    return files;
}

PeriodFiles files_for_period(const std::vector<std::string>& files, std::optional<Timestamp> start_date,
                             std::optional<Timestamp> end_date, bool debug) {
    PeriodFiles out;
    const bool period = start_date && end_date;
    for (const auto& f : files) {
        try {
            const std::string name = base_name(f);
            const auto span = utils::file_name_span(name);
            if (!span) {
                if (debug) log::warning("Could not extract date from {}, including all by default.", f);
                out.files.emplace_back(std::nullopt, f);
                continue;
            }
            if (!period || utils::file_name_span_overlaps(*span, *start_date, *end_date)) {
                out.files.emplace_back(span->first, f);
            } else if (debug) {
                log::debug("Skipping {}: file range {} to {} outside requested range {} to {}", name,
                           format_timestamp(span->first, "%Y-%m-%d"), format_timestamp(span->last, "%Y-%m-%d"),
                           format_timestamp(*start_date, "%Y-%m-%d"), format_timestamp(*end_date, "%Y-%m-%d"));
            }
        } catch (const std::exception& e) {
            if (debug) log::warning("Skipping file {}: {}", f, e.what());
        }
    }
    // By the date the name gives (an undated name at the period's start,
    // or first of all without a period), then by path.
    const Timestamp undated = period ? *start_date : Timestamp::min();
    const auto key_of = [&](std::size_t i) {
        return std::pair<Timestamp, const std::string&>(out.files[i].first.value_or(undated), out.files[i].second);
    };
    out.read_order.resize(out.files.size());
    for (std::size_t i = 0; i < out.read_order.size(); ++i) out.read_order[i] = i;
    std::stable_sort(out.read_order.begin(), out.read_order.end(),
                     [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
    return out;
}

namespace {

// The time steps of a dataset as timestamps: decoded ones when the loader
// kept them, else time values as stored (numbers through their units).
std::vector<Timestamp> time_steps(const Dataset& ds) {
    std::vector<Timestamp> out;
    if (const auto it = ds.attrs.find("_decoded_time_values"); it != ds.attrs.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_null()) continue;  // a missing time stamp
            if (v.is_number_integer()) {
                out.emplace_back(Duration(v.get<std::int64_t>()));
                continue;
            }
            const auto t = v.is_string() ? parse_timestamp(v.get_ref<const std::string&>()) : std::nullopt;
            if (!t) throw ValueError(fmt::format("{} is not a time", v.dump()));
            out.push_back(*t);
        }
        return out;
    }
    const Variable& tv = ds["time"];
    if (tv.dtype() == VarType::time) {
        for (const auto& t : tv.values<OptTime>()) {
            if (t) out.push_back(*t);
        }
        return out;
    }
    // Steps without a time (NaN, a date the standard calendar does not
    // have) are left out, as the loader leaves them out.
    const std::vector<double> raw = tv.to_doubles();
    for (const auto& t : utils::decode_obs_time(raw, get_string(tv.attrs, "units"),
                                                tv.dtype() == VarType::float32 ? data::cftime::Stored::float32
                                                                               : data::cftime::Stored::float64,
                                                data::cftime::calendar_of(tv.attrs))) {
        if (t) out.push_back(*t);
    }
    return out;
}

void report_first_dataset(const Dataset& ds, const std::string& path) {
    utils::summarize_observation_dataset(ds, path, /*debug=*/true);
    if (!ds.contains("time")) return;
    try {
        const std::vector<Timestamp> t = time_steps(ds);
        if (t.size() < 2) return;
        double sum = 0.0;
        for (std::size_t i = 1; i < t.size(); ++i) {
            sum += std::chrono::duration<double>(t[i] - t[i - 1]).count();
        }
        const double mean_dt_seconds = sum / static_cast<double>(t.size() - 1);
        if (mean_dt_seconds < 7200) {
            log::debug("Inferred time resolution: Hourly or sub-hourly");
        } else if (mean_dt_seconds < 172800) {
            log::debug("Inferred time resolution: Daily");
        } else {
            log::debug("Inferred time resolution: Monthly or coarser");
        }
    } catch (const std::exception& e) {
        log::debug("Could not infer time resolution: {}", e.what());
    }
}

}  // namespace

std::vector<Timestamp> time_steps_of(const Dataset& ds) {
    if (!ds.contains("time")) return {};
    return time_steps(ds);
}

namespace {

// The datasets of one call handed to `consumer`, one at a time, in key
// order (see load_observations).
void hand_over_observations(const load_observations_args& args, const OnDataset& consumer) {
    constexpr std::string_view kFrame = "load_observations";
    log::frame_start(args.debug, kFrame);

    const std::string type_lower = py_lower(args.obs_type);
    if (type_lower.starts_with("ghost-") || type_lower.starts_with("ghost_")) {
        std::string network = type_lower;
        for (const std::string_view prefix : {"ghost-", "ghost_"}) {
            for (auto p = network.find(prefix); p != std::string::npos; p = network.find(prefix)) {
                network.erase(p, prefix.size());
            }
        }
        const std::string ghost_base = (fs::path(args.obs_base_dir) / "ghost").string();
        if (args.debug) {
            log::debug("Detected GHOST observation type: network={}, frequency={}", network, args.time_average);
            log::debug("GHOST base folder: {}", ghost_base);
        }
        // A few datasets (one per month and variable), each handed over
        // in key order once all are read.
        ObsDatasets ghost = load_ghost_observations({.obs_base_dir = ghost_base,
                                                     .start_date = args.start_date,
                                                     .end_date = args.end_date,
                                                     .network = network,
                                                     .obs_version = args.obs_version,
                                                     .variables = args.variables,
                                                     .frequency = args.time_average,
                                                     .region_bounds = args.region_bounds,
                                                     .debug = args.debug,
                                                     .variable_contexts = args.variable_contexts,
                                                     .dropped = args.dropped});
        std::vector<std::size_t> by_key(ghost.size());
        for (std::size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
        std::stable_sort(by_key.begin(), by_key.end(),
                         [&](std::size_t a, std::size_t b) { return ghost.nth(a)->first < ghost.nth(b)->first; });
        for (const std::size_t i : by_key) {
            auto it = ghost.nth(i);
            consumer(it->first, std::move(it.value()));
            it.value() = Dataset{};
        }
        return;
    }

    const NetworkFolderArgs folder_args{.obs_base_dir = args.obs_base_dir, .obs_type = args.obs_type,
                                        .obs_version = args.obs_version, .debug = args.debug};
    const std::optional<fs::path> obs_type_dir = find_version_folder(folder_args);
    if (!obs_type_dir) {
        log::error("{}", no_version_folder(folder_args));
        return;
    }

    const std::vector<std::string> files = list_candidate_files(*obs_type_dir);
    if (args.debug) {
        log::debug("Found {} files matching {}", files.size(), (*obs_type_dir / "*" / "*.*").string());
    }
    const PeriodFiles period_files = files_for_period(files, args.start_date, args.end_date, args.debug);
    const std::vector<FileDateTuple>& files_in_date_range = period_files.files;
    if (args.debug) log::debug("Selected {} files in the requested date range", files_in_date_range.size());

    // Listed here, in the files' order, rather than by the reading threads
    // in the order they happen to start.
    for (const auto& [file_date, f] : files_in_date_range) log::info("Observation file available: {}", f);
    pool::check_max_workers(args.max_workers);

    // The files in key order: by the date the name gives (the period's
    // start for an undated name), then by path. They are read in that
    // order and handed over in it.
    const std::size_t n = files_in_date_range.size();
    const auto key_of = [&](std::size_t i) {
        return ObsFileKey(files_in_date_range[i].first.value_or(args.start_date), files_in_date_range[i].second);
    };
    const std::vector<std::size_t>& order = period_files.read_order;

    // Why each file that gave no dataset was dropped, by its position in
    // path order: the one thing kept of a file once it is handed over.
    std::map<std::size_t, std::pair<std::string, std::string>> reasons;
    const WorkerContext context{.debug = args.debug,
                                .start_date = args.start_date,
                                .end_date = args.end_date,
                                .obs_type = args.obs_type,
                                .region_bounds = args.region_bounds,
                                .listed = true,
                                .fields = args.fields,
                                .variable = args.variable};
    {
        ProgressBar bar({.total = static_cast<std::int64_t>(n),
                         .desc = "Loading observation datasets",
                         .unit = "file",
                         .ncols = 80,
                         .colour = "green",
                         .smoothing = 0.2,
                         .disable = args.quiet,
                         .file = stdout});
        // One file read, not yet handed over: its dataset (longitudes in
        // 0..360), why it gave none, the warnings it draws and its log
        // records, held where it is read and written when it is handed
        // over, whatever the threads.
        struct Outcome {
            LoadResult result;
            DropReason why;
            std::optional<std::string> longitudes_failed;
            std::vector<log::HeldRecord> held;
        };
        std::size_t handed = 0;  // files handed over (or dropped), in key order
        bool reported = false;
        pool::ordered_blocks<Outcome>(
            n, static_cast<std::size_t>(args.max_workers),
            [&](std::size_t, std::size_t k, Outcome& out) {
                const log::HoldOnThisThread hold(out.held);
                out.result = load_one(files_in_date_range[order[k]], context, out.why);
                if (!out.result) return;
                // A dataset whose longitudes cannot be normalised (no
                // numbers in them) costs only its own file. The longitude
                // shifted is the one the network's readers read.
                try {
                    std::string lon = utils::network_station_coordinates(out.result->second, context.obs_type).lon;
                    out.result->second = utils::normalize_longitude_to_0_360(
                        std::move(out.result->second),
                        lon.empty() ? std::nullopt : std::optional<std::string>(std::move(lon)), args.debug);
                } catch (const Error& e) {
                    out.longitudes_failed = e.what();
                    out.result.reset();
                }
            },
            [&](Outcome& out) {
                const std::size_t i = order[handed++];
                bar.update();
                log::release(out.held);
                out.held = {};
                if (!out.result && !out.longitudes_failed) {
                    if (!out.why.cause.empty()) reasons[i] = {std::move(out.why.cause), std::move(out.why.detail)};
                    return;
                }
                // The first dataset handed over, described once under debug.
                if (args.debug && !reported && out.result) {
                    report_first_dataset(out.result->second, files_in_date_range[i].second);
                    reported = true;
                }
                for (const auto& w : out.why.warnings) log::warning("{}", w);
                if (out.longitudes_failed) {
                    log::warning("Failed to load {}: {}", files_in_date_range[i].second, *out.longitudes_failed);
                    reasons[i] = {kDroppedFailed, std::move(*out.longitudes_failed)};
                    return;
                }
                consumer(ObsKey(key_of(i)), std::move(out.result->second));
            });
    }
    if (args.dropped) {
        DroppedFiles& d = *args.dropped;
        d = DroppedFiles{};
        d.read = n;
        for (auto& [i, why] : reasons) d.add(files_in_date_range[i].second, why.first, why.second);
    }
    log::frame_end(args.debug, kFrame);
}

}  // namespace

ObsDatasets load_observations(const load_observations_args& args) {
    ObsDatasets obs_datasets;
    if (args.on_dataset) {
        hand_over_observations(args, args.on_dataset);
    } else {
        hand_over_observations(args,
                               [&](const ObsKey& key, Dataset&& ds) { obs_datasets.emplace(key, std::move(ds)); });
    }
    return obs_datasets;
}

namespace testing {
void set_clock(Clock clock) { clock_slot().store(clock, std::memory_order_release); }
}  // namespace testing

}  // namespace zem::obs_reader

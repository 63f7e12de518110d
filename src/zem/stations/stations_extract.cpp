// Station series extraction: one series and one mean per station from
// observation datasets or model grids, each station's pieces from several
// datasets joined in time order (or placed on a uniform time grid) by
// merge_series (series_merge.hpp), the extraction's report, and the entry
// point that reads the station list first. The series of one dataset at one station come from
// stations_obs_series.cpp (observations) and stations_grid_point.cpp
// (model grids).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/period.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/data/stats.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

using detail::dataset_source;
using detail::extract_guarded;
using detail::add_station;
using detail::parse_date;
using detail::request_period;
using detail::GridLeftOut;
using detail::GridLeftOutOfStations;

namespace detail {

// Narrows to 32 bits and then returns the double nearest the shortest decimal text of that float,
// not the float's own binary value. 0.1 therefore comes back as 0.1, where a plain cast back would
// give 0.10000000149011612. NaN skips the trip through text.
double to_float32(double v) {
    if (std::isnan(v)) return v;
    float f = static_cast<float>(v);
    char buf[32];
    // Without a precision argument to_chars writes the fewest digits that still identify the
    // float, which fits well inside 32 characters. No terminator is written, so the parse below
    // must stop at res.ptr.
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    double out = 0.0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

}  // namespace detail

// Combines reports about the same stations, so the counts are joined by maximum and not by sum:
// two reports of 10 stations with 4 and 7 holding values give 10 and 7, not 20 and 11. The first
// non-empty cause wins, so the order in which reports are added decides which one is kept.
void SeriesReport::add(const SeriesReport& other) {
    extracted = extracted || other.extracted;
    stations = std::max(stations, other.stations);
    with_values = std::max(with_values, other.with_values);
    failed = std::max(failed, other.failed);
    if (first_cause.empty()) first_cause = other.first_cause;
    // The ids are a union in order of first appearance, unlike the counts above. The list can
    // therefore grow longer than the station count of any one report.
    for (const auto& id : other.outside) {
        if (std::find(outside.begin(), outside.end(), id) == outside.end()) outside.push_back(id);
    }
    // Goes through add_refused so that a file refused for the same cause in both reports is listed
    // once.
    for (const auto& [cause, files] : other.refused) {
        for (const auto& f : files) add_refused(cause, f);
    }
}

// Groups files by the exact text of the cause. Causes and files keep the order in which they
// arrive, and say_refused relies on that to name the first file. A file already listed under its
// cause is not added again, though it may stand under several causes.
void SeriesReport::add_refused(const std::string& cause, const std::string& file) {
    auto it = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == cause; });
    if (it == refused.end()) {
        refused.emplace_back(cause, std::vector<std::string>{file});
    } else if (std::find(it->second.begin(), it->second.end(), file) == it->second.end()) {
        it->second.push_back(file);
    }
}

// Gives one error line per cause instead of one per file: three files refused for one cause read
// as the first name followed by "and 2 more file(s)".
void say_refused(const SeriesReport& report, const std::string& variable, const std::optional<std::string>& exp) {
    for (const auto& [cause, files] : report.refused) {
        std::string from = files.empty() ? std::string("the datasets") : files.front();
        if (files.size() > 1) from += fmt::format(" and {} more file(s)", files.size() - 1);
        log::error("No station series of {} can be read from {}{}: {}", variable, from,
                   exp ? " of experiment " + *exp : std::string(), cause);
    }
}

// The count may be larger than the list when the caller holds just some of the names. With 3 ids,
// at most 5 shown and a count of 10, the three are named and "and 7 more" follows. A count below
// the list's length is raised to that length, so the subtraction below cannot wrap.
std::string first_named(const std::vector<std::string>& ids, std::size_t most, std::size_t count) {
    // The first few by name: a network may hold hundreds outside a regional grid.
    const std::size_t shown = std::min(ids.size(), most);
    const std::size_t all = std::max(count, ids.size());
    std::string text = join(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown)), ", ");
    if (all > shown) text += fmt::format(" and {} more", all - shown);
    return text;
}

void warn_outside_grid(const SeriesReport& report, const std::optional<std::string>& exp) {
    if (report.outside.empty()) return;
    const std::size_t n = report.outside.size();
    // After SeriesReport::add the ids are a union while the station count is a maximum, so the ids
    // can outnumber it. Taking the larger of the two avoids a message such as "12 of 10
    // station(s)".
    log::warning("{} of {} station(s) lie outside the model grid{} and get no model series: {}", n,
                 std::max(report.stations, n), exp ? " of experiment " + *exp : std::string(),
                 first_named(report.outside));
}

// Works on both lists of a StationPair: a series entry holds a vector of doubles, a mean entry a
// single Value. An entry without the variable, or with NaN throughout, counts as no value. The
// search stops at the first number found.
bool any_station_value(const StationList& series, const std::string& variable) {
    for (const auto& entry : series) {
        const ValueEntry* values = entry.find(variable);
        if (!values) continue;
        if (const auto* list = std::get_if<std::vector<double>>(values)) {
            if (std::any_of(list->begin(), list->end(), [](double v) { return !std::isnan(v); })) return true;
        } else if (const auto* one = std::get_if<Value>(values)) {
            if (one->is_number() && !std::isnan(one->get<double>())) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Station series and means

namespace {

// Per dataset of one call of the model extraction: its variable name, its
// field's coordinates and why no station can be read from it.
struct DatasetState {
    // Null where the dataset list holds a null pointer. The entry is kept, so that positions here
    // match those of the dataset list, and the station loop passes over it.
    const Dataset* ds = nullptr;
    std::string path;
    // Left unset when the dataset does not hold the wanted variable. Such a dataset is skipped
    // without counting as a failure, and finish_extraction is told whether any dataset had it.
    std::optional<std::string> actual_varname;
    data::FieldCoordinates coords;  // of the field, recognised once per dataset
    // Why no station's series can be read from the field
    // (detail::field_refusal), found once per dataset.
    std::optional<std::string> refused;
};

}  // namespace

namespace detail {

// Used by the extraction and by SeriesJoin::take, so both place the mean of a station without
// times at the same moment for the same two dates.
std::pair<Timestamp, Timestamp> request_period(const std::string& start_date, const std::string& end_date) {
    const RequestedPeriod period = requested_period(parse_date(start_date), parse_date(end_date));
    return {period.first, period.last};
}

// Appends one entry to each list, so a station stands at the same position in the series and in
// the means. Both entries start as a copy of the record and have its id replaced by the text the
// caller settled on. The mean and the time range are worked out first, because the times and
// values are moved into the series entry afterwards.
void add_station(StationList& station_timeseries, StationList& station_means, const StationRecord& rec,
                 const std::string& sid_str, const std::string& variable, Times final_times,
                 std::vector<double> final_values, const std::pair<Timestamp, Timestamp>& period) {
    const double var_mean = data::stats::nanmean(final_values);
    // The range is found by scanning every time, so it does not depend on the series being sorted.
    // Missing times are passed over.
    std::optional<Timestamp> lo, hi;
    for (const auto& t : final_times) {
        if (!t) continue;
        if (!lo || *t < *lo) lo = *t;
        if (!hi || *t > *hi) hi = *t;
    }
    const auto& [start_dt, end_dt] = period;
    // The mean is dated at the middle of its time range, not at the average of the times: values
    // at 00, 06 and 18 hours give 09, not 08. Halving the difference also avoids adding two points
    // in time. Without a valid time the middle of the requested period is used.
    Timestamp mean_time = lo ? *lo + (*hi - *lo) / 2 : start_dt + (end_dt - start_dt) / 2;

    StationEntry ts_entry(rec);
    ts_entry.station.site_id = sid_str;
    ts_entry.time = std::move(final_times);
    ts_entry.values.emplace_back(variable, std::move(final_values));
    station_timeseries.push_back(std::move(ts_entry));

    StationEntry mean_entry(rec);
    mean_entry.station.site_id = sid_str;
    mean_entry.time = std::optional<Timestamp>(mean_time);
    mean_entry.values.emplace_back(variable, Value(var_mean));
    station_means.push_back(std::move(mean_entry));
}

// Closes an extraction. It supplies a cause if no station got a value and none was recorded, then
// either hands the report to the caller or logs it here. The warning about values left out of the
// uniform grid is given in both cases, since the report does not carry it.
void finish_extraction(SeriesReport&& report, bool any_holds, std::size_t values_read,
                       const std::string& dataset_var, const std::string& variable, SeriesReport* out,
                       const GridLeftOutOfStations& off_grid, const std::string& time_freq) {
    if (report.stations > 0 && report.with_values == 0 && report.first_cause.empty()) {
        // The order of these tests matters: when no dataset holds the variable nothing was read
        // either, so that case has to be told apart first. A count of values read above zero means
        // the stations were found but all they gave was missing.
        if (!any_holds) {
            report.first_cause = fmt::format("no dataset holds '{}'", dataset_var);
        } else if (values_read > 0) {
            report.first_cause = fmt::format("every value of '{}' read at the {} station(s) is missing", dataset_var,
                                             report.stations);
        } else {
            report.first_cause = fmt::format("no station of {} lies in the datasets", report.stations);
        }
    }
    // A caller that passes a report takes over saying what is in it, so neither the outside
    // stations nor the refused datasets are logged here. Otherwise they would be said twice.
    if (out) {
        *out = std::move(report);
    } else {
        warn_outside_grid(report);
        say_refused(report, variable);
    }
    if (off_grid.count > 0) {
        // Some stations may be counted without being named. The trailing "; ..." appears when more
        // stations are affected than the list of names holds.
        log::warning("{} values of {} station(s) share their point of the uniform time grid (step {}) with a value "
                     "of their station nearer the time the series' step puts there, or of an earlier file at the same "
                     "time, and were left out ({}{}).",
                     off_grid.count, off_grid.stations, time_freq, join(off_grid.named, "; "),
                     off_grid.stations > off_grid.named.size() ? "; ..." : "");
    }
}

// Asks the crosswalk twice: with the variable, for the name it has in the datasets, and without
// it, for the map that holds the coordinate names. Any exception on the way is logged and turned
// into an empty result, so callers test the optional and need not report the error again. The
// function may also change the caller's configuration, see the interpolation method below.
std::optional<ExtractionNames> extraction_names(const std::string& variable, const std::string& data_type,
                                                Value* config) {
    // A null pointer, a value that is not an object and an empty object all count as no
    // configuration. The accesses further down are guarded by this flag.
    const bool config_given = config && config->is_object() && !config->empty();
    ExtractionNames names;
    try {
        std::optional<std::string> model;
        std::string var_spec = variable;
        if (config_given) {
            if (has_key(*config, "model") && !(*config)["model"].is_null()) model = py_str((*config)["model"]);
            // The configuration may name another variable to look up. The variable passed in then
            // serves for the messages here, and the lookup uses the configured one.
            if (has_key(*config, "var_spec")) var_spec = py_str((*config)["var_spec"]);
        }
        Value mapping = style::get_var_crosswalk({.data_type = data_type, .variable = var_spec, .model_name = model});
        if (!mapping.is_object()) throw TypeError("the variable mapping is not a map");
        if (!has_key(mapping, "variable")) throw KeyError("'variable'");
        if (!has_key(mapping, "mapped_name")) throw KeyError("'mapped_name'");
        names.dataset_var = py_str(mapping["variable"]);
        Value coord_map = style::get_var_crosswalk({.data_type = data_type, .model_name = model});
        // A mapping without coordinates, or with null there, is accepted and the field names keep
        // the defaults of ExtractionNames. Anything else that is not a map is an error.
        Value coords = coord_map.is_object() ? get(coord_map, "coords", Value::object()) : Value::object();
        if (coords.is_null()) coords = Value::object();
        if (!coords.is_object()) throw TypeError("'coords' of the variable mapping is not a map");
        if (has_key(coords, "time")) names.time_field = py_str(coords["time"]);
        if (has_key(coords, "lat")) names.lat_field = py_str(coords["lat"]);
        if (has_key(coords, "lon")) names.lon_field = py_str(coords["lon"]);
    } catch (const std::exception& e) {
        log::error("Could not map variable '{}' for data_type '{}': {}", variable, data_type, e.what());
        return std::nullopt;
    }
    if (config_given && has_key(*config, "spatial_interp_method")) {
        const Value& method = (*config)["spatial_interp_method"];
        // The warning block is given while spatial_flag() is not set, and setting it keeps later
        // calls from repeating it. The method is replaced in the caller's own configuration, which
        // extract_station_values also hands to extract_gridded_timeseries.
        if (!(method.is_string() && method.get<std::string>() == "nearest") && !spatial_flag()) {
            const std::string rule(80, '=');
            log::warning("{}", rule);
            log::warning("SPATIAL INTERPOLATION (NON-DEFAULT) IS CURRENTLY UNDER DEVELOPMENT");
            log::warning("Requested method: '{}'", py_str(method));
            log::warning("Falling back to default behavior: 'nearest' (index-based selection)");
            log::warning("{}", rule);
            spatial_flag() = true;
            (*config)["spatial_interp_method"] = "nearest";
        }
    }
    return names;
}

// Prefers the declared name whenever the dataset has it. Otherwise it takes the first dimension
// that has a variable of its own name with a time type, for example a dimension "valid_time" where
// "time" was declared. If nothing fits, the declared name is returned although it is absent, so
// the caller must still check that the field exists.
std::string time_field_of(const Dataset& ds, const std::string& declared, const std::string& data_type,
                          bool debug) {
    if (ds.contains(declared)) return declared;
    for (const auto& dim : ds.dim_names()) {
        if (ds.contains(dim) && ds[dim].dtype() == VarType::time) {
            if (debug) log::debug("Auto-detected time field '{}' for {} (declared field was absent)", dim, data_type);
            return dim;
        }
    }
    return declared;
}

}  // namespace detail

// Takes one of three ways: without a variable it returns bare station entries, observations are
// handed to an ObsSeriesJoin, and model grids are read here, station by station over all datasets.
// The time step and the optional uniform grid are settled before the last two part, because both
// need them.
StationPair extract_station_values(const extract_station_values_args& args) {
    const bool debug = args.debug;
    log::frame_start(debug, "extract_station_values");
    if (debug) log::debug("Use uniform time grid: {}", args.use_uniform_time_grid ? "True" : "False");
    // The text "None" means no variable, just as an absent or empty one does. SeriesJoin and
    // no_variable follow the same rule.
    if (!args.variable || args.variable->empty() || *args.variable == "None") {
        if (debug) log::debug("No variable given - returning station coordinates only.");
        StationList coords;
        coords.reserve(args.station_coords.size());
        for (const auto& r : args.station_coords) coords.emplace_back(r);
        return {std::move(coords), {}};
    }
    const std::string& variable = *args.variable;
    const std::string& data_type = args.data_type;
    const auto period = request_period(args.start_date, args.end_date);
    const auto& [start_dt, end_dt] = period;
    const bool model = detail::is_model_type(data_type);
    // The time step of the datasets: the model's, and that of observations
    // placed on the uniform grid, inferred here over the whole list;
    // observations read at their own times have it inferred as the join
    // takes them (the same lines, in the same order).
    detail::FrequencyInference inference("time", debug);
    if (model || args.use_uniform_time_grid) {
        for (std::size_t index = 0; index < args.datasets.size(); ++index) inference.add(args.datasets[index], index);
    }
    // Observations read at their own times gave the inference no dataset above, so it is not asked
    // for a step and a fixed hourly one stands in.
    const std::string time_freq = model || args.use_uniform_time_grid ? inference.frequency() : std::string("H");

    bool use_grid = args.use_uniform_time_grid;
    std::optional<TimeGrid> full_time_index;
    std::string grid_step = time_freq;
    // The grid is an attempt. If it fails or comes out empty, an error is logged and use_grid is
    // cleared, so everything below works with the datasets' own times. From here on use_grid, not
    // the argument, says which way is taken.
    if (use_grid) {
        try {
            const detail::GridStep step = inference.grid_step();
            grid_step = detail::step_text(step, time_freq);
            auto grid = detail::source_time_grid(args.datasets, step, period, std::size_t{1} << 31);
            const std::size_t points = grid ? grid->points().size() : 0;
            if (debug) {
                log::debug("Created uniform time grid: {} points from {} to {} at {}", points,
                           format_timestamp(start_dt), format_timestamp(end_dt), grid_step);
            }
            // A large grid is warned about but still used. Each station gets a full-length series,
            // so the size counts once per station: one-minute steps over 70 days already make
            // 100800 points.
            if (points > 100000) {
                log::warning("Uniform time grid is very large ({} points). Consider using use_uniform_time_grid=false.",
                             points);
                full_time_index = std::move(grid);
            } else if (points == 0) {
                log::error("Failed to create uniform time grid with freq={}. Falling back to actual timestamps.",
                           time_freq);
                use_grid = false;
            } else {
                full_time_index = std::move(grid);
            }
        } catch (const std::exception& e) {
            log::error("Failed to create uniform time grid: {}. Falling back to actual timestamps.", e.what());
            // Drops a grid that may have been set before the exception, so that a later test of
            // full_time_index agrees with use_grid.
            full_time_index.reset();
            use_grid = false;
        }
    }
    if (debug && !use_grid) log::debug("Using actual data timestamps (no uniform grid)");

    if (!model) {
        ObsSeriesJoin join(args, use_grid ? std::move(full_time_index) : std::nullopt, grid_step);
        // Gives the join a function that visits each non-null dataset, before the first of them is
        // added below. The whole list can thus be looked at ahead of the reading.
        join.run_files([&](const std::function<void(const Dataset&)>& each) {
            for (const Dataset* ds : args.datasets) {
                if (ds) each(*ds);
            }
        });
        ProgressBar bar(progress_bar_args{.total = static_cast<std::int64_t>(args.datasets.size()),
                                          .desc = fmt::format("Extracting {} data", data_type),
                                          .leave = false});
        for (const Dataset* ds : args.datasets) {
            bar.update(1);
            join.add(ds);
        }
        bar.close();
        StationPair out = join.take();
        log::frame_end(debug, "extract_station_values");
        return out;
    }

    const std::optional<detail::ExtractionNames> names = detail::extraction_names(variable, data_type, args.config);
    // The error has been logged by extraction_names, so the empty pair is returned without another
    // message.
    if (!names) return {};
    const std::string& dataset_var = names->dataset_var;
    const std::string& lat_field = names->lat_field;
    const std::string& lon_field = names->lon_field;

    StationList station_timeseries, station_means;

    // What each dataset offers, looked up once.
    std::vector<DatasetState> states(args.datasets.size());
    // The index k ties a state to its dataset and is also stored as the file number of each value
    // read from it, so null datasets keep their slot. Doing the lookup out here matters because
    // the loops below visit stations times datasets: 500 stations and 40 files would mean 20000
    // lookups.
    for (std::size_t k = 0; k < args.datasets.size(); ++k) {
        const Dataset* ds = args.datasets[k];
        auto& st = states[k];
        st.ds = ds;
        if (!ds) continue;
        // Set before the test for the variable, since the warnings and causes below name the
        // dataset by this path.
        st.path = dataset_source(*ds, "unknown");
        if (ds->contains(dataset_var)) {
            st.actual_varname = dataset_var;
            st.coords = data::field_coordinates(*ds, (*ds)[*st.actual_varname]);
            st.refused = detail::field_refusal(*ds, *st.actual_varname, st.coords);
        }
    }

    // The uniform grid as a series without values, each station's start.
    StationSeries grid_series;
    TimeGrid grid;
    if (full_time_index) {
        // This refers into full_time_index, so the points have to be copied before the grid is
        // moved out of it.
        const auto& points = full_time_index->points();
        grid_series.times.assign(points.begin(), points.end());
        grid_series.values.assign(points.size(), kNaN);
        grid_series.files.assign(points.size(), 0);
        grid = std::move(*full_time_index);
        full_time_index.reset();
    }
    GridLeftOutOfStations off_grid;
    // Stations served, read with a value, and failed in some dataset; the
    // values read at all (a field of missing values reads some).
    SeriesReport report;
    report.extracted = true;
    std::size_t values_read = 0;
    // Stations that failed in a dataset not refused whole, and the first
    // such cause: what the warning below names (a refused dataset is said
    // once, by say_refused).
    std::size_t failed_at_places = 0;
    std::string first_cause_here;

    ProgressBar bar(progress_bar_args{.total = static_cast<std::int64_t>(args.station_coords.size()),
                                      .desc = fmt::format("Extracting {} data", data_type),
                                      .leave = false});
    // A station handed over without an id gets one no other station of the
    // list has.
    utils::FallbackIds fallback_ids([&](std::unordered_set<std::string>& taken) {
        for (const StationRecord& r : args.station_coords) {
            if (!detail::missing_id(r.site_id)) taken.insert(detail::id_text(r.site_id));
        }
    });
    // One pass per station over all datasets. A failure in one dataset is noted and the next one
    // is tried, so a station can count as failed and still get a series from the others.
    for (std::size_t si = 0; si < args.station_coords.size(); ++si) {
        bar.update(1);
        const StationRecord& rec = args.station_coords[si];
        const Value& sid = rec.site_id;
        std::string sid_str = detail::missing_id(sid) ? std::string() : detail::id_text(sid);
        // The fallback id depends on the position in the list. It is settled before the
        // coordinates are tested and goes into the messages as well as the result.
        if (sid_str.empty()) sid_str = fallback_ids.at(si);
        // A station without coordinates is left out of both result lists and of the report's
        // station count. The result may therefore be shorter than the station list, and positions
        // in the two need not agree.
        if (std::isnan(rec.lat) || std::isnan(rec.lon)) continue;
        ++report.stations;
        bool station_failed = false;
        bool station_outside = false;
        bool failed_here = false;  // in a dataset that is not refused whole
        // Sets flags instead of raising counters, so a station that fails in five datasets is
        // counted once. The report's first cause may come from a refused dataset, while
        // first_cause_here passes those over.
        auto failed = [&](const DatasetState& st, const std::string& cause) {
            station_failed = true;
            failed_here = failed_here || !st.refused;
            const std::string where = fmt::format("{}: {}", std::filesystem::path(st.path).filename().string(), cause);
            if (report.first_cause.empty()) report.first_cause = where;
            if (!st.refused && first_cause_here.empty()) first_cause_here = where;
        };

        // The station's series so far, joined dataset by dataset; on the
        // uniform grid the values of every dataset, in the order of the
        // datasets, placed on the grid's times together once all are read,
        // so that each point keeps the value of the series' step whichever
        // file gave it.
        StationSeries kept;
        GridLeftOut station_left_out;
        for (std::size_t k = 0; k < states.size(); ++k) {
            auto& st = states[k];
            if (!st.ds) continue;
            try {
                if (!st.actual_varname) continue;
                if (st.refused) {
                    // Said once for the dataset, not once per station.
                    failed(st, *st.refused);
                    continue;
                }
                // Both are fresh for each call, so what one dataset reports cannot be taken for
                // the answer of the next. The coordinates found above are passed along to spare
                // recognising them again.
                std::string failure;
                bool outside = false;
                auto res = extract_gridded_timeseries({.ds = *st.ds, .variable = *st.actual_varname,
                                                       .lat = rec.lat, .lon = rec.lon,
                                                       .model_level = args.model_level,
                                                       .lat_coord_name = lat_field, .lon_coord_name = lon_field,
                                                       .coordinates = &st.coords,
                                                       .station_radius = args.station_radius,
                                                       .config = args.config, .debug = debug,
                                                       .failure = &failure, .outside = &outside});
                // The failure text, the outside flag and the series are looked at separately. A
                // reported failure does not by itself discard a series that came with it.
                if (!failure.empty()) failed(st, failure);
                station_outside = station_outside || outside;
                if (!res || res->empty()) continue;
                StationSeries piece;
                const auto& tc = (*res)["time"].times();
                piece.times.assign(tc.begin(), tc.end());
                piece.values = (*res)["value"].to_doubles();
                // Missing values count too. That is how finish_extraction can tell a field read as
                // all missing from stations that lie in no dataset.
                values_read += piece.values.size();
                // Values on the grid are held as 32-bit numbers.
                if (use_grid) {
                    for (auto& v : piece.values) v = detail::to_float32(v);
                }
                // The pieces are joined in time order, so each is sorted first. The file numbers
                // can be filled in afterwards because all values of a piece carry the same one.
                sort_series(piece);
                piece.files.assign(piece.values.size(), static_cast<std::uint32_t>(k));
                if (use_grid) {
                    kept.times.insert(kept.times.end(), piece.times.begin(), piece.times.end());
                    kept.values.insert(kept.values.end(), piece.values.begin(), piece.values.end());
                    kept.files.insert(kept.files.end(), piece.files.begin(), piece.files.end());
                } else {
                    // On the datasets' own times each piece is joined at once, and the values
                    // dropped in the join are added to the station's count.
                    station_left_out.add_count(merge_series(kept, std::move(piece), true).left_out);
                }
            } catch (const std::exception& e) {
                // Confines an exception to this station and this dataset. The values kept from
                // earlier datasets stay, and the loop goes on.
                log::warning("Could not process station {} in dataset {}: {}", sid_str, st.path, e.what());
                failed(st, e.what());
            }
        }
        // The collected values are first moved to grid times and then laid over a copy of the
        // empty grid series. The copy is needed because grid_series serves every station. A
        // station that gave no values ends up with a series of missing values over the whole grid.
        if (use_grid) {
            detail::place_on_grid(kept, grid, station_left_out);
            StationSeries on_grid = grid_series;
            station_left_out.add_count(merge_series(on_grid, std::move(kept), false).left_out);
            kept = std::move(on_grid);
        }
        off_grid.add(sid_str, station_left_out);
        // The flags are bools, so each station adds 0 or 1 here.
        report.failed += station_failed;
        failed_at_places += failed_here;
        if (station_outside) report.outside.push_back(sid_str);

        Times final_times = std::move(kept.times);
        std::vector<double> final_values = std::move(kept.values);
        if (std::any_of(final_values.begin(), final_values.end(), [](double v) { return !std::isnan(v); })) {
            ++report.with_values;
        }
        // A station is added even when nothing was read for it, with an empty or all-missing
        // series. SeriesJoin::add depends on this, since it matches the stations of different
        // parts by position.
        detail::add_station(station_timeseries, station_means, rec, sid_str, variable, std::move(final_times),
                            std::move(final_values), period);
    }
    bar.close();
    // Refusals enter the report here, per dataset. In the loop above they would be recorded again
    // for each station.
    for (const auto& st : states) {
        if (st.refused) report.add_refused(*st.refused, std::filesystem::path(st.path).filename().string());
    }
    if (failed_at_places > 0) {
        log::warning("Could not read {} at {} of {} station(s) from the {} datasets; first cause: {}", variable,
                     failed_at_places, report.stations, data_type, first_cause_here);
    }
    // Asks whether any dataset holds the variable, refused ones included. A false answer makes
    // finish_extraction give the missing variable as the cause.
    const bool held = std::any_of(states.begin(), states.end(), [](const auto& st) { return st.actual_varname; });
    detail::finish_extraction(std::move(report), held, values_read, dataset_var, variable, args.report, off_grid,
                              grid_step);
    if (debug) {
        log::debug("Total stations processed: {}", station_timeseries.size());
        log::frame_end(debug, "extract_station_values");
    }
    return {std::move(station_timeseries), std::move(station_means)};
}

// State of a join between its parts. The entries of stations and series correspond by index, and
// both are sized by the first part.
struct SeriesJoin::Joined {
    std::string variable, start_date, end_date;
    // A flag of its own, because a first part may have no stations at all: an empty station list
    // then still counts as fixed, and a later part with stations is refused.
    bool any = false;
    StationPair first;               // without a variable: the first part, the result
    std::vector<StationRecord> stations;  // the first part's, one per station
    std::vector<PackedModelSeries> series;  // per station, joined so far (merge_series)
};

// The dates are kept as text and parsed in take(), so a date that cannot be parsed shows up there
// and not here.
SeriesJoin::SeriesJoin(std::string variable, std::string start_date, std::string end_date)
    : joined_(std::make_unique<Joined>()) {
    joined_->variable = std::move(variable);
    joined_->start_date = std::move(start_date);
    joined_->end_date = std::move(end_date);
}
// The moves and the destructor are defined where Joined is a complete type, which unique_ptr needs
// in order to delete it. A moved-from join holds no state and must not be given to add() or
// take().
SeriesJoin::SeriesJoin(SeriesJoin&&) noexcept = default;
SeriesJoin& SeriesJoin::operator=(SeriesJoin&&) noexcept = default;
SeriesJoin::~SeriesJoin() = default;

// Joins one part to the series so far. The first part fixes the stations, and each later one must
// bring the same stations in the same order or a ValueError is thrown. The part is consumed: its
// times and values are moved out.
void SeriesJoin::add(StationPair&& part) {
    Joined& j = *joined_;
    // Without a variable every part is the station list alone.
    if (j.variable.empty() || j.variable == "None") {
        // Further parts would repeat the same stations, so the first is kept and the others are
        // dropped.
        if (!j.any) j.first = std::move(part);
        j.any = true;
        return;
    }
    if (!j.any) {
        j.stations.reserve(part.first.size());
        for (const auto& entry : part.first) j.stations.push_back(entry.station);
        j.series.resize(part.first.size());
        j.any = true;
    }
    const std::size_t n = j.stations.size();
    if (part.first.size() != n) {
        throw ValueError(fmt::format("station series of {} and {} stations cannot be joined", n, part.first.size()));
    }
    // Compares all stations before anything is merged. With the check inside the merging loop, a
    // mismatch at station 7 would leave the stations before it already joined with a part that was
    // refused.
    for (std::size_t i = 0; i < n; ++i) {
        const StationRecord& head = j.stations[i];
        StationEntry& entry = part.first[i];
        // Ids and coordinates must be exactly equal, with no tolerance. Coordinates that are NaN
        // never match, not even those of the first part against itself.
        if (!(entry.station.site_id == head.site_id) ||
            !(entry.station.lat == head.lat && entry.station.lon == head.lon)) {
            throw ValueError(fmt::format("station series of different stations cannot be joined ({} and {})",
                                         py_str(head.site_id), py_str(entry.station.site_id)));
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        StationEntry& entry = part.first[i];
        ValueEntry* values = entry.find(j.variable);
        auto* times = std::get_if<Times>(&entry.time);
        auto* series = values ? std::get_if<std::vector<double>>(values) : nullptr;
        // A station without the variable, without a list of times or with an empty one adds
        // nothing. What earlier parts gave it stays as it is.
        if (!times || !series || times->empty()) continue;
        StationSeries piece{.times = std::move(*times), .values = std::move(*series), .files = {}};
        // The parts promise no time order, so each piece is sorted before it is packed and merged.
        // The series stay packed until take().
        sort_series(piece);
        merge_series(j.series[i], pack_model_series(std::move(piece)));
    }
}

// Builds the result from the joined series. The means are computed anew, not averaged from those
// of the parts: one value of 10 in one part and three of 20 in another give 17.5, where averaging
// the two means would give 15. Without any part the result is an empty pair.
StationPair SeriesJoin::take() {
    Joined& j = *joined_;
    if (!j.any) return {};
    if (j.variable.empty() || j.variable == "None") return std::move(j.first);
    const auto period = request_period(j.start_date, j.end_date);
    StationList station_timeseries, station_means;
    station_timeseries.reserve(j.stations.size());
    station_means.reserve(j.stations.size());
    for (std::size_t i = 0; i < j.stations.size(); ++i) {
        const Value& sid = j.stations[i].site_id;
        // Unpacks one station at a time and moves it on, so the full series are not all held in
        // both forms at once.
        StationSeries joined = unpack_series(std::move(j.series[i]));
        add_station(station_timeseries, station_means, j.stations[i], sid.is_string() ? sid.get<std::string>() : py_str(sid),
                    j.variable, std::move(joined.times), std::move(joined.values), period);
    }
    j.series.clear();
    j.stations.clear();
    // With the flag cleared, the next part added fixes a new station list.
    j.any = false;
    return {std::move(station_timeseries), std::move(station_means)};
}

// Runs a list of parts through one SeriesJoin. The station counts are compared up front, while ids
// and coordinates are checked by add() as each part comes in. An empty list gives an empty pair.
StationPair merge_station_values(std::vector<StationPair> parts, const std::string& variable,
                                 const std::string& start_date, const std::string& end_date) {
    // Every part's station list is checked before any is joined.
    if (!variable.empty() && variable != "None" && !parts.empty()) {
        const std::size_t n = parts.front().first.size();
        for (const auto& part : parts) {
            if (part.first.size() != n) {
                throw ValueError(
                    fmt::format("station series of {} and {} stations cannot be joined", n, part.first.size()));
            }
        }
    }
    SeriesJoin join(variable, start_date, end_date);
    for (auto& part : parts) join.add(std::move(part));
    return join.take();
}

// ---------------------------------------------------------------------------
// Entry point

namespace {

// What read_station_data reads of the configuration before any dataset.
struct ReadingSettings {
    double station_radius = 0.5;
    Value model_level;
    bool uniform_grid = false;
    std::string region_name;
};

// Reads the settings with their defaults. A radius that is not a number, such as the text "0.5",
// throws instead of being converted. The region name is what stands before the first comma, so
// "Europe,x" gives "Europe", and without a comma the whole text is kept.
ReadingSettings reading_settings(const Value& config) {
    const std::string plot_region = py_str(get(config, "plot_region", "Globe"));
    const Value radius = get(config, "station_radius_deg", 0.5);
    if (!radius.is_number()) throw TypeError("station_radius_deg must be a number");
    return {.station_radius = radius.get<double>(),
            .model_level = get(config, "model_level", Value()),
            .uniform_grid = truthy(get(config, "use_uniform_time_grid", false)),
            .region_name = plot_region.substr(0, plot_region.find(','))};
}

// What the configuration's station file is: none (no regular file named:
// the stations are then the datasets'), a CSV list, a TXT list with the
// network, suffix and type it needs, a TXT list without them, or a file of
// no kind read here.
enum class StationFileKind { none, csv, txt, txt_unlabelled, unsupported };

// Hands the configured name back through station_file whatever the kind, so the caller can put it
// in its messages. The endings are compared with case, so ".CSV" is unsupported.
StationFileKind station_file_kind(const Value& config, std::string& station_file) {
    station_file = py_str(get(config, "station_file", ""));
    std::error_code ec;
    // The overload with an error code does not throw, so a path that cannot be examined counts as
    // no station file, like a folder or a missing one.
    if (station_file.empty() || !std::filesystem::is_regular_file(station_file, ec)) return StationFileKind::none;
    if (station_file.ends_with(".csv")) return StationFileKind::csv;
    if (!station_file.ends_with(".txt")) return StationFileKind::unsupported;
    const bool labelled = !py_str(get(config, "station_network", "")).empty() &&
                          !py_str(get(config, "station_suffix", "")).empty() &&
                          truthy(get(config, "station_type", Value()));
    return labelled ? StationFileKind::txt : StationFileKind::txt_unlabelled;
}

// The stations of the configuration's station file: `none` when it names
// no regular file (the stations are then the datasets'), `refused` after
// the error line of a file of no kind read here.
enum class FileStations { read, none, refused };

// The stations of a station file that the run evaluates: those inside the
// region, by the region test of every step (style::RegionBox, as the
// stations taken from the data): a station outside it would be paired in
// some tables and left out of others, and its files may not have been read
// at all. The stations left out are named once. No bounds: every station.
void keep_region_stations(StationCoords& stations, const std::vector<double>& region_bounds,
                          const std::string& region_name, const std::string& station_file) {
    if (region_bounds.empty()) return;
    const style::RegionBox box = detail::region_box(region_bounds);
    std::vector<std::string> outside;
    std::size_t kept = 0;
    // Closes the gaps in place: kept never runs ahead of the station being looked at, so a move
    // overwrites a slot already dealt with. With the second of four stations outside, the third
    // moves to slot 1, the fourth to slot 2, and kept ends at 3. The address test avoids moving a
    // station onto itself.
    for (auto& st : stations) {
        if (box.contains(st.lat, st.lon)) {
            if (&stations[kept] != &st) stations[kept] = std::move(st);
            ++kept;
        } else {
            // A station without an id is named by its coordinates, so it can still be found in the
            // file.
            const std::string id = detail::id_text(st.site_id);
            outside.push_back(id.empty() ? fmt::format("({}, {})", py_str(st.lat), py_str(st.lon)) : id);
        }
    }
    if (outside.empty()) return;
    // Comes before the resize, so the total is still that of the whole file. The message is given
    // once because station_series_join and read_station_data can both read the same file in one
    // run.
    log::warning_once(fmt::format("Station file {}: {} of its {} stations lie outside the region {} and are not "
                                  "evaluated: {}",
                                  station_file, outside.size(), stations.size(), region_name,
                                  first_named(outside, 5, outside.size())));
    stations.resize(kept);
}

// Reads the list in the way its kind asks for and then cuts it to the region. When the result is
// not `read`, out is left untouched. The kinds that cannot be read get their error line here, so
// callers just return.
FileStations read_file_stations(const Value& config, bool debug, StationCoords& out,
                                const std::vector<double>& region_bounds) {
    std::string station_file;
    switch (station_file_kind(config, station_file)) {
        case StationFileKind::none: return FileStations::none;
        case StationFileKind::csv:
            if (debug) log::debug("Detected CSV station file: {}", station_file);
            out = read_stations_from_csv(station_file, debug);
            keep_region_stations(out, region_bounds, reading_settings(config).region_name, station_file);
            return FileStations::read;
        case StationFileKind::txt:
            if (debug) log::debug("Detected TXT station file: {}", station_file);
            out = read_stations_from_txt(station_file, py_str(get(config, "station_network", "")),
                                         py_str(get(config, "station_suffix", "")),
                                         py_str(get(config, "station_type", Value())), debug);
            keep_region_stations(out, region_bounds, reading_settings(config).region_name, station_file);
            return FileStations::read;
        case StationFileKind::txt_unlabelled:
            log::error("TXT station files require network, suffix, and station_type.");
            return FileStations::refused;
        case StationFileKind::unsupported: break;
    }
    log::error("Unsupported station file format: {}", station_file);
    return FileStations::refused;
}

bool no_variable(const std::optional<std::string>& variable) {
    return !variable || variable->empty() || *variable == "None";
}

}  // namespace

// Settles the stations first, from the station file or from the datasets, and then extracts the
// series at them. Without a variable, or for time-averaged model data, the stations alone are
// returned and the list of means is empty.
StationPair read_station_data(const read_station_data_args& args) {
    const bool debug = args.debug;
    log::frame_start(debug, "read_station_data");
    Value& config = args.config;
    // Read before any station or dataset, so a radius of the wrong type stops the call early.
    const ReadingSettings settings = reading_settings(config);

    StationCoords station_coords;
    const FileStations from_file = read_file_stations(config, debug, station_coords, args.region_bounds);
    // A station file that cannot be read ends the call with an empty pair. It does not fall back
    // to the stations of the data, as a missing file does.
    if (from_file == FileStations::refused) return {};
    if (from_file == FileStations::none) {
        // A station file that was named and is not there: the run goes on
        // with the stations of the data, which the user did not ask for.
        const std::string station_file = py_str(get(config, "station_file", ""));
        std::error_code ec;
        // Warns when a file was named. An empty setting is the ordinary way to ask for the
        // stations of the data, so it passes without a warning.
        if (truthy(get(config, "station_file", ""))) {
            log::warning("{}{}; the stations are taken from the {} data inside the region {}",
                         std::filesystem::is_directory(station_file, ec) ? "Station file is a folder, not a file: "
                                                                         : "Station file not found: ",
                         station_file, args.data_type, settings.region_name);
        }
        if (debug) {
            log::debug("No valid station file found. Falling back to extract stations for the selected region");
            log::debug("that are located within the region name provided: {} {}.", settings.region_name,
                       py_repr(args.region_bounds));
        }
        station_coords = get_station_coords_from_obs({.datasets = args.datasets, .data_type = args.data_type,
                                                      .region_bounds = args.region_bounds,
                                                      .region_name = settings.region_name,
                                                      .variable = args.variable.value_or("None"),
                                                      .config = &config, .debug = debug});
    }
    if (no_variable(args.variable)) {
        StationList list;
        for (auto& r : station_coords) list.emplace_back(std::move(r));
        log::frame_end(debug, "read_station_data");
        return {std::move(list), {}};
    }
    // This data type gets no time series, so its stations are returned as if no variable had been
    // given.
    if (args.data_type == "mod_tavg") {
        if (debug) log::debug("Skipping time series extraction for {}.", args.data_type);
        StationList list;
        for (auto& r : station_coords) list.emplace_back(std::move(r));
        log::frame_end(debug, "read_station_data");
        return {std::move(list), {}};
    }
    auto result = extract_station_values({.datasets = args.datasets, .station_coords = station_coords,
                                          .variable = args.variable, .start_date = args.start_date,
                                          .end_date = args.end_date, .data_type = args.data_type,
                                          .station_radius = settings.station_radius,
                                          .model_level = settings.model_level,
                                          .use_uniform_time_grid = settings.uniform_grid, .config = &config,
                                          .debug = debug, .report = args.report,
                                          .region_bounds = args.region_bounds});
    log::frame_end(debug, "read_station_data");
    return result;
}

// Prepares a join that can be fed one dataset at a time, where that is possible. It needs a
// variable, observations read at their own times and a station file. A uniform grid takes its step
// from the whole list of datasets, and without a station file the stations come from the datasets,
// so neither can be settled beforehand. In those cases nothing is returned.
std::optional<ObsSeriesJoin> station_series_join(const read_station_data_args& args) {
    if (no_variable(args.variable) || detail::is_model_type(args.data_type)) return std::nullopt;
    const ReadingSettings settings = reading_settings(args.config);
    if (settings.uniform_grid) return std::nullopt;
    // A station file of no kind read here is said by read_station_data.
    std::string station_file;
    const StationFileKind kind = station_file_kind(args.config, station_file);
    // Stops before read_file_stations, which would log an error for the other kinds and so repeat
    // the one from read_station_data.
    if (kind != StationFileKind::csv && kind != StationFileKind::txt) return std::nullopt;
    StationCoords station_coords;
    if (read_file_stations(args.config, args.debug, station_coords, args.region_bounds) != FileStations::read) {
        return std::nullopt;
    }
    // The datasets are not known yet and reach the join later through its add(), so the list
    // passed here is empty.
    const DatasetList none;
    return ObsSeriesJoin({.datasets = none, .station_coords = station_coords, .variable = args.variable,
                          .start_date = args.start_date, .end_date = args.end_date, .data_type = args.data_type,
                          .station_radius = settings.station_radius, .model_level = settings.model_level,
                          .use_uniform_time_grid = false, .config = &args.config, .debug = args.debug,
                          .report = args.report, .region_bounds = args.region_bounds});
}

}  // namespace zem::stations

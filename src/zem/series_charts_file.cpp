// From a station file to its charts: the station-wise dictionary, the
// dispatch by the file's mode, the collocation chart sequence with the
// kelvin shift of the logarithmic chart, and the statistics table.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/series_charts.hpp"
#include "zem/series_charts_internal.hpp"
#include "zem/skill_stats.hpp"
#include "zem/support/io.hpp"

namespace zem::series_charts {

using namespace detail;

namespace {

// Default for numeric station metadata whose column a collocation table lacks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rows of each distinct key of `col`, keys in order of first appearance;
// rows with a missing key belong to no station.
template <class Key, class Get>
std::vector<std::pair<Value, std::vector<std::size_t>>> group_rows(const Column& col, Get get) {
    // Maps each key to its position in groups, so the lookup is by hash while the order stays that
    // of first appearance.
    std::unordered_map<Key, std::size_t> index;
    std::vector<std::pair<Value, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < col.size(); ++i) {
        if (col.is_missing(i)) continue;
        // groups.size() is the position a new key will get, so the group must be appended right
        // after a fresh insert. Keys B, A, B give B with rows 0 and 2, then A with row 1.
        const auto [it, fresh] = index.try_emplace(get(i), groups.size());
        if (fresh) groups.emplace_back(col.value(i), std::vector<std::size_t>{});
        groups[it->second].second.push_back(i);
    }
    return groups;
}

// Groups by the column's own type, so ids are compared as texts, integers or doubles; other types
// are compared by their dumped text. The string case can dereference its optional because
// group_rows skips missing rows before it calls the getter.
std::vector<std::pair<Value, std::vector<std::size_t>>> station_rows(const Column& ids) {
    switch (ids.dtype()) {
        case DType::string: return group_rows<std::string>(ids, [&](std::size_t i) { return *ids.strings()[i]; });
        case DType::int64: return group_rows<std::int64_t>(ids, [&](std::size_t i) { return ids.ints()[i]; });
        case DType::float64: return group_rows<double>(ids, [&](std::size_t i) { return ids.floats()[i]; });
        default: return group_rows<std::string>(ids, [&](std::size_t i) { return ids.value(i).dump(); });
    }
}

// The "time" entry of texts: when all read as times they become timestamps,
// so that every chart reads them once; otherwise they stay as the file typed
// them.
Column time_entry(const Column& time, const std::vector<std::optional<Timestamp>>& parsed) {
    // One text that is present but unreadable keeps the whole column as it was; a row that was
    // missing from the start does not count against it and stays without a time.
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (!parsed[i] && !time.is_missing(i)) return time;
    }
    return Column(parsed);
}

}  // namespace

// Cuts the table into one time-ordered series per station. Without collocation a series holds
// "time", "value" and perhaps "min" and "max"; with it, "time" and the value columns of the
// variable under their own names. The result is nullopt only when the variable's column is needed
// and absent.
std::optional<StationFileData> build_station_wise_dictionary(const Table& table, const Value& units,
                                                             const std::optional<std::string>& variable,
                                                             bool use_collocation, bool debug) {
    StationFileData out;
    const std::string var = variable.value_or("");
    if (variable && units.is_object()) {
        // The unit of "<variable>_obs" wins over that of the bare variable; with neither key
        // present the unit keeps its initial value.
        for (const std::string& key : {var + "_obs", var}) {
            const auto it = units.find(key);
            if (it != units.end()) {
                out.unit = text_of(*it);
                break;
            }
        }
    }
    if (debug) {
        log::debug("Using variable '{}' '{}'", py_str(variable), out.unit);
        log::debug("df_obs: {}", table.to_string());
    }
    // Checked before the variable, so a table lacking both columns throws instead of returning
    // nullopt.
    if (!table.has_column("site_id")) throw KeyError("Expected 'site_id' column not found in df_obs.");
    const auto groups = station_rows(table["site_id"]);

    // Collocation goes on without this check. With no variable given, var is empty, value_columns
    // finds nothing and each series holds only its times.
    if (!use_collocation && (!variable || !table.has_column(var))) {
        log::warning("Variable '{}' not found in observations.", py_str(variable));
        log::warning("df_obs: {}", table.to_string());
        return std::nullopt;
    }
    const Column& time = table["time"];
    // times read once: a timestamp column as it is, anything else parsed
    std::vector<std::optional<Timestamp>> parsed_store;
    if (time.dtype() != DType::timestamp) parsed_store = station_times(time);
    // Parallel to the table's rows: the sort below looks times up here by row number.
    const std::vector<std::optional<Timestamp>>& parsed =
        time.dtype() == DType::timestamp ? time.times() : parsed_store;
    std::optional<Column> converted;
    if (time.dtype() != DType::timestamp) converted = time_entry(time, parsed);
    // What is stored and what is sorted by can differ: when one text does not read as a time, the
    // series keeps the original texts while the rows are still ordered by the parsed times.
    const Column& time_col = converted ? *converted : time;
    // The range columns are taken as a pair or not at all, and only outside collocation.
    const bool min_max = table.has_column("min") && table.has_column("max");
    const std::vector<std::string> value_cols = use_collocation ? value_columns(table.columns(), var)
                                                                : std::vector<std::string>{};

    for (const auto& [id, unsorted] : groups) {
        std::vector<std::size_t> rows = unsorted;
        const auto earlier = [&](std::size_t a, std::size_t b) { return nat_less(parsed[a], parsed[b]); };
        // Rows arrive in file order, and the stable sort keeps that order among equal times. A
        // group that is already in order skips the sort.
        if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
        // A group is created together with its first row, so it is never empty here. The metadata
        // comes from the first row in time order, which need not be the station's first row in the
        // file.
        const std::size_t first = rows.front();
        StationEntry s;
        if (!use_collocation) {
            s.info = Value{{"site_id", id},
                           {"site_name", table["site_name"].value(first)},
                           {"lat", table["lat"].value(first)},
                           {"lon", table["lon"].value(first)},
                           {"elevation_m", table["elevation_m"].value(first)}};
            s.series.set("time", time_col.take(rows));
            s.series.set("value", table[var].take(rows));
            if (min_max) {
                s.series.set("min", table["min"].take(rows));
                s.series.set("max", table["max"].take(rows));
            }
            out.data.insert_or_assign(id, std::move(s));
            continue;
        }
        // The default stands in only for an absent column; a column that exists gives its value at
        // the first row, even if that value is missing.
        const auto meta = [&](const char* name, const Value& def) {
            return table.has_column(name) ? table[name].value(first) : def;
        };
        s.info = Value{{"site_id", id},
                       {"site_name", meta("site_name", "")},
                       {"lat", meta("lat", kNaN)},
                       {"lon", meta("lon", kNaN)},
                       {"elevation_m", meta("elevation_m", kNaN)},
                       {"n_valid", meta("n_valid", kNaN)}};
        s.series.set("time", time_col.take(rows));
        const std::string sid = text_of(id);
        for (const std::string& name : value_cols) {
            Column c = table[name].take(rows);
            // Integer and boolean columns become doubles; other types, text among them, keep
            // theirs.
            if (c.dtype() == DType::int64 || c.dtype() == DType::boolean) c = Column(c.to_doubles());
            if (debug) {
                log::debug("[{}] Loaded {}: {} values", sid, name, c.size());
                // The check runs in debug runs only, and the column is stored either way.
                if (c.count_missing() == c.size()) log::warning("[{}] Column {} contains only NaNs.", sid, name);
            }
            s.series.set(name, std::move(c));
        }
        out.data.insert_or_assign(id, std::move(s));
    }
    return out;
}

// Shifts the variable's value columns by 273.15 in a copy. The original must stay as it was, since
// the bias chart and the statistics use it after the shifted chart is drawn.
StationWiseDictionary kelvin_copy(const StationWiseDictionary& data, const std::string& variable) {
    StationWiseDictionary out = data;
    for (auto it = out.begin(); it != out.end(); ++it) {
        Table& series = it.value().series;
        // The names are collected before the loop starts, so replacing columns in the series does
        // not disturb the iteration.
        for (const std::string& name : value_columns(series.columns(), variable)) {
            const Column& c = series[name];
            // Texts and timestamps carry no temperature to shift and stay as copied.
            if (c.dtype() == DType::string || c.dtype() == DType::timestamp) continue;
            std::vector<double> v = c.to_doubles();
            // For example -5 becomes 268.15 and 20 becomes 293.15; NaN stays NaN, so gaps survive
            // the shift.
            for (double& x : v) x += 273.15;
            series.set(name, Column(std::move(v)));
        }
    }
    return out;
}

// Computes the station statistics of a collocation run, saves them as "<data_file_base>_stats.csv"
// and has them plotted from that file. Outside collocation it does nothing beyond the start mark.
void extend_process_time_series_with_stats(const extend_process_time_series_with_stats_args& a) {
    static constexpr std::string_view kName = "extend_process_time_series_with_stats";
    log::frame_start(a.debug, kName);
    if (!a.use_collocation) return;
    // Both optionals are dereferenced in the call below, so they are checked first. Outside
    // collocation neither is looked at, and nullopt is accepted there.
    if (!a.variable) throw TypeError("compute_regional_statistics: 'variable' must be a text, not None");
    if (!a.tavg) throw TypeError("compute_regional_statistics: 'tavg' must be a text, not None");
    const Table stats = skill_stats::compute_regional_statistics(a.data, *a.variable, *a.tavg, a.debug);
    // With no statistics, neither the CSV nor the plot is made.
    if (stats.empty()) {
        log::warning("No statistics were computed.");
        return;
    }
    const std::string stats_output_csv = a.data_file_base + "_stats.csv";
    // Must come before plot_statistics, which is handed the path of this file and not the table.
    stats.to_csv(stats_output_csv);
    log::info("Saved station statistics to: {}", stats_output_csv);
    // The chart step cuts its output name at the last dot: the formats after
    // it must hold neither a dot nor a folder separator.
    std::string formats = join(a.save_plot_formats, "_");
    // Formats "png" and "pdf" give "png_pdf", so the output name ends in "_stats_plot.png_pdf" and
    // its last dot is the one put in front of the formats. A format written ".png" turns into
    // "_png" for the same reason.
    std::replace(formats.begin(), formats.end(), '.', '_');
    std::replace(formats.begin(), formats.end(), '/', '_');
    skill_stats::plot_statistics({.stats_file = stats_output_csv,
                                  .output_file = a.data_file_base + "_stats_plot." + formats,
                                  .save_plot_formats = a.save_plot_formats,
                                  .debug = a.debug,
                                  .config = a.config});
    log::frame_end(a.debug, kName);
}

// Reads a station file and draws its charts. Without collocation that is one grouped or subplot
// chart call; with it, the collocation chart on a linear axis, again on a logarithmic axis if
// configured, then the bias chart and the statistics.
void process_time_series_plot_from_file(const process_time_series_plot_from_file_args& a) {
    static constexpr std::string_view kName = "process_time_series_plot_from_file";
    log::frame_start(a.debug, kName);
    io::ReadResult read;
    // Only the reading is guarded: a std::exception here is logged and ends the call quietly,
    // while errors from building the dictionary or from the charts reach the caller.
    try {
        read = io::read_data(a.data_file_base, a.data_format, true, a.debug);
    } catch (const std::exception& e) {
        log::error("Could not load station data for plotting: {}", e.what());
        return;
    }
    const std::optional<StationFileData> file =
        build_station_wise_dictionary(read.table, read.units, a.variable, a.use_collocation, a.debug);
    // The reason has already been logged as a warning by build_station_wise_dictionary.
    if (!file) return;
    log::info("Generating grouped/subplot time series for variable: {}", py_str(a.variable));
    const Value config = a.config;  // the charts get a copy, never the caller's map

    if (!a.use_collocation) {
        // The chart calls get plot_file_base as their data_file_base too; the data file's own base
        // goes only to the statistics step, which builds its output names from it.
        plot_station_timeseries_grouped_or_subplots({.config = config,
                                                     .data = file->data,
                                                     .data_file_base = a.plot_file_base,
                                                     .data_format = a.data_format,
                                                     .model_files_dict = "",
                                                     .plot_file_base = a.plot_file_base,
                                                     .save_plot_formats = a.save_plot_formats,
                                                     .plot_title = a.plot_title,
                                                     .variable = a.variable,
                                                     .unit = file->unit,
                                                     .debug = a.debug});
        log::frame_end(a.debug, kName);
        return;
    }

    // A configuration without the key counts as false, which leaves out the logarithmic chart.
    const bool use_log_scale = truthy(get(config, "use_log_scale", false));
    // Holds the arguments that the linear and logarithmic charts share; only data, unit and axis
    // differ between calls. It captures by reference, so it must not outlive this function.
    const auto collocation = [&](const StationWiseDictionary& data, const std::string& unit, bool log_y) {
        plot_station_timeseries_collocation({.config = config,
                                             .data = data,
                                             .data_file_base = a.plot_file_base,
                                             .data_format = a.data_format,
                                             .model_files_dict = "",
                                             .plot_file_base = a.plot_file_base,
                                             .save_plot_formats = a.save_plot_formats,
                                             .plot_title = a.plot_title,
                                             .variable = a.variable,
                                             .unit = unit,
                                             .tavg = a.tavg,
                                             .debug = a.debug,
                                             .log_y_axis = log_y});
    };
    collocation(file->data, file->unit, false);
    if (use_log_scale) {
        // A logarithmic axis cannot show zero or negative values, which are common in degrees
        // Celsius. Such data is drawn in kelvin instead, so -5 appears as 268.15; an empty or
        // other unit is drawn unchanged.
        if (!file->unit.empty() && is_degc_like(file->unit)) {
            // The data and the "K" label must change together. Without a variable, kelvin_copy
            // finds no value columns and the copy equals the original.
            const StationWiseDictionary shifted = kelvin_copy(file->data, a.variable.value_or(""));
            log::info("Log-scale K-guard active: reversed {}\u2192K for log-safe time series", file->unit);
            collocation(shifted, "K", true);
        } else {
            collocation(file->data, file->unit, true);
        }
    }
    // Uses the original data and unit even after a kelvin chart: a difference of two temperatures
    // is the same in both scales, as the 273.15 cancels out.
    plot_station_timeseries_bias({.config = config,
                                  .data = file->data,
                                  .data_file_base = a.plot_file_base,
                                  .data_format = a.data_format,
                                  .model_files_dict = "",
                                  .plot_file_base = a.plot_file_base,
                                  .save_plot_formats = a.save_plot_formats,
                                  .plot_title = a.plot_title,
                                  .variable = a.variable,
                                  .unit = file->unit,
                                  .tavg = a.tavg,
                                  .debug = a.debug});
    // Gets the unshifted data, so the statistics do not depend on use_log_scale. A missing
    // variable or tavg throws TypeError from here, after the chart calls above have run. config is
    // passed as a pointer to the local copy, which lives until this function returns.
    extend_process_time_series_with_stats({.data_file_base = a.data_file_base,
                                           .variable = a.variable,
                                           .tavg = a.tavg,
                                           .debug = a.debug,
                                           .use_collocation = a.use_collocation,
                                           .save_plot_formats = a.save_plot_formats,
                                           .data = file->data,
                                           .config = &config});
    log::frame_end(a.debug, kName);
}

}  // namespace zem::series_charts

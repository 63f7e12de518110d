// The station step of one variable and source (process_station_variable):
// the station list read or handed over, the coordinates file and location
// map, then per time average the series file and its charts
// (save_and_plot_station_data); the station map of a run without a variable;
// the titles of the step's files and charts.
#include <exception>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace {

// The dashed form, such as 2020-03-01, goes to the station reader; file names and titles take the
// undashed 20200301 from detail::yyyymmdd.
std::string ymd(const Timestamp& t) { return format_timestamp(t, "%Y-%m-%d"); }

// A required flag of the configuration: KeyError when missing.
bool required_flag(const Value& config, const char* key) {
    // Only absence throws. A key that is present with a false or null value passes this test and
    // is judged by truthy below.
    if (!has_key(config, key)) throw KeyError(fmt::format("'{}'", key));
    return truthy(config[key]);
}

// The lenient counterpart of required_flag: a missing key counts as false instead of throwing.
bool flag(const Value& config, const char* key) { return truthy(get(config, key, false)); }

// --- callees (replaceable in tests) ---

StationPair call_read_station_data(const read_station_data_args& args) {
    // A function set through testing::set_callees takes the place of the real reader; with none
    // set, the hook is empty and the call falls through.
    if (auto& f = detail::callees().read_station_data) return f(args);
    return read_station_data(args);
}

}  // namespace

// ---------------------------------------------------------------------------
// Titles

std::pair<std::string, Value> get_plot_title_and_attrs(const get_plot_title_and_attrs_args& a) {
    // With region "Europe", variable "O3", type "obs" and average "daily" this gives "Europe: O3
    // obs - [20200101 to 20200131] (daily)". The tavg argument may also carry an experiment label
    // in front of the average.
    std::string title = a.readable_region + ": " + a.var + " " + a.data_type + " - [" + a.sdate + " to " + a.edate +
                        "] (" + a.tavg + ")";
    // The attributes must be built before the return, which moves the title away.
    Value attrs = utils::get_global_attributes(a.config, title);
    return {std::move(title), std::move(attrs)};
}
// ---------------------------------------------------------------------------
// One time average of the station step

std::optional<std::string> save_and_plot_station_data(const save_and_plot_station_data_args& a) {
    // Writes the series file first and draws from that file afterwards, so the charts depend on
    // the file name and not on the records in memory. Returns the result of the save, or nothing
    // when the save is skipped.
    const bool debug = a.debug;
    const Value& config = a.config;
    // An empty object counts as no configuration: the experiment then keeps its own name in the
    // title, and the unit lookup gets a.var and no model name.
    const bool config_given = config.is_object() && !config.empty();
    log::frame_start(debug, "save_and_plot_station_data");
    // These three pieces end up in file names. This function can be called without
    // process_station_variable, so it makes the checks itself before anything is written.
    detail::check_piece("tavg", a.tavg);
    detail::check_piece("suffix2", a.suffix2);
    if (a.exp) detail::check_piece("exp", *a.exp);

    // The text in the title's last brackets. With experiments "e1, e2", exp_labels "Control, Test"
    // and experiment "e2" it becomes "Test daily"; file names keep "e2".
    std::string mode = a.tavg;
    if (a.exp) {
        std::string exp_display = *a.exp;
        if (config_given) {
            std::string labels_raw = py_str(get(config, "exp_labels", ""));
            std::string exps_raw = py_str(get(config, "experiments", ""));
            if (!labels_raw.empty() && !exps_raw.empty()) {
                std::vector<std::string> exp_list, label_list;
                for (const auto& p : py_split(exps_raw, ",")) exp_list.push_back(py_strip(p));
                for (const auto& p : py_split(labels_raw, ",")) label_list.push_back(py_strip(p));
                // Labels belong to experiments by position, so lists of different length cannot be
                // paired and the experiment's own name stays.
                if (exp_list.size() == label_list.size()) {
                    // Searching from the end lets the last entry win when an experiment is listed
                    // twice. The test-then-decrement form visits index 1 and then 0 for two
                    // entries and ends without wrapping the unsigned counter.
                    for (std::size_t i = exp_list.size(); i-- > 0;) {
                        if (exp_list[i] == *a.exp) {
                            exp_display = label_list[i];
                            break;
                        }
                    }
                }
            }
        }
        mode = exp_display + " " + a.tavg;
    }
    auto [plot_title, global_attributes] =
        get_plot_title_and_attrs({.config = config, .readable_region = a.readable_region, .data_type = a.data_type,
                                  .sdate = a.sdate, .edate = a.edate, .var = a.var, .tavg = mode});
    // Fills in only records that carry no variable name. The change is made in the caller's list,
    // so a later time average finds the names already set.
    for (auto& rec : a.station_timeseries) {
        if (!rec.variable) rec.variable = a.var;
    }
    const std::string mod_part = a.exp ? "_mod_" + *a.exp : "";
    // The saved file and the charts share this base. Output base "out/st", suffix2
    // "obs_O3_20200101-20200131_daily" and experiment "e1" give
    // "out/st_obs_O3_20200101-20200131_daily_mod_e1".
    const std::string data_file_base = series_file_base(a.output_base, a.suffix2, a.exp);
    const std::string plot_file_base = data_file_base;
    const bool use_collocation = a.use_collocation.value_or(false);

    std::optional<std::string> written;
    // Only the pair "mean" with "mod_tavg" is left out: "mean" of another type and "daily" of
    // "mod_tavg" are both saved. Under collocation nothing is written here, and the charts below
    // read the file already stored under the same base.
    if ((a.tavg != "mean" || a.data_type != "mod_tavg") && !use_collocation) {
        std::string var_spec = a.var;
        std::optional<std::string> model_name;
        if (config_given) {
            // The configured var_spec serves only to look up the unit; the unit is still stored
            // under a.var, the name the series is saved with.
            var_spec = py_str(get(config, "var_spec", a.var));
            // A model set to null is treated like a missing one, so its text form never reaches
            // the lookup as a model name.
            if (has_key(config, "model") && !config["model"].is_null()) model_name = py_str(config["model"]);
        }
        std::optional<Value> units;
        // A unit handed in by the caller describes the values as they are and takes precedence, so
        // the crosswalk is not consulted at all.
        if (a.values_unit) {
            units = Value{{a.var, *a.values_unit}};
            if (debug) log::debug("Unit for {}: {} (the unit the values carry)", a.var, *a.values_unit);
        } else {
            // A failed lookup costs only the unit: the error becomes a warning, units is left
            // empty and the series is still saved.
            try {
                Value mapping = style::get_var_crosswalk({.data_type = a.data_type, .variable = var_spec,
                                                          .model_name = model_name});
                std::string unit = style::get_unit_from_mapping(mapping, a.data_type);
                units = Value{{a.var, unit}};
                if (debug) {
                    log::debug("Unit for {}: {} (data_type={}, model={})", a.var, unit, a.data_type,
                               model_name.value_or("None"));
                }
            } catch (const std::exception& e) {
                log::warning("Could not determine unit for {}: {}", a.var, e.what());
                units.reset();
            }
        }
        // The suffix stays empty because the base name already holds the variable, dates, average
        // and experiment.
        written = save_station_time_series({.station_data = a.station_timeseries, .output_base_name = data_file_base,
                                  .save_format = a.save_data_format, .debug = debug, .suffix = "",
                                  .time_average = a.tavg, .variable_units = units,
                                  .global_attributes = global_attributes, .data_type = a.data_type,
                                  .variable = a.var, .use_collocation = a.use_collocation});
    }
    // The charts read the saved file, so the records can be dropped before drawing to lower peak
    // memory. This empties the caller's list, so it may be requested only when no later time
    // average needs the series.
    if (a.release_series) a.station_timeseries = StationList();
    // Turning the plots off does not affect the file above, which collocation may still need.
    if (a.show_plots) {
        if (a.generate_value_map) {
            std::string suffix2_for_map = a.suffix2;
            // The value map is named after "avg", whichever average supplied its data:
            // "obs_O3_20200101-20200131_daily" becomes "obs_O3_20200101-20200131_avg". Every match
            // of "_daily" in the suffix is replaced, not just the last.
            if (a.tavg != "avg") {
                const std::string from = "_" + a.tavg;
                std::string out;
                std::size_t pos = 0;
                while (true) {
                    // With an empty average the search text would be a lone "_" and every
                    // underscore would match; the size test leaves the suffix unchanged in that
                    // case.
                    auto hit = from.size() > 1 ? suffix2_for_map.find(from, pos) : std::string::npos;
                    if (hit == std::string::npos) break;
                    out += suffix2_for_map.substr(pos, hit - pos) + "_avg";
                    // Continuing behind the match keeps the inserted "_avg" out of the search, so
                    // the loop always advances and ends.
                    pos = hit + from.size();
                }
                out += suffix2_for_map.substr(pos);
                suffix2_for_map = out;
            }
            // Only the picture's name changes to "avg"; the map still reads data_file_base, the
            // file of the actual average. The experiment part keeps maps of different experiments
            // apart.
            const std::string map_plot_base = detail::join_base(a.output_base, suffix2_for_map) + mod_part;
            detail::call_value_map({.data_file_base = data_file_base, .data_format = a.save_data_format, .region = a.region,
                            .obs_type = a.data_type, .time_avg = "avg", .region_bounds = a.region_bounds,
                            .plot_file_base = map_plot_base, .save_plot_formats = a.save_plot_formats,
                            .plot_title = "", .start_date = a.sdate, .end_date = a.edate, .variable = a.var,
                            .exp = a.exp, .debug = debug, .config = config, .in_unit = a.chart_unit});
        } else if (debug) {
            log::debug("Skipping station value map for tavg={} (only generated for first time_avg)", a.tavg);
        }
        // Stricter than the condition for saving: here either "mean" or "mod_tavg" alone is enough
        // to leave out the chart. The "mean" of observations therefore gets a file but no
        // time-series chart.
        if (a.tavg != "mean" && a.data_type != "mod_tavg") {
            detail::call_time_series_plot({.data_file_base = data_file_base, .data_format = a.save_data_format,
                                   .model_files_dict = "", .plot_file_base = plot_file_base,
                                   .save_plot_formats = a.save_plot_formats, .config = config,
                                   .plot_title = plot_title, .variable = a.var, .tavg = a.tavg, .debug = debug,
                                   .use_collocation = a.use_collocation, .in_unit = a.chart_unit});
        }
    } else if (debug) {
        log::debug("Skipping plots for {} (show_plots=False, files saved for collocation)", a.data_type);
    }
    log::frame_end(debug, "save_and_plot_station_data");
    return written;
}

// ---------------------------------------------------------------------------
// The station step

StationStepResult process_station_variable(const process_station_variable_args& a) {
    const bool debug = a.debug;
    Value& config = a.config;
    if (debug) {
        log::frame_start(debug, "process_station_variable");
        log::debug("Processing variable {} ...", a.var);
    }
    const bool load_obs = required_flag(config, "load_station_timeseries_obs");
    // The result is dropped on purpose of the check alone: the key must exist, while
    // a.show_station_timeseries decides about the charts.
    required_flag(config, "show_station_timeseries_obs");
    const bool show_station_map = required_flag(config, "show_station_map");
    const std::string sdate = detail::yyyymmdd(a.start_date);
    const std::string edate = detail::yyyymmdd(a.end_date);
    const std::string spec_var = style::extract_var_from_spec(a.var);
    // This name goes into the series file names, with the configured user_var ahead of the name
    // extracted from the specification. Titles, records and chart calls keep a.var.
    const std::string user_var = has_key(config, "user_var") ? py_str(config["user_var"]) : spec_var;
    // Every name piece is checked before anything is read or written.
    detail::check_piece("suffix", a.suffix);
    detail::check_piece("user_var", user_var);
    detail::check_piece("data_type", a.data_type);
    if (a.exp) detail::check_piece("exp", *a.exp);
    for (const auto& t : a.time_averages) detail::check_piece("time average", t);

    // An unset list means that nothing was loaded, which differs from a loaded list without
    // stations: only the unset one skips the time averages below.
    std::optional<StationList> station_timeseries, station_means;
    const bool use_station_file = flag(config, "use_station_file");
    const bool use_collocation = flag(config, "use_collocation");
    const bool show_com = flag(config, "show_station_timeseries_com");
    // Observations follow their load flag alone. An experiment is loaded as soon as one consumer
    // wants it, for example when only show_station_map is on.
    const bool should_load = !a.exp ? load_obs
                                    : (a.show_station_timeseries || show_station_map || use_station_file ||
                                       (use_collocation && show_com));
    // Lists handed over replace the read, but only if loading is wanted at all; otherwise they are
    // ignored and both results stay unset.
    if (should_load && a.station_data) {
        station_timeseries = std::move(a.station_data->first);
        station_means = std::move(a.station_data->second);
    } else if (should_load) {
        auto [ts, means] = call_read_station_data({.config = config, .datasets = a.datasets,
                                                   .start_date = ymd(a.start_date), .end_date = ymd(a.end_date),
                                                   .region_bounds = a.region_bounds, .data_type = a.data_type,
                                                   .debug = debug, .variable = a.var, .exp = a.exp,
                                                   .report = a.report});
        station_timeseries = std::move(ts);
        station_means = std::move(means);
    }
    // Collocation works from the saved series files, so these must be produced even when this
    // source shows neither charts nor a map.
    const bool need_files_for_collocation = use_collocation && show_com;
    const std::string exp_label = a.exp ? *a.exp : a.data_type;
    // Loading can have happened before this exit, for instance for an experiment with only
    // use_station_file on. The loaded lists are then returned with an empty file list, and no file
    // is written.
    if (!a.show_station_timeseries && !show_station_map && !need_files_for_collocation) {
        log::info("Skipping station plots and data processing for {} (exp={}): all visualization flags disabled.",
                  a.data_type, exp_label);
        return {std::move(station_timeseries), std::move(station_means), {}};
    }
    const std::string plot_title = "Station Locations (" + exp_label + "): " + a.var + " - " + a.readable_region +
                                   " [" + sdate + " to " + edate + "]";
    Value global_attributes = utils::get_global_attributes(config, plot_title);
    // An experiment's stations (its grid's own when no station file names
    // them) and its map go to files of its own, named after it as its other
    // files are: under the source's name alone, each experiment's would
    // replace the one before.
    const std::string coords_suffix = !a.exp ? a.suffix : a.suffix.empty() ? *a.exp : a.suffix + "_" + *a.exp;
    // Both lists are set together, so a set station_timeseries also guarantees that station_means
    // can be dereferenced. The coordinates are taken from the means.
    if (should_load && station_timeseries) {
        save_station_coordinates({.station_data = *station_means, .output_base_name = a.output_base,
                                  .save_format = a.save_data_format, .debug = debug, .suffix = coords_suffix,
                                  .global_attributes = global_attributes, .exp = a.exp});
    }
    // The map reads the coordinates file by name, so it has to follow the save. If nothing was
    // loaded, it depends on a file already present under that base.
    if (show_station_map) {
        const std::string coords_base = detail::join_base(a.output_base, coords_suffix);
        detail::call_location_map({.data_file_base = coords_base, .data_format = a.save_data_format, .region = a.region,
                           .obs_type = a.data_type, .region_bounds = a.region_bounds, .plot_file_base = coords_base,
                           .save_plot_formats = a.save_plot_formats, .plot_title = plot_title, .start_date = sdate,
                           .end_date = edate, .variable = a.var, .debug = debug, .exp = a.exp, .config = config});
    }
    std::vector<std::pair<std::string, std::string>> series_files;
    if (station_timeseries) {
        // The index is needed to recognise the first average, which gets the value map, and the
        // last, which may release the series.
        for (std::size_t k = 0; k < a.time_averages.size(); ++k) {
            const std::string& tavg = a.time_averages[k];
            const std::string suffix2 =
                series_suffix({.suffix = a.suffix, .var = user_var, .sdate = sdate, .edate = edate, .tavg = tavg});
            const bool use_collocation_mode = flag(config, "use_collocation");
            const bool show_com_now = flag(config, "show_station_timeseries_com");
            // The override below is made on a copy, so hiding the station lines reaches this
            // call's charts while config keeps its own show_stations setting.
            Value config_for_plot = config;
            if (use_collocation_mode && show_com_now && a.show_station_timeseries) {
                config_for_plot["show_stations"] = false;
                if (debug) log::debug("Suppressing individual station lines for {} (collocation mode)", a.data_type);
            }
            // With three averages and keep_series off, k = 0 asks for the value map and k = 2
            // releases the series. The map also needs show_station_timeseries, because it is drawn
            // inside the show_plots branch.
            const auto written = save_and_plot_station_data(
                {.station_timeseries = *station_timeseries, .output_base = a.output_base,
                 .save_data_format = a.save_data_format, .region = a.region, .data_type = a.data_type,
                 .tavg = tavg, .suffix2 = suffix2, .region_bounds = a.region_bounds,
                 .save_plot_formats = a.save_plot_formats, .readable_region = a.readable_region, .sdate = sdate,
                 .edate = edate, .var = a.var, .debug = debug, .config = config_for_plot, .exp = a.exp,
                 .generate_value_map = k == 0 && show_station_map, .show_plots = a.show_station_timeseries,
                 .values_unit = a.values_unit, .release_series = !a.keep_series && k + 1 == a.time_averages.size(),
                 .chart_unit = a.chart_unit});
            // An average whose save was skipped, such as "mean" of "mod_tavg", has no entry, so
            // the list can be shorter than time_averages.
            if (written) series_files.emplace_back(tavg, *written);
        }
    } else if (a.show_station_timeseries) {
        log::warning("No station time series available after reading/extraction for {} and {}.", a.data_type, a.var);
    }
    log::frame_end(debug, "process_station_variable");
    // The last average may have left an empty list behind; resetting it tells the caller that no
    // series is returned. It also covers an empty time_averages, where the loop released nothing.
    if (!a.keep_series) station_timeseries.reset();
    return {std::move(station_timeseries), std::move(station_means), std::move(series_files)};
}

// Saves the station coordinates and draws the location map without any series or time averages.
// File names consist of the output base and suffix only, and the result is an empty object in
// every case.
Value handle_station_map_without_variable(const handle_station_map_without_variable_args& a) {
    const bool debug = a.debug;
    Value& config = a.config;
    log::frame_start(debug, "handle_station_map_without_variable");
    const bool load_obs = required_flag(config, "load_station_timeseries_obs");
    // Called only for its KeyError when the key is missing; the value plays no part here.
    required_flag(config, "show_station_timeseries_obs");
    const bool show_station_map = required_flag(config, "show_station_map");
    detail::check_piece("suffix", a.suffix);
    const std::string sdate = detail::yyyymmdd(a.start_date);
    const std::string edate = detail::yyyymmdd(a.end_date);
    StationList station_data;
    if (load_obs) {
        // No variable is passed to the reader, and only the first of the two lists is used: it
        // supplies the coordinates here, where the variable step takes the means.
        auto [first, second] = call_read_station_data({.config = config, .datasets = a.datasets,
                                                       .start_date = ymd(a.start_date), .end_date = ymd(a.end_date),
                                                       .region_bounds = a.region_bounds, .data_type = a.data_type,
                                                       .debug = debug, .variable = std::nullopt});
        station_data = std::move(first);
    }
    const std::string plot_title = "Station Locations (" + a.data_type + ") - " + a.readable_region + " [" + sdate +
                                   " to " + edate + "]";
    Value global_attributes = utils::get_global_attributes(config, plot_title);
    // An empty list writes no file. The warning in the other branch appears both when the read
    // found no stations and when loading is switched off.
    if (load_obs && !station_data.empty()) {
        save_station_coordinates({.station_data = station_data, .output_base_name = a.output_base,
                                  .save_format = a.save_data_format, .debug = debug, .suffix = a.suffix,
                                  .global_attributes = global_attributes});
    } else {
        log::warning("No stations available after reading/extraction for {}.", a.data_type);
    }
    const std::string base = detail::join_base(a.output_base, a.suffix);
    // Drawn even if no coordinates were saved in this run; the map then relies on a file already
    // stored under the base.
    if (show_station_map) {
        detail::call_location_map({.data_file_base = base, .data_format = a.save_data_format, .region = a.region,
                           .obs_type = a.data_type, .region_bounds = a.region_bounds, .plot_file_base = base,
                           .save_plot_formats = a.save_plot_formats, .plot_title = plot_title, .start_date = sdate,
                           .end_date = edate, .variable = std::nullopt, .debug = debug, .exp = std::nullopt,
                           .config = config});
    }
    log::warning("No variable(s) selected. Skipping further analysis ...");
    log::frame_end(debug, "handle_station_map_without_variable");
    return Value::object();
}

}  // namespace zem::stations

// The processing steps of an evaluation run (maps, scatter, Taylor) and
// its bias maps.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace {

// A column's unit as the collocated file names it; empty when it names none.
std::string collocated_column_unit(const Value& units, const std::string& column) {
    const Value u = get(units, column);
    const std::string text = u.is_string() ? py_strip(u.get<std::string>()) : "";
    return text == "unknown" ? std::string() : text;
}

}  // namespace

// The station extraction finds the model variable through the variable
// string (go3 for "O3|go3|O3|ppb"); the processing steps and the charts
// they call name it as the collocated columns do (O3): from here on the
// model datasets hold it under the run's variable name.
void EvaluationRun::name_model_variable() {
    const std::string mapped = model_field_name();
    if (mapped == s_.variable) return;
    for (auto exp_it = datasets_mod_by_exp_.begin(); exp_it != datasets_mod_by_exp_.end(); ++exp_it) {
        auto& loaded = exp_it.value();
        for (auto it = loaded.begin(); it != loaded.end(); ++it) {
            if (it.value().contains(mapped) && !it.value().contains(s_.variable)) {
                it.value() = std::move(it.value()).rename({{mapped, s_.variable}});
            }
        }
    }
}

// The arguments every processing step takes: the run's experiments with
// model data, its collocated table (when the collocation made one), its
// region, variable, first time average, period and output names.
processing::step_args EvaluationRun::processing_args() const {
    Value experiments = Value::array();
    for (const auto& [exp, list] : datasets_mod_by_exp_) experiments.push_back(exp);
    return {
        .datasets_mod_by_exp = &datasets_mod_by_exp_,
        .station_timeseries_obs = collocated_ ? &*collocated_ : nullptr,
        .station_timeseries_unit = collocated_column_unit(collocated_units_, s_.variable + "_obs"),
        .collocated_units = collocated_units_,
        .config = &processing_config(),
        .region = s_.region,
        .variable = s_.variable,
        .time_avg = s_.time_averages.front(),
        .output_base = s_.output_base,
        .save_plot_formats = s_.save_plot_formats,
        .region_bounds = s_.region_bounds,
        .start_date = format_timestamp(s_.start_date, "%Y-%m-%d"),
        .end_date = format_timestamp(s_.end_date, "%Y-%m-%d"),
        .data_type = s_.obs_type,
        .obs_type = s_.obs_type,
        .mod_type = s_.mod_type,
        .use_mod = s_.use_mod,
        .use_obs = s_.use_obs && collocated_.has_value(),
        .use_collocation = s_.use_collocation && collocated_.has_value(),
        .experiments = experiments,
        .debug = s_.debug,
        .debug_extended = config_flag(config_, "debug_extended", false),
    };
}

void EvaluationRun::processing_steps() {
    if (datasets_mod_by_exp_.empty()) {
        if (!s_.use_mod && observations_surface_map()) return;
        log::info("SKIP: processing steps (no model data)");
        return;
    }
    const processing::step_args args = processing_args();
    auto wanted = [&](const char* step) {
        return std::find(s_.processing_steps.begin(), s_.processing_steps.end(), step) !=
               s_.processing_steps.end();
    };
    if (wanted("surface_map")) steps_.run("process_surface_map", [&] { processing::process_surface_map(args); });
    if (wanted("collocation_map")) {
        steps_.run("process_surface_collocation_map", [&] {
            processing::process_surface_collocation_map({
                .datasets_mod_by_exp = args.datasets_mod_by_exp,
                .station_timeseries_obs = args.station_timeseries_obs,
                .station_timeseries_unit = args.station_timeseries_unit,
                .collocated_units = args.collocated_units,
                .config = args.config,
                .region = args.region,
                .variable = args.variable,
                .time_avg = args.time_avg,
                .output_base = args.output_base,
                .save_plot_formats = args.save_plot_formats,
                .region_bounds = args.region_bounds,
                .start_date = args.start_date,
                .end_date = args.end_date,
                .data_type = args.data_type,
                .obs_type = args.obs_type,
                .mod_type = args.mod_type,
                .use_mod = args.use_mod,
                .use_obs = args.use_obs,
                .use_collocation = args.use_collocation,
                .experiments = args.experiments,
                .debug = args.debug,
                .debug_extended = args.debug_extended,
            });
        });
    }
    if (wanted("burden")) steps_.run("process_burden_plot", [&] { processing::process_burden_plot(args); });
    if (wanted("zonal")) steps_.run("process_zonal_plot", [&] { processing::process_zonal_plot(args); });
    if (wanted("meridional")) {
        steps_.run("process_meridional_plot", [&] { processing::process_meridional_plot(args); });
    }
    if (wanted("scatter")) {
        steps_.run("process_scatter_exp_plot", [&] { processing::process_scatter_exp_plot(args); });
    }
    if (wanted("taylor")) steps_.run("process_taylor_exp_plot", [&] { processing::process_taylor_exp_plot(args); });
    if (wanted("bias_map")) bias_maps();
}

// A run without model data (use_mod false) whose processing steps ask for
// the surface map draws the observations alone: the station means of the
// observations' station file (of the first time average), in the unit the
// maps are drawn in (unit_to). False when the run has no such map to draw;
// the other steps, which read model fields, are skipped.
bool EvaluationRun::observations_surface_map() {
    if (std::find(s_.processing_steps.begin(), s_.processing_steps.end(), "surface_map") == s_.processing_steps.end() ||
        !s_.use_obs || !obs_station_ok_) {
        return false;
    }
    std::vector<std::string> others;
    for (const auto& step : s_.processing_steps) {
        if (step != "surface_map") others.push_back(step);
    }
    if (!others.empty()) log::info("SKIP: processing steps {} (no model data)", fmt::join(others, ", "));
    steps_.run("process_surface_map", [&] {
        const std::string& file = obs_series_files_.front();  // as the observations' station step wrote it
        const std::string base = file.substr(0, file.size() - s_.save_data_format.size() - 1);
        io::ReadResult read = io::read_data(base, s_.save_data_format, true);
        Table& table = read.table;
        // Into the compared unit as the collocation takes them, obs_fac
        // included (kept in their unit, and scaled, without a conversion).
        std::string unit;
        if (table.has_column(s_.variable)) {
            const std::string from = read.units.contains(s_.variable) && read.units[s_.variable].is_string()
                                         ? read.units[s_.variable].get<std::string>()
                                         : "";
            const std::string to = compared_unit();
            table.set(s_.variable, Column(stations::observations_in_unit(table[s_.variable].to_doubles(), from, to,
                                                                          s_.variable, &config_, s_.obs_type)));
            unit = to.empty() || to == "unknown" ? from : to;
        }
        // The shared arguments, the observations' station means in place of
        // the collocated table, and no model data.
        processing::step_args args = processing_args();
        args.station_timeseries_obs = &table;
        args.station_timeseries_unit = unit;
        args.use_mod = false;
        args.use_obs = true;
        args.use_collocation = false;
        processing::process_surface_map(args);
    });
    return true;
}

// Per experiment, the mean bias (model minus observation over the pairs
// of the collocated table, by station and period of the first average as
// the processing steps hold it: with "mean" each station's mean of the
// model over the period minus its mean of the observations over the times
// the model holds, skill_stats::observation_column_for) of every
// station as a bias table, and its map (drawn as the run's other maps
// are: its region, resolution and title).
void EvaluationRun::bias_maps() {
    if (!collocated_) {
        log::info("SKIP: bias map (no collocated table)");
        return;
    }
    const Table& t = *collocated_;
    const std::string obs_col = s_.variable + "_obs";
    if (!t.has_column(obs_col) || !t.has_column("site_id") || !t.has_column("lat") || !t.has_column("lon")) {
        log::info("SKIP: bias map (the collocated table has no {}, site_id, lat or lon column)", obs_col);
        return;
    }
    const std::string tavg = s_.time_averages.front();
    for (const auto& exp : collocated_exps_) {
        const std::string col = s_.variable + "_" + exp;
        if (!t.has_column(col)) {
            log::info("SKIP: bias map of {} (no column {})", exp, col);
            continue;
        }
        // The bias is in the unit of the two columns it is taken from, as
        // the collocated file names them: its target unit, or without a
        // conversion ("n/a") the unit the two share (none where they differ).
        const std::string unit = style::shared_unit(
            {collocated_column_unit(collocated_units_, obs_col), collocated_column_unit(collocated_units_, col)});
        steps_.run("bias_map " + exp, [&] {
            // Of period means, the observations' over the times the experiment holds.
            const auto obs = t[skill_stats::observation_column_for(t, s_.variable, col)].to_doubles();
            const auto mod = t[col].to_doubles();
            const auto lat = t["lat"].to_doubles();
            const auto lon = t["lon"].to_doubles();
            // Stations in the order of the table; each station's first position.
            std::vector<std::string> ids;
            std::map<std::string, std::size_t> index;
            std::vector<double> sum, station_lat, station_lon;
            std::vector<std::int64_t> count;
            for (std::size_t i = 0; i < t.num_rows(); ++i) {
                const std::string id = t["site_id"].text(i);
                auto [it, added] = index.try_emplace(id, ids.size());
                if (added) {
                    ids.push_back(id);
                    sum.push_back(0.0);
                    count.push_back(0);
                    station_lat.push_back(lat[i]);
                    station_lon.push_back(lon[i]);
                }
                if (std::isfinite(obs[i]) && std::isfinite(mod[i])) {
                    sum[it->second] += mod[i] - obs[i];
                    ++count[it->second];
                }
            }
            std::vector<double> bias(ids.size());
            for (std::size_t k = 0; k < ids.size(); ++k) {
                bias[k] = count[k] > 0 ? sum[k] / static_cast<double>(count[k]) : std::nan("");
            }
            const Table table({{"site_id", Column(ids)},
                               {"lon_obs", Column(station_lon)},
                               {"lat_obs", Column(station_lat)},
                               {"bias", Column(bias)},
                               {"n_pairs", Column(count)}});
            const std::string base =
                fmt::format("{}_{}_{}_{}_bias_{}", s_.output_base, s_.region, s_.variable, tavg, exp);
            Value units = Value::object();
            if (!unit.empty()) units["bias"] = unit;
            io::save_data({.df = table, .output_file_base = base, .save_format = "csv", .variable_units = units});
            map_plots::plot_station_bias_map({.config = &config_,
                                              .region = s_.region,
                                              .variable = s_.variable,
                                              .exp = exp,
                                              .time_avg = tavg,
                                              .output_base = s_.output_base,
                                              .save_plot_formats = s_.save_plot_formats,
                                              .region_bounds = s_.region_bounds,
                                              .start_date = format_timestamp(s_.start_date, "%Y-%m-%d"),
                                              .end_date = format_timestamp(s_.end_date, "%Y-%m-%d"),
                                              .unit = unit,
                                              .lon = station_lon,
                                              .lat = station_lat,
                                              .bias = bias});
        });
    }
}

}  // namespace zem::driver::detail

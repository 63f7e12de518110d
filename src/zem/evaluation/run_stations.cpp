// The station steps of an evaluation run and its collocation.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/base/period.hpp"
#include "zem/stations/held_observations.hpp"
#include "zem/stations/matched.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace {

namespace fs = std::filesystem;

// The station time-series files a station step wrote, one per time
// average in their order, and the averages it wrote none for.
struct SeriesFiles {
    std::vector<std::string> files;
    std::vector<std::string> missing;
};

SeriesFiles series_files_of(const stations::StationStepResult& step, const std::vector<std::string>& averages) {
    SeriesFiles out;
    for (const auto& tavg : averages) {
        const auto found = std::find_if(step.series_files.begin(), step.series_files.end(),
                                        [&](const auto& f) { return f.first == tavg; });
        if (found == step.series_files.end()) {
            out.missing.push_back(tavg);
        } else {
            out.files.push_back(found->second);
        }
    }
    return out;
}

// One row per station of `t` (in the order of their first rows): of each
// value column of `variable` the mean of the station's values (NaN when it
// has none), such as the station's one mean of each source over the
// period, and of every other column (site_id, lat, lon) its first row's.
Table station_means(const Table& t, const std::string& variable) {
    const Column& site = t["site_id"];
    std::vector<std::size_t> first_rows, station_of(t.num_rows());
    const auto number_stations = [&](auto&& id_of) {
        std::unordered_map<std::decay_t<decltype(id_of(0))>, std::size_t> index;
        for (std::size_t i = 0; i < t.num_rows(); ++i) {
            const auto [it, added] = index.try_emplace(id_of(i), first_rows.size());
            if (added) first_rows.push_back(i);
            station_of[i] = it->second;
        }
    };
    if (site.dtype() == DType::string) {
        // By the number of each id's text (a text per row costs 20 times more).
        const auto codes = site.strings().codes();
        number_stations([&](std::size_t i) { return codes[i]; });
    } else {
        number_stations([&](std::size_t i) { return site.text(i); });
    }
    std::vector<std::pair<std::string, Column>> columns;
    for (const std::string& name : t.columns()) {
        const Column& c = t[name];
        const bool numbers = c.dtype() == DType::float64 || c.dtype() == DType::int64;
        if (!numbers || !series_charts::is_value_column(name, variable)) {
            columns.emplace_back(name, c.take(first_rows));
            continue;
        }
        const std::vector<double> values = c.to_doubles();
        std::vector<double> sum(first_rows.size(), 0.0), count(first_rows.size(), 0.0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::isnan(values[i])) continue;
            sum[station_of[i]] += values[i];
            count[station_of[i]] += 1;
        }
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = count[k] > 0 ? sum[k] / count[k] : std::nan("");
        columns.emplace_back(name, Column(std::move(sum)));
    }
    return Table(std::move(columns));
}

// Whether a statistics table was committed while `watch` lived.
bool statistics_committed(const CommittedFiles& watch) {
    return std::ranges::any_of(watch.paths(),
                               [](const fs::path& p) { return p.filename().string().ends_with("_stats.csv"); });
}

// Whether the collocation's time-series charts, which write the statistics
// table, are drawn for a time average: for every one but "mean", and for
// none with "mod_tavg" model data.
bool makes_statistics(const std::string& mod_type, const std::string& tavg) {
    return tavg != "mean" && mod_type != "mod_tavg";
}

}  // namespace

// The observation suffix and the model-side suffix of the station and
// collocated file names (the collocation step rebuilds them the same way).
std::string EvaluationRun::obs_suffix() const {
    return config_text(config_, "obs_suffix", s_.obs_type + "_" + s_.region);
}

std::string EvaluationRun::model_suffix() const {
    const std::string no_model = config_text(config_, "mod_suffix_no_model", "");
    if (!no_model.empty()) return no_model;
    const std::string basename = config_text(config_, "station_basename", "");
    std::string suffix = get_bool(config_, "use_tavg", false) ? "tavg_" + s_.region : s_.region;
    if (!basename.empty()) suffix += "_" + basename;
    return suffix;
}

bool EvaluationRun::collocation_asked() const {
    return s_.use_collocation && s_.use_obs && s_.use_mod;
}

// Whether one of the time averages makes a statistics table.
bool EvaluationRun::statistics_expected() const {
    return std::any_of(s_.time_averages.begin(), s_.time_averages.end(),
                       [&](const auto& t) { return makes_statistics(s_.mod_type, t); });
}

// What the station step hands the station reading for one experiment.
stations::read_station_data_args EvaluationRun::series_args(const stations::DatasetList& datasets,
                                                            const std::string& exp, Value& config) const {
    return {.config = config,
            .datasets = datasets,
            .start_date = format_timestamp(s_.start_date, "%Y-%m-%d"),
            .end_date = format_timestamp(s_.end_date, "%Y-%m-%d"),
            .region_bounds = s_.region_bounds,
            .data_type = s_.mod_type,
            .debug = s_.debug,
            .variable = s_.variable,
            .exp = exp};
}

stations::process_station_variable_args EvaluationRun::station_args(bool show_series,
                                                                    const stations::DatasetList& datasets,
                                                                    const std::string& data_type,
                                                                    const std::string& suffix,
                                                                    std::optional<std::string> exp) {
    return {
        .show_station_timeseries = show_series,
        .var = s_.variable,
        .config = config_,
        .datasets = datasets,
        .output_base = s_.output_base,
        .save_data_format = s_.save_data_format,
        .region = s_.region,
        .data_type = data_type,
        .region_bounds = s_.region_bounds,
        .readable_region = s_.readable_region,
        .suffix = suffix,
        .save_plot_formats = s_.save_plot_formats,
        .start_date = s_.start_date,
        .end_date = s_.end_date,
        .time_averages = s_.time_averages,
        .debug = s_.debug,
        .exp = std::move(exp),
    };
}

// The station step for the observations, and for every experiment with
// model data. Only the sources whose step ended normally and wrote a
// station time-series file for every time average go on to the collocation
// and the matched files, with the files the step says it wrote: a file of
// that name left by an earlier run into the same folder is never read in
// place of one this run did not write. A chart the step could not draw
// fails the step (its error line) and leaves its files to the collocation.
void EvaluationRun::observation_station_step() {
    if (!obs_loaded_) return;
    const stations::DatasetList datasets = pointers(obs_datasets_);
    const stations::DatasetList unit_datasets = obs_unit_datasets();
    const FirstWarning first_warning;
    SeriesFiles files;
    // The observations are taken in the unit their files give them, as an
    // experiment's values are.
    const stations::warn_model_units_args units_args{.config = config_, .datasets = unit_datasets,
                                                     .variable = s_.variable, .mod_type = s_.obs_type, .exp = "OBS",
                                                     .observations = true, .compared = compared_unit()};
    stations::warn_model_units(units_args);
    obs_station_ok_ = steps_.run("process_station_variable (observations)", [&] {
        auto args = station_args(config_flag(config_, "show_station_timeseries_obs", true), datasets, s_.obs_type,
                                 obs_suffix(), std::nullopt);
        args.values_unit = stations::model_values_unit(units_args);
        // The means are read on, and the series where the experiments'
        // station steps read which of them each experiment holds.
        args.keep_series = keeps_observation_series();
        obs_values_unit_ = series_unit(args.values_unit, s_.obs_type);
        // Its charts draw the observations as every other table and chart
        // of the run holds them: obs_fac applied, in the compared unit.
        const std::string compared = compared_unit();
        args.chart_unit = {.unit = compared == "unknown" ? std::string() : compared,
                           .convert = [this, compared](const std::vector<double>& values, const std::string& from) {
                               return stations::observations_in_unit(values, from, compared, s_.variable, &config_,
                                                                     s_.obs_type);
                           }};
        // Read file by file: the series joined as the files came, with
        // what the join logged then.
        stations::StationPair joined;
        if (obs_as_read_) {
            log::release(obs_as_read_->held);
            obs_as_read_->held = {};
            if (obs_as_read_->error) std::rethrow_exception(obs_as_read_->error);
            joined = obs_as_read_->join->take();
            obs_as_read_->join.reset();
            args.station_data = &joined;
        }
        stations::StationStepResult step = stations::process_station_variable(args);
        if (step.means) obs_station_means_ = std::move(*step.means);
        if (step.series && keeps_observation_series()) obs_series_ = std::move(*step.series);
        files = series_files_of(step, s_.time_averages);
    });
    // A step that wrote no station series leaves the collocation nothing to
    // compare; what it logged first is the likely cause.
    if (obs_station_ok_ && !files.missing.empty()) {
        obs_station_ok_ = false;
        steps_.reasons.push_back(first_warning.message().value_or(
            "the observations' station step wrote no station time-series file"));
    }
    if (obs_station_ok_) obs_series_files_ = std::move(files.files);
}

stations::DatasetList EvaluationRun::obs_unit_datasets() const {
    return obs_as_read_ ? pointers(obs_as_read_->unit_attributes.files()) : pointers(obs_datasets_);
}

// After an experiment's station step succeeded: it goes on to the
// collocation when the step wrote its station time-series file of every
// time average. Otherwise, when the collocation is asked, the experiment is
// missing from it: a failed step names it, the averages without a file and
// what the step logged first.
void EvaluationRun::experiment_series_written(const std::string& exp, const stations::StationStepResult& step,
                                              const FirstWarning& first_warning) {
    SeriesFiles files = series_files_of(step, s_.time_averages);
    if (files.missing.empty()) {
        collocated_exps_.push_back(exp);
        exp_series_files_[exp] = std::move(files.files);
        return;
    }
    if (!collocation_asked()) return;
    std::string message = fmt::format("no station time-series file of {} was written for {}; the collocation "
                                      "leaves {} out",
                                      exp, fmt::join(files.missing, ", "), exp);
    if (const auto first = first_warning.message()) message += "; first warning: " + *first;
    steps_.fail("process_station_variable (" + exp + ")", message);
}

// Once per experiment, when its datasets are loaded: a word when its model
// files give the variable another unit than the catalogue, whose unit the
// collocation converts from. Read file by file, only the first dataset is
// still held: the attributes of the later files (read latest first) come
// beside it in date order.
void EvaluationRun::warn_model_units(const std::string& exp, const std::vector<Dataset>& later_attributes) const {
    const auto found = datasets_mod_by_exp_.find(exp);
    if (found == datasets_mod_by_exp_.end()) return;
    stations::DatasetList datasets = stations::dataset_list(found->second);
    for (auto it = later_attributes.rbegin(); it != later_attributes.rend(); ++it) datasets.push_back(&*it);
    stations::warn_model_units({.config = config_, .datasets = datasets, .variable = s_.variable,
                                .mod_type = s_.mod_type, .exp = exp, .compared = compared_unit()});
}

// The unit an experiment's model values carry, for its station series
// files (none: the catalogue's); the datasets as warn_model_units takes
// them. ValueError when its files give several units.
std::optional<std::string> EvaluationRun::model_values_unit(const std::string& exp,
                                                            const std::vector<Dataset>& later_attributes) const {
    const auto found = datasets_mod_by_exp_.find(exp);
    if (found == datasets_mod_by_exp_.end()) return std::nullopt;
    stations::DatasetList datasets = stations::dataset_list(found->second);
    for (auto it = later_attributes.rbegin(); it != later_attributes.rend(); ++it) datasets.push_back(&*it);
    return stations::model_values_unit({.config = config_, .datasets = datasets, .variable = s_.variable,
                                        .mod_type = s_.mod_type, .exp = exp, .compared = compared_unit()});
}

// The unit the run compares its values in: the collocated file's target
// unit (stations::collocation_target_unit, the observations' unit as their
// station series name it where nothing else gives one), which the matched
// records, the pair tables and the bias tables name too; empty without a
// conversion ("n/a") or without observations to compare with, "unknown"
// where nothing gives one.
std::string EvaluationRun::compared_unit() const {
    if (!s_.use_obs) return "";
    return stations::collocation_target_unit(&config_, s_.variable, s_.mod_type, s_.obs_type, obs_values_unit_);
}

// Once per experiment, when its files are loaded: the unit its values are
// in (model_values_unit on the datasets as warn_model_units takes them),
// which its station step and its time mean read, or why its files give
// none (several units, a label that nothing makes a unit).
void EvaluationRun::decide_model_unit(const std::string& exp, const std::vector<Dataset>& later_attributes) {
    ModelUnit decided;
    try {
        decided.unit = model_values_unit(exp, later_attributes);
    } catch (const std::exception&) {
        decided.error = std::current_exception();
    }
    exp_units_[exp] = std::move(decided);
}

// The unit decide_model_unit found for an experiment (none: the
// catalogue's); what it met when it found none is thrown again.
std::optional<std::string> EvaluationRun::decided_model_unit(const std::string& exp) const {
    const auto it = exp_units_.find(exp);
    if (it == exp_units_.end()) return std::nullopt;
    if (it->second.error) std::rethrow_exception(it->second.error);
    return it->second.unit;
}

// An experiment's time mean, which every map, section, zonal table and
// scatter of its model field is drawn from, put into the catalogue's unit
// from the unit decide_model_unit found, so that they read its values as
// the station series do; the field's units attribute names the catalogue's
// unit. Without a conversion (unit_to "n/a"), or when the catalogue gives
// no unit the values convert to, the values stay as they are and the
// attribute names the unit decided. An experiment whose files give no one
// unit keeps no time mean: nothing is drawn from values in mixed units,
// and the run fails.
void EvaluationRun::time_mean_in_decided_unit(const std::string& exp) {
    auto found = datasets_mod_by_exp_.find(exp);
    if (found == datasets_mod_by_exp_.end() || found->second.empty()) return;
    std::optional<std::string> values_unit;
    try {
        values_unit = decided_model_unit(exp);
    } catch (const std::exception& e) {
        datasets_mod_by_exp_.erase(exp);
        steps_.fail("time mean (" + exp + ")",
                    fmt::format("{}; no map, section, zonal table or scatter of {} is drawn from its model field",
                                e.what(), exp));
        return;
    }
    Dataset& mean = found.value().begin().value();
    const std::string field = model_field_name();
    if (!mean.contains(field) || !mean[field].is_numeric()) return;
    const std::string catalogue = py_strip(series_unit(std::nullopt, s_.mod_type));
    const std::string from = values_unit ? *values_unit : catalogue;
    if (from.empty() || from == "unknown") return;
    Variable& v = mean[field];
    const bool as_read = has_key(config_, "unit_to") && style::no_unit_conversion(config_["unit_to"]);
    if (!as_read && from != catalogue && style::readable_unit(catalogue) &&
        style::convertible_units(from, catalogue, s_.variable)) {
        v = style::convert_units(v, from, catalogue, s_.variable);
        v.attrs["units"] = catalogue;
        log::debug("The time mean of {} of experiment {} converted from '{}' to the catalogue's '{}'", field, exp,
                   from, catalogue);
        return;
    }
    if (!v.attrs.is_object()) v.attrs = Value::object();
    v.attrs["units"] = from;
}

// The unit a source's station series files name: the one its values carry,
// else the catalogue's for its data type (as the station step takes it).
std::string EvaluationRun::series_unit(const std::optional<std::string>& values_unit,
                                       const std::string& data_type) const {
    if (values_unit) return *values_unit;
    try {
        const Value mapping = style::get_var_crosswalk(
            {.data_type = data_type, .variable = s_.var_spec,
             .model_name = has_key(config_, "model") && !config_["model"].is_null()
                               ? std::optional<std::string>(py_str(config_["model"]))
                               : std::nullopt});
        return style::get_unit_from_mapping(mapping, data_type);
    } catch (const std::exception&) {
        return "";
    }
}

// Whether the observations' station series are kept for the experiments'
// station steps: when the collocation compares means of periods (every
// average but "raw", whose values pair time by time).
bool EvaluationRun::keeps_observation_series() const {
    return collocation_asked() && std::any_of(s_.time_averages.begin(), s_.time_averages.end(),
                                              [](const std::string& t) { return t != "raw"; });
}

// The values an experiment and the observations are compared over, per
// time average but "raw": of each period where both have a value, the
// observations' mean over the times the experiment holds
// (stations::observations_held_by) and the experiment's over the times the
// observations hold (stations::model_held_by), each written as a station
// series of its source beside the source's own (the observations':
// "_paired_<exp>" added to the name; the experiment's: "_paired") where that
// changes a mean compared; a source whose values all meet the other's in
// their periods is compared with its own series, and gets no file.
void EvaluationRun::held_observation_files(const std::string& exp, const stations::StationList& model,
                                           const std::vector<std::pair<std::string, std::string>>& series_files) {
    if (!obs_series_ || !obs_station_ok_) return;
    std::vector<std::string>& files = held_obs_files_[exp];
    files.assign(s_.time_averages.size(), "");
    std::vector<std::string>& model_files = held_model_files_[exp];
    model_files.assign(s_.time_averages.size(), "");
    const RequestedPeriod run = requested_period(s_.start_date, s_.end_date);
    for (std::size_t k = 0; k < s_.time_averages.size() && k < obs_series_files_.size(); ++k) {
        const std::string& tavg = s_.time_averages[k];
        if (tavg == "raw") continue;
        held_model_file(exp, model, series_files, k, run);
        const stations::HeldObservations held =
            stations::observations_held_by(*obs_series_, model, s_.variable, tavg, run);
        if (!held.differs) continue;
        if (held.stations.empty()) {
            // Paired with no observation: the collocation gives it an empty
            // column of paired observations, and it has no pair table.
            log::warning("[{}] {} holds none of the observations of the {} periods it has values in: it is paired "
                         "with no observation",
                         exp, exp, tavg);
            files[k] = std::string(kHoldsNone);
            continue;
        }
        const std::string& obs_file = obs_series_files_[k];
        const std::string base =
            obs_file.substr(0, obs_file.size() - s_.save_data_format.size() - 1) + "_paired_" + exp;
        const std::string sdate = format_timestamp(s_.start_date, "%Y%m%d");
        const std::string edate = format_timestamp(s_.end_date, "%Y%m%d");
        auto [title, attributes] = stations::get_plot_title_and_attrs(
            {.config = config_, .readable_region = s_.readable_region, .data_type = s_.obs_type, .sdate = sdate,
             .edate = edate, .var = s_.variable, .tavg = tavg + ", at the times " + exp + " holds"});
        const auto written = stations::save_station_time_series(
            {.station_data = held.stations, .output_base_name = base, .save_format = s_.save_data_format,
             .debug = s_.debug, .time_average = tavg, .variable_units = Value{{s_.variable, obs_values_unit_}},
             .global_attributes = attributes, .data_type = s_.obs_type, .variable = s_.variable});
        if (!written) {
            throw RuntimeError(fmt::format("the observations at the times {} holds ({}) were not written to {}.{}",
                                           exp, tavg, base, s_.save_data_format));
        }
        log::info("[{}] {} holds part of the observations of some {} period: its means are compared with the "
                  "observations' means over the times it holds ({})",
                  exp, exp, tavg, *written);
        files[k] = *written;
        // The pair table of the experiment pairs its matched records with
        // the observations' of the first average that it holds.
        if (k == 0 && s_.save_matched_data && matched_obs_ok_) {
            held_matched_obs_files_[exp] =
                matched_observation_file(*written, matched_base() + "_matched_obs_paired_" + exp, false);
        }
    }
}

// The experiment's series of one time average (k) reduced to the values
// the observations hold (stations::model_held_by), written beside its own
// series file ("_paired" added to its name) where that changes a mean it is
// compared with: the collocation compares the experiment's means over them.
void EvaluationRun::held_model_file(const std::string& exp, const stations::StationList& model,
                                    const std::vector<std::pair<std::string, std::string>>& series_files,
                                    std::size_t k, const RequestedPeriod& run) {
    const std::string& tavg = s_.time_averages[k];
    const auto own = std::find_if(series_files.begin(), series_files.end(),
                                  [&](const auto& f) { return f.first == tavg; });
    if (own == series_files.end()) return;  // no series file of the experiment to pair
    const stations::HeldObservations held = stations::model_held_by(model, *obs_series_, s_.variable, tavg, run);
    if (!held.differs) return;
    const std::string& own_file = own->second;
    const std::string base = own_file.substr(0, own_file.size() - s_.save_data_format.size() - 1) + "_paired";
    const std::string sdate = format_timestamp(s_.start_date, "%Y%m%d");
    const std::string edate = format_timestamp(s_.end_date, "%Y%m%d");
    auto [title, attributes] = stations::get_plot_title_and_attrs(
        {.config = config_, .readable_region = s_.readable_region, .data_type = s_.mod_type, .sdate = sdate,
         .edate = edate, .var = s_.variable, .tavg = exp + " " + tavg + ", at the times the observations hold"});
    const auto unit = exp_values_units_.find(exp);
    std::optional<Value> units;
    if (unit != exp_values_units_.end()) units = Value{{s_.variable, unit->second}};
    const auto written = stations::save_station_time_series(
        {.station_data = held.stations, .output_base_name = base, .save_format = s_.save_data_format,
         .debug = s_.debug, .time_average = tavg, .variable_units = units, .global_attributes = attributes,
         .data_type = s_.mod_type, .variable = s_.variable});
    if (!written) {
        throw RuntimeError(fmt::format("{}'s values at the times the observations hold ({}) were not written to {}.{}",
                                       exp, tavg, base, s_.save_data_format));
    }
    log::info("[{}] the observations hold part of {}'s values of some {} period: its means are compared over the "
              "times they hold ({})",
              exp, exp, tavg, *written);
    held_model_files_[exp][k] = *written;
    // The matched records of the first average leave the same values out.
    if (k == 0 && s_.save_matched_data && matched_obs_ok_) {
        std::unordered_map<std::string, std::size_t> station_of;
        for (std::size_t i = 0; i < matched_coords_.size(); ++i) {
            station_of.try_emplace(py_str(matched_coords_[i].site_id), i);
        }
        auto& left_out = matched_left_out_[exp];
        for (const auto& [id, times] : held.left_out) {
            const auto at = station_of.find(id);
            if (at != station_of.end()) left_out.emplace(at->second, times);
        }
    }
}

// An experiment whose station series hold no value at all is not
// evaluated: its station step fails, naming the first cause the
// extraction met (a field without latitude and longitude dimensions, a
// level that cannot be read, values all missing), so that the run does
// not go on without it and exit 0.
void EvaluationRun::require_series(const std::string& exp, const stations::StationList& series,
                                   const stations::SeriesReport& report) const {
    if (!report.extracted || report.stations == 0 || stations::any_station_value(series, s_.variable)) return;
    throw ValueError(fmt::format("experiment {} gives no value of {} at any of the {} station(s): {}", exp,
                                 s_.variable, report.stations, report.first_cause));
}

void EvaluationRun::model_station_step(const std::string& exp) {
    const stations::DatasetList datasets = stations::dataset_list(datasets_mod_by_exp_.at(exp));
    warn_model_units(exp);
    const FirstWarning first_warning;
    stations::StationStepResult step;
    const bool ok = steps_.run("process_station_variable (" + exp + ")", [&] {
        stations::SeriesReport report;
        auto args = station_args(false, datasets, s_.mod_type, s_.model + "_" + model_suffix(), exp);
        args.report = &report;
        args.values_unit = decided_model_unit(exp);
        exp_values_units_[exp] = series_unit(args.values_unit, s_.mod_type);
        step = stations::process_station_variable(args);
        stations::warn_outside_grid(report, exp);
        if (step.series) require_series(exp, *step.series, report);
        stations::say_refused(report, s_.variable, exp);
        if (step.series) held_observation_files(exp, *step.series, step.series_files);
        step.series.reset();
        step.means.reset();
    });
    if (ok) experiment_series_written(exp, step, first_warning);
}

// One experiment read file by file (read_experiment_files) and then its
// steps: the loading's outcome, the station step on the joined series,
// the matched file.
void EvaluationRun::model_file_by_file(const std::string& exp, ExperimentFiles&& r, std::size_t errors_before) {
    if (r.progress) r.progress->close();
    const auto load = [&] {
        report_unused_files("Model file of experiment " + exp, r.dropped, &r.times);
        if (r.load_error) std::rethrow_exception(r.load_error);
        model_reader::ModelDatasets kept;
        kept.emplace(r.first->first, std::move(r.first->second));
        r.first.reset();
        datasets_mod_by_exp_[exp] = std::move(kept);
    };
    // The load step's error lines (the files it could not use) are its own,
    // not the station step's, whose lines begin where the reading began.
    StepLog::ErrorSpan load_lines{.from = error_lines_->count()};
    const bool loaded = steps_.run("load_model_data (" + exp + ")", load);
    load_lines.to = error_lines_->count();
    if (!loaded) return;
    times_found_.emplace_back(exp, std::move(r.times));
    if (r.levels) r.levels->warn(exp, level_warnings_);
    warn_model_units(exp, r.later_attributes.files());
    decide_model_unit(exp, r.later_attributes.files());
    r.later_attributes.clear();
    const FirstWarning first_warning;
    stations::StationStepResult step;
    const auto station_step = [&] {
        if (r.series_error) std::rethrow_exception(r.series_error);
        // Named once for the experiment, not once for each of its files.
        stations::warn_outside_grid(r.series_report, exp);
        stations::StationPair joined = r.series ? r.series->take() : stations::StationPair{};
        r.series.reset();
        require_series(exp, joined.first, r.series_report);
        stations::say_refused(r.series_report, s_.variable, exp);
        const stations::DatasetList none;
        auto args = station_args(false, none, s_.mod_type, s_.model + "_" + model_suffix(), exp);
        args.station_data = &joined;
        args.values_unit = decided_model_unit(exp);
        exp_values_units_[exp] = series_unit(args.values_unit, s_.mod_type);
        step = stations::process_station_variable(args);
        if (step.series) held_observation_files(exp, *step.series, step.series_files);
        step.series.reset();
        step.means.reset();
    };
    const bool ok = steps_.run("process_station_variable (" + exp + ")", station_step, errors_before, load_lines);
    if (ok) experiment_series_written(exp, step, first_warning);
    time_mean_in_decided_unit(exp);
    if (!(s_.save_matched_data && matched_obs_ok_)) return;
    steps_.run("save_matched_data (" + exp + ")", [&] {
        if (r.matched_error) std::rethrow_exception(r.matched_error);
        warn_boxes_without_points(exp, r.left_without_points);
        // Made from each file as it was read: the box means of the times
        // the observations' cover left undecided are kept or dropped now
        // that the experiment's series met the observations'.
        const bool any_apart = std::find(r.apart.begin(), r.apart.end(), true) != r.apart.end();
        const auto records = !r.records ? matched_store()
                             : any_apart ? kept_apart(exp, *r.records, r.apart)
                                         : std::move(r.records);
        r.records.reset();
        std::vector<bool>().swap(r.apart);
        matched_model_files_.emplace_back(exp, save_matched_model(exp, *records));
    });
}

// Without a conversion ("n/a", "none", "-") each source keeps its unit:
// the collocated differences, the bias and the statistics take the
// observations' numbers from an experiment's as they stand, and the
// difference maps (of the pair map_plots::difference_experiments decides)
// and the scatter of the experiments (each against the last, as
// process_scatter_exp_plot draws it) set one experiment's numbers against
// another's. One warning, before anything is compared, names the unit of
// every source set against another in another unit, and what mixes them.
void EvaluationRun::warn_units_not_compared() const {
    if (!s_.use_mod) return;
    if (!has_key(config_, "unit_to") || !style::no_unit_conversion(config_["unit_to"])) return;
    std::vector<std::string> clauses;
    if (s_.use_obs && !obs_values_unit_.empty()) {
        std::vector<std::string> others;
        for (const auto& exp : s_.experiments) {
            const auto it = exp_values_units_.find(exp);
            if (it == exp_values_units_.end() || style::same_unit(it->second, obs_values_unit_)) continue;
            others.push_back(fmt::format("{} in {}", exp, it->second.empty() ? std::string("no unit") : it->second));
        }
        if (!others.empty()) {
            clauses.push_back(fmt::format("the observations are in {} and {}, so the differences, the bias and the "
                                          "statistics of {} subtract values in one unit from values in another",
                                          obs_values_unit_, join(others, ", "),
                                          others.size() == 1 ? "that experiment" : "those experiments"));
        }
    }
    // The experiments the charts draw, in their order, with the unit their
    // time means (and station series) name.
    std::vector<std::string> exps;
    std::map<std::string, std::string> units;
    for (const auto& [exp, datasets] : datasets_mod_by_exp_) {
        if (datasets.empty()) continue;
        const auto it = exp_values_units_.find(exp);
        try {
            units[exp] = it != exp_values_units_.end() ? it->second : series_unit(decided_model_unit(exp), s_.mod_type);
        } catch (const std::exception&) {
            continue;  // no unit decided: its time mean is not drawn
        }
        exps.push_back(exp);
    }
    const auto wanted = [&](const char* step) {
        return std::find(s_.processing_steps.begin(), s_.processing_steps.end(), step) != s_.processing_steps.end();
    };
    const auto differ = [&](const std::string& a, const std::string& b) { return !style::same_unit(units[a], units[b]); };
    std::vector<std::string> mixed, named;
    const auto name = [&](const std::string& exp) {
        if (std::find(named.begin(), named.end(), exp) == named.end()) named.push_back(exp);
    };
    const bool maps = wanted("surface_map") || wanted("collocation_map") || wanted("burden") || wanted("zonal") ||
                      wanted("meridional");
    if (const auto pair = map_plots::difference_experiments(config_, exps); maps && pair && differ(pair->first, pair->second)) {
        mixed.push_back(fmt::format("the difference maps {} - {}", pair->first, pair->second));
        name(pair->first);
        name(pair->second);
    }
    if (wanted("scatter") && exps.size() >= 2) {
        for (std::size_t i = 0; i + 1 < exps.size(); ++i) {
            if (!differ(exps[i], exps.back())) continue;
            mixed.push_back(fmt::format("the scatter of {} against {}", exps[i], exps.back()));
            name(exps[i]);
            name(exps.back());
        }
    }
    if (!mixed.empty()) {
        std::vector<std::string> in;
        for (std::size_t i = 0; i < named.size(); ++i) {
            const std::string& u = units[named[i]];
            in.push_back(fmt::format("{}{} {}", named[i], i == 0 ? " is in" : " in", u.empty() ? "no unit" : u));
        }
        const std::string listed = in.size() == 1 ? in.front()
                                                  : join(std::vector<std::string>(in.begin(), in.end() - 1), ", ") +
                                                        " and " + in.back();
        const std::string charts = mixed.size() == 1 ? mixed.front()
                                                     : join(std::vector<std::string>(mixed.begin(), mixed.end() - 1),
                                                            ", ") + " and " + mixed.back();
        clauses.push_back(fmt::format("{}, so {} set values in one unit against values in another", listed, charts));
    }
    if (clauses.empty()) return;
    const Value& asked = config_["unit_to"];
    log::warning("Target unit of {} '{}' converts nothing: {}; give a target unit (var_spec or unit_to) to compare "
                 "them in one",
                 s_.variable, asked.is_string() ? asked.get<std::string>() : py_str(asked), join(clauses, "; "));
}

// The collocated file of every time average, with its maps and
// time-series charts (and through them the statistics table).
void EvaluationRun::collocation() {
    if (!s_.use_collocation) {
        log::info("SKIP: collocation (use_collocation is false)");
        return;
    }
    if (!s_.use_obs || !s_.use_mod) {
        log::info("SKIP: collocation (it needs observations and model data: use_obs={}, use_mod={})",
                  s_.use_obs ? "True" : "False", s_.use_mod ? "True" : "False");
        return;
    }
    if (!obs_station_ok_ || collocated_exps_.empty()) {
        steps_.fail("collocate_datasets",
                    std::string("nothing to collocate: ") +
                        (!obs_station_ok_ ? "no observation station files" : "no experiment station files"));
        return;
    }
    // Per time average, the observations' station file and each
    // experiment's, as their station steps wrote them.
    std::vector<std::vector<std::string>> series_files;
    std::vector<std::vector<std::pair<std::string, std::string>>> held_files(s_.time_averages.size());
    for (std::size_t k = 0; k < s_.time_averages.size(); ++k) {
        std::vector<std::string>& files = series_files.emplace_back(1, obs_series_files_.at(k));
        for (const auto& exp : collocated_exps_) {
            // The experiment's means over the times the observations hold,
            // where they are not its own.
            const auto paired = held_model_files_.find(exp);
            const bool reduced = paired != held_model_files_.end() && !paired->second.at(k).empty();
            files.push_back(reduced ? paired->second[k] : exp_series_files_.at(exp).at(k));
            const auto held = held_obs_files_.find(exp);
            if (held != held_obs_files_.end() && !held->second.at(k).empty()) {
                held_files[k].emplace_back(exp, held->second[k] == kHoldsNone ? std::string() : held->second[k]);
            }
        }
    }
    const CommittedFiles written;  // what the step commits
    const FirstWarning first_warning;
    std::vector<std::string> collocated_files;
    // The experiments' station series, let go once their files are
    // written, stay free in the heap of the thread that took them out of the
    // model files (the reading ahead), and the station steps' in the run's
    // own (some 160 MB at 1,000 hourly stations over 90 days): handed back
    // before the collocation reads the files back and joins them, which
    // would otherwise come on top.
    memory::release_all_free_memory();
    collocation_ok_ = steps_.run("collocate_datasets", [&] {
        collocated_files = stations::collocate_datasets({
            .show_station_timeseries = config_flag(config_, "show_station_timeseries_com", false),
            .config = config_,
            .data_type = s_.obs_type,
            .output_base = s_.output_base,
            .suffix = obs_suffix(),
            .region = s_.region,
            .readable_region = s_.readable_region,
            .region_bounds = s_.region_bounds,
            .read_data_format = s_.save_data_format,
            .save_data_format = s_.save_data_format,
            .save_plot_formats = s_.save_plot_formats,
            .start_date = s_.start_date,
            .end_date = s_.end_date,
            .obs_type = s_.obs_type,
            .mod_type = s_.mod_type,
            .time_averages = s_.time_averages,
            .use_tavg = get_bool(config_, "use_tavg", false),
            .station_suffix = config_text(config_, "station_suffix", ""),
            .model = s_.model,
            .var = s_.variable,
            .experiments = collocated_exps_,
            .debug = s_.debug,
            .use_collocation = true,
            .series_files = std::move(series_files),
            .held_observation_files = std::move(held_files),
        });
    });
    // The statistics tables are written by the collocation's time-series
    // charts, of the time averages that have them.
    statistics_written_ = statistics_committed(written);
    collocation_note_ = first_warning.message();
    if (!collocation_ok_ || collocated_files.empty()) return;
    // The processing steps work on the first average's collocated table.
    // They read its stations, their positions and its value columns: the
    // times and the station texts are left in the file (over 30 bytes of
    // each of its rows, which every processing step would hold).
    const std::string base = collocated_files.front();
    // The station charts' heaps are handed back before the table is read,
    // and the reading threads' heaps after: the processing steps come on top.
    memory::release_all_free_memory();
    steps_.run("read collocated file", [&] {
        io::ReadResult read = io::read_data_without(
            base, s_.save_data_format, {"time", "site_name", "elevation_m", "average_type", "n_valid"}, true);
        collocated_ = std::move(read.table);
        collocated_units_ = std::move(read.units);
        log::info("Collocated file: {}.{} ({} rows)", base, s_.save_data_format, collocated_->num_rows());
        // The processing steps pair the values as the pair tables do, by
        // station and period of the first average. A row of the file is a
        // station and time, the time its period's stamp (raw values: the
        // time itself), so each row is a period of its own; a run that is
        // one period of the average makes each station's rows that one
        // period, and one row.
        if (run_is_one_period()) collocated_ = station_means(*collocated_, s_.variable);
        memory::release_all_free_memory();
    });
    if (!collocated_) return;
    // The cause of a table without pairs is looked for among what came
    // before it, not among the failures of the charts drawn from it.
    if (auto unpaired = unpaired_experiments(*collocated_)) {
        // Model stations taken from the grid (no station file was read)
        // have ids of their own, which no observation station has.
        const auto unread = station_file_unread();
        unpaired_.emplace(std::move(*unpaired),
                          unread && !station_ids_meet(*collocated_)
                              ? *unread + "; the model stations came from the model grid and match no observation "
                                          "station"
                              : first_cause("no station has observed and model values at one time"));
    }
}

// Why the station steps took the stations of the data instead of a station
// file, when they did: the station file named is not there, or is a folder.
// None when a station file was read (or the model output is station output).
std::optional<std::string> EvaluationRun::station_file_unread() const {
    if (s_.mod_type == "mod_ver0d") return std::nullopt;
    const std::string file = config_text(config_, "station_file", "");
    std::error_code ec;
    if (py_strip(file).empty()) return "No station file is set";
    if (fs::is_directory(file, ec)) return "Station file is a folder, not a file: " + file;
    // Looked at, not opened: a named pipe or a device is found and not used.
    try {
        if (!regular_input_file(file)) return "Station file not found: " + file;
    } catch (const RuntimeError& e) {
        return std::string("Station file ") + e.what();
    }
    return std::nullopt;
}

// Whether a site id of the collocated table has an observed value in one
// row and a model value (of any experiment) in one row, not necessarily
// the same.
bool EvaluationRun::station_ids_meet(const Table& t) const {
    if (!t.has_column("site_id")) return true;  // nothing to tell
    std::set<std::string> observed, modelled;
    const auto ids_with_values = [&](const std::string& col, std::set<std::string>& ids) {
        if (!t.has_column(col)) return;
        const std::vector<double> v = t[col].to_doubles();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!std::isnan(v[i])) ids.insert(t["site_id"].text(i));
        }
    };
    ids_with_values(s_.variable + "_obs", observed);
    for (const auto& exp : collocated_exps_) ids_with_values(s_.variable + "_" + exp, modelled);
    return std::any_of(observed.begin(), observed.end(), [&](const std::string& id) { return modelled.count(id) > 0; });
}

// When no experiment of the collocated table has a pair (a row with both an
// observed and a model value): the experiments with what each holds, for
// the closing lines. Nothing when one has a pair.
std::optional<std::string> EvaluationRun::unpaired_experiments(const Table& t) const {
    const std::string obs_col = s_.variable + "_obs";
    const std::vector<double> all_obs = t.has_column(obs_col) ? t[obs_col].to_doubles() : std::vector<double>{};
    const auto observed = static_cast<std::size_t>(
        std::count_if(all_obs.begin(), all_obs.end(), [](double v) { return !std::isnan(v); }));
    std::vector<std::string> parts;
    for (const auto& exp : collocated_exps_) {
        const std::string col = s_.variable + "_" + exp;
        if (!t.has_column(col)) {
            parts.push_back(fmt::format("{}: no column {}", exp, col));
            continue;
        }
        const std::string held = skill_stats::observation_column_for(t, s_.variable, col);
        const std::vector<double> obs = t.has_column(held) ? t[held].to_doubles() : std::vector<double>{};
        const std::vector<double> mod = t[col].to_doubles();
        std::size_t values = 0, pairs = 0;
        for (std::size_t i = 0; i < mod.size(); ++i) {
            if (std::isnan(mod[i])) continue;
            ++values;
            pairs += i < obs.size() && !std::isnan(obs[i]);
        }
        if (pairs > 0) return std::nullopt;
        parts.push_back(fmt::format("{}: {} model values", exp, values));
    }
    return fmt::format("{} rows, {} observed values; {}", t.num_rows(), observed, fmt::join(parts, ", "));
}

stations::DatasetList EvaluationRun::pointers(const std::vector<Dataset>& list) {
    stations::DatasetList out;
    for (const auto& ds : list) out.push_back(&ds);
    return out;
}

}  // namespace zem::driver::detail

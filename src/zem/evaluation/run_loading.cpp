// Loading for an evaluation run: the observations, and each experiment's
// model files, all at once or one file after another.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/field_time_mean.hpp"
#include "zem/evaluation/file_levels.hpp"
#include "zem/evaluation/read_plan.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

namespace {

// The loader's datasets by file date, then path, so that "the first dataset
// of an experiment" is the earliest file.
model_reader::ModelDatasets datasets_in_key_order(model_reader::ModelDatasets&& loaded) {
    std::vector<std::pair<model_reader::FileDatePath, Dataset>> items;
    for (auto it = loaded.begin(); it != loaded.end(); ++it) items.emplace_back(it->first, std::move(it.value()));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    model_reader::ModelDatasets out;
    for (auto& [k, ds] : items) out.emplace(k, std::move(ds));
    return out;
}

// The observation datasets in key order: a regular network's files by the
// dates their names give, then by path (the order in which a station and
// time given by two files is taken from the first); GHOST months in order.
std::vector<Dataset> obs_in_key_order(obs_reader::ObsDatasets&& loaded) {
    std::vector<std::pair<obs_reader::ObsKey, Dataset>> items;
    for (auto it = loaded.begin(); it != loaded.end(); ++it) items.emplace_back(it->first, std::move(it.value()));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Dataset> out;
    out.reserve(items.size());
    for (auto& [k, ds] : items) out.push_back(std::move(ds));
    return out;
}

// The time steps of a model dataset; none when it has no times.
std::vector<Timestamp> model_times(const Dataset& ds) {
    std::vector<Timestamp> out;
    if (!ds.has_coord("time") || ds["time"].dtype() != VarType::time) return out;
    for (const auto& t : ds["time"].values<OptTime>()) {
        if (t) out.push_back(*t);
    }
    return out;
}

// The progress of reading an experiment's model files, one step per file,
// on standard error (where the log's lines go).
progress_bar_args model_progress(const std::string& exp, std::size_t files) {
    return {.total = static_cast<std::int64_t>(files),
            .desc = "Reading model files of " + exp,
            .unit = "file",
            .ncols = 80,
            .colour = "green",
            .smoothing = 0.2,
            .file = stderr};
}

}  // namespace

bool is_ghost(const std::string& obs_type) {
    const std::string t = py_lower(obs_type);
    return t.starts_with("ghost-") || t.starts_with("ghost_");
}

void EvaluationRun::load_observations() {
    if (!s_.use_obs) {
        log::info("SKIP: observations (use_obs is false)");
        return;
    }
    steps_.run("load_observations", [&] {
        std::optional<std::vector<std::string>> variables;
        Value contexts = Value::object();
        if (is_ghost(s_.obs_type)) {
            const Value mapping = style::get_var_crosswalk({.data_type = s_.obs_type, .variable = s_.var_spec});
            const std::string ghost_var = mapping["variable"].is_string() ? mapping["variable"].get<std::string>()
                                                                          : s_.obs_var;
            variables = std::vector<std::string>{ghost_var};
            contexts[ghost_var] = variable_context_["obs"];
        }
        obs_reader::DroppedFiles dropped;
        if (!variables) start_observations_as_read();
        std::size_t files = 0;
        TimesFound times;
        const auto add_times = [&](const Dataset& ds) {
            try {
                times.add(obs_reader::time_steps_of(ds));
            } catch (const std::exception&) {
                // a dataset whose times cannot be read says nothing of where the data lie
            }
        };
        std::function<void(const obs_reader::ObsKey&, Dataset&&)> on_dataset;
        if (obs_as_read_) {
            on_dataset = [&](const obs_reader::ObsKey&, Dataset&& ds) {
                ++files;
                add_times(ds);
                take_observation_file(std::move(ds));
            };
        }
        const std::vector<std::string> fields = variables ? std::vector<std::string>{} : observation_fields();
        const obs_reader::load_observations_args load_args{
            .obs_base_dir = s_.obs_path,
            .start_date = s_.start_date,
            .end_date = s_.end_date,
            .obs_type = s_.obs_type,
            .obs_version = s_.obs_version,
            .region_bounds = s_.region_bounds,
            .debug = s_.debug,
            .max_workers = s_.max_workers,
            .time_average = config_text(config_, "obs_dataset_type", "daily"),
            .variables = variables,
            .variable_contexts = contexts,
            .dropped = &dropped,
            .fields = fields,
            // The variable read: the first of the fields (observation_fields).
            .variable = fields.empty() ? std::string() : fields.front(),
            .on_dataset = on_dataset,
        };
        if (obs_as_read_ && obs_as_read_->join) {
            // The files read again, should the join need the places the
            // station file's ids take in them: the same files, each as the
            // loader gives it, said nothing of (this reading's lines are
            // the run's first reading's).
            obs_reader::load_observations_args again = load_args;
            again.dropped = nullptr;
            again.quiet = true;
            obs_as_read_->join->run_files([again](const std::function<void(const Dataset&)>& each) mutable {
                std::vector<log::HeldRecord> unsaid;
                const log::HoldOnThisThread hold(unsaid);
                again.on_dataset = [&](const obs_reader::ObsKey&, Dataset&& ds) { each(ds); };
                obs_reader::load_observations(again);
            });
        }
        auto loaded = obs_reader::load_observations(load_args);
        report_unused_files("Observation file", dropped);
        if (!obs_as_read_) {
            obs_datasets_ = obs_in_key_order(std::move(loaded));
            files = obs_datasets_.size();
            for (const auto& ds : obs_datasets_) add_times(ds);
        }
        if (files == 0) throw no_observation_files(dropped);
        log::info("Loaded {} observation dataset(s) of {}", files, s_.obs_type);
        obs_loaded_ = true;
        times_found_.emplace_back("observations", std::move(times));
    });
}

// The observations are read file by file when their station step reads
// the stations of the station file (stations::station_series_join): the
// join, made here, takes each file as the loader hands it over. What
// making it logs or throws (the station file read, the catalogue's
// mapping) belongs to the station step, which says it.
void EvaluationRun::start_observations_as_read() {
    obs_as_read_.reset();
    if (is_ghost(s_.obs_type) || !has_key(config_, "load_station_timeseries_obs") ||
        !truthy(config_["load_station_timeseries_obs"])) {
        return;
    }
    ObservationsAsRead o;
    try {
        const log::HoldOnThisThread hold(o.held);
        const stations::DatasetList none;
        stations::read_station_data_args args = series_args(none, "", config_);
        args.data_type = s_.obs_type;
        args.exp.reset();
        o.join = stations::station_series_join(args);
        if (!o.join) return;
    } catch (const std::exception&) {
        o.error = std::current_exception();
    }
    obs_as_read_ = std::move(o);
}

// One observation file read one by one: its series joined, what the unit
// checks read of it kept (UnitAttributes), and the file let go.
void EvaluationRun::take_observation_file(Dataset&& ds) {
    ObservationsAsRead& o = *obs_as_read_;
    o.unit_attributes.add(ds);
    if (!o.join || o.error) return;
    const log::HoldOnThisThread hold(o.held);
    try {
        o.join->add(&ds);
    } catch (const std::exception&) {
        o.error = std::current_exception();
        o.join.reset();
    }
}

// Loads the model datasets of one experiment; false when it failed.
bool EvaluationRun::load_model(const std::string& exp) {
    const std::string step = "load_model_data (" + exp + ")";
    return steps_.run(step, [&] {
        model_folder(exp);
        loading::DroppedFiles dropped;
        auto args = model_args(exp, s_.max_workers);
        args.dropped = &dropped;
        args.fields = {model_field_name()};
        std::vector<model_reader::LeftOutFile> left_out;
        const auto found = model_reader::find_model_files(args, &left_out);
        ProgressBar progress(model_progress(exp, found ? found->size() : 0));
        args.progress = &progress;
        auto loaded = datasets_in_key_order(model_reader::load_model_data(args));
        if (found && !found->empty() && !left_out.empty()) {
            // The file read alone leaves part of the period without values,
            // or all of it (it could not be read): the files left out give
            // what it lacks (ValidTimes, after it).
            ValidTimes probe(model_field_name());
            for (auto it = loaded.begin(); it != loaded.end(); ++it) probe.claim(it.value());
            if (const auto rest = files_for_what_is_lacking(exp, found->front(), left_out, probe)) {
                args.files = &*rest;
                auto more = datasets_in_key_order(model_reader::load_model_data(args));
                for (auto it = more.begin(); it != more.end(); ++it) loaded.emplace(it->first, std::move(it.value()));
            }
        }
        progress.close();
        TimesFound times;
        for (const auto& [date, ds] : loaded) times.add(model_times(ds));
        report_unused_files("Model file of experiment " + exp, dropped, &times);
        if (loaded.empty()) throw no_model_files(exp, &dropped);
        FileLevels levels(model_field_name(), get(config_, "model_level", Value()));
        for (const auto& [date, ds] : loaded) levels.add(ds);
        datasets_mod_by_exp_[exp] = std::move(loaded);
        log::info("Loaded {} model dataset(s) of experiment {}", datasets_mod_by_exp_[exp].size(), exp);
        times_found_.emplace_back(exp, std::move(times));
        levels.warn(exp, level_warnings_);
    });
}

// The variables the station step reads from the observations' NetCDF
// files: the variable of the mapping, its coordinates and the positions
// the region test reads. None when the mapping cannot be had (the station
// step says why).
std::vector<std::string> EvaluationRun::observation_fields() const {
    std::vector<std::string> fields;
    try {
        const Value mapping =
            style::get_var_crosswalk({.data_type = s_.obs_type, .variable = s_.var_spec, .model_name = s_.model});
        if (!mapping.is_object() || !has_key(mapping, "variable")) return fields;
        fields.push_back(py_str(mapping["variable"]));
        const Value coords = get(mapping, "coords", Value::object());
        for (const char* key : {"time", "lat", "lon"}) {
            if (coords.is_object() && has_key(coords, key)) fields.push_back(py_str(coords[key]));
        }
    } catch (const std::exception&) {
        return {};
    }
    fields.insert(fields.end(), {"latitude", "longitude"});
    return fields;
}

model_reader::load_model_data_args EvaluationRun::model_args(const std::string& exp, int max_workers) const {
    return {
        .exp = exp,
        .var = s_.model_var,
        .mod_path = s_.mod_path,
        .start_date = s_.start_date,
        .end_date = s_.end_date,
        .region_bounds = s_.region_bounds,
        .debug = s_.debug,
        .max_workers = max_workers,
        .mod_type = s_.mod_type,
        .use_tavg = get_bool(config_, "use_tavg", false),
        .variable_context = variable_context_["model"],
    };
}

fs::path EvaluationRun::model_folder(const std::string& exp) const {
    const auto folder = model_reader::find_experiment_folder(s_.mod_path, exp);
    if (!folder) {
        throw FileNotFoundError(fmt::format("Model folder of experiment '{}' not found: {}", exp,
                                            (fs::path(s_.mod_path) / py_lower(exp)).string()));
    }
    return *folder;
}

// The name the model datasets give the run's variable (go3 for
// "O3|go3|O3|ppb").
std::string EvaluationRun::model_field_name() const {
    const Value mapping = style::get_var_crosswalk({.data_type = s_.mod_type, .variable = s_.var_spec});
    const std::string mapped = mapping["variable"].is_string() ? mapping["variable"].get<std::string>() : "";
    return mapped.empty() ? s_.variable : mapped;
}

// Whether an experiment's station series can be taken out file by file
// while its files are read: the station list comes from a station file
// (not from the model files), no uniform time grid is asked for (its
// step comes from all files at once), the files hold series (not
// time-averaged output), and the station step reads series at all.
bool EvaluationRun::series_file_by_file() const {
    const std::string station_file = py_str(get(config_, "station_file", ""));
    std::error_code ec;
    const bool step_reads = truthy(get(config_, "show_station_map", false)) ||
                            truthy(get(config_, "use_station_file", false)) ||
                            (truthy(get(config_, "use_collocation", false)) &&
                             truthy(get(config_, "show_station_timeseries_com", false)));
    return !station_file.empty() && fs::is_regular_file(station_file, ec) &&
           !truthy(get(config_, "use_uniform_time_grid", false)) && s_.mod_type != "mod_tavg" && step_reads;
}

// The files of one experiment, or the error of the folder or the search.
void EvaluationRun::find_experiment_files(const std::string& exp, const model_reader::load_model_data_args& args,
                                          ExperimentFiles& r) const {
    try {
        model_folder(exp);
        std::vector<model_reader::LeftOutFile> left_out;
        auto found = model_reader::find_model_files(args, &left_out);
        if (!found || found->empty()) throw no_model_files(exp);
        model_reader::log_left_out(exp, left_out);
        r.found = std::move(*found);
        r.left_out = std::move(left_out);
    } catch (...) {
        r.load_error = std::current_exception();
    }
}

namespace {

// The parts of one file (their levels kept by keep_levels) joined along time, as a reading of
// the whole file would hold them: variables along time are joined in the
// parts' order, the others taken from the first part.
Dataset join_parts(std::vector<Dataset>&& parts) {
    if (parts.size() == 1) return std::move(parts.front());
    Dataset& first = parts.front();
    Dataset out;
    out.attrs = first.attrs;
    out.encoding = first.encoding;
    for (const auto& name : first.variable_names()) {
        const bool coord = first.has_coord(name);
        if (!first[name].has_dim("time")) {
            if (coord) out.set_coord(name, first[name]);
            else out.set_data_var(name, first[name]);
            continue;
        }
        for (const Dataset& part : parts) {
            const Variable& p = part[name];
            if (p.dims() != first[name].dims() || p.dtype() != first[name].dtype()) {
                throw RuntimeError(fmt::format("the parts of a model file do not agree on {}", name));
            }
        }
        std::vector<Variable> pieces;
        pieces.reserve(parts.size());
        for (Dataset& part : parts) pieces.push_back(std::move(part[name]));
        Variable whole = concat_variables(pieces, "time");
        if (coord) out.set_coord(name, std::move(whole));
        else out.set_data_var(name, std::move(whole));
    }
    parts.clear();
    return out;
}

}  // namespace

// The files the choice left out for `chosen` (a file matching or covering
// the period, read alone), by date then path, when what `held` claimed of
// it leaves part of the period without values, or all of it (a file that
// could not be read, or holds no step of the period), said in a warning:
// read after it, each gives only the values it lacks. None when it lacks
// none.
std::optional<std::vector<model_reader::FileDatePath>> EvaluationRun::files_for_what_is_lacking(
    const std::string& exp, const model_reader::FileDatePath& chosen, const std::vector<model_reader::LeftOutFile>& left_out,
    const ValidTimes& held) const {
    const auto lacking = held.left_without_values(requested_period(s_.start_date, s_.end_date));
    if (!lacking) return std::nullopt;
    std::vector<model_reader::FileDatePath> rest;
    std::vector<std::string> names;
    for (const auto& f : left_out) rest.emplace_back(f.start, f.file);
    std::stable_sort(rest.begin(), rest.end());
    for (const auto& f : rest) names.push_back(fs::path(f.second).filename().string());
    const std::string what = *lacking == ValidTimes::kNoValueInPeriod
                                 ? std::string("gives it no value")
                                 : "leaves it without values in part (" + *lacking + ")";
    log::warning("Experiment {}: {} is read in place of the other files of the period, but {}; the files left out for "
                 "it are read after it, each giving only values it lacks: {}",
                 exp, fs::path(chosen.second).filename().string(), what, join(names, ", "));
    return rest;
}

// Whether the processing steps asked for read the experiments' fields
// near the surface only (keep_levels), decided from what each step
// reads: the surface maps, the scatter and the Taylor charts read one
// level; the burden map and the zonal and meridional sections read every
// level, and so do a "burden" plot type and the common scale of
// publication-style scatter plots (taken over all of a field's values);
// the bias maps read the collocated table alone. `config` is the
// configuration the reading got (the reading ahead has its own copy: the
// run's may change meanwhile).
bool EvaluationRun::surface_processing(const Value& config) const {
    for (const auto& step : s_.processing_steps) {
        if (step == "burden" || step == "zonal" || step == "meridional") return false;
    }
    if (has_key(config, "plot_type") && config["plot_type"].dump().find("burden") != std::string::npos) return false;
    return !(config_flag(config, "publication_style", false) && config_flag(config, "use_normalized_scale", false));
}

// Reads one experiment's files found by find_experiment_files one at a
// time, in date order: as each file is read, its station series (and,
// when `matched_wanted()` says so, its matched records) are taken out, its
// field is added to the experiment's time mean (FieldTimeMean) on the
// levels the processing steps read, and the file is let go. What the
// station step and the matched file get is what they would get from all
// files at once; the processing steps get the time mean, as the
// experiment's one dataset. `config` is the configuration the station
// reading gets (and may change).
void EvaluationRun::read_experiment_files(const std::string& exp, const model_reader::load_model_data_args& args,
                                          Value& config, const std::function<bool()>& matched_wanted,
                                          ExperimentFiles& r) const {
    if (r.load_error) return;
    try {
        loading::DroppedFiles dropped;
        model_reader::load_model_data_args counted = args;
        counted.dropped = &dropped;
        r.progress = std::make_unique<ProgressBar>(model_progress(exp, r.found.size()));
        counted.progress = r.progress.get();
        // Every file, by date, then by path: files whose names give one
        // date are all read (a valid time that two give is taken from the
        // first, ValidTimes).
        std::vector<model_reader::FileDatePath> order = r.found;
        std::stable_sort(order.begin(), order.end());
        std::size_t files_read = 0;
        std::optional<bool> matched;
        // What is read of each file, and whether in parts (read_plan).
        const ExperimentReading reading({.field = model_field_name(),
                                         .period = requested_period(s_.start_date, s_.end_date),
                                         .config = &config,
                                         .surface_only = surface_processing(config),
                                         .debug = s_.debug,
                                         .first_file = order.front()});
        FieldTimeMean mean(model_field_name(), exp, s_.start_date, s_.end_date);
        // Which valid times each file gives (each once, from the first file
        // that holds it): what the matched records and the time mean take.
        ValidTimes held(model_field_name());
        std::optional<model_reader::FileDatePath> kept_file;
        // The stations' boxes of the matched records, found once for the
        // files' grid.
        processing::StationBoxes boxes;
        r.series.emplace(s_.variable, format_timestamp(s_.start_date, "%Y-%m-%d"),
                         format_timestamp(s_.end_date, "%Y-%m-%d"));
        r.levels.emplace(model_field_name(), get(config, "model_level", Value()));
        // A file's station series, matched records (of the steps `counted`
        // marks) and attributes.
        auto take_file = [&](const model_reader::FileDatePath& file, const Dataset& ds,
                             const std::vector<bool>& given) {
            r.times.add(model_times(ds));
            r.levels->add(ds);
            const stations::DatasetList one{&ds};
            if (!r.series_error) {
                try {
                    stations::SeriesReport report;
                    auto args = series_args(one, exp, config);
                    args.report = &report;
                    r.series->add(stations::read_station_data(args));
                    r.series_report.add(report);
                } catch (...) {
                    r.series_error = std::current_exception();
                }
            }
            if (!matched) matched = matched_wanted();
            if (*matched && !r.matched_error) {
                try {
                    if (!r.records) r.records = matched_store();
                    const std::vector<matched::Record> made =
                        matched_records(ds, config, given, boxes, nullptr, nullptr, nullptr, &r.apart);
                    r.records->add(made);
                } catch (...) {
                    r.matched_error = std::current_exception();
                }
            }
            if (kept_file) r.later_attributes.add(ds);
            else kept_file = file;
        };
        // A file read in parts: each is added to the time mean as it comes,
        // and what `reading` keeps of it waits for the file's last part, when
        // the parts are joined and the file is taken. (None while a file
        // passed over sends its parts.) The valid times each part gives are
        // kept beside it, for the file's whole.
        struct InParts {
            model_reader::FileDatePath file;
            std::vector<Dataset> parts;
            std::vector<bool> counted;
        };
        std::optional<InParts> in_parts;
        auto take_parts = [&] {
            if (!in_parts) return;
            const Dataset joined = join_parts(std::move(in_parts->parts));
            const model_reader::FileDatePath file = std::move(in_parts->file);
            const std::vector<bool> given = std::move(in_parts->counted);
            in_parts.reset();
            take_file(file, joined, given);
        };
        auto add_part = [&](Dataset&& ds, bool first) {
            const std::vector<bool> given = held.claim(ds, !first);
            if (first) mean.add(ds, given);
            else mean.add_part(ds, given);
            in_parts->counted.insert(in_parts->counted.end(), given.begin(), given.end());
            in_parts->parts.push_back(reading.part_levels(std::move(ds)));
        };
        if (reading.in_parts()) {
            counted.more_parts = [&](const model_reader::FileDatePath&, Dataset&& ds) {
                if (!in_parts) return;
                add_part(std::move(ds), false);
            };
        }
        const auto on_file = [&](const model_reader::FileDatePath& file, Dataset&& ds) {
            take_parts();
            ++files_read;
            if (!reading.in_parts()) {
                const std::vector<bool> given = held.claim(ds);
                take_file(file, ds, given);
                mean.add(reading.mean_levels(std::move(ds)), given);
                return;
            }
            in_parts.emplace(InParts{.file = file, .parts = {}, .counted = {}});
            add_part(std::move(ds), true);
        };
        const auto narrowing = [&](const model_reader::FileDatePath& f) { return reading.narrowing_of(f); };
        model_reader::load_model_files(counted, order, on_file, narrowing);
        take_parts();
        // The file read alone leaves part of the period without values, or
        // all of it (it could not be read): the files left out give what it
        // lacks.
        if (!r.left_out.empty()) {
            if (const auto rest = files_for_what_is_lacking(exp, order.front(), r.left_out, held)) {
                model_reader::load_model_files(counted, *rest, on_file, narrowing);
                take_parts();
            }
        }
        r.dropped = dropped;
        if (files_read == 0) throw no_model_files(exp, &dropped);
        held.warn(exp);
        r.left_without_points = boxes.left_without_points();
        r.first.emplace(*kept_file, mean.take());
        r.files = files_read;
        log::info("Loaded {} model dataset(s) of experiment {}", r.files, exp);
        if (r.files > 1) log::debug("Released {} later model dataset(s) of experiment {}", r.files - 1, exp);
    } catch (...) {
        r.load_error = std::current_exception();
        r.first.reset();
    }
}

// The reading ahead (ReadAhead), with more than one reading thread
// (max_workers): the experiments' files found and read through
// find_experiment_files and read_experiment_files on a thread of its own
// from the start of the run. Not when the station reading's interpolation
// warning may be due (it is given once per process, by whichever reading
// comes first).
void EvaluationRun::start_reading_ahead() {
    if (s_.max_workers < 2) return;
    if (has_key(config_, "spatial_interp_method") && config_["spatial_interp_method"] != "nearest") return;
    ReadAhead::Plan plan;
    plan.experiments = s_.experiments;
    plan.config = config_;
    plan.field = model_field_name();
    plan.matched_data = s_.save_matched_data;
    for (const auto& exp : s_.experiments) plan.args.push_back(model_args(exp, 1));
    plan.find = [this](const std::string& exp, const model_reader::load_model_data_args& args, ExperimentFiles& r) {
        find_experiment_files(exp, args, r);
    };
    plan.read = [this](const std::string& exp, const model_reader::load_model_data_args& args, Value& config,
                       const std::function<bool()>& matched_wanted,
                       ExperimentFiles& r) { read_experiment_files(exp, args, config, matched_wanted, r); };
    ahead_ = ReadAhead::start(std::move(plan));
}

// Experiment i's files: as read ahead (its held log lines written now),
// or read here.
ExperimentFiles EvaluationRun::experiment_files(std::size_t i) {
    if (ahead_) return ahead_->take(i);
    ExperimentFiles r;
    const std::string& exp = s_.experiments[i];
    const auto args = model_args(exp, 1);
    const memory::RecycleLargeBlocks recycle;
    find_experiment_files(exp, args, r);
    read_experiment_files(exp, args, config_, [this] { return s_.save_matched_data && matched_obs_ok_; }, r);
    return r;
}

// Once an experiment's station series and matched records are taken
// out, the processing steps read its field only through its time mean
// over all of its files (FieldTimeMean): that mean is kept, as the
// experiment's one dataset, and the datasets are released.
std::vector<std::vector<bool>> EvaluationRun::claim_valid_times(const std::string& exp, ValidTimes& held) {
    std::vector<std::vector<bool>> given;
    auto found = datasets_mod_by_exp_.find(exp);
    if (found == datasets_mod_by_exp_.end()) return given;
    for (auto it = found.value().begin(); it != found.value().end(); ++it) given.push_back(held.claim(it.value()));
    return given;
}

void EvaluationRun::keep_time_mean(const std::string& exp, const std::vector<std::vector<bool>>& given,
                                   const ValidTimes& held) {
    auto found = datasets_mod_by_exp_.find(exp);
    if (found == datasets_mod_by_exp_.end() || found->second.empty()) return;
    auto& loaded = found.value();
    const model_reader::FileDatePath first_file = loaded.begin()->first;
    FieldTimeMean mean(model_field_name(), exp, s_.start_date, s_.end_date);
    std::size_t k = 0;
    for (auto it = loaded.begin(); it != loaded.end(); ++it, ++k) {
        mean.add(it.value(), given.at(k));
        it.value() = Dataset();
    }
    held.warn(exp);
    if (loaded.size() > 1) log::debug("Released {} later model dataset(s) of experiment {}", loaded.size() - 1, exp);
    model_reader::ModelDatasets kept;
    kept.emplace(first_file, mean.take());
    loaded = std::move(kept);
}

void EvaluationRun::summarise() {
    log::info("Experiments with model data: {}",
              datasets_mod_by_exp_.empty() ? std::string("none") : fmt::format("{}", fmt::join(loaded_exps(), ", ")));
}

std::vector<std::string> EvaluationRun::loaded_exps() const {
    std::vector<std::string> out;
    for (const auto& [exp, list] : datasets_mod_by_exp_) out.push_back(exp);
    return out;
}

}  // namespace zem::driver::detail

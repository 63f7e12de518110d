#pragma once
// The evaluation run behind zem::driver, split by stage: the run
// configuration (run_config.cpp), the loading of observations and models
// (run_loading.cpp) and its reading ahead (read_ahead.hpp), the accounting
// of the files found and not used (run_unused_files.cpp), what the data
// read cover of the period (run_coverage.cpp), the station
// steps and the collocation (run_stations.cpp), the matched files and pair
// tables (run_matched.cpp), the processing steps and bias maps
// (run_processing.cpp) and the closing list of outputs (run_outputs.cpp).
// evaluation_run.cpp holds the order of the steps.
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/period.hpp"
#include "zem/data/table.hpp"
#include "zem/evaluation/driver.hpp"
#include "zem/evaluation/field_time_mean.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/evaluation/read_ahead.hpp"
#include "zem/evaluation/times_found.hpp"
#include "zem/evaluation/unit_attributes.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/stations/held_observations.hpp"
#include "zem/stations/matched.hpp"
#include "zem/stations/stations.hpp"

namespace zem::driver::detail {

// Run configuration values as the steps read them (run_config.cpp).
bool config_flag(const Value& config, const std::string& key, bool def);
std::string config_text(const Value& config, const std::string& key, const std::string& def);

// True for a GHOST network's observation type ("ghost-<network>" or
// "ghost_<network>", any letter case): pre-averaged station files, whose
// loader applies the observation side of var_spec (run_loading.cpp).
bool is_ghost(const std::string& obs_type);

// The configuration handed to the steps: the file's keys plus the driver's
// defaults for the keys that the steps require or read with other defaults;
// "experiments" and "exp_labels" as comma-separated texts.
Value step_config(const Value& config, const RunSettings& s);

// The error lines (records at error level or above, of any thread) logged
// while it lives: how many, and the text of each that holds a word (rules
// and empty lines of a message block are counted, not kept).
class ErrorLines {
public:
    ErrorLines();
    ~ErrorLines();
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;
    std::size_t count() const;
    // The first line with a word logged after the first `since` lines, if
    // any, leaving out the lines from position `skip_from` up to (not
    // including) `skip_to`.
    std::optional<std::string> first_since(std::size_t since, std::size_t skip_from = 0,
                                           std::size_t skip_to = 0) const;

private:
    class Watch;
    std::shared_ptr<Watch> watch_;
};

// The first warning (or error) logged on the thread that made it, while it
// lives; records of other threads (the reading ahead) are not watched.
class FirstWarning {
public:
    FirstWarning();
    ~FirstWarning();
    FirstWarning(const FirstWarning&) = delete;
    FirstWarning& operator=(const FirstWarning&) = delete;
    std::optional<std::string> message() const;

private:
    class Watch;
    std::shared_ptr<Watch> watch_;
};

// Where the observation and model steps report a failure: the first line of
// the error log and the trace text. A step that logs an error line fails
// too, even when it ends normally (a chart of one experiment that could not
// be drawn): the run did less than it was asked. `causes` holds each failed
// step's first cause, beside `failed`. `reasons` holds, in the order of the
// run, each failure ("<step>: <message>") and what a step that came out
// empty, or that logged an error line, logged first: the causes the
// closing lines name when the run made no statistics table.
struct StepLog {
    std::vector<std::string> failed;
    std::vector<std::string> causes;
    std::vector<std::string> reasons;
    const ErrorLines* errors = nullptr;  // the run's error lines, when they are watched

    // Error lines of the run, by position, from `from` up to (not
    // including) `to`.
    struct ErrorSpan {
        std::size_t from = 0;
        std::size_t to = 0;
    };

    // Whether `f` ended normally (its results may be used even when it
    // logged an error line; the step is failed all the same). The error
    // lines of the step are those after the first `errors_since` of the
    // run (default: those logged while `f` runs), but those of `others`
    // (lines of another step logged in between, within that range).
    template <class F>
    bool run(const std::string& step, F&& f, std::optional<std::size_t> errors_since = std::nullopt,
             ErrorSpan others = {}) {
        bool ok = true;
        const std::size_t errors_before = errors_since ? *errors_since : errors ? errors->count() : 0;
        const FirstWarning first_line;  // what the step logs first, a warning that may explain its error
        try {
            f();
        } catch (const std::exception& e) {
            fail(step, e);
            ok = false;
        }
        if (ok && errors) {
            if (const std::size_t n = errors->count() - errors_before - (others.to - others.from); n > 0) {
                const std::string first =
                    errors->first_since(errors_before, others.from, others.to).value_or("an error line");
                const std::string message =
                    n == 1 ? first : fmt::format("{} (and {} more error line(s))", first, n - 1);
                log::error("ERROR in {}: {}", step, message);
                failed.push_back(step);
                causes.push_back(message);
                reasons.push_back(first_line.message().value_or(step + ": " + message));
            }
        }
        memory::release_free_memory();  // what the step let go of, before the next one
        return ok;
    }

    void fail(const std::string& step, const std::exception& e) {
        log::error("ERROR in {}: {}", step, e.what());
        log::error("{}", trace_text(e));
        failed.push_back(step);
        causes.push_back(e.what());
        reasons.push_back(step + ": " + e.what());
    }

    void fail(const std::string& step, const std::string& message) {
        log::error("ERROR in {}: {}", step, message);
        failed.push_back(step);
        causes.push_back(message);
        reasons.push_back(step + ": " + message);
    }
};

// One evaluation run: the settings, the run configuration handed to the
// steps, the loaded datasets and the failures so far.
class EvaluationRun {
public:
    // `run_warning` watches for the run's first warning from before the
    // run's first lines (made here when none is given).
    EvaluationRun(Value config, RunSettings settings, std::unique_ptr<FirstWarning> run_warning = nullptr);
    ~EvaluationRun();

    // Runs the steps in order; 0 when every step succeeded, 1 otherwise.
    int run(std::ostream& out);

private:
    // The model steps of every experiment, one experiment at a time.
    void model_steps(bool file_by_file);

    // Loading (run_loading.cpp).
    // One warning for each side of var_spec whose operation no loader
    // applies, saying which source leaves it and why.
    void warn_operations_left() const;
    void load_observations();
    // Before anything is compared (run_checks.cpp): the observations' values
    // have a unit, as their files give it or as the catalogue or var_spec
    // says they are in, which is the target unit where nothing else gives
    // one; ValueError naming the fix when none can be decided.
    void decide_observation_unit();
    // Once the observations' station step has named the unit their series
    // hold: the unit the run compares in (compared_unit) is the target
    // unit of the configuration every processing step and chart reads
    // (processing_config), so that each table, chart, colour scale and
    // axis label is in it, whether a target, the catalogue or the files
    // gave it. Without a conversion ("n/a") or without observations the
    // configuration is read as it is.
    void decide_compared_unit();
    bool load_model(const std::string& exp);
    // The names read from the observation files: the variable first (the
    // name the mapping gives it), then its declared coordinates and the
    // stations' places; empty when the mapping gives none.
    std::vector<std::string> observation_fields() const;
    model_reader::load_model_data_args model_args(const std::string& exp, int max_workers) const;
    std::filesystem::path model_folder(const std::string& exp) const;
    std::string model_field_name() const;
    bool series_file_by_file() const;
    bool surface_processing(const Value& config) const;
    void find_experiment_files(const std::string& exp, const model_reader::load_model_data_args& args,
                               ExperimentFiles& r) const;
    void read_experiment_files(const std::string& exp, const model_reader::load_model_data_args& args,
                               Value& config, const std::function<bool()>& matched_wanted,
                               ExperimentFiles& r) const;
    // The reading ahead of the experiments' files (ReadAhead), when it can run.
    void start_reading_ahead();
    // Experiment i's files: as read ahead, or read here.
    ExperimentFiles experiment_files(std::size_t i);
    // `given`: per dataset of the experiment, in order, the time steps it
    // gives (held, the experiment's ValidTimes, claimed them).
    void keep_time_mean(const std::string& exp, const std::vector<std::vector<bool>>& given, const ValidTimes& held);
    std::optional<std::vector<model_reader::FileDatePath>> files_for_what_is_lacking(
        const std::string& exp, const model_reader::FileDatePath& chosen,
        const std::vector<model_reader::LeftOutFile>& left_out, const ValidTimes& held) const;
    // The experiment's ValidTimes claimed for each of its datasets, in order
    // (what an earlier dataset gave is set missing in each).
    std::vector<std::vector<bool>> claim_valid_times(const std::string& exp, ValidTimes& held);
    void summarise();
    std::vector<std::string> loaded_exps() const;

    // Files found and not used (run_unused_files.cpp).
    void report_unused_files(const std::string& what, const loading::DroppedFiles& dropped,
                             const TimesFound* given = nullptr);
    // The error of a source that gave no dataset; with what the readers
    // dropped, it says how many files were read and why they gave none.
    FileNotFoundError no_observation_files(const loading::DroppedFiles& dropped) const;
    FileNotFoundError no_model_files(const std::string& exp, const loading::DroppedFiles* dropped = nullptr) const;

    // What the data read cover of the period (run_coverage.cpp).
    void warn_period_past_data() const;
    void warn_period_before_data() const;
    void warn_gaps_in_period() const;

    // Station steps and collocation (run_stations.cpp).
    std::string obs_suffix() const;
    std::string model_suffix() const;
    stations::read_station_data_args series_args(const stations::DatasetList& datasets, const std::string& exp,
                                                 Value& config) const;
    stations::process_station_variable_args station_args(bool show_series, const stations::DatasetList& datasets,
                                                         const std::string& data_type, const std::string& suffix,
                                                         std::optional<std::string> exp);
    bool collocation_asked() const;
    bool statistics_expected() const;
    void observation_station_step();
    void experiment_series_written(const std::string& exp, const stations::StationStepResult& step,
                                   const FirstWarning& first_warning);
    void model_station_step(const std::string& exp);
    bool keeps_observation_series() const;
    void held_observation_files(const std::string& exp, const stations::StationList& model,
                                const std::vector<std::pair<std::string, std::string>>& series_files);
    void held_model_file(const std::string& exp, const stations::StationList& model,
                         const std::vector<std::pair<std::string, std::string>>& series_files, std::size_t k,
                         const RequestedPeriod& run);
    void require_series(const std::string& exp, const stations::StationList& series,
                        const stations::SeriesReport& report) const;
    void warn_model_units(const std::string& exp, const std::vector<Dataset>& later_attributes = {}) const;
    std::string series_unit(const std::optional<std::string>& values_unit, const std::string& data_type) const;
    std::string compared_unit() const;
    std::optional<std::string> matched_unit(const std::string& series_unit) const;
    std::optional<std::string> model_values_unit(const std::string& exp,
                                                 const std::vector<Dataset>& later_attributes = {}) const;
    void decide_model_unit(const std::string& exp, const std::vector<Dataset>& later_attributes = {});
    std::optional<std::string> decided_model_unit(const std::string& exp) const;
    void time_mean_in_decided_unit(const std::string& exp);
    // `errors_before`: the run's error lines before the files were read,
    // so that what the reading logged (the station series are taken out
    // while the files are read) counts for the experiment's station step.
    void model_file_by_file(const std::string& exp, ExperimentFiles&& r, std::size_t errors_before);
    void collocation();
    void warn_units_not_compared() const;
    std::optional<std::string> unpaired_experiments(const Table& t) const;
    std::optional<std::string> station_file_unread() const;
    bool station_ids_meet(const Table& t) const;
    static stations::DatasetList pointers(const std::vector<Dataset>& list);
    // The observation datasets the unit checks read: every dataset, or the
    // attributes kept of the files read one by one.
    stations::DatasetList obs_unit_datasets() const;
    void start_observations_as_read();
    void take_observation_file(Dataset&& ds);

    // Matched files and pair tables (run_matched.cpp).
    void matched_observations();
    std::string matched_observation_file(const std::string& station_file, const std::string& base,
                                         bool add_stations);
    void matched_model(const std::string& exp, const std::vector<std::vector<bool>>& given);
    void pair_tables();
    void warn_unmet_pair_times(const std::string& time_avg) const;
    std::string unpaired_cause(const std::string& exp) const;
    std::string matched_base() const;
    std::unique_ptr<matched::RecordStore> matched_store() const;
    // Of the time steps `given` marks (ValidTimes::claim); `boxes` are the
    // stations' boxes kept from the experiment's earlier files; `grid`: the
    // experiment's uniform time grid (none: the files' own times), with the
    // time each point keeps (`taken`: worked out over every file of the
    // experiment by TimeGrid::keeps; a point missing from it is taken by
    // the first time placed there); `left_out`: per station (its position in
    // matched_coords_), the times its records leave out (matched_left_out_).
    // `apart`, when given (the files read one by one, before the
    // experiment's series is whole): per record, whether it is the box mean
    // of one time the observations' cover (matched_cover_) leaves
    // undecided, stamped with that time (kept_apart decides it later).
    std::vector<matched::Record> matched_records(const Dataset& ds0, const Value& config,
                                                 const std::vector<bool>& given, processing::StationBoxes& boxes,
                                                 const stations::TimeGrid* grid = nullptr,
                                                 std::map<Timestamp, Timestamp>* taken = nullptr,
                                                 const std::map<std::size_t, std::vector<Timestamp>>* left_out =
                                                     nullptr,
                                                 std::vector<bool>* apart = nullptr) const;
    // The records of `records` (`apart` as matched_records marks them) with
    // the records of one time the experiment's series left out of its
    // period means (matched_left_out_) dropped and the others stamped with
    // their period.
    std::unique_ptr<matched::RecordStore> kept_apart(const std::string& exp, const matched::RecordStore& records,
                                                     const std::vector<bool>& apart) const;
    // The observations' cover (stations::ObservationCover) of each station
    // of matched_coords_, for the matched records made as the files are
    // read (none where the station has no observations).
    void make_matched_cover();
    const std::map<std::size_t, std::vector<Timestamp>>* matched_left_out(const std::string& exp) const;
    std::string save_matched_model(const std::string& exp, matched::RecordStore& records) const;
    void warn_boxes_without_points(const std::string& exp, const std::vector<std::size_t>& stations) const;
    Timestamp period_of(const Timestamp& t, const std::string& tavg) const;
    // Whether the run's first and last second lie in one period of the
    // first time average ("mean", a month's monthly means).
    bool run_is_one_period() const;
    // `observations`: the values are the observations', converted as the
    // collocation converts them (stations::observation_conversion_config).
    std::vector<double> to_target(std::vector<double> values, const std::string& unit_from,
                                  bool observations = false) const;

    // Processing steps and bias maps (run_processing.cpp).
    void name_model_variable();
    processing::step_args processing_args() const;
    void processing_steps();
    bool observations_surface_map();
    void bias_maps();

    // The closing lines and the list of outputs; the run's exit status: 1
    // after a failed step, when the collocation was asked and wrote no
    // statistics table (of the averages that make one) or no collocated
    // file, or its collocated file pairs no experiment, after a file found
    // for the period that could not be used, and after any error line
    // (run_outputs.cpp).
    int finish(std::ostream& out);
    std::string first_cause(const std::string& otherwise) const;

    CommittedFiles written_;  // the files this run writes, for the closing list
    Value config_;
    RunSettings s_;
    std::unique_ptr<FirstWarning> run_warning_;  // the run's first warning, from its input report on
    std::unique_ptr<ErrorLines> error_lines_;    // every error line of the run, from its first step on
    Value variable_context_;
    StepLog steps_;
    std::vector<Dataset> obs_datasets_;
    // The observations read file by file, when the station file names
    // their stations (start_observations_as_read): each file's series are
    // joined as it is read and the file let go. What the join logs is held
    // for the observations' station step, whose lines they are, and so is
    // what it throws; of the files, only what the unit checks read is kept.
    struct ObservationsAsRead {
        std::optional<stations::ObsSeriesJoin> join;
        std::vector<log::HeldRecord> held;
        std::exception_ptr error;
        UnitAttributes unit_attributes;
    };
    std::optional<ObservationsAsRead> obs_as_read_;
    // The time steps found in each source read (the observations, then
    // each experiment), for the warnings on a period that starts before the
    // data, runs past them or has days without them.
    std::vector<std::pair<std::string, TimesFound>> times_found_;
    // Each file found for the period that the run could not use: its path,
    // why, and the days it leaves uncovered (report_unused_files).
    std::vector<std::string> unused_files_;
    bool obs_loaded_ = false;
    bool obs_station_ok_ = false;
    // The station time-series files the station steps wrote, per time
    // average: the observations' and, of the experiments that go on to the
    // collocation, each one's.
    std::vector<std::string> obs_series_files_;
    std::map<std::string, std::vector<std::string>> exp_series_files_;
    // The observations' station series, kept from their station step for
    // the experiments' (keeps_observation_series), and the files of the
    // observations each experiment holds (held_observation_files), per time
    // average: empty where they are the observations' own.
    std::optional<stations::StationList> obs_series_;
    std::map<std::string, std::vector<std::string>> held_obs_files_;
    // In held_obs_files_: the experiment holds none of the observations of
    // the periods it has values in.
    static constexpr const char* kHoldsNone = "\n";
    // Per experiment and time average, the file of its station series
    // reduced to the values the observations hold (held_model_file), which
    // the collocation reads in place of its own; empty where nothing is left
    // out.
    std::map<std::string, std::vector<std::string>> held_model_files_;
    // Per experiment, the times of the values held_model_file left out of
    // its series of the first average, by station (its position in
    // matched_coords_): its matched records leave them out too.
    std::map<std::string, std::map<std::size_t, std::vector<Timestamp>>> matched_left_out_;
    // By station of matched_coords_: what the observations cover of the
    // first average (make_matched_cover); empty when nothing is reduced.
    std::vector<std::optional<stations::ObservationCover>> matched_cover_;
    bool collocation_ok_ = false;
    bool statistics_written_ = false;              // a statistics table of the collocation, in this run
    // When no experiment of the collocated table has a pair: what the table
    // holds, and the first cause.
    std::optional<std::pair<std::string, std::string>> unpaired_;
    std::optional<std::string> start_warning_;  // the first warning before the first step
    std::optional<std::string> collocation_note_;  // the first warning of the collocation
    bool matched_obs_ok_ = false;
    // The unit the matched records are converted to: the collocated file's
    // target unit (stations::collocation_target_unit); empty: none.
    std::string matched_unit_to_;
    // The unit each source's station series hold, as its station step
    // wrote it: the observations', and each experiment's by name.
    std::string obs_values_unit_;
    // The configuration the processing steps and charts read: config_ with
    // unit_to set to the unit the run compares in (decide_compared_unit).
    // config_ itself is not changed, since the reading ahead reads it on
    // other threads.
    std::optional<Value> processing_config_;
    const Value& processing_config() const { return processing_config_ ? *processing_config_ : config_; }
    std::map<std::string, std::string> exp_values_units_;
    // The unit each experiment's values are in, decided once when its
    // files are loaded (decide_model_unit): its station step and its time
    // mean read it. `unit` none: the catalogue's; `error`: why its files
    // give no one unit.
    struct ModelUnit {
        std::optional<std::string> unit;
        std::exception_ptr error;
    };
    std::map<std::string, ModelUnit> exp_units_;
    std::string matched_obs_file_;
    // Per experiment, the matched file of the observations it holds, where
    // they are not the observations' own (held_observation_files).
    std::map<std::string, std::string> held_matched_obs_files_;
    stations::StationCoords matched_coords_;
    std::vector<std::pair<std::string, std::string>> matched_model_files_;
    std::set<std::string> level_warnings_;  // the texts of levels not held said so far (FileLevels::warn)
    stations::StationList obs_station_means_;
    std::vector<std::string> collocated_exps_;
    std::optional<Table> collocated_;
    Value collocated_units_ = Value::object();  // the collocated file's unit of each column
    processing::DatasetsByExp datasets_mod_by_exp_;
    // The reading ahead of the experiments' files, while it is on; it
    // reads through this run's functions, so it goes first.
    std::unique_ptr<ReadAhead> ahead_;
};

}  // namespace zem::driver::detail

// The order of an evaluation run's steps, and the watch over its error
// lines.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

class ErrorLines::Watch final : public log::Handler {
public:
    Watch() : log::Handler(log::Level::error) {}

    void emit(const log::Record& record) override {
        const auto& m = record.message;
        if (std::any_of(m.begin(), m.end(), [](unsigned char c) { return std::isalpha(c) != 0; })) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(count_.load(), std::string(m));
        }
        ++count_;
    }

    std::size_t count() const { return count_.load(); }

    std::optional<std::string> first_since(std::size_t since, std::size_t skip_from, std::size_t skip_to) const {
        std::lock_guard lock(mutex_);
        for (const auto& [index, text] : lines_) {
            if (index >= since && (index < skip_from || index >= skip_to)) return text;
        }
        return std::nullopt;
    }

private:
    std::atomic<std::size_t> count_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::string>> lines_;  // (position among the error lines, text)
};

ErrorLines::ErrorLines() : watch_(std::make_shared<Watch>()) {
    log::add_handler(watch_);
}

ErrorLines::~ErrorLines() {
    log::remove_handler(watch_);
}

std::size_t ErrorLines::count() const {
    return watch_->count();
}

std::optional<std::string> ErrorLines::first_since(std::size_t since, std::size_t skip_from,
                                                   std::size_t skip_to) const {
    return watch_->first_since(since, skip_from, skip_to);
}

EvaluationRun::EvaluationRun(Value config, RunSettings settings, std::unique_ptr<FirstWarning> run_warning)
    : config_(std::move(config)),
      s_(std::move(settings)),
      run_warning_(run_warning ? std::move(run_warning) : std::make_unique<FirstWarning>()),
      error_lines_(std::make_unique<ErrorLines>()) {
    steps_.errors = error_lines_.get();
    variable_context_ = build_variable_context(s_.var_spec);
}

// The reading ahead reads through this run's members: it ends first.
EvaluationRun::~EvaluationRun() {
    ahead_.reset();
}

// The model loader and the GHOST loader apply the operation of their side
// of the variable string only without a target unit: with one, the values
// are converted from the unit they carry instead. The loaders of other
// networks never apply the observation side's: their values are read as
// their files give them.
void EvaluationRun::warn_operations_left() const {
    const Value& target = variable_context_["model"]["unit_to"];
    const bool converted = target.is_string() && !style::no_unit_conversion(target) &&
                           !py_strip(target.get<std::string>()).empty();
    if (s_.use_mod) {
        const Value& model = variable_context_["model"];
        if (model["model_op"].is_string() && converted) {
            log::warning("The operation '{} {:g}' on {} in var_spec '{}' is not applied: with the target unit '{}' "
                         "the model values are converted from the unit they carry",
                         model["model_op"].get<std::string>(), get_double(model, "model_fac", 1.0), s_.model_var,
                         s_.var_spec, target.get<std::string>());
        }
    }
    if (s_.use_obs) {
        const Value& obs = variable_context_["obs"];
        if (!obs["obs_op"].is_string() || py_strip(obs["obs_op"].get<std::string>()).empty()) return;
        const std::string operation =
            fmt::format("The operation '{} {:g}' on {} in var_spec '{}' is not applied", obs["obs_op"].get<std::string>(),
                        get_double(obs, "obs_fac", 1.0), s_.obs_var, s_.var_spec);
        if (!is_ghost(s_.obs_type)) {
            log::warning("{}: the observations of {} are read as their files give them (only the loader of GHOST "
                         "networks applies it)",
                         operation, s_.obs_type);
        } else if (converted) {
            log::warning("{}: with the target unit '{}' the observed values are converted from the unit they carry",
                         operation, target.get<std::string>());
        }
    }
}

int EvaluationRun::run(std::ostream& out) {
    warn_operations_left();
    start_warning_ = run_warning_->message();
    const bool file_by_file = s_.use_mod && series_file_by_file();
    if (file_by_file) start_reading_ahead();
    load_observations();
    decide_observation_unit();
    observation_station_step();
    decide_compared_unit();
    // Nothing after the station step reads the observation datasets
    // (the collocation and the charts read the station files back).
    std::vector<Dataset>().swap(obs_datasets_);
    obs_as_read_.reset();
    matched_observations();
    // Before the matched records of the files read one by one are made.
    if (file_by_file) make_matched_cover();
    if (ahead_) ahead_->open_matched_gate(matched_obs_ok_);
    model_steps(file_by_file);
    obs_series_.reset();  // read by the experiments' station steps alone
    warn_period_before_data();
    warn_period_past_data();
    warn_gaps_in_period();
    summarise();
    warn_units_not_compared();
    collocation();
    pair_tables();
    name_model_variable();
    processing_steps();
    return finish(out);
}

// One experiment at a time: its fields are loaded, their station series and
// matched records taken out, and then the datasets replaced by their time
// mean (which the processing steps read), so that only one experiment's
// full period is held at any time.
void EvaluationRun::model_steps(bool file_by_file) {
    if (!s_.use_mod) {
        log::info("SKIP: model data (use_mod is false)");
        return;
    }
    for (std::size_t i = 0; i < s_.experiments.size(); ++i) {
        const std::string& exp = s_.experiments[i];
        if (file_by_file) {
            const std::size_t errors_before = error_lines_->count();
            model_file_by_file(exp, experiment_files(i), errors_before);
            continue;
        }
        if (!load_model(exp)) continue;
        decide_model_unit(exp);
        model_station_step(exp);
        // Which valid times each dataset gives, decided once for the
        // matched records and the time mean.
        ValidTimes held(model_field_name());
        const std::vector<std::vector<bool>> given = claim_valid_times(exp, held);
        matched_model(exp, given);
        keep_time_mean(exp, given, held);
        time_mean_in_decided_unit(exp);
    }
    ahead_.reset();  // the reading is done; the log's handlers are put back
}

}  // namespace zem::driver::detail

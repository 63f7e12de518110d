// Reading ahead: an evaluation run's model files read on a thread of its
// own while the observations' steps run, with the log records held back
// until the run reaches them.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/program.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/loading/model_reader.hpp"

namespace zem::driver::detail {

namespace {

thread_local HeldRecords* t_held_records = nullptr;

// While alive, the records this thread logs are held in `records`.
class HoldRecords {
public:
    explicit HoldRecords(HeldRecords& records) : previous_(t_held_records) { t_held_records = &records; }
    ~HoldRecords() { t_held_records = previous_; }
    HoldRecords(const HoldRecords&) = delete;
    HoldRecords& operator=(const HoldRecords&) = delete;

private:
    HeldRecords* previous_;
};

}  // namespace

// Stands in for the log's handlers while work runs ahead: a record of a
// thread holding its records (HoldRecords) is kept there, any other goes
// on to the handlers at once; release() hands held records on.
class HoldingHandler final : public log::Handler {
public:
    explicit HoldingHandler(std::vector<log::HandlerPtr> targets) : targets_(std::move(targets)) {}

    void emit(const log::Record& record) override {
        if (t_held_records != nullptr) {
            t_held_records->push_back(
                {std::string(record.name), record.level, std::string(record.message), record.time});
            return;
        }
        for (const auto& h : targets_) h->handle(record);
    }

    void flush() override {
        for (const auto& h : targets_) h->flush();
    }

    void release(const HeldRecords& records) const {
        for (const auto& held : records) {
            const log::Record record{.name = held.name, .level = held.level, .message = held.message, .time = held.time};
            for (const auto& h : targets_) h->handle(record);
        }
    }

    const std::vector<log::HandlerPtr>& targets() const { return targets_; }

private:
    std::vector<log::HandlerPtr> targets_;
};

// Reading ahead. With more than one reading thread (max_workers) and the
// file-by-file path, the experiments' files are found and read, and
// their station series and matched records taken out, on a thread of
// its own from the start of the run, one experiment after the other,
// while this thread loads the observations and runs their station step
// (mostly charts); the steps themselves still run here, in the run's
// order, on what was read. A GRIB file's tables are loaded beside that
// on another thread. What the reading logs is held back and written
// when the run reaches the experiment, so the log reads as if the
// reading had been done there. The reading gets a copy of the
// configuration (the station reading may change its copy). Not when
// the station reading's interpolation warning may be due (it is given
// once per process, by whichever reading comes first).
void EvaluationRun::start_reading_ahead() {
    if (s_.max_workers < 2) return;
    if (has_key(config_, "spatial_interp_method") && config_["spatial_interp_method"] != "nearest") return;
    ahead_config_ = config_;
    ahead_field_ = model_field_name();
    ahead_time_means_ = std::any_of(s_.processing_steps.begin(), s_.processing_steps.end(),
                                    [](const auto& step) { return step == "scatter" || step == "taylor"; });
    ahead_mean_only_ = surface_processing(ahead_config_);
    ahead_.resize(s_.experiments.size());
    for (const auto& exp : s_.experiments) ahead_args_.push_back(model_args(exp, 1));
    holding_ = std::make_shared<HoldingHandler>(log::handlers());
    log::clear_handlers();
    log::add_handler(holding_);
    try {
        ahead_thread_ = std::thread([this] { read_ahead(); });
    } catch (const std::system_error&) {
        // no thread to be had: everything is read here, in order
        release_held_log();
        ahead_.clear();
        ahead_args_.clear();
    }
}

void EvaluationRun::read_ahead() {
    // One file's fields after another, each let go before the next is read.
    const RecycleLargeBlocks recycle;
    for (std::size_t i = 0; i < ahead_.size(); ++i) {
        HoldRecords hold(ahead_[i].log);
        find_experiment_files(s_.experiments[i], ahead_args_[i], ahead_[i].files);
    }
    // The reading of the first experiment with a GRIB file waits for its tables.
    std::vector<model_reader::FileDatePath> to_read;
    std::optional<std::size_t> grib_exp;
    for (std::size_t i = 0; i < ahead_.size(); ++i) {
        for (auto it = ahead_[i].files.found.rbegin(); it != ahead_[i].files.found.rend(); ++it) {
            to_read.push_back(*it);
            if (!grib_exp && model_reader::is_grib_file(it->second)) grib_exp = i;
        }
    }
    std::thread tables;
    if (grib_exp) {
        try {
            tables = std::thread([&to_read] {
                advise_huge_pages_for_thread_heap();
                model_reader::prepare_model_files(to_read);
            });
        } catch (const std::system_error&) {
            // the reading loads them itself
        }
    }
    // Only once the tables, which take longest, are on their way.
    advise_huge_pages_for_thread_heap();
    for (std::size_t i = 0; i < ahead_.size(); ++i) {
        {
            std::lock_guard lock(ahead_mutex_);
            if (ahead_stop_) break;
        }
        if (tables.joinable() && grib_exp == i) {
            // While the tables load, the pages of this experiment's
            // first field are mapped (its fields are likely as large as
            // the last experiment's).
            recycle.map_next_block();
            tables.join();
        }
        {
            HoldRecords hold(ahead_[i].log);
            read_experiment_files(s_.experiments[i], ahead_args_[i], ahead_config_,
                                  [this] { return s_.save_matched_data && matched_gate(); }, ahead_[i].files);
        }
        time_mean_ahead(i);
        {
            std::lock_guard lock(ahead_mutex_);
            ahead_[i].ready = true;
        }
        ahead_cv_.notify_all();
    }
    if (tables.joinable()) tables.join();
}

// The time mean of an experiment's first field. When the processing steps
// read the field only through that mean (the scatter and Taylor charts,
// and the surface maps on a field whose times all lie in the run's
// period), the mean is held in the field's place and its time steps go,
// even when the run waits for the experiment: otherwise they would be held
// through the run, beside the next experiment's fields. Else the mean is
// worked out here, unless the run waits for the experiment already, and
// kept beside the field for the scatter and Taylor charts, which would
// average the field again on the run's thread.
void EvaluationRun::time_mean_ahead(std::size_t i) {
    if (!ahead_time_means_ && !ahead_mean_only_) return;
    auto& e = ahead_[i];
    auto& first = e.files.first;
    if (!first || !first->second.contains(ahead_field_)) return;
    Dataset& ds = first->second;
    const Variable& field = ds[ahead_field_];
    if (!field.has_dim("time") || !field.is_numeric()) return;
    try {
        if (ahead_mean_only_ &&
            map_plots::surface_maps_read_time_mean(ds, ahead_field_, format_timestamp(s_.start_date, "%Y-%m-%d"),
                                                   format_timestamp(s_.end_date, "%Y-%m-%d"))) {
            chart_data::hold_time_mean(ds, ahead_field_, field.mean("time", true));
            return;
        }
        {
            std::lock_guard lock(ahead_mutex_);
            if (!ahead_time_means_ || e.waited_for) return;
        }
        e.files.first_time_mean = field.mean("time", true);
    } catch (...) {
        // the charts average the field themselves and meet the failure
    }
}

// Whether the observations' matched file was written (the matched
// records of the model files need its stations); waits for it.
bool EvaluationRun::matched_gate() {
    std::unique_lock lock(ahead_mutex_);
    ahead_cv_.wait(lock, [this] { return matched_gate_.has_value(); });
    return *matched_gate_;
}

void EvaluationRun::open_matched_gate() {
    {
        std::lock_guard lock(ahead_mutex_);
        if (!matched_gate_) matched_gate_ = matched_obs_ok_;
    }
    ahead_cv_.notify_all();
}

// Experiment i's files: as read ahead (its held log lines written now),
// or read here.
EvaluationRun::ExperimentFiles EvaluationRun::experiment_files(std::size_t i) {
    if (ahead_.empty()) {
        ExperimentFiles r;
        const std::string& exp = s_.experiments[i];
        const auto args = model_args(exp, 1);
        const RecycleLargeBlocks recycle;
        find_experiment_files(exp, args, r);
        read_experiment_files(exp, args, config_, [this] { return s_.save_matched_data && matched_obs_ok_; }, r);
        return r;
    }
    {
        std::unique_lock lock(ahead_mutex_);
        ahead_[i].waited_for = true;
        ahead_cv_.wait(lock, [&] { return ahead_[i].ready; });
    }
    holding_->release(ahead_[i].log);
    ahead_[i].log.clear();
    return std::move(ahead_[i].files);
}

// Waits for the reading ahead to end (at once, when it has not reached
// every experiment) and puts the log's handlers back.
void EvaluationRun::stop_reading_ahead() {
    if (ahead_thread_.joinable()) {
        {
            std::lock_guard lock(ahead_mutex_);
            ahead_stop_ = true;
            if (!matched_gate_) matched_gate_ = false;
        }
        ahead_cv_.notify_all();
        ahead_thread_.join();
    }
    release_held_log();
    ahead_.clear();
    ahead_args_.clear();
}

void EvaluationRun::release_held_log() {
    if (!holding_) return;
    log::clear_handlers();
    for (const auto& h : holding_->targets()) log::add_handler(h);
    holding_.reset();
}

}  // namespace zem::driver::detail

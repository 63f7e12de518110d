// Reading ahead: an evaluation run's model files read on a thread of its
// own while the observations' steps run, with the log records held back
// until the run reaches them.
#include "zem/evaluation/read_ahead.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/loading/model_reader.hpp"

namespace zem::driver::detail {

namespace {

// Thrown out of a file's reading when the reading ahead is stopped before
// the file is read: the experiment is never taken, and nothing more of it
// is read.
struct ReadingStopped {};

}  // namespace

// With more than one reading thread (max_workers) and the file-by-file
// path, the experiments' files are found and read, and their station
// series and matched records taken out, here from the start of the run,
// one experiment after the other, while the run's thread loads the
// observations and runs their station step (mostly charts); the steps
// themselves still run there, in the run's order, on what was read. A
// GRIB file waits for the run to ask for its experiment (see read()).
// What the reading logs is held back and written when
// the run reaches the experiment, so the log reads as if the reading had
// been done there. The reading gets a copy of the configuration (the
// station reading may change its copy).
std::unique_ptr<ReadAhead> ReadAhead::start(Plan plan) {
    std::unique_ptr<ReadAhead> ahead(new ReadAhead(std::move(plan)));
    try {
        ahead->thread_ = std::thread([p = ahead.get()] { p->read(); });
    } catch (const std::system_error&) {
        // no thread to be had: everything is read by the run, in order
        return nullptr;
    }
    return ahead;
}

ReadAhead::ReadAhead(Plan plan) : plan_(std::move(plan)), experiments_(plan_.experiments.size()) {}

void ReadAhead::read() {
    // One file's fields after another, each let go before the next is read.
    const memory::RecycleLargeBlocks recycle;
    for (std::size_t i = 0; i < experiments_.size(); ++i) {
        const log::HoldOnThisThread hold(experiments_[i].log);
        plan_.find(plan_.experiments[i], plan_.args[i], experiments_[i].files);
    }
    // The first GRIB file is read only once the run asks for its
    // experiment (take), that is while the run's thread waits for it
    // instead of drawing charts: ecCodes loads its tables as it reads the
    // first GRIB file and keeps them (about 45 MB) to the end of the
    // process, and the file is read whole (a month of hourly fields, 130
    // MB). Read beside the observations' or an earlier experiment's
    // station step, tables and field came on top of those charts' memory
    // (bench/evaluation_cases.py months12, whose last file is GRIB: the
    // run's peak). The files before it are read ahead as before. While it
    // waits, the block kept for the next field (as large as the last one
    // read) is let go: the run's steps meanwhile held it beside their own
    // memory.
    bool grib_read = false;
    memory::advise_huge_pages_for_thread_heap();
    for (std::size_t i = 0; i < experiments_.size(); ++i) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
        }
        {
            const log::HoldOnThisThread hold(experiments_[i].log);
            model_reader::load_model_data_args args = plan_.args[i];
            // A stopped reading reads no further file, the GRIB file it
            // waited for included.
            args.before_reading = [this, i, &grib_read, &recycle](const std::string& path) {
                if (grib_read || !model_reader::is_grib_file(path)) {
                    if (stopped()) throw ReadingStopped{};
                    return;
                }
                recycle.drop_kept_block();
                if (!wait_until_asked(i)) throw ReadingStopped{};
                memory::release_all_free_memory();
                grib_read = true;
            };
            try {
                plan_.read(plan_.experiments[i], args, plan_.config,
                           [this] { return plan_.matched_data && matched_gate(); }, experiments_[i].files);
            } catch (const ReadingStopped&) {
                break;  // the experiment is never taken
            }
        }
        {
            std::lock_guard lock(mutex_);
            experiments_[i].ready = true;
        }
        cv_.notify_all();
    }
}

// Waits until the run asks for experiment i (take) or the reading is
// stopped; whether it was asked.
bool ReadAhead::wait_until_asked(std::size_t i) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return asked_ > i || stop_; });
    return asked_ > i;
}

bool ReadAhead::stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
}

// Whether the observations' matched file was written (the matched
// records of the model files need its stations); waits for it.
bool ReadAhead::matched_gate() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return matched_gate_.has_value(); });
    return *matched_gate_;
}

void ReadAhead::open_matched_gate(bool written) {
    {
        std::lock_guard lock(mutex_);
        if (!matched_gate_) matched_gate_ = written;
    }
    cv_.notify_all();
}

ExperimentFiles ReadAhead::take(std::size_t i) {
    {
        std::unique_lock lock(mutex_);
        asked_ = std::max(asked_, i + 1);
        cv_.notify_all();
        cv_.wait(lock, [&] { return experiments_[i].ready; });
    }
    log::release(experiments_[i].log);
    experiments_[i].log.clear();
    return std::move(experiments_[i].files);
}

ReadAhead::~ReadAhead() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            if (!matched_gate_) matched_gate_ = false;
        }
        cv_.notify_all();
        thread_.join();
    }
}

}  // namespace zem::driver::detail

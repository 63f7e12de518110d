#pragma once
// The reading ahead of an evaluation run: the experiments' model files
// found and read, one experiment after the other, on a thread of its own
// while the run's thread runs the observations' steps. The reading itself
// is the run's (the functions it is given); this class owns the thread,
// the lock that hands each experiment over, the gate that says whether the
// matched records are wanted, and the log records the reading makes, held
// back until the run takes the experiment, so that the log reads as if the
// reading had been done there.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/log.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/evaluation/file_levels.hpp"
#include "zem/evaluation/times_found.hpp"
#include "zem/evaluation/unit_attributes.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/stations/matched.hpp"
#include "zem/stations/stations.hpp"

namespace zem::driver::detail {

// What reading one experiment's files one by one gave: the files found,
// each file's station series (and matched records), the time mean of the
// field over the files, at the first file's date (what the processing
// steps read), and the errors met on the way, each kept for the step it
// belongs to.
struct ExperimentFiles {
    std::vector<model_reader::FileDatePath> found;
    // The files the choice left out for a file read alone (read after it
    // for what it lacks).
    std::vector<model_reader::LeftOutFile> left_out;
    std::exception_ptr load_error;
    // The files' series joined as each file is read (by file date, then
    // path), as the station step takes them.
    std::optional<stations::SeriesJoin> series;
    std::unique_ptr<matched::RecordStore> records;  // every file's, in date order
    std::vector<bool> apart;  // per record: a box mean of one time (matched_records)
    // The stations inside the files' grid that the matched records' radius
    // left without a grid point (StationBoxes::left_without_points).
    std::vector<std::size_t> left_without_points;
    std::exception_ptr series_error, matched_error;
    stations::SeriesReport series_report;  // of every file's series
    std::optional<FileLevels> levels;      // the level each file read gives
    std::optional<std::pair<model_reader::FileDatePath, Dataset>> first;
    // What the unit checks read of the later files (those files are let go
    // once read).
    UnitAttributes later_attributes;
    std::size_t files = 0;
    TimesFound times;                     // the time steps of the files read
    loading::DroppedFiles dropped;       // the files read that gave no dataset, and why
    // The reading's progress bar, closed when the run takes the experiment,
    // so that its last state comes where the reading's log lines do.
    std::unique_ptr<ProgressBar> progress;
};

// Log records held back while work runs ahead on another thread, to be
// written when the run reaches the place where that work belongs; each
// keeps the time it was made.
using HeldRecords = std::vector<log::HeldRecord>;

class ReadAhead {
public:
    // The run's finding of an experiment's files (into `r.found`, or its error).
    using FindFiles = std::function<void(const std::string& exp, const model_reader::load_model_data_args& args,
                                         ExperimentFiles& r)>;
    // The run's reading of the files found, with the configuration the
    // station reading gets (and may change) and whether the matched records
    // are wanted, asked when the first file is read.
    using ReadFiles = std::function<void(const std::string& exp, const model_reader::load_model_data_args& args,
                                         Value& config, const std::function<bool()>& matched_wanted,
                                         ExperimentFiles& r)>;

    struct Plan {
        std::vector<std::string> experiments;
        std::vector<model_reader::load_model_data_args> args;  // one per experiment
        Value config;       // the reading's own copy of the run configuration
        std::string field;  // the model variable's name in the files
        bool matched_data = false;    // whether matched files are asked for (save_matched_data)
        FindFiles find;
        ReadFiles read;
    };

    // Starts the reading, whose thread holds its records
    // (log::HoldOnThisThread) experiment by experiment; none when no thread
    // is to be had (the run then reads in order itself).
    static std::unique_ptr<ReadAhead> start(Plan plan);

    // Stops the reading (at once, when it has not reached every
    // experiment) and waits for it; the records of experiments not taken
    // are dropped.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Whether the observations' matched file was written, which the
    // matched records of the model files wait for (their stations); the
    // first answer holds.
    void open_matched_gate(bool written);

    // Experiment i's files as read ahead, waited for; the records its
    // reading logged are written now.
    ExperimentFiles take(std::size_t i);

private:
    // One experiment read ahead: what the reading gave and logged.
    struct Experiment {
        ExperimentFiles files;
        HeldRecords log;
        bool ready = false;       // guarded by mutex_
    };

    explicit ReadAhead(Plan plan);
    void read();
    bool matched_gate();
    bool wait_until_asked(std::size_t i);
    bool stopped();

    Plan plan_;
    std::vector<Experiment> experiments_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<bool> matched_gate_;  // guarded by mutex_
    bool stop_ = false;                 // idem
    std::size_t asked_ = 0;             // idem: the run has asked for experiments 0 .. asked_ - 1
    std::thread thread_;
};

}  // namespace zem::driver::detail

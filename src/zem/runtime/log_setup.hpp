#pragma once
// zem::log_setup: the logging of one evaluation run.
//
// The driver calls, at the start of a run:
//     setup_logging(log_file, debug);   // run log file + console
//     log_zem_banner();                 // version banner
//     log_input_availability(config);   // which inputs the run has
// setup_logging points the process-wide logger (zem::log) at the run's log
// file and at standard error; every other part of zem logs through that
// logger and so reaches both. Nothing here keeps state of its own.
#include <string>

#include "zem/base/config.hpp"
#include "zem/base/log.hpp"

namespace zem::log_setup {

// Console handler that keeps log lines and progress bars apart: each record
// is written to standard error through ProgressBar::write, which prints it
// above any running bar.
class TqdmLoggingHandler : public zem::log::Handler {
public:
    explicit TqdmLoggingHandler(zem::log::Level level = zem::log::Level::notset);
    // A record that cannot be formatted or written goes to handle_error()
    // and is not written; an ExitRequest passes on to the code that logged.
    void emit(const zem::log::Record& record) override;
};

// Sets the root logger to debug (debug true) or info, replaces all its
// handlers by an append-mode file handler on `log_file_path` followed by a
// TqdmLoggingHandler, both in the format
// "[%(asctime)s] %(levelname)s: %(message)s" (time "%Y-%m-%d %H:%M:%S") and
// without levels of their own, sets the library loggers to warning and logs
// "Logging initialized: <log_file_path>". Replaced handlers are detached,
// not closed (each closes when its last user lets go of it).
// A file that cannot be opened throws (FileNotFoundError when its folder is
// missing); the root logger then has its new level and no handler at all.
void setup_logging(const std::string& log_file_path, bool debug = false);

// The five banner lines: a rule of 65 "=", version, release date, mode
// (distribution), the rule again.
void log_zem_banner();

// One line each for the model input (use_mod/mod_path), the observation
// input (use_obs/obs_path) and the station file (use_station_file/
// station_file), in this order: at info level that the input is available,
// or that none is provided; a path naming nothing that exists (or nothing
// at all) is a warning that it was not found, and a station file that is a
// folder a warning that says so. A flag counts by its truth value (missing counts
// as false); a true flag whose path key is missing throws KeyError naming
// the key, after the lines before it were logged. A station file named by
// a text that is not empty is reported as the model and observation paths
// are under a true flag, whatever `use_station_file` says: the run reads it.
void log_input_availability(const Value& config);

}  // namespace zem::log_setup

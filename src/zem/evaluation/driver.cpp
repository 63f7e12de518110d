// The evaluation driver: reads one run configuration and calls the steps of
// an evaluation run in order, keeping a failed step from stopping the steps
// that do not need its result. The run itself is zem::driver::detail::
// EvaluationRun (evaluation_run.hpp), its stages in the run_*.cpp units.
#include "zem/evaluation/driver.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/file_lock.hpp"
#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/program.hpp"
#include "zem/base/text.hpp"
#include "zem/evaluation/evaluation_run.hpp"
#include "zem/runtime/log_setup.hpp"
#include "zem/runtime/plugin_hooks.hpp"

namespace zem::driver {

namespace fs = std::filesystem;

using detail::EvaluationRun;
using detail::step_config;

int run_evaluation(const Value& config, std::ostream& out, const std::vector<std::string>& unknown_keys) {
    RunSettings settings = run_settings(config);
    settings.unknown_keys = unknown_keys;
    Value steps_config = step_config(config, settings);
    // No piece of the run's work takes more threads than max_workers.
    const pool::ThreadCap thread_cap(static_cast<unsigned>(settings.max_workers));
    const fs::path base(settings.output_base);
    if (base.has_parent_path()) fs::create_directories(base.parent_path());
    // One run at a time into an output base: a second run would write files
    // of the same names, and read back the other's files as its own. The
    // lock is held until this function returns or the process ends.
    const fs::path lock_path = settings.output_base + ".lock";
    std::optional<FileLock> lock = FileLock::try_lock(lock_path);
    if (!lock) {
        throw RuntimeError(fmt::format("another run is writing to the output base {} (it holds {}); this run is "
                                       "refused: start it when that run has ended, or give it another "
                                       "output_base_name",
                                       settings.output_base, lock_path.string()));
    }
    if (const fs::path log_path(settings.log_file); log_path.has_parent_path()) {
        fs::create_directories(log_path.parent_path());
    }
    log_setup::setup_logging(settings.log_file, settings.debug);
    // From here on the log is open: an error that ends the run is its last line.
    try {
        log_setup::log_zem_banner();
        // The run's temporary files are recorded in the lock's file, and
        // those that a run of this base killed in a write recorded there
        // and left behind are removed (no run of the base is alive: this
        // one holds its lock).
        const temporary_files::Recording recording(*lock, base.filename().string());
        if (recording.removed() > 0) {
            log::info("Removed {} temporary file(s) of the output base {} that runs ended in a write left behind",
                      recording.removed(), settings.output_base);
        }
        if (recording.left_alone() > 0) {
            log::warning("The lock file {} held {} record(s) that name no temporary file of the output base {}; "
                         "they were left alone, and so were the files they name (the first: {})",
                         lock_path.string(), recording.left_alone(), settings.output_base,
                         recording.first_left_alone());
        }
        for (const auto& key : unknown_keys) {
            const std::optional<std::string> close = known_key_close_to(key);
            if (close) {
                log::warning("Unknown configuration key {} (ignored; is '{}' meant?)", bounded_repr(key), *close);
            } else {
                log::warning("Unknown configuration key {} (ignored)", bounded_repr(key));
            }
        }
        if (settings.label_warning) log::warning("{}", *settings.label_warning);
        auto run_warning = std::make_unique<detail::FirstWarning>();
        log_setup::log_input_availability(steps_config);
        for (const auto& name : settings.plugins) plugin_hooks::try_import_plugin_module(name);
        EvaluationRun run(std::move(steps_config), std::move(settings), std::move(run_warning));
        return run.run(out);
    } catch (const std::exception& e) {
        log::error("The run stopped: {}", trace_text(e));
        return 1;
    }
}

namespace {

const char* kUsage =
    "usage: zem-py [--debug] [--task N] CONFIG.json\n"
    "\n"
    "Runs one evaluation of model experiments against observations as the\n"
    "run configuration CONFIG.json says: loads the observations and the model\n"
    "output, extracts station series, collocates them, writes the statistics\n"
    "table and the collocated file, and draws the charts. Outputs and the run\n"
    "log go under the configuration's output_base_name.\n"
    "\n"
    "options:\n"
    "  --debug       log at debug level (as \"debug\": true in the configuration)\n"
    "  --task N      take task N (from 0) when CONFIG.json holds a task list\n"
    "  -h, --help    show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "exit status: 0 success, 1 the run failed (a step failed or logged an\n"
    "error line: the closing lines name it), the collocation was asked and\n"
    "wrote no statistics table or paired no experiment with the observations,\n"
    "or the configuration was refused, 2 misuse\n";

}  // namespace

int run_zem_py(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::optional<std::string> path;
    bool debug = false;
    std::size_t task = 0;
    auto misuse = [&](const std::string& msg) { return zem::misuse(err, "zem-py", msg); };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            out << kUsage;
            return 0;
        }
        if (a == "--version") {
            out << version_line("zem-py") << "\n";
            return 0;
        }
        if (a == "--debug") {
            debug = true;
        } else if (a == "--task") {
            if (i + 1 >= argc) return misuse("--task needs a number");
            const std::string v = argv[++i];
            if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return misuse("--task needs a whole number >= 0, got '" + v + "'");
            }
            task = std::stoul(v);
        } else if (is_option(a)) {
            return misuse("unknown option '" + a + "'");
        } else if (path) {
            return misuse("only one run configuration may be given");
        } else {
            path = a;
        }
    }
    if (!path) return misuse("the run configuration file is missing");

    Value config;
    try {
        config = read_run_config(*path, task);
    } catch (const std::exception& e) {
        err << "zem-py: error: " << e.what() << "\n";
        return 1;
    }
    // A refusal names the keys zem does not know beside its cause: a
    // misspelt key is often what the check missed.
    const std::vector<std::string> unknown = unknown_config_keys(config);
    try {
        check_run_config(config);
        if (debug) config["debug"] = true;
        check_input_paths(config, run_settings(config));  // every value checked before anything runs
    } catch (const std::exception& e) {
        err << "zem-py: error: " << e.what();
        if (!unknown.empty()) {
            std::vector<std::string> named;
            for (const auto& key : unknown) named.push_back(unknown_key_text(key));
            err << " (the configuration holds " << (unknown.size() == 1 ? "a key" : "keys")
                << " zem does not know: " << join(named, ", ") << ")";
        }
        err << "\n";
        return 1;
    }
    try {
        return run_evaluation(config, out, unknown);
    } catch (const std::exception& e) {
        // Only the set-up before the log is open gets here (the output and
        // log folders, the output base held by another run, the log file);
        // later errors end in the log.
        err << "zem-py: error: " << trace_text(e) << "\n";
        return 1;
    }
}

}  // namespace zem::driver

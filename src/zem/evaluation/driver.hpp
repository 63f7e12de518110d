#pragma once
// zem::driver: the evaluation driver behind `zem-py CONFIG.json`.
//
// One run evaluates one variable of one observation network against the
// model experiments of the run configuration, in this order: logging set-up
// and plugin import; observation loading and model loading per experiment;
// the station step for the observations and for every experiment; the
// collocation; the processing steps (maps, scatter, Taylor) and the
// matched-data files. A step that fails is logged as "ERROR in <step>: ..."
// with its trace text; the steps that do not depend on it still run and the
// run ends with status 1.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"

namespace zem::driver {

// Every key the run configuration may hold. Keys outside this list are
// reported once as a warning and otherwise ignored.
const std::vector<std::string>& KNOWN_KEYS();

// Reads the run configuration: a JSON object, or a JSON task list (an array
// of objects) of which task `task` is taken. A missing or unreadable file is
// a FileNotFoundError, invalid JSON a ValueError naming the file, line and
// column, anything but an object (or a task index outside the list) a
// ValueError.
Value read_run_config(const std::string& path, std::size_t task = 0);
// The largest run configuration read_run_config reads: 16 MiB. A run
// configuration is a few kilobytes, a task list of thousands of runs a few
// megabytes; a larger file is no configuration (a text of 200 MB in one key
// took 1.3 GB and a minute to parse) and is refused, with its size, before
// it is parsed.
inline constexpr std::size_t kMaxRunConfigBytes = std::size_t{16} << 20;

// Checks the keys of a run configuration: throws KeyError naming the first
// required key that is missing and ValueError for a key whose value cannot
// serve (naming the key); returns the unknown keys in file order.
std::vector<std::string> check_run_config(const Value& config);

// The keys of a run configuration that are not among KNOWN_KEYS, in file
// order.
std::vector<std::string> unknown_config_keys(const Value& config);

// The known key an unknown one is likely a misspelling of: at most two
// edits away (a letter put in, left out or changed, or two neighbours
// swapped; letter case aside) and fewer than a third of its length, the
// nearest first; none when no key is that close.
std::optional<std::string> known_key_close_to(const std::string& key);

// An unknown key as the log and the refusals name it: "'plot_regoin' (is
// 'plot_region' meant?)", or "'comment'" when no known key is close.
std::string unknown_key_text(const std::string& key);

// The variable contexts of a variable string
// "user_var|model_var[,op,val]|obs_var[,op,val][|unit_to[,unitFAC]]":
// {"obs": {obs_op, obs_fac, unit_to, variable_spec},
//  "model": {model_op, model_fac, unit_to, model_var, variable_spec},
//  "user_var", "model_var", "obs_var"}.
// ValueError for a malformed string.
Value build_variable_context(const std::string& var_spec);

// The settings of a run, worked out from the configuration once.
struct RunSettings {
    std::vector<std::string> experiments;
    std::vector<std::string> exp_labels;
    std::string var_spec;
    std::string variable;   // user variable of var_spec
    std::string model_var;  // model variable of var_spec
    std::string obs_var;    // observation variable of var_spec
    std::string obs_path;
    std::string mod_path;
    std::string obs_type;
    std::string obs_version;
    std::string mod_type;
    std::string model;
    Timestamp start_date;
    Timestamp end_date;
    std::string region;
    std::string readable_region;
    std::vector<double> region_bounds;
    std::string output_base;
    std::string log_file;
    std::vector<std::string> time_averages;
    std::vector<std::string> save_plot_formats;
    std::string save_data_format;
    bool use_obs = true;
    bool use_mod = true;
    bool use_collocation = false;
    bool debug = false;
    std::vector<std::string> processing_steps;
    bool save_matched_data = false;
    std::vector<std::string> plugins;
    int max_workers = 8;  // the most threads any piece of the run's work takes (pool::ThreadCap)
    // What the pairing of `experiments` and `exp_labels` left out or paired
    // short (empty items, labels of another count), for the log's first lines.
    std::optional<std::string> label_warning;
    // The configuration's keys that zem does not know (ignored), warned
    // about at the start and named again in the closing lines.
    std::vector<std::string> unknown_keys;
};

// The settings of `config` (already checked by check_run_config). Every key
// the run reads is checked here, before the run starts: ValueError names the
// key whose value cannot serve and what it may hold. Switches are true or
// false (JSON true/false, 1/0, or those as texts).
RunSettings run_settings(const Value& config);

// The inputs the run reads are there: the observation folder (`obs_path`,
// when use_obs is true), the model folder (`mod_path`, when use_mod is true)
// and the station file (`station_file`, when one is named). FileNotFoundError
// names the key and the path; zem-py checks this after run_settings, before
// the run starts.
void check_input_paths(const Value& config, const RunSettings& settings);

// Runs one evaluation; returns 0 when every step succeeded, 1 otherwise.
// `config` is the configuration as read; the driver adds the keys its steps
// need (the station step's flags) to its own copy, with every switch as
// plain true or false. `unknown_keys` are warned about in the run log. An
// error that ends the run once the log is open is the log's last line
// ("The run stopped: ...") and gives 1. One run at a time writes into an
// output base: the run holds the lock file "<output_base_name>.lock" from
// its start to its end (the file goes with it), and a run whose output base
// another process holds is refused before it opens the log (RuntimeError
// naming the base).
int run_evaluation(const Value& config, std::ostream& out, const std::vector<std::string>& unknown_keys = {});

// The program: zem-py [--debug] [--task N] CONFIG.json.
int run_zem_py(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zem::driver

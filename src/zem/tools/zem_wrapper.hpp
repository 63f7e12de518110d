#pragma once
// The steps of the `zem` command before the shell workflow starts: console
// lines, the tool home and a usable bash, the command line taken apart, the
// workflow configuration's shell part, per-experiment class and parameter
// values, archive request files for every experiment, the environment
// handed to the shell workflow and its argument list.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/catalogue/var_registry.hpp"

namespace zem::zem_wrapper {

using StringMap = tsl::ordered_map<std::string, std::string>;

// Local wall-clock time "%Y-%m-%d %H:%M:%S".
std::string _log_timestamp();
// "[<time>] [<level>] <message>" on the console stream (standard output).
void console(std::string_view level, const std::string& message);

// (tool home, "explicit" | "dev" | "production").
std::pair<std::string, std::string> detect_zem_runtime();

// (bash path, first line of its version, "ZEM venv" | "system" |
// "system (unknown version)"). Without a usable bash, or without an active
// environment, prints the console lines and throws ExitRequest{1}.
std::tuple<std::string, std::string, std::string> get_compatible_bash();

// The launcher argument record: 17 keys (experiments, start_date, end_date,
// config, mars_overrides, mode_flags, network, plot_regions, myvar, param,
// user, station_selection, exp_labels, observation, obs_path, exp_path,
// scripts). `argv[0]` is the program name. Both mode flags: ExitRequest{1}.
Value extract_zem_arguments(const std::vector<std::string>& argv);

// Experiments, dates and workflow name, then every option of the command
// line that the launcher does not consume, in the order typed.
std::vector<std::string> build_bash_command_args(const Value& args, const std::vector<std::string>& original_argv);

struct WorkflowConfig {
    std::optional<std::string> var_filter;
    StringMap workflow_overrides;
    std::optional<std::string> workflow_config_path_str;
    // The workflow's steps (SUBSCRIPT_NAMES).
    std::vector<std::string> step_names;
    // The elements of MARS_RETRIEVALS, as bash left them. The launcher
    // requests them as the registry reads them
    // (VariableRegistry::selection_of_elements: each element a list of its
    // own), where `var_filter` takes each element as one item.
    std::vector<std::string> retrievals;
};
// The selection (MARS_RETRIEVALS, one item per element, unless `var_filter`
// gives one), the archive keywords and the steps of a workflow
// configuration's shell part, as bash leaves them when it sources the file
// (up to its "return 0") in the caller's environment, as the workflow does;
// a keyword is an override when the file sets it. A file bash cannot read,
// or that set -e stops (its message names the line where bash gives one),
// throws; a missing file gives `var_filter` and nothing else.
WorkflowConfig parse_workflow_config(const std::filesystem::path& workflow_config_path,
                                     const std::optional<std::string>& var_filter = std::nullopt);

// Experiment -> class; ValueError when the count fits no rule.
StringMap _resolve_class_per_experiment(const std::string& cmdline_class,
                                        const std::vector<std::string>& all_experiments,
                                        const std::vector<std::string>& real_experiments);
// Experiment -> "name,param;name,param"; ValueError when the counts do not fit.
// The variables of --myvar= are its ";"-separated pieces; a text without
// ";" is read as the selection reads a list (`registry`'s
// _smart_split_variables, so that two names of two variables are two
// variables) when a registry is given, else as one piece.
StringMap _resolve_param_per_experiment(const std::string& myvar_str, const std::string& param_str,
                                        const std::vector<std::string>& real_experiments,
                                        const var_registry::VariableRegistry* registry = nullptr);

// Writes the request files of every real experiment under <home>/Results;
// the number of files.
int generate_mars_requests_for_experiments(const std::string& zem_home_str, const Value& args,
                                           const std::optional<std::string>& var_filter,
                                           const StringMap& workflow_overrides,
                                           const std::optional<std::string>& workflow_config_path = std::nullopt,
                                           const std::optional<StringMap>& param_per_exp = std::nullopt);

// Exports the ZEM_* environment, tests the retrieval flags and has the
// request files written; true when request generation ran to its end,
// false when the run needs no request. A request step that fails (a
// variable that cannot be resolved, none named, counts that fit no rule, a
// folder that cannot be written, a workflow configuration bash cannot read)
// prints its ERROR lines and throws ExitRequest{1}: the workflow is not
// started. The request variables inherited from the caller are removed
// first. `command` is the workflow's command line: a workflow that could
// not be started with it and the environment it would be handed
// (workflow_config::check_start_size) is refused before any request file
// is written.
bool prepare_mars_requests(const std::string& zem_home_str, const Value& args, const std::vector<std::string>& command);

// The `zem` command: the steps above, then <home>/bin/zem-workflow started
// with the chosen bash; its exit status. "-h"/"--help" and "--version" are
// answered and an option that the launcher does not read is refused (status
// 2) before any step runs.
int run_zem(int argc, char** argv, std::ostream& out, std::ostream& err);

namespace testing {
// Console lines and error traces go to these streams (null: the standard ones).
void set_streams(std::ostream* console, std::ostream* error);
// The folder taken as the running program's folder.
void set_program_dir(const std::string& dir);
// The path tried as the system bash ("/bin/bash").
void set_system_bash(const std::string& path);
void reset();
}  // namespace testing

}  // namespace zem::zem_wrapper

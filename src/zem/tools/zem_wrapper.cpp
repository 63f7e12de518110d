/*
 * Turns one command line into a running shell workflow and hands back its exit status. run_zem
 * splits the arguments once, refuses misuse, finds the tool home and a usable bash, and gathers
 * the settings in a JSON-like Value. That Value feeds both the workflow's command line and the
 * archive request files written per experiment. Settings travel to the child through this
 * process's environment, so they must be set before the spawn. A failure that must stop the run is
 * thrown as ExitRequest and becomes the status in run_zem. The console streams, the program folder
 * and the chosen bash live in one process-wide State.
 */
#include "zem/tools/zem_wrapper.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/program.hpp"
#include "zem/base/text.hpp"
#include "zem/catalogue/var_registry.hpp"
#include "zem/catalogue/variable_parser_api.hpp"
#include "zem/catalogue/workflow_config.hpp"
#include "zem/tools/zem_wrapper_internal.hpp"

// The environment block handed to posix_spawn; what set_env() changes in this process reaches the
// workflow through it.
extern char** environ;

namespace zem::zem_wrapper {

namespace fs = std::filesystem;

namespace {

// Settings shared by the whole process. A null stream pointer stands for std::cout or std::cerr,
// so code may print before run_zem has set its streams and after it has cleared them.
struct State {
    std::ostream* console = nullptr;
    std::ostream* error = nullptr;
    // Filled from argv[0] by run_zem only while it has no value, so a folder set beforehand
    // through testing::set_program_dir is kept.
    std::optional<std::string> program_dir;
    std::string system_bash = "/bin/bash";
    std::optional<std::string> bash;  // chosen by get_compatible_bash
};

// A function-local static is built on first use, so nothing here depends on the order in which
// other static objects are initialised.
State& state() {
    static State s;
    return s;
}

std::ostream& console_stream() { return state().console ? *state().console : std::cout; }
std::ostream& error_stream() { return state().error ? *state().error : std::cerr; }

// An unset variable and an empty one both come back as "", so a caller cannot tell them apart.
std::string getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The last argument makes an inherited value give way to the new one.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// For a string only emptiness counts, so "0" is a given value; anything else is left to truthy().
bool truthy_text(const Value& v) { return v.is_string() ? !v.get<std::string>().empty() : truthy(v); }

// A missing key and a null both mean "not given". An empty string is returned as a value, which is
// why callers also test for empty().
std::optional<std::string> opt_text(const Value& args, const char* key) {
    if (!args.contains(key) || args[key].is_null()) return std::nullopt;
    if (!args[key].is_string()) throw TypeError(fmt::format("args['{}'] must be a str", key));
    return args[key].get<std::string>();
}

std::vector<std::string> experiments_of(const Value& args) {
    std::vector<std::string> out;
    for (const auto& e : args.at("experiments")) out.push_back(e.get<std::string>());
    return out;
}

// A slot of the experiment list that holds no experiment: the placeholder
// "none", or nothing ("exp1,,exp2").
bool is_placeholder(const std::string& e) { return py_lower(e) == "none" || py_strip(e).empty(); }

// Keeps the order and any duplicates: "exp1", "none", "", "exp2" gives "exp1", "exp2". Class and
// parameter lists are matched to experiments by position in this result, so the order must not
// change.
std::vector<std::string> real_experiments(const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const auto& e : all) {
        if (!is_placeholder(e)) out.push_back(e);
    }
    return out;
}

// A date typed as YYYY-MM-DD or YYYYMMDD: its year, month and day; none
// for any other text.
std::optional<std::chrono::year_month_day> typed_date(const std::string& text) {
    // Both accepted forms are brought to eight digits first, so "2024-01-31" and "20240131" are
    // read by the same code below.
    std::string digits;
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        digits = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
    } else if (text.size() == 8) {
        digits = text;
    } else {
        return std::nullopt;
    }
    // With digits alone, the std::stoi calls below cannot throw: the longest piece has four
    // digits.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Only the form is checked here. "2024-02-30" yields a value whose ok() is false, which lets
    // check_request_dates say "not a calendar date" while date_problem reports text that has no
    // date form at all.
    return std::chrono::year_month_day{std::chrono::year{std::stoi(digits.substr(0, 4))},
                                       std::chrono::month{static_cast<unsigned>(std::stoi(digits.substr(4, 2)))},
                                       std::chrono::day{static_cast<unsigned>(std::stoi(digits.substr(6, 2)))}};
}


// For names that are joined onto a path under the tool home. The message is built in a lambda that
// receives what kind of name it is and the quoted text.
void require_component(const char* what, const std::string& name) {
    require_single_component(
        name, [&] { return fmt::format("{} must be a single path component: {}", what, py_repr(name)); });
}

// Without a newline find() returns npos and the whole text is the first line.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whole-number text as int() reads it (blanks and a sign allowed).
std::optional<long long> parse_int(const std::string& text) {
    std::string t = py_strip(text);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        const bool neg = t[0] == '-';
        t.erase(0, 1);
        auto v = parse_int(t);
        // The recursive call strips blanks and would take another sign, so the character right
        // after the sign must itself be a digit. "- 3" and "+-3" are refused here although the
        // recursion reads a number from both.
        if (!v || t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) return std::nullopt;
        return neg ? -*v : *v;
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    try {
        // std::stoll throws when the digits do not fit a long long; such text then counts as no
        // number.
        return std::stoll(t);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Starts `program --version` with its output captured; gives up after
// `limit`.
detail::ChildRun probe_version(const std::string& program, std::chrono::milliseconds limit) {
    return detail::run_child({program, "--version"}, detail::environment_without({}), limit);
}

// The folder of the running program: argv[0] made absolute (links kept),
// looked up on PATH when it names no folder.
std::string program_dir_from(const std::string& argv0) {
    if (argv0.empty()) return "";
    fs::path p(argv0);
    if (argv0.find('/') == std::string::npos) {
        // Searches in PATH order and stops at the first executable match. An empty PATH entry
        // means the current folder. With no match the bare name stays in p and is made absolute
        // against the current folder.
        for (const auto& dir : py_split(getenv_text("PATH"), ":")) {
            const fs::path candidate = fs::path(dir.empty() ? "." : dir) / argv0;
            if (::access(candidate.c_str(), X_OK) == 0) {
                p = candidate;
                break;
            }
        }
    }
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    // If the absolute path cannot be formed, the folder is taken from the path as it was found.
    return (ec ? p : abs).parent_path().string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Console, runtime and bash

std::string _log_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Flushed line by line, so the launcher's messages are not held in a buffer when the workflow
// starts to write.
void console(std::string_view level, const std::string& message) {
    std::ostream& out = console_stream();
    out << "[" << _log_timestamp() << "] [" << level << "] " << message << "\n";
    out.flush();
}

std::pair<std::string, std::string> detect_zem_runtime() { return tool_home(state().program_dir.value_or("")); }

namespace {

// Returns the path, the first line of the version text and a label for where the bash was found.
// The environment's bash comes first and only has to answer the probe; the system bash must also
// be new enough. When neither serves, the reason is printed and ExitRequest{1} thrown.
std::tuple<std::string, std::string, std::string> choose_bash() {
    const std::string venv = getenv_text("VIRTUAL_ENV");
    if (venv.empty()) {
        console("ERROR", "VIRTUAL_ENV not set. ZEM must run inside its virtual environment.");
        console("ERROR", "Activate the venv: source " ZEM_ENV_ACTIVATE);
        throw ExitRequest{1};
    }
    // The limit holds for each probe by itself, so a bash that hangs counts as unusable and does
    // not block the launcher.
    constexpr auto limit = std::chrono::seconds(2);
    // Only an absolute environment folder is trusted to hold a bash.
    if (fs::path(venv).is_absolute()) {
        const fs::path venv_bash = fs::path(venv) / "bin" / "bash";
        if (path_exists(venv_bash)) {
            const detail::ChildRun r = probe_version(venv_bash.string(), limit);
            // A bash that does not run or answers with a failure is passed over without a message,
            // and the system bash is tried next.
            if (r.ran && r.status == 0) return {venv_bash.string(), first_line(r.out), "ZEM venv"};
        }
    }
    const std::string system_bash = state().system_bash;
    if (path_exists(system_bash)) {
        const detail::ChildRun r = probe_version(system_bash, limit);
        if (r.ran && r.status == 0) {
            const std::string line = first_line(r.out);
            if (line.find("version") != std::string::npos) {
                // For "GNU bash, version 3.2.57(1)-release" the text after "version" is "
                // 3.2.57(1)-release"; cut at "(" and stripped it is "3.2.57", whose pieces give
                // major 3 and minor 2. The find() above makes sure that piece [1] exists.
                std::string version = py_split(line, "version")[1];
                version = py_strip(version.substr(0, version.find('(')));
                const auto pieces = py_split(version, ".");
                const auto major = parse_int(pieces[0]);
                // A version of a single number, such as "5", is read as 5.0.
                const auto minor = pieces.size() > 1 ? parse_int(pieces[1]) : std::optional<long long>(0);
                if (major && minor) {
                    // Pairs compare major first and minor only on a tie: 3.2 and 4.0 pass, 3.1
                    // does not.
                    if (std::make_pair(*major, *minor) >= std::make_pair(3LL, 2LL)) {
                        return {system_bash, line, "system"};
                    }
                    console("ERROR", fmt::format("System bash version {}.{} is too old (requires >= 3.2)", *major, *minor));
                    console("ERROR", "Install modern bash in venv: zem-install-tools --install-bash");
                    throw ExitRequest{1};
                }
                // Reached when the line holds the word "version" but no readable number: the bash
                // has answered, so it is used with a warning. A line without that word falls
                // through to the error below.
                console("WARNING", "Could not parse bash version: " + line);
                console("WARNING", "Attempting to use system bash anyway...");
                return {system_bash, line, "system (unknown version)"};
            }
        }
    }
    console("ERROR", "No compatible bash found!");
    console("ERROR", "Options:");
    console("ERROR", "  1. Install bash in ZEM venv: zem-install-tools --install-bash");
    console("ERROR", "  2. Ensure system bash is >= 3.2");
    throw ExitRequest{1};
}

}  // namespace

std::tuple<std::string, std::string, std::string> get_compatible_bash() {
    auto chosen = choose_bash();
    // Remembered only after choose_bash has returned; when it throws, an earlier choice, if any,
    // stays in place.
    state().bash = std::get<0>(chosen);
    return chosen;
}

// Reuses the remembered choice and probes only when there is none yet, so it can throw ExitRequest
// on that first use.
std::string detail::workflow_bash() { return state().bash ? *state().bash : std::get<0>(get_compatible_bash()); }

// ---------------------------------------------------------------------------
// Command line

namespace {

// The launcher's options that need a value: key -> where it goes (an args
// key, or "MARS:<KEYWORD>" for a request keyword).
struct Row {
    std::vector<std::string> keys;
    std::string target;  // args key, or "MARS:<KEYWORD>"
};
// The keys of one row are synonyms that write the same target, so the later one on the command
// line wins. A key belongs in one row only, since the search ends at the first match. Keys with a
// plain args target are also listed in `consumed` in build_bash_command_args; the MARS keys are
// not, and so reach the workflow too.
const std::vector<Row> kValueRows = {
    {{"start_date", "start"}, "start_date"},
    {{"end_date", "end"}, "end_date"},
    {{"workflow"}, "config"},
    {{"network"}, "network"},
    {{"region"}, "plot_regions"},
    {{"station_selection", "station_file"}, "station_selection"},
    {{"myvar", "myvars"}, "myvar"},
    {{"exp_labels"}, "exp_labels"},
    {{"observation"}, "observation"},
    {{"obs_path"}, "obs_path"},
    {{"exp_path", "mod_path"}, "exp_path"},
    {{"scripts"}, "scripts"},
    {{"param"}, "param"},
    {{"user"}, "user"},
    {{"class"}, "MARS:CLASS"},
    {{"grid"}, "MARS:GRID"},
    {{"step"}, "MARS:STEP"},
    {{"time"}, "MARS:TIME"},
    {{"levelist"}, "MARS:LEVELIST"},
    {{"type"}, "MARS:TYPE"},
    {{"stream"}, "MARS:STREAM"},
    {{"resol"}, "MARS:RESOL"},
    {{"area"}, "MARS:AREA"},
    {{"number"}, "MARS:NUMBER"},
};

// The launcher's other options: the experiment list, the mode flags, the
// deprecated options and the request's namelist flag.
const char* const kOtherKeys[] = {"exp_ids", "exps",  "obs-only", "obs_only", "mod-only",
                                  "mod_only", "vars", "ncvar",    "levtype",  "nml"};

// Expects the bare key, without dashes or "=value". Deprecated keys are known here as well, so
// they lead to a warning in arguments_of and not to an unknown-option error.
bool is_launcher_key(const std::string& key) {
    if (std::find(std::begin(kOtherKeys), std::end(kOtherKeys), key) != std::end(kOtherKeys)) return true;
    return std::any_of(kValueRows.begin(), kValueRows.end(), [&](const Row& row) {
        return std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end();
    });
}

// The first line must stay a complete usage line: check_command_line prints the text up to the
// first newline when the command is typed without arguments.
const char* const kHelp =
    "usage: zem [EXPERIMENT...] START_DATE END_DATE WORKFLOW [OPTION...]\n"
    "\n"
    "Writes the archive request files of every experiment, exports the ZEM_*\n"
    "settings and starts the tool home's shell workflow (bin/zem-workflow) with\n"
    "bash; its exit status is the workflow's. Runs only inside the environment\n"
    "that `make` builds (source build/zem-env/bin/activate). The tool home is\n"
    "$ZEM_HOME, else ~/zem. An experiment \"none\" keeps a place in the list.\n"
    "WORKFLOW, required, names the workflow that bin/zem-workflow runs (its\n"
    "configuration config/workflows/WORKFLOW/zem_WORKFLOW.conf); --workflow=NAME\n"
    "may name it instead.\n"
    "\n"
    "options (with one or two leading dashes; a value follows \"=\"):\n"
    "  --exp_ids=, --exps=E1,E2     the experiments\n"
    "  --start_date=, --start=DATE  the start date (YYYY-MM-DD)\n"
    "  --end_date=, --end=DATE      the end date\n"
    "  --workflow=NAME              the workflow (config/workflows/NAME/zem_NAME.conf)\n"
    "  --myvar=, --myvars=NAME,PARAM;...  --param=P1,P2  the variables of the run\n"
    "  --network=, --region=, --station_selection=, --station_file=,\n"
    "  --exp_labels=, --observation=, --obs_path=, --exp_path=, --mod_path=,\n"
    "  --scripts=, --user=          settings handed to the workflow\n"
    "  -class=, -grid=, -step=, -time=, -levelist=, -type=, -stream=, -resol=,\n"
    "  -area=, -number=, -nml[=]    archive-request keywords (-class=rd,od,nl: one\n"
    "                               class per experiment); passed on to the workflow\n"
    "  --obs-only, --mod-only       observations only, model output only\n"
    "  -h, --help                   show this help and exit\n"
    "  --version                    show the version and exit\n"
    "\n"
    "exit status: the workflow's; 1 when the launcher cannot start it, 2 misuse\n";

// Checks form only, so "2024-13-45" passes here and is refused later as no calendar date. Unlike a
// date option, a positional argument of eight plain digits is not taken for a date.
bool is_positional_date(const std::string& s) {
    if (s.size() != 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? s[i] != '-' : !(s[i] >= '0' && s[i] <= '9')) return false;
    }
    return true;
}

// The command line split once: the arguments that are not options in their
// order, and the options (one or two leading dashes) with their key and the
// value after "=", if any.
struct CommandLine {
    struct Option {
        std::string arg;  // as typed
        // Without the leading dashes and without "=" and what follows it.
        std::string key;
        // No value when there is no "="; an empty string when nothing follows it.
        std::optional<std::string> value;
    };
    std::vector<std::string> positional;
    std::vector<Option> options;
};

CommandLine split_command_line(const std::vector<std::string>& argv) {
    CommandLine line;
    // Starts at 1 because argv[0] is the program. A lone "-" or "--" becomes an option with an
    // empty key, which check_command_line then refuses as unknown.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (!starts_with(arg, "-")) {
            line.positional.push_back(arg);
            continue;
        }
        const std::string rest = starts_with(arg, "--") ? arg.substr(2) : arg.substr(1);
        CommandLine::Option option{arg, rest, std::nullopt};
        // Splits at the first "=", so a value may itself contain "=".
        if (const auto eq = rest.find('='); eq != std::string::npos) {
            option.key = rest.substr(0, eq);
            option.value = rest.substr(eq + 1);
        }
        line.options.push_back(std::move(option));
    }
    return line;
}

// The places of the positional arguments written YYYY-MM-DD: the first two
// are the start and the end date.
std::vector<std::size_t> positional_dates(const std::vector<std::string>& positional) {
    std::vector<std::size_t> dates;
    for (std::size_t i = 0; i < positional.size(); ++i)
        if (is_positional_date(positional[i])) dates.push_back(i);
    return dates;
}

// What keeps the command line from giving a start and an end date that can
// be read, naming the argument that was meant as one; none when both are
// there. A date option (--start=, --end=) takes YYYY-MM-DD or YYYYMMDD; the
// positional dates are the first two arguments written YYYY-MM-DD, so a
// date written otherwise is taken for an experiment or the workflow and
// named here among the arguments that hold a digit.
std::optional<std::string> date_problem(const CommandLine& line) {
    // Mirrors how arguments_of reads the date options: empty values are ignored and the last one
    // given wins. The two must agree, or a command line accepted here could end up without dates
    // there.
    std::optional<std::string> start, end;
    for (const auto& option : line.options) {
        if (!option.value || option.value->empty()) continue;
        if (option.key == "start_date" || option.key == "start") start = option.value;
        if (option.key == "end_date" || option.key == "end") end = option.value;
    }
    // A date option that cannot be read is reported even when positional dates are present,
    // because the option takes precedence over them.
    for (const auto& [value, what] : {std::pair{start, "start"}, std::pair{end, "end"}})
        if (value && !typed_date(*value))
            return fmt::format("the {} date '{}' is not a date (YYYY-MM-DD)", what, *value);
    const std::vector<std::string>& positional = line.positional;
    const std::vector<std::size_t> dates = positional_dates(positional);
    // arguments_of takes positional dates only as a pair, and the pair fills whichever date the
    // options leave open. One date option with one positional date is therefore not enough and
    // goes on to the message below.
    if (dates.size() >= 2) return std::nullopt;
    if (start && end) return std::nullopt;
    // The arguments that may have been meant as a date: after the one date
    // found (before it stand the experiments), else all of them, each that
    // holds a digit. When none after it does, the one found may have been
    // the end, its start written otherwise among the experiments ("exp1
    // 2024-1-1 2024-01-31 wf"): those made of digits and date separators
    // alone are named.
    std::vector<std::string> meant;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto name_if = [&](std::size_t first, std::size_t last, auto&& meant_as_date) {
        for (std::size_t i = first; i < last; ++i)
            if (meant_as_date(positional[i])) meant.push_back("'" + positional[i] + "'");
    };
    // For "exp1 2024-01-01 2024-1-31 wf" the one date found is at index 1, so the search starts at
    // 2 and names '2024-1-31'. "exp1" is not named despite its digit, because it stands before the
    // date.
    name_if(dates.empty() ? 0 : dates.front() + 1, positional.size(),
            [&](const std::string& a) { return std::any_of(a.begin(), a.end(), is_digit); });
    if (meant.empty() && !dates.empty()) {
        name_if(0, dates.front(), [&](const std::string& a) {
            return std::any_of(a.begin(), a.end(), is_digit) &&
                   a.find_first_not_of("0123456789-/.") == std::string::npos;
        });
    }
    // With fewer than two positional dates none of them is taken; the one
    // found was meant as the start.
    const char* missing = start ? "an end date"
                          : end ? "a start date"
                          : dates.empty() ? "a start and an end date"
                                          : "an end date";
    // "are" is used only when both dates are missing. The example "exp1 2024-01-01 2024-1-31 wf"
    // ends as: an end date (YYYY-MM-DD) is needed; not read as a date: '2024-1-31'.
    const std::string needed =
        fmt::format("{} (YYYY-MM-DD) {} needed", missing, start || end || !dates.empty() ? "is" : "are");
    if (meant.empty()) return needed;
    return fmt::format("{}; not read as a date: {}", needed, join(meant, ", "));
}

// The command line before anything runs: help and version answered, an
// option that the launcher does not know refused, a command line without
// arguments answered with the usage, a start or end date that cannot be
// read named (exit status 2). The status the program ends with, or no value
// to go on.
std::optional<int> check_command_line(const CommandLine& line, std::ostream& out, std::ostream& err) {
    // Nothing has been changed or written when this runs, so any refusal leaves no trace. The
    // options are taken in the order typed and the first that decides wins: an unknown option
    // before --help is refused and the help is not shown.
    if (line.positional.empty() && line.options.empty()) {
        const std::string_view help = kHelp;
        err << help.substr(0, help.find('\n') + 1) << "Try 'zem --help'.\n";
        return 2;
    }
    for (const auto& option : line.options) {
        // Compared with the argument as typed, so "-help" or "--help=x" is not a request for help
        // and is refused below as unknown.
        if (option.arg == "-h" || option.arg == "--help") {
            out << kHelp;
            return 0;
        }
        if (option.arg == "--version") {
            out << version_line("zem") << "\n";
            return 0;
        }
        if (!is_launcher_key(option.key)) {
            return misuse(err, "zem", "unknown option '" + option.arg + "'");
        }
    }
    // Checked after the options, so a mistyped option name is reported rather than the date that
    // is missing because of it.
    if (const auto problem = date_problem(line)) return misuse(err, "zem", *problem);
    return std::nullopt;
}

// The launcher's arguments from its split command line.
Value arguments_of(const CommandLine& line) {
    // Every key that is read later gets a place at once, null when not given, so the later lookups
    // with at() find it. A new plain target in kValueRows needs an entry among these defaults.
    Value args = Value::object();
    args["experiments"] = Value::array();
    args["start_date"] = nullptr;
    args["end_date"] = nullptr;
    args["config"] = nullptr;
    args["mars_overrides"] = Value::object();
    args["mode_flags"] = Value::object();
    for (const char* key : {"network", "plot_regions", "myvar", "param", "user", "station_selection", "exp_labels",
                            "observation", "obs_path", "exp_path", "scripts"}) {
        args[key] = nullptr;
    }

    for (const auto& option : line.options) {
        const std::string& key = option.key;
        const std::optional<std::string>& value = option.value;
        if (key == "obs-only" || key == "obs_only") {
            args["mode_flags"]["obs_only"] = true;
            continue;
        }
        if (key == "mod-only" || key == "mod_only") {
            args["mode_flags"]["mod_only"] = true;
            continue;
        }
        if (key == "exp_ids" || key == "exps") {
            // The list replaces an earlier one, and empty pieces are kept: "exp1,,exp2" gives
            // three slots. Position matters because classes may be given per slot. An empty value
            // leaves the list as it was.
            if (value && !value->empty()) {
                Value list = Value::array();
                for (const auto& piece : py_split(*value, ",")) list.push_back(py_strip(piece));
                args["experiments"] = std::move(list);
            }
            continue;
        }
        if (key == "vars" || key == "ncvar" || key == "levtype") {
            // The option has no effect beyond this warning; build_bash_command_args also keeps its
            // "=" form from the workflow.
            console("WARNING", "-" + key +
                                   "= is deprecated and not supported. Use --myvar=[level_type_]display_name,GRIB_param "
                                   "instead.");
            continue;
        }
        if (key == "nml") {
            // A bare -nml is stored as null and "-nml=" as an empty string. Both mark the keyword
            // as present, and both become "" when the requests are written.
            args["mars_overrides"]["NML"] = value ? Value(*value) : Value();
            continue;
        }
        for (const auto& row : kValueRows) {
            if (std::find(row.keys.begin(), row.keys.end(), key) == row.keys.end()) continue;
            // An option without a value changes nothing, so it cannot erase a value given earlier.
            if (value && !value->empty()) {
                if (starts_with(row.target, "MARS:")) {
                    // Drops the five characters "MARS:", so "MARS:CLASS" is stored under "CLASS".
                    args["mars_overrides"][row.target.substr(5)] = *value;
                } else {
                    args[row.target] = *value;
                }
            }
            break;
        }
    }

    // Tested after the loop because the two flags may stand anywhere on the command line.
    if (args["mode_flags"].contains("obs_only") && args["mode_flags"].contains("mod_only")) {
        console("ERROR", "--obs-only and --mod-only are mutually exclusive");
        console("ERROR", "Please specify only one mode flag");
        throw ExitRequest{1};
    }

    const std::vector<std::string>& positional = line.positional;
    if (!positional.empty()) {
        const std::vector<std::size_t> dates = positional_dates(positional);
        // "exp1 exp2 2024-01-01 2024-01-31 wf" has its dates at 2 and 3: the two arguments before
        // them are the experiments and the one after them is the workflow. With fewer than two
        // dates no positional argument is used.
        if (dates.size() >= 2) {
            const std::size_t start = dates[0], end = dates[1];
            // The positional values only fill gaps. A date, an experiment list or a workflow given
            // as an option stays as it is.
            if (!truthy_text(args["start_date"])) args["start_date"] = positional[start];
            if (!truthy_text(args["end_date"])) args["end_date"] = positional[end];
            if (args["experiments"].empty()) {
                Value list = Value::array();
                for (std::size_t i = 0; i < start; ++i) list.push_back(positional[i]);
                args["experiments"] = std::move(list);
            }
            // The bound check covers a command line that ends with the end date; the workflow name
            // then stays null.
            if (!truthy_text(args["config"]) && end + 1 < positional.size()) args["config"] = positional[end + 1];
        }
    }

    if (args["mode_flags"].contains("obs_only") && !args["experiments"].empty()) {
        console("INFO", "--obs-only: experiments kept for directory naming, model processing skipped");
    } else if (args["mode_flags"].contains("mod_only") && !args["experiments"].empty()) {
        console("INFO", "--mod-only: experiments kept for directory naming, observation processing skipped");
    }
    return args;
}

}  // namespace

Value extract_zem_arguments(const std::vector<std::string>& argv) { return arguments_of(split_command_line(argv)); }

// Puts the command line into one fixed order whatever way it was typed: experiments, start, end,
// workflow, then the options not used up here. "--exps=e1,e2 --start=2024-01-01 --end=2024-01-31
// --workflow=wf -grid=1/1" becomes "e1 e2 2024-01-01 2024-01-31 wf -grid=1/1".
std::vector<std::string> build_bash_command_args(const Value& args, const std::vector<std::string>& original_argv) {
    std::vector<std::string> out;
    // Placeholders and empty slots are passed on too, so the workflow sees the same number of
    // slots as the launcher.
    for (const auto& e : args.at("experiments")) out.push_back(e.get<std::string>());
    for (const char* key : {"start_date", "end_date", "config"}) {
        const Value& v = args.at(key);
        if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
    }
    // Options whose values already went into args. Leaving a key out of this list makes it reach
    // the workflow a second time, as a raw option.
    static const char* const consumed[] = {"exp_ids",     "exps",         "start_date",        "start",
                                           "end_date",    "end",          "workflow",          "network",
                                           "region",      "myvar",        "myvars",            "station_selection",
                                           "station_file", "exp_labels",  "observation",       "obs_path",
                                           "exp_path",    "mod_path",     "param",             "user",
                                           "scripts",     "vars",         "ncvar",             "levtype"};
    static const char* const flags[] = {"--obs-only", "-obs-only", "--obs_only", "-obs_only",
                                        "--mod-only", "-mod-only", "--mod_only", "-mod_only"};
    for (std::size_t i = 1; i < original_argv.size(); ++i) {
        const std::string& arg = original_argv[i];
        // Positional arguments are skipped because their values were added above from args.
        if (!starts_with(arg, "-")) continue;
        bool drop = std::find(std::begin(flags), std::end(flags), arg) != std::end(flags);
        for (const char* name : consumed) {
            if (drop) break;
            // The "=" closes the name, so a short key cannot match the beginning of a longer one.
            drop = starts_with(arg, std::string("--") + name + "=") || starts_with(arg, std::string("-") + name + "=");
        }
        if (!drop) out.push_back(arg);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Workflow configuration and per-experiment values

StringMap _resolve_class_per_experiment(const std::string& cmdline_class, const std::vector<std::string>& all_experiments,
                                        const std::vector<std::string>& real) {
    // Maps each experiment to its class. The map stays empty when no class was given, which the
    // caller takes as "no class override". If an experiment is listed twice, the later assignment
    // wins.
    StringMap out;
    if (cmdline_class.empty()) return out;
    std::vector<std::string> classes;
    for (const auto& piece : py_split(cmdline_class, ",")) {
        std::string c = py_strip(piece);
        // Empty pieces are dropped before counting, so "rd,,od" is two classes.
        if (!c.empty()) classes.push_back(std::move(c));
    }
    const std::size_t n_cls = classes.size(), n_real = real.size(), n_orig = all_experiments.size();
    // One class goes to all; otherwise the count decides how positions are read, real experiments
    // before slots. For "exp1,none,exp2", "rd,od" gives exp1=rd and exp2=od, while "rd,od,nl" is
    // matched slot by slot and gives exp1=rd and exp2=nl.
    if (n_cls == 1) {
        for (const auto& e : real) out[e] = classes[0];
    } else if (n_cls == n_real) {
        for (std::size_t i = 0; i < n_real; ++i) out[real[i]] = classes[i];
    } else if (n_cls == n_orig) {
        for (std::size_t i = 0; i < n_orig; ++i) {
            // A "none" slot uses up its class without getting an entry, which keeps the classes
            // after it aligned.
            if (py_lower(all_experiments[i]) != "none") out[all_experiments[i]] = classes[i];
        }
    } else {
        throw ValueError(fmt::format(
            "Number of CLASS values ({}) must be 1, match real experiments ({}), or match all experiment slots ({})",
            n_cls, n_real, n_orig));
    }
    return out;
}

// Builds one selection text per experiment by pairing each variable name with that experiment's
// parameter. With --myvar="a,1;b,2", --param="1,3;2" and experiments e1 and e2, the result is
// e1="a,1;b,2" and e2="a,3;b,2": the first group has one entry per experiment, the second is
// repeated for both. A count that does not fit throws ValueError.
StringMap _resolve_param_per_experiment(const std::string& myvar_str, const std::string& param_str,
                                        const std::vector<std::string>& real,
                                        const var_registry::VariableRegistry* registry) {
    std::vector<std::string> vars, groups;
    // A comma also stands between a name and its parameter, so without ";" the registry is asked
    // where one variable ends. With ";" or without a registry the text is cut at ";" alone.
    if (registry && myvar_str.find(';') == std::string::npos) {
        vars = registry->_smart_split_variables(myvar_str);
    } else {
        for (const auto& v : py_split(myvar_str, ";")) vars.push_back(py_strip(v));
    }
    for (const auto& g : py_split(param_str, ";")) groups.push_back(py_strip(g));
    const std::size_t n_exps = real.size();
    // Must hold before the table is read below: values[i] is indexed by the position of the
    // variable.
    if (groups.size() != vars.size()) {
        throw ValueError(fmt::format(
            "--param= has {} variable group(s) but --myvar= has {}. Use ';' to separate per-variable GRIB param "
            "groups (must match --myvar= variable count).",
            groups.size(), vars.size()));
    }
    std::vector<std::vector<std::string>> values;
    for (const auto& group : groups) {
        std::vector<std::string> v;
        for (const auto& p : py_split(group, ",")) v.push_back(py_strip(p));
        if (v.size() == 1) {
            // After this step each row has exactly one entry per experiment, which makes
            // values[i][j] valid for every j.
            v.assign(n_exps, v[0]);
        } else if (v.size() != n_exps) {
            throw ValueError(fmt::format(
                "--param= group '{}' has {} entries but there are {} experiment(s). Supply 1 (broadcast) or exactly {} "
                "(one per experiment).",
                group, v.size(), n_exps, n_exps));
        }
        values.push_back(std::move(v));
    }
    StringMap out;
    for (std::size_t j = 0; j < n_exps; ++j) {
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < vars.size(); ++i) {
            const std::string& var = vars[i];
            const auto comma = var.find(',');
            // Only the part before the first comma is kept; a parameter typed in --myvar gives way
            // to the one from --param.
            const std::string base = comma == std::string::npos ? var : py_strip(std::string_view(var).substr(0, comma));
            entries.push_back(base + "," + values[i][j]);
        }
        out[real[j]] = join(entries, ";");
    }
    return out;
}

// ---------------------------------------------------------------------------
// Request files and environment

int generate_mars_requests_for_experiments(const std::string& zem_home_str, const Value& args,
                                           const std::optional<std::string>& var_filter,
                                           const StringMap& workflow_overrides,
                                           const std::optional<std::string>& workflow_config_path,
                                           const std::optional<StringMap>& param_per_exp) {
    // Writes the requests of every real experiment and returns how many files the parser reported.
    // Experiment names are checked before the first folder is made, so a bad name among several
    // leaves nothing behind.
    const fs::path home(zem_home_str);
    const std::vector<std::string> all = experiments_of(args);
    const std::vector<std::string> real = real_experiments(all);
    // Experiment names become folders and file names under Results.
    for (const auto& e : real) require_component("Experiment name", e);
    // Only empty slots are warned about, counted from 1; a typed "none" is deliberate and passes
    // silently.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (py_strip(all[i]).empty()) {
            console("WARNING", fmt::format("Experiment slot {} of {} is empty: skipped; requests are written for {}",
                                           i + 1, py_repr(join(all, ",")), real.empty() ? "none" : join(real, ", ")));
        }
    }

    fs::create_directories(home / "Results");
    variable_parser_api::VariableParser parser((home / "config" / "zem.conf").string(), workflow_config_path);
    const std::string variables_value = var_filter && !var_filter->empty() ? *var_filter : "from_workflow";
    // With placeholders alone there is nothing to write, yet the step counts as done: the ready
    // mark is set and the count is 0.
    if (real.empty()) {
        set_env("ZEM_MARS_REQUESTS_READY", "1");
        set_env("ZEM_VARIABLES", variables_value);
        return 0;
    }
    StringMap classes;
    const Value& overrides = args.at("mars_overrides");
    try {
        const std::string cmdline_class =
            overrides.contains("CLASS") && overrides["CLASS"].is_string() ? overrides["CLASS"].get<std::string>() : "";
        classes = _resolve_class_per_experiment(cmdline_class, all, real);
    } catch (const ValueError& e) {
        // Adds the name of the option to the message and passes the same exception on, so the
        // caller still ends the run.
        console("ERROR", std::string("-class= argument invalid: ") + e.what());
        throw;
    }
    int count = 0;
    for (const auto& exp : real) {
        const fs::path exp_dir = home / "Results" / exp;
        fs::create_directories(exp_dir);
        var_registry::StringMap cmdline;
        // A keyword without text, such as a bare -nml, is handed on as an empty string, since the
        // parser takes strings only.
        for (const auto& [k, v] : overrides.items()) cmdline[k] = v.is_string() ? v.get<std::string>() : "";
        // Replaces the whole typed list, such as "rd,od", by this experiment's own class. at()
        // finds an entry because each accepted count in _resolve_class_per_experiment covers all
        // real experiments.
        if (!classes.empty()) cmdline["CLASS"] = classes.at(exp);
        std::optional<std::string> selection = var_filter;
        // A selection resolved from --param belongs to one experiment and takes the place of the
        // common one for it.
        if (param_per_exp && !param_per_exp->empty() && param_per_exp->contains(exp)) selection = param_per_exp->at(exp);
        // SDATE and EDATE are written in place of a date that was not given. prepare_mars_requests
        // only calls with both dates present.
        const auto written = parser.generate_mars_requests({
            .output_dir = exp_dir.string(),
            .var_filter = selection,
            .workflow_overrides = var_registry::StringMap(workflow_overrides.begin(), workflow_overrides.end()),
            .cmdline_overrides = cmdline,
            .experiment = exp,
            .start_date = opt_text(args, "start_date").value_or("SDATE"),
            .end_date = opt_text(args, "end_date").value_or("EDATE"),
        });
        count += static_cast<int>(written.size());
    }
    // Set only after the last experiment is written. An exception in the loop leaves the mark
    // unset, because prepare_mars_requests removed any inherited one first.
    set_env("ZEM_MARS_REQUESTS_READY", "1");
    set_env("ZEM_VARIABLES", variables_value);
    return count;
}

namespace {

// The period of the requests: a date written as one that is no calendar
// date, or an end before the start, is refused before anything is written.
void check_request_dates(const std::string& start, const std::string& end) {
    // Text in neither of the two date forms gives no value and is not judged here; a pair is
    // compared only when both could be read.
    const auto first = typed_date(start), last = typed_date(end);
    if (first && !first->ok()) {
        console("ERROR", fmt::format("The start date {} is not a calendar date; no request is written", start));
        throw ExitRequest{1};
    }
    if (last && !last->ok()) {
        console("ERROR", fmt::format("The end date {} is not a calendar date; no request is written", end));
        throw ExitRequest{1};
    }
    // Compared as day counts, so the two dates may be typed in different forms. Equal dates pass
    // and mean a period of one day.
    if (first && last && std::chrono::sys_days(*last) < std::chrono::sys_days(*first)) {
        console("ERROR",
                fmt::format("The end date {} lies before the start date {}; no request is written", end, start));
        throw ExitRequest{1};
    }
}

}  // namespace

// Returns true when requests were written and false when there is nothing to write:
// observation-only mode, no experiments or dates, no request step in the workflow, or data present
// or on its way. In both cases the workflow may start; only an ExitRequest stops it. Everything
// else it finds out is passed on through the environment.
bool prepare_mars_requests(const std::string& zem_home_str, const Value& args, const std::vector<std::string>& command) {
    // What these say is this run's alone: a value inherited from the caller
    // (an earlier run's count, for one) never reaches the workflow.
    for (const char* name : {"ZEM_A1_MARS_VAR_INFO", "ZEM_MARS_VARIABLES_DETAIL", "ZEM_VARIABLES", "ZEM_A1_MARS_COMPLETE",
                             "ZEM_A1_MARS_FLAG_COUNT", "ZEM_MARS_REQUESTS_READY", "ZEM_WORKFLOW_OVERRIDES",
                             "ZEM_TOTAL_MARS_REQUESTS"}) {
        ::unsetenv(name);
    }
    const Value& mode_flags = args.at("mode_flags");
    const bool obs_only = mode_flags.contains("obs_only") && truthy(mode_flags["obs_only"]);
    const bool mod_only = mode_flags.contains("mod_only") && truthy(mode_flags["mod_only"]);
    if (obs_only) {
        set_env("ZEM_MODE_OBS_ONLY", "1");
        console("INFO", "Observation-only mode enabled (--obs-only)");
    }
    if (mod_only) {
        set_env("ZEM_MODE_MOD_ONLY", "1");
        console("INFO", "Model-only mode enabled (--mod-only)");
    }
    // Pairs the variable that the workflow reads with the args key that holds the typed value.
    // Only options given with a non-empty value are exported.
    static const std::pair<const char*, const char*> cli[] = {
        {"ZEM_CLI_ACTIVE_REGIONS", "network"},   {"ZEM_CLI_PLOT_REGIONS", "plot_regions"},
        {"ZEM_CLI_MYVAR", "myvar"},              {"ZEM_CLI_EXP_LABELS", "exp_labels"},
        {"ZEM_CLI_STATION_SELECTION", "station_selection"}, {"ZEM_CLI_OBSERVATION", "observation"},
        {"ZEM_CLI_OBS_PATH", "obs_path"},        {"ZEM_CLI_EXP_PATH", "exp_path"},
        {"ZEM_CLI_SCRIPTS", "scripts"},          {"ZEM_CLI_USER", "user"},
        {"ZEM_CLI_PARAM", "param"}};
    for (const auto& [variable, key] : cli) {
        if (const auto v = opt_text(args, key); v && !v->empty()) set_env(variable, *v);
    }
    // Comes after the exports above, so an observation-only workflow still receives the typed
    // settings.
    if (obs_only) return false;
    if (args.at("experiments").empty() || !truthy_text(args.at("start_date")) || !truthy_text(args.at("end_date"))) {
        return false;
    }
    // Stands outside the try block, so its own message is the only one printed and is not followed
    // by the general failure text.
    check_request_dates(opt_text(args, "start_date").value_or(""), opt_text(args, "end_date").value_or(""));

    try {
        const fs::path home(zem_home_str);
        const std::vector<std::string> all = experiments_of(args);
        const std::vector<std::string> real = real_experiments(all);
        for (const auto& e : real) require_component("Experiment name", e);
        const std::optional<std::string> workflow = opt_text(args, "config");
        const bool has_workflow = workflow && !workflow->empty();
        const std::optional<std::string> myvar = opt_text(args, "myvar");
        const std::optional<std::string> param = opt_text(args, "param");
        fs::path workflow_config;
        std::optional<std::string> var_filter = myvar && !myvar->empty() ? myvar : std::nullopt;
        StringMap workflow_overrides;
        std::optional<std::string> workflow_config_path;
        if (has_workflow) {
            // Checked before the name is built into the configuration path on the next line.
            require_component("Workflow name", *workflow);
            workflow_config = home / "config" / "workflows" / *workflow / ("zem_" + *workflow + ".conf");
            // A workflow without a configuration here gets no requests, but is still started by
            // the caller.
            if (!path_exists(workflow_config)) return false;
            // The shell part as bash reads it: requests only for a workflow
            // whose steps name A1-MARS; its selection unless one was typed.
            auto parsed = parse_workflow_config(workflow_config, var_filter);
            const auto& steps = parsed.step_names;
            // Returning false before any folder is made keeps workflows without this step free of
            // request files.
            if (std::find(steps.begin(), steps.end(), "A1-MARS") == steps.end()) return false;
            var_filter = parsed.var_filter;
            workflow_overrides = std::move(parsed.workflow_overrides);
            workflow_config_path = parsed.workflow_config_path_str;
            if (!myvar || myvar->empty()) {
                // The workflow's selection as the registry reads it: an
                // element that holds a list is its members.
                var_filter = std::nullopt;
                // With no retrievals listed the selection stays empty, which ends in the "No
                // variable to request" error further down unless an earlier check returns first.
                if (!parsed.retrievals.empty()) {
                    const variable_parser_api::VariableParser registry((home / "config" / "zem.conf").string(),
                                                                       workflow_config_path);
                    const std::string selection = registry.selection_of_elements(parsed.retrievals);
                    if (!selection.empty()) var_filter = selection;
                }
            }
        }
        // The overrides as they travel to the workflow, checked before
        // anything is written.
        const std::string overrides_text = workflow_config::overrides_text(workflow_overrides);

        // Gets a value only when both --param and --myvar are given; without one, every experiment
        // uses the common selection.
        std::optional<StringMap> param_per_exp;
        const bool has_param = param && !param->empty();
        const bool has_myvar = myvar && !myvar->empty();
        if (has_param && has_myvar) {
            try {
                // --myvar= read as every selection is: a list as its members.
                const variable_parser_api::VariableParser registry((home / "config" / "zem.conf").string(),
                                                                   workflow_config_path);
                param_per_exp = _resolve_param_per_experiment(*myvar, *param, real, &registry);
            } catch (const ValueError& e) {
                console("ERROR", std::string("--param= validation failed: ") + e.what());
                throw;
            }
        } else if (has_param) {
            console("WARNING",
                    "--param= requires --myvar= to map GRIB codes to variable display names. --param= will be ignored.");
        }

        const fs::path mars_retrieval_dir = home / "Results";
        // Makes both typed forms alike: "2024-01-31" and "20240131" both give "20240131", so the
        // marker file names do not depend on how the date was written.
        auto compact = [](std::string s) {
            s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
            return s;
        };
        const std::string start_compact = compact(opt_text(args, "start_date").value_or(""));
        const std::string end_compact = compact(opt_text(args, "end_date").value_or(""));
        std::size_t total_expected_flags = 0, total_existing_flags = 0, total_download_flags = 0;

        // The ids to look for come from one selection. Where --param gave each experiment its own,
        // that of the first real experiment is taken for all.
        std::optional<std::string> flag_var_filter = var_filter;
        if (param_per_exp && !param_per_exp->empty() && !real.empty() && param_per_exp->contains(real.front())) {
            flag_var_filter = param_per_exp->at(real.front());
        }
        if (flag_var_filter && !flag_var_filter->empty()) {
            variable_parser_api::VariableParser parser((home / "config" / "zem.conf").string(), workflow_config_path);
            const auto variables = parser.require_variables(*flag_var_filter);
            if (!variables.empty()) {
                const var_registry::WorkflowVariables handed = var_registry::workflow_variables(variables);
                // Set before the checks that may return early, so the workflow also learns its
                // variables when no new request is written. ZEM_VARIABLES is set again with the
                // selection text once the requests are written.
                set_env("ZEM_A1_MARS_VAR_INFO", handed.lines);
                set_env("ZEM_MARS_VARIABLES_DETAIL", handed.ids);
                set_env("ZEM_VARIABLES", handed.ids);
            }
            for (const auto& exp : all) {
                if (is_placeholder(exp)) continue;
                const fs::path exp_dir = mars_retrieval_dir / exp;
                for (const auto& v : variables) {
                    // Counted before the folder is looked at, so an experiment without a folder
                    // makes the set incomplete instead of being left out.
                    ++total_expected_flags;
                    if (!path_exists(exp_dir)) continue;
                    // For experiment exp1 and January 2024 the name starts with
                    // "data_retrieved_exp1_20240101-20240131_", followed by the variable id. These
                    // names must match those of whatever creates the marker files.
                    const std::string stem = "data_retrieved_" + exp + "_" + start_compact + "-" + end_compact + "_" + v->var_id;
                    if (path_exists(exp_dir / (stem + ".flag"))) {
                        // A finished marker wins over a download marker of the same name, so one
                        // variable is never counted twice.
                        ++total_existing_flags;
                    } else if (path_exists(exp_dir / (stem + ".download"))) {
                        ++total_download_flags;
                    }
                }
            }
        }
        // Two experiments with three variables expect six markers: with six the requests are
        // skipped as complete, with five and one download the run waits, with five and no download
        // all requests are written again. The test for more than zero stops an empty selection
        // from counting as complete.
        if (total_expected_flags > 0 && total_existing_flags == total_expected_flags) {
            set_env("ZEM_A1_MARS_COMPLETE", "1");
            set_env("ZEM_A1_MARS_FLAG_COUNT", std::to_string(total_existing_flags));
            return false;
        }
        // A single download under way holds back every request of this run, including those for
        // variables that have no marker yet.
        if (total_download_flags > 0) {
            console("INFO", fmt::format("{} MARS retrieval(s) in progress", total_download_flags));
            console("INFO", "Skipping request generation - wait for downloads to complete");
            return false;
        }
        if (!var_filter || var_filter->empty()) {
            throw ValueError(has_workflow ? fmt::format("No variable to request: name them with --myvar= or in "
                                                        "MARS_RETRIEVALS of {}",
                                                        workflow_config.string())
                                          : std::string("No variable to request: name them with --myvar="));
        }
        // ZEM_VARIABLES, as the requests are written, holds the selection.
        workflow_config::environment_value("ZEM_VARIABLES", *var_filter, "the selection");
        // The workflow's command line and environment as it will be started,
        // the count of requests at its longest: no request is written for a
        // workflow that could not be started.
        std::vector<std::pair<std::string, std::string>> pending = {
            {"ZEM_VARIABLES", *var_filter},
            {"ZEM_MARS_REQUESTS_READY", "1"},
            {"ZEM_TOTAL_MARS_REQUESTS", std::to_string(std::numeric_limits<int>::max())}};
        if (!workflow_overrides.empty()) pending.emplace_back("ZEM_WORKFLOW_OVERRIDES", overrides_text);
        // These two exist only if variables were found above, since inherited values were removed
        // at the start.
        for (const char* name : {"ZEM_A1_MARS_VAR_INFO", "ZEM_MARS_VARIABLES_DETAIL"}) {
            if (const char* value = std::getenv(name)) pending.emplace_back(name, value);
        }
        // Must come before the next call, which is the first to write files.
        workflow_config::check_start_size(command, pending);
        // Sets ZEM_MARS_REQUESTS_READY and ZEM_VARIABLES itself; only the overrides and the total
        // are left to export afterwards.
        const int total_requests = generate_mars_requests_for_experiments(zem_home_str, args, var_filter,
                                                                          workflow_overrides, workflow_config_path,
                                                                          param_per_exp);
        if (!workflow_overrides.empty()) set_env("ZEM_WORKFLOW_OVERRIDES", overrides_text);
        set_env("ZEM_TOTAL_MARS_REQUESTS", std::to_string(total_requests));
        return true;
    } catch (const std::exception& e) {
        // Errors from any step in the block end here, including the ValueErrors already reported
        // with their option name. Throwing instead of returning false matters: the caller starts
        // the workflow on either return value.
        console("ERROR", std::string("Failed to generate MARS requests: ") + e.what());
        error_stream() << "Traceback: " << trace_text(e) << "\n";
        error_stream().flush();
        console("ERROR", "The workflow is not started");
        throw ExitRequest{1};
    }
}

// ---------------------------------------------------------------------------
// The `zem` command

namespace {

// A record of another module as a console line: "[<time>] [WARNING] message".
class ConsoleLogHandler : public log::Handler {
public:
    explicit ConsoleLogHandler(std::ostream& out) : out_(out) {}
    void emit(const log::Record& record) override {
        out_ << "[" << _log_timestamp() << "] [" << log::level_name(record.level) << "] " << record.message << "\n";
        out_.flush();
    }

private:
    // Held by reference, so the stream must live as long as the handler can still receive records.
    std::ostream& out_;
};

}  // namespace

// The order of the steps matters: the command line is refused before any state changes, bash is
// settled before requests are written, and the environment is complete before the spawn. Returns
// the workflow's status, or 1 when it cannot be started.
int run_zem(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::vector<std::string> argv_list;
    // A null entry becomes an empty string, so the code below can treat each argument as text.
    for (int i = 0; i < argc; ++i) argv_list.emplace_back(argv[i] ? argv[i] : "");
    const CommandLine line = split_command_line(argv_list);
    if (const auto status = check_command_line(line, out, err)) return *status;

    testing::set_streams(&out, &err);
    struct Restore {
        // Runs on every way out of run_zem, exceptions included, so the shared state does not keep
        // pointers to the caller's streams.
        ~Restore() { testing::set_streams(nullptr, nullptr); }
    } restore;

    // Whatever other modules log while the launcher runs: warnings and worse,
    // as console lines like the launcher's own.
    log::clear_handlers();
    log::add_handler(std::make_shared<ConsoleLogHandler>(out));
    log::set_level(log::Level::warning);

    if (!state().program_dir && !argv_list.empty()) state().program_dir = program_dir_from(argv_list[0]);

    try {
        const auto [zem_home, method] = detect_zem_runtime();
        if (zem_home.empty()) {
            console("ERROR", "ZEM_HOME is set but empty; set it to the tool home folder or unset it");
            return 1;
        }
        const auto [bash, version, source] = get_compatible_bash();
        const Value args = arguments_of(line);
        const std::vector<std::string> workflow_args = build_bash_command_args(args, argv_list);
        std::error_code ec;
        const fs::path script = fs::absolute(fs::path(zem_home) / "bin" / "zem-workflow", ec);
        // "--" ends bash's own options, so what follows is taken as the script and its arguments.
        // This same vector is checked for size in prepare_mars_requests and then used for the
        // start.
        std::vector<std::string> command = {bash, "--", script.string()};
        command.insert(command.end(), workflow_args.begin(), workflow_args.end());
        // The result is not needed: with or without new requests the workflow starts, and a
        // refusal arrives as ExitRequest.
        prepare_mars_requests(zem_home, args, command);

        // ec still holds the outcome of fs::absolute and is tested first, before is_regular_file
        // overwrites it.
        if (ec || !fs::is_regular_file(script, ec)) {
            console("ERROR", "Workflow script not found: " + (fs::path(zem_home) / "bin" / "zem-workflow").string());
            return 1;
        }
        // The pointers lead into the strings of `command`, which must not change until the spawn
        // is done. The closing null marks the end of the list.
        std::vector<char*> cargv;
        for (auto& a : command) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // Empties the buffers now, so that the launcher's text comes before the workflow's output.
        out.flush();
        err.flush();
        std::cout.flush();
        // An interrupt of the launcher is handed to the workflow, and the
        // launcher ends once the workflow has (interrupts::start_child).
        pid_t pid = 0;
        int rc = 0;
        interrupts::start_child(
            [&] {
                // posix_spawn returns the error number instead of setting errno, which is why rc
                // is kept for the message. It takes bash by its path without a PATH search. A pid
                // of 0 reports that no child was started.
                rc = ::posix_spawn(&pid, bash.c_str(), nullptr, nullptr, cargv.data(), environ);
                return rc == 0 ? pid : 0;
            },
            "The workflow " + script.string());
        if (rc != 0) {
            console("ERROR", fmt::format("Could not start {}: {}", bash, std::strerror(rc)));
            return 1;
        }
        const std::optional<int> ended = interrupts::wait_child(pid);
        if (!ended) {
            console("ERROR", fmt::format("Could not wait for the workflow (process {}): {}", pid, std::strerror(errno)));
            return 1;
        }
        const int status = *ended;
        // A workflow ended by a signal is reported as shells do it: signal 15 gives 128 + 15 =
        // 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } catch (const ExitRequest& e) {
        // Collects the refusals of the bash choice, the argument reading and the request step,
        // whose reasons have already been printed.
        return e.code;
    }
}

namespace testing {
// Null pointers bring back std::cout and std::cerr.
void set_streams(std::ostream* console_out, std::ostream* error) {
    state().console = console_out;
    state().error = error;
}
// Even an empty folder counts as set, so run_zem then no longer derives one from argv[0].
void set_program_dir(const std::string& dir) { state().program_dir = dir; }
void set_system_bash(const std::string& path) { state().system_bash = path; }
// Also forgets the chosen bash, so the next use probes again.
void reset() { state() = State{}; }
}  // namespace testing

}  // namespace zem::zem_wrapper

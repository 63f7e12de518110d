/*
 * Parses the zem-vars command line and runs one subcommand, printing results as fixed-width text
 * tables. run_zem_vars builds the parser, turns the arguments into one record, sets up logging and
 * passes the record with both streams to a handler, whose return value becomes the exit status.
 * The search, list and info handlers fetch the shared catalogue manager themselves and read the
 * record through text_field and flag, which treat a missing or wrongly typed entry as not given.
 * State that outlives a handler (log handler, log level, stream buffering, interrupt message) is
 * changed by scoped objects that undo it on return or exception.
 */
#include "zem/catalogue/zem_vars.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "zem/base/argparse.hpp"
#include "zem/base/program.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/text.hpp"
#include "zem/catalogue/var_crosswalk.hpp"
#include "zem/support/version.hpp"

namespace zem::zem_vars {

namespace {

using var_crosswalk::VariableDefinition;

// Built on first use and shared by run_zem_vars, which looks here before its own handlers, and the
// testing functions at the end, which fill and clear it.
std::map<std::string, testing::Handler>& handler_overrides() {
    static std::map<std::string, testing::Handler> overrides;
    return overrides;
}

// The first `cut` characters of `s`, filled with blanks to `width` (no
// filling when `width` is 0).
std::string cell(const std::string& s, std::size_t cut, std::size_t width = 0) {
    // Lengths are counted in decoded characters, not bytes, so that names with accents or other
    // multi-byte characters still line up.
    const std::u32string cps = utf8_decode(s);
    std::string out;
    if (cps.size() <= cut) {
        out = s;
    } else {
        // Cut at the byte where character `cut` begins.
        std::size_t chars = 0, i = 0;
        while (i < s.size() && chars < cut) {
            const auto b = static_cast<unsigned char>(s[i]);
            // The lead byte gives the length of the sequence: 0xC3 shifted right by 5 is 0x6, so 2
            // bytes; 0xE2 shifted right by 4 is 0xE, so 3. A byte that begins no sequence counts
            // as one, so the loop always advances.
            const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
            i += len;
            ++chars;
        }
        // A sequence cut short at the end of the text can carry i past the last byte, hence the
        // bound.
        out = s.substr(0, std::min(i, s.size()));
    }
    const std::size_t n = std::min(cps.size(), cut);
    if (width > n) out.append(width - n, ' ');
    return out;
}

// Pads to width characters but, unlike cell, never cuts: a longer text is returned whole and
// pushes the columns after it to the right. "Source" at width 20 gets 14 blanks.
std::string ljust(const std::string& s, std::size_t width) {
    const std::size_t n = utf8_decode(s).size();
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string grib_text(const VariableDefinition& d) {
    return d.grib_param && !d.grib_param->empty() ? *d.grib_param : "N/A";
}

// A null value, as well as a missing key or another type, gives nullopt, so callers need only one
// test for an option that was not given.
std::optional<std::string> text_field(const Value& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

// Says on `err`, when the catalogue's tool home holds no tables (so that
// nothing is found), where they were looked for and how to make a tool
// home there from the sample one of zem's sources.
void explain_missing_home(const var_crosswalk::VarCrosswalkManager& manager, std::ostream& err) {
    namespace fs = std::filesystem;
    // With an error code the file system queries do not throw; a folder that cannot be examined is
    // treated as not there.
    std::error_code ec;
    if (fs::is_directory(manager.tables_dir, ec)) return;
    const std::string home = manager.zem_home.string();
    err << "No tool home: zem-vars reads its variable tables from " << manager.tables_dir.string()
        << " (the tool home ~/zem), and that folder does not exist.\n";
    const std::string sample = ZEM_SAMPLE_HOME;
    if (!fs::is_directory(sample, ec)) {
        err << "To make one, copy the folder share/zem/home of zem's sources to " << home << ".\n";
    } else if (fs::exists(manager.zem_home, ec)) {
        // The "/." copies the contents of the sample. Without it, cp -r into a folder that exists
        // would put the sample inside as a subfolder, and the tables would still not be found.
        err << "To make one, copy zem's sample tool home into it: cp -r " << sample << "/. " << home << "\n";
    } else {
        err << "To make one, copy zem's sample tool home: cp -r " << sample << " " << home << "\n";
    }
}

bool flag(const Value& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

const char* const kEpilog =
    "Examples:\n"
    "  # Search for variables\n"
    "  zem-vars search ozone\n"
    "  zem-vars search PM2.5 --source ifs\n"
    "  \n"
    "  # List available sources\n"
    "  zem-vars list --sources\n"
    "  \n"
    "  # List variables for a source\n"
    "  zem-vars list --source ifs\n"
    "  zem-vars list --source ebas --limit 20\n"
    "  \n"
    "  # Show detailed info\n"
    "  zem-vars info O3\n"
    "  zem-vars info pl:O3\n"
    "  zem-vars info sfc_PM2.5\n"
    "  \n"
    "  # Validate config\n"
    "  zem-vars validate workflow.conf\n";

// While alive, an interrupt (SIGINT) ends the process as the tool reports
// it, unless the caller set it to be ignored: the watcher (interrupts::watch)
// ends it, its last words this tool's. Standard output is unbuffered
// meanwhile, so nothing printed before the interrupt is lost.
class InterruptGuard {
public:
    explicit InterruptGuard(std::ostream& out) : out_(out) {
        // Text already waiting in the stream is written out first, since unitbuf only flushes
        // after later output; the C library's stdout has a buffer of its own.
        out_.flush();
        std::fflush(stdout);
        // Remembered so that the destructor leaves the stream unbuffered if the caller had already
        // made it so.
        unitbuf_ = (out_.flags() & std::ios::unitbuf) != 0;
        out_ << std::unitbuf;
        interrupts::say_interrupt_as(SIGINT, "\nInterrupted by user\n");
    }
    ~InterruptGuard() {
        interrupts::say_interrupt_as(SIGINT, "");
        if (!unitbuf_) out_ << std::nounitbuf;
    }
    // A copy's destructor would withdraw the interrupt message and restore buffering while the
    // first guard is still alive.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    std::ostream& out_;
    bool unitbuf_ = false;
};

}  // namespace

// When the logger already has a handler, nothing changes, the level included, so verbose has no
// effect then. Whoever receives a handler must remove it before err goes away, as run_zem_vars
// does.
log::HandlerPtr setup_logging(bool verbose, std::ostream& err) {
    if (!log::handlers().empty()) return nullptr;
    auto handler = std::make_shared<log::OstreamHandler>(err);
    handler->set_formatter(log::Formatter("%(message)s"));
    log::add_handler(handler);
    log::set_level(verbose ? log::Level::debug : log::Level::info);
    return handler;
}

// Returns 1 when nothing matches, so scripts can tell an empty search from a successful one.
int cmd_search(const Value& args, std::ostream& out, std::ostream& err) {
    auto manager = var_crosswalk::get_var_crosswalk_manager();
    const std::string pattern = text_field(args, "pattern").value_or("");
    const auto source = text_field(args, "source");
    std::vector<var_crosswalk::VariableDefinitionPtr> results;
    std::string label;
    if (flag(args, "exact")) {
        results = manager->search_variables_exact(pattern, source);
        label = "exact match '" + pattern + "'";
    } else {
        results = manager->search_variables(pattern, source);
        label = "'" + pattern + "'";
    }
    if (results.empty()) {
        out << "No variables found matching " << label << "\n";
        explain_missing_home(*manager, err);
        return 1;
    }
    out << "\nFound " << results.size() << " variables matching " << label << ":\n\n";
    out << ljust("Variable ID", 25) << " " << ljust("Source", 20) << " " << ljust("Param/GRIB", 15) << " "
        << ljust("Unit", 15) << " Description\n";
    out << std::string(110, '=') << "\n";
    for (const auto& d : results) {
        // Cutting one character below the column width keeps a blank between columns: a
        // 30-character identifier becomes 24 characters and one blank in a column of 25. The last
        // column is cut at 50 and not padded.
        out << cell(d->var_id, 24, 25) << " " << cell(d->data_source, 19, 20) << " " << cell(grib_text(*d), 14, 15)
            << " " << cell(d->unit, 14, 15) << " " << cell(d->display_name, 50) << "\n";
    }
    return 0;
}

// Has two modes: --sources is looked at first and wins even when --source is given too.
int cmd_list(const Value& args, std::ostream& out, std::ostream& err) {
    auto manager = var_crosswalk::get_var_crosswalk_manager();
    if (flag(args, "sources")) {
        const auto sources = manager->list_available_sources();
        std::vector<std::pair<std::string, std::size_t>> sorted(sources.begin(), sources.end());
        // Pairs compare by their first member, so the sources come out in order of name.
        std::sort(sorted.begin(), sorted.end());
        out << "\nAvailable sources:\n\n";
        out << ljust("Source", 30) << " Variables\n" << std::string(50, '=') << "\n";
        for (const auto& [name, count] : sorted) out << ljust(name, 30) << " " << count << "\n";
        // Called without testing for an empty list, because it prints nothing when the tables
        // folder exists. The status stays 0 either way.
        explain_missing_home(*manager, err);
        return 0;
    }
    const auto source = text_field(args, "source");
    if (!source || source->empty()) {
        err << "ERROR: --source is required when not using --sources\n";
        return 1;
    }
    // Zero stands for no limit, so --limit 0 shows the same as leaving the option out.
    std::int64_t limit = 0;
    if (args.contains("limit") && args["limit"].is_number_integer()) limit = args["limit"].get<std::int64_t>();
    // Must come before the casts to size_t below, where a negative number would turn into a huge
    // one.
    if (limit < 0) {
        err << "ERROR: --limit must not be negative\n";
        return 1;
    }
    const auto& variables = manager->get_all_variables_for_source(*source);
    if (variables.empty()) {
        out << "No variables found for source '" << *source << "'\n\nUse 'zem-vars list --sources' to see available sources\n";
        explain_missing_home(*manager, err);
        return 1;
    }
    const std::size_t count = variables.size();
    out << "\nVariables for " << *source << " (" << count << " total):\n\n";
    out << ljust("Variable ID", 25) << " " << ljust("GRIB Code", 15) << " " << ljust("Unit", 15) << " Description\n";
    out << std::string(100, '=') << "\n";
    // With 50 variables and --limit 20, shown is 20 and the closing lines report 30 more and
    // suggest --limit=50.
    const std::size_t shown = limit > 0 ? std::min<std::size_t>(count, static_cast<std::size_t>(limit)) : count;
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& d = *variables[i];
        out << cell(d.var_id, 24, 25) << " " << cell(grib_text(d), 14, 15) << " " << cell(d.unit, 14, 15) << " "
            << cell(d.display_name, 50) << "\n";
    }
    if (limit > 0 && count > static_cast<std::size_t>(limit)) {
        out << "\n... and " << count - static_cast<std::size_t>(limit) << " more\n";
        out << "Use --limit=" << count << " to show all\n";
    }
    return 0;
}

// Resolves the name the way an archive request would, then prints the definition found; optional
// parts are left out when they are empty.
int cmd_info(const Value& args, std::ostream& out, std::ostream& err) {
    auto manager = var_crosswalk::get_var_crosswalk_manager();
    const std::string variable = text_field(args, "variable").value_or("");
    const auto def = manager->resolve_variable_for_mars(variable);
    if (!def) {
        out << "Variable not found: " << variable << "\n\nTry searching: zem-vars search <pattern>\n";
        explain_missing_home(*manager, err);
        return 1;
    }
    // Only a reference: def has to stay in scope for as long as d is used.
    const VariableDefinition& d = *def;
    out << "\nVariable Information: " << d.var_id << "\n\n" << std::string(70, '=') << "\n";
    out << "Display Name:    " << d.display_name << "\n";
    out << "NetCDF Name:     " << d.netcdf_name << "\n";
    out << "GRIB Parameter:  " << grib_text(d) << "\n";
    out << "Unit:            " << d.unit << "\n";
    out << "Level Type:      " << d.levtype << "\n";
    out << "Source Type:     " << d.source_type << "\n";
    out << "Data Source:     " << d.data_source << "\n";
    if (d.native_name && !d.native_name->empty()) out << "Native Name:     " << *d.native_name << "\n";
    if (d.coordinates.is_object() && !d.coordinates.empty()) {
        out << "\nCoordinates:\n";
        for (const auto& [kind, name] : d.coordinates.items()) out << "  " << ljust(kind, 10) << " : " << py_str(name) << "\n";
    }
    if (!d.long_description.empty()) out << "\nDescription:\n  " << d.long_description << "\n";
    if (d.metadata.is_object() && !d.metadata.empty()) {
        out << "\nAdditional Metadata:\n";
        for (const auto& [key, value] : d.metadata.items()) out << "  " << ljust(key, 15) << " : " << py_str(value) << "\n";
    }
    return 0;
}

int run_zem_vars(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const std::string prog =
        argc > 0 && argv[0] && *argv[0] ? std::filesystem::path(argv[0]).filename().string() : std::string("zem-vars");
    // The banner names the version --version prints.
    argparse::Parser parser(prog, fmt::format("ZEM Variable Discovery and Management Tool (v{})", version::ZEM_VERSION),
                            kEpilog);
    parser.add_version();
    parser.add_flag({"-v", "--verbose"}, "Verbose output");
    parser.set_subcommand_dest("command", "Command to execute");
    auto& search = parser.add_subcommand("search", "Search for variables by pattern");
    search.add_positional("pattern", "Search pattern (substring match, or exact name with --exact)");
    search.add_option({"--source"}, "Filter by source (ifs, ebas, airnow, etc.)");
    search.add_flag({"--exact"}, "Exact variable name match instead of substring search");
    auto& list = parser.add_subcommand("list", "List variables");
    list.add_flag({"--sources"}, "List available sources");
    list.add_option({"--source"}, "Source to list variables from");
    // As an integer option the limit reaches the record as a number; cmd_list ignores a limit of
    // another type and would show everything.
    list.add_option({"--limit"}, "Limit number of results", /*integer=*/true);
    auto& info = parser.add_subcommand("info", "Show detailed variable information");
    info.add_positional("variable", "Variable ID (e.g., O3, pl:O3, sfc_PM2.5)");
    auto& validate = parser.add_subcommand("validate", "Validate configuration file");
    validate.add_positional("config", "Configuration file to validate");

    // With argc 0 the min keeps the start of the range from passing its end, which gives an empty
    // list.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const auto parsed = parser.parse(args, out, err);
    // The parser has already settled the run and written what it had to say, so no handler or
    // logging is set up.
    if (parsed.exit_status) return *parsed.exit_status;
    const Value& record = parsed.values;
    if (record["command"].is_null()) {
        out << parser.format_help();
        return 1;
    }
    const bool verbose = flag(record, "verbose");
    const std::string command = record["command"].get<std::string>();

    // Read before setup_logging, which may change it.
    const log::Level previous_level = log::level();
    const log::HandlerPtr handler = setup_logging(verbose, err);
    // Undoes the logging setup only if this call made it, so a caller's own handler and level are
    // left alone. Declared outside the try block, it still holds the handler while the catch block
    // reports an error.
    struct Restore {
        log::HandlerPtr handler;
        log::Level level;
        ~Restore() {
            if (handler) {
                log::remove_handler(handler);
                log::set_level(level);
            }
        }
    } restore{handler, previous_level};

    testing::Handler func;
    if (auto it = handler_overrides().find(command); it != handler_overrides().end()) {
        func = it->second;
    } else if (command == "search") {
        func = cmd_search;
    } else if (command == "list") {
        func = cmd_list;
    } else if (command == "info") {
        func = cmd_info;
    } else {
        // Taken for whatever the branches above do not name, so a newly added subcommand needs its
        // own branch or it would run as validate.
        func = cmd_validate;
    }
    try {
        // Lives inside the try block, so it is destroyed before the catch block runs; an interrupt
        // during error reporting no longer gets this tool's message.
        InterruptGuard guard(out);
        return func(record, out, err);
    } catch (const std::exception& e) {
        // Puts the results printed so far ahead of the error line when both streams go to the same
        // terminal.
        out.flush();
        err << "ERROR: " << e.what() << "\n";
        if (verbose) err << trace_text(e) << "\n";
        return 1;
    }
}

namespace testing {
// Replaces an earlier handler for the same command. It affects only runs through run_zem_vars, not
// direct calls of the cmd_ functions, and lasts until reset_handlers.
void set_handler(const std::string& command, Handler handler) { handler_overrides()[command] = std::move(handler); }
void reset_handlers() { handler_overrides().clear(); }
}  // namespace testing

}  // namespace zem::zem_vars

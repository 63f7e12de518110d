#pragma once
// The variable query tool `zem-vars`: search, list, describe and validate
// the variables of the shared catalogue. Handlers print their results on
// `out`, their "ERROR: " lines on `err`, and return the exit status; the
// catalogue's log lines go to the error stream too.
#include <functional>
#include <iostream>
#include <iosfwd>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/log.hpp"

namespace zem::zem_vars {

// Known archive-request keywords of a configuration's [MARS_DEFAULTS].
extern const std::vector<std::string> valid_mars_params;

// Gives the process-wide logger a console handler on `err` (bare messages;
// debug level when verbose, else info) unless it already has a handler.
// Returns the handler it added, or null.
log::HandlerPtr setup_logging(bool verbose = false, std::ostream& err = std::cerr);

// The subcommands. `args` is the parsed command line: "pattern", "source",
// "exact" (search); "sources", "source", "limit" (list); "variable" (info);
// "config" (validate).
int cmd_search(const Value& args, std::ostream& out, std::ostream& err);
int cmd_list(const Value& args, std::ostream& out, std::ostream& err);
int cmd_info(const Value& args, std::ostream& out, std::ostream& err);
int cmd_validate(const Value& args, std::ostream& out, std::ostream& err);

// The command line. An interrupt (SIGINT) while a subcommand runs prints an
// empty line and "Interrupted by user" on standard output and ends the
// process with status 130: the last words of the program's watcher of
// interrupts (interrupts::watch), which ends it.
int run_zem_vars(int argc, char** argv, std::ostream& out, std::ostream& err);

namespace testing {
using Handler = std::function<int(const Value& args, std::ostream& out, std::ostream& err)>;
// Runs `handler` in place of the subcommand `command` (empty: none).
void set_handler(const std::string& command, Handler handler);
void reset_handlers();
}  // namespace testing

}  // namespace zem::zem_vars

#pragma once
// The main() of every zem program: runs the program's in-process entry with
// the standard streams and turns what escapes it into an exit status.
#include <cstddef>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zem/base/errors.hpp"

namespace zem {

using ProgramEntry = int (*)(int argc, char** argv, std::ostream& out, std::ostream& err);

// The command line every program shares. "-h" and "--help" print the
// program's help on standard output and "--version" its name and version,
// both ending the program with status 0. Misuse (an unknown option, say)
// ends the program with status 2 and says why on standard error. An
// argument that begins with "-" (other than "-" alone) is an option: it is
// never taken as a path or another operand, unless it follows "--".

// "<name> <version> (<release date>)", the line "--version" prints.
std::string version_line(std::string_view name);

// Writes "<name>: error: <problem>" and "Try '<name> --help'." on `err`;
// returns 2, the status of misuse.
int misuse(std::ostream& err, std::string_view name, std::string_view problem);

// True for an option: an argument that begins with "-" and is not "-".
bool is_option(std::string_view arg);

// For a program with no options of its own: reads argv[1..], answers
// "-h"/"--help" (with `help`) and "--version", refuses every other option.
// Returns the status the program ends with when the command line ends it
// there, else no value, with `operands` holding the other arguments in
// order ("--" ends the options and is not an operand).
std::optional<int> read_command_line(int argc, char** argv, std::string_view name, std::string_view help,
                                     std::vector<std::string>& operands, std::ostream& out, std::ostream& err);

// The path of the program `name` in the folder of the running program: the
// folder of /proc/self/exe, else that of `argv0` as the shell found it
// (looked up through PATH when it holds no slash). Empty when that folder
// cannot be told.
std::string program_beside(const std::string& name, const char* argv0);

namespace detail {
// program_beside with what it reads of the process given: `self` the
// program's own path (empty: unknown) and `path` the value of PATH (null:
// unset).
std::string program_beside(const std::string& name, const std::string& self, const char* argv0, const char* path);
}  // namespace detail

// Makes sure file descriptors 0, 1 and 2 are open, each one that is closed
// opened on /dev/null (read for 0, write for 1 and 2), so that no file or
// pipe the program opens later takes a standard stream's number and
// receives what is written there (a program started with `>&- 2>&-`, as
// some schedulers and scripts start one). Called first in every main().
void open_standard_descriptors();

// The program's entry run with the standard streams: what escapes it is
// reported and becomes status 1 (an ExitRequest its own status). Before
// the entry runs, SIGXFSZ is ignored, so that a write past a file-size
// limit fails with EFBIG like a write to a full disk (the writer reports it
// and removes its temporary file) instead of killing the process; programs
// it starts inherit that. Once the entry has returned, a signal no longer
// changes the status the program ends with (interrupts::program_finished).
// A program that ends with status 0 though its standard output could not be
// written (a full disk, a file-size limit; not a pipe whose reader went)
// says so on standard error and ends with status 1.
int run_program(ProgramEntry entry, int argc, char** argv);

}  // namespace zem

#pragma once
// A small command-line parser for the zem programs whose help and messages
// have fixed texts: flags, options with a value ("--opt VALUE" or
// "--opt=VALUE"), whole-number options, positionals and subcommands, an
// automatic "-h"/"--help", a description and an epilog printed as written.
// Long options are never abbreviated. The help, usage and error texts follow
// the common layout:
//
//     usage: prog [-h] [--opt OPT] name
//
//     description
//
//     positional arguments:
//       name                  help
//
//     options:
//       -h, --help            show this help message and exit
//       --opt OPT             help
//
//     epilog
//
// Misuse gives the usage and "prog: error: <problem>" (status 2).
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zem/base/config.hpp"

namespace zem::argparse {

class Parser {
public:
    explicit Parser(std::string prog, std::string description = "", std::string epilog = "");

    // `names`: one or more option strings ("-v", "--verbose"); the value is
    // stored under the first long name without dashes, "-" as "_".
    void add_flag(std::vector<std::string> names, std::string help);
    void add_option(std::vector<std::string> names, std::string help, bool integer = false);
    // An option whose value is a real number ("1.5", "10", "1e3", "nan", "inf").
    void add_real_option(std::vector<std::string> names, std::string help);
    // An option whose value must be one of `choices` (shown as its metavar
    // "{a,b,c}").
    void add_choice_option(std::vector<std::string> names, std::string help, std::vector<std::string> choices);
    void add_positional(std::string name, std::string help);
    // "--version": prints the program's version line (zem::version_line) on
    // the output stream and ends the parse with status 0, as help does.
    void add_version();
    // Subcommands: stored under `dest` (its help line is `help`). The
    // returned parser reads the arguments after the subcommand's name.
    Parser& add_subcommand(std::string name, std::string help);
    void set_subcommand_dest(std::string dest, std::string help);

    std::string format_usage() const;
    std::string format_help() const;
    // The usage and "prog: error: <problem>", as misuse prints it; for the
    // checks a program makes after parsing.
    std::string format_error(const std::string& problem) const;

    struct Result {
        // Set when parsing ended the program: 0 after help or version, 2 after
        // misuse.
        std::optional<int> exit_status;
        // Flags (false), options (null when not given), positionals, and the
        // subcommand's name under its dest (null when none was given).
        Value values = Value::object();
    };
    // Help goes to `out`, usage and problem to `err`.
    Result parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

private:
    struct Argument {
        std::vector<std::string> names;  // empty for a positional
        std::string dest;
        std::string help;
        enum class Kind { flag, value, positional } kind = Kind::flag;
        bool integer = false;
        bool real = false;
        std::vector<std::string> choices;
    };
    std::string invocation(const Argument& a) const;
    std::string metavar(const Argument& a) const;
    const Argument* find_option(const std::string& name) const;
    // Parses `args` into `values`; the error text on misuse, "" on success,
    // "-h" when help was asked for, "--version" when the version was; `sub`
    // is set to the chosen subcommand.
    std::string parse_into(const std::vector<std::string>& args, Value& values, const Parser*& sub,
                           std::vector<std::string>& rest) const;

    std::string prog_;
    std::string description_;
    std::string epilog_;
    bool version_ = false;
    std::vector<Argument> arguments_;
    std::string sub_dest_ = "command";
    std::string sub_help_;
    std::vector<std::pair<std::string, std::unique_ptr<Parser>>> subcommands_;
    std::vector<std::string> sub_helps_;
};

}  // namespace zem::argparse

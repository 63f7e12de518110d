/*
 * Checks the command-line parser from the outside: each test builds a parser, hands it a list of
 * arguments and compares the values, the exit status or the text it gives. A good parse fills
 * values keyed by argument name, while help ends with status 0 on the output stream and misuse
 * with status 2 on the error stream. The texts are compared to the character, so a change of
 * wording, order or wrapping in the parser shows up here. The first two tests share one small tool
 * with subcommands, the others build their own parsers.
 */
#include "zem/base/argparse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using zem::argparse::Parser;

namespace {

struct Tool {
    Tool() : main("tool", "A tool.", "Examples:\n  tool run x\n") {
        main.add_flag({"-v", "--verbose"}, "Verbose output");
        main.set_subcommand_dest("command", "Command to execute");
        Parser& run = main.add_subcommand("run", "Run something");
        run.add_positional("target", "What to run");
        // The last argument makes the value an integer: `-3` is compared as a number below, and
        // `many` is refused as an invalid int.
        run.add_option({"--limit"}, "Limit", true);
        run.add_option({"--output-dir"}, "Folder");
        run.add_flag({"--dry-run"}, "Do nothing");
        main.add_subcommand("list", "List things");
    }
    Parser::Result parse(std::vector<std::string> args) {
        // One Tool serves many parses, and MisuseAndHelp compares whole streams, so text left by
        // an earlier parse would fail the next case.
        out.str("");
        err.str("");
        return main.parse(args, out, err);
    }
    Parser main;
    std::ostringstream out, err;
};

}  // namespace

TEST(Argparse, ParsesValuesFlagsAndSubcommands) {
    Tool t;
    // `-v` belongs to the main parser and so stands before `run`. In the keys, dashes inside a
    // name become underscores: `--output-dir` is read back as `output_dir`.
    auto r = t.parse({"-v", "run", "x", "--limit=-3", "--output-dir", "a b", "--dry-run"});
    ASSERT_FALSE(r.exit_status);
    EXPECT_EQ(r.values["verbose"], true);
    EXPECT_EQ(r.values["command"], "run");
    EXPECT_EQ(r.values["target"], "x");
    EXPECT_EQ(r.values["limit"], -3);
    EXPECT_EQ(r.values["output_dir"], "a b");
    EXPECT_EQ(r.values["dry_run"], true);

    // `-4` is taken as the limit's value although it begins with a dash; `--` ends the options, so
    // `-x` becomes the target.
    r = t.parse({"run", "--limit", "-4", "--", "-x"});
    ASSERT_FALSE(r.exit_status);
    EXPECT_EQ(r.values["target"], "-x");
    EXPECT_EQ(r.values["limit"], -4);

    // A missing subcommand is no error: `command` is null, which a caller has to check before
    // dispatching.
    r = t.parse({});
    ASSERT_FALSE(r.exit_status);
    EXPECT_TRUE(r.values["command"].is_null());
    EXPECT_EQ(r.values["verbose"], false);
}

TEST(Argparse, MisuseAndHelp) {
    Tool t;
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The program name before the error tells which parser reports it: a bad or missing value
    // comes from `tool run`, an unknown argument from `tool`, even after `run`. `--lim` and
    // `--verb` are refused because options cannot be abbreviated.
    for (const auto& c : std::vector<Case>{
             {{"run", "x", "-v"}, "tool: error: unrecognized arguments: -v"},
             {{"run"}, "tool run: error: the following arguments are required: target"},
             {{"run", "x", "--limit", "many"}, "tool run: error: argument --limit LIMIT: invalid int value: 'many'"},
             {{"run", "x", "--limit"}, "tool run: error: argument --limit LIMIT: expected one argument"},
             {{"run", "x", "--lim=3"}, "tool: error: unrecognized arguments: --lim=3"},
             {{"run", "x", "--dry-run=1"}, "tool run: error: argument --dry-run: ignored explicit argument '1'"},
             {{"walk"}, "tool: error: argument command: invalid choice: 'walk' (choose from 'run', 'list')"},
             {{"--verb"}, "tool: error: unrecognized arguments: --verb"},
         }) {
        auto r = t.parse(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.error;
        EXPECT_EQ(t.out.str(), "");
        const std::string err = t.err.str();
        EXPECT_EQ(err.substr(0, 7), "usage: ");
        // The usage may take more than one line; the problem follows it.
        const auto problem = err.find(c.error.substr(0, c.error.find(':')) + ": error: ");
        // The search text is the error up to its first colon, such as `tool run`, plus `: error:
        // `. Without this stop, substr below would throw on npos.
        ASSERT_NE(problem, std::string::npos) << err;
        EXPECT_EQ(err.substr(problem), c.error + "\n");
    }

    auto r = t.parse({"-h"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(t.err.str(), "");
    EXPECT_EQ(t.out.str(),
              "usage: tool [-h] [-v] {run,list} ...\n"
              "\nA tool.\n"
              "\npositional arguments:\n"
              "  {run,list}            Command to execute\n"
              "    run                 Run something\n"
              "    list                List things\n"
              "\noptions:\n"
              "  -h, --help            show this help message and exit\n"
              "  -v, --verbose         Verbose output\n"
              "\nExamples:\n  tool run x\n");
    // Help wins over the missing required target, which would otherwise give status 2.
    r = t.parse({"run", "--help"});
    EXPECT_EQ(r.exit_status, 0);
    // Help texts start at column 24; `--output-dir OUTPUT_DIR` with its indent takes 25, so its
    // text moves to the next line.
    EXPECT_EQ(t.out.str(),
              "usage: tool run [-h] [--limit LIMIT] [--output-dir OUTPUT_DIR] [--dry-run]\n"
              "                target\n"
              "\npositional arguments:\n"
              "  target                What to run\n"
              "\noptions:\n"
              "  -h, --help            show this help message and exit\n"
              "  --limit LIMIT         Limit\n"
              "  --output-dir OUTPUT_DIR\n"
              "                        Folder\n"
              "  --dry-run             Do nothing\n");
}

TEST(Argparse, RealAndChoiceOptions) {
    Parser p("prog");
    p.add_real_option({"--radius"}, "Radius");
    p.add_choice_option({"--kind"}, "Kind", {"all", "urban", "rural"});
    std::ostringstream out, err;
    auto r = p.parse({"--radius", "10", "--kind=rural"}, out, err);
    ASSERT_FALSE(r.exit_status);
    EXPECT_EQ(r.values["radius"], 10.0);
    // The comparison above would also hold for an integer 10, so the stored type is checked too.
    EXPECT_TRUE(r.values["radius"].is_number_float());
    EXPECT_EQ(r.values["kind"], "rural");
    r = p.parse({"--radius", "-2.5"}, out, err);
    EXPECT_EQ(r.values["radius"], -2.5);
    EXPECT_EQ(p.parse({"--radius=-2.5e1"}, out, err).values["radius"], -25.0);
    // NaN equals nothing, itself included, hence isnan.
    EXPECT_TRUE(std::isnan(p.parse({"--radius", "nan"}, out, err).values["radius"].get<double>()));
    EXPECT_NE(p.format_help().find("  --kind {all,urban,rural}\n"), std::string::npos);

    for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--radius", "ten"}, "prog: error: argument --radius RADIUS: invalid float value: 'ten'"},
             {{"--kind", "Urban"},
              "prog: error: argument --kind {all,urban,rural}: invalid choice: 'Urban' (choose from 'all', 'urban', "
              "'rural')"},
         }) {
        // Fresh streams for each case, since this parser's output is not cleared between parses.
        std::ostringstream o, e;
        EXPECT_EQ(p.parse(args, o, e).exit_status, 2);
        EXPECT_EQ(e.str(), p.format_usage() + error + "\n");
    }
    EXPECT_EQ(p.format_error("bad"), p.format_usage() + "prog: error: bad\n");
}

TEST(Argparse, LongUsageIsWrappedUnderTheFirstOption) {
    Parser p("a-long-program");
    for (const char* n : {"--first-option", "--second-option", "--third-option", "--fourth-option"}) {
        p.add_option({n}, "help");
    }
    p.add_positional("target", "what");
    // Continuation lines are indented by 22, the length of `usage: a-long-program `. A second
    // option on the first line would bring it to 88 columns; the positional starts its own line
    // although it would fit after the last option.
    EXPECT_EQ(p.format_usage(),
              "usage: a-long-program [-h] [--first-option FIRST_OPTION]\n"
              "                      [--second-option SECOND_OPTION]\n"
              "                      [--third-option THIRD_OPTION]\n"
              "                      [--fourth-option FOURTH_OPTION]\n"
              "                      target\n");
}

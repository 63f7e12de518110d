#include "zem/base/argparse.hpp"

#include <gtest/gtest.h>

#include <sstream>

using zem::argparse::Parser;

namespace {

struct Tool {
    Tool() : main("tool", "A tool.", "Examples:\n  tool run x\n") {
        main.add_flag({"-v", "--verbose"}, "Verbose output");
        main.set_subcommand_dest("command", "Command to execute");
        Parser& run = main.add_subcommand("run", "Run something");
        run.add_positional("target", "What to run");
        run.add_option({"--limit"}, "Limit", true);
        run.add_option({"--output-dir"}, "Folder");
        run.add_flag({"--dry-run"}, "Do nothing");
        main.add_subcommand("list", "List things");
    }
    Parser::Result parse(std::vector<std::string> args) {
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
    auto r = t.parse({"-v", "run", "x", "--limit=-3", "--output-dir", "a b", "--dry-run"});
    ASSERT_FALSE(r.exit_status);
    EXPECT_EQ(r.values["verbose"], true);
    EXPECT_EQ(r.values["command"], "run");
    EXPECT_EQ(r.values["target"], "x");
    EXPECT_EQ(r.values["limit"], -3);
    EXPECT_EQ(r.values["output_dir"], "a b");
    EXPECT_EQ(r.values["dry_run"], true);

    r = t.parse({"run", "--limit", "-4", "--", "-x"});
    ASSERT_FALSE(r.exit_status);
    EXPECT_EQ(r.values["target"], "-x");
    EXPECT_EQ(r.values["limit"], -4);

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
        EXPECT_EQ(err.substr(err.find('\n') + 1), c.error + "\n");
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
    r = t.parse({"run", "--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(t.out.str(),
              "usage: tool run [-h] [--limit LIMIT] [--output-dir OUTPUT_DIR] [--dry-run] target\n"
              "\npositional arguments:\n"
              "  target                What to run\n"
              "\noptions:\n"
              "  -h, --help            show this help message and exit\n"
              "  --limit LIMIT         Limit\n"
              "  --output-dir OUTPUT_DIR\n"
              "                        Folder\n"
              "  --dry-run             Do nothing\n");
}

#include "zem/tools/zem_wrapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/catalogue/var_crosswalk.hpp"

namespace fs = std::filesystem;
using namespace zem::zem_wrapper;
using zem::Value;

namespace {

using zem_test::write_text;

// Environment variables set for one test and restored afterwards.
class EnvScope {
public:
    // An empty optional removes the variable, while an optional holding "" sets it to an empty
    // string. The tests need both, since an empty ZEM_HOME and a missing one lead to different
    // results.
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Saves the value on the first call for a name and not again. A test may set the same
        // variable many times in a loop, and what has to come back at the end is the value from
        // before the test, not the one from the previous round.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            // The text is copied at once, because the pointer `getenv` returns may no longer be
            // valid after the `setenv` or `unsetenv` below.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // Runs when the fixture object is destroyed, which is after `TearDown`, and also when a fatal
    // assertion has left the test body early. A variable that did not exist before is removed
    // rather than left behind as an empty one.
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    // Holds one entry for each name that was set, with the value it had before the first `set`;
    // `nullopt` records that the variable was absent.
    std::map<std::string, std::optional<std::string>> saved_;
};

// GoogleTest builds a new fixture object for each test, so the folder, the streams and the saved
// environment are not carried from one test to the next. The launcher's own state is global to the
// process, which is why it is reset on both sides of a test.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        zem::zem_wrapper::testing::reset();
        // The launcher receives pointers to members of this object, so they are valid only as long
        // as the fixture lives. The launcher is reset in `TearDown`, which runs before the members
        // are destroyed.
        zem::zem_wrapper::testing::set_streams(&console_out, &error_out);
        zem::var_crosswalk::testing::reset_global_manager();
        // The running test's name is part of the folder name, so two tests of this fixture do not
        // write into the same folder.
        dir = zem_test::scratch_dir("zem_wrapper_" +
                                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // An environment without a bash of its own: the workflow configuration
        // is read with /bin/bash.
        fs::create_directories(dir / "no-bash-venv");
        // The folder exists but has no `bin/bash` in it. Setting it here also hides any
        // environment the tests themselves were started from, whose bash could change the results.
        env.set("VIRTUAL_ENV", (dir / "no-bash-venv").string());
    }
    // The members still exist at this point, so the resets happen while the test's variables are
    // set; `env` puts the old ones back afterwards.
    void TearDown() override {
        zem::zem_wrapper::testing::reset();
        zem::var_crosswalk::testing::reset_global_manager();
    }

    // Console lines without their time stamps: "[LEVEL] message".
    std::vector<std::string> lines() const {
        // Cuts 22 characters from the front of a line: "[", a time stamp of 19 characters and "]
        // ". "[2024-01-01 00:00:00] [INFO] hello" becomes "[INFO] hello". A line of 22 characters
        // or fewer is kept whole, so `substr` is not asked for a position past the end.
        std::vector<std::string> out;
        std::istringstream in(console_out.str());
        for (std::string l; std::getline(in, l);) out.push_back(l.size() > 22 ? l.substr(22) : l);
        return out;
    }

    fs::path dir;
    // Collects everything written to the launcher's streams since the start of the test or the
    // last `str("")`. Tests that loop over cases clear `console_out` themselves, otherwise
    // `lines()` would return the earlier cases' lines too.
    std::ostringstream console_out, error_out;
    EnvScope env;
};

std::vector<std::string> strings(const Value& v) {
    std::vector<std::string> out;
    // String elements are taken as they are; other elements, such as a null or a number, go
    // through `py_str`, because `get<std::string>()` throws on a value that is not a string.
    for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : zem::py_str(e));
    return out;
}

// Runs `fn` in a child process; its console lines, error text, result and
// the named environment variables come back.
struct ChildResult {
    // The child's exit status: what `fn` returned, 100 plus the code for an `ExitRequest`, or 99
    // for another standard exception. It is -1 when the child was ended by a signal.
    int status = -1;
    std::string console;
    std::string error;
    // A variable the child did not have has no entry, so `count` tells an unset variable from an
    // empty one and `at` throws for an unset one.
    std::map<std::string, std::string> env;
};

// The child is a copy of the test process and can use the fixture's objects, but what it changes
// in memory or in the environment is lost to the parent. Console, error text and variables
// therefore travel through three files in `scratch`, which each call overwrites.
ChildResult in_child(const fs::path& scratch, const std::function<int()>& fn, const std::vector<std::string>& names) {
    const fs::path out_file = scratch / "child.out", err_file = scratch / "child.err", env_file = scratch / "child.env";
    const pid_t pid = fork();
    if (pid == 0) {
        std::ofstream out(out_file), err(err_file);
        // The fixture's string streams would be filled in the child's copy of memory, where the
        // parent cannot read them, so the child writes to files instead.
        zem::zem_wrapper::testing::set_streams(&out, &err);
        int rc = 99;
        try {
            rc = fn();
        } catch (const zem::ExitRequest& e) {
            // The offset keeps a requested exit apart from a normal return: the callers' functions
            // return 0 or 1, and an `ExitRequest` with code 1 arrives as 101.
            rc = 100 + e.code;
        } catch (const std::exception& e) {
            err << "uncaught: " << e.what() << "\n";
        }
        // `_exit` runs no destructors, so text still in the buffers of these streams would be lost
        // without an explicit flush. The same holds for `envs` further down.
        out.flush();
        err.flush();
        std::ofstream envs(env_file);
        for (const auto& n : names) {
            // The entries end in a NUL byte because a value may hold line breaks, as
            // ZEM_A1_MARS_VAR_INFO does with one line per variable. A NUL cannot occur inside an
            // environment value.
            if (const char* v = std::getenv(n.c_str())) envs << n << "=" << v << '\0';
        }
        envs.flush();
        // The child must not return from here: it would carry on with the rest of the test, and
        // with the tests after it, as a second copy of the test program.
        _exit(rc);
    }
    ChildResult r;
    int status = 0;
    // The files are read after the child has ended, so that they are complete.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.console = zem_test::read_file(out_file);
    r.error = zem_test::read_file(err_file);
    const std::string envs = zem_test::read_file(env_file);
    std::size_t start = 0;
    // Walks the NUL-ended entries. Each is split at its first "=", so a value may hold more of
    // them: "ZEM_WORKFLOW_OVERRIDES=CLASS=od;STEP=0/to/21/by/3" gives the name before the first
    // sign and "CLASS=od;STEP=0/to/21/by/3" as the value.
    while (start < envs.size()) {
        const auto end = envs.find('\0', start);
        const std::string item = envs.substr(start, end - start);
        r.env[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
        start = end + 1;
    }
    return r;
}

std::string without_stamps(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    // Makes the same cut of 22 characters as `lines()`, but only on lines that begin with "[",
    // since the text may also hold output without a stamp. Each line gets its line break back, so
    // the result can be compared with one whole expected text.
    for (std::string l; std::getline(in, l);) out += (l.size() > 22 && l[0] == '[' ? l.substr(22) : l) + "\n";
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Console, runtime detection and bash choice

TEST_F(Launcher, ConsoleLine) {
    console("INFO", "hello");
    const std::string line = console_out.str();
    // The parts in order: "[" is 1, the time stamp 19, "] " 2, "[INFO]" 6, a space 1 and "hello"
    // with its line break 6, together 35. The helpers that strip the stamp rely on the first
    // three, 22 characters.
    ASSERT_EQ(line.size(), 1 + 19 + 2 + 6 + 1 + 6);
    EXPECT_EQ(line[0], '[');
    // Position 20 is the "]" that closes the stamp: 1 for the opening bracket plus 19 for the
    // stamp.
    EXPECT_EQ(line.substr(20), "] [INFO] hello\n");
    EXPECT_EQ(_log_timestamp().size(), 19u);
}

// An explicit ZEM_HOME wins over everything else, even when it is empty. Otherwise the development
// home needs two things at once: a sign of `zem-dev` in VIRTUAL_ENV or in the program's folder,
// and an existing `zem-dev-run` folder under HOME. Without either of them the answer is the
// production home.
TEST_F(Launcher, HomeDetection) {
    const fs::path user = dir / "user";
    fs::create_directories(user);
    env.set("HOME", user.string());
    struct Case {
        std::optional<std::string> zem_home;
        std::optional<std::string> venv;
        std::string program_dir;
        // Whether `zem-dev-run` exists under HOME for this case. The third and fourth rows differ
        // in this alone and give "dev" and "production".
        bool dev_folder;
        std::pair<std::string, std::string> expected;
    };
    // Both expected paths lie under the HOME set above, so the user's real home folder plays no
    // part.
    const std::string dev = (user / "zem-dev-run").string(), prod = (user / "zem").string();
    for (const auto& c : std::vector<Case>{
             {"", std::nullopt, "/usr/bin", false, {"", "explicit"}},
             {"/x/home", "/v/zem-dev", "/usr/bin", true, {"/x/home", "explicit"}},
             {std::nullopt, "/v/zem-dev", "/usr/bin", true, {dev, "dev"}},
             {std::nullopt, "/v/zem-dev", "/usr/bin", false, {prod, "production"}},
             {std::nullopt, std::nullopt, "/opt/zem-dev/bin", true, {dev, "dev"}},
             {std::nullopt, "/v/other", "/usr/bin", true, {prod, "production"}},
         }) {
        env.set("ZEM_HOME", c.zem_home);
        env.set("VIRTUAL_ENV", c.venv);
        zem::zem_wrapper::testing::set_program_dir(c.program_dir);
        // Removed on each round, because a folder made for an earlier row would otherwise still be
        // there for a row that expects none.
        fs::remove_all(user / "zem-dev-run");
        if (c.dev_folder) fs::create_directories(user / "zem-dev-run");
        EXPECT_EQ(detect_zem_runtime(), c.expected) << c.zem_home.value_or("-") << " " << c.venv.value_or("-");
    }
}

// Follows the choice in order: the bash of the virtual environment first, then the system's, which
// has to be at least 3.2. Without VIRTUAL_ENV the choice fails before either is taken.
TEST_F(Launcher, BashChoice) {
    // Writes an executable script that gives the same answer whatever its arguments are, so it
    // serves as a bash that reports the version in `body`. The last argument of `write_text` makes
    // the file executable.
    auto fake = [&](const fs::path& path, const std::string& body) {
        write_text(path, "#!/bin/sh\n" + body + "\n", true);
        return path.string();
    };
    const fs::path venv = dir / "venv";
    env.set("VIRTUAL_ENV", venv.string());

    // The environment's bash is taken whatever its version.
    const std::string venv_bash = fake(venv / "bin/bash", "echo 'GNU bash, version 3.1.17(1)-release'");
    EXPECT_EQ(get_compatible_bash(),
              std::make_tuple(venv_bash, std::string("GNU bash, version 3.1.17(1)-release"), std::string("ZEM venv")));
    // With the environment's bash gone, the rows below reach the system bash; VIRTUAL_ENV itself
    // stays set.
    fs::remove(venv / "bin/bash");

    struct Case {
        std::string body;
        std::string source;  // empty: the process ends with status 1
        // The first console lines expected, without their stamps. A row may give fewer lines than
        // are printed, and a row that gives none checks nothing of the console.
        std::vector<std::string> lines;
    };
    // The rows lie around the limit: 3.2.57 is accepted, 3.1.17 is refused, and a bare "4" is
    // enough. A version that is not a number is taken with a warning, while an answer without the
    // word "version" or a failing program counts as no bash at all.
    for (const auto& c : std::vector<Case>{
             {"echo 'GNU bash, version 3.2.57(1)-release (arm64)'", "system", {}},
             {"echo 'GNU bash, version 4'", "system", {}},
             {"echo 'GNU bash, version 3.1.17(1)-release'",
              "",
              {"[ERROR] System bash version 3.1 is too old (requires >= 3.2)",
               "[ERROR] Install modern bash in venv: zem-install-tools --install-bash"}},
             {"echo 'GNU bash, version x.y'",
              "system (unknown version)",
              {"[WARNING] Could not parse bash version: GNU bash, version x.y",
               "[WARNING] Attempting to use system bash anyway..."}},
             {"echo 'GNU bash 5.2'",
              "",
              {"[ERROR] No compatible bash found!", "[ERROR] Options:",
               "[ERROR]   1. Install bash in ZEM venv: zem-install-tools --install-bash",
               "[ERROR]   2. Ensure system bash is >= 3.2"}},
             {"exit 1", "", {"[ERROR] No compatible bash found!"}},
         }) {
        // Clears the previous row's lines, as `lines()` below reads the whole buffer.
        console_out.str("");
        // Each row overwrites the same script, so the path given to the launcher stays the same
        // and only its answer changes.
        zem::zem_wrapper::testing::set_system_bash(fake(dir / "system/bash", c.body));
        if (c.source.empty()) {
            try {
                get_compatible_bash();
                // Reached only when no exception was thrown, which would mean that a bash was
                // accepted in a row that expects an exit.
                ADD_FAILURE() << c.body;
            } catch (const zem::ExitRequest& e) {
                EXPECT_EQ(e.code, 1);
            }
        } else {
            EXPECT_EQ(std::get<2>(get_compatible_bash()), c.source) << c.body;
        }
        auto got = lines();
        // Cuts the printed lines to the number the row names, so that only those are compared.
        // Taking the smaller of the two sizes keeps `resize` from adding empty strings, and a line
        // that was not printed still shows up as a difference.
        got.resize(std::min(got.size(), c.lines.size()));
        EXPECT_EQ(got, c.lines) << c.body;
    }

    // A hanging environment bash is given up (after about 2 seconds) for
    // the system's: one that would answer only after half a minute is
    // not waited for.
    fake(venv / "bin/bash", "sleep 30; echo 'GNU bash, version 9.9'");
    // The system bash is replaced as well, because the last row of the table left one that fails,
    // and "system" could not be the answer with it.
    zem::zem_wrapper::testing::set_system_bash(fake(dir / "system/bash", "echo 'GNU bash, version 5.2.15(1)-release'"));
    EXPECT_EQ(std::get<2>(get_compatible_bash()), "system");

    // A relative environment folder is not searched for a bash.
    fake(dir / "rel/bin/bash", "echo 'GNU bash, version 9.9'");
    const fs::path cwd = fs::current_path();
    // From this folder the relative path `rel/bin/bash` does lead to a working script. The system
    // bash is therefore chosen because the environment's path is relative, not because the file is
    // missing.
    fs::current_path(dir);
    env.set("VIRTUAL_ENV", "rel");
    EXPECT_EQ(std::get<2>(get_compatible_bash()), "system");
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(cwd);

    // A missing VIRTUAL_ENV and an empty one are treated alike: both end with an `ExitRequest` and
    // the same two lines.
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        env.set("VIRTUAL_ENV", unset);
        console_out.str("");
        EXPECT_THROW(get_compatible_bash(), zem::ExitRequest);
        const auto got = lines();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "[ERROR] VIRTUAL_ENV not set. ZEM must run inside its virtual environment.");
        // The first 35 and the last 21 characters of the hint are compared, and the folder between
        // them is left open. The prefix shows that the suggested path is absolute.
        EXPECT_EQ(got[1].substr(0, 35), "[ERROR] Activate the venv: source /");
        EXPECT_EQ(got[1].substr(got[1].size() - 21), "/zem-env/bin/activate");
    }
}

// ---------------------------------------------------------------------------
// Command line and argument list

TEST_F(Launcher, ExtractArguments) {
    // Adds the program name in front, as in a real argument vector, and clears the console, so
    // that `lines()` after a call shows what that call alone printed.
    auto extract = [&](std::vector<std::string> a) {
        a.insert(a.begin(), "zem");
        console_out.str("");
        return extract_zem_arguments(a);
    };
    // Without option names, the words before the first date are experiments and the word after the
    // two dates is the workflow. The result has to equal that of the named form key by key,
    // including the keys that stay null.
    Value positional = extract({"exp1", "exp2", "2024-01-01", "2024-01-31", "wf"});
    Value named = extract({"--exp_ids=exp1,exp2", "--start_date=2024-01-01", "--end_date=2024-01-31", "--workflow=wf"});
    EXPECT_EQ(positional, named);
    EXPECT_EQ(positional.size(), 17u);
    EXPECT_EQ(strings(positional["experiments"]), (std::vector<std::string>{"exp1", "exp2"}));
    EXPECT_EQ(positional["config"], "wf");
    EXPECT_TRUE(positional["network"].is_null());

    // Each row compares one key of the result, so some command lines appear twice with different
    // keys. The first rows deal with dates: a named start leaves the second typed date as the end,
    // a single typed date gives no start, and a third date becomes the workflow name. "2024-13-45"
    // has the shape of a date and is accepted here; the calendar is checked later, during request
    // preparation.
    struct Case {
        std::vector<std::string> argv;
        std::string key;
        Value expected;
    };
    // The rows on options show that "-nml" gives null but "-nml=" an empty string, that "-grid"
    // without a value gives no override, and that the last of two `--class=` wins. "--obs-only=no"
    // still switches the mode on, because the value is not looked at. An option with three dashes
    // or with a capital letter, such as "--Start=", is not recognised as the start date.
    for (const auto& c : std::vector<Case>{
             {{"--start=2023-05-05", "e", "2024-01-01", "2024-01-31"}, "start_date", "2023-05-05"},
             {{"--start=2023-05-05", "e", "2024-01-01", "2024-01-31"}, "end_date", "2024-01-31"},
             {{"e", "2024-01-01", "wf"}, "start_date", nullptr},
             {{"2024-01-01", "2024-01-31", "wf"}, "experiments", Value::array()},
             {{"exp1", "2024-01-01", "x", "2024-02-01", "wf"}, "config", "wf"},
             {{"exp1", "2024-01-01", "x", "2024-02-01", "wf"}, "experiments", Value::array({"exp1"})},
             {{"e", "2024-01-01", "2024-02-01", "2024-03-01"}, "config", "2024-03-01"},
             {{"e", "2024-13-45", "2024-02-01"}, "start_date", "2024-13-45"},
             {{"--exps=exp1,,exp2"}, "experiments", Value::array({"exp1", "", "exp2"})},
             {{"none", "e", "2024-01-01", "2024-01-31"}, "experiments", Value::array({"none", "e"})},
             {{"--start_date=", "--start_date", "e", "2024-01-01", "2024-01-31"}, "start_date", "2024-01-01"},
             {{"-nml"}, "mars_overrides", Value{{"NML", nullptr}}},
             {{"-nml="}, "mars_overrides", Value{{"NML", ""}}},
             {{"-grid"}, "mars_overrides", Value::object()},
             {{"--class=a,b", "-grid=1/1", "--class=c"}, "mars_overrides", Value{{"CLASS", "c"}, {"GRID", "1/1"}}},
             {{"--obs-only=no"}, "mode_flags", Value{{"obs_only", true}}},
             {{"-", "--", "--Start=2024-01-01", "--version"}, "start_date", nullptr},
             {{"--myvars=O3", "--region=EU", "--mod_path=/m", "--station_file=s.csv"}, "myvar", "O3"},
             {{"--myvars=O3", "--region=EU", "--mod_path=/m", "--station_file=s.csv"}, "exp_path", "/m"},
             {{"---start=2024-01-01"}, "start_date", nullptr},
         }) {
        EXPECT_EQ(extract(c.argv)[c.key], c.expected) << zem::join(c.argv, " ") << " -> " << c.key;
    }

    extract({"--vars=O3"});
    EXPECT_EQ(lines(), std::vector<std::string>{"[WARNING] -vars= is deprecated and not supported. Use "
                                                "--myvar=[level_type_]display_name,GRIB_param instead."});
    // The notice appears when experiments are given together with the mode flag, because the names
    // then serve for folders alone. With the flag alone, as in the next call, nothing is printed.
    extract({"--obs-only", "e", "2024-01-01", "2024-01-31"});
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[INFO] --obs-only: experiments kept for directory naming, model processing skipped"});
    extract({"--obs-only"});
    EXPECT_TRUE(lines().empty());
    extract({"-mod_only", "e", "2024-01-01", "2024-01-31"});
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[INFO] --mod-only: experiments kept for directory naming, observation processing skipped"});
    // The console is cleared before the parsing and not after the exception, so the two error
    // lines can still be read below. The two flags are written with different dashes and
    // separators on purpose: both spellings are recognised.
    EXPECT_THROW(extract({"--obs-only", "-mod_only"}), zem::ExitRequest);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[ERROR] --obs-only and --mod-only are mutually exclusive",
                                                 "[ERROR] Please specify only one mode flag"}));
}

// The list for the workflow script is positional: experiments, start, end, workflow, then the
// options the launcher does not use up. Named values such as "--start=" become positional ones,
// "--obs-only" is dropped, and "-grid=1/1" is passed on as typed.
TEST_F(Launcher, WorkflowArgumentList) {
    const std::vector<std::string> typed = {"zem",       "--exp_ids=exp1,none", "--start=2018-01-01",
                                            "--end=2018-01-31", "--workflow=test",  "-grid=1/1",
                                            "-class=rd,nl", "--obs-only",         "--version"};
    const Value args = extract_zem_arguments(typed);
    EXPECT_EQ(build_bash_command_args(args, typed),
              (std::vector<std::string>{"exp1", "none", "2018-01-01", "2018-01-31", "test", "-grid=1/1",
                                        "-class=rd,nl", "--version"}));
    // The surplus word "extra" is left out, but options without a usable form are passed on:
    // "--workflow" without a value, "-Workflow=x" with a capital letter, and the lone "-". A
    // repeated "-a" stays repeated, and the typed order is kept.
    const std::vector<std::string> other = {"zem", "e", "2024-01-01", "2024-01-31", "wf", "extra", "--workflow",
                                            "--exps", "--obs-only=1", "-Workflow=x", "-", "-a", "-a"};
    EXPECT_EQ(build_bash_command_args(extract_zem_arguments(other), other),
              (std::vector<std::string>{"e", "2024-01-01", "2024-01-31", "wf", "--workflow", "--exps", "--obs-only=1",
                                        "-Workflow=x", "-", "-a", "-a"}));
    // A value that is null leaves no placeholder. Without a start date the end date moves up to
    // the place right after the experiment, which gives "e 2024-01-31".
    Value end_only = extract_zem_arguments({"zem"});
    end_only["experiments"] = Value::array({"e"});
    end_only["end_date"] = "2024-01-31";
    EXPECT_EQ(build_bash_command_args(end_only, {"zem"}), (std::vector<std::string>{"e", "2024-01-31"}));
    EXPECT_TRUE(build_bash_command_args(extract_zem_arguments({}), {}).empty());
}

// ---------------------------------------------------------------------------
// Workflow configuration and per-experiment values

// The shell part is read as bash reads it: arrays in every form bash
// takes, values as bash leaves them, "return 0" where bash returns.
TEST_F(Launcher, WorkflowConfiguration) {
    const fs::path conf = dir / "zem_wf.conf";
    env.set("CLASS", "exported");  // the caller's own: no override of the file's
    struct Case {
        std::string text;
        // The selection from the command line. Where it is given it replaces the file's
        // MARS_RETRIEVALS, but the file's other keywords still count, as in the row that yields
        // "NH3" together with "CLASS=od".
        std::optional<std::string> cmdline;
        // The array's elements joined by ";". An element may hold a comma itself, so "O3,go3" and
        // "NO2" give "O3,go3;NO2". An array whose single element is empty counts as no selection.
        std::optional<std::string> selection;
        // Compared in order, as "KEY=value" in the order the map of overrides yields them, which
        // is not alphabetical: CLASS, TYPE, GRID, AREA.
        std::vector<std::string> overrides;
        std::vector<std::string> steps = {};
    };
    // Several rows turn on how bash assigns: the last assignment wins, "+=" appends, and comments
    // and outer quotes fall away. Lower-case "class" and the longer name "CLASSY" are not
    // keywords, while "STEP=" counts as an override with an empty value. What stands after a
    // `return 0` that bash carries out is not read, but one inside `if false` does not end the
    // reading.
    for (const auto& c : std::vector<Case>{
             {"MARS_RETRIEVALS=(\"O3\" \"NO2\" \"PM2.5\")\n", std::nullopt, "O3;NO2;PM2.5", {}},
             {"MARS_RETRIEVALS=(\"O3\")\nCLASS=od\n", "NH3", "NH3", {"CLASS=od"}},
             {"MARS_RETRIEVALS=(\n  \"O3\"\n  'NO2' PM2.5\n)\n", std::nullopt, "O3;NO2;PM2.5", {}},
             {"MARS_RETRIEVALS=(\"O3\")\nMARS_RETRIEVALS=(\"NO2\")\n", std::nullopt, "NO2", {}},
             {"MARS_RETRIEVALS=\"O3\"\n", std::nullopt, "O3", {}},
             {"MARS_RETRIEVALS=(\"\")\n", std::nullopt, std::nullopt, {}},
             {"MARS_RETRIEVALS=()\nMARS_RETRIEVALS+=(\"O3,go3\" \"NO2\")\n", std::nullopt, "O3,go3;NO2", {}},
             {"SUBSCRIPT_NAMES=(\n \"A1-MARS\"\n E1-EVAL # evaluation\n)\n", std::nullopt, std::nullopt, {},
              {"A1-MARS", "E1-EVAL"}},
             {"CLASS='rd'\nTYPE=\"fc\"\nGRID=\"'1/1'\"\nAREA='\"x\"'\n", std::nullopt, std::nullopt,
              {"CLASS=rd", "TYPE=fc", "GRID='1/1'", "AREA=\"x\""}},
             {"class=rd\nexport CLASS=rd\nCLASSY=rd\nTIME=a=b\nSTEP=\n", std::nullopt, std::nullopt,
              {"CLASS=rd", "TIME=a=b", "STEP="}},
             {"CLASS=\"rd\" # comment\nBASE=0/to/21\nSTEP=\"$BASE/by/3\"\n", std::nullopt, std::nullopt,
              {"CLASS=rd", "STEP=0/to/21/by/3"}},
             {"  return 0  \nCLASS=rd\n", std::nullopt, std::nullopt, {}},
             {"return 0 # end\nCLASS=rd\n", std::nullopt, std::nullopt, {}},
             {"if false; then\n    return 0\nfi\nCLASS=rd\nreturn 0\nTYPE=an\n", std::nullopt, std::nullopt,
              {"CLASS=rd"}},
         }) {
        write_text(conf, c.text);
        const auto r = parse_workflow_config(conf, c.cmdline);
        EXPECT_EQ(r.var_filter, c.selection) << c.text;
        std::vector<std::string> overrides;
        for (const auto& [k, v] : r.workflow_overrides) overrides.push_back(k + "=" + v);
        EXPECT_EQ(overrides, c.overrides) << c.text;
        EXPECT_EQ(r.step_names, c.steps) << c.text;
        EXPECT_EQ(r.workflow_config_path_str, conf.string());
    }
    // The console is not cleared between the rows, so this covers all of them: none of these files
    // may cause a warning.
    EXPECT_EQ(console_out.str(), "");

    // What bash says while it reads is shown; a file it cannot read, or that
    // ends bash, fails with bash's message, which names the line.
    write_text(conf, "STREAM = oper\nCLASS=rd\nreturn 0\n");
    // Bash reads "STREAM = oper" as a command named STREAM with two arguments. That command fails,
    // but bash goes on to the next line, so CLASS is still set and the failure becomes a warning.
    EXPECT_EQ(parse_workflow_config(conf).workflow_overrides.at("CLASS"), "rd");
    EXPECT_NE(console_out.str().find("[WARNING] Workflow configuration: " + conf.string() +
                                     ": line 1: STREAM: command not found"),
              std::string::npos)
        << console_out.str();
    struct Failing {
        std::string text, message;
    };
    // In the second row a missing command is an error instead of a warning: it is the last command
    // of a file without a `return 0`, so the file ends on a failure. The expected texts give the
    // line number in the user's own file, for example 3 for the TYPE line.
    for (const auto& c : std::vector<Failing>{
             {"CLASS=rd\nfoo(\nreturn 0\n", conf.string() + ": line 2: syntax error"},
             {"CLASS=rd\n[MARS_DEFAULTS]\nTYPE = an\n", conf.string() + ": line 3: TYPE: command not found"},
             {"set -u\nMARS_RETRIEVALS=($ZEM_NEVER_SET_IN_TESTS)\n", "line 2: ZEM_NEVER_SET_IN_TESTS: unbound variable"},
             {"exit 3\n", "bash ended (status 3)"},
         }) {
        write_text(conf, c.text);
        try {
            parse_workflow_config(conf);
            ADD_FAILURE() << c.text;
        } catch (const zem::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A file that does not exist is no error: the selection from the command line is kept and the
    // path stays unset. A folder in the file's place, as in the last check, does throw.
    const auto missing = parse_workflow_config(dir / "none.conf", "O3");
    EXPECT_EQ(missing.var_filter, "O3");
    EXPECT_FALSE(missing.workflow_config_path_str);
    EXPECT_THROW(parse_workflow_config(dir, std::nullopt), zem::RuntimeError);
}

TEST_F(Launcher, ClassAndParameterSpreading) {
    using V = std::vector<std::string>;
    // Passes both lists the function needs: all slots as typed, and the real experiments, which
    // are the slots other than "none" in any spelling. The result is flattened to
    // "experiment=class" strings for comparison.
    auto classes = [](const std::string& cls, const V& all) {
        V real;
        for (const auto& e : all) {
            if (zem::py_lower(e) != "none") real.push_back(e);
        }
        std::vector<std::string> out;
        for (const auto& [k, v] : _resolve_class_per_experiment(cls, all, real)) out.push_back(k + "=" + v);
        return out;
    };
    // One value goes to every real experiment. Two values for two real experiments are dealt out
    // in order, skipping "none". With three values for three slots the position counts, so "od"
    // belongs to the "none" slot and drops out.
    EXPECT_EQ(classes("rd", {"exp1", "none", "exp2"}), (V{"exp1=rd", "exp2=rd"}));
    EXPECT_EQ(classes("rd,nl", {"exp1", "none", "exp2"}), (V{"exp1=rd", "exp2=nl"}));
    EXPECT_EQ(classes("rd,od,nl", {"exp1", "NONE", "exp2"}), (V{"exp1=rd", "exp2=nl"}));
    // Spaces around the values and empty items between commas are removed before counting, so " rd
    // ,, nl," is two values.
    EXPECT_EQ(classes(" rd ,, nl,", {"a", "b"}), (V{"a=rd", "b=nl"}));
    EXPECT_EQ(classes("", {"a"}), V{});
    EXPECT_EQ(classes(",,", {"none"}), V{});
    // Two values do not match the single real experiment but do match the two slots, so "y" falls
    // to the "none" slot and is dropped.
    EXPECT_EQ(classes("x,y", {"exp1", "none"}), (V{"exp1=x"}));
    try {
        classes("rd,nl,od,xx", {"exp1", "none", "exp2"});
        FAIL();
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Number of CLASS values (4) must be 1, match real experiments (2), or match all experiment slots (3)");
    }
    // Only commas leave no value at all, which fails as soon as there is a real experiment to
    // serve. The same text with "none" alone gave an empty result above.
    EXPECT_THROW(classes(",,", {"a"}), zem::ValueError);

    // Groups separated by ";" belong to the variables and entries separated by "," to the
    // experiments. The function turns this round and returns, for each experiment, the variables
    // with their own codes.
    auto params = [](const std::string& myvar, const std::string& param, const V& real) {
        std::vector<std::string> out;
        for (const auto& [k, v] : _resolve_param_per_experiment(myvar, param, real)) out.push_back(k + "=" + v);
        return out;
    };
    // The first group, "35.212,249.210", gives the codes of the first variable for exp1 and exp2,
    // and the second group does the same for the second variable. exp1 therefore collects the
    // first entry of each group: 35.212 and 36.212.
    EXPECT_EQ(params("pl_NH4_as;pl_NO3_as", "35.212,249.210;36.212,247.210", {"exp1", "exp2"}),
              (V{"exp1=pl_NH4_as,35.212;pl_NO3_as,36.212", "exp2=pl_NH4_as,249.210;pl_NO3_as,247.210"}));
    EXPECT_EQ(params("pl_NH4_as;pl_NO3_as", "35.212;36.212", {"exp1", "exp2"}),
              (V{"exp1=pl_NH4_as,35.212;pl_NO3_as,36.212", "exp2=pl_NH4_as,35.212;pl_NO3_as,36.212"}));
    // The code from `--param=` replaces the one already written in the variable: "O3,go3" with
    // 210203 becomes "O3,210203".
    EXPECT_EQ(params("O3,go3", "210203", {"e"}), (V{"e=O3,210203"}));
    // A closing ";" counts as a further, empty group on both sides, so the counts still match and
    // the result keeps an empty pair, "," at its end.
    EXPECT_EQ(params("O3;", "1;", {"e"}), (V{"e=O3,1;,"}));
    EXPECT_EQ(params("O3", "1", {}), V{});
    try {
        params("a;b", "1", {"e"});
        FAIL();
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(), "--param= has 1 variable group(s) but --myvar= has 2. Use ';' to separate per-variable "
                               "GRIB param groups (must match --myvar= variable count).");
    }
    try {
        params("a;b", "1,2,3;4", {"e1", "e2"});
        FAIL();
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(), "--param= group '1,2,3' has 3 entries but there are 2 experiment(s). Supply 1 "
                               "(broadcast) or exactly 2 (one per experiment).");
    }
    // With no experiments a single entry is accepted and gives nothing, as checked above, but two
    // entries fit neither rule: they are not 1 and do not equal the experiment count of 0.
    EXPECT_THROW(params("a", "1,2", {}), zem::ValueError);
}

// ---------------------------------------------------------------------------
// Request preparation (each case in a child process: it changes the environment)

namespace {

// A tool home with the sample tables, a zem.conf and one workflow "wf".
fs::path make_home(const fs::path& dir, const std::string& subscripts = "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")") {
    // The path is the same on each call and an old home is deleted first, including its `Results`.
    // A test can call this again with other steps and go on using the path it already holds.
    const fs::path home = dir / "home";
    fs::remove_all(home);
    fs::create_directories(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    // Written after the sample configuration has been copied, so these contents are the ones in
    // force. The number of registered variables does not decide the number of requests; the
    // selection in the workflow file does.
    write_text(home / "config/zem.conf",
          "[VARIABLE_REGISTRY]\nNH3,19.217,Ammonia\nsfc_O3,go3,Ozone\nsfc_NO2,121.210,NO2\nsfc_CO,123.210,CO\n"
          "[MARS_DEFAULTS]\nTYPE = fc\n");
    write_text(home / "config/workflows/wf/zem_wf.conf",
          subscripts + "\nMARS_RETRIEVALS=(\"sfc_O3\" \"sfc_NO2\" \"sfc_CO\")\nCLASS=\"od\"\nSTEP=\"0/to/21/by/3\"\nreturn 0\n");
    return home;
}

// The variables that `in_child` brings back from a prepared run. One that is missing from this
// list would look unset to the tests even if the launcher had exported it.
const std::vector<std::string> kEnvNames = {
    "ZEM_MODE_OBS_ONLY",       "ZEM_MODE_MOD_ONLY",   "ZEM_CLI_ACTIVE_REGIONS", "ZEM_CLI_EXP_LABELS",
    "ZEM_CLI_MYVAR",           "ZEM_CLI_PARAM",       "ZEM_A1_MARS_VAR_INFO",   "ZEM_MARS_VARIABLES_DETAIL",
    "ZEM_VARIABLES",           "ZEM_A1_MARS_COMPLETE", "ZEM_A1_MARS_FLAG_COUNT", "ZEM_MARS_REQUESTS_READY",
    "ZEM_WORKFLOW_OVERRIDES",  "ZEM_TOTAL_MARS_REQUESTS"};

}  // namespace

TEST_F(Launcher, PreparationEarlyReturns) {
    const fs::path home = make_home(dir);
    // Exit status 1 means here that `prepare_mars_requests` returned true and 0 that it returned
    // false. The status of 0 is thus the expected one for the early returns in this test.
    auto prepare = [&](std::vector<std::string> a) {
        a.insert(a.begin(), "zem");
        return in_child(dir, [&] {
            // Clears the names in the child before the call, so that a variable found afterwards
            // was set by the call itself and not inherited from the shell that started the tests.
            for (const auto& n : kEnvNames) unsetenv(n.c_str());
            return prepare_mars_requests(home.string(), extract_zem_arguments(a), {}) ? 1 : 0;
        }, kEnvNames);
    };
    auto r = prepare({"e", "2024-01-01", "2024-01-31", "wf", "--obs-only", "--network= ", "--exp_labels="});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.env.at("ZEM_MODE_OBS_ONLY"), "1");
    // A value of a single space is exported unchanged, while the empty `--exp_labels=` is not
    // exported at all.
    EXPECT_EQ(r.env.at("ZEM_CLI_ACTIVE_REGIONS"), " ");
    EXPECT_FALSE(r.env.count("ZEM_CLI_EXP_LABELS"));
    EXPECT_NE(r.console.find("[INFO] Observation-only mode enabled (--obs-only)"), std::string::npos);

    // The missing date ends the preparation quietly, but ZEM_CLI_MYVAR is set all the same: the
    // options are exported before this early return, so later steps can rely on them even when no
    // request is made.
    r = prepare({"e", "2024-01-01", "--myvar=O3"});  // a date missing
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "");
    EXPECT_EQ(r.env.at("ZEM_CLI_MYVAR"), "O3");

    r = prepare({"e", "2024-01-01", "2024-01-31", "nowf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "");

    // The steps as bash leaves them: the last assignment, whole names.
    for (const char* steps : {"SUBSCRIPT_NAMES=(\"A1-MARS\")\nSUBSCRIPT_NAMES=(\"E1-EVAL\")",
                              "SUBSCRIPT_NAMES=(\"A1-MARS-OLD\" \"E1-EVAL\") # A1-MARS",
                              "SUBSCRIPT_NAMES=\"A1-MARS E1-EVAL\""}) {
        // None of these forms leaves an element that is exactly "A1-MARS". In the first the second
        // assignment replaces the first, in the second the name is longer and the match is in a
        // comment, and in the third the whole string is a single element.
        make_home(dir, steps);
        r = prepare({"e", "2024-01-01", "2024-01-31", "wf"});
        EXPECT_EQ(r.status, 0) << steps;
        EXPECT_EQ(r.console, "") << steps;
        EXPECT_FALSE(fs::exists(home / "Results")) << steps;
    }
}

TEST_F(Launcher, PreparationWritesRequestsPerExperiment) {
    const fs::path home = make_home(dir);
    // Three class values for three slots, the second of which is "none". The values follow the
    // slots, so exp1 gets "rd", exp2 gets "nl", and "od" goes unused.
    const std::vector<std::string> argv = {"zem", "exp1", "none", "exp2", "2024-01-01", "2024-01-31", "wf",
                                           "-class=rd,od,nl"};
    auto r = in_child(dir, [&] { return prepare_mars_requests(home.string(), extract_zem_arguments(argv), {}) ? 1 : 0; },
                      kEnvNames);
    EXPECT_EQ(r.status, 1) << r.console << r.error;
    // Two real experiments times the three variables of the workflow file make 6.
    EXPECT_EQ(r.env.at("ZEM_TOTAL_MARS_REQUESTS"), "6");
    EXPECT_EQ(r.env.at("ZEM_MARS_REQUESTS_READY"), "1");
    EXPECT_EQ(r.env.at("ZEM_VARIABLES"), "sfc_O3;sfc_NO2;sfc_CO");  // one item per element
    EXPECT_EQ(r.env.at("ZEM_MARS_VARIABLES_DETAIL"), "sfc_O3, sfc_NO2, sfc_CO");
    // This holds the file's own values, CLASS=od among them, although the requests below carry the
    // classes from the command line. The typed option wins in the request files without changing
    // this variable.
    EXPECT_EQ(r.env.at("ZEM_WORKFLOW_OVERRIDES"), "CLASS=od;STEP=0/to/21/by/3");
    // One line per variable, with the fields separated by "|". The registered code 121.210 appears
    // as 210121, the part after the dot first, and a name such as "go3" is resolved to its number,
    // 210203.
    EXPECT_EQ(r.env.at("ZEM_A1_MARS_VAR_INFO"),
              "sfc_O3|O3|go3|210203|kg kg**-1|sfc|ifs|Ozone\n"
              "sfc_NO2|NO2|no2|210121|kg kg**-1|sfc|ifs|NO2\n"
              "sfc_CO|CO|co|210123|kg kg**-1|sfc|ifs|CO");
    const std::string exp1 = zem_test::read_file(home / "Results/exp1/mars_exp1_sfc_O3.req");
    const std::string exp2 = zem_test::read_file(home / "Results/exp2/mars_exp2_sfc_CO.req");
    EXPECT_NE(exp1.find("  CLASS     = rd,\n"), std::string::npos) << exp1;
    EXPECT_NE(exp2.find("  CLASS     = nl,\n"), std::string::npos) << exp2;
    EXPECT_NE(exp1.find("  EXPVER    = exp1,\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / "Results/none"));

    // Flags: all six present -> complete; five plus a download -> in progress.
    auto flag = [&](const std::string& exp, const std::string& var, const char* ext) {
        // The name has to match what the launcher looks for, for example
        // "data_retrieved_exp1_20240101-20240131_sfc_O3.flag", with the dates written without
        // dashes. The files are empty, so their existence is what counts.
        write_text(home / "Results" / exp / ("data_retrieved_" + exp + "_20240101-20240131_" + var + ext), "");
    };
    for (const char* e : {"exp1", "exp2"}) {
        for (const char* v : {"sfc_O3", "sfc_NO2", "sfc_CO"}) flag(e, v, ".flag");
    }
    flag("exp1", "sfc_O3", ".download");  // a flag with a marker counts as done
    // One request file is deleted so that a second writing of the requests would show: it must
    // still be missing after the run that finds all data retrieved.
    fs::remove_all(home / "Results/exp1/mars_exp1_sfc_O3.req");
    r = in_child(dir, [&] { return prepare_mars_requests(home.string(), extract_zem_arguments(argv), {}) ? 1 : 0; },
                 kEnvNames);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.env.at("ZEM_A1_MARS_COMPLETE"), "1");
    EXPECT_EQ(r.env.at("ZEM_A1_MARS_FLAG_COUNT"), "6");
    // No request was written in this run, so no count is exported. The first run's count was set
    // in a child that has ended and cannot show up here.
    EXPECT_FALSE(r.env.count("ZEM_TOTAL_MARS_REQUESTS"));
    EXPECT_FALSE(fs::exists(home / "Results/exp1/mars_exp1_sfc_O3.req"));

    // Leaves five flags of six and one download marker without its flag. Unlike the marker for
    // sfc_O3, which had a flag beside it, this one counts as running, and no new requests are made
    // meanwhile.
    fs::remove(home / "Results/exp2/data_retrieved_exp2_20240101-20240131_sfc_CO.flag");
    flag("exp2", "sfc_CO", ".download");
    r = in_child(dir, [&] { return prepare_mars_requests(home.string(), extract_zem_arguments(argv), {}) ? 1 : 0; },
                 kEnvNames);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_stamps(r.console),
              "[INFO] 1 MARS retrieval(s) in progress\n[INFO] Skipping request generation - wait for downloads to complete\n");
}

TEST_F(Launcher, PreparationFailures) {
    const fs::path home = make_home(dir);
    auto prepare = [&](std::vector<std::string> a) {
        a.insert(a.begin(), "zem");
        return in_child(dir, [&] { return prepare_mars_requests(home.string(), extract_zem_arguments(a), {}) ? 1 : 0; },
                        kEnvNames);
    };
    // --param= counts that do not fit.
    auto r = prepare({"e1", "e2", "2024-01-01", "2024-01-31", "wf", "--myvar=O3", "--param=1,2,3"});
    // The `--param=` check fails with three entries for two experiments, since 3 is neither 1 nor
    // 2. The message is printed twice, first by the check itself and then by the general handler,
    // and the error stream gets the text with its exception name.
    EXPECT_EQ(r.status, 101);  // ExitRequest{1}
    EXPECT_EQ(without_stamps(r.console),
              "[ERROR] --param= validation failed: --param= group '1,2,3' has 3 entries but there are 2 experiment(s). "
              "Supply 1 (broadcast) or exactly 2 (one per experiment).\n"
              "[ERROR] Failed to generate MARS requests: --param= group '1,2,3' has 3 entries but there are 2 "
              "experiment(s). Supply 1 (broadcast) or exactly 2 (one per experiment).\n"
              "[ERROR] The workflow is not started\n");
    EXPECT_NE(r.error.find("ValueError: --param= group"), std::string::npos);
    // The counts are checked before anything is written, so not even the `Results` folder exists.
    EXPECT_FALSE(fs::exists(home / "Results"));

    // Names that would leave Results, and separators inside exported fields.
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // Names become parts of paths and "|" separates the fields of ZEM_A1_MARS_VAR_INFO, so a name
    // with path steps or a variable holding "|" is refused while `Results` does not exist yet.
    for (const auto& c : std::vector<Case>{
             {{"--exps=../x", "--start=2024-01-01", "--end=2024-01-31"}, "Experiment name must be a single path"},
             {{"e", "2024-01-01", "2024-01-31", "-workflow=../../etc"}, "Workflow name must be a single path"},
             {{"e", "2024-01-01", "2024-01-31", "--myvar=a|b,go3"}, "Variable var_id must not hold '|'"},
         }) {
        r = prepare(c.argv);
        EXPECT_EQ(r.status, 101) << c.message;
        EXPECT_NE(r.console.find("[ERROR] Failed to generate MARS requests: " + c.message), std::string::npos)
            << r.console;
        EXPECT_FALSE(fs::exists(home / "Results")) << c.message;
        EXPECT_FALSE(fs::exists(dir / "x"));
    }

    // A class count that fits no rule: its own line, then the handler's.
    r = prepare({"e1", "e2", "2024-01-01", "2024-01-31", "wf", "-class=a,b,c"});
    EXPECT_NE(r.console.find("[ERROR] -class= argument invalid: Number of CLASS values (3)"), std::string::npos);
    EXPECT_NE(r.console.find("[ERROR] The workflow is not started"), std::string::npos);
    EXPECT_EQ(r.status, 101);
}

// An empty slot of the experiment list is skipped with a warning and the
// other experiments' requests are written; a date that is no calendar date,
// or an end before the start, is refused before anything is written; the
// selection's surprises (a comma list read as a rename pair, a variable
// without a GRIB code, a level list the configuration's PL_LEVELIST takes
// the place of) are warned in one line each.
TEST_F(Launcher, RequestsAskForWhatWasTyped) {
    const fs::path home = make_home(dir);
    // Replaces the file from `make_home` with one that also sets PL_LEVELIST, which the last of
    // the warning cases needs.
    write_text(home / "config/zem.conf",
          "[VARIABLE_REGISTRY]\nNH3,19.217,Ammonia\nsfc_O3,go3,Ozone\nsfc_NO2,121.210,NO2\nsfc_CO,123.210,CO\n"
          "[MARS_DEFAULTS]\nTYPE = fc\nPL_LEVELIST = 1000/925/850/700/500\n");
    const fs::path log_file = dir / "log.txt";
    auto prepare = [&](std::vector<std::string> a) {
        a.insert(a.begin(), "zem");
        // Deletes the results of the previous call, so that each check on `Results` concerns the
        // call just made.
        fs::remove_all(home / "Results");
        return in_child(dir, [&] {
            std::ofstream log(log_file);
            // The warnings about the selection are log records and not console lines. This handler
            // writes them to a file of their own, so they can be counted apart from the launcher's
            // console output.
            zem::log::add_handler(std::make_shared<zem::log::OstreamHandler>(log));
            const int rc = prepare_mars_requests(home.string(), extract_zem_arguments(a), {}) ? 1 : 0;
            log.flush();
            return rc;
        }, kEnvNames);
    };
    auto r = prepare({"--exps=exp1,,exp2", "--start=2024-01-01", "--end=2024-01-31", "-workflow=wf"});
    EXPECT_EQ(r.status, 1) << r.console << r.error;
    // Slots are counted from 1, so the gap in "exp1,,exp2" is slot 2. The warning is the whole
    // console output, and the two remaining experiments with three variables each give the 6
    // requests.
    EXPECT_EQ(without_stamps(r.console),
              "[WARNING] Experiment slot 2 of 'exp1,,exp2' is empty: skipped; requests are written for exp1, exp2\n");
    EXPECT_EQ(r.env.at("ZEM_TOTAL_MARS_REQUESTS"), "6");
    EXPECT_TRUE(fs::exists(home / "Results/exp1/mars_exp1_sfc_O3.req"));
    EXPECT_TRUE(fs::exists(home / "Results/exp2/mars_exp2_sfc_CO.req"));

    struct Refused {
        std::string start, end, message;
    };
    for (const auto& c : std::vector<Refused>{
             {"2023-02-29", "2023-03-31", "The start date 2023-02-29 is not a calendar date; no request is written"},
             {"2024-01-01", "2024-13-45", "The end date 2024-13-45 is not a calendar date; no request is written"},
             {"2024-02-01", "2024-01-31", "The end date 2024-01-31 lies before the start date 2024-02-01; no request "
                                          "is written"},
         }) {
        SCOPED_TRACE(c.message);
        // These dates have the right shape and pass the argument parsing, so it is the preparation
        // that refuses them. The console holds a single line, without the handler's line about the
        // workflow not being started.
        r = prepare({"e", c.start, c.end, "wf"});
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(without_stamps(r.console), "[ERROR] " + c.message + "\n");
        EXPECT_FALSE(fs::exists(home / "Results"));
    }
    // 2024 is a leap year, so the 29th of February is accepted, unlike the one of 2023 above. The
    // start also equals the end, which is a valid period of one day.
    r = prepare({"e", "2024-02-29", "2024-02-29", "wf"});  // a leap day
    EXPECT_EQ(r.status, 1) << r.console;

    // The selection's surprises, with the sample home's catalogue and PL_LEVELIST.
    struct Warned {
        std::vector<std::string> argv;
        std::string part;  // of the one warning line
    };
    for (const auto& c : std::vector<Warned>{
             // NO2 (registered) and HCHO (the catalogue's) are two variables,
             // never a rename pair: only pl_O3's missing code is said
             {{"--myvar=NO2,HCHO,pl_O3"}, "'pl_O3' resolves to pl_O3, a definition without a GRIB code"},
             {{"--myvar=o3"}, "'o3' resolves to"},
             {{"--myvar=pl:O3", "-levelist=500"}, "The command line's LEVELIST 500 is not requested for pl_O3"},
         }) {
        SCOPED_TRACE(c.part);
        std::vector<std::string> argv = {"e", "2024-01-01", "2024-01-31", "wf"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        r = prepare(argv);
        EXPECT_EQ(r.status, 1) << r.console << r.error;
        const std::string log = zem_test::read_file(log_file);
        std::size_t lines = 0;
        std::istringstream in(log);
        // Adds 1 for each line that holds the expected part. The count must be exactly 1: a
        // warning that is missing fails, and so does one repeated for the same variable.
        for (std::string l; std::getline(in, l);) lines += l.find(c.part) != std::string::npos;
        EXPECT_EQ(lines, 1u) << log;
    }
    r = prepare({"e", "2024-01-01", "2024-01-31", "wf", "--myvar=NO2,HCHO,pl_O3"});
    // The three names stay three variables and each gives a request for the one experiment,
    // including pl_O3, whose missing code is a matter for a warning only. NO2 and HCHO, typed
    // without a prefix, appear in the file names as sfc_NO2 and sfc_HCHO.
    EXPECT_EQ(r.env.at("ZEM_TOTAL_MARS_REQUESTS"), "3") << r.console << r.error;
    EXPECT_TRUE(fs::exists(home / "Results/e/mars_e_sfc_NO2.req"));
    EXPECT_TRUE(fs::exists(home / "Results/e/mars_e_sfc_HCHO.req"));
}

// ---------------------------------------------------------------------------
// The `zem` command end to end

namespace {


// Runs `argv` (argv[0] the program) in a child whose environment `setup`
// prepares, standard output and error into `output`; its exit status.
int run_program(const std::vector<std::string>& argv, const fs::path& output, const std::function<void()>& setup) {
    // Unlike `in_child`, which goes on running test code, this child replaces itself with another
    // program. `setup` runs before that and in the child alone, so it may change the environment
    // and the current folder freely.
    const pid_t pid = fork();
    if (pid == 0) {
        setup();
        // Truncates the file, so after a second run into the same path only that run's output is
        // there.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        // Both descriptors refer to the same open file and share its position, so the two kinds of
        // output follow each other instead of overwriting one another.
        dup2(out, STDERR_FILENO);
        std::vector<char*> cargv;
        // The pointers lead into the strings of `argv`, which stay alive until `execv` has
        // replaced the process. `execv` wants a null pointer at the end of the list.
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // Reached only when `execv` fails, for instance because the program is missing. 127 is the
        // status a shell gives for that, and `_exit` keeps the child from returning into the
        // tests.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives 128 plus the signal number, as a shell reports it, so it
    // differs from the low statuses the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_F(Launcher, EndToEndWithTheSampleWorkflow) {
    const fs::path home = dir / "home";
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", home, fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    const fs::path bin = dir / "bin", venv = dir / "venv";
    // A bash that records how it was started, then runs the real one.
    write_text(venv / "bin/bash",
          "#!/bin/bash\nif [ \"$1\" = --version ]; then exec /bin/bash --version; fi\n"
          "printf '%s\\n' \"$@\" > '" + (dir / "bash-args").string() + "'\nexec /bin/bash \"$@\"\n",
          true);
    // A zem-py that keeps the configuration it was given.
    write_text(bin / "zem-py", "#!/bin/bash\ncp \"$1\" '" + (dir / "run.json").string() + "'\necho ran \"$1\"\nexit 7\n",
          true);

    const fs::path zem = zem_test::built_program("zem");
    ASSERT_TRUE(fs::exists(zem)) << zem;
    // The values are awkward on purpose: an experiment named "-c" looks like an option, and the
    // labels hold quotes, a command substitution and a line break. All of it must arrive as plain
    // text.
    const std::vector<std::string> argv = {zem.string(),
                                           "--exps=exp1,-c",
                                           "--start=2024-01-01",
                                           "--end=2024-01-31",
                                           "--workflow=sample",
                                           "--myvar=O3",
                                           "--exp_labels=a \"q\" $(touch x)\nnext",
                                           "-grid=1/1",
                                           "-stream=oper"};
    // The sample archive where `make demo` leaves it, in the current folder.
    fs::create_directories(dir / "demo/obs");
    fs::create_directories(dir / "demo/mod");
    auto run_with = [&](const std::vector<std::string>& args, const std::optional<std::string>& sample_archive) {
        return run_program(args, dir / "zem.out", [&] {
            fs::current_path(dir);
            setenv("ZEM_HOME", home.c_str(), 1);
            setenv("VIRTUAL_ENV", venv.c_str(), 1);
            setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
            if (sample_archive) {
                setenv("ZEM_SAMPLE_ARCHIVE", sample_archive->c_str(), 1);
            } else {
                // Removed rather than left alone, so that a value from the shell that started the
                // tests cannot replace the default being checked.
                unsetenv("ZEM_SAMPLE_ARCHIVE");
            }
        });
    };
    auto run = [&](const std::optional<std::string>& sample_archive) { return run_with(argv, sample_archive); };
    const int status = run(std::nullopt);
    const std::string output = zem_test::read_file(dir / "zem.out");
    EXPECT_EQ(status, 7) << output;  // the workflow's status is zem's

    // Requests for both experiments, named as typed ("-c" included).
    EXPECT_TRUE(fs::exists(home / "Results/exp1/mars_exp1_sfc_O3.req")) << output;
    EXPECT_TRUE(fs::exists(home / "Results/-c/mars_-c_sfc_O3.req")) << output;
    // The script got "--", its absolute path and the argument list.
    const std::string script = fs::absolute(home / "bin/zem-workflow").string();
    // The "--" ends bash's own options before the script path. `--myvar=` and `--exp_labels=` are
    // missing from this list; their values are checked in the configuration below.
    EXPECT_EQ(zem_test::read_file(dir / "bash-args"),
              "--\n" + script + "\nexp1\n-c\n2024-01-01\n2024-01-31\nsample\n-grid=1/1\n-stream=oper\n");
    // The configuration holds the values exactly.
    const Value json = Value::parse(zem_test::read_file(dir / "run.json"));
    EXPECT_EQ(json["experiments"], "exp1,-c");
    EXPECT_EQ(json["start_date"], "2024-01-01");
    EXPECT_EQ(json["exp_labels"], "a \"q\" $(touch x)\nnext");
    EXPECT_EQ(json["var_spec"], "O3");
    EXPECT_EQ(json["obs_type"], "ebas");
    EXPECT_EQ(json["output_base_name"], (home / "Results/sample_20240101-20240131/zem").string());
    // The sample archive's data, and the settings that make the evaluation:
    // station series, the collocation, its statistics and charts.
    EXPECT_EQ(json["obs_path"], (dir / "demo/obs").string());
    EXPECT_EQ(json["mod_path"], (dir / "demo/mod").string());
    EXPECT_EQ(json["station_file"], (dir / "demo/stations.csv").string());
    EXPECT_EQ(json["use_collocation"], true);
    EXPECT_EQ(json["time_average"], "daily");
    EXPECT_EQ(json["processing_steps"], "scatter,taylor,bias_map");
    // The child's current folder is `dir`, so a file named `x` here would mean that the "$(touch
    // x)" in the labels had been executed.
    EXPECT_FALSE(fs::exists(dir / "x"));
    // One variable, O3, for two experiments makes the 2 request files; the typed selection
    // replaces the workflow's own.
    EXPECT_NE(output.find("A1-MARS: archive retrieval is not available here; 2 request file(s)"), std::string::npos)
        << output;

    // Without the sample archive the workflow says where it looked and how
    // to make one, and zem-py does not start.
    fs::remove(dir / "run.json");
    EXPECT_EQ(run((dir / "no_archive").string()), 1);
    const std::string missing = zem_test::read_file(dir / "zem.out");
    EXPECT_NE(missing.find("zem-workflow: no sample archive at " + (dir / "no_archive").string() +
                           " (observation folder " + (dir / "no_archive/obs").string() + " not found): run 'make demo'"),
              std::string::npos)
        << missing;
    EXPECT_FALSE(fs::exists(dir / "run.json"));

    // A value the configuration cannot hold stops the workflow before
    // zem-py, and nothing of the configuration it was writing is left.
    std::vector<std::string> control = argv;
    // Index 6 is the `--exp_labels=` argument, counting the program path as 0; it has to follow if
    // the list above changes.
    control[6] = "--exp_labels=a\x01b";
    EXPECT_EQ(run_with(control, std::nullopt), 1);
    const std::string refused = zem_test::read_file(dir / "zem.out");
    EXPECT_NE(refused.find("zem-workflow: control character in value: a\x01b"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(dir / "run.json"));
    // Looks for temporary files directly in `Results`. The configuration is written there during
    // the run, and a refused value must not leave a half-written one behind.
    for (const auto& e : fs::directory_iterator(home / "Results")) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
}

// What other modules log while the launcher runs prints as the launcher's
// own console lines, and the help names the workflow as required.
TEST_F(Launcher, CommandPrintsOtherModulesRecordsAsConsoleLines) {
    const fs::path venv = dir / "venv";
    fs::create_directories(venv);
    env.set("VIRTUAL_ENV", venv.string());
    // The empty ZEM_HOME stops the command early with status 1, so no workflow runs. By then the
    // logging has been connected to `out`, which is what the rest of the test looks at.
    env.set("ZEM_HOME", "");
    std::ostringstream out, err;
    std::vector<std::string> args = {"zem", "e", "2024-01-01", "2024-01-31", "wf"};
    std::vector<char*> argv;
    // The C-style argument vector points into the strings of `args`, so that vector must not be
    // changed while `argv` is in use.
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(run_zem(static_cast<int>(argv.size()), argv.data(), out, err), 1);
    // Logged directly from the test, as another module would do it. The warning must appear in the
    // launcher's layout, while the record at info level must not appear.
    zem::log::warning("a catalogue warning");
    zem::log::info("an info line");
    const std::string text = without_stamps(out.str());
    EXPECT_NE(text.find("[WARNING] a catalogue warning\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARNING:root:"), std::string::npos) << text;
    EXPECT_EQ(text.find("an info line"), std::string::npos) << text;
    // Resets the logging while `out` still exists, because records went into that local stream
    // after the call above.
    zem::log::testing::reset();

    std::vector<std::string> help_args = {"zem", "--help"};
    std::vector<char*> help_argv;
    for (auto& a : help_args) help_argv.push_back(a.data());
    std::ostringstream help, help_err;
    EXPECT_EQ(run_zem(2, help_argv.data(), help, help_err), 0);
    // `rfind` with position 0 can match at the start only, so this checks that the help begins
    // with the usage line.
    EXPECT_EQ(help.str().rfind("usage: zem [EXPERIMENT...] START_DATE END_DATE WORKFLOW [OPTION...]\n", 0), 0u)
        << help.str();
}

TEST_F(Launcher, CommandWithoutHomeOrScript) {
    const fs::path venv = dir / "venv";
    fs::create_directories(venv);
    env.set("VIRTUAL_ENV", venv.string());
    env.set("ZEM_HOME", "");
    std::ostringstream out, err;
    std::vector<std::string> args = {"zem", "e", "2024-01-01", "2024-01-31", "wf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(run_zem(static_cast<int>(argv.size()), argv.data(), out, err), 1);
    EXPECT_NE(out.str().find("[ERROR] ZEM_HOME is set but empty"), std::string::npos);

    // This folder is not created, so the home is set and not empty but has no script in it. The
    // command therefore gets past the first check and fails at the second, naming the full path it
    // looked for.
    env.set("ZEM_HOME", (dir / "emptyhome").string());
    std::ostringstream out2, err2;
    EXPECT_EQ(run_zem(static_cast<int>(argv.size()), argv.data(), out2, err2), 1);
    EXPECT_NE(out2.str().find("[ERROR] Workflow script not found: " + (dir / "emptyhome/bin/zem-workflow").string()),
              std::string::npos)
        << out2.str();
    zem::log::testing::reset();
}

// A command line without arguments is answered with the usage, and a start
// or end date that cannot be read is named, both before anything runs
// (status 2, on standard error, nothing on the console).
TEST_F(Launcher, CommandWithoutArgumentsOrReadableDates) {
    // With no virtual environment, a command line that passes the argument checks stops at the
    // next check with status 1. That separates accepted from refused command lines without
    // starting a workflow.
    env.set("VIRTUAL_ENV", std::nullopt);
    env.set("ZEM_HOME", dir.string());
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: the command line passes this check
    };
    const std::string usage = "usage: zem [EXPERIMENT...] START_DATE END_DATE WORKFLOW [OPTION...]\nTry 'zem --help'.\n";
    const auto misuse = [](const std::string& problem) { return "zem: error: " + problem + "\nTry 'zem --help'.\n"; };
    // A single readable date is taken as the start, so the message then asks for the end date,
    // even when the unreadable word was typed first. "20240101" is not read as a date among the
    // positional words but is accepted as `--start=20240101`.
    const std::vector<Case> cases = {
        {{}, usage},
        {{"exp1", "2024-01-01", "2024-1-31", "sample"},
         misuse("an end date (YYYY-MM-DD) is needed; not read as a date: '2024-1-31'")},
        {{"exp1", "2024/01/01", "2024/01/31", "sample"},
         misuse("a start and an end date (YYYY-MM-DD) are needed; not read as a date: 'exp1', '2024/01/01', "
                "'2024/01/31'")},
        {{"exp1", "2024-1-1", "2024-01-31", "sample"},
         misuse("an end date (YYYY-MM-DD) is needed; not read as a date: '2024-1-1'")},
        {{"exp1", "20240101", "2024-01-31", "sample"},
         misuse("an end date (YYYY-MM-DD) is needed; not read as a date: '20240101'")},
        {{"exp1", "2024-01-01", "sample"}, misuse("an end date (YYYY-MM-DD) is needed")},
        {{"sample"}, misuse("a start and an end date (YYYY-MM-DD) are needed")},
        {{"--exps=exp1", "--start=2024-01-01", "--end=31.01.2024", "--workflow=sample"},
         misuse("the end date '31.01.2024' is not a date (YYYY-MM-DD)")},
        {{"--exps=exp1", "--end=2024-01-31", "--workflow=sample"}, misuse("a start date (YYYY-MM-DD) is needed")},
        // dates that can be read pass on to the runtime checks
        {{"exp1", "2024-01-01", "2024-01-31", "sample"}, ""},
        {{"--exps=exp1", "--start=20240101", "--end=2024-01-31", "--workflow=sample"}, ""},
        {{"exp1", "2024-01-01", "2024-01-31", "sample", "--start=2024-01-02"}, ""},
    };
    for (const Case& c : cases) {
        // The case is constant and `argv` needs writable strings, so the arguments are copied; the
        // program name goes in before any pointer is taken, since inserting moves the strings.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "zem");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::ostringstream out, err;
        const int status = run_zem(static_cast<int>(argv.size()), argv.data(), out, err);
        if (c.err.empty()) {
            // stopped by the runtime check: no environment
            EXPECT_EQ(status, 1) << args.size();
            EXPECT_EQ(err.str(), "");
            EXPECT_NE(out.str().find("VIRTUAL_ENV not set"), std::string::npos) << out.str();
        } else {
            // Status 2 marks a misused command line, in contrast to 1 for a failed run. The text
            // must match completely and go to the error stream, with the console left empty.
            EXPECT_EQ(status, 2) << c.err;
            EXPECT_EQ(err.str(), c.err);
            EXPECT_EQ(out.str(), "");
        }
    }
    zem::log::testing::reset();
}

// ---------------------------------------------------------------------------
// Every variable asked for is requested, or the run fails before the workflow

namespace {

// The names of a tool home's Results folder that are files, sorted.
std::vector<std::string> result_files(const fs::path& home) {
    std::vector<std::string> out;
    std::error_code ec;
    // Gives an empty list when `Results` is missing and also when it is a plain file, which one of
    // the cases below sets up. The `error_code` form keeps this check from throwing.
    if (!fs::is_directory(home / "Results", ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(home / "Results")) {
        // Folders are left out. The case that puts a folder where a request file should go
        // therefore still expects an empty list.
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), home / "Results").string());
    }
    // A directory is read in no fixed order, so the names are sorted by their bytes, in which
    // capitals come first: TMP2, then pl_HUM, then sfc_NDX. The expected lists are written in that
    // order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Whole runs of `zem` with a configuration of registered names the catalogue
// does not know (sfc_NDX, TMP2, pl_HUM): a comma list, a group and the
// workflow's array, written in the forms bash reads, give every request
// file; a request step that fails ends zem with status 1 before the
// workflow starts. The workflow records the request count it inherits: an
// earlier run's count exported by the caller (99) never reaches it.
TEST_F(Launcher, EveryVariableAskedIsRequestedOrTheRunFails) {
    const fs::path zem = zem_test::built_program("zem");
    ASSERT_TRUE(fs::exists(zem)) << zem;
    const fs::path home = dir / "home", venv = dir / "venv";
    fs::create_directories(venv);  // no bash of its own: /bin/bash
    const std::string zem_conf =
        "[VARIABLE_REGISTRY]\nsfc_NDX,777.777,An index\nTMP2,778.778,A temperature\npl_HUM,779.779,A humidity\n"
        "[VARIABLE_GROUPS]\nTRIO = sfc_NDX, TMP2, pl_HUM\n";
    const std::string steps = "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")\n";
    // Three variables for each of two experiments, which is also why the workflow sees the count
    // "6".
    const std::vector<std::string> all_six = {
        "e1/mars_e1_TMP2.req", "e1/mars_e1_pl_HUM.req", "e1/mars_e1_sfc_NDX.req",
        "e2/mars_e2_TMP2.req", "e2/mars_e2_pl_HUM.req", "e2/mars_e2_sfc_NDX.req"};
    struct Case {
        std::string name;
        std::string workflow;            // the shell part, before "return 0"
        std::vector<std::string> extra;  // after: e1 e2 2024-01-01 2024-01-31 wf
        std::vector<std::string> files;  // under Results
        // Three outcomes are kept apart: a number, "unset" when the workflow started without the
        // variable, and "" when it did not start. A case that expects "" also expects status 1
        // from `zem`.
        std::string started;             // the count the workflow saw; "" not started
        std::string console;             // part of zem's output
        // An extra step for a single case, such as putting an obstacle into `Results`. It runs
        // after the home has been rebuilt, which would otherwise delete it, and does nothing by
        // default.
        std::function<void()> prepare = [] {};
    };
    const std::vector<Case> cases = {
        {"comma list of registered names", steps, {"--myvar=sfc_NDX,TMP2,pl_HUM"}, all_six, "6", ""},
        {"group of registered names", steps, {"--myvar=@TRIO"}, all_six, "6", ""},
        {"workflow array of registered names", steps + "MARS_RETRIEVALS=(\"sfc_NDX\" \"TMP2\" \"pl_HUM\")\n", {},
         all_six, "6", ""},
        {"array over several lines, single quotes and bare names",
         steps + "MARS_RETRIEVALS=(\n    sfc_NDX\n    'TMP2'\n    \"pl_HUM\"\n)\n", {}, all_six, "6", ""},
        {"array after a return 0 that bash skips",
         steps + "if [ -n \"${ZEM_NEVER_SET_IN_TESTS:-}\" ]; then\n    return 0\nfi\n"
                 "MARS_RETRIEVALS=(\"sfc_NDX\" \"TMP2\" \"pl_HUM\")\n",
         {}, all_six, "6", ""},
        {"step names over several lines",
         "SUBSCRIPT_NAMES=(\n    \"A1-MARS\"\n    \"E1-EVAL\"\n)\nMARS_RETRIEVALS=(\"sfc_NDX\" \"TMP2\" \"pl_HUM\")\n", {},
         all_six, "6", ""},
        {"steps without A1-MARS: no request, no inherited count", "SUBSCRIPT_NAMES=(\"E1-EVAL\")\n",
         {"--myvar=sfc_NDX"}, {}, "unset", ""},
        {"a class list that fits no experiment count", steps, {"--myvar=sfc_NDX", "-class=rd,od,nl"}, {}, "",
         "[ERROR] -class= argument invalid: Number of CLASS values (3)"},
        {"a --param= count that does not match", steps, {"--myvar=sfc_NDX", "--param=1,2,3"}, {}, "",
         "[ERROR] --param= validation failed: --param= group '1,2,3' has 3 entries"},
        {"a Results folder that cannot be made", steps, {"--myvar=sfc_NDX"}, {}, "",
         "[ERROR] Failed to generate MARS requests: ",
         [&] { write_text(home / "Results", "a file where the folder goes\n"); }},
        {"a request file that cannot be written", steps, {"--myvar=sfc_NDX"}, {}, "",
         "[ERROR] Failed to generate MARS requests: ",
         [&] { fs::create_directories(home / "Results/e1/mars_e1_sfc_NDX.req"); }},
        {"a name that resolves to nothing", steps, {"--myvar=sfc_NDX,NOPE9"}, {}, "",
         "[ERROR] Failed to generate MARS requests: The selection 'sfc_NDX,NOPE9' names what resolves to no "
         "variable: 'NOPE9'"},
        {"no variable named anywhere", steps, {}, {}, "", "[ERROR] Failed to generate MARS requests: No variable to request"},
        {"a shell part bash cannot read", steps + "MARS_RETRIEVALS=(\"sfc_NDX\"\nfoo(\n", {}, {}, "",
         "zem_wf.conf: line 3: syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so neither the request files nor the `started` record of the case
        // before can be mistaken for this one's.
        fs::remove_all(home);
        fs::create_directories(home);
        fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
        write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
        write_text(home / "config/zem.conf", zem_conf);
        write_text(home / "config/workflows/wf/zem_wf.conf", c.workflow + "return 0\n");
        // Takes the place of the real workflow and records the request count it was given. In
        // "${ZEM_TOTAL_MARS_REQUESTS-unset}" the word "unset" is used only if the variable does
        // not exist, so an empty value would look different.
        write_text(home / "bin/zem-workflow",
              "#!/bin/bash\nprintf '%s' \"${ZEM_TOTAL_MARS_REQUESTS-unset}\" > \"$(dirname \"$0\")/../started\"\n", true);
        c.prepare();
        std::vector<std::string> argv = {zem.string(), "e1", "e2", "2024-01-01", "2024-01-31", "wf"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const int status = run_program(argv, dir / "zem.out", [&] {
            setenv("ZEM_HOME", home.c_str(), 1);
            setenv("VIRTUAL_ENV", venv.c_str(), 1);
            // Plays the part of a count left over from an earlier run. The workflow must see
            // either the new number or no variable at all, never this 99.
            setenv("ZEM_TOTAL_MARS_REQUESTS", "99", 1);
        });
        const std::string output = zem_test::read_file(dir / "zem.out");
        EXPECT_EQ(status, c.started.empty() ? 1 : 0) << output;
        EXPECT_EQ(result_files(home), c.files) << output;
        EXPECT_EQ(fs::exists(home / "started") ? zem_test::read_file(home / "started") : "", c.started) << output;
        // An empty expected text is found in any output, so the cases that leave it empty do not
        // check the console.
        EXPECT_NE(output.find(c.console), std::string::npos) << output;
    }
}

// ---------------------------------------------------------------------------
// The launcher reads the configuration as the workflow does

namespace {

// The value of `keyword` in a request file ("  CLASS     = od,"), "none"
// without its line.
std::string request_value(const fs::path& file, const std::string& keyword) {
    std::istringstream in(zem_test::read_file(file));
    for (std::string line; std::getline(in, line);) {
        // The space after the keyword keeps a longer keyword that begins with the same letters
        // from matching.
        if (line.rfind("  " + keyword + " ", 0) != 0) continue;
        const auto eq = line.find("= ");
        if (eq == std::string::npos || line.back() != ',') continue;
        // In "  CLASS     = od," the "=" is at position 12 and the line has 17 characters. The
        // value starts at 14 and is 17 - 12 - 3 = 2 characters long, which leaves out the closing
        // comma.
        return line.substr(eq + 2, line.size() - eq - 3);
    }
    return "none";
}

}  // namespace

// Whole runs of `zem` whose workflow of the test's own sources the
// configuration (as every workflow does) and records the CLASS and GRID it
// reads: the request files ask for what the workflow reads, whatever the
// caller's environment holds and whatever the file does with its
// descriptors, its options and its traps; a file that stops under set -e
// ends zem with status 1, naming the line, before the workflow starts.
TEST_F(Launcher, RequestsAskForWhatTheWorkflowReads) {
    const fs::path zem = zem_test::built_program("zem");
    ASSERT_TRUE(fs::exists(zem)) << zem;
    const fs::path home = dir / "home", venv = dir / "venv";
    fs::create_directories(venv);  // no bash of its own: /bin/bash
    const std::string steps = "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")\nMARS_RETRIEVALS=(\"sfc_NDX\")\n";
    // `${CLASS:-rd}` keeps a value that is already set and uses "rd" otherwise, so the result
    // depends on the caller's environment.
    const std::string defaults = "CLASS=${CLASS:-rd}\nGRID=${GRID:-0.5/0.5}\n";
    // Descriptors 3 to 20 opened for appending (a lock file's flock idiom
    // on 9): nothing of the launcher's may reach them.
    const std::string opens = "for __fd in $(seq 3 20); do\n    eval \"exec $__fd>>\\\"\\$ZEM_HOME/fd$__fd\\\"\"\ndone\n";
    using Env = std::vector<std::pair<std::string, std::string>>;
    // What a caller may have exported. The cases differ in whether the configuration takes these
    // values up.
    const Env od = {{"CLASS", "od"}, {"GRID", "1/1"}};
    struct Case {
        std::string name;
        std::string shell;  // after the steps and the selection, before "return 0"
        Env caller;         // the caller's environment
        std::string read;   // "CLASS GRID" as the workflow reads them; "" it does not start
        // May differ from `read`. A keyword the file does not set is the caller's own and gives no
        // override, so the workflow can read "od 1/1" while the request has the built-in class
        // "rd" and no GRID line.
        std::string asked;  // "CLASS GRID" of the request files (the built-in class: rd)
        std::string console = "";
    };
    // In the case that changes GRID, the file makes "1/1x" of the caller's "1/1", and the request
    // follows, but CLASS stays "rd" because the file does not touch it. Where the file sets CLASS
    // to the caller's own "od", it does count as the file's value.
    const std::vector<Case> cases = {
        {"keywords with the caller's values as defaults", defaults, od, "od 1/1", "od 1/1"},
        {"the same without the caller's values", defaults, {}, "rd 0.5/0.5", "rd 0.5/0.5"},
        {"a value the file requires of its caller", ": ${CLASS:?set CLASS}\nGRID=1/1\n", od, "od 1/1", "od 1/1"},
        {"a value the file sets as the caller did", "CLASS=od\n", od, "od 1/1", "od none"},
        {"a value of the caller's that the file changes", "GRID=${GRID}x\n", od, "od 1/1x", "rd 1/1x"},
        // A keyword of the caller's that the file never sets is the
        // caller's own (as a shell's exported TIME): no override.
        {"keywords the file does not set", "", od, "od 1/1", "rd none"},
        {"descriptors 3 to 20 opened", opens + defaults, od, "od 1/1", "od 1/1"},
        {"descriptors 3 to 255 closed", "for __fd in $(seq 3 255); do eval \"exec $__fd>&-\"; done\n" + defaults, od,
         "od 1/1", "od 1/1"},
        {"noclobber, nounset, xtrace and traps of its own",
         "set -o noclobber -u -x\ntrap 'echo bye; echo bye >&2' EXIT\ntrap 'true' ERR\n" + defaults, od, "od 1/1",
         "od 1/1"},
        {"a stop under set -e names its line", "set -e\nCLASS=od\nfalse\nGRID=1/1\n", {}, "", "",
         "zem_wf.conf: line 5: a command failed (status 1) under set -e"},
        {"a stop under set -e in a value", "set -e\nCLASS=$(exit 3)\n", {}, "", "",
         "zem_wf.conf: line 4: a command failed (status 3) under set -e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
        write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
        write_text(home / "config/zem.conf", "[VARIABLE_REGISTRY]\nsfc_NDX,777.777,An index\n");
        write_text(home / "config/workflows/wf/zem_wf.conf", steps + c.shell + "return 0\n");
        // Sources the same configuration as the launcher does; the `return 0` at its end goes back
        // to this script, which then records both values. "none" stands for a variable that does
        // not exist.
        write_text(home / "bin/zem-workflow",
              "#!/bin/bash\n. \"$ZEM_HOME/config/workflows/wf/zem_wf.conf\"\n"
              "printf '%s %s' \"${CLASS-none}\" \"${GRID-none}\" > \"$ZEM_HOME/read\"\n",
              true);
        const std::vector<std::string> argv = {zem.string(), "e1", "2024-01-01", "2024-01-31", "wf"};
        const int status = run_program(argv, dir / "zem.out", [&] {
            setenv("ZEM_HOME", home.c_str(), 1);
            setenv("VIRTUAL_ENV", venv.c_str(), 1);
            // Both names are removed before the case's own values are set, so that a case without
            // them is not changed by the shell that started the tests.
            for (const auto& key : {"CLASS", "GRID"}) unsetenv(key);
            for (const auto& [key, value] : c.caller) setenv(key.c_str(), value.c_str(), 1);
        });
        const std::string output = zem_test::read_file(dir / "zem.out");
        EXPECT_EQ(status, c.read.empty() ? 1 : 0) << output;
        EXPECT_EQ(fs::exists(home / "read") ? zem_test::read_file(home / "read") : "", c.read) << output;
        const fs::path request = home / "Results/e1/mars_e1_sfc_NDX.req";
        // Without a request file the result is "", which is what the two cases that stop under
        // `set -e` expect; a file without one of the lines gives "none" for that value.
        EXPECT_EQ(fs::exists(request) ? request_value(request, "CLASS") + " " + request_value(request, "GRID") : "",
                  c.asked)
            << output;
        EXPECT_NE(output.find(c.console), std::string::npos) << output;
        for (int fd = 3; fd <= 20; ++fd) {
            // These files exist only in the case whose configuration opens the descriptors. They
            // must stay empty: any text in them would be output meant for one of the launcher's
            // own descriptors.
            if (fs::exists(home / ("fd" + std::to_string(fd)))) {
                EXPECT_EQ(zem_test::read_file(home / ("fd" + std::to_string(fd))), "") << fd;
            }
        }
    }
}

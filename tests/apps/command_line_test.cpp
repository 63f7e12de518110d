// Every program's command line as a user meets it: "-h"/"--help" and
// "--version" answered on standard output with status 0, an unknown option
// refused with status 2 and a line on standard error, and no option taken
// for a path.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs `program` with `args` in the folder `dir`, with a HOME in its
// folder "home", no tool home and no active environment, and file
// descriptor 3 open (as the NetCDF helper's callers leave it); its files
// may not grow beyond `max_file_bytes` (a shell's `ulimit -f`: the
// program's own SIGXFSZ disposition decides what a write past it does).
// With `one_file`, standard error goes where standard output goes (`2>&1`),
// and `out` holds both. The descriptors in `closed` (of 0, 1 and 2) are
// closed when the program starts (a shell's `>&- 2>&-`).
// In a child process about to start a program: the folder `dir`, a HOME
// in its folder "home", no tool home, no active environment and no sample
// archive named in the environment. Ends the child when `dir` is missing.
void enter_program_folder(const fs::path& dir) {
    if (::chdir(dir.c_str()) != 0) _exit(126);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("ZEM_HOME");
    ::unsetenv("VIRTUAL_ENV");
    ::unsetenv("ZEM_SAMPLE_ARCHIVE");
}

Outcome run_command(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
                    rlim_t max_file_bytes = RLIM_INFINITY, bool one_file = false,
                    const std::vector<int>& closed = {}) {
    const fs::path out_file = dir.parent_path() / (dir.filename().string() + ".out");
    const fs::path err_file = dir.parent_path() / (dir.filename().string() + ".err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        enter_program_folder(dir);
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit lim{max_file_bytes, max_file_bytes};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int three = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || err < 0 || three < 0) _exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(one_file ? out : err, STDERR_FILENO);
        ::dup2(three, 3);
        for (const int fd : {in, out, err, three}) {
            if (fd > 3) ::close(fd);
        }
        for (const int fd : closed) ::close(fd);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    Outcome o;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = zem_test::read_file(out_file);
    o.err = zem_test::read_file(err_file);
    return o;
}

// Runs the program `name` of the build with `args` in the folder `dir` (see
// run_command).
Outcome run_program(const std::string& name, const std::vector<std::string>& args, const fs::path& dir,
                    rlim_t max_file_bytes = RLIM_INFINITY) {
    return run_command(fs::path(ZEM_APPS_DIR) / name, args, dir, max_file_bytes);
}

// The commands of the README's first code block after the line that starts
// with `heading`, one per entry, with backslash line ends joined and the
// comments after " #" left out; commands that start with "make" (which
// build) are left out too.
std::vector<std::string> readme_commands(const std::string& heading) {
    std::istringstream readme(zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "README.md"));
    std::vector<std::string> commands;
    bool after_heading = false, in_code = false;
    std::string pending;
    for (std::string line; std::getline(readme, line);) {
        if (!after_heading) {
            after_heading = line.rfind(heading, 0) == 0;
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            if (in_code) break;
            in_code = true;
            continue;
        }
        if (!in_code) continue;
        const auto hash = line.find(" #");
        if (hash != std::string::npos) line = line.substr(0, hash);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        const bool continued = !line.empty() && line.back() == '\\';
        if (continued) line.pop_back();
        pending += line;
        if (continued) continue;
        if (!pending.empty() && pending.rfind("make", 0) != 0 && pending.find_first_not_of(' ') != std::string::npos) {
            commands.push_back(pending);
        }
        pending.clear();
    }
    return commands;
}

// A folder laid out as zem's source folder after `make demo`, for the
// README's commands: build/ and share/ (links to the real ones) and demo/,
// a small sample archive.
fs::path source_folder_with_demo(const std::string& name) {
    const fs::path dir = zem_test::scratch_dir(name);
    fs::create_directories(dir / "home");
    fs::create_symlink(fs::path(ZEM_APPS_DIR).parent_path().parent_path(), dir / "build");
    fs::create_symlink(fs::path(ZEM_SOURCE_DIR) / "share", dir / "share");
    const Outcome archive = run_program("zem-sample-archive", {"--stations", "6", "demo"}, dir);
    EXPECT_EQ(archive.status, 0) << archive.err;
    return dir;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<std::string> files_in(const fs::path& dir, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(part) != std::string::npos) out.push_back(name);
    }
    return out;
}

// The programs: one per source file under src/apps.
std::vector<std::string> programs() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(ZEM_SOURCE_DIR) / "src/apps")) {
        if (e.path().extension() == ".cpp") names.push_back(e.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool folder_is_empty(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename() != "home") return false;
    }
    return true;
}

// Sends `signal` to the program `pid` the moment the `appearance`-th
// temporary file (".tmp") is created in the folder that the inotify
// descriptor `watch` watches; false when the program ended before.
bool signal_at_temporary_file(int watch, pid_t pid, int appearance, int signal) {
    int seen = 0;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 0) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            continue;
        }
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len > 0 ? event->name : "";
            if (name.size() > 4 && name.ends_with(".tmp") && ++seen == appearance) {
                ::kill(pid, signal);
                return true;
            }
        }
    }
}

}  // namespace

TEST(Programs, HelpVersionAndUnknownOptions) {
    const std::vector<std::string> names = programs();
    ASSERT_GE(names.size(), 11u);
    const std::regex version_line(R"(zem[a-z-]* \d+\.\d+\.\d+ \(\d{4}-\d{2}-\d{2}\)\n)");
    const fs::path base = zem_test::scratch_dir("apps_command_line");
    for (const auto& name : names) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"--help"}, {"-h"}, {"--version"}, {"--no-such-option"}, {"-x"}}) {
            SCOPED_TRACE(name + " " + args.front());
            const fs::path dir = base / (name + args.front());
            fs::create_directories(dir / "home");
            const Outcome o = run_program(name, args, dir);
            if (args.front() == "--version") {
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_TRUE(std::regex_match(o.out, version_line)) << o.out;
                EXPECT_EQ(o.err, "");
            } else if (args.front() == "--help" || args.front() == "-h") {
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(o.out.rfind("usage: ", 0), 0u) << o.out;
                EXPECT_EQ(o.err, "");
            } else {
                EXPECT_EQ(o.status, 2) << o.out << o.err;
                EXPECT_EQ(o.out, "");
                EXPECT_NE(o.err.find(args.front()), std::string::npos) << o.err;
            }
            // The option was taken for no folder or file.
            EXPECT_TRUE(folder_is_empty(dir)) << name;
        }
    }
}

// What a program prints is its output: standard output on a full disk
// (/dev/full) fails the run (status 1, said on standard error), where every
// program ended with status 0, its output lost; standard output under a
// file-size limit likewise (the registry's list of the sample zem.conf, 109
// bytes, over 16). A pipe whose reader has gone is no failure (see
// AConsoleThatGoesAwayDoesNotEndTheRun).
TEST(Programs, StandardOutputThatCannotBeWrittenFailsTheRun) {
    const fs::path base = zem_test::scratch_dir("apps_full_standard_output");
    for (const auto& name : programs()) {
        if (name == "zem-netcdf-helper") continue;  // started by the programs, not by hand
        SCOPED_TRACE(name);
        const fs::path dir = base / name;
        fs::create_directories(dir / "home");
        const fs::path err_file = base / (name + ".err");
        const pid_t pid = ::fork();
        if (pid == 0) {
            enter_program_folder(dir);
            const int full = ::open("/dev/full", O_WRONLY);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (full < 0 || err < 0) _exit(126);
            ::dup2(full, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            const std::string program = (fs::path(ZEM_APPS_DIR) / name).string();
            ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        const std::string err = zem_test::read_file(err_file);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << err;
        EXPECT_NE(err.find(": error: cannot write standard output: No space left on device\n"), std::string::npos) << err;
    }
    const fs::path dir = base / "registry_list";
    fs::create_directories(dir / "home");
    const std::string config = (fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config/zem.conf").string();
    const Outcome listed = run_program("zem-var-registry", {"--config", config, "--list"}, dir);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_GT(listed.out.size(), 16u);
    const Outcome cut = run_program("zem-var-registry", {"--config", config, "--list"}, dir, 16);
    EXPECT_EQ(cut.status, 1) << cut.out;
    EXPECT_EQ(cut.out, listed.out.substr(0, 16));
}

// Operands as the shell hands them: a folder whose name begins with "-"
// follows "--" and is taken as the folder, and an operand beyond those a
// program takes (a path with a blank, not quoted, cut in two) is misuse
// before anything is written.
TEST(Programs, OperandsAfterDoubleDashAndOneTooMany) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* err_part;  // "" for none
        const char* written;   // what the run writes, "" for nothing
    };
    const Case cases[] = {
        {"zem-sample-archive", {"--stations", "1", "--days", "1", "--", "-arch"}, 0, "", "-arch/run.json"},
        {"zem-sample-archive", {"--", "--help"}, 0, "", "--help/run.json"},
        {"zem-sample-archive", {"--", "a", "b"}, 2, "only one folder may be given", ""},
        {"zem-ghost-specs", {"my", "home"}, 2, "zem-ghost-specs: error: unexpected argument 'home'", ""},
        {"zem-ghost-specs", {"--", "-home", "x"}, 2, "unexpected argument 'x'", ""},
        {"zem-param-tables", {"--", "x"}, 2, "unexpected argument 'x'", ""},
        {"zem-var-crosswalk", {"x"}, 2, "unexpected argument 'x'", ""},
    };
    const fs::path base = zem_test::scratch_dir("apps_operands");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.args));
        const fs::path dir = base / std::to_string(n++);
        fs::create_directories(dir / "home");
        const Outcome o = run_program(c.program, c.args, dir);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        if (*c.err_part != '\0') EXPECT_NE(o.err.find(c.err_part), std::string::npos) << o.err;
        if (*c.written != '\0') {
            EXPECT_TRUE(fs::exists(dir / c.written));
        } else {
            EXPECT_TRUE(folder_is_empty(dir));
            EXPECT_TRUE(fs::is_empty(dir / "home"));
        }
    }
}

// The launcher's own options, the archive-request options among them, pass
// its check: without an environment it then stops at the runtime check.
TEST(Programs, LauncherKeepsItsDocumentedOptions) {
    const fs::path dir = zem_test::scratch_dir("apps_launcher_options");
    fs::create_directories(dir / "home");
    const Outcome o = run_program("zem",
                                  {"exp1", "none", "2024-01-01", "2024-01-31", "wf", "-class=rd,od,nl", "--grid=1/1",
                                   "-nml", "--obs-only", "--exps=a,b", "-start_date=2024-01-01", "--myvar=O3",
                                   "--workflow", "--vars=O3"},
                                  dir);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.out.find("[ERROR] VIRTUAL_ENV not set."), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
    for (const char* unknown : {"--exp-ids=a", "-Workflow=x", "--", "-", "--help-me"}) {
        const Outcome bad = run_program("zem", {"exp1", "2024-01-01", "2024-01-31", unknown}, dir);
        EXPECT_EQ(bad.status, 2) << unknown;
        EXPECT_EQ(bad.err, std::string("zem: error: unknown option '") + unknown + "'\nTry 'zem --help'.\n");
        EXPECT_EQ(bad.out, "");
    }
}

// The README's examples run as written: no "~" after "=", where the shell
// leaves it unexpanded (neither in the README's commands nor in the
// examples of a program's help).
TEST(Programs, ExamplesWriteNoTildeAfterEquals) {
    std::istringstream readme(zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "README.md"));
    bool in_code = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) in_code = !in_code;
        if (in_code) {
            EXPECT_EQ(line.find("=~"), std::string::npos) << line;
        }
    }
    const fs::path dir = zem_test::scratch_dir("apps_examples");
    fs::create_directories(dir / "home");
    for (const char* name : {"zem-var-registry", "zem-vars", "zem-gather-stations"}) {
        const Outcome o = run_program(name, {"--help"}, dir);
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_EQ(o.out.find("=~"), std::string::npos) << o.out;
    }
}

// Without a tool home, "zem-vars search ozone" finds nothing and says where
// the tool home is looked for and how to make one.
TEST(Programs, VarsWithoutToolHomeSaysWhereItLooked) {
    const fs::path dir = zem_test::scratch_dir("apps_vars_no_home");
    fs::create_directories(dir / "home");
    const std::string home = (dir / "home" / "zem").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"search", "ozone"}, {"info", "O3"}, {"list", "--source", "ifs"}}) {
        SCOPED_TRACE(args.front());
        const Outcome o = run_program("zem-vars", args, dir);
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("No tool home: zem-vars reads its variable tables from " + home +
                             "/config/tables (the tool home ~/zem), and that folder does not exist.\n"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("To make one, copy zem's sample tool home: cp -r " + std::string(ZEM_SOURCE_DIR) +
                             "/share/zem/home " + home + "\n"),
                  std::string::npos)
            << o.err;
    }
    // With the sample tool home in place the search finds ozone, and says
    // nothing of a tool home.
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", home, fs::copy_options::recursive);
    const Outcome found = run_program("zem-vars", {"search", "ozone"}, dir);
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_NE(found.out.find("variables matching 'ozone'"), std::string::npos) << found.out;
    EXPECT_EQ(found.err.find("No tool home"), std::string::npos) << found.err;
}

// The README's examples of the other programs, as written, on the sample
// tool home and the sample archive of `make demo`: each ends with status 0
// but zem-ghost-specs, which the README says ends with status 1 there (the
// sample home holds no GHOST software); what they write goes under demo/
// (or the tool home), never into the source folder itself.
TEST(Programs, ReadmeProgramExamplesRunAsWritten) {
    const std::vector<std::string> commands = readme_commands("Other programs, after");
    ASSERT_GE(commands.size(), 7u) << ::testing::PrintToString(commands);
    const fs::path dir = source_folder_with_demo("apps_readme_programs");
    const std::string readme = zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "README.md");
    EXPECT_NE(readme.find("status 1 on the sample home"), std::string::npos);
    bool ghost = false;
    for (std::string command : commands) {
        // "[home]" stands for an optional argument
        if (const auto at = command.find(" [home]"); at != std::string::npos) command.erase(at, 7);
        const Outcome o = run_command("/bin/bash", {"-c", command}, dir);
        const bool ghost_specs = command.find("zem-ghost-specs") != std::string::npos;
        ghost = ghost || ghost_specs;
        EXPECT_EQ(o.status, ghost_specs ? 1 : 0) << command << "\n" << o.out << o.err;
    }
    EXPECT_TRUE(ghost);
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "build" || name == "share" || name == "home" || name == "demo") << name;
    }
}

// The README's workflow example, as written, on the sample archive that
// `make demo` leaves in demo/: the launcher and the sample workflow run an
// evaluation (statistics table, scatter and Taylor charts) in the tool home
// of the user's own (outside the source folder), and other modules'
// warnings print as the launcher's console lines.
TEST(Programs, ReadmeWorkflowExampleRunsAsWritten) {
    const std::vector<std::string> commands = readme_commands("## Running a workflow");
    ASSERT_EQ(commands.size(), 3u) << ::testing::PrintToString(commands);
    const fs::path dir = source_folder_with_demo("apps_readme_workflow");
    std::string script = "set -e\n";
    for (const auto& c : commands) script += c + "\n";
    const Outcome o = run_command("/bin/bash", {"-c", script}, dir);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const fs::path results = dir / "home/zem-sample/Results/sample_20240101-20240131";
    ASSERT_TRUE(fs::is_directory(results)) << o.out << o.err;
    EXPECT_EQ(files_in(results, "_stats.csv").size(), 1u) << o.out;
    EXPECT_EQ(files_in(results, "_scatter_exp1.png").size(), 1u) << o.out;
    EXPECT_EQ(files_in(results, "_scatter_exp2.png").size(), 1u) << o.out;
    EXPECT_EQ(files_in(results, "_taylor_exp1_vs_exp2.png").size(), 1u) << o.out;
    EXPECT_NE(o.out.find("Statistics tables: 1"), std::string::npos) << o.out;
    // Nothing prints in the logger's bare form.
    for (const char* bare : {"WARNING:root:", "ERROR:root:"}) {
        EXPECT_EQ(o.out.find(bare), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find(bare), std::string::npos) << o.err;
    }
}

// The README's workflow example starts from `make demo` on a fresh clone:
// that target builds the programs the example runs from the environment
// (the launcher `zem`, and `zem-py` with its driver, which the sample
// workflow starts), so that `zem` is found after it.
TEST(Programs, MakeDemoBuildsWhatTheReadmeWorkflowExampleRuns) {
    const std::string readme = zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "README.md");
    const std::string section = readme.substr(readme.find("## Running a workflow"));
    ASSERT_NE(section.find("\nmake demo "), std::string::npos);
    const std::string makefile = zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "Makefile");
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(makefile, found, std::regex("\nDEMO_PROGRAMS :=([^\n]*)"));
        return found;
    }();
    ASSERT_FALSE(m.empty());
    std::istringstream names(m[1].str());
    std::vector<std::string> built;
    for (std::string name; names >> name;) built.push_back(name);
    for (const char* program : {"zem", "zem-py", "zem-py-run"}) {
        EXPECT_NE(std::find(built.begin(), built.end(), program), built.end()) << program;
    }
}

// The README's station-file builder example, as written, on the sample
// archive of `make demo`: a station file of the archive's stations, under
// demo/ beside it.
TEST(Programs, ReadmeStationFileExampleRunsAsWritten) {
    std::vector<std::string> builder;
    for (const auto& c : readme_commands("Other programs, after `make`.")) {
        if (c.find("zem-gather-stations") != std::string::npos) builder.push_back(c);
    }
    ASSERT_EQ(builder.size(), 1u);
    const fs::path dir = source_folder_with_demo("apps_readme_stations");
    const Outcome o = run_command("/bin/bash", {"-c", "set -e\n" + builder.front()}, dir);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(count_of(zem_test::read_file(dir / "demo/gathered_stations.csv"), ",Sample station "), 6u) << o.err;
}

// Where standard output and standard error go to one file (a batch job's
// output), zem-py's lines keep their order: standard output is written
// line by line, so the observations' progress line comes before the log's
// lines after their loading (not at the end, where a full buffer left it);
// each experiment's model reading shows its progress there too, before the
// closing list.
TEST(Programs, ZemPyKeepsItsLinesInOrderInOneFile) {
    const fs::path dir = zem_test::scratch_dir("apps_zem_py_one_file");
    fs::create_directories(dir / "home");
    ASSERT_EQ(run_program("zem-sample-archive", {"--stations", "4", "--days", "35", "archive"}, dir).status, 0);
    const Outcome o = run_command(fs::path(ZEM_APPS_DIR) / "zem-py", {"archive/run.json"}, dir, RLIM_INFINITY, true);
    const std::string& text = o.out;
    const auto bar = text.find("Loading observation datasets: 100%");
    ASSERT_NE(bar, std::string::npos) << text;
    EXPECT_LT(bar, text.find("observation dataset(s) of ebas")) << text;
    for (const std::string exp : {"exp1", "exp2"}) {
        EXPECT_EQ(count_of(text, "Reading model files of " + exp + ": 100%"), 1u) << text;
        EXPECT_LT(text.find("Reading model files of " + exp + ": 100%"), text.find("\nOutputs under")) << text;
    }
}

// Under a file-size limit (`ulimit -f`) a write past it fails like a write
// to a full disk: zem-py is not killed by SIGXFSZ (status 153); the steps
// whose files cannot be written fail naming the cause, no temporary file
// stays and the run exits 1.
TEST(Programs, AFileSizeLimitFailsTheStepsInsteadOfKillingTheRun) {
    const fs::path dir = zem_test::scratch_dir("apps_file_size_limit");
    fs::create_directories(dir / "home");
    ASSERT_EQ(run_program("zem-sample-archive", {"--stations", "4", "--days", "35", "archive"}, dir).status, 0);
    const Outcome o = run_program("zem-py", {"archive/run.json"}, dir, 64 * 1024);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find("File too large"), std::string::npos) << o.out << o.err;
    EXPECT_TRUE(zem_test::temp_files_in(dir / "archive" / "output").empty());
    EXPECT_LE(count_of(o.err, "--- Logging error ---"), 1u) << o.err;
}

// Started with standard streams closed (`>&- 2>&-`, `<&- >&-`, all three),
// as some schedulers and scripts start a program, zem-py runs as with them
// open: no file or pipe it opens takes their numbers, so that the log's
// console lines go nowhere instead of into the signal watcher's pipe (which
// took the first byte, '[', for a signal and ended the run at once). The
// run ends with status 0, writes its outputs, and its log file ends with
// the run's own closing line.
TEST(Programs, ZemPyRunsWithItsStandardStreamsClosed) {
    const fs::path dir = zem_test::scratch_dir("apps_closed_streams");
    fs::create_directories(dir / "home");
    ASSERT_EQ(run_program("zem-sample-archive", {"--stations", "2", "--days", "10", "archive"}, dir).status, 0);
    const std::vector<std::vector<int>> cases = {{1, 2}, {0, 1}, {0, 1, 2}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        fs::remove_all(dir / "archive/output");
        const Outcome o = run_command(fs::path(ZEM_APPS_DIR) / "zem-py", {"archive/run.json"}, dir, RLIM_INFINITY,
                                      false, closed);
        const std::string log = zem_test::read_file(dir / "archive/output/sample.log");
        EXPECT_EQ(o.status, 0) << log;
        EXPECT_EQ(log.find("Run interrupted"), std::string::npos) << log;
        EXPECT_NE(log.find("INFO: Evaluation finished: "), std::string::npos) << log;
        EXPECT_EQ(files_in(dir / "archive/output", "_stats.csv").size(), 1u) << log;
    }
}

// A console that goes away (`zem-py run.json 2>&1 | head -1`, a pager quit
// early, a `tee` that died) is not the run's output: the run is not killed
// by SIGPIPE (status 141, its temporary files and lock left, its log cut
// after an ordinary line) but goes on, writes every output, keeps every
// line in its log file, removes its lock file and exits 0. The console's
// reader goes before anything is written, after the first line, or reads
// standard error alone.
TEST(Programs, AConsoleThatGoesAwayDoesNotEndTheRun) {
    const fs::path dir = zem_test::scratch_dir("apps_console_gone");
    fs::create_directories(dir / "home");
    ASSERT_EQ(run_program("zem-sample-archive", {"--stations", "2", "--days", "10", "archive"}, dir).status, 0);
    const fs::path output = dir / "archive/output";
    const std::string base = fs::absolute(output / "sample").string();
    struct Case {
        std::string name;
        bool both_streams;       // standard output in the pipe too (`2>&1`)
        std::size_t lines_read;  // before the reader goes
    };
    const std::vector<Case> cases = {
        {"2>&1, reader gone at the start", true, 0},
        {"2>&1 | head -1", true, 1},
        {"standard error alone | head -1", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(output);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const fs::path out_file = dir / "stdout.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            enter_program_folder(dir);
            ::signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
            const int out = c.both_streams ? fds[1] : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string program = (fs::path(ZEM_APPS_DIR) / "zem-py").string();
            ::execl(program.c_str(), program.c_str(), "archive/run.json", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ::close(fds[1]);
        for (std::size_t n = 0; n < c.lines_read;) {
            char ch = 0;
            const ssize_t got = ::read(fds[0], &ch, 1);
            if (got <= 0) break;
            if (ch == '\n') ++n;
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const std::string log = zem_test::read_file(output / "sample.log");
        EXPECT_EQ(code, 0) << log;
        // The log keeps every line, to the run's own last one.
        ASSERT_FALSE(log.empty());
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_NE(last.find("] INFO: Evaluation finished: " + base + "\n"), std::string::npos) << last;
        EXPECT_EQ(count_of(log, "INFO: Logging initialized: "), 1u);
        EXPECT_EQ(log.find("Run interrupted"), std::string::npos) << log;
        // Every output written, nothing left behind.
        EXPECT_EQ(files_in(output, "_stats.csv").size(), 1u) << log;
        EXPECT_EQ(files_in(output, "_minmax.png").size(), 3u) << log;
        EXPECT_TRUE(zem_test::temp_files_in(output).empty());
        EXPECT_FALSE(fs::exists(output / "sample.lock"));
    }
}

// A run killed (SIGKILL) the moment one of its temporary files appears in
// the output folder (the first, the fifth, the twentieth) leaves nothing
// that the next run into the base keeps: that run removes every temporary
// file the killed one left, writes its outputs and exits 0, and no temporary
// file or lock file stays.
TEST(Programs, ARunKilledAsATemporaryFileAppearsLeavesNothingTheNextRunKeeps) {
    const fs::path dir = zem_test::scratch_dir("apps_killed_at_a_temporary_file");
    fs::create_directories(dir / "home");
    ASSERT_EQ(run_program("zem-sample-archive", {"--stations", "2", "--days", "10", "archive"}, dir).status, 0);
    const fs::path output = dir / "archive/output";
    for (const int appearance : {1, 5, 20}) {
        SCOPED_TRACE(appearance);
        fs::remove_all(output);
        fs::create_directories(output);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, output.c_str(), IN_CREATE), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            enter_program_folder(dir);
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0) _exit(126);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
            const std::string program = (fs::path(ZEM_APPS_DIR) / "zem-py").string();
            ::execl(program.c_str(), program.c_str(), "archive/run.json", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        if (!signal_at_temporary_file(watch, pid, appearance, SIGKILL)) {
            FAIL() << "the run ended before its temporary file " << appearance << " appeared";
        }
        ::close(watch);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const Outcome next = run_program("zem-py", {"archive/run.json"}, dir);
        const std::string log = zem_test::read_file(output / "sample.log");
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(zem_test::temp_files_in(output), std::vector<std::string>{}) << log;
        EXPECT_EQ(files_in(output, "_stats.csv").size(), 1u) << log;
        EXPECT_FALSE(fs::exists(output / "sample.lock"));
    }
}

// A program that writes files and is interrupted (SIGINT) the moment its
// first temporary file appears leaves no temporary file behind: the request
// files of zem-var-registry are whole or not there. It ends with 130 and
// says it was interrupted, or, when the signal came after its last write,
// with its own status.
TEST(Programs, AWriterInterruptedAsItsTemporaryFileAppearsLeavesNone) {
    const fs::path dir = zem_test::scratch_dir("apps_interrupted_writer");
    fs::create_directories(dir / "home");
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", dir / "home/zem", fs::copy_options::recursive);
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        const fs::path output = dir / "requests";
        fs::remove_all(output);
        fs::create_directories(output);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, output.c_str(), IN_CREATE), 0);
        const fs::path err_file = dir / "err.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            enter_program_folder(dir);
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || err < 0) _exit(126);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            const std::string program = (fs::path(ZEM_APPS_DIR) / "zem-var-registry").string();
            ::execl(program.c_str(), program.c_str(), "--config", "home/zem/config/zem.conf", "--generate-mars",
                    "--output-dir", "requests", "--vars=@EAC5_SFC", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        if (!signal_at_temporary_file(watch, pid, 1, SIGINT)) FAIL() << "the program ended before writing";
        ::close(watch);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        EXPECT_EQ(zem_test::temp_files_in(output), std::vector<std::string>{});
        const std::string err = zem_test::read_file(err_file);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) != 0) {
            EXPECT_EQ(WEXITSTATUS(status), 130);
            EXPECT_NE(err.find("Run interrupted by SIGINT"), std::string::npos) << err;
        }
    }
}

// A run whose caller set SIGHUP and SIGINT to be ignored (`nohup zem-py
// run.json &`; a script's background `zem-py run.json &`, which the shell
// starts with SIGINT ignored) and that is sent both the moment its first
// temporary file appears goes on: it writes every output, removes its lock
// and exits 0, and its log says no interrupt. Started as usual, the same
// SIGHUP ends the run as an interrupted one (129), its temporary files
// removed; SIGTERM, which the caller left alone, still does too.
TEST(Programs, ASignalTheCallerIgnoresDoesNotEndTheRun) {
    const fs::path dir = zem_test::scratch_dir("apps_ignored_signals");
    fs::create_directories(dir / "home");
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", dir / "home/zem", fs::copy_options::recursive);
    ASSERT_EQ(run_program("zem-sample-archive", {"--stations", "2", "--days", "10", "archive"}, dir).status, 0);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        fs::path output;             // the folder its files go to
        std::vector<int> ignored;    // by the caller
        std::vector<int> sent;       // at the first temporary file
        int status;
        std::string said;            // on standard error; "" no interrupt
    };
    const std::vector<std::string> registry = {"--config", "home/zem/config/zem.conf", "--generate-mars",
                                               "--output-dir", "requests", "--vars=@EAC5_SFC"};
    // The request files of a run left alone.
    ASSERT_EQ(run_program("zem-var-registry", registry, dir).status, 0);
    const std::size_t requests = files_in(dir / "requests", ".req").size();
    ASSERT_GT(requests, 0u);
    const std::vector<Case> cases = {
        {"zem-py", {"archive/run.json"}, "archive/output", {SIGHUP, SIGINT}, {SIGHUP, SIGINT}, 0, ""},
        {"zem-var-registry", registry, "requests", {SIGHUP, SIGINT}, {SIGHUP, SIGINT}, 0, ""},
        {"zem-py", {"archive/run.json"}, "archive/output", {}, {SIGHUP}, 129, "Run interrupted by SIGHUP"},
        {"zem-py", {"archive/run.json"}, "archive/output", {SIGHUP, SIGINT}, {SIGTERM}, 143,
         "Run interrupted by SIGTERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.ignored) + " sent " + ::testing::PrintToString(c.sent));
        const fs::path output = dir / c.output;
        fs::remove_all(output);
        fs::create_directories(output);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, output.c_str(), IN_CREATE), 0);
        const fs::path err_file = dir / "err.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            enter_program_folder(dir);
            for (const int signo : {SIGHUP, SIGINT, SIGTERM}) ::signal(signo, SIG_DFL);
            for (const int signo : c.ignored) ::signal(signo, SIG_IGN);
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || err < 0) _exit(126);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            const std::string program = (fs::path(ZEM_APPS_DIR) / c.program).string();
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        if (!signal_at_temporary_file(watch, pid, 1, c.sent.front())) FAIL() << "the program ended before writing";
        for (std::size_t i = 1; i < c.sent.size(); ++i) ::kill(pid, c.sent[i]);
        ::close(watch);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        const std::string err = zem_test::read_file(err_file);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << err;
        EXPECT_EQ(zem_test::temp_files_in(output), std::vector<std::string>{});
        if (c.said.empty()) {
            EXPECT_EQ(err.find("Run interrupted"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
        if (c.program == "zem-py") {
            EXPECT_FALSE(fs::exists(output / "sample.lock"));
            if (c.status == 0) {
                EXPECT_EQ(files_in(output, "_stats.csv").size(), 1u) << err;
                EXPECT_EQ(files_in(output, "_minmax.png").size(), 3u) << err;
            }
        } else {
            EXPECT_EQ(files_in(output, ".req").size(), requests) << err;
        }
    }
}

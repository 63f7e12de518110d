// The launcher (zem) interrupted by SIGTERM, SIGINT or SIGHUP at moments
// drawn at random, while it writes many request files and while the
// workflow it started runs (a workflow of the test's own that records what
// it is handed): it leaves no temporary file, says what was interrupted,
// hands the signal to the workflow and every process under it, ends once
// they have ended and exits 128 + the signal; a signal its caller ignored
// stays ignored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../test_helpers.hpp"

namespace fs = std::filesystem;

namespace {

using zem_test::write_text;

using zem_test::built_program;

// Starts the launcher on the workflow "wf" of `home` with the experiments
// given, HOME `user`, its output (standard output and error) into `output`,
// each signal of `ignored` ignored as its caller may leave it.
pid_t start_launcher(const fs::path& user, const fs::path& home, const std::vector<std::string>& experiments,
                     const fs::path& output, const std::vector<int>& ignored = {}) {
    std::vector<std::string> argv = {built_program("zem").string()};
    argv.insert(argv.end(), experiments.begin(), experiments.end());
    argv.insert(argv.end(), {"2024-01-01", "2024-01-31", "wf"});
    const pid_t pid = fork();
    if (pid == 0) {
        // Each signal as a terminal's caller leaves it (a test program run
        // in the background has SIGINT ignored), but those of `ignored`.
        for (const int signo : {SIGINT, SIGTERM, SIGHUP}) std::signal(signo, SIG_DFL);
        for (const int signo : ignored) std::signal(signo, SIG_IGN);
        setenv("HOME", user.c_str(), 1);
        setenv("ZEM_HOME", home.c_str(), 1);
        setenv("VIRTUAL_ENV", (user / "venv").c_str(), 1);  // no bash of its own: /bin/bash
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> cargv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    return pid;
}

// The exit status, as a shell gives it, of the process `pid` once it has
// ended; -1 while it runs.
int ended(pid_t pid, bool block) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (got != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until `ready` holds or the launcher `pid` has ended; its status
// then (-1: still running). With `again`, that signal is sent again now and
// then, as a user presses Ctrl-C again (bash loses a SIGINT that comes
// between its fork of a command and the command's start, and goes on). A
// run that hangs fails instead of holding the suite.
template <class Ready>
int wait_until(pid_t pid, Ready ready, int again = 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (long round = 1; !ready(); ++round) {
        if (again != 0 && round % 2500 == 0) ::kill(pid, again);
        const int status = ended(pid, false);
        if (status >= 0) return status;
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ended(pid, true);
            ADD_FAILURE() << "the launcher neither got there nor ended";
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

// The request files under `folder` and whatever else lies there: the
// names that are not request files.
struct Contents {
    std::size_t requests = 0;
    std::vector<std::string> others;
    std::vector<std::string> cut;  // request files without their last line
};

Contents contents_of(const fs::path& folder, bool read) {
    Contents c;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        if (it->is_directory(type_error)) continue;
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".req" && name[0] != '.') {
            ++c.requests;
            if (read) {
                const std::string text = zem_test::read_file(it->path());
                if (text.size() < 2 || text.substr(text.size() - 2) != "\"\n") c.cut.push_back(it->path().string());
            }
        } else {
            c.others.push_back(it->path().string());
        }
    }
    return c;
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

const char* name_of(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// A tool home whose workflow "wf" asks for `variables` registered
// variables; its workflow records its process number and that of the
// command it runs, and runs until the file "go" is there.
fs::path tool_home(const fs::path& user, int variables) {
    const fs::path home = user / "zem";
    fs::create_directories(user / "venv");
    fs::create_directories(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    std::string registry = "[VARIABLE_REGISTRY]\n", members;
    for (int i = 0; i < variables; ++i) {
        const std::string id = "sfc_V" + std::to_string(100 + i);
        registry += id + ",go3,Variable " + std::to_string(i) + "\n";
        members += (i ? ";" : "") + id;
    }
    write_text(home / "config/zem.conf", registry + "[VARIABLE_GROUPS]\nALL = " + members + "\n");
    write_text(home / "config/workflows/wf/zem_wf.conf",
          "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")\nMARS_RETRIEVALS=(\"@ALL\")\nreturn 0\n");
    write_text(home / "bin/zem-workflow",
          "#!/bin/bash\n"
          "cd \"$(dirname \"$0\")/..\"\n"
          "trap 'echo TERM >> got; exit 3' TERM\n"
          "echo $$ > workflow.pid\n"
          "bash -c 'echo $$ > command.pid; until [ -e go ]; do sleep 0.01; done'\n"
          "echo done > finished\n",
          true);
    return home;
}

}  // namespace

// Interrupted after a number of request files drawn at random: every
// request file there is whole, no temporary one is left, the launcher says
// it was interrupted and exits 128 + the signal.
TEST(LauncherInterrupts, WhileWritingRequestsLeavesNoTemporaryFile) {
    const fs::path user = zem_test::scratch_dir("launcher_interrupts_requests");
    const fs::path home = tool_home(user, 20);
    std::vector<std::string> experiments;
    for (int e = 0; e < 6; ++e) experiments.push_back("e" + std::to_string(e));
    const std::size_t total = 20 * experiments.size();
    const unsigned seed = std::random_device{}();
    std::mt19937 draw(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGINT, SIGHUP}) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(1, total)(draw);
        SCOPED_TRACE(std::string(name_of(signo)) + " after " + std::to_string(at) + " request files");
        fs::remove_all(home / "Results");
        for (const char* f : {"workflow.pid", "command.pid", "got", "go", "finished"}) fs::remove(home / f);
        const pid_t pid = start_launcher(user, home, experiments, user / "zem.out");
        int status = wait_until(pid, [&] {
            return contents_of(home / "Results", false).requests >= at || fs::exists(home / "workflow.pid");
        });
        ASSERT_EQ(status, -1) << zem_test::read_file(user / "zem.out");
        ::kill(pid, signo);
        status = wait_until(pid, [] { return false; }, signo);
        const std::string output = zem_test::read_file(user / "zem.out");
        EXPECT_EQ(status, 128 + signo) << output;
        EXPECT_NE(output.find(std::string("Run interrupted by ") + name_of(signo)), std::string::npos) << output;
        const Contents left = contents_of(home / "Results", true);
        EXPECT_EQ(left.others, std::vector<std::string>{}) << output;
        EXPECT_EQ(left.cut, std::vector<std::string>{}) << output;
        EXPECT_LE(left.requests, total);
        for (const char* f : {"workflow.pid", "command.pid"}) {
            if (!fs::exists(home / f)) continue;
            const pid_t left = pid_in(home / f);
            EXPECT_FALSE(running(left)) << f << "\n" << output;
            if (running(left)) ::kill(left, SIGKILL);
        }
        EXPECT_FALSE(fs::exists(home / "finished")) << output;
    }
}

// Interrupted while the workflow runs, a moment drawn at random: the
// workflow and the command it runs are handed the signal and have ended
// when the launcher ends, which says so and exits 128 + the signal.
TEST(LauncherInterrupts, WhileItsWorkflowRunsHandsItTheSignal) {
    const fs::path user = zem_test::scratch_dir("launcher_interrupts_workflow");
    const fs::path home = tool_home(user, 2);
    const unsigned seed = std::random_device{}();
    std::mt19937 draw(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(name_of(signo));
        fs::remove_all(home / "Results");
        for (const char* f : {"workflow.pid", "command.pid", "got", "go", "finished"}) fs::remove(home / f);
        const pid_t pid = start_launcher(user, home, {"e1"}, user / "zem.out");
        int status = wait_until(pid, [&] { return fs::exists(home / "command.pid") && fs::file_size(home / "command.pid") > 0; });
        ASSERT_EQ(status, -1) << zem_test::read_file(user / "zem.out");
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(draw)));
        const pid_t workflow = pid_in(home / "workflow.pid"), command = pid_in(home / "command.pid");
        ::kill(pid, signo);
        status = wait_until(pid, [] { return false; }, signo);
        const std::string output = zem_test::read_file(user / "zem.out");
        // Whatever the launcher did, nothing of the workflow may run on.
        const bool workflow_left = running(workflow), command_left = running(command);
        if (workflow_left || command_left) {
            write_text(home / "go", "");
            ::kill(command, SIGKILL);
            ::kill(workflow, SIGKILL);
        }
        EXPECT_FALSE(workflow_left) << output;
        EXPECT_FALSE(command_left) << output;
        EXPECT_EQ(status, 128 + signo) << output;
        EXPECT_FALSE(fs::exists(home / "finished")) << output;
        EXPECT_NE(output.find(std::string(" was handed ") + name_of(signo) +
                              (signo == SIGTERM ? " and ended with status 3" : " and was ended by " + std::string(name_of(signo)))),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(std::string("Run interrupted by ") + name_of(signo)), std::string::npos) << output;
        EXPECT_EQ(fs::exists(home / "got"), signo == SIGTERM) << output;
    }
}

// A signal the launcher's caller ignored (nohup) stays ignored by the
// launcher and by its workflow, which runs to its end.
TEST(LauncherInterrupts, ASignalIgnoredAtStartStaysIgnored) {
    const fs::path user = zem_test::scratch_dir("launcher_interrupts_ignored");
    const fs::path home = tool_home(user, 2);
    const pid_t pid = start_launcher(user, home, {"e1"}, user / "zem.out", {SIGHUP});
    int status = wait_until(pid, [&] { return fs::exists(home / "command.pid") && fs::file_size(home / "command.pid") > 0; });
    ASSERT_EQ(status, -1) << zem_test::read_file(user / "zem.out");
    ::kill(pid, SIGHUP);
    ::kill(pid_in(home / "workflow.pid"), SIGHUP);
    write_text(home / "go", "");
    status = wait_until(pid, [] { return false; });
    const std::string output = zem_test::read_file(user / "zem.out");
    EXPECT_EQ(status, 0) << output;
    EXPECT_TRUE(fs::exists(home / "finished")) << output;
    EXPECT_EQ(output.find("interrupted"), std::string::npos) << output;
}

// A command of the workflow that outlives the signal (one run in the
// background, which bash starts with SIGINT ignored; one that ignores
// SIGTERM itself) keeps the launcher waiting once the workflow has ended:
// the launcher says at once which process it waits for, and ends, 128 +
// the signal, once that one has.
TEST(LauncherInterrupts, SaysWhichProcessItWaitsForWhenOneOutlivesTheSignal) {
    const fs::path user = zem_test::scratch_dir("launcher_interrupts_outlives");
    const fs::path home = tool_home(user, 1);
    const struct Case {
        int signo;
        const char* command;  // how the workflow runs the command
    } cases[] = {
        {SIGINT, "bash -c 'echo $$ > command.pid; until [ -e go ]; do sleep 0.01; done' &\nwait\n"},
        {SIGTERM, "bash -c \"trap '' TERM; echo \\$\\$ > command.pid; until [ -e go ]; do sleep 0.01; done\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c.signo));
        write_text(home / "bin/zem-workflow",
                   std::string("#!/bin/bash\ncd \"$(dirname \"$0\")/..\"\necho $$ > workflow.pid\n") + c.command +
                       "echo done > finished\n",
                   true);
        fs::remove_all(home / "Results");
        for (const char* f : {"workflow.pid", "command.pid", "go", "finished"}) fs::remove(home / f);
        const fs::path out = user / "zem.out";
        const pid_t pid = start_launcher(user, home, {"e1"}, out);
        int status = wait_until(pid, [&] { return fs::exists(home / "command.pid") && fs::file_size(home / "command.pid") > 0; });
        ASSERT_EQ(status, -1) << zem_test::read_file(out);
        const pid_t workflow = pid_in(home / "workflow.pid"), command = pid_in(home / "command.pid");
        ::kill(pid, c.signo);
        const std::string waiting = fmt::format("Interrupted by {}: waiting for what was handed it and runs on to end: ", name_of(c.signo));
        status = wait_until(pid, [&] { return zem_test::read_file(out).find(waiting) != std::string::npos; });
        std::string output = zem_test::read_file(out);
        EXPECT_EQ(status, -1) << output;  // still waiting for the command
        EXPECT_TRUE(running(command)) << output;
        const auto at = output.find(waiting);
        if (at == std::string::npos) {
            write_text(home / "go", "");  // nothing of the workflow left running
            ::kill(command, SIGKILL);
        }
        ASSERT_NE(at, std::string::npos) << output;
        const std::string listed = output.substr(at + waiting.size(), output.find('\n', at) - at - waiting.size());
        EXPECT_NE((", " + listed + ",").find(", process " + std::to_string(command) + " (bash),"), std::string::npos) << output;
        write_text(home / "go", "");
        if (status == -1) status = wait_until(pid, [] { return false; });
        output = zem_test::read_file(out);
        EXPECT_EQ(status, 128 + c.signo) << output;
        EXPECT_FALSE(running(command)) << output;
        EXPECT_FALSE(fs::exists(home / "finished")) << output;
        EXPECT_NE(output.find(fmt::format("(process {}) was handed {} and was ended by {}", workflow, name_of(c.signo),
                                          name_of(c.signo))),
                  std::string::npos)
            << output;
        EXPECT_LT(at, output.find(fmt::format("Run interrupted by {}", name_of(c.signo)))) << output;
    }
}

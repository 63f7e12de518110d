// Every program the README lists, in a real run of its own (writing request
// files, reading observation and model files, drawing charts, writing
// tables; the launcher with the sample workflow running the evaluation),
// interrupted by SIGINT, SIGTERM and SIGHUP: once at once (before or after
// the program has set up its handling), and once at a moment drawn at
// random (once it has written a number of files drawn among those of a run
// left alone, or, for a program that writes none, after a time drawn in the
// span of such a run from when its handling is set up). Whatever
// the moment, the verdict is one of two: the run had ended by itself (its
// own status, no word of an interrupt, the files of a run left alone), or
// it was interrupted (128 + the signal, a line saying so, or ended by the
// signal itself before it had written anything); and in both, no temporary
// file or folder is left (an atomic file's ".tmp", a lock, anything under
// the run's TMPDIR) and no process it started runs on. A signal its caller
// ignored stays ignored: the run ends by itself. The seed of the draws is
// printed with every failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.hpp"

namespace fs = std::filesystem;

namespace {

// A program's run: what it is started with, in the sweep's folder.
struct Program {
    std::string name;                 // of the test
    std::string program;              // of the build's src/apps
    std::vector<std::string> args;
    std::string outputs;              // the folder its files go to (removed before each run), "" none
    int status = 0;                   // of a run left alone
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.program; }

const char* name_of(int signo) { return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// What one run left.
struct Outcome {
    int status = -1;         // as a shell gives it
    bool by_signal = false;  // ended by the signal's own action
    std::string said;        // standard output and error
    std::vector<std::string> files;      // under the outputs, relative, sorted
    std::vector<std::string> temporary;  // a ".tmp", a lock or a hidden file anywhere in the folder, or under TMPDIR
    std::vector<std::string> processes;  // left running beneath the test (its subreaper)
};

class InterruptSweep : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override {
        // What a program leaves behind comes to this process.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const Program& p = GetParam();
        dir = zem_test::scratch_dir("interrupt_sweep_" + p.name);
        fs::create_directories(dir / "home" / "venv");
        fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", dir / "home/zem", fs::copy_options::recursive);
        // One station over two days: a run of the evaluation of a few seconds.
        const Outcome archive = run({"archive", "zem-sample-archive", {"--stations", "1", "--days", "2", "archive"}, "", 0}, 0, {}, {}, false);
        ASSERT_EQ(archive.status, 0) << archive.said;
    }

    // Runs `p`, sends `signo` (0: none) `after` the program has set up its
    // handling (negative: at once, as soon as it is started), each signal of
    // `ignored` ignored by its caller. A second one is sent now and then, as
    // a user presses Ctrl-C again (bash goes on after a command that ended
    // well just after the first).
    // With `at_file` (> 0), the signal is sent instead once that many files
    // (its temporary ones included) have appeared in its outputs: a moment
    // the program has surely set up its handling by.
    Outcome run(const Program& p, int signo, std::chrono::microseconds after, const std::vector<int>& ignored = {},
                bool check = true, std::size_t at_file = 0) {
        if (!p.outputs.empty()) fs::remove_all(dir / p.outputs);
        fs::remove_all(dir / "tmp");
        fs::create_directories(dir / "tmp");
        const fs::path said = dir / "said.txt";
        fs::remove(said);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) _exit(126);
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
            for (const int s : ignored) std::signal(s, SIG_IGN);
            setenv("HOME", (dir / "home").c_str(), 1);
            setenv("ZEM_HOME", (dir / "home/zem").c_str(), 1);
            setenv("VIRTUAL_ENV", (dir / "home/venv").c_str(), 1);  // no bash of its own: /bin/bash
            setenv("ZEM_SAMPLE_ARCHIVE", (dir / "archive").c_str(), 1);
            setenv("TMPDIR", (dir / "tmp").c_str(), 1);
            setenv("PATH", (std::string(ZEM_APPS_DIR) + ":/usr/bin:/bin").c_str(), 1);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0) _exit(126);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            const std::string program = (fs::path(ZEM_APPS_DIR) / p.program).string();
            std::vector<char*> argv = {const_cast<char*>(program.c_str())};
            for (const auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            _exit(127);
        }
        Outcome o;
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return o;
        }
        int status = 0;
        bool ended = false;
        const auto look = [&] {
            if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
            return ended;
        };
        if (signo != 0 && at_file > 0) {
            while (!look() && files_under(dir / p.outputs) < at_file) std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else if (signo != 0 && after.count() >= 0) {
            // Until its handling is set up (a program not yet at its main,
            // or the starter zem-py before it hands over to the driver, has
            // none), then the moment drawn.
            while (!look() && !handling_set_up(pid)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto at = std::chrono::steady_clock::now() + after;
            while (!look() && std::chrono::steady_clock::now() < at) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (signo != 0 && !look()) ::kill(pid, signo);
        // A run that hangs fails instead of holding the suite.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (long round = 1; !look(); ++round) {
            if (signo != 0 && round % 5000 == 0) ::kill(pid, signo);
            if (std::chrono::steady_clock::now() > give_up) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                ADD_FAILURE() << p.program << " did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        o.by_signal = WIFSIGNALED(status);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.said = zem_test::read_file(said);
        if (!check) return o;
        o.processes = left_running();
        if (!p.outputs.empty() && fs::exists(dir / p.outputs)) {
            for (const auto& e : fs::recursive_directory_iterator(dir / p.outputs)) {
                if (e.is_regular_file()) o.files.push_back(fs::relative(e.path(), dir / p.outputs).string());
            }
            std::sort(o.files.begin(), o.files.end());
        }
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            const bool under_tmp = e.path().parent_path() == dir / "tmp";
            if (under_tmp || name.find(".tmp") != std::string::npos || name.ends_with(".lock") ||
                (name.starts_with('.') && e.path() != said)) {
                o.temporary.push_back(fs::relative(e.path(), dir).string());
            }
        }
        return o;
    }

    static std::size_t files_under(const fs::path& folder) {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_error;
            if (it->is_regular_file(type_error)) ++n;
        }
        return n;
    }

    // Whether the process has set up its handling of the ending signals:
    // each of the three caught by a handler of its own or ignored (by its
    // caller), from /proc/<pid>/status. A program sets them up one after
    // the other: one caught says nothing of the next.
    static bool handling_set_up(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        unsigned long long caught = 0, ignored = 0;
        while (std::getline(in, line)) {
            if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
            if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
        }
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
            if (!((caught | ignored) & (1ULL << (s - 1)))) return false;
        }
        return true;
    }

    // The processes left running beneath this one (orphans come to it),
    // killed once listed; those that have ended are reaped.
    static std::vector<std::string> left_running() {
        std::vector<std::string> left;
        const pid_t self = ::getpid();
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = zem_test::read_file(e.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = '?';
            long parent = 0;
            if (!(rest >> state >> parent) || parent != self || state == 'Z' || state == 'X') continue;
            std::string command = zem_test::read_file(e.path() / "cmdline");
            std::replace(command.begin(), command.end(), '\0', ' ');
            left.push_back(name + " " + command);
            ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return left;
    }

    fs::path dir;
};

// Whether `said` ends with the line `line`, whole, as the programs log it:
// bare or after the record's stamps ("ERROR: ", "[ERROR] ", "[<date>
// <time>] ERROR: ", ...).
bool ends_with_line(const std::string& said, const std::string& line) {
    if (!said.ends_with(line + "\n")) return false;
    // Where the line's text begins, and where its line does (npos + 1: 0).
    const std::size_t text = said.size() - line.size() - 1;
    const std::size_t start = text == 0 ? 0 : said.rfind('\n', text - 1) + 1;
    const std::string prefix = said.substr(start, text - start);
    static const std::regex logged(R"((\[[^\]\n]*\] )*(ERROR: )?)");
    return std::regex_match(prefix, logged);
}

TEST_P(InterruptSweep, EndsWholeOrInterruptedAndLeavesNothingBehind) {
    const Program& p = GetParam();
    // A run left alone: its status, its files, its span.
    const auto started = std::chrono::steady_clock::now();
    const Outcome alone = run(p, 0, std::chrono::microseconds(-1));
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(alone.status, p.status) << alone.said;
    // The files it writes, temporary ones included, one per write of a
    // file at least: those it keeps.
    const std::size_t files_under_alone = alone.files.size();
    EXPECT_EQ(alone.said.find("nterrupted"), std::string::npos) << alone.said;
    EXPECT_EQ(alone.temporary, std::vector<std::string>{}) << alone.said;
    EXPECT_EQ(alone.processes, std::vector<std::string>{}) << alone.said;

    const unsigned seed = std::random_device{}();
    std::mt19937 draw(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", a run left alone took " + std::to_string(span.count()) + " us");
    // A moment drawn at random: once the program has written a number of
    // files drawn among those of a run left alone (its temporary ones
    // counted too: each write makes one), else after a time drawn in the
    // span of a run left alone, from when its handling is set up.
    const std::size_t written = files_under_alone;
    struct Sent {
        int signo;
        std::chrono::microseconds after;  // negative: at once
        std::size_t at_file;              // > 0: once that many files have appeared
        bool ignored;
    };
    const auto moment = [&](int signo, bool ignored) {
        if (written > 0) {
            return Sent{signo, std::chrono::microseconds(0),
                        std::uniform_int_distribution<std::size_t>(1, written)(draw), ignored};
        }
        return Sent{signo, std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(draw)), 0, ignored};
    };
    std::vector<Sent> sent;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        sent.push_back({signo, std::chrono::microseconds(-1), 0, false});
        sent.push_back(moment(signo, false));
    }
    // One signal the caller ignored, at a moment drawn too.
    sent.push_back(moment(std::array{SIGINT, SIGTERM, SIGHUP}[std::uniform_int_distribution<int>(0, 2)(draw)], true));
    for (const Sent& s : sent) {
        SCOPED_TRACE(std::string(name_of(s.signo)) + (s.ignored ? " (ignored by the caller)" : "") +
                     (s.at_file > 0     ? " at file " + std::to_string(s.at_file) + " of " + std::to_string(written)
                      : s.after.count() < 0 ? " at once"
                                            : " after " + std::to_string(s.after.count()) + " us"));
        const Outcome o = run(p, s.signo, s.after, s.ignored ? std::vector<int>{s.signo} : std::vector<int>{}, true,
                              s.at_file);
        EXPECT_EQ(o.temporary, std::vector<std::string>{}) << o.said;
        EXPECT_EQ(o.processes, std::vector<std::string>{}) << o.said;
        const bool interrupted = o.status == 128 + s.signo;
        if (s.ignored || !interrupted) {
            // Ended by itself: as a run left alone.
            EXPECT_EQ(o.status, p.status) << o.said;
            EXPECT_EQ(o.said.find("nterrupted"), std::string::npos) << o.said;
            EXPECT_EQ(o.files, alone.files) << o.said;
        } else if (o.by_signal) {
            // Ended by the signal's own action, before its handling was set
            // up: nothing written yet.
            EXPECT_TRUE(s.at_file == 0 && s.after.count() < 0);
            EXPECT_EQ(o.said, "");
            EXPECT_EQ(o.files, std::vector<std::string>{}) << o.said;
        } else {
            // What was interrupted, said in a whole line, the last: nothing
            // the program's threads write meanwhile follows it or lands
            // inside it. zem-vars says it its own way.
            const std::string line = std::string("Run interrupted by ") + name_of(s.signo) + ": its outputs are incomplete";
            EXPECT_TRUE(ends_with_line(o.said, line) ||
                        (p.program == "zem-vars" && s.signo == SIGINT && o.said.ends_with("\nInterrupted by user\n")))
                << o.said;
            // Every file there is one of a run left alone.
            for (const auto& f : o.files) {
                EXPECT_NE(std::find(alone.files.begin(), alone.files.end(), f), alone.files.end()) << f << "\n" << o.said;
            }
        }
    }
}

// The programs of the README's "Other programs" and "Running a workflow",
// each on the sample tool home and the sweep's archive.
const Program kPrograms[] = {
    {"param_tables", "zem-param-tables", {}, "", 0},
    {"ghost_specs", "zem-ghost-specs", {"home/zem"}, "", 1},  // the sample home holds no GHOST software
    {"var_crosswalk", "zem-var-crosswalk", {}, "", 0},
    {"var_registry", "zem-var-registry",
     {"--config", "home/zem/config/zem.conf", "--generate-mars", "--output-dir", "requests", "--vars=@EAC5_SFC"},
     "requests", 0},
    {"vars_search", "zem-vars", {"search", "ozone"}, "", 0},
    {"vars_validate", "zem-vars", {"validate", "home/zem/config/workflows/sample/zem_sample.conf"}, "", 0},
    {"gather_stations", "zem-gather-stations",
     {"--obs-path", "archive/obs", "--obs-type", "ebas", "--output", "gathered/stations.csv"}, "gathered", 0},
    {"sample_archive", "zem-sample-archive", {"--stations", "2", "--days", "10", "written"}, "written", 0},
    {"evaluation", "zem-py", {"archive/run.json"}, "archive/output", 0},
    // The launcher: the request files of two experiments, then the sample
    // workflow, which runs the evaluation.
    {"launcher", "zem", {"exp1", "exp2", "2024-01-01", "2024-01-02", "sample"}, "home/zem/Results", 0},
};

INSTANTIATE_TEST_SUITE_P(Programs, InterruptSweep, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.name; });

}  // namespace

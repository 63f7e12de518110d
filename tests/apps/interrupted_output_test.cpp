// zem-vars interrupted while its standard output is a pipe, read or never
// read: whatever the output, it ends with 128 + the signal, hands the
// signal to the shell it started and every process under it, and says
// what was interrupted where its output still takes it (SIGINT its own
// way: an empty line and "Interrupted by user" on standard output).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"

namespace fs = std::filesystem;

namespace {

// How its standard output (and error) is left.
enum class Output {
    read,               // a pipe read to its end, standard error into it too (2>&1)
    full,               // a pipe nobody reads, full before it starts: its first write waits for good
    filled,             // a pipe nobody reads, filled while bash runs: no write waits, its last words find no room
    filled_one_file,    // as filled, standard error into it too (2>&1): nothing it says gets out
};

// Whether the main thread of `pid` waits in a write to its standard output
// (write(2) is system call 1 on x86-64, and its first argument the file).
bool writes_to_standard_output(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    return static_cast<bool>(in >> number >> fd) && number == "1" && fd == "0x1";
}

// Whether every one of SIGINT, SIGTERM and SIGHUP is caught (the watcher's
// handling is set up), from /proc/<pid>/status.
bool handling_set_up(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long caught = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
    }
    return (caught & (1ULL << (SIGINT - 1))) && (caught & (1ULL << (SIGTERM - 1))) && (caught & (1ULL << (SIGHUP - 1)));
}

// Fills the pipe of the write end `fd` until it takes nothing more.
void fill(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, 'x');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    // A last piece smaller than a page, where a page's room is left.
    while (::write(fd, "x", 1) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

// zem-vars validate of a configuration whose shell part starts a command
// that records its process number and sleeps, interrupted by each ending
// signal while bash runs it (or, standard output full from the start, while
// its first write waits), each output state.
TEST(InterruptedOutput, ZemVarsEndsWhateverItsOutputAndSaysItWhereItCan) {
    const fs::path dir = zem_test::scratch_dir("interrupted_output");
    const fs::path conf = dir / "workflow.conf", marker = dir / "command-started";
    zem_test::write_text(conf, fmt::format("sh -c 'echo $$ > \"{0}.part\"; mv \"{0}.part\" \"{0}\"; exec sleep 60'\n"
                                           "MARS_RETRIEVALS=\"sfc_t2m\"\nreturn 0 2>/dev/null || exit 0\n"
                                           "[VARIABLE_REGISTRY]\nsfc_t2m,167,Temperature\n",
                                           marker.string()));
    const struct Case {
        const char* name;
        Output output;
    } cases[] = {
        {"a pipe read, 2>&1", Output::read},
        {"a pipe never read, full from the start", Output::full},
        {"a pipe never read, filled while bash runs", Output::filled},
        {"a pipe never read, filled while bash runs, 2>&1", Output::filled_one_file},
    };
    const std::string program = zem_test::built_program("zem-vars").string();
    for (const auto& [signo, signal_name] : zem_test::kEndingSignals) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(signal_name) + ", " + c.name);
            fs::remove(marker);
            fs::remove_all(dir / "tmp");
            fs::create_directories(dir / "tmp");
            const fs::path err_file = dir / "err.txt";
            const bool one_file = c.output == Output::read || c.output == Output::filled_one_file;
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            if (c.output == Output::full) fill(fds[1]);
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(fds[0]);
                const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int in = ::open("/dev/null", O_RDONLY);
                if (err < 0 || in < 0) _exit(126);
                ::dup2(in, STDIN_FILENO);
                ::dup2(fds[1], STDOUT_FILENO);
                ::dup2(one_file ? fds[1] : err, STDERR_FILENO);
                for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
                ::setenv("HOME", dir.c_str(), 1);
                ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
                ::execl(program.c_str(), program.c_str(), "validate", conf.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            // The test keeps its write end only to fill the pipe.
            std::string said;
            std::thread reader;
            if (c.output == Output::read) {
                ::close(fds[1]);
                fds[1] = -1;
                reader = std::thread([&said, fd = fds[0]] {
                    char buf[4096];
                    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
                        if (n > 0) said.append(buf, static_cast<std::size_t>(n));
                    }
                });
            }
            // The moment: bash runs the shell part's command, or the first
            // write waits on the full pipe.
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 3000 && !ended; ++i) {
                if (c.output == Output::full ? handling_set_up(pid) && writes_to_standard_output(pid) : fs::exists(marker)) break;
                ended = ::waitpid(pid, &status, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_FALSE(ended) << zem_test::read_file(err_file);
            pid_t command = 0;
            if (c.output != Output::full) {
                std::ifstream(marker) >> command;
                ASSERT_GT(command, 0);
            }
            if (c.output == Output::filled || c.output == Output::filled_one_file) fill(fds[1]);
            ::kill(pid, signo);
            // A program that does not end in a minute is taken to hang.
            pid_t got = 0;
            for (int i = 0; i < 6000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (got == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            if (fds[1] >= 0) ::close(fds[1]);
            if (reader.joinable()) reader.join();
            ::close(fds[0]);
            EXPECT_NE(got, 0) << "the interrupted program hung";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signo) << status;
            if (command > 0) {
                const bool runs = ::kill(command, 0) == 0;
                EXPECT_FALSE(runs) << "the shell part's command runs on";
                if (runs) ::kill(command, SIGKILL);
            }
            EXPECT_TRUE(fs::is_empty(dir / "tmp"));

            const std::string error = fmt::format("Run interrupted by {}: its outputs are incomplete\n", signal_name);
            const std::string err = zem_test::read_file(err_file);
            switch (c.output) {
                case Output::read:
                    // Its own words last, after what it says of bash.
                    EXPECT_TRUE(said.starts_with("Validating configuration: " + conf.string() + "\n")) << said;
                    EXPECT_NE(said.find(fmt::format("was handed {0} and was ended by {0}\n", signal_name)), std::string::npos) << said;
                    EXPECT_TRUE(said.ends_with(signo == SIGINT ? "\nInterrupted by user\n" : error)) << said;
                    EXPECT_EQ(said.find(signo == SIGINT ? error : "Interrupted by user"), std::string::npos) << said;
                    break;
                case Output::full:
                    // Nothing got out but the error, on standard error.
                    EXPECT_EQ(err, error);
                    break;
                case Output::filled:
                    // What it says of bash, and the error where its own words
                    // found no room.
                    // (after a line saying it waits, where bash took more
                    // than the moment it is given to end)
                    EXPECT_TRUE(err.starts_with("/bin/bash (process ") ||
                                (err.find("waiting for what was handed it") < err.find("/bin/bash (process ") &&
                                 err.find("/bin/bash (process ") != std::string::npos))
                        << err;
                    EXPECT_NE(err.find(fmt::format("was handed {0} and was ended by {0}\n", signal_name)), std::string::npos) << err;
                    EXPECT_TRUE(err.ends_with(error)) << err;
                    break;
                case Output::filled_one_file:
                    EXPECT_EQ(err, "");
                    break;
            }
        }
    }
}

}  // namespace

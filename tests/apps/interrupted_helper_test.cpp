// A program interrupted while a process it started for its own work runs
// (the NetCDF helper reading a file for it): the process, and what it
// started, are handed the signal and have ended when the program ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_helpers.hpp"

namespace fs = std::filesystem;

namespace {

bool running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

pid_t pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

}  // namespace

// A program interrupted while the NetCDF helper reads a file for it (a
// netCDF-4 file of a type of its own, which zem's reader leaves to
// netCDF-C): the helper, and what it started, are handed the signal and
// have ended when the program ends, which says so and exits 128 + the
// signal. The helper beside a copy of the station builder is the test's
// own: it records its process number and that of a command it waits for,
// and reads on.
TEST(InterruptedHelpers, AnInterruptWhileTheNetcdfHelperReadsLeavesNoHelper) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path dir = zem_test::scratch_dir("interrupt_netcdf_helper");
    fs::create_directories(dir / "bin");
    fs::copy_file(fs::path(ZEM_APPS_DIR) / "zem-gather-stations", dir / "bin/zem-gather-stations");
    {
        std::ofstream(dir / "bin/zem-netcdf-helper")
            << "#!/bin/bash\n"
               "cd \"$(dirname \"$0\")/..\"\n"
               "echo $$ > helper.pid\n"
               "bash -c 'echo $$ > command.pid; exec sleep 600'\n";
    }
    fs::permissions(dir / "bin/zem-netcdf-helper", fs::perms::owner_all, fs::perm_options::add);
    const fs::path folder = dir / "obs/ebas/latest/2024";
    fs::create_directories(folder);
    {
        std::ofstream(dir / "ragged.cdl") << "netcdf ragged {\ntypes:\n  int(*) ragged_t ;\ndimensions:\n  station = 1 ;\n"
                                             "variables:\n  ragged_t r(station) ;\ndata:\n  r = {1, 2} ;\n}\n";
    }
    const std::string command = "ncgen -4 -o '" + (folder / "ebas_ozone_20240101.nc").string() + "' '" +
                                (dir / "ragged.cdl").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (const auto& [signo, name] : zem_test::kEndingSignals) {
        SCOPED_TRACE(name);
        for (const char* f : {"helper.pid", "command.pid"}) fs::remove(dir / f);
        const fs::path said = dir / "said.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) _exit(126);
            for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
            setenv("HOME", dir.c_str(), 1);
            const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            const std::string program = (dir / "bin/zem-gather-stations").string();
            ::execl(program.c_str(), program.c_str(), "--obs-path", "obs", "--obs-type", "ebas", "--output", "out/s.csv",
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
               !(fs::exists(dir / "command.pid") && fs::file_size(dir / "command.pid") > 0)) {
            if (std::chrono::steady_clock::now() > give_up) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_FALSE(ended) << zem_test::read_file(said);
        const pid_t helper = pid_in(dir / "helper.pid"), sleeper = pid_in(dir / "command.pid");
        ::kill(pid, signo);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const std::string output = zem_test::read_file(said);
        const bool helper_left = running(helper), command_left = running(sleeper);
        for (const pid_t left : {sleeper, helper}) {
            if (running(left)) ::kill(left, SIGKILL);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        EXPECT_FALSE(helper_left) << output;
        EXPECT_FALSE(command_left) << output;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + signo) << output;
        EXPECT_NE(output.find(std::string("zem-netcdf-helper reading obs/ebas/latest/2024/ebas_ozone_20240101.nc (process ") +
                              std::to_string(helper) + ") was handed " + name + " and was ended by " + name),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find(std::string("Run interrupted by ") + name + ": its outputs are incomplete"), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(dir / "out")) << output;
    }
}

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

#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/plot/coastlines.hpp"

namespace zem::plot {
namespace {

namespace fs = std::filesystem;

// A program interrupted while gmt draws its coastlines hands gmt the signal,
// waits for it and removes gmt's working folder before it ends with
// 128 + the signal: neither the folder nor gmt is left behind. The gmt here
// is a stand-in that says where it runs and then waits.
TEST(PlotMap, AnInterruptWhileGmtRunsLeavesNeitherItsFolderNorGmt) {
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        const fs::path area = zem_test::gallery().parent_path() / "coast-interrupt" / std::to_string(signo);
        fs::remove_all(area);
        fs::create_directories(area / "bin");
        fs::create_directories(area / "tmp");
        const fs::path marker = area / "gmt-started";
        {
            std::ofstream gmt(area / "bin" / "gmt");
            gmt << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$$\" \"$PWD\" > '" << marker.string() << ".part'\n"
                << "mv '" << marker.string() << ".part' '" << marker.string() << "'\nexec sleep 60\n";
        }
        fs::permissions(area / "bin" / "gmt", fs::perms::owner_all);

        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            const std::string path = (area / "bin").string() + ":" + std::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("TMPDIR", (area / "tmp").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (area / "cache").c_str(), 1);
            interrupts::watch();
            testing::clear_coast_memory();
            try {
                coast_lines(-10, 30, 35, 70);
            } catch (...) {
            }
            ::_exit(0);
        }
        for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(marker));
        std::ifstream in(marker);
        pid_t gmt = 0;
        std::string folder;
        in >> gmt >> folder;
        ASSERT_GT(gmt, 0);
        EXPECT_EQ(fs::path(folder).parent_path(), area / "tmp");

        ::kill(program, signo);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
        EXPECT_TRUE(fs::is_empty(area / "tmp")) << fs::directory_iterator(area / "tmp")->path();
        const bool gmt_runs = ::kill(gmt, 0) == 0;
        EXPECT_FALSE(gmt_runs);
        if (gmt_runs) ::kill(gmt, SIGKILL);
    }
}

}  // namespace
}  // namespace zem::plot

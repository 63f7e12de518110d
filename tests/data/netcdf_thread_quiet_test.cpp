/*
 * Points file descriptor 2 at a scratch file while a worker thread reads and rewrites a NetCDF
 * file three times, then points it back and requires the scratch file to be empty.
 */
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "netcdf_fixture.hpp"
#include "test_helpers.hpp"

using namespace zem;

// Opening and writing files from worker threads must not flood standard
// error with the HDF5 library's diagnostics.
TEST(NetcdfThreads, WorkerThreadsWriteNothingOnStandardError) {
    const auto dir = zem_test::scratch_dir();
    const auto ds = zem_test::station_time_dataset({"A", "B"}, {45, 46}, {5, 6}, {0, 1, 2}, "O3",
                                               {1, 2, 3, 4, 5, 6});
    const std::string path = zem_test::write_fixture(ds, dir, "in.nc");

    const std::string captured = (dir / "stderr.txt").string();
    const int saved = dup(2);
    const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            const Dataset read = open_netcdf(path, true);
            write_netcdf(read, (dir / ("out" + std::to_string(i) + ".nc")).string());
        }
    });
    // The thread must finish, and stderr be flushed, while descriptor 2 still leads to the file,
    // or late output would escape the check.
    worker.join();
    fflush(stderr);
    dup2(saved, 2);
    close(fd);
    close(saved);
    EXPECT_EQ(zem_test::read_file(captured), "");
}

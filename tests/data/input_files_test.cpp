// Inputs that are not regular files (a named pipe, a device, a folder) are
// files found and not used: every reader of the data layer refuses them
// naming the file and "not a regular file", without opening them in a way
// that can wait (a named pipe without a writer blocks open() for good), and
// tells a missing file apart from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/data/csv.hpp"
#include "zem/data/grib.hpp"
#include "zem/data/netcdf/netcdf.hpp"

namespace fs = std::filesystem;
using namespace zem;

namespace {

// The text of what `read` throws for `path`, or "" when it throws nothing.
// A reader that waits on a named pipe is let go after a while by opening
// its writing end, as often as it opens the file again (so that the test
// fails instead of hanging); the reader that behaves returns at once.
std::string refusal(const std::function<void(const std::string&)>& read, const fs::path& path, bool fifo) {
    auto done = std::async(std::launch::async, [&] {
        try {
            read(path.string());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready && fifo) {
        ADD_FAILURE() << "the reader waits on the named pipe " << path;
        // A reader may open the file more than once: each open is let go.
        do {
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        } while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    }
    return done.get();
}

}  // namespace

TEST(InputFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    const fs::path dir = zem_test::scratch_dir("input_not_regular");
    const fs::path fifo = dir / "model_20240101.nc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directories(dir / "folder.csv");
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> readers = {
        {"netcdf", [](const std::string& p) { (void)open_netcdf(p); }},
        {"grib", [](const std::string& p) { (void)open_grib(p); }},
        {"text", [](const std::string& p) { (void)csv::read_text_file(p); }},
        {"mapped", [](const std::string& p) { const csv::MappedFile m(p); }},
        {"blocks", [](const std::string& p) { const csv::FileBlocks b(p, 4096); }},
    };
    struct Where {
        fs::path path;
        const char* what;
        bool fifo;
    };
    for (const Where& w : {Where{fifo, "a named pipe", true}, Where{"/dev/null", "a character device", false},
                           Where{dir / "folder.csv", "a folder", false}}) {
        for (const auto& [name, read] : readers) {
            SCOPED_TRACE(name + " " + w.path.string());
            EXPECT_EQ(refusal(read, w.path, w.fifo),
                      w.path.string() + ": not a regular file (" + w.what + ")");
        }
    }
    // A missing file is still no file.
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        const std::string why = refusal(read, dir / "missing.nc", false);
        EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    }
}

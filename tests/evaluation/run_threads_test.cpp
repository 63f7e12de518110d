// The threads a run starts: max_workers caps every piece of its work.
//
// This test program starts its threads through its own pthread_create,
// which counts those that std::thread, std::jthread and std::async start
// (their start routine is libstdc++'s) and hands every call on to the
// system's (or a sanitizer's) pthread_create. Threads that libraries start
// for themselves (GLib's, for pango) are not counted.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem_py_run.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (g_counting.load()) {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(start), &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, "libstdc++") != nullptr) {
            g_started.fetch_add(1);
        }
    }
    return next(thread, attr, start, arg);
}

namespace {

namespace fs = std::filesystem;
using zem::Value;

// The threads through std::thread that `fn` starts.
template <class Fn>
int threads_started_by(Fn&& fn) {
    g_started = 0;
    g_counting = true;
    fn();
    g_counting = false;
    return g_started.load();
}

}  // namespace

// The counting sees the threads a pool starts.
TEST(RunThreads, CountingSeesThreadsStarted) {
    EXPECT_EQ(threads_started_by([] { std::thread([] {}).join(); }), 1);
    EXPECT_EQ(threads_started_by([] {}), 0);
}

// A run with max_workers 1 does all its work on its own thread: the model
// files read (exp2's GRIB month among them), the station series, the
// collocation and its tables, and the charts with their long lines; with
// max_workers 2 it does start threads.
TEST(RunThreads, MaxWorkersOneStartsNoThread) {
    const fs::path dir = zem_test::scratch_dir("run_threads_one");
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 35;
    const std::string config_path =
        zem::sample_archive::write_sample_archive({.dir = (dir / "archive").string(), .size = size});
    for (const int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        Value config = Value::parse(zem_test::read_file(config_path));
        config["max_workers"] = workers;
        config["output_base_name"] = (dir / ("out" + std::to_string(workers)) / "sample").string();
        config["show_stations"] = true;
        const fs::path path = dir / ("run" + std::to_string(workers) + ".json");
        std::ofstream(path) << config.dump(2);
        zem_test::ProgramRun run{};
        const int started = threads_started_by([&] { run = zem_test::zem_py({path.string()}); });
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        if (workers == 1) {
            EXPECT_EQ(started, 0);
        } else {
            EXPECT_GT(started, 0);
        }
    }
}

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/log.hpp"
#include "zem/base/program.hpp"

using namespace zem;
namespace fs = std::filesystem;

TEST(AtomicFile, WritesAndReplacesWholeFiles) {
    const fs::path dir = zem_test::scratch_dir("atomic_replace");
    const fs::path target = dir / "out.csv";
    write_file_atomically(target, "first\n");
    EXPECT_EQ(zem_test::read_file(target), "first\n");
    write_file_atomically(target, std::string(100000, 'x'));
    EXPECT_EQ(zem_test::read_file(target), std::string(100000, 'x'));
    write_file_atomically(target, "");
    EXPECT_EQ(zem_test::read_file(target), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureLeavesTheEarlierFileAndNoTemporaryFile) {
    const fs::path dir = zem_test::scratch_dir("atomic_failure");
    const fs::path target = dir / "table.nc";
    write_file_atomically(target, "good");

    // An exception while the content is produced.
    EXPECT_THROW(write_file_atomically(target,
                                       [](const fs::path& p) {
                                           write_file_atomically(p, "half");  // the temporary file exists...
                                           throw ValueError("value out of range");  // ...and the writer fails
                                       }),
                 ValueError);
    EXPECT_EQ(zem_test::read_file(target), "good");
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());

    // Not committed: the destructor removes the temporary file.
    {
        AtomicFile f(target);
        f.write("partial");
        EXPECT_TRUE(fs::exists(f.path()));
        EXPECT_NE(f.path(), target);
        EXPECT_EQ(f.path().parent_path(), dir);
    }
    EXPECT_EQ(zem_test::read_file(target), "good");
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());

    // The file system refuses the bytes (a size limit, as a full disk would).
    const int status = zem_test::run_with_file_size_limit(4096, [&] {
        try {
            write_file_atomically(target, std::string(20000, 'y'));
        } catch (const RuntimeError& e) {
            return std::string(e.what()).find(target.string()) != std::string::npos ? 0 : 2;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zem_test::read_file(target), "good");
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
}

TEST(AtomicFile, KeepsLinksAndPermissionsAndWritesDevicesInPlace) {
    const fs::path dir = zem_test::scratch_dir("atomic_links");
    const fs::path real = dir / "real.txt";
    write_file_atomically(real, "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("real.txt", dir / "link.txt");
    write_file_atomically(dir / "link.txt", "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(zem_test::read_file(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    EXPECT_NO_THROW(write_file_atomically("/dev/null", "discarded"));

    // A missing folder or a folder as target: an error naming the target.
    for (const fs::path& bad : {dir / "no" / "such" / "file.txt", dir}) {
        try {
            write_file_atomically(bad, "x");
            ADD_FAILURE() << bad;
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
}

TEST(AtomicFile, LongNamesStillGetATemporaryFile) {
    const fs::path dir = zem_test::scratch_dir("atomic_long");
    const std::string name(250, 'n');
    write_file_atomically(dir / name, "ok");
    EXPECT_EQ(zem_test::read_file(dir / name), "ok");
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
}

TEST(AtomicFile, CommittedFilesSeesWhatWasWrittenWhileItLived) {
    const fs::path dir = zem_test::scratch_dir("atomic_committed");
    write_file_atomically(dir / "before.csv", "x");
    std::vector<fs::path> seen;
    {
        CommittedFiles watch;
        write_file_atomically(dir / "b.png", "1");
        write_file_atomically(dir / "a.csv", "2");
        write_file_atomically(dir / "b.png", "3");  // written again: listed once
        EXPECT_THROW(write_file_atomically(dir / "failed.nc", [](const fs::path&) { throw ValueError("no"); }),
                     ValueError);
        { AtomicFile abandoned(dir / "abandoned.csv"); }
        CommittedFiles inner;
        write_file_atomically(dir / "c.txt", "4");
        EXPECT_EQ(inner.paths(), std::vector<fs::path>{dir / "c.txt"});
        seen = watch.paths();
    }
    EXPECT_EQ(seen, (std::vector<fs::path>{dir / "b.png", dir / "a.csv", dir / "c.txt"}));
    write_file_atomically(dir / "after.csv", "y");  // nobody watches: nothing kept
}

// Every write in flight is listed until it is committed or given up, so that
// an interrupt finds its temporary file.
TEST(AtomicFile, WritesInFlightAreListedUntilDone) {
    const fs::path dir = zem_test::scratch_dir("atomic_in_flight");
    const std::size_t before = temporary_files::in_flight();
    {
        AtomicFile committed(dir / "a.txt");
        AtomicFile given_up(dir / "b.txt");
        EXPECT_EQ(temporary_files::in_flight(), before + 2);
        committed.write("a");
        committed.commit();
        EXPECT_EQ(temporary_files::in_flight(), before + 1);
    }
    EXPECT_EQ(temporary_files::in_flight(), before);
    EXPECT_THROW(write_file_atomically(dir / "c.txt", [](const fs::path&) { throw ValueError("no"); }), ValueError);
    EXPECT_EQ(temporary_files::in_flight(), before);
}

// SIGINT, SIGTERM or SIGHUP while a file is written (raised from inside the
// write, so that nothing depends on timing): the temporary file is removed,
// the earlier file stays, the log's last line says the run was interrupted,
// and the process ends with 128 + the signal's number.
TEST(AtomicFileDeathTest, AnInterruptRemovesTheTemporaryFilesOfWritesInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : zem_test::kEndingSignals) {
        SCOPED_TRACE(c.name);
        const fs::path dir = zem_test::scratch_dir(fmt::format("atomic_interrupt_{}", c.name));
        const fs::path target = dir / "table.nc", log_file = dir / "run.log";
        write_file_atomically(target, "earlier");
        EXPECT_EXIT(
            {
                log::add_handler(std::make_shared<log::FileHandler>(log_file.string()));
                interrupts::watch();
                AtomicFile other(dir / "other.csv");  // another write in flight
                other.write("half");
                write_file_atomically(target, [&](const fs::path& p) {
                    write_file_atomically(p, "half");
                    std::raise(c.signo);
                    for (;;) ::pause();
                });
            },
            ::testing::ExitedWithCode(128 + c.signo), "");
        EXPECT_EQ(zem_test::read_file(target), "earlier");
        EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
        EXPECT_FALSE(fs::exists(dir / "other.csv"));
        std::string text = zem_test::read_file(log_file), last;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) last = line;
        EXPECT_NE(last.find(fmt::format("Run interrupted by {}: its outputs are incomplete", c.name)),
                  std::string::npos)
            << text;
    }
}

namespace {

// A log handler that takes its time over the interrupt's report, as a slow
// disk would: the program's main thread returns from its work meanwhile.
class SlowReport : public log::Handler {
public:
    explicit SlowReport(std::atomic<bool>& reporting) : reporting_(reporting) {}
    void emit(const log::Record& record) override {
        if (record.message.find("Run interrupted") == std::string_view::npos) return;
        reporting_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

private:
    std::atomic<bool>& reporting_;
};

int finished_program(int, char**, std::ostream&, std::ostream&) { return 0; }

// A program whose entry raises SIGTERM and returns once the watcher has
// started to report it; ends the process with the status run_program gives.
[[noreturn]] void end_while_the_signal_is_reported(const fs::path& log_file) {
    log::add_handler(std::make_shared<log::FileHandler>(log_file.string()));
    static std::atomic<bool> reporting{false};
    log::add_handler(std::make_shared<SlowReport>(reporting));
    interrupts::watch();
    char name[] = "program";
    char* argv[] = {name, nullptr};
    std::exit(run_program(
        [](int argc, char** args, std::ostream& out, std::ostream& err) {
            std::raise(SIGTERM);
            while (!reporting) std::this_thread::yield();
            return finished_program(argc, args, out, err);
        },
        1, argv));
}

// A program that has finished when SIGTERM comes.
[[noreturn]] void signal_after_the_program_finished() {
    interrupts::watch();
    char name[] = "program";
    char* argv[] = {name, nullptr};
    const int status = run_program(finished_program, 1, argv);
    std::raise(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(status);
}

}  // namespace

// A signal at the moment the program finishes: the interrupt's report and
// the process's end come first, and exit() never runs beside them (the
// process ends with 128 + the signal's number, not with a crash of the
// report or the program's status); a signal after the program has finished
// changes nothing, the program's status stands.
TEST(AtomicFileDeathTest, ASignalAsTheProgramEndsEndsItOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = zem_test::scratch_dir("atomic_interrupt_at_end");
    const fs::path log_file = dir / "run.log";
    fs::remove(log_file);
    // The signal arrives while the program ends, its report is under way.
    EXPECT_EXIT(end_while_the_signal_is_reported(log_file), ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_NE(zem_test::read_file(log_file).find("Run interrupted by SIGTERM: its outputs are incomplete"),
              std::string::npos);
    // The signal arrives after the program has finished.
    EXPECT_EXIT(signal_after_the_program_finished(), ::testing::ExitedWithCode(0), "");
}

// The temporary files that killed writers left for an output base are
// removed by the next holder of that base's lock: those whose process is
// gone, or whose number a later process only reuses; never a file of a live
// writer, of this process, of another base or of another pattern.
TEST(AtomicFile, TemporaryFilesOfGoneProcessesAreRemoved) {
    const fs::path dir = zem_test::scratch_dir("atomic_left_behind");
    // A process that is gone: a child that has ended and been waited for.
    const pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // A live process that started after the file it is named in: made an
    // hour old below.
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        _exit(0);
    }
    ASSERT_GT(live, 0);
    // pid 1 started when the machine did, before any of these files.
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {fmt::format(".sample_EU_matched.csv.{}.3.tmp", gone), true},
        {fmt::format(".sample.log.{}.12.tmp", gone), true},
        {fmt::format(".sample_old.csv.{}.1.tmp", live), true},  // an hour old: not the live process's
        {fmt::format(".sample_x.csv.{}.1.tmp", 1), false},      // its process may still write it
        {fmt::format(".sample_x.csv.{}.2.tmp", ::getpid()), false},
        {fmt::format(".other_x.csv.{}.1.tmp", gone), false},     // another base
        {fmt::format("sample_x.csv.{}.1.tmp", gone), false},     // not a temporary file's name
        {fmt::format(".sample_x.csv.{}.tmp", gone), false},
        {fmt::format(".sample_x.csv.{}.1.tmp.bak", gone), false},
        {fmt::format(".sample_x.csv.{}a.1.tmp", gone), false},
        {fmt::format(".sample.{}.1.tmp", gone), false},           // nothing of a name before the numbers
        {"sample_x.csv", false},
    };
    for (const auto& c : cases) std::ofstream(dir / c.name) << "x";
    fs::last_write_time(dir / cases[2].name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const std::size_t removed = temporary_files::remove_left_by_gone_processes(dir, "sample");
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    EXPECT_EQ(removed, 3u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

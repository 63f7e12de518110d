#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/file_lock.hpp"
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

// What cannot be written is refused at once, naming it, and never waited
// on: a named pipe that nothing reads (or a link to one), and a name that
// holds a NUL byte (the system would write the file its part before the NUL
// names). A named pipe that is read is written in place, as a device is.
TEST(AtomicFile, WhatCannotBeWrittenIsRefusedAtOnce) {
    const fs::path dir = zem_test::scratch_dir("atomic_refused");
    const fs::path pipe = dir / "pipe.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    fs::create_symlink("pipe.csv", dir / "link.csv");
    struct Case {
        fs::path target;
        std::string message;
    };
    const std::string nul_name = (dir / "Twin").string() + std::string(1, '\0') + "A.png";
    const std::vector<Case> cases = {
        {pipe, "cannot write '" + pipe.string() + "': not a regular file (a named pipe) and nothing reads it"},
        {dir / "link.csv",
         "cannot write '" + (dir / "link.csv").string() + "': not a regular file (a named pipe) and nothing reads it"},
        {fs::path(nul_name), "cannot write '" + (dir / "Twin").string() + "\\x00A.png': the name holds a NUL byte"},
    };
    for (const Case& c : cases) {
        auto write = std::async(std::launch::async, [&] {
            try {
                write_file_atomically(c.target, "x");
                return std::string("written");
            } catch (const RuntimeError& e) {
                return std::string(e.what());
            }
        });
        if (write.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the write waits on " << c.target;
            const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            write.wait();
            ::close(reader);
        }
        EXPECT_EQ(write.get(), c.message);
    }
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_FALSE(fs::exists(dir / "Twin"));
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
    // Read: written in place.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    write_file_atomically(dir / "link.csv", "through the pipe");
    char got[64] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 16);
    EXPECT_EQ(std::string(got), "through the pipe");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(pipe));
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

// A signal that the caller set to be ignored (nohup ignores SIGHUP, a
// shell starts a background job with SIGINT ignored) stays ignored, and so
// for the programs started from then on: raised while a file is written, it
// ends nothing and removes nothing. A signal the caller left alone
// (SIGTERM) still ends the run as an interrupt.
TEST(AtomicFileDeathTest, ASignalTheCallerIgnoresStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = zem_test::scratch_dir("atomic_ignored_signals");
    const fs::path target = dir / "table.nc", log_file = dir / "run.log", seen = dir / "seen.txt";
    write_file_atomically(target, "earlier");
    EXPECT_EXIT(
        {
            for (const int signo : {SIGHUP, SIGINT, SIGPIPE}) ::signal(signo, SIG_IGN);
            ::signal(SIGTERM, SIG_DFL);
            log::add_handler(std::make_shared<log::FileHandler>(log_file.string()));
            interrupts::watch();
            write_file_atomically(target, [&](const fs::path& p) {
                write_file_atomically(p, "half");
                std::raise(SIGHUP);
                std::raise(SIGINT);
                std::string dispositions;
                for (const auto& [signo, name] : {std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"},
                                                  std::pair{SIGPIPE, "SIGPIPE"}, std::pair{SIGTERM, "SIGTERM"}}) {
                    struct sigaction now {};
                    ::sigaction(signo, nullptr, &now);
                    dispositions += fmt::format("{} {}\n", name, now.sa_handler == SIG_IGN ? "ignored" : "handled");
                }
                std::ofstream(seen) << dispositions << zem_test::temp_files_in(dir).size() << " in flight\n";
                std::raise(SIGTERM);
                for (;;) ::pause();
            });
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_EQ(zem_test::read_file(seen), "SIGHUP ignored\nSIGINT ignored\nSIGPIPE ignored\nSIGTERM handled\n1 in flight\n");
    EXPECT_EQ(zem_test::read_file(target), "earlier");
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
    const std::string text = zem_test::read_file(log_file);
    EXPECT_EQ(text.find("SIGHUP"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGINT"), std::string::npos) << text;
    EXPECT_NE(text.find("Run interrupted by SIGTERM: its outputs are incomplete"), std::string::npos) << text;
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

namespace {

// A writer that holds the lock `lock_path` of the base `base`, starts a
// write of each target (writing its bytes, if any) and is killed in them
// (SIGKILL), leaving its temporary files and their records. Its process
// number, or -1 when it did not end so.
pid_t killed_in_writes(const fs::path& lock_path, std::string_view base,
                       const std::vector<std::pair<fs::path, std::string>>& writes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::optional<FileLock> lock = FileLock::try_lock(lock_path);
        if (!lock) _exit(3);
        const temporary_files::Recording recording(*lock, base);
        std::vector<std::unique_ptr<AtomicFile>> files;
        for (const auto& [target, bytes] : writes) {
            files.push_back(std::make_unique<AtomicFile>(target));
            if (!bytes.empty()) files.back()->write(bytes);
        }
        ::raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        ADD_FAILURE() << "the writer did not end by SIGKILL: " << status;
        return -1;
    }
    return pid;
}

}  // namespace

// The temporary files that a writer killed in a write left are removed by
// the next holder of the lock it held, from the records in the lock's file:
// those and nothing else. Not a temporary file of another base (`sample2`)
// or a hidden file of the user that is named like one, whatever their
// process numbers say (a number means nothing across process namespaces);
// not a record that names a file not named as a temporary file, nor one
// that is no regular file (a link to a file of the user) or a relative
// path.
TEST(AtomicFile, TemporaryFilesLeftByTheLocksLastHolderAreRemoved) {
    const fs::path dir = fs::absolute(zem_test::scratch_dir("atomic_left_behind"));
    const fs::path lock_path = dir / "sample.lock";
    // A holder killed in its writes: two temporary files, written in part.
    const pid_t killed = killed_in_writes(lock_path, "sample",
                                          {{dir / "sample_EU_matched.csv", "half a file"},
                                           {dir / "sample_EU_station_1.png", ""}});
    ASSERT_GT(killed, 0);
    // What it left: its lock's file and its two temporary files.
    std::vector<std::string> killed_files = zem_test::temp_files_in(dir);
    std::sort(killed_files.begin(), killed_files.end());
    ASSERT_EQ(killed_files.size(), 2u);
    EXPECT_TRUE(killed_files[0].starts_with(fmt::format(".sample_EU_matched.csv.{}.", killed))) << killed_files[0];
    EXPECT_TRUE(killed_files[1].starts_with(fmt::format(".sample_EU_station_1.png.{}.", killed))) << killed_files[1];
    ASSERT_TRUE(fs::exists(lock_path));

    // Files that look like temporary files of the base, none of its lock's.
    const std::vector<std::string> kept = {
        fmt::format(".sample2_EU_matched.csv.{}.1.tmp", killed),  // another base's
        ".sample_notes.txt.4000000.1.tmp",                          // the user's
        fmt::format(".sample_EU_matched.csv.{}.999999.tmp", killed),   // not recorded
        "precious.csv",
    };
    for (const auto& name : kept) std::ofstream(dir / name) << "keep";
    fs::create_symlink("precious.csv", dir / ".precious.csv.12.1.tmp");
    // Records that name what is no temporary file of the holder's.
    {
        std::ofstream records(lock_path, std::ios::app | std::ios::binary);
        for (const std::string& r : {(dir / "precious.csv").string(), (dir / ".precious.csv.12.1.tmp").string(),
                                    fmt::format(".sample_EU_matched.csv.{}.999999.tmp", killed)}) {
            records << r << '\0';
        }
    }
    std::optional<FileLock> lock = FileLock::try_lock(lock_path);
    ASSERT_TRUE(lock);
    std::size_t removed = 0;
    {
        const temporary_files::Recording recording(*lock, {"sample"});
        removed = recording.removed();
        // The records start again with this holder's own.
        AtomicFile own(dir / "sample_EU_own.csv");
        const std::vector<std::string> records = lock->records(1 << 20);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], own.path().string());
    }
    EXPECT_EQ(removed, 2u);
    for (const auto& name : killed_files) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / ".precious.csv.12.1.tmp"));
    EXPECT_EQ(zem_test::read_file(dir / "precious.csv"), "keep");
}

// The outputs of base "r" and of bases whose names begin with it ("r_2",
// "r.x") are named alike: "r_2_map_O3.png" is base r's chart of experiment
// 2 or base r_2's of its experiment map. While such a base's lock is in
// the folder (a run of it writing), a record of base r that names a
// temporary file of a target it may own is left alone with its file; the
// records of targets that only base r can own are followed ("r_2024_..."
// is no output of base "r_2").
TEST(AtomicFile, TemporaryFilesThatALongerBaseMayOwnAreLeftAlone) {
    const fs::path dir = fs::absolute(zem_test::scratch_dir("atomic_longer_base"));
    const std::vector<std::string> targets = {"r_2_map_O3.png", "r.x_stats.csv", "r_EU_matched.csv",
                                              "r_2024_EU.csv"};
    std::vector<std::pair<fs::path, std::string>> writes;
    for (const auto& t : targets) writes.emplace_back(dir / t, "");
    ASSERT_GT(killed_in_writes(dir / "r.lock", "r", writes), 0);
    const auto temporary_file_of = [&](const std::string& target) {
        for (const auto& name : zem_test::temp_files_in(dir))
            if (name.starts_with("." + target + ".")) return name;
        return std::string();
    };
    ASSERT_EQ(zem_test::temp_files_in(dir).size(), targets.size());

    // Runs of the bases r_2 and r.x are writing.
    const std::optional<FileLock> r_2 = FileLock::try_lock(dir / "r_2.lock");
    const std::optional<FileLock> r_x = FileLock::try_lock(dir / "r.x.lock");
    ASSERT_TRUE(r_2 && r_x);
    const std::vector<std::string> kept = {temporary_file_of("r_2_map_O3.png"), temporary_file_of("r.x_stats.csv")};
    const std::vector<std::string> removed = {temporary_file_of("r_EU_matched.csv"), temporary_file_of("r_2024_EU.csv")};
    std::optional<FileLock> lock = FileLock::try_lock(dir / "r.lock");
    ASSERT_TRUE(lock);
    {
        const temporary_files::Recording recording(*lock, "r");
        EXPECT_EQ(recording.removed(), 2u);
        EXPECT_EQ(recording.left_alone(), 2u);
    }
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

// A temporary file is recorded in the lock's file before it is made, so that
// a writer ended at any moment leaves nothing that the next holder of the
// lock does not remove. The writer is ended by the file-size limit (SIGXFSZ,
// as a shell's `ulimit -f` does): at its first record, which no byte may
// extend the lock's file for, before anything of the write is made; or in
// its first write, after the record and the file.
TEST(AtomicFile, AWriterKilledAtAnyMomentLeavesNothingTheNextHolderKeeps) {
    struct Case {
        const char* name;
        rlim_t max_file_bytes;
    };
    const Case cases[] = {{"at its record", 0}, {"in its write", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::absolute(zem_test::scratch_dir("atomic_killed_at_record"));
        const fs::path lock_path = dir / "sample.lock";
        const pid_t writer = ::fork();
        if (writer == 0) {
            std::optional<FileLock> lock = FileLock::try_lock(lock_path);
            if (!lock) _exit(3);
            const temporary_files::Recording recording(*lock, {"sample"});
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit no_core{0, 0}, size{c.max_file_bytes, c.max_file_bytes};
            if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(5);
            AtomicFile csv(dir / "sample_EU_stations.csv");
            csv.write(std::string(8192, 'x'));
            _exit(4);
        }
        ASSERT_GT(writer, 0);
        int status = 0;
        ::waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        std::optional<FileLock> lock = FileLock::try_lock(lock_path);
        ASSERT_TRUE(lock);
        {
            const temporary_files::Recording recording(*lock, {"sample"});
            EXPECT_EQ(recording.left_alone(), 0u);
        }
        EXPECT_EQ(zem_test::temp_files_in(dir), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "sample_EU_stations.csv"));
    }
}

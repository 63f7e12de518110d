#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/file_lock.hpp"
#include "zem/base/interrupts.hpp"

using zem::FileLock;
namespace fs = std::filesystem;

// One holder at a time; the holder's file goes with it, and the next one
// takes the lock on a new file of the same name.
TEST(FileLock, OneHolderAtATime) {
    const fs::path dir = zem_test::scratch_dir("file_lock_one");
    const fs::path path = dir / "run.lock";
    std::optional<FileLock> first = FileLock::try_lock(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(FileLock::try_lock(path));
    EXPECT_TRUE(FileLock::try_lock(dir / "other.lock"));  // another file is another lock

    FileLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(FileLock::try_lock(path)) << "the lock goes with the moved holder";
    { const FileLock gone = std::move(moved); }
    EXPECT_FALSE(fs::exists(path));
    const std::optional<FileLock> next = FileLock::try_lock(path);
    ASSERT_TRUE(next);
    EXPECT_TRUE(fs::exists(path));
}

// A holder killed without a word releases the lock; the file it leaves is
// locked by the next process as any other.
TEST(FileLock, ReleasedWhenTheHolderIsKilled) {
    const fs::path path = zem_test::scratch_dir("file_lock_killed") / "run.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const std::optional<FileLock> lock = FileLock::try_lock(path);
        const char held = lock ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(FileLock::try_lock(path));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(FileLock::try_lock(path));
    EXPECT_FALSE(fs::exists(path));
}

// A holder ended by SIGINT, SIGTERM or SIGHUP removes its lock files on the
// way out, as a holder that goes does (the signal is raised while the locks
// are held, so that nothing depends on timing); a lock given up before the
// signal leaves the file of the one that took it after, and a file of the
// same name that the process never locked stays.
TEST(FileLockDeathTest, ASignalRemovesTheFilesOfTheLocksHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : zem_test::kEndingSignals) {
        SCOPED_TRACE(c.name);
        const fs::path dir = zem_test::scratch_dir(fmt::format("file_lock_signal_{}", c.name));
        const fs::path run = dir / "run.lock", moved = dir / "moved.lock", given_up = dir / "given_up.lock";
        EXPECT_EXIT(
            {
                zem::interrupts::watch();
                const std::optional<FileLock> held = FileLock::try_lock(run);
                std::optional<FileLock> first = FileLock::try_lock(moved);
                const FileLock second = std::move(*first);
                first.reset();
                { const std::optional<FileLock> gone = FileLock::try_lock(given_up); }
                std::ofstream(given_up) << "another holder's";
                std::raise(c.signo);
                for (;;) ::pause();
            },
            ::testing::ExitedWithCode(128 + c.signo), "");
        EXPECT_FALSE(fs::exists(run));
        EXPECT_FALSE(fs::exists(moved));
        EXPECT_EQ(zem_test::read_file(given_up), "another holder's");
    }
}

// The lock's file is a file of its own in the folder named: a symbolic link
// there (to a file, to a folder, or dangling) is never followed and a file
// with another hard link is refused, naming the reason, before anything is
// written. The file elsewhere stays as it was (a dangling link's target is
// not made), and so does the name in the folder.
TEST(FileLock, ALinkOrAFileWithOtherNamesIsRefused) {
    const fs::path dir = zem_test::scratch_dir("file_lock_links");
    const fs::path outside = dir / "outside";
    const std::string note = "a note of the user's, kept elsewhere";
    struct Case {
        const char* name;
        void (*make)(const fs::path& lock, const fs::path& outside);
        const char* message;
    };
    const Case cases[] = {
        {"link to a file", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "note.txt", lock); },
         "not a regular file (a symbolic link to '"},
        {"dangling link", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside / "made.lock", lock); },
         "not a regular file (a symbolic link to '"},
        {"link to a folder", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); },
         "not a regular file (a symbolic link to '"},
        {"hard link", [](const fs::path& lock, const fs::path& outside) { fs::create_hard_link(outside / "note.txt", lock); },
         "the file has 1 other hard link(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "out");
        fs::remove_all(outside);
        fs::create_directories(dir / "out");
        fs::create_directories(outside);
        std::ofstream(outside / "note.txt") << note;
        const fs::path lock = dir / "out" / "run.lock";
        c.make(lock, outside);
        try {
            FileLock::try_lock(lock);
            ADD_FAILURE() << "the lock was taken";
        } catch (const zem::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot lock " + lock.string() + ": " + c.message), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(zem_test::read_file(outside / "note.txt"), note);
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    }
}

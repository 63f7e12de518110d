#pragma once
// An exclusive lock on a file, held by one process at a time: what keeps
// two programs from working on the same files at once.
//
// The lock is the system's advisory whole-file lock (flock) on a file of
// its own, created when missing. It is released when the holder goes,
// and whenever the process ends, however it ends: the system drops it with
// the process's last descriptor of the file (which no program the process
// starts inherits). A holder that goes removes the file while it still holds
// it; a process that was waiting for the file at that moment, or that finds
// the file replaced once it holds the lock, tries again on the file that is
// there now, so that two processes never hold locks on two different files
// of one name. A process that a signal ends through zem::interrupts removes
// the files of the locks it holds on its way out, as their holders would.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace zem {

class FileLock {
public:
    // The lock on `path` (its folder must exist), or none when another
    // process (or another FileLock of this process) holds it. Never waits.
    // RuntimeError naming `path` and the system's reason when the file
    // cannot be opened or locked for another cause.
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Removes the file and releases the lock.
    ~FileLock();

    const std::filesystem::path& path() const { return path_; }

private:
    FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
};

namespace held_locks {
// Removes the files of every lock this process holds, while it still holds
// them, and lets no lock be taken or released any more (the threads that
// try wait for good): the process is about to end. Returns how many files
// were removed.
std::size_t remove_all_and_stop() noexcept;
}  // namespace held_locks

}  // namespace zem

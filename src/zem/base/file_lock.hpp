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
#include <string>
#include <string_view>
#include <vector>

namespace zem {

class FileLock {
public:
    // The lock on `path` (its folder must exist), or none when another
    // process (or another FileLock of this process) holds it. Never waits.
    // RuntimeError naming `path` and the system's reason when the file
    // cannot be opened or locked for another cause, or is not a regular
    // file (a named pipe there is refused, never waited on).
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Removes the file and releases the lock.
    ~FileLock();

    const std::filesystem::path& path() const { return path_; }

    // The holder's records, kept in the lock's file: each record is added
    // as the holder goes, and the file goes with them when the holder ends
    // (however a signal or the program's own end ends it). A holder that the
    // system ended (SIGKILL, a crash, the machine going down) leaves them
    // to the next holder of the lock, which alone can know that it is gone.
    //
    // The records in the file, from the first (at most `max_bytes` of them;
    // a record that is cut there is left out); empty when the last holder
    // ended as it should.
    std::vector<std::string> records(std::size_t max_bytes) const;
    // Removes every record from the file.
    void clear_records() noexcept;
    // Adds `record` (which holds no NUL byte: records are separated by
    // NUL); false when it could not be written whole.
    bool add_record(std::string_view record) noexcept;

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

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
//
// The file is one of its own in the folder named: a symbolic link there is
// never followed (it would have the holder write its records into, and
// create, a file elsewhere), and a file with other hard links is refused
// before anything is written to it. The folder is opened once, when the lock
// is taken; the file is named in it alone from then on, and removed only
// while that name is still the holder's file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    // cannot be opened or locked for another cause, is not a regular file
    // (a named pipe there is refused, never waited on), is a symbolic link
    // (whatever it leads to, or nothing) or has other hard links.
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Removes the file and releases the lock.
    ~FileLock();

    const std::filesystem::path& path() const { return path_; }
    // The folder of the file, as it was opened when the lock was taken (a
    // descriptor for the *at() calls, valid while the lock is held), and the
    // file's name in it.
    int folder() const { return dir_; }
    const std::string& name() const { return name_; }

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
    // Hands each record in the file to `each`, from the first, one at a
    // time (the file may be of any size): `each(record, true)`, or
    // `each(first bytes, false)` for a record longer than `max_record`
    // bytes or one that the file ends inside (its first `max_record` bytes
    // at most).
    void for_each_record(std::size_t max_record,
                         const std::function<void(std::string_view record, bool whole)>& each) const;
    // Removes every record from the file.
    void clear_records() noexcept;
    // Adds `record` (which holds no NUL byte: records are separated by
    // NUL); false, with errno set and nothing of it left in the file, when
    // it could not be written whole. The records of one holder are added by
    // one thread at a time.
    bool add_record(std::string_view record) noexcept;
    // Takes back the record added last (what it names was never made).
    void withdraw_last_record() noexcept;

private:
    FileLock(std::filesystem::path path, int dir, std::string name, int fd)
        : path_(std::move(path)), name_(std::move(name)), dir_(dir), fd_(fd) {}
    void release() noexcept;

    std::filesystem::path path_;
    std::string name_;
    int dir_ = -1;
    int fd_ = -1;
    std::int64_t last_record_at_ = -1;  // where the last record added begins
};

namespace held_locks {
// Removes the files of every lock this process holds, while it still holds
// them, and lets no lock be taken or released any more (the threads that
// try wait for good): the process is about to end. Returns how many files
// were removed.
std::size_t remove_all_and_stop() noexcept;
}  // namespace held_locks

}  // namespace zem

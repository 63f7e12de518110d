#pragma once
// Output files that never destroy a good file.
//
// Every writer of zem writes through AtomicFile: the bytes go to a fresh
// temporary file in the target's own folder (".<name>.<pid>.<n>.tmp"), which
// is flushed to disk and renamed over the target only when the whole file
// is written. On any failure (a full disk, a size limit, an exception while
// the content is produced) the temporary file is removed and the earlier
// target, if there was one, stays whole. Readers never see a half-written
// file either.
//
// A target that exists and is not a regular file (a device such as
// /dev/stdout, a pipe) cannot be replaced by a rename: it is written in
// place. Its opening never waits: a named pipe that nothing reads is
// refused at once, naming it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

class FileLock;

class AtomicFile {
public:
    // Creates the temporary file beside `target` (its folder must exist).
    // Every failure here and below throws RuntimeError naming `target` and
    // the system's reason; a name holding a NUL byte (which the system
    // would cut there) is refused.
    explicit AtomicFile(std::filesystem::path target);
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    // The file to write: the temporary file (the target itself when it is
    // written in place). Libraries that open files by name (netCDF-C)
    // create or truncate it; write() appends through the open descriptor.
    const std::filesystem::path& path() const { return path_; }

    // Appends `bytes`; RuntimeError naming the target on any failure. Every
    // few megabytes the disk is set to work on what has been written, so
    // that commit() of a large file has little left to wait for.
    void write(std::string_view bytes);

    // Flushes the file to disk and renames it over the target. Throws
    // RuntimeError on failure, after removing the temporary file.
    void commit();

    // Removes the temporary file now (also done by the destructor).
    void discard() noexcept;

    // Closes the descriptor behind write(), for a library that writes the
    // file by name; commit() still syncs and renames it.
    void close_descriptor();

private:
    std::filesystem::path target_;
    std::filesystem::path dest_;  // target_ with symbolic links followed
    std::filesystem::path path_;
    int fd_ = -1;
    bool in_place_ = false;
    bool done_ = false;
    std::uint64_t written_ = 0;  // bytes written through write()
    std::uint64_t handed_ = 0;   // bytes whose writing to disk has been started
};

// The files committed through AtomicFile, on any thread, while it lives:
// each target once, as it was named, in the order of its first commit.
// What a run wrote, as opposed to what its output folder holds. Several
// may watch at once; each sees every commit made while it lives.
class CommittedFiles {
public:
    CommittedFiles();
    ~CommittedFiles();
    CommittedFiles(const CommittedFiles&) = delete;
    CommittedFiles& operator=(const CommittedFiles&) = delete;

    std::vector<std::filesystem::path> paths() const;

    struct Record;

private:
    std::shared_ptr<Record> record_;
};

// The temporary files of the writes in flight, for a process that is made
// to end (an interrupt): every AtomicFile's temporary file is listed from
// its creation until it is committed or removed.
namespace temporary_files {
// How many are listed now.
std::size_t in_flight();
// Removes every one listed and lets no write start or end any more (the
// threads that try wait for good): the process is about to end. Returns how
// many were removed.
std::size_t remove_all_and_stop() noexcept;

// For a program that holds the lock of the outputs it writes (an output
// base's): while a Recording lives, the temporary file of every write this
// process starts is recorded in the lock's file (its absolute path, without
// "." or "..") before it is created; a write whose record cannot be written
// fails. A program that the system ends at any moment (SIGKILL, a crash, the
// machine going down) leaves at most its temporary files and their records
// behind; the next holder of the lock removes the files they name when its
// Recording starts. Only a record of a temporary file of the base's own is
// honoured: a regular file without other hard links right in the lock's
// folder (named so in the record: no link or ".." on the way), whose name is
// the temporary name of a target named as the base's outputs are
// (`output_name` followed by "_" or ".") and as those of no longer base
// whose lock file ("<its name>.lock") is in the folder: base "r" leaves
// alone what may be a file of base "r_2" or "r.x" while that base's lock
// file is there (a run of it writing, or one killed whose records its next
// run clears). Every other record is left alone and counted (a file elsewhere,
// another base's temporary file, a link, a cut record or bytes that are no
// record), and nothing but what a record names is removed: not another
// base's files or a writer's that the lock does not protect (whatever its
// process number, which means nothing across process namespaces). One
// Recording at a time; the lock outlives it.
class Recording {
public:
    Recording(FileLock& lock, std::string_view output_name);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // How many temporary files of the lock's last holder were removed.
    std::size_t removed() const { return removed_; }
    // How many records were left alone, and the first of them (quoted and
    // bounded, for a message).
    std::size_t left_alone() const { return left_alone_; }
    const std::string& first_left_alone() const { return first_left_alone_; }

private:
    std::size_t removed_ = 0;
    std::size_t left_alone_ = 0;
    std::string first_left_alone_;
};
}  // namespace temporary_files

// Writes `bytes` as the whole content of `target`, through AtomicFile.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Creates the temporary file, lets `write` fill it by name (it may create,
// truncate and close it as it likes), then commits. Whatever `write`
// throws propagates after the temporary file is removed.
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(const std::filesystem::path& path)>& write);

}  // namespace zem

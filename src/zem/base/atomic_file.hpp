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
// place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

class AtomicFile {
public:
    // Creates the temporary file beside `target` (its folder must exist).
    // Every failure here and below throws RuntimeError naming `target` and
    // the system's reason.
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

// Removes the temporary files that processes now gone left in `folder` for
// targets whose names begin with `prefix` (".<prefix>...<pid>.<n>.tmp", as
// AtomicFile names them; no other file is touched) and returns how many it
// removed. A process killed in a write (SIGKILL, a crash, the machine
// going down) leaves its temporary file behind. A file is kept while its
// process may still be there: its number is this process's, or that of a
// live process that started before the file last changed (a process started
// after it only reuses the number), or the process's start cannot be told.
// For a program that holds the lock of the outputs `prefix` names, so that
// no live program writes them; the numbers are those of this machine's
// processes, so an output folder shared between machines is for runs of
// one machine at a time.
std::size_t remove_left_by_gone_processes(const std::filesystem::path& folder, std::string_view prefix);
}  // namespace temporary_files

// Writes `bytes` as the whole content of `target`, through AtomicFile.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Creates the temporary file, lets `write` fill it by name (it may create,
// truncate and close it as it likes), then commits. Whatever `write`
// throws propagates after the temporary file is removed.
void write_file_atomically(const std::filesystem::path& target,
                           const std::function<void(const std::filesystem::path& path)>& write);

}  // namespace zem

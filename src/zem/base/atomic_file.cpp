#include "zem/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/file_lock.hpp"
#include "zem/base/text.hpp"

namespace zem {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& target, int err) {
    throw RuntimeError(fmt::format("cannot write '{}': {}", target.string(), std::strerror(err)));
}

// A symbolic link stays a link: the file it leads to is the one replaced.
fs::path resolve_links(const fs::path& target) {
    std::error_code ec;
    fs::path p = target;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) break;
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return p;
}

// ".<name>.<pid>.<n>.tmp", the name cut so that the whole stays within the
// usual 255-byte limit of a file name.
std::string temp_name(const std::string& name, unsigned long n) {
    const std::string tail = fmt::format(".{}.{}.tmp", ::getpid(), n);
    const std::size_t room = 255 - 1 - tail.size();
    std::string out = ".";
    out.append(name, 0, std::min(name.size(), room));
    out += tail;
    return out;
}

// The temporary files of the writes in flight.
struct InFlight {
    std::mutex mutex;
    std::set<std::string> paths;
    FileLock* recording = nullptr;  // the lock whose file records them, if any
};

InFlight& in_flight_files() {
    static InFlight* files = new InFlight;  // never destroyed: threads may still write at exit
    return *files;
}

}  // namespace

struct CommittedFiles::Record {
    std::vector<fs::path> paths;
    std::set<fs::path> seen;
};

namespace {

struct Watchers {
    std::mutex mutex;
    std::vector<std::shared_ptr<CommittedFiles::Record>> records;
};

Watchers& watchers() {
    static Watchers w;
    return w;
}

void note_committed(const fs::path& target) {
    Watchers& w = watchers();
    std::lock_guard lock(w.mutex);
    for (const auto& r : w.records) {
        if (r->seen.insert(target).second) r->paths.push_back(target);
    }
}

}  // namespace

CommittedFiles::CommittedFiles() : record_(std::make_shared<Record>()) {
    Watchers& w = watchers();
    std::lock_guard lock(w.mutex);
    w.records.push_back(record_);
}

CommittedFiles::~CommittedFiles() {
    Watchers& w = watchers();
    std::lock_guard lock(w.mutex);
    w.records.erase(std::remove(w.records.begin(), w.records.end(), record_), w.records.end());
}

std::vector<fs::path> CommittedFiles::paths() const {
    std::lock_guard lock(watchers().mutex);
    return record_->paths;
}

namespace temporary_files {

std::size_t in_flight() {
    InFlight& f = in_flight_files();
    std::lock_guard lock(f.mutex);
    return f.paths.size();
}

std::size_t remove_all_and_stop() noexcept {
    InFlight& f = in_flight_files();
    f.mutex.lock();  // never unlocked: no write starts or ends from here on
    std::size_t removed = 0;
    for (const auto& p : f.paths) {
        if (::unlink(p.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace temporary_files

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)) {
    // The system would end the name at the NUL and write another file.
    if (target_.native().find('\0') != std::string::npos) {
        throw RuntimeError(fmt::format("cannot write {}: the name holds a NUL byte", bounded_repr(target_.string())));
    }
    dest_ = resolve_links(target_);
    struct stat st {};
    const bool exists = ::stat(dest_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(target_, EISDIR);
        in_place_ = true;
        path_ = dest_;
        // Opened without waiting: a named pipe that nothing reads (which
        // would hold the writer until a reader comes) is refused at once.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0 && errno == ENXIO && S_ISFIFO(st.st_mode)) {
            throw RuntimeError(fmt::format("cannot write '{}': not a regular file (a named pipe) and nothing reads it",
                                           target_.string()));
        }
        if (fd_ < 0) fail(target_, errno);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return;
    }
    const fs::path dir = dest_.parent_path();
    const std::string name = dest_.filename().string();
    if (name.empty() || name == "." || name == "..") fail(target_, EISDIR);
    static std::atomic<unsigned long> counter{0};
    InFlight& files = in_flight_files();
    // Listed as it is created, so that an interrupt finds every one.
    std::lock_guard lock(files.mutex);
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = dir / temp_name(name, counter.fetch_add(1));
        // Recorded before it is made: a process killed in between leaves a
        // record of a file that is not there, never a file without a record.
        if (files.recording) {
            std::error_code ec;
            const fs::path absolute = fs::absolute(path_, ec).lexically_normal();
            if (ec || !files.recording->add_record(absolute.native())) {
                err = ec ? ec.value() : errno;
                path_.clear();
                throw RuntimeError(fmt::format("cannot write '{}': its temporary file cannot be recorded in {}: {}",
                                               target_.string(), files.recording->path().string(),
                                               std::strerror(err)));
            }
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            try {
                files.paths.insert(path_.native());
            } catch (const std::exception&) {
                ::close(fd_);
                ::unlink(path_.c_str());
                throw;
            }
            // The replacement keeps the permissions of the file it replaces.
            if (exists) (void)::fchmod(fd_, st.st_mode & 07777);
            return;
        }
        err = errno;
        // Not made here: the record would name another's file.
        if (files.recording) files.recording->withdraw_last_record();
        if (err != EEXIST) break;
    }
    path_.clear();
    fail(target_, err);
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!done_ && !in_place_ && !path_.empty()) {
        InFlight& files = in_flight_files();
        std::lock_guard lock(files.mutex);
        ::unlink(path_.c_str());
        files.paths.erase(path_.native());
    }
    done_ = true;
}

void AtomicFile::write(std::string_view bytes) {
    if (done_ || fd_ < 0) throw RuntimeError(fmt::format("cannot write '{}': file already closed", target_.string()));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(target_, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    written_ += bytes.size();
    constexpr std::uint64_t kStep = std::uint64_t{8} << 20;
    if (!in_place_ && written_ - handed_ >= kStep) {
        // Starts the writing to disk without waiting for it; advice only.
        (void)::sync_file_range(fd_, static_cast<off64_t>(handed_), static_cast<off64_t>(written_ - handed_),
                                SYNC_FILE_RANGE_WRITE);
        handed_ = written_;
    }
}

void AtomicFile::close_descriptor() {
    if (fd_ < 0) return;
    // Never retried, not even after EINTR: on Linux the descriptor is gone.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        const int err = errno;
        discard();
        fail(target_, err);
    }
}

void AtomicFile::commit() {
    if (done_) throw RuntimeError(fmt::format("cannot write '{}': file already closed", target_.string()));
    close_descriptor();
    if (in_place_) {
        done_ = true;
        note_committed(target_);
        return;
    }
    // Synced by name: a library that wrote the file itself may have created
    // it anew under the same name.
    int err = 0;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        if (::fdatasync(fd) != 0) err = errno;
        ::close(fd);
    }
    if (err == 0) {
        InFlight& files = in_flight_files();
        std::lock_guard lock(files.mutex);
        if (::rename(path_.c_str(), dest_.c_str()) != 0) {
            err = errno;
        } else {
            files.paths.erase(path_.native());
        }
    }
    if (err != 0) {
        discard();
        fail(target_, err);
    }
    done_ = true;
    note_committed(target_);
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    AtomicFile f(target);
    f.write(bytes);
    f.commit();
}

void write_file_atomically(const fs::path& target, const std::function<void(const fs::path& path)>& write) {
    AtomicFile f(target);
    f.close_descriptor();
    write(f.path());
    f.commit();
}

namespace {

// The target's name in `name` when it is named as AtomicFile names a
// temporary file, ".<name>.<pid>.<n>.tmp" (the target's name perhaps cut),
// else none.
std::optional<std::string_view> target_of_temporary_name(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    for (int part = 0; part < 2; ++part) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
        if (name.substr(dot + 1).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        name = name.substr(0, dot);
    }
    if (name.size() < 2) return std::nullopt;
    return name.substr(1);
}

// Whether the file `name` (in the lock's folder) is named as the outputs of
// the base `base` are: the base's name, then "_" or "." and more.
bool named_as_outputs_of(std::string_view name, std::string_view base) {
    return !base.empty() && name.size() > base.size() && name.starts_with(base) &&
           (name[base.size()] == '_' || name[base.size()] == '.');
}

// Whether the file `name`, named as the outputs of `base`, may be an output
// of a longer base in the folder `dir` all the same: the outputs of base
// "r" and of base "r_2" are named alike ("r_2_map_O3.png" may be either's),
// so a base whose name is a beginning of `name` ending before a "_" or "."
// and whose lock file "<name>.lock" is in the folder (a run of it is
// writing, or one was killed and the next has not yet cleared its records)
// may own it. A lock file that cannot be looked at counts as there; one
// whose name would be too long for a file cannot be.
bool may_be_of_a_longer_base(int dir, std::string_view name, std::string_view base) {
    for (std::size_t at = base.size() + 1; at < name.size(); ++at) {
        if (name[at] != '_' && name[at] != '.') continue;
        const std::string lock_name = std::string(name.substr(0, at)) + ".lock";
        struct stat st {};
        if (::fstatat(dir, lock_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOENT && errno != ENAMETOOLONG) return true;
    }
    return false;
}

// The name, in the lock's folder, of the file that `record` names when it
// is a temporary file of one of the base's outputs: a file right in
// `folder` (the absolute path of the lock's folder, without "." or ".."),
// so named that no link or ".." is on the way, whose name is the temporary
// name of a target named as the base's outputs are and as no longer base's
// with a lock file in the folder `dir` (that folder, opened). None for
// every other record.
std::optional<std::string_view> own_temporary_file(std::string_view record, std::string_view folder, int dir,
                                                   std::string_view base) {
    if (!record.starts_with(folder)) return std::nullopt;
    std::string_view name = record.substr(folder.size());
    if (!folder.ends_with('/')) {
        if (!name.starts_with('/')) return std::nullopt;
        name.remove_prefix(1);
    }
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    const std::optional<std::string_view> target = target_of_temporary_name(name);
    if (!target || !named_as_outputs_of(*target, base) || may_be_of_a_longer_base(dir, *target, base))
        return std::nullopt;
    return name;
}

// The longest record read whole: no path of the system is longer.
constexpr std::size_t kMaxRecordBytes = 4096;

}  // namespace

temporary_files::Recording::Recording(FileLock& lock, std::string_view output_name) {
    InFlight& files = in_flight_files();
    std::lock_guard guard(files.mutex);
    if (files.recording) throw RuntimeError("temporary files are already recorded in a lock's file");
    // The folder as the records name it (AtomicFile records absolute paths
    // without "." or ".."); what is removed is named in the folder the lock
    // opened, never through the record's own path.
    std::error_code ec;
    const std::string folder = fs::absolute(lock.path(), ec).lexically_normal().parent_path().native();
    const auto leave = [&](std::string_view record) {
        if (left_alone_++ == 0) first_left_alone_ = bounded_repr(record);
    };
    lock.for_each_record(kMaxRecordBytes, [&](std::string_view record, bool whole) {
        const std::optional<std::string_view> name =
            whole && !ec && !folder.empty() ? own_temporary_file(record, folder, lock.folder(), output_name)
                                            : std::nullopt;
        if (!name) return leave(record);
        const std::string file(*name);
        struct stat st {};
        if (::fstatat(lock.folder(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) leave(record);  // a file that is gone was committed, or never made
            return;
        }
        // A link, a folder, a pipe, or a file with another name elsewhere is
        // no temporary file that AtomicFile made.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return leave(record);
        if (::unlinkat(lock.folder(), file.c_str(), 0) == 0) {
            ++removed_;
        } else if (errno != ENOENT) {
            leave(record);
        }
    });
    lock.clear_records();
    files.recording = &lock;
}

temporary_files::Recording::~Recording() {
    InFlight& files = in_flight_files();
    std::lock_guard guard(files.mutex);
    files.recording = nullptr;
}

}  // namespace zem

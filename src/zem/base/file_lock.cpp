// The exclusive file lock (flock on a file of its own; see file_lock.hpp).
#include "zem/base/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"

namespace zem {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int err) {
    throw RuntimeError("Cannot lock " + path.string() + ": " + std::strerror(err));
}

// A descriptor closed when it goes, unless it is handed on.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in the folder `dir` is still the file open as `fd`, looked
// at without following a link.
bool still_named(int dir, const std::string& name, int fd) {
    struct stat mine {}, named {};
    return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, named);
}

// The lock's file removed from its folder while it is still this holder's.
void remove_if_still_named(int dir, const std::string& name, int fd) noexcept {
    if (still_named(dir, name, fd)) ::unlinkat(dir, name.c_str(), 0);
}

[[noreturn]] void refuse_link(const fs::path& path, int dir, const std::string& name) {
    std::string to(4096, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), to.data(), to.size());
    to.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    throw RuntimeError("Cannot lock " + path.string() + ": not a regular file (a symbolic link to " +
                       bounded_repr(to) + "); a lock file is a file of its own and is never followed through a " +
                       "link: remove the link and start again");
}

// The locks this process holds, by descriptor, with their folders and
// names. A lock is listed from the moment it is taken until its file is
// gone, under the mutex, so that a signal's removal finds every file this
// process holds and never one that another holder has made since.
struct Held {
    struct File {
        int dir;
        std::string name;
    };
    std::mutex mutex;
    std::map<int, File> files;
};

Held& held() {
    static Held* const h = new Held;  // never destroyed: a signal may come while exit() runs
    return *h;
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") fail(path, EISDIR);
    // The folder is reached as the caller names it, once; the file is
    // named in it alone from here on.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    Descriptor dir{::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) fail(path, errno);
    Held& h = held();
    std::lock_guard list(h.mutex);
    // A file that its holder removed (or someone replaced) after this
    // process opened it locks nothing: open the file of that name again.
    for (;;) {
        // Records are appended (O_APPEND); nothing here waits on what is
        // not a regular file, and a link is never followed (a dangling one
        // is not made a file elsewhere).
        Descriptor file{::openat(dir.fd, name.c_str(),
                                 O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644)};
        if (file.fd < 0) {
            const int err = errno;
            struct stat st {};
            if (err == ELOOP && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                refuse_link(path, dir.fd, name);
            }
            fail(path, err);
        }
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) fail(path, errno);
        if (!S_ISREG(st.st_mode)) {
            throw RuntimeError("Cannot lock " + path.string() + ": not a regular file (" + file_kind(st.st_mode) + ")");
        }
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) return std::nullopt;
            if (err == EINTR) continue;
            fail(path, err);
        }
        if (!still_named(dir.fd, name, file.fd)) continue;
        // Another name of the file would share its records and their
        // removal with a file elsewhere: nothing has been written yet.
        if (::fstat(file.fd, &st) != 0) fail(path, errno);
        if (st.st_nlink > 1) {
            throw RuntimeError(fmt::format("Cannot lock {}: the file has {} other hard link(s); a lock file is a file "
                                           "of its own, and nothing was written to it: remove it and start again",
                                           path.string(), st.st_nlink - 1));
        }
        try {
            h.files.emplace(file.fd, Held::File{dir.fd, name});
        } catch (const std::exception&) {
            ::unlinkat(dir.fd, name.c_str(), 0);
            throw;
        }
        const int fd = file.release();
        return FileLock(path, dir.release(), std::move(name), fd);
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      last_record_at_(std::exchange(other.last_record_at_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        dir_ = std::exchange(other.dir_, -1);
        fd_ = std::exchange(other.fd_, -1);
        last_record_at_ = std::exchange(other.last_record_at_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

// The file goes while the lock is still held: whoever opens the name from
// here on gets a new file, and whoever had opened this one sees that it was
// removed once it holds the lock.
void FileLock::release() noexcept {
    if (fd_ < 0) return;
    Held& h = held();
    std::lock_guard list(h.mutex);
    remove_if_still_named(dir_, name_, fd_);
    ::close(fd_);
    ::close(dir_);
    h.files.erase(fd_);
    fd_ = -1;
    dir_ = -1;
}

std::vector<std::string> FileLock::records(std::size_t max_bytes) const {
    std::vector<std::string> out;
    if (fd_ < 0) return out;
    std::string bytes;
    char block[65536];
    for (off_t at = 0; bytes.size() < max_bytes;) {
        const ssize_t n = ::pread(fd_, block, std::min(sizeof block, max_bytes - bytes.size()), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
        at += n;
    }
    for (std::size_t begin = 0;;) {
        const std::size_t end = bytes.find('\0', begin);
        if (end == std::string::npos) break;
        out.emplace_back(bytes, begin, end - begin);
        begin = end + 1;
    }
    return out;
}

void FileLock::for_each_record(std::size_t max_record,
                               const std::function<void(std::string_view record, bool whole)>& each) const {
    if (fd_ < 0) return;
    std::string record;
    bool cut = false;
    char block[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd_, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += n;
        for (std::string_view rest(block, static_cast<std::size_t>(n)); !rest.empty();) {
            const std::size_t end = rest.find('\0');
            const std::string_view part = rest.substr(0, end);
            const std::size_t room = max_record - std::min(max_record, record.size());
            if (part.size() > room) cut = true;
            record.append(part.substr(0, std::min(part.size(), room)));
            if (end == std::string_view::npos) break;
            each(record, !cut);
            record.clear();
            cut = false;
            rest.remove_prefix(end + 1);
        }
    }
    if (!record.empty() || cut) each(record, false);  // the file ends inside it
}

void FileLock::clear_records() noexcept {
    if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) last_record_at_ = -1;
}

bool FileLock::add_record(std::string_view record) noexcept {
    if (fd_ < 0 || record.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return false;
    }
    std::string bytes;
    struct stat st {};
    try {
        bytes.assign(record);
        bytes.push_back('\0');
    } catch (const std::exception&) {
        errno = ENOMEM;
        return false;
    }
    if (::fstat(fd_, &st) != 0) return false;
    // One write, appended whole at the file's end (O_APPEND); a part of it
    // that the disk took is taken back, so that no cut record runs into the
    // next one.
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(bytes.size())) {
            last_record_at_ = st.st_size;
            return true;
        }
        const int err = n < 0 ? errno : ENOSPC;
        (void)::ftruncate(fd_, st.st_size);
        errno = err;
        return false;
    }
}

void FileLock::withdraw_last_record() noexcept {
    if (fd_ >= 0 && last_record_at_ >= 0) (void)::ftruncate(fd_, static_cast<off_t>(last_record_at_));
    last_record_at_ = -1;
}

namespace held_locks {

std::size_t remove_all_and_stop() noexcept {
    Held& h = held();
    h.mutex.lock();  // never unlocked: no lock is taken or released from here on
    std::size_t removed = 0;
    for (const auto& [fd, file] : h.files) {
        if (!still_named(file.dir, file.name, fd)) continue;
        if (::unlinkat(file.dir, file.name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace held_locks

}  // namespace zem

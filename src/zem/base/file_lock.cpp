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

#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"

namespace zem {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int err) {
    throw RuntimeError("Cannot lock " + path.string() + ": " + std::strerror(err));
}

// The locks this process holds, by descriptor, with their files. A lock is
// listed from the moment it is taken until its file is gone, under the
// mutex, so that a signal's removal finds every file this process holds and
// never one that another holder has made since.
struct Held {
    std::mutex mutex;
    std::map<int, std::string> files;
};

Held& held() {
    static Held* const h = new Held;  // never destroyed: a signal may come while exit() runs
    return *h;
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const fs::path& path) {
    Held& h = held();
    std::lock_guard list(h.mutex);
    // A file that its holder removed (or someone replaced) after this
    // process opened it locks nothing: open the file of that name again.
    for (;;) {
        // Records are appended (O_APPEND); nothing here waits on what is
        // not a regular file.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) fail(path, errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            fail(path, err);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            throw RuntimeError("Cannot lock " + path.string() + ": not a regular file (" + file_kind(st.st_mode) + ")");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return std::nullopt;
            if (err == EINTR) continue;
            fail(path, err);
        }
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            try {
                h.files.emplace(fd, path.string());
            } catch (const std::exception&) {
                ::unlink(path.c_str());
                ::close(fd);
                throw;
            }
            return FileLock(path, fd);
        }
        ::close(fd);
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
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
    ::unlink(path_.c_str());
    ::close(fd_);
    h.files.erase(fd_);
    fd_ = -1;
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

void FileLock::clear_records() noexcept {
    if (fd_ >= 0) (void)::ftruncate(fd_, 0);
}

bool FileLock::add_record(std::string_view record) noexcept {
    if (fd_ < 0 || record.find('\0') != std::string_view::npos) return false;
    std::string bytes(record);
    bytes.push_back('\0');
    // One write, appended whole at the file's end (O_APPEND).
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(bytes.size());
    }
}

namespace held_locks {

std::size_t remove_all_and_stop() noexcept {
    Held& h = held();
    h.mutex.lock();  // never unlocked: no lock is taken or released from here on
    std::size_t removed = 0;
    for (const auto& [fd, file] : h.files) {
        if (::unlink(file.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace held_locks

}  // namespace zem

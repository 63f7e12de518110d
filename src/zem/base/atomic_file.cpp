#include "zem/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"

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

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)), dest_(resolve_links(target_)) {
    struct stat st {};
    const bool exists = ::stat(dest_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(target_, EISDIR);
        in_place_ = true;
        path_ = dest_;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) fail(target_, errno);
        return;
    }
    const fs::path dir = dest_.parent_path();
    const std::string name = dest_.filename().string();
    if (name.empty() || name == "." || name == "..") fail(target_, EISDIR);
    static std::atomic<unsigned long> counter{0};
    InFlight& files = in_flight_files();
    // Listed as it is created, so that an interrupt finds every one.
    std::lock_guard lock(files.mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = dir / temp_name(name, counter.fetch_add(1));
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
        if (errno != EEXIST) break;
    }
    const int err = errno;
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

// The number of a process in the name of a temporary file of a target
// whose name begins with `prefix` (".<prefix>...<pid>.<n>.tmp"); none for
// any other name.
std::optional<pid_t> temporary_file_pid(std::string_view name, std::string_view prefix) {
    if (name.size() < 1 + prefix.size() || name[0] != '.' || name.substr(1, prefix.size()) != prefix) {
        return std::nullopt;
    }
    if (!name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    // The write's number, then the process's, each after a dot.
    std::uint64_t parts[2] = {0, 0};
    for (std::uint64_t& part : parts) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
        const std::string_view digits = name.substr(dot + 1);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), part);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        name = name.substr(0, dot);
    }
    // Something of the target's name is left before the process's number.
    if (name.size() <= 1 + prefix.size() || parts[1] == 0 || parts[1] > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(parts[1]);
}

// When the live process `pid` started, in seconds since the epoch; none
// when that cannot be told.
std::optional<double> process_start(pid_t pid) {
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat_file, line)) return std::nullopt;
    // The fields after the command's name (which may hold blanks and
    // parentheses) and its closing parenthesis: the state is field 3, the
    // start time (clock ticks after boot) field 22.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (ticks == 0) return std::nullopt;
    std::ifstream proc_stat("/proc/stat");
    long long boot = -1;
    for (std::string l; std::getline(proc_stat, l);) {
        if (l.rfind("btime ", 0) == 0) boot = std::atoll(l.c_str() + 6);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || hz <= 0) return std::nullopt;
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

// Whether the process that wrote a file last changed at `mtime` (seconds
// since the epoch) under number `pid` is gone.
bool writer_gone(pid_t pid, double mtime) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const std::optional<double> start = process_start(pid);
    // The boot time is in whole seconds: a margin of two.
    return start && *start > mtime + 2;
}

}  // namespace

std::size_t temporary_files::remove_left_by_gone_processes(const fs::path& folder, std::string_view prefix) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return 0;
    const pid_t self = ::getpid();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        const std::optional<pid_t> pid = temporary_file_pid(name, prefix);
        if (!pid || *pid == self) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
        if (writer_gone(*pid, mtime) && ::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace zem

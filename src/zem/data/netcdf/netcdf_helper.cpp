// Reading files through netCDF-C in a helper process. A damaged netCDF-4
// file that zem's own reader declines can crash netCDF-C or HDF5, or make
// them allocate gigabytes for a file of a few kilobytes; in the helper
// that costs the one file, not the run. The helper is a program of its
// own, started with posix_spawn: forking a process that runs threads and
// then calling into libraries is not safe.
//
// The helper reads the file with read_raw_netcdf_c under memory and CPU
// limits and writes the RawFile (or the error) to file descriptor 3 in the
// compact form below; the caller reads it back under a wall-clock limit.
// A reading of part of the file ("--select") goes in two steps within the
// one helper: it writes the file's header (the coordinates with their
// values), the caller decides what to read from it and writes the
// selection to the helper's standard input, and the helper reads those
// values alone and writes the RawFile.
#include <fcntl.h>
#include <netcdf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/program.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

extern char** environ;

namespace zem::detail {

namespace {

constexpr const char* kHelperName = "zem-netcdf-helper";
constexpr int kOutputFd = 3;
constexpr char kMagic[4] = {'Z', 'N', 'C', '1'};
constexpr char kTrailer[4] = {'E', 'N', 'D', '.'};
constexpr const char* kSelectOption = "--select";

constexpr std::uint64_t kMiB = 1 << 20;

// ---------------------------------------------------------------------------
// Limits.
// ---------------------------------------------------------------------------

struct Limits {
    std::uint64_t overhead = 0;    // bytes beside the values
    std::uint64_t value_cap = 0;   // the most the values may take
    std::uint64_t seconds = 0;     // wall clock (and CPU) time
};

Limits limits_for(std::uint64_t file_size) {
    Limits l;
    l.overhead = 512 * kMiB + 2 * std::min<std::uint64_t>(file_size, UINT64_MAX / 8);
    l.value_cap = 256 * kMiB + 1024 * std::min<std::uint64_t>(file_size, UINT64_MAX / 2048);
    l.seconds = 10 + file_size / (4 * kMiB);
    return l;
}

// The time granted besides for reading values as `to_read` says, in a
// file of `file_size` bytes: 1 s per 16 MiB of the values and per 16 MiB
// of the stored values the reads pass through (decompressing them above
// all), and 1 s per thousand reads (some 8 us each). A read passes through
// no more than the file holds decompressed (1024 times its size, as for the
// values, plus 256 MiB): a damaged size buys no more than that per read.
std::uint64_t seconds_for_values(const ValuesToRead& to_read, std::uint64_t value_cap, std::uint64_t file_size) {
    const double per_read = 256.0 * kMiB + 1024.0 * static_cast<double>(file_size);
    const double passed = std::min(static_cast<double>(to_read.passed), per_read * static_cast<double>(to_read.calls));
    const double seconds = static_cast<double>(std::min(to_read.bytes, value_cap)) / (16.0 * kMiB) +
                           passed / (16.0 * kMiB) + static_cast<double>(to_read.calls) / 1000.0;
    return static_cast<std::uint64_t>(std::min(seconds, 1e9));
}

std::uint64_t file_size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string gib_text(std::uint64_t bytes) { return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1 << 30)); }

// ---------------------------------------------------------------------------
// The stream: numbers little-endian as the machine holds them (both ends
// are the same build), texts and arrays with their length first.
// ---------------------------------------------------------------------------

enum Outcome : std::uint8_t { kRead = 0, kError = 1, kOutOfMemory = 2, kMoreTime = 3, kHeader = 4 };

enum ValueTag : std::uint8_t { kNull, kFalse, kTrue, kInt, kUint, kReal, kText, kList, kObject };

class Sink {
public:
    // The buffer is taken whole at once: writing allocates nothing more,
    // so running out of memory cannot cut a result short.
    explicit Sink(int fd) : fd_(fd) { buf_.reserve(2 * kFlushAt); }
    // Into a text instead of a file descriptor.
    explicit Sink(std::string& into) : into_(&into) {}

    void raw(const void* p, std::size_t n) {
        if (n >= kFlushAt) {
            flush();
            write_all(p, n);
            return;
        }
        buf_.append(static_cast<const char*>(p), n);
        if (buf_.size() >= kFlushAt) flush();
    }
    template <class T>
    void num(T x) {
        static_assert(std::is_arithmetic_v<T>);
        raw(&x, sizeof x);
    }
    void text(std::string_view s) {
        num<std::uint64_t>(s.size());
        raw(s.data(), s.size());
    }
    void flush() {
        write_all(buf_.data(), buf_.size());
        buf_.clear();
    }

private:
    static constexpr std::size_t kFlushAt = 1 << 20;

    void write_all(const void* p, std::size_t n) {
        const char* q = static_cast<const char*>(p);
        if (into_) {
            into_->append(q, n);
            return;
        }
        while (n > 0) {
            const ssize_t k = ::write(fd_, q, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) throw RuntimeError(fmt::format("cannot hand the values over: {}", std::strerror(errno)));
            q += k;
            n -= static_cast<std::size_t>(k);
        }
    }

    int fd_ = -1;
    std::string* into_ = nullptr;
    std::string buf_;
};

struct TimedOut {};
struct CutShort {};

class Source {
public:
    // `deadline`: reads wait no longer (TimedOut); `cap`: no count or
    // length in the stream asks for more bytes than this (else CutShort).
    Source(int fd, std::optional<std::chrono::steady_clock::time_point> deadline, std::uint64_t cap)
        : fd_(fd), deadline_(deadline), cap_(cap) {}

    void raw(void* p, std::size_t n) {
        char* out = static_cast<char*>(p);
        while (n > 0) {
            if (pos_ == end_) {
                if (n >= kBuffer) {
                    const std::size_t k = fill(out, n);
                    out += k;
                    n -= k;
                    continue;
                }
                end_ = fill(buf_.data(), kBuffer);
                pos_ = 0;
            }
            const std::size_t k = std::min(n, end_ - pos_);
            std::memcpy(out, buf_.data() + pos_, k);
            pos_ += k;
            out += k;
            n -= k;
        }
    }
    // Moves the deadline `seconds` later.
    void extend(std::uint64_t seconds) {
        if (deadline_) *deadline_ += std::chrono::seconds(std::min<std::uint64_t>(seconds, 1'000'000'000));
    }
    template <class T>
    T num() {
        T x;
        raw(&x, sizeof x);
        return x;
    }
    // A count of items of `item_size` bytes each.
    std::size_t count(std::uint64_t item_size) {
        const auto n = num<std::uint64_t>();
        if (item_size != 0 && n > cap_ / item_size) throw CutShort{};
        return static_cast<std::size_t>(n);
    }
    std::string text() {
        std::string s(count(1), '\0');
        raw(s.data(), s.size());
        return s;
    }

private:
    static constexpr std::size_t kBuffer = 1 << 16;

    // Reads some bytes (at least one) into `p`.
    std::size_t fill(char* p, std::size_t n) {
        for (;;) {
            if (deadline_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                                        std::chrono::steady_clock::now());
                if (left.count() <= 0) throw TimedOut{};
                pollfd pfd{fd_, POLLIN, 0};
                const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
                if (r < 0 && errno != EINTR) throw CutShort{};
                if (r <= 0) continue;
            }
            const ssize_t k = ::read(fd_, p, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) throw CutShort{};
            return static_cast<std::size_t>(k);
        }
    }

    int fd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::uint64_t cap_;
    std::vector<char> buf_ = std::vector<char>(kBuffer);
    std::size_t pos_ = 0, end_ = 0;
};

void put_value(Sink& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean: out.num<std::uint8_t>(v.get<bool>() ? kTrue : kFalse); return;
        case Value::value_t::number_integer:
            out.num<std::uint8_t>(kInt);
            out.num(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            out.num<std::uint8_t>(kUint);
            out.num(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            out.num<std::uint8_t>(kReal);
            out.num(v.get<double>());
            return;
        case Value::value_t::string:
            out.num<std::uint8_t>(kText);
            out.text(v.get_ref<const std::string&>());
            return;
        case Value::value_t::array:
            out.num<std::uint8_t>(kList);
            out.num<std::uint64_t>(v.size());
            for (const auto& e : v) put_value(out, e);
            return;
        case Value::value_t::object:
            out.num<std::uint8_t>(kObject);
            out.num<std::uint64_t>(v.size());
            for (const auto& [key, e] : v.items()) {
                out.text(key);
                put_value(out, e);
            }
            return;
        default: out.num<std::uint8_t>(kNull); return;
    }
}

Value get_value(Source& in, int depth = 0) {
    if (depth > 64) throw CutShort{};
    switch (in.num<std::uint8_t>()) {
        case kNull: return Value();
        case kFalse: return Value(false);
        case kTrue: return Value(true);
        case kInt: return Value(in.num<std::int64_t>());
        case kUint: return Value(in.num<std::uint64_t>());
        case kReal: return Value(in.num<double>());
        case kText: return Value(in.text());
        case kList: {
            Value a = Value::array();
            for (std::size_t i = 0, n = in.count(1); i < n; ++i) a.push_back(get_value(in, depth + 1));
            return a;
        }
        case kObject: {
            Value o = Value::object();
            for (std::size_t i = 0, n = in.count(1); i < n; ++i) {
                std::string key = in.text();
                o[key] = get_value(in, depth + 1);
            }
            return o;
        }
        default: throw CutShort{};
    }
}

void put_data(Sink& out, const ArrayData& data) {
    out.num<std::uint8_t>(static_cast<std::uint8_t>(data.index()));
    std::visit(
        [&](const auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            out.num<std::uint64_t>(a.size());
            if constexpr (std::is_same_v<T, OptString>) {
                for (const auto& s : a) {
                    out.num<std::uint8_t>(s.has_value());
                    if (s) out.text(*s);
                }
            } else if constexpr (std::is_trivially_copyable_v<T>) {
                out.raw(a.data(), a.size() * sizeof(T));
            } else {
                throw RuntimeError("values of this kind cannot be handed over");
            }
        },
        data);
}

// The alternative of ArrayData at `index`, read from `in`.
template <std::size_t I = 0>
ArrayData get_data(Source& in, std::size_t index) {
    if constexpr (I == std::variant_size_v<ArrayData>) {
        throw CutShort{};
    } else {
        if (index != I) return get_data<I + 1>(in, index);
        using A = std::variant_alternative_t<I, ArrayData>;
        using T = typename A::value_type;
        if constexpr (std::is_same_v<T, OptString>) {
            A a(in.count(sizeof(T)));
            for (auto& s : a) {
                if (in.num<std::uint8_t>()) {
                    s = in.text();
                } else {
                    s.reset();
                }
            }
            return a;
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            A a(in.count(sizeof(T)));
            in.raw(a.data(), a.size() * sizeof(T));
            return a;
        } else {
            throw CutShort{};
        }
    }
}

void put_raw_file(Sink& out, const RawFile& f) {
    out.num<std::uint64_t>(f.dims.size());
    for (const auto& [name, len] : f.dims) {
        out.text(name);
        out.num<std::uint64_t>(len);
    }
    put_value(out, f.attrs);
    out.num<std::uint64_t>(f.vars.size());
    for (const auto& v : f.vars) {
        out.text(v.name);
        out.num<std::int32_t>(v.type);
        out.num<std::uint64_t>(v.dims.size());
        for (std::size_t i = 0; i < v.dims.size(); ++i) {
            out.text(v.dims[i]);
            out.num<std::uint64_t>(i < v.shape.size() ? v.shape[i] : 0);
        }
        put_value(out, v.attrs);
        put_data(out, v.data);
        out.text(v.chars);
    }
    out.num<std::uint64_t>(f.left_out.size());
    for (const auto& name : f.left_out) out.text(name);
    out.raw(kTrailer, 4);
}

RawFile get_raw_file(Source& in) {
    RawFile f;
    f.dims.resize(in.count(sizeof(f.dims[0])));
    for (auto& [name, len] : f.dims) {
        name = in.text();
        len = in.num<std::uint64_t>();
    }
    f.attrs = get_value(in);
    f.vars.resize(in.count(sizeof(RawVar)));
    for (auto& v : f.vars) {
        v.name = in.text();
        v.type = in.num<std::int32_t>();
        v.dims.resize(in.count(sizeof(std::string) + sizeof(std::size_t)));
        v.shape.resize(v.dims.size());
        for (std::size_t i = 0; i < v.dims.size(); ++i) {
            v.dims[i] = in.text();
            v.shape[i] = in.num<std::uint64_t>();
        }
        v.attrs = get_value(in);
        v.data = get_data(in, in.num<std::uint8_t>());
        v.chars = in.text();
    }
    f.left_out.resize(in.count(sizeof(std::string)));
    for (auto& name : f.left_out) name = in.text();
    char end[4];
    in.raw(end, 4);
    if (std::memcmp(end, kTrailer, 4) != 0) throw CutShort{};
    return f;
}

// A selection (the caller's answer to the header), with the number of
// variables first and each variable's axes.
void put_selection(Sink& out, const Selection& selection) {
    out.raw(kMagic, 4);
    out.num<std::uint64_t>(selection.size());
    for (const auto& var : selection) {
        out.num<std::uint64_t>(var.size());
        for (const auto& axis : var) {
            out.num<std::uint8_t>(axis.kind);
            out.num<std::uint64_t>(axis.positions.size());
            for (const auto p : axis.positions) out.num<std::uint64_t>(p);
        }
    }
    out.raw(kTrailer, 4);
}

Selection get_selection(Source& in) {
    char magic[4];
    in.raw(magic, 4);
    if (std::memcmp(magic, kMagic, 4) != 0) throw CutShort{};
    Selection selection(in.count(sizeof(VariableSelection)));
    for (auto& var : selection) {
        var.resize(in.count(sizeof(AxisSelection)));
        for (auto& axis : var) {
            const auto kind = in.num<std::uint8_t>();
            if (kind > AxisSelection::missing) throw CutShort{};
            axis.kind = static_cast<AxisSelection::Kind>(kind);
            axis.positions.resize(in.count(sizeof(std::size_t)));
            for (auto& p : axis.positions) p = static_cast<std::size_t>(in.num<std::uint64_t>());
        }
    }
    char end[4];
    in.raw(end, 4);
    if (std::memcmp(end, kTrailer, 4) != 0) throw CutShort{};
    return selection;
}

void expect_magic(Source& in) {
    char magic[4];
    in.raw(magic, 4);
    if (std::memcmp(magic, kMagic, 4) != 0) throw CutShort{};
}

// ---------------------------------------------------------------------------
// The helper's side.
// ---------------------------------------------------------------------------

// The address space this process takes now.
std::uint64_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void limit_address_space(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve terabytes of address space up front.
    (void)bytes;
#else
    // The soft limit only: it is raised once the size of the values is
    // known, and a hard limit can be lowered but never raised again.
    rlimit rl{};
    if (::getrlimit(RLIMIT_AS, &rl) != 0) return;
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? bytes : std::min<rlim_t>(bytes, rl.rlim_max);
    ::setrlimit(RLIMIT_AS, &rl);
#endif
}

// ---------------------------------------------------------------------------
// The caller's side.
// ---------------------------------------------------------------------------

// The helper program: beside the running program (an installed or copied
// set of programs), else where the build put it (tests, benchmarks).
const std::string& helper_program() {
    static const std::string found = [] {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            const auto beside = self.parent_path() / kHelperName;
            if (::access(beside.c_str(), X_OK) == 0) return beside.string();
        }
#ifdef ZEM_NETCDF_HELPER
        if (::access(ZEM_NETCDF_HELPER, X_OK) == 0) return std::string(ZEM_NETCDF_HELPER);
#endif
        return std::string();
    }();
    return found;
}

// True when `path` is a regular file without the signature of any format
// netCDF-C reads (classic, HDF5 at 0, 512, 1024, ..., HDF4): netCDF-C's
// answer for it is known without starting a helper.
bool bears_no_signature(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool known = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    char head[8];
    if (!known && ::pread(fd, head, 4, 0) == 4) {
        known = std::memcmp(head, "CDF", 3) == 0 || std::memcmp(head, "\x0e\x03\x13\x01", 4) == 0;
    }
    static const char hdf5[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
    for (off_t at = 0; !known && at + 8 <= st.st_size; at = at ? at * 2 : 512) {
        known = ::pread(fd, head, 8, at) != 8 || std::memcmp(head, hdf5, 8) == 0;
    }
    ::close(fd);
    return !known;
}

// A started helper: killed and reaped, its pipe closed, unless waited for.
class Helper {
public:
    // `path` the file as the helper is to open it; with `select`, the
    // helper reads its selection from a socket this side writes to.
    Helper(const std::string& program, const std::string& path, bool select = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw RuntimeError(fmt::format("{}: cannot start {}: {}", path, kHelperName, std::strerror(errno)));
        }
        read_fd_ = fds[0];
        int input[2] = {-1, -1};
        if (select && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
            const int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            throw RuntimeError(fmt::format("{}: cannot start {}: {}", path, kHelperName, std::strerror(e)));
        }
        write_fd_ = input[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kOutputFd);
        if (select) {
            posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGPIPE, SIGXCPU, SIGSEGV, SIGBUS, SIGABRT}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        if (select) argv.push_back(const_cast<char*>(kSelectOption));
        argv.push_back(const_cast<char*>(path.c_str()));
        argv.push_back(nullptr);
        // Started as every child of the programs is: an interrupt hands it
        // the signal and waits for it, so that no helper reads on once the
        // program has ended.
        int rc = 0;
        interrupts::start_child(
            [&] {
                rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
                if (rc != 0) pid_ = -1;
                return pid_;
            },
            std::string(kHelperName) + " reading " + path);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        if (input[1] >= 0) ::close(input[1]);
        if (rc != 0) {
            ::close(read_fd_);
            if (write_fd_ >= 0) ::close(write_fd_);
            throw RuntimeError(fmt::format("{}: cannot start {}: {}", path, program, std::strerror(rc)));
        }
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (read_fd_ >= 0) ::close(read_fd_);
        if (write_fd_ >= 0) ::close(write_fd_);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    int fd() const { return read_fd_; }
    // Hands `bytes` to the helper's standard input and closes it; false
    // when the helper is gone.
    bool send(const std::string& bytes) {
        const char* p = bytes.data();
        std::size_t n = bytes.size();
        while (n > 0) {
            const ssize_t k = ::send(write_fd_, p, n, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        ::close(write_fd_);
        write_fd_ = -1;
        return true;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // The helper's wait status (-1 when it could not be had: an interrupt
    // took it, and the program ends with the interrupt's status).
    int wait() {
        const std::optional<int> status = interrupts::wait_child(pid_);
        pid_ = -1;
        return status.value_or(-1);
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace

void write_raw_file(int fd, const RawFile& f) {
    Sink out(fd);
    out.raw(kMagic, 4);
    out.num<std::uint8_t>(kRead);
    put_raw_file(out, f);
    out.flush();
}

RawFile read_raw_file(int fd) {
    Source in(fd, std::nullopt, UINT64_MAX);
    try {
        expect_magic(in);
        if (in.num<std::uint8_t>() != kRead) throw CutShort{};
        return get_raw_file(in);
    } catch (const CutShort&) {
        throw RuntimeError("the values handed over are cut short or do not check out");
    }
}

int run_netcdf_helper(int argc, char** argv) {
    static const char* const usage = "usage: zem-netcdf-helper [-h] [--version] [--select] FILE\n";
    static const std::string help = std::string(usage) +
                                    "\n"
                                    "Reads FILE through netCDF-C for zem and writes what it read to file\n"
                                    "descriptor 3. zem's programs start it, one file at a time; it is not\n"
                                    "meant to be run by hand.\n"
                                    "\n"
                                    "options:\n"
                                    "  -h, --help    show this help and exit\n"
                                    "  --version     show the version and exit\n"
                                    "  --select      write the file's header first and read what to read\n"
                                    "                of it from the standard input\n";
    // --select comes first; what follows is read as usual.
    const bool selecting = argc > 1 && argv[1] && std::string_view(argv[1]) == kSelectOption;
    std::vector<char*> args(argv, argv + argc);
    if (selecting) args.erase(args.begin() + 1);
    std::vector<std::string> operands;
    if (const auto status = read_command_line(static_cast<int>(args.size()), args.data(), kHelperName, help, operands,
                                              std::cout, std::cerr)) {
        return *status;
    }
    if (operands.size() != 1 || ::fcntl(kOutputFd, F_GETFD) < 0) {
        std::fprintf(stderr, "%s%s: error: %s\n", usage, kHelperName,
                     operands.size() != 1 ? "one FILE is needed" : "file descriptor 3 is not open");
        return 2;
    }
    const std::string path = operands.front();
    // Die with the caller; dump no core; be the first the kernel stops
    // when memory runs out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::ofstream("/proc/self/oom_score_adj") << "1000";

    const Limits limits = limits_for(file_size_of(path));
    // The soft limit only, raised with the time granted for the values.
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    auto limit_cpu = [&](std::uint64_t seconds) {
        cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY ? seconds : std::min<rlim_t>(seconds, cpu.rlim_max);
        ::setrlimit(RLIMIT_CPU, &cpu);
    };
    limit_cpu(limits.seconds);
    const std::uint64_t base = address_space_in_use();
    std::uint64_t limit = base + limits.overhead;
    limit_address_space(limit);

    Sink out(kOutputFd);
    out.raw(kMagic, 4);
    // The header handed over; the selection read back.
    Selector select;
    if (selecting) {
        select = [&](const RawFile& header) {
            out.num<std::uint8_t>(kHeader);
            put_raw_file(out, header);
            out.flush();
            Source in(STDIN_FILENO, std::nullopt, std::uint64_t{1} << 32);
            try {
                return get_selection(in);
            } catch (const CutShort&) {
                throw RuntimeError(fmt::format("{}: what to read of the file was not handed over", path));
            }
        };
    }
    try {
        const RawFile f = read_raw_netcdf_c(path, [&](const ValuesToRead& to_read) {
            const std::uint64_t capped = std::min(to_read.bytes, limits.value_cap);
            limit = base + limits.overhead + 2 * capped;
            limit_address_space(limit);
            // More time for the reading's work; the caller is told first.
            const std::uint64_t more = seconds_for_values(to_read, limits.value_cap, file_size_of(path));
            if (more > 0) {
                out.num<std::uint8_t>(kMoreTime);
                out.num<std::uint64_t>(more);
                out.flush();
                limit_cpu(limits.seconds + more);
            }
        }, select);
        out.num<std::uint8_t>(kRead);
        put_raw_file(out, f);
    } catch (const std::bad_alloc&) {
        out.num<std::uint8_t>(kOutOfMemory);
        out.num<std::uint64_t>(limit - base);
    } catch (const Error& e) {
        out.num<std::uint8_t>(kError);
        out.text(e.what());
    } catch (const std::exception& e) {
        out.num<std::uint8_t>(kError);
        out.text(fmt::format("{}: {}", path, e.what()));
    }
    out.flush();
    // No exit handlers: the libraries' clean-up at exit is of no use here.
    std::fflush(nullptr);
    ::_exit(0);
}

RawFile read_raw_netcdf_c_isolated(const std::string& path, const Narrowing* narrowing) {
    if (bears_no_signature(path)) throw RuntimeError(fmt::format("{}: {} (open)", path, nc_strerror(NC_ENOTNC)));
    const std::string& program = helper_program();
    if (program.empty()) {
        throw RuntimeError(fmt::format("{}: cannot read this file: the program {} (which reads files through "
                                       "netCDF-C) was not found beside this program",
                                       path, kHelperName));
    }
    const Limits limits = limits_for(file_size_of(path));
    // A narrowing that asks for something: the file's header first, then
    // the values it keeps alone.
    const bool selecting = narrowing && (narrowing->decide || (!narrowing->dim.empty() && narrowing->keep) ||
                                         (!narrowing->range_dim.empty() && narrowing->range));
    std::optional<NarrowedSelection> selected;
    // The helper takes an argument that begins with "-" for an option.
    Helper helper(program, path.starts_with('-') ? "./" + path : path, selecting);
    std::uint64_t seconds = limits.seconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Source in(helper.fd(), deadline, limits.overhead + 2 * limits.value_cap);
    std::optional<RawFile> result;
    std::string error;
    try {
        expect_magic(in);
        std::uint8_t outcome = in.num<std::uint8_t>();
        for (;;) {
            if (outcome == kMoreTime) {
                const auto more = in.num<std::uint64_t>();
                seconds += more;
                in.extend(more);
            } else if (outcome == kHeader && selecting && !selected) {
                const RawFile header = get_raw_file(in);
                selected = select_narrowing(header, *narrowing);
                std::string bytes;
                Sink answer(bytes);
                put_selection(answer, selected->selection);
                answer.flush();
                if (!helper.send(bytes)) throw CutShort{};
            } else {
                break;
            }
            outcome = in.num<std::uint8_t>();
        }
        switch (outcome) {
            case kRead:
                result = get_raw_file(in);
                if (selected) mark_selected(*result, *selected);
                break;
            case kError: error = in.text(); break;
            case kOutOfMemory:
                error = fmt::format("{}: reading the file through netCDF-C exceeded the memory limit ({})", path,
                                    gib_text(in.num<std::uint64_t>()));
                break;
            default: throw CutShort{};
        }
    } catch (const TimedOut&) {
        helper.kill();
        helper.wait();
        throw RuntimeError(fmt::format("{}: reading the file through netCDF-C exceeded the time limit ({} s)", path,
                                       seconds));
    } catch (const CutShort&) {
        const int status = helper.wait();
        if (status != -1 && WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            if (sig == SIGXCPU) {
                throw RuntimeError(fmt::format(
                    "{}: reading the file through netCDF-C exceeded the time limit ({} s)", path, seconds));
            }
            const char* what = ::sigdescr_np(sig);
            throw RuntimeError(fmt::format("{}: netCDF-C crashed reading the file ({})", path,
                                           what ? what : fmt::format("signal {}", sig)));
        }
        // It ended before it handed over what it read: it failed in a way
        // that left it no chance to say why (a sanitizer's report, an
        // escaped exception).
        throw RuntimeError(fmt::format("{}: netCDF-C crashed reading the file (exit status {})", path,
                                       status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    helper.wait();
    if (!result) throw RuntimeError(error);
    return std::move(*result);
}

}  // namespace zem::detail

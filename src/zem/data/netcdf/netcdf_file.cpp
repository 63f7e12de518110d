#include "zem/data/netcdf/netcdf_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/pool.hpp"

namespace zem::detail::nc {

File::File(const std::string& path) {
    fd_ = open_regular_input_file(path);  // never waits on a named pipe
    require(fd_ >= 0);
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    require(end >= 0);
    size_ = static_cast<std::uint64_t>(end);
    if (size_ <= kWholeFile) {
        whole_.resize(size_);
        read(0, whole_.data(), size_);
    }
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Bytes File::at(std::uint64_t a, std::uint64_t n) {
    require(a != kUndefined && a <= size_ && n <= size_ - a);
    const std::uint64_t off = a + base;
    require(off >= a && off <= size_ && n <= size_ - off);
    Bytes b;
    b.sizeof_addr = sizeof_addr;
    b.sizeof_len = sizeof_len;
    b.big_endian = big_endian;
    b.n = static_cast<std::size_t>(n);
    if (!whole_.empty() || size_ == 0) {
        b.p = whole_.data() + off;
        return b;
    }
    const std::uint64_t first = off / kBlock, last = n ? (off + n - 1) / kBlock : first;
    if (first == last) {
        b.p = block(first) + (off - first * kBlock);
        return b;
    }
    auto& buf = spans_.emplace_back(static_cast<std::size_t>(n));
    read(off, buf.data(), n);
    b.p = buf.data();
    return b;
}

void File::read_into(std::uint64_t a, void* out, std::uint64_t n) {
    require(a != kUndefined && a <= size_ && n <= size_ - a);
    const std::uint64_t off = a + base;
    require(off <= size_ && n <= size_ - off);
    if (n == 0) return;
    if (!whole_.empty()) {
        std::memcpy(out, whole_.data() + off, static_cast<std::size_t>(n));
        return;
    }
    // Large reads (a model field) go in pieces side by side: most of their
    // time is the first touch of the fresh memory they land in, which
    // several threads get through faster than one.
    const std::uint64_t pieces = std::min<std::uint64_t>(kMaxPieces, n / kPiece);
    if (pieces < 2) {
        read(off, out, n);
        return;
    }
    const std::uint64_t step = (n / pieces + 4095) & ~std::uint64_t{4095};
    std::vector<char> ok(pieces, 0);
    auto* dst = static_cast<char*>(out);
    pool::run_side_by_side(pieces, [&](std::size_t k) {
        const std::uint64_t begin = std::min(n, k * step), end = k + 1 == pieces ? n : std::min(n, (k + 1) * step);
        ok[k] = read_some(off + begin, dst + begin, end - begin);
    });
    require(std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }));
}

void File::read(std::uint64_t off, void* out, std::uint64_t n) { require(read_some(off, out, n)); }

bool File::read_some(std::uint64_t off, void* out, std::uint64_t n) const {
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 30));
        const ssize_t got = ::pread(fd_, dst, want, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // a read error, or the file shrank under us
        dst += got;
        off += static_cast<std::uint64_t>(got);
        n -= static_cast<std::uint64_t>(got);
    }
    return true;
}

const std::uint8_t* File::block(std::uint64_t index) {
    auto it = blocks_.find(index);
    if (it != blocks_.end()) return it->second.data();
    const std::uint64_t off = index * kBlock;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kBlock, size_ - off)));
    read(off, buf.data(), buf.size());
    return blocks_.emplace(index, std::move(buf)).first->second.data();
}

}  // namespace zem::detail::nc

namespace zem::detail {

namespace {

enum class Reader { any, classic, hdf5 };

// Runs one of the readers on the file at `path` (the one its format calls
// for with Reader::any): none when it declines, RuntimeError naming the
// file when the file is damaged.

std::optional<RawFile> run_reader(const std::string& path, Reader reader, const Narrowing* narrowing) {
    // zem's classic reader covers the whole classic format: a classic file
    // it declines when it chose the reader itself is damaged, and is not
    // handed on to netCDF-C (which reads some such files into garbage).
    bool chose_classic = false;
    try {
        nc::File f(path);
        if (reader == Reader::any) {
            const nc::Bytes head = f.at(0, std::min<std::uint64_t>(f.size(), 4));
            chose_classic = head.n == 4 && std::memcmp(head.p, "CDF", 3) == 0;
            reader = chose_classic ? Reader::classic : Reader::hdf5;
        }
        return reader == Reader::classic ? nc::read_classic(f, narrowing) : nc::read_hdf5(f, narrowing);
    } catch (const nc::Declined&) {
        if (chose_classic) throw RuntimeError(fmt::format("{}: damaged NetCDF file: the classic header does not check out", path));
        return std::nullopt;
    } catch (const nc::Damaged& e) {
        throw RuntimeError(fmt::format("{}: damaged NetCDF file: {}", path, e.what));
    } catch (const nc::Refused& e) {
        throw RuntimeError(fmt::format("{}: {}", path, e.what));
    }
}

}  // namespace

std::optional<RawFile> read_raw_netcdf3(const std::string& path) { return run_reader(path, Reader::classic, nullptr); }

Narrowing decided_narrowing(const Narrowing& narrowing, const std::vector<RawVar>& vars) {
    if (!narrowing.decide) return narrowing;
    std::vector<RawVar> coordinates;
    std::vector<std::pair<std::string, std::vector<std::string>>> variables;
    for (const auto& v : vars) {
        variables.emplace_back(v.name, v.dims);
        if (v.dims == std::vector<std::string>{v.name}) coordinates.push_back(v);
    }
    Narrowing out = narrowing.decide(coordinates, variables);
    out.decide = {};
    return out;
}

std::vector<std::size_t> kept_positions(std::vector<std::size_t> keep, std::size_t length) {
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    keep.erase(std::lower_bound(keep.begin(), keep.end(), length), keep.end());
    return keep;
}

std::optional<RawFile> read_raw_netcdf4(const std::string& path, const Narrowing* narrowing) {
    return run_reader(path, Reader::hdf5, narrowing);
}

std::optional<RawFile> read_raw_native(const std::string& path, const Narrowing* narrowing) {
    return run_reader(path, Reader::any, narrowing);
}

}  // namespace zem::detail

#pragma once
// Reading the structures of NetCDF files straight from the file, for zem's
// own readers: a checked cursor over bytes and the file it reads from.
// Every length is checked against what is there; whatever does not check
// out throws Declined, and the reader hands the file to netCDF-C.
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem::detail::nc {

// The file is not one the reader covers (or it does not check out).
struct Declined {};

// Declined because the bytes at hand ran out before the structure did.
struct OutOfBytes : Declined {};

[[noreturn]] inline void decline() { throw Declined{}; }

inline void require(bool ok) {
    if (!ok) decline();
}

// The file is certainly damaged (a checksum that does not match, a file
// shorter than its own structures say): reported, not handed on, since
// the libraries under netCDF-C do not all survive such files.
struct Damaged {
    std::string what;
};

[[noreturn]] inline void damaged(std::string what) { throw Damaged{std::move(what)}; }

// The file checks out but would take more memory than what it stores can
// account for (values it never wrote, to be read as fill): an error for the
// file, not handed on, since netCDF-C would build the same values.
struct Refused {
    std::string what;
};

// An address with all bits set: "undefined".
constexpr std::uint64_t kUndefined = std::numeric_limits<std::uint64_t>::max();

// Reading numbers from a checked span of bytes, little-endian (HDF5) or
// big-endian (classic netCDF).
struct Bytes {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    std::size_t pos = 0;
    int sizeof_addr = 8;
    int sizeof_len = 8;
    bool big_endian = false;

    std::size_t left() const { return n - pos; }
    const std::uint8_t* take(std::size_t k) {
        if (k > left()) throw OutOfBytes{};
        const std::uint8_t* q = p + pos;
        pos += k;
        return q;
    }
    void skip(std::size_t k) { take(k); }
    std::uint64_t u(std::size_t k) {
        require(k <= 8);
        const std::uint8_t* q = take(k);
        std::uint64_t v = 0;
        if (big_endian) {
            for (std::size_t i = 0; i < k; ++i) v = (v << 8) | q[i];
        } else {
            for (std::size_t i = 0; i < k; ++i) v |= static_cast<std::uint64_t>(q[i]) << (8 * i);
        }
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(u(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u(4)); }
    // An address; all bits set means "undefined".
    std::uint64_t addr() {
        const std::uint64_t v = u(static_cast<std::size_t>(sizeof_addr));
        if (sizeof_addr < 8 && v == (std::uint64_t{1} << (8 * sizeof_addr)) - 1) return kUndefined;
        return v;
    }
    std::uint64_t len() { return u(static_cast<std::size_t>(sizeof_len)); }
    void expect(const char* signature) {
        require(std::memcmp(take(4), signature, 4) == 0);
    }
    Bytes sub(std::size_t k) {
        Bytes b = *this;
        b.p = take(k);
        b.n = k;
        b.pos = 0;
        return b;
    }
};

// Numbers stored in `size` bytes (1, 2, 4 or 8) in either byte order.
inline std::uint64_t load_uint(const std::uint8_t* p, std::size_t size, bool big_endian) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | (big_endian ? p[i] : p[size - 1 - i]);
    return v;
}

inline std::int64_t load_int(const std::uint8_t* p, std::size_t size, bool is_signed, bool big_endian) {
    const std::uint64_t u = load_uint(p, size, big_endian);
    if (!is_signed || size == 8) return static_cast<std::int64_t>(u);
    const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
    return static_cast<std::int64_t>((u ^ sign) - sign);
}

// An IEEE single (size 4) or double (size 8).
inline double load_real(const std::uint8_t* p, std::size_t size, bool big_endian) {
    const std::uint64_t u = load_uint(p, size, big_endian);
    if (size == 4) {
        float x;
        const auto w = static_cast<std::uint32_t>(u);
        std::memcpy(&x, &w, 4);
        return x;
    }
    double x;
    std::memcpy(&x, &u, 8);
    return x;
}

// Reverses the bytes of every float or double in place.
template <class Vec>
void swap_bytes(Vec& values) {
    using T = typename Vec::value_type;
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    using W = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    for (auto& x : values) {
        W w;
        std::memcpy(&w, &x, sizeof w);
        if constexpr (sizeof(T) == 4) {
            w = __builtin_bswap32(w);
        } else {
            w = __builtin_bswap64(w);
        }
        std::memcpy(&x, &w, sizeof w);
    }
}

// The file: small files are read whole; larger ones through a cache of
// 64 KiB blocks for the structures and straight reads for the values.
// Not for sharing between threads.
class File {
public:
    explicit File(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t size() const { return size_; }
    std::uint64_t base = 0;  // where the HDF5 superblock starts; addresses count from it
    int sizeof_addr = 8;
    int sizeof_len = 8;
    bool big_endian = false;  // of the Bytes handed out

    // `n` bytes at address `a` (relative to the base), valid while the File lives.
    Bytes at(std::uint64_t a, std::uint64_t n);

    // Bytes [a, a + n) into `out` (large reads on several threads). Safe
    // to call from several threads at once: it reads no cached block.
    void read_into(std::uint64_t a, void* out, std::uint64_t n);

private:
    static constexpr std::uint64_t kWholeFile = 1 << 20;
    static constexpr std::uint64_t kBlock = 1 << 16;
    // Reads of values of at least two pieces are split over threads.
    static constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
    static constexpr std::uint64_t kMaxPieces = 4;

    void read(std::uint64_t off, void* out, std::uint64_t n);
    // Bytes [off, off + n) of the file, as far as they could be read.
    bool read_some(std::uint64_t off, void* out, std::uint64_t n) const;
    const std::uint8_t* block(std::uint64_t index);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> whole_;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
    std::deque<std::vector<std::uint8_t>> spans_;
};

// The readers proper, on an open file (Declined as above).
RawFile read_classic(File& f, const Narrowing* narrowing = nullptr);
RawFile read_hdf5(File& f, const Narrowing* narrowing = nullptr);

}  // namespace zem::detail::nc

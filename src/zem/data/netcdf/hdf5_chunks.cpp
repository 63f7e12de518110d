// The stored values of HDF5 datasets, for zem's reader of netCDF-4 files:
// compact, contiguous and chunked storage (a version-1 B-tree index), the
// deflate, shuffle and Fletcher-32 filters undone. The chunks of a
// variable are read and inflated on several threads at once, each into its
// own part of the values (deflate alone, and chunks without filters, a
// window at a time, so a thread holds little however large the chunk); a
// filter on one axis leaves out the chunks that hold none of the positions
// it names, and the positions a reading leaves out, along whichever axis,
// are skipped as each chunk is copied (contiguous values read so are read
// in parts of about a megabyte, as chunks). Once a variable's
// storage has been understood, whatever does not hold together inside its
// chunks (an index entry outside the variable or off its chunk grid, a
// filter mask or a shuffle element size the variable's filters deny, a
// chunk that does not unfilter to exactly a chunk's bytes) is damage,
// named with the variable: netCDF-C reads such chunks into garbage.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zem/base/pool.hpp"
#include "zem/data/netcdf/hdf5_internal.hpp"

namespace zem::detail::nc::hdf5 {

namespace {

// A chunk of `v` that does not hold together: `what` follows "a chunk of <name>".
[[noreturn]] void chunk_damaged(const StoredVar& v, const std::string& what) {
    damaged(fmt::format("a chunk of {} {}", v.name, what));
}

const char* filter_name(const Filter& fl) {
    switch (fl.id) {
        case 1: return "deflate";
        case 2: return "shuffle";
        default: return "Fletcher-32";
    }
}

// The Fletcher-32 sum the HDF5 filter stores after each chunk.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t bytes) {
    std::uint32_t sum1 = 0, sum2 = 0;
    std::size_t words = bytes / 2;
    while (words) {
        std::size_t run = std::min<std::size_t>(words, 360);
        words -= run;
        for (; run; --run, data += 2) {
            sum1 += (static_cast<std::uint32_t>(data[0]) << 8) | data[1];
            sum2 += sum1;
        }
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (bytes % 2) {
        sum1 += static_cast<std::uint32_t>(*data) << 8;
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

// Memory a thread unfilters chunks in, kept from one chunk to the next:
// its buffers grow to the largest chunk met and are never cleared (every
// byte used is written first), so that a chunk costs neither allocations
// nor the zeroing of fresh pages. With a fresh zeroed buffer for each
// stored, inflated and unshuffled chunk of 4.5 MB, zeroing and the page
// faults behind it took about 40 % of the CPU of a run reading a field on
// 10 levels (the surface level of 2 files of 744 steps per experiment).
class UnfilterScratch {
public:
    // `n` bytes of the buffer `which` (0: the stored bytes, 1 and 2: the
    // filters' output), keeping none of what it held.
    std::uint8_t* buffer(int which, std::size_t n) {
        Held& h = held_[which];
        if (n > h.size) {
            h.bytes.reset();
            h.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(n, 1));
            h.size = n;
        }
        return h.bytes.get();
    }
    // The output buffer of a filter reading `in`: whichever of the two is not it.
    std::uint8_t* output_for(const std::uint8_t* in, std::size_t n) {
        return buffer(in == held_[1].bytes.get() ? 2 : 1, n);
    }
    libdeflate_decompressor* decompressor() {
        if (!z_) {
            z_.reset(libdeflate_alloc_decompressor());
            if (!z_) throw std::bad_alloc();
        }
        return z_.get();
    }

private:
    struct Held {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    Held held_[3];
    struct FreeDecompressor {
        void operator()(libdeflate_decompressor* z) const { libdeflate_free_decompressor(z); }
    };
    std::unique_ptr<libdeflate_decompressor, FreeDecompressor> z_;
};

// Deflate shrinks data at most about 1032 times.
std::uint64_t most_inflated(std::uint64_t stored) {
    return stored > (std::numeric_limits<std::uint64_t>::max() - 1024) / 1032 ? std::numeric_limits<std::uint64_t>::max()
                                                                               : stored * 1032 + 1024;
}

// Applies the filters of a chunk of `v` in reverse order; `mask` bit i set:
// filter i skipped. The bytes come back in one of `scratch`'s buffers (or
// are `data` itself when no filter applies); anything but `expected` bytes
// is damage.
std::span<const std::uint8_t> unfilter(const StoredVar& v, std::span<const std::uint8_t> data,
                                       const std::vector<Filter>& filters, std::uint32_t mask, std::size_t expected,
                                       UnfilterScratch& scratch) {
    bool inflated = false;
    for (std::size_t k = filters.size(); k-- > 0;) {
        if (mask & (1u << k)) continue;
        const Filter& fl = filters[k];
        if (fl.id == 1) {
            // Filters before this one (a Fletcher-32 sum) may have added a
            // few bytes to the chunk. What the stored bytes can inflate to
            // bounds what a damaged size may ask for.
            if (expected > most_inflated(data.size())) {
                chunk_damaged(v, fmt::format("stores {} bytes, too few to inflate to its {} bytes", data.size(), expected));
            }
            const std::size_t room = expected + 4 * filters.size() + 1;
            std::uint8_t* out = scratch.output_for(data.data(), room);
            // A zlib stream; bytes after its end are left, as zlib leaves them.
            std::size_t consumed = 0, produced = 0;
            const libdeflate_result rc = libdeflate_zlib_decompress_ex(scratch.decompressor(), data.data(), data.size(),
                                                                       out, room, &consumed, &produced);
            if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
                chunk_damaged(v, fmt::format("inflates to more than {} bytes", expected));
            }
            if (rc != LIBDEFLATE_SUCCESS) chunk_damaged(v, "does not inflate: its deflate stream is damaged");
            data = {out, produced};
            inflated = true;
        } else if (fl.id == 2) {
            const std::size_t es = fl.params.empty() ? 1 : fl.params[0];
            if (es > 1) {
                const std::size_t n = data.size() / es;
                std::uint8_t* out = scratch.output_for(data.data(), data.size());
                for (std::size_t b = 0; b < es; ++b) {
                    const std::uint8_t* src = data.data() + b * n;
                    for (std::size_t i = 0; i < n; ++i) out[i * es + b] = src[i];
                }
                // Bytes past the last whole element are stored as they are.
                std::copy(data.begin() + static_cast<std::ptrdiff_t>(n * es), data.end(), out + n * es);
                data = {out, data.size()};
            }
        } else if (fl.id == 3) {
            require(data.size() >= 4);
            const std::size_t body = data.size() - 4;
            const std::uint32_t stored = static_cast<std::uint32_t>(load_uint(data.data() + body, 4, false));
            const std::uint32_t sum = fletcher32(data.data(), body);
            // Files of old library versions on little-endian machines hold
            // the sum with the bytes of each half swapped.
            const std::uint32_t swapped = ((sum & 0x00FF00FFu) << 8) | ((sum & 0xFF00FF00u) >> 8);
            if (stored != sum && stored != swapped) damaged("Fletcher-32 checksum mismatch in a chunk of " + v.name);
            data = data.first(body);
        }
    }
    if (data.size() != expected) {
        std::string skipped;
        for (std::size_t k = 0; k < filters.size(); ++k) {
            if (mask & (1u << k)) skipped += fmt::format("{}{}", skipped.empty() ? "" : " and ", filter_name(filters[k]));
        }
        chunk_damaged(v, fmt::format("{} {} bytes, not {}{}",
                                     inflated ? "inflates to" : filters.empty() ? "holds" : "unfilters to", data.size(),
                                     expected,
                                     skipped.empty() ? "" : fmt::format(" (its index entry skips {})", skipped)));
    }
    return data;
}

// One chunk as the chunk index lists it.
struct ChunkEntry {
    std::uint32_t size;
    std::uint32_t mask;
    std::uint64_t address;
    std::vector<std::uint64_t> origin;
    bool copied;  // false: a later entry of the index holds the same chunk
};

// Threads that inflate the chunks of one variable.
std::size_t chunk_threads() { return pool::machine_threads(); }

// What the threads that unfilter whole chunks may hold at once: a chunk's
// stored and unfiltered bytes each.
constexpr std::size_t kChunkScratch = std::size_t{32} << 20;

// Inflates a chunk stored with the deflate filter alone a window at a time,
// reading its stored bytes a window at a time too, so that a thread holds a
// few hundred kilobytes however large the chunk or its rows: place(first
// byte, bytes, data) takes each window's bytes of the inflated chunk, in
// order. A stream that is not whole, does not check out or does not hold
// exactly `chunk_bytes` is a damaged chunk of `v`.
void inflate_in_windows(File& f, const StoredVar& v, std::uint64_t address, std::uint64_t size, std::size_t chunk_bytes,
                        const std::function<void(std::uint64_t, std::size_t, const std::uint8_t*)>& place) {
    constexpr std::size_t kWindow = std::size_t{256} << 10;
    // The zlib header as zlib checks it: deflate, a window of at most 32
    // KiB, the header's check bits, no preset dictionary.
    std::uint8_t head[2] = {0, 0};
    if (size >= 2) f.read_into(address, head, 2);
    if (!((head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0 && !(head[1] & 0x20))) {
        chunk_damaged(v, "does not inflate: it does not begin as a zlib stream");
    }
    std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size)));
    std::vector<std::uint8_t> window(kWindow);
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;  // the header parsed, the Adler-32 sum checked
    std::uint64_t taken = 0, done = 0;
    bool finished = false;
    while (!finished) {
        state->next_out = window.data();
        state->avail_out = static_cast<std::uint32_t>(window.size());
        while (state->avail_out > 0) {
            if (state->avail_in == 0 && taken < size) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), size - taken));
                f.read_into(address + taken, in.data(), n);
                taken += n;
                state->next_in = in.data();
                state->avail_in = static_cast<std::uint32_t>(n);
            }
            const std::uint32_t in_before = state->avail_in, out_before = state->avail_out;
            const int rc = isal_inflate(state.get());
            if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT) {
                chunk_damaged(v, "does not inflate: its deflate stream is damaged");
            }
            if (state->block_state == ISAL_BLOCK_FINISH) {
                finished = true;
                break;
            }
            // No progress with no more bytes to come: the stored bytes end
            // before the stream does.
            if (state->avail_in == in_before && state->avail_out == out_before && !(state->avail_in == 0 && taken < size)) {
                chunk_damaged(v, fmt::format("ends before its deflate stream does ({} bytes stored)", size));
            }
        }
        const std::size_t got = window.size() - state->avail_out;
        if (got > chunk_bytes - done) chunk_damaged(v, fmt::format("inflates to more than {} bytes", chunk_bytes));
        if (finished && done + got != chunk_bytes) {
            chunk_damaged(v, fmt::format("inflates to {} bytes, not {}", done + got, chunk_bytes));
        }
        if (got > 0) place(done, got, window.data());
        done += got;
    }
}

// Every cell of `out` (`count` elements) set to the variable's fill value.
void fill_values(const StoredVar& v, std::uint8_t* out, std::uint64_t count) {
    const std::size_t es = v.type.size;
    if (v.fill.empty()) {
        std::memset(out, 0, static_cast<std::size_t>(count * es));
    } else {
        for (std::uint64_t i = 0; i < count; ++i) std::memcpy(out + i * es, v.fill.data(), es);
    }
}

// Where the chunks of a chunked variable go in the values read: the
// values' shape, and which chunks are read at all.
struct ChunkLayout {
    // Marks a position left out along a left-out axis.
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    std::size_t rank = 0;
    std::size_t chunk_bytes = 0;
    bool leave_out = false;
    // Where each position along a left-out axis goes in the values (kNone:
    // left out).
    std::vector<std::uint64_t> out_position;
    // The strides of the values' shape, in elements.
    std::vector<std::uint64_t> stride;
    // Along the filter's axis, which bands of one chunk's width are read.
    std::vector<char> band_read;
    // The positions read along the window's axis: [first, last) (without
    // a window, every position along the first axis).
    std::size_t window_axis = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // Whether positions are left out along the last axis (the window's,
    // `window_last`, or the left-out one): rows are then copied in runs.
    bool last_axis_cut = false;
    bool window_last = false;

    // Where position `p` along the last axis goes in a row of the values,
    // or kNone when it is left out (with last_axis_cut).
    std::uint64_t last_axis_place(std::uint64_t p) const {
        if (window_last) return p >= first && p < last ? p - first : kNone;
        return out_position[static_cast<std::size_t>(p)];
    }
};

ChunkLayout chunk_layout(const StoredVar& v, const ChunkFilter* only, const AxisWindow* window) {
    ChunkLayout l;
    const std::size_t es = v.type.size;
    const std::size_t rank = v.chunk.size();
    l.rank = rank;
    std::uint64_t chunk_elems = 1;
    for (auto c : v.chunk) {
        require(c <= std::numeric_limits<std::uint32_t>::max() && chunk_elems <= (std::uint64_t{1} << 40) / c);
        chunk_elems *= c;
    }
    l.chunk_bytes = static_cast<std::size_t>(chunk_elems * es);
    const auto& dims = v.space.dims;
    l.leave_out = only && only->leave_out;
    l.last = rank > 0 ? dims[0] : 0;
    std::vector<std::uint64_t> out_dims = dims;
    if (window) {
        require(rank >= 2 && window->axis < rank && window->first < window->last && window->last <= dims[window->axis]);
        require(!only || only->axis != window->axis);
        l.window_axis = window->axis;
        l.first = window->first;
        l.last = window->last;
        out_dims[window->axis] = window->last - window->first;
        l.window_last = window->axis + 1 == rank;
        l.last_axis_cut = l.window_last;
    }
    if (l.leave_out) {
        require(only->axis < rank);
        l.last_axis_cut = l.last_axis_cut || only->axis + 1 == rank;
        l.out_position.assign(static_cast<std::size_t>(dims[only->axis]), ChunkLayout::kNone);
        for (std::size_t k = 0; k < only->positions.size(); ++k) {
            require(only->positions[k] < dims[only->axis]);
            l.out_position[static_cast<std::size_t>(only->positions[k])] = k;
        }
        out_dims[only->axis] = only->positions.size();
    }
    l.stride.assign(rank, 1);
    for (std::size_t d = rank; d-- > 1;) l.stride[d - 1] = l.stride[d] * out_dims[d];

    if (only) {
        require(v.type.cls == TypeClass::real && only->axis < rank);
        const std::uint64_t width = v.chunk[only->axis];
        l.band_read.assign(static_cast<std::size_t>((dims[only->axis] + width - 1) / width), 0);
        for (auto p : only->positions) {
            if (p < dims[only->axis]) l.band_read[static_cast<std::size_t>(p / width)] = 1;
        }
    }
    return l;
}

// Whether a chunk at `origin` (on the chunk grid of `v`) holds positions
// that are read.
bool chunk_is_read(const StoredVar& v, const ChunkLayout& l, const ChunkFilter* only,
                   const std::vector<std::uint64_t>& origin) {
    const std::size_t w = l.window_axis;
    if (l.rank > 0 && (origin[w] >= l.last || origin[w] + v.chunk[w] <= l.first)) return false;
    return !only || l.band_read[static_cast<std::size_t>(origin[only->axis] / v.chunk[only->axis])];
}

// Checks what an entry of the chunk index says of its chunk against the
// variable: its place on the chunk grid inside the variable, its filter
// mask, and whether its stored bytes lie in the file and can unfilter to
// a chunk's `chunk_bytes` (checked before anything is allocated for the
// chunk: a chunk shape that lies would cost memory without bound).
void check_entry(const File& f, const StoredVar& v, const ChunkEntry& c, std::uint64_t element_offset,
                 std::size_t chunk_bytes) {
    const auto& dims = v.space.dims;
    for (std::size_t d = 0; d < dims.size(); ++d) {
        if (c.origin[d] >= dims[d]) {
            chunk_damaged(v, fmt::format("starts at ({}), outside its {} values", fmt::join(c.origin, ", "),
                                         fmt::join(dims, " x ")));
        }
        if (c.origin[d] % v.chunk[d] != 0) {
            chunk_damaged(v, fmt::format("starts at ({}), off its grid of chunks of {}", fmt::join(c.origin, ", "),
                                         fmt::join(v.chunk, " x ")));
        }
    }
    if (element_offset != 0) chunk_damaged(v, fmt::format("starts at byte {} of an element", element_offset));
    const std::size_t filters = v.filters.size();
    if (filters < 32 && (c.mask >> filters) != 0) {
        chunk_damaged(v, fmt::format("skips filters its variable does not have (filter mask {:#x})", c.mask));
    }
    std::uint64_t most = c.size;
    for (std::size_t k = 0; k < filters; ++k) {
        if (!(c.mask & (1u << k))) {
            if (v.filters[k].id == 1) most = most_inflated(most);
            continue;
        }
        if (!v.filters[k].optional) {
            chunk_damaged(v, fmt::format("skips its {} filter, which is not optional", filter_name(v.filters[k])));
        }
    }
    if (chunk_bytes > most) {
        chunk_damaged(v, fmt::format("stores {} bytes, too few to {} {} bytes", c.size,
                                     most == c.size ? "hold its" : "inflate to its", chunk_bytes));
    }
    const std::uint64_t room = f.size() - f.base;
    if (c.address == kUndefined || c.address > room || c.size > room - c.address) {
        chunk_damaged(v, fmt::format("lies past the end of the file ({} bytes at {})", c.size, c.address));
    }
}

// The chunks to read, in the index's order, and the error the index ended
// in (raised once the chunks listed before it are done, so that a file
// fails as it would chunk by chunk). An index that does not check out is
// damage: the variable's storage has been understood.
struct ChunkIndex {
    std::vector<ChunkEntry> chunks;
    std::size_t origins = 0;  // distinct chunks among them
    std::exception_ptr error;
};

ChunkIndex list_chunks(File& f, const StoredVar& v, const ChunkLayout& l, const ChunkFilter* only) {
    const std::size_t rank = l.rank;
    auto is_read = [&](const std::vector<std::uint64_t>& origin) { return chunk_is_read(v, l, only, origin); };
    const std::size_t key_size = 8 + 8 * (rank + 1);
    ChunkIndex index;
    std::vector<ChunkEntry>& chunks = index.chunks;
    std::map<std::vector<std::uint64_t>, std::size_t> at_origin;
    try {
        NodeGuard guard;
        walk_btree1(f, v.data_address, 1, key_size, guard, [&](Bytes key, std::uint64_t child) {
            ChunkEntry c{key.u32(), key.u32(), child, std::vector<std::uint64_t>(rank), true};
            for (std::size_t d = 0; d < rank; ++d) c.origin[d] = key.u(8);
            check_entry(f, v, c, key.u(8), l.chunk_bytes);  // before allocating for it
            guard.visit(child);
            if (!is_read(c.origin)) return;
            auto [it, fresh] = at_origin.emplace(c.origin, chunks.size());
            if (!fresh) {
                chunks[it->second].copied = false;  // the later entry's values win
                it->second = chunks.size();
            }
            chunks.push_back(std::move(c));
        });
    } catch (const Declined&) {
        index.error = std::make_exception_ptr(Damaged{fmt::format("the chunk index of {} does not check out", v.name)});
    } catch (...) {
        index.error = std::current_exception();
    }
    index.origins = at_origin.size();
    return index;
}

// Cells of chunks never written hold the fill value; those of chunks left
// unread, NaN.
void fill_unlisted(const StoredVar& v, const ChunkLayout& l, const ChunkIndex& index, const ChunkFilter* only,
                   std::uint8_t* out, std::uint64_t count) {
    const std::size_t es = v.type.size;
    const auto& dims = v.space.dims;
    std::uint64_t cells = 1;
    for (std::size_t d = 0; d < l.rank; ++d) {
        if (only && d == only->axis) {
            cells *= static_cast<std::uint64_t>(std::count(l.band_read.begin(), l.band_read.end(), 1));
        } else if (d == l.window_axis) {
            // The chunks that reach into [first, last) along the window's axis.
            cells *= (l.last + v.chunk[d] - 1) / v.chunk[d] - l.first / v.chunk[d];
        } else {
            cells *= (dims[d] + v.chunk[d] - 1) / v.chunk[d];
        }
    }
    if (index.origins != cells) fill_values(v, out, count);
    if (only && !l.leave_out) {
        const std::size_t axis = only->axis;
        const std::uint64_t width = v.chunk[axis];
        const std::uint64_t inner = l.stride[axis];
        const std::uint64_t outer = count / (dims[axis] * inner);
        for (std::uint64_t o = 0; o < outer; ++o) {
            for (std::uint64_t i = 0; i < dims[axis]; ++i) {
                if (l.band_read[static_cast<std::size_t>(i / width)]) continue;
                std::uint8_t* p = out + ((o * dims[axis] + i) * inner) * es;
                if (es == 4) {
                    std::fill_n(reinterpret_cast<float*>(p), inner, std::numeric_limits<float>::quiet_NaN());
                } else {
                    std::fill_n(reinterpret_cast<double*>(p), inner, std::numeric_limits<double>::quiet_NaN());
                }
            }
        }
    }
}

// Elements `count` of shuffled bytes into `out`: byte b of element j at
// planes[b * plane + j].
void unshuffle(std::uint8_t* out, const std::uint8_t* planes, std::size_t plane, std::size_t count, std::size_t es) {
    if (es == 4) {
        const std::uint8_t *p0 = planes, *p1 = planes + plane, *p2 = planes + 2 * plane, *p3 = planes + 3 * plane;
        for (std::size_t j = 0; j < count; ++j) {
            out[4 * j] = p0[j];
            out[4 * j + 1] = p1[j];
            out[4 * j + 2] = p2[j];
            out[4 * j + 3] = p3[j];
        }
        return;
    }
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t b = 0; b < es; ++b) out[j * es + b] = planes[b * plane + j];
    }
}

// The unfiltering scratch of the threads that copy one variable's chunks:
// a chunk takes one off the shelf (a new one when none is free) and puts it
// back when done, so that there are no more than threads.
struct ScratchShelf {
    std::mutex mutex;
    std::vector<std::unique_ptr<UnfilterScratch>> free;
};

struct ScratchLease {
    explicit ScratchLease(ScratchShelf& shelf) : shelf(shelf) {
        {
            std::lock_guard lock(shelf.mutex);
            if (!shelf.free.empty()) {
                scratch = std::move(shelf.free.back());
                shelf.free.pop_back();
            }
        }
        if (!scratch) scratch = std::make_unique<UnfilterScratch>();
    }
    ~ScratchLease() {
        std::lock_guard lock(shelf.mutex);
        shelf.free.push_back(std::move(scratch));
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    ScratchShelf& shelf;
    std::unique_ptr<UnfilterScratch> scratch;
};

// How many bytes of a chunk stored without filters a thread reads at once.
constexpr std::size_t kReadWindow = std::size_t{1} << 20;

// Each chunk read, unfiltered and copied into its own part of `out` on
// one of the threads; the error of the earliest failing chunk is raised.
// Chunks stored with the deflate filter alone are inflated a window at a
// time, and chunks stored without filters read a window at a time, so
// that a thread holds a window however large the chunk; others whole, on
// as many threads as kChunkScratch allows. With `parts_of_contiguous`
// the chunks are parts of contiguous values (read_contiguous), each the
// `size` bytes of its extent.
void copy_chunks(File& f, const StoredVar& v, const ChunkLayout& l, const std::vector<ChunkEntry>& chunks,
                 const ChunkFilter* only, std::uint8_t* out, bool parts_of_contiguous = false) {
    const std::size_t es = v.type.size;
    const std::size_t rank = l.rank;
    const std::size_t chunk_bytes = l.chunk_bytes;
    const bool leave_out = l.leave_out;
    const auto& dims = v.space.dims;
    const auto& stride = l.stride;
    const auto& out_position = l.out_position;
    constexpr std::uint64_t kNone = ChunkLayout::kNone;
    const bool in_windows = rank > 0 && v.filters.size() == 1 && v.filters[0].id == 1;
    const bool unfiltered = rank > 0 && v.filters.empty();
    // Shuffled, then deflated (as netCDF-4 writes compressed values): the
    // chunks are inflated alone and unshuffled as their rows are placed.
    const bool shuffled_deflate = rank > 0 && es > 1 && v.filters.size() == 2 && v.filters[0].id == 2 &&
                                  v.filters[0].params.size() >= 1 && v.filters[0].params[0] == es &&
                                  v.filters[1].id == 1;
    // What one thread holds: shuffled and deflated, the largest chunk's
    // stored bytes and one chunk's inflated; otherwise about two chunks.
    std::size_t held = 2 * chunk_bytes;
    if (shuffled_deflate) {
        std::uint64_t stored = 0;
        for (const ChunkEntry& c : chunks) stored = std::max<std::uint64_t>(stored, c.size);
        held = chunk_bytes + static_cast<std::size_t>(stored);
    }
    const std::size_t threads =
        in_windows || unfiltered
            ? chunk_threads()
            : std::clamp<std::size_t>(kChunkScratch / std::max<std::size_t>(1, held), 1, chunk_threads());
    const std::size_t chunk_row = rank == 0 ? chunk_bytes : static_cast<std::size_t>(v.chunk[rank - 1] * es);
    const std::vector<Filter> deflate_alone(v.filters.end() - (shuffled_deflate ? 1 : 0), v.filters.end());
    ScratchShelf scratches;
    scratches.free.reserve(threads);  // putting one back cannot fail
    pool::share_out(chunks.size(), threads, [&](std::size_t k) {
        const ChunkEntry& c = chunks[k];
        std::vector<std::uint64_t> extent(rank);
        for (std::size_t d = 0; d < rank; ++d) extent[d] = std::min(v.chunk[d], dims[d] - c.origin[d]);
        // With positions left out along the last axis: the runs of a row
        // of the chunk that are read, each as its first element in the
        // row, where that goes in a row of the values, and its length.
        struct Run {
            std::uint64_t from, to, n;
        };
        std::vector<Run> runs;
        if (l.last_axis_cut) {
            for (std::uint64_t j = 0; j < extent[rank - 1]; ++j) {
                const std::uint64_t to = l.last_axis_place(c.origin[rank - 1] + j);
                if (to == kNone) continue;
                if (!runs.empty() && runs.back().from + runs.back().n == j && runs.back().to + runs.back().n == to) {
                    ++runs.back().n;
                } else {
                    runs.push_back({j, to, 1});
                }
            }
        }
        // Where row `r` of the chunk starts in `out` (in elements; with
        // the last axis cut, where its row of the values starts), or kNone
        // for a row outside the variable or left out.
        auto destination = [&](std::uint64_t r) {
            std::uint64_t rest = r, dst = l.last_axis_cut ? 0 : c.origin[rank - 1];
            for (std::size_t d = rank - 1; d-- > 0;) {
                const std::uint64_t i = rest % v.chunk[d];
                rest /= v.chunk[d];
                if (i >= extent[d]) return kNone;
                std::uint64_t at = c.origin[d] + i;
                if (d == l.window_axis) {
                    if (at < l.first || at >= l.last) return kNone;
                    at -= l.first;
                }
                if (leave_out && d == only->axis) {
                    at = out_position[static_cast<std::size_t>(at)];
                    if (at == kNone) return kNone;
                }
                dst += at * stride[d];
            }
            return dst;
        };
        // Bytes [first, first + n) of the chunk (in its row-major order)
        // from `bytes` into `out`, the part of each row inside the variable
        // (with the last axis cut, its runs read).
        auto place = [&](std::uint64_t first, std::size_t n, const std::uint8_t* bytes) {
            if (!c.copied) return;
            const std::uint64_t row = extent[rank - 1] * es;
            while (n > 0) {
                const std::uint64_t r = first / chunk_row, at = first % chunk_row;
                const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, chunk_row - at));
                const std::uint64_t dst = destination(r);
                if (dst != kNone && at < row && !l.last_axis_cut) {
                    std::memcpy(out + dst * es + at, bytes, static_cast<std::size_t>(std::min<std::uint64_t>(part, row - at)));
                } else if (dst != kNone) {
                    for (const Run& u : runs) {
                        const std::uint64_t lo = std::max<std::uint64_t>(at, u.from * es);
                        const std::uint64_t hi = std::min<std::uint64_t>(at + part, (u.from + u.n) * es);
                        if (lo >= hi) continue;
                        std::memcpy(out + (dst + u.to) * es + (lo - u.from * es), bytes + (lo - at),
                                    static_cast<std::size_t>(hi - lo));
                    }
                }
                first += part;
                bytes += part;
                n -= part;
            }
        };
        if (in_windows && !(c.mask & 1)) {
            inflate_in_windows(f, v, c.address, c.size, chunk_bytes, place);
            return;
        }
        const ScratchLease lease(scratches);
        UnfilterScratch& scratch = *lease.scratch;
        if (unfiltered) {
            if (!parts_of_contiguous && c.size != chunk_bytes) {
                chunk_damaged(v, fmt::format("holds {} bytes, not {}", c.size, chunk_bytes));
            }
            if (!c.copied) return;
            const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(c.size, kReadWindow));
            std::uint8_t* bytes = scratch.buffer(0, window);
            for (std::uint64_t done = 0; done < c.size; done += window) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(window, c.size - done));
                f.read_into(c.address + done, bytes, n);
                place(done, n, bytes);
            }
            return;
        }
        std::uint8_t* raw = scratch.buffer(0, c.size);
        f.read_into(c.address, raw, c.size);
        const std::span<const std::uint8_t> stored(raw, c.size);
        if (shuffled_deflate && c.mask == 0) {
            // Inflated, then unshuffled row by row straight into `out`:
            // byte b of element i lies at b * elements + i.
            const std::uint8_t* planes = unfilter(v, stored, deflate_alone, 0, chunk_bytes, scratch).data();
            if (!c.copied) return;
            const std::size_t elements = chunk_bytes / es, row_elements = chunk_row / es;
            const auto kept = static_cast<std::size_t>(extent[rank - 1]);
            for (std::uint64_t r = 0; r < chunk_bytes / chunk_row; ++r) {
                const std::uint64_t dst = destination(r);
                if (dst == kNone) continue;
                if (!l.last_axis_cut) {
                    unshuffle(out + dst * es, planes + r * row_elements, elements, kept, es);
                    continue;
                }
                for (const Run& u : runs) {
                    unshuffle(out + (dst + u.to) * es, planes + r * row_elements + u.from, elements,
                              static_cast<std::size_t>(u.n), es);
                }
            }
            return;
        }
        const std::span<const std::uint8_t> data = unfilter(v, stored, v.filters, c.mask, chunk_bytes, scratch);
        if (!c.copied) return;
        if (rank == 0) {
            std::memcpy(out, data.data(), es);
            return;
        }
        place(0, chunk_bytes, data.data());
    });
}

// How many bytes of contiguous values make one part of them (read_contiguous).
constexpr std::uint64_t kContiguousPart = std::uint64_t{1} << 20;

// Contiguous values read at the positions of `only` (left out) and of
// `window` alone, whichever their axes: the values are cut into parts as
// chunks would cut them (one position along the outer axes, whole along
// the inner ones, about kContiguousPart bytes each, each part lying
// together in the file), and the parts that hold positions read are copied
// as chunks are, the positions left out skipped within each.
void read_contiguous(File& f, const StoredVar& v, std::uint8_t* out, const ChunkFilter* only,
                     const AxisWindow* window) {
    const auto& dims = v.space.dims;
    const std::size_t rank = dims.size();
    const std::size_t es = v.type.size;
    std::uint64_t all = es;
    for (auto len : dims) all *= len;
    require(rank > 0 && v.filters.empty() && v.data_size >= all);
    StoredVar parts = v;
    parts.layout_class = 2;
    parts.chunk.assign(rank, 1);
    std::uint64_t inner = es;  // the bytes of one position along the axis `d - 1`
    std::size_t d = rank;
    for (; d > 0 && inner * dims[d - 1] <= kContiguousPart; --d) {
        parts.chunk[d - 1] = dims[d - 1];
        inner *= dims[d - 1];
    }
    if (d > 0) parts.chunk[d - 1] = std::clamp<std::uint64_t>(kContiguousPart / inner, 1, dims[d - 1]);
    const ChunkLayout layout = chunk_layout(parts, only, window);
    std::vector<std::uint64_t> file_stride(rank, 1);
    for (std::size_t a = rank; a-- > 1;) file_stride[a - 1] = file_stride[a] * dims[a];
    std::vector<ChunkEntry> chunks;
    std::vector<std::uint64_t> origin(rank, 0);
    for (bool more = true; more;) {
        if (chunk_is_read(parts, layout, only, origin)) {
            std::uint64_t at = 0, cells = 1;
            for (std::size_t a = 0; a < rank; ++a) {
                at += origin[a] * file_stride[a];
                cells *= std::min(parts.chunk[a], dims[a] - origin[a]);
            }
            chunks.push_back({static_cast<std::uint32_t>(cells * es), 0, v.data_address + at * es, origin, true});
        }
        // The next part's origin, the last axis fastest.
        more = false;
        for (std::size_t a = rank; a-- > 0;) {
            origin[a] += parts.chunk[a];
            if (origin[a] < dims[a]) {
                more = true;
                break;
            }
            origin[a] = 0;
        }
    }
    copy_chunks(f, parts, layout, chunks, only, out, true);
}

}  // namespace

void read_stored(File& f, const StoredVar& v, std::uint8_t* out, std::uint64_t count, const ChunkFilter* only,
                 const AxisWindow* window) {
    if (count == 0) return;
    const std::uint64_t total = count * v.type.size;
    // Contiguous values never written have no storage: every cell read,
    // whatever is left out, holds the fill value.
    if (v.layout_class == 1 && v.data_address == kUndefined) {
        fill_values(v, out, count);
        return;
    }
    // Contiguous values with positions left out, or a window along another
    // axis than the first: part by part.
    if (v.layout_class == 1 && ((only && only->leave_out) || (window && window->axis != 0))) {
        read_contiguous(f, v, out, only, window);
        return;
    }
    // Compact and contiguous values: the window's rows lie together, from
    // the first row's `skip` bytes on.
    std::uint64_t skip = 0;
    if (window && v.layout_class != 2) {
        const auto& dims = v.space.dims;
        require(window->axis == 0 && dims.size() >= 2 && window->first < window->last && window->last <= dims[0]);
        std::uint64_t row = v.type.size;
        for (std::size_t d = 1; d < dims.size(); ++d) row *= dims[d];
        require(total == (window->last - window->first) * row);
        skip = window->first * row;
    }
    if (v.layout_class == 0) {
        require(v.compact.n >= skip && v.compact.n - skip >= total);
        std::memcpy(out, v.compact.p + skip, static_cast<std::size_t>(total));
        return;
    }
    if (v.layout_class == 1) {
        require(v.filters.empty() && v.data_size >= skip && v.data_size - skip >= total);
        f.read_into(v.data_address + skip, out, total);
        return;
    }
    // Chunked.
    if (v.data_address == kUndefined) {
        fill_values(v, out, count);
        return;
    }
    for (std::size_t d = 0; d < v.chunk.size(); ++d) {
        // The library makes no chunk longer than a dimension of fixed length.
        const std::uint64_t most = v.space.max_dims[d];
        const bool unlimited = most == kUndefined || (f.sizeof_len == 4 && most == 0xFFFFFFFFu);
        if (!unlimited && v.chunk[d] > most) {
            damaged(fmt::format("the chunks of {} are {} long along an axis of {} values", v.name, v.chunk[d], most));
        }
    }
    for (const Filter& fl : v.filters) {
        // The library sets the shuffle filter's element size from the type.
        if (fl.id == 2 && (fl.params.size() != 1 || fl.params[0] != v.type.size)) {
            damaged(fmt::format("the shuffle filter of {} takes elements of {} bytes, not the {} bytes of its type", v.name,
                                fl.params.empty() ? 0 : fl.params[0], v.type.size));
        }
    }
    const ChunkLayout layout = chunk_layout(v, only, window);
    const ChunkIndex index = list_chunks(f, v, layout, only);
    fill_unlisted(v, layout, index, only, out, count);
    copy_chunks(f, v, layout, index.chunks, only, out);
    if (index.error) std::rethrow_exception(index.error);
}

std::uint64_t stored_cells(File& f, const StoredVar& v, std::uint64_t count) {
    const std::size_t es = std::max<std::size_t>(v.type.size, 1);
    if (count == 0 || v.layout_class == 0) return count;
    if (v.data_address == kUndefined) return 0;
    if (v.layout_class == 1) return std::min(count, std::min(v.data_size, f.size()) / es);
    const std::size_t rank = v.chunk.size();
    const auto& dims = v.space.dims;
    std::uint64_t chunk_elems = 1;
    for (auto c : v.chunk) {
        require(c <= std::numeric_limits<std::uint32_t>::max() && chunk_elems <= (std::uint64_t{1} << 40) / c);
        chunk_elems *= c;
    }
    const std::uint64_t chunk_bytes = chunk_elems * es;
    const bool deflated = std::any_of(v.filters.begin(), v.filters.end(), [](const Filter& fl) { return fl.id == 1; });
    std::set<std::vector<std::uint64_t>> origins;
    std::uint64_t cells = 0;
    try {
        NodeGuard guard;
        walk_btree1(f, v.data_address, 1, 8 + 8 * (rank + 1), guard, [&](Bytes key, std::uint64_t child) {
            const std::uint64_t size = key.u32();
            key.u32();  // filter mask
            std::vector<std::uint64_t> origin(rank);
            for (std::size_t d = 0; d < rank; ++d) origin[d] = key.u(8);
            guard.visit(child);
            // Deflate shrinks data at most about 1032 times; the other filters not at all.
            if (chunk_bytes > (deflated ? size * 1032 + 1024 : size)) return;
            for (std::size_t d = 0; d < rank; ++d) {
                if (origin[d] >= dims[d]) return;
            }
            if (!origins.insert(origin).second) return;
            std::uint64_t n = 1;
            for (std::size_t d = 0; d < rank; ++d) n *= std::min(v.chunk[d], dims[d] - origin[d]);
            cells += n;
        });
    } catch (const Declined&) {
        // A damaged index: the chunks listed before the damage count.
    } catch (const Damaged&) {
    }
    return std::min(cells, count);
}

}  // namespace zem::detail::nc::hdf5

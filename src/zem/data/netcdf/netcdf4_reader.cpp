// zem's own reader of netCDF-4 files: the HDF5 structures netCDF-C and the
// HDF5 library write for them, read straight from the file without any
// library lock, so worker threads read files side by side.
//
// What it covers: superblocks 0-3; object headers 1 and 2; groups as
// symbol tables or as links (compact or dense); attributes compact or
// dense; contiguous, compact and chunked (version-1 B-tree index) storage;
// the deflate, shuffle and Fletcher-32 filters; integers, IEEE reals, fixed
// and variable-length strings in either byte order; netCDF's dimension
// scales. Anything else (other filters or chunk indexes, shared messages,
// user-defined types, variables without dimension scales...) is declined,
// as is any structure that does not check out, and netCDF-C reads the file
// instead. Every length read from the file is checked against the file, so
// a damaged file never makes this reader read out of bounds. The chunks of
// a variable are read and inflated on several threads at once, each into
// its own part of the values; a narrower reading (Narrowing) leaves out the
// chunks that hold none of the positions it asks for.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/pool.hpp"
#include "zem/data/netcdf/netcdf_file.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem::detail {

namespace {

using namespace nc;

// Bob Jenkins' lookup3 hash, which HDF5 uses as the checksum of its
// version-2 structures.
std::uint32_t lookup3(const std::uint8_t* k, std::size_t length) {
    auto rot = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<std::uint32_t>(length);
    auto mix = [&] {
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
    };
    auto final_mix = [&] {
        c ^= b; c -= rot(b, 14);
        a ^= c; a -= rot(c, 11);
        b ^= a; b -= rot(a, 25);
        c ^= b; c -= rot(b, 16);
        a ^= c; a -= rot(c, 4);
        b ^= a; b -= rot(a, 14);
        c ^= b; c -= rot(b, 24);
    };
    auto word = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint32_t>(p[i]) << (8 * i);
        return w;
    };
    while (length > 12) {
        a += word(k, 4);
        b += word(k + 4, 4);
        c += word(k + 8, 4);
        mix();
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    a += word(k, std::min<std::size_t>(length, 4));
    if (length > 4) b += word(k + 4, std::min<std::size_t>(length - 4, 4));
    if (length > 8) c += word(k + 8, length - 8);
    final_mix();
    return c;
}

// Checks the lookup3 checksum that ends `b`, the whole structure. `what`
// names a structure whose extent the file states outright: a mismatch there
// is damage. Otherwise the extent was worked out here, and a mismatch
// declines the file.
void verify_checksum(const Bytes& b, const char* what = nullptr) {
    require(b.n >= 4);
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(b.p[b.n - 4 + static_cast<std::size_t>(i)]) << (8 * i);
    if (lookup3(b.p, b.n - 4) == stored) return;
    if (what) damaged(std::string("checksum mismatch in ") + what);
    decline();
}

// floor(log2(n)), 0 for 0.
unsigned log2_floor(std::uint64_t n) {
    unsigned r = 0;
    while (n >>= 1) ++r;
    return r;
}

// Bytes HDF5 uses to store numbers up to `n`.
unsigned limit_enc_size(std::uint64_t n) { return log2_floor(n) / 8 + 1; }

// ---------------------------------------------------------------------------
// Object headers and their messages.
// ---------------------------------------------------------------------------

enum MessageType : std::uint16_t {
    kNil = 0x0,
    kDataspace = 0x1,
    kLinkInfo = 0x2,
    kDatatype = 0x3,
    kFillOld = 0x4,
    kFill = 0x5,
    kLink = 0x6,
    kExternalFiles = 0x7,
    kLayout = 0x8,
    kGroupInfo = 0xA,
    kFilters = 0xB,
    kAttribute = 0xC,
    kContinuation = 0x10,
    kSymbolTable = 0x11,
    kAttributeInfo = 0x15,
};

struct Message {
    std::uint16_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t creation_order = 0;
    Bytes data;
};

struct ObjectHeader {
    std::vector<Message> messages;

    const Message* find(std::uint16_t type) const {
        for (const auto& m : messages) {
            if (m.type == type) return &m;
        }
        return nullptr;
    }
};

ObjectHeader read_object_header(File& f, std::uint64_t address) {
    ObjectHeader h;
    struct Chunk {
        std::uint64_t address, length;
    };
    std::vector<Chunk> pending;
    int version = 0;
    std::uint8_t oflags = 0;
    {
        Bytes b = f.at(address, std::min<std::uint64_t>(64, f.size() - std::min(f.size(), address + f.base)));
        if (b.n >= 4 && std::memcmp(b.p, "OHDR", 4) == 0) {
            version = 2;
            b.skip(4);
            require(b.u8() == 2);
            oflags = b.u8();
            if (oflags & 0x20) b.skip(16);
            if (oflags & 0x10) b.skip(4);
            const std::uint64_t size0 = b.u(std::size_t{1} << (oflags & 3));
            const std::uint64_t prefix = b.pos;
            // Chunk 0 starts at the header's start (for the checksum) and
            // ends 4 bytes after its messages.
            Bytes whole = f.at(address, prefix + size0 + 4);
            verify_checksum(whole, "an object header");
            pending.push_back({address + prefix, size0});
        } else {
            version = 1;
            require(b.u8() == 1);
            b.skip(1);
            b.u16();  // message count
            b.u32();  // reference count
            const std::uint64_t size0 = b.u32();
            pending.push_back({address + 16, size0});
        }
    }
    std::set<std::uint64_t> seen;
    for (std::size_t c = 0; c < pending.size(); ++c) {
        require(seen.insert(pending[c].address).second && pending.size() < 10000);
        Bytes b;
        if (version == 2 && c > 0) {
            Bytes whole = f.at(pending[c].address, pending[c].length);
            verify_checksum(whole, "an object header");
            whole.expect("OCHK");
            b = whole.sub(whole.n - 8);
        } else {
            b = f.at(pending[c].address, pending[c].length);
        }
        const std::size_t header_size = version == 1 ? 8 : ((oflags & 0x04) ? 6 : 4);
        while (b.left() >= header_size) {
            Message m;
            std::size_t size = 0;
            if (version == 1) {
                m.type = b.u16();
                size = b.u16();
                m.flags = b.u8();
                b.skip(3);
            } else {
                m.type = b.u8();
                size = b.u16();
                m.flags = b.u8();
                if (oflags & 0x04) m.creation_order = b.u16();
            }
            m.data = b.sub(size);
            if (version == 1) b.skip(std::min(b.left(), (8 - size % 8) % 8));
            if (m.type == kNil) continue;
            if (m.type == kContinuation) {
                const std::uint64_t a = m.data.addr();
                const std::uint64_t l = m.data.len();
                pending.push_back({a, l});
                continue;
            }
            // Shared messages live elsewhere; not covered.
            if (m.flags & 0x02) decline();
            h.messages.push_back(m);
        }
    }
    return h;
}

// ---------------------------------------------------------------------------
// Datatypes, dataspaces, attributes.
// ---------------------------------------------------------------------------

// `other`: a type this reader cannot convert (declined when its values are needed).
enum class TypeClass { integer, real, fixed_string, vlen_string, vlen_reference, other };

struct Datatype {
    TypeClass cls = TypeClass::integer;
    std::size_t size = 0;
    bool is_signed = false;
    bool big_endian = false;
};

Datatype read_datatype(Bytes b) {
    const std::uint8_t cv = b.u8();
    const int cls = cv & 0x0F;
    const int version = cv >> 4;
    require(version >= 1 && version <= 3);
    const std::uint8_t bits0 = b.u8();
    const unsigned sign_bit = b.u8();  // of reals
    b.u8();
    Datatype t;
    t.size = b.u32();
    switch (cls) {
        case 0: {  // fixed-point
            t.cls = TypeClass::integer;
            t.big_endian = bits0 & 0x01;
            t.is_signed = bits0 & 0x08;
            require((bits0 & 0x06) == 0);  // no padding bits
            const unsigned offset = b.u16(), precision = b.u16();
            require(offset == 0 && precision == 8 * t.size);
            require(t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8);
            break;
        }
        case 1: {  // floating-point: IEEE single and double only
            t.cls = TypeClass::real;
            // Byte order without VAX order, no padding bits, an implied
            // leading mantissa bit, the sign in the top bit.
            require((bits0 & 0x40) == 0 && (bits0 & 0x0E) == 0 && ((bits0 >> 4) & 0x03) == 2);
            t.big_endian = bits0 & 0x01;
            const unsigned offset = b.u16(), precision = b.u16();
            const unsigned exp_loc = b.u8(), exp_size = b.u8(), man_loc = b.u8(), man_size = b.u8();
            const std::uint32_t bias = b.u32();
            if (t.size == 4) {
                require(sign_bit == 31 && offset == 0 && precision == 32 && exp_loc == 23 && exp_size == 8 &&
                        man_loc == 0 && man_size == 23 && bias == 127);
            } else {
                require(t.size == 8 && sign_bit == 63 && offset == 0 && precision == 64 && exp_loc == 52 &&
                        exp_size == 11 && man_loc == 0 && man_size == 52 && bias == 1023);
            }
            break;
        }
        case 3:  // fixed-length string
            t.cls = TypeClass::fixed_string;
            require(t.size >= 1);
            break;
        case 9: {  // variable-length: strings, or sequences of object references
            const int kind = bits0 & 0x0F;
            if (kind == 1) {
                t.cls = TypeClass::vlen_string;
            } else {
                require(kind == 0);
                const std::uint8_t base = b.u8();
                b.skip(3);
                const bool reference = (base & 0x0F) == 7 && b.u32() == static_cast<std::uint32_t>(b.sizeof_addr);
                t.cls = reference ? TypeClass::vlen_reference : TypeClass::other;
            }
            require(t.size == 4 + static_cast<std::size_t>(b.sizeof_addr) + 4);
            break;
        }
        default: t.cls = TypeClass::other;
    }
    return t;
}

struct Dataspace {
    bool null = false;
    std::vector<std::uint64_t> dims;
    std::vector<std::uint64_t> max_dims;
    std::uint64_t count() const {
        if (null) return 0;
        std::uint64_t n = 1;
        for (auto d : dims) {
            require(d == 0 || n <= std::numeric_limits<std::uint64_t>::max() / d);
            n *= d;
        }
        return n;
    }
};

Dataspace read_dataspace(Bytes b) {
    const int version = b.u8();
    const int rank = b.u8();
    const std::uint8_t flags = b.u8();
    Dataspace s;
    require(rank <= 32);
    if (version == 1) {
        b.skip(5);
    } else {
        require(version == 2);
        const int type = b.u8();
        require(type <= 2);
        s.null = type == 2;
    }
    for (int i = 0; i < rank; ++i) s.dims.push_back(b.len());
    if (flags & 1) {
        for (int i = 0; i < rank; ++i) s.max_dims.push_back(b.len());
    } else {
        s.max_dims = s.dims;
    }
    require((flags & 2) == 0);  // permutation indexes: never written
    return s;
}

struct Attribute {
    std::string name;
    Datatype type;
    Dataspace space;
    Bytes data;
    std::uint32_t creation_order = 0;
};

Attribute read_attribute(Bytes b) {
    const int version = b.u8();
    require(version >= 1 && version <= 3);
    const std::uint8_t flags = b.u8();
    require((flags & 0x03) == 0);  // shared datatype or dataspace
    const std::size_t name_size = b.u16(), type_size = b.u16(), space_size = b.u16();
    if (version == 3) b.u8();  // name encoding
    auto padded = [&](std::size_t k) { return version == 1 ? (k + 7) / 8 * 8 : k; };
    Attribute a;
    {
        Bytes nb = b.sub(padded(name_size));
        require(name_size >= 1);
        const auto* s = nb.p;
        a.name.assign(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), name_size));
    }
    a.type = read_datatype(b.sub(padded(type_size)));
    a.space = read_dataspace(b.sub(padded(space_size)));
    const std::uint64_t n = a.space.count();
    require(n <= b.left() / std::max<std::size_t>(a.type.size, 1));
    a.data = b.sub(static_cast<std::size_t>(n * a.type.size));
    return a;
}

// ---------------------------------------------------------------------------
// Global heap collections (the bodies of variable-length values).
// ---------------------------------------------------------------------------

class GlobalHeap {
public:
    explicit GlobalHeap(File& f) : f_(f) {}

    // The bytes of object `index` of the collection at `address`.
    Bytes object(std::uint64_t address, std::uint32_t index) {
        auto it = collections_.find(address);
        if (it == collections_.end()) it = collections_.emplace(address, load(address)).first;
        auto o = it->second.find(index);
        require(o != it->second.end());
        return o->second;
    }

private:
    std::map<std::uint32_t, Bytes> load(std::uint64_t address) {
        Bytes head = f_.at(address, 8 + static_cast<std::uint64_t>(f_.sizeof_len));
        head.expect("GCOL");
        require(head.u8() == 1);
        head.skip(3);
        const std::uint64_t size = head.len();
        require(size >= head.pos);
        Bytes b = f_.at(address, size);
        b.skip(head.pos);
        std::map<std::uint32_t, Bytes> objects;
        while (b.left() >= 8 + static_cast<std::size_t>(b.sizeof_len)) {
            const std::uint16_t index = b.u16();
            b.u16();  // reference count
            b.skip(4);
            const std::uint64_t osize = b.len();
            if (index == 0) break;  // free space up to the end
            require(osize <= b.left());
            objects[index] = b.sub(static_cast<std::size_t>(osize));
            b.skip(std::min<std::size_t>(b.left(), (8 - osize % 8) % 8));
        }
        return objects;
    }

    File& f_;
    std::map<std::uint64_t, std::map<std::uint32_t, Bytes>> collections_;
};

// One variable-length element: its length and where its body is.
struct VlenRef {
    std::uint32_t length;
    std::uint64_t collection;
    std::uint32_t index;
};

VlenRef read_vlen(Bytes& b) {
    VlenRef r;
    r.length = b.u32();
    r.collection = b.addr();
    r.index = b.u32();
    return r;
}

std::string vlen_string(GlobalHeap& heap, const VlenRef& r) {
    if (r.length == 0 || r.collection == 0 || r.collection == kUndefined) return {};
    Bytes body = heap.object(r.collection, r.index);
    require(r.length <= body.n);
    return std::string(reinterpret_cast<const char*>(body.p), r.length);
}

// ---------------------------------------------------------------------------
// Fractal heaps and version-2 B-trees (dense links and attributes).
// ---------------------------------------------------------------------------

class FractalHeap {
public:
    FractalHeap(File& f, std::uint64_t address) : f_(f) {
        Bytes h = f.at(address, 22 + 12 * static_cast<std::uint64_t>(f.sizeof_len) + 3 * static_cast<std::uint64_t>(f.sizeof_addr) + 4);
        h.expect("FRHP");
        require(h.u8() == 0);
        id_length_ = h.u16();
        const std::uint16_t filter_length = h.u16();
        require(filter_length == 0);  // filtered heaps: not covered
        const std::uint8_t flags = h.u8();
        checksummed_blocks_ = flags & 0x02;
        max_managed_ = h.u32();
        h.len();   // next huge object id
        h.addr();  // huge object B-tree
        h.len();   // free space
        h.addr();  // free space manager
        h.len();   // managed space
        h.len();   // allocated managed space
        h.len();   // direct block allocation iterator
        h.len();   // managed objects
        h.len();   // huge objects size
        const std::uint64_t huge = h.len();
        h.len();   // tiny objects size
        h.len();   // tiny objects
        require(huge == 0);
        width_ = h.u16();
        start_block_ = h.len();
        max_direct_ = h.len();
        max_heap_bits_ = h.u16();
        h.u16();  // starting rows of the root indirect block
        const std::uint64_t root = h.addr();
        const unsigned root_rows = h.u16();
        Bytes whole = f.at(address, h.pos + 4);
        verify_checksum(whole, "a fractal heap header");
        require(width_ >= 1 && width_ <= 65536 && start_block_ >= 1 && max_direct_ >= start_block_);
        require((start_block_ & (start_block_ - 1)) == 0 && (max_direct_ & (max_direct_ - 1)) == 0);
        require(max_heap_bits_ >= 1 && max_heap_bits_ <= 64);
        offset_size_ = (max_heap_bits_ + 7) / 8;
        length_size_ = std::min((log2_floor(max_direct_) + 7) / 8, limit_enc_size(max_managed_));
        max_direct_rows_ = log2_floor(max_direct_) - log2_floor(start_block_) + 2;
        if (root == kUndefined) return;
        if (root_rows == 0) {
            add_direct(root, 0, start_block_);
        } else {
            add_indirect(root, 0, root_rows, 0);
        }
    }

    std::size_t id_length() const { return id_length_; }

    // The object a heap id names.
    Bytes object(const std::uint8_t* id) {
        Bytes b;
        b.p = id;
        b.n = id_length_;
        const std::uint8_t head = b.u8();
        require((head & 0xC0) == 0 && (head & 0x30) == 0);  // version 0, managed object
        const std::uint64_t offset = b.u(offset_size_);
        const std::uint64_t length = b.u(length_size_);
        for (const auto& d : blocks_) {
            if (offset >= d.heap_offset && offset < d.heap_offset + d.size) {
                const std::uint64_t within = offset - d.heap_offset;
                require(length <= d.size - within);
                Bytes blk = f_.at(d.address, d.size);
                blk.skip(static_cast<std::size_t>(within));
                return blk.sub(static_cast<std::size_t>(length));
            }
        }
        decline();
    }

private:
    struct Direct {
        std::uint64_t heap_offset, size, address;
    };

    std::uint64_t row_size(unsigned row) const {
        return row == 0 ? start_block_ : start_block_ << (row - 1);
    }

    void add_direct(std::uint64_t address, std::uint64_t heap_offset, std::uint64_t size) {
        require(blocks_.size() < 100000);
        Bytes b = f_.at(address, size);
        b.expect("FHDB");
        require(b.u8() == 0);
        b.addr();
        require(b.u(offset_size_) == heap_offset);
        if (checksummed_blocks_) {
            // The checksum covers the block with its own field zeroed.
            std::vector<std::uint8_t> copy(b.p, b.p + b.n);
            const std::size_t at = b.pos;
            std::uint32_t stored = 0;
            for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(copy[at + static_cast<std::size_t>(i)]) << (8 * i);
            std::memset(copy.data() + at, 0, 4);
            require(lookup3(copy.data(), copy.size()) == stored);
        }
        blocks_.push_back({heap_offset, size, address});
    }

    void add_indirect(std::uint64_t address, std::uint64_t heap_offset, unsigned rows, int depth) {
        require(depth < 16 && rows <= 64);
        const unsigned direct_rows = std::min(rows, max_direct_rows_);
        const std::uint64_t entries = static_cast<std::uint64_t>(rows) * width_;
        Bytes b = f_.at(address, 5 + static_cast<std::uint64_t>(f_.sizeof_addr) + offset_size_ +
                                     entries * static_cast<std::uint64_t>(f_.sizeof_addr) + 4);
        verify_checksum(b);
        b.expect("FHIB");
        require(b.u8() == 0);
        b.addr();
        require(b.u(offset_size_) == heap_offset);
        std::uint64_t off = heap_offset;
        for (unsigned r = 0; r < rows; ++r) {
            const std::uint64_t size = row_size(r);
            for (unsigned c = 0; c < width_; ++c) {
                const std::uint64_t child = b.addr();
                if (child != kUndefined && child != 0) {
                    if (r < direct_rows) {
                        add_direct(child, off, size);
                    } else {
                        const unsigned child_rows = log2_floor(size) - log2_floor(start_block_ * width_) + 1;
                        add_indirect(child, off, child_rows, depth + 1);
                    }
                }
                off += size;
            }
        }
    }

    File& f_;
    std::size_t id_length_ = 0;
    bool checksummed_blocks_ = false;
    std::uint64_t max_managed_ = 0;
    unsigned width_ = 0;
    std::uint64_t start_block_ = 0, max_direct_ = 0;
    unsigned max_heap_bits_ = 0;
    std::size_t offset_size_ = 0, length_size_ = 0;
    unsigned max_direct_rows_ = 0;
    std::vector<Direct> blocks_;
};

// The nodes of a tree walk: each may be read once, and there is a bound on
// how many, so a damaged tree that loops or shares nodes is declined.
struct NodeGuard {
    std::set<std::uint64_t> seen;
    void visit(std::uint64_t address) { require(seen.insert(address).second && seen.size() <= 10'000'000); }
};

// Walks a version-1 B-tree of `node_type` (0: group, 1: chunks) whose keys
// are `key_size` bytes: `leaf(key, child)` for every entry of its leaves.
template <class Leaf>
void walk_btree1(File& f, std::uint64_t root, unsigned node_type, std::size_t key_size, NodeGuard& guard, Leaf&& leaf) {
    // Nodes to read, with the level each must have (-1: the root, any).
    std::vector<std::pair<std::uint64_t, int>> stack{{root, -1}};
    while (!stack.empty()) {
        const auto [node, want_level] = stack.back();
        stack.pop_back();
        guard.visit(node);
        Bytes head = f.at(node, 8);
        head.expect("TREE");
        require(head.u8() == node_type);
        const unsigned level = head.u8();
        require(want_level < 0 || static_cast<int>(level) == want_level);
        const unsigned entries = head.u16();
        Bytes b = f.at(node, 8 + 2 * static_cast<std::uint64_t>(f.sizeof_addr) +
                                 static_cast<std::uint64_t>(entries) * (key_size + static_cast<std::uint64_t>(f.sizeof_addr)) +
                                 key_size);
        b.skip(8);
        b.addr();
        b.addr();
        for (unsigned e = 0; e < entries; ++e) {
            const Bytes key = b.sub(key_size);
            const std::uint64_t child = b.addr();
            if (level > 0) {
                stack.emplace_back(child, static_cast<int>(level) - 1);
            } else {
                leaf(key, child);
            }
        }
    }
}

// Every record of a version-2 B-tree, in no particular order.
std::vector<Bytes> btree2_records(File& f, std::uint64_t address) {
    Bytes h = f.at(address, 16 + static_cast<std::uint64_t>(f.sizeof_addr) + 2 + static_cast<std::uint64_t>(f.sizeof_len) + 4);
    verify_checksum(h, "a B-tree header");
    h.expect("BTHD");
    require(h.u8() == 0);
    h.u8();  // type
    const std::uint32_t node_size = h.u32();
    const std::uint16_t record_size = h.u16();
    const unsigned depth = h.u16();
    h.skip(2);
    const std::uint64_t root = h.addr();
    const unsigned root_records = h.u16();
    require(record_size > 0 && node_size > 10 && depth < 32);

    // Sizes of the record counts in internal nodes, as the library derives them.
    struct Level {
        std::uint64_t max_records, cum_max_records;
        unsigned cum_size;
    };
    std::vector<Level> levels(depth + 1);
    levels[0] = {(node_size - 10u) / record_size, (node_size - 10u) / record_size, 0};
    require(levels[0].max_records > 0);
    const unsigned max_records_size = limit_enc_size(levels[0].max_records);
    for (unsigned d = 1; d <= depth; ++d) {
        const unsigned pointer = static_cast<unsigned>(f.sizeof_addr) + max_records_size + (d > 1 ? levels[d - 1].cum_size : 0);
        const std::uint64_t m = (node_size - (10u + pointer)) / (record_size + pointer);
        levels[d].max_records = m;
        levels[d].cum_max_records = (m + 1) * levels[d - 1].cum_max_records + m;
        levels[d].cum_size = limit_enc_size(levels[d].cum_max_records);
    }

    std::vector<Bytes> records;
    struct Node {
        std::uint64_t address;
        unsigned records, depth;
    };
    std::vector<Node> stack;
    if (root != kUndefined && root_records > 0) stack.push_back({root, root_records, depth});
    NodeGuard guard;
    while (!stack.empty()) {
        const Node node = stack.back();
        stack.pop_back();
        guard.visit(node.address);
        Bytes b = f.at(node.address, node_size);
        b.expect(node.depth == 0 ? "BTLF" : "BTIN");
        require(b.u8() == 0);
        b.u8();
        require(node.records <= levels[node.depth].max_records);
        for (unsigned i = 0; i < node.records; ++i) records.push_back(b.sub(record_size));
        if (node.depth > 0) {
            for (unsigned i = 0; i <= node.records; ++i) {
                const std::uint64_t child = b.addr();
                const unsigned n = static_cast<unsigned>(b.u(max_records_size));
                if (node.depth > 1) b.u(levels[node.depth - 1].cum_size);
                stack.push_back({child, n, node.depth - 1});
            }
        }
        Bytes checked = b;
        checked.n = b.pos + 4;
        verify_checksum(checked);
    }
    return records;
}

// ---------------------------------------------------------------------------
// Groups: the hard links of a group, in the order netCDF-C numbers them.
// ---------------------------------------------------------------------------

struct Link {
    std::string name;
    std::uint64_t address = kUndefined;
    std::uint64_t creation_order = 0;
};

// One link message; hard links only (others are declined).
Link read_link(Bytes b, bool* has_order) {
    require(b.u8() == 1);
    const std::uint8_t flags = b.u8();
    int type = 0;
    if (flags & 0x08) type = b.u8();
    Link l;
    *has_order = flags & 0x04;
    if (flags & 0x04) l.creation_order = b.u(8);
    if (flags & 0x10) b.u8();
    const std::uint64_t name_length = b.u(std::size_t{1} << (flags & 3));
    require(name_length >= 1 && name_length <= b.left());
    l.name.assign(reinterpret_cast<const char*>(b.take(static_cast<std::size_t>(name_length))),
                  static_cast<std::size_t>(name_length));
    require(type == 0);
    l.address = b.addr();
    return l;
}

std::vector<Link> symbol_table_links(File& f, Bytes msg) {
    const std::uint64_t btree = msg.addr();
    const std::uint64_t heap = msg.addr();
    Bytes hh = f.at(heap, 8 + 2 * static_cast<std::uint64_t>(f.sizeof_len) + static_cast<std::uint64_t>(f.sizeof_addr));
    hh.expect("HEAP");
    require(hh.u8() == 0);
    hh.skip(3);
    const std::uint64_t heap_size = hh.len();
    hh.len();
    const std::uint64_t heap_data = hh.addr();
    Bytes names = f.at(heap_data, heap_size);

    std::vector<Link> links;
    NodeGuard guard;
    walk_btree1(f, btree, 0, static_cast<std::size_t>(f.sizeof_len), guard, [&](Bytes, std::uint64_t child) {
        guard.visit(child);
        Bytes sh = f.at(child, 8);
        sh.expect("SNOD");
        require(sh.u8() == 1);
        sh.skip(1);
        const unsigned symbols = sh.u16();
        const std::uint64_t entry_size = 2 * static_cast<std::uint64_t>(f.sizeof_addr) + 24;
        Bytes s = f.at(child, 8 + symbols * entry_size);
        s.skip(8);
        for (unsigned k = 0; k < symbols; ++k) {
            const std::uint64_t name_offset = s.addr();
            const std::uint64_t object = s.addr();
            s.skip(24);
            require(name_offset < names.n);
            const char* n = reinterpret_cast<const char*>(names.p + name_offset);
            const std::size_t len = strnlen(n, names.n - static_cast<std::size_t>(name_offset));
            require(len < names.n - name_offset);
            links.push_back({std::string(n, len), object, 0});
        }
    });
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.name < b.name; });
    return links;
}

std::vector<Link> group_links(File& f, const ObjectHeader& h) {
    if (const Message* st = h.find(kSymbolTable)) return symbol_table_links(f, st->data);
    std::vector<Link> links;
    bool ordered = true;
    for (const auto& m : h.messages) {
        if (m.type != kLink) continue;
        bool has_order = false;
        links.push_back(read_link(m.data, &has_order));
        ordered = ordered && has_order;
    }
    if (const Message* li = h.find(kLinkInfo)) {
        Bytes b = li->data;
        require(b.u8() == 0);
        const std::uint8_t flags = b.u8();
        if (flags & 1) b.u(8);
        const std::uint64_t heap = b.addr();
        const std::uint64_t names = b.addr();
        if (heap != kUndefined) {
            FractalHeap fh(f, heap);
            for (const Bytes& rec : btree2_records(f, names)) {
                Bytes r = rec;
                r.u32();  // name hash
                require(r.left() >= fh.id_length());
                bool has_order = false;
                links.push_back(read_link(fh.object(r.take(fh.id_length())), &has_order));
                ordered = ordered && has_order;
            }
        }
        ordered = ordered && (flags & 1);
    } else {
        ordered = false;
    }
    if (ordered) {
        std::sort(links.begin(), links.end(),
                  [](const Link& a, const Link& b) { return a.creation_order < b.creation_order; });
    } else {
        std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.name < b.name; });
    }
    return links;
}

// Attributes netCDF-C keeps to itself.
bool hidden_attribute(const std::string& name) {
    static const std::set<std::string> hidden = {"CLASS",         "DIMENSION_LIST", "NAME",         "REFERENCE_LIST",
                                                 "_Netcdf4Coordinates", "_Netcdf4Dimid", "_NCProperties", "_nc3_strict"};
    return hidden.count(name) > 0;
}

// Attributes netCDF-C gives special meaning when it reads a file.
bool special_attribute(const std::string& name) {
    static const std::set<std::string> special = {"_ARRAY_DIMENSIONS", "_NCZARR_ATTR", "_Codecs", "_Format",
                                                  "_IsNetcdf4",        "_SuperblockVersion"};
    return special.count(name) > 0;
}

std::vector<Attribute> object_attributes(File& f, const ObjectHeader& h) {
    std::vector<Attribute> attrs;
    for (const auto& m : h.messages) {
        if (m.type != kAttribute) continue;
        Attribute a = read_attribute(m.data);
        a.creation_order = m.creation_order;
        attrs.push_back(std::move(a));
    }
    if (const Message* ai = h.find(kAttributeInfo)) {
        Bytes b = ai->data;
        require(b.u8() == 0);
        const std::uint8_t flags = b.u8();
        if (flags & 1) b.u16();
        const std::uint64_t heap = b.addr();
        const std::uint64_t names = b.addr();
        if (heap != kUndefined) {
            FractalHeap fh(f, heap);
            require(fh.id_length() == 8);
            for (const Bytes& rec : btree2_records(f, names)) {
                Bytes r = rec;
                const std::uint8_t* id = r.take(8);
                const std::uint8_t mflags = r.u8();
                require((mflags & 0x02) == 0);  // shared
                const std::uint32_t order = r.u32();
                Attribute a = read_attribute(fh.object(id));
                a.creation_order = order;
                attrs.push_back(std::move(a));
            }
        }
    }
    // netCDF-C lists attributes in creation order. Where the file does not
    // record it (files written with creation order off: h5py's default,
    // zem's own writer) every attribute counts as created first, and the
    // HDF5 library keeps the order it finds them in: the object header's
    // for attributes stored in it, the name index's for dense ones.
    std::stable_sort(attrs.begin(), attrs.end(),
                     [](const Attribute& a, const Attribute& b) { return a.creation_order < b.creation_order; });
    return attrs;
}

// ---------------------------------------------------------------------------
// Values.
// ---------------------------------------------------------------------------

nc_type nc_type_of(const Datatype& t) {
    switch (t.cls) {
        case TypeClass::integer:
            switch (t.size) {
                case 1: return t.is_signed ? NC_BYTE : NC_UBYTE;
                case 2: return t.is_signed ? NC_SHORT : NC_USHORT;
                case 4: return t.is_signed ? NC_INT : NC_UINT;
                default: return t.is_signed ? NC_INT64 : NC_UINT64;
            }
        case TypeClass::real: return t.size == 4 ? NC_FLOAT : NC_DOUBLE;
        case TypeClass::fixed_string: return NC_CHAR;
        case TypeClass::vlen_string: return NC_STRING;
        default: decline();
    }
}

std::int64_t load_int(const std::uint8_t* p, const Datatype& t) { return nc::load_int(p, t.size, t.is_signed, t.big_endian); }

double load_real(const std::uint8_t* p, const Datatype& t) { return nc::load_real(p, t.size, t.big_endian); }

Value attribute_value(const Attribute& a, GlobalHeap& heap) {
    const std::uint64_t n = a.space.count();
    const std::uint8_t* p = a.data.p;
    switch (a.type.cls) {
        case TypeClass::fixed_string: {
            if (a.space.null || n == 0) return Value("");
            require(a.space.dims.empty() || n == 1);
            return Value(char_text(std::string_view(reinterpret_cast<const char*>(p), a.type.size)));
        }
        case TypeClass::vlen_string: {
            if (n == 0) return Value("");
            Bytes b = a.data;
            std::vector<std::string> out;
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(vlen_string(heap, read_vlen(b)));
            return attribute_values(out);
        }
        case TypeClass::real: {
            std::vector<double> v;
            for (std::uint64_t i = 0; i < n; ++i) v.push_back(load_real(p + i * a.type.size, a.type));
            return attribute_values(v);
        }
        case TypeClass::integer: {
            if (!a.type.is_signed && a.type.size == 8) {
                std::vector<std::uint64_t> v;
                for (std::uint64_t i = 0; i < n; ++i) v.push_back(load_uint(p + i * 8, 8, a.type.big_endian));
                return attribute_values(v);
            }
            std::vector<std::int64_t> v;
            for (std::uint64_t i = 0; i < n; ++i) v.push_back(load_int(p + i * a.type.size, a.type));
            return attribute_values(v);
        }
        default: decline();
    }
}

std::string fixed_text(const Attribute& a) {
    if (a.type.cls != TypeClass::fixed_string || a.space.null || a.space.count() != 1) return {};
    return char_text(std::string_view(reinterpret_cast<const char*>(a.data.p), a.type.size));
}

// ---------------------------------------------------------------------------
// Datasets.
// ---------------------------------------------------------------------------

struct Filter {
    std::uint16_t id;
    std::vector<std::uint32_t> params;
};

struct StoredVar {
    std::string name;
    std::uint64_t address = 0;
    Datatype type;
    Dataspace space;
    std::vector<Attribute> attrs;
    int layout_class = -1;      // 0 compact, 1 contiguous, 2 chunked
    Bytes compact;              // compact values
    std::uint64_t data_address = kUndefined;
    std::uint64_t data_size = 0;
    std::vector<std::uint64_t> chunk;  // chunk shape (without the element size)
    std::vector<Filter> filters;
    std::vector<std::uint8_t> fill;    // one element, empty for zeros

    bool is_dimension_scale = false;
    bool dimension_only = false;
    std::vector<std::uint64_t> dimension_list;  // addresses of the dimension scales
    bool has_dimension_list = false;
    std::vector<std::int64_t> coordinate_dimids;  // of a coordinate variable, by netCDF dimension id
};

std::vector<Filter> read_filters(Bytes b) {
    const int version = b.u8();
    require(version == 1 || version == 2);
    const unsigned count = b.u8();
    if (version == 1) b.skip(6);
    std::vector<Filter> filters;
    for (unsigned i = 0; i < count; ++i) {
        Filter fl;
        fl.id = b.u16();
        std::size_t name_length = 0;
        if (version == 1 || fl.id >= 256) name_length = b.u16();
        b.u16();  // flags
        const unsigned nparams = b.u16();
        if (name_length) b.skip(version == 1 ? (name_length + 7) / 8 * 8 : name_length);
        for (unsigned k = 0; k < nparams; ++k) fl.params.push_back(b.u32());
        if (version == 1 && nparams % 2) b.skip(4);
        require(fl.id == 1 || fl.id == 2 || fl.id == 3);  // deflate, shuffle, Fletcher-32
        filters.push_back(std::move(fl));
    }
    return filters;
}

void read_layout(StoredVar& v, Bytes b) {
    const int version = b.u8();
    require(version == 3);
    v.layout_class = b.u8();
    switch (v.layout_class) {
        case 0: {
            const std::size_t size = b.u16();
            v.compact = b.sub(size);
            v.data_size = size;
            break;
        }
        case 1:
            v.data_address = b.addr();
            v.data_size = b.len();
            break;
        case 2: {
            const unsigned rank = b.u8();
            require(rank == v.space.dims.size() + 1);
            v.data_address = b.addr();
            for (unsigned i = 0; i + 1 < rank; ++i) {
                v.chunk.push_back(b.u32());
                require(v.chunk.back() > 0);
            }
            require(b.u32() == v.type.size);
            break;
        }
        default: decline();
    }
}

std::vector<std::uint8_t> read_fill(Bytes b, const Datatype& type, bool old_message) {
    std::vector<std::uint8_t> fill;
    std::uint64_t size = 0;
    const std::uint8_t* value = nullptr;
    if (old_message) {
        size = b.u32();
        value = b.take(static_cast<std::size_t>(size));
    } else {
        const int version = b.u8();
        if (version == 1 || version == 2) {
            b.u8();
            b.u8();
            const bool defined = b.u8();
            if (version == 1 || defined) {
                size = b.u32();
                value = b.take(static_cast<std::size_t>(size));
            }
        } else {
            require(version == 3);
            const std::uint8_t flags = b.u8();
            if (flags & 0x20) {
                size = b.u32();
                value = b.take(static_cast<std::size_t>(size));
            }
        }
    }
    if (value && size > 0) {
        // A text's fill value is a reference to its text in a global heap.
        require(size == type.size);
        fill.assign(value, value + size);
    }
    return fill;
}

StoredVar read_dataset(File& f, const Link& link, const ObjectHeader& h) {
    StoredVar v;
    v.name = link.name;
    v.address = link.address;
    const Message* space = h.find(kDataspace);
    const Message* type = h.find(kDatatype);
    const Message* layout = h.find(kLayout);
    require(space && type && layout);
    require(!h.find(kExternalFiles));
    v.space = read_dataspace(space->data);
    require(!v.space.null);
    v.type = read_datatype(type->data);
    read_layout(v, layout->data);
    if (const Message* fl = h.find(kFilters)) v.filters = read_filters(fl->data);
    if (const Message* fv = h.find(kFill)) {
        v.fill = read_fill(fv->data, v.type, false);
    } else if (const Message* fo = h.find(kFillOld)) {
        v.fill = read_fill(fo->data, v.type, true);
    }
    v.attrs = object_attributes(f, h);
    return v;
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

// Applies the filters of a chunk in reverse order; `mask` bit i set: filter i skipped.
std::vector<std::uint8_t> unfilter(std::vector<std::uint8_t> data, const std::vector<Filter>& filters, std::uint32_t mask,
                                   std::size_t expected) {
    for (std::size_t k = filters.size(); k-- > 0;) {
        if (mask & (1u << k)) continue;
        const Filter& fl = filters[k];
        if (fl.id == 1) {
            // Filters before this one (a Fletcher-32 sum) may have added a
            // few bytes to the chunk. Deflate shrinks data at most about
            // 1032 times, which bounds what a damaged size may ask for.
            require(expected <= data.size() * 1032 + 1024);
            std::vector<std::uint8_t> out(expected + 4 * filters.size() + 1);
            // A zlib stream; bytes after its end are left, as zlib leaves them.
            std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> z(
                libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
            if (!z) throw std::bad_alloc();
            std::size_t consumed = 0, produced = 0;
            const libdeflate_result rc = libdeflate_zlib_decompress_ex(z.get(), data.data(), data.size(), out.data(),
                                                                       out.size(), &consumed, &produced);
            require(rc == LIBDEFLATE_SUCCESS);
            out.resize(produced);
            data = std::move(out);
        } else if (fl.id == 2) {
            const std::size_t es = fl.params.empty() ? 1 : fl.params[0];
            require(es >= 1);
            if (es > 1) {
                const std::size_t n = data.size() / es;
                std::vector<std::uint8_t> out(data.size());
                for (std::size_t b = 0; b < es; ++b) {
                    const std::uint8_t* src = data.data() + b * n;
                    for (std::size_t i = 0; i < n; ++i) out[i * es + b] = src[i];
                }
                // Bytes past the last whole element are stored as they are.
                std::copy(data.begin() + static_cast<std::ptrdiff_t>(n * es), data.end(),
                          out.begin() + static_cast<std::ptrdiff_t>(n * es));
                data = std::move(out);
            }
        } else if (fl.id == 3) {
            require(data.size() >= 4);
            const std::size_t body = data.size() - 4;
            const std::uint32_t stored = static_cast<std::uint32_t>(load_uint(data.data() + body, 4, false));
            const std::uint32_t sum = fletcher32(data.data(), body);
            // Files of old library versions on little-endian machines hold
            // the sum with the bytes of each half swapped.
            const std::uint32_t swapped = ((sum & 0x00FF00FFu) << 8) | ((sum & 0xFF00FF00u) >> 8);
            if (stored != sum && stored != swapped) damaged("Fletcher-32 checksum mismatch in a chunk of values");
            data.resize(body);
        }
    }
    require(data.size() == expected);
    return data;
}

// The positions along one dimension (`axis`) of a variable whose values
// are needed; the chunks holding none of them are not read. With
// `leave_out` (positions sorted, each once, inside the dimension) the
// values hold only those positions along the axis, which is not the last.
struct ChunkFilter {
    std::size_t axis = 0;
    std::vector<std::uint64_t> positions;
    bool leave_out = false;
};

// One chunk as the chunk index lists it.
struct ChunkEntry {
    std::uint32_t size;
    std::uint32_t mask;
    std::uint64_t address;
    std::vector<std::uint64_t> origin;
    bool copied;  // false: a later entry of the index holds the same chunk
};

// Threads that inflate the chunks of one variable.
std::size_t chunk_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// What the threads that unfilter whole chunks may hold at once: a chunk's
// stored and unfiltered bytes each.
constexpr std::size_t kChunkScratch = std::size_t{32} << 20;

// Inflates a chunk stored with the deflate filter alone a window at a time,
// reading its stored bytes a window at a time too, so that a thread holds a
// few hundred kilobytes however large the chunk: place(first row, rows,
// bytes) takes each window's rows of `row_bytes` bytes, in order. Declines
// unless the stream is whole, checks out and holds exactly `chunk_bytes`.
void inflate_in_windows(File& f, std::uint64_t address, std::uint64_t size, std::size_t chunk_bytes,
                        std::size_t row_bytes,
                        const std::function<void(std::uint64_t, std::uint64_t, const std::uint8_t*)>& place) {
    constexpr std::size_t kWindow = std::size_t{256} << 10;
    require(size >= 2 && row_bytes > 0 && chunk_bytes % row_bytes == 0);
    // The zlib header as zlib checks it: deflate, a window of at most 32
    // KiB, the header's check bits, no preset dictionary.
    std::uint8_t head[2];
    f.read_into(address, head, 2);
    require((head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0 && !(head[1] & 0x20));
    std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size)));
    std::vector<std::uint8_t> window(std::max<std::size_t>(1, kWindow / row_bytes) * row_bytes);
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;  // the header parsed, the Adler-32 sum checked
    const std::uint64_t total_rows = chunk_bytes / row_bytes;
    std::uint64_t taken = 0, rows_done = 0;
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
            require(rc == ISAL_DECOMP_OK || rc == ISAL_END_INPUT);
            if (state->block_state == ISAL_BLOCK_FINISH) {
                finished = true;
                break;
            }
            // No progress with no more bytes to come: the stored bytes end
            // before the stream does.
            if (state->avail_in == in_before && state->avail_out == out_before && !(state->avail_in == 0 && taken < size)) {
                decline();
            }
        }
        const std::size_t got = window.size() - state->avail_out;
        require(got % row_bytes == 0 && got / row_bytes <= total_rows - rows_done);
        if (got > 0) place(rows_done, got / row_bytes, window.data());
        rows_done += got / row_bytes;
    }
    require(rows_done == total_rows);
}

// The stored bytes of a variable, row-major, `count` elements of `es` bytes.
// With `only` (chunked reals), the chunks that hold none of its positions
// are not read and their cells hold NaN; with only->leave_out, `out` holds
// only those positions along its axis (and `count` counts those).
void read_stored(File& f, const StoredVar& v, std::uint8_t* out, std::uint64_t count, const ChunkFilter* only = nullptr) {
    if (count == 0) return;
    const std::size_t es = v.type.size;
    const std::uint64_t total = count * es;
    auto fill_all = [&] {
        if (v.fill.empty()) {
            std::memset(out, 0, static_cast<std::size_t>(total));
        } else {
            for (std::uint64_t i = 0; i < count; ++i) std::memcpy(out + i * es, v.fill.data(), es);
        }
    };
    if (v.layout_class == 0) {
        require(v.compact.n >= total);
        std::memcpy(out, v.compact.p, static_cast<std::size_t>(total));
        return;
    }
    if (v.layout_class == 1) {
        if (v.data_address == kUndefined) {
            fill_all();
            return;
        }
        require(v.filters.empty() && v.data_size >= total);
        f.read_into(v.data_address, out, total);
        return;
    }
    // Chunked.
    if (v.data_address == kUndefined) {
        fill_all();
        return;
    }
    const std::size_t rank = v.chunk.size();
    std::uint64_t chunk_elems = 1;
    for (auto c : v.chunk) {
        require(c <= std::numeric_limits<std::uint32_t>::max() && chunk_elems <= (std::uint64_t{1} << 40) / c);
        chunk_elems *= c;
    }
    const std::size_t chunk_bytes = static_cast<std::size_t>(chunk_elems * es);
    const auto& dims = v.space.dims;
    // The shape of `out`, and where each position along a left-out axis
    // goes in it (kNone: left out).
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    const bool leave_out = only && only->leave_out;
    std::vector<std::uint64_t> out_dims = dims;
    std::vector<std::uint64_t> out_position;
    if (leave_out) {
        require(only->axis + 1 < rank);
        out_position.assign(static_cast<std::size_t>(dims[only->axis]), kNone);
        for (std::size_t k = 0; k < only->positions.size(); ++k) {
            require(only->positions[k] < dims[only->axis]);
            out_position[static_cast<std::size_t>(only->positions[k])] = k;
        }
        out_dims[only->axis] = only->positions.size();
    }
    std::vector<std::uint64_t> stride(rank, 1);
    for (std::size_t d = rank; d-- > 1;) stride[d - 1] = stride[d] * out_dims[d];

    // Along the filter's axis, which bands of one chunk's width are read.
    std::vector<char> band_read;
    if (only) {
        require(v.type.cls == TypeClass::real && only->axis < rank);
        const std::uint64_t width = v.chunk[only->axis];
        band_read.assign(static_cast<std::size_t>((dims[only->axis] + width - 1) / width), 0);
        for (auto p : only->positions) {
            if (p < dims[only->axis]) band_read[static_cast<std::size_t>(p / width)] = 1;
        }
    }
    auto is_read = [&](const std::vector<std::uint64_t>& origin) {
        return !only || band_read[static_cast<std::size_t>(origin[only->axis] / v.chunk[only->axis])];
    };

    // The index first: the chunks to read, in the index's order. An error
    // in the index is raised once the chunks listed before it are done, so
    // that a file fails as it would chunk by chunk.
    const std::size_t key_size = 8 + 8 * (rank + 1);
    std::vector<ChunkEntry> chunks;
    std::exception_ptr index_error;
    std::map<std::vector<std::uint64_t>, std::size_t> at_origin;
    try {
        NodeGuard guard;
        walk_btree1(f, v.data_address, 1, key_size, guard, [&](Bytes key, std::uint64_t child) {
            ChunkEntry c{key.u32(), key.u32(), child, std::vector<std::uint64_t>(rank), true};
            for (std::size_t d = 0; d < rank; ++d) c.origin[d] = key.u(8);
            require(key.u(8) == 0);
            for (std::size_t d = 0; d < rank; ++d) require(c.origin[d] % v.chunk[d] == 0 && c.origin[d] < dims[d]);
            guard.visit(child);
            require(c.size <= f.size());  // before allocating for it
            if (!is_read(c.origin)) return;
            auto [it, fresh] = at_origin.emplace(c.origin, chunks.size());
            if (!fresh) {
                chunks[it->second].copied = false;  // the later entry's values win
                it->second = chunks.size();
            }
            chunks.push_back(std::move(c));
        });
    } catch (...) {
        index_error = std::current_exception();
    }
    // Cells of chunks never written hold the fill value; those of chunks
    // left unread, NaN.
    std::uint64_t cells = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        cells *= only && d == only->axis
                     ? static_cast<std::uint64_t>(std::count(band_read.begin(), band_read.end(), 1))
                     : (dims[d] + v.chunk[d] - 1) / v.chunk[d];
    }
    if (at_origin.size() != cells) fill_all();
    if (only && !leave_out) {
        const std::size_t axis = only->axis;
        const std::uint64_t width = v.chunk[axis];
        const std::uint64_t inner = stride[axis];
        const std::uint64_t outer = count / (dims[axis] * inner);
        for (std::uint64_t o = 0; o < outer; ++o) {
            for (std::uint64_t i = 0; i < dims[axis]; ++i) {
                if (band_read[static_cast<std::size_t>(i / width)]) continue;
                std::uint8_t* p = out + ((o * dims[axis] + i) * inner) * es;
                if (es == 4) {
                    std::fill_n(reinterpret_cast<float*>(p), inner, std::numeric_limits<float>::quiet_NaN());
                } else {
                    std::fill_n(reinterpret_cast<double*>(p), inner, std::numeric_limits<double>::quiet_NaN());
                }
            }
        }
    }

    // Each chunk read, unfiltered and copied into its own part of `out` on
    // one of the threads; the error of the earliest failing chunk is raised.
    // Chunks stored with the deflate filter alone are inflated a window at a
    // time; others whole, on as many threads as kChunkScratch allows.
    const bool in_windows = rank > 0 && v.filters.size() == 1 && v.filters[0].id == 1;
    const std::size_t threads =
        in_windows ? chunk_threads()
                   : std::clamp<std::size_t>(kChunkScratch / std::max<std::size_t>(1, 2 * chunk_bytes), 1, chunk_threads());
    const std::size_t chunk_row = rank == 0 ? chunk_bytes : static_cast<std::size_t>(v.chunk[rank - 1] * es);
    pool::share_out(chunks.size(), threads, [&](std::size_t k) {
        const ChunkEntry& c = chunks[k];
        // Rows [first, first + rows) of the chunk (rows of its last
        // dimension, in its row-major order) from `bytes` into `out`, the
        // part of each inside the variable.
        std::vector<std::uint64_t> extent(rank);
        for (std::size_t d = 0; d < rank; ++d) extent[d] = std::min(v.chunk[d], dims[d] - c.origin[d]);
        auto place = [&](std::uint64_t first, std::uint64_t rows, const std::uint8_t* bytes) {
            if (!c.copied) return;
            const std::size_t row = static_cast<std::size_t>(extent[rank - 1] * es);
            for (std::uint64_t r = 0; r < rows; ++r) {
                std::uint64_t rest = first + r, dst = c.origin[rank - 1];
                bool inside = true;
                for (std::size_t d = rank - 1; d-- > 0;) {
                    const std::uint64_t i = rest % v.chunk[d];
                    rest /= v.chunk[d];
                    inside = inside && i < extent[d];
                    std::uint64_t at = c.origin[d] + i;
                    if (leave_out && d == only->axis && inside) {
                        at = out_position[static_cast<std::size_t>(at)];
                        inside = at != kNone;
                    }
                    dst += at * stride[d];
                }
                if (inside) std::memcpy(out + dst * es, bytes + r * chunk_row, row);
            }
        };
        if (in_windows && !(c.mask & 1)) {
            inflate_in_windows(f, c.address, c.size, chunk_bytes, chunk_row, place);
            return;
        }
        std::vector<std::uint8_t> raw(c.size);
        f.read_into(c.address, raw.data(), c.size);
        const std::vector<std::uint8_t> data = v.filters.empty() ? (require(c.size == chunk_bytes), std::move(raw))
                                                                 : unfilter(std::move(raw), v.filters, c.mask, chunk_bytes);
        if (!c.copied) return;
        if (rank == 0) {
            std::memcpy(out, data.data(), es);
            return;
        }
        place(0, chunk_bytes / chunk_row, data.data());
    });
    if (index_error) std::rethrow_exception(index_error);
}

// A number of bytes for messages, in MiB.
std::string bytes_text(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1 << 20)); }

// How many of the `count` cells of a variable's stored shape the file holds
// values for: all of a compact variable's, of a contiguous one's as many as
// its storage spans, of a chunked one's those inside the chunks its index
// lists whose stored bytes can unfilter to a whole chunk. The other cells
// read as the fill value: they cost memory without the file holding them.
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

// ---------------------------------------------------------------------------
// The file as netCDF sees it.
// ---------------------------------------------------------------------------

}  // namespace

namespace nc {

RawFile read_hdf5(File& f, const Narrowing* narrowing) {
    // The superblock: at 0, 512, 1024, ... when a user block precedes it.
    static const std::uint8_t signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
    std::uint64_t base = kUndefined;
    for (std::uint64_t at = 0; at + 8 <= f.size(); at = at ? at * 2 : 512) {
        Bytes b = f.at(at, 8);
        if (std::memcmp(b.p, signature, 8) == 0) {
            base = at;
            break;
        }
    }
    require(base != kUndefined);
    std::uint64_t root = kUndefined;
    std::uint64_t eof = kUndefined;
    try {
        Bytes b = f.at(base, std::min<std::uint64_t>(f.size() - base, 256));
        b.skip(8);
        const int version = b.u8();
        if (version == 0 || version == 1) {
            b.skip(4);
            f.sizeof_addr = b.u8();
            f.sizeof_len = b.u8();
            require((f.sizeof_addr == 8 || f.sizeof_addr == 4) && (f.sizeof_len == 8 || f.sizeof_len == 4));
            b.sizeof_addr = f.sizeof_addr;
            b.sizeof_len = f.sizeof_len;
            b.skip(1 + 4 + 4);
            if (version == 1) b.skip(4);
            const std::uint64_t base_address = b.addr();
            require(base_address == base);
            b.addr();  // free space
            eof = b.addr();
            b.addr();  // driver information
            b.addr();  // root entry: link name offset
            root = b.addr();
        } else {
            require(version == 2 || version == 3);
            f.sizeof_addr = b.u8();
            f.sizeof_len = b.u8();
            require((f.sizeof_addr == 8 || f.sizeof_addr == 4) && (f.sizeof_len == 8 || f.sizeof_len == 4));
            b.sizeof_addr = f.sizeof_addr;
            b.sizeof_len = f.sizeof_len;
            b.u8();
            const std::uint64_t base_address = b.addr();
            require(base_address == base);
            b.addr();  // extension
            eof = b.addr();
            root = b.addr();
            if (b.left() < 4) throw OutOfBytes{};  // the checksum
            Bytes whole = f.at(base, b.pos + 4);
            verify_checksum(whole, "the superblock");
        }
    } catch (const OutOfBytes&) {
        damaged("the file ends inside its superblock (truncated)");
    }
    // The library writes the end of its data into the superblock; a file
    // that ends before it has been cut short.
    // (The end address counts from the start of the file, user block included.)
    if (eof != kUndefined && eof > f.size()) {
        damaged(fmt::format("the file has {} bytes where its superblock says {} (truncated)", f.size(), eof));
    }
    f.base = base;
    GlobalHeap heap(f);

    const ObjectHeader root_header = read_object_header(f, root);
    std::vector<StoredVar> stored;
    bool subgroups = false;
    for (const Link& link : group_links(f, root_header)) {
        const ObjectHeader h = read_object_header(f, link.address);
        // netCDF-C renames variables that share a dimension's name without
        // being its coordinate; it undoes that when reading.
        if (link.name.rfind("_nc4_non_coord_", 0) == 0) decline();
        if (h.find(kLayout)) {
            stored.push_back(read_dataset(f, link, h));
        } else if (h.find(kSymbolTable) || h.find(kLinkInfo) || h.find(kGroupInfo) || h.find(kLink)) {
            subgroups = true;  // netCDF-C reads the root group here
            continue;
        } else {
            decline();  // named datatypes: user-defined netCDF types
        }
    }

    // Dimension scales and dimension lists.
    struct Dim {
        std::string name;
        std::uint64_t length;
        bool unlimited;
        std::int64_t id;
    };
    std::map<std::uint64_t, std::size_t> dim_at;  // object address -> position in dims
    std::vector<Dim> dims;
    bool all_ids = true;
    for (auto& v : stored) {
        for (const auto& a : v.attrs) {
            if (special_attribute(a.name)) decline();
            if (a.name == "CLASS" && fixed_text(a) == "DIMENSION_SCALE") v.is_dimension_scale = true;
            if (a.name == "_Netcdf4Coordinates") {
                const Value x = attribute_value(a, heap);
                for (const auto& e : x.is_array() ? x : Value::array({x})) {
                    require(e.is_number_integer());
                    v.coordinate_dimids.push_back(e.get<std::int64_t>());
                }
            }
        }
        if (!v.is_dimension_scale) continue;
        require(v.space.dims.size() == 1);
        std::int64_t id = -1;
        for (const auto& a : v.attrs) {
            if (a.name == "NAME") {
                v.dimension_only = fixed_text(a).rfind("This is a netCDF dimension but not a netCDF variable", 0) == 0;
            } else if (a.name == "_Netcdf4Dimid") {
                const Value x = attribute_value(a, heap);
                require(x.is_number_integer());
                id = x.get<std::int64_t>();
            }
        }
        all_ids = all_ids && id >= 0;
        dim_at[v.address] = dims.size();
        const bool unlimited = v.space.max_dims[0] == kUndefined || (f.sizeof_len == 4 && v.space.max_dims[0] == 0xFFFFFFFFu);
        dims.push_back({v.name, v.space.dims[0], unlimited, id});
    }
    for (auto& v : stored) {
        for (const auto& a : v.attrs) {
            if (a.name != "DIMENSION_LIST") continue;
            require(a.type.cls == TypeClass::vlen_reference && a.space.count() == v.space.dims.size());
            Bytes b = a.data;
            for (std::size_t d = 0; d < v.space.dims.size(); ++d) {
                const VlenRef r = read_vlen(b);
                require(r.length == 1);
                Bytes body = heap.object(r.collection, r.index);
                body.sizeof_addr = f.sizeof_addr;
                require(body.n >= static_cast<std::size_t>(f.sizeof_addr));
                v.dimension_list.push_back(body.addr());
            }
            v.has_dimension_list = true;
        }
    }
    // An unlimited dimension is as long as the longest variable along it,
    // in subgroups too: with those, netCDF-C is left to work it out.
    for (const auto& d : dims) require(!(d.unlimited && subgroups));
    for (const auto& v : stored) {
        if (v.dimension_only || !v.has_dimension_list) continue;
        for (std::size_t d = 0; d < v.dimension_list.size(); ++d) {
            auto it = dim_at.find(v.dimension_list[d]);
            require(it != dim_at.end());
            Dim& dim = dims[it->second];
            if (dim.unlimited) dim.length = std::max(dim.length, v.space.dims[d]);
        }
    }

    RawFile out;
    std::vector<std::size_t> dim_order(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i) dim_order[i] = i;
    if (all_ids) {
        std::stable_sort(dim_order.begin(), dim_order.end(), [&](std::size_t a, std::size_t b) { return dims[a].id < dims[b].id; });
    }
    for (auto i : dim_order) out.dims.emplace_back(dims[i].name, static_cast<std::size_t>(dims[i].length));

    out.attrs = Value::object();
    for (const auto& a : object_attributes(f, root_header)) {
        if (special_attribute(a.name)) decline();
        if (hidden_attribute(a.name)) continue;
        out.attrs[a.name] = attribute_value(a, heap);
    }

    // What the values a file never wrote may take, all its variables together.
    const std::uint64_t fill_budget = std::max<std::uint64_t>(f.size(), std::uint64_t{64} << 20);
    std::uint64_t fill_bytes = 0;

    // One variable as netCDF sees it; with `only`, the chunks of its values
    // that hold none of the positions named there may be left unread.
    auto describe = [&](const StoredVar& v, const ChunkFilter* only) {
        RawVar rv;
        rv.name = v.name;
        rv.type = nc_type_of(v.type);
        if (rv.type == NC_CHAR) require(v.type.size == 1);
        if (v.is_dimension_scale) {
            // A coordinate variable (of one dimension: netCDF-C keeps those
            // of several as dimension scales of another shape; declined above).
            require(v.coordinate_dimids.size() <= 1);
            const Dim& own = dims[dim_at.at(v.address)];
            require(v.coordinate_dimids.empty() || own.id < 0 || v.coordinate_dimids[0] == own.id);
            rv.dims.push_back(v.name);
            rv.shape.push_back(static_cast<std::size_t>(own.length));
        } else if (v.has_dimension_list) {
            std::vector<std::int64_t> ids;
            for (auto address : v.dimension_list) {
                auto it = dim_at.find(address);
                require(it != dim_at.end());
                rv.dims.push_back(dims[it->second].name);
                rv.shape.push_back(static_cast<std::size_t>(dims[it->second].length));
                ids.push_back(dims[it->second].id);
            }
            // netCDF-C takes a variable's dimensions from their ids where
            // the file lists them; a file where the two disagree is its to read.
            require(v.coordinate_dimids.empty() || (all_ids && v.coordinate_dimids == ids));
        } else {
            require(v.space.dims.empty());  // a variable without dimension scales: netCDF-C invents dimensions
        }
        // A variable written to fewer records than another one along an
        // unlimited dimension is shorter than the dimension: padded below.
        bool padded = false;
        for (std::size_t d = 0; d < rv.shape.size(); ++d) {
            require(rv.shape[d] >= v.space.dims[d]);
            if (rv.shape[d] > v.space.dims[d]) {
                require(v.space.max_dims[d] == kUndefined || (f.sizeof_len == 4 && v.space.max_dims[d] == 0xFFFFFFFFu));
                padded = true;
            }
        }
        rv.attrs = Value::object();
        for (const auto& a : v.attrs) {
            if (hidden_attribute(a.name)) continue;
            rv.attrs[a.name] = attribute_value(a, heap);
        }

        const std::uint64_t count = v.space.count();
        const std::size_t es = v.type.size;
        std::uint64_t full = 1;
        for (auto len : rv.shape) full *= len;
        if (rv.shape.empty()) full = count;
        // Values the file never wrote (chunks not stored, records past a
        // variable's end) read as its fill value; they may take no more
        // memory, all variables together, than the file itself or 64 MiB.
        const std::uint64_t unwritten = full - std::min(full, stored_cells(f, v, count));
        const std::uint64_t fill_room = fill_budget - fill_bytes;
        if (unwritten > fill_room / std::max<std::size_t>(es, 1)) {
            throw Refused{fmt::format(
                "variable '{}' stores {} of its {} values; the fill values of the others would take {}, more than "
                "this file may expand to ({})",
                v.name, full - unwritten, full, bytes_text(static_cast<double>(unwritten) * static_cast<double>(es)),
                bytes_text(static_cast<double>(fill_budget)))};
        }
        fill_bytes += unwritten * es;
        // A damaged header must not make us allocate without bound.
        const std::uint64_t bound = (f.size() + (std::uint64_t{1} << 26)) * 64 / std::max<std::size_t>(es, 1);
        require(count <= bound && full <= bound);
        const std::size_t full_n = static_cast<std::size_t>(full);
        // Positions left out along one axis: the values' shape without them.
        const ChunkFilter* left = only && only->leave_out ? only : nullptr;
        const std::size_t kept_axis = left ? left->axis : 0;
        const std::vector<std::size_t> full_shape = rv.shape;
        if (left) {
            require(kept_axis < rv.shape.size());
            for (auto p : left->positions) require(p < rv.shape[kept_axis]);
            rv.shape[kept_axis] = left->positions.size();
        }
        std::size_t n = full_n;
        if (left) {
            n = 1;
            for (auto len : rv.shape) n *= len;
        }
        // The values in the variable's full shape. Where the variable stops
        // short along an unlimited dimension the cells hold its fill value,
        // as netCDF-C hands them on, in their row-major places.
        auto read_full = [&](std::uint8_t* out) {
            if (!padded) {
                read_stored(f, v, out, count,
                            v.type.cls == TypeClass::real && v.layout_class == 2 && !left ? only : nullptr);
                return;
            }
            if (v.fill.size() == es) {
                for (std::size_t i = 0; i < full_n; ++i) std::memcpy(out + i * es, v.fill.data(), es);
            } else {
                std::memset(out, 0, full_n * es);
            }
            if (count == 0) return;
            std::vector<std::uint8_t> stored(static_cast<std::size_t>(count) * es);
            read_stored(f, v, stored.data(), count);
            const std::size_t rank = rv.shape.size();
            const std::size_t row = static_cast<std::size_t>(v.space.dims[rank - 1]) * es;
            std::vector<std::uint64_t> idx(rank, 0);
            for (std::size_t src = 0; src < stored.size(); src += row) {
                std::uint64_t dst = 0;
                for (std::size_t d = 0; d + 1 < rank; ++d) dst = (dst + idx[d]) * full_shape[d + 1];
                std::memcpy(out + dst * es, stored.data() + src, row);
                for (std::size_t d = rank - 1; d-- > 0;) {
                    if (++idx[d] < v.space.dims[d]) break;
                    idx[d] = 0;
                }
            }
        };
        // The values in their shape: with positions left out, chunked reals
        // are read at those positions alone; anything else is read whole and
        // then cut.
        auto read_values = [&](std::uint8_t* out) {
            if (!left) {
                read_full(out);
                return;
            }
            if (v.type.cls == TypeClass::real && v.layout_class == 2 && !padded && kept_axis + 1 < rv.shape.size()) {
                read_stored(f, v, out, n, left);
                return;
            }
            std::vector<std::uint8_t> whole(full_n * es);
            read_full(whole.data());
            std::size_t inner = es, outer = 1;
            for (std::size_t d = kept_axis + 1; d < full_shape.size(); ++d) inner *= full_shape[d];
            for (std::size_t d = 0; d < kept_axis; ++d) outer *= full_shape[d];
            std::uint8_t* dst = out;
            for (std::size_t o = 0; o < outer; ++o) {
                for (auto p : left->positions) {
                    std::memcpy(dst, whole.data() + (o * full_shape[kept_axis] + p) * inner, inner);
                    dst += inner;
                }
            }
        };
        switch (v.type.cls) {
            case TypeClass::real: {
                if (es == 4) {
                    Array<float> d(n);
                    read_values(reinterpret_cast<std::uint8_t*>(d.data()));
                    if (v.type.big_endian) swap_bytes(d);
                    rv.data = std::move(d);
                } else {
                    Array<double> d(n);
                    read_values(reinterpret_cast<std::uint8_t*>(d.data()));
                    if (v.type.big_endian) swap_bytes(d);
                    rv.data = std::move(d);
                }
                break;
            }
            case TypeClass::integer: {
                Array<std::int64_t> d(n);
                if (es == 8 && !v.type.big_endian) {
                    read_values(reinterpret_cast<std::uint8_t*>(d.data()));
                } else {
                    std::vector<std::uint8_t> raw(n * es);
                    read_values(raw.data());
                    for (std::size_t i = 0; i < n; ++i) d[i] = load_int(raw.data() + i * es, v.type);
                }
                if (es == 8 && !v.type.is_signed && std::any_of(d.begin(), d.end(), [](std::int64_t x) { return x < 0; })) {
                    // uint64 values from 2^63 up: the variable is read as float64.
                    std::vector<std::uint64_t> u(d.begin(), d.end());
                    rv.data = uint64_values(u);
                } else {
                    rv.data = std::move(d);
                }
                break;
            }
            case TypeClass::fixed_string: {
                rv.chars.assign(n, '\0');
                read_values(reinterpret_cast<std::uint8_t*>(rv.chars.data()));
                break;
            }
            case TypeClass::vlen_string: {
                require(!padded);  // a text fill value is not a heap reference
                std::vector<std::uint8_t> raw(n * es);
                read_values(raw.data());
                Bytes b;
                b.p = raw.data();
                b.n = raw.size();
                b.sizeof_addr = f.sizeof_addr;
                b.sizeof_len = f.sizeof_len;
                Array<OptString> d;
                d.reserve(n);
                for (std::size_t i = 0; i < n; ++i) d.emplace_back(vlen_string(heap, read_vlen(b)));
                rv.data = std::move(d);
                break;
            }
            default: decline();
        }
        return rv;
    };

    // A narrower reading: the coordinate variable of the narrowing's
    // dimension read first, to say which positions the others need.
    const StoredVar* narrowing_coord = nullptr;
    std::optional<RawVar> coord;
    if (narrowing) {
        for (const auto& v : stored) {
            if (v.name == narrowing->dim && v.is_dimension_scale && !v.dimension_only) narrowing_coord = &v;
        }
        if (narrowing_coord) coord = describe(*narrowing_coord, nullptr);
    }
    // Leaving positions out: the ones the coordinate keeps, for every
    // variable along the dimension.
    std::optional<std::vector<std::uint64_t>> kept;
    if (coord && narrowing->leave_out) {
        if (auto keep = narrowing->keep(*coord, narrowing->dim, {narrowing->dim})) {
            const std::vector<std::size_t> positions = kept_positions(std::move(*keep), coord->shape.at(0));
            if (!positions.empty() && positions.size() != coord->shape[0]) {
                kept.emplace(positions.begin(), positions.end());
            }
        }
        if (!kept) coord.reset();  // read whole
    }
    for (const auto& v : stored) {
        if (v.dimension_only) continue;
        if (&v == narrowing_coord && coord && !kept) {
            out.vars.push_back(*coord);
            continue;
        }
        std::optional<ChunkFilter> only;
        if (kept) {
            const auto axis = std::find(v.dimension_list.begin(), v.dimension_list.end(), narrowing_coord->address);
            if (&v == narrowing_coord) {
                only = ChunkFilter{0, *kept, true};
            } else if (v.has_dimension_list && axis != v.dimension_list.end()) {
                require(std::count(v.dimension_list.begin(), v.dimension_list.end(), narrowing_coord->address) == 1);
                only = ChunkFilter{static_cast<std::size_t>(axis - v.dimension_list.begin()), *kept, true};
            }
        } else if (coord) {
            const auto axis = std::find(v.dimension_list.begin(), v.dimension_list.end(), narrowing_coord->address);
            if (v.has_dimension_list && axis != v.dimension_list.end()) {
                std::vector<std::string> var_dims;
                for (auto address : v.dimension_list) {
                    const auto it = dim_at.find(address);
                    if (it != dim_at.end()) var_dims.push_back(dims[it->second].name);
                }
                auto keep = var_dims.size() == v.dimension_list.size() ? narrowing->keep(*coord, v.name, var_dims)
                                                                        : std::nullopt;
                if (keep) {
                    only = ChunkFilter{static_cast<std::size_t>(axis - v.dimension_list.begin()),
                                       std::vector<std::uint64_t>(keep->begin(), keep->end())};
                }
            }
        }
        out.vars.push_back(describe(v, only ? &*only : nullptr));
    }
    if (kept) {
        for (auto& [name, length] : out.dims) {
            if (name == narrowing->dim) length = kept->size();
        }
        out.left_out_of = coord->shape.at(0);
    }
    return out;
}

}  // namespace nc

}  // namespace zem::detail

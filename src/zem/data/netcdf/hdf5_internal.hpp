#pragma once
// The HDF5 structures zem's reader of netCDF-4 files reads, layer by layer,
// for the units that read them (hdf5_*.cpp) and the one that puts them
// together as netCDF sees them (netcdf4_reader.cpp): checksums and object
// headers, datatypes, dataspaces and attributes, heaps and B-trees, the
// links of groups, datasets and their chunks. Whatever does not check out
// throws Declined (see netcdf_file.hpp); what is called once per value is
// defined here, inline.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zem/data/netcdf/netcdf_file.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem::detail::nc::hdf5 {

// ---------------------------------------------------------------------------
// Checksums and object headers (hdf5_objects.cpp).
// ---------------------------------------------------------------------------

// Bob Jenkins' lookup3 hash, which HDF5 uses as the checksum of its
// version-2 structures.
std::uint32_t lookup3(const std::uint8_t* k, std::size_t length);

// Checks the lookup3 checksum that ends `b`, the whole structure. `what`
// names a structure whose extent the file states outright: a mismatch there
// is damage. Otherwise the extent was worked out here, and a mismatch
// declines the file.
void verify_checksum(const Bytes& b, const char* what = nullptr);

// floor(log2(n)), 0 for 0.
inline unsigned log2_floor(std::uint64_t n) {
    unsigned r = 0;
    while (n >>= 1) ++r;
    return r;
}

// Bytes HDF5 uses to store numbers up to `n`.
inline unsigned limit_enc_size(std::uint64_t n) { return log2_floor(n) / 8 + 1; }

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

ObjectHeader read_object_header(File& f, std::uint64_t address);

// ---------------------------------------------------------------------------
// Datatypes, dataspaces, attributes and their values (hdf5_types.cpp).
// ---------------------------------------------------------------------------

// `other`: a type this reader cannot convert (declined when its values are needed).
enum class TypeClass { integer, real, fixed_string, vlen_string, vlen_reference, other };

struct Datatype {
    TypeClass cls = TypeClass::integer;
    std::size_t size = 0;
    bool is_signed = false;
    bool big_endian = false;
};

Datatype read_datatype(Bytes b);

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

Dataspace read_dataspace(Bytes b);

struct Attribute {
    std::string name;
    Datatype type;
    Dataspace space;
    Bytes data;
    std::uint32_t creation_order = 0;
};

Attribute read_attribute(Bytes b);

// The netCDF type of values of type `t` (declined for the others).
nc_type nc_type_of(const Datatype& t);

inline std::int64_t load_int(const std::uint8_t* p, const Datatype& t) {
    return nc::load_int(p, t.size, t.is_signed, t.big_endian);
}

inline double load_real(const std::uint8_t* p, const Datatype& t) { return nc::load_real(p, t.size, t.big_endian); }

class GlobalHeap;

// An attribute's values as RawVar::attrs holds them.
Value attribute_value(const Attribute& a, GlobalHeap& heap);

// The text of an attribute of one fixed-length string; empty for any other.
std::string fixed_text(const Attribute& a);

// ---------------------------------------------------------------------------
// Heaps and B-trees (hdf5_heaps.cpp).
// ---------------------------------------------------------------------------

// Global heap collections (the bodies of variable-length values).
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
    std::map<std::uint32_t, Bytes> load(std::uint64_t address);

    File& f_;
    std::map<std::uint64_t, std::map<std::uint32_t, Bytes>> collections_;
};

// One variable-length element: its length and where its body is.
struct VlenRef {
    std::uint32_t length;
    std::uint64_t collection;
    std::uint32_t index;
};

inline VlenRef read_vlen(Bytes& b) {
    VlenRef r;
    r.length = b.u32();
    r.collection = b.addr();
    r.index = b.u32();
    return r;
}

inline std::string vlen_string(GlobalHeap& heap, const VlenRef& r) {
    if (r.length == 0 || r.collection == 0 || r.collection == kUndefined) return {};
    Bytes body = heap.object(r.collection, r.index);
    require(r.length <= body.n);
    return std::string(reinterpret_cast<const char*>(body.p), r.length);
}

// A fractal heap: where dense links and attributes keep their bodies.
class FractalHeap {
public:
    FractalHeap(File& f, std::uint64_t address);

    std::size_t id_length() const { return id_length_; }

    // The object a heap id names.
    Bytes object(const std::uint8_t* id);

private:
    struct Direct {
        std::uint64_t heap_offset, size, address;
    };

    std::uint64_t row_size(unsigned row) const {
        return row == 0 ? start_block_ : start_block_ << (row - 1);
    }

    void add_direct(std::uint64_t address, std::uint64_t heap_offset, std::uint64_t size);
    void add_indirect(std::uint64_t address, std::uint64_t heap_offset, unsigned rows, int depth);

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
std::vector<Bytes> btree2_records(File& f, std::uint64_t address);

// ---------------------------------------------------------------------------
// Groups and the attributes of objects (hdf5_groups.cpp).
// ---------------------------------------------------------------------------

struct Link {
    std::string name;
    std::uint64_t address = kUndefined;
    std::uint64_t creation_order = 0;
};

// The hard links of a group, in the order netCDF-C numbers them.
std::vector<Link> group_links(File& f, const ObjectHeader& h);

// The attributes of an object, in the order netCDF-C lists them.
std::vector<Attribute> object_attributes(File& f, const ObjectHeader& h);

// ---------------------------------------------------------------------------
// Datasets (hdf5_datasets.cpp).
// ---------------------------------------------------------------------------

struct Filter {
    std::uint16_t id;
    std::vector<std::uint32_t> params;
    bool optional = false;  // a chunk's filter mask may skip it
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

// The dataset `link` names, whose object header is `h`.
StoredVar read_dataset(File& f, const Link& link, const ObjectHeader& h);

// ---------------------------------------------------------------------------
// The stored values of datasets (hdf5_chunks.cpp).
// ---------------------------------------------------------------------------

// The positions along one dimension (`axis`) of a variable whose values
// are needed; the chunks holding none of them are not read. With
// `leave_out` (positions sorted, each once, inside the dimension) the
// values hold only those positions along the axis, whichever it is.
struct ChunkFilter {
    std::size_t axis = 0;
    std::vector<std::uint64_t> positions;
    bool leave_out = false;
};

// Positions [first, last) along one axis (`axis`) of a variable of rank 2
// or more (inside it, first < last): its values at those positions alone.
struct AxisWindow {
    std::size_t axis = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The stored bytes of a variable, row-major, `count` elements of `es` bytes.
// With `only` (chunked reals), the chunks that hold none of its positions
// are not read and their cells hold NaN; with only->leave_out (chunked or
// contiguous reals), `out` holds only those positions along its axis (and
// `count` counts those). With `window` (chunked or contiguous values; of
// compact ones along the first axis alone), `out` holds only the window's
// positions along its axis (and `count` counts those); the chunks outside
// it are not read. A filter and a window lie along different axes. Whatever
// the axes, the values outside them are never held: they are skipped
// within each chunk (or each megabyte of contiguous values) as it is
// copied into `out`. Contiguous values never written (no storage) hold
// the fill value, whatever is left out.
void read_stored(File& f, const StoredVar& v, std::uint8_t* out, std::uint64_t count, const ChunkFilter* only = nullptr,
                 const AxisWindow* window = nullptr);

// How many of the `count` cells of a variable's stored shape the file holds
// values for: all of a compact variable's, of a contiguous one's as many as
// its storage spans, of a chunked one's those inside the chunks its index
// lists whose stored bytes can unfilter to a whole chunk. The other cells
// read as the fill value: they cost memory without the file holding them.
std::uint64_t stored_cells(File& f, const StoredVar& v, std::uint64_t count);

}  // namespace zem::detail::nc::hdf5

// zem's own reader of netCDF-4 files: the HDF5 structures netCDF-C and the
// HDF5 library write for them, read straight from the file without any
// library lock, so worker threads read files side by side. This unit puts
// them together as netCDF sees them (the superblock, the root group's
// variables, netCDF's dimension scales, the values in their netCDF shape);
// the HDF5 layers it reads them through are the hdf5_*.cpp units beside it.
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
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zem/data/netcdf/hdf5_internal.hpp"
#include "zem/data/netcdf/netcdf_file.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem::detail::nc {

namespace {

using namespace hdf5;

// A number of bytes for messages, in MiB.
std::string bytes_text(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1 << 20)); }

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

// ---------------------------------------------------------------------------
// The superblock and the root group.
// ---------------------------------------------------------------------------

// Where the superblock starts: at 0, 512, 1024, ... when a user block
// precedes it.
std::uint64_t find_superblock(File& f) {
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
    return base;
}

// Reads the superblock: the sizes of addresses and lengths into `f`, and
// where the file's addresses count from. Returns the address of the root
// group's object header.
std::uint64_t read_superblock(File& f) {
    const std::uint64_t base = find_superblock(f);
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
    return root;
}

// The root group: its object header, its datasets in netCDF-C's order, and
// whether it holds groups too.
struct RootGroup {
    ObjectHeader header;
    std::vector<StoredVar> stored;
    bool subgroups = false;
};

RootGroup read_root_group(File& f, std::uint64_t root) {
    RootGroup group;
    group.header = read_object_header(f, root);
    for (const Link& link : group_links(f, group.header)) {
        const ObjectHeader h = read_object_header(f, link.address);
        // netCDF-C renames variables that share a dimension's name without
        // being its coordinate; it undoes that when reading.
        if (link.name.rfind("_nc4_non_coord_", 0) == 0) decline();
        if (h.find(kLayout)) {
            group.stored.push_back(read_dataset(f, link, h));
        } else if (h.find(kSymbolTable) || h.find(kLinkInfo) || h.find(kGroupInfo) || h.find(kLink)) {
            group.subgroups = true;  // netCDF-C reads the root group here
            continue;
        } else {
            decline();  // named datatypes: user-defined netCDF types
        }
    }
    return group;
}

// The file's attributes, as netCDF-C lists them.
Value root_attributes(File& f, const ObjectHeader& root_header, GlobalHeap& heap) {
    Value attrs = Value::object();
    for (const auto& a : object_attributes(f, root_header)) {
        if (special_attribute(a.name)) decline();
        if (hidden_attribute(a.name)) continue;
        attrs[a.name] = attribute_value(a, heap);
    }
    return attrs;
}

// ---------------------------------------------------------------------------
// Dimension scales and dimension lists.
// ---------------------------------------------------------------------------

struct Dim {
    std::string name;
    std::uint64_t length;
    bool unlimited;
    std::int64_t id;
};

// The netCDF dimensions: the dimension scales of the root group.
struct Dimensions {
    std::map<std::uint64_t, std::size_t> at;  // object address -> position in dims
    std::vector<Dim> dims;
    bool all_ids = true;  // every scale names its netCDF dimension id

    // The dimension whose scale is at `address` (declined when none is).
    const Dim& of(std::uint64_t address) const {
        auto it = at.find(address);
        require(it != at.end());
        return dims[it->second];
    }
};

// Marks the dimension scales among `stored` and the dimension ids of
// coordinate variables; the dimensions, in the file's order.
Dimensions read_dimension_scales(File& f, std::vector<StoredVar>& stored, GlobalHeap& heap) {
    Dimensions out;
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
        out.all_ids = out.all_ids && id >= 0;
        out.at[v.address] = out.dims.size();
        const bool unlimited = v.space.max_dims[0] == kUndefined || (f.sizeof_len == 4 && v.space.max_dims[0] == 0xFFFFFFFFu);
        out.dims.push_back({v.name, v.space.dims[0], unlimited, id});
    }
    return out;
}

// Reads each variable's list of dimension scales (its DIMENSION_LIST).
void read_dimension_lists(File& f, std::vector<StoredVar>& stored, GlobalHeap& heap) {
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
}

// An unlimited dimension is as long as the longest variable along it,
// in subgroups too: with those, netCDF-C is left to work it out.
void extend_unlimited(Dimensions& dims, const std::vector<StoredVar>& stored, bool subgroups) {
    for (const auto& d : dims.dims) require(!(d.unlimited && subgroups));
    for (const auto& v : stored) {
        if (v.dimension_only || !v.has_dimension_list) continue;
        for (std::size_t d = 0; d < v.dimension_list.size(); ++d) {
            auto it = dims.at.find(v.dimension_list[d]);
            require(it != dims.at.end());
            Dim& dim = dims.dims[it->second];
            if (dim.unlimited) dim.length = std::max(dim.length, v.space.dims[d]);
        }
    }
}

// The dimensions as netCDF-C numbers them: by their ids where every one
// has one, otherwise in the file's order.
std::vector<std::pair<std::string, std::size_t>> netcdf_dimensions(const Dimensions& d) {
    const auto& dims = d.dims;
    std::vector<std::size_t> dim_order(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i) dim_order[i] = i;
    if (d.all_ids) {
        std::stable_sort(dim_order.begin(), dim_order.end(), [&](std::size_t a, std::size_t b) { return dims[a].id < dims[b].id; });
    }
    std::vector<std::pair<std::string, std::size_t>> out;
    for (auto i : dim_order) out.emplace_back(dims[i].name, static_cast<std::size_t>(dims[i].length));
    return out;
}

// ---------------------------------------------------------------------------
// Variables as netCDF sees them.
// ---------------------------------------------------------------------------

// How the values of one variable go from the file into their netCDF shape.
struct ValueReading {
    File& f;
    const StoredVar& v;
    const ChunkFilter* only;              // chunks that may be left unread
    const ChunkFilter* left;              // positions left out along one axis, or none
    const AxisWindow* window;             // the positions read along one axis, or none
    std::vector<std::size_t> full_shape;  // the netCDF shape before leaving positions out
    std::size_t rank;                     // of the netCDF shape
    std::uint64_t count;                  // the cells the file stores
    std::size_t full_n;                   // the cells of full_shape
    std::size_t n;                        // the cells of the values
    bool padded;                          // shorter than an unlimited dimension it lies along

    // The values in the variable's full shape. Where the variable stops
    // short along an unlimited dimension the cells hold its fill value,
    // as netCDF-C hands them on, in their row-major places.
    void read_full(std::uint8_t* out) const {
        const std::size_t es = v.type.size;
        if (!padded) {
            const bool filtered = v.type.cls == TypeClass::real && v.layout_class == 2 && !left;
            read_stored(f, v, out, count, filtered ? only : nullptr, window);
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
    }

    // The values in their shape: with positions left out, chunked and
    // contiguous reals are read at those positions alone, along whichever
    // axis; anything else is read whole and then cut.
    void read_values(std::uint8_t* out) const {
        if (!left) {
            read_full(out);
            return;
        }
        const std::size_t es = v.type.size;
        const std::size_t kept_axis = left->axis;
        if (v.type.cls == TypeClass::real && (v.layout_class == 2 || v.layout_class == 1) && !padded) {
            read_stored(f, v, out, n, left, window);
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
    }
};

// `rv` cut to the positions [first, last) along `axis`.
void cut_axis(RawVar& rv, std::size_t axis, std::uint64_t first, std::uint64_t last) {
    require(axis < rv.shape.size() && first < last && last <= rv.shape[axis]);
    std::size_t inner = 1, outer = 1;
    for (std::size_t d = axis + 1; d < rv.shape.size(); ++d) inner *= rv.shape[d];
    for (std::size_t d = 0; d < axis; ++d) outer *= rv.shape[d];
    const std::size_t length = rv.shape[axis], a = static_cast<std::size_t>(first), b = static_cast<std::size_t>(last);
    auto cut = [&](const auto& values, auto& into) {
        into.reserve(outer * (b - a) * inner);
        for (std::size_t o = 0; o < outer; ++o) {
            const auto from = values.begin() + static_cast<std::ptrdiff_t>((o * length + a) * inner);
            into.insert(into.end(), from, from + static_cast<std::ptrdiff_t>((b - a) * inner));
        }
    };
    if (rv.type == NC_CHAR) {
        std::string kept;
        cut(rv.chars, kept);
        rv.chars = std::move(kept);
    } else {
        std::visit(
            [&](auto& values) {
                std::decay_t<decltype(values)> kept;
                cut(values, kept);
                values = std::move(kept);
            },
            rv.data);
    }
    rv.shape[axis] = b - a;
}

// The values of `r` into rv.data (or rv.chars), as RawVar holds them.
void convert_values(const ValueReading& r, GlobalHeap& heap, RawVar& rv) {
    const StoredVar& v = r.v;
    const std::size_t es = v.type.size;
    const std::size_t n = r.n;
    switch (v.type.cls) {
        case TypeClass::real: {
            if (es == 4) {
                Array<float> d(n);
                r.read_values(reinterpret_cast<std::uint8_t*>(d.data()));
                if (v.type.big_endian) swap_bytes(d);
                rv.data = std::move(d);
            } else {
                Array<double> d(n);
                r.read_values(reinterpret_cast<std::uint8_t*>(d.data()));
                if (v.type.big_endian) swap_bytes(d);
                rv.data = std::move(d);
            }
            break;
        }
        case TypeClass::integer: {
            Array<std::int64_t> d(n);
            if (es == 8 && !v.type.big_endian) {
                r.read_values(reinterpret_cast<std::uint8_t*>(d.data()));
            } else {
                std::vector<std::uint8_t> raw(n * es);
                r.read_values(raw.data());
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
            r.read_values(reinterpret_cast<std::uint8_t*>(rv.chars.data()));
            break;
        }
        case TypeClass::vlen_string: {
            require(!r.padded);  // a text fill value is not a heap reference
            std::vector<std::uint8_t> raw(n * es);
            r.read_values(raw.data());
            Bytes b;
            b.p = raw.data();
            b.n = raw.size();
            b.sizeof_addr = r.f.sizeof_addr;
            b.sizeof_len = r.f.sizeof_len;
            Array<OptString> d;
            d.reserve(n);
            for (std::size_t i = 0; i < n; ++i) d.emplace_back(vlen_string(heap, read_vlen(b)));
            rv.data = std::move(d);
            break;
        }
        default: decline();
    }
}

// Reads the variables of a file one at a time, as netCDF sees them. What
// the values the file never wrote may take is counted over all of them.
class VariableReader {
public:
    VariableReader(File& f, GlobalHeap& heap, const Dimensions& dims)
        : f_(f), heap_(heap), dims_(dims), fill_budget_(std::max<std::uint64_t>(f.size(), std::uint64_t{64} << 20)) {}

    // One variable; with `only`, the chunks of its values that hold none of
    // the positions named there may be left unread. With `window`, its
    // values at the window's positions along the window's axis alone (read
    // there alone unless the variable is padded, of rank 1, or compact
    // with the window along another axis than its first: read whole and
    // cut).
    RawVar read(const StoredVar& v, const ChunkFilter* only, const AxisWindow* window = nullptr) {
        RawVar rv;
        rv.name = v.name;
        rv.type = nc_type_of(v.type);
        if (rv.type == NC_CHAR) require(v.type.size == 1);
        name_dimensions(v, rv);
        const bool padded = is_padded(v, rv);
        rv.attrs = Value::object();
        for (const auto& a : v.attrs) {
            if (hidden_attribute(a.name)) continue;
            rv.attrs[a.name] = attribute_value(a, heap_);
        }

        if (window && (padded || rv.shape.size() < 2 || (v.layout_class == 0 && window->axis != 0))) {
            RawVar whole = read(v, only, nullptr);
            cut_axis(whole, window->axis, window->first, window->last);
            return whole;
        }
        const std::uint64_t count = v.space.count();
        const std::size_t es = v.type.size;
        std::uint64_t full = 1;
        for (auto len : rv.shape) full *= len;
        if (rv.shape.empty()) full = count;
        charge_fill(v, full, count);
        // A damaged header must not make us allocate without bound.
        const std::uint64_t bound = (f_.size() + (std::uint64_t{1} << 26)) * 64 / std::max<std::size_t>(es, 1);
        require(count <= bound && full <= bound);
        std::size_t full_n = static_cast<std::size_t>(full);
        std::uint64_t stored_count = count;
        if (window) {
            const std::size_t axis = window->axis;
            require(!padded && rv.shape.size() >= 2 && axis < rv.shape.size() && window->first < window->last &&
                    window->last <= rv.shape[axis]);
            full_n = full_n / rv.shape[axis] * static_cast<std::size_t>(window->last - window->first);
            stored_count = full_n;
            rv.shape[axis] = static_cast<std::size_t>(window->last - window->first);
        }
        // Positions left out along one axis: the values' shape without them.
        const ChunkFilter* left = only && only->leave_out ? only : nullptr;
        const std::size_t kept_axis = left ? left->axis : 0;
        std::vector<std::size_t> full_shape = rv.shape;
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
        const ValueReading reading{
            f_, v, only, left, window, std::move(full_shape), rv.shape.size(), stored_count, full_n, n, padded};
        convert_values(reading, heap_, rv);
        return rv;
    }

    // A variable the caller does not read: read as `read` does when the
    // values it never wrote fit in what is left of the room for them
    // (after the variables that are read took theirs); none otherwise,
    // with the cause in `why`.
    std::optional<RawVar> read_spare(const StoredVar& v, const ChunkFilter* only, const AxisWindow* window,
                                     std::string& why) {
        try {
            return read(v, only, window);
        } catch (const Refused& e) {
            why = e.what;
            return std::nullopt;
        }
    }

private:
    // The variable's dimensions and their lengths into `rv`.
    void name_dimensions(const StoredVar& v, RawVar& rv) const {
        if (v.is_dimension_scale) {
            // A coordinate variable (of one dimension: netCDF-C keeps those
            // of several as dimension scales of another shape; declined above).
            require(v.coordinate_dimids.size() <= 1);
            const Dim& own = dims_.dims[dims_.at.at(v.address)];
            require(v.coordinate_dimids.empty() || own.id < 0 || v.coordinate_dimids[0] == own.id);
            rv.dims.push_back(v.name);
            rv.shape.push_back(static_cast<std::size_t>(own.length));
        } else if (v.has_dimension_list) {
            std::vector<std::int64_t> ids;
            for (auto address : v.dimension_list) {
                const Dim& dim = dims_.of(address);
                rv.dims.push_back(dim.name);
                rv.shape.push_back(static_cast<std::size_t>(dim.length));
                ids.push_back(dim.id);
            }
            // netCDF-C takes a variable's dimensions from their ids where
            // the file lists them; a file where the two disagree is its to read.
            require(v.coordinate_dimids.empty() || (dims_.all_ids && v.coordinate_dimids == ids));
        } else {
            require(v.space.dims.empty());  // a variable without dimension scales: netCDF-C invents dimensions
        }
    }

    // A variable written to fewer records than another one along an
    // unlimited dimension is shorter than the dimension: padded.
    bool is_padded(const StoredVar& v, const RawVar& rv) const {
        bool padded = false;
        for (std::size_t d = 0; d < rv.shape.size(); ++d) {
            require(rv.shape[d] >= v.space.dims[d]);
            if (rv.shape[d] > v.space.dims[d]) {
                require(v.space.max_dims[d] == kUndefined || (f_.sizeof_len == 4 && v.space.max_dims[d] == 0xFFFFFFFFu));
                padded = true;
            }
        }
        return padded;
    }

    // Values the file never wrote (chunks not stored, records past a
    // variable's end) read as its fill value; they may take no more
    // memory, all variables together, than the file itself or 64 MiB.
    void charge_fill(const StoredVar& v, std::uint64_t full, std::uint64_t count) {
        const std::size_t es = v.type.size;
        const std::uint64_t unwritten = full - std::min(full, stored_cells(f_, v, count));
        const std::uint64_t fill_room = fill_budget_ - fill_bytes_;
        if (unwritten > fill_room / std::max<std::size_t>(es, 1)) {
            throw Refused{fmt::format(
                "variable '{}' stores {} of its {} values; the fill values of the others would take {}, more than "
                "this file may expand to ({})",
                v.name, full - unwritten, full, bytes_text(static_cast<double>(unwritten) * static_cast<double>(es)),
                bytes_text(static_cast<double>(fill_budget_)))};
        }
        fill_bytes_ += unwritten * es;
    }

    File& f_;
    GlobalHeap& heap_;
    const Dimensions& dims_;
    // What the values a file never wrote may take, all its variables together.
    const std::uint64_t fill_budget_;
    std::uint64_t fill_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// A narrower reading.
// ---------------------------------------------------------------------------

// The coordinate variable of the narrowing's dimension, read first to say
// which positions the others need.
struct NarrowingCoordinate {
    const StoredVar* var = nullptr;
    std::optional<RawVar> values;
    // Leaving positions out: the ones the coordinate keeps, for every
    // variable along the dimension.
    std::optional<std::vector<std::uint64_t>> kept;
};

NarrowingCoordinate read_narrowing_coordinate(const std::vector<StoredVar>& stored, const Narrowing& narrowing,
                                              VariableReader& reader) {
    NarrowingCoordinate c;
    for (const auto& v : stored) {
        if (v.name == narrowing.dim && v.is_dimension_scale && !v.dimension_only) c.var = &v;
    }
    if (c.var) c.values = reader.read(*c.var, nullptr);
    if (c.values && narrowing.leave_out) {
        if (auto keep = narrowing.keep(*c.values, narrowing.dim, {narrowing.dim})) {
            const std::vector<std::size_t> positions = kept_positions(std::move(*keep), c.values->shape.at(0));
            if (!positions.empty() && positions.size() != c.values->shape[0]) {
                c.kept.emplace(positions.begin(), positions.end());
            }
        }
        if (!c.kept) c.values.reset();  // read whole
    }
    return c;
}

// Which chunks of `v` a narrower reading leaves unread, or which of its
// positions it leaves out; none: `v` is read whole.
std::optional<ChunkFilter> narrowing_filter(const StoredVar& v, const NarrowingCoordinate& c,
                                            const Narrowing& narrowing, const Dimensions& dims) {
    if (c.kept) {
        const auto axis = std::find(v.dimension_list.begin(), v.dimension_list.end(), c.var->address);
        if (&v == c.var) return ChunkFilter{0, *c.kept, true};
        if (v.has_dimension_list && axis != v.dimension_list.end()) {
            require(std::count(v.dimension_list.begin(), v.dimension_list.end(), c.var->address) == 1);
            return ChunkFilter{static_cast<std::size_t>(axis - v.dimension_list.begin()), *c.kept, true};
        }
    } else if (c.values) {
        const auto axis = std::find(v.dimension_list.begin(), v.dimension_list.end(), c.var->address);
        if (v.has_dimension_list && axis != v.dimension_list.end()) {
            std::vector<std::string> var_dims;
            for (auto address : v.dimension_list) {
                const auto it = dims.at.find(address);
                if (it != dims.at.end()) var_dims.push_back(dims.dims[it->second].name);
            }
            auto keep = var_dims.size() == v.dimension_list.size() ? narrowing.keep(*c.values, v.name, var_dims)
                                                                    : std::nullopt;
            if (keep) {
                return ChunkFilter{static_cast<std::size_t>(axis - v.dimension_list.begin()),
                                   std::vector<std::uint64_t>(keep->begin(), keep->end())};
            }
        }
    }
    return std::nullopt;
}

// A reading of a range of positions along a dimension (Narrowing::range):
// its coordinate variable and the window; no window: every position.
struct RangeCoordinate {
    const StoredVar* var = nullptr;
    std::size_t length = 0;
    std::optional<AxisWindow> window;  // along the dimension's axis in each variable (range_axis)
};

RangeCoordinate read_range_coordinate(const std::vector<StoredVar>& stored, const Narrowing& narrowing,
                                      VariableReader& reader) {
    RangeCoordinate c;
    if (narrowing.range_dim.empty() || !narrowing.range || narrowing.range_dim == narrowing.dim) return c;
    for (const auto& v : stored) {
        if (v.name == narrowing.range_dim && v.is_dimension_scale && !v.dimension_only) c.var = &v;
    }
    if (!c.var) return c;
    const RawVar values = reader.read(*c.var, nullptr);
    if (values.shape.size() != 1) return c;
    c.length = values.shape[0];
    if (const auto range = narrowing.range(values)) {
        if (range->first < range->second && range->second <= c.length && range->second - range->first < c.length) {
            c.window = AxisWindow{0, range->first, range->second};
        }
    }
    return c;
}

// The axis of `v` along the range's dimension, or none.
std::optional<std::size_t> range_axis(const StoredVar& v, const RangeCoordinate& c) {
    if (!c.window) return std::nullopt;
    if (&v == c.var) return 0;
    if (!v.has_dimension_list) return std::nullopt;
    const auto axis = std::find(v.dimension_list.begin(), v.dimension_list.end(), c.var->address);
    if (axis == v.dimension_list.end()) return std::nullopt;
    require(std::count(v.dimension_list.begin(), v.dimension_list.end(), c.var->address) == 1);
    return static_cast<std::size_t>(axis - v.dimension_list.begin());
}

// The variables of the root group into `out`, in the file's order.
// The narrowing decided for this file (Narrowing::decide) from its
// coordinate variables (the dimension scales, read here) and the
// dimensions of every variable.
Narrowing decide_narrowing(const std::vector<StoredVar>& stored, const Dimensions& dims, const Narrowing& narrowing,
                           VariableReader& reader) {
    std::vector<RawVar> header;
    for (const auto& v : stored) {
        if (v.dimension_only) continue;
        if (v.is_dimension_scale) {
            header.push_back(reader.read(v, nullptr));
            continue;
        }
        RawVar names;
        names.name = v.name;
        for (auto address : v.dimension_list) {
            const auto it = dims.at.find(address);
            if (it != dims.at.end()) names.dims.push_back(dims.dims[it->second].name);
        }
        header.push_back(std::move(names));
    }
    return decided_narrowing(narrowing, header);
}

void read_variables(const std::vector<StoredVar>& stored, const Dimensions& dims, const Narrowing* asked,
                    VariableReader& reader, RawFile& out) {
    std::optional<Narrowing> decided;
    if (asked && asked->decide) decided = decide_narrowing(stored, dims, *asked, reader);
    const Narrowing* narrowing = decided ? &*decided : asked;
    NarrowingCoordinate coord;
    RangeCoordinate range;
    if (narrowing) {
        coord = read_narrowing_coordinate(stored, *narrowing, reader);
        range = read_range_coordinate(stored, *narrowing, reader);
    }
    // A variable along the range: read there alone, along whichever of
    // its axes the range's dimension is.
    auto read_one = [&](const StoredVar& v, const ChunkFilter* only, std::string* why) -> std::optional<RawVar> {
        std::optional<AxisWindow> window;
        if (const auto axis = range_axis(v, range)) window = AxisWindow{*axis, range.window->first, range.window->last};
        if (why) return reader.read_spare(v, only, window ? &*window : nullptr, *why);
        return reader.read(v, only, window ? &*window : nullptr);
    };
    // With the fields the caller reads named, those and the dimensions'
    // coordinates are read first, so that the room for values never
    // written goes to them; the other variables are read after them in so
    // far as that room allows, and left out (named) where it does not.
    const bool fields_named = narrowing && !narrowing->fields.empty();
    const auto is_read = [&](const StoredVar& v) {
        return !fields_named || v.is_dimension_scale ||
               std::find(narrowing->fields.begin(), narrowing->fields.end(), v.name) != narrowing->fields.end();
    };
    std::vector<std::optional<RawVar>> slots(stored.size());
    for (const bool first : {true, false}) {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const StoredVar& v = stored[i];
            if (v.dimension_only || is_read(v) != first) continue;
            if (&v == coord.var && coord.values && !coord.kept) {
                slots[i] = *coord.values;
                if (const auto axis = range_axis(v, range)) {
                    cut_axis(*slots[i], *axis, range.window->first, range.window->last);
                }
                continue;
            }
            std::optional<ChunkFilter> only;
            if (narrowing) only = narrowing_filter(v, coord, *narrowing, dims);
            if (first) {
                slots[i] = read_one(v, only ? &*only : nullptr, nullptr);
                continue;
            }
            std::string why;
            slots[i] = read_one(v, only ? &*only : nullptr, &why);
            if (!slots[i]) out.left_unwritten.push_back(std::move(why));
        }
        if (!fields_named) break;
    }
    for (auto& slot : slots) {
        if (slot) out.vars.push_back(std::move(*slot));
    }
    if (coord.kept) {
        for (auto& [name, length] : out.dims) {
            if (name == narrowing->dim) length = coord.kept->size();
        }
        out.left_out_of = coord.values->shape.at(0);
    }
    if (range.window) {
        for (auto& [name, length] : out.dims) {
            if (name != narrowing->range_dim) continue;
            length = static_cast<std::size_t>(range.window->last - range.window->first);
        }
        out.range_of = range.length;
    }
}

}  // namespace

RawFile read_hdf5(File& f, const Narrowing* narrowing) {
    const std::uint64_t root = read_superblock(f);
    GlobalHeap heap(f);
    RootGroup group = read_root_group(f, root);
    Dimensions dims = read_dimension_scales(f, group.stored, heap);
    read_dimension_lists(f, group.stored, heap);
    extend_unlimited(dims, group.stored, group.subgroups);

    RawFile out;
    out.dims = netcdf_dimensions(dims);
    out.attrs = root_attributes(f, group.header, heap);
    VariableReader reader(f, heap, dims);
    read_variables(group.stored, dims, narrowing, reader, out);
    return out;
}

}  // namespace zem::detail::nc

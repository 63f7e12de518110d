// Reading NetCDF files through netCDF-C, for the files zem's own readers
// decline. Every call into netCDF-C holds netcdf_mutex().
#include <netcdf.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <hdf5.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem {

std::mutex& netcdf_mutex() {
    static std::mutex m;
    return m;
}

namespace detail {

// HDF5 keeps its switch for printing error diagnostics per thread, and
// netCDF-C turns it off only on the thread that initialises the library.
// On every other thread the probes netCDF-C expects to fail (missing
// attributes) would print screens of diagnostics, so each thread turns
// them off on its first call. Called with netcdf_mutex() held.
void quiet_hdf5_diagnostics() {
    thread_local bool quiet = false;
    if (!quiet) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        quiet = true;
    }
}

}  // namespace detail

namespace {

[[noreturn]] void fail(int status, const std::string& path, const std::string& what) {
    throw RuntimeError(fmt::format("{}: {} ({})", path, nc_strerror(status), what));
}

void check(int status, const std::string& path, const std::string& what) {
    if (status != NC_NOERR) fail(status, path, what);
}

bool is_integer_type(nc_type t) {
    return t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT || t == NC_UINT ||
           t == NC_INT64 || t == NC_UINT64;
}

Value read_attribute(int ncid, int varid, const char* name, const std::string& path) {
    nc_type type;
    size_t len;
    check(nc_inq_att(ncid, varid, name, &type, &len), path, std::string("attribute ") + name);
    switch (type) {
        case NC_CHAR: {
            std::string s(len, '\0');
            if (len) check(nc_get_att_text(ncid, varid, name, s.data()), path, name);
            return Value(detail::char_text(s));
        }
        case NC_STRING: {
            std::vector<char*> p(len, nullptr);
            if (len) check(nc_get_att_string(ncid, varid, name, p.data()), path, name);
            std::vector<std::string> out;
            for (auto* c : p) out.emplace_back(c ? c : "");
            if (len) nc_free_string(len, p.data());
            if (len == 0) return Value("");
            return detail::attribute_values(out);
        }
        case NC_FLOAT:
        case NC_DOUBLE: {
            std::vector<double> v(len);
            if (len) check(nc_get_att_double(ncid, varid, name, v.data()), path, name);
            return detail::attribute_values(v);
        }
        case NC_UINT64: {
            std::vector<unsigned long long> v(len);
            if (len) check(nc_get_att_ulonglong(ncid, varid, name, v.data()), path, name);
            return detail::attribute_values(v);
        }
        default: {
            if (!is_integer_type(type)) return Value();  // user-defined types: not represented
            std::vector<long long> v(len);
            if (len) check(nc_get_att_longlong(ncid, varid, name, v.data()), path, name);
            return detail::attribute_values(std::vector<std::int64_t>(v.begin(), v.end()));
        }
    }
}

// A name as netCDF-C hands it out. netCDF-C 4.9 copies a name of the
// longest length (NC_MAX_NAME) without its end, with whatever follows it in
// memory: the buffer leaves room for that, and names are cut at the longest
// length.
struct NameBuffer {
    char text[4 * (NC_MAX_NAME + 1)] = {};
    std::string str() const { return std::string(text, strnlen(text, NC_MAX_NAME)); }
};

Value read_attributes(int ncid, int varid, int natts, const std::string& path) {
    Value attrs = Value::object();
    for (int i = 0; i < natts; ++i) {
        NameBuffer name;
        check(nc_inq_attname(ncid, varid, i, name.text), path, "attribute name");
        const std::string key = name.str();
        attrs[key] = read_attribute(ncid, varid, key.c_str(), path);
    }
    return attrs;
}

}  // namespace

namespace detail {

namespace {

// A variable whose values are still to be read.
struct Pending {
    int varid = -1;
    std::size_t count = 0;
    nc_type enum_base = NC_NAT;  // the base type of an enum variable
};

// The values of an enum variable from their stored bytes (`base` its
// integer type).
Array<std::int64_t> enum_values(const std::vector<unsigned char>& raw, std::size_t n, nc_type base) {
    size_t es = raw.size() / std::max<std::size_t>(n, 1);
    Array<std::int64_t> d(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* q = raw.data() + i * es;
        switch (base) {
            case NC_BYTE: d[i] = *reinterpret_cast<const std::int8_t*>(q); break;
            case NC_UBYTE: d[i] = *q; break;
            case NC_SHORT: { std::int16_t x; std::memcpy(&x, q, 2); d[i] = x; break; }
            case NC_USHORT: { std::uint16_t x; std::memcpy(&x, q, 2); d[i] = x; break; }
            case NC_INT: { std::int32_t x; std::memcpy(&x, q, 4); d[i] = x; break; }
            case NC_UINT: { std::uint32_t x; std::memcpy(&x, q, 4); d[i] = x; break; }
            default: { std::int64_t x; std::memcpy(&x, q, 8); d[i] = x; break; }
        }
    }
    return d;
}

// Reads the values of `v` (whose type, shape and attributes are known).
void read_values(int ncid, const Pending& p, RawVar& v, const std::string& path) {
    const int varid = p.varid;
    const std::size_t n = p.count;
    const std::string what = "variable " + v.name;
    if (p.enum_base != NC_NAT) {
        size_t es = 0;
        check(nc_inq_type(ncid, p.enum_base, nullptr, &es), path, what);
        std::vector<unsigned char> raw(n * es);
        if (n) check(nc_get_var(ncid, varid, raw.data()), path, what);
        v.type = p.enum_base;
        v.data = enum_values(raw, n, p.enum_base);
        return;
    }
    switch (v.type) {
        case NC_FLOAT: {
            Array<float> d(n);
            if (n) check(nc_get_var_float(ncid, varid, d.data()), path, what);
            v.data = std::move(d);
            break;
        }
        case NC_DOUBLE: {
            Array<double> d(n);
            if (n) check(nc_get_var_double(ncid, varid, d.data()), path, what);
            v.data = std::move(d);
            break;
        }
        case NC_CHAR: {
            v.chars.assign(n, '\0');
            if (n) check(nc_get_var_text(ncid, varid, v.chars.data()), path, what);
            break;
        }
        case NC_STRING: {
            std::vector<char*> q(n, nullptr);
            if (n) check(nc_get_var_string(ncid, varid, q.data()), path, what);
            Array<OptString> d;
            d.reserve(n);
            for (auto* c : q) d.emplace_back(c ? OptString(c) : OptString(std::string()));
            if (n) nc_free_string(n, q.data());
            v.data = std::move(d);
            break;
        }
        default: {
            if (!is_integer_type(v.type)) {
                throw RuntimeError(fmt::format("{}: variable {} has a type that cannot be read", path, py_repr(v.name)));
            }
            if (v.type == NC_UINT64) {
                // Values from 2^63 up (the default fill among them) do
                // not fit int64: such a variable is read as float64.
                std::vector<unsigned long long> u(n);
                if (n) check(nc_get_var_ulonglong(ncid, varid, u.data()), path, what);
                v.data = detail::uint64_values(u);
                break;
            }
            Array<std::int64_t> d(n);
            static_assert(sizeof(long long) == sizeof(std::int64_t));
            if (n) check(nc_get_var_longlong(ncid, varid, reinterpret_cast<long long*>(d.data())), path, what);
            v.data = std::move(d);
            break;
        }
    }
}

// True when `sel` reads every value of a variable of `shape`.
bool selects_every_value(const VariableSelection& sel, const std::vector<std::size_t>& shape) {
    for (std::size_t j = 0; j < sel.size(); ++j) {
        if (sel[j].kind != AxisSelection::every && sel[j].positions.size() != shape[j]) return false;
    }
    return true;
}

// Checks `sel` against a variable of `shape` and type `type`; the number of
// values it reads.
std::size_t selected_count(const VariableSelection& sel, const RawVar& v, nc_type type, const std::string& path) {
    auto refuse = [&](const std::string& why) -> std::size_t {
        throw RuntimeError(fmt::format("{}: the values asked of variable {} {}", path, py_repr(v.name), why));
    };
    if (!sel.empty() && sel.size() != v.shape.size()) return refuse("do not match its dimensions");
    std::size_t n = 1;
    for (std::size_t j = 0; j < v.shape.size(); ++j) {
        std::size_t along = v.shape[j];
        if (!sel.empty() && sel[j].kind != AxisSelection::every) {
            const auto& at = sel[j].positions;
            for (std::size_t i = 0; i < at.size(); ++i) {
                if (at[i] >= v.shape[j] || (i > 0 && at[i] <= at[i - 1])) return refuse("lie outside it");
            }
            if (sel[j].kind == AxisSelection::only) {
                along = at.size();
            } else if (sel[j].kind != AxisSelection::missing || (type != NC_FLOAT && type != NC_DOUBLE)) {
                return refuse("cannot be read so");
            }
        }
        if (__builtin_mul_overflow(n, along, &n)) return refuse("are more than memory can hold");
    }
    return n;
}

// How the values a selection asks of a variable are read: along the axis
// `split`, runs of consecutive positions (cut into pieces of `piece`
// positions at most); along the axes before it, one position at a time;
// along each axis after it, one box per segment (positions asked whose
// chunks follow one another: a box never touches a chunk that holds no
// position asked, which would be decompressed, or found damaged, in vain;
// where values are not chunked, consecutive positions). A box that holds no
// position left unasked and lands in one stretch of the values as read is
// read straight there (`direct`); any other into a buffer of at most
// kBlockBytes, from which the positions asked are copied. Of the splits
// possible, the one with the least cost, a call into netCDF-C counting as
// kValuesPerCall values: one grid point per call for a field stored with
// its level last costs about 8 us a call, and reading a few values more
// costs next to nothing beside the chunks netCDF-C decompresses whole.
struct BlockPlan {
    std::size_t split = 0;
    std::size_t piece = 0;
    bool direct = true;
    std::uint64_t calls = 0;
    std::vector<std::size_t> box;  // the extent of the largest call along each axis
};

constexpr std::uint64_t kBlockBytes = std::uint64_t{32} << 20;
constexpr double kValuesPerCall = 4096;

// The positions read along each axis of a variable of `shape` that `sel`
// selects, where each lands in the values as read, and their segments
// ([first index, end index) into the positions) by `chunks` (the chunk's
// length along each axis; empty: not chunked).
struct AxesRead {
    std::vector<std::vector<std::size_t>> at, to;
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> segments;
    std::vector<std::size_t> out_shape;
    std::size_t last = 0;  // the last axis not read whole
    bool empty = false;
};

AxesRead axes_read(const VariableSelection& sel, const std::vector<std::size_t>& shape,
                   const std::vector<std::size_t>& chunks) {
    const std::size_t rank = shape.size();
    AxesRead a;
    a.at.resize(rank);
    a.to.resize(rank);
    a.segments.resize(rank);
    a.out_shape.resize(rank);
    for (std::size_t j = 0; j < rank; ++j) {
        const bool every = sel.empty() || sel[j].kind == AxisSelection::every || sel[j].positions.size() == shape[j];
        const bool only = !sel.empty() && sel[j].kind == AxisSelection::only;
        if (!every) a.last = j;
        if (sel.empty() || sel[j].kind == AxisSelection::every) {
            a.at[j].resize(shape[j]);
            std::iota(a.at[j].begin(), a.at[j].end(), std::size_t{0});
        } else {
            a.at[j] = sel[j].positions;
        }
        a.out_shape[j] = only ? a.at[j].size() : shape[j];
        a.to[j].resize(a.at[j].size());
        for (std::size_t i = 0; i < a.at[j].size(); ++i) a.to[j][i] = only ? i : a.at[j][i];
        a.empty = a.empty || a.at[j].empty();
        const std::size_t chunk = j < chunks.size() && chunks[j] > 0 ? chunks[j] : 1;
        const auto& at = a.at[j];
        for (std::size_t i = 0; i < at.size();) {
            std::size_t k = i + 1;
            while (k < at.size() && (chunk == 1 ? at[k] == at[k - 1] + 1 : at[k] / chunk <= at[k - 1] / chunk + 1)) ++k;
            a.segments[j].emplace_back(i, k);
            i = k;
        }
    }
    return a;
}

// The runs of consecutive positions in `at`, `piece` at most each:
// [first index, end index).
std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::vector<std::size_t>& at, std::size_t piece) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < at.size();) {
        std::size_t k = i + 1;
        while (k < at.size() && at[k] == at[k - 1] + 1 && k - i < piece) ++k;
        runs.emplace_back(i, k);
        i = k;
    }
    return runs;
}

// The extent of a segment [first, end) of `at`.
std::size_t extent(const std::vector<std::size_t>& at, const std::pair<std::size_t, std::size_t>& segment) {
    return at[segment.second - 1] - at[segment.first] + 1;
}

// The plan that reads `a` (values of `size` bytes) at the least cost;
// with `exact`, only plans that read no value left unasked (values that
// must not be read in vain, such as strings netCDF-C allocates).
BlockPlan plan_blocks(const AxesRead& a, std::size_t size, bool exact) {
    const std::size_t rank = a.at.size();
    BlockPlan best;
    double best_cost = -1;
    if (rank == 0) {
        best.calls = 1;
        return best;
    }
    for (std::size_t s = 0; s <= a.last; ++s) {
        // The axes after the split: the values their boxes hold (the
        // largest box, and all of them), the boxes, the positions asked,
        // whether the boxes hold positions asked alone and whether they
        // land in one stretch.
        double largest = 1, boxed = 1, boxes = 1, asked = 1;
        bool no_gaps = true, lands_whole = true;
        for (std::size_t j = s + 1; j < rank; ++j) {
            std::size_t most = 0, all = 0;
            for (const auto& g : a.segments[j]) {
                most = std::max(most, extent(a.at[j], g));
                all += extent(a.at[j], g);
            }
            largest *= static_cast<double>(most);
            boxed *= static_cast<double>(all);
            boxes *= static_cast<double>(a.segments[j].size());
            asked *= static_cast<double>(a.at[j].size());
            no_gaps = no_gaps && all == a.at[j].size();
            lands_whole = lands_whole && a.segments[j].size() == 1 && a.out_shape[j] == all;
        }
        const bool direct = no_gaps && lands_whole;
        if (exact && !no_gaps) continue;
        std::size_t piece = a.at[s].size();
        if (!direct) {
            const double fits = static_cast<double>(kBlockBytes) / (largest * static_cast<double>(size));
            if (fits < 1) continue;
            piece = static_cast<std::size_t>(std::min(fits, static_cast<double>(piece)));
        }
        piece = std::max<std::size_t>(piece, 1);
        double outer = 1;
        for (std::size_t j = 0; j < s; ++j) outer *= static_cast<double>(a.at[j].size());
        const auto runs = runs_of(a.at[s], piece);
        std::size_t longest = 0;
        for (const auto& [first, end] : runs) longest = std::max(longest, end - first);
        const double calls = outer * static_cast<double>(runs.size()) * boxes;
        const double along = outer * static_cast<double>(a.at[s].size());
        const double cost = calls * kValuesPerCall + along * boxed + (direct ? 0 : along * asked);
        if (best_cost < 0 || cost < best_cost) {
            best_cost = cost;
            best.split = s;
            best.piece = piece;
            best.direct = direct;
            best.calls = static_cast<std::uint64_t>(std::min(calls, 1e18));
            best.box.assign(rank, 1);
            best.box[s] = longest;
            for (std::size_t j = s + 1; j < rank; ++j) {
                for (const auto& g : a.segments[j]) best.box[j] = std::max(best.box[j], extent(a.at[j], g));
            }
        }
    }
    return best;
}

// Reads the values `a` asks as `plan` says, into `out` (values of `size`
// bytes, laid out as read), through `get(start, count, into)`, which reads
// one hyperslab into `into` in row-major order.
template <class Get>
void read_blocks(const AxesRead& a, const BlockPlan& plan, std::size_t size, char* out, Get&& get) {
    const std::size_t rank = a.at.size();
    if (a.empty) return;
    if (rank == 0) {
        get(nullptr, nullptr, out);
        return;
    }
    const std::size_t s = plan.split;
    std::vector<std::size_t> stride(rank, 1), box_stride(rank, 1);
    for (std::size_t j = rank; j-- > 1;) stride[j - 1] = stride[j] * a.out_shape[j];
    std::vector<std::size_t> start(rank, 0), count(rank, 1), index(s, 0), segment(rank, 0), k(rank, 0);
    const auto runs = runs_of(a.at[s], plan.piece);
    std::vector<char> buffer;
    if (!plan.direct) {
        std::size_t values = plan.piece;
        for (std::size_t j = s + 1; j < rank; ++j) values *= plan.box[j];
        buffer.resize(values * size);
    }
    // Copies the positions asked out of the buffer (one box read there).
    auto copy_out = [&](std::size_t base, std::size_t first, std::size_t end) {
        for (std::size_t j = rank; j-- > s + 1;) box_stride[j - 1] = box_stride[j] * count[j];
        const std::size_t inner = s + 1 < rank ? box_stride[s] : 1;
        for (std::size_t i = first; i < end; ++i) {
            const std::size_t from = (i - first) * inner;
            const std::size_t into = base + a.to[s][i] * stride[s];
            for (std::size_t j = s + 1; j < rank; ++j) k[j] = a.segments[j][segment[j]].first;
            for (bool more = true; more;) {
                std::size_t src = from, dst = into;
                for (std::size_t j = s + 1; j < rank; ++j) {
                    src += (a.at[j][k[j]] - start[j]) * box_stride[j];
                    dst += a.to[j][k[j]] * stride[j];
                }
                std::memcpy(out + dst * size, buffer.data() + src * size, size);
                more = false;
                for (std::size_t j = rank; j-- > s + 1;) {
                    if (++k[j] < a.segments[j][segment[j]].second) {
                        more = true;
                        break;
                    }
                    k[j] = a.segments[j][segment[j]].first;
                }
            }
        }
    };
    for (;;) {
        std::size_t base = 0;
        for (std::size_t j = 0; j < s; ++j) {
            start[j] = a.at[j][index[j]];
            base += a.to[j][index[j]] * stride[j];
        }
        for (const auto& [first, end] : runs) {
            start[s] = a.at[s][first];
            count[s] = end - first;
            // Every box along the axes after the split.
            std::fill(segment.begin(), segment.end(), 0);
            for (bool more = true; more;) {
                for (std::size_t j = s + 1; j < rank; ++j) {
                    const auto& g = a.segments[j][segment[j]];
                    start[j] = a.at[j][g.first];
                    count[j] = extent(a.at[j], g);
                }
                if (plan.direct) {
                    get(start.data(), count.data(), out + (base + a.to[s][first] * stride[s]) * size);
                } else {
                    get(start.data(), count.data(), buffer.data());
                    copy_out(base, first, end);
                }
                more = false;
                for (std::size_t j = rank; j-- > s + 1;) {
                    if (++segment[j] < a.segments[j].size()) {
                        more = true;
                        break;
                    }
                    segment[j] = 0;
                }
            }
        }
        std::size_t j = s;
        while (j > 0) {
            --j;
            if (++index[j] < a.at[j].size()) break;
            index[j] = 0;
            if (j == 0) return;
        }
        if (s == 0) return;
    }
}

// The chunk's length along each axis of a chunked variable; empty for
// values that are not chunked.
std::vector<std::size_t> chunks_of(int ncid, int varid, std::size_t rank) {
    int storage = NC_CONTIGUOUS;
    std::vector<size_t> chunks(std::max<std::size_t>(rank, 1));
    if (nc_inq_var_chunking(ncid, varid, &storage, chunks.data()) != NC_NOERR || storage != NC_CHUNKED) return {};
    chunks.resize(rank);
    return {chunks.begin(), chunks.end()};
}

// Reads the values of `v` that `sel` selects (checked by selected_count):
// its shape becomes theirs.
void read_selected(int ncid, const Pending& p, RawVar& v, const VariableSelection& sel, const std::string& path) {
    const int varid = p.varid;
    const std::string what = "variable " + v.name;
    const std::size_t n = p.count;
    bool missing = false;
    for (const auto& axis : sel) missing = missing || axis.kind == AxisSelection::missing;
    const AxesRead a = axes_read(sel, v.shape, chunks_of(ncid, varid, v.shape.size()));
    // Each kind of value read through its own call of netCDF-C.
    auto each = [&](std::size_t size, char* out, bool exact, auto&& get) {
        read_blocks(a, plan_blocks(a, size, exact), size, out, [&](const size_t* start, const size_t* count,
                                                                  char* into) { check(get(start, count, into), path, what); });
    };
    if (p.enum_base != NC_NAT) {
        size_t es = 0;
        check(nc_inq_type(ncid, p.enum_base, nullptr, &es), path, what);
        std::vector<unsigned char> raw(n * es);
        each(es, reinterpret_cast<char*>(raw.data()), false, [&](const size_t* start, const size_t* count, char* into) {
            return nc_get_vara(ncid, varid, start, count, into);
        });
        v.type = p.enum_base;
        v.data = enum_values(raw, n, p.enum_base);
    } else {
        switch (v.type) {
            case NC_FLOAT: {
                Array<float> d(n, missing ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
                each(sizeof(float), reinterpret_cast<char*>(d.data()), false,
                     [&](const size_t* start, const size_t* count, char* into) {
                         return nc_get_vara_float(ncid, varid, start, count, reinterpret_cast<float*>(into));
                     });
                v.data = std::move(d);
                break;
            }
            case NC_DOUBLE: {
                Array<double> d(n, missing ? std::numeric_limits<double>::quiet_NaN() : 0.0);
                each(sizeof(double), reinterpret_cast<char*>(d.data()), false,
                     [&](const size_t* start, const size_t* count, char* into) {
                         return nc_get_vara_double(ncid, varid, start, count, reinterpret_cast<double*>(into));
                     });
                v.data = std::move(d);
                break;
            }
            case NC_CHAR: {
                v.chars.assign(n, '\0');
                each(1, v.chars.data(), false, [&](const size_t* start, const size_t* count, char* into) {
                    return nc_get_vara_text(ncid, varid, start, count, into);
                });
                break;
            }
            case NC_STRING: {
                // netCDF-C allocates each string it reads: none is read in vain.
                std::vector<char*> q(n, nullptr);
                struct Freed {
                    std::vector<char*>& q;
                    ~Freed() {
                        if (!q.empty()) nc_free_string(q.size(), q.data());
                    }
                } freed{q};
                each(sizeof(char*), reinterpret_cast<char*>(q.data()), true,
                     [&](const size_t* start, const size_t* count, char* into) {
                         return nc_get_vara_string(ncid, varid, start, count, reinterpret_cast<char**>(into));
                     });
                Array<OptString> d;
                d.reserve(n);
                for (auto* c : q) d.emplace_back(OptString(c ? c : ""));
                v.data = std::move(d);
                break;
            }
            default: {
                if (!is_integer_type(v.type)) {
                    throw RuntimeError(
                        fmt::format("{}: variable {} has a type that cannot be read", path, py_repr(v.name)));
                }
                if (v.type == NC_UINT64) {
                    std::vector<unsigned long long> u(n);
                    each(sizeof(unsigned long long), reinterpret_cast<char*>(u.data()), false,
                         [&](const size_t* start, const size_t* count, char* into) {
                             return nc_get_vara_ulonglong(ncid, varid, start, count,
                                                          reinterpret_cast<unsigned long long*>(into));
                         });
                    v.data = detail::uint64_values(u);
                    break;
                }
                Array<std::int64_t> d(n);
                each(sizeof(std::int64_t), reinterpret_cast<char*>(d.data()), false,
                     [&](const size_t* start, const size_t* count, char* into) {
                         return nc_get_vara_longlong(ncid, varid, start, count, reinterpret_cast<long long*>(into));
                     });
                v.data = std::move(d);
                break;
            }
        }
    }
    v.shape = a.out_shape;
}

// The memory the values of a variable take once read, and what reading
// them needs besides (netCDF-C's own copy of strings, the unsigned copy of
// uint64 values, the raw bytes of an enum).
std::pair<std::uint64_t, std::uint64_t> value_bytes(const RawVar& v, const Pending& p) {
    const std::uint64_t n = p.count;
    if (p.enum_base != NC_NAT) return {8 * n, 8 * n};
    switch (v.type) {
        case NC_CHAR: return {n, 0};
        case NC_FLOAT: return {4 * n, 0};
        case NC_STRING: return {sizeof(OptString) * n, sizeof(char*) * n};
        case NC_UINT64: return {8 * n, 8 * n};
        default: return {8 * n, 0};
    }
}

// The size of one value of `v` as read into memory.
std::size_t memory_size(int ncid, const Pending& p, const RawVar& v) {
    if (p.enum_base != NC_NAT) {
        size_t es = 0;
        return nc_inq_type(ncid, p.enum_base, nullptr, &es) == NC_NOERR && es > 0 ? es : 8;
    }
    switch (v.type) {
        case NC_CHAR: return 1;
        case NC_FLOAT: return 4;
        case NC_STRING: return sizeof(char*);
        default: return 8;
    }
}

// What reading the values of `v` asks of netCDF-C (`sel`: those selected;
// empty: all of them): the calls, and the bytes of stored values they pass
// through, each call counted with every chunk its box touches (a chunk is
// decompressed whole), as if no chunk stayed cached from one call to the
// next.
std::pair<std::uint64_t, std::uint64_t> reading_work(int ncid, const Pending& p, const RawVar& v,
                                                     const VariableSelection& sel) {
    std::vector<std::size_t> box = v.shape;
    std::uint64_t calls = 1;
    const std::vector<std::size_t> chunks = chunks_of(ncid, p.varid, v.shape.size());
    if (!sel.empty()) {
        const AxesRead a = axes_read(sel, v.shape, chunks);
        if (a.empty) return {0, 0};
        const BlockPlan plan = plan_blocks(a, memory_size(ncid, p, v), v.type == NC_STRING);
        calls = plan.calls;
        box = plan.box;
    }
    size_t stored = 0;
    if (nc_inq_type(ncid, v.type, nullptr, &stored) != NC_NOERR || stored == 0) stored = 8;
    double per_call = static_cast<double>(stored);
    for (std::size_t j = 0; j < v.shape.size(); ++j) {
        if (!chunks.empty() && chunks[j] > 0) {
            const std::size_t c = chunks[j];
            const std::size_t spanned = std::min((v.shape[j] + c - 1) / c, box[j] == 0 ? 0 : (box[j] - 1) / c + 2);
            per_call *= static_cast<double>(spanned) * static_cast<double>(c);
        } else {
            per_call *= static_cast<double>(box[j]);
        }
    }
    return {calls, static_cast<std::uint64_t>(std::min(per_call * static_cast<double>(calls), 1.8e19))};
}

}  // namespace

RawFile read_raw_netcdf_c(const std::string& path, const std::function<void(const ValuesToRead&)>& before_values,
                          const Selector& select) {
    std::lock_guard<std::mutex> lock(netcdf_mutex());
    quiet_hdf5_diagnostics();
    int ncid = -1;
    int status = nc_open(path.c_str(), NC_NOWRITE, &ncid);
    if (status != NC_NOERR) fail(status, path, "open");
    struct Closer {
        int id;
        ~Closer() { nc_close(id); }
    } closer{ncid};

    RawFile f;
    int ndims = 0;
    check(nc_inq_dimids(ncid, &ndims, nullptr, 0), path, "dimensions");
    std::vector<int> dimids(static_cast<std::size_t>(ndims));
    if (ndims) check(nc_inq_dimids(ncid, &ndims, dimids.data(), 0), path, "dimensions");
    std::sort(dimids.begin(), dimids.end());
    std::map<int, std::pair<std::string, std::size_t>> dim_by_id;
    for (int id : dimids) {
        NameBuffer name;
        size_t len;
        check(nc_inq_dim(ncid, id, name.text, &len), path, "dimension");
        dim_by_id[id] = {name.str(), len};
        f.dims.emplace_back(name.str(), len);
    }
    int ngatts = 0;
    check(nc_inq_natts(ncid, &ngatts), path, "global attributes");
    f.attrs = read_attributes(ncid, NC_GLOBAL, ngatts, path);

    // Everything but the values first, so that their size is known before
    // any is read.
    int nvars = 0;
    check(nc_inq_varids(ncid, &nvars, nullptr), path, "variables");
    std::vector<int> varids(static_cast<std::size_t>(nvars));
    if (nvars) check(nc_inq_varids(ncid, &nvars, varids.data()), path, "variables");
    std::vector<Pending> pending;
    for (int varid : varids) {
        RawVar v;
        NameBuffer name;
        int vndims = 0, natts = 0;
        check(nc_inq_var(ncid, varid, name.text, &v.type, &vndims, nullptr, &natts), path, "variable");
        v.name = name.str();
        Pending p;
        p.varid = varid;
        // User-defined types: an enum reads as its base integer type; the
        // other kinds (vlen, compound, opaque) have no place in a dataset and
        // are left out (named in RawFile::left_out).
        if (v.type >= NC_FIRSTUSERTYPEID) {
            int klass = 0;
            nc_type base = NC_NAT;
            NameBuffer type_name;
            check(nc_inq_user_type(ncid, v.type, type_name.text, nullptr, &base, nullptr, &klass), path, v.name);
            if (klass != NC_ENUM || !is_integer_type(base)) {
                f.left_out.push_back(v.name);
                continue;
            }
            p.enum_base = base;
        }
        std::vector<int> vdims(static_cast<std::size_t>(vndims));
        check(nc_inq_vardimid(ncid, varid, vdims.data()), path, v.name);
        std::size_t n = 1;
        for (int id : vdims) {
            auto it = dim_by_id.find(id);
            if (it == dim_by_id.end()) {
                // a dimension of a parent group; not expected in the root group
                NameBuffer dn;
                size_t len;
                check(nc_inq_dim(ncid, id, dn.text, &len), path, v.name);
                it = dim_by_id.emplace(id, std::make_pair(dn.str(), len)).first;
            }
            v.dims.push_back(it->second.first);
            v.shape.push_back(it->second.second);
            n = __builtin_mul_overflow(n, it->second.second, &n) ? SIZE_MAX : n;
        }
        if (n == SIZE_MAX) throw RuntimeError(fmt::format("{}: variable {} has more values than memory can hold", path, py_repr(v.name)));
        p.count = n;
        v.attrs = read_attributes(ncid, varid, natts, path);
        f.vars.push_back(std::move(v));
        pending.push_back(p);
    }
    // A selection: asked once the coordinates' values are read; a variable
    // whose values it reads whole is read as in a whole reading.
    Selection selection;
    std::vector<bool> done(pending.size(), false);
    if (select) {
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const RawVar& v = f.vars[i];
            if (v.dims.size() == 1 && v.dims[0] == v.name) {
                read_values(ncid, pending[i], f.vars[i], path);
                done[i] = true;
            }
        }
        selection = select(f);
        if (selection.size() != f.vars.size()) {
            throw RuntimeError(fmt::format("{}: the values asked do not match the file's variables", path));
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (selects_every_value(selection[i], f.vars[i].shape)) {
                selection[i].clear();
                continue;
            }
            pending[i].count = selected_count(selection[i], f.vars[i], f.vars[i].type, path);
            done[i] = false;
        }
    }
    if (before_values) {
        auto add = [](std::uint64_t x, std::uint64_t y) { return x + y < x ? UINT64_MAX : x + y; };
        ValuesToRead to_read;
        std::uint64_t kept = 0, extra = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const auto [k, e] = value_bytes(f.vars[i], pending[i]);
            kept = add(kept, k);
            extra = std::max(extra, e);
            if (done[i]) continue;
            const auto [calls, passed] = reading_work(
                ncid, pending[i], f.vars[i], selection.empty() ? VariableSelection{} : selection[i]);
            to_read.calls = add(to_read.calls, calls);
            to_read.passed = add(to_read.passed, passed);
        }
        to_read.bytes = add(kept, extra);
        before_values(to_read);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (done[i]) continue;
        if (!selection.empty() && !selection[i].empty()) {
            read_selected(ncid, pending[i], f.vars[i], selection[i], path);
        } else {
            read_values(ncid, pending[i], f.vars[i], path);
        }
    }
    return f;
}

namespace {

// The one-dimensional variable of `header` named as its dimension `dim`.
const RawVar* coordinate_of(const RawFile& header, const std::string& dim) {
    if (dim.empty()) return nullptr;
    for (const auto& v : header.vars) {
        if (v.name == dim && v.dims.size() == 1 && v.dims[0] == dim && v.shape.size() == 1) return &v;
    }
    return nullptr;
}

// Every axis of every variable along `dim` read as `axis` says.
void select_along(NarrowedSelection& s, const RawFile& header, const std::string& dim, const AxisSelection& axis,
                  const std::function<bool(const RawVar&)>& applies) {
    for (std::size_t i = 0; i < header.vars.size(); ++i) {
        const RawVar& v = header.vars[i];
        if (std::find(v.dims.begin(), v.dims.end(), dim) == v.dims.end() || !applies(v)) continue;
        VariableSelection& sel = s.selection[i];
        sel.resize(v.dims.size());
        for (std::size_t j = 0; j < v.dims.size(); ++j) {
            if (v.dims[j] == dim) sel[j] = axis;
        }
    }
}

}  // namespace

NarrowedSelection select_narrowing(const RawFile& header, const Narrowing& asked) {
    const Narrowing n = decided_narrowing(asked, header.vars);
    NarrowedSelection s;
    s.selection.resize(header.vars.size());
    // The range, along any axis of every variable along it.
    if (!n.range_dim.empty() && n.range && n.range_dim != n.dim) {
        if (const RawVar* coord = coordinate_of(header, n.range_dim)) {
            const std::size_t length = coord->shape[0];
            const auto range = n.range(*coord);
            if (range && range->first < range->second && range->second <= length &&
                range->second - range->first < length) {
                AxisSelection axis{AxisSelection::only, std::vector<std::size_t>(range->second - range->first)};
                std::iota(axis.positions.begin(), axis.positions.end(), range->first);
                select_along(s, header, n.range_dim, axis, [](const RawVar&) { return true; });
                s.range_dim = n.range_dim;
                s.range_of = length;
                s.range_length = axis.positions.size();
            }
        }
    }
    // The positions kept: left out of every variable along the dimension,
    // or read alone in the floats that ask for them (the others missing).
    if (!n.dim.empty() && n.keep) {
        if (const RawVar* coord = coordinate_of(header, n.dim)) {
            const std::size_t length = coord->shape[0];
            if (n.leave_out) {
                if (auto keep = n.keep(*coord, n.dim, {n.dim})) {
                    std::vector<std::size_t> positions = kept_positions(std::move(*keep), length);
                    if (!positions.empty() && positions.size() != length) {
                        s.left_out_dim = n.dim;
                        s.left_out_of = length;
                        s.left_out_length = positions.size();
                        select_along(s, header, n.dim, AxisSelection{AxisSelection::only, std::move(positions)},
                                     [](const RawVar&) { return true; });
                    }
                }
            } else {
                for (std::size_t i = 0; i < header.vars.size(); ++i) {
                    const RawVar& v = header.vars[i];
                    if (&v == coord || (v.type != NC_FLOAT && v.type != NC_DOUBLE)) continue;
                    if (std::find(v.dims.begin(), v.dims.end(), n.dim) == v.dims.end()) continue;
                    auto keep = n.keep(*coord, v.name, v.dims);
                    if (!keep) continue;
                    const AxisSelection axis{AxisSelection::missing, kept_positions(std::move(*keep), length)};
                    select_along(s, header, n.dim, axis, [&](const RawVar& w) { return &w == &v; });
                }
            }
        }
    }
    return s;
}

void mark_selected(RawFile& f, const NarrowedSelection& s) {
    for (auto& [name, length] : f.dims) {
        if (!s.left_out_dim.empty() && name == s.left_out_dim) length = s.left_out_length;
        if (!s.range_dim.empty() && name == s.range_dim) length = s.range_length;
    }
    f.left_out_of = s.left_out_of;
    f.range_of = s.range_of;
}

}  // namespace detail

}  // namespace zem

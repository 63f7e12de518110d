// zem's own reader of classic NetCDF files (the CDF-1, CDF-2 and CDF-5
// formats): a big-endian header of dimensions, attributes and variables,
// then the values of the fixed-size variables, then the records. Read
// straight from the file without any library lock; files it declines
// (streamed files with an unknown record count, anything that does not
// check out) go to netCDF-C.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf_file.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem::detail {

namespace {

using namespace nc;

constexpr std::uint32_t kTagDimension = 0x0A;
constexpr std::uint32_t kTagVariable = 0x0B;
constexpr std::uint32_t kTagAttribute = 0x0C;

// Bytes per value of a classic type; 0 for a type the format does not have.
std::size_t type_size(nc_type t, int version) {
    switch (t) {
        case NC_BYTE:
        case NC_CHAR: return 1;
        case NC_SHORT: return 2;
        case NC_INT:
        case NC_FLOAT: return 4;
        case NC_DOUBLE: return 8;
        default: break;
    }
    if (version != 5) return 0;
    switch (t) {
        case NC_UBYTE: return 1;
        case NC_USHORT: return 2;
        case NC_UINT: return 4;
        case NC_INT64:
        case NC_UINT64: return 8;
        default: return 0;
    }
}

bool is_signed(nc_type t) { return t == NC_BYTE || t == NC_SHORT || t == NC_INT || t == NC_INT64; }

std::uint64_t padded(std::uint64_t n) { return (n + 3) / 4 * 4; }

struct Header {
    int version = 1;
    std::uint64_t numrecs = 0;
    struct Dim {
        std::string name;
        std::uint64_t length;  // 0: the record dimension
    };
    std::vector<Dim> dims;
    Value attrs;
    struct Var {
        std::string name;
        std::vector<std::size_t> dimids;
        Value attrs;
        nc_type type = NC_NAT;
        std::uint64_t begin = 0;
        bool record = false;
        std::uint64_t count = 1;  // values per record for record variables
    };
    std::vector<Var> vars;
    std::uint64_t size = 0;  // bytes of the header itself
    bool streaming = false;  // the record count left open
};

class HeaderParser {
public:
    HeaderParser(Bytes b, int version) : b_(b), version_(version) {}

    std::uint64_t count() { return b_.u(version_ == 5 ? 8 : 4); }

    std::string name() {
        const std::uint64_t n = count();
        require(n >= 1 && n <= b_.left());
        std::string s(reinterpret_cast<const char*>(b_.take(static_cast<std::size_t>(n))), static_cast<std::size_t>(n));
        b_.skip(static_cast<std::size_t>(padded(n) - n));
        return s;
    }

    // A list's tag and length; a tag of zero (with length zero) is an absent list.
    std::uint64_t list(std::uint32_t tag) {
        const std::uint32_t t = static_cast<std::uint32_t>(b_.u(4));
        const std::uint64_t n = count();
        if (t == 0) {
            require(n == 0);
            return 0;
        }
        require(t == tag);
        return n;
    }

    Value attributes() {
        Value attrs = Value::object();
        const std::uint64_t n = list(kTagAttribute);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string key = name();
            const auto type = static_cast<nc_type>(b_.u(4));
            const std::size_t es = type_size(type, version_);
            require(es > 0);
            const std::uint64_t len = count();
            require(len <= b_.left() / es);
            const std::uint8_t* p = b_.take(static_cast<std::size_t>(len * es));
            b_.skip(static_cast<std::size_t>(padded(len * es) - len * es));
            // netCDF-C finds the first of two attributes of one name; a
            // file holding such a pair is left to it.
            require(!attrs.contains(key));
            attrs[key] = value(type, es, p, static_cast<std::size_t>(len));
        }
        return attrs;
    }

    Bytes& bytes() { return b_; }

private:
    // As netCDF-C gives them: a text for NC_CHAR (trailing NULs dropped),
    // one number alone, several as a list, none as an empty list.
    static Value value(nc_type type, std::size_t es, const std::uint8_t* p, std::size_t len) {
        if (type == NC_CHAR) return Value(char_text(std::string_view(reinterpret_cast<const char*>(p), len)));
        if (type == NC_FLOAT || type == NC_DOUBLE) {
            std::vector<double> v;
            for (std::size_t i = 0; i < len; ++i) v.push_back(load_real(p + i * es, es, true));
            return attribute_values(v);
        }
        if (type == NC_UINT64) {
            std::vector<std::uint64_t> v;
            for (std::size_t i = 0; i < len; ++i) v.push_back(load_uint(p + i * 8, 8, true));
            return attribute_values(v);
        }
        std::vector<std::int64_t> v;
        for (std::size_t i = 0; i < len; ++i) v.push_back(load_int(p + i * es, es, is_signed(type), true));
        return attribute_values(v);
    }

    Bytes b_;
    int version_;
};

Header parse_header(Bytes b) {
    b.big_endian = true;
    require(b.n >= 4 && std::memcmp(b.p, "CDF", 3) == 0);
    b.skip(3);
    Header h;
    h.version = b.u8();
    require(h.version == 1 || h.version == 2 || h.version == 5);
    HeaderParser p(b, h.version);
    h.numrecs = p.count();
    // Streaming files leave the record count open: worked out from the
    // file's size once the layout is known.
    h.streaming = h.numrecs == (h.version == 5 ? std::numeric_limits<std::uint64_t>::max() : 0xFFFFFFFFu);
    if (h.streaming) h.numrecs = 0;

    const std::uint64_t ndims = p.list(kTagDimension);
    bool have_record = false;
    for (std::uint64_t i = 0; i < ndims; ++i) {
        Header::Dim d;
        d.name = p.name();
        d.length = p.count();
        if (d.length == 0) {
            require(!have_record);
            have_record = true;
        }
        h.dims.push_back(std::move(d));
    }
    h.attrs = p.attributes();
    const std::uint64_t nvars = p.list(kTagVariable);
    for (std::uint64_t i = 0; i < nvars; ++i) {
        Header::Var v;
        v.name = p.name();
        const std::uint64_t rank = p.count();
        require(rank <= 1024);
        for (std::uint64_t k = 0; k < rank; ++k) {
            const std::uint64_t id = p.count();
            require(id < h.dims.size());
            // Only the first dimension may be the record dimension.
            require(h.dims[id].length > 0 || k == 0);
            v.dimids.push_back(static_cast<std::size_t>(id));
        }
        v.record = !v.dimids.empty() && h.dims[v.dimids[0]].length == 0;
        v.attrs = p.attributes();
        v.type = static_cast<nc_type>(p.bytes().u(4));
        require(type_size(v.type, h.version) > 0);
        p.count();  // vsize: recomputed below (it overflows for large variables)
        v.begin = p.bytes().u(h.version == 1 ? 4 : 8);
        for (std::size_t k = v.record ? 1 : 0; k < v.dimids.size(); ++k) {
            const std::uint64_t len = h.dims[v.dimids[k]].length;
            require(v.count <= (std::uint64_t{1} << 62) / len);
            v.count *= len;
        }
        h.vars.push_back(std::move(v));
    }
    h.size = p.bytes().pos;
    return h;
}

// The values of one variable as netCDF-C hands them to read_raw: reals
// keep their type, integers become int64, chars a text.
void convert(const std::uint8_t* raw, std::size_t n, nc_type type, RawVar& rv) {
    const std::size_t es = type_size(type, 5);
    switch (type) {
        case NC_CHAR: rv.chars.assign(reinterpret_cast<const char*>(raw), n); break;
        case NC_FLOAT: {
            Array<float> d(n);
            if (n) std::memcpy(d.data(), raw, n * 4);
            swap_bytes(d);
            rv.data = std::move(d);
            break;
        }
        case NC_DOUBLE: {
            Array<double> d(n);
            if (n) std::memcpy(d.data(), raw, n * 8);
            swap_bytes(d);
            rv.data = std::move(d);
            break;
        }
        default: {
            Array<std::int64_t> d(n);
            const bool sign = is_signed(type);
            for (std::size_t i = 0; i < n; ++i) d[i] = load_int(raw + es * i, es, sign, true);
            if (type == NC_UINT64 && std::any_of(d.begin(), d.end(), [](std::int64_t x) { return x < 0; })) {
                // uint64 values from 2^63 up: the variable is read as float64.
                rv.data = uint64_values(std::vector<std::uint64_t>(d.begin(), d.end()));
            } else {
                rv.data = std::move(d);
            }
            break;
        }
    }
}

}  // namespace

namespace nc {

RawFile read_classic(File& f) {
    f.big_endian = true;
    const Bytes magic = f.at(0, std::min<std::uint64_t>(f.size(), 4));
    require(magic.n == 4 && std::memcmp(magic.p, "CDF", 3) == 0);
    // The header's size is known only once it is read: growing windows
    // until it fits.
    Header h;
    std::vector<std::uint8_t> window;
    for (std::uint64_t size = std::uint64_t{1} << 16;; size *= 16) {
        const std::uint64_t n = std::min(size, f.size());
        window.resize(static_cast<std::size_t>(n));
        f.read_into(0, window.data(), n);
        Bytes b;
        b.p = window.data();
        b.n = window.size();
        try {
            h = parse_header(b);
            break;
        } catch (const OutOfBytes&) {
            if (n == f.size()) throw;
        }
    }

    // A record holds every record variable's values of one step, each
    // padded to 4 bytes, unless there is a single record variable.
    std::uint64_t recsize = 0;
    const Header::Var* first_record = nullptr;
    for (const auto& v : h.vars) {
        if (!v.record) continue;
        if (!first_record) first_record = &v;
        recsize += padded(v.count * type_size(v.type, 5));
    }
    if (first_record && recsize == padded(first_record->count * type_size(first_record->type, 5))) {
        recsize = first_record->count * type_size(first_record->type, 5);
    }

    // The layout must hold together before any value is read (a damaged
    // header can otherwise describe values that lie over each other or over
    // the header): every variable starts after the header; the fixed-size
    // ones lie inside the file, clear of each other; the records come after
    // them, each record variable inside its record, clear of the others;
    // and the file holds the records the header counts.
    {
        struct Extent {
            std::uint64_t begin, end;
        };
        std::vector<Extent> fixed, in_record;
        std::uint64_t record_start = kUndefined;
        for (const auto& v : h.vars) {
            const std::uint64_t per = v.count * type_size(v.type, 5);
            if (v.begin < h.size) damaged(fmt::format("variable {} starts inside the header", py_repr(v.name)));
            if (v.record) {
                record_start = std::min(record_start, v.begin);
                in_record.push_back({v.begin, v.begin + per});
            } else {
                if (v.begin > f.size() || per > f.size() - v.begin) {
                    damaged(fmt::format("variable {} runs past the end of the file", py_repr(v.name)));
                }
                fixed.push_back({v.begin, v.begin + per});
            }
        }
        auto overlapping = [](std::vector<Extent> e) {
            std::sort(e.begin(), e.end(), [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
            for (std::size_t i = 1; i < e.size(); ++i) {
                if (e[i].begin < e[i - 1].end) return true;
            }
            return false;
        };
        if (overlapping(fixed)) damaged("variables overlap each other");
        if (!in_record.empty()) {
            for (const auto& e : fixed) {
                if (e.end > record_start && e.begin < record_start + recsize) damaged("variables overlap the records");
            }
            std::uint64_t last_end = 0;  // of the values in one record
            for (const auto& e : in_record) {
                if (e.end - record_start > recsize) damaged("a record variable runs past its record");
                last_end = std::max(last_end, e.end - record_start);
            }
            if (overlapping(in_record)) damaged("record variables overlap each other");
            if (h.streaming && record_start <= f.size() && last_end <= f.size() - record_start) {
                h.numrecs = (f.size() - record_start - last_end) / std::max<std::uint64_t>(recsize, 1) + 1;
            }
            if (h.numrecs > 0) {
                const bool fits = record_start <= f.size() && last_end <= f.size() - record_start &&
                                  (h.numrecs - 1) <= (f.size() - record_start - last_end) /
                                                         std::max<std::uint64_t>(recsize, 1);
                if (!fits) damaged(fmt::format("the file is too short for its {} records", h.numrecs));
            }
        }
    }

    RawFile out;
    auto dim_length = [&](std::size_t id) { return h.dims[id].length == 0 ? h.numrecs : h.dims[id].length; };
    for (std::size_t i = 0; i < h.dims.size(); ++i) {
        out.dims.emplace_back(h.dims[i].name, static_cast<std::size_t>(dim_length(i)));
    }
    out.attrs = std::move(h.attrs);

    // Record variables: the records are read in slabs of whole records and
    // each variable's part of every record gathered.
    std::vector<std::vector<std::uint8_t>> record_values(h.vars.size());
    if (first_record && h.numrecs > 0) {
        std::uint64_t start = kUndefined, end = 0;
        for (std::size_t i = 0; i < h.vars.size(); ++i) {
            const auto& v = h.vars[i];
            if (!v.record) continue;
            const std::uint64_t per = v.count * type_size(v.type, 5);
            require(v.begin <= f.size() && per <= recsize && h.numrecs <= f.size() / std::max<std::uint64_t>(per, 1));
            start = std::min(start, v.begin);
            end = std::max(end, v.begin + per);
            record_values[i].resize(static_cast<std::size_t>(per * h.numrecs));
        }
        require(end - start <= recsize && (h.numrecs - 1) <= f.size() / std::max<std::uint64_t>(recsize, 1));
        const std::uint64_t slab = std::max<std::uint64_t>(1, (std::uint64_t{4} << 20) / std::max<std::uint64_t>(recsize, 1));
        std::vector<std::uint8_t> buf;
        for (std::uint64_t r0 = 0; r0 < h.numrecs; r0 += slab) {
            const std::uint64_t k = std::min(slab, h.numrecs - r0);
            // The last record ends with the last variable's values (no padding).
            const std::uint64_t bytes = (k - 1) * recsize + (end - start);
            buf.resize(static_cast<std::size_t>(bytes));
            f.read_into(start + r0 * recsize, buf.data(), bytes);
            for (std::size_t i = 0; i < h.vars.size(); ++i) {
                const auto& v = h.vars[i];
                if (!v.record) continue;
                const std::uint64_t per = v.count * type_size(v.type, 5);
                for (std::uint64_t r = 0; per > 0 && r < k; ++r) {
                    std::memcpy(record_values[i].data() + (r0 + r) * per, buf.data() + r * recsize + (v.begin - start),
                                static_cast<std::size_t>(per));
                }
            }
        }
    }

    std::vector<std::uint8_t> raw;
    for (std::size_t i = 0; i < h.vars.size(); ++i) {
        auto& v = h.vars[i];
        RawVar rv;
        rv.name = v.name;
        rv.type = v.type;
        rv.attrs = std::move(v.attrs);
        for (auto id : v.dimids) {
            rv.dims.push_back(h.dims[id].name);
            rv.shape.push_back(static_cast<std::size_t>(dim_length(id)));
        }
        if (v.record) {
            convert(record_values[i].data(), static_cast<std::size_t>(v.count * h.numrecs), v.type, rv);
            record_values[i] = {};
        } else {
            const std::uint64_t per = v.count * type_size(v.type, 5);
            require(per <= f.size());
            raw.resize(static_cast<std::size_t>(per));
            f.read_into(v.begin, raw.data(), per);
            convert(raw.data(), static_cast<std::size_t>(v.count), v.type, rv);
        }
        out.vars.push_back(std::move(rv));
    }
    return out;
}

}  // namespace nc

}  // namespace zem::detail

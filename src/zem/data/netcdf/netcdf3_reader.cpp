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
#include <optional>
#include <utility>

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

// What is read of a variable along one of its axes: every position, or
// those listed (sorted, each once). The listed positions are handed back
// one after the other, or, `in_place`, each at its own position with the
// others missing (floats only).
struct AxisPick {
    std::optional<std::vector<std::uint64_t>> positions;
    bool in_place = false;
};

// The values of one variable, as netCDF-C hands them to read_raw (reals
// keep their type, integers become int64, chars a text), at the positions
// its picks name. They are read from the file in pieces that each land
// where they belong in the variable's values: large pieces straight into
// them, small ones gathered in reads of up to a few megabytes. Nothing
// else of the variable is read or held.
class ValueReader {
public:
    ValueReader(File& f, std::uint64_t recsize) : f_(f), recsize_(recsize) {}

    void read(const Header::Var& v, const std::vector<std::size_t>& file_shape, const std::vector<AxisPick>& picks,
              RawVar& rv) {
        const std::size_t es = type_size(v.type, 5);
        const std::size_t rank = file_shape.size();
        // The values' shape, and the strides of both sides: in values
        // handed back and in bytes of the file (records lie recsize apart).
        std::vector<std::size_t> shape(rank);
        for (std::size_t k = 0; k < rank; ++k) {
            shape[k] = picks[k].positions && !picks[k].in_place ? picks[k].positions->size() : file_shape[k];
        }
        std::vector<std::uint64_t> out_stride(rank, 1), file_stride(rank, es);
        for (std::size_t k = rank; k-- > 1;) {
            out_stride[k - 1] = out_stride[k] * shape[k];
            file_stride[k - 1] = file_stride[k] * file_shape[k];
        }
        if (v.record && rank > 0) file_stride[0] = recsize_;
        std::uint64_t n = 1;
        for (auto len : shape) n *= len;
        rv.shape = shape;
        Target target = make_target(v.type, static_cast<std::size_t>(n), rv);
        if (n > 0) {
            if (std::any_of(picks.begin(), picks.end(), [](const AxisPick& p) { return p.in_place; })) {
                target.fill_missing();
            }
            // The axes from `inner` on are read whole: each piece spans
            // `block` values of them (records are apart, so never the
            // record axis).
            std::size_t inner = rank;
            while (inner > 0 && !picks[inner - 1].positions) --inner;
            if (v.record && inner == 0) inner = 1;
            std::uint64_t block = 1;
            for (std::size_t k = inner; k < rank; ++k) block *= file_shape[k];
            Gather gather(f_, v.type, es, target);
            if (inner == 0) {
                gather.piece(v.begin, n, 0);
            } else {
                pieces(v, file_shape, picks, file_stride, out_stride, inner - 1, block, es, gather);
            }
            gather.flush();
        }
        target.finish(v.type, rv);
    }

private:
    // Where a variable's values go: one of these, sized for every value.
    struct Target {
        char* bytes = nullptr;  // float and double values, written in place
        std::int64_t* ints = nullptr;
        std::size_t n = 0;
        nc_type type = NC_NAT;
        Array<float> f32;
        Array<double> f64;
        Array<std::int64_t> i64;
        std::string* chars = nullptr;

        void fill_missing() {
            if (type == NC_FLOAT) std::fill(f32.begin(), f32.end(), std::numeric_limits<float>::quiet_NaN());
            if (type == NC_DOUBLE) std::fill(f64.begin(), f64.end(), std::numeric_limits<double>::quiet_NaN());
        }
        // `count` values of the file's bytes at `raw`, to land at `at`.
        void put(const std::uint8_t* raw, std::uint64_t count, std::uint64_t at, std::size_t es) {
            if (type == NC_CHAR) {
                std::memcpy(chars->data() + at, raw, static_cast<std::size_t>(count));
            } else if (bytes) {
                std::memcpy(bytes + at * es, raw, static_cast<std::size_t>(count * es));
                swap_in_place(at, count, es);
            } else {
                const bool sign = is_signed(type);
                for (std::uint64_t i = 0; i < count; ++i) ints[at + i] = load_int(raw + es * i, es, sign, true);
            }
        }
        void swap_in_place(std::uint64_t at, std::uint64_t count, std::size_t es) {
            char* p = bytes + at * es;
            if (es == 4) {
                for (std::uint64_t i = 0; i < count; ++i, p += 4) {
                    std::uint32_t w;
                    std::memcpy(&w, p, 4);
                    w = __builtin_bswap32(w);
                    std::memcpy(p, &w, 4);
                }
            } else {
                for (std::uint64_t i = 0; i < count; ++i, p += 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p, 8);
                    w = __builtin_bswap64(w);
                    std::memcpy(p, &w, 8);
                }
            }
        }
        void finish(nc_type t, RawVar& rv) {
            if (t == NC_CHAR) return;
            if (t == NC_FLOAT) {
                rv.data = std::move(f32);
            } else if (t == NC_DOUBLE) {
                rv.data = std::move(f64);
            } else if (t == NC_UINT64 && std::any_of(i64.begin(), i64.end(), [](std::int64_t x) { return x < 0; })) {
                // uint64 values from 2^63 up: the variable is read as float64.
                rv.data = uint64_values(std::vector<std::uint64_t>(i64.begin(), i64.end()));
            } else {
                rv.data = std::move(i64);
            }
        }
    };

    static Target make_target(nc_type type, std::size_t n, RawVar& rv) {
        Target t;
        t.type = type;
        t.n = n;
        if (type == NC_CHAR) {
            rv.chars.assign(n, '\0');
            t.chars = &rv.chars;
        } else if (type == NC_FLOAT) {
            t.f32 = Array<float>(n);
            t.bytes = reinterpret_cast<char*>(t.f32.data());
        } else if (type == NC_DOUBLE) {
            t.f64 = Array<double>(n);
            t.bytes = reinterpret_cast<char*>(t.f64.data());
        } else {
            t.i64 = Array<std::int64_t>(n);
            t.ints = t.i64.data();
        }
        return t;
    }

    // Pieces of the file read into a Target: large ones of floats or
    // doubles straight into it, the others gathered into reads of up to
    // kGroup bytes (pieces come in the file's order).
    class Gather {
    public:
        Gather(File& f, nc_type type, std::size_t es, Target& target) : f_(f), type_(type), es_(es), t_(target) {}

        void piece(std::uint64_t offset, std::uint64_t count, std::uint64_t at) {
            const std::uint64_t bytes = count * es_;
            if (t_.bytes && bytes >= kDirect) {
                flush();
                f_.read_into(offset, t_.bytes + at * es_, bytes);
                t_.swap_in_place(at, count, es_);
                return;
            }
            if (bytes > kGroup) {
                flush();
                const std::uint64_t per = kGroup / es_;
                for (std::uint64_t done = 0; done < count; done += per) {
                    piece(offset + done * es_, std::min(per, count - done), at + done);
                    flush();
                }
                return;
            }
            if (!pending_.empty() && (offset < end_ || offset - end_ > kGap || offset + bytes - start_ > kGroup)) flush();
            if (pending_.empty()) start_ = offset;
            end_ = offset + bytes;
            pending_.push_back({offset, count, at});
        }

        void flush() {
            if (pending_.empty()) return;
            buf_.resize(static_cast<std::size_t>(end_ - start_));
            f_.read_into(start_, buf_.data(), end_ - start_);
            for (const auto& p : pending_) t_.put(buf_.data() + (p.offset - start_), p.count, p.at, es_);
            pending_.clear();
        }

    private:
        // Pieces of at least this many bytes are read where they belong.
        static constexpr std::uint64_t kDirect = std::uint64_t{1} << 20;
        // Reads of small pieces: up to this many bytes, with gaps between
        // pieces of at most kGap read over rather than read apart.
        static constexpr std::uint64_t kGroup = std::uint64_t{4} << 20;
        static constexpr std::uint64_t kGap = std::uint64_t{64} << 10;
        struct Pending {
            std::uint64_t offset, count, at;
        };
        File& f_;
        nc_type type_;
        std::size_t es_;
        Target& t_;
        std::vector<Pending> pending_;
        std::uint64_t start_ = 0, end_ = 0;
        std::vector<std::uint8_t> buf_;
    };

    // The pieces of a variable whose axes past `last` are read whole
    // (`block` values), in the file's order: every combination of the
    // positions picked along the axes before `last`, and along `last` the
    // runs of positions that lie next to each other in the file and in the
    // values handed back.
    void pieces(const Header::Var& v, const std::vector<std::size_t>& file_shape, const std::vector<AxisPick>& picks,
                const std::vector<std::uint64_t>& file_stride, const std::vector<std::uint64_t>& out_stride,
                std::size_t last, std::uint64_t block, std::size_t es, Gather& gather) const {
        // Positions picked along an axis: in the file, and in the values.
        auto position = [&](std::size_t axis, std::size_t i) -> std::pair<std::uint64_t, std::uint64_t> {
            const auto& p = picks[axis].positions;
            if (!p) return {i, i};
            return {(*p)[i], picks[axis].in_place ? (*p)[i] : i};
        };
        auto count = [&](std::size_t axis) -> std::size_t {
            return picks[axis].positions ? picks[axis].positions->size() : file_shape[axis];
        };
        for (std::size_t axis = 0; axis <= last; ++axis) {
            if (count(axis) == 0) return;
        }
        // Records lie recsize apart: next to each other only when a record
        // holds this variable's values alone.
        const bool runs = !(v.record && last == 0) || recsize_ == block * es;
        std::vector<std::size_t> index(last, 0);
        while (true) {
            std::uint64_t offset = v.begin, at = 0;
            for (std::size_t k = 0; k < last; ++k) {
                const auto [from, to] = position(k, index[k]);
                offset += from * file_stride[k];
                at += to * out_stride[k];
            }
            const std::size_t m = count(last);
            for (std::size_t i = 0; i < m;) {
                const auto [from, to] = position(last, i);
                std::size_t j = i + 1;
                while (runs && j < m) {
                    const auto [f2, t2] = position(last, j);
                    if (f2 != from + (j - i) || t2 != to + (j - i)) break;
                    ++j;
                }
                gather.piece(offset + from * file_stride[last], (j - i) * block, at + to * out_stride[last]);
                i = j;
            }
            // The next combination of positions along the axes before `last`.
            std::size_t k = last;
            while (k > 0 && ++index[k - 1] == count(k - 1)) index[--k] = 0;
            if (k == 0) return;
        }
    }

    File& f_;
    std::uint64_t recsize_;
};

}  // namespace

namespace nc {

RawFile read_classic(File& f, const Narrowing* narrowing) {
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

    ValueReader values(f, recsize);
    std::vector<std::vector<std::size_t>> shapes;
    for (const auto& v : h.vars) {
        auto& shape = shapes.emplace_back();
        for (auto id : v.dimids) shape.push_back(static_cast<std::size_t>(dim_length(id)));
    }
    auto describe = [&](std::size_t i) {
        const auto& v = h.vars[i];
        RawVar rv;
        rv.name = v.name;
        rv.type = v.type;
        for (auto id : v.dimids) rv.dims.push_back(h.dims[id].name);
        return rv;
    };
    // A variable read at the positions `picks` name (none: whole).
    auto read_var = [&](std::size_t i, const std::vector<AxisPick>& picks) {
        RawVar rv = describe(i);
        rv.attrs = h.vars[i].attrs;
        values.read(h.vars[i], shapes[i], picks.empty() ? std::vector<AxisPick>(shapes[i].size()) : picks, rv);
        return rv;
    };
    // The coordinate variable of a dimension, read whole; none without one.
    auto coordinate = [&](const std::string& dim) -> std::optional<RawVar> {
        for (std::size_t i = 0; i < h.vars.size(); ++i) {
            const auto& v = h.vars[i];
            if (v.name == dim && v.dimids.size() == 1 && h.dims[v.dimids[0]].name == dim) return read_var(i, {});
        }
        return std::nullopt;
    };

    // A narrowing decided for this file (Narrowing::decide) from its
    // coordinates and the dimensions of its variables.
    std::optional<Narrowing> decided;
    if (narrowing && narrowing->decide) {
        std::vector<RawVar> header;
        for (std::size_t i = 0; i < h.vars.size(); ++i) {
            const auto& v = h.vars[i];
            const bool coord = v.dimids.size() == 1 && h.dims[v.dimids[0]].name == v.name;
            header.push_back(coord ? read_var(i, {}) : describe(i));
        }
        decided = decided_narrowing(*narrowing, header);
        narrowing = &*decided;
    }
    // What a narrowing asks: positions left out along its dimension (for
    // every variable) or read as missing (floats, for the variables `keep`
    // names them for), and a range of positions along another.
    std::optional<RawVar> keep_coord;
    std::optional<std::vector<std::uint64_t>> kept;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
    if (narrowing && !narrowing->dim.empty() && narrowing->keep) {
        keep_coord = coordinate(narrowing->dim);
        if (keep_coord && narrowing->leave_out) {
            const std::size_t length = keep_coord->shape.at(0);
            if (auto keep = narrowing->keep(*keep_coord, narrowing->dim, {narrowing->dim})) {
                const std::vector<std::size_t> positions = kept_positions(std::move(*keep), length);
                if (!positions.empty() && positions.size() != length) kept.emplace(positions.begin(), positions.end());
            }
            if (kept) {
                out.left_out_of = length;
            } else {
                keep_coord.reset();  // read whole
            }
        }
    }
    if (narrowing && !narrowing->range_dim.empty() && narrowing->range && narrowing->range_dim != narrowing->dim) {
        if (const auto coord = coordinate(narrowing->range_dim)) {
            const std::size_t length = coord->shape.at(0);
            if (const auto range = narrowing->range(*coord)) {
                if (range->first < range->second && range->second <= length && range->second - range->first < length) {
                    span.emplace(range->first, range->second);
                    out.range_of = length;
                }
            }
        }
    }
    for (auto& [name, length] : out.dims) {
        if (kept && name == narrowing->dim) length = kept->size();
        if (span && name == narrowing->range_dim) length = static_cast<std::size_t>(span->second - span->first);
    }

    for (std::size_t i = 0; i < h.vars.size(); ++i) {
        const auto& v = h.vars[i];
        RawVar rv = describe(i);
        std::vector<AxisPick> picks(v.dimids.size());
        for (std::size_t k = 0; k < v.dimids.size(); ++k) {
            const std::string& dim = h.dims[v.dimids[k]].name;
            if (span && dim == narrowing->range_dim) {
                auto& p = picks[k].positions.emplace();
                for (std::uint64_t x = span->first; x < span->second; ++x) p.push_back(x);
            } else if (kept && dim == narrowing->dim) {
                picks[k].positions = *kept;
            }
        }
        // Positions read as missing: asked of each float variable along
        // the dimension other than its coordinate.
        if (keep_coord && !kept && (v.type == NC_FLOAT || v.type == NC_DOUBLE) && v.name != narrowing->dim) {
            const auto axis = std::find(rv.dims.begin(), rv.dims.end(), narrowing->dim);
            if (axis != rv.dims.end() && std::count(rv.dims.begin(), rv.dims.end(), narrowing->dim) == 1) {
                if (auto keep = narrowing->keep(*keep_coord, v.name, rv.dims)) {
                    auto& pick = picks[static_cast<std::size_t>(axis - rv.dims.begin())];
                    const auto positions = kept_positions(std::move(*keep), keep_coord->shape.at(0));
                    pick.positions.emplace(positions.begin(), positions.end());
                    pick.in_place = true;
                }
            }
        }
        rv.attrs = std::move(h.vars[i].attrs);
        values.read(v, shapes[i], picks, rv);
        out.vars.push_back(std::move(rv));
    }
    return out;
}

}  // namespace nc

}  // namespace zem::detail

// Reading NetCDF files through netCDF-C, for the files zem's own readers
// decline. Every call into netCDF-C holds netcdf_mutex().
#include <netcdf.h>

#include <cstring>
#include <map>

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
        Array<std::int64_t> d(n);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* q = raw.data() + i * es;
            switch (p.enum_base) {
                case NC_BYTE: d[i] = *reinterpret_cast<const std::int8_t*>(q); break;
                case NC_UBYTE: d[i] = *q; break;
                case NC_SHORT: { std::int16_t x; std::memcpy(&x, q, 2); d[i] = x; break; }
                case NC_USHORT: { std::uint16_t x; std::memcpy(&x, q, 2); d[i] = x; break; }
                case NC_INT: { std::int32_t x; std::memcpy(&x, q, 4); d[i] = x; break; }
                case NC_UINT: { std::uint32_t x; std::memcpy(&x, q, 4); d[i] = x; break; }
                default: { std::int64_t x; std::memcpy(&x, q, 8); d[i] = x; break; }
            }
        }
        v.type = p.enum_base;
        v.data = std::move(d);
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

}  // namespace

RawFile read_raw_netcdf_c(const std::string& path, const std::function<void(std::uint64_t)>& before_values) {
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
    if (before_values) {
        std::uint64_t kept = 0, extra = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const auto [k, e] = value_bytes(f.vars[i], pending[i]);
            kept = kept + k < kept ? UINT64_MAX : kept + k;
            extra = std::max(extra, e);
        }
        before_values(kept + extra < kept ? UINT64_MAX : kept + extra);
    }
    for (std::size_t i = 0; i < pending.size(); ++i) read_values(ncid, pending[i], f.vars[i], path);
    return f;
}

}  // namespace detail

}  // namespace zem

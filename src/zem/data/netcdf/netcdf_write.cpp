// NetCDF files written from datasets and tables (write_netcdf): the stored
// form of each variable planned from its encoding (types, fill values,
// packing, CF times and durations, texts), the file built in memory through
// netCDF-C and written through an atomic file.
#include "zem/data/netcdf/netcdf.hpp"

#include <netcdf.h>
#include <netcdf_mem.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf_internal.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"
#include "zem/data/table.hpp"

namespace zem {

using namespace netcdf_internal;

namespace {

[[noreturn]] void fail(int status, const std::string& path, const std::string& what) {
    throw RuntimeError(fmt::format("{}: {} ({})", path, nc_strerror(status), what));
}

// The calls that make or fill the file go through here, so a failed netCDF status becomes an
// exception. Inside the try block of build_file_image that exception also aborts the open file.
void check(int status, const std::string& path, const std::string& what) {
    if (status != NC_NOERR) fail(status, path, what);
}

// Several spellings lead to one type, so "int", "int32" and their like need no separate handling.
// The text types are accepted here too, and each planner deals with them its own way:
// plan_time_like falls back to int64, plan_numbers refuses them, and plan_strings keeps NC_CHAR
// and turns the rest into NC_STRING.
nc_type nc_type_from_name(const std::string& name, const std::string& var) {
    static const std::map<std::string, nc_type> types = {
        {"float64", NC_DOUBLE}, {"double", NC_DOUBLE}, {"float32", NC_FLOAT}, {"float", NC_FLOAT},
        {"int64", NC_INT64},    {"int32", NC_INT},     {"int", NC_INT},       {"int16", NC_SHORT},
        {"short", NC_SHORT},    {"int8", NC_BYTE},     {"byte", NC_BYTE},     {"uint8", NC_UBYTE},
        {"ubyte", NC_UBYTE},    {"uint16", NC_USHORT}, {"uint32", NC_UINT},   {"uint64", NC_UINT64},
        {"char", NC_CHAR},      {"S1", NC_CHAR},       {"string", NC_STRING}, {"str", NC_STRING}};
    auto it = types.find(name);
    if (it == types.end()) {
        throw ValueError(fmt::format("unknown storage type {} for variable {}", py_repr(name), py_repr(var)));
    }
    return it->second;
}

// Fills travel as doubles because Planned::fill is one. The int64 default is too long for a double
// and rounds to -2^63. Both the stored values and the _FillValue attribute are made from that
// rounded number, so they still match each other. Types outside the integer cases get NaN.
double default_fill(nc_type t) {
    switch (t) {
        case NC_BYTE: return NC_FILL_BYTE;
        case NC_UBYTE: return NC_FILL_UBYTE;
        case NC_SHORT: return NC_FILL_SHORT;
        case NC_USHORT: return NC_FILL_USHORT;
        case NC_INT: return NC_FILL_INT;
        case NC_UINT: return NC_FILL_UINT;
        case NC_INT64: return static_cast<double>(NC_FILL_INT64);
        case NC_UINT64: return static_cast<double>(NC_FILL_UINT64);
        default: return kNaN;
    }
}

bool is_float_type(nc_type t) { return t == NC_FLOAT || t == NC_DOUBLE; }

// One variable as it goes into the file.
struct Planned {
    std::string name;
    nc_type type = NC_DOUBLE;
    std::vector<std::string> dims;
    Value attrs = Value::object();
    bool has_fill = false;
    double fill = kNaN;       // numeric fill, converted to `type` by netCDF
    std::string string_fill;  // NC_STRING fill
    Value missing_value;      // written with `type` when set
    // Exactly one of these holds the values (the pointers avoid copying
    // large float arrays that need no change).
    const Array<float>* floats_ref = nullptr;
    // Both pointers lead into the dataset's own arrays, so the dataset must stay alive and
    // unchanged until the values have been written.
    const Array<double>* doubles_ref = nullptr;
    Array<float> floats;
    Array<double> doubles;
    // Kept as long long whatever `type` is. netCDF converts on writing and reports NC_ERANGE for a
    // value that does not fit.
    std::vector<long long> integers;
    // One flat block, a row of equal width per value, filled only after all variables are planned.
    std::string chars;
    std::vector<std::string> strings;
    // Set by the planner, and the only thing the write step looks at to choose the array and the
    // netCDF call.
    enum class Kind { floats, doubles, integers, chars, strings } kind = Kind::doubles;
    std::size_t char_width = 0;
};

// Counts of `unit_ns` since `ref`; false when a value is not an exact
// multiple (and `exact` is asked) or does not fit.
bool counts_since(const std::vector<std::int64_t>& ns, std::int64_t ref, std::int64_t unit_ns, bool exact,
                  std::vector<double>& out) {
    // Callers try several units with the same vector, and a failed try returns with part of the
    // counts already in it.
    out.clear();
    for (auto x : ns) {
        std::int64_t diff;
        // Two valid times can lie further apart than 64 bits of nanoseconds can express. The
        // builtin reports that instead of wrapping.
        if (__builtin_sub_overflow(x, ref, &diff)) return false;
        if (exact && diff % unit_ns != 0) return false;
        // Whole units and remainder are divided separately, so the large whole part is not rounded
        // together with the fraction. With unit "days", 36 hours gives 1 + 0.5 = 1.5. In exact
        // mode the remainder is already known to be 0.
        out.push_back(exact ? static_cast<double>(diff / unit_ns)
                            : static_cast<double>(diff / unit_ns) + static_cast<double>(diff % unit_ns) / unit_ns);
    }
    return true;
}

// Ordered from coarse to fine: plan_time_like takes the first unit that divides every value, which
// is therefore the coarsest one.
const std::vector<std::string>& unit_ladder() {
    static const std::vector<std::string> units = {"days",         "hours",        "minutes",    "seconds",
                                                   "milliseconds", "microseconds", "nanoseconds"};
    return units;
}

// Times or durations as numbers: fills p.doubles/p.integers, p.attrs units
// (and calendar for times).
void plan_time_like(Planned& p, const Variable& v, const Value& enc, bool is_time) {
    // Holds the present values only, closed up without gaps. `present` remembers which positions
    // they came from, so the gaps can be put back at the end.
    std::vector<std::int64_t> ns;
    std::vector<std::size_t> valid;
    const std::size_t n = v.size();
    std::vector<std::uint8_t> present(n, 0);
    if (is_time) {
        const auto& t = v.values<OptTime>();
        for (std::size_t i = 0; i < n; ++i) {
            if (t[i]) {
                ns.push_back(t[i]->time_since_epoch().count());
                present[i] = 1;
            }
        }
    } else {
        const auto& d = v.values<OptDuration>();
        for (std::size_t i = 0; i < n; ++i) {
            if (d[i]) {
                ns.push_back(d[i]->count());
                present[i] = 1;
            }
        }
    }
    p.type = enc.contains("dtype") && enc["dtype"].is_string() ? nc_type_from_name(enc["dtype"].get<std::string>(), p.name)
                                                                : NC_INT64;
    // A time cannot be counted in a text type, so a text dtype left in the encoding is replaced
    // rather than refused.
    if (p.type == NC_CHAR || p.type == NC_STRING) p.type = NC_INT64;
    // Integer storage needs whole counts. Float storage may keep fractions of the encoding's unit.
    const bool exact = !is_float_type(p.type);

    std::string unit;
    std::int64_t ref = 0;
    std::vector<double> counts;
    bool done = false;
    // The encoding's units when they still describe the values exactly.
    if (enc.contains("units") && enc["units"].is_string()) {
        const std::string u = enc["units"].get<std::string>();
        const auto parts = py_split(u);
        // The first word must be a known unit. Times then need the form "hours since 2000-01-01",
        // at least three words, while durations need the unit alone. Units of the other form are
        // ignored and chosen afresh below.
        if (!parts.empty() && duration_units().count(parts[0])) {
            if (is_time && parts.size() >= 3 && parts[1] == "since") {
                const auto pos = u.find("since");
                // The 5 skips the word "since", leaving only the reference time to parse. If it
                // does not parse, `done` stays false and the fallback chooses new units.
                if (auto r = parse_timestamp(py_strip(u.substr(pos + 5)))) {
                    ref = r->time_since_epoch().count();
                    unit = parts[0];
                    done = counts_since(ns, ref, nanoseconds_per(unit), exact, counts);
                }
            } else if (!is_time && parts.size() == 1) {
                unit = parts[0];
                done = counts_since(ns, 0, nanoseconds_per(unit), exact, counts);
            }
        }
    }
    if (!done) {
        // The encoding's reference may have been parsed and then failed to fit, so it must be
        // dropped before new units are sought.
        ref = 0;
        if (is_time) {
            // Counting from the start of the earliest day keeps the counts small and not negative.
            // Times 2020-01-02 06:00 and 2020-01-03 00:00 get the reference 2020-01-02. Days fail
            // on the 6 hours, then hours give 6 and 24. With no values present, the reference is
            // the epoch and the first unit, days, is taken.
            const auto lowest = ns.empty() ? std::int64_t{0} : *std::min_element(ns.begin(), ns.end());
            ref = floor_day(Timestamp(Duration(lowest))).time_since_epoch().count();
        }
        for (const auto& u : unit_ladder()) {
            // Exact counts are asked for here even when the storage is a float type, so units
            // chosen by this loop never yield fractions.
            if (counts_since(ns, ref, nanoseconds_per(u), true, counts)) {
                unit = u;
                done = true;
                break;
            }
        }
        // Nanoseconds divide every difference, so the loop can only fail when a subtraction
        // overflows. Durations are counted from 0 and cannot get here.
        if (!done) throw ValueError(fmt::format("times of variable {} span too long a period to store", py_repr(p.name)));
    }
    if (is_time) {
        // Replaces any units attribute copied from the variable: the numbers now count from this
        // reference in this unit, and another text would make them mean other times.
        p.attrs["units"] = unit + " since " + format_timestamp(Timestamp(Duration(ref)));
        p.attrs["calendar"] = "proleptic_gregorian";
    } else {
        p.attrs["units"] = unit;
        p.attrs.erase("calendar");
    }
    const bool any_missing = ns.size() != n;
    // A numeric fill from the encoding is declared even when nothing is missing. A null one does
    // not mean "no fill" here as it does in plan_numbers: missing times still get the type's
    // default.
    if (enc.contains("_FillValue") && enc["_FillValue"].is_number()) {
        p.has_fill = true;
        p.fill = enc["_FillValue"].get<double>();
    } else if (any_missing) {
        p.has_fill = true;
        p.fill = default_fill(p.type);
    }
    std::size_t k = 0;
    if (exact) {
        p.kind = Planned::Kind::integers;
        p.integers.resize(n);
        const auto fill_int = static_cast<long long>(p.fill);
        for (std::size_t i = 0; i < n; ++i) {
            // `k` moves on only at present positions, which puts the closed-up counts back in
            // place. Counts {0, 5} with the middle of three values missing become {0, fill, 5}.
            p.integers[i] = present[i] ? static_cast<long long>(counts[k++]) : fill_int;
        }
    } else {
        // Doubles serve NC_FLOAT storage as well, with netCDF narrowing them on writing.
        p.kind = Planned::Kind::doubles;
        p.doubles.resize(n);
        if (any_missing && !p.has_fill) p.has_fill = true;  // NaN fill
        for (std::size_t i = 0; i < n; ++i) p.doubles[i] = present[i] ? counts[k++] : p.fill;
    }
}

void plan_strings(Planned& p, const Variable& v, const Value& enc, std::map<std::string, std::size_t>& char_dims) {
    const auto& vals = v.values<OptString>();
    p.type = enc.contains("dtype") && enc["dtype"].is_string() ? nc_type_from_name(enc["dtype"].get<std::string>(), p.name)
                                                                : NC_STRING;
    // Fixed-width characters are used only when the encoding asks for them. Every other storage
    // type, numeric ones included, becomes variable-length strings.
    if (p.type != NC_CHAR) p.type = NC_STRING;
    const bool any_missing = std::any_of(vals.begin(), vals.end(), [](const OptString& s) { return !s; });
    if (p.type == NC_STRING) {
        p.kind = Planned::Kind::strings;
        p.strings.reserve(vals.size());
        for (const auto& s : vals) p.strings.push_back(s.value_or(""));
        // The fill attribute is declared only when a value is missing, so complete text variables
        // carry none.
        if (any_missing) {
            p.has_fill = true;
            p.string_fill = "";
        }
        return;
    }
    // Counted in bytes, not characters. It starts at 1 because netCDF takes a dimension of length
    // 0 as unlimited, which a variable with no text at all would otherwise ask for.
    std::size_t width = 1;
    for (const auto& s : vals) width = std::max(width, s ? s->size() : std::size_t{0});
    // Without a name from the encoding, the width makes the name: "ab" and "abcde" give width 5
    // and the dimension "string5". Variables of equal width thus share one dimension.
    std::string char_dim = enc.contains("char_dim") && enc["char_dim"].is_string() ? enc["char_dim"].get<std::string>()
                                                                                  : fmt::format("string{}", width);
    // Variables may share a text dimension, and it must hold the longest text among them. The
    // width can still grow while later variables are planned, so no characters are laid out here;
    // build_file_image does that once all widths are final.
    auto& w = char_dims[char_dim];
    w = std::max(w, width);
    // Must stay last: build_file_image finds the text dimension with dims.back(), and each text
    // has to lie contiguous in the file.
    p.dims.push_back(char_dim);
    p.kind = Planned::Kind::chars;
}

void plan_numbers(Planned& p, const Variable& v, const Value& enc, bool dim_coord) {
    const nc_type natural = v.dtype() == VarType::float32 ? NC_FLOAT : v.dtype() == VarType::int64 ? NC_INT64 : NC_DOUBLE;
    p.type = enc.contains("dtype") && enc["dtype"].is_string() ? nc_type_from_name(enc["dtype"].get<std::string>(), p.name)
                                                                : natural;
    if (p.type == NC_CHAR || p.type == NC_STRING) {
        throw ValueError(fmt::format("numbers of variable {} cannot be stored as text", py_repr(p.name)));
    }
    // Either number alone makes the variable packed. The one not given acts as scale 1 or offset 0
    // and is not written as an attribute.
    const bool packed = (enc.contains("scale_factor") && enc["scale_factor"].is_number()) ||
                        (enc.contains("add_offset") && enc["add_offset"].is_number());
    const double sc = enc.contains("scale_factor") && enc["scale_factor"].is_number() ? enc["scale_factor"].get<double>() : 1.0;
    const double off = enc.contains("add_offset") && enc["add_offset"].is_number() ? enc["add_offset"].get<double>() : 0.0;
    if (packed) {
        if (enc.contains("scale_factor") && enc["scale_factor"].is_number()) p.attrs["scale_factor"] = sc;
        if (enc.contains("add_offset") && enc["add_offset"].is_number()) p.attrs["add_offset"] = off;
    }
    if (enc.contains("missing_value") && enc["missing_value"].is_number()) p.missing_value = enc["missing_value"];

    // The fill: the encoding's (null: none); else NaN for floats, and for
    // integers the type's default when values are missing.
    const bool any_nan = std::visit(
        [](const auto& vals) {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (std::is_floating_point_v<T>) {
                return std::any_of(vals.begin(), vals.end(), [](T x) { return std::isnan(x); });
            } else {
                return false;
            }
        },
        v.data());
    // The mere presence of the key settles the matter: a null value leaves has_fill false and also
    // keeps the defaults below from applying.
    if (enc.contains("_FillValue")) {
        if (enc["_FillValue"].is_number()) {
            p.has_fill = true;
            p.fill = enc["_FillValue"].get<double>();
        }
    } else if (is_float_type(p.type)) {
        // Coordinate variables get no fill value unless they need one.
        p.has_fill = !dim_coord || any_nan;
        p.fill = kNaN;
    } else if (any_nan) {
        p.has_fill = true;
        // An existing missing_value is preferred to the type's default, so both attributes name
        // the same number.
        p.fill = p.missing_value.is_number() ? p.missing_value.get<double>() : default_fill(p.type);
    }
    // Reached with a _FillValue that is present but not a number. NaN has no integer form, so
    // missing_value must stand for it, or the write is refused.
    if (any_nan && !is_float_type(p.type) && !p.has_fill) {
        if (!p.missing_value.is_number()) {
            throw ValueError(fmt::format("variable {} has missing values but no fill value for its {} storage",
                                         py_repr(p.name), nc_type_name(p.type)));
        }
    }
    // The value that stands for NaN in the file.
    const double nan_stand_in = p.has_fill ? p.fill : (p.missing_value.is_number() ? p.missing_value.get<double>() : kNaN);

    // Integers bound for integer storage skip the double conversion below, which would change
    // values beyond 2^53: 9007199254740993 would come out as 9007199254740992.
    if (!packed && v.dtype() == VarType::int64 && !is_float_type(p.type)) {
        const auto& src = v.values<std::int64_t>();
        p.integers.assign(src.begin(), src.end());
        p.kind = Planned::Kind::integers;
        return;
    }
    if (!packed && is_float_type(p.type) && std::isnan(nan_stand_in)) {
        // No change to the values: write them as they are.
        if (v.dtype() == VarType::float32 && p.type == NC_FLOAT) {
            p.floats_ref = &v.values<float>();
            p.kind = Planned::Kind::floats;
            return;
        }
        if (v.dtype() == VarType::float64 && p.type == NC_DOUBLE) {
            p.doubles_ref = &v.values<double>();
            p.kind = Planned::Kind::doubles;
            return;
        }
    }
    const bool to_int = !is_float_type(p.type);
    const std::vector<double> xs = v.to_doubles();
    p.doubles.resize(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double x = xs[i];
        if (std::isnan(x)) {
            p.doubles[i] = nan_stand_in;
        } else {
            // The inverse of the reader's y * scale + offset. With scale 0.5 and offset 10, 12.3
            // becomes 4.6, is rounded to 5 for integer storage and reads back as 12.5. std::round
            // takes halves away from zero, where a plain cast would cut 4.6 to 4.
            const double y = packed ? (x - off) / sc : x;
            p.doubles[i] = to_int ? std::round(y) : y;
        }
    }
    p.kind = Planned::Kind::doubles;
}

// Chooses the netCDF type from the kind of the value. Single numbers and arrays of one kind keep a
// native type; what has none (null, objects, empty or mixed arrays) is stored as its JSON text.
void write_attribute(int ncid, int varid, const std::string& key, const Value& v, const std::string& path) {
    const char* k = key.c_str();
    const std::string what = "attribute " + key;
    auto text = [&](const std::string& s) { check(nc_put_att_text(ncid, varid, k, s.size(), s.data()), path, what); };
    if (v.is_string()) return text(v.get<std::string>());
    if (v.is_boolean()) {
        // Stored as a one-byte integer, 1 or 0, since netCDF has no boolean type.
        const signed char b = v.get<bool>() ? 1 : 0;
        return check(nc_put_att_schar(ncid, varid, k, NC_BYTE, 1, &b), path, what);
    }
    if (v.is_number_integer()) {
        const long long x = v.is_number_unsigned() ? static_cast<long long>(v.get<std::uint64_t>()) : v.get<long long>();
        return check(nc_put_att_longlong(ncid, varid, k, NC_INT64, 1, &x), path, what);
    }
    if (v.is_number_float()) {
        const double x = v.get<double>();
        return check(nc_put_att_double(ncid, varid, k, NC_DOUBLE, 1, &x), path, what);
    }
    if (v.is_array() && !v.empty()) {
        const bool all_int = std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_number_integer(); });
        const bool all_num = std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_number(); });
        const bool all_str = std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_string(); });
        // Tested before all_num because integers are numbers too. [1, 2] is stored as int64, [1,
        // 2.5] as double, and [1, "a"] falls through to text.
        if (all_int) {
            std::vector<long long> xs;
            for (const auto& e : v) xs.push_back(e.get<long long>());
            return check(nc_put_att_longlong(ncid, varid, k, NC_INT64, xs.size(), xs.data()), path, what);
        }
        if (all_num) {
            std::vector<double> xs;
            for (const auto& e : v) xs.push_back(e.get<double>());
            return check(nc_put_att_double(ncid, varid, k, NC_DOUBLE, xs.size(), xs.data()), path, what);
        }
        if (all_str) {
            std::vector<std::string> xs;
            std::vector<const char*> ps;
            for (const auto& e : v) xs.push_back(e.get<std::string>());
            // A second loop, because the pointers lead into `xs`: taken while `xs` was still
            // growing, they could be left dangling when it moves its strings.
            for (const auto& x : xs) ps.push_back(x.c_str());
            return check(nc_put_att_string(ncid, varid, k, ps.size(), ps.data()), path, what);
        }
    }
    text(v.dump());
}

// The bytes of `ds` as a netCDF-4 file, built in memory: the file system is
// written by AtomicFile alone, so a full disk can never leave netCDF-C or
// HDF5 with a half-written file to flush at close or at exit. Messages name
// `path`, the target.
// The bytes of an empty netCDF-4 file exactly as nc_create writes it (HDF5
// superblock version 2, a root group that tracks the creation order of its
// links, the _NCProperties attribute). Every file zem writes is built from
// it in memory: a file begun with nc_create_mem instead would list its
// variables by name rather than in the order they were defined.
constexpr unsigned char kEmptyNetcdf4[] = {
    0x89, 0x48, 0x44, 0x46, 0x0d, 0x0a, 0x1a, 0x0a, 0x02, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xef, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x94, 0x33, 0x45, 0x0f,
    0x4f, 0x48, 0x44, 0x52, 0x02, 0x0c, 0xb4, 0x02, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0a,
    0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x15, 0x1c, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x01,
    0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0c, 0x45, 0x00, 0x00, 0x00, 0x00, 0x03,
    0x00, 0x0e, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x5f, 0x4e, 0x43, 0x50, 0x72, 0x6f, 0x70, 0x65,
    0x72, 0x74, 0x69, 0x65, 0x73, 0x00, 0x13, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x02, 0x00,
    0x00, 0x00, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x3d, 0x32, 0x2c, 0x6e, 0x65, 0x74, 0x63,
    0x64, 0x66, 0x3d, 0x34, 0x2e, 0x39, 0x2e, 0x30, 0x2c, 0x68, 0x64, 0x66, 0x35, 0x3d, 0x31, 0x2e,
    0x31, 0x30, 0x2e, 0x38, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x8d, 0x8c, 0x55,
};

// Owns the block that nc_close_memio hands over and releases it with free. It must not be copied,
// as both copies would free the same block. The view from bytes() is valid only while the image
// lives.
struct FileImage {
    // Starts with a null pointer, so destroying an image that was never filled, as after a failed
    // build, frees nothing.
    NC_memio mem{};
    ~FileImage() { std::free(mem.memory); }
    // The file's bytes. The memory image is grown in steps, so it may end
    // in unused space: the file ends at the end address its superblock
    // (version 2, 8-byte addresses, as the empty file above) records.
    std::string_view bytes() const {
        const auto* p = static_cast<const unsigned char*>(mem.memory);
        std::size_t size = mem.size;
        // Byte 8 holds the superblock version and byte 9 the size of addresses. The end address is
        // read only when both match the layout expected here.
        if (size >= 36 && p[8] >= 2 && p[9] == 8) {
            std::uint64_t end = 0;
            // The address is stored with its lowest byte first, so the loop goes from the last
            // byte down. Bytes 00 10 followed by six zeros give 0x1000, that is 4096.
            for (int i = 7; i >= 0; --i) end = end << 8 | p[28 + i];
            // An end address inside the superblock or beyond the block cannot be right; the whole
            // block is then kept.
            if (end >= 36 && end <= size) size = static_cast<std::size_t>(end);
        }
        return {static_cast<const char*>(mem.memory), size};
    }
};

// Works in passes: plan every variable, lay out fixed-width text once the widths are known, then
// define and write everything in one netCDF session. Errors found while planning are thrown before
// the lock is taken. `image` is filled only by the final close, so after an exception it holds no
// file. The plans point into `ds`, which must not change during the call.
void build_file_image(const Dataset& ds, const std::string& path, FileImage& image) {
    // Plan every variable first (no netCDF calls), then write under the lock.
    std::vector<Planned> plans;
    std::map<std::string, std::size_t> char_dims;
    std::vector<std::string> free_coords;  // non-dimension coordinates
    for (const auto& name : ds.coord_names()) {
        const Variable& v = ds[name];
        // A one-dimensional coordinate named like its dimension is recognised by that name. The
        // others have to be listed in a "coordinates" attribute to be known as coordinates.
        if (!(v.ndim() == 1 && v.dims()[0] == name)) free_coords.push_back(name);
    }
    std::set<std::string> attached;
    for (const auto& name : ds.variable_names()) {
        const Variable& v = ds[name];
        Planned p;
        p.name = name;
        p.dims = v.dims();
        // A copy, so that attributes can be merged in below without changing the dataset.
        Value enc = v.encoding.is_object() ? v.encoding : Value::object();
        for (const auto& [key, val] : v.attrs.items()) {
            static const std::set<std::string> managed = {"_FillValue", "missing_value", "scale_factor", "add_offset"};
            // These attributes govern how values are stored, so they go to the planners, which
            // write them back with the right type. Where the encoding has the same key, the
            // encoding wins. "coordinates" is dropped because it is rebuilt below.
            if (managed.count(key)) {
                if (!enc.contains(key)) enc[key] = val;
            } else if (key != "coordinates") {
                p.attrs[key] = val;
            }
        }
        switch (v.dtype()) {
            case VarType::time: plan_time_like(p, v, enc, true); break;
            case VarType::duration: plan_time_like(p, v, enc, false); break;
            case VarType::string: plan_strings(p, v, enc, char_dims); break;
            default: plan_numbers(p, v, enc, v.ndim() == 1 && v.dims()[0] == name); break;
        }
        if (ds.has_data_var(name)) {
            std::vector<std::string> listed;
            for (const auto& c : free_coords) {
                const auto& cd = ds[c].dims();
                // A coordinate belongs to a data variable that has all its dimensions: area(lat,
                // lon) goes with t(time, lat, lon), but not with p(time). A coordinate without
                // dimensions passes this test for every data variable.
                if (std::all_of(cd.begin(), cd.end(), [&](const std::string& d) { return v.has_dim(d); })) {
                    listed.push_back(c);
                    attached.insert(c);
                }
            }
            if (!listed.empty()) p.attrs["coordinates"] = join(listed, " ");
        }
        plans.push_back(std::move(p));
    }
    for (auto& p : plans) {
        if (p.kind != Planned::Kind::chars) continue;
        // The shared width, which may exceed the longest text of this variable. No text can be
        // longer, so the copy below stays within its row.
        const std::size_t width = char_dims.at(p.dims.back());
        const auto& vals = ds[p.name].values<OptString>();
        // Shorter and missing texts are padded with NUL bytes. Row i starts at i * width: with
        // width 5, "ab" as the second value fills bytes 5 and 6, and bytes 7 to 9 stay NUL.
        p.chars.assign(vals.size() * width, '\0');
        for (std::size_t i = 0; i < vals.size(); ++i) {
            if (vals[i]) std::copy(vals[i]->begin(), vals[i]->end(), p.chars.begin() + static_cast<std::ptrdiff_t>(i * width));
        }
    }
    Value gattrs = ds.attrs.is_object() ? ds.attrs : Value::object();
    gattrs.erase("coordinates");
    std::vector<std::string> loose;
    // Coordinates that fit no data variable are named in the global attribute instead; otherwise
    // nothing in the file would mark them as coordinates.
    for (const auto& c : free_coords) {
        if (!attached.count(c)) loose.push_back(c);
    }
    if (!loose.empty()) gattrs["coordinates"] = join(loose, " ");
    for (const auto& [cd, w] : char_dims) {
        // Both kinds of dimension are defined in the same group, where a name can be used only
        // once. Checking here gives a clearer message than netCDF's own.
        if (ds.has_dim(cd)) {
            throw ValueError(fmt::format("the text dimension {} is also a dimension of the dataset", py_repr(cd)));
        }
    }

    // netCDF-C and HDF5 keep global state and are not thread-safe in general. The lock is held
    // until the function ends, so it covers the close as well.
    std::lock_guard<std::mutex> lock(netcdf_mutex());
    detail::quiet_hdf5_diagnostics();
    // A rough size for the first allocation: 4 bytes per float, 8 per double or integer, 1 per
    // character and 16 per string, plus some room for metadata. It need not be exact.
    std::size_t estimate = 64 * 1024;
    for (const auto& p : plans) {
        estimate += (p.floats_ref ? p.floats_ref->size() : p.floats.size()) * 4 +
                    (p.doubles_ref ? p.doubles_ref->size() : p.doubles.size()) * 8 + p.integers.size() * 8 +
                    p.chars.size() + p.strings.size() * 16;
    }
    int ncid = -1;
    {
        // Handed over: netCDF-C grows and frees this memory itself.
        NC_memio start{sizeof kEmptyNetcdf4, std::malloc(std::max(sizeof kEmptyNetcdf4, estimate)), 0};
        if (!start.memory) throw std::bad_alloc();
        std::memcpy(start.memory, kEmptyNetcdf4, sizeof kEmptyNetcdf4);
        check(nc_open_memio(path.c_str(), NC_WRITE, &start, &ncid), path, "create");
    }
    // An existing file is being opened, not created, so define mode has to be entered before
    // dimensions and variables can be added.
    check(nc_redef(ncid), path, "create");
    try {
        std::map<std::string, int> dimids;
        for (const auto& [n, s] : ds.dims()) check(nc_def_dim(ncid, n.c_str(), s, &dimids[n]), path, "dimension " + n);
        for (const auto& [n, s] : char_dims) check(nc_def_dim(ncid, n.c_str(), s, &dimids[n]), path, "dimension " + n);
        for (const auto& [key, val] : gattrs.items()) write_attribute(ncid, NC_GLOBAL, key, val, path);
        std::vector<int> varids;
        for (const auto& p : plans) {
            std::vector<int> ids;
            // All dimensions, the text ones included, are in the map by now, so at() finds each
            // name a plan uses.
            for (const auto& d : p.dims) ids.push_back(dimids.at(d));
            int varid;
            check(nc_def_var(ncid, p.name.c_str(), p.type, static_cast<int>(ids.size()), ids.data(), &varid), path,
                  "variable " + p.name);
            // Written before any data, as netCDF requires of _FillValue, and with the variable's
            // own type, which it also demands.
            if (p.has_fill) {
                if (p.type == NC_STRING) {
                    const char* f = p.string_fill.c_str();
                    check(nc_put_att_string(ncid, varid, "_FillValue", 1, &f), path, p.name + " _FillValue");
                } else {
                    check(nc_put_att_double(ncid, varid, "_FillValue", p.type, 1, &p.fill), path, p.name + " _FillValue");
                }
            }
            if (p.missing_value.is_number()) {
                const double m = p.missing_value.get<double>();
                check(nc_put_att_double(ncid, varid, "missing_value", p.type, 1, &m), path, p.name + " missing_value");
            }
            for (const auto& [key, val] : p.attrs.items()) write_attribute(ncid, varid, key, val, path);
            // Kept in the order of `plans`, since the write loop below pairs the two by index.
            varids.push_back(varid);
        }
        check(nc_enddef(ncid), path, "define");
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const auto& p = plans[i];
            const int varid = varids[i];
            const std::string what = "variable " + p.name;
            int st = NC_NOERR;
            switch (p.kind) {
                case Planned::Kind::floats: {
                    const auto& d = p.floats_ref ? *p.floats_ref : p.floats;
                    // Each case skips an empty array, so a variable with a zero-length dimension
                    // is defined but has no write call.
                    if (!d.empty()) st = nc_put_var_float(ncid, varid, d.data());
                    break;
                }
                case Planned::Kind::doubles: {
                    const auto& d = p.doubles_ref ? *p.doubles_ref : p.doubles;
                    if (!d.empty()) st = nc_put_var_double(ncid, varid, d.data());
                    break;
                }
                case Planned::Kind::integers:
                    if (!p.integers.empty()) st = nc_put_var_longlong(ncid, varid, p.integers.data());
                    break;
                case Planned::Kind::chars:
                    if (!p.chars.empty()) st = nc_put_var_text(ncid, varid, p.chars.data());
                    break;
                case Planned::Kind::strings: {
                    std::vector<const char*> ps;
                    for (const auto& s : p.strings) ps.push_back(s.c_str());
                    if (!ps.empty()) st = nc_put_var_string(ncid, varid, ps.data());
                    break;
                }
            }
            // Planning does not check ranges, so this is where a value too large for its type
            // shows up, such as 300 stored as int8. It is reported as a ValueError naming the
            // variable and type, not as a general netCDF failure.
            if (st == NC_ERANGE) {
                throw ValueError(fmt::format("{}: values of variable {} do not fit its {} storage", path,
                                             py_repr(p.name), nc_type_name(p.type)));
            }
            check(st, path, what);
        }
    } catch (const std::exception&) {
        // Releases the open file before the exception goes on to the caller.
        nc_abort(ncid);
        throw;
    }
    // Outside the try block: the close itself ends the session, so the abort must not follow it.
    // On success the finished memory belongs to `image`.
    check(nc_close_memio(ncid, &image.mem), path, "close");
}

}  // namespace

void write_netcdf(const Dataset& ds, const std::string& path) {
    // Created first, so that a folder that cannot take the file fails the
    // call before any work.
    AtomicFile out(path);
    FileImage image;
    build_file_image(ds, path, image);
    out.write(image.bytes());
    // Comes last, so an exception while building or writing the image leaves the call before
    // anything is committed.
    out.commit();
}

void write_netcdf(const Table& table, const std::string& path, const write_netcdf_args& args) {
    Dataset ds = Dataset::from_table(table, args.index);
    if (args.units.is_object()) {
        for (const auto& [name, units] : args.units.items()) {
            // Names that are not in the dataset and null units are passed over silently. For time
            // and duration columns the text set here does not reach the file, because
            // plan_time_like writes its own units.
            if (ds.contains(name) && !units.is_null()) ds[name].attrs["units"] = units;
        }
    }
    // Replaces the dataset's attributes as a whole; nothing is merged.
    if (args.attrs.is_object()) ds.attrs = args.attrs;
    write_netcdf(ds, path);
}

}  // namespace zem

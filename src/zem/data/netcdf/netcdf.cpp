// NetCDF files as datasets: open_netcdf and decode_netcdf_times, the
// decoding of what a reader returns (fill values, packing, CF times and
// durations) and the choice of reader. The writing is in netcdf_write.cpp.
#include "zem/data/netcdf/netcdf.hpp"

#include <netcdf.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/data/cftime.hpp"
#include "zem/data/csv.hpp"
#include "zem/data/netcdf/netcdf_internal.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

namespace zem {

namespace netcdf_internal {

const char* nc_type_name(nc_type t) {
    switch (t) {
        case NC_BYTE: return "int8";
        case NC_UBYTE: return "uint8";
        case NC_SHORT: return "int16";
        case NC_USHORT: return "uint16";
        case NC_INT: return "int32";
        case NC_UINT: return "uint32";
        case NC_INT64: return "int64";
        case NC_UINT64: return "uint64";
        case NC_FLOAT: return "float32";
        case NC_DOUBLE: return "float64";
        case NC_CHAR: return "char";
        case NC_STRING: return "string";
        default: return "other";
    }
}

const std::set<std::string>& duration_units() {
    static const std::set<std::string> units = {"days",         "hours",        "minutes",    "seconds",
                                                "milliseconds", "microseconds", "nanoseconds"};
    return units;
}

std::int64_t nanoseconds_per(const std::string& unit) {
    if (unit == "days") return 86'400'000'000'000LL;
    if (unit == "hours") return 3'600'000'000'000LL;
    if (unit == "minutes") return 60'000'000'000LL;
    if (unit == "seconds") return 1'000'000'000LL;
    if (unit == "milliseconds") return 1'000'000LL;
    if (unit == "microseconds") return 1'000LL;
    return 1;
}

}  // namespace netcdf_internal

using namespace netcdf_internal;

namespace {

// ---------------------------------------------------------------------------
// Decoding (without the lock).
// ---------------------------------------------------------------------------

// Moves `key` from attrs to encoding; returns it (null when absent).
Value take_attr(Variable& v, const char* key) {
    if (!v.attrs.contains(key)) return Value();
    Value x = v.attrs[key];
    v.attrs.erase(key);
    v.encoding[key] = x;
    return x;
}

std::vector<double> numbers_of(const Value& x) {
    std::vector<double> out;
    auto add = [&](const Value& e) {
        if (e.is_number()) out.push_back(e.get<double>());
    };
    if (x.is_array()) {
        for (const auto& e : x) add(e);
    } else {
        add(x);
    }
    return out;
}

std::vector<std::int64_t> integers_of(const Value& x) {
    std::vector<std::int64_t> out;
    auto add = [&](const Value& e) {
        if (e.is_number_integer()) out.push_back(e.get<std::int64_t>());
    };
    if (x.is_array()) {
        for (const auto& e : x) add(e);
    } else {
        add(x);
    }
    return out;
}

// The number a fill or missing value `x` of the numeric variable `name`
// spells when a writer stored it as text ("-999"), with a warning naming
// the file, the variable and the attribute `key`; numbers (and lists of
// them) as they are. A text that spells no number fails the file: its
// values would otherwise be read with the fill as data.
Value numeric_fill(const Value& x, const char* key, const std::string& name, const std::string& path) {
    if (x.is_array()) {
        Value out = Value::array();
        for (const auto& e : x) out.push_back(numeric_fill(e, key, name, path));
        return out;
    }
    if (!x.is_string()) return x;
    const std::string& text = x.get<std::string>();
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\0' || std::isspace(static_cast<unsigned char>(t.back())))) t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
        throw ValueError(fmt::format("{}: {} of variable {} is the text {}, not a number", path, key, py_repr(name),
                                     py_repr(text)));
    }
    log::warning("{}: {} of variable {} is the text {}; read as the number {}", path, key, py_repr(name),
                 py_repr(text), py_str(d));
    if (d == std::trunc(d) && std::fabs(d) < 9.0e15) return Value(static_cast<std::int64_t>(d));
    return Value(d);
}

template <class F>
void mask_floats(Array<F>& d, const std::vector<double>& fills) {
    if (fills.empty()) return;
    std::vector<F> fs;
    for (double f : fills) {
        if (!std::isnan(f)) fs.push_back(static_cast<F>(f));
    }
    if (fs.empty()) return;
    const F nan = std::numeric_limits<F>::quiet_NaN();
    if (fs.size() == 1) {
        // Branch-free, so the compiler vectorises it.
        const F f = fs[0];
        F* p = d.data();
        const std::size_t n = d.size();
        for (std::size_t i = 0; i < n; ++i) p[i] = p[i] == f ? nan : p[i];
        return;
    }
    for (auto& x : d) {
        if (std::find(fs.begin(), fs.end(), x) != fs.end()) x = nan;
    }
}

template <class F>
void unpack(Array<F>& d, double scale, double offset) {
    for (auto& x : d) x = static_cast<F>(static_cast<double>(x) * scale + offset);
}

// The rule by which the values of the CF time or duration variable `v` (as
// stored, fill values NaN) land (cftime::AxisRule); none for another
// variable, integers (exact) and units that do not decode.
std::optional<data::cftime::AxisRule> axis_rule_of(const Variable& v) {
    if (!v.is_floating() || !v.attrs.contains("units") || !v.attrs["units"].is_string()) return std::nullopt;
    const std::string units = v.attrs["units"].get<std::string>();
    const auto stored = v.dtype() == VarType::float32 ? data::cftime::Stored::float32 : data::cftime::Stored::float64;
    try {
        if (py_lower(units).find("since") != std::string::npos) {
            return data::cftime::time_axis_rule(v.to_doubles(), units, data::cftime::calendar_of(v.attrs), stored);
        }
        if (duration_units().count(py_strip(units))) {
            return data::cftime::duration_axis_rule(v.to_doubles(), nanoseconds_per(py_strip(units)), stored);
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

// The rule noted in a variable's encoding by note_time_axis (the second
// form takes it out of it); none when there is none.
std::optional<data::cftime::AxisRule> noted_rule(const Variable& v) {
    if (!v.encoding.is_object() || !v.encoding.contains("_time_axis")) return std::nullopt;
    const Value& r = v.encoding["_time_axis"];
    if (!r.is_object()) return std::nullopt;
    data::cftime::AxisRule rule;
    rule.origin = r.value("origin", 0.0);
    rule.step_ns = r.value("step_ns", std::int64_t{0});
    rule.shift_ns = r.value("shift_ns", std::int64_t{0});
    rule.kept_unit_ns = r.value("kept_unit_ns", std::int64_t{0});
    rule.coarsest_ns = r.value("coarsest_ns", rule.coarsest_ns);
    return rule;
}

std::optional<data::cftime::AxisRule> take_noted_rule(Variable& v) {
    std::optional<data::cftime::AxisRule> rule = noted_rule(v);
    if (v.encoding.is_object()) v.encoding.erase("_time_axis");
    return rule;
}

Value rule_value(const data::cftime::AxisRule& r) {
    return Value{{"origin", r.origin},
                 {"step_ns", r.step_ns},
                 {"shift_ns", r.shift_ns},
                 {"kept_unit_ns", r.kept_unit_ns},
                 {"coarsest_ns", r.coarsest_ns}};
}

// CF times of a numeric variable, by the rule its encoding notes of its
// whole axis when it is some of one (see note_time_axis); NaN becomes NaT.
// The variable's encoding keeps what a reader reports of the axis once per
// file: "_time_missing", the count of NaN values, "_time_unplaced" and
// "_time_first_unplaced", the count and the first of the dates that do not
// exist in the proleptic Gregorian calendar (NaT too), "_time_too_coarse", why
// its stored type cannot carry its step, and "_time_indistinct", which
// times keep their stored times (see cftime::decode_axis), each when there
// is one.
std::vector<OptTime> decode_cf_times(Variable& v, const std::string& units, const std::string& calendar) {
    const std::optional<data::cftime::AxisRule> rule = take_noted_rule(v);
    data::cftime::AxisTimes axis;
    if (v.dtype() == VarType::int64) {
        axis = data::cftime::decode_axis(v.values<std::int64_t>(), units, calendar);
    } else {
        const auto stored = v.dtype() == VarType::float32 ? data::cftime::Stored::float32 : data::cftime::Stored::float64;
        axis = data::cftime::decode_axis(v.to_doubles(), units, calendar, stored, rule ? &*rule : nullptr);
    }
    if (axis.missing) v.encoding["_time_missing"] = axis.missing;
    if (axis.unplaced) {
        v.encoding["_time_unplaced"] = axis.unplaced;
        v.encoding["_time_first_unplaced"] = axis.first_unplaced;
    }
    if (!axis.too_coarse.empty()) v.encoding["_time_too_coarse"] = axis.too_coarse;
    if (!axis.indistinct.empty()) v.encoding["_time_indistinct"] = axis.indistinct;
    return std::move(axis.times);
}

// Durations (forecast steps) in a bare time unit, landed as CF times are
// (cftime::decode_durations), by the rule noted of their whole axis when
// they are some of one.
void decode_durations(Variable& v, const std::string& units, const std::string& path, const std::string& name) {
    const std::optional<data::cftime::AxisRule> rule = take_noted_rule(v);
    const std::int64_t per = nanoseconds_per(units);
    const std::vector<double> values = v.to_doubles();
    for (const double x : values) {
        if (!std::isnan(x) && !(std::fabs(std::round(x * static_cast<double>(per))) < 9.2e18)) {
            throw ValueError(fmt::format("{}: unable to decode time: {} {} of variable {} is out of range", path,
                                         py_str(x), units, py_repr(name)));
        }
    }
    const auto stored = v.dtype() == VarType::float32 ? data::cftime::Stored::float32 : data::cftime::Stored::float64;
    std::vector<OptDuration> out;
    out.reserve(values.size());
    if (v.dtype() == VarType::int64) {
        // Whole counts are exact.
        for (const double x : values) {
            if (std::isnan(x)) out.emplace_back();
            else out.emplace_back(Duration(static_cast<std::int64_t>(std::round(x * static_cast<double>(per)))));
        }
    } else {
        for (const auto& ns : data::cftime::decode_durations(values, per, stored, rule ? &*rule : nullptr)) {
            if (ns) out.emplace_back(Duration(*ns));
            else out.emplace_back();
        }
    }
    v.set_data(std::move(out));
}

// CF times ("<unit> since <ref>", in any letter case) and durations (a bare
// time unit) of a numeric variable; `units` and `calendar` move out of the
// attributes. A variable without `calendar` is in CF's default calendar.
void decode_time_variable(Variable& v, const std::string& name, const std::string& path) {
    if (!(v.is_numeric() && v.attrs.contains("units") && v.attrs["units"].is_string())) return;
    const std::string units = v.attrs["units"].get<std::string>();
    if (py_lower(units).find("since") != std::string::npos) {
        const std::string calendar = data::cftime::calendar_of(v.attrs);
        std::vector<OptTime> times;
        try {
            times = decode_cf_times(v, units, calendar);
        } catch (const Error& e) {
            throw ValueError(fmt::format("{}: variable {}: {}", path, py_repr(name), e.what()));
        }
        v.set_data(std::move(times));
        take_attr(v, "units");
        take_attr(v, "calendar");
    } else if (duration_units().count(py_strip(units))) {
        decode_durations(v, py_strip(units), path, name);
        take_attr(v, "units");
    }
}

// The width in bits of a signed integer variable whose attribute
// `_Unsigned` is "true" (byte, short and int data of writers whose format
// has no unsigned types): its stored bits are unsigned numbers. 0 for every
// other variable.
int unsigned_bits(const detail::RawVar& rv) {
    const Value& attrs = rv.attrs;
    if (!(attrs.is_object() && attrs.contains("_Unsigned") && attrs["_Unsigned"].is_string())) return 0;
    if (py_lower(py_strip(attrs["_Unsigned"].get<std::string>())) != "true") return 0;
    switch (rv.type) {
        case NC_BYTE: return 8;
        case NC_SHORT: return 16;
        case NC_INT: return 32;
        default: return 0;
    }
}

// A number of an unsigned variable given as the stored signed number (a
// fill value or missing value of the variable's own type, -1 for 255 of a
// byte) read as the unsigned number of the same bits; numbers already in
// the unsigned range, and anything else, stay as they are.
Value as_unsigned(const Value& x, int bits) {
    if (x.is_array()) {
        Value out = Value::array();
        for (const auto& e : x) out.push_back(as_unsigned(e, bits));
        return out;
    }
    if (!x.is_number()) return x;
    const std::int64_t span = std::int64_t{1} << bits;
    if (x.is_number_integer()) {
        if (x.is_number_unsigned()) return x;
        const std::int64_t i = x.get<std::int64_t>();
        return i < 0 && i >= -span / 2 ? Value(i + span) : x;
    }
    const double d = x.get<double>();
    return d < 0 && d >= static_cast<double>(-span / 2) && d == std::floor(d) ? Value(d + static_cast<double>(span)) : x;
}

// The fill value the NetCDF conventions give a variable of type `t` that
// has no `_FillValue` attribute: its type's default, which netCDF-C writes
// into every value never written (the steps a writer that stopped did not
// reach, the records of a prefilled classic file, the chunks of a netCDF-4
// file never written). Null for the types whose default the conventions do
// not take as missing (bytes, whose every value may be data) and for texts.
// An unsigned 64-bit variable holding its default (from 2^63 up) is read as
// float64, where the default is matched as the float64 nearest to it.
Value conventional_fill(nc_type t) {
    switch (t) {
        case NC_SHORT: return Value(std::int64_t{NC_FILL_SHORT});
        case NC_USHORT: return Value(std::int64_t{NC_FILL_USHORT});
        case NC_INT: return Value(std::int64_t{NC_FILL_INT});
        case NC_UINT: return Value(std::int64_t{NC_FILL_UINT});
        case NC_INT64: return Value(std::int64_t{NC_FILL_INT64});
        case NC_UINT64: return Value(std::uint64_t{NC_FILL_UINT64});
        case NC_FLOAT: return Value(static_cast<double>(NC_FILL_FLOAT));
        case NC_DOUBLE: return Value(NC_FILL_DOUBLE);
        default: return Value();
    }
}

Variable decode_variable(detail::RawVar& rv, bool decode_times, const std::string& path,
                         const std::optional<Value>& noted_rule = std::nullopt) {
    const int ubits = unsigned_bits(rv);
    Variable v;
    if (rv.type == NC_CHAR) {
        // Join along the last dimension (a 0-d char is a one-letter text).
        std::size_t width = rv.shape.empty() ? 1 : rv.shape.back();
        std::vector<std::string> dims = rv.dims;
        std::vector<std::size_t> shape = rv.shape;
        std::string char_dim;
        if (!dims.empty()) {
            char_dim = dims.back();
            dims.pop_back();
            shape.pop_back();
        }
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        std::vector<OptString> texts;
        texts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) texts.emplace_back(detail::char_text(std::string_view(rv.chars).substr(i * width, width)));
        v = Variable(std::move(dims), std::move(shape), std::move(texts), std::move(rv.attrs));
        if (!char_dim.empty()) v.encoding["char_dim"] = char_dim;
    } else {
        v = Variable(rv.dims, rv.shape, std::move(rv.data), std::move(rv.attrs));
    }
    v.encoding["dtype"] = nc_type_name(rv.type);
    if (v.dtype() != VarType::string) {
        for (const char* key : {"_FillValue", "missing_value"}) {
            if (v.attrs.contains(key)) v.attrs[key] = numeric_fill(v.attrs[key], key, rv.name, path);
        }
    }
    if (ubits) {
        // Unsigned before anything else: the fill and missing values are
        // matched against the unsigned numbers, and scale and offset apply
        // to them. The encoding then holds the unsigned type and numbers,
        // so that the values are written back as they read.
        const std::int64_t span = std::int64_t{1} << ubits;
        for (auto& x : v.mutable_values<std::int64_t>()) x = x < 0 ? x + span : x;
        v.encoding["dtype"] = nc_type_name(ubits == 8 ? NC_UBYTE : ubits == 16 ? NC_USHORT : NC_UINT);
        take_attr(v, "_Unsigned");
        for (const char* key : {"_FillValue", "missing_value"}) {
            if (v.attrs.contains(key)) v.attrs[key] = as_unsigned(v.attrs[key], ubits);
        }
    }

    Value fill = take_attr(v, "_FillValue");
    if (fill.is_null() && v.dtype() != VarType::string) {
        fill = conventional_fill(ubits == 8 ? NC_UBYTE : ubits == 16 ? NC_USHORT : ubits == 32 ? NC_UINT : rv.type);
        // Integers stay integers unless a value is missing.
        if (fill.is_number_integer() && v.dtype() != VarType::float32 && v.dtype() != VarType::float64) {
            const auto& raw = v.values<std::int64_t>();
            if (std::find(raw.begin(), raw.end(), fill.get<std::int64_t>()) == raw.end()) fill = Value();
        }
    }
    const Value missing = take_attr(v, "missing_value");
    const Value scale = take_attr(v, "scale_factor");
    const Value offset = take_attr(v, "add_offset");

    if (v.dtype() == VarType::string) {
        std::vector<std::string> fills;
        for (const auto& x : {fill, missing}) {
            if (x.is_string()) fills.push_back(x.get<std::string>());
        }
        if (!fills.empty()) {
            for (auto& s : v.mutable_values<OptString>()) {
                if (s && std::find(fills.begin(), fills.end(), *s) != fills.end()) s.reset();
            }
        }
    } else {
        std::vector<double> fills = numbers_of(fill);
        for (double m : numbers_of(missing)) fills.push_back(m);
        const bool scaled = scale.is_number() || offset.is_number();
        const double sc = scale.is_number() ? scale.get<double>() : 1.0;
        const double off = offset.is_number() ? offset.get<double>() : 0.0;
        if (v.dtype() == VarType::float32) {
            auto& d = v.mutable_values<float>();
            mask_floats(d, fills);
            if (scaled) unpack(d, sc, off);
        } else if (v.dtype() == VarType::float64) {
            auto& d = v.mutable_values<double>();
            mask_floats(d, fills);
            if (scaled) unpack(d, sc, off);
        } else if (!fills.empty() || scaled) {
            // Integers: compare the stored integers exactly, then go float64.
            std::vector<std::int64_t> ifills = integers_of(fill);
            for (auto m : integers_of(missing)) ifills.push_back(m);
            const auto& raw = v.values<std::int64_t>();
            std::vector<double> d(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) {
                const bool masked = std::find(ifills.begin(), ifills.end(), raw[i]) != ifills.end() ||
                                    std::find(fills.begin(), fills.end(), static_cast<double>(raw[i])) != fills.end();
                d[i] = masked ? kNaN : static_cast<double>(raw[i]) * sc + off;
            }
            v.set_data(std::move(d));
        }
    }

    if (noted_rule) v.encoding["_time_axis"] = *noted_rule;
    if (decode_times) decode_time_variable(v, rv.name, path);
    return v;
}

}  // namespace

std::optional<std::vector<std::optional<data::cftime::CalendarDate>>> stored_dates(const Variable& v) {
    if (!(v.is_numeric() && v.attrs.contains("units") && v.attrs["units"].is_string())) return std::nullopt;
    const std::string units = v.attrs["units"].get<std::string>();
    if (py_lower(units).find("since") == std::string::npos) return std::nullopt;
    const std::string calendar = data::cftime::calendar_of(v.attrs);
    std::vector<std::optional<data::cftime::CalendarDate>> out;
    out.reserve(v.size());
    if (v.dtype() == VarType::int64) {
        for (const auto& d : data::cftime::decode(v.values<std::int64_t>(), units, calendar)) out.emplace_back(d);
        return out;
    }
    // As decode_cf_times lands them: the values present, by the rule of
    // their whole axis.
    const std::vector<double> values = v.to_doubles();
    std::vector<double> present;
    present.reserve(values.size());
    for (const double x : values) {
        if (!std::isnan(x)) present.push_back(x);
    }
    const std::optional<data::cftime::AxisRule> rule = noted_rule(v);
    const auto dates = data::cftime::decode(
        present, units, calendar, v.dtype() == VarType::float32 ? data::cftime::Stored::float32 : data::cftime::Stored::float64,
        rule ? &*rule : nullptr);
    std::size_t next = 0;
    for (const double x : values) {
        if (std::isnan(x)) out.emplace_back();
        else out.emplace_back(dates[next++]);
    }
    return out;
}

Dataset decode_netcdf_times(Dataset ds) {
    const std::string path = ds.encoding.contains("source") && ds.encoding["source"].is_string()
                                 ? ds.encoding["source"].get<std::string>()
                                 : std::string();
    for (const auto& name : ds.variable_names()) decode_time_variable(ds[name], name, path);
    return ds;
}

namespace {

bool valid_utf8(std::string_view s) {
    try {
        csv::check_utf8(s);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

// A name with its bytes outside printable ASCII written as \xNN.
std::string escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    return out;
}

// Names must be valid UTF-8, as netCDF-C writes them: a damaged name
// ("_FillValue" or "add_offset" above all) would silently turn off the
// masking or scaling it stands for.
void check_names(const detail::RawFile& raw, const std::string& path) {
    auto refuse = [&](const std::string& what) {
        throw RuntimeError(fmt::format("{}: damaged NetCDF file: {} is not valid UTF-8", path, what));
    };
    for (const auto& [name, len] : raw.dims) {
        if (!valid_utf8(name)) refuse(fmt::format("the dimension name '{}'", escaped(name)));
    }
    for (const auto& [key, val] : raw.attrs.items()) {
        if (!valid_utf8(key)) refuse(fmt::format("the global attribute name '{}'", escaped(key)));
    }
    for (const auto& v : raw.vars) {
        if (!valid_utf8(v.name)) refuse(fmt::format("the variable name '{}'", escaped(v.name)));
        if (!v.attrs.is_object()) continue;
        for (const auto& [key, val] : v.attrs.items()) {
            if (!valid_utf8(key)) refuse(fmt::format("the name '{}' of an attribute of variable {}", escaped(key), py_repr(v.name)));
        }
    }
}

// A reading plan (NetcdfNarrowing::plan) as the narrowing it stands for.
NetcdfNarrowing planned_narrowing(const ReadPlan& plan, const std::vector<std::string>& fields) {
    NetcdfNarrowing n;
    n.fields = fields;
    if (!plan.time_dim.empty() && plan.steps) {
        n.range_dim = plan.time_dim;
        n.range = [steps = *plan.steps](const Variable&) { return std::optional(steps); };
    }
    if (!plan.level_dim.empty() && plan.levels) {
        n.dim = plan.level_dim;
        n.leave_out = plan.levels_left_out;
        const std::string field = fields.empty() ? std::string() : fields.front();
        n.keep = [levels = *plan.levels, field, left_out = plan.levels_left_out](
                     const Variable&, const std::string& var,
                     const std::vector<std::string>&) -> std::optional<std::vector<std::size_t>> {
            if (left_out || var == field) return levels;
            return std::nullopt;
        };
    }
    return n;
}

Dataset open_netcdf_narrowed(const std::string& path, bool decode_times, const NetcdfNarrowing* asked) {
    if (!regular_input_file(path)) {
        throw FileNotFoundError(fmt::format("No such file or directory: {}", py_repr(path)));
    }
    // The narrowing this file is read with: the one asked for, or the one
    // its plan decides once its header is known.
    const NetcdfNarrowing* narrowing = asked;
    std::optional<NetcdfNarrowing> planned;
    // A reading that leaves positions out: the positions asked for, once
    // asked (none: the dimension read whole).
    bool asked_keep = false;
    std::optional<std::vector<std::size_t>> chosen;
    // The coordinates as the file holds them whole, as the narrowing was
    // asked with them: a time axis that the reading cuts lands by the rule
    // of the whole axis (note_time_axis).
    std::map<std::string, detail::RawVar> whole;
    auto keep_whole = [&](const detail::RawVar& coord) {
        if (coord.dims.size() == 1 && !whole.contains(coord.name)) whole.emplace(coord.name, coord);
    };
    // A range read: the range, once asked (none: every position).
    bool range_asked = false;
    std::optional<std::pair<std::size_t, std::size_t>> range;
    auto ask_range = [&](const detail::RawVar& coord) -> std::optional<std::pair<std::size_t, std::size_t>> {
        keep_whole(coord);
        range_asked = true;
        try {
            detail::RawVar copy = coord;
            range = narrowing->range(decode_variable(copy, false, path));
        } catch (...) {
            range.reset();  // read whole
        }
        return range;
    };
    // `narrowing` for zem's own readers.
    auto raw_of = [&]() {
        detail::Narrowing raw{
            narrowing->dim,
            [&](const detail::RawVar& coord, const std::string& var,
                const std::vector<std::string>& dims) -> std::optional<std::vector<std::size_t>> {
                std::optional<std::vector<std::size_t>> keep;
                keep_whole(coord);
                try {
                    detail::RawVar copy = coord;
                    keep = narrowing->keep(decode_variable(copy, false, path), var, dims);
                } catch (...) {
                    keep.reset();  // read whole
                }
                if (narrowing->leave_out) {
                    asked_keep = true;
                    chosen = keep;
                }
                return keep;
            },
            narrowing->leave_out, narrowing->fields};
        if (narrowing->range && !narrowing->range_dim.empty() && narrowing->range_dim != narrowing->dim) {
            raw.range_dim = narrowing->range_dim;
            raw.range = ask_range;
        }
        return raw;
    };
    std::optional<detail::Narrowing> raw_narrowing;
    if (asked && asked->plan) {
        raw_narrowing.emplace();
        raw_narrowing->fields = asked->fields;
        raw_narrowing->decide = [&](const std::vector<detail::RawVar>& coordinates,
                                    const std::vector<std::pair<std::string, std::vector<std::string>>>& variables) {
            ReadPlan plan;
            try {
                FileHeader header;
                for (const auto& c : coordinates) {
                    keep_whole(c);
                    detail::RawVar copy = c;
                    header.coordinates.set_coord(c.name, decode_variable(copy, false, path));
                }
                header.variables = variables;
                plan = asked->plan(header);
            } catch (...) {
                plan = ReadPlan();  // read whole
            }
            planned = planned_narrowing(plan, asked->fields);
            narrowing = &*planned;
            return raw_of();
        };
    } else if (asked) {
        raw_narrowing = raw_of();
    }
    detail::RawFile raw;
    if (auto native = detail::read_raw_native(path, raw_narrowing ? &*raw_narrowing : nullptr)) {
        raw = std::move(*native);
    } else {
        // netCDF-C reads what the narrowing keeps, decided from the file's
        // header; a plan already decided by zem's reader before it declined
        // the file is not asked again.
        std::optional<detail::Narrowing> decided;
        if (planned) decided = raw_of();
        raw = detail::read_raw_netcdf_c_isolated(path, decided ? &*decided : raw_narrowing ? &*raw_narrowing : nullptr);
    }
    // Read whole (by a reader that does not decide): the plan decided now,
    // from what was read.
    if (raw_narrowing && raw_narrowing->decide && !planned) detail::decided_narrowing(*raw_narrowing, raw.vars);
    std::optional<detail::Narrowing> file_narrowing;
    if (narrowing) file_narrowing = raw_of();
    // Read by netCDF-C, or declined part-way: the positions cut out here.
    std::optional<std::vector<std::size_t>> cut;
    std::size_t length_in_file = raw.left_out_of;
    if (narrowing && narrowing->leave_out && !raw.left_out_of) {
        const auto coord = std::find_if(raw.vars.begin(), raw.vars.end(), [&](const detail::RawVar& v) {
            return v.name == narrowing->dim && v.dims == std::vector<std::string>{narrowing->dim};
        });
        if (coord != raw.vars.end()) {
            if (!asked_keep) chosen = file_narrowing->keep(*coord, narrowing->dim, {narrowing->dim});
            if (chosen) {
                const auto length = coord->shape[0];
                std::vector<std::size_t> positions = detail::kept_positions(*chosen, length);
                if (!positions.empty() && positions.size() != length) {
                    cut = std::move(positions);
                    length_in_file = length;
                }
            }
        }
    }
    // A range the reader did not read alone: cut here.
    std::optional<std::pair<std::size_t, std::size_t>> range_cut;
    if (file_narrowing && file_narrowing->range && !raw.range_of) {
        const auto coord = std::find_if(raw.vars.begin(), raw.vars.end(), [&](const detail::RawVar& v) {
            return v.name == narrowing->range_dim && v.dims == std::vector<std::string>{narrowing->range_dim};
        });
        if (coord != raw.vars.end()) {
            if (!range_asked) ask_range(*coord);
            const std::size_t length = coord->shape[0];
            if (range && range->first < range->second && range->second <= length &&
                range->second - range->first < length) {
                range_cut = range;
            }
        }
    }
    if (!raw.left_out.empty()) {
        log::warning("{}: variables of user-defined types (vlen, compound, opaque) left out: {}", path,
                     join(raw.left_out, ", "));
    }
    for (const auto& why : raw.left_unwritten) {
        log::warning("{}: a variable that is not read is left out: {}", path, why);
    }
    check_names(raw, path);

    // The values of the coordinate of a dimension whose positions were left
    // out, as the file holds them whole, for what is said of the positions
    // left out (a level asked for that none of those read is).
    Value in_file;
    if (length_in_file) {
        if (const auto it = whole.find(narrowing->dim); it != whole.end() && it->second.shape.size() == 1 &&
                                                           it->second.shape[0] == length_in_file) {
            try {
                detail::RawVar copy = it->second;
                const Variable coord = decode_variable(copy, false, path);
                if (coord.is_numeric() && coord.size() == length_in_file) in_file = coord.to_doubles();
            } catch (const std::exception&) {
                // not said then; the reading stands
            }
        }
    }

    std::vector<std::string> names;
    std::vector<Variable> vars;
    std::set<std::string> coord_names;
    for (auto& rv : raw.vars) {
        // A coordinate the reading cut: the rule of its whole axis (kept
        // for this alone: decoded in its place).
        std::optional<Value> noted;
        if (const auto it = whole.find(rv.name); it != whole.end() && it->second.shape != rv.shape) {
            Variable whole_axis = decode_variable(it->second, false, path);
            if (const auto rule = axis_rule_of(whole_axis)) noted = rule_value(*rule);
        }
        Variable v = decode_variable(rv, decode_times, path, noted);
        if (v.attrs.contains("coordinates")) {
            const Value c = take_attr(v, "coordinates");
            if (c.is_string()) {
                for (const auto& n : py_split(c.get<std::string>())) coord_names.insert(n);
            }
        }
        names.push_back(rv.name);
        vars.push_back(std::move(v));
    }
    Dataset ds;
    if (raw.attrs.contains("coordinates")) {
        if (raw.attrs["coordinates"].is_string()) {
            for (const auto& n : py_split(raw.attrs["coordinates"].get<std::string>())) coord_names.insert(n);
        }
        raw.attrs.erase("coordinates");
    }
    ds.attrs = std::move(raw.attrs);
    ds.encoding["source"] = path;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const bool dim_coord = vars[i].ndim() == 1 && vars[i].dims()[0] == names[i];
        const bool coord = dim_coord || coord_names.count(names[i]) > 0;
        if (coord) {
            ds.set_coord(names[i], std::move(vars[i]));
        } else {
            ds.set_data_var(names[i], std::move(vars[i]));
        }
    }
    // Times still as stored, cut here: the rule of their whole axis.
    if (!decode_times && cut && ds.contains(narrowing->dim)) note_time_axis(ds[narrowing->dim]);
    if (!decode_times && range_cut && ds.contains(narrowing->range_dim)) note_time_axis(ds[narrowing->range_dim]);
    if (cut) ds = ds.isel(narrowing->dim, *cut);
    if (range_cut) {
        std::vector<std::size_t> positions(range_cut->second - range_cut->first);
        std::iota(positions.begin(), positions.end(), range_cut->first);
        ds = ds.isel(narrowing->range_dim, positions);
    }
    if (length_in_file) {
        ds.encoding["dims_in_file"] = Value{{narrowing->dim, length_in_file}};
        if (!in_file.is_null()) ds.encoding["coords_in_file"] = Value{{narrowing->dim, std::move(in_file)}};
    }
    return ds;
}

}  // namespace

void note_time_axis(Variable& coord) {
    if (coord.encoding.is_object() && coord.encoding.contains("_time_axis")) return;
    if (const auto rule = axis_rule_of(coord)) coord.encoding["_time_axis"] = rule_value(*rule);
}

std::vector<std::string> time_axis_report(std::size_t missing, const std::string& too_coarse,
                                          const std::string& indistinct, std::size_t unplaced,
                                          const std::string& first_unplaced) {
    std::vector<std::string> out;
    if (missing) out.push_back(fmt::format("{} time step{} without a time (NaN) left out", missing, missing == 1 ? "" : "s"));
    if (unplaced) {
        out.push_back(unplaced == 1 ? fmt::format("1 time step at a date that does not exist in the standard "
                                                  "calendar ({}) is left out",
                                                  first_unplaced)
                                    : fmt::format("{} time steps at dates that do not exist in the standard "
                                                  "calendar (first: {}) are left out",
                                                  unplaced, first_unplaced));
    }
    for (const std::string* m : {&too_coarse, &indistinct}) {
        if (!m->empty()) out.push_back(*m);
    }
    return out;
}

std::vector<std::string> time_axis_report(const Variable& time) {
    const Value& enc = time.encoding;
    if (!enc.is_object()) return {};
    auto text = [&](const char* key) {
        return enc.contains(key) && enc[key].is_string() ? enc[key].get<std::string>() : std::string();
    };
    const std::size_t missing =
        enc.contains("_time_missing") ? enc["_time_missing"].get<std::size_t>() : std::size_t{0};
    const std::size_t unplaced =
        enc.contains("_time_unplaced") ? enc["_time_unplaced"].get<std::size_t>() : std::size_t{0};
    return time_axis_report(missing, text("_time_too_coarse"), text("_time_indistinct"), unplaced,
                            text("_time_first_unplaced"));
}

namespace {

std::string none_placed_text(const std::string& first_unplaced) {
    return fmt::format("every time step is at a date that does not exist in the standard calendar (first: {})",
                       first_unplaced);
}

}  // namespace

std::optional<std::string> no_time_placed(const data::cftime::AxisTimes& axis) {
    if (axis.unplaced == 0) return std::nullopt;
    for (const auto& t : axis.times) {
        if (t) return std::nullopt;
    }
    return none_placed_text(axis.first_unplaced);
}

std::optional<std::string> no_time_placed(const Variable& time) {
    if (time.dtype() != VarType::time || !time.encoding.is_object() || !time.encoding.contains("_time_unplaced")) {
        return std::nullopt;
    }
    for (const auto& t : time.values<OptTime>()) {
        if (t) return std::nullopt;
    }
    const Value& first = time.encoding["_time_first_unplaced"];
    return none_placed_text(first.is_string() ? first.get<std::string>() : std::string());
}

void warn_time_axis(const std::string& path, const std::vector<std::string>& report) {
    for (const auto& line : report) log::warning("{}: {}", path, line);
}

void warn_time_axis(const std::string& path, const Variable& time) { warn_time_axis(path, time_axis_report(time)); }

Dataset open_netcdf(const std::string& path, bool decode_times) { return open_netcdf_narrowed(path, decode_times, nullptr); }

Dataset open_netcdf(const std::string& path, bool decode_times, const NetcdfNarrowing& narrowing) {
    return open_netcdf_narrowed(path, decode_times, &narrowing);
}

}  // namespace zem

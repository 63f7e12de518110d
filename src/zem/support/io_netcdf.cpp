// Tables as NetCDF files: one dimension "row", one variable per column.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/json_depth.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/io_internal.hpp"

namespace zem::io::detail {

namespace {

// The writer lays every column along this dimension; the reader takes a dimension of another name
// too, as long as the variables share it.
constexpr const char* kRowDim = "row";
constexpr const char* kDtypeAttr = "zem_dtype";
constexpr const char* kJsonAttrs = "zem_json_attributes";
// Written only where the variable name differs from the column name; without it the reader takes
// the variable name as the column name.
constexpr const char* kNameAttr = "zem_name";

// Column names that are safe as NetCDF variable names as they stand (plain
// ASCII; netCDF-C refuses "/", control characters and trailing blanks, and
// rewrites other UTF-8 to its normal form).
bool plain_name(const std::string& name) {
    // An empty column name is not plain, so it gets a made-up variable name.
    if (name.empty()) return false;
    const auto ok = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    // The first character has the stricter rule: "O3-obs" and "2m" pass, while "-O3" and ".x" do
    // not.
    if (!ok(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return ok(c) || c == '.' || c == '-' || c == '+' || c == '@'; });
}

// The variable name of every column: the column name when it is plain,
// else "column_<position>" (made unique), the real name then going into
// the variable's "zem_name" attribute.
std::vector<std::string> variable_names(const std::vector<std::string>& columns) {
    // Plain names are reserved before a name is made up, so that a made-up one cannot clash with a
    // column further on: columns "O3 obs" and "column_1" become "column_1_" and "column_1".
    std::set<std::string> taken;
    for (const auto& c : columns) {
        if (plain_name(c)) taken.insert(c);
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (plain_name(columns[i])) {
            out.push_back(columns[i]);
            continue;
        }
        std::string name = fmt::format("column_{}", i + 1);
        while (taken.count(name)) name += "_";
        taken.insert(name);
        out.push_back(name);
    }
    return out;
}

// The cells of a text, time or value column as optional texts; a missing cell stays empty. A JSON
// null in a value column is stored as missing too, and variable_column turns that back into a
// null.
std::vector<OptString> texts_of(const Column& col) {
    const std::size_t n = col.size();
    std::vector<OptString> out(n);
    if (col.dtype() == DType::value) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!col.values()[i].is_null()) out[i] = dump_json(col.values()[i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (!col.is_missing(i)) out[i] = col.text(i);
        }
    }
    return out;
}

// Texts, times and values all end up as string variables here, so the stored type alone does not
// tell them apart; the type attribute that write_netcdf_table adds does.
Variable column_variable(const Column& col) {
    switch (col.dtype()) {
        case DType::float64: return Variable(kRowDim, col.floats());
        case DType::int64: return Variable(kRowDim, col.ints());
        case DType::boolean: {
            // Booleans are held as int64 in memory, which is also what variable_column expects of
            // them; the encoding asks for a single byte each in the file.
            std::vector<std::int64_t> v(col.bools().begin(), col.bools().end());
            Variable var(kRowDim, std::move(v));
            var.encoding["dtype"] = "int8";
            return var;
        }
        case DType::string:
        case DType::timestamp:
        case DType::value: return Variable(kRowDim, texts_of(col));
    }
    return Variable();
}

[[noreturn]] void bad_variable(const std::string& path, const std::string& name, const std::string& why) {
    throw ValueError(fmt::format("{}: variable {}: {}", path, py_repr(name), why));
}

// The inverse of column_variable, led by the type the file names rather than by how the variable
// is stored. Integers, booleans and the text-based types must have the matching storage, else
// ValueError names the file and the column.
Column variable_column(const Variable& var, DType type, const std::string& path, const std::string& name) {
    switch (type) {
        case DType::float64: return Column(var.to_doubles());
        case DType::int64:
            if (var.dtype() != VarType::int64) bad_variable(path, name, "integers expected");
            return Column(std::vector<std::int64_t>(var.values<std::int64_t>().begin(), var.values<std::int64_t>().end()));
        case DType::boolean: {
            if (var.dtype() != VarType::int64) bad_variable(path, name, "booleans expected");
            std::vector<bool> out;
            // Any number other than 0 reads as true.
            for (auto x : var.values<std::int64_t>()) out.push_back(x != 0);
            return Column(std::move(out));
        }
        default: break;
    }
    // The three types left (string, timestamp, value) share text storage and differ only in how
    // each text is parsed.
    if (var.dtype() != VarType::string) bad_variable(path, name, "texts expected");
    const auto& texts = var.values<OptString>();
    if (type == DType::string) return Column(std::vector<OptString>(texts.begin(), texts.end()));
    if (type == DType::timestamp) {
        std::vector<std::optional<Timestamp>> out;
        for (const auto& s : texts) {
            if (!s) {
                out.emplace_back();
                continue;
            }
            // A missing time was passed over above, so a text that does not parse is an error and
            // does not quietly become a missing cell.
            auto t = parse_timestamp(*s);
            if (!t) bad_variable(path, name, py_repr(*s) + " is not a time");
            out.push_back(t);
        }
        return Column(std::move(out));
    }
    std::vector<Value> out;
    for (const auto& s : texts) {
        if (!s) {
            out.emplace_back();
            continue;
        }
        Value v = parse_json_or_discarded(*s);
        if (v.is_discarded()) bad_variable(path, name, py_repr(*s) + " is not JSON");
        out.push_back(std::move(v));
    }
    return Column(std::move(out));
}

// True for a file written by write_netcdf_table: every variable typed and
// along one and the same dimension.
bool is_table_file(const Dataset& ds) {
    // One variable without the type attribute, or along another dimension, makes the whole file
    // count as written elsewhere. With no variables the test is true without names[0] being
    // touched, and the file reads as a table without columns.
    const auto names = ds.variable_names();
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        const Variable& v = ds[n];
        return v.attrs.contains(kDtypeAttr) && v.attrs[kDtypeAttr].is_string() && v.ndim() == 1 &&
               v.dims()[0] == ds[names[0]].dims()[0];
    });
}

}  // namespace

void write_netcdf_table(const Table& df, const std::string& path, const Value& units, const Value& attrs) {
    Dataset ds;
    const auto var_names = variable_names(df.columns());
    for (std::size_t c = 0; c < df.num_columns(); ++c) {
        const std::string& name = df.columns()[c];
        const Column& col = df.column(c);
        Variable var = column_variable(col);
        // A unit that is not a text is left out, as is one for a column the table lacks.
        if (units.contains(name) && units[name].is_string()) var.attrs["units"] = units[name];
        var.attrs[kDtypeAttr] = std::string(dtype_name(col.dtype()));
        if (var_names[c] != name) var.attrs[kNameAttr] = name;
        ds.set_data_var(var_names[c], std::move(var));
    }
    // Texts and numbers are stored as they are; anything else as JSON text,
    // named in a list so that it reads back as it was.
    Value json_names = Value::array();
    // With {"title": "x", "ok": true} the title is stored as it is, "ok" becomes the text "true",
    // and the list holds ["ok"].
    for (const auto& [key, val] : attrs.items()) {
        if (val.is_string() || val.is_number()) {
            ds.attrs[key] = val;
        } else {
            ds.attrs[key] = dump_json(val);
            json_names.push_back(key);
        }
    }
    if (!json_names.empty()) ds.attrs[kJsonAttrs] = dump_json(json_names);
    write_netcdf(ds, path);
}

ReadResult read_netcdf_table(const std::string& path) {
    ReadResult result;
    // Opened without decoding times first, since a table file keeps its times as texts that
    // variable_column parses itself.
    Dataset ds = open_netcdf(path, false);
    if (!is_table_file(ds)) {
        // Written elsewhere: flattened over its dimensions, times decoded.
        ds = open_netcdf(path, true);
        result.table = ds.to_table();
        for (const auto& name : ds.variable_names()) {
            const Value& u = get(ds[name].attrs, "units");
            if (u.is_string()) result.units[name] = u;
        }
        result.attributes = ds.attrs;
        return result;
    }
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& var_name : ds.variable_names()) {
        const Variable& var = ds[var_name];
        const Value& real_name = get(var.attrs, kNameAttr);
        const std::string name = real_name.is_string() ? real_name.get<std::string>() : var_name;
        // is_table_file has already made sure that this attribute exists and is a text.
        const DType type = dtype_from_name(var.attrs[kDtypeAttr].get<std::string>());
        cols.emplace_back(name, variable_column(var, type, path, name));
        const Value& u = get(var.attrs, "units");
        if (u.is_string()) result.units[name] = u;
    }
    result.table = Table(std::move(cols));

    Value json_names = Value::array();
    // Without the list json_names stays an empty array, and the attributes are taken as stored.
    if (ds.attrs.contains(kJsonAttrs) && ds.attrs[kJsonAttrs].is_string()) {
        json_names = parse_json_or_discarded(ds.attrs[kJsonAttrs].get<std::string>());
    }
    for (const auto& [key, val] : ds.attrs.items()) {
        if (key == kJsonAttrs) continue;
        // A list that did not parse is no array, so no attribute counts as JSON then.
        const bool is_json = json_names.is_array() && std::find(json_names.begin(), json_names.end(), key) != json_names.end();
        // Only listed texts are parsed: an unlisted title "true" stays a text and does not turn
        // into a boolean. A listed text that does not parse is kept as the text it is.
        Value v = is_json && val.is_string() ? parse_json_or_discarded(val.get<std::string>()) : val;
        result.attributes[key] = v.is_discarded() ? val : v;
    }
    return result;
}

}  // namespace zem::io::detail

// zem's own netCDF-4 reader against netCDF-C: small files written through
// netCDF-C's C API, each read by both readers, whose descriptions must be
// identical (dimensions, attributes with their types and order, variables
// with their values). Damaged files must fail cleanly, and threads must read
// side by side.
#include <fcntl.h>
#include <netcdf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "axis_orders.hpp"
#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/netcdf/hdf5_internal.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"

using namespace zem;
using zem::detail::RawFile;
using zem::detail::RawVar;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Writing fixtures through netCDF-C.
// ---------------------------------------------------------------------------

void ok(int status, const std::string& what) {
    if (status != NC_NOERR) throw std::runtime_error(what + ": " + nc_strerror(status));
}

template <class T>
constexpr nc_type nc_type_of() {
    if constexpr (std::is_same_v<T, std::int8_t>) return NC_BYTE;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return NC_UBYTE;
    else if constexpr (std::is_same_v<T, std::int16_t>) return NC_SHORT;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return NC_USHORT;
    else if constexpr (std::is_same_v<T, std::int32_t>) return NC_INT;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return NC_UINT;
    else if constexpr (std::is_same_v<T, std::int64_t>) return NC_INT64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return NC_UINT64;
    else if constexpr (std::is_same_v<T, float>) return NC_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return NC_DOUBLE;
    else if constexpr (std::is_same_v<T, char>) return NC_CHAR;
    else static_assert(sizeof(T) == 0, "not a netCDF type");
}

std::vector<char> chars(const std::string& s) { return {s.begin(), s.end()}; }

// A group of a file being written; every call goes straight to netCDF-C.
struct Group {
    int id = -1;

    int dim(const std::string& name, std::size_t len) const {
        int d = -1;
        ok(nc_def_dim(id, name.c_str(), len, &d), "dimension " + name);
        return d;
    }
    int var(const std::string& name, nc_type type, const std::vector<int>& dims) const {
        int v = -1;
        ok(nc_def_var(id, name.c_str(), type, static_cast<int>(dims.size()), dims.data(), &v), "variable " + name);
        return v;
    }
    Group group(const std::string& name) const {
        Group g;
        ok(nc_def_grp(id, name.c_str(), &g.id), "group " + name);
        return g;
    }
    void contiguous(int v) const { ok(nc_def_var_chunking(id, v, NC_CONTIGUOUS, nullptr), "contiguous"); }
    void chunked(int v, const std::vector<std::size_t>& sizes) const {
        ok(nc_def_var_chunking(id, v, NC_CHUNKED, sizes.data()), "chunking");
    }
    // `level` 0 with `shuffle` set: the shuffle filter alone.
    void deflate(int v, bool shuffle, int level) const {
        ok(nc_def_var_deflate(id, v, shuffle ? 1 : 0, level > 0 ? 1 : 0, level), "deflate");
    }
    void fletcher32(int v) const { ok(nc_def_var_fletcher32(id, v, NC_FLETCHER32), "fletcher32"); }
    void big_endian(int v) const { ok(nc_def_var_endian(id, v, NC_ENDIAN_BIG), "endianness"); }
    template <class T>
    void fill(int v, T value) const {
        ok(nc_def_var_fill(id, v, 0, &value), "fill value");
    }
    void no_fill(int v) const { ok(nc_def_var_fill(id, v, 1, nullptr), "no fill"); }
    // Leaves define mode; needed before values are written to classic and
    // classic-model files.
    void end_define() const { ok(nc_enddef(id), "end of definitions"); }

    template <class T>
    void att(int v, const std::string& name, const std::vector<T>& values) const {
        ok(nc_put_att(id, v, name.c_str(), nc_type_of<T>(), values.size(), values.data()), "attribute " + name);
    }
    void text(int v, const std::string& name, const std::string& s) const {
        ok(nc_put_att_text(id, v, name.c_str(), s.size(), s.data()), "attribute " + name);
    }
    void strings(int v, const std::string& name, const std::vector<std::string>& s) const {
        std::vector<const char*> p;
        for (const auto& x : s) p.push_back(x.c_str());
        ok(nc_put_att_string(id, v, name.c_str(), p.size(), p.data()), "attribute " + name);
    }

    template <class T>
    void put(int v, const std::vector<T>& values) const {
        expect_type(v, nc_type_of<T>());
        ok(nc_put_var(id, v, values.data()), "values");
    }
    template <class T>
    void put(int v, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
             const std::vector<T>& values) const {
        expect_type(v, nc_type_of<T>());
        ok(nc_put_vara(id, v, start.data(), count.data(), values.data()), "values");
    }
    void put_strings(int v, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
                     const std::vector<std::string>& values) const {
        expect_type(v, NC_STRING);
        std::vector<const char*> p;
        for (const auto& x : values) p.push_back(x.c_str());
        ok(nc_put_vara_string(id, v, start.data(), count.data(), p.data()), "strings");
    }

private:
    void expect_type(int v, nc_type want) const {
        nc_type t = NC_NAT;
        ok(nc_inq_vartype(id, v, &t), "variable type");
        if (t != want) throw std::logic_error("fixture writes values of the wrong type");
    }
};

// A new file, written while holding netCDF-C's lock; closed at the end of
// its scope.
class NcFile : public Group {
public:
    NcFile(const std::string& path, int mode) : lock_(netcdf_mutex()) { ok(nc_create(path.c_str(), mode, &id), path); }
    ~NcFile() { nc_close(id); }
    NcFile(const NcFile&) = delete;
    NcFile& operator=(const NcFile&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

constexpr int kNc4 = NC_NETCDF4 | NC_CLOBBER;

template <class T>
std::vector<T> ramp(std::size_t n, double first = 0, double step = 1) {
    std::vector<T> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(first + step * static_cast<double>(i));
    return out;
}

template <class T>
using lim = std::numeric_limits<T>;

// Every type in contiguous storage, char arrays with NUL padding, strings
// (some empty, one never written, one long, many), scalars, a dimension no
// variable uses and a coordinate variable defined after other variables.
void write_contiguous_types(const std::string& path) {
    NcFile f(path, kNc4);
    f.text(NC_GLOBAL, "title", "every type, contiguous");
    const int pair = f.dim("pair", 2);
    const int station = f.dim("station", 3);
    const int strlen8 = f.dim("strlen8", 8);
    const int x = f.dim("x", 5);
    f.dim("unused", 4);
    const int many = f.dim("many", 300);
    auto var = [&](const std::string& name, nc_type t, const std::vector<int>& dims) {
        const int v = f.var(name, t, dims);
        f.contiguous(v);
        return v;
    };
    f.put(var("i8", NC_BYTE, {x}), std::vector<std::int8_t>{-128, -1, 0, 1, 127});
    const int xc = var("x", NC_FLOAT, {x});
    f.text(xc, "units", "m");
    f.put(xc, std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f});
    f.put(var("u8", NC_UBYTE, {x}), std::vector<std::uint8_t>{0, 1, 128, 254, 255});
    f.put(var("i16", NC_SHORT, {x}), std::vector<std::int16_t>{-32768, -1, 0, 12345, 32767});
    f.put(var("u16", NC_USHORT, {x}), std::vector<std::uint16_t>{0, 1, 32768, 65534, 65535});
    f.put(var("i32", NC_INT, {x}), std::vector<std::int32_t>{lim<std::int32_t>::min(), -1, 0, 1, lim<std::int32_t>::max()});
    f.put(var("u32", NC_UINT, {x}), std::vector<std::uint32_t>{0, 1, 2147483648u, 4294967294u, 4294967295u});
    f.put(var("i64", NC_INT64, {x}), std::vector<std::int64_t>{lim<std::int64_t>::min(), -1, 0, 1, lim<std::int64_t>::max()});
    f.put(var("u64", NC_UINT64, {x}),
          std::vector<std::uint64_t>{0, 1, 4294967296ull, 9223372036854775806ull, 9223372036854775807ull});
    f.put(var("f32", NC_FLOAT, {pair, x}),
          std::vector<float>{0.0f, -0.0f, 1.5f, -2.25e-3f, lim<float>::max(), lim<float>::min(),
                             lim<float>::denorm_min(), lim<float>::infinity(), -lim<float>::infinity(), kNaNf});
    f.put(var("f64", NC_DOUBLE, {pair, x}),
          std::vector<double>{0.0, -0.0, 1.0 / 3.0, -1e-300, lim<double>::max(), lim<double>::min(),
                              lim<double>::denorm_min(), kInf, -kInf, kNaN});
    f.put(var("station_name", NC_CHAR, {station, strlen8}),
          chars(std::string("ABC\0\0\0\0\0" "12345678" "\xc3\xa9t\xc3\xa9\0\0\0\0", 24)));
    f.put(var("label", NC_CHAR, {strlen8}), chars(std::string("hello\0\0\0", 8)));
    const int s1 = var("s1", NC_STRING, {x});
    f.put_strings(s1, {0}, {3}, {"alpha", "", "\xc3\xbcn\xc3\xaf" "code \xe2\x9c\x93"});
    f.put_strings(s1, {4}, {1}, {"last"});  // s1[3] is never written
    f.put_strings(var("s2", NC_STRING, {pair, station}), {0, 0}, {2, 3}, {"a", "", "ccc", "", "e e", "ffffff"});
    std::vector<std::string> items;
    for (std::size_t i = 0; i < 300; ++i) items.push_back(fmt::format("item-{}-{}", i, std::string(i % 37, 'x')));
    items[150] = std::string(10000, 'L');
    f.put_strings(var("many_strings", NC_STRING, {many}), {0}, {300}, items);

    const int si = f.var("scalar_i", NC_INT, {});
    f.text(si, "long_name", "a scalar");
    f.put(si, std::vector<std::int32_t>{42});
    f.put(f.var("scalar_d", NC_DOUBLE, {}), std::vector<double>{-1.25});
    f.put(f.var("scalar_c", NC_CHAR, {}), chars("Q"));
    f.put_strings(f.var("scalar_s", NC_STRING, {}), {}, {}, {"solo"});
}

// A netCDF-4 file restricted to the classic model.
void write_classic_model(const std::string& path) {
    NcFile f(path, kNc4 | NC_CLASSIC_MODEL);
    f.text(NC_GLOBAL, "Conventions", "CF-1.8");
    const int time = f.dim("time", NC_UNLIMITED);
    const int station = f.dim("station", 2);
    const int t = f.var("time", NC_DOUBLE, {time});
    f.text(t, "units", "hours since 2000-01-01");
    const int no2 = f.var("no2", NC_FLOAT, {time, station});
    f.att(no2, "_FillValue", std::vector<float>{-999.0f});
    const int flag = f.var("flag", NC_BYTE, {station});
    const int count = f.var("count", NC_SHORT, {station});
    const int id = f.var("id", NC_INT, {station});
    const int c = f.var("c", NC_CHAR, {station});
    f.end_define();
    f.put(t, {0}, {3}, std::vector<double>{0, 1, 2});
    f.put(no2, {0, 0}, {3, 2}, std::vector<float>{1, 2, -999, 4, 5, 6});
    f.put(flag, std::vector<std::int8_t>{1, -1});
    f.put(count, std::vector<std::int16_t>{7, 8});
    f.put(id, std::vector<std::int32_t>{100, 200});
    f.put(c, chars("ab"));
}

// Chunked storage: edge chunks, every filter and their combinations, a
// single chunk, 400 chunks of one value, chunks never written (default and
// custom fill values) and a variable without fill.
void write_chunked_filters(const std::string& path) {
    NcFile f(path, kNc4);
    const int a = f.dim("a", 7), b = f.dim("b", 11), c = f.dim("c", 13), d = f.dim("d", 10);
    const int e = f.dim("e", 17), g = f.dim("g", 20), h = f.dim("h", 6), k = f.dim("k", 4);
    auto var = [&](const std::string& name, nc_type t, const std::vector<int>& dims, const std::vector<std::size_t>& ch) {
        const int v = f.var(name, t, dims);
        f.chunked(v, ch);
        return v;
    };
    f.put(var("edges", NC_FLOAT, {a, b}, {3, 4}), ramp<float>(77, -3, 0.25));
    int v = var("deflate1", NC_INT, {d, c}, {4, 5});
    f.deflate(v, false, 1);
    f.put(v, ramp<std::int32_t>(130, -60, 7));
    v = var("deflate9_shuffle", NC_DOUBLE, {a, d}, {7, 3});
    f.deflate(v, true, 9);
    f.put(v, ramp<double>(70, 1e6, -1234.5678));
    v = var("shuffle_only", NC_SHORT, {g, a}, {6, 7});
    f.deflate(v, true, 0);
    f.put(v, ramp<std::int16_t>(140, -300, 5));
    v = var("fletcher", NC_FLOAT, {e}, {5});
    f.fletcher32(v);
    f.put(v, ramp<float>(17, 0.1, 0.3));
    v = var("all_filters", NC_USHORT, {c, c}, {5, 5});
    f.deflate(v, true, 4);
    f.fletcher32(v);
    f.put(v, ramp<std::uint16_t>(169, 60000, -300));
    v = var("int64_3d", NC_INT64, {k, h, a}, {3, 2, 4});
    f.deflate(v, false, 1);
    f.put(v, ramp<std::int64_t>(168, -5e12, 3e10));
    f.put(var("single_chunk", NC_INT, {h, a}, {6, 7}), ramp<std::int32_t>(42, 5, 3));
    f.put(var("tiny_chunks", NC_FLOAT, {g, g}, {1, 1}), ramp<float>(400, 0, 0.5));

    // Two of nine chunks written, one of them partly.
    auto partly = [&](int var_id, auto zero) {
        using T = decltype(zero);
        f.put(var_id, {0, 0}, {4, 4}, ramp<T>(16, 1, 1));
        f.put(var_id, {8, 4}, {2, 3}, ramp<T>(6, 100, 1));
    };
    partly(var("default_fill", NC_FLOAT, {d, d}, {4, 4}), 0.0f);
    v = var("custom_fill", NC_INT, {d, d}, {4, 4});
    f.fill(v, std::int32_t{-7});
    f.deflate(v, false, 1);
    partly(v, std::int32_t{0});
    v = var("filtered_fill", NC_FLOAT, {d, d}, {4, 4});
    f.fill(v, 1e20f);
    f.deflate(v, true, 6);
    f.fletcher32(v);
    partly(v, 0.0f);
    v = var("nan_fill", NC_DOUBLE, {h}, {2});
    f.att(v, "_FillValue", std::vector<double>{kNaN});
    f.put(v, {2}, {2}, std::vector<double>{2.5, 3.5});
    v = var("no_fill", NC_SHORT, {d, d}, {3, 3});
    f.no_fill(v);
    f.put(v, ramp<std::int16_t>(100, -50, 1));
}

// Record variables over an unlimited dimension, with records never
// written in the middle, and an unlimited dimension still of length 0.
void write_unlimited(const std::string& path) {
    NcFile f(path, kNc4);
    const int time = f.dim("time", NC_UNLIMITED);
    const int station = f.dim("station", 3);
    const int empty = f.dim("empty", NC_UNLIMITED);
    const int t = f.var("time", NC_DOUBLE, {time});
    f.text(t, "units", "days since 2001-01-01");
    f.put(t, {0}, {7}, ramp<double>(7, 0, 0.5));
    const int conc = f.var("conc", NC_FLOAT, {time, station});
    f.chunked(conc, {2, 3});
    f.deflate(conc, true, 2);
    f.put(conc, {0, 0}, {5, 3}, ramp<float>(15, 10, 1.5));
    f.put(conc, {6, 0}, {1, 3}, std::vector<float>{-1, -2, -3});  // record 5 is never written
    const int flag = f.var("flag", NC_BYTE, {time});
    f.put(flag, {0}, {3}, std::vector<std::int8_t>{1, 0, 1});
    f.put(flag, {6}, {1}, std::vector<std::int8_t>{-1});
    f.var("nothing", NC_FLOAT, {empty, station});
    f.var("nothing_1d", NC_INT, {empty});
}

// Record variables written for different numbers of records: the shorter
// ones read padded with their fill value.
void write_unlimited_ragged(const std::string& path) {
    NcFile f(path, kNc4);
    const int time = f.dim("time", NC_UNLIMITED);
    const int station = f.dim("station", 2);
    f.put(f.var("time", NC_DOUBLE, {time}), {0}, {5}, ramp<double>(5, 0, 1));
    f.put(f.var("conc", NC_FLOAT, {time, station}), {0, 0}, {7, 2}, ramp<float>(14, 1, 1));
    f.put(f.var("flag", NC_BYTE, {time}), {0}, {3}, std::vector<std::int8_t>{1, 0, 1});
}

// Big-endian storage, contiguous and chunked, with a fill value.
void write_big_endian(const std::string& path) {
    NcFile f(path, kNc4);
    const int x = f.dim("x", 5), r = f.dim("r", 7), c = f.dim("c", 9);
    auto var = [&](const std::string& name, nc_type t, const std::vector<int>& dims) {
        const int v = f.var(name, t, dims);
        f.big_endian(v);
        return v;
    };
    auto contiguous = [&](const std::string& name, nc_type t) {
        const int v = var(name, t, {x});
        f.contiguous(v);
        return v;
    };
    f.put(contiguous("be_i16", NC_SHORT), std::vector<std::int16_t>{-32768, -2, 0, 258, 32767});
    f.put(contiguous("be_i32", NC_INT), std::vector<std::int32_t>{lim<std::int32_t>::min(), -2, 0, 16909060, 7});
    f.put(contiguous("be_f32", NC_FLOAT), std::vector<float>{-1.5f, 0.0f, 3.25e10f, kNaNf, 1e-30f});
    f.put(contiguous("be_f64", NC_DOUBLE), std::vector<double>{-1.5, 0.0, 1.0 / 7.0, -kInf, 6.02e23});
    f.put(contiguous("be_u64", NC_UINT64), std::vector<std::uint64_t>{0, 1, 256, 1ull << 40, 9223372036854775807ull});
    int v = var("be_chunked", NC_DOUBLE, {r, c});
    f.chunked(v, {3, 4});
    f.deflate(v, true, 3);
    f.put(v, ramp<double>(63, -100, 3.3));
    v = var("be_fill", NC_SHORT, {r, c});
    f.chunked(v, {3, 4});
    f.fill(v, std::int16_t{-1234});
    f.put(v, {0, 0}, {3, 4}, ramp<std::int16_t>(12, 300, 1));
}

// Attributes of every type, in an order that is not alphabetical, more
// than eight on one variable and in the file (dense storage), empty ones
// and UTF-8 text and names.
void write_attributes(const std::string& path) {
    NcFile f(path, kNc4);
    const int g = NC_GLOBAL;
    f.text(g, "zeta", "last letter first");
    f.att(g, "b_int8", std::vector<std::int8_t>{-128, 127});
    f.att(g, "a_uint8", std::vector<std::uint8_t>{255});
    f.att(g, "short_values", std::vector<std::int16_t>{-32768, 0, 32767});
    f.att(g, "ushort", std::vector<std::uint16_t>{65535});
    f.att(g, "int", std::vector<std::int32_t>{lim<std::int32_t>::min(), lim<std::int32_t>::max()});
    f.att(g, "uint", std::vector<std::uint32_t>{4294967295u});
    f.att(g, "int64", std::vector<std::int64_t>{lim<std::int64_t>::min(), lim<std::int64_t>::max()});
    f.att(g, "uint64", std::vector<std::uint64_t>{18446744073709551615ull, 0});
    f.att(g, "float", std::vector<float>{0.1f, -1.5f, kNaNf});
    f.att(g, "double", std::vector<double>{1e300, -0.0, kInf});
    f.strings(g, "string_one", {"one"});
    f.strings(g, "string_many", {"a", "", "\xc3\xa7"});
    f.text(g, "empty_text", "");
    f.text(g, "utf8", "temp\xc3\xa9rature \xc3\xa9lev\xc3\xa9" "e \xe2\x9c\x93");
    f.text(g, "trailing_nuls", std::string("abc\0\0", 5));
    f.att(g, "empty_int", std::vector<std::int32_t>{});

    const int x = f.dim("x", 3);
    const int dense = f.var("v_dense", NC_FLOAT, {x});
    for (int i = 0; i < 12; ++i) {
        const std::string name = fmt::format("{}_{}", static_cast<char>('z' - 2 * i), i);
        if (i % 3 == 0) f.text(dense, name, std::string(static_cast<std::size_t>(i + 1), 'a' + i));
        else if (i % 3 == 1) f.att(dense, name, ramp<std::int32_t>(static_cast<std::size_t>(i), -i, 2));
        else f.att(dense, name, std::vector<double>{i * 0.1});
    }
    f.put(dense, std::vector<float>{1, 2, 3});
    const int compact = f.var("v_compact", NC_INT, {x});
    f.text(compact, "units", "1");
    f.att(compact, "valid_min", std::vector<std::int32_t>{0});
    f.strings(compact, "flag_meanings", {"low", "high"});
    f.put(compact, std::vector<std::int32_t>{0, 1, 0});
    const int utf = f.var("temp\xc3\xa9rature", NC_FLOAT, {x});
    f.text(utf, "unit\xc3\xa9", "\xc2\xb0" "C");
    f.put(utf, std::vector<float>{20.5f, 21, 22});
}

// Attributes too large for an object header (over 64 KiB), of a variable
// and of the file.
void write_huge_attributes(const std::string& path) {
    NcFile f(path, kNc4);
    f.text(NC_GLOBAL, "before", "small");
    f.text(NC_GLOBAL, "history", std::string(70000, 'h'));
    const int big = f.var("v", NC_DOUBLE, {f.dim("x", 3)});
    f.att(big, "table", ramp<double>(10000, 0.5, 0.25));
    f.text(big, "after_big", "small");
    f.put(big, std::vector<double>{-1, -2, -3});
}

// 40 variables in the root group (dense link storage), defined in an order
// that is not alphabetical, and a dozen dimensions without variables.
void write_many_variables(const std::string& path) {
    NcFile f(path, kNc4);
    for (int i = 0; i < 12; ++i) f.dim(fmt::format("d_{}", static_cast<char>('z' - i)), static_cast<std::size_t>(i + 1));
    const int n = f.dim("n", 3);
    for (int i = 0; i < 40; ++i) {
        const std::string name = fmt::format("v{:02d}", (i * 17) % 40);
        const nc_type t = i % 3 == 0 ? NC_INT : i % 3 == 1 ? NC_FLOAT : NC_DOUBLE;
        const int v = f.var(name, t, {n});
        f.att(v, "index", std::vector<std::int32_t>{i});
        if (t == NC_INT) f.put(v, ramp<std::int32_t>(3, i * 10, 1));
        else if (t == NC_FLOAT) f.put(v, ramp<float>(3, i * 10, 0.5));
        else f.put(v, ramp<double>(3, i * 10, 0.25));
    }
}

// Root variables around a subgroup that has its own dimensions, variables,
// attributes and a subgroup of its own.
void write_subgroup(const std::string& path) {
    NcFile f(path, kNc4);
    f.text(NC_GLOBAL, "title", "root");
    const int time = f.dim("time", 4);
    const int temp = f.var("temp", NC_FLOAT, {time});
    f.put(temp, ramp<float>(4, 280, 0.5));
    Group sub = f.group("sub");
    sub.text(NC_GLOBAL, "title", "sub");
    const int level = sub.dim("level", 3);
    sub.put(sub.var("sub_var", NC_INT, {level}), std::vector<std::int32_t>{1, 2, 3});
    sub.put(sub.var("sub_time", NC_DOUBLE, {time}), ramp<double>(4, 0, 1));
    Group deeper = sub.group("deeper");
    deeper.put(deeper.var("deep", NC_SHORT, {level}), std::vector<std::int16_t>{7, 8, 9});
    const int after = f.var("after_group", NC_DOUBLE, {time});
    f.text(after, "note", "defined after the group");
    f.put(after, ramp<double>(4, -1, -1));
}

// An unlimited dimension of the root group written further by a variable
// of a subgroup: netCDF-C makes the dimension that long and pads the root
// variable with fill values.
void write_subgroup_records(const std::string& path) {
    NcFile f(path, kNc4);
    const int time = f.dim("time", NC_UNLIMITED);
    const int t = f.var("t", NC_FLOAT, {time});
    f.put(t, {0}, {3}, ramp<float>(3, 1));
    Group g = f.group("g");
    const int x = g.var("x", NC_FLOAT, {time});
    g.put(x, {0}, {6}, ramp<float>(6, 10));
}

// Names of the longest length netCDF allows.
void write_long_names(const std::string& path) {
    NcFile f(path, kNc4);
    const std::string dim(NC_MAX_NAME, 'd'), var(NC_MAX_NAME, 'v'), att(NC_MAX_NAME, 'a');
    const int x = f.dim(dim, 2);
    const int v = f.var(var, NC_DOUBLE, {x});
    f.text(v, att, "long");
    f.text(NC_GLOBAL, att, "global");
    f.put(v, std::vector<double>{1, 2});
}

// Packed int16 and uint8 data with _FillValue, missing_value, scale_factor,
// add_offset and valid_range, stored values hitting the fill values.
void write_packed(const std::string& path) {
    NcFile f(path, kNc4);
    const int time = f.dim("time", 4), station = f.dim("station", 3);
    const int o3 = f.var("o3", NC_SHORT, {time, station});
    f.att(o3, "_FillValue", std::vector<std::int16_t>{-32767});
    f.att(o3, "missing_value", std::vector<std::int16_t>{-32768});
    f.att(o3, "scale_factor", std::vector<float>{0.01f});
    f.att(o3, "add_offset", std::vector<double>{10.0});
    f.att(o3, "valid_range", std::vector<std::int16_t>{-32000, 32000});
    f.text(o3, "units", "ppb");
    f.put(o3, std::vector<std::int16_t>{0, 100, -32767, 32000, -32768, -100, 5, -32767, 1, 2, 3, 4});
    const int pm = f.var("pm25", NC_UBYTE, {time, station});
    f.chunked(pm, {2, 2});
    f.deflate(pm, true, 5);
    f.att(pm, "_FillValue", std::vector<std::uint8_t>{255});
    f.att(pm, "scale_factor", std::vector<double>{0.5});
    f.put(pm, {0, 0}, {3, 3}, std::vector<std::uint8_t>{0, 1, 255, 10, 20, 30, 254, 253, 255});
    const int no2 = f.var("no2", NC_FLOAT, {time, station});
    f.att(no2, "_FillValue", std::vector<float>{kNaNf});
    f.att(no2, "missing_value", std::vector<float>{-999.0f});
    f.put(no2, std::vector<float>{1, -999, kNaNf, 4, 5, 6, 7, 8, 9, 10, -999, 12});
}

// A little of everything in a small file: dense global attributes, a
// coordinate variable, strings, chars, big-endian values and a deflated,
// checksummed record variable with a fill value.
void write_small_mix(const std::string& path) {
    NcFile f(path, kNc4);
    for (int i = 0; i < 10; ++i) f.att(NC_GLOBAL, fmt::format("g{}", 9 - i), std::vector<double>{i * 1.5});
    f.strings(NC_GLOBAL, "names", {"n1", "n2"});
    const int t = f.dim("t", NC_UNLIMITED), x = f.dim("x", 4), len = f.dim("len", 3);
    const int xc = f.var("x", NC_DOUBLE, {x});
    f.contiguous(xc);
    f.put(xc, std::vector<double>{10, 20, 30, 40});
    f.put_strings(f.var("s", NC_STRING, {x}), {0}, {4}, {"one", "", "three", "four"});
    f.put(f.var("c", NC_CHAR, {x, len}), chars(std::string("ab\0cdefgh\0\0\0", 12)));
    const int be = f.var("be", NC_SHORT, {x});
    f.big_endian(be);
    f.put(be, std::vector<std::int16_t>{-1, 2, -3, 4});
    const int v = f.var("v", NC_FLOAT, {t, x});
    f.chunked(v, {2, 3});
    f.deflate(v, true, 2);
    f.fletcher32(v);
    f.fill(v, -1.0f);
    f.text(v, "units", "ppb");
    f.put(v, {0, 0}, {3, 4}, ramp<float>(12, 0.5, 1));
}

// A float variable of 200 x 300 x 50, contiguous and deflated in chunks.
void write_large(const std::string& path) {
    NcFile f(path, kNc4);
    const int z = f.dim("z", 200), y = f.dim("y", 300), x = f.dim("x", 50), wide = f.dim("wide", 170);
    std::vector<float> values(200 * 300 * 170);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>((i * 2654435761u) % 100003) * 0.01f - static_cast<float>(i % 50);
    }
    // 40 MB: read in pieces side by side
    const int plain = f.var("plain", NC_FLOAT, {z, y, wide});
    f.contiguous(plain);
    f.put(plain, values);
    values.resize(200 * 300 * 50);
    const int packed = f.var("deflated", NC_FLOAT, {z, y, x});
    f.chunked(packed, {64, 75, 50});
    f.deflate(packed, true, 1);
    f.put(packed, values);
}

// A model field of hundreds of chunks, as many threads inflate side by
// side: chunks cut at the edges of the grid, every filter, and the later
// times never written (their cells read as the fill value).
void write_many_chunks(const std::string& path) {
    NcFile f(path, kNc4);
    const int t = f.dim("time", 30), p = f.dim("plev", 3), y = f.dim("lat", 37), x = f.dim("lon", 29);
    f.put(f.var("plev", NC_DOUBLE, {p}), std::vector<double>{70000, 85000, 100000});
    const int v = f.var("go3", NC_FLOAT, {t, p, y, x});
    f.chunked(v, {1, 1, 16, 16});
    f.deflate(v, true, 4);
    f.fletcher32(v);
    f.fill(v, -1.0f);
    std::vector<float> values(24 * 3 * 37 * 29);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 2654435761u) % 10007) * 1e-9f;
    f.put(v, {0, 0, 0, 0}, {24, 3, 37, 29}, values);
    const int w = f.var("ramp", NC_INT, {t, y, x});
    f.chunked(w, {7, 5, 29});
    f.deflate(w, false, 1);
    f.put(w, ramp<std::int32_t>(30 * 37 * 29, -5000, 3));
}

// Compact storage (values inside the object header) and chunked strings.
void write_compact_and_chunked_strings(const std::string& path) {
    NcFile f(path, kNc4);
    const int x = f.dim("x", 3), y = f.dim("y", 4);
    const int compact = f.var("compact", NC_INT, {x});
    ok(nc_def_var_chunking(f.id, compact, NC_COMPACT, nullptr), "compact");
    f.put(compact, std::vector<std::int32_t>{4, 5, 6});
    const int s = f.var("chunked_strings", NC_STRING, {y});
    f.chunked(s, {2});
    f.put_strings(s, {0}, {4}, {"first", "", "third", "fourth"});
}

// Variables named like a dimension without being its coordinate variable:
// one spanning another dimension, a two-dimensional one.
void write_dimension_named_variables(const std::string& path) {
    NcFile f(path, kNc4);
    const int x = f.dim("x", 3), y = f.dim("y", 4);
    f.put(f.var("y", NC_DOUBLE, {x}), std::vector<double>{0.1, 0.2, 0.3});
    f.put(f.var("x", NC_FLOAT, {x, y}), ramp<float>(12, 0, 1));
}

// A file changed after it was first written: attributes renamed, deleted
// and rewritten with another length, a dimension and a variable added.
void write_edited(const std::string& path) {
    {
        NcFile f(path, kNc4);
        const int x = f.dim("x", 3);
        const int a = f.var("a", NC_FLOAT, {x});
        f.text(a, "one", "1");
        f.text(a, "two", "2");
        f.text(a, "three", "3");
        f.put(a, std::vector<float>{1, 2, 3});
        f.put(f.var("b", NC_INT, {x}), std::vector<std::int32_t>{4, 5, 6});
        f.text(NC_GLOBAL, "history", "created");
        f.text(NC_GLOBAL, "source", "test");
    }
    std::lock_guard<std::mutex> lock(netcdf_mutex());
    int id = -1;
    ok(nc_open(path.c_str(), NC_WRITE, &id), path);
    struct Closer {
        int id;
        ~Closer() { nc_close(id); }
    } closer{id};
    ok(nc_redef(id), "redef");
    ok(nc_del_att(id, 0, "two"), "delete attribute");
    ok(nc_rename_att(id, 0, "one", "uno"), "rename attribute");
    const std::string history = "created; edited in place";
    ok(nc_put_att_text(id, NC_GLOBAL, "history", history.size(), history.c_str()), "rewrite attribute");
    int d = -1, c = -1;
    ok(nc_def_dim(id, "extra", 2, &d), "dimension");
    ok(nc_def_var(id, "c", NC_DOUBLE, 1, &d, &c), "variable");
    ok(nc_enddef(id), "enddef");
    const double cv[] = {7.5, 8.5};
    ok(nc_put_var_double(id, c, cv), "values");
}

// Attributes whose creation order the file does not record (h5py's
// default, and zem's own writer): few enough to sit in the object header,
// so many they are stored densely, and global ones.
void write_untracked_attribute_order(const std::string& path) {
    NcFile f(path, kNc4 | NC_NOATTCREORD);
    const char* names[] = {"zeta", "alpha", "mid", "_FillValue", "units", "Beta", "b2", "b10", "c", "aa", "z1", "m0"};
    const int x = f.dim("x", 3);
    const int few = f.var("few", NC_FLOAT, {x}), many = f.var("many", NC_DOUBLE, {x});
    for (int i = 0; i < 12; ++i) {
        if (i == 3) {
            f.fill(few, -1.0f);
        } else if (i < 5) {
            f.text(few, names[i], fmt::format("few {}", i));
        }
        if (i == 3) {
            f.fill(many, -1.0);
        } else {
            f.att(many, names[i], std::vector<std::int32_t>{i, -i});
        }
    }
    for (int i = 0; i < 3; ++i) f.text(NC_GLOBAL, names[i], "global");
    f.put(few, std::vector<float>{1, 2, 3});
    f.put(many, {0}, {2}, std::vector<double>{4, 5});
}

struct Fixture {
    const char* name;
    void (*write)(const std::string& path);
    // False for files the native reader may leave to netCDF-C.
    bool native_must_cover;
};

void PrintTo(const Fixture& fx, std::ostream* os) { *os << fx.name; }

const Fixture kFixtures[] = {
    {"contiguous_types", write_contiguous_types, true},
    {"classic_model", write_classic_model, true},
    {"chunked_filters", write_chunked_filters, true},
    {"unlimited", write_unlimited, true},
    {"unlimited_ragged", write_unlimited_ragged, true},
    {"big_endian", write_big_endian, true},
    {"attributes", write_attributes, true},
    {"huge_attributes", write_huge_attributes, false},
    {"many_variables", write_many_variables, true},
    {"subgroup", write_subgroup, true},
    {"subgroup_records", write_subgroup_records, false},
    {"long_names", write_long_names, true},
    {"packed", write_packed, true},
    {"small_mix", write_small_mix, true},
    {"large", write_large, true},
    {"many_chunks", write_many_chunks, true},
    {"compact_and_chunked_strings", write_compact_and_chunked_strings, true},
    {"dimension_named_variables", write_dimension_named_variables, false},
    {"edited", write_edited, true},
    {"untracked_attribute_order", write_untracked_attribute_order, true},
};

std::string write_fixture(const Fixture& fx, const std::filesystem::path& dir) {
    const std::string path = (dir / (std::string(fx.name) + ".nc")).string();
    fx.write(path);
    return path;
}

// ---------------------------------------------------------------------------
// Comparing two raw descriptions.
// ---------------------------------------------------------------------------

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += fmt::format("\\{}", static_cast<char>(c));
        else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
    if (out.size() > 200) out = out.substr(0, 200) + fmt::format("...({} bytes)", s.size());
    return out + "\"";
}

// An attribute value with the JSON type of every number spelled out, so a
// double 5 and an integer 5 differ.
std::string typed(const Value& x) {
    using t = Value::value_t;
    switch (x.type()) {
        case t::number_integer: return fmt::format("int64 {}", x.get<std::int64_t>());
        case t::number_unsigned: return fmt::format("uint64 {}", x.get<std::uint64_t>());
        case t::number_float: return fmt::format("double {}", x.get<double>());
        case t::string: return "text " + quoted(x.get<std::string>());
        case t::array: {
            std::string out = "[";
            for (const auto& e : x) out += (out.size() > 1 ? ", " : "") + typed(e);
            if (out.size() > 300) out = out.substr(0, 300) + fmt::format("...({} values)", x.size());
            return out + "]";
        }
        case t::object: {
            std::string out = "{";
            for (const auto& [k, v] : x.items()) out += (out.size() > 1 ? ", " : "") + quoted(k) + ": " + typed(v);
            return out + "}";
        }
        default: return x.dump();
    }
}

std::vector<std::string> keys(const Value& x) {
    std::vector<std::string> out;
    if (x.is_object()) {
        for (const auto& [k, v] : x.items()) out.push_back(k);
    }
    return out;
}

void expect_same_attrs(const Value& want, const Value& got, const std::string& where) {
    EXPECT_TRUE(got.is_object()) << where << ": attributes are not an object: " << typed(got);
    EXPECT_EQ(keys(want), keys(got)) << where << ": attribute names or their order";
    for (const auto& [k, v] : want.items()) {
        if (!got.is_object() || !got.contains(k)) continue;
        EXPECT_EQ(typed(v), typed(got[k])) << where << ", attribute " << quoted(k);
    }
}

std::string index_text(std::size_t i, const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> idx(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        if (shape[d] == 0) return std::to_string(i);
        idx[d] = i % shape[d];
        i /= shape[d];
    }
    std::string out;
    for (std::size_t d = 0; d < idx.size(); ++d) {
        if (d) out += ',';
        out += std::to_string(idx[d]);
    }
    return out;
}

template <class T>
bool same_element(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) return a == b || (std::isnan(a) && std::isnan(b));
    else return a == b;
}

template <class T>
std::string element_text(const T& x) {
    if constexpr (std::is_arithmetic_v<T>) return fmt::format("{}", x);
    else if constexpr (std::is_same_v<T, OptString>) return x ? quoted(*x) : std::string("(missing)");
    else return "(time)";
}

void expect_same_data(const RawVar& want, const RawVar& got, const std::string& where) {
    if (want.data.index() != got.data.index()) {
        ADD_FAILURE() << where << ": values held as " << var_type_name(static_cast<VarType>(want.data.index()))
                      << " by netCDF-C, as " << var_type_name(static_cast<VarType>(got.data.index()))
                      << " by the native reader";
        return;
    }
    std::visit(
        [&](const auto& w) {
            using A = std::decay_t<decltype(w)>;
            const A& g = std::get<A>(got.data);
            if (w.size() != g.size()) {
                ADD_FAILURE() << where << ": " << w.size() << " values from netCDF-C, " << g.size()
                              << " from the native reader";
                return;
            }
            std::size_t bad = 0;
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (same_element(w[i], g[i])) continue;
                if (++bad <= 5) {
                    ADD_FAILURE() << where << "[" << index_text(i, want.shape) << "]: netCDF-C "
                                  << element_text(w[i]) << ", native " << element_text(g[i]);
                }
            }
            if (bad > 5) ADD_FAILURE() << where << ": " << bad << " of " << w.size() << " values differ";
        },
        want.data);
}

void expect_same_chars(const RawVar& want, const RawVar& got, const std::string& where) {
    if (want.chars == got.chars) return;
    std::size_t i = 0;
    while (i < want.chars.size() && i < got.chars.size() && want.chars[i] == got.chars[i]) ++i;
    ADD_FAILURE() << where << ": chars differ from byte " << i << " (netCDF-C " << want.chars.size()
                  << " bytes, native " << got.chars.size() << "): netCDF-C " << quoted(want.chars.substr(i, 40))
                  << ", native " << quoted(got.chars.substr(std::min(i, got.chars.size()), 40));
}

std::vector<std::string> var_names(const RawFile& f) {
    std::vector<std::string> out;
    for (const auto& v : f.vars) out.push_back(v.name);
    return out;
}

std::vector<std::string> dim_texts(const RawFile& f) {
    std::vector<std::string> out;
    for (const auto& [name, len] : f.dims) out.push_back(fmt::format("{}={}", name, len));
    return out;
}

// Expects the native reader's description (`got`) to be netCDF-C's (`want`).
void expect_same_raw(const RawFile& want, const RawFile& got) {
    EXPECT_EQ(dim_texts(want), dim_texts(got)) << "dimensions (name=length, in order)";
    expect_same_attrs(want.attrs, got.attrs, "global");
    EXPECT_EQ(var_names(want), var_names(got)) << "variables, in order";
    for (const auto& w : want.vars) {
        const auto it = std::find_if(got.vars.begin(), got.vars.end(), [&](const RawVar& g) { return g.name == w.name; });
        if (it == got.vars.end()) continue;
        const RawVar& g = *it;
        const std::string where = "variable " + quoted(w.name);
        EXPECT_EQ(w.type, g.type) << where << ": type";
        EXPECT_EQ(w.dims, g.dims) << where << ": dimensions";
        EXPECT_EQ(w.shape, g.shape) << where << ": shape";
        expect_same_attrs(w.attrs, g.attrs, where);
        if (w.type == NC_CHAR) {
            expect_same_chars(w, g, where);
        } else {
            expect_same_data(w, g, where);
        }
    }
}

// ---------------------------------------------------------------------------
// Every fixture, read both ways.
// ---------------------------------------------------------------------------

class Netcdf4Reader : public ::testing::TestWithParam<Fixture> {};

TEST_P(Netcdf4Reader, ReadsWhatNetcdfCReads) {
    const Fixture& fx = GetParam();
    const std::string path = write_fixture(fx, zem_test::scratch_dir());
    const RawFile want = detail::read_raw_netcdf_c(path);
    const std::optional<RawFile> got = detail::read_raw_netcdf4(path);
    if (!got) {
        EXPECT_FALSE(fx.native_must_cover) << fx.name << ": the native reader declined the file";
        return;
    }
    expect_same_raw(want, *got);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Netcdf4Reader, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

// Variables that stop short along an unlimited dimension that is not their
// first: the written cells keep their places and the rest read as the fill
// value, then missing (netCDF-C itself returns the first case scrambled).
TEST(Netcdf4ReaderPadding, VariablesShorterThanAnInnerUnlimitedDimension) {
    const auto dir = zem_test::scratch_dir();
    const std::string inner = (dir / "inner.nc").string();
    {
        NcFile f(inner, kNc4);
        const int x = f.dim("x", 3);
        const int s = f.dim("s", NC_UNLIMITED);
        const int v = f.var("v", NC_FLOAT, {x, s});
        ok(nc_put_att_float(f.id, v, "_FillValue", NC_FLOAT, 1, std::vector<float>{-999}.data()), "fill");
        f.put(v, {0, 0}, {3, 2}, ramp<float>(6, 1, 1));
        f.put(f.var("w", NC_DOUBLE, {s}), {0}, {4}, ramp<double>(4, 10, 1));
    }
    const std::string two = (dir / "two.nc").string();
    {
        NcFile f(two, kNc4);
        const int t = f.dim("t", NC_UNLIMITED);
        const int s = f.dim("s", NC_UNLIMITED);
        const int v = f.var("v", NC_DOUBLE, {t, s});
        ok(nc_put_att_double(f.id, v, "_FillValue", NC_DOUBLE, 1, std::vector<double>{-1}.data()), "fill");
        f.put(v, {0, 0}, {2, 1}, std::vector<double>{7, 8});
        f.put(f.var("u", NC_INT, {t}), {0}, {3}, std::vector<std::int32_t>{1, 2, 3});
        f.put(f.var("w", NC_INT, {s}), {0}, {3}, std::vector<std::int32_t>{4, 5, 6});
    }
    const struct {
        std::string path;
        std::vector<std::size_t> shape;
        std::vector<double> want;
    } cases[] = {
        {inner, {3, 4}, {1, 2, kNaN, kNaN, 3, 4, kNaN, kNaN, 5, 6, kNaN, kNaN}},
        {two, {3, 3}, {7, kNaN, kNaN, 8, kNaN, kNaN, kNaN, kNaN, kNaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(detail::read_raw_netcdf4(c.path).has_value());
        const Dataset ds = open_netcdf(c.path);
        EXPECT_EQ(ds["v"].shape(), c.shape);
        const auto got = ds["v"].to_doubles();
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i << ": " << got[i];
            } else {
                EXPECT_EQ(got[i], c.want[i]) << i;
            }
        }
    }
}

// A small file whose unlimited time has one value written far out (HDF5
// stores only the chunks written): the values never written are fill, not
// data, and a file may not ask for more of them than it could hold. Such a
// file is refused with an error naming it and the variable; one that asks
// for a little fill is read as before.
TEST(Netcdf4ReaderBounds, UnwrittenValuesAreNotMaterialised) {
    const auto dir = zem_test::scratch_dir();
    auto write_sparse = [&](const std::string& name, std::size_t at) {
        const std::string path = (dir / name).string();
        NcFile f(path, kNc4);
        const int time = f.dim("time", NC_UNLIMITED), station = f.dim("station", 2);
        const int t = f.var("time", NC_DOUBLE, {time});
        f.text(t, "units", "days since 2000-01-01");
        const int o3 = f.var("o3", NC_FLOAT, {station, time});
        f.fill(o3, -999.0f);
        f.put(t, {0}, {1}, std::vector<double>{0});
        f.put(t, {at}, {1}, std::vector<double>{1});
        f.put(o3, {1, at}, {1, 1}, std::vector<float>{42});
        // A variable never written: all fill, but little of it.
        f.var("unwritten", NC_FLOAT, {f.dim("x", 1000), f.dim("y", 100)});
        return path;
    };
    for (const std::size_t at : {10'000'000u, 50'000'000u}) {
        SCOPED_TRACE(at);
        const std::string path = write_sparse(fmt::format("far{}.nc", at), at);
        ASSERT_LT(std::filesystem::file_size(path), 1000000u);
        try {
            open_netcdf(path, false);
            ADD_FAILURE() << "read the fill values of a sparse file";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(path + ": variable '", 0), 0u) << what;
            EXPECT_NE(what.find("more than this file may expand to"), std::string::npos) << what;
        }
    }

    const std::string near = write_sparse("near.nc", 1000);
    const Dataset ds = open_netcdf(near, false);
    ASSERT_EQ(ds["time"].shape(), std::vector<std::size_t>{1001});
    EXPECT_EQ(ds["time"].to_doubles()[1000], 1.0);
    const auto o3 = ds["o3"].to_doubles();
    ASSERT_EQ(o3.size(), 2002u);
    EXPECT_EQ(o3[1001 + 1000], 42.0);
    EXPECT_TRUE(std::isnan(o3[1001 + 999]));
    EXPECT_EQ(ds["unwritten"].shape(), (std::vector<std::size_t>{1000, 100}));
}

class Netcdf4ReaderFields : public zem_test::LogCheckedTest {};

// A model file whose field is whole but which also defines a large
// variable it never wrote: a reading that names its field reads the field
// and leaves the other variable out (named in a warning) instead of
// refusing the file; a reading without fields named, or one whose named
// field is the unwritten one, is refused as before. A small unwritten
// variable still fits and is read.
TEST_F(Netcdf4ReaderFields, OnlyTheFieldsReadCountAgainstTheBoundOnUnwrittenValues) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "spare.nc").string();
    {
        NcFile f(path, kNc4);
        const int time = f.dim("time", 2), lat = f.dim("lat", 3);
        const int t = f.var("time", NC_DOUBLE, {time});
        f.text(t, "units", "days since 2000-01-01");
        f.put(t, std::vector<double>{0, 1});
        f.put(f.var("lat", NC_DOUBLE, {lat}), std::vector<double>{40, 41, 42});
        // never written: 25,000,000 floats of fill, 95 MiB
        f.chunked(f.var("spare", NC_FLOAT, {f.dim("x", 5000), f.dim("y", 5000)}), {500, 500});
        f.put(f.var("go3", NC_FLOAT, {time, lat}), std::vector<float>{1, 2, 3, 4, 5, 6});
        f.var("little", NC_FLOAT, {f.dim("z", 10)});
    }
    ASSERT_LT(std::filesystem::file_size(path), 1000000u);
    const auto refused = [&](const NetcdfNarrowing* narrowing) {
        try {
            if (narrowing) {
                open_netcdf(path, false, *narrowing);
            } else {
                open_netcdf(path, false);
            }
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refused(nullptr).rfind(path + ": variable 'spare' stores 0 of its 25000000 values", 0), 0u);
    const NetcdfNarrowing spare_read{.dim = "", .keep = nullptr, .fields = {"spare"}};
    EXPECT_EQ(refused(&spare_read).rfind(path + ": variable 'spare' stores 0 of its 25000000 values", 0), 0u);

    const NetcdfNarrowing field_read{.dim = "", .keep = nullptr, .fields = {"go3"}};
    const Dataset ds = open_netcdf(path, false, field_read);
    EXPECT_FALSE(ds.contains("spare"));
    EXPECT_EQ(ds["go3"].to_doubles(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ds["lat"].to_doubles(), (std::vector<double>{40, 41, 42}));
    ASSERT_TRUE(ds.contains("little"));
    EXPECT_EQ(ds["little"].shape(), std::vector<std::size_t>{10});
    EXPECT_EQ(ds.data_var_names(), (std::vector<std::string>{"go3", "little"}));  // the file's order
    EXPECT_TRUE(logged_prefix(zem::log::Level::warning,
                              path + ": a variable that is not read is left out: variable 'spare' stores 0 of its "
                                     "25000000 values"));
}

// The netCDF-4 reader declines files that are not HDF5 files; open_netcdf
// still reads the netCDF ones.
TEST(Netcdf4ReaderDeclines, FilesThatAreNotHdf5) {
    const auto dir = zem_test::scratch_dir();
    const struct {
        const char* name;
        int mode;  // -1: not a netCDF file
        std::string content;
    } cases[] = {
        {"classic.nc", NC_CLOBBER, ""},
        {"offset64.nc", NC_CLOBBER | NC_64BIT_OFFSET, ""},
        {"cdf5.nc", NC_CLOBBER | NC_64BIT_DATA, ""},
        {"text.nc", -1, "not a netCDF file\n"},
        {"empty.nc", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        if (c.mode >= 0) {
            NcFile f(path, c.mode);
            const int x = f.dim("x", 3);
            const int v = f.var("t", NC_FLOAT, {x});
            f.text(v, "units", "K");
            f.end_define();
            f.put(v, std::vector<float>{1, 2, 3});
        } else {
            std::ofstream(path, std::ios::binary) << c.content;
        }
        std::optional<RawFile> got;
        EXPECT_NO_THROW(got = detail::read_raw_netcdf4(path));
        EXPECT_FALSE(got.has_value());
        if (c.mode >= 0) {
            const Dataset ds = open_netcdf(path);
            EXPECT_EQ(ds["t"].to_doubles(), (std::vector<double>{1, 2, 3}));
            EXPECT_EQ(ds["t"].attrs, (Value{{"units", "K"}}));
        } else {
            EXPECT_THROW(open_netcdf(path), Error);
        }
    }
}

// uint64 values from 2^63 up (the default fill of values never written
// among them) cannot be held as int64: the variable reads as float64, its
// _FillValue masked (without one, its type's default fill, as every other
// integer type's), in every format and through every reader.
TEST(NetcdfUint64, ValuesFrom2To63ReadAsFloat64) {
    const auto dir = zem_test::scratch_dir();
    for (const int mode : {kNc4, NC_CLOBBER | NC_64BIT_DATA}) {
        SCOPED_TRACE(mode);
        const std::string path = (dir / (mode == kNc4 ? "u64.nc" : "u64_cdf5.nc")).string();
        {
            NcFile f(path, mode);
            const int x = f.dim("x", 4);
            const int big = f.var("big", NC_UINT64, {x});
            const int masked = f.var("masked", NC_UINT64, {x});
            const std::uint64_t fill = 18446744073709551615ull;
            ok(nc_put_att_ulonglong(f.id, masked, "_FillValue", NC_UINT64, 1,
                                    reinterpret_cast<const unsigned long long*>(&fill)), "fill");
            const int small = f.var("small", NC_UINT64, {x});
            f.end_define();
            f.put(big, {0}, {2}, std::vector<std::uint64_t>{1, 9223372036854775808ull});  // the rest never written
            f.put(masked, std::vector<std::uint64_t>{7, fill, 9223372036854775808ull, 0});
            f.put(small, std::vector<std::uint64_t>{0, 1, 2, 3});
        }
        const Dataset ds = open_netcdf(path);
        EXPECT_EQ(ds["big"].dtype(), VarType::float64);
        const auto b = ds["big"].to_doubles();
        ASSERT_EQ(b.size(), 4u);
        EXPECT_EQ(b[0], 1);
        EXPECT_EQ(b[1], 9223372036854775808.0);
        EXPECT_TRUE(std::isnan(b[2]) && std::isnan(b[3])) << b[2] << " " << b[3];  // never written
        const auto m = ds["masked"].to_doubles();
        EXPECT_EQ(m[0], 7);
        EXPECT_TRUE(std::isnan(m[1]));
        EXPECT_EQ(m[2], 9223372036854775808.0);
        EXPECT_EQ(ds["small"].dtype(), VarType::int64);
        // netCDF-C's reading agrees with the own readers'.
        const RawFile want = detail::read_raw_netcdf_c(path);
        const auto got = detail::read_raw_native(path);
        ASSERT_TRUE(got.has_value());
        expect_same_raw(want, *got);
    }
}

// ---------------------------------------------------------------------------
// Damaged files.
// ---------------------------------------------------------------------------

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Removed first: the file system may flush a file cut to nothing and
// written again at once (ext4 does), which makes thousands of copies slow.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The native reader on a damaged file: it may decline the file, return a
// description or throw a zem::Error naming the file; nothing else.
void expect_clean_outcome(const std::string& path) {
    try {
        (void)detail::read_raw_netcdf4(path);
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << "error without the file name: " << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a zem::Error: " << e.what();
    }
}

// A file whose values need a few hundred kilobytes of deflated chunks with
// checksums, so the middle of the file is chunk data.
void write_checksummed(const std::string& path) {
    NcFile f(path, kNc4);
    f.text(NC_GLOBAL, "title", "to be damaged");
    const int y = f.dim("y", 300), x = f.dim("x", 200);
    const int v = f.var("noise", NC_INT, {y, x});
    f.chunked(v, {50, 50});
    f.deflate(v, true, 1);
    f.fletcher32(v);
    std::vector<std::int32_t> values(300 * 200);
    std::uint32_t s = 12345;
    for (auto& e : values) e = static_cast<std::int32_t>(s = s * 1664525u + 1013904223u);
    f.put(v, values);
}

TEST(Netcdf4ReaderDamaged, FailsCleanly) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "good.nc").string();
    write_checksummed(good);
    const std::string bytes = read_bytes(good);
    ASSERT_GT(bytes.size(), 100000u);
    std::string overwritten = bytes;
    for (std::size_t i = 0; i < 256; ++i) overwritten[bytes.size() / 2 + i] = static_cast<char>(0xa5 ^ i);
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"half.nc", bytes.substr(0, bytes.size() / 2)},
        {"overwritten.nc", overwritten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        write_bytes(path, c.content);
        expect_clean_outcome(path);
        try {
            open_netcdf(path);
            ADD_FAILURE() << "open_netcdf read the damaged file";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

// Bytes overwritten anywhere (file metadata included) or the file cut
// short anywhere: the native reader never crashes and fails only with a
// zem::Error.
TEST(Netcdf4ReaderDamaged, SurvivesDamageAnywhere) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "good.nc").string();
    write_small_mix(good);
    const std::string bytes = read_bytes(good);
    const std::string path = (dir / "damaged.nc").string();
    const char patterns[][8] = {{'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'},
                                {0, 0, 0, 0, 0, 0, 0, 0},
                                {'\x7f', 1, 0, 0, '\x80', 0, 0, 0}};
    std::size_t k = 0;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 23, ++k) {
        std::string damaged = bytes;
        damaged.replace(at, 8, patterns[k % 3], 8);
        write_bytes(path, damaged);
        SCOPED_TRACE(fmt::format("8 bytes overwritten at {}", at));
        expect_clean_outcome(path);
    }
    for (std::size_t len = 0; len < bytes.size(); len += bytes.size() / 97 + 1) {
        write_bytes(path, bytes.substr(0, len));
        SCOPED_TRACE(fmt::format("cut to {} bytes", len));
        expect_clean_outcome(path);
    }
}

// ---------------------------------------------------------------------------
// Classic files (CDF-1, CDF-2, CDF-5), read by the classic reader.
// ---------------------------------------------------------------------------

// Fixed-size variables of every type the format has, texts, attributes of
// every type, a scalar, and record variables of several types: a byte
// variable three values wide makes the records padded.
void write_classic_types(const std::string& path, int mode) {
    NcFile f(path, mode);
    const bool cdf5 = (mode & NC_64BIT_DATA) != 0;
    f.text(NC_GLOBAL, "title", "classic types");
    f.text(NC_GLOBAL, "empty", "");
    f.att(NC_GLOBAL, "shorts", std::vector<std::int16_t>{-2, 7});
    f.att(NC_GLOBAL, "real", std::vector<double>{0.25});
    const int time = f.dim("time", NC_UNLIMITED);
    const int station = f.dim("station", 3);
    const int strlen8 = f.dim("strlen8", 8);
    const int x = f.dim("x", 5);
    f.dim("unused", 4);
    const int i8 = f.var("i8", NC_BYTE, {x});
    f.att(i8, "valid_range", std::vector<std::int8_t>{-100, 100});
    const int ids = f.var("ids", NC_CHAR, {station, strlen8});
    const int i16 = f.var("i16", NC_SHORT, {x});
    f.att(i16, "_FillValue", std::vector<std::int16_t>{-999});
    f.att(i16, "scale_factor", std::vector<float>{0.5f});
    const int i32 = f.var("i32", NC_INT, {x});
    const int f32 = f.var("f32", NC_FLOAT, {station, x});
    f.text(f32, "units", "ppb");
    const int f64 = f.var("f64", NC_DOUBLE, {x});
    const int scalar = f.var("scalar", NC_DOUBLE, {});
    const int t = f.var("time", NC_DOUBLE, {time});
    f.text(t, "units", "hours since 2000-01-01");
    const int rec_b = f.var("rec_b", NC_BYTE, {time, station});
    const int rec_f = f.var("rec_f", NC_FLOAT, {time, x});
    const int rec_c = f.var("rec_c", NC_CHAR, {time, strlen8});
    int u16 = -1, u64 = -1;
    if (cdf5) {
        u16 = f.var("u16", NC_USHORT, {x});
        f.att(u16, "big", std::vector<std::uint32_t>{4294967295u});
        u64 = f.var("u64", NC_UINT64, {time});
        f.att(NC_GLOBAL, "huge", std::vector<std::int64_t>{lim<std::int64_t>::min()});
    }
    f.end_define();
    f.put(i8, std::vector<std::int8_t>{-128, -1, 0, 1, 127});
    f.put(ids, chars(std::string("ALPHA\0\0\0B\0\0\0\0\0\0\0CHARLIE!", 24)));
    f.put(i16, std::vector<std::int16_t>{-32768, -999, 0, 12345, 32767});
    f.put(i32, std::vector<std::int32_t>{lim<std::int32_t>::min(), -1, 0, 1, lim<std::int32_t>::max()});
    f.put(f32, ramp<float>(15, -1.5, 0.75));
    f.put(f64, std::vector<double>{0.0, -0.0, 1.0 / 3.0, -1e-300, lim<double>::infinity()});
    f.put(scalar, std::vector<double>{42.5});
    f.put(t, {0}, {4}, std::vector<double>{0, 1, 2, 3});
    f.put(rec_b, {0, 0}, {4, 3}, ramp<std::int8_t>(12, -6));
    f.put(rec_f, {0, 0}, {3, 5}, ramp<float>(15, 0.5));  // the fourth record keeps its fill values
    f.put(rec_c, {0, 0}, {4, 8}, chars(std::string("rec0\0\0\0\0rec1\0\0\0\0rec2xxxxrec3\0\0\0\0", 32)));
    if (cdf5) {
        f.put(u16, std::vector<std::uint16_t>{0, 1, 32768, 65534, 65535});
        f.put(u64, {0}, {4}, std::vector<std::uint64_t>{0, 1, 4294967296ull, 9223372036854775807ull});
    }
}

// A single record variable: its records are not padded.
void write_classic_single_record(const std::string& path, int mode) {
    NcFile f(path, mode);
    const int time = f.dim("time", NC_UNLIMITED);
    const int three = f.dim("three", 3);
    const int v = f.var("flags", NC_BYTE, {time, three});
    f.end_define();
    f.put(v, {0, 0}, {5, 3}, ramp<std::int8_t>(15, 1));
}

// No records at all, and a file of several megabytes whose records are
// read in more than one slab.
void write_classic_no_records(const std::string& path, int mode) {
    NcFile f(path, mode);
    const int time = f.dim("time", NC_UNLIMITED);
    const int x = f.dim("x", 2);
    f.var("empty", NC_FLOAT, {time, x});
    const int fixed = f.var("fixed", NC_INT, {x});
    f.end_define();
    f.put(fixed, std::vector<std::int32_t>{7, 8});
}

void write_classic_large(const std::string& path, int mode) {
    NcFile f(path, mode);
    const int time = f.dim("time", NC_UNLIMITED);
    const int y = f.dim("y", 300), x = f.dim("x", 500);
    const int a = f.var("a", NC_FLOAT, {time, y, x});
    const int b = f.var("b", NC_SHORT, {time, x});
    const int c = f.var("c", NC_DOUBLE, {y});
    f.end_define();
    f.put(a, {0, 0, 0}, {14, 300, 500}, ramp<float>(14 * 300 * 500, -1000, 0.01));
    f.put(b, {0, 0}, {14, 500}, ramp<std::int16_t>(14 * 500, -3500));
    f.put(c, ramp<double>(300, 0.5, 0.5));
}

TEST(NetcdfClassicReader, ReadsWhatNetcdfCReads) {
    const auto dir = zem_test::scratch_dir();
    const struct {
        const char* name;
        int mode;
    } formats[] = {{"cdf1", NC_CLOBBER}, {"cdf2", NC_CLOBBER | NC_64BIT_OFFSET}, {"cdf5", NC_CLOBBER | NC_64BIT_DATA}};
    const struct {
        const char* name;
        void (*write)(const std::string&, int);
    } fixtures[] = {{"types", write_classic_types},
                    {"single_record", write_classic_single_record},
                    {"no_records", write_classic_no_records},
                    {"large", write_classic_large}};
    for (const auto& format : formats) {
        for (const auto& fx : fixtures) {
            SCOPED_TRACE(fmt::format("{} {}", format.name, fx.name));
            const std::string path = (dir / fmt::format("{}_{}.nc", format.name, fx.name)).string();
            fx.write(path, format.mode);
            const RawFile want = detail::read_raw_netcdf_c(path);
            const std::optional<RawFile> got = detail::read_raw_netcdf3(path);
            ASSERT_TRUE(got.has_value()) << "the classic reader declined the file";
            expect_same_raw(want, *got);
            EXPECT_FALSE(detail::read_raw_netcdf4(path).has_value());
        }
    }
}

// Two attributes of one name (only a hand-made file has them): netCDF-C
// finds the first, and the classic reader must not give another.
TEST(NetcdfClassicReader, DuplicateAttributeNames) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "dup.nc").string();
    {
        NcFile f(path, NC_CLOBBER);
        const int x = f.dim("x", 2);
        const int v = f.var("v", NC_INT, {x});
        f.att(v, "ab", std::vector<std::int32_t>{1});
        f.att(v, "cd", std::vector<std::int32_t>{2});
        f.att(NC_GLOBAL, "ab", std::vector<std::int32_t>{3});
        f.att(NC_GLOBAL, "cd", std::vector<std::int32_t>{4});
        f.end_define();
        f.put(v, std::vector<std::int32_t>{5, 6});
    }
    std::string bytes = read_bytes(path);
    for (std::size_t at = bytes.find("cd"); at != std::string::npos; at = bytes.find("cd", at + 2)) bytes[at] = 'a', bytes[at + 1] = 'b';
    write_bytes(path, bytes);
    const RawFile want = detail::read_raw_netcdf_c(path);
    if (const auto got = detail::read_raw_netcdf3(path)) expect_same_raw(want, *got);
}

// A classic header damaged into a consistent-looking one: the record
// dimension turned fixed (length 12) makes the record variables overlap.
// netCDF-C would not read it either; open_netcdf reports the damage.
TEST(NetcdfClassicReader, RefusesLayoutsThatDoNotHoldTogether) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "records.nc").string();
    {
        NcFile f(path, NC_CLOBBER);
        const int time = f.dim("time", NC_UNLIMITED);
        const int station = f.dim("station", 2);
        const int t = f.var("time", NC_DOUBLE, {time});
        const int conc = f.var("conc", NC_FLOAT, {time, station});
        f.end_define();
        f.put(t, {0}, {3}, ramp<double>(3));
        f.put(conc, {0, 0}, {3, 2}, ramp<float>(6, 1));
    }
    std::string bytes = read_bytes(path);
    const std::string name("\0\0\0\4time", 8);
    const std::size_t at = bytes.find(name);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.substr(at + 8, 4), std::string("\0\0\0\0", 4));
    bytes[at + 11] = 12;
    write_bytes(path, bytes);
    try {
        open_netcdf(path);
        ADD_FAILURE() << "read a damaged file";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("damaged NetCDF file"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

// Names that are not valid UTF-8 (a damaged "_FillValue" or "add_offset")
// refuse the file, naming the variable, instead of silently turning off
// the masking or scaling.
TEST(NetcdfNames, InvalidUtf8NamesRefuseTheFile) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "good.nc").string();
    {
        NcFile f(good, NC_CLOBBER);
        const int x = f.dim("x", 2);
        const int v = f.var("o3", NC_SHORT, {x});
        ok(nc_put_att_short(f.id, v, "_FillValue", NC_SHORT, 1, std::vector<std::int16_t>{-1}.data()), "fill");
        ok(nc_put_att_double(f.id, v, "add_offset", NC_DOUBLE, 1, std::vector<double>{10}.data()), "offset");
        f.end_define();
        f.put(v, std::vector<std::int16_t>{-1, 5});
    }
    for (const std::string name : {"_FillValue", "add_offset"}) {
        SCOPED_TRACE(name);
        std::string bytes = read_bytes(good);
        const std::size_t at = bytes.find(name);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 3] = '\xff';
        const std::string path = (dir / "damaged.nc").string();
        write_bytes(path, bytes);
        try {
            open_netcdf(path);
            ADD_FAILURE() << "read the file";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("variable 'o3'"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
        }
    }
}

// Variables of user-defined types: an enum reads as its base integer type,
// a compound variable is left out; the rest of the file reads.
TEST(NetcdfUserTypes, EnumsReadAsIntegersOtherKindsLeftOut) {
    const std::string path = (zem_test::scratch_dir() / "types.nc").string();
    {
        NcFile f(path, kNc4);
        const int x = f.dim("x", 3);
        nc_type flag_t = 0, pair_t = 0;
        ok(nc_def_enum(f.id, NC_UBYTE, "flag_t", &flag_t), "enum");
        for (unsigned char k = 0; k < 3; ++k) {
            const std::string label = "level" + std::to_string(k);
            ok(nc_insert_enum(f.id, flag_t, label.c_str(), &k), "enum member");
        }
        ok(nc_def_compound(f.id, 8, "pair_t", &pair_t), "compound");
        ok(nc_insert_compound(f.id, pair_t, "a", 0, NC_INT), "member");
        ok(nc_insert_compound(f.id, pair_t, "b", 4, NC_INT), "member");
        int flags = 0, pairs = 0;
        ok(nc_def_var(f.id, "flags", flag_t, 1, &x, &flags), "flags");
        ok(nc_def_var(f.id, "pairs", pair_t, 1, &x, &pairs), "pairs");
        const int t = f.var("t", NC_FLOAT, {x});
        f.end_define();
        const unsigned char fv[3] = {2, 0, 1};
        ok(nc_put_var(f.id, flags, fv), "flags");
        const std::int32_t pv[6] = {1, 2, 3, 4, 5, 6};
        ok(nc_put_var(f.id, pairs, pv), "pairs");
        f.put(t, std::vector<float>{1, 2, 3});
    }
    const Dataset ds = open_netcdf(path);
    EXPECT_EQ(ds["flags"].to_doubles(), (std::vector<double>{2, 0, 1}));
    EXPECT_FALSE(ds.contains("pairs"));
    EXPECT_EQ(ds["t"].to_doubles(), (std::vector<double>{1, 2, 3}));
}

// A classic file cut short or overwritten anywhere: the classic reader
// never crashes, and what it cannot read is reported as damaged.
TEST(NetcdfClassicReader, SurvivesDamageAnywhere) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "good.nc").string();
    write_classic_types(good, NC_CLOBBER | NC_64BIT_DATA);
    const std::string bytes = read_bytes(good);
    const std::string path = (dir / "damaged.nc").string();
    auto expect_no_crash = [&] {
        try {
            (void)detail::read_raw_netcdf3(path);
            (void)detail::read_raw_native(path);
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("damaged NetCDF file"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the classic reader threw: " << e.what();
        }
    };
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 7) {
        std::string damaged = bytes;
        damaged.replace(at, 4, at % 2 ? "\xff\xff\xff\xff" : "\x7f\x00\x00\x01", 4);
        write_bytes(path, damaged);
        SCOPED_TRACE(fmt::format("4 bytes overwritten at {}", at));
        expect_no_crash();
    }
    for (std::size_t len = 0; len < bytes.size(); len += 13) {
        write_bytes(path, bytes.substr(0, len));
        SCOPED_TRACE(fmt::format("cut to {} bytes", len));
        expect_no_crash();
    }
}

// A classic file (64-bit offset) of 5 records, each holding go3 on (plev,
// lat), ps on lat, a flag per level and a label, beside a fixed-size
// variable along plev. A narrowing on plev (levels left out, or read as
// missing) and on the records (a range of time steps) is honoured by the
// classic reader itself: it says so (range_of, left_out_of) and hands back
// the values at the positions asked alone, worked out here from the
// fixture's formulas.
TEST(NetcdfClassicReaderNarrowing, ReadsTheRecordsAndLevelsAsked) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "records.nc").string();
    constexpr std::size_t kT = 5, kK = 3, kY = 2;
    {
        NcFile f(path, NC_CLOBBER | NC_64BIT_OFFSET);
        const int t = f.dim("time", NC_UNLIMITED), p = f.dim("plev", kK), y = f.dim("lat", kY), len = f.dim("len", 2);
        const int tc = f.var("time", NC_DOUBLE, {t});
        f.text(tc, "units", "hours since 2024-01-01 00:00:00");
        const int pc = f.var("plev", NC_DOUBLE, {p});
        const int area = f.var("area", NC_FLOAT, {p, y});
        const int go3 = f.var("go3", NC_FLOAT, {t, p, y});
        const int ps = f.var("ps", NC_DOUBLE, {t, y});
        const int flag = f.var("flag", NC_SHORT, {t, p});
        const int label = f.var("label", NC_CHAR, {t, len});
        f.end_define();
        f.put(tc, {0}, {kT}, ramp<double>(kT, 0, 6));
        f.put(pc, std::vector<double>{50000, 85000, 100000});
        f.put(area, ramp<float>(kK * kY, 0.5));
        std::vector<float> g;
        for (std::size_t i = 0; i < kT; ++i) {
            for (std::size_t k = 0; k < kK; ++k) {
                for (std::size_t j = 0; j < kY; ++j) g.push_back(static_cast<float>(100 * i + 10 * k + j));
            }
        }
        f.put(go3, {0, 0, 0}, {kT, kK, kY}, g);
        f.put(ps, {0, 0}, {kT, kY}, ramp<double>(kT * kY, 1000));
        f.put(flag, {0, 0}, {kT, kK}, ramp<std::int16_t>(kT * kK, -7));
        f.put(label, {0, 0}, {kT, 2}, chars("a0b1c2d3e4"));
    }
    using Keep = std::optional<std::vector<std::size_t>>;
    using Range = std::optional<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* name;
        Keep keep;  // of plev
        bool leave_out;
        Range range;  // of time
        std::vector<std::size_t> times, levels;  // read; levels: those of go3 and flag
    };
    const Case cases[] = {
        {"levels left out, a range of records", std::vector<std::size_t>{2, 0}, true, Range({1, 4}), {1, 2, 3}, {0, 2}},
        {"a range of records", std::nullopt, true, Range({1, 4}), {1, 2, 3}, {0, 1, 2}},
        {"the last record", std::nullopt, true, Range({4, 5}), {4}, {0, 1, 2}},
        {"one level left out", std::vector<std::size_t>{1}, true, std::nullopt, {0, 1, 2, 3, 4}, {1}},
        {"one level, the others missing", std::vector<std::size_t>{1}, false, Range({3, 5}), {3, 4}, {1}},
        {"nothing asked", std::nullopt, false, std::nullopt, {0, 1, 2, 3, 4}, {0, 1, 2}},
    };
    const auto doubles = [](const RawVar& v) {
        return std::visit(
            [](const auto& a) {
                std::vector<double> out;
                if constexpr (std::is_arithmetic_v<typename std::decay_t<decltype(a)>::value_type>) {
                    for (auto x : a) out.push_back(static_cast<double>(x));
                }
                return out;
            },
            v.data);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::Narrowing n{"plev",
                            [&](const RawVar& coord, const std::string&, const std::vector<std::string>&) -> Keep {
                                EXPECT_EQ(coord.name, "plev");
                                return c.keep;
                            },
                            c.leave_out};
        n.range_dim = "time";
        n.range = [&](const RawVar& coord) -> Range {
            EXPECT_EQ(coord.name, "time");
            return c.range;
        };
        const auto got = detail::read_raw_native(path, &n);
        ASSERT_TRUE(got.has_value());
        const bool cut_levels = c.leave_out && c.keep;
        EXPECT_EQ(got->range_of, c.range ? kT : 0);
        EXPECT_EQ(got->left_out_of, cut_levels ? kK : 0);
        const std::size_t nt = c.times.size(), nk = cut_levels ? c.levels.size() : kK;
        EXPECT_EQ(got->dims, (std::vector<std::pair<std::string, std::size_t>>{
                                 {"time", nt}, {"plev", nk}, {"lat", kY}, {"len", 2}}));
        // Along plev: the levels read, each at its place (none missing when
        // they are left out).
        std::vector<std::optional<std::size_t>> at(cut_levels ? c.levels.begin() : c.levels.end(), c.levels.end());
        if (!cut_levels) {
            for (std::size_t k = 0; k < kK; ++k) {
                at.push_back(std::find(c.levels.begin(), c.levels.end(), k) != c.levels.end()
                                 ? std::optional<std::size_t>(k)
                                 : std::nullopt);
            }
        }
        // Every level of the variables that are not floats (read whole
        // when the others are read as missing).
        const std::vector<std::size_t> whole_levels = cut_levels ? c.levels : std::vector<std::size_t>{0, 1, 2};
        std::vector<double> time, plev, area, go3, ps, flag;
        std::string label;
        const double all_levels[] = {50000, 85000, 100000};
        for (std::size_t k : whole_levels) plev.push_back(all_levels[k]);
        for (const auto& k : at) {
            for (std::size_t j = 0; j < kY; ++j) area.push_back(k ? 0.5 + static_cast<double>(kY * *k + j) : kNaN);
        }
        for (std::size_t i : c.times) {
            time.push_back(6.0 * static_cast<double>(i));
            for (const auto& k : at) {
                for (std::size_t j = 0; j < kY; ++j) go3.push_back(k ? static_cast<double>(100 * i + 10 * *k + j) : kNaN);
            }
            for (std::size_t k : whole_levels) flag.push_back(-7.0 + static_cast<double>(kK * i + k));
            for (std::size_t j = 0; j < kY; ++j) ps.push_back(1000.0 + static_cast<double>(kY * i + j));
            label += static_cast<char>('a' + i);
            label += static_cast<char>('0' + i);
        }
        ASSERT_EQ(got->vars.size(), 7u);
        const auto& v = got->vars;
        EXPECT_EQ(v[0].shape, std::vector<std::size_t>{nt});
        EXPECT_EQ(doubles(v[0]), time);
        EXPECT_EQ(doubles(v[1]), plev);
        EXPECT_EQ(v[2].shape, (std::vector<std::size_t>{nk, kY}));
        const auto a = doubles(v[2]);
        ASSERT_EQ(a.size(), area.size());
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_element(a[i], area[i])) << i << ": " << a[i];
        EXPECT_EQ(v[3].shape, (std::vector<std::size_t>{nt, nk, kY}));
        const auto g = doubles(v[3]);
        ASSERT_EQ(g.size(), go3.size());
        for (std::size_t i = 0; i < g.size(); ++i) EXPECT_TRUE(same_element(g[i], go3[i])) << i << ": " << g[i];
        EXPECT_EQ(v[4].shape, (std::vector<std::size_t>{nt, kY}));
        EXPECT_EQ(doubles(v[4]), ps);
        EXPECT_EQ(v[5].shape, (std::vector<std::size_t>{nt, nk}));
        EXPECT_EQ(doubles(v[5]), flag);
        EXPECT_EQ(v[6].shape, (std::vector<std::size_t>{nt, 2}));
        EXPECT_EQ(v[6].chars, label);
    }
}

// ---------------------------------------------------------------------------
// Threads.
// ---------------------------------------------------------------------------

TEST(Netcdf4ReaderThreads, ReadSideBySide) {
    const auto dir = zem_test::scratch_dir();
    std::vector<std::string> paths;
    std::vector<RawFile> alone;
    for (const auto& fx : kFixtures) {
        if (paths.size() == 8) break;
        if (std::string(fx.name) == "large" || !fx.native_must_cover) continue;
        paths.push_back(write_fixture(fx, dir));
        auto got = detail::read_raw_netcdf4(paths.back());
        ASSERT_TRUE(got.has_value()) << fx.name << ": the native reader declined the file";
        alone.push_back(std::move(*got));
    }
    constexpr int kRounds = 3;
    std::vector<std::vector<std::optional<RawFile>>> results(paths.size(), std::vector<std::optional<RawFile>>(kRounds));
    std::vector<std::string> errors(paths.size());
    std::latch start(static_cast<std::ptrdiff_t>(paths.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                for (int r = 0; r < kRounds; ++r) results[i][r] = detail::read_raw_netcdf4(paths[i]);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(errors[i], "");
        for (const auto& r : results[i]) {
            if (r) {
                expect_same_raw(alone[i], *r);
            } else if (errors[i].empty()) {
                ADD_FAILURE() << "the native reader declined the file";
            }
        }
    }
}

// A chunk that fails its checksum, wherever it lies among the chunks the
// threads share out: the read fails on the calling thread, naming the file,
// and open_netcdf does too.
TEST(Netcdf4ReaderChunks, ADamagedChunkFailsTheRead) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "chunks.nc").string();
    constexpr std::size_t kChunks = 64, kPerChunk = 256;
    {
        // Checksums without deflate: each chunk's values are in the file as
        // they are, so a chunk is found by its first values.
        NcFile f(good, kNc4);
        const int c = f.dim("c", kChunks), e = f.dim("e", kPerChunk);
        const int v = f.var("marked", NC_INT, {c, e});
        f.chunked(v, {1, kPerChunk});
        f.fletcher32(v);
        std::vector<std::int32_t> values(kChunks * kPerChunk);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(0x5a000000 + i);
        f.put(v, values);
    }
    const std::string bytes = read_bytes(good);
    ASSERT_TRUE(detail::read_raw_netcdf4(good).has_value());
    for (const std::size_t chunk : {std::size_t{0}, kChunks / 2, kChunks - 1}) {
        SCOPED_TRACE(fmt::format("chunk {}", chunk));
        std::string first(16, '\0');
        for (std::size_t k = 0; k < 4; ++k) {
            const auto x = static_cast<std::uint32_t>(0x5a000000 + chunk * kPerChunk + k);
            for (std::size_t b = 0; b < 4; ++b) first[4 * k + b] = static_cast<char>((x >> (8 * b)) & 0xff);
        }
        const std::size_t at = bytes.find(first);
        ASSERT_NE(at, std::string::npos);
        std::string damaged = bytes;
        damaged[at + 100] = static_cast<char>(damaged[at + 100] ^ 0x10);
        const std::string path = (dir / fmt::format("damaged_{}.nc", chunk)).string();
        write_bytes(path, damaged);
        try {
            (void)detail::read_raw_netcdf4(path);
            ADD_FAILURE() << "the damaged chunk was not noticed";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Fletcher-32"), std::string::npos) << e.what();
        }
        EXPECT_THROW(open_netcdf(path), RuntimeError);
    }
}

// Deflated chunks (inflated a window at a time) damaged anywhere: the
// reader declines the file, fails with a zem::Error naming it, or reads the
// values unchanged (when the damage missed them); it never reads them wrong.
TEST(Netcdf4ReaderChunks, DamagedDeflateStreamsNeverReadWrong) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "deflated.nc").string();
    {
        NcFile f(good, kNc4);
        const int y = f.dim("y", 120), x = f.dim("x", 90);
        const int v = f.var("field", NC_DOUBLE, {y, x});
        f.chunked(v, {32, 40});
        f.deflate(v, false, 4);
        std::vector<double> values(120 * 90);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i) * 0.01) * 100;
        f.put(v, values);
    }
    const auto want = detail::read_raw_netcdf4(good);
    ASSERT_TRUE(want.has_value());
    const std::string bytes = read_bytes(good);
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        std::string damaged = bytes;
        const std::size_t at = bytes.size() / 4 + random() % (bytes.size() * 3 / 4 - 8);
        if (round % 3 == 0) {
            damaged.resize(at);  // cut short
        } else {
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << (round % 8)));
        }
        const std::string path = (dir / "damaged.nc").string();
        write_bytes(path, damaged);
        SCOPED_TRACE(fmt::format("round {} at byte {}", round, at));
        try {
            if (const auto got = detail::read_raw_netcdf4(path)) expect_same_raw(*want, *got);
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// Chunks at odds with their variable: the bytes of a small file changed
// where its structures say things lie (the checksums of object headers
// sealed again), so that the file checks out but a chunk does not.
// ---------------------------------------------------------------------------

std::uint64_t get_le(const std::string& b, std::size_t at, std::size_t n) {
    std::uint64_t x = 0;
    for (std::size_t i = n; i-- > 0;) x = (x << 8) | static_cast<unsigned char>(b.at(at + i));
    return x;
}

void put_le(std::string& b, std::size_t at, std::size_t n, std::uint64_t x) {
    for (std::size_t i = 0; i < n; ++i, x >>= 8) b.at(at + i) = static_cast<char>(x & 0xff);
}

// A version-2 object header: where its messages' bodies lie, and the
// blocks it is kept in (its first and those its continuation messages
// name), each ending in a checksum.
struct HeaderMessage {
    unsigned type = 0;
    std::size_t at = 0, size = 0;
};

struct ObjectHeaderBytes {
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // where each starts and its checksum is
    std::vector<HeaderMessage> messages;

    const HeaderMessage& find(unsigned type) const {
        for (const auto& m : messages) {
            if (m.type == type) return m;
        }
        throw std::logic_error(fmt::format("no message of type {} in the object header", type));
    }
};

ObjectHeaderBytes object_header(const std::string& b, std::size_t at) {
    if (b.compare(at, 4, "OHDR") != 0) throw std::logic_error("not a version-2 object header");
    const unsigned flags = static_cast<unsigned char>(b.at(at + 5));
    std::size_t p = at + 6 + (flags & 0x20 ? 16 : 0) + (flags & 0x10 ? 4 : 0);
    const std::size_t width = std::size_t{1} << (flags & 3);
    const std::size_t size = get_le(b, p, width);
    p += width;
    ObjectHeaderBytes h;
    // Blocks still to read: where their messages start and end.
    std::vector<std::pair<std::size_t, std::size_t>> todo{{p, p + size}};
    h.blocks.emplace_back(at, p + size);
    while (!todo.empty()) {
        auto [q, end] = todo.back();
        todo.pop_back();
        while (q + 4 <= end) {
            HeaderMessage m{static_cast<unsigned char>(b.at(q)), 0, get_le(b, q + 1, 2)};
            q += 4 + (flags & 0x04 ? 2 : 0);
            m.at = q;
            h.messages.push_back(m);
            q += m.size;
            if (m.type == 0x10) {  // a continuation: "OCHK", messages, checksum
                const std::size_t block = get_le(b, m.at, 8), length = get_le(b, m.at + 8, 8);
                if (b.compare(block, 4, "OCHK") != 0) throw std::logic_error("not a continuation block");
                todo.emplace_back(block + 4, block + length - 4);
                h.blocks.emplace_back(block, block + length - 4);
            }
        }
    }
    return h;
}

// Seals an object header changed in place with its checksums again.
void reseal(std::string& b, const ObjectHeaderBytes& h) {
    for (const auto& [at, checksum_at] : h.blocks) {
        put_le(b, checksum_at, 4,
               detail::nc::hdf5::lookup3(reinterpret_cast<const std::uint8_t*>(b.data()) + at, checksum_at - at));
    }
}

// The object header of the root group's variable `name` (a file of a
// version-2 superblock at its start, the links in the root group's header).
ObjectHeaderBytes variable_header(const std::string& b, const std::string& name) {
    const ObjectHeaderBytes root = object_header(b, get_le(b, 36, 8));
    for (const auto& m : root.messages) {
        if (m.type != 6) continue;  // a link
        const unsigned flags = static_cast<unsigned char>(b.at(m.at + 1));
        std::size_t p = m.at + 2 + (flags & 0x8 ? 1 : 0) + (flags & 0x4 ? 8 : 0) + (flags & 0x10 ? 1 : 0);
        const std::size_t width = std::size_t{1} << (flags & 3);
        const std::size_t length = get_le(b, p, width);
        p += width;
        if (length == name.size() && b.compare(p, length, name) == 0) return object_header(b, get_le(b, p + length, 8));
    }
    throw std::logic_error("no variable " + name);
}

// An entry of a variable's chunk index (one leaf node).
struct ChunkKey {
    std::size_t at = 0;  // where the entry's key starts
    std::uint64_t size = 0, address = 0;
    std::vector<std::uint64_t> origin;
};

// Where the layout message keeps the index's address and the chunk shape.
std::size_t index_address_at(const ObjectHeaderBytes& h) { return h.find(8).at + 3; }
std::size_t chunk_dim_at(const ObjectHeaderBytes& h, std::size_t d) { return h.find(8).at + 3 + 8 + 4 * d; }

std::vector<ChunkKey> chunk_keys(const std::string& b, const ObjectHeaderBytes& h) {
    const std::size_t rank = static_cast<unsigned char>(b.at(h.find(8).at + 2)) - 1;
    const std::size_t node = get_le(b, index_address_at(h), 8);
    if (b.compare(node, 4, "TREE") != 0 || b.at(node + 5) != 0) throw std::logic_error("not a leaf of chunks");
    const std::size_t entries = get_le(b, node + 6, 2);
    std::vector<ChunkKey> keys;
    std::size_t p = node + 24;
    for (std::size_t e = 0; e < entries; ++e) {
        ChunkKey k{p, get_le(b, p, 4), 0, {}};
        for (std::size_t d = 0; d < rank; ++d) k.origin.push_back(get_le(b, p + 8 + 8 * d, 8));
        p += 8 + 8 * (rank + 1);
        k.address = get_le(b, p, 8);
        p += 8;
        keys.push_back(k);
    }
    return keys;
}

// A zlib stream of one stored (not compressed) block holding `data`.
std::string stored_zlib(const std::string& data) {
    std::string z = "\x78\x01\x01";
    z += static_cast<char>(data.size() & 0xff);
    z += static_cast<char>(data.size() >> 8);
    z += static_cast<char>(~data.size() & 0xff);
    z += static_cast<char>((~data.size() >> 8) & 0xff);
    z += data;
    std::uint32_t a = 1, s = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        s = (s + a) % 65521;
    }
    const std::uint32_t adler = (s << 16) | a;
    for (int k = 3; k >= 0; --k) z += static_cast<char>((adler >> (8 * k)) & 0xff);
    return z;
}

// A chunk's stored bytes replaced by a zlib stream of `inflated` bytes,
// appended to the file.
void replace_chunk(std::string& b, const ChunkKey& k, std::size_t inflated) {
    const std::string z = stored_zlib(std::string(inflated, 'z'));
    put_le(b, k.at, 4, z.size());
    put_le(b, k.at + 8 + 8 * (k.origin.size() + 1), 8, b.size());
    b += z;
}

// A shuffled and deflated float field (as netCDF-4 compresses one) and a
// deflated double field, each 6 x 8 in chunks of 3 x 4.
void write_two_fields(const std::string& path) {
    NcFile f(path, kNc4);
    const int y = f.dim("y", 6), x = f.dim("x", 8);
    const int go3 = f.var("go3", NC_FLOAT, {y, x});
    f.chunked(go3, {3, 4});
    f.deflate(go3, true, 1);
    f.put(go3, ramp<float>(48, 20, 0.5));
    const int no2 = f.var("no2", NC_DOUBLE, {y, x});
    f.chunked(no2, {3, 4});
    f.deflate(no2, false, 1);
    f.put(no2, ramp<double>(48, -3, 0.25));
}

// A chunk whose index entry, filters or chunk shape do not hold together
// with the variable, in a file whose structure is sound: an error naming
// the file and the variable (netCDF-C reads such chunks into garbage).
TEST(Netcdf4ReaderChunks, ChunksAtOddsWithTheirVariableFailTheFile) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "two_fields.nc").string();
    write_two_fields(good);
    const std::string bytes = read_bytes(good);
    {
        const Dataset ds = open_netcdf(good);
        EXPECT_EQ(ds["go3"].to_doubles(), ramp<double>(48, 20, 0.5));
        EXPECT_EQ(ds["no2"].to_doubles(), ramp<double>(48, -3, 0.25));
        std::string resealed = bytes;
        reseal(resealed, object_header(resealed, get_le(resealed, 36, 8)));  // the root group's, in several blocks
        reseal(resealed, variable_header(resealed, "go3"));
        ASSERT_EQ(resealed, bytes) << "the checksums of object headers are not resealed as written";
    }
    auto keys = [](const std::string& b, const char* var) { return chunk_keys(b, variable_header(b, var)); };
    auto change_header = [](std::string& b, const char* var, const std::function<void(const ObjectHeaderBytes&)>& change) {
        const ObjectHeaderBytes h = variable_header(b, var);
        change(h);
        reseal(b, h);
    };
    const struct {
        const char* name;
        std::function<std::string(std::string&)> damage;  // returns what the error must say
    } cases[] = {
        {"a shuffled chunk inflating short",
         [&](std::string& b) {
             replace_chunk(b, keys(b, "go3")[0], 40);
             return "a chunk of go3 inflates to 40 bytes, not 48";
         }},
        {"a shuffled chunk inflating long",
         [&](std::string& b) {
             replace_chunk(b, keys(b, "go3")[3], 56);
             return "a chunk of go3 inflates to more than 48 bytes";
         }},
        {"a deflated chunk inflating short",
         [&](std::string& b) {
             replace_chunk(b, keys(b, "no2")[1], 80);
             return "a chunk of no2 inflates to 80 bytes, not 96";
         }},
        {"a deflated chunk inflating long",
         [&](std::string& b) {
             replace_chunk(b, keys(b, "no2")[2], 104);
             return "a chunk of no2 inflates to more than 96 bytes";
         }},
        {"deflate skipped on a shuffled chunk",
         [&](std::string& b) {
             const ChunkKey k = keys(b, "go3")[1];
             replace_chunk(b, k, 48);
             put_le(b, k.at + 4, 4, 2);
             return "a chunk of go3 unfilters to 59 bytes, not 48 (its index entry skips deflate)";
         }},
        {"deflate skipped on a deflated chunk",
         [&](std::string& b) {
             const ChunkKey k = keys(b, "no2")[0];
             replace_chunk(b, k, 96);
             put_le(b, k.at + 4, 4, 1);
             return "a chunk of no2 unfilters to 107 bytes, not 96 (its index entry skips deflate)";
         }},
        {"a filter mask naming a filter the variable lacks",
         [&](std::string& b) {
             put_le(b, keys(b, "go3")[2].at + 4, 4, 4);
             return "a chunk of go3 skips filters its variable does not have (filter mask 0x4)";
         }},
        {"an origin off the chunk grid",
         [&](std::string& b) {
             const ChunkKey k = keys(b, "go3")[1];
             put_le(b, k.at + 16, 8, k.origin[1] + 1);
             return fmt::format("a chunk of go3 starts at ({}, {}), off its grid of chunks of 3 x 4", k.origin[0],
                                k.origin[1] + 1);
         }},
        {"an origin outside the variable",
         [&](std::string& b) {
             const ChunkKey k = keys(b, "no2")[3];
             put_le(b, k.at + 8, 8, 9);
             return fmt::format("a chunk of no2 starts at (9, {}), outside its 6 x 8 values", k.origin[1]);
         }},
        {"a chunk past the end of the file",
         [&](std::string& b) {
             put_le(b, keys(b, "go3")[3].at + 32, 8, b.size() - 10);
             return "a chunk of go3 lies past the end of the file";
         }},
        {"a chunk index that does not check out",
         [&](std::string& b) {
             b.at(get_le(b, index_address_at(variable_header(b, "no2")), 8) + 3) = 'X';
             return "the chunk index of no2 does not check out";
         }},
        {"a shuffle element size other than the type's",
         [&](std::string& b) {
             change_header(b, "go3", [&](const ObjectHeaderBytes& h) {
                 // The first filter, shuffle: id, flags, one parameter.
                 const std::size_t at = h.find(0xB).at + 2;
                 ASSERT_EQ(get_le(b, at, 2), 2u);
                 ASSERT_EQ(get_le(b, at + 6, 4), 4u);
                 put_le(b, at + 6, 4, 2);
             });
             return "the shuffle filter of go3 takes elements of 2 bytes, not the 4 bytes of its type";
         }},
        {"a chunk shape narrower than the index's chunks",
         [&](std::string& b) {
             change_header(b, "go3", [&](const ObjectHeaderBytes& h) { put_le(b, chunk_dim_at(h, 1), 4, 2); });
             return "a chunk of go3 inflates to more than 24 bytes";
         }},
        {"a chunk shape of as many values off the index's grid",
         [&](std::string& b) {
             change_header(b, "no2", [&](const ObjectHeaderBytes& h) {
                 put_le(b, chunk_dim_at(h, 0), 4, 4);
                 put_le(b, chunk_dim_at(h, 1), 4, 3);
             });
             return "a chunk of no2 starts at (0, 4), off its grid of chunks of 4 x 3";
         }},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string damaged = bytes;
        const std::string want = cases[i].damage(damaged);
        const std::string path = (dir / fmt::format("damaged_{}.nc", i)).string();
        write_bytes(path, damaged);
        try {
            open_netcdf(path);
            ADD_FAILURE() << "read the damaged file";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(path + ": damaged NetCDF file: ", 0), 0u) << what;
            EXPECT_NE(what.find(want), std::string::npos) << what;
        }
    }
}

// ---------------------------------------------------------------------------
// Chunk shapes that lie: memory within what the file can hold.
// ---------------------------------------------------------------------------

// Limits the address space of this process to what it has mapped and
// `room` bytes more (not under the sanitizers, which reserve far more
// address space than they use).
void limit_address_space(std::uint64_t room) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto bytes = static_cast<rlim_t>(pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + room);
    const rlimit lim{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &lim);
#else
    (void)room;
#endif
}

// A deflated double field of 6 x 8 in chunks of 3 rows, a shuffled and
// deflated float field the same, a deflated series of 3 values along an
// unlimited dimension in one chunk of 4, and a deflated series of 40,000
// values along another in one chunk of 50,000 (a row of 400 kB).
void write_rows(const std::string& path) {
    NcFile f(path, kNc4);
    const int time = f.dim("time", NC_UNLIMITED), y = f.dim("y", 6), x = f.dim("x", 8);
    const int no2 = f.var("no2", NC_DOUBLE, {y, x});
    f.chunked(no2, {3, 8});
    f.deflate(no2, false, 1);
    f.put(no2, ramp<double>(48, -3, 0.25));
    const int go3 = f.var("go3", NC_FLOAT, {y, x});
    f.chunked(go3, {3, 8});
    f.deflate(go3, true, 1);
    f.put(go3, ramp<float>(48, 20, 0.5));
    const int t2 = f.var("t2", NC_DOUBLE, {time});
    f.chunked(t2, {4});
    f.deflate(t2, false, 1);
    f.put(t2, {0}, {3}, std::vector<double>{280, 281.5, 283});
    const int hours = f.dim("hours", NC_UNLIMITED);
    const int series = f.var("series", NC_DOUBLE, {hours});
    f.chunked(series, {50000});
    f.deflate(series, false, 1);
    f.put(series, {0}, {40000}, ramp<double>(40000, 0.5, 0.125));
}

// A layout claiming chunks of 2^30 values along an axis, in a file of a few
// kB: the file fails with an error naming the variable before the reader
// allocates for such chunks. Each file is read in a child process whose
// address space may grow by 1 GiB at most (a thread's window of one chunk
// row took 8 GiB).
TEST(Netcdf4ReaderChunks, ChunkShapesThatLieCostNoMoreThanTheFileCanHold) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "rows.nc").string();
    write_rows(good);
    const std::string bytes = read_bytes(good);
    {
        const Dataset ds = open_netcdf(good);
        EXPECT_EQ(ds["no2"].to_doubles(), ramp<double>(48, -3, 0.25));
        EXPECT_EQ(ds["t2"].to_doubles(), (std::vector<double>{280, 281.5, 283}));
        EXPECT_EQ(ds["series"].to_doubles(), ramp<double>(40000, 0.5, 0.125));
    }
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
    const struct {
        const char* var;
        std::size_t axis;
        const char* want;
    } cases[] = {
        {"no2", 1, "the chunks of no2 are 1073741824 long along an axis of 8 values"},
        {"go3", 1, "the chunks of go3 are 1073741824 long along an axis of 8 values"},
        // Along an unlimited dimension: a chunk of 8 GiB from a few bytes.
        {"t2", 0, "a chunk of t2 stores"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.var);
        std::string damaged = bytes;
        const ObjectHeaderBytes h = variable_header(damaged, c.var);
        put_le(damaged, chunk_dim_at(h, c.axis), 4, kHuge);
        reseal(damaged, h);
        const std::string path = (dir / fmt::format("lying_{}.nc", i)).string();
        write_bytes(path, damaged);
        EXPECT_EXIT(
            {
                limit_address_space(std::uint64_t{1} << 30);
                try {
                    const auto raw = detail::read_raw_netcdf4(path);
                    std::fputs(raw ? "read the file\n" : "declined the file\n", stderr);
                    std::_Exit(1);
                } catch (const RuntimeError& e) {
                    const std::string what = e.what();
                    std::fprintf(stderr, "%s\n", e.what());
                    std::_Exit(what.rfind(path + ": damaged NetCDF file: ", 0) == 0 ? 0 : 2);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "not a zem error: %s\n", e.what());
                    std::_Exit(3);
                }
            },
            ::testing::ExitedWithCode(0), c.want);
    }
}

// Fields on pressure levels stored every way the reader meets: chunks of
// one level and of two, deflated or not, cut at the grid's edges, partly
// written, shuffled and deflated, contiguous, integers (levels last).
void write_levels_file(const std::string& path, int format) {
    {
        NcFile f(path, format);
        const int t = f.dim("time", 5), p = f.dim("plev", 4), y = f.dim("lat", 9), x = f.dim("lon", 7);
        const int pc = f.var("plev", NC_DOUBLE, {p});
        f.text(pc, "units", "Pa");
        f.put(pc, std::vector<double>{50000, 70000, 85000, 100000});
        const std::size_t n = 5 * 4 * 9 * 7;
        // One level a chunk, chunks cut at the grid's edges, deflated.
        const int one = f.var("one_level_chunks", NC_FLOAT, {t, p, y, x});
        f.chunked(one, {2, 1, 4, 4});
        f.deflate(one, false, 4);
        f.put(one, ramp<float>(n, 1, 0.5));
        // Two levels a chunk; the first two times only written (the rest: fill).
        const int two = f.var("two_level_chunks", NC_DOUBLE, {t, p, y, x});
        f.chunked(two, {5, 2, 9, 7});
        f.fill(two, -7.0);
        f.put(two, {0, 0, 0, 0}, {2, 4, 9, 7}, ramp<double>(2 * 4 * 9 * 7, -3, 0.25));
        // Two levels a chunk, shuffled and deflated (as netCDF-4 compresses
        // a field), chunks cut at the grid's edges.
        const int shuffled = f.var("shuffled_chunks", NC_FLOAT, {t, p, y, x});
        f.chunked(shuffled, {2, 2, 4, 4});
        f.deflate(shuffled, true, 3);
        f.put(shuffled, ramp<float>(n, -40, 0.125));
        // Levels first, stored whole (contiguous), and integers: read whole.
        const int flat = f.var("contiguous", NC_FLOAT, {p, y, x});
        f.contiguous(flat);
        f.put(flat, ramp<float>(4 * 9 * 7, 0, 2));
        const int ints = f.var("integers", NC_INT, {t, p});
        f.chunked(ints, {1, 1});
        f.put(ints, ramp<std::int32_t>(20, 10, 1));
        f.put(f.var("lat", NC_FLOAT, {y}), ramp<float>(9, 40, 1));
        f.put(f.var("lon", NC_FLOAT, {x}), ramp<float>(7, 0, 1));
    }
}

// A narrower reading (open_netcdf with a narrowing): at the positions asked
// for, every value is the whole reading's; float values elsewhere are the
// whole reading's or missing; everything else is as in a whole reading.
TEST(Netcdf4ReaderNarrowing, KeptPositionsReadAsInAWholeReading) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = (dir / "levels.nc").string();
    write_levels_file(path, kNc4);
    const Dataset whole = open_netcdf(path, false);
    const auto shuffled = whole["shuffled_chunks"].to_doubles();
    const auto written = ramp<float>(5 * 4 * 9 * 7, -40, 0.125);
    ASSERT_EQ(shuffled.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(shuffled[i], written[i]) << i;
    }

    struct Case {
        const char* name;
        std::vector<std::size_t> keep;  // of every variable spanning plev
    };
    const Case cases[] = {{"surface", {3}}, {"top and surface", {0, 3}}, {"middle", {1}}, {"none", {}},
                          {"beyond the dimension", {2, 9}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        NetcdfNarrowing narrowing{"plev", [&](const Variable& coord, const std::string& var,
                                              const std::vector<std::string>& dims) {
                                      EXPECT_EQ(coord.to_doubles(), (std::vector<double>{50000, 70000, 85000, 100000}));
                                      EXPECT_NE(std::find(dims.begin(), dims.end(), "plev"), dims.end()) << var;
                                      asked.push_back(var);
                                      return std::optional<std::vector<std::size_t>>(c.keep);
                                  }};
        const Dataset narrow = open_netcdf(path, false, narrowing);
        EXPECT_EQ(asked, (std::vector<std::string>{"one_level_chunks", "two_level_chunks", "shuffled_chunks",
                                                   "contiguous", "integers"}));
        EXPECT_EQ(narrow.variable_names(), whole.variable_names());
        EXPECT_EQ(narrow.dims(), whole.dims());
        std::size_t left_out = 0;
        for (const auto& name : whole.variable_names()) {
            SCOPED_TRACE(name);
            const Variable& w = whole[name];
            const Variable& g = narrow[name];
            ASSERT_EQ(g.dims(), w.dims());
            ASSERT_EQ(g.shape(), w.shape());
            EXPECT_EQ(g.attrs, w.attrs);
            EXPECT_EQ(g.encoding, w.encoding);
            ASSERT_EQ(g.dtype(), w.dtype());
            const auto wv = w.to_doubles(), gv = g.to_doubles();
            const auto axis = std::find(w.dims().begin(), w.dims().end(), "plev") - w.dims().begin();
            std::size_t inner = 1;
            for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < w.ndim(); ++d) inner *= w.shape()[d];
            for (std::size_t i = 0; i < wv.size(); ++i) {
                const bool spans = name != "plev" && static_cast<std::size_t>(axis) < w.ndim();
                const std::size_t level = spans ? i / inner % w.shape()[static_cast<std::size_t>(axis)] : 0;
                const bool kept = !spans || std::count(c.keep.begin(), c.keep.end(), level) > 0;
                if (same_element(wv[i], gv[i])) continue;
                if (!kept && std::isnan(gv[i]) && g.dtype() != VarType::int64) {
                    ++left_out;
                    continue;
                }
                ADD_FAILURE() << "value " << i << " (level " << level << "): whole " << wv[i] << ", narrowed " << gv[i];
                break;
            }
        }
        // Chunks of other levels only were left unread.
        if (c.keep.size() < 4) {
            EXPECT_GT(left_out, 0u);
        }
    }

    // A narrowing that asks for nothing, or fails, reads the file whole.
    for (const bool fails : {false, true}) {
        NetcdfNarrowing narrowing{"plev", [&](const Variable&, const std::string&, const std::vector<std::string>&)
                                              -> std::optional<std::vector<std::size_t>> {
                                      if (fails) throw ValueError("no level");
                                      return std::nullopt;
                                  }};
        const Dataset narrow = open_netcdf(path, false, narrowing);
        for (const auto& name : whole.variable_names()) {
            const auto wv = whole[name].to_doubles(), gv = narrow[name].to_doubles();
            ASSERT_EQ(wv.size(), gv.size());
            for (std::size_t i = 0; i < wv.size(); ++i) ASSERT_TRUE(same_element(wv[i], gv[i])) << name << " " << i;
        }
    }
}

// The whole reading `whole` cut to `positions` along time, as a reading of
// those steps alone gives it: its time axis noted first, so that the steps
// decode as in the whole axis (note_time_axis).
Dataset steps_of(Dataset whole, const std::vector<std::size_t>& positions) {
    note_time_axis(whole["time"]);
    return whole.isel("time", positions);
}

// Every variable of `got` as in `want`: names, dimensions, attributes,
// encodings and values.
void expect_same_dataset(const Dataset& got, const Dataset& want) {
    EXPECT_EQ(got.variable_names(), want.variable_names());
    EXPECT_EQ(got.dims(), want.dims());
    EXPECT_EQ(got.attrs, want.attrs);
    for (const auto& name : want.variable_names()) {
        SCOPED_TRACE(name);
        const Variable& w = want[name];
        const Variable& g = got[name];
        EXPECT_EQ(got.has_coord(name), want.has_coord(name));
        ASSERT_EQ(g.dims(), w.dims());
        ASSERT_EQ(g.shape(), w.shape());
        ASSERT_EQ(g.dtype(), w.dtype());
        EXPECT_EQ(g.attrs, w.attrs);
        EXPECT_EQ(g.encoding, w.encoding);
        if (!w.is_numeric()) {
            for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(g.string_at(i), w.string_at(i)) << i;
            continue;
        }
        const auto wv = w.to_doubles(), gv = g.to_doubles();
        for (std::size_t i = 0; i < wv.size(); ++i) {
            ASSERT_TRUE(same_element(wv[i], gv[i])) << i << ": " << wv[i] << " vs " << gv[i];
        }
    }
}

// A reading that leaves positions out is the whole reading cut to them
// (Dataset::isel), in the file's order, for every variable along the
// dimension, however stored; netCDF-4 files through zem's own reader,
// classic files cut after a whole reading. A narrowing that asks for
// every position, none, nothing or fails reads the file whole.
TEST(Netcdf4ReaderNarrowing, PositionsLeftOutAsInAWholeReadingCut) {
    const auto dir = zem_test::scratch_dir();
    const std::string nc4 = (dir / "levels.nc").string();
    write_levels_file(nc4, kNc4);
    const std::string classic = (dir / "levels_classic.nc").string();
    {
        NcFile f(classic, NC_CLOBBER);
        const int t = f.dim("time", 3), p = f.dim("plev", 4), y = f.dim("lat", 2);
        const int pc = f.var("plev", NC_DOUBLE, {p}), field = f.var("field", NC_FLOAT, {t, p, y}),
                  lat = f.var("lat", NC_FLOAT, {y});
        f.end_define();
        f.put(pc, std::vector<double>{50000, 70000, 85000, 100000});
        f.put(field, ramp<float>(3 * 4 * 2, 1, 0.5));
        f.put(lat, ramp<float>(2, 40, 1));
    }
    using Keep = std::optional<std::vector<std::size_t>>;
    struct Case {
        const char* name;
        Keep keep;
        std::vector<std::size_t> cut;  // empty: read whole
    };
    const Case cases[] = {
        {"surface", std::vector<std::size_t>{3}, {3}},
        {"top and surface", std::vector<std::size_t>{0, 3}, {0, 3}},
        {"unordered, twice", std::vector<std::size_t>{3, 1, 3}, {1, 3}},
        {"beyond the dimension", std::vector<std::size_t>{2, 9}, {2}},
        {"every level", std::vector<std::size_t>{0, 1, 2, 3}, {}},
        {"no level", std::vector<std::size_t>{}, {}},
        {"nothing asked", std::nullopt, {}},
    };
    for (const auto& path : {nc4, classic}) {
        const Dataset whole = open_netcdf(path, false);
        for (const bool fails : {false, true}) {
            for (const auto& c : cases) {
                if (fails && c.keep) continue;
                SCOPED_TRACE(path + ": " + (fails ? "fails" : c.name));
                std::vector<std::string> asked;
                NetcdfNarrowing narrowing{"plev",
                                          [&](const Variable& coord, const std::string& var,
                                              const std::vector<std::string>& dims) -> Keep {
                                              EXPECT_EQ(coord.to_doubles(),
                                                        (std::vector<double>{50000, 70000, 85000, 100000}));
                                              EXPECT_EQ(dims, std::vector<std::string>{"plev"});
                                              asked.push_back(var);
                                              if (fails) throw ValueError("no level");
                                              return c.keep;
                                          },
                                          true};
                const Dataset got = open_netcdf(path, false, narrowing);
                EXPECT_EQ(asked, std::vector<std::string>{"plev"});
                const Dataset want = c.cut.empty() ? whole : whole.isel("plev", c.cut);
                expect_same_dataset(got, want);
            }
        }
    }
}

// A file of 6 time steps (a coordinate in hours) with variables along time
// stored every way a range reading meets: deflated chunks of 2 steps and 1
// level, chunks of 4 steps, contiguous values (with a fixed time), time not
// first, integers, chars, and a variable shorter than an unlimited time.
void write_times_file(const std::string& path, bool unlimited) {
    NcFile f(path, kNc4);
    const int t = f.dim("time", unlimited ? NC_UNLIMITED : 6), p = f.dim("plev", 3), y = f.dim("lat", 5),
              x = f.dim("lon", 4), len = f.dim("len", 3);
    const int tc = f.var("time", NC_DOUBLE, {t});
    f.text(tc, "units", "hours since 2024-01-01 00:00:00");
    const int pc = f.var("plev", NC_DOUBLE, {p});
    f.text(pc, "units", "Pa");
    const int deflated = f.var("go3", NC_FLOAT, {t, p, y, x});
    f.chunked(deflated, {2, 1, 3, 4});
    f.deflate(deflated, true, 4);
    const int four = f.var("four_steps", NC_DOUBLE, {t, p, y, x});
    f.chunked(four, {4, 3, 5, 4});
    const int flat = f.var("flat", NC_FLOAT, {t, y});
    if (!unlimited) f.contiguous(flat);
    const int across = f.var("across", NC_FLOAT, {y, t});
    const int ints = f.var("ints", NC_INT, {t, p});
    const int label = f.var("label", NC_CHAR, {t, len});
    const int shorter = unlimited ? f.var("shorter", NC_FLOAT, {t, x}) : -1;
    f.end_define();
    // Every variable along time written to its 6 steps (a whole-variable
    // write stops at an unlimited dimension's current length).
    f.put(tc, {0}, {6}, ramp<double>(6, 0, 6));
    f.put(pc, std::vector<double>{50000, 85000, 100000});
    f.put(deflated, {0, 0, 0, 0}, {6, 3, 5, 4}, ramp<float>(6 * 3 * 5 * 4, 1, 0.5));
    f.put(four, {0, 0, 0, 0}, {6, 3, 5, 4}, ramp<double>(6 * 3 * 5 * 4, -9, 0.25));
    f.put(flat, {0, 0}, {6, 5}, ramp<float>(6 * 5, 3, 1));
    f.put(across, {0, 0}, {5, 6}, ramp<float>(5 * 6, 100, 1));
    f.put(ints, {0, 0}, {6, 3}, ramp<std::int32_t>(6 * 3, 10, 1));
    f.put(label, {0, 0}, {6, 3}, chars("t0at1bt2ct3dt4et5f"));
    if (unlimited) f.put(shorter, {0, 0}, {4, 4}, ramp<float>(4 * 4, 7, 1));
}

// A range of time steps (NetcdfNarrowing::range) reads as the whole reading
// cut to it, whatever the storage of each variable, alone or with levels
// left out, through zem's reader and through netCDF-C (a classic file).
TEST(Netcdf4ReaderNarrowing, TimeRangeReadsAsAWholeReadingCut) {
    const auto dir = zem_test::scratch_dir();
    const std::string fixed = (dir / "times_fixed.nc").string(), unlimited = (dir / "times_unlimited.nc").string();
    write_times_file(fixed, false);
    write_times_file(unlimited, true);
    const std::string classic = (dir / "times_classic.nc").string();
    {
        NcFile f(classic, NC_CLOBBER);
        const int t = f.dim("time", NC_UNLIMITED), y = f.dim("lat", 2);
        const int tc = f.var("time", NC_DOUBLE, {t});
        f.text(tc, "units", "hours since 2024-01-01 00:00:00");
        const int field = f.var("go3", NC_FLOAT, {t, y});
        f.end_define();
        f.put(tc, {0}, {6}, ramp<double>(6, 0, 6));
        f.put(field, {0, 0}, {6, 2}, ramp<float>(12, 1, 0.5));
    }
    using Range = std::optional<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* name;
        Range range;
        std::vector<std::size_t> cut;  // empty: every step
    };
    const Case cases[] = {
        {"the first step", std::pair<std::size_t, std::size_t>{0, 1}, {0}},
        {"inside one chunk", std::pair<std::size_t, std::size_t>{2, 3}, {2}},
        {"across chunks", std::pair<std::size_t, std::size_t>{1, 5}, {1, 2, 3, 4}},
        {"the last steps, past the shorter variable", std::pair<std::size_t, std::size_t>{4, 6}, {4, 5}},
        {"every step", std::pair<std::size_t, std::size_t>{0, 6}, {}},
        {"empty", std::pair<std::size_t, std::size_t>{3, 3}, {}},
        {"past the end", std::pair<std::size_t, std::size_t>{4, 7}, {}},
        {"none", std::nullopt, {}},
    };
    for (const auto& path : {fixed, unlimited, classic}) {
        const Dataset whole = open_netcdf(path, false);
        for (const bool levels : {false, true}) {
            if (levels && path == classic) continue;
            for (const auto& c : cases) {
                SCOPED_TRACE(path + (levels ? ", surface level: " : ": ") + c.name);
                int asked = 0;
                NetcdfNarrowing narrowing;
                if (levels) {
                    narrowing = {"plev",
                                 [](const Variable&, const std::string&, const std::vector<std::string>&) {
                                     return std::optional<std::vector<std::size_t>>(std::vector<std::size_t>{2});
                                 },
                                 true};
                }
                narrowing.range_dim = "time";
                narrowing.range = [&](const Variable& coord) {
                    ++asked;
                    EXPECT_EQ(coord.to_doubles(), ramp<double>(6, 0, 6));
                    return c.range;
                };
                const Dataset got = open_netcdf(path, false, narrowing);
                EXPECT_EQ(asked, 1);
                Dataset want = levels ? whole.isel("plev", std::vector<std::size_t>{2}) : whole;
                if (!c.cut.empty()) want = steps_of(want, c.cut);
                if (levels) {
                    EXPECT_EQ(got.encoding["dims_in_file"], (Value{{"plev", 3}}));
                } else {
                    EXPECT_FALSE(got.encoding.contains("dims_in_file"));
                }
                expect_same_dataset(got, want);
            }
        }
    }
}

// A reading plan (NetcdfNarrowing::plan) is asked once per file, with the
// file's header (its coordinates as stored and every variable's
// dimensions), before any other value is read, and the file reads as the
// narrowing the plan stands for: the steps it names, and its levels left
// out or, without levels_left_out, the field's other levels missing.
// Through zem's reader and through netCDF-C (a classic file) alike.
TEST(Netcdf4ReaderNarrowing, AReadingPlanReadsAsTheNarrowingItStandsFor) {
    const auto dir = zem_test::scratch_dir();
    const std::string fixed = (dir / "plan_fixed.nc").string(), unlimited = (dir / "plan_unlimited.nc").string();
    write_times_file(fixed, false);
    write_times_file(unlimited, true);
    const std::string classic = (dir / "plan_classic.nc").string();
    {
        NcFile f(classic, NC_CLOBBER);
        const int t = f.dim("time", NC_UNLIMITED), p = f.dim("lev", 3), y = f.dim("lat", 2);
        const int tc = f.var("time", NC_DOUBLE, {t});
        f.text(tc, "units", "hours since 2024-01-01 00:00:00");
        const int pc = f.var("lev", NC_DOUBLE, {p});
        f.text(pc, "units", "Pa");
        const int field = f.var("go3", NC_FLOAT, {t, p, y});
        f.end_define();
        f.put(tc, {0}, {6}, ramp<double>(6, 0, 6));
        f.put(pc, std::vector<double>{50000, 85000, 100000});
        f.put(field, {0, 0, 0}, {6, 3, 2}, ramp<float>(36, 1, 0.5));
    }
    for (const auto& path : {fixed, unlimited, classic}) {
        const std::string level = path == classic ? "lev" : "plev";
        const Dataset whole = open_netcdf(path, false);
        for (const bool left_out : {true, false}) {
            SCOPED_TRACE(path + (left_out ? ": levels left out" : ": levels missing"));
            int asked = 0;
            NetcdfNarrowing narrowing;
            narrowing.fields = {"go3"};
            narrowing.plan = [&](const FileHeader& header) {
                ++asked;
                EXPECT_EQ(header.coordinates["time"].to_doubles(), ramp<double>(6, 0, 6));
                EXPECT_EQ(header.coordinates["time"].dtype(), VarType::float64);  // as stored
                EXPECT_EQ(header.coordinates[level].attrs["units"], "Pa");
                const auto* dims = header.dims_of("go3");
                EXPECT_TRUE(dims && dims->at(1) == level);
                EXPECT_EQ(header.dims_of("nothing"), nullptr);
                return ReadPlan{.time_dim = "time",
                                .steps = std::pair<std::size_t, std::size_t>{1, 4},
                                .level_dim = level,
                                .levels = std::vector<std::size_t>{0, 2},
                                .levels_left_out = left_out};
            };
            const Dataset got = open_netcdf(path, false, narrowing);
            EXPECT_EQ(asked, 1);
            Dataset want = steps_of(whole, {1, 2, 3});
            if (left_out) {
                want = want.isel(level, std::vector<std::size_t>{0, 2});
                EXPECT_EQ(got.encoding["dims_in_file"], (Value{{level, 3}}));
                expect_same_dataset(got, want);
                continue;
            }
            // The field's middle level missing where zem's reader leaves it
            // unread; the rest as read whole.
            ASSERT_EQ(got["go3"].dims(), want["go3"].dims());
            const std::vector<double> g = got["go3"].to_doubles(), w = want["go3"].to_doubles();
            const std::size_t layer = got["go3"].size() / (3 * 3);
            for (std::size_t i = 0; i < g.size(); ++i) {
                if ((i / layer) % 3 == 1 && std::isnan(g[i])) continue;
                EXPECT_EQ(g[i], w[i]) << i;
            }
            for (const auto& name : want.variable_names()) {
                if (name == "go3" || !want[name].is_numeric()) continue;
                const auto wv = want[name].to_doubles(), gv = got[name].to_doubles();
                ASSERT_EQ(wv.size(), gv.size()) << name;
                for (std::size_t i = 0; i < wv.size(); ++i) EXPECT_TRUE(same_element(wv[i], gv[i])) << name << " " << i;
            }
        }
    }
}

// The chunks of the steps outside the range are not read: a file whose
// chunk outside it is damaged reads in the range, and fails whole.
TEST(Netcdf4ReaderNarrowing, TimeRangeLeavesTheOtherStepsUnread) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "steps.nc").string();
    constexpr std::size_t kSteps = 8, kCells = 256;
    {
        NcFile f(good, kNc4);
        const int t = f.dim("time", NC_UNLIMITED), c = f.dim("cell", kCells);
        const int tc = f.var("time", NC_DOUBLE, {t});
        f.text(tc, "units", "hours since 2024-01-01 00:00:00");
        const int v = f.var("marked", NC_INT, {t, c});
        f.chunked(v, {1, kCells});
        f.fletcher32(v);
        f.end_define();
        f.put(tc, {0}, {kSteps}, ramp<double>(kSteps, 0, 1));
        std::vector<std::int32_t> values(kSteps * kCells);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(0x5a000000 + i);
        f.put(v, {0, 0}, {kSteps, kCells}, values);
    }
    // The last step's chunk, found by its first values.
    std::string bytes = read_bytes(good);
    std::string first(16, '\0');
    for (std::size_t k = 0; k < 4; ++k) {
        const auto x = static_cast<std::uint32_t>(0x5a000000 + (kSteps - 1) * kCells + k);
        for (std::size_t b = 0; b < 4; ++b) first[4 * k + b] = static_cast<char>((x >> (8 * b)) & 0xff);
    }
    const std::size_t at = bytes.find(first);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = static_cast<char>(bytes[at + 100] ^ 0x10);
    const std::string damaged = (dir / "damaged.nc").string();
    write_bytes(damaged, bytes);
    EXPECT_THROW(open_netcdf(damaged, false), RuntimeError);
    NetcdfNarrowing narrowing;
    narrowing.range_dim = "time";
    narrowing.range = [](const Variable&) { return std::optional(std::pair<std::size_t, std::size_t>{2, 5}); };
    const Dataset got = open_netcdf(damaged, false, narrowing);
    expect_same_dataset(got, steps_of(open_netcdf(good, false), {2, 3, 4}));
}

// A field on pressure levels stored with its axes in the orders model
// chains write (the usual one, the level after the grid, time after the
// grid, both), every way the readers meet, read on a plan: the steps and
// levels planned alone, whatever the order. go3 at step t, level k,
// latitude y and longitude x is 1000 t + 100 k + 10 y + x. Where the
// chunks hold one step and one level, the chunk of step 3 at level 1 is
// damaged (its checksum fails), and where they hold one step, that of
// step 0: no plan reads them, and a reader that touched them would fail.
namespace {

constexpr std::size_t kOrderSteps = 6, kOrderLevels = 4, kOrderLats = 3, kOrderLons = 5;

float ordered_go3(std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
    return static_cast<float>(1000 * t + 100 * k + 10 * y + x);
}

enum class OrderStorage {
    step_and_level_chunks,  // one step and one level a chunk, Fletcher-32 (the chunk at step 3, level 1 damaged)
    step_chunks,            // one step a chunk, Fletcher-32 (the chunk of step 0 damaged)
    deflated_chunks,        // two steps and two latitudes a chunk (cut at the edge), shuffled and deflated
    deflate_alone_chunks,   // one step and three longitudes a chunk (cut at the edge), deflated
    unfiltered_chunks,      // one step, two levels and three longitudes a chunk
    contiguous,
    netcdf_c,  // as step_and_level_chunks, with an enum variable that leaves the file to netCDF-C
    classic,   // a classic file (64-bit offset)
};

// The length of dimension `name`.
std::size_t order_length(const std::string& name) {
    return name == "time" ? kOrderSteps : name == "plev" ? kOrderLevels : name == "lat" ? kOrderLats : kOrderLons;
}
using zem_test::axis_slot;

// go3 along `dims` in `storage`; the damaged chunk's first four values
// into `damaged_chunk` (none when no chunk is damaged).
void write_ordered_field(const std::string& path, const std::vector<std::string>& dims, OrderStorage storage,
                         std::vector<float>& damaged_chunk) {
    const bool classic = storage == OrderStorage::classic;
    NcFile f(path, classic ? NC_CLOBBER | NC_64BIT_OFFSET : kNc4);
    std::map<std::string, int> id;
    for (const std::string name : {"time", "plev", "lat", "lon"}) id[name] = f.dim(name, order_length(name));
    const int tc = f.var("time", NC_DOUBLE, {id["time"]});
    f.text(tc, "units", "hours since 2024-01-01 00:00:00");
    const int pc = f.var("plev", NC_DOUBLE, {id["plev"]});
    f.text(pc, "units", "Pa");
    f.text(pc, "standard_name", "air_pressure");
    const int yc = f.var("lat", NC_DOUBLE, {id["lat"]});
    const int xc = f.var("lon", NC_DOUBLE, {id["lon"]});
    std::vector<int> var_dims;
    for (const auto& d : dims) var_dims.push_back(id[d]);
    const int go3 = f.var("go3", NC_FLOAT, var_dims);
    // The chunk's length along each of (time, plev, lat, lon).
    std::vector<std::size_t> chunk;
    switch (storage) {
        case OrderStorage::step_and_level_chunks:
        case OrderStorage::netcdf_c: chunk = {1, 1, kOrderLats, kOrderLons}; break;
        case OrderStorage::step_chunks: chunk = {1, kOrderLevels, kOrderLats, kOrderLons}; break;
        case OrderStorage::deflated_chunks: chunk = {2, kOrderLevels, 2, kOrderLons}; break;
        case OrderStorage::deflate_alone_chunks: chunk = {1, kOrderLevels, kOrderLats, 3}; break;
        case OrderStorage::unfiltered_chunks: chunk = {1, 2, kOrderLats, 3}; break;
        default: break;
    }
    if (!chunk.empty()) {
        std::vector<std::size_t> sizes;
        for (const auto& d : dims) sizes.push_back(chunk[axis_slot(d)]);
        f.chunked(go3, sizes);
    } else if (!classic) {
        f.contiguous(go3);
    }
    if (storage == OrderStorage::deflated_chunks) f.deflate(go3, true, 4);
    if (storage == OrderStorage::deflate_alone_chunks) f.deflate(go3, false, 4);
    const bool damaged = storage == OrderStorage::step_and_level_chunks || storage == OrderStorage::step_chunks ||
                         storage == OrderStorage::netcdf_c;
    if (damaged) f.fletcher32(go3);
    if (storage == OrderStorage::netcdf_c) {
        nc_type flag_t = 0;
        ok(nc_def_enum(f.id, NC_UBYTE, "quality_t", &flag_t), "enum");
        const unsigned char good = 0;
        ok(nc_insert_enum(f.id, flag_t, "good", &good), "enum member");
        int quality = 0;
        ok(nc_def_var(f.id, "quality", flag_t, 1, &id["time"], &quality), "quality");
    }
    f.end_define();
    f.put(tc, ramp<double>(kOrderSteps, 0, 6));
    f.put(pc, std::vector<double>{10000, 50000, 85000, 100000});
    f.put(yc, ramp<double>(kOrderLats, 40, 1));
    f.put(xc, ramp<double>(kOrderLons, 0, 1));
    std::vector<std::size_t> shape;
    std::vector<std::vector<std::size_t>> every;
    for (const auto& d : dims) {
        shape.push_back(order_length(d));
        every.push_back(ramp<std::size_t>(shape.back()));
    }
    f.put(go3, {0, 0, 0, 0}, shape, zem_test::values_along<float>(dims, every, ordered_go3));
    // The first values of the damaged chunk (at step 3, level 1, or step
    // 0), in its row-major order.
    damaged_chunk.clear();
    if (!damaged) return;
    const bool one_step = storage == OrderStorage::step_chunks;
    const std::vector<std::size_t> origin = {one_step ? std::size_t{0} : std::size_t{3},
                                             one_step ? std::size_t{0} : std::size_t{1}, 0, 0};
    std::vector<std::vector<std::size_t>> in_chunk;
    for (const auto& d : dims) {
        in_chunk.push_back(ramp<std::size_t>(chunk[axis_slot(d)], static_cast<double>(origin[axis_slot(d)])));
    }
    damaged_chunk = zem_test::values_along<float>(dims, in_chunk, ordered_go3);
    damaged_chunk.resize(4);
}

}  // namespace

TEST(Netcdf4ReaderNarrowing, APlanReadsItsStepsAndLevelsAloneWhateverTheOrderOfTheFieldsAxes) {
    const auto dir = zem_test::scratch_dir();
    const struct {
        const char* name;
        OrderStorage storage;
    } storages[] = {
        {"chunks of one step and level", OrderStorage::step_and_level_chunks},
        {"chunks of one step", OrderStorage::step_chunks},
        {"shuffled and deflated chunks", OrderStorage::deflated_chunks},
        {"deflated chunks", OrderStorage::deflate_alone_chunks},
        {"chunks without filters", OrderStorage::unfiltered_chunks},
        {"contiguous", OrderStorage::contiguous},
        {"netCDF-C", OrderStorage::netcdf_c},
        {"classic", OrderStorage::classic},
    };
    const struct {
        const char* name;
        std::pair<std::size_t, std::size_t> steps;
        std::vector<std::size_t> levels;
        bool left_out;
    } plans[] = {
        {"steps 1 to 3, levels 0 and 2 left out", {1, 4}, {0, 2}, true},
        {"steps 2 to 5, the last level left out", {2, 6}, {3}, true},
        {"steps 1 to 5, levels 0 and 3 read and the others missing", {1, 6}, {0, 3}, false},
    };
    const double pressures[] = {10000, 50000, 85000, 100000};
    for (const auto& dims : zem_test::axis_orders()) {
        for (const auto& s : storages) {
            SCOPED_TRACE(fmt::format("go3({}), {}", fmt::join(dims, ", "), s.name));
            const std::string path =
                (dir / fmt::format("{}_{}.nc", fmt::join(dims, "_"), static_cast<int>(s.storage))).string();
            std::vector<float> first;
            write_ordered_field(path, dims, s.storage, first);
            if (!first.empty()) {
                std::string bytes = read_bytes(path);
                const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(first.data()), 16));
                ASSERT_NE(at, std::string::npos);
                bytes[at + 20] = static_cast<char>(bytes[at + 20] ^ 0x10);
                write_bytes(path, bytes);
                EXPECT_THROW(open_netcdf(path, false), RuntimeError);
            }
            for (const auto& p : plans) {
                SCOPED_TRACE(p.name);
                NetcdfNarrowing narrowing;
                narrowing.fields = {"go3"};
                narrowing.plan = [&](const FileHeader& header) {
                    const auto* field_dims = header.dims_of("go3");
                    EXPECT_TRUE(field_dims && *field_dims == dims);
                    return ReadPlan{.time_dim = "time",
                                    .steps = p.steps,
                                    .level_dim = "plev",
                                    .levels = p.levels,
                                    .levels_left_out = p.left_out};
                };
                Dataset got;
                try {
                    got = open_netcdf(path, false, narrowing);
                } catch (const Error& e) {
                    ADD_FAILURE() << e.what();
                    continue;
                }
                // The steps and levels the dataset holds, and the values
                // worked out for them; at the levels not read, missing or
                // (where a chunk holds levels read too) what the file holds.
                std::vector<std::size_t> steps, levels;
                for (std::size_t t = p.steps.first; t < p.steps.second; ++t) steps.push_back(t);
                for (std::size_t k = 0; k < kOrderLevels; ++k) {
                    if (!p.left_out || std::count(p.levels.begin(), p.levels.end(), k)) levels.push_back(k);
                }
                std::vector<std::size_t> shape;
                std::vector<std::vector<std::size_t>> along;
                for (const auto& d : dims) {
                    along.push_back(d == "time"   ? steps
                                    : d == "plev" ? levels
                                                  : ramp<std::size_t>(order_length(d)));
                    shape.push_back(along.back().size());
                }
                const std::vector<double> want = zem_test::values_along<double>(dims, along, ordered_go3);
                const std::vector<bool> read = zem_test::values_along<bool>(
                    dims, along, [&](std::size_t, std::size_t k, std::size_t, std::size_t) {
                        return std::count(p.levels.begin(), p.levels.end(), k) > 0;
                    });
                EXPECT_EQ(got["go3"].dims(), dims);
                EXPECT_EQ(got["go3"].shape(), shape);
                const std::vector<double> g = got["go3"].to_doubles();
                ASSERT_EQ(g.size(), want.size());
                for (std::size_t i = 0; i < g.size(); ++i) {
                    EXPECT_TRUE(g[i] == want[i] || (!read[i] && std::isnan(g[i]))) << i << ": " << g[i];
                }
                std::vector<double> times, plev;
                for (auto t : steps) times.push_back(6.0 * static_cast<double>(t));
                for (auto k : levels) plev.push_back(pressures[k]);
                EXPECT_EQ(got["time"].to_doubles(), times);
                EXPECT_EQ(got["plev"].to_doubles(), plev);
                EXPECT_EQ(got["lat"].to_doubles(), ramp<double>(kOrderLats, 40, 1));
            }
        }
    }
}

// netCDF-C reads a selection of a field in every order of its axes and
// every storage: one level of a field stored with its level last, positions
// with gaps between them (read in blocks and picked out), positions kept
// among missing ones, one point a step. go3 at step t, level k, latitude y
// and longitude x is 1000 t + 100 k + 10 y + x.
TEST(NetcdfCReader, ReadsTheValuesASelectionAsksInEveryOrderOfTheAxes) {
    using detail::AxisSelection;
    const auto dir = zem_test::scratch_dir();
    const struct {
        const char* name;
        OrderStorage storage;
    } storages[] = {
        {"chunks of one step and level", OrderStorage::step_and_level_chunks},
        {"shuffled and deflated chunks", OrderStorage::deflated_chunks},
        {"chunks without filters", OrderStorage::unfiltered_chunks},
        {"contiguous", OrderStorage::contiguous},
        {"classic", OrderStorage::classic},
    };
    // Per dimension: how it is read, and the positions asked (none: every).
    using Asked = std::map<std::string, std::pair<AxisSelection::Kind, std::vector<std::size_t>>>;
    const struct {
        const char* name;
        Asked asked;
    } selections[] = {
        {"steps 1 to 3 at level 2", {{"time", {AxisSelection::only, {1, 2, 3}}}, {"plev", {AxisSelection::only, {2}}}}},
        {"levels 0 and 3, latitudes 0 and 2",
         {{"plev", {AxisSelection::only, {0, 3}}}, {"lat", {AxisSelection::only, {0, 2}}}}},
        {"levels 1 and 2 among missing ones, longitudes 1, 2 and 4",
         {{"plev", {AxisSelection::missing, {1, 2}}}, {"lon", {AxisSelection::only, {1, 2, 4}}}}},
        {"steps 0 and 5, longitudes 0 and 4 among missing ones",
         {{"time", {AxisSelection::only, {0, 5}}}, {"lon", {AxisSelection::missing, {0, 4}}}}},
        {"one point a step",
         {{"plev", {AxisSelection::only, {3}}}, {"lat", {AxisSelection::only, {1}}}, {"lon", {AxisSelection::only, {2}}}}},
    };
    for (const auto& dims : zem_test::axis_orders()) {
        for (const auto& st : storages) {
            const std::string path =
                (dir / fmt::format("{}_{}.nc", fmt::join(dims, "_"), static_cast<int>(st.storage))).string();
            std::vector<float> unused;
            write_ordered_field(path, dims, st.storage, unused);
            for (const auto& sel : selections) {
                SCOPED_TRACE(fmt::format("go3({}), {}, {}", fmt::join(dims, ", "), st.name, sel.name));
                const RawFile f = detail::read_raw_netcdf_c(path, {}, [&](const RawFile& header) {
                    detail::Selection out(header.vars.size());
                    for (std::size_t i = 0; i < header.vars.size(); ++i) {
                        if (header.vars[i].name != "go3") continue;
                        for (const auto& d : dims) {
                            const auto a = sel.asked.find(d);
                            out[i].push_back(a == sel.asked.end() ? AxisSelection{}
                                                                  : AxisSelection{a->second.first, a->second.second});
                        }
                    }
                    return out;
                });
                const RawVar* go3 = nullptr;
                for (const auto& v : f.vars) go3 = v.name == "go3" ? &v : go3;
                ASSERT_NE(go3, nullptr);
                // The positions the values hold along each axis, and
                // whether each was asked.
                std::vector<std::vector<std::size_t>> along;
                std::vector<std::size_t> shape;
                for (const auto& d : dims) {
                    const auto a = sel.asked.find(d);
                    along.push_back(a == sel.asked.end() || a->second.first == AxisSelection::missing
                                        ? ramp<std::size_t>(order_length(d))
                                        : a->second.second);
                    shape.push_back(along.back().size());
                }
                EXPECT_EQ(go3->shape, shape);
                const auto want = zem_test::values_along<double>(dims, along, ordered_go3);
                const auto asked = zem_test::values_along<bool>(
                    dims, along, [&](std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
                        const std::size_t at[4] = {t, k, y, x};
                        for (const auto& [d, a] : sel.asked) {
                            if (std::find(a.second.begin(), a.second.end(), at[zem_test::axis_slot(d)]) ==
                                a.second.end()) {
                                return false;
                            }
                        }
                        return true;
                    });
                const auto* got = std::get_if<Array<float>>(&go3->data);
                ASSERT_NE(got, nullptr);
                ASSERT_EQ(got->size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    const double g = (*got)[i];
                    EXPECT_TRUE(g == want[i] || (!asked[i] && std::isnan(g))) << i << ": " << g << " for " << want[i];
                }
            }
        }
    }
}

// Contiguous values on a plan whatever the order of the axes: a field of
// some 3 MB, read in parts that cut the grid (the last one short), and a
// field the writer never wrote (no storage: every value the fill value),
// read by zem's own reader on the steps and levels planned alone. go3 at
// step t, level k, latitude y and longitude x is ((4 t + k) 110 + y) 300 + x.
TEST(Netcdf4ReaderNarrowing, ContiguousFieldsWrittenOrNotAreReadOnAPlanWhateverTheOrderOfTheirAxes) {
    const auto dir = zem_test::scratch_dir();
    constexpr std::size_t kT = 6, kK = 4, kY = 110, kX = 300;
    const auto length = [](const std::string& d) { return d == "time" ? kT : d == "plev" ? kK : d == "lat" ? kY : kX; };
    const auto value = [](std::size_t t, std::size_t k, std::size_t y, std::size_t x) {
        return static_cast<float>(((kK * t + k) * kY + y) * kX + x);
    };
    const struct {
        std::pair<std::size_t, std::size_t> steps;
        std::vector<std::size_t> levels;
    } plans[] = {{{1, 4}, {0, 2}}, {{2, 6}, {3}}, {{0, 6}, {1}}};
    for (const auto& dims : zem_test::axis_orders()) {
        const std::string path = (dir / fmt::format("{}.nc", fmt::join(dims, "_"))).string();
        {
            NcFile f(path, kNc4);
            std::map<std::string, int> id;
            for (const std::string name : {"time", "plev", "lat", "lon"}) id[name] = f.dim(name, length(name));
            const int tc = f.var("time", NC_DOUBLE, {id["time"]});
            f.text(tc, "units", "hours since 2024-01-01 00:00:00");
            const int pc = f.var("plev", NC_DOUBLE, {id["plev"]});
            std::vector<int> var_dims;
            std::vector<std::size_t> shape;
            std::vector<std::vector<std::size_t>> every;
            for (const auto& d : dims) {
                var_dims.push_back(id[d]);
                shape.push_back(length(d));
                every.push_back(ramp<std::size_t>(shape.back()));
            }
            const int go3 = f.var("go3", NC_FLOAT, var_dims);
            f.contiguous(go3);
            f.contiguous(f.var("unwritten", NC_FLOAT, var_dims));
            f.end_define();
            f.put(tc, ramp<double>(kT, 0, 6));
            f.put(pc, std::vector<double>{10000, 50000, 85000, 100000});
            f.put(go3, {0, 0, 0, 0}, shape, zem_test::values_along<float>(dims, every, value));
        }
        for (const auto& p : plans) {
            SCOPED_TRACE(fmt::format("go3({}), steps {} to {}, levels {}", fmt::join(dims, ", "), p.steps.first,
                                     p.steps.second - 1, fmt::join(p.levels, " and ")));
            detail::Narrowing narrowing;
            narrowing.dim = "plev";
            narrowing.leave_out = true;
            narrowing.keep = [&](const RawVar&, const std::string&, const std::vector<std::string>&) {
                return std::optional(p.levels);
            };
            narrowing.range_dim = "time";
            narrowing.range = [&](const RawVar&) { return std::optional(p.steps); };
            const std::optional<RawFile> got = detail::read_raw_netcdf4(path, &narrowing);
            if (!got) {
                ADD_FAILURE() << "the file was left to netCDF-C";
                continue;
            }
            std::vector<std::size_t> steps, shape;
            for (std::size_t t = p.steps.first; t < p.steps.second; ++t) steps.push_back(t);
            std::vector<std::vector<std::size_t>> along;
            for (const auto& d : dims) {
                along.push_back(d == "time" ? steps : d == "plev" ? p.levels : ramp<std::size_t>(length(d)));
                shape.push_back(along.back().size());
            }
            const std::vector<float> want = zem_test::values_along<float>(dims, along, value);
            bool go3_seen = false, unwritten_seen = false;
            for (const RawVar& v : got->vars) {
                if (v.name != "go3" && v.name != "unwritten") continue;
                (v.name == "go3" ? go3_seen : unwritten_seen) = true;
                EXPECT_EQ(v.dims, dims) << v.name;
                EXPECT_EQ(v.shape, shape) << v.name;
                const auto* values = std::get_if<Array<float>>(&v.data);
                ASSERT_NE(values, nullptr) << v.name;
                ASSERT_EQ(values->size(), want.size()) << v.name;
                const auto off = v.name == "go3"
                                     ? std::mismatch(values->begin(), values->end(), want.begin()).first
                                     : std::find_if(values->begin(), values->end(), [](float x) { return x != NC_FILL_FLOAT; });
                EXPECT_TRUE(off == values->end()) << v.name << " at " << (off - values->begin()) << ": " << *off;
            }
            EXPECT_TRUE(go3_seen && unwritten_seen);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Files read through netCDF-C in a helper process.
// ---------------------------------------------------------------------------

namespace {

// A netCDF-4 file zem's own reader leaves to netCDF-C (variables of
// user-defined types), with texts in HDF5's global heap (strings, a vlen)
// and more variables than fit an object header's compact link list.
void write_user_types_mix(const std::string& path) {
    NcFile f(path, kNc4);
    f.text(NC_GLOBAL, "title", "user types");
    f.strings(NC_GLOBAL, "names", {"alpha", "beta"});
    const int x = f.dim("x", 3), t = f.dim("t", NC_UNLIMITED);
    nc_type flag_t = 0, pair_t = 0, ragged_t = 0;
    ok(nc_def_enum(f.id, NC_SHORT, "flag_t", &flag_t), "enum");
    for (short k = 0; k < 3; ++k) ok(nc_insert_enum(f.id, flag_t, ("level" + std::to_string(k)).c_str(), &k), "member");
    ok(nc_def_compound(f.id, 8, "pair_t", &pair_t), "compound");
    ok(nc_insert_compound(f.id, pair_t, "a", 0, NC_INT), "member");
    ok(nc_insert_compound(f.id, pair_t, "b", 4, NC_FLOAT), "member");
    ok(nc_def_vlen(f.id, "ragged_t", NC_INT, &ragged_t), "vlen");
    int flags = 0, pairs = 0, ragged = 0;
    ok(nc_def_var(f.id, "flags", flag_t, 1, &x, &flags), "flags");
    ok(nc_def_var(f.id, "pairs", pair_t, 1, &x, &pairs), "pairs");
    ok(nc_def_var(f.id, "ragged", ragged_t, 1, &x, &ragged), "ragged");
    const int xc = f.var("x", NC_DOUBLE, {x});
    const int s = f.var("s", NC_STRING, {x});
    std::vector<int> series;
    for (int i = 0; i < 10; ++i) {
        series.push_back(f.var(fmt::format("v{}", i), NC_FLOAT, {t, x}));
        f.text(series.back(), "units", "ppb");
        f.fill(series.back(), -1.0f);
    }
    f.end_define();
    const short fv[3] = {2, 0, 1};
    ok(nc_put_var(f.id, flags, fv), "flags");
    const std::int32_t pv[6] = {1, 0, 3, 0, 5, 0};
    ok(nc_put_var(f.id, pairs, pv), "pairs");
    int r1[] = {1}, r2[] = {2, 3};
    nc_vlen_t rv[3] = {{1, r1}, {2, r2}, {0, nullptr}};
    ok(nc_put_var(f.id, ragged, rv), "ragged");
    f.put(xc, std::vector<double>{1.5, 2.5, 3.5});
    f.put_strings(s, {0}, {3}, {"one", "", "three"});
    for (std::size_t i = 0; i < series.size(); ++i) {
        f.put(series[i], {0, 0}, {2, 3}, ramp<float>(6, static_cast<double>(i), 0.5));
    }
}

std::vector<std::string> error_texts(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::exception& e) {
        return {e.what()};
    }
    return {};
}

// Tests whose readers warn (on the variables they leave out) or fail on
// damaged files: the fixture holds what they log.
class NetcdfHelperLog : public zem_test::LogCheckedTest {};
class NetcdfDamagedCopies : public zem_test::LogCheckedTest {};

}  // namespace

// What the helper hands over is what netCDF-C reads in this process, for
// files of every kind (the user-defined types left out, named).
TEST_F(NetcdfHelperLog, HandsOverWhatNetcdfCReads) {
    const auto dir = zem_test::scratch_dir();
    const Fixture fixtures[] = {
        {"user_types_mix", write_user_types_mix, false},
        {"contiguous_types", write_contiguous_types, true},
        {"attributes", write_attributes, true},
        {"compact_and_chunked_strings", write_compact_and_chunked_strings, true},
        {"unlimited_ragged", write_unlimited_ragged, true},
    };
    for (const auto& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        const std::string path = write_fixture(fx, dir);
        const RawFile want = detail::read_raw_netcdf_c(path);
        const RawFile got = detail::read_raw_netcdf_c_isolated(path);
        expect_same_raw(want, got);
        EXPECT_EQ(want.left_out, got.left_out);
    }
    const RawFile mix = detail::read_raw_netcdf_c_isolated((dir / "user_types_mix.nc").string());
    EXPECT_EQ(mix.left_out, (std::vector<std::string>{"pairs", "ragged"}));
    // A relative path that begins with "-" is a file to the helper, not an
    // option.
    std::filesystem::copy_file(dir / "user_types_mix.nc", dir / "-mix.nc");
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::optional<RawFile> dashed;
    EXPECT_NO_THROW(dashed = detail::read_raw_netcdf_c_isolated("-mix.nc"));
    std::filesystem::current_path(cwd);
    if (dashed) expect_same_raw(mix, *dashed);
    // Through open_netcdf, which hands such files to the helper.
    const Dataset ds = open_netcdf((dir / "user_types_mix.nc").string());
    EXPECT_EQ(ds["flags"].to_doubles(), (std::vector<double>{2, 0, 1}));
    EXPECT_EQ(ds["s"].values<OptString>(), (Array<OptString>{"one", "", "three"}));
    EXPECT_EQ(ds["v9"].to_doubles(), (std::vector<double>{9, 9.5, 10, 10.5, 11, 11.5}));
}

// Values of every kind of attribute and variable the readers produce, the
// ones JSON cannot hold (NaN, infinities, unsigned values, texts that are
// not UTF-8) included, survive being handed over.
TEST(NetcdfHelper, HandOverKeepsEveryValue) {
    RawFile f;
    f.dims = {{"x", 2}, {"n", 0}};
    f.attrs = Value::object();
    f.attrs["nan"] = kNaN;
    f.attrs["inf"] = Value::array({-kInf, 1.5});
    f.attrs["big"] = std::uint64_t{18446744073709551615u};
    f.attrs["neg"] = std::int64_t{-3};
    f.attrs["bytes"] = std::string("\xff\x00z", 3);
    f.attrs["list"] = Value::array({"a", "b"});
    auto var = [](std::string name, nc_type type, ArrayData data) {
        RawVar v;
        v.name = std::move(name);
        v.type = type;
        v.dims = {"x"};
        v.shape = {2};
        v.attrs = Value::object();
        v.data = std::move(data);
        return v;
    };
    f.vars.push_back(var("d", NC_DOUBLE, Array<double>{kNaN, -0.0}));
    f.vars.push_back(var("f", NC_FLOAT, Array<float>{kNaNf, 3.25f}));
    f.vars.push_back(var("i", NC_INT64, Array<std::int64_t>{INT64_MIN, 7}));
    f.vars.push_back(var("s", NC_STRING, Array<OptString>{std::string("a\0b", 3), std::nullopt}));
    f.vars.back().attrs["_FillValue"] = "";
    RawVar c = var("c", NC_CHAR, Array<double>{});
    c.chars = std::string("ab\0\0", 4);
    f.vars.push_back(c);
    f.left_out = {"pairs"};

    const std::string path = (zem_test::scratch_dir() / "raw.bin").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    detail::write_raw_file(fd, f);
    ::lseek(fd, 0, SEEK_SET);
    const RawFile got = detail::read_raw_file(fd);
    expect_same_raw(f, got);
    EXPECT_TRUE(got.attrs["big"].is_number_unsigned());
    EXPECT_TRUE(got.attrs["neg"].is_number_integer() && !got.attrs["neg"].is_number_unsigned());
    EXPECT_EQ(got.left_out, f.left_out);
    // Cut short anywhere: an error, never a partial file.
    const auto size = ::lseek(fd, 0, SEEK_END);
    for (off_t len : {off_t{0}, off_t{3}, size / 2, size - 1}) {
        ASSERT_EQ(::ftruncate(fd, len), 0);
        ::lseek(fd, 0, SEEK_SET);
        EXPECT_THROW(detail::read_raw_file(fd), RuntimeError) << len;
    }
    ::close(fd);
}

// Files no format claims get netCDF-C's own answer, helper or not.
TEST(NetcdfHelper, FilesOfNoFormatGetNetcdfCsAnswer) {
    const auto dir = zem_test::scratch_dir();
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty.nc", ""},
        {"short.nc", "CD"},
        {"text.nc", "station,value\nA,1\n"},
        {"cdf9.nc", std::string("CDF\x09", 4) + std::string(60, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / c.name).string();
        write_bytes(path, c.content);
        const auto want = error_texts([&] { detail::read_raw_netcdf_c(path); });
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(error_texts([&] { detail::read_raw_netcdf_c_isolated(path); }), want);
    }
}

// A tiny file that declares far more values than it could hold (an
// unwritten 4 GiB variable): the helper stops at its memory limit, and the
// caller gets an error naming the file instead of gigabytes of fill.
TEST(NetcdfHelper, ValuesFarBeyondTheFileExceedTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "no address-space limit under the sanitizers";
#endif
    const std::string path = (zem_test::scratch_dir() / "vast.nc").string();
    {
        NcFile f(path, kNc4);
        const int y = f.dim("y", 32768), x = f.dim("x", 16384), n = f.dim("n", 1);
        nc_type pair_t = 0;
        ok(nc_def_compound(f.id, 8, "pair_t", &pair_t), "compound");
        ok(nc_insert_compound(f.id, pair_t, "a", 0, NC_INT), "member");
        ok(nc_insert_compound(f.id, pair_t, "b", 4, NC_INT), "member");
        int pairs = 0;
        ok(nc_def_var(f.id, "pairs", pair_t, 1, &n, &pairs), "pairs");
        const int v = f.var("vast", NC_DOUBLE, {y, x});
        f.chunked(v, {1024, 1024});
    }
    ASSERT_LT(std::filesystem::file_size(path), 100000u);
    try {
        open_netcdf(path);
        ADD_FAILURE() << "read 4 GiB of fill values";
    } catch (const RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
        EXPECT_NE(what.find("exceeded the memory limit"), std::string::npos) << what;
    }
}

// Damaged copies of a file zem's own reader leaves to netCDF-C, one byte
// changed in HDF5's heaps, crash netCDF-C 4.9 / HDF5 1.10 (segmentation
// faults): each costs an error naming the file, and reading goes on.
TEST_F(NetcdfHelperLog, CrashesEndAsAnErrorForThatFile) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "good.nc").string();
    write_user_types_mix(good);
    const std::string bytes = read_bytes(good);
    const struct {
        std::size_t at;
        unsigned char mask;
        bool vast_copy;  // HDF5 copies a size read from the damaged heap (717 GB, nearly 2^64 bytes)
    } cases[] = {{2100, 167, true}, {2618, 189, false}, {2719, 231, true}, {2857, 253, false}};
    for (const auto& c : cases) {
#if defined(__SANITIZE_THREAD__)
        // The thread checker walks the shadow memory of the whole range
        // before it copies: the copy never reaches the fault, and the
        // helper runs out of time instead of crashing.
        if (c.vast_copy) continue;
#endif
        SCOPED_TRACE(fmt::format("byte {} ^ {}", c.at, c.mask));
        std::string damaged = bytes;
        damaged[c.at] = static_cast<char>(damaged[c.at] ^ c.mask);
        const std::string path = (dir / fmt::format("damaged-{}.nc", c.at)).string();
        write_bytes(path, damaged);
        try {
            open_netcdf(path);
            ADD_FAILURE() << "read the damaged file";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + ": netCDF-C crashed reading the file (", 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(open_netcdf(good)["x"].to_doubles(), (std::vector<double>{1.5, 2.5, 3.5}));
}

// A file only netCDF-C reads (an enum variable), read on a plan: the helper
// reads the steps and levels decided alone. go3's chunk of the first step
// on the last level is damaged (its checksum fails): a plan that leaves it
// out reads the file, the file read whole fails.
namespace {

constexpr std::size_t kPlanSteps = 6, kPlanLevels = 4, kPlanCells = 64;

float go3_at(std::size_t t, std::size_t k, std::size_t c) { return static_cast<float>(1000 * t + 100 * k + c); }

void write_netcdf_c_steps(const std::string& path) {
    NcFile f(path, kNc4);
    const int t = f.dim("time", NC_UNLIMITED), p = f.dim("plev", kPlanLevels), c = f.dim("cell", kPlanCells),
              w = f.dim("nchar", 2);
    nc_type flag_t = 0;
    ok(nc_def_enum(f.id, NC_SHORT, "flag_t", &flag_t), "enum");
    for (short k = 0; k < 60; ++k) ok(nc_insert_enum(f.id, flag_t, fmt::format("f{}", k).c_str(), &k), "member");
    const int tc = f.var("time", NC_DOUBLE, {t});
    f.text(tc, "units", "hours since 2024-01-01 00:00:00");
    const int pc = f.var("plev", NC_DOUBLE, {p});
    f.text(pc, "units", "Pa");
    const int cc = f.var("cell", NC_INT, {c});
    const int go3 = f.var("go3", NC_FLOAT, {t, p, c});
    f.chunked(go3, {1, 1, kPlanCells});
    f.fletcher32(go3);
    const int ps = f.var("ps", NC_DOUBLE, {t, c});
    int flag = 0;
    ok(nc_def_var(f.id, "flag", flag_t, 2, std::vector<int>{t, p}.data(), &flag), "flag");
    const int code = f.var("code", NC_INT64, {p});
    const int label = f.var("label", NC_CHAR, {p, w});
    const int name = f.var("name", NC_STRING, {t});
    f.end_define();
    f.put(tc, {0}, {kPlanSteps}, ramp<double>(kPlanSteps, 0, 6));
    f.put(pc, std::vector<double>{10000, 20000, 50000, 100000});
    f.put(cc, ramp<std::int32_t>(kPlanCells));
    std::vector<float> g;
    std::vector<double> surface;
    std::vector<short> flags;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kPlanSteps; ++i) {
        for (std::size_t k = 0; k < kPlanLevels; ++k) {
            for (std::size_t j = 0; j < kPlanCells; ++j) g.push_back(go3_at(i, k, j));
            flags.push_back(static_cast<short>(10 * i + k));
        }
        for (std::size_t j = 0; j < kPlanCells; ++j) surface.push_back(100000.0 + 10.0 * i + j);
        names.push_back(fmt::format("s{}", i));
    }
    f.put(go3, {0, 0, 0}, {kPlanSteps, kPlanLevels, kPlanCells}, g);
    f.put(ps, {0, 0}, {kPlanSteps, kPlanCells}, surface);
    const std::size_t start[2] = {0, 0}, count[2] = {kPlanSteps, kPlanLevels};
    ok(nc_put_vara(f.id, flag, start, count, flags.data()), "flag");
    f.put(code, std::vector<std::int64_t>{0, 10, 20, 30});
    f.put(label, {0, 0}, {kPlanLevels, 2}, chars("L0L1L2L3"));
    f.put_strings(name, {0}, {kPlanSteps}, names);
}

}  // namespace

TEST(NetcdfHelperNarrowing, ReadsOnlyTheStepsAndLevelsPlanned) {
    const auto dir = zem_test::scratch_dir();
    const std::string good = (dir / "steps.nc").string();
    write_netcdf_c_steps(good);
    ASSERT_FALSE(detail::read_raw_native(good).has_value());  // netCDF-C's alone
    // go3's chunk of step 0, level 3 (values 300, 301, ...) damaged.
    std::string bytes = read_bytes(good);
    std::string first(16, '\0');
    for (std::size_t j = 0; j < 4; ++j) {
        const float x = go3_at(0, 3, j);
        std::memcpy(first.data() + 4 * j, &x, 4);
    }
    const std::size_t at = bytes.find(first);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = static_cast<char>(bytes[at + 100] ^ 0x10);
    const std::string damaged = (dir / "damaged.nc").string();
    write_bytes(damaged, bytes);
    EXPECT_THROW(open_netcdf(damaged, false), RuntimeError);

    using Steps = std::optional<std::pair<std::size_t, std::size_t>>;
    using Levels = std::optional<std::vector<std::size_t>>;
    const struct {
        const char* name;
        Steps steps;
        Levels levels;
        bool left_out;
    } cases[] = {
        {"a window of steps, two levels left out", Steps({1, 4}), Levels(std::vector<std::size_t>{0, 2}), true},
        {"steps from the first, the last level missing", Steps({0, 3}), Levels(std::vector<std::size_t>{0, 1, 2}),
         false},
        {"the last step alone", Steps({5, 6}), std::nullopt, true},
        {"one level left out, every step", std::nullopt, Levels(std::vector<std::size_t>{1}), true},
        {"the damaged level missing", Steps({0, 2}), Levels(std::vector<std::size_t>{1}), false},
        {"nothing decided", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The steps and levels the dataset holds, and the levels read.
        std::vector<std::size_t> steps, levels, read_levels;
        for (std::size_t i = c.steps ? c.steps->first : 0; i < (c.steps ? c.steps->second : kPlanSteps); ++i) {
            steps.push_back(i);
        }
        for (std::size_t k = 0; k < kPlanLevels; ++k) {
            const bool asked = !c.levels || std::count(c.levels->begin(), c.levels->end(), k);
            if (asked) read_levels.push_back(k);
            if (asked || !c.left_out) levels.push_back(k);
        }
        const bool reads_the_damage = steps.front() == 0 && read_levels.back() == 3;
        int asked = 0;
        NetcdfNarrowing narrowing;
        narrowing.fields = {"go3"};
        narrowing.plan = [&](const FileHeader& header) {
            ++asked;
            EXPECT_EQ(header.coordinates["time"].to_doubles(), ramp<double>(kPlanSteps, 0, 6));
            EXPECT_EQ(header.coordinates["plev"].attrs["units"], "Pa");
            const auto* dims = header.dims_of("flag");
            EXPECT_TRUE(dims && *dims == (std::vector<std::string>{"time", "plev"}));
            return ReadPlan{.time_dim = c.steps ? "time" : "",
                            .steps = c.steps,
                            .level_dim = c.levels ? "plev" : "",
                            .levels = c.levels,
                            .levels_left_out = c.left_out};
        };
        if (reads_the_damage) {
            EXPECT_THROW(open_netcdf(damaged, false, narrowing), RuntimeError);
        }
        asked = 0;
        const Dataset got = open_netcdf(reads_the_damage ? good : damaged, false, narrowing);
        EXPECT_EQ(asked, 1);

        const std::size_t nt = steps.size(), nk = levels.size();
        std::vector<double> time, plev, ps, flag, code, go3;
        std::vector<std::string> label, name;
        const double pressures[] = {10000, 20000, 50000, 100000};
        for (auto k : levels) {
            plev.push_back(pressures[k]);
            code.push_back(10.0 * k);
            label.push_back(fmt::format("L{}", k));
        }
        for (auto i : steps) {
            time.push_back(6.0 * i);
            name.push_back(fmt::format("s{}", i));
            for (auto k : levels) {
                flag.push_back(10.0 * i + k);
                const bool read = std::count(read_levels.begin(), read_levels.end(), k) > 0;
                for (std::size_t j = 0; j < kPlanCells; ++j) go3.push_back(read ? go3_at(i, k, j) : kNaN);
            }
            for (std::size_t j = 0; j < kPlanCells; ++j) ps.push_back(100000.0 + 10.0 * i + j);
        }
        EXPECT_EQ(got["go3"].shape(), (std::vector<std::size_t>{nt, nk, kPlanCells}));
        const std::vector<double> g = got["go3"].to_doubles();
        ASSERT_EQ(g.size(), go3.size());
        for (std::size_t i = 0; i < g.size(); ++i) EXPECT_TRUE(same_element(g[i], go3[i])) << i;
        EXPECT_EQ(got["time"].to_doubles(), time);
        EXPECT_EQ(got["plev"].to_doubles(), plev);
        EXPECT_EQ(got["cell"].to_doubles(), ramp<double>(kPlanCells));
        EXPECT_EQ(got["ps"].shape(), (std::vector<std::size_t>{nt, kPlanCells}));
        EXPECT_EQ(got["ps"].to_doubles(), ps);
        EXPECT_EQ(got["flag"].shape(), (std::vector<std::size_t>{nt, nk}));
        EXPECT_EQ(got["flag"].to_doubles(), flag);
        EXPECT_EQ(got["code"].to_doubles(), code);
        std::vector<std::string> got_label, got_name;
        for (const auto& x : got["label"].values<OptString>()) got_label.push_back(x.value_or("?"));
        for (const auto& x : got["name"].values<OptString>()) got_name.push_back(x.value_or("?"));
        EXPECT_EQ(got_label, label);
        EXPECT_EQ(got_name, name);
        if (nk < kPlanLevels) {
            EXPECT_EQ(got.encoding["dims_in_file"], (Value{{"plev", kPlanLevels}}));
        } else {
            EXPECT_FALSE(got.encoding.contains("dims_in_file"));
        }

        // What the helper hands over says what it left out, so that it is
        // not cut again.
        detail::Narrowing raw;
        if (c.levels) {
            raw.dim = "plev";
            raw.leave_out = c.left_out;
            raw.keep = [&](const RawVar&, const std::string& var,
                           const std::vector<std::string>&) -> std::optional<std::vector<std::size_t>> {
                if (c.left_out || var == "go3") return c.levels;
                return std::nullopt;
            };
        }
        if (c.steps) {
            raw.range_dim = "time";
            raw.range = [&](const RawVar&) { return c.steps; };
        }
        const RawFile f = detail::read_raw_netcdf_c_isolated(reads_the_damage ? good : damaged, &raw);
        EXPECT_EQ(f.left_out_of, c.levels && c.left_out ? kPlanLevels : 0);
        EXPECT_EQ(f.range_of, c.steps && nt < kPlanSteps ? kPlanSteps : 0);
        EXPECT_EQ(f.dims, (std::vector<std::pair<std::string, std::size_t>>{
                              {"time", nt}, {"plev", nk}, {"cell", kPlanCells}, {"nchar", 2}}));
    }
}

// ---------------------------------------------------------------------------
// Damaged copies of small files: every length the file can be cut to
// within its first 4 KiB, and bytes of the first 4 KiB changed (a seeded
// set). Each open ends in an error naming the file or in the dataset
// netCDF-C reads from the same bytes (read in the helper: netCDF-C itself
// may crash on them).
// ---------------------------------------------------------------------------

namespace {

// How reading one damaged copy went.
struct DamageTally {
    int read = 0, refused = 0, by_netcdf_c = 0;
};

void open_damaged(const std::string& path, DamageTally& tally) {
    try {
        open_netcdf(path);
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
        ++tally.refused;
        return;
    }
    // Files zem's own readers leave to netCDF-C are read by it; those they
    // take must read as netCDF-C reads them.
    const std::optional<RawFile> native = detail::read_raw_native(path);
    if (!native) {
        ++tally.by_netcdf_c;
        return;
    }
    ++tally.read;
    try {
        expect_same_raw(detail::read_raw_netcdf_c_isolated(path), *native);
    } catch (const RuntimeError& e) {
        ADD_FAILURE() << "only zem's reader read the file; netCDF-C: " << e.what();
    }
}

}  // namespace

TEST_F(NetcdfDamagedCopies, CleanErrorOrWhatNetcdfCReads) {
    const auto dir = zem_test::scratch_dir();
    const Fixture fixtures[] = {
        {"small_mix", write_small_mix, true},
        {"user_types_mix", write_user_types_mix, false},
        {"classic", [](const std::string& p) { write_classic_types(p, NC_CLOBBER | NC_64BIT_OFFSET); }, true},
        {"written_by_zem",
         [](const std::string& p) {
             write_netcdf(zem_test::station_time_dataset({"A", "B"}, {45, 46}, {5, 6}, {0, 1, 2}, "o3", {1, 2, kNaNf, 4, 5, 6}), p);
         },
         true},
    };
    std::mt19937 random(20261213);
    for (const auto& fx : fixtures) {
        SCOPED_TRACE(fx.name);
        const std::string bytes = read_bytes(write_fixture(fx, dir));
        const std::string path = (dir / (std::string(fx.name) + "-damaged.nc")).string();
        const std::size_t head = std::min<std::size_t>(bytes.size(), 4096);
        DamageTally cuts, flips;
        for (std::size_t len = 0; len < head; ++len) {
            write_bytes(path, bytes.substr(0, len));
            SCOPED_TRACE(fmt::format("cut to {} bytes", len));
            open_damaged(path, cuts);
        }
        for (int k = 0; k < 32; ++k) {
            std::string damaged = bytes;
            const std::size_t at = random() % head;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
            write_bytes(path, damaged);
            SCOPED_TRACE(fmt::format("byte {} changed", at));
            open_damaged(path, flips);
        }
        // Not every damaged copy was refused.
        EXPECT_GT(flips.read + flips.by_netcdf_c, 0);
    }
}

#pragma once
// What open_netcdf reads from a file before decoding: dimensions,
// attributes and the stored values of every variable of the root group, in
// the file's order. netCDF-C fills it for every format it knows, one file
// at a time behind netcdf_mutex(); zem's own readers of classic and
// netCDF-4 files fill it without any lock, so threads read files side by
// side. They cover the files netCDF-C and HDF5 write and decline the rest.
#include <netcdf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"

namespace zem::detail {

struct RawVar {
    std::string name;
    nc_type type = NC_NAT;
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    // Attributes as netCDF-C gives them: NC_CHAR as one text (trailing NULs
    // dropped), NC_STRING as texts, reals as doubles, integers as int64
    // (uint64 unsigned); one value alone, several as a list.
    Value attrs;
    // Numbers: float32 for NC_FLOAT, float64 for NC_DOUBLE, int64 for every
    // integer type (uint64 with values from 2^63 up: float64); OptString for NC_STRING (never missing; an absent
    // string is empty).
    ArrayData data;
    std::string chars;  // NC_CHAR values, row-major
};

struct RawFile {
    std::vector<std::pair<std::string, std::size_t>> dims;
    Value attrs;
    std::vector<RawVar> vars;
};

// The text of NC_CHAR values as netCDF-C hands it on: trailing NULs dropped.
inline std::string char_text(std::string_view chars) {
    while (!chars.empty() && chars.back() == '\0') chars.remove_suffix(1);
    return std::string(chars);
}

// An attribute's values as RawVar::attrs holds them: one alone, several as
// a list, none as an empty list.
template <class T>
Value attribute_values(const std::vector<T>& values) {
    if (values.size() == 1) return Value(values[0]);
    Value arr = Value::array();
    for (const auto& x : values) arr.push_back(x);
    return arr;
}

// uint64 values as RawVar::data holds them: int64 while every value fits,
// float64 (the nearest double) when one is 2^63 or more.
template <class U>
ArrayData uint64_values(const std::vector<U>& values) {
    static_assert(sizeof(U) == 8 && std::is_unsigned_v<U>);
    const bool fits = std::all_of(values.begin(), values.end(), [](U x) { return x <= static_cast<U>(INT64_MAX); });
    if (fits) return Array<std::int64_t>(values.begin(), values.end());
    return Array<double>(values.begin(), values.end());
}

// Through netCDF-C, holding netcdf_mutex(). RuntimeError naming the file
// when netCDF-C cannot read it.
RawFile read_raw_netcdf_c(const std::string& path);

// Through zem's own reader of netCDF-4 files, without any lock. None when
// the file is not an HDF5 file, uses something this reader does not cover
// or does not check out: the caller then asks netCDF-C, which reads it or
// says what is wrong with it. RuntimeError naming the file when it is
// certainly damaged (a checksum that does not match, a file shorter than
// its superblock says), since not every library under netCDF-C survives
// such files.
std::optional<RawFile> read_raw_netcdf4(const std::string& path);

// Through zem's own reader of classic files (CDF-1, CDF-2, CDF-5), without
// any lock. None when the file is not a classic file or does not check out
// (netCDF-C then reads it or says what is wrong with it).
std::optional<RawFile> read_raw_netcdf3(const std::string& path);

// The one of zem's own readers the file's format calls for; none and
// errors as above, except that a classic file the classic reader declines
// is damaged (that reader covers the whole classic format): RuntimeError.
std::optional<RawFile> read_raw_native(const std::string& path);

}  // namespace zem::detail

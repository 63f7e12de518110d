#pragma once
// What the reading (netcdf.cpp) and the writing (netcdf_write.cpp) of
// NetCDF files as datasets share: the names of netCDF types in messages and
// the units of durations and times.
#include <netcdf.h>

#include <cstdint>
#include <set>
#include <string>

namespace zem::netcdf_internal {

// The name of a netCDF type as messages give it ("int8", "float32", ...;
// "other" for types without one).
const char* nc_type_name(nc_type t);

// The units a duration or a time is counted in ("days" .. "nanoseconds").
const std::set<std::string>& duration_units();

// Nanoseconds in one of duration_units(); 1 for any other text.
std::int64_t nanoseconds_per(const std::string& unit);

}  // namespace zem::netcdf_internal

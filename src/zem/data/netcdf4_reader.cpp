/*
 * Declines every path without opening it, leaving the file to netCDF-C.
 */
#include "zem/data/netcdf_raw.hpp"

namespace zem::detail {

std::optional<RawFile> read_raw_netcdf4(const std::string&) { return std::nullopt; }

}  // namespace zem::detail

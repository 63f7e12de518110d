#pragma once
// Internals of zem::io shared by its CSV and NetCDF parts.
#include <string>

#include "zem/base/config.hpp"
#include "zem/data/table.hpp"
#include "zem/support/io.hpp"

namespace zem::io::detail {

// JSON text on one line; invalid UTF-8 in texts is replaced.
std::string dump_json(const Value& v);

void write_netcdf_table(const Table& df, const std::string& path, const Value& units, const Value& attrs);
ReadResult read_netcdf_table(const std::string& path);

}  // namespace zem::io::detail

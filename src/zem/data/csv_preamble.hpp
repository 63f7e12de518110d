#pragma once
// Tables written with a preamble (to_csv_args::preamble: lines that begin
// with "#" before the header, such as the "# zem-units" line of a run's
// tables), read back: the lines before the header that begin with "#" are
// passed over (each ending at LF, CRLF or a lone CR, of any length), and the
// rest is read as read_csv and read_csv_columns read a file (lines further
// on as read_csv_args::comments says), the lines of its errors counted from
// the file's first line.
#include <filesystem>
#include <string>
#include <vector>

#include "zem/data/table.hpp"

namespace zem {

Table read_csv_past_preamble(const std::filesystem::path& path, const read_csv_args& args = {});
std::vector<std::string> read_csv_columns_past_preamble(const std::filesystem::path& path,
                                                        const read_csv_args& args = {});

}  // namespace zem

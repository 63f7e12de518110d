#pragma once
// Pieces shared by the table's implementation files; not part of the API.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "zem/data/table.hpp"

namespace zem::detail {

// One column of a CSV file: `name` over the cells of `column`, either all
// of them in order or, with a row map, the cells `(*rows)[i]` (npos: a
// missing cell; a whole-number column with missing cells is written as
// floats, as a table stores it).
struct CsvColumn {
    std::string_view name;
    const Column* column;
    const std::vector<std::size_t>* rows;
};

// Writes the columns as a CSV file of `rows` lines (see Table::to_csv),
// through an atomic file, in pieces of a few megabytes.
void write_csv_columns(const std::filesystem::path& path, const std::vector<CsvColumn>& cols, std::size_t rows,
                       const to_csv_args& args);

}  // namespace zem::detail

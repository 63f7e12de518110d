#pragma once
// Pieces shared by the table's implementation files; not part of the API.
#include <cstddef>
#include <cstdint>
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

// Whether a column of this type holds numbers (compared and joined as such).
inline bool holds_numbers(DType t) { return t == DType::float64 || t == DType::int64 || t == DType::boolean; }

// Dense codes of the cells of one or more columns: equal keys share a code;
// codes number the keys in order of first appearance, or in ascending key
// order when `sorted`. A missing cell gives -1, or, with
// `missing_is_value`, a code of its own after all others.
struct Codes {
    std::vector<std::int64_t> code;
    std::int64_t count = 0;
};

// Codes of the keys made of the cells of `cols` (at least one), row by row.
Codes key_codes(const std::vector<const Column*>& cols, bool sorted, bool missing_is_value);

// Rows of each code, in row order (codes < 0 left out).
std::vector<std::vector<std::size_t>> rows_by_code(const Codes& c);

}  // namespace zem::detail

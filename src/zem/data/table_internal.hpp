#pragma once
// Pieces shared by the table's implementation files; not part of the API.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

// ---- CSV files a piece at a time ------------------------------------------------
// What a reader of a CSV file that never holds it whole needs to give what
// read_csv gives: the records as read_csv reads them, the types it gives
// the columns of the whole file, and the cells of some of the records in
// those types.

// The records of a CSV file as read_csv reads them with `args` (the file
// checked as UTF-8 first, a byte-order mark dropped, blank lines skipped,
// the separator given or sniffed), one at a time through a reused buffer.
// Errors as read_csv's; whole comment lines are refused (ValueError). With
// `preamble`, the lines before the header that begin with "#" are passed
// over (read_csv_past_preamble).
class CsvFileRecords {
public:
    CsvFileRecords(const std::filesystem::path& path, const read_csv_args& args, bool preamble = false);
    ~CsvFileRecords();
    CsvFileRecords(const CsvFileRecords&) = delete;
    CsvFileRecords& operator=(const CsvFileRecords&) = delete;

    // The column names read_csv gives the header.
    const std::vector<std::string>& names() const;
    // The next record's fields (valid until the next call); false at the end.
    bool next(std::vector<std::string_view>& fields);
    // The line the record last given starts on.
    std::size_t line() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The types read_csv infers for the columns `names` of a whole file, from
// its records handed over one at a time (the fields CsvFileRecords gives);
// memory for a few thousand records. A record with more fields than names
// is read_csv's ValueError.
class CsvColumnTypes {
public:
    explicit CsvColumnTypes(const std::vector<std::string>& names);
    ~CsvColumnTypes();
    CsvColumnTypes(const CsvColumnTypes&) = delete;
    CsvColumnTypes& operator=(const CsvColumnTypes&) = delete;

    void add(const std::vector<std::string_view>& fields, std::size_t line);
    // The type of each column over every record added.
    std::vector<DType> types();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Records of a file made into a table, each column of the type read_csv
// gives it over the whole file (CsvColumnTypes): the cells read_csv gives
// those records. Errors as read_csv's with `dtype` given. The columns named
// in `texts` are texts as written (read_csv_args::texts).
class CsvTypedRecords {
public:
    CsvTypedRecords(const std::vector<std::string>& names, const std::vector<DType>& types,
                    const std::vector<std::string>& texts = {});
    ~CsvTypedRecords();
    CsvTypedRecords(const CsvTypedRecords&) = delete;
    CsvTypedRecords& operator=(const CsvTypedRecords&) = delete;

    void add(const std::vector<std::string_view>& fields, std::size_t line);
    // The records added since the last take, as a table.
    Table take();
    // False when the cells taken so far may differ from read_csv's of the
    // whole file: read_csv reads a whole number met before the first
    // fraction of a float64 column as an integer, so "-0" there is 0, and
    // -0.0 after it; a float64 cell of -0.0 cannot tell which.
    bool same_as_whole_file() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The CSV texts of the cells of a table as to_csv writes them in a line of
// two or more columns (quoted where they must be; a missing cell empty).
class CsvCellTexts {
public:
    CsvCellTexts(const Table& table, const to_csv_args& args);
    ~CsvCellTexts();
    CsvCellTexts(const CsvCellTexts&) = delete;
    CsvCellTexts& operator=(const CsvCellTexts&) = delete;

    // Appends the text of the cell of column `column` at `row`.
    void append(std::string& out, std::size_t column, std::size_t row);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace zem::detail

#pragma once
// zem::io: tables as files, CSV or NetCDF, named by a base path and a
// format ("<base>.csv", "<base>.nc"). Column units and file attributes
// travel with the table and come back when it is read.
//
// CSV layout: three leading comment lines, then a header and one line per
// row (no row label, empty cell for a missing value, shortest float text,
// times as "%Y-%m-%d %H:%M:%S"):
//   # zem-units: {"O3_obs": "ppb"}
//   # zem-attributes: {"title": "ZEM evaluation"}
//   # zem-dtypes: {"time": "string", "O3_obs": "float64"}
// The column types make the table read back exactly as written; only an
// empty cell is missing ("NA" or "None" stay texts in text columns).
// Cells of value columns are written as JSON.
//
// NetCDF layout: one dimension "row", one variable per column in order
// (texts as strings, times as "%Y-%m-%d %H:%M:%S" texts, booleans as bytes,
// value cells as JSON texts), a "units" attribute per column that has a
// unit and a "zem_dtype" attribute naming the column type; the file
// attributes are global attributes (texts and numbers as such, other
// values as JSON texts, listed in the global attribute "zem_json_attributes").
//
// Files written by anything else read as well: a CSV file without the
// comment lines gets its column types inferred from the texts (no date
// parsing); a NetCDF file needs its variables along one dimension.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/table.hpp"

namespace zem::io {

struct save_data_args {
    const Table& df;
    std::string output_file_base;
    std::string save_format = "csv";
    bool debug = false;
    // {column: unit text}; may be incomplete.
    std::optional<Value> variable_units = std::nullopt;
    // File attributes (an object).
    std::optional<Value> global_attributes = std::nullopt;
};

// Writes `df` as output_file_base + "." + save_format ("csv" or "nc"),
// creating the folder with its parents. An existing file is replaced. Every
// failure is thrown: ValueError for another format, TypeError when
// `variable_units` or `global_attributes` is neither none/null nor an
// object, Error (or a subclass) when the file cannot be written.
void save_data(const save_data_args& args);

struct csv_table_writer_args {
    std::string output_file_base;
    // The file's columns in order, with their types.
    std::vector<std::pair<std::string, DType>> columns;
    std::optional<Value> variable_units = std::nullopt;
    std::optional<Value> global_attributes = std::nullopt;
};

// A table's CSV file written a piece of rows at a time, for a writer that
// never holds the whole table: the file is the one save_data writes for
// the pieces one after another, whose columns and types (which the file's
// header names) are given at the start. The file appears whole at
// commit(), never in part: a writer dropped before it leaves no file.
// Errors as save_data's; ValueError for a piece of other columns or types.
class CsvTableWriter {
public:
    explicit CsvTableWriter(const csv_table_writer_args& args);
    ~CsvTableWriter();
    CsvTableWriter(const CsvTableWriter&) = delete;
    CsvTableWriter& operator=(const CsvTableWriter&) = delete;

    void write(const Table& rows);
    // Writes `count` pieces of rows in order, piece(k) made and formatted on
    // one of up to `threads` threads side by side (the thread cap bounds
    // them), at most 2 * threads pieces held at once: for a writer whose
    // pieces can each be made alone. piece(k) is called from several threads
    // at once. Errors as write(), or the first that piece(k) throws.
    void write_pieces(std::size_t count, std::size_t threads, const std::function<Table(std::size_t)>& piece);
    void commit();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The line of a CSV file written by save_data that names the columns'
// units ({column: unit}), ending in a newline; read_data reads it back
// into ReadResult::units, also from a file that has no other such line.
std::string csv_units_line(const Value& units);

// The columns that hold station ids in the tables a run writes and reads
// back (station series, collocated file, matched files, pair tables, bias
// tables): an id is the text its file writes, read, joined and written as
// written ("060371103" keeps its leading zero, "7" and "007" are two
// stations, "NA" is a station), whatever its characters; only an empty cell
// is no id. Readers name them in read_csv_args::texts.
const std::vector<std::string>& station_id_columns();

struct ReadResult {
    Table table;
    Value units = Value::object();       // {column: unit}; empty without `return_units`
    Value attributes = Value::object();  // file attributes
};

// Reads base + "." + data_format ("csv" or "nc"). FileNotFoundError when the
// file is missing or cannot be opened for reading, ValueError for another
// format or content that is not a table; a file holding only a header gives
// a table with its columns and no rows.
ReadResult read_data(const std::string& base, const std::string& data_format = "csv", bool return_units = false,
                     bool debug = false);

// read_data for callers that need only part of large files: the columns
// named in `leave_out` are not in the table (names the file lacks are
// passed over). The cells of a CSV file's left-out columns are neither
// stored nor checked; otherwise as read_data, errors included.
ReadResult read_data_without(const std::string& base, const std::string& data_format,
                             const std::vector<std::string>& leave_out, bool return_units = false,
                             bool debug = false);

// A CSV file written by save_data, read one row at a time: for callers that
// keep only part of a large file, so that its whole table is never held.
// Cells are parsed as read_data parses them and fail with its errors (which
// name the file's lines).
class CsvRows {
public:
    // Opens base + ".csv" and reads its comment lines and header; errors as
    // read_data's.
    explicit CsvRows(const std::string& base);
    ~CsvRows();
    CsvRows(CsvRows&&) noexcept;
    CsvRows& operator=(CsvRows&&) noexcept;

    // False when the file does not give a type for every column of its
    // header (read_data then infers the types from the whole file: read
    // such a file with read_data). The other members need a typed file.
    bool typed() const;
    const std::vector<std::string>& columns() const;
    // The column's position, or none.
    std::optional<std::size_t> find(std::string_view name) const;
    DType dtype(std::size_t column) const;
    const Value& units() const;       // {column: unit}
    const Value& attributes() const;  // file attributes

    // Moves to the next row; false at the end of the file. ValueError for a
    // row with more fields than the header.
    bool next();
    // The text of a cell of the current row as the file holds it (none for
    // a field the row lacks).
    std::optional<std::string_view> text(std::size_t column) const;
    // A cell of the current row as read_data stores it: float64 NaN, and
    // none (std::monostate) for a missing text, time or value.
    Cell cell(std::size_t column) const;
    // Throws as read_data does when the cell does not read as its column's type.
    void check(std::size_t column) const;

    // The rows of the file cut into parts to be walked side by side, one
    // thread a part: each begins after a line end and walks its own rows in
    // file order, part k's before part k + 1's; none for a file too small to
    // be cut (this reader then reads it). Only for a typed file of which no
    // row was read (ValueError otherwise). An error met in a part names the
    // line counted from the part's beginning, and a part may begin inside a
    // quoted field (the part before it then ends in an unterminated quote):
    // a reader that meets a ValueError in a part reads the file again in one
    // go, which reports any fault where it lies.
    std::vector<CsvRows> parts() const;

private:
    struct State;
    explicit CsvRows(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace zem::io

namespace zem::io::testing {
// The size of the buffer CSV files are read through (0: the default).
void set_csv_block_bytes(std::size_t bytes);
// Large CSV files are read in parts on several threads: with `bytes`, a
// file is cut into parts of about that size (at most 8) whatever its size
// (0: the default, which leaves small files whole).
void set_csv_part_bytes(std::size_t bytes);
// set_csv_part_bytes(bytes) while it lives, the default after.
struct CsvPartBytes {
    explicit CsvPartBytes(std::size_t bytes) { set_csv_part_bytes(bytes); }
    ~CsvPartBytes() { set_csv_part_bytes(0); }
    CsvPartBytes(const CsvPartBytes&) = delete;
    CsvPartBytes& operator=(const CsvPartBytes&) = delete;
};
}  // namespace zem::io::testing

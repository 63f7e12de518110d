#pragma once
// zem::Table: named, ordered, typed columns and an optional row label.
//
// Column types and their missing value:
//   float64    std::vector<double>                       NaN
//   int64      std::vector<std::int64_t>                 (none: an int64 column that must
//                                                         hold a missing value becomes float64)
//   string     Texts (reads as std::optional<std::string>) nullopt
//   timestamp  std::vector<std::optional<Timestamp>>     nullopt (NaT)
//   boolean    std::vector<bool>                         (none: becomes a value column)
//   value      std::vector<Value>                        null
//
// Cells are read and written by column: take the typed vector of a column
// (`floats()`, `ints()`, `strings()`, `times()`, `bools()`, `values()`) and
// index it. Tables are values: copying a table copies its columns.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <type_traits>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/csv.hpp"
#include "zem/data/texts.hpp"

namespace zem {

enum class DType { float64, int64, string, timestamp, boolean, value };

// "float64", "int64", "string", "timestamp", "bool", "value".
std::string_view dtype_name(DType t);
// The type of a name given by dtype_name; ValueError for another text.
DType dtype_from_name(std::string_view name);

// One cell, for the few places that handle cells of any type.
using Cell = std::variant<std::monostate, double, std::int64_t, std::string, Timestamp, bool, Value>;

// What a NaN number of a dynamic value becomes as a cell.
enum class NanCell {
    number,   // a double NaN, as any other number
    missing,  // the missing cell (std::monostate)
};

// A dynamic value's scalar as a cell: null as the missing cell, booleans
// as bool, whole numbers as int64, other numbers as double (a NaN as `nan`
// says), texts as strings; arrays and objects stay values.
Cell cell_of(const Value& v, NanCell nan);

class Column {
public:
    Column() : data_(std::vector<double>{}) {}
    Column(std::vector<double> v) : data_(std::move(v)) {}
    Column(std::vector<std::int64_t> v) : data_(std::move(v)) {}
    Column(std::vector<std::optional<std::string>> v) : data_(Texts(std::move(v))) {}
    Column(Texts v) : data_(std::move(v)) {}
    Column(const std::vector<std::string>& v);
    Column(std::vector<std::optional<Timestamp>> v) : data_(std::move(v)) {}
    Column(const std::vector<Timestamp>& v);
    Column(std::vector<bool> v) : data_(std::move(v)) {}
    Column(std::vector<Value> v) : data_(std::move(v)) {}

    // A column of `n` missing cells of the given type (int64 gives float64
    // and boolean gives value, since they cannot hold a missing cell).
    static Column missing(DType type, std::size_t n);
    // A column holding `cells`, typed as a table built from rows would type it.
    static Column from_cells(const std::vector<Cell>& cells);

    DType dtype() const { return static_cast<DType>(data_.index()); }
    std::size_t size() const;

    // Typed access; TypeError when the column holds another type.
    const std::vector<double>& floats() const;
    std::vector<double>& floats();
    const std::vector<std::int64_t>& ints() const;
    std::vector<std::int64_t>& ints();
    const Texts& strings() const;
    Texts& strings();
    const std::vector<std::optional<Timestamp>>& times() const;
    std::vector<std::optional<Timestamp>>& times();
    const std::vector<bool>& bools() const;
    std::vector<bool>& bools();
    const std::vector<Value>& values() const;
    std::vector<Value>& values();

    bool is_missing(std::size_t i) const;
    std::size_t count_missing() const;
    Cell cell(std::size_t i) const;
    // The cell as a dynamic value: numbers, texts and booleans as such,
    // missing cells as null, times as their text.
    Value value(std::size_t i) const;
    // The cell's CSV text: empty for a missing cell, shortest round-trip
    // float text with ".0" on whole floats, "True"/"False", times as
    // "%Y-%m-%d %H:%M:%S" (".ffffff" when there are sub-second parts).
    std::string text(std::size_t i) const;

    // Numeric cells as doubles (int64, boolean and value numbers converted,
    // missing cells as NaN); TypeError for string and timestamp columns.
    std::vector<double> to_doubles() const;

    // The cells at `rows`, in that order; `npos` gives a missing cell.
    Column take(std::span<const std::size_t> rows) const;
    // This column's missing cells filled from `other` (same length), row by row.
    Column fill_missing(const Column& other) const;
    // This column followed by `other`; differing types are unified (numbers
    // to float64, anything else to value).
    static Column concat(const std::vector<const Column*>& parts);

    bool operator==(const Column& other) const;

private:
    using Data = std::variant<std::vector<double>, std::vector<std::int64_t>, Texts,
                              std::vector<std::optional<Timestamp>>, std::vector<bool>, std::vector<Value>>;
    Data data_;
};
static_assert(std::is_nothrow_move_constructible_v<Column> && std::is_nothrow_move_assignable_v<Column>);

// Periods of resample(). Each period is labelled at 00:00 of a day:
//   daily    calendar day                              the day itself
//   weekly   Monday 00:00 to the end of Sunday         that Sunday
//   monthly  calendar month                            the last day of the month
//   annual   calendar year                             31 December
// Every period from the one holding the earliest time to the one holding the
// latest gets a row, also when no row falls in it.
enum class Period { daily, weekly, monthly, annual };
// "daily", "weekly", "monthly", "annual" (exact, case-sensitive); none otherwise.
std::optional<Period> period_from_name(std::string_view name);
// The label of the period holding `t`, as above (the stamp every table of
// averages gives a period); ValueError when it lies out of the time range.
Timestamp period_stamp(Period period, const Timestamp& t);

// Aggregations of group_by() and resample(). All skip missing values; a
// group without any value gives NaN (count gives 0).
enum class Agg {
    mean,
    min,
    max,
    count,     // number of non-missing cells (int64)
    std_pop,   // standard deviation, divisor n
    std_sample,  // standard deviation, divisor n - 1 (NaN for fewer than 2 values)
};

enum class Join { inner, left, outer };

// Cells of a column read as numbers (read_csv_args::numbers) that held
// none, or of a column every row needs (read_csv_args::required) that held
// nothing it can read.
struct CellsLeftOut {
    std::string column;
    std::size_t count = 0;
    std::size_t first_line = 0;  // 1-based line of the first such cell
    std::string first_text;      // its text as written
};

struct read_csv_args {
    // Separator; none sniffs it from the text (see csv::sniff_delimiter).
    std::optional<char> sep = ',';
    csv::Comments comments = csv::Comments::none;
    // Columns whose type is given instead of inferred. Texts that do not fit
    // a numeric or boolean type are a ValueError, as is a missing cell in an
    // int64 or boolean column.
    std::map<std::string, DType, std::less<>> dtype = {};
    // Columns parsed into times (parse_time_cell); texts that do not parse
    // become NaT.
    std::vector<std::string> parse_dates = {};
    // strptime-style format for parse_dates, tried before the ISO forms.
    std::optional<std::string> date_format = std::nullopt;
    // Columns that hold numbers whatever some of their cells say: a cell
    // without a finite number ("<0.5", "21.5 ppb", "21,5", "inf", "1e400")
    // is a missing cell instead of turning the column to text. Their types
    // are inferred among int64 and float64 as usual; a column given in
    // `dtype` or `parse_dates` keeps that type, and names the header lacks
    // are passed over.
    std::vector<std::string> numbers = {};
    // Columns read as the texts the file writes (station ids): never typed,
    // and only an empty cell is missing, so "007" and "7" are two texts and
    // "NA", "null", "nan", "1E3" and " 12" are texts as they stand. Such a
    // column is text whatever `dtype`, `parse_dates` and `numbers` say of it;
    // names the header lacks are passed over.
    std::vector<std::string> texts = {};
    // Columns that every row needs: a missing cell, and in a column of
    // `parse_dates` a text that reads as no time, is counted in `left_out`
    // (the cell is read as missing all the same).
    std::vector<std::string> required = {};
    // When set, receives for each column of `numbers` and `required` that
    // had such cells how many, and the first of them (in the header's
    // column order).
    std::vector<CellsLeftOut>* left_out = nullptr;
    // The text must end with a whole row: a last record with fewer fields
    // than the header, or a text that ends inside a record (no line end
    // after it), is a ValueError naming the line, as a copy cut short is.
    bool whole_last_row = false;
    // When not 0: a header of more columns is a ValueError, told before the
    // header is split into names (a line of millions of separators is no
    // header of the table the caller reads, and its names alone would take
    // gigabytes).
    std::size_t max_columns = 0;
};

struct to_csv_args {
    char sep = ',';
    std::string_view line_end = "\n";
    bool header = true;
    std::string_view preamble = {};  // written as it is before the header line (comment lines)
};

struct GroupRows;

class Table {
public:
    Table() = default;
    // Columns in order; all must have the same length (ValueError otherwise)
    // and distinct names.
    Table(std::initializer_list<std::pair<std::string, Column>> columns);
    explicit Table(std::vector<std::pair<std::string, Column>> columns);

    using Row = std::vector<std::pair<std::string, Cell>>;
    // One row per map, columns in order of first appearance; a row lacking a
    // key has a missing cell there. Column types: all whole numbers -> int64;
    // numbers with a missing cell or a fraction -> float64; texts (and
    // missing) -> string; times (and missing) -> timestamp; booleans without
    // missing -> boolean; anything else -> value.
    static Table from_rows(const std::vector<Row>& rows);
    // The same from JSON objects (ValueError for a row that is not an object).
    static Table from_rows(const std::vector<Value>& rows);

    std::size_t num_rows() const { return rows_; }
    std::size_t num_columns() const { return names_.size(); }
    // True when the table has no rows or no columns.
    bool empty() const { return rows_ == 0 || names_.empty(); }
    const std::vector<std::string>& columns() const { return names_; }
    bool has_column(std::string_view name) const;

    // KeyError naming the column when there is none.
    const Column& operator[](std::string_view name) const;
    Column& operator[](std::string_view name);
    const Column& column(std::size_t i) const { return cols_.at(i); }

    // Typed access by column name (KeyError / TypeError).
    const std::vector<double>& floats(std::string_view name) const { return (*this)[name].floats(); }
    const std::vector<std::int64_t>& ints(std::string_view name) const { return (*this)[name].ints(); }
    const Texts& strings(std::string_view name) const {
        return (*this)[name].strings();
    }
    const std::vector<std::optional<Timestamp>>& times(std::string_view name) const { return (*this)[name].times(); }
    const std::vector<bool>& bools(std::string_view name) const { return (*this)[name].bools(); }
    const std::vector<Value>& values(std::string_view name) const { return (*this)[name].values(); }

    // Replaces the column of that name, or appends it.
    void set(std::string_view name, Column col);
    // Inserts a new column at position `pos` (ValueError when the name exists).
    void insert(std::size_t pos, std::string_view name, Column col);

    // Row label. set_index moves a column into the label; reset_index puts the
    // label back as the first column ("index" when it has no name).
    void set_index(std::string_view name);
    void reset_index();
    // The label column, or nullptr; and its name.
    const Column* index() const { return index_ ? &*index_ : nullptr; }
    const std::string& index_name() const { return index_name_; }

    // Column operations (KeyError for unknown names).
    Table select(const std::vector<std::string>& names) const;
    Table rename(const std::vector<std::pair<std::string, std::string>>& renames) const;
    Table drop(const std::vector<std::string>& names) const;
    // The columns whose cells are all missing (every column of a table without rows) removed.
    Table drop_all_missing_columns() const;

    // Row operations; the row label follows the rows.
    Table filter(const std::vector<bool>& mask) const;
    Table take(std::span<const std::size_t> rows) const;
    // Rows missing a cell in any of `subset` (all columns when empty) removed.
    Table dropna(const std::vector<std::string>& subset = {}) const;
    // Rows whose `subset` cells repeat an earlier row removed (missing cells equal each other).
    Table drop_duplicates(const std::vector<std::string>& subset = {}) const;
    // Stable sort by the columns in order; `ascending` per column (all
    // ascending when empty). Missing cells (NaN, NaT, none) go last in both
    // directions.
    Table sort_by(const std::vector<std::string>& by, const std::vector<bool>& ascending = {}) const;
    // The distinct cells of a column in order of first appearance (a missing
    // cell counts as one value).
    Column unique(std::string_view name) const;

    // Rows of all tables in order, columns the union in order of first
    // appearance; a table lacking a column has missing cells there. No row label.
    static Table concat(const std::vector<Table>& tables);

    // Join on key columns. Result columns: this table's columns (the keys at
    // their places), then `right`'s non-key columns; a non-key name found in
    // both gets suffixes.first on this side and suffixes.second on the other.
    // Rows: for each row of this table, in order, one row per matching row of
    // `right` in its order (inner, left); left also keeps rows without a
    // match. outer: all keys of both tables, sorted ascending, each key's rows
    // as before, unmatched rows of either side included. Missing keys never
    // match; in outer joins their rows come last (this table's first). Key
    // columns must be of comparable types (numbers with numbers, otherwise
    // the same type): ValueError otherwise. No row label.
    Table merge(const Table& right, const std::vector<std::string>& on, Join how = Join::inner,
                const std::pair<std::string, std::string>& suffixes = {"_x", "_y"}) const;
    // merge(right, on, how, suffixes).to_csv(path, args), without building
    // the joined table (inner and left joins; an outer join is built first).
    void merge_to_csv(const Table& right, const std::vector<std::string>& on, Join how,
                      const std::pair<std::string, std::string>& suffixes, const std::filesystem::path& path,
                      const to_csv_args& args = {}) const;

    // Groups of rows by the key columns; keys sorted ascending or, with
    // sort = false, in order of first appearance. Rows with a missing key
    // belong to no group.
    GroupRows groups(const std::vector<std::string>& keys, bool sort = true) const;
    // One row per group: the key columns, then `agg` of each of `columns`
    // (default: every non-key column that holds numbers, or every non-key
    // column for count). mean, std and sum give float64; count int64; min
    // and max keep int64 and boolean columns, float64 otherwise.
    Table group_by(const std::vector<std::string>& keys, Agg agg,
                   const std::vector<std::string>& columns = {}) const;
    // Periods of the timestamp column `on` (TypeError for another type);
    // result: `on` with the period labels (see Period), then `agg` of every
    // column that holds numbers (float64, int64, boolean), pooled over all
    // rows of a period. Other columns are left out; rows with NaT are ignored.
    Table resample(std::string_view on, Period period, Agg agg = Agg::mean) const;

    // CSV text without the row label: header line, one line per row, empty
    // cells for missing values (see Column::text).
    std::string to_csv(const to_csv_args& args = {}) const;
    // Writes the CSV text to a file (the folder must exist).
    void to_csv(const std::filesystem::path& path, const to_csv_args& args = {}) const;

    // Text rendering for debug lines: column names over right-aligned
    // cells, row label (or row number) on the left; more than 60 rows show
    // the first and last five and a "[N rows x M columns]" line.
    std::string to_string() const;

    // Same names, types, cells (NaN equal to NaN) and row label.
    bool operator==(const Table& other) const;

private:
    std::size_t find(std::string_view name) const;  // npos when absent
    void check_length(std::string_view name, const Column& col) const;

    std::vector<std::string> names_;
    std::vector<Column> cols_;
    std::size_t rows_ = 0;
    std::optional<Column> index_;
    std::string index_name_;
};
static_assert(std::is_nothrow_move_constructible_v<Table> && std::is_nothrow_move_assignable_v<Table>);

// The rows of each group of Table::groups.
struct GroupRows {
    Table keys;                                  // one row per group
    std::vector<std::vector<std::size_t>> rows;  // the group's rows, in table order
};

std::ostream& operator<<(std::ostream& out, const Table& t);

// CSV text or file to table. Header from the first record (duplicate names
// get ".1", ".2"...; empty names "Unnamed: <position>"); a record with more
// fields than the header is a ValueError, a shorter one has missing trailing
// cells. Empty lines and lines of blanks are skipped; a byte-order mark is
// dropped. Missing markers: the empty cell, "", "#N/A", "#N/A N/A", "#NA",
// "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",
// "NA", "NULL", "NaN", "None", "n/a", "nan", "null". Types are inferred per
// column: whole numbers -> int64; numbers with a missing cell or a fraction
// -> float64; "True"/"False" without missing -> boolean; all missing ->
// float64; anything else -> string (texts kept as written). An empty text is
// a ValueError ("No columns to parse from file").
Table read_csv_text(std::string_view text, const read_csv_args& args = {});
Table read_csv(const std::filesystem::path& path, const read_csv_args& args = {});
// The column names read_csv would give the file, from its header alone
// (`dtype`, `parse_dates` and `date_format` play no part).
std::vector<std::string> read_csv_columns(const std::filesystem::path& path, const read_csv_args& args = {});

// The most columns the header of a table that comes from outside the run may
// hold (an observation file, a station file, a model's station output, a
// table handed to a tool). Such a table holds a few to a few dozen; a header
// of more (a line of millions of separators, a binary file of that name) is
// refused before its names are read, which would take gigabytes. Readers of
// such tables pass it as read_csv_args::max_columns or to check_header_width.
inline constexpr std::size_t kMaxInputColumns = 10000;

// ValueError when the first record of `text`, or of the blocks of `in` (read
// as far as the answer needs, none consumed), holds more than `max` fields as
// `dialect` splits them: "the header holds more than <max> columns, more than
// a table of this kind holds (it begins '...'): the file is not read". The
// rule read_csv_args::max_columns applies.
void check_header_width(std::string_view text, const csv::Dialect& dialect, std::size_t max);
void check_header_width(csv::FileBlocks& in, const csv::Dialect& dialect, std::size_t max);

// Texts (string or value column) parsed into a timestamp column; times are
// kept. Texts that do not parse become NaT, or, with coerce = false, raise
// ValueError.
Column to_datetime(const Column& col, const std::optional<std::string>& format = std::nullopt, bool coerce = true);

}  // namespace zem

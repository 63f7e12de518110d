// CSV writing of zem::Table: Table::to_csv and the CSV files of columns
// picked through row maps (detail::write_csv_columns), formatted in blocks
// of rows side by side and written through an atomic file in pieces.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/data/table.hpp"
#include "zem/data/table_internal.hpp"

namespace zem {

namespace {

// The texts of the numbers of one column met lately: coordinates, heights
// and rounded measurements repeat a few values over many rows, and their
// text is then copied instead of worked out again. A column whose values
// rarely repeat stops keeping them.
class NumberTexts {
public:
    std::string_view text(double v) {
        if (off_) return {num_.data(), py_str_to(num_.data(), v)};
        if (entries_.empty()) entries_.resize(size);
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Entry& e = entries_[(bits * 0x9e3779b97f4a7c15ULL) >> (64 - size_bits)];
        if (++looked_up_ == trial && hits_ < trial / 4) off_ = true;
        if (e.length != 0 && e.bits == bits) {
            ++hits_;
            return {e.text.data(), e.length};
        }
        e.bits = bits;
        e.length = static_cast<std::uint8_t>(py_str_to(e.text.data(), v) - e.text.data());
        return {e.text.data(), e.length};
    }

private:
    static constexpr unsigned size_bits = 10;
    static constexpr std::size_t size = std::size_t{1} << size_bits;
    static constexpr std::size_t trial = 8192;  // lookups before a column may stop keeping texts
    struct Entry {
        std::uint64_t bits = 0;
        std::uint8_t length = 0;  // 0: empty
        std::array<char, 32> text;
    };
    std::vector<Entry> entries_;
    std::size_t looked_up_ = 0, hits_ = 0;
    bool off_ = false;
    std::array<char, 32> num_{};
};

// Writes the cells of a CSV file of two or more columns.
class CellWriter {
public:
    CellWriter(const csv::WriteDialect& dialect, std::size_t columns) : dialect_(dialect), numbers_(columns) {}

    // Appends the text of cell `i` of `col`, column `c` of the file (nothing
    // for npos or a missing cell); a whole-number cell as a float when
    // `int_as_float`.
    void append(std::string& out, std::size_t c, const Column& col, std::size_t i, bool int_as_float) {
        constexpr std::size_t npos = static_cast<std::size_t>(-1);
        if (i == npos) return;
        // Numbers, texts and times straight into the line; other cells by their text.
        switch (col.dtype()) {
            case DType::float64: {
                const double v = col.floats()[i];
                if (!std::isnan(v)) csv::append_field(out, numbers_[c].text(v), dialect_);
                return;
            }
            case DType::int64: {
                const std::int64_t v = col.ints()[i];
                if (int_as_float) {
                    csv::append_field(out, numbers_[c].text(static_cast<double>(v)), dialect_);
                } else {
                    csv::append_field(out, {num_.data(), std::to_chars(num_.data(), num_.data() + num_.size(), v).ptr},
                                      dialect_);
                }
                return;
            }
            case DType::string:
                if (const auto& s = col.strings()[i]) csv::append_field(out, *s, dialect_);
                return;
            case DType::timestamp:
                if (const auto& t = col.times()[i]) {
                    cell_.clear();
                    append_timestamp(cell_, *t);
                    csv::append_field(out, cell_, dialect_);
                }
                return;
            case DType::boolean:
            case DType::value: break;
        }
        csv::append_field(out, col.text(i), dialect_);
    }

private:
    csv::WriteDialect dialect_;
    std::vector<NumberTexts> numbers_;
    std::array<char, 32> num_{};
    std::string cell_;
};

// Whole-number columns with missing cells are written as floats, as the
// float column that holds them in a table.
std::vector<bool> ints_as_floats(const std::vector<detail::CsvColumn>& cols) {
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<bool> out(cols.size(), false);
    for (std::size_t c = 0; c < cols.size(); ++c) {
        if (cols[c].rows && cols[c].column->dtype() == DType::int64) {
            out[c] = std::find(cols[c].rows->begin(), cols[c].rows->end(), npos) != cols[c].rows->end();
        }
    }
    return out;
}

// The last columns of a line when they are all picked through one row map
// that jumps about (the right side of a join): the text of each of their
// rows, a separator before every cell, formatted once in the columns' own
// order. Reading the cells of such rows in the file's order would fetch
// every cell from anywhere in memory; a row's text is one short piece.
// The rows are formatted in parts side by side, each part into a text of
// its own.
struct GatheredTail {
    std::size_t first = 0;                          // first column of the tail
    const std::vector<std::size_t>* rows = nullptr;  // null: no tail
    std::size_t part_rows = 1;                       // rows per part
    std::vector<std::string> texts;                  // one per part
    std::vector<std::uint64_t> at;  // row i starts at at[i] in the text of its part
    std::string missing;            // the tail of a row without a match

    const char* begin(std::size_t i) const { return texts[i / part_rows].data() + at[i]; }
    std::string_view row(std::size_t i) const {
        const std::string& t = texts[i / part_rows];
        const std::size_t end = (i + 1) % part_rows == 0 || i + 1 == at.size() ? t.size() : at[i + 1];
        return {t.data() + at[i], end - at[i]};
    }
};

GatheredTail gathered_tail(const std::vector<detail::CsvColumn>& cols, const std::vector<bool>& int_as_float,
                           const csv::WriteDialect& dialect, std::size_t threads) {
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    GatheredTail tail;
    if (cols.size() < 2) return tail;
    const std::vector<std::size_t>* map = cols.back().rows;
    if (!map) return tail;
    std::size_t first = cols.size() - 1;
    while (first > 1 && cols[first - 1].rows == map) --first;
    // Rows read in ascending order are read as fast as they come.
    std::size_t last = 0;
    bool ascending = true;
    for (std::size_t i : *map) {
        if (i == npos) continue;
        if (i < last) {
            ascending = false;
            break;
        }
        last = i;
    }
    if (ascending) return tail;

    const std::size_t n = cols.back().column->size();
    std::vector<std::uint8_t> used(n, 0);
    std::size_t count = 0;
    for (std::size_t i : *map) {
        if (i != npos && !used[i]) used[i] = 1, ++count;
    }
    if (count < n / 4) return tail;  // a few rows of a large table: fetched where they are
    tail.first = first;
    tail.rows = map;
    tail.missing.assign(cols.size() - first, dialect.delimiter);
    tail.at.resize(n);
    auto append_row = [&](CellWriter& cells, std::string& out, std::size_t i) {
        for (std::size_t c = first; c < cols.size(); ++c) {
            out += dialect.delimiter;
            cells.append(out, c, *cols[c].column, i, int_as_float[c]);
        }
    };
    // Room for the texts, from the length of rows sampled across the columns.
    std::size_t room = 0;
    {
        CellWriter cells(dialect, cols.size());
        std::string sample;
        std::size_t sampled = 0;
        for (std::size_t i = 0; i < n; i += std::max<std::size_t>(1, n / 512)) {
            if (used[i]) append_row(cells, sample, i), ++sampled;
        }
        if (sampled) room = sample.size() * count / sampled * 5 / 4 + 4096;
    }
    const std::size_t parts = std::max<std::size_t>(1, std::min(threads, n / 4096));
    tail.part_rows = (n + parts - 1) / parts;
    tail.texts.resize(parts);
    pool::run_side_by_side(parts, [&](std::size_t k) {
        CellWriter cells(dialect, cols.size());
        std::string& text = tail.texts[k];
        text.reserve(room / parts + 4096);
        memory::advise_huge_pages(text.data(), text.capacity());
        const std::size_t end = std::min(n, (k + 1) * tail.part_rows);
        for (std::size_t i = k * tail.part_rows; i < end; ++i) {
            tail.at[i] = text.size();
            if (used[i]) append_row(cells, text, i);
        }
    });
    return tail;
}

// Formats the CSV lines of a table's columns (two or more), rows in any range.
class LineWriter {
public:
    LineWriter(const std::vector<detail::CsvColumn>& cols, const to_csv_args& args, std::size_t threads)
        : cols_(cols),
          args_(args),
          dialect_{.delimiter = args.sep, .quote = '"', .line_end = args.line_end},
          int_as_float_(ints_as_floats(cols)),
          tail_(gathered_tail(cols, int_as_float_, dialect_, threads)),
          ncells_(tail_.rows ? tail_.first : cols.size()) {
        // Other cells picked through row maps are fetched from memory a few
        // lines ahead of their use, so that the fetches overlap.
        for (std::size_t c = 0; c < ncells_; ++c) {
            if (!cols[c].rows) continue;
            const Column& col = *cols[c].column;
            const auto* map = cols[c].rows;
            switch (col.dtype()) {
                case DType::float64: gathered_.push_back({reinterpret_cast<const char*>(col.floats().data()), 8, map}); break;
                case DType::int64: gathered_.push_back({reinterpret_cast<const char*>(col.ints().data()), 8, map}); break;
                case DType::string:
                    gathered_.push_back({reinterpret_cast<const char*>(col.strings().codes().data()),
                                         sizeof(Texts::code_type), map, &col.strings()});
                    break;
                case DType::timestamp:
                    gathered_.push_back(
                        {reinterpret_cast<const char*>(col.times().data()), sizeof(std::optional<Timestamp>), map});
                    break;
                case DType::boolean:
                case DType::value: break;
            }
        }
    }

    // Appends the lines of rows [begin, end) of `rows`, with the cell
    // writer of the calling thread, calling flush(out) whenever a few
    // megabytes have gathered (never at the end).
    template <class Flush>
    void append(std::string& out, CellWriter& cells, std::size_t begin, std::size_t end, std::size_t rows,
                Flush flush) const {
        constexpr std::size_t chunk = std::size_t{4} << 20;
        constexpr std::size_t npos = static_cast<std::size_t>(-1);
        constexpr std::size_t ahead = 12;
        const auto& cols = cols_;
        for (std::size_t r = begin; r < end; ++r) {
            if (r + ahead < rows) {
                for (const auto& g : gathered_) {
                    const std::size_t i = (*g.rows)[r + ahead];
                    if (i == npos) continue;
                    const char* p = g.base + i * g.width;
                    __builtin_prefetch(p);
                    __builtin_prefetch(p + g.width - 1);
                    if (g.texts) {
                        const std::size_t j = (*g.rows)[r + ahead / 2];
                        if (j == npos) continue;
                        if (const auto& t = (*g.texts)[j]) __builtin_prefetch(t->data());
                    }
                }
                if (tail_.rows) {
                    if (r + 2 * ahead < rows) {
                        if (const std::size_t i = (*tail_.rows)[r + 2 * ahead]; i != npos) __builtin_prefetch(&tail_.at[i]);
                    }
                    if (const std::size_t i = (*tail_.rows)[r + ahead]; i != npos) {
                        const char* p = tail_.begin(i);
                        __builtin_prefetch(p);
                        __builtin_prefetch(p + 63);
                    }
                }
            }
            for (std::size_t c = 0; c < ncells_; ++c) {
                if (c) out += args_.sep;
                cells.append(out, c, *cols[c].column, cols[c].rows ? (*cols[c].rows)[r] : r, int_as_float_[c]);
            }
            if (tail_.rows) {
                const std::size_t i = (*tail_.rows)[r];
                if (i == npos) out += tail_.missing;
                else out += tail_.row(i);
            }
            out.append(args_.line_end);
            if (out.size() >= chunk) flush(out);
        }
    }

    const csv::WriteDialect& dialect() const { return dialect_; }

private:
    struct Gathered {
        const char* base;
        std::size_t width;
        const std::vector<std::size_t>* rows;
        const Texts* texts = nullptr;  // texts lie apart from their cells
    };
    const std::vector<detail::CsvColumn>& cols_;
    const to_csv_args& args_;
    csv::WriteDialect dialect_;
    std::vector<bool> int_as_float_;
    GatheredTail tail_;
    std::size_t ncells_;
    std::vector<Gathered> gathered_;
};

void append_header(std::string& out, const std::vector<detail::CsvColumn>& cols, const to_csv_args& args) {
    out.append(args.preamble);
    if (!args.header) return;
    const csv::WriteDialect dialect{.delimiter = args.sep, .quote = '"', .line_end = args.line_end};
    std::vector<std::string_view> names;
    for (const auto& c : cols) names.push_back(c.name);
    out += csv::format_record(std::span<const std::string_view>(names), dialect);
}

// The lines of a table of one column: a lone empty or blank cell is quoted,
// so that it does not read back as a skipped blank line.
template <class Flush>
void append_lone_column(const detail::CsvColumn& column, std::size_t rows, const to_csv_args& args, std::string& out,
                        Flush flush) {
    constexpr std::size_t chunk = std::size_t{4} << 20;
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    const csv::WriteDialect dialect{.delimiter = args.sep, .quote = '"', .line_end = args.line_end};
    const bool int_as_float = ints_as_floats({column})[0];
    const Column& col = *column.column;
    const auto* map = column.rows;
    std::string cell;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = map ? (*map)[r] : r;
        if (i == npos) {
            cell.clear();
        } else {
            cell = int_as_float ? py_str(static_cast<double>(col.ints()[i])) : col.text(i);
        }
        if (cell.find_first_not_of(" \t") == std::string::npos) {
            out += '"';
            out += cell;
            out += '"';
        } else {
            csv::append_field(out, cell, dialect);
        }
        out.append(args.line_end);
        if (out.size() >= chunk) flush(out);
    }
}

// Appends the CSV text of `rows` rows of the columns to `out` (on this thread).
void append_csv_rows(const std::vector<detail::CsvColumn>& cols, std::size_t rows, const to_csv_args& args,
                     std::string& out) {
    append_header(out, cols, args);
    auto no_flush = [](std::string&) {};
    if (cols.size() == 1) {
        append_lone_column(cols[0], rows, args, out, no_flush);
        return;
    }
    const LineWriter lines(cols, args, 1);
    CellWriter cells(lines.dialect(), cols.size());
    lines.append(out, cells, 0, rows, rows, no_flush);
}

std::vector<detail::CsvColumn> whole_columns(const std::vector<std::string>& names, const std::vector<Column>& cols) {
    std::vector<detail::CsvColumn> out;
    for (std::size_t c = 0; c < cols.size(); ++c) out.push_back({names[c], &cols[c], nullptr});
    return out;
}

}  // namespace

namespace detail {

void write_csv_columns(const std::filesystem::path& path, const std::vector<CsvColumn>& cols, std::size_t rows,
                       const to_csv_args& args) {
    const auto parent = path.parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        throw FileNotFoundError(fmt::format("Cannot save file into a non-existent directory: '{}'", parent.string()));
    }
    // Written in pieces: a large table never needs its whole text in memory.
    AtomicFile file(path);
    std::string out;
    out.reserve((std::size_t{4} << 20) + (std::size_t{64} << 10));
    append_header(out, cols, args);
    auto flush = [&](std::string& text) {
        file.write(text);
        text.clear();
    };
    if (cols.size() == 1) {
        append_lone_column(cols[0], rows, args, out, flush);
    } else {
        // A large table is formatted in blocks of rows side by side while
        // this thread writes the finished blocks in order.
        constexpr std::size_t kBlockRows = std::size_t{1} << 14;
        const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
        const std::size_t bytes = rows * cols.size() * 8;  // about the size of the text
        const csv::PieceBudget budget(bytes);
        // Formatting beside this thread pays for a large text only.
        const std::size_t threads = bytes < (std::size_t{16} << 20) ? 1 : budget.count();
        const LineWriter lines(cols, args, threads);
        std::vector<CellWriter> cells(std::min(threads, std::max<std::size_t>(blocks, 1)),
                                      CellWriter(lines.dialect(), cols.size()));
        file.write(out);
        out.clear();
        pool::ordered_blocks(
            blocks, cells.size(),
            [&](std::size_t worker, std::size_t b, std::string& text) {
                const std::size_t begin = b * kBlockRows;
                lines.append(text, cells[worker], begin, std::min(rows, begin + kBlockRows), rows,
                             [](std::string&) {});
            },
            [&](const std::string& text) { file.write(text); });
    }
    file.write(out);
    file.commit();
}

struct CsvCellTexts::State {
    State(const Table& t, const to_csv_args& args)
        : table(t), cells({.delimiter = args.sep, .quote = '"', .line_end = args.line_end}, t.num_columns()) {}
    const Table& table;
    CellWriter cells;
};

CsvCellTexts::CsvCellTexts(const Table& table, const to_csv_args& args)
    : s_(std::make_unique<State>(table, args)) {}

CsvCellTexts::~CsvCellTexts() = default;

void CsvCellTexts::append(std::string& out, std::size_t column, std::size_t row) {
    s_->cells.append(out, column, s_->table.column(column), row, false);
}

}  // namespace detail

std::string Table::to_csv(const to_csv_args& args) const {
    std::string out;
    append_csv_rows(whole_columns(names_, cols_), rows_, args, out);
    return out;
}

void Table::to_csv(const std::filesystem::path& path, const to_csv_args& args) const {
    detail::write_csv_columns(path, whole_columns(names_, cols_), rows_, args);
}

}  // namespace zem

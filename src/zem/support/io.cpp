#include "zem/support/io.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/json_depth.hpp"
#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/support/io_internal.hpp"

namespace zem::io {

namespace fs = std::filesystem;

namespace detail {

std::string dump_json(const Value& v) {
    // One line whatever the content; invalid UTF-8 in texts is replaced
    // rather than failing the whole file.
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace detail

namespace {

constexpr std::string_view kCommentPrefix = "# zem-";

// ---- CSV writing -----------------------------------------------------------

// One column's cells, typed once for the whole file.
struct CellSource {
    DType type;
    const Column* col;
};

// Appends the CSV text of one cell (nothing for a missing cell): numbers,
// times and booleans as they are, texts quoted when they must be, value
// cells as JSON.
void append_cell(std::string& out, const CellSource& c, std::size_t i) {
    switch (c.type) {
        case DType::float64: {
            const double v = c.col->floats()[i];
            if (std::isnan(v)) return;
            char num[32];
            out.append(num, py_str_to(num, v));
            return;
        }
        case DType::int64: {
            char num[24];
            out.append(num, std::to_chars(num, num + sizeof num, c.col->ints()[i]).ptr);
            return;
        }
        case DType::string:
            if (const auto& s = c.col->strings()[i]) csv::append_field(out, *s);
            return;
        case DType::timestamp:
            if (const auto& t = c.col->times()[i]) append_timestamp(out, *t);
            return;
        case DType::boolean: out += c.col->bools()[i] ? "True" : "False"; return;
        case DType::value: {
            const Value& v = c.col->values()[i];
            if (!v.is_null()) csv::append_field(out, detail::dump_json(v));
            return;
        }
    }
}

// Appends the lines of rows [begin, end).
void append_rows(std::string& out, const std::vector<CellSource>& cols, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
        if (cols.size() == 1) {
            // A lone field of blanks would read back as a skipped blank line: it is quoted.
            const std::size_t mark = out.size();
            append_cell(out, cols[0], r);
            if (out.find_first_not_of(" \t", mark) == std::string::npos) {
                out.insert(mark, 1, '"');
                out += '"';
            }
        } else {
            for (std::size_t c = 0; c < cols.size(); ++c) {
                if (c) out += ',';
                append_cell(out, cols[c], r);
            }
        }
        out += '\n';
    }
}

// Writes the lines of all rows to `file`. Large tables are formatted in
// blocks of rows on several threads, each taking the next block as it is
// done, while this thread writes the finished blocks in order.
void write_rows(AtomicFile& file, const std::vector<CellSource>& cols, std::size_t rows) {
    constexpr std::size_t kBlockRows = std::size_t{1} << 14;
    const std::size_t nblocks = (rows + kBlockRows - 1) / kBlockRows;
    auto block_begin = [&](std::size_t b) { return b * kBlockRows; };
    auto block_end = [&](std::size_t b) { return std::min(rows, (b + 1) * kBlockRows); };
    // The first rows tell how large the whole text is.
    std::string text;
    const std::size_t sample = std::min<std::size_t>(rows, 256);
    append_rows(text, cols, 0, sample);
    const std::size_t estimate = sample == 0 ? 0 : text.size() / sample * rows;
    const csv::PieceBudget budget(estimate);
    const std::size_t workers = std::min(budget.count(), nblocks);
    if (workers <= 1) {
        for (std::size_t r = sample; r < rows;) {
            if (text.size() >= (std::size_t{4} << 20)) {
                file.write(text);
                text.clear();
            }
            const std::size_t end = std::min(rows, r + kBlockRows);
            append_rows(text, cols, r, end);
            r = end;
        }
        file.write(text);
        return;
    }
    text.clear();
    // Each block's text gets room for its rows, mapped ahead, the first time
    // its slot is used.
    const std::size_t room = estimate / nblocks * 5 / 4 + 4096;
    pool::ordered_blocks(
        nblocks, workers,
        [&](std::size_t, std::size_t b, std::string& out) {
            if (out.capacity() < room) {
                out.reserve(room);
                memory::map_pages_ahead(out.data(), out.capacity());
            }
            append_rows(out, cols, block_begin(b), block_end(b));
        },
        [&](const std::string& out) { file.write(out); });
}

}  // namespace

std::string csv_units_line(const Value& units) {
    return fmt::format("{}units: {}\n", kCommentPrefix, detail::dump_json(units));
}

namespace {

// The comment lines and the header line of a CSV file of these columns.
std::string csv_head(const std::vector<std::string>& names, const std::vector<DType>& types, const Value& units,
                     const Value& attrs) {
    Value dtypes = Value::object();
    for (std::size_t c = 0; c < names.size(); ++c) dtypes[names[c]] = std::string(dtype_name(types[c]));
    std::string text;
    text += csv_units_line(units);
    text += fmt::format("{}attributes: {}\n", kCommentPrefix, detail::dump_json(attrs));
    text += fmt::format("{}dtypes: {}\n", kCommentPrefix, detail::dump_json(dtypes));

    // A header that begins with "#" is quoted, so that it can never be taken
    // for one of the comment lines above it.
    std::string header;
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (c > 0) header += ',';
        if ((c == 0 && names[c].starts_with('#')) || (names.size() == 1 && names[c].empty())) {
            header += '"';
            for (char ch : names[c]) header += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            header += '"';
        } else {
            csv::append_field(header, names[c]);
        }
    }
    header += '\n';
    text += header;
    return text;
}

std::vector<DType> column_types(const Table& df) {
    std::vector<DType> types;
    for (std::size_t c = 0; c < df.num_columns(); ++c) types.push_back(df.column(c).dtype());
    return types;
}

// The rows of a table, written as CSV lines.
void write_table_rows(AtomicFile& out, const Table& df) {
    std::vector<CellSource> cols;
    for (std::size_t c = 0; c < df.num_columns(); ++c) cols.push_back({df.column(c).dtype(), &df.column(c)});
    write_rows(out, cols, df.num_rows());
}

void write_csv(const Table& df, const fs::path& path, const Value& units, const Value& attrs) {
    AtomicFile out(path);
    out.write(csv_head(df.columns(), column_types(df), units, attrs));
    write_table_rows(out, df);
    out.commit();
}

// ---- CSV reading -----------------------------------------------------------

[[noreturn]] void bad_cell(const fs::path& path, std::size_t line, const std::string& column, std::string_view text,
                           std::string_view type) {
    throw ValueError(fmt::format("{}: line {}: column {}: {} is not a {} value", path.string(), line,
                                 bounded_repr(column), bounded_repr(text), type));
}

// The cells of a typed file, as read_data stores them; errors name the file line.
using OptText = std::optional<std::string_view>;

bool missing_cell(OptText cell) { return !cell || cell->empty(); }

template <class T>
bool parse_number(std::string_view s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

double float_cell(OptText cell, const fs::path& path, std::size_t line, const std::string& column) {
    double v = std::numeric_limits<double>::quiet_NaN();
    if (!missing_cell(cell) && !parse_number(*cell, v)) bad_cell(path, line, column, *cell, "float64");
    return v;
}

std::int64_t int_cell(OptText cell, const fs::path& path, std::size_t line, const std::string& column) {
    std::int64_t v = 0;
    if (missing_cell(cell) || !parse_number(*cell, v)) bad_cell(path, line, column, cell.value_or(""), "int64");
    return v;
}

std::optional<Timestamp> time_cell(OptText cell, const fs::path& path, std::size_t line, const std::string& column) {
    if (missing_cell(cell)) return std::nullopt;
    const std::optional<Timestamp> t = parse_timestamp(*cell);
    if (!t) bad_cell(path, line, column, *cell, "timestamp");
    return t;
}

bool bool_cell(OptText cell, const fs::path& path, std::size_t line, const std::string& column) {
    if (!missing_cell(cell) && *cell == "True") return true;
    if (!missing_cell(cell) && *cell == "False") return false;
    bad_cell(path, line, column, cell.value_or(""), "bool");
}

Value value_cell(OptText cell, const fs::path& path, std::size_t line, const std::string& column) {
    if (missing_cell(cell)) return Value();
    Value v = parse_json_or_discarded(*cell);
    if (v.is_discarded()) bad_cell(path, line, column, *cell, "JSON");
    return v;
}

// One typed column filled cell by cell.
class ColumnReader {
public:
    ColumnReader(std::string name, DType type) : name_(std::move(name)), type_(type) {}

    void add(OptText cell, const fs::path& path, std::size_t line) {
        switch (type_) {
            case DType::float64: floats_.push_back(float_cell(cell, path, line, name_)); break;
            case DType::int64: ints_.push_back(int_cell(cell, path, line, name_)); break;
            case DType::string:
                if (missing_cell(cell)) {
                    strings_.push_missing();
                } else {
                    strings_.push_back(*cell);
                }
                break;
            case DType::timestamp: times_.push_back(time_cell(cell, path, line, name_)); break;
            case DType::boolean: bools_.push_back(bool_cell(cell, path, line, name_)); break;
            case DType::value: values_.push_back(value_cell(cell, path, line, name_)); break;
        }
    }

    // Room for `n` cells, mapped ahead.
    void reserve(std::size_t n) {
        switch (type_) {
            case DType::float64: memory::reserve_mapped(floats_, n); break;
            case DType::int64: memory::reserve_mapped(ints_, n); break;
            case DType::string: strings_.reserve(n); break;
            case DType::timestamp: memory::reserve_mapped(times_, n); break;
            case DType::boolean: bools_.reserve(n); break;
            case DType::value: values_.reserve(n); break;
        }
    }

    std::size_t size() const {
        switch (type_) {
            case DType::float64: return floats_.size();
            case DType::int64: return ints_.size();
            case DType::string: return strings_.size();
            case DType::timestamp: return times_.size();
            case DType::boolean: return bools_.size();
            case DType::value: return values_.size();
        }
        return 0;
    }

    // The cells of `parts` (this column read from consecutive parts of the
    // file), in order; the parts are left without storage. Each part is
    // moved over on a thread of its own.
    void gather(const std::vector<ColumnReader*>& parts) {
        auto join = [&](auto member) {
            auto& to = this->*member;
            std::vector<std::size_t> at{0};
            for (const ColumnReader* p : parts) at.push_back(at.back() + (p->*member).size());
            to = {};
            memory::reserve_mapped(to, at.back());
            to.resize(at.back());
            pool::run_side_by_side(parts.size(), [&](std::size_t k) {
                auto& from = parts[k]->*member;
                std::move(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(at[k]));
                std::remove_reference_t<decltype(from)>().swap(from);
            });
        };
        switch (type_) {
            case DType::float64: join(&ColumnReader::floats_); break;
            case DType::int64: join(&ColumnReader::ints_); break;
            case DType::string: {
                std::vector<const Texts*> texts;
                for (const ColumnReader* p : parts) texts.push_back(&p->strings_);
                strings_ = Texts::concat(texts);
                for (ColumnReader* p : parts) p->strings_ = Texts();
                break;
            }
            case DType::timestamp: join(&ColumnReader::times_); break;
            case DType::value: join(&ColumnReader::values_); break;
            case DType::boolean:  // bits: not written from several threads
                bools_.clear();
                for (ColumnReader* p : parts) {
                    bools_.insert(bools_.end(), p->bools_.begin(), p->bools_.end());
                    std::vector<bool>().swap(p->bools_);
                }
                break;
        }
    }

    Column take() {
        switch (type_) {
            case DType::float64: return Column(std::move(floats_));
            case DType::int64: return Column(std::move(ints_));
            case DType::string: return Column(std::move(strings_));
            case DType::timestamp: return Column(std::move(times_));
            case DType::boolean: return Column(std::move(bools_));
            case DType::value: return Column(std::move(values_));
        }
        return Column();
    }

private:
    std::string name_;
    DType type_;
    std::vector<double> floats_;
    std::vector<std::int64_t> ints_;
    Texts strings_;
    std::vector<std::optional<Timestamp>> times_;
    std::vector<bool> bools_;
    std::vector<Value> values_;
};

struct CsvHeader {
    std::optional<Value> units, attributes, dtypes;
    std::size_t lines = 0;  // comment lines taken off
};

// Takes the leading "# zem-<key>: <json>" lines off the front of the file.
CsvHeader read_comment_lines(csv::FileBlocks& in, const fs::path& path) {
    CsvHeader h;
    for (;;) {
        std::string_view text = in.text();
        if (text.size() < kCommentPrefix.size() && !in.at_end()) {
            in.refill();
            continue;
        }
        if (!text.starts_with(kCommentPrefix)) break;
        const std::size_t eol = text.find('\n');
        if (eol == std::string_view::npos && !in.at_end()) {
            in.refill();
            continue;
        }
        ++h.lines;
        std::string_view line = text.substr(0, eol);
        in.consume(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line.remove_prefix(kCommentPrefix.size());
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view json = line.substr(colon + 2);
        Value v = parse_json_or_discarded(json);
        if (v.is_discarded() || !v.is_object()) {
            throw ValueError(fmt::format("{}: malformed '{}{}' line", path.string(), kCommentPrefix, key));
        }
        if (key == "units") h.units = std::move(v);
        if (key == "attributes") h.attributes = std::move(v);
        if (key == "dtypes") h.dtypes = std::move(v);
    }
    return h;
}

// The records of a file read through blocks. Records without quotes are
// split here; a record with a quoted field goes through the general
// tokenizer. A record is taken only once it lies wholly in the buffer (or
// the file ends), so its fields stay valid until the next call.
class BlockRecords {
public:
    BlockRecords(csv::FileBlocks& in, std::size_t first_line) : in_(in), line_(first_line) {}

    // The next record: its fields in fields[0, count) (`fields` grows when
    // it is too short, and is never shrunk) and the file line it starts on.
    bool next(std::vector<std::string_view>& fields, std::size_t& count, std::size_t& record_line) {
        for (;;) {
            const std::string_view text = in_.text();
            const char* s = text.data();
            const std::size_t n = text.size();
            const bool end = in_.at_end();
            std::size_t p = 0;
            // Empty lines.
            while (p < n && (s[p] == '\n' || s[p] == '\r')) {
                if (s[p] == '\r' && p + 1 >= n && !end) break;
                p += (s[p] == '\r' && p + 1 < n && s[p + 1] == '\n') ? 2 : 1;
                ++line_;
            }
            in_.consume(p);
            if (p >= n) {
                if (end) return false;
                in_.refill();
                continue;
            }
            if (s[p] == '\r') {  // a CR at the end of the buffer
                in_.refill();
                continue;
            }
            switch (split(s + p, n - p, end, fields, count)) {
                case Split::done: record_line = line_++; return true;
                case Split::more: in_.refill(); continue;
                case Split::quoted: return quoted(fields, count, record_line);
            }
        }
    }

private:
    enum class Split { done, more, quoted };

    // Splits the record at s (no quotes, one line).
    Split split(const char* s, std::size_t n, bool end, std::vector<std::string_view>& fields, std::size_t& count) {
        count = 0;
        std::size_t q = 0;
        for (;;) {
            if (q < n && s[q] == '"') return Split::quoted;
            std::size_t e = q;
            while (e < n && s[e] != ',' && s[e] != '\n' && s[e] != '\r') ++e;
            if (e >= n && !end) return Split::more;
            if (count == fields.size()) fields.emplace_back();
            fields[count++] = std::string_view(s + q, e - q);
            if (e < n && s[e] == ',') {
                q = e + 1;
                continue;
            }
            if (e < n && s[e] == '\r') {
                if (e + 1 >= n && !end) return Split::more;
                e += (e + 1 < n && s[e + 1] == '\n') ? 2 : 1;
            } else if (e < n) {
                ++e;
            }
            in_.consume(e);
            return Split::done;
        }
    }

    // A record holding a quoted field, by the general tokenizer.
    bool quoted(std::vector<std::string_view>& fields, std::size_t& count, std::size_t& record_line) {
        csv::BlockTokenizer tok(in_, csv::Dialect{}, line_);
        if (!tok.next(record_)) return false;
        record_line = tok.record_line();
        line_ = tok.line();
        // Unquoted fields would stay valid, quoted ones end with `tok`: keep copies.
        count = record_.size();
        scratch_.assign(record_.begin(), record_.end());
        if (fields.size() < count) fields.resize(count);
        for (std::size_t i = 0; i < count; ++i) fields[i] = scratch_[i];
        in_.consume(tok.taken());
        return true;
    }

    csv::FileBlocks& in_;
    std::size_t line_;
    std::vector<std::string_view> record_;
    std::vector<std::string> scratch_;
};

std::size_t& csv_block_bytes() {
    static std::size_t bytes = 0;
    return bytes;
}

// The size of the buffer CSV files are read through.
std::size_t csv_block() { return csv_block_bytes() ? csv_block_bytes() : std::size_t{8} << 20; }

std::size_t& csv_part_bytes() {
    static std::size_t bytes = 0;
    return bytes;
}

// A CSV file opened and read up to its first row: comment lines, then the
// header, whose columns are typed when the dtypes line names each of them.
struct TypedFile {
    fs::path path;
    csv::FileBlocks in;
    CsvHeader header;
    std::size_t data_offset;  // where the header starts
    BlockRecords records;
    bool typed = false;
    std::vector<std::string> names;
    std::vector<DType> types;
    // The current record.
    std::vector<std::string_view> fields;
    std::size_t count = 0, line = 0;

    explicit TypedFile(const fs::path& p)
        : path(p),
          in(p, csv_block()),
          header(read_comment_lines(in, p)),
          data_offset(in.offset()),
          records(in, header.lines + 1) {
        // Tables of this run and from outside it alike: a header wider than
        // any table of either is refused before it is split.
        try {
            check_header_width(in, csv::Dialect{}, kMaxInputColumns);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("{}: {}", path.string(), e.what()));
        }
        if (!header.dtypes) return;
        const Value& dtypes = *header.dtypes;
        fields.resize(dtypes.size() + 1);
        if (!records.next(fields, count, line)) {
            // A table without columns leaves an empty header line.
            if (!dtypes.empty()) throw ValueError(fmt::format("{}: no columns to parse from file", path.string()));
            typed = true;
            return;
        }
        for (std::size_t c = 0; c < count; ++c) {
            std::string name(fields[c]);
            if (!dtypes.contains(name) || !dtypes[name].is_string()) return;
            types.push_back(dtype_from_name(dtypes[name].get<std::string>()));
            names.push_back(std::move(name));
        }
        typed = true;
        count = 0;  // no row yet
    }

    // The next row; ValueError when it has more fields than the header.
    bool next() {
        if (!records.next(fields, count, line)) return false;
        if (count > names.size()) {
            throw ValueError(fmt::format("{}: line {}: expected {} fields, saw {}", path.string(), line,
                                         names.size(), count));
        }
        return true;
    }

    OptText cell(std::size_t c) const { return c < count ? OptText(fields[c]) : std::nullopt; }

    // Rows in `bytes` bytes of the file, guessed from its first lines.
    std::size_t rows_in(std::size_t bytes) const {
        const std::string_view sample = in.text().substr(0, 1 << 16);
        const auto lines = static_cast<std::size_t>(std::count(sample.begin(), sample.end(), '\n'));
        return lines == 0 ? 0 : bytes / (sample.size() / lines) * 17 / 16 + 16;
    }

    // Rows of the rest of the file, guessed from its first lines.
    std::size_t rows_ahead() const { return rows_in(in.file_size() > in.offset() ? in.file_size() - in.offset() : 0); }
};

// The kept columns (`at`: their places in the file) of a large typed file,
// read in parts on several threads, each part beginning after a line end;
// none when the file is not read so: too small, no line end where a part
// would begin, or a part refused as not a table (a fault in the file, or a
// part that began inside a quoted field, which leaves the part before it
// with an unterminated quote). The caller then reads the file in one go,
// which reports any fault where it lies. Other failures are thrown.
// Where the parts of the rest of a typed file begin when it is read in
// parts side by side (the rows from f.in's offset on, cut into the share
// `budget` gives), each after a line end, and where the last ends (-1: the
// end of the file); one part for a small file.
std::vector<std::size_t> part_bounds(const TypedFile& f, const csv::PieceBudget& budget) {
    const std::size_t begin = f.in.offset();
    const std::size_t size = f.in.file_size();
    std::vector<std::size_t> bounds{begin};
    if (size > begin) {
        const std::size_t wanted =
            csv_part_bytes() ? std::clamp<std::size_t>((size - begin) / csv_part_bytes(), 1, 8) : budget.count();
        // A part begins after the first line end at or after its share of the
        // file; a part without one is left to the part before it.
        constexpr std::size_t kWindow = std::size_t{1} << 16;
        for (std::size_t k = 1; k < wanted; ++k) {
            const std::size_t from = begin + (size - begin) / wanted * k - 1;
            const csv::FileBlocks probe(f.in, kWindow, from, from + kWindow);
            const std::size_t eol = probe.text().find('\n');
            if (eol == std::string_view::npos || from + eol + 1 <= bounds.back() || from + eol + 1 >= size) continue;
            bounds.push_back(from + eol + 1);
        }
    }
    bounds.push_back(static_cast<std::size_t>(-1));  // the last part reads to the end of the file
    return bounds;
}

std::optional<std::vector<ColumnReader>> read_in_parts(const TypedFile& f, const std::vector<std::size_t>& at) {
    const std::size_t size = f.in.file_size();
    if (size <= f.in.offset()) return std::nullopt;
    const csv::PieceBudget budget(size - f.in.offset());
    const std::vector<std::size_t> bounds = part_bounds(f, budget);
    const std::size_t n = bounds.size() - 1;
    if (n == 1) return std::nullopt;
    std::vector<std::vector<ColumnReader>> parts(n);
    try {
        pool::run_side_by_side(n, [&](std::size_t k) {
            csv::FileBlocks in(f.in, csv_block(), bounds[k], bounds[k + 1]);
            BlockRecords records(in, 0);
            auto& readers = parts[k];
            for (std::size_t c : at) readers.emplace_back(f.names[c], f.types[c]);
            const std::size_t rows = f.rows_in(std::min(bounds[k + 1], size) - bounds[k]);
            for (auto& r : readers) r.reserve(rows);
            std::vector<std::string_view> fields(f.names.size() + 1);
            std::size_t count = 0, line = 0;
            while (records.next(fields, count, line)) {
                if (count > f.names.size()) throw ValueError("more fields than the header");
                for (std::size_t c = 0; c < readers.size(); ++c) {
                    readers[c].add(at[c] < count ? OptText(fields[at[c]]) : std::nullopt, f.path, line);
                }
            }
        });
    } catch (const ValueError&) {
        return std::nullopt;
    }
    std::vector<ColumnReader> out;
    for (std::size_t c = 0; c < at.size(); ++c) {
        out.emplace_back(f.names[at[c]], f.types[at[c]]);
        std::vector<ColumnReader*> pieces;
        for (auto& p : parts) pieces.push_back(&p[c]);
        out.back().gather(pieces);
    }
    return out;
}

bool left_out(const std::vector<std::string>& leave_out, const std::string& name) {
    return std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end();
}

// The table without the columns named in `leave_out`.
Table without_columns(Table table, const std::vector<std::string>& leave_out) {
    const auto& names = table.columns();
    if (std::none_of(names.begin(), names.end(), [&](const std::string& c) { return left_out(leave_out, c); })) {
        return table;
    }
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& c : names) {
        if (!left_out(leave_out, c)) cols.emplace_back(c, std::move(table[c]));
    }
    return Table(std::move(cols));
}

}  // namespace

const std::vector<std::string>& station_id_columns() {
    // The pair tables name each side's site_id with its suffix.
    static const std::vector<std::string> names = {"site_id", "station_id", "site_id_obs", "site_id_mod"};
    return names;
}

namespace {

ReadResult read_csv_file(const fs::path& path, const std::vector<std::string>& leave_out) {
    TypedFile f(path);
    ReadResult result;
    if (f.header.units) result.units = *f.header.units;
    if (f.header.attributes) result.attributes = *f.header.attributes;
    if (!f.typed) {
        // Without column types (a file written by anything else): the
        // general reader, types inferred from the texts but for the
        // station ids, which are texts.
        const csv::MappedFile file(path);
        result.table = without_columns(read_csv_text(file.text().substr(std::min(f.data_offset, file.text().size())),
                                                     {.texts = station_id_columns()}),
                                       leave_out);
        return result;
    }
    // The columns read, by their place in the file.
    std::vector<std::size_t> at;
    std::vector<ColumnReader> readers;
    for (std::size_t c = 0; c < f.names.size(); ++c) {
        if (left_out(leave_out, f.names[c])) continue;
        at.push_back(c);
        readers.emplace_back(f.names[c], f.types[c]);
    }
    if (auto parts = read_in_parts(f, at)) {
        readers = std::move(*parts);
        // The parts' columns, gathered, have left their room in the heap.
        memory::release_free_memory();
    } else {
        const std::size_t rows = f.rows_ahead();
        for (auto& r : readers) r.reserve(rows);
        while (f.next()) {
            for (std::size_t k = 0; k < readers.size(); ++k) readers[k].add(f.cell(at[k]), path, f.line);
        }
    }
    std::vector<std::pair<std::string, Column>> cols;
    for (std::size_t k = 0; k < readers.size(); ++k) cols.emplace_back(f.names[at[k]], readers[k].take());
    result.table = Table(std::move(cols));
    return result;
}

// ---- shared ----------------------------------------------------------------

// What is there and is no regular file (a folder, a named pipe) is said as
// such, but raised as the file-not-found its callers catch for a table file
// they cannot read.
void check_readable(const fs::path& path) {
    bool regular = false;
    try {
        regular = regular_input_file(path);
    } catch (const RuntimeError& e) {
        throw FileNotFoundError(e.what());
    }
    if (!regular) throw FileNotFoundError(fmt::format("No such file: '{}'", path.string()));
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw FileNotFoundError(fmt::format("Cannot open '{}' for reading", path.string()));
}

// An optional map argument: none and null give an empty object.
Value object_or_empty(const std::optional<Value>& v, std::string_view what) {
    if (!v || v->is_null()) return Value::object();
    if (!v->is_object()) {
        throw TypeError(fmt::format("{} must be a map, not {}", what, value_type_name(*v)));
    }
    return *v;
}

void check_format(const std::string& format) {
    if (format != "csv" && format != "nc") {
        throw ValueError(fmt::format("Unsupported table file format {} (expected 'csv' or 'nc')", py_repr(format)));
    }
}

// The file "<base>.<format>" a table is saved to, its folder made.
fs::path output_path(const std::string& base, const std::string& format) {
    const fs::path path = base + "." + format;
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            throw Error(fmt::format("Cannot create folder '{}': {}", path.parent_path().string(), ec.message()));
        }
    }
    return path;
}

}  // namespace

void save_data(const save_data_args& args) {
    check_format(args.save_format);
    const Value units = object_or_empty(args.variable_units, "variable_units");
    const Value attrs = object_or_empty(args.global_attributes, "global_attributes");
    const fs::path path = output_path(args.output_file_base, args.save_format);
    if (args.save_format == "csv") {
        write_csv(args.df, path, units, attrs);
    } else {
        detail::write_netcdf_table(args.df, path.string(), units, attrs);
    }
    if (args.debug) {
        log::debug("Saved {} rows x {} columns to {}", args.df.num_rows(), args.df.num_columns(), path.string());
    }
}

struct CsvTableWriter::State {
    explicit State(const fs::path& p) : path(p), file(p) {}
    fs::path path;
    AtomicFile file;
    std::vector<std::string> names;
    std::vector<DType> types;
};

CsvTableWriter::CsvTableWriter(const csv_table_writer_args& args) {
    const Value units = object_or_empty(args.variable_units, "variable_units");
    const Value attrs = object_or_empty(args.global_attributes, "global_attributes");
    s_ = std::make_unique<State>(output_path(args.output_file_base, "csv"));
    for (const auto& [name, type] : args.columns) {
        s_->names.push_back(name);
        s_->types.push_back(type);
    }
    s_->file.write(csv_head(s_->names, s_->types, units, attrs));
}

CsvTableWriter::~CsvTableWriter() = default;

void CsvTableWriter::write(const Table& rows) {
    if (rows.columns() != s_->names || column_types(rows) != s_->types) {
        throw ValueError(fmt::format("{}: a piece of rows whose columns are not the file's", s_->path.string()));
    }
    write_table_rows(s_->file, rows);
}

void CsvTableWriter::write_pieces(std::size_t count, std::size_t threads,
                                  const std::function<Table(std::size_t)>& piece) {
    const auto format = [&](std::size_t k, std::string& out) {
        const Table rows = piece(k);
        if (rows.columns() != s_->names || column_types(rows) != s_->types) {
            throw ValueError(fmt::format("{}: a piece of rows whose columns are not the file's", s_->path.string()));
        }
        std::vector<CellSource> cols;
        for (std::size_t c = 0; c < rows.num_columns(); ++c) cols.push_back({rows.column(c).dtype(), &rows.column(c)});
        append_rows(out, cols, 0, rows.num_rows());
    };
    pool::ordered_blocks(
        count, std::max<std::size_t>(1, threads), [&](std::size_t, std::size_t k, std::string& out) { format(k, out); },
        [&](const std::string& out) { s_->file.write(out); });
}

void CsvTableWriter::commit() { s_->file.commit(); }

ReadResult read_data(const std::string& base, const std::string& data_format, bool return_units, bool debug) {
    return read_data_without(base, data_format, {}, return_units, debug);
}

ReadResult read_data_without(const std::string& base, const std::string& data_format,
                             const std::vector<std::string>& leave_out, bool return_units, bool debug) {
    check_format(data_format);
    const fs::path path = base + "." + data_format;
    check_readable(path);
    ReadResult result;
    if (data_format == "csv") {
        result = read_csv_file(path, leave_out);
    } else {
        result = detail::read_netcdf_table(path.string());
        result.table = without_columns(std::move(result.table), leave_out);
    }
    if (!return_units) result.units = Value::object();
    if (debug) {
        log::debug("Read {} rows x {} columns from {}", result.table.num_rows(), result.table.num_columns(),
                   path.string());
    }
    return result;
}

// The file opened (its header read) and the rows walked: the whole file's
// through `file` itself, or one part's through a reader of its own.
struct CsvRows::State {
    explicit State(const fs::path& p) : file(std::make_shared<TypedFile>(p)) {}
    State(std::shared_ptr<TypedFile> whole, std::size_t begin, std::size_t end, std::size_t block)
        : file(std::move(whole)),
          part_in(std::make_unique<csv::FileBlocks>(file->in, block, begin, end)),
          part_records(std::make_unique<BlockRecords>(*part_in, 0)),
          fields(file->names.size() + 1) {}
    std::shared_ptr<TypedFile> file;
    // A part's reader, and its current record.
    std::unique_ptr<csv::FileBlocks> part_in;
    std::unique_ptr<BlockRecords> part_records;
    std::vector<std::string_view> fields;
    std::size_t count = 0, line = 0;
    bool started = false;  // a row was asked for

    bool next() {
        started = true;
        if (!part_records) return file->next();
        if (!part_records->next(fields, count, line)) return false;
        if (count > file->names.size()) {
            throw ValueError(fmt::format("{}: line {} of a part: expected {} fields, saw {}", file->path.string(), line,
                                         file->names.size(), count));
        }
        return true;
    }
    OptText cell(std::size_t c) const {
        if (!part_records) return file->cell(c);
        return c < count ? OptText(fields[c]) : std::nullopt;
    }
    std::size_t current_line() const { return part_records ? line : file->line; }
};

CsvRows::CsvRows(const std::string& base) {
    const fs::path path = base + ".csv";
    check_readable(path);
    s_ = std::make_unique<State>(path);
}

CsvRows::CsvRows(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::vector<CsvRows> CsvRows::parts() const {
    const std::shared_ptr<TypedFile>& f = s_->file;
    if (s_->part_records || s_->started || !f->typed) {
        throw ValueError("only the rows of a whole typed file not yet read are cut into parts");
    }
    const std::size_t size = f->in.file_size(), begin = f->in.offset();
    const csv::PieceBudget budget(size > begin ? size - begin : 0);
    const std::vector<std::size_t> bounds = part_bounds(*f, budget);
    std::vector<CsvRows> out;
    if (bounds.size() <= 2) return out;  // one part: this reader reads it
    out.reserve(bounds.size() - 1);
    // The parts' buffers together hold what one reader's would (a record
    // longer than its buffer grows it).
    const std::size_t block = std::max(csv_block() / (bounds.size() - 1), std::min(csv_block(), std::size_t{1} << 20));
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        out.push_back(CsvRows(std::make_unique<State>(f, bounds[k], bounds[k + 1], block)));
    }
    return out;
}

CsvRows::~CsvRows() = default;
CsvRows::CsvRows(CsvRows&&) noexcept = default;
CsvRows& CsvRows::operator=(CsvRows&&) noexcept = default;

bool CsvRows::typed() const { return s_->file->typed; }
const std::vector<std::string>& CsvRows::columns() const { return s_->file->names; }

std::optional<std::size_t> CsvRows::find(std::string_view name) const {
    const auto& names = s_->file->names;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
}

DType CsvRows::dtype(std::size_t column) const { return s_->file->types.at(column); }

const Value& CsvRows::units() const {
    static const Value empty = Value::object();
    return s_->file->header.units ? *s_->file->header.units : empty;
}

const Value& CsvRows::attributes() const {
    static const Value empty = Value::object();
    return s_->file->header.attributes ? *s_->file->header.attributes : empty;
}

bool CsvRows::next() { return s_->next(); }

std::optional<std::string_view> CsvRows::text(std::size_t column) const { return s_->cell(column); }

Cell CsvRows::cell(std::size_t column) const {
    const TypedFile& f = *s_->file;
    const OptText text = s_->cell(column);
    const std::size_t line = s_->current_line();
    const std::string& name = f.names.at(column);
    switch (f.types[column]) {
        case DType::float64: return float_cell(text, f.path, line, name);
        case DType::int64: return int_cell(text, f.path, line, name);
        case DType::string:
            if (missing_cell(text)) return std::monostate{};
            return std::string(*text);
        case DType::timestamp:
            if (const auto t = time_cell(text, f.path, line, name)) return *t;
            return std::monostate{};
        case DType::boolean: return bool_cell(text, f.path, line, name);
        case DType::value: {
            Value v = value_cell(text, f.path, line, name);
            if (v.is_null()) return std::monostate{};
            return v;
        }
    }
    return std::monostate{};
}

void CsvRows::check(std::size_t column) const {
    if (s_->file->types.at(column) != DType::string) (void)cell(column);
}

}  // namespace zem::io

namespace zem::io::testing {
void set_csv_block_bytes(std::size_t bytes) { csv_block_bytes() = bytes; }
void set_csv_part_bytes(std::size_t bytes) { csv_part_bytes() = bytes; }
}  // namespace zem::io::testing

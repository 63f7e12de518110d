#include "zem/support/io.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/support/io_detail.hpp"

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
    const csv::detail::PieceBudget budget(estimate);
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

    // Block b is formatted into slot b % slots once block b - slots is written.
    const std::size_t slots = 2 * workers;
    const std::size_t room = estimate / nblocks * 5 / 4 + 4096;
    std::vector<std::string> slot(slots);
    for (auto& buffer : slot) {
        buffer.reserve(room);
        csv::detail::map_pages_ahead(buffer.data(), buffer.capacity());
    }
    std::vector<char> ready(slots, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;     // next block to format
    std::size_t written = 0;  // blocks written
    bool stop = false;
    std::exception_ptr error;

    auto worker = [&] {
        for (;;) {
            std::size_t b;
            {
                std::unique_lock lock(mutex);
                if (stop || next == nblocks) return;
                b = next++;
                changed.wait(lock, [&] { return stop || b < written + slots; });
                if (stop) return;
            }
            std::string& out = slot[b % slots];
            try {
                out.clear();
                append_rows(out, cols, block_begin(b), block_end(b));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) error = std::current_exception();
                stop = true;
                changed.notify_all();
                return;
            }
            std::lock_guard lock(mutex);
            ready[b % slots] = 1;
            changed.notify_all();
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < workers; ++k) threads.emplace_back(worker);
        try {
            for (std::size_t b = 0; b < nblocks; ++b) {
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return stop || ready[b % slots]; });
                    if (stop) break;
                }
                file.write(slot[b % slots]);
                std::lock_guard lock(mutex);
                ready[b % slots] = 0;
                ++written;
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
            stop = true;
            changed.notify_all();
        }
    }
    if (error) std::rethrow_exception(error);
}

void write_csv(const Table& df, const fs::path& path, const Value& units, const Value& attrs) {
    Value dtypes = Value::object();
    for (std::size_t c = 0; c < df.num_columns(); ++c) {
        dtypes[df.columns()[c]] = std::string(dtype_name(df.column(c).dtype()));
    }
    std::string text;
    text += fmt::format("{}units: {}\n", kCommentPrefix, detail::dump_json(units));
    text += fmt::format("{}attributes: {}\n", kCommentPrefix, detail::dump_json(attrs));
    text += fmt::format("{}dtypes: {}\n", kCommentPrefix, detail::dump_json(dtypes));

    // A header that begins with "#" is quoted, so that it can never be taken
    // for one of the comment lines above it.
    const auto& names = df.columns();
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

    AtomicFile out(path);
    out.write(text);
    std::vector<CellSource> cols;
    for (std::size_t c = 0; c < df.num_columns(); ++c) cols.push_back({df.column(c).dtype(), &df.column(c)});
    write_rows(out, cols, df.num_rows());
    out.commit();
}

// ---- CSV reading -----------------------------------------------------------

[[noreturn]] void bad_cell(const fs::path& path, std::size_t line, const std::string& column, std::string_view text,
                           std::string_view type) {
    throw ValueError(fmt::format("{}: line {}: column {}: {} is not a {} value", path.string(), line,
                                 py_repr(column), py_repr(std::string(text)), type));
}

// One typed column filled cell by cell.
class ColumnReader {
public:
    ColumnReader(std::string name, DType type) : name_(std::move(name)), type_(type) {}

    void add(std::optional<std::string_view> cell, const fs::path& path, std::size_t line) {
        const bool missing = !cell || cell->empty();
        switch (type_) {
            case DType::float64: {
                double v = std::numeric_limits<double>::quiet_NaN();
                if (!missing && !parse_number(*cell, v)) bad_cell(path, line, name_, *cell, "float64");
                floats_.push_back(v);
                break;
            }
            case DType::int64: {
                std::int64_t v = 0;
                if (missing || !parse_number(*cell, v)) bad_cell(path, line, name_, cell.value_or(""), "int64");
                ints_.push_back(v);
                break;
            }
            case DType::string:
                strings_.push_back(missing ? std::nullopt : std::optional<std::string>(std::string(*cell)));
                break;
            case DType::timestamp: {
                std::optional<Timestamp> t;
                if (!missing) {
                    t = parse_timestamp(*cell);
                    if (!t) bad_cell(path, line, name_, *cell, "timestamp");
                }
                times_.push_back(t);
                break;
            }
            case DType::boolean:
                if (!missing && *cell == "True") {
                    bools_.push_back(true);
                } else if (!missing && *cell == "False") {
                    bools_.push_back(false);
                } else {
                    bad_cell(path, line, name_, cell.value_or(""), "bool");
                }
                break;
            case DType::value:
                if (missing) {
                    values_.emplace_back();
                } else {
                    Value v = Value::parse(cell->begin(), cell->end(), nullptr, false);
                    if (v.is_discarded()) bad_cell(path, line, name_, *cell, "JSON");
                    values_.push_back(std::move(v));
                }
                break;
        }
    }

    // Room for `n` cells, mapped ahead.
    void reserve(std::size_t n) {
        switch (type_) {
            case DType::float64: csv::detail::reserve_mapped(floats_, n); break;
            case DType::int64: csv::detail::reserve_mapped(ints_, n); break;
            case DType::string: csv::detail::reserve_mapped(strings_, n); break;
            case DType::timestamp: csv::detail::reserve_mapped(times_, n); break;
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

    // The cells of `other` (same column, read from a later part of the
    // file) moved to the end; `other` is left without storage.
    void append(ColumnReader&& other) {
        auto move_over = [](auto& to, auto& from) {
            to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
            std::remove_reference_t<decltype(from)>().swap(from);
        };
        switch (type_) {
            case DType::float64: move_over(floats_, other.floats_); break;
            case DType::int64: move_over(ints_, other.ints_); break;
            case DType::string: move_over(strings_, other.strings_); break;
            case DType::timestamp: move_over(times_, other.times_); break;
            case DType::boolean: move_over(bools_, other.bools_); break;
            case DType::value: move_over(values_, other.values_); break;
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
    template <class T>
    static bool parse_number(std::string_view s, T& out) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
    }

    std::string name_;
    DType type_;
    std::vector<double> floats_;
    std::vector<std::int64_t> ints_;
    std::vector<std::optional<std::string>> strings_;
    std::vector<std::optional<Timestamp>> times_;
    std::vector<bool> bools_;
    std::vector<Value> values_;
};

struct CsvHeader {
    std::optional<Value> units, attributes, dtypes;
    std::size_t lines = 0;  // comment lines taken off
};

// Takes the leading "# zem-<key>: <json>" lines off `text`.
CsvHeader read_comment_lines(std::string_view& text, const fs::path& path) {
    CsvHeader h;
    while (text.starts_with(kCommentPrefix)) {
        ++h.lines;
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line.remove_prefix(kCommentPrefix.size());
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string_view json = line.substr(colon + 2);
        Value v = Value::parse(json.begin(), json.end(), nullptr, false);
        if (v.is_discarded() || !v.is_object()) {
            throw ValueError(fmt::format("{}: malformed '{}{}' line", path.string(), kCommentPrefix, key));
        }
        if (key == "units") h.units = std::move(v);
        if (key == "attributes") h.attributes = std::move(v);
        if (key == "dtypes") h.dtypes = std::move(v);
    }
    return h;
}

// The table of a file written by write_csv (columns typed by `dtypes`);
// none when the header names a column that `dtypes` does not type. The
// header stands on line `first_line` of the file (errors name file lines).
std::optional<Table> read_typed_csv(std::string_view text, const Value& dtypes, const fs::path& path,
                                    std::size_t first_line) {
    csv::detail::Tokenizer tok(text, csv::Dialect{}, first_line);
    std::vector<std::string_view> fields;
    if (!tok.next(fields)) {
        // A table without columns leaves an empty header line.
        if (dtypes.empty()) return Table();
        throw ValueError(fmt::format("{}: no columns to parse from file", path.string()));
    }
    std::vector<ColumnReader> readers;
    std::vector<std::string> names;
    std::vector<DType> types;
    for (std::string_view f : fields) {
        const std::string name(f);
        if (!dtypes.contains(name) || !dtypes[name].is_string()) return std::nullopt;
        types.push_back(dtype_from_name(dtypes[name].get<std::string>()));
        readers.emplace_back(name, types.back());
        names.push_back(name);
    }
    const std::size_t data_start = tok.position();
    // Rows of a stretch of `bytes` bytes, guessed from the first lines.
    const std::string_view sample = text.substr(data_start, 1 << 16);
    const auto sample_lines = static_cast<std::size_t>(std::count(sample.begin(), sample.end(), '\n'));
    auto rows_in = [&](std::size_t bytes) {
        return sample_lines == 0 ? std::size_t{0} : bytes / (sample.size() / sample_lines) * 17 / 16 + 16;
    };

    // Large files are read in pieces on several threads.
    const csv::detail::PieceBudget budget(text.size() - data_start);
    if (budget.count() > 1) {
        auto pieces = csv::detail::parse_pieces<std::vector<ColumnReader>>(
            text, data_start, csv::Dialect{}, budget.count(),
            [&](csv::detail::Tokenizer& piece_tok, std::string_view piece, std::size_t length,
                std::vector<ColumnReader>& out) {
                for (std::size_t c = 0; c < names.size(); ++c) {
                    out.emplace_back(names[c], types[c]);
                    out.back().reserve(rows_in(length));
                }
                std::vector<std::string_view> piece_fields;
                while (csv::detail::more_records(piece_tok, piece, length) && piece_tok.next(piece_fields)) {
                    if (piece_fields.size() > out.size()) throw ValueError("too many fields");
                    for (std::size_t c = 0; c < out.size(); ++c) {
                        out[c].add(c < piece_fields.size() ? std::optional<std::string_view>(piece_fields[c])
                                                           : std::nullopt,
                                   path, 0);
                    }
                }
            });
        if (pieces) {
            std::vector<std::pair<std::string, Column>> cols;
            for (std::size_t c = 0; c < names.size(); ++c) {
                std::size_t total = 0;
                for (const auto& p : *pieces) total += p[c].size();
                readers[c].reserve(total);
                for (auto& p : *pieces) readers[c].append(std::move(p[c]));
                cols.emplace_back(names[c], readers[c].take());
            }
            return Table(std::move(cols));
        }
        // A piece failed: read in one go, which reports the error where it lies.
    }

    for (auto& r : readers) r.reserve(rows_in(text.size() - data_start));
    while (tok.next(fields)) {
        if (fields.size() > readers.size()) {
            throw ValueError(fmt::format("{}: line {}: expected {} fields, saw {}", path.string(), tok.record_line(),
                                         readers.size(), fields.size()));
        }
        for (std::size_t c = 0; c < readers.size(); ++c) {
            readers[c].add(c < fields.size() ? std::optional<std::string_view>(fields[c]) : std::nullopt, path,
                           tok.record_line());
        }
    }
    std::vector<std::pair<std::string, Column>> cols;
    for (std::size_t c = 0; c < readers.size(); ++c) cols.emplace_back(names[c], readers[c].take());
    return Table(std::move(cols));
}

ReadResult read_csv_file(const fs::path& path) {
    const csv::detail::MappedFile file(path);
    std::string_view text = file.text();
    const CsvHeader h = read_comment_lines(text, path);
    ReadResult result;
    if (h.units) result.units = *h.units;
    if (h.attributes) result.attributes = *h.attributes;
    std::optional<Table> table;
    if (h.dtypes) table = read_typed_csv(text, *h.dtypes, path, h.lines + 1);
    result.table = table ? std::move(*table) : read_csv_text(text);
    return result;
}

// ---- shared ----------------------------------------------------------------

void check_readable(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw FileNotFoundError(fmt::format("No such file: '{}'", path.string()));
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

}  // namespace

void save_data(const save_data_args& args) {
    check_format(args.save_format);
    const Value units = object_or_empty(args.variable_units, "variable_units");
    const Value attrs = object_or_empty(args.global_attributes, "global_attributes");
    const fs::path path = args.output_file_base + "." + args.save_format;
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            throw Error(fmt::format("Cannot create folder '{}': {}", path.parent_path().string(), ec.message()));
        }
    }
    if (args.save_format == "csv") {
        write_csv(args.df, path, units, attrs);
    } else {
        detail::write_netcdf_table(args.df, path.string(), units, attrs);
    }
    if (args.debug) {
        log::debug("Saved {} rows x {} columns to {}", args.df.num_rows(), args.df.num_columns(), path.string());
    }
}

ReadResult read_data(const std::string& base, const std::string& data_format, bool return_units, bool debug) {
    check_format(data_format);
    const fs::path path = base + "." + data_format;
    check_readable(path);
    ReadResult result = data_format == "csv" ? read_csv_file(path) : detail::read_netcdf_table(path.string());
    if (!return_units) result.units = Value::object();
    if (debug) {
        log::debug("Read {} rows x {} columns from {}", result.table.num_rows(), result.table.num_columns(),
                   path.string());
    }
    return result;
}

}  // namespace zem::io

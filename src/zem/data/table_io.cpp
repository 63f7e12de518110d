// CSV reading of zem::Table (and of a dataset, read_csv_into_dataset), and
// text-to-time conversion. The writing is in table_to_csv.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/data/csv_dataset.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"
#include "zem/data/table_cells_internal.hpp"
#include "zem/data/csv_preamble.hpp"
#include "zem/data/table_internal.hpp"

namespace zem {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A text made only of these holds no columns.
constexpr std::string_view kBlankText = " \t\r\n";

using detail::is_missing_marker;
using detail::parse_bool;
using detail::parse_float;
using detail::parse_int;
using detail::parse_time;
using detail::value_of_text;

// Reserves room for `n` cells, mapped ahead when they take 256 KiB or more.
template <class V>
void reserve_cells(V& v, std::size_t n) {
    memory::reserve_mapped(v, n, std::size_t{1} << 18);
}

template <class T>
using TableVector = std::vector<T>;

// A finished column: a table's column, or a dataset variable's values
// (booleans as 0/1, value cells as their texts, as Dataset::from_table
// stores them).
Column finished(std::vector<double>&& v) { return Column(std::move(v)); }
Column finished(std::vector<std::int64_t>&& v) { return Column(std::move(v)); }
Column finished(std::vector<bool>&& v) { return Column(std::move(v)); }
Column finished(std::vector<std::optional<std::string>>&& v) { return Column(std::move(v)); }
Column finished(std::vector<std::optional<Timestamp>>&& v) { return Column(std::move(v)); }
Column finished(std::vector<Value>&& v) { return Column(std::move(v)); }
ArrayData finished(Array<double>&& v) { return ArrayData(std::move(v)); }
ArrayData finished(Array<std::int64_t>&& v) { return ArrayData(std::move(v)); }
ArrayData finished(Array<OptString>&& v) { return ArrayData(std::move(v)); }
ArrayData finished(Array<OptTime>&& v) { return ArrayData(std::move(v)); }
ArrayData finished(Array<bool>&& v) {
    Array<std::int64_t> out;
    out.reserve(v.size());
    for (bool b : v) out.push_back(b ? 1 : 0);
    return ArrayData(std::move(out));
}
ArrayData finished(Array<Value>&& v) {
    Array<OptString> out;
    out.reserve(v.size());
    for (const auto& x : v) {
        if (x.is_null()) {
            out.emplace_back();
        } else {
            out.emplace_back(x.is_string() ? x.get<std::string>() : x.dump());
        }
    }
    return ArrayData(std::move(out));
}

// Collects the cells of one column while the file is read, into the
// vectors of a table's column (TableVector) or of a dataset variable (Array).
template <template <class> class Vec>
class ColumnBuilder {
public:
    enum class State { unknown, integer, floating, boolean, text, forced };

    // `numbers`: the column holds numbers, and a cell without a finite
    // number is missing (see read_csv_args::numbers).
    // `required`: a cell that is missing (or in a time column reads as no
    // time) is counted (see read_csv_args::required).
    // `as_written`: the cells are texts as the file writes them, only an
    // empty cell missing (see read_csv_args::texts).
    ColumnBuilder(std::string name, std::optional<DType> forced, const std::optional<std::string>* date_format,
                  bool numbers = false, bool required = false, bool as_written = false)
        : name_(std::move(name)),
          forced_(as_written ? std::optional<DType>(DType::string) : forced),
          numbers_(numbers && !forced_),
          required_(required),
          as_written_(as_written) {
        if (forced_) state_ = State::forced;
        if (forced_ == DType::timestamp && *date_format) date_format_.emplace(**date_format);
    }

    // One cell, of the record that starts on `line`.
    void add(std::string_view s, std::size_t line = 0) {
        line_ = line;
        if (required_ && forced_ != DType::timestamp && missing_text(s)) note_left_out(s);
        switch (state_) {
            case State::forced: add_forced(s); return;
            case State::text: add_text(s); return;
            case State::integer: {
                std::int64_t i;
                if (parse_int(s, i)) {
                    ints_.push_back(i);
                    return;
                }
                if (is_missing_marker(s)) {
                    missing_.push_back(ints_.size());
                    ints_.push_back(0);
                    return;
                }
                double d;
                if (parse_number(s, d)) {
                    to_floating();
                    floats_.push_back(d);
                    return;
                }
                become_text(s);
                return;
            }
            case State::floating:
                if (!add_float(s)) become_text(s);
                return;
            case State::boolean: {
                bool b;
                if (parse_bool(s, b, false)) {
                    bools_.push_back(b);
                } else {
                    become_text(s);
                }
                return;
            }
            case State::unknown: {
                if (is_missing_marker(s)) {
                    missing_.push_back(rows_so_far_++);
                    return;
                }
                std::int64_t i;
                double d;
                bool b;
                if (parse_int(s, i)) {
                    state_ = State::integer;
                    reserve_cells(ints_, expected_rows_);
                    ints_.assign(rows_so_far_, 0);
                    ints_.push_back(i);
                } else if (parse_number(s, d)) {
                    state_ = State::floating;
                    reserve_cells(floats_, expected_rows_);
                    floats_.assign(rows_so_far_, kNaN);
                    missing_.clear();
                    floats_.push_back(d);
                } else if (!numbers_ && missing_.empty() && parse_bool(s, b, false)) {
                    state_ = State::boolean;
                    bools_.push_back(b);
                } else {
                    become_text(s);
                }
                return;
            }
        }
    }

    // Storage is reserved for this many rows once the column's type is known.
    void expect_rows(std::size_t n) {
        expected_rows_ = n;
        if (!forced_) return;
        switch (*forced_) {
            case DType::float64: reserve_cells(floats_, n); break;
            case DType::int64: reserve_cells(ints_, n); break;
            case DType::string: reserve_cells(strings_, n); break;
            case DType::timestamp: reserve_cells(times_, n); break;
            case DType::boolean: bools_.reserve(n); break;
            case DType::value: reserve_cells(values_, n); break;
        }
    }

    // Rows before this one were read under another type and must be read again as text.
    std::size_t text_from() const { return text_from_; }
    void set_text(std::size_t row, std::string_view s) {
        if (!is_missing_marker(s)) strings_[row] = std::string(s);
    }

    auto finish(std::size_t nrows) {
        switch (state_) {
            case State::unknown: {
                Vec<double> all_missing(nrows, kNaN);
                return finished(std::move(all_missing));
            }
            case State::integer: {
                if (missing_.empty()) return finished(std::move(ints_));
                to_floating();
                return finished(std::move(floats_));
            }
            case State::floating: return finished(std::move(floats_));
            case State::boolean: return finished(std::move(bools_));
            case State::text: return finished(std::move(strings_));
            case State::forced:
                switch (*forced_) {
                    case DType::float64: return finished(std::move(floats_));
                    case DType::int64: return finished(std::move(ints_));
                    case DType::string: return finished(std::move(strings_));
                    case DType::timestamp: return finished(std::move(times_));
                    case DType::boolean: return finished(std::move(bools_));
                    case DType::value: return finished(std::move(values_));
                }
        }
        return finished(std::move(floats_));
    }

    bool is_text() const { return state_ == State::text; }
    // The cells of a `numbers` column that held no finite number.
    const CellsLeftOut& left_out() const { return left_out_; }

private:
    std::size_t current_row() const {
        switch (state_) {
            case State::integer: return ints_.size();
            case State::floating: return floats_.size();
            case State::boolean: return bools_.size();
            case State::unknown: return rows_so_far_;
            default: return strings_.size();
        }
    }

    void to_floating() {
        reserve_cells(floats_, std::max(expected_rows_, ints_.size()));
        floats_.assign(ints_.begin(), ints_.end());
        for (std::size_t r : missing_) floats_[r] = kNaN;
        Vec<std::int64_t>().swap(ints_);  // its storage goes now, not with the builder
        missing_.clear();
        state_ = State::floating;
    }

    void to_text() {
        // Rows read while the type was unknown were all missing: nothing to read again.
        text_from_ = state_ == State::unknown ? 0 : current_row();
        const std::size_t rows = current_row();
        reserve_cells(strings_, std::max(expected_rows_, rows));
        strings_.assign(rows, std::nullopt);
        Vec<std::int64_t>().swap(ints_);
        Vec<double>().swap(floats_);
        Vec<bool>().swap(bools_);
        missing_.clear();
        state_ = State::text;
    }

    // parse_float, and for a `numbers` column only a finite number.
    bool parse_number(std::string_view s, double& d) const {
        return parse_float(s, d) && (!numbers_ || std::isfinite(d));
    }

    // Appends a number or a missing cell; false for any other text.
    bool add_float(std::string_view s) {
        double d;
        if (parse_number(s, d)) {
            floats_.push_back(d);
        } else if (is_missing_marker(s)) {
            floats_.push_back(kNaN);
        } else {
            return false;
        }
        return true;
    }

    // The cell does not fit the type guessed so far: the column is text from
    // now on; a `numbers` column takes it as missing and counts it instead.
    void note_left_out(std::string_view s) {
        if (left_out_.count++ == 0) {
            left_out_.column = name_;
            left_out_.first_line = line_;
            left_out_.first_text = std::string(s);
        }
    }

    void become_text(std::string_view s) {
        if (numbers_) {
            note_left_out(s);
            add({}, line_);  // a missing cell, in whichever type the column has
            return;
        }
        to_text();
        add_text(s);
    }

    // A cell that stands for no value: the empty cell alone in a column of
    // texts as written, else also the missing markers.
    bool missing_text(std::string_view s) const { return as_written_ ? s.empty() : is_missing_marker(s); }

    void add_text(std::string_view s) {
        if (missing_text(s)) {
            strings_.emplace_back();
        } else {
            strings_.emplace_back(std::in_place, s);
        }
    }

    [[noreturn]] void bad_cell(std::string_view s) const {
        if (is_missing_marker(s)) {
            throw ValueError(fmt::format("{} column {} has missing values", dtype_name(*forced_), bounded_repr(name_)));
        }
        throw ValueError(fmt::format("could not convert {} to {} in column {}", bounded_repr(s),
                                     dtype_name(*forced_), bounded_repr(name_)));
    }

    void add_forced(std::string_view s) {
        switch (*forced_) {
            case DType::string: add_text(s); return;
            case DType::timestamp:
                times_.push_back(parse_time(s, date_format_));
                if (required_ && !times_.back()) note_left_out(s);
                return;
            case DType::value: values_.push_back(value_of_text(s)); return;
            case DType::float64:
                if (!add_float(s)) bad_cell(s);
                return;
            case DType::int64: {
                std::int64_t i;
                if (!parse_int(s, i)) bad_cell(s);
                ints_.push_back(i);
                return;
            }
            case DType::boolean: {
                bool b;
                if (!parse_bool(s, b, true)) bad_cell(s);
                bools_.push_back(b);
                return;
            }
        }
    }

    std::string name_;
    std::optional<DType> forced_;
    bool numbers_ = false;
    bool required_ = false;
    bool as_written_ = false;
    std::size_t line_ = 0;  // of the cell being added
    CellsLeftOut left_out_;
    std::optional<TimeFormat> date_format_;
    State state_ = State::unknown;
    std::size_t rows_so_far_ = 0;     // rows seen while unknown
    std::size_t expected_rows_ = 0;
    std::size_t text_from_ = 0;
    std::vector<std::size_t> missing_;  // missing rows of an integer column
    Vec<std::int64_t> ints_;
    Vec<double> floats_;
    Vec<bool> bools_;
    Vec<std::optional<std::string>> strings_;
    Vec<std::optional<Timestamp>> times_;
    Vec<Value> values_;
};

// Column names from the header: an empty name becomes "Unnamed: <i>", a
// repeated one "<name>.<k>" with the smallest k not taken yet. The smallest
// free k of a name only grows, so each name's search resumes where its last
// one ended: linear in the header however often a name repeats.
std::vector<std::string> header_names(const std::vector<std::string_view>& fields) {
    std::vector<std::string> names;
    names.reserve(fields.size());
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, int> next_suffix;
    taken.reserve(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string base = fields[i].empty() ? fmt::format("Unnamed: {}", i) : std::string(fields[i]);
        std::string name = base;
        if (taken.count(name)) {
            int& k = next_suffix.try_emplace(base, 1).first->second;
            do {
                name = fmt::format("{}.{}", base, k++);
            } while (taken.count(name));
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

// Whether a text's first record has more than `max` fields, found without
// splitting it: its separators are counted as the tokenizer would split the
// record (empty and blank lines before it, and comment lines where the
// dialect has them, passed over; a quoted field may hold separators, line
// ends and doubled quotes), as far as it takes to know. The text may grow
// at its end between calls (a file read block by block): the count goes on
// where it stopped, so a line of millions of separators is told after
// little more than `max` fields of it.
class HeaderWidth {
public:
    HeaderWidth(const csv::Dialect& dialect, std::size_t max) : d_(dialect), max_(max) {}

    // True once the answer is known: the record ended, or it passed `max`
    // fields. `at_end`: no more text will come.
    bool known(std::string_view text, bool at_end) {
        const bool comments = d_.comments == csv::Comments::to_line_end;
        for (; pos_ < text.size(); ++pos_) {
            const char c = text[pos_];
            const bool line_end = c == '\n' || c == '\r';
            switch (state_) {
                case State::line_start:
                case State::blanks:
                    if (line_end && state_ == State::blanks && !d_.skip_blank_lines) {
                        fields_ = 1;  // a record of one blank field
                        return true;
                    } else if (line_end) {
                        state_ = State::line_start;
                    } else if (c == ' ' || c == '\t') {
                        state_ = State::blanks;
                    } else if (c == '#' && comments) {
                        state_ = State::comment;
                    } else {
                        fields_ = 1;
                        state_ = state_ == State::line_start && c == d_.quote ? State::quoted : State::unquoted;
                        if (state_ == State::unquoted && field_ends(c)) return true;
                    }
                    break;
                case State::comment:
                    if (line_end) state_ = State::line_start;
                    break;
                case State::field_start:
                    if (c == d_.quote) {
                        state_ = State::quoted;
                        break;
                    }
                    state_ = State::unquoted;
                    if (field_ends(c)) return true;
                    break;
                case State::unquoted:
                    if (field_ends(c)) return true;
                    break;
                case State::quoted:
                    if (c == d_.quote) state_ = State::closing_quote;
                    break;
                case State::closing_quote:  // a second quote is a doubled one
                    if (c == d_.quote) {
                        state_ = State::quoted;
                        break;
                    }
                    state_ = State::unquoted;
                    if (field_ends(c)) return true;
                    break;
            }
        }
        return at_end;
    }
    bool too_wide() const { return fields_ > max_; }
    // How far the text was read.
    std::size_t read() const { return pos_; }

private:
    enum class State { line_start, blanks, comment, field_start, unquoted, quoted, closing_quote };

    // An unquoted character `c` of the record: true when the answer is
    // known with it (the record ends, or a field past `max` begins).
    bool field_ends(char c) {
        if (c == d_.delimiter) {
            state_ = State::field_start;
            return ++fields_ > max_;
        }
        return c == '\n' || c == '\r' || (c == '#' && d_.comments == csv::Comments::to_line_end);
    }

    csv::Dialect d_;
    std::size_t max_;
    State state_ = State::line_start;
    std::size_t pos_ = 0;
    std::size_t fields_ = 0;
};

[[noreturn]] void throw_too_wide_header(std::string_view text, std::size_t max) {
    // The beginning quoted, cut before a character of several bytes.
    std::size_t cut = std::min<std::size_t>(text.size(), 60);
    while (cut > 0 && static_cast<unsigned char>(text[cut - 1]) >= 0x80) --cut;
    throw ValueError(fmt::format("the header holds more than {} columns, more than a table of this kind holds (it "
                                 "begins {}): the file is not read",
                                 grouped_digits(max), py_repr(std::string(text.substr(0, cut)) + "...")));
}

}  // namespace

void check_header_width(std::string_view text, const csv::Dialect& dialect, std::size_t max) {
    HeaderWidth width(dialect, max);
    width.known(text, true);
    if (width.too_wide()) throw_too_wide_header(text, max);
}

void check_header_width(csv::FileBlocks& in, const csv::Dialect& dialect, std::size_t max) {
    HeaderWidth width(dialect, max);
    while (!width.known(in.text(), in.at_end())) {
        if (!in.refill()) break;
    }
    if (width.too_wide()) throw_too_wide_header(in.text(), max);
}

namespace {

// Refuses, before it is split into names, a header of more than
// `args.max_columns` fields (when that bound is set).
void check_header_width(std::string_view text, const csv::Dialect& dialect, const read_csv_args& args) {
    if (args.max_columns != 0) zem::check_header_width(text, dialect, args.max_columns);
}

void check_header_width(csv::FileBlocks& in, const csv::Dialect& dialect, const read_csv_args& args) {
    if (args.max_columns != 0) zem::check_header_width(in, dialect, args.max_columns);
}

}  // namespace

namespace {

// The text as the tokenizer reads it: checked, without a byte-order mark
// and, for whole-line comments, without those lines.
struct PreparedText {
    std::string_view text;
    csv::Dialect dialect;
    std::string filtered;
    std::vector<std::size_t> source_lines;
    bool whole_line_comments = false;
    // LFs in the whole text, counted by the check: at most one record per line.
    std::size_t lf = 0;

    // `check_all` false leaves the check of the text to the caller.
    PreparedText(std::string_view t, const read_csv_args& args, bool check_all = true) : text(t) {
        if (check_all) {
            csv::check_utf8(text);
            lf = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        }
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        csv::Comments comments = args.comments;
        whole_line_comments = comments == csv::Comments::whole_lines;
        if (whole_line_comments) {
            filtered = csv::drop_comment_lines(text, &source_lines);
            text = filtered;
            comments = csv::Comments::none;
        }
        if (text.find_first_not_of(kBlankText) == std::string_view::npos) {
            throw ValueError("No columns to parse from file");
        }
        const char sep = args.sep ? *args.sep : csv::sniff_delimiter(text, comments);
        dialect = csv::Dialect{.delimiter = sep, .quote = '"', .comments = comments, .skip_blank_lines = true};
    }
    PreparedText(const PreparedText&) = delete;
    PreparedText& operator=(const PreparedText&) = delete;

    csv::detail::Tokenizer tokenizer() const {
        return csv::detail::Tokenizer(text, dialect, 1, whole_line_comments ? &source_lines : nullptr);
    }
};

// The rows of a text foreseen from the LFs of three pieces of its data, at
// the start, in the middle and at the end (the first lines alone may be much
// shorter or longer than most), seen as the text goes by in blocks. The room
// reserved for the rows is mapped, so it costs memory.
class RowForecast {
public:
    // The data runs from offset `start` to `size`.
    RowForecast(std::size_t start, std::size_t size) : start_(start), size_(size) {
        const std::size_t rest = size - std::min(size, start);
        for (const std::size_t at : {start, start + rest / 2, size - std::min(rest, kSample)}) {
            pieces_.push_back({.begin = at, .end = std::min(size, at + kSample)});
        }
    }

    // The text from `offset` on.
    void add(std::size_t offset, std::string_view block) {
        for (auto& p : pieces_) {
            const std::size_t hi = std::min(p.end, offset + block.size());
            for (std::size_t i = std::max(p.begin, offset); i < hi;) {
                const void* hit = std::memchr(block.data() + (i - offset), '\n', hi - i);
                if (!hit) break;
                const std::size_t at = offset + static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
                if (p.lf++ == 0) p.first = at;
                p.last = at;
                i = at + 1;
            }
        }
    }

    // Rows to make room for: the forecast with a quarter more, within the
    // bound the text's `lf` LFs give (exact for the usual file); 0 without
    // a forecast.
    std::size_t rows(std::size_t lf) const {
        std::size_t bytes = 0, lines = 0;
        for (const auto& p : pieces_) {
            if (p.begin == start_) {  // whole lines from the start of the data
                if (p.lf == 0) continue;
                bytes += p.last + 1 - p.begin;
                lines += p.lf;
            } else if (p.lf >= 2) {  // from the first line start to the last line end
                bytes += p.last - p.first;
                lines += p.lf - 1;
            }
        }
        if (lines == 0) return 0;
        const std::size_t rest = size_ - std::min(size_, start_);
        const auto estimate = static_cast<std::size_t>(static_cast<double>(rest) * lines / bytes) + 16;
        return std::min(estimate + estimate / 4, lf + 1);
    }

private:
    static constexpr std::size_t kSample = std::size_t{1} << 16;
    struct Piece {
        std::size_t begin, end;
        std::size_t lf = 0, first = 0, last = 0;
    };
    std::size_t start_, size_;
    std::vector<Piece> pieces_;
};

// The columns of a CSV text, in the vectors of Vec (see ColumnBuilder).
template <template <class> class Vec>
struct ReadColumns {
    std::vector<std::string> names;
    std::vector<decltype(std::declval<ColumnBuilder<Vec>&>().finish(0))> columns;
    std::size_t rows = 0;
};

// The columns named by a header, filled record by record.
template <template <class> class Vec>
class ColumnsReader {
public:
    ColumnsReader(const std::vector<std::string_view>& header, const read_csv_args& args)
        : names_(header_names(header)), left_out_(args.left_out), whole_last_row_(args.whole_last_row) {
        for (const auto& d : args.parse_dates) {
            if (std::find(names_.begin(), names_.end(), d) == names_.end()) {
                throw ValueError(fmt::format("Missing column provided to 'parse_dates': {}", bounded_repr(d)));
            }
        }
        builders_.reserve(names_.size());
        for (const auto& n : names_) {
            std::optional<DType> forced;
            if (auto it = args.dtype.find(n); it != args.dtype.end()) forced = it->second;
            if (std::find(args.parse_dates.begin(), args.parse_dates.end(), n) != args.parse_dates.end()) {
                forced = DType::timestamp;
            }
            const bool numbers = std::find(args.numbers.begin(), args.numbers.end(), n) != args.numbers.end();
            const bool required = std::find(args.required.begin(), args.required.end(), n) != args.required.end();
            const bool as_written = std::find(args.texts.begin(), args.texts.end(), n) != args.texts.end();
            builders_.emplace_back(n, forced, &args.date_format, numbers, required, as_written);
        }
    }

    // Room for `n` rows (none for 0).
    void expect_rows(std::size_t n) {
        if (n == 0) return;
        for (auto& b : builders_) b.expect_rows(n);
    }

    // One record; ValueError naming `line` when it has too many fields.
    void add(const std::vector<std::string_view>& fields, std::size_t line) {
        const std::size_t ncols = builders_.size();
        if (fields.size() > ncols) {
            throw ValueError(fmt::format("Expected {} fields in line {}, saw {}", ncols, line, fields.size()));
        }
        for (std::size_t j = 0; j < fields.size(); ++j) builders_[j].add(fields[j], line);
        for (std::size_t j = fields.size(); j < ncols; ++j) builders_[j].add({}, line);
        ++rows_;
        last_fields_ = fields.size();
        last_line_ = line;
    }

    // With whole_last_row: ValueError when the last record has fewer fields
    // than the header, or when `ends_inside` (the text ends inside a record,
    // without a line end after it).
    void check_last_row(bool ends_inside) const {
        if (!whole_last_row_) return;
        if (rows_ > 0 && last_fields_ < builders_.size()) {
            throw ValueError(fmt::format("line {} holds {} of the header's {} fields: the file ends inside its last row",
                                         last_line_, last_fields_, builders_.size()));
        }
        if (ends_inside) {
            throw ValueError(fmt::format("the file ends inside {} without a line end: its last row may be cut",
                                         rows_ > 0 ? fmt::format("line {}", last_line_) : std::string("its header")));
        }
    }

    // The first rows to be read again: columns that turned to text part way
    // take their earlier cells as written.
    std::size_t rows_to_read_again() const {
        std::size_t n = 0;
        for (const auto& b : builders_) {
            if (b.is_text()) n = std::max(n, b.text_from());
        }
        return n;
    }
    void read_again(std::size_t row, const std::vector<std::string_view>& fields) {
        for (std::size_t j = 0; j < builders_.size(); ++j) {
            auto& b = builders_[j];
            if (b.is_text() && row < b.text_from()) b.set_text(row, j < fields.size() ? fields[j] : std::string_view());
        }
    }

    ReadColumns<Vec> finish() && {
        ReadColumns<Vec> out{.names = std::move(names_), .columns = {}, .rows = rows_};
        out.columns.reserve(builders_.size());
        if (left_out_) left_out_->clear();
        for (auto& b : builders_) {
            if (left_out_ && b.left_out().count > 0) left_out_->push_back(b.left_out());
            out.columns.push_back(b.finish(rows_));
        }
        return out;
    }

private:
    std::vector<std::string> names_;
    std::vector<ColumnBuilder<Vec>> builders_;
    std::size_t rows_ = 0;
    std::vector<CellsLeftOut>* left_out_ = nullptr;
    bool whole_last_row_ = false;
    std::size_t last_fields_ = 0, last_line_ = 0;
};

// Whether a text ends inside a record: after its last line end (or from
// its start) it holds more than blanks.
bool ends_inside_record(std::string_view text) {
    const std::size_t last = text.find_last_not_of(" \t");
    return last != std::string_view::npos && text[last] != '\n' && text[last] != '\r';
}

template <template <class> class Vec>
ReadColumns<Vec> read_columns(std::string_view whole_text, const read_csv_args& args) {
    const PreparedText prepared(whole_text, args);
    const std::string_view text = prepared.text;
    check_header_width(text, prepared.dialect, args);
    csv::detail::Tokenizer tok = prepared.tokenizer();
    std::vector<std::string_view> fields;
    if (!tok.next(fields)) throw ValueError("No columns to parse from file");
    ColumnsReader<Vec> columns(fields, args);
    RowForecast forecast(tok.position(), text.size());
    forecast.add(0, text);
    columns.expect_rows(forecast.rows(prepared.lf));

    const csv::detail::Tokenizer data_start = tok;
    while (tok.next(fields)) columns.add(fields, tok.record_line());
    columns.check_last_row(ends_inside_record(text));
    if (const std::size_t n = columns.rows_to_read_again()) {
        csv::detail::Tokenizer again = data_start;
        for (std::size_t r = 0; r < n && again.next(fields); ++r) columns.read_again(r, fields);
    }
    return std::move(columns).finish();
}

// Files are read through one buffer of this size, reused (see FileBlocks).
constexpr std::size_t kFileBlock = std::size_t{1} << 18;

// What a first pass over a file tells before it is read: the UTF-8 check
// is done, the LFs are counted and the rows foreseen.
struct FileScan {
    std::size_t lf = 0;
    std::size_t rows = 0;   // room to make (0: none)
    bool any_text = false;  // anything but blanks and line ends after a byte-order mark
    bool ends_inside = false;  // the text ends inside a record (see ends_inside_record)
};

// The file `file` reads, scanned by a reader of its own.
FileScan scan_file(const csv::FileBlocks& file) {
    csv::FileBlocks in(file, kFileBlock);
    FileScan scan;
    std::optional<RowForecast> forecast;  // from the end of the first line on
    for (;;) {
        const std::string_view text = in.text();
        const std::size_t offset = in.offset();
        // The block ends before a character's first byte, unless the file ends with it.
        std::size_t end = text.size();
        if (!in.at_end() && end > 0) {
            for (--end; end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; --end) {
            }
            if (end == 0) end = text.size();  // not UTF-8: the check below fails
        }
        const std::string_view block = text.substr(0, end);
        try {
            csv::check_utf8(block, offset);
        } catch (const ValueError&) {
            // Reported as a check of the whole file reports it: with the
            // bytes after the block, a sequence cut by its end is seen whole.
            while (!in.at_end() && in.text().size() < end + 4) in.refill();
            csv::check_utf8(in.text(), offset);
            throw;
        }
        scan.lf += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        if (!scan.any_text) {
            const std::size_t from = offset == 0 && block.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
            scan.any_text = block.find_first_not_of(kBlankText, from) != std::string_view::npos;
        }
        // A block of blanks alone says nothing of where the text ends.
        if (block.find_first_not_of(" \t") != std::string_view::npos) scan.ends_inside = ends_inside_record(block);
        if (!forecast) {
            if (const std::size_t nl = block.find('\n'); nl != std::string_view::npos) {
                forecast.emplace(offset + nl + 1, std::max(in.file_size(), offset + nl + 1));
            }
        }
        if (forecast) forecast->add(offset, block);
        in.consume(end);
        if (in.at_end()) break;
        in.refill();
    }
    if (forecast) scan.rows = forecast->rows(scan.lf);
    return scan;
}

void drop_byte_order_mark(csv::FileBlocks& in) {
    if (in.text().starts_with(kByteOrderMark)) in.consume(kByteOrderMark.size());
}

// The byte-order mark, and with `preamble` the lines before the header that
// begin with "#" (csv_preamble.hpp), taken off the front; returns the lines
// taken, for the tokenizer to count the file's lines from the first. A line
// ends at LF, CRLF or a lone CR, as the tokenizer ends it.
std::size_t drop_file_start(csv::FileBlocks& in, bool preamble) {
    drop_byte_order_mark(in);
    std::size_t lines = 0;
    if (!preamble) return lines;
    for (;;) {
        const std::string_view text = in.text();
        if (text.empty() && !in.at_end() && in.refill()) continue;
        if (!text.starts_with('#')) return lines;
        std::size_t eol = text.find_first_of("\r\n");
        // A CR at the end of what is read may stand before its LF.
        const bool open = eol == std::string_view::npos || (text[eol] == '\r' && eol + 1 == text.size());
        if (open && !in.at_end()) {
            in.refill();
            continue;
        }
        if (eol == std::string_view::npos) {
            eol = text.size() - 1;
        } else if (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') {
            ++eol;
        }
        in.consume(eol + 1);
        ++lines;
    }
}

// The dialect of a file whose reader stands at its first line: the
// separator given or sniffed from the first lines.
csv::Dialect file_dialect(csv::FileBlocks& in, const read_csv_args& args) {
    std::optional<char> sep = args.sep;
    while (!sep) {
        bool complete = false;
        sep = csv::detail::sniff_delimiter_start(in.text(), args.comments, '"', complete);
        if (complete || in.at_end()) {
            if (!sep) throw ValueError("Could not determine delimiter");
            break;
        }
        sep.reset();
        in.refill();
    }
    return csv::Dialect{.delimiter = *sep, .quote = '"', .comments = args.comments, .skip_blank_lines = true};
}

// read_columns for a file, read front to back through a reused buffer: its
// text is never held whole, whatever the file's size or the page cache.
template <template <class> class Vec>
ReadColumns<Vec> read_file_columns(const std::filesystem::path& path, const read_csv_args& args,
                                   bool preamble = false) {
    // Whole comment lines come out of a copy of the text.
    if (args.comments == csv::Comments::whole_lines) return read_columns<Vec>(csv::read_text_file(path), args);

    // Every pass reads the file opened here, even if its path names another
    // file by then (a file replaced while it is read).
    csv::FileBlocks in(path, kFileBlock);
    const FileScan scan = scan_file(in);
    if (!scan.any_text) throw ValueError("No columns to parse from file");
    const std::size_t first_line = 1 + drop_file_start(in, preamble);
    const csv::Dialect dialect = file_dialect(in, args);
    check_header_width(in, dialect, args);
    csv::BlockTokenizer tok(in, dialect, first_line);
    std::vector<std::string_view> fields;
    if (!tok.next(fields)) throw ValueError("No columns to parse from file");
    ColumnsReader<Vec> columns(fields, args);
    columns.expect_rows(scan.rows);

    while (tok.next(fields)) columns.add(fields, tok.record_line());
    columns.check_last_row(scan.ends_inside);
    if (const std::size_t n = columns.rows_to_read_again()) {
        csv::FileBlocks again_in(in, kFileBlock);
        drop_file_start(again_in, preamble);
        csv::BlockTokenizer again(again_in, dialect, first_line);
        again.next(fields);  // the header
        for (std::size_t r = 0; r < n && again.next(fields); ++r) columns.read_again(r, fields);
    }
    return std::move(columns).finish();
}

Table table_of(ReadColumns<TableVector>&& read) {
    std::vector<std::pair<std::string, Column>> cols;
    cols.reserve(read.names.size());
    for (std::size_t j = 0; j < read.names.size(); ++j) cols.emplace_back(read.names[j], std::move(read.columns[j]));
    return Table(std::move(cols));
}

}  // namespace

Table read_csv_text(std::string_view text, const read_csv_args& args) {
    return table_of(read_columns<TableVector>(text, args));
}

Table read_csv(const std::filesystem::path& path, const read_csv_args& args) {
    return table_of(read_file_columns<TableVector>(path, args));
}

// ---- CSV files a piece at a time ------------------------------------------------

namespace detail {

struct CsvFileRecords::State {
    explicit State(const std::filesystem::path& path) : in(path, kFileBlock) {}
    csv::FileBlocks in;
    std::optional<csv::BlockTokenizer> tok;
    std::vector<std::string> names;
};

// As read_file_columns reads the file.
CsvFileRecords::CsvFileRecords(const std::filesystem::path& path, const read_csv_args& args, bool preamble) {
    if (args.comments == csv::Comments::whole_lines) {
        throw ValueError("a CSV file with whole comment lines is read whole");
    }
    s_ = std::make_unique<State>(path);
    const FileScan scan = scan_file(s_->in);
    if (!scan.any_text) throw ValueError("No columns to parse from file");
    const std::size_t first_line = 1 + drop_file_start(s_->in, preamble);
    const csv::Dialect dialect = file_dialect(s_->in, args);
    check_header_width(s_->in, dialect, args);
    s_->tok.emplace(s_->in, dialect, first_line);
    std::vector<std::string_view> fields;
    if (!s_->tok->next(fields)) throw ValueError("No columns to parse from file");
    s_->names = header_names(fields);
}

CsvFileRecords::~CsvFileRecords() = default;

const std::vector<std::string>& CsvFileRecords::names() const { return s_->names; }

bool CsvFileRecords::next(std::vector<std::string_view>& fields) { return s_->tok->next(fields); }

std::size_t CsvFileRecords::line() const { return s_->tok->record_line(); }

namespace {

std::vector<std::string_view> views_of(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

}  // namespace

// The records are read in pieces, each with its own inference; a column's
// type over the file follows from its types in the pieces, since the
// inference depends only on which cells a column holds: text in any piece
// is text; booleans only when every piece is boolean (a boolean beside a
// number or a missing cell is text); whole numbers only when every piece
// is (a missing cell or a fraction anywhere makes float64); no record at
// all is float64.
struct CsvColumnTypes::State {
    static constexpr std::size_t kPieceRows = 4096;
    explicit State(const std::vector<std::string>& n) : names(n), header(views_of(names)) {}
    std::vector<std::string> names;
    std::vector<std::string_view> header;
    std::optional<ColumnsReader<TableVector>> piece;
    std::size_t rows = 0;
    std::size_t pieces = 0;
    std::vector<std::size_t> texts, booleans, ints;  // pieces of each type, by column
    bool any_text = false;
    std::vector<std::string_view> fields;

    void finish_piece() {
        if (!piece) return;
        ReadColumns<TableVector> read = std::move(*piece).finish();
        piece.reset();
        rows = 0;
        ++pieces;
        for (std::size_t c = 0; c < read.columns.size(); ++c) {
            switch (read.columns[c].dtype()) {
                case DType::string:
                    ++texts[c];
                    any_text = true;
                    break;
                case DType::boolean: ++booleans[c]; break;
                case DType::int64: ++ints[c]; break;
                default: break;
            }
        }
    }
};

CsvColumnTypes::CsvColumnTypes(const std::vector<std::string>& names) : s_(std::make_unique<State>(names)) {
    s_->texts.assign(names.size(), 0);
    s_->booleans.assign(names.size(), 0);
    s_->ints.assign(names.size(), 0);
}

CsvColumnTypes::~CsvColumnTypes() = default;

void CsvColumnTypes::add(const std::vector<std::string_view>& fields, std::size_t line) {
    if (!s_->piece) s_->piece.emplace(s_->header, read_csv_args{});
    if (s_->any_text) {
        // A column that is text in an earlier piece is text whatever it
        // holds here: its cells are not kept.
        s_->fields.assign(fields.begin(), fields.end());
        for (std::size_t c = 0; c < s_->fields.size() && c < s_->texts.size(); ++c) {
            if (s_->texts[c] > 0) s_->fields[c] = {};
        }
        s_->piece->add(s_->fields, line);
    } else {
        s_->piece->add(fields, line);
    }
    if (++s_->rows == State::kPieceRows) s_->finish_piece();
}

std::vector<DType> CsvColumnTypes::types() {
    s_->finish_piece();
    std::vector<DType> out(s_->names.size(), DType::float64);
    if (s_->pieces == 0) return out;
    for (std::size_t c = 0; c < out.size(); ++c) {
        if (s_->texts[c] > 0) {
            out[c] = DType::string;
        } else if (s_->booleans[c] > 0) {
            out[c] = s_->booleans[c] == s_->pieces ? DType::boolean : DType::string;
        } else if (s_->ints[c] == s_->pieces) {
            out[c] = DType::int64;
        }
    }
    return out;
}

struct CsvTypedRecords::State {
    State(const std::vector<std::string>& n, const std::vector<DType>& types, const std::vector<std::string>& texts)
        : names(n), header(views_of(names)) {
        for (std::size_t c = 0; c < names.size(); ++c) args.dtype[names[c]] = types.at(c);
        args.texts = texts;
    }
    std::vector<std::string> names;
    std::vector<std::string_view> header;
    read_csv_args args;
    std::optional<ColumnsReader<TableVector>> piece;
    bool same = true;
};

CsvTypedRecords::CsvTypedRecords(const std::vector<std::string>& names, const std::vector<DType>& types,
                                 const std::vector<std::string>& texts)
    : s_(std::make_unique<State>(names, types, texts)) {}

CsvTypedRecords::~CsvTypedRecords() = default;

void CsvTypedRecords::add(const std::vector<std::string_view>& fields, std::size_t line) {
    if (!s_->piece) s_->piece.emplace(s_->header, s_->args);
    s_->piece->add(fields, line);
}

Table CsvTypedRecords::take() {
    if (!s_->piece) s_->piece.emplace(s_->header, s_->args);
    Table out = table_of(std::move(*s_->piece).finish());
    s_->piece.reset();
    for (std::size_t c = 0; c < out.num_columns(); ++c) {
        if (out.column(c).dtype() != DType::float64) continue;
        for (double v : out.column(c).floats()) {
            if (v == 0.0 && std::signbit(v)) s_->same = false;
        }
    }
    return out;
}

bool CsvTypedRecords::same_as_whole_file() const { return s_->same; }

}  // namespace detail

namespace {

std::vector<std::string> file_columns(const std::filesystem::path& path, const read_csv_args& args, bool preamble) {
    std::vector<std::string_view> fields;
    if (args.comments == csv::Comments::whole_lines) {  // whole comment lines come out of a copy of the text
        const std::string text = csv::read_text_file(path);
        const PreparedText prepared(text, args, /*check_all=*/false);
        check_header_width(prepared.text, prepared.dialect, args);
        csv::detail::Tokenizer tok = prepared.tokenizer();
        if (!tok.next(fields)) throw ValueError("No columns to parse from file");
        csv::check_utf8(prepared.text.substr(0, tok.position()));
        return header_names(fields);
    }
    // The start of the file, as far as the header and the lines a separator
    // is sniffed from need.
    csv::FileBlocks in(path, std::size_t{1} << 16);
    drop_file_start(in, preamble);
    while (in.text().find_first_not_of(kBlankText) == std::string_view::npos) {
        if (in.at_end()) throw ValueError("No columns to parse from file");
        in.refill();
    }
    const csv::Dialect dialect = file_dialect(in, args);
    check_header_width(in, dialect, args);
    csv::BlockTokenizer tok(in, dialect);
    if (!tok.next(fields)) throw ValueError("No columns to parse from file");
    csv::check_utf8(in.text().substr(0, tok.taken()));
    return header_names(fields);
}

}  // namespace

std::vector<std::string> read_csv_columns(const std::filesystem::path& path, const read_csv_args& args) {
    return file_columns(path, args, false);
}

Table read_csv_past_preamble(const std::filesystem::path& path, const read_csv_args& args) {
    return table_of(read_file_columns<TableVector>(path, args, true));
}

std::vector<std::string> read_csv_columns_past_preamble(const std::filesystem::path& path, const read_csv_args& args) {
    return file_columns(path, args, true);
}

Dataset read_csv_into_dataset(const std::filesystem::path& path, const std::string& index_column,
                              const read_csv_args& args) {
    ReadColumns<Array> read = read_file_columns<Array>(path, args);
    const auto key = std::find(read.names.begin(), read.names.end(), index_column);
    if (key == read.names.end()) throw KeyError(bounded_repr(index_column));
    const std::size_t k = static_cast<std::size_t>(key - read.names.begin());
    Dataset out;
    out.set_coord(index_column, Variable({index_column}, {read.rows}, std::move(read.columns[k])));
    for (std::size_t j = 0; j < read.names.size(); ++j) {
        if (j == k) continue;
        out.set_data_var(read.names[j], Variable({index_column}, {read.rows}, std::move(read.columns[j])));
    }
    return out;
}

Column to_datetime(const Column& col, const std::optional<std::string>& format, bool coerce) {
    const std::size_t n = col.size();
    std::vector<std::optional<Timestamp>> out(n);
    const std::optional<TimeFormat> prepared = format ? std::optional<TimeFormat>(*format) : std::nullopt;
    auto parse = [&](std::string_view s) -> std::optional<Timestamp> {
        auto t = parse_time(s, prepared);
        if (!t && !coerce && !is_missing_marker(s)) {
            throw ValueError(format ? fmt::format("time data {} does not match format {}", bounded_repr(s),
                                                  bounded_repr(*format))
                                    : fmt::format("time data {} is not a recognised date-time", bounded_repr(s)));
        }
        return t;
    };
    switch (col.dtype()) {
        case DType::timestamp: return col;
        case DType::string: {
            const auto& v = col.strings();
            for (std::size_t i = 0; i < n; ++i) {
                if (v[i]) out[i] = parse(*v[i]);
            }
            break;
        }
        case DType::value: {
            const auto& v = col.values();
            for (std::size_t i = 0; i < n; ++i) {
                if (v[i].is_string()) {
                    out[i] = parse(v[i].get_ref<const std::string&>());
                } else if (!v[i].is_null() && !coerce) {
                    throw ValueError(fmt::format("{} is not a date-time text", py_repr(v[i])));
                }
            }
            break;
        }
        case DType::float64:
            // Only a column of missing cells (an empty time column read from CSV).
            if (col.count_missing() == n) break;
            [[fallthrough]];
        default:
            throw TypeError(fmt::format("cannot read times from a {} column", dtype_name(col.dtype())));
    }
    return Column(std::move(out));
}

}  // namespace zem

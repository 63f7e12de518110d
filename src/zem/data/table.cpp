/*
 * Keeps a table as two parallel vectors, names and columns, with one row count and an optional
 * label column that must stay in step with them. Columns enter through the length check, or are
 * copied by code that already knows their length fits. Setting, inserting and moving the label
 * change the table in place, while selecting, renaming, dropping, filtering and concatenating
 * build a new one. Row selection ends in take(), which cuts the columns and the label with the
 * same row list. Names are found by a linear scan, and text rendering works from a list of row
 * numbers.
 */
#include "zem/data/table.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"

namespace zem {

namespace {

// Stands for an absent name in find(), and for the "..." line among the row numbers of
// to_string().
constexpr std::size_t npos = static_cast<std::size_t>(-1);

[[noreturn]] void missing_column(std::string_view name) { throw KeyError(bounded_repr(name)); }

}  // namespace

Table::Table(std::initializer_list<std::pair<std::string, Column>> columns)
    : Table(std::vector<std::pair<std::string, Column>>(columns)) {}

Table::Table(std::vector<std::pair<std::string, Column>> columns) {
    // One pass with a set of the names: a wide table builds in linear time.
    std::unordered_set<std::string_view> seen;
    seen.reserve(columns.size());
    names_.reserve(columns.size());
    cols_.reserve(columns.size());
    for (auto& [name, col] : columns) {
        if (!seen.insert(name).second) {
            throw ValueError(fmt::format("cannot insert {}, already exists", bounded_repr(name)));
        }
        // The first column passes whatever its length, since names_ is still empty; it then sets
        // rows_, which later columns must match.
        check_length(name, col);
        if (names_.empty()) rows_ = col.size();
        // The name is copied, not moved: `seen` holds views into the strings of `columns`, and a
        // move could change the text under them.
        names_.push_back(name);
        cols_.push_back(std::move(col));
    }
}

// Collects the cells by column first, then types each column once all its cells are known. Rows
// {a: 1} and {b: 2} give a = [1, missing] and b = [missing, 2]. A name repeated within one row
// keeps its last cell.
Table Table::from_rows(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> pos;
    std::vector<std::vector<Cell>> cells;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (const auto& [name, cell] : rows[r]) {
            auto [it, added] = pos.try_emplace(name, names.size());
            if (added) {
                names.push_back(name);
                // A new column starts with a missing cell for every row, so rows before and after
                // that lack the key need no further step.
                cells.emplace_back(rows.size());
            }
            cells[it->second][r] = cell;
        }
    }
    Table t;
    for (std::size_t c = 0; c < names.size(); ++c) t.insert(c, names[c], Column::from_cells(cells[c]));
    // Set here because insert() takes the count from a column: three rows without keys give a
    // table of 3 rows and no columns.
    t.rows_ = rows.size();
    return t;
}

Table Table::from_rows(const std::vector<Value>& rows) {
    std::vector<Row> converted;
    converted.reserve(rows.size());
    for (const Value& v : rows) {
        if (!v.is_object()) throw ValueError(fmt::format("a table row must be a map, not {}", value_type_name(v)));
        Row row;
        for (const auto& [k, x] : v.items()) row.emplace_back(k, Cell(x));
        converted.push_back(std::move(row));
    }
    return from_rows(converted);
}

std::size_t Table::find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) return i;
    }
    return npos;
}

bool Table::has_column(std::string_view name) const { return find(name) != npos; }

const Column& Table::operator[](std::string_view name) const {
    const std::size_t i = find(name);
    if (i == npos) missing_column(name);
    return cols_[i];
}

// The caller can write through this reference, and rows_ does not follow: the column must keep its
// length.
Column& Table::operator[](std::string_view name) {
    const std::size_t i = find(name);
    if (i == npos) missing_column(name);
    return cols_[i];
}

// The length is free only while there are neither columns nor a label. A label alone already fixes
// it, as when set_index() has taken the last column.
void Table::check_length(std::string_view name, const Column& col) const {
    if ((!names_.empty() || index_) && col.size() != rows_) {
        throw ValueError(fmt::format("Length of values ({}) does not match length of index ({}) for column {}",
                                     col.size(), rows_, bounded_repr(name)));
    }
}

void Table::set(std::string_view name, Column col) {
    const std::size_t i = find(name);
    if (i == npos) {
        insert(names_.size(), name, std::move(col));
        return;
    }
    // Applies also when the only column is replaced: a table of 3 rows takes no column of 4 this
    // way.
    check_length(name, col);
    cols_[i] = std::move(col);
}

// The three checks come before the first change, so a refused column leaves the table as it was.
// `pos` may equal the number of columns, which appends.
void Table::insert(std::size_t pos, std::string_view name, Column col) {
    if (find(name) != npos) throw ValueError(fmt::format("cannot insert {}, already exists", bounded_repr(name)));
    if (pos > names_.size()) throw ValueError(fmt::format("column position {} out of range", pos));
    check_length(name, col);
    if (names_.empty() && !index_) rows_ = col.size();
    names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(pos), std::string(name));
    cols_.insert(cols_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(col));
}

void Table::set_index(std::string_view name) {
    const std::size_t i = find(name);
    if (i == npos) missing_column(name);
    // An earlier label is overwritten, not put back among the columns; call reset_index() first to
    // keep it. rows_ stays, as the label has the same length.
    index_ = std::move(cols_[i]);
    index_name_ = names_[i];
    cols_.erase(cols_.begin() + static_cast<std::ptrdiff_t>(i));
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Table::reset_index() {
    if (!index_) return;
    Column col = std::move(*index_);
    std::string name = index_name_.empty() ? "index" : index_name_;
    index_.reset();
    index_name_.clear();
    // A column that already has the label's name makes insert() throw ValueError.
    insert(0, name, std::move(col));
}

Table Table::select(const std::vector<std::string>& names) const {
    Table out;
    // Row count and label come over first, so selecting no names still gives a table of the same
    // rows. A name listed twice is refused by insert().
    out.rows_ = rows_;
    out.index_ = index_;
    out.index_name_ = index_name_;
    for (const auto& n : names) out.insert(out.names_.size(), n, (*this)[n]);
    return out;
}

// Each column is renamed at most once, by the first pair that matches its old name: with a to b
// and b to c, column a becomes b and stays b. A pair whose old name is not in the table has no
// effect.
Table Table::rename(const std::vector<std::pair<std::string, std::string>>& renames) const {
    Table out = *this;
    for (auto& name : out.names_) {
        for (const auto& [from, to] : renames) {
            if (name == from) {
                name = to;
                break;
            }
        }
    }
    // Checked only after all renames, so that swapping a and b passes although both names coincide
    // halfway.
    for (std::size_t i = 0; i < out.names_.size(); ++i) {
        for (std::size_t j = i + 1; j < out.names_.size(); ++j) {
            if (out.names_[i] == out.names_[j]) {
                throw ValueError(fmt::format("renaming gives two columns named {}", bounded_repr(out.names_[i])));
            }
        }
    }
    return out;
}

Table Table::drop(const std::vector<std::string>& names) const {
    // Unknown names are refused before any column is copied.
    for (const auto& n : names) {
        if (find(n) == npos) missing_column(n);
    }
    Table out;
    out.rows_ = rows_;
    out.index_ = index_;
    out.index_name_ = index_name_;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (std::find(names.begin(), names.end(), names_[i]) == names.end()) {
            out.names_.push_back(names_[i]);
            out.cols_.push_back(cols_[i]);
        }
    }
    return out;
}

Table Table::drop_all_missing_columns() const {
    std::vector<std::string> gone;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (cols_[i].count_missing() == rows_) gone.push_back(names_[i]);
    }
    return drop(gone);
}

// Turns the mask into ascending row numbers for take(): {true, false, true} gives rows 0 and 2.
Table Table::filter(const std::vector<bool>& mask) const {
    if (mask.size() != rows_) {
        throw ValueError(fmt::format("mask of {} values for a table of {} rows", mask.size(), rows_));
    }
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i]) rows.push_back(i);
    }
    return take(rows);
}

// Rows may repeat and come in any order: {2, 0, 2} gives three rows. The range check also refuses
// npos, which Column::take would turn into a missing cell.
Table Table::take(std::span<const std::size_t> rows) const {
    for (std::size_t r : rows) {
        if (r >= rows_) throw ValueError(fmt::format("row {} out of range for a table of {} rows", r, rows_));
    }
    Table out;
    out.names_ = names_;
    out.rows_ = rows.size();
    out.cols_.reserve(cols_.size());
    for (const auto& c : cols_) out.cols_.push_back(c.take(rows));
    if (index_) out.index_ = index_->take(rows);
    out.index_name_ = index_name_;
    return out;
}

Table Table::dropna(const std::vector<std::string>& subset) const {
    std::vector<const Column*> cols;
    if (subset.empty()) {
        for (const auto& c : cols_) cols.push_back(&c);
    } else {
        for (const auto& n : subset) cols.push_back(&(*this)[n]);
    }
    // A row starts as kept and is lost at its first missing cell, so a table without columns keeps
    // all its rows.
    std::vector<bool> keep(rows_, true);
    for (const Column* c : cols) {
        // These types cannot hold a missing cell, so scanning them would find nothing.
        if (c->dtype() == DType::int64 || c->dtype() == DType::boolean) continue;
        for (std::size_t i = 0; i < rows_; ++i) {
            if (keep[i] && c->is_missing(i)) keep[i] = false;
        }
    }
    return filter(keep);
}

// The first table that has a column gives the type of its filler cells; Column::concat settles
// differing types. An int64 column that one table of several rows lacks gets a float64 filler, as
// int64 has no missing value, and so comes out as float64.
Table Table::concat(const std::vector<Table>& tables) {
    std::vector<std::string> names;
    std::vector<DType> types;
    for (const auto& t : tables) {
        for (std::size_t i = 0; i < t.names_.size(); ++i) {
            if (std::find(names.begin(), names.end(), t.names_[i]) == names.end()) {
                names.push_back(t.names_[i]);
                types.push_back(t.cols_[i].dtype());
            }
        }
    }
    Table out;
    std::size_t total = 0;
    // A table without columns adds no rows, whatever its row count; the loop below skips the same
    // tables, so the total matches the length of the joined columns.
    for (const auto& t : tables) total += t.names_.empty() ? 0 : t.rows_;
    out.rows_ = total;
    for (std::size_t c = 0; c < names.size(); ++c) {
        std::vector<Column> fillers;
        // Needed for correctness, not only speed: `parts` points into `fillers`, and growth of the
        // vector would leave those pointers dangling. There is at most one filler per table.
        fillers.reserve(tables.size());
        std::vector<const Column*> parts;
        for (const auto& t : tables) {
            if (t.names_.empty()) continue;
            const std::size_t i = t.find(names[c]);
            if (i != npos) {
                parts.push_back(&t.cols_[i]);
            } else {
                fillers.push_back(Column::missing(types[c], t.rows_));
                parts.push_back(&fillers.back());
            }
        }
        out.names_.push_back(names[c]);
        out.cols_.push_back(Column::concat(parts));
    }
    return out;
}

// Column order counts, since the names are compared in sequence. Equal names also mean equally
// many columns, which keeps the loop below in range.
bool Table::operator==(const Table& other) const {
    if (names_ != other.names_ || rows_ != other.rows_ || index_name_ != other.index_name_) return false;
    if (index_.has_value() != other.index_.has_value()) return false;
    if (index_ && !(*index_ == *other.index_)) return false;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (!(cols_[i] == other.cols_[i])) return false;
    }
    return true;
}

namespace {

std::string display_text(const Column& c, std::size_t i) {
    if (c.is_missing(i)) {
        switch (c.dtype()) {
            case DType::float64: return "NaN";
            case DType::timestamp: return "NaT";
            default: return "None";
        }
    }
    return c.text(i);
}

}  // namespace

std::string Table::to_string() const {
    if (names_.empty() || rows_ == 0) {
        std::vector<std::string> quoted;
        for (const auto& n : names_) quoted.push_back(n);
        return fmt::format("Empty table\nColumns: [{}]\nIndex: []", join(quoted, ", "));
    }
    constexpr std::size_t max_rows = 60, half = 5;
    std::vector<std::size_t> shown;
    // A table of 61 rows shows rows 0 to 4, the "..." line and rows 56 to 60; one of 60 rows is
    // shown whole.
    const bool truncated = rows_ > max_rows;
    if (truncated) {
        for (std::size_t i = 0; i < half; ++i) shown.push_back(i);
        shown.push_back(npos);
        for (std::size_t i = rows_ - half; i < rows_; ++i) shown.push_back(i);
    } else {
        shown.resize(rows_);
        std::iota(shown.begin(), shown.end(), 0);
    }
    // Cell texts: the label column first, then the columns.
    std::vector<std::vector<std::string>> cells(names_.size() + 1);
    std::vector<std::size_t> width(names_.size() + 1, 0);
    for (std::size_t r : shown) {
        cells[0].push_back(r == npos ? "..." : (index_ ? display_text(*index_, r) : fmt::format("{}", r)));
        for (std::size_t c = 0; c < names_.size(); ++c) {
            cells[c + 1].push_back(r == npos ? "..." : display_text(cols_[c], r));
        }
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c > 0) width[c] = display_width(names_[c - 1]);
        // Widths come from the shown rows only, so a long text in a row left out does not widen
        // its column.
        for (const auto& s : cells[c]) width[c] = std::max(width[c], display_width(s));
    }
    if (index_ && !index_name_.empty()) width[0] = std::max(width[0], display_width(index_name_));
    std::string out;
    // Appends `s` padded to `w` screen columns, after `sep`.
    auto put = [&out](std::string_view sep, std::string_view s, std::size_t w, bool left) {
        out.append(sep);
        // The min keeps the unsigned subtraction from wrapping when `s` is wider than `w`; such a
        // text is written in full without padding.
        const std::size_t fill = w - std::min(w, display_width(s));
        if (!left) out.append(fill, ' ');
        out.append(s);
        if (left) out.append(fill, ' ');
    };
    // The line of column names starts with blanks over the label column; a named label gets a line
    // of its own below it.
    out.append(width[0], ' ');
    for (std::size_t c = 0; c < names_.size(); ++c) put("  ", names_[c], width[c + 1], false);
    if (index_ && !index_name_.empty()) put("\n", index_name_, width[0], true);
    for (std::size_t k = 0; k < shown.size(); ++k) {
        put("\n", cells[0][k], width[0], true);
        for (std::size_t c = 0; c < names_.size(); ++c) put("  ", cells[c + 1][k], width[c + 1], false);
    }
    if (truncated) out += fmt::format("\n\n[{} rows x {} columns]", rows_, names_.size());
    return out;
}

std::ostream& operator<<(std::ostream& out, const Table& t) { return out << t.to_string(); }

}  // namespace zem

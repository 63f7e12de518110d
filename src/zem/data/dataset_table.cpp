// Datasets to and from tables.
#include "zem/data/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/memory.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset_internal.hpp"
#include "zem/data/table.hpp"

namespace zem {

using namespace dataset_internal;

// ============================================================================
// Dataset <-> Table
// ============================================================================

namespace {

// The cells from `begin` to `end` in variable storage, whose pages are
// mapped before they are written.
template <class T, class It>
Array<T> array_of(It begin, It end) {
    Array<T> out;
    out.reserve(static_cast<std::size_t>(std::distance(begin, end)));
    // Reserving first fixes the storage, and the assign below fits into it without reallocating,
    // so the pages mapped here are the ones that get written.
    memory::prefault_pages(out.data(), out.capacity() * sizeof(T));
    out.assign(begin, end);
    return out;
}

// The column's cells as variable data (copied into the variables' storage).
ArrayData data_of_column(Column&& c) {
    switch (c.dtype()) {
        case DType::float64: return array_of<double>(c.floats().begin(), c.floats().end());
        case DType::int64: return array_of<std::int64_t>(c.ints().begin(), c.ints().end());
        case DType::string: return array_of<OptString>(c.strings().begin(), c.strings().end());
        case DType::timestamp: return array_of<OptTime>(c.times().begin(), c.times().end());
        case DType::boolean: {
            // Booleans become the integers 0 and 1, so a boolean column does not come back as
            // boolean from to_table.
            Array<std::int64_t> out;
            out.reserve(c.size());
            for (bool b : c.bools()) out.push_back(b ? 1 : 0);
            return out;
        }
        case DType::value: {
            Array<OptString> out;
            out.reserve(c.size());
            for (const auto& v : c.values()) {
                if (v.is_null()) {
                    out.emplace_back();
                } else {
                    // A string is taken as it is, because dump() would add quotes and escapes;
                    // anything else that is not null is kept as its dumped text.
                    out.emplace_back(v.is_string() ? v.get<std::string>() : v.dump());
                }
            }
            return out;
        }
    }
    return Array<double>();
}

// The data of the column `name` of `t`, whose storage is released as soon as it is converted.
ArrayData take_column(Table& t, const std::string& name) {
    // The column is moved out, so each one can be taken only once. Its entry stays in the table,
    // which lets the callers go on looping over the columns by number.
    Column col = std::move(t[name]);
    return data_of_column(std::move(col));
}

Column column_of_data(const ArrayData& d) {
    return std::visit(
        [](const auto& v) -> Column {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                // Single-precision values are widened, as the column is built from doubles.
                return Column(std::vector<double>(v.begin(), v.end()));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return Column(std::vector<std::int64_t>(v.begin(), v.end()));
            } else if constexpr (std::is_same_v<T, OptString>) {
                return Column(std::vector<OptString>(v.begin(), v.end()));
            } else if constexpr (std::is_same_v<T, OptTime>) {
                return Column(std::vector<OptTime>(v.begin(), v.end()));
            } else {
                std::vector<OptString> texts;
                // Durations leave as formatted text, with missing ones still missing, so a table
                // made here and read back holds texts in their place.
                for (const auto& x : v) texts.push_back(x ? OptString(format_duration(*x)) : OptString());
                return Column(std::move(texts));
            }
        },
        d);
}

// The values of `v` spread over an array of `dims`/`shape` (v's dims must
// be among them).
ArrayData broadcast_to(const Variable& v, const std::vector<std::string>& dims, const std::vector<std::size_t>& shape) {
    const auto strides = strides_in(v.dims(), v.shape(), dims);
    return std::visit(
        [&](const auto& vals) -> ArrayData {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            Array<T> out(product(shape));
            // `d` counts through the target and `s` is the matching place in `v`, which repeats
            // along the dimensions that `v` lacks. Values a, b over lat, spread over two times and
            // two lats, become a, b, a, b.
            for_each_mapped(shape, strides, [&](std::size_t d, std::size_t s) { out[d] = vals[s]; });
            return out;
        },
        v.data());
}

}  // namespace

// Makes one row for each combination of positions, the last dimension changing fastest: 2 times
// and 3 latitudes give 6 rows. A scalar coordinate or a variable with fewer dimensions is repeated
// on the rows it applies to.
Table Dataset::to_table() const {
    const auto dims = dim_names();
    std::vector<std::size_t> shape;
    for (const auto& [n, s] : dims_) shape.push_back(s);
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& d : dims) cols.emplace_back(d, column_of_data(broadcast_to(index(d), dims, shape)));
    for (const auto& e : vars_) {
        // Its labels are already in the table through the loop over `dims`; adding it again would
        // give two columns of one name.
        if (e.var.ndim() == 1 && e.var.dims()[0] == e.name) continue;  // a dimension coordinate
        cols.emplace_back(e.name, column_of_data(broadcast_to(e.var, dims, shape)));
    }
    return Table(std::move(cols));
}

Dataset Dataset::from_table(const Table& table, const std::vector<std::string>& index_columns) {
    // Works on a copy, because the overload below empties the columns of the table it is given.
    return from_table(Table(table), index_columns);
}

Dataset Dataset::from_table(Table&& table, const std::vector<std::string>& index_columns) {
    // The row count is read before the table is moved from.
    const std::size_t n = table.num_rows();
    Dataset out;
    std::vector<std::string> keys = index_columns;
    Table t = std::move(table);
    if (keys.empty()) {
        if (t.index()) {
            // The name is read before reset_index, which turns the index into an ordinary column
            // that can then be taken like the others.
            keys = {t.index_name().empty() ? std::string("index") : t.index_name()};
            t.reset_index();
        } else {
            Array<std::int64_t> pos(n);
            std::iota(pos.begin(), pos.end(), std::int64_t{0});
            out.set_coord("index", Variable("index", std::move(pos)));
            for (std::size_t c = 0; c < t.num_columns(); ++c) {
                out.set_data_var(t.columns()[c], Variable({"index"}, {n}, take_column(t, t.columns()[c])));
            }
            return out;
        }
    } else if (t.index()) {
        // The table's own index becomes a column here too, so it can be named among the keys and
        // is otherwise kept as data.
        t.reset_index();
    }
    // Done before any column has been moved out.
    for (const auto& k : keys) (void)t[k];  // KeyError for an unknown column

    if (keys.size() == 1) {
        // With one key the rows keep their order, and repeated or missing labels are accepted. The
        // key's column is used up here, so the loop below has to skip it.
        out.set_coord(keys[0], Variable({keys[0]}, {n}, take_column(t, keys[0])));
        for (std::size_t c = 0; c < t.num_columns(); ++c) {
            if (t.columns()[c] == keys[0]) continue;
            out.set_data_var(t.columns()[c], Variable({keys[0]}, {n}, take_column(t, t.columns()[c])));
        }
        return out;
    }

    // Several keys: the sorted distinct labels of each span a full grid.
    std::vector<std::size_t> shape;
    // row_pos[k][i] is the place of row i along the dimension of key k.
    std::vector<std::vector<std::size_t>> row_pos(keys.size(), std::vector<std::size_t>(n));
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const Column& col = t[keys[k]];
        if (col.count_missing() > 0) {
            throw ValueError(fmt::format("the index column {} has missing values", py_repr(keys[k])));
        }
        const Variable labels({keys[k]}, {n}, data_of_column(Column(col)));
        const auto ks = keys_of(labels);
        std::map<Key, std::size_t> first;
        // emplace does not replace an existing entry, so each label keeps its first row, and the
        // map holds the labels in sorted order. Labels b, a, b give a at row 1 and b at row 0;
        // take_rows is then {1, 0} and the three rows get positions 1, 0, 1.
        for (std::size_t i = 0; i < n; ++i) first.emplace(ks[i], i);
        std::vector<std::size_t> take_rows;
        std::map<Key, std::size_t> rank;
        for (const auto& [key, row] : first) {
            rank.emplace(key, take_rows.size());
            take_rows.push_back(row);
        }
        for (std::size_t i = 0; i < n; ++i) row_pos[k][i] = rank.at(ks[i]);
        out.set_coord(keys[k], labels.isel(keys[k], take_rows));
        shape.push_back(take_rows.size());
    }
    // One entry per grid cell, naming the table row that fills it. The grid can be far larger than
    // the table: 1000 rows with all labels distinct in two keys need 1,000,000 cells.
    std::vector<std::ptrdiff_t> cell_row(product(shape), kMissing);
    const auto strides = row_major_strides(shape);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t flat = 0;
        // For shape (2, 3) the strides are 3 and 1, so positions (1, 2) give cell 5.
        for (std::size_t k = 0; k < keys.size(); ++k) flat += row_pos[k][i] * strides[k];
        // Two rows with the same labels in every key would need the same cell, so the table is
        // refused instead of letting the later row win.
        if (cell_row[flat] != kMissing) {
            throw ValueError(fmt::format("cannot make a dataset of a table whose index {} has repeated entries",
                                         py_repr(keys)));
        }
        cell_row[flat] = static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t c = 0; c < t.num_columns(); ++c) {
        if (std::find(keys.begin(), keys.end(), t.columns()[c]) != keys.end()) continue;
        // The column counts as a single axis of n rows, from which cell_row picks one for each
        // cell; a cell still at kMissing has no row to take a value from.
        out.set_data_var(t.columns()[c],
                         Variable(keys, shape, take_data(take_column(t, t.columns()[c]), AxisSplit{1, n, 1}, cell_row)));
    }
    return out;
}

}  // namespace zem

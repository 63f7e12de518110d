// Datasets: selection by position, label, range and mask; transposition.
#include "zem/data/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zem/base/text.hpp"
#include "zem/data/dataset_internal.hpp"

namespace zem {

using namespace dataset_internal;

// ============================================================================
// Dataset: selection
// ============================================================================

Dataset Dataset::isel(const std::string& dim, std::int64_t index) && {
    // Works in place on a dataset that is about to be discarded, so no values are copied. Dropping
    // an axis of length 1 leaves the row-major order alone: shape (3, 1, 4) and shape (3, 4) hold
    // the same 12 values in the same places, so only the names and lengths are edited.
    const std::size_t p = dim_position(dim);
    // Only a dimension of length one leaves every value where it is.
    if (dims_[p].second != 1) return std::as_const(*this).isel(dim, index);
    // The result is dropped because one position leaves nothing to choose; the call stays for its
    // own handling of an index that does not fit. It comes before the first erase, so an exception
    // here leaves the dataset as it was.
    position_in(dim, index, 1);
    dims_.erase(dims_.begin() + static_cast<std::ptrdiff_t>(p));
    for (auto& e : vars_) {
        auto& v = e.var;
        const auto it = std::find(v.dims_.begin(), v.dims_.end(), dim);
        if (it == v.dims_.end()) continue;
        // The length goes first, because its place is worked out from `it`, which the erase in
        // dims_ on the next line invalidates.
        v.shape_.erase(v.shape_.begin() + (it - v.dims_.begin()));
        v.dims_.erase(it);
    }
    // Inside an rvalue member *this is still an lvalue, so without the move the whole dataset
    // would be copied on return.
    return std::move(*this);
}

// Builds a new dataset without `dim`. The one-position overload above also comes here when the
// dimension is longer than one, since values then have to be picked out.
Dataset Dataset::isel(const std::string& dim, std::int64_t index) const& {
    const std::int64_t i = position_in(dim, index, dims_[dim_position(dim)].second);
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& d : dims_) {
        if (d.first != dim) out.dims_.push_back(d);
    }
    for (const auto& e : vars_) {
        // A variable without `dim` is copied whole. The coordinate named after `dim` is kept too:
        // it loses its only dimension and stays as the scalar label of the chosen position.
        out.vars_.push_back(Entry{e.name, e.var.has_dim(dim) ? e.var.isel(dim, i) : e.var, e.coord});
    }
    return out;
}

// The positions may come in any order, repeat or be empty: {2, 0, 2} on a dimension of size 3
// gives a dimension of size 3 whose first and last entries are equal, and an empty list gives one
// of size 0.
Dataset Dataset::isel(const std::string& dim, const std::vector<std::size_t>& positions) const& {
    const std::size_t p = dim_position(dim);
    for (auto q : positions) {
        if (q >= dims_[p].second) {
            throw ValueError(fmt::format("index {} is out of bounds for dimension {} with size {}", q, py_repr(dim),
                                         dims_[p].second));
        }
    }
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    out.dims_ = dims_;
    // The recorded size must equal the length each variable gets from the same list below, or
    // dims_ and the variables' shapes would disagree.
    out.dims_[p].second = positions.size();
    for (const auto& e : vars_) {
        out.vars_.push_back(Entry{e.name, e.var.has_dim(dim) ? e.var.isel(dim, positions) : e.var, e.coord});
    }
    return out;
}

// Reorders one dimension in place. order[i] is the old position of what ends up at position i, not
// the place that i moves to. Coordinates along `dim` are reordered with the data, so labels stay
// beside their values, and dims_ needs no change because no length does.
void Dataset::permute(const std::string& dim, const std::vector<std::size_t>& order) {
    const std::size_t p = dim_position(dim);
    const std::size_t n = dims_[p].second;
    // With n entries, each below n and none seen twice, every position occurs exactly once. This
    // is settled before any value moves, as a bad order found halfway would leave some variables
    // reordered and others not.
    std::vector<char> seen(n, 0);
    bool valid = order.size() == n;
    for (std::size_t i = 0; valid && i < n; ++i) {
        valid = order[i] < n && !seen[order[i]];
        if (valid) seen[order[i]] = 1;
    }
    if (!valid) throw ValueError(fmt::format("the new order is no permutation of the {} positions of {}", n, py_repr(dim)));
    // A rotation (longitudes from -180..180 put in 0..360 order): each row
    // moves in two pieces.
    const std::size_t shift = n ? order[0] : 0;
    bool rotation = true;
    // For {2, 3, 0, 1} the shift is 2 and each entry is (2 + i) % 4, so it is a rotation. The
    // unchanged order counts as one with shift 0. With n = 0 the loop body never runs, so nothing
    // is divided by zero.
    for (std::size_t i = 0; rotation && i < n; ++i) rotation = order[i] == (shift + i) % n;
    for (auto& e : vars_) {
        if (!e.var.has_dim(dim)) continue;
        // The values are seen as outer x n x inner, with `inner` the number of values that move
        // together for one position. Shape (2, 4, 3) split at its middle axis gives 2, 4 and 3.
        const AxisSplit sp = split_at(e.var.shape_, e.var.axis(dim));
        std::visit(
            [&](auto& values) {
                using T = typename std::decay_t<decltype(values)>::value_type;
                if (rotation && std::is_trivially_copyable_v<T>) {
                    const std::size_t head = shift * sp.inner, row = sp.n * sp.inner;
                    std::vector<T> first(head);  // what moves to the end of each row
                    for (std::size_t o = 0; o < sp.outer; ++o) {
                        auto* base = values.data() + o * row;
                        std::copy(base, base + head, first.begin());
                        // Source and destination may overlap; copying forwards to a lower address
                        // reads each value before it is overwritten. With shift 2 and the row a b
                        // c d, `first` holds a b, this line leaves c d c d, and the next makes it
                        // c d a b. The head must be saved first, since this copy overwrites it.
                        std::copy(base + head, base + row, base);
                        std::copy(first.begin(), first.end(), base + row - head);
                    }
                    // Leaves only the visitor; the loop goes on with the next variable.
                    return;
                }
                // One block of the axis at a time through a small buffer.
                std::vector<T> block(sp.n * sp.inner);
                for (std::size_t o = 0; o < sp.outer; ++o) {
                    auto* base = values.data() + o * sp.n * sp.inner;
                    // The old block is copied aside because the writes below land on places that
                    // later positions may still have to read from.
                    std::copy(base, base + block.size(), block.begin());
                    if (sp.inner == 1) {
                        for (std::size_t i = 0; i < sp.n; ++i) base[i] = block[order[i]];
                        continue;
                    }
                    for (std::size_t i = 0; i < sp.n; ++i) {
                        std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(order[i] * sp.inner), sp.inner,
                                    base + i * sp.inner);
                    }
                }
            },
            e.var.data_);
    }
}

// Shortens a dimension in place to the listed positions, without a second array for the values.
// Unlike isel with a list, it takes only strictly rising positions.
void Dataset::keep_positions(const std::string& dim, const std::vector<std::size_t>& positions) {
    const std::size_t p = dim_position(dim);
    const std::size_t n = dims_[p].second;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // A repeated or falling position would ask for a block that the forward pass below may
        // already have overwritten. The whole list is checked before any variable is touched.
        if (positions[i] >= n || (i > 0 && positions[i] <= positions[i - 1])) {
            throw ValueError(fmt::format("the positions to keep do not rise within the {} positions of {}", n,
                                         py_repr(dim)));
        }
    }
    const std::size_t m = positions.size();
    for (auto& e : vars_) {
        if (!e.var.has_dim(dim)) continue;
        const std::size_t axis = e.var.axis(dim);
        const AxisSplit sp = split_at(e.var.shape_, axis);
        std::visit(
            [&](auto& values) {
                // Each kept block moves to a place at or before its own,
                // so the values are moved forward in one pass.
                auto out = values.begin();
                for (std::size_t o = 0; o < sp.outer; ++o) {
                    for (const std::size_t i : positions) {
                        // With n = 4, inner = 1, two outer rows and positions {1, 3}, the values
                        // at 1, 3, 5 and 7 move to 0, 1, 2 and 3.
                        const auto from = values.begin() + static_cast<std::ptrdiff_t>((o * sp.n + i) * sp.inner);
                        // A block already in place is skipped: std::move on a range must not have
                        // its destination inside the source, and a string moved onto itself could
                        // lose its text.
                        if (from != out) std::move(from, from + static_cast<std::ptrdiff_t>(sp.inner), out);
                        out += static_cast<std::ptrdiff_t>(sp.inner);
                    }
                }
                // Cuts off the leftover tail, so that the number of values equals the product of
                // the new shape set just below. An empty list of positions removes everything.
                values.erase(out, values.end());
            },
            e.var.data_);
        e.var.shape_[axis] = m;
    }
    dims_[p].second = m;
}

namespace {

std::string label_text(const Label& l) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                return py_str(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return py_repr(v);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
                return format_timestamp(v);
            } else {
                return format_duration(v);
            }
        },
        l);
}

// The coordinate's values and the label as comparable numbers (times and
// durations as nanosecond counts) or texts. TypeError when they do not match.
struct LabelView {
    bool text = false;
    std::vector<double> nums;      // NaN for missing
    Array<OptString> texts;  // text coordinates
    double num = 0;
    std::string str;
};

LabelView label_view(const Variable& coord, const std::string& dim, const Label& label) {
    LabelView lv;
    const VarType t = coord.dtype();
    // Builds the error without throwing it; each branch below throws it where the label's type
    // does not suit the coordinate.
    auto mismatch = [&]() {
        return TypeError(fmt::format("cannot look up {} in the {} coordinate {}", label_text(label), var_type_name(t),
                                     py_repr(dim)));
    };
    if (std::holds_alternative<double>(label)) {
        if (!coord.is_numeric()) throw mismatch();
        lv.nums = coord.to_doubles();
        lv.num = std::get<double>(label);
    } else if (std::holds_alternative<std::string>(label)) {
        if (t != VarType::string) throw mismatch();
        lv.text = true;
        lv.texts = coord.values<OptString>();
        lv.str = std::get<std::string>(label);
    } else if (std::holds_alternative<Timestamp>(label)) {
        if (t != VarType::time) throw mismatch();
        for (const auto& x : coord.values<OptTime>()) {
            // A double holds whole numbers exactly only up to 2^53, about 104 days in nanoseconds,
            // so larger counts may be rounded. That is close enough for finding the nearest value;
            // exact matches go through exact_equal.
            lv.nums.push_back(x ? static_cast<double>(x->time_since_epoch().count()) : kNaN);
        }
        lv.num = static_cast<double>(std::get<Timestamp>(label).time_since_epoch().count());
    } else {
        if (t != VarType::duration) throw mismatch();
        for (const auto& x : coord.values<OptDuration>()) lv.nums.push_back(x ? static_cast<double>(x->count()) : kNaN);
        lv.num = static_cast<double>(std::get<Duration>(label).count());
    }
    return lv;
}

// Exact comparison for times and durations: the double view could merge
// neighbouring nanosecond counts, so compare the stored values.
bool exact_equal(const Variable& coord, std::size_t i, const Label& label) {
    if (auto* t = std::get_if<Timestamp>(&label)) {
        const auto& v = coord.values<OptTime>()[i];
        return v && *v == *t;
    }
    if (auto* d = std::get_if<Duration>(&label)) {
        const auto& v = coord.values<OptDuration>()[i];
        return v && *v == *d;
    }
    // Only a numeric label may get this far, as std::get throws for a text; locate compares texts
    // itself. NaN equals nothing, so a NaN label or cell never matches.
    return coord.number_at(i) == std::get<double>(label);
}

// Gives -1, 0 or 1 for a cell below, equal to or above the label. When `missing` is set the
// returned 0 means nothing, so callers must look at the flag first.
int compare_label(const Variable& coord, std::size_t i, const Label& label, bool& missing) {
    missing = false;
    auto cmp = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    if (auto* t = std::get_if<Timestamp>(&label)) {
        const auto& v = coord.values<OptTime>()[i];
        if (!v) return missing = true, 0;
        return cmp(*v, *t);
    }
    if (auto* d = std::get_if<Duration>(&label)) {
        const auto& v = coord.values<OptDuration>()[i];
        if (!v) return missing = true, 0;
        return cmp(*v, *d);
    }
    if (auto* s = std::get_if<std::string>(&label)) {
        const auto& v = coord.values<OptString>()[i];
        if (!v) return missing = true, 0;
        return cmp(*v, *s);
    }
    const double x = coord.number_at(i);
    if (std::isnan(x)) return missing = true, 0;
    return cmp(x, std::get<double>(label));
}

// Compares two positions of a coordinate; `missing` when either is NaN/NaT.
int compare_positions(const Variable& coord, std::size_t i, std::size_t j, bool& missing) {
    return std::visit(
        [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            // Both cells are tested before the comparison because the non-arithmetic types are
            // optionals, dereferenced below without another check.
            missing = is_missing(v[i]) || is_missing(v[j]);
            if (missing) return 0;
            if constexpr (std::is_arithmetic_v<T>) {
                return v[i] < v[j] ? -1 : (v[j] < v[i] ? 1 : 0);
            } else {
                return *v[i] < *v[j] ? -1 : (*v[j] < *v[i] ? 1 : 0);
            }
        },
        coord.data());
}

}  // namespace

std::size_t Dataset::locate(const std::string& dim, const Label& label, const std::string& method) const {
    const auto* e = find(dim);
    if (!has_dim(dim)) throw ValueError(fmt::format("Dimension {} does not exist", py_repr(dim)));
    // Labels can be looked up only in a variable that has the dimension's name and runs along that
    // dimension alone. The null test must come first, as the second one reads through e.
    if (!e || e->var.dims() != std::vector<std::string>{dim}) {
        throw KeyError(fmt::format("no index found for coordinate {}", py_repr(dim)));
    }
    const Variable& coord = e->var;
    const LabelView lv = label_view(coord, dim, label);
    if (method.empty()) {
        for (std::size_t i = 0; i < coord.size(); ++i) {
            // The first match wins when a label occurs more than once. A missing text is skipped
            // before it is dereferenced.
            if (lv.text ? (lv.texts[i] && *lv.texts[i] == lv.str) : exact_equal(coord, i, label)) return i;
        }
        throw KeyError(fmt::format("{} not found in coordinate {}", label_text(label), py_repr(dim)));
    }
    if (method != "nearest") {
        throw ValueError(fmt::format("unknown selection method {}; expected \"nearest\"", py_repr(method)));
    }
    if (lv.text) throw TypeError(fmt::format("nearest selection needs numbers or times, not texts ({})", py_repr(dim)));
    std::size_t best = coord.size();
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < lv.nums.size(); ++i) {
        const double d = std::fabs(lv.nums[i] - lv.num);
        // A missing cell gives a NaN distance, which is never less than best_d, so it is passed
        // over. The strict comparison keeps the earlier of two equally near values: label 5
        // between 0 and 10 selects 0.
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    // `best` still has its starting value when the coordinate is empty or no distance was finite.
    if (best == coord.size()) throw KeyError(fmt::format("no value in coordinate {} to match", py_repr(dim)));
    return best;
}

// Applies the labels one after another, with the same method for all of them, so "nearest" fails
// on a text label. Each step removes its dimension, and a dimension named twice is therefore
// reported as nonexistent the second time.
Dataset Dataset::sel(const std::vector<std::pair<std::string, Label>>& labels, const std::string& method) const {
    Dataset out = *this;
    for (const auto& [dim, label] : labels) {
        const std::size_t i = out.locate(dim, label, method);
        out = out.isel(dim, static_cast<std::int64_t>(i));
    }
    return out;
}

Dataset Dataset::sel_range(const std::string& dim, const Label& lo, const Label& hi) const {
    if (!has_dim(dim)) throw ValueError(fmt::format("Dimension {} does not exist", py_repr(dim)));
    const auto* e = find(dim);
    if (!e || e->var.dims() != std::vector<std::string>{dim}) {
        throw KeyError(fmt::format("no index found for coordinate {}", py_repr(dim)));
    }
    const Variable& coord = e->var;
    // The views are discarded; the calls are made for the TypeError they throw, as compare_label
    // does not report a mismatch in these terms.
    label_view(coord, dim, lo);  // type checks
    label_view(coord, dim, hi);
    const std::size_t n = coord.size();
    // Descending: every step non-increasing and the ends differ.
    bool descending = n >= 2;
    for (std::size_t i = 0; descending && i + 1 < n; ++i) {
        bool missing = false;
        descending = compare_positions(coord, i, i + 1, missing) >= 0 && !missing;
    }
    if (descending) {
        bool missing = false;
        // A constant coordinate such as 5, 5, 5 passes every step above but has no direction, so
        // the ends must differ as well.
        descending = compare_positions(coord, 0, n - 1, missing) > 0;
    }
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < n; ++i) {
        bool m_lo = false, m_hi = false;
        const int c_lo = compare_label(coord, i, lo, m_lo);
        const int c_hi = compare_label(coord, i, hi, m_hi);
        if (m_lo || m_hi) continue;
        // Both ends are included, and `lo` is the bound met first along the axis. On 90, 60, 30
        // the range from 60 to 30 keeps the last two, while 30 to 60 keeps nothing and gives a
        // dimension of size 0.
        const bool inside = descending ? (c_lo <= 0 && c_hi >= 0) : (c_lo >= 0 && c_hi <= 0);
        if (inside) keep.push_back(i);
    }
    return isel(dim, keep);
}

Dataset Dataset::where(const Mask& mask, bool drop) const {
    for (std::size_t k = 0; k < mask.dims().size(); ++k) {
        if (!has_dim(mask.dims()[k])) {
            throw ValueError(fmt::format("mask dimension {} is not a dimension of the dataset", py_repr(mask.dims()[k])));
        }
        if (dim_size(mask.dims()[k]) != mask.shape()[k]) {
            throw ValueError(fmt::format("mask dimension {} has size {}, the dataset {}", py_repr(mask.dims()[k]),
                                         mask.shape()[k], dim_size(mask.dims()[k])));
        }
    }
    Dataset out = *this;
    Mask m = mask;
    if (drop) {
        for (std::size_t k = 0; k < m.dims().size(); ++k) {
            const AxisSplit s = split_at(m.shape(), k);
            std::vector<std::size_t> keep;
            for (std::size_t p = 0; p < s.n; ++p) {
                bool any = false;
                for (std::size_t o = 0; o < s.outer && !any; ++o) {
                    // The position is kept as soon as one mask cell on its slice is set; both
                    // loops then stop.
                    for (std::size_t i = 0; i < s.inner && !any; ++i) any = m.values()[(o * s.n + p) * s.inner + i] != 0;
                }
                if (any) keep.push_back(p);
            }
            if (keep.size() == s.n) continue;
            std::vector<std::ptrdiff_t> pos(keep.begin(), keep.end());
            auto shape = m.shape();
            shape[k] = keep.size();
            // The mask is shortened together with the dataset, so their sizes still agree in the
            // next round and in the final masking. A 2 x 3 mask with only cell (0, 1) set becomes
            // 1 x 3 and then 1 x 1. Removing empty slices takes away no set cell, so the order of
            // the dimensions does not affect the result.
            m = Mask(m.dims(), shape, take(m.values(), s, pos));
            out = out.isel(m.dims()[k], keep);
        }
    }
    for (auto& e : out.vars_) {
        // Coordinates keep their values, since masking them would destroy labels.
        if (e.coord) continue;
        // A data variable that lacks one of the mask's dimensions is left unmasked instead of
        // being spread over that dimension.
        const bool covers = std::all_of(m.dims().begin(), m.dims().end(), [&](const auto& d) { return e.var.has_dim(d); });
        if (covers) e.var = e.var.where(m);
    }
    return out;
}

namespace {

// Dimensions in `order` first, then the others of `dims` in their order.
std::vector<std::string> full_order(const std::vector<std::string>& order,
                                    const std::vector<std::pair<std::string, std::size_t>>& dims) {
    std::vector<std::string> full = order;
    for (const auto& [n, s] : dims) {
        // With dimensions time, lat, lon and the order {lon}, the result is lon, time, lat. An
        // empty order therefore changes nothing; it does not reverse the dimensions.
        if (std::find(order.begin(), order.end(), n) == order.end()) full.push_back(n);
    }
    return full;
}

// The dimensions of `v` in the order of `full`.
std::vector<std::string> order_of(const Variable& v, const std::vector<std::string>& full) {
    std::vector<std::string> vo;
    for (const auto& n : full) {
        if (v.has_dim(n)) vo.push_back(n);
    }
    return vo;
}

}  // namespace

Dataset Dataset::transpose(const std::vector<std::string>& order) const& {
    // The positions are not used; the names are looked up here before any work is done on the
    // variables.
    for (const auto& d : order) dim_position(d);
    const std::vector<std::string> full = full_order(order, dims_);
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& n : full) out.dims_.emplace_back(n, dim_size(n));
    for (const auto& e : vars_) out.vars_.push_back(Entry{e.name, e.var.transpose(order_of(e.var, full)), e.coord});
    return out;
}

Dataset Dataset::transpose(const std::vector<std::string>& order) && {
    for (const auto& d : order) dim_position(d);
    const std::vector<std::string> full = full_order(order, dims_);
    std::vector<std::pair<std::string, std::size_t>> new_dims;
    // The sizes are read from dims_, so the new list is built separately and replaces dims_ only
    // at the end.
    for (const auto& n : full) new_dims.emplace_back(n, dim_size(n));
    for (auto& e : vars_) {
        auto vo = order_of(e.var, full);
        // A variable already in the wanted order is left alone, which spares rewriting its values;
        // the overload above has to produce a new variable for each.
        if (vo != e.var.dims()) e.var = e.var.transpose(vo);
    }
    dims_ = std::move(new_dims);
    return std::move(*this);
}

}  // namespace zem

/*
 * Holds labelled arrays. A variable is one flat array of one of several cell types, with named
 * dimensions whose sizes multiply to its number of values; a mask is the same shape of yes/no
 * cells, and a dataset is an ordered list of named variables with a table of the dimensions they
 * use. Operations on a variable build a new flat array and leave the source alone, apart from
 * set_data, which swaps the cells in place. In a dataset, variables enter through put, which
 * compares their sizes with the dimension table before changing anything, and whatever removes or
 * replaces a variable then prunes the dimensions left unused. Renames are checked as a whole first
 * and applied afterwards.
 */
#include "zem/data/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zem/base/text.hpp"
#include "zem/data/dataset_internal.hpp"

namespace zem {

namespace detail {

void throw_dtype_mismatch(VarType held, VarType wanted) {
    throw TypeError(fmt::format("variable holds {} values, not {}", var_type_name(held), var_type_name(wanted)));
}
}  // namespace detail

const char* var_type_name(VarType t) {
    switch (t) {
        case VarType::float64: return "float64";
        case VarType::float32: return "float32";
        case VarType::int64: return "int64";
        case VarType::string: return "string";
        case VarType::time: return "datetime64[ns]";
        case VarType::duration: return "timedelta64[ns]";
    }
    // Reached only by a value outside the enumerators above; with no default label, a compiler can
    // warn when a new type is not handled.
    return "?";
}

using namespace dataset_internal;

// ============================================================================
// Variable
// ============================================================================

Variable::Variable() : data_(Array<double>{kNaN}) {}

// Dimensions {a, b} with shape {2, 3} need exactly 6 values. The body reads the members, since the
// parameters were moved from in the initialiser list.
Variable::Variable(std::vector<std::string> dims, std::vector<std::size_t> shape, ArrayData data, Value attrs_)
    : attrs(std::move(attrs_)), dims_(std::move(dims)), shape_(std::move(shape)), data_(std::move(data)) {
    if (dims_.size() != shape_.size()) {
        throw ValueError(fmt::format("dimensions {} do not match a shape of {} axes", dims_text(dims_), shape_.size()));
    }
    // Axes are looked up by name and the first match wins, so a second axis of the same name could
    // never be reached.
    for (std::size_t i = 0; i < dims_.size(); ++i) {
        for (std::size_t j = i + 1; j < dims_.size(); ++j) {
            if (dims_[i] == dims_[j]) throw ValueError(fmt::format("repeated dimension {}", py_repr(dims_[i])));
        }
    }
    const std::size_t have = std::visit([](const auto& v) { return v.size(); }, data_);
    if (have != product(shape_)) {
        throw ValueError(fmt::format("{} values do not fill dimensions {} of size {}", have, dims_text(dims_),
                                     product(shape_)));
    }
    // A null attrs becomes an empty object, so that callers can add keys without testing for null.
    if (attrs.is_null()) attrs = Value::object();
}

Variable::Variable(OneDim, std::string dim, ArrayData data, Value attrs_)
    : attrs(std::move(attrs_)), dims_{std::move(dim)}, data_(std::move(data)) {
    // The size is counted from data_, which the initialiser list has already filled, so shape and
    // data agree without a check.
    shape_ = {std::visit([](const auto& v) { return v.size(); }, data_)};
    if (attrs.is_null()) attrs = Value::object();
}

std::size_t Variable::size() const { return product(shape_); }

bool Variable::has_dim(const std::string& dim) const {
    return std::find(dims_.begin(), dims_.end(), dim) != dims_.end();
}

// Besides finding the axis, this is the check that isel relies on: an unknown name throws before
// any data is touched.
std::size_t Variable::axis(const std::string& dim) const {
    auto it = std::find(dims_.begin(), dims_.end(), dim);
    if (it == dims_.end()) {
        throw ValueError(fmt::format("{} is not a dimension of a variable with dimensions {}", py_repr(dim),
                                     dims_text(dims_)));
    }
    return static_cast<std::size_t>(it - dims_.begin());
}

bool Variable::is_numeric() const {
    const auto t = dtype();
    return t == VarType::float64 || t == VarType::float32 || t == VarType::int64;
}

bool Variable::is_floating() const { return dtype() == VarType::float64 || dtype() == VarType::float32; }

// Only the number of values must stay the same; the cell type may change, while dimensions and
// attributes are kept. The count is tested before the assignment, so a refused array leaves the
// variable as it was.
void Variable::set_data(ArrayData data) {
    const std::size_t have = std::visit([](const auto& v) { return v.size(); }, data);
    if (have != size()) throw ValueError(fmt::format("{} values given for a variable of {} values", have, size()));
    data_ = std::move(data);
}

// Whole numbers beyond 2^53 in magnitude may be rounded, as a double cannot hold all of them.
std::vector<double> Variable::to_doubles() const {
    if (!is_numeric()) throw TypeError(fmt::format("{} values are not numbers", var_type_name(dtype())));
    return std::visit(
        [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                return std::vector<double>(v.begin(), v.end());
            } else {
                // Not reached, because other types were refused above; std::visit still needs this
                // branch to compile and return the same type for each cell type.
                return std::vector<double>();
            }
        },
        data_);
}

// Converts a single cell, where to_doubles would build the whole array. The type is tested inside
// the visit, so text and times throw here.
double Variable::number_at(std::size_t flat) const {
    return std::visit(
        [&](const auto& v) -> double {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                return static_cast<double>(v.at(flat));
            } else {
                throw TypeError(fmt::format("{} values are not numbers", var_type_name(detail::dtype_of<T>())));
            }
        },
        data_);
}

// A missing text reads as "", so the caller cannot tell it from an empty one.
std::string Variable::string_at(std::size_t flat) const { return values<OptString>().at(flat).value_or(""); }

Variable Variable::as_float64() const {
    if (!is_numeric()) throw TypeError(fmt::format("{} values are not numbers", var_type_name(dtype())));
    Variable out = *this;
    out.data_ = to_float64_data(data_);
    return out;
}

// Picks one position and drops the dimension: shape {4, 3} taken at one position of its first axis
// gives shape {3}.
Variable Variable::isel(const std::string& dim, std::int64_t index) const {
    const std::size_t ax = axis(dim);
    const std::int64_t i = position_in(dim, index, shape_[ax]);
    // Filled field by field, past the constructor's checks, so the data taken and the axis erased
    // must agree: one position is kept along the axis, and that axis then leaves both dims_ and
    // shape_.
    Variable out;
    out.attrs = attrs;
    out.encoding = encoding;
    out.data_ = take_data(data_, split_at(shape_, ax), {static_cast<std::ptrdiff_t>(i)});
    out.dims_ = dims_;
    out.shape_ = shape_;
    out.dims_.erase(out.dims_.begin() + static_cast<std::ptrdiff_t>(ax));
    out.shape_.erase(out.shape_.begin() + static_cast<std::ptrdiff_t>(ax));
    return out;
}

// Keeps the dimension, resized to the number of positions, which may repeat and come in any order:
// positions {2, 0, 2} on the first axis of shape {4, 3} give {3, 3}. An empty list gives a
// dimension of size 0.
Variable Variable::isel(const std::string& dim, const std::vector<std::size_t>& positions) const {
    const std::size_t ax = axis(dim);
    std::vector<std::ptrdiff_t> pos(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Checked for each position before take_data runs, which gets them as signed numbers.
        if (positions[i] >= shape_[ax]) {
            throw ValueError(fmt::format("index {} is out of bounds for dimension {} with size {}", positions[i],
                                         py_repr(dim), shape_[ax]));
        }
        pos[i] = static_cast<std::ptrdiff_t>(positions[i]);
    }
    Variable out;
    out.attrs = attrs;
    out.encoding = encoding;
    out.data_ = take_data(data_, split_at(shape_, ax), pos);
    out.dims_ = dims_;
    out.shape_ = shape_;
    out.shape_[ax] = positions.size();
    return out;
}

Variable Variable::transpose(const std::vector<std::string>& order_in) const {
    std::vector<std::string> order = order_in;
    // No order given means the dimensions reversed.
    if (order.empty()) order.assign(dims_.rbegin(), dims_.rend());
    // The sizes must be compared first: this form of is_permutation reads as many names from dims_
    // as order holds.
    if (order.size() != dims_.size() || !std::is_permutation(order.begin(), order.end(), dims_.begin())) {
        throw ValueError(fmt::format("{} is not a permutation of the dimensions {}", dims_text(order), dims_text(dims_)));
    }
    if (order == dims_) return *this;
    std::vector<std::size_t> new_shape(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) new_shape[k] = shape_[axis(order[k])];
    // For each axis of the new order, the step it makes in the old data. The walk below goes over
    // the new shape and uses these steps to find the source cell s of each new cell d.
    const auto src_strides = strides_in(dims_, shape_, order);
    Variable out;
    out.attrs = attrs;
    out.encoding = encoding;
    out.dims_ = order;
    out.shape_ = new_shape;
    out.data_ = std::visit(
        [&](const auto& v) -> ArrayData {
            using T = typename std::decay_t<decltype(v)>::value_type;
            Array<T> dst(v.size());
            for_each_mapped(new_shape, src_strides, [&](std::size_t d, std::size_t s) { dst[d] = v[s]; });
            return dst;
        },
        data_);
    return out;
}

// Names in the list that match no dimension are ignored.
Variable Variable::rename_dims(const std::vector<std::pair<std::string, std::string>>& renames) const {
    Variable out = *this;
    for (auto& d : out.dims_) {
        for (const auto& [from, to] : renames) {
            if (d == from) {
                d = to;
                // Each dimension is renamed at most once, by the first pair that matches its old
                // name; with a to b and b to c, a becomes b and not c, and two names can be
                // swapped.
                break;
            }
        }
    }
    return Variable(out.dims_, out.shape_, std::move(out.data_), out.attrs);  // re-checks repeats
}

// Keeps the cells where the mask is true and makes the others missing. The mask may have fewer
// dimensions than the variable and is then repeated along the rest: a false cell of a mask over
// time blanks all 3 values of that time in a variable of shape {4, 3}. It may not have dimensions
// the variable lacks.
Variable Variable::where(const Mask& mask) const {
    for (std::size_t k = 0; k < mask.dims().size(); ++k) {
        if (!has_dim(mask.dims()[k])) {
            throw ValueError(fmt::format("mask dimension {} is not a dimension of the variable {}",
                                         py_repr(mask.dims()[k]), dims_text(dims_)));
        }
        if (dim_size(mask.dims()[k]) != mask.shape()[k]) {
            throw ValueError(fmt::format("mask dimension {} has size {}, the variable {}", py_repr(mask.dims()[k]),
                                         mask.shape()[k], dim_size(mask.dims()[k])));
        }
    }
    Variable out = *this;
    // Cells of a type without a missing value could not be blanked, so they are converted first.
    // This happens even when the mask is true everywhere, so the result's type does not depend on
    // the mask's values.
    if (needs_float_for_missing(out.data_)) out.data_ = to_float64_data(out.data_);
    const auto mstrides = strides_in(mask.dims(), mask.shape(), dims_);
    const auto& m = mask.values();
    std::visit(
        [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            // The visit is compiled for every cell type, including those without a missing value,
            // for which missing_value could not be used.
            if constexpr (has_missing<T>()) {
                for_each_mapped(shape_, mstrides, [&](std::size_t d, std::size_t s) {
                    if (!m[s]) v[d] = missing_value<T>();
                });
            }
        },
        out.data_);
    return out;
}

// ============================================================================
// Mask
// ============================================================================

Mask::Mask(std::vector<std::string> dims, std::vector<std::size_t> shape, std::vector<std::uint8_t> values)
    : dims_(std::move(dims)), shape_(std::move(shape)), values_(std::move(values)) {
    // Tests the members because the parameters have been moved from.
    if (dims_.size() != shape_.size() || values_.size() != product(shape_)) {
        throw ValueError("mask values do not fill its dimensions");
    }
}

// Any non-zero byte counts as true, here and in count; a mask without cells gives false.
bool Mask::any() const {
    return std::any_of(values_.begin(), values_.end(), [](std::uint8_t v) { return v != 0; });
}

std::size_t Mask::count() const {
    return static_cast<std::size_t>(std::count_if(values_.begin(), values_.end(), [](std::uint8_t v) { return v; }));
}

namespace {
// Joins two masks over the union of their dimensions, a's first and then those only b has,
// repeating each mask along the dimensions it lacks. Masks over time of size 4 and x of size 3
// give 12 cells over {time, x}.
template <class Op>
Mask combine(const Mask& a, const Mask& b, Op op) {
    std::vector<std::string> dims = a.dims();
    std::vector<std::size_t> shape = a.shape();
    for (std::size_t k = 0; k < b.dims().size(); ++k) {
        auto it = std::find(dims.begin(), dims.end(), b.dims()[k]);
        if (it == dims.end()) {
            dims.push_back(b.dims()[k]);
            shape.push_back(b.shape()[k]);
        } else if (shape[static_cast<std::size_t>(it - dims.begin())] != b.shape()[k]) {
            throw ValueError(fmt::format("masks disagree on the size of dimension {}", py_repr(b.dims()[k])));
        }
    }
    const auto sa = strides_in(a.dims(), a.shape(), dims);
    const auto sb = strides_in(b.dims(), b.shape(), dims);
    std::vector<std::uint8_t> out(product(shape));
    // for_each_mapped follows one source at a time, so the first pass records which cell of a
    // belongs to each output cell, and the second pairs it with the cell of b.
    std::vector<std::size_t> ia(out.size());
    for_each_mapped(shape, sa, [&](std::size_t d, std::size_t s) { ia[d] = s; });
    for_each_mapped(shape, sb, [&](std::size_t d, std::size_t s) {
        out[d] = op(a.values()[ia[d]] != 0, b.values()[s] != 0) ? 1 : 0;
    });
    return Mask(std::move(dims), std::move(shape), std::move(out));
}
}  // namespace

Mask operator&(const Mask& a, const Mask& b) {
    return combine(a, b, [](bool x, bool y) { return x && y; });
}
Mask operator|(const Mask& a, const Mask& b) {
    return combine(a, b, [](bool x, bool y) { return x || y; });
}
Mask operator!(const Mask& a) {
    auto v = a.values();
    // Any non-zero byte becomes 0, so the result holds only 0 and 1.
    for (auto& x : v) x = x ? 0 : 1;
    return Mask(a.dims(), a.shape(), std::move(v));
}

// ============================================================================
// Dataset: structure
// ============================================================================

const Dataset::Entry* Dataset::find(const std::string& name) const {
    for (const auto& e : vars_) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// The pointer leads into vars_, so adding or dropping variables can leave it dangling. Names are
// unique there because put replaces an entry of the same name.
Dataset::Entry* Dataset::find(const std::string& name) {
    for (auto& e : vars_) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::vector<std::string> Dataset::dim_names() const {
    std::vector<std::string> out;
    for (const auto& [n, s] : dims_) out.push_back(n);
    return out;
}

bool Dataset::has_dim(const std::string& name) const {
    return std::any_of(dims_.begin(), dims_.end(), [&](const auto& d) { return d.first == name; });
}

std::size_t Dataset::dim_size(const std::string& name) const {
    for (const auto& [n, s] : dims_) {
        if (n == name) return s;
    }
    throw KeyError(fmt::format("{} is not a dimension of the dataset", py_repr(name)));
}

// The position follows the order of dims_, where put appends each new dimension at the end. Unlike
// dim_size, an unknown name is a ValueError here, with the known names listed.
std::size_t Dataset::dim_position(const std::string& dim) const {
    for (std::size_t i = 0; i < dims_.size(); ++i) {
        if (dims_[i].first == dim) return i;
    }
    throw ValueError(fmt::format("Dimension {} does not exist. Expected one of {}", py_repr(dim),
                                 dims_text(dim_names())));
}

bool Dataset::contains(const std::string& name) const { return find(name) != nullptr; }

// An unknown name gives false both here and in has_data_var, so false from one does not imply true
// from the other.
bool Dataset::has_coord(const std::string& name) const {
    const auto* e = find(name);
    return e && e->coord;
}

bool Dataset::has_data_var(const std::string& name) const {
    const auto* e = find(name);
    return e && !e->coord;
}

std::vector<std::string> Dataset::variable_names() const {
    std::vector<std::string> out;
    for (const auto& e : vars_) out.push_back(e.name);
    return out;
}

std::vector<std::string> Dataset::coord_names() const {
    std::vector<std::string> out;
    for (const auto& e : vars_) {
        if (e.coord) out.push_back(e.name);
    }
    return out;
}

std::vector<std::string> Dataset::data_var_names() const {
    std::vector<std::string> out;
    for (const auto& e : vars_) {
        if (!e.coord) out.push_back(e.name);
    }
    return out;
}

namespace {
[[noreturn]] void throw_no_variable(const std::string& name, const std::vector<std::string>& have) {
    throw KeyError(fmt::format("No variable named {}. Variables on the dataset include {}", py_repr(name),
                               py_repr(have)));
}
}  // namespace

const Variable& Dataset::operator[](const std::string& name) const {
    const auto* e = find(name);
    if (!e) throw_no_variable(name, variable_names());
    return e->var;
}

// An unknown name throws; unlike std::map, nothing is inserted. Assigning a variable through the
// reference goes past put, so dims_ does not follow a change of dimensions or sizes made this way.
Variable& Dataset::operator[](const std::string& name) {
    auto* e = find(name);
    if (!e) throw_no_variable(name, variable_names());
    return e->var;
}

// Gives the labels along a dimension: the variable of the same name if that is its only dimension,
// else the positions, 0, 1, 2 for a size of 3. A variable of that name with other dimensions is
// passed over.
Variable Dataset::index(const std::string& dim) const {
    const auto* e = find(dim);
    if (e && e->var.dims() == std::vector<std::string>{dim}) return e->var;
    if (!has_dim(dim)) throw_no_variable(dim, variable_names());
    Array<std::int64_t> pos(dim_size(dim));
    std::iota(pos.begin(), pos.end(), std::int64_t{0});
    return Variable(dim, std::move(pos));
}

// Compares only dimensions the dataset already has; new ones pass. It changes nothing, so put can
// call it before altering the dataset.
void Dataset::check_dims(const Variable& v) const {
    for (std::size_t k = 0; k < v.ndim(); ++k) {
        for (const auto& [n, s] : dims_) {
            if (n == v.dims()[k] && s != v.shape()[k]) {
                throw ValueError(fmt::format("conflicting sizes for dimension {}: length {} on the new variable and "
                                             "length {} on the dataset",
                                             py_repr(n), v.shape()[k], s));
            }
        }
    }
}

// Drops the dimensions no variable uses and keeps the order of the others. It has to run after
// variables are removed or replaced, or dims_ would go on listing sizes that nothing has.
void Dataset::prune_dims() {
    std::vector<std::pair<std::string, std::size_t>> kept;
    for (const auto& d : dims_) {
        const bool used = std::any_of(vars_.begin(), vars_.end(), [&](const Entry& e) { return e.var.has_dim(d.first); });
        if (used) kept.push_back(d);
    }
    dims_ = std::move(kept);
}

// Adds a variable, or replaces the one of the same name in its place in the order. Either way the
// sizes are checked before the first change, so a conflict throws with the dataset untouched.
void Dataset::put(const std::string& name, Variable v, bool coord) {
    if (name.empty()) throw ValueError("a variable needs a name");
    Entry* old = find(name);
    if (old) {
        // Sizes are checked against the other variables only, so a
        // replacement may resize a dimension that nothing else uses.
        Dataset others;
        // Names are unique, so these calls all take the adding path and the recursion goes one
        // level deep. Every other variable is copied into the temporary dataset, which makes a
        // replacement dearer than an addition.
        for (const auto& e : vars_) {
            if (e.name != name) others.put(e.name, e.var, e.coord);
        }
        others.check_dims(v);
        old->var = std::move(v);
        // The role is replaced too: set_data_var on the name of a coordinate turns it into a data
        // variable.
        old->coord = coord;
        std::vector<std::pair<std::string, std::size_t>> dims = dims_;
        // Starts from the old table so that known dimensions keep their positions. If only the old
        // variable used x, of size 3, and the new one has x of size 5, the entry becomes 5 where
        // it stands.
        for (auto& [n, s] : dims) {
            if (old->var.has_dim(n)) s = old->var.dim_size(n);
        }
        for (std::size_t k = 0; k < old->var.ndim(); ++k) {
            if (std::none_of(dims.begin(), dims.end(), [&](const auto& d) { return d.first == old->var.dims()[k]; })) {
                dims.emplace_back(old->var.dims()[k], old->var.shape()[k]);
            }
        }
        dims_ = std::move(dims);
        // Removes dimensions that only the replaced variable had.
        prune_dims();
        return;
    }
    check_dims(v);
    for (std::size_t k = 0; k < v.ndim(); ++k) {
        if (!has_dim(v.dims()[k])) dims_.emplace_back(v.dims()[k], v.shape()[k]);
    }
    vars_.push_back(Entry{name, std::move(v), coord});
}

void Dataset::set_data_var(const std::string& name, Variable v) { put(name, std::move(v), false); }

void Dataset::set_coord(const std::string& name, Variable v) { put(name, std::move(v), true); }

void Dataset::set_coords(const std::vector<std::string>& names) {
    // All names are looked up before any flag is set, so an unknown one leaves the dataset
    // unchanged.
    for (const auto& n : names) {
        if (!find(n)) throw_no_variable(n, variable_names());
    }
    for (const auto& n : names) find(n)->coord = true;
}

void Dataset::drop_vars(const std::vector<std::string>& names) {
    // Checked in full before anything is erased; a name given twice does no harm.
    for (const auto& n : names) {
        if (!find(n)) throw_no_variable(n, variable_names());
    }
    std::erase_if(vars_, [&](const Entry& e) { return std::find(names.begin(), names.end(), e.name) != names.end(); });
    prune_dims();
}

// Keeps the named variables and also each coordinate whose dimensions are all used by them. For a
// variable over time, a coordinate over time stays and one over {time, x} goes, unless it is
// named; a coordinate without dimensions always stays. The order is the dataset's, not that of
// names.
Dataset Dataset::subset(const std::vector<std::string>& names) const {
    std::set<std::string> used_dims;
    for (const auto& n : names) {
        const auto* e = find(n);
        if (!e) throw_no_variable(n, variable_names());
        used_dims.insert(e->var.dims().begin(), e->var.dims().end());
    }
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    // Copied whole and pruned at the end, which keeps the order of the dimensions and lets entries
    // be added without put, their sizes having been checked in this dataset.
    out.dims_ = dims_;
    for (const auto& e : vars_) {
        const bool named = std::find(names.begin(), names.end(), e.name) != names.end();
        const bool coord_fits =
            e.coord && std::all_of(e.var.dims().begin(), e.var.dims().end(), [&](const auto& d) { return used_dims.count(d); });
        if (named || coord_fits) out.vars_.push_back(e);
    }
    out.prune_dims();
    return out;
}

// Returns the renames that change something, or throws without touching the dataset. Clashes are
// looked for among the names as they stand after all renames, so swapping a and b is allowed,
// while renaming a to an unrenamed b is not.
std::vector<std::pair<std::string, std::string>> Dataset::checked_renames(
    const std::vector<std::pair<std::string, std::string>>& renames_in) const {
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& r : renames_in) {
        // Skipped before the lookup, so renaming an unknown name to itself is no error.
        if (r.first == r.second) continue;
        if (!contains(r.first) && !has_dim(r.first)) {
            throw ValueError(fmt::format("cannot rename {} because it is not a variable or dimension in this dataset",
                                         py_repr(r.first)));
        }
        renames.push_back(r);
    }
    // The first matching pair wins, as in apply_renames, so the names checked are the names it
    // will give.
    auto renamed = [&](const std::string& n) {
        for (const auto& [from, to] : renames) {
            if (from == n) return to;
        }
        return n;
    };
    // The new names must not clash with names that stay.
    std::set<std::string> var_names, dim_set;
    // Variables and dimensions are checked in separate sets, because a dimension and its
    // coordinate normally share a name.
    for (const auto& e : vars_) {
        if (!var_names.insert(renamed(e.name)).second) {
            throw ValueError(fmt::format("the new name {} conflicts with another variable", py_repr(renamed(e.name))));
        }
    }
    for (const auto& [n, s] : dims_) {
        if (!dim_set.insert(renamed(n)).second) {
            throw ValueError(fmt::format("the new name {} conflicts with another dimension", py_repr(renamed(n))));
        }
    }
    return renames;
}

// Needs a list that checked_renames has passed, as it checks nothing itself. Each name is replaced
// at most once, so swaps come out right, and only names change, not cells.
void Dataset::apply_renames(const std::vector<std::pair<std::string, std::string>>& renames) {
    auto rename_one = [&](std::string& n) {
        for (const auto& [from, to] : renames) {
            if (from == n) {
                n = to;
                return;
            }
        }
    };
    // Every variable's dimensions are dimensions of the dataset, whose new
    // names were checked to be distinct, so no variable gets a repeated one.
    for (auto& [n, s] : dims_) rename_one(n);
    for (auto& e : vars_) {
        rename_one(e.name);
        for (auto& d : e.var.dims_) rename_one(d);
    }
}

Dataset Dataset::rename(const std::vector<std::pair<std::string, std::string>>& renames_in) const& {
    // Checked before the copy, so a refused rename does not pay for one.
    const auto renames = checked_renames(renames_in);
    Dataset out = *this;
    out.apply_renames(renames);
    return out;
}

// For a dataset about to be discarded: renames in place and moves it out, without copying the
// variables. The check comes first, so a throw leaves the dataset as it was.
Dataset Dataset::rename(const std::vector<std::pair<std::string, std::string>>& renames_in) && {
    const auto renames = checked_renames(renames_in);
    apply_renames(renames);
    return std::move(*this);
}

}  // namespace zem

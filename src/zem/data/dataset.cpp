#include "zem/data/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <sys/mman.h>

#include <fmt/format.h>

#include "zem/base/text.hpp"
#include "zem/data/table.hpp"

namespace zem {

namespace detail {
void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (bytes < 4 * huge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t hi = (begin + bytes) & ~(huge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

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
    return "?";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::ptrdiff_t kMissing = -1;

std::size_t product(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    return n;
}

template <class T>
constexpr bool has_missing() {
    return !std::is_same_v<T, std::int64_t>;
}

template <class T>
T missing_value() {
    if constexpr (std::is_floating_point_v<T>) {
        return std::numeric_limits<T>::quiet_NaN();
    } else {
        return T{};  // nullopt for the optional types
    }
}

template <class T>
bool is_missing(const T& v) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isnan(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return false;
    } else {
        return !v.has_value();
    }
}

template <class T>
bool values_equal(const T& a, const T& b) {
    if constexpr (std::is_floating_point_v<T>) {
        return a == b || (std::isnan(a) && std::isnan(b));
    } else {
        return a == b;
    }
}

// Sizes around one axis: the array is (outer, n, inner) in row-major order.
struct AxisSplit {
    std::size_t outer = 1, n = 1, inner = 1;
};

AxisSplit split_at(const std::vector<std::size_t>& shape, std::size_t axis) {
    AxisSplit s;
    for (std::size_t i = 0; i < axis; ++i) s.outer *= shape[i];
    s.n = shape[axis];
    for (std::size_t i = axis + 1; i < shape.size(); ++i) s.inner *= shape[i];
    return s;
}

// Positions along one axis; kMissing takes the type's missing value.
template <class V>
V take(const V& src, const AxisSplit& s, const std::vector<std::ptrdiff_t>& pos) {
    using T = typename V::value_type;
    V out;
    out.reserve(s.outer * pos.size() * s.inner);
    for (std::size_t o = 0; o < s.outer; ++o) {
        const std::size_t base = o * s.n * s.inner;
        for (auto p : pos) {
            if (p == kMissing) {
                if constexpr (has_missing<T>()) {
                    out.insert(out.end(), s.inner, missing_value<T>());
                }
            } else {
                auto first = src.begin() + static_cast<std::ptrdiff_t>(base + static_cast<std::size_t>(p) * s.inner);
                out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(s.inner));
            }
        }
    }
    return out;
}

ArrayData to_float64_data(const ArrayData& d) {
    return std::visit(
        [](const auto& v) -> ArrayData {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                return Array<double>(v.begin(), v.end());
            } else {
                return v;
            }
        },
        d);
}

bool needs_float_for_missing(const ArrayData& d) { return d.index() == static_cast<std::size_t>(VarType::int64); }

ArrayData take_data(const ArrayData& d, const AxisSplit& s, const std::vector<std::ptrdiff_t>& pos) {
    const bool any_missing = std::find(pos.begin(), pos.end(), kMissing) != pos.end();
    const ArrayData& src_ref = d;
    ArrayData promoted;
    const ArrayData* src = &src_ref;
    if (any_missing && needs_float_for_missing(d)) {
        promoted = to_float64_data(d);
        src = &promoted;
    }
    return std::visit([&](const auto& v) -> ArrayData { return take(v, s, pos); }, *src);
}

// Calls f(dst_flat, src_flat) for every element of an array of `dst_shape`,
// where moving one step along dst axis k moves src_strides[k] in the source.
template <class F>
void for_each_mapped(const std::vector<std::size_t>& dst_shape, const std::vector<std::size_t>& src_strides, F f) {
    const std::size_t n = product(dst_shape);
    if (n == 0) return;
    const std::size_t nd = dst_shape.size();
    if (nd == 0) {
        f(std::size_t{0}, std::size_t{0});
        return;
    }
    std::vector<std::size_t> idx(nd, 0);
    const std::size_t last = dst_shape[nd - 1];
    const std::size_t last_stride = src_strides[nd - 1];
    std::size_t src = 0;
    for (std::size_t dst = 0; dst < n; dst += last) {
        std::size_t s = src;
        for (std::size_t j = 0; j < last; ++j, s += last_stride) f(dst + j, s);
        // advance the odometer over the outer axes
        for (std::size_t k = nd - 1; k-- > 0;) {
            ++idx[k];
            src += src_strides[k];
            if (idx[k] < dst_shape[k]) break;
            src -= src_strides[k] * idx[k];
            idx[k] = 0;
        }
    }
}

std::vector<std::size_t> row_major_strides(const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> st(shape.size(), 1);
    for (std::size_t k = shape.size(); k-- > 1;) st[k - 1] = st[k] * shape[k];
    return st;
}

// Strides of an array (dims/shape) seen from `target_dims`: the stride of
// each target dim in the source, 0 for dims the source lacks.
std::vector<std::size_t> strides_in(const std::vector<std::string>& src_dims, const std::vector<std::size_t>& src_shape,
                                    const std::vector<std::string>& target_dims) {
    const auto st = row_major_strides(src_shape);
    std::vector<std::size_t> out(target_dims.size(), 0);
    for (std::size_t k = 0; k < target_dims.size(); ++k) {
        auto it = std::find(src_dims.begin(), src_dims.end(), target_dims[k]);
        if (it != src_dims.end()) out[k] = st[static_cast<std::size_t>(it - src_dims.begin())];
    }
    return out;
}

std::string dims_text(const std::vector<std::string>& dims) {
    std::string out = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + py_repr(dims[i]);
    if (dims.size() == 1) out += ",";
    return out + ")";
}

// Comparable keys of labels, for alignment.
using Key = std::variant<double, std::int64_t, std::string>;

std::vector<Key> keys_of(const Variable& v) {
    std::vector<Key> out;
    out.reserve(v.size());
    std::visit(
        [&](const auto& vals) {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            for (const auto& x : vals) {
                if constexpr (std::is_arithmetic_v<T>) {
                    out.emplace_back(static_cast<double>(x));
                } else if constexpr (std::is_same_v<T, OptString>) {
                    out.emplace_back(x.value_or(std::string()));
                } else if constexpr (std::is_same_v<T, OptTime>) {
                    out.emplace_back(x ? x->time_since_epoch().count() : std::numeric_limits<std::int64_t>::min());
                } else {
                    out.emplace_back(x ? x->count() : std::numeric_limits<std::int64_t>::min());
                }
            }
        },
        v.data());
    return out;
}

enum class Reduction { mean, sum };

Array<double> reduce_values(const ArrayData& data, const AxisSplit& s, Reduction how, bool skipna,
                                  std::size_t min_count) {
    Array<double> sum(s.outer * s.inner, 0.0);
    std::vector<std::size_t> count(sum.size(), 0);
    std::vector<std::uint8_t> nan_seen(sum.size(), 0);
    std::visit(
        [&](const auto& vals) {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                for (std::size_t o = 0; o < s.outer; ++o) {
                    double* sp = sum.data() + o * s.inner;
                    std::size_t* cp = count.data() + o * s.inner;
                    std::uint8_t* np = nan_seen.data() + o * s.inner;
                    for (std::size_t k = 0; k < s.n; ++k) {
                        const T* row = vals.data() + (o * s.n + k) * s.inner;
                        for (std::size_t i = 0; i < s.inner; ++i) {
                            const double x = static_cast<double>(row[i]);
                            if (std::isnan(x)) {
                                np[i] = 1;
                            } else {
                                sp[i] += x;
                                ++cp[i];
                            }
                        }
                    }
                }
            } else {
                throw TypeError(fmt::format("cannot reduce {} values", var_type_name(detail::dtype_of<T>())));
            }
        },
        data);
    for (std::size_t i = 0; i < sum.size(); ++i) {
        if (!skipna && nan_seen[i]) {
            sum[i] = kNaN;
        } else if (how == Reduction::mean) {
            sum[i] = count[i] ? sum[i] / static_cast<double>(count[i]) : kNaN;
        } else if (count[i] < min_count) {
            sum[i] = kNaN;
        }
    }
    return sum;
}

}  // namespace

// ============================================================================
// Variable
// ============================================================================

Variable::Variable() : data_(Array<double>{kNaN}) {}

Variable::Variable(std::vector<std::string> dims, std::vector<std::size_t> shape, ArrayData data, Value attrs_)
    : attrs(std::move(attrs_)), dims_(std::move(dims)), shape_(std::move(shape)), data_(std::move(data)) {
    if (dims_.size() != shape_.size()) {
        throw ValueError(fmt::format("dimensions {} do not match a shape of {} axes", dims_text(dims_), shape_.size()));
    }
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
    if (attrs.is_null()) attrs = Value::object();
}

Variable::Variable(OneDim, std::string dim, ArrayData data, Value attrs_)
    : attrs(std::move(attrs_)), dims_{std::move(dim)}, data_(std::move(data)) {
    shape_ = {std::visit([](const auto& v) { return v.size(); }, data_)};
    if (attrs.is_null()) attrs = Value::object();
}

std::size_t Variable::size() const { return product(shape_); }

bool Variable::has_dim(const std::string& dim) const {
    return std::find(dims_.begin(), dims_.end(), dim) != dims_.end();
}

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

void Variable::set_data(ArrayData data) {
    const std::size_t have = std::visit([](const auto& v) { return v.size(); }, data);
    if (have != size()) throw ValueError(fmt::format("{} values given for a variable of {} values", have, size()));
    data_ = std::move(data);
}

std::vector<double> Variable::to_doubles() const {
    if (!is_numeric()) throw TypeError(fmt::format("{} values are not numbers", var_type_name(dtype())));
    return std::visit(
        [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                return std::vector<double>(v.begin(), v.end());
            } else {
                return std::vector<double>();
            }
        },
        data_);
}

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

std::string Variable::string_at(std::size_t flat) const { return values<OptString>().at(flat).value_or(""); }

Variable Variable::as_float64() const {
    if (!is_numeric()) throw TypeError(fmt::format("{} values are not numbers", var_type_name(dtype())));
    Variable out = *this;
    out.data_ = to_float64_data(data_);
    return out;
}

namespace {
// `index` counted from the end when negative; ValueError when out of range.
std::int64_t position_in(const std::string& dim, std::int64_t index, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    const std::int64_t i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) {
        throw ValueError(fmt::format("index {} is out of bounds for dimension {} with size {}", index, py_repr(dim), n));
    }
    return i;
}
}  // namespace

Variable Variable::isel(const std::string& dim, std::int64_t index) const {
    const std::size_t ax = axis(dim);
    const std::int64_t i = position_in(dim, index, shape_[ax]);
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

Variable Variable::isel(const std::string& dim, const std::vector<std::size_t>& positions) const {
    const std::size_t ax = axis(dim);
    std::vector<std::ptrdiff_t> pos(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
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
    if (order.empty()) order.assign(dims_.rbegin(), dims_.rend());
    if (order.size() != dims_.size() || !std::is_permutation(order.begin(), order.end(), dims_.begin())) {
        throw ValueError(fmt::format("{} is not a permutation of the dimensions {}", dims_text(order), dims_text(dims_)));
    }
    if (order == dims_) return *this;
    std::vector<std::size_t> new_shape(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) new_shape[k] = shape_[axis(order[k])];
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

Variable Variable::rename_dims(const std::vector<std::pair<std::string, std::string>>& renames) const {
    Variable out = *this;
    for (auto& d : out.dims_) {
        for (const auto& [from, to] : renames) {
            if (d == from) {
                d = to;
                break;
            }
        }
    }
    return Variable(out.dims_, out.shape_, std::move(out.data_), out.attrs);  // re-checks repeats
}

Variable Variable::mean(const std::string& dim, bool skipna) const {
    const std::size_t ax = axis(dim);
    auto vals = reduce_values(data_, split_at(shape_, ax), Reduction::mean, skipna, 0);
    auto dims = dims_;
    auto shape = shape_;
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(ax));
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
    return Variable(std::move(dims), std::move(shape), std::move(vals));
}

Variable Variable::sum(const std::string& dim, bool skipna, std::size_t min_count) const {
    const std::size_t ax = axis(dim);
    auto vals = reduce_values(data_, split_at(shape_, ax), Reduction::sum, skipna, min_count);
    auto dims = dims_;
    auto shape = shape_;
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(ax));
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
    return Variable(std::move(dims), std::move(shape), std::move(vals));
}

double Variable::mean_all(bool skipna) const {
    return reduce_values(data_, AxisSplit{1, size(), 1}, Reduction::mean, skipna, 0).at(0);
}

double Variable::sum_all(bool skipna, std::size_t min_count) const {
    return reduce_values(data_, AxisSplit{1, size(), 1}, Reduction::sum, skipna, min_count).at(0);
}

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
    if (needs_float_for_missing(out.data_)) out.data_ = to_float64_data(out.data_);
    const auto mstrides = strides_in(mask.dims(), mask.shape(), dims_);
    const auto& m = mask.values();
    std::visit(
        [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (has_missing<T>()) {
                for_each_mapped(shape_, mstrides, [&](std::size_t d, std::size_t s) {
                    if (!m[s]) v[d] = missing_value<T>();
                });
            }
        },
        out.data_);
    return out;
}

namespace {

// Appends `dim` of `size` as the last axis, repeating every value.
Variable expand_last(const Variable& v, const std::string& dim, std::size_t size) {
    auto dims = v.dims();
    auto shape = v.shape();
    dims.push_back(dim);
    shape.push_back(size);
    ArrayData data = std::visit(
        [&](const auto& vals) -> ArrayData {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            Array<T> out;
            out.reserve(vals.size() * size);
            for (const auto& x : vals) out.insert(out.end(), size, x);
            return out;
        },
        v.data());
    Variable out(std::move(dims), std::move(shape), std::move(data), v.attrs);
    out.encoding = v.encoding;
    return out;
}

// Inserts `dim` of `size` as the first axis, repeating the whole array.
Variable expand_first(const Variable& v, const std::string& dim, std::size_t size) {
    auto dims = v.dims();
    auto shape = v.shape();
    dims.insert(dims.begin(), dim);
    shape.insert(shape.begin(), size);
    ArrayData data = std::visit(
        [&](const auto& vals) -> ArrayData {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            Array<T> out;
            out.reserve(vals.size() * size);
            for (std::size_t i = 0; i < size; ++i) out.insert(out.end(), vals.begin(), vals.end());
            return out;
        },
        v.data());
    Variable out(std::move(dims), std::move(shape), std::move(data), v.attrs);
    out.encoding = v.encoding;
    return out;
}

// A variable of `dims`/`shape` holding only missing values of v's type
// (int64 becomes float64).
Variable missing_like(const Variable& v, std::vector<std::string> dims, std::vector<std::size_t> shape) {
    const std::size_t n = product(shape);
    ArrayData data = std::visit(
        [&](const auto& vals) -> ArrayData {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (has_missing<T>()) {
                return Array<T>(n, missing_value<T>());
            } else {
                return Array<double>(n, kNaN);
            }
        },
        v.data());
    Variable out(std::move(dims), std::move(shape), std::move(data), v.attrs);
    out.encoding = v.encoding;
    return out;
}

// Concatenates variables with equal dims along `dim`.
Variable concat_variables(const std::vector<Variable>& parts, const std::string& dim) {
    const Variable& first = parts.front();
    const std::size_t ax = first.axis(dim);
    bool same_type = true, all_numeric = true;
    for (const auto& p : parts) {
        same_type = same_type && p.dtype() == first.dtype();
        all_numeric = all_numeric && p.is_numeric();
        for (std::size_t k = 0; k < p.ndim(); ++k) {
            if (k != ax && (p.dims()[k] != first.dims()[k] || p.shape()[k] != first.shape()[k])) {
                throw ValueError(fmt::format("cannot concatenate variables with dimensions {} and {} along {}",
                                             dims_text(first.dims()), dims_text(p.dims()), py_repr(dim)));
            }
        }
    }
    if (!same_type && !all_numeric) {
        throw TypeError(fmt::format("cannot concatenate {} and other values along {}", var_type_name(first.dtype()),
                                    py_repr(dim)));
    }
    std::vector<const ArrayData*> datas;
    std::vector<ArrayData> promoted;
    promoted.reserve(parts.size());
    for (const auto& p : parts) {
        if (!same_type) {
            promoted.push_back(to_float64_data(p.data()));
            datas.push_back(&promoted.back());
        } else {
            datas.push_back(&p.data());
        }
    }
    std::size_t total = 0;
    for (const auto& p : parts) total += p.shape()[ax];
    auto shape = first.shape();
    shape[ax] = total;
    const AxisSplit s0 = split_at(first.shape(), ax);
    ArrayData out = std::visit(
        [&](const auto& proto) -> ArrayData {
            using V = std::decay_t<decltype(proto)>;
            V dst;
            dst.reserve(product(shape));
            for (std::size_t o = 0; o < s0.outer; ++o) {
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    const auto& src = std::get<V>(*datas[i]);
                    const std::size_t block = parts[i].shape()[ax] * s0.inner;
                    auto b = src.begin() + static_cast<std::ptrdiff_t>(o * block);
                    dst.insert(dst.end(), b, b + static_cast<std::ptrdiff_t>(block));
                }
            }
            return dst;
        },
        *datas.front());
    Variable v(first.dims(), std::move(shape), std::move(out), first.attrs);
    v.encoding = first.encoding;
    return v;
}

bool variables_equal(const Variable& a, const Variable& b) {
    if (a.dims() != b.dims() || a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
    return std::visit(
        [&](const auto& av) {
            using V = std::decay_t<decltype(av)>;
            const auto& bv = std::get<V>(b.data());
            for (std::size_t i = 0; i < av.size(); ++i) {
                if (!values_equal(av[i], bv[i])) return false;
            }
            return true;
        },
        a.data());
}

}  // namespace

// ============================================================================
// Mask
// ============================================================================

Mask::Mask(std::vector<std::string> dims, std::vector<std::size_t> shape, std::vector<std::uint8_t> values)
    : dims_(std::move(dims)), shape_(std::move(shape)), values_(std::move(values)) {
    if (dims_.size() != shape_.size() || values_.size() != product(shape_)) {
        throw ValueError("mask values do not fill its dimensions");
    }
}

bool Mask::any() const {
    return std::any_of(values_.begin(), values_.end(), [](std::uint8_t v) { return v != 0; });
}

std::size_t Mask::count() const {
    return static_cast<std::size_t>(std::count_if(values_.begin(), values_.end(), [](std::uint8_t v) { return v; }));
}

namespace {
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

std::size_t Dataset::dim_position(const std::string& dim) const {
    for (std::size_t i = 0; i < dims_.size(); ++i) {
        if (dims_[i].first == dim) return i;
    }
    throw ValueError(fmt::format("Dimension {} does not exist. Expected one of {}", py_repr(dim),
                                 dims_text(dim_names())));
}

bool Dataset::contains(const std::string& name) const { return find(name) != nullptr; }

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

Variable& Dataset::operator[](const std::string& name) {
    auto* e = find(name);
    if (!e) throw_no_variable(name, variable_names());
    return e->var;
}

Variable Dataset::index(const std::string& dim) const {
    const auto* e = find(dim);
    if (e && e->var.dims() == std::vector<std::string>{dim}) return e->var;
    if (!has_dim(dim)) throw_no_variable(dim, variable_names());
    Array<std::int64_t> pos(dim_size(dim));
    std::iota(pos.begin(), pos.end(), std::int64_t{0});
    return Variable(dim, std::move(pos));
}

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

void Dataset::prune_dims() {
    std::vector<std::pair<std::string, std::size_t>> kept;
    for (const auto& d : dims_) {
        const bool used = std::any_of(vars_.begin(), vars_.end(), [&](const Entry& e) { return e.var.has_dim(d.first); });
        if (used) kept.push_back(d);
    }
    dims_ = std::move(kept);
}

void Dataset::put(const std::string& name, Variable v, bool coord) {
    if (name.empty()) throw ValueError("a variable needs a name");
    Entry* old = find(name);
    if (old) {
        // Sizes are checked against the other variables only, so a
        // replacement may resize a dimension that nothing else uses.
        Dataset others;
        for (const auto& e : vars_) {
            if (e.name != name) others.put(e.name, e.var, e.coord);
        }
        others.check_dims(v);
        old->var = std::move(v);
        old->coord = coord;
        std::vector<std::pair<std::string, std::size_t>> dims = dims_;
        for (auto& [n, s] : dims) {
            if (old->var.has_dim(n)) s = old->var.dim_size(n);
        }
        for (std::size_t k = 0; k < old->var.ndim(); ++k) {
            if (std::none_of(dims.begin(), dims.end(), [&](const auto& d) { return d.first == old->var.dims()[k]; })) {
                dims.emplace_back(old->var.dims()[k], old->var.shape()[k]);
            }
        }
        dims_ = std::move(dims);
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
    for (const auto& n : names) {
        if (!find(n)) throw_no_variable(n, variable_names());
    }
    for (const auto& n : names) find(n)->coord = true;
}

void Dataset::drop_vars(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (!find(n)) throw_no_variable(n, variable_names());
    }
    std::erase_if(vars_, [&](const Entry& e) { return std::find(names.begin(), names.end(), e.name) != names.end(); });
    prune_dims();
}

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

Dataset Dataset::rename(const std::vector<std::pair<std::string, std::string>>& renames_in) const {
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& r : renames_in) {
        if (r.first == r.second) continue;
        if (!contains(r.first) && !has_dim(r.first)) {
            throw ValueError(fmt::format("cannot rename {} because it is not a variable or dimension in this dataset",
                                         py_repr(r.first)));
        }
        renames.push_back(r);
    }
    auto renamed = [&](const std::string& n) {
        for (const auto& [from, to] : renames) {
            if (from == n) return to;
        }
        return n;
    };
    // The new names must not clash with names that stay.
    std::set<std::string> var_names, dim_set;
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
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& [n, s] : dims_) out.dims_.emplace_back(renamed(n), s);
    for (const auto& e : vars_) out.vars_.push_back(Entry{renamed(e.name), e.var.rename_dims(renames), e.coord});
    return out;
}

// ============================================================================
// Dataset: selection
// ============================================================================

Dataset Dataset::isel(const std::string& dim, std::int64_t index) const {
    const std::int64_t i = position_in(dim, index, dims_[dim_position(dim)].second);
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& d : dims_) {
        if (d.first != dim) out.dims_.push_back(d);
    }
    for (const auto& e : vars_) {
        out.vars_.push_back(Entry{e.name, e.var.has_dim(dim) ? e.var.isel(dim, i) : e.var, e.coord});
    }
    return out;
}

Dataset Dataset::isel(const std::string& dim, const std::vector<std::size_t>& positions) const {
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
    out.dims_[p].second = positions.size();
    for (const auto& e : vars_) {
        out.vars_.push_back(Entry{e.name, e.var.has_dim(dim) ? e.var.isel(dim, positions) : e.var, e.coord});
    }
    return out;
}

void Dataset::permute(const std::string& dim, const std::vector<std::size_t>& order) {
    const std::size_t p = dim_position(dim);
    const std::size_t n = dims_[p].second;
    std::vector<char> seen(n, 0);
    bool valid = order.size() == n;
    for (std::size_t i = 0; valid && i < n; ++i) {
        valid = order[i] < n && !seen[order[i]];
        if (valid) seen[order[i]] = 1;
    }
    if (!valid) throw ValueError(fmt::format("the new order is no permutation of the {} positions of {}", n, py_repr(dim)));
    for (auto& e : vars_) {
        if (!e.var.has_dim(dim)) continue;
        const AxisSplit sp = split_at(e.var.shape_, e.var.axis(dim));
        std::visit(
            [&](auto& values) {
                using T = typename std::decay_t<decltype(values)>::value_type;
                // One block of the axis at a time through a small buffer.
                std::vector<T> block(sp.n * sp.inner);
                for (std::size_t o = 0; o < sp.outer; ++o) {
                    auto* base = values.data() + o * sp.n * sp.inner;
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
    return coord.number_at(i) == std::get<double>(label);
}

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
    if (!e || e->var.dims() != std::vector<std::string>{dim}) {
        throw KeyError(fmt::format("no index found for coordinate {}", py_repr(dim)));
    }
    const Variable& coord = e->var;
    const LabelView lv = label_view(coord, dim, label);
    if (method.empty()) {
        for (std::size_t i = 0; i < coord.size(); ++i) {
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
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    if (best == coord.size()) throw KeyError(fmt::format("no value in coordinate {} to match", py_repr(dim)));
    return best;
}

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
        descending = compare_positions(coord, 0, n - 1, missing) > 0;
    }
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < n; ++i) {
        bool m_lo = false, m_hi = false;
        const int c_lo = compare_label(coord, i, lo, m_lo);
        const int c_hi = compare_label(coord, i, hi, m_hi);
        if (m_lo || m_hi) continue;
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
                    for (std::size_t i = 0; i < s.inner && !any; ++i) any = m.values()[(o * s.n + p) * s.inner + i] != 0;
                }
                if (any) keep.push_back(p);
            }
            if (keep.size() == s.n) continue;
            std::vector<std::ptrdiff_t> pos(keep.begin(), keep.end());
            auto shape = m.shape();
            shape[k] = keep.size();
            m = Mask(m.dims(), shape, take(m.values(), s, pos));
            out = out.isel(m.dims()[k], keep);
        }
    }
    for (auto& e : out.vars_) {
        if (e.coord) continue;
        const bool covers = std::all_of(m.dims().begin(), m.dims().end(), [&](const auto& d) { return e.var.has_dim(d); });
        if (covers) e.var = e.var.where(m);
    }
    return out;
}

Dataset Dataset::transpose(const std::vector<std::string>& order) const {
    for (const auto& d : order) dim_position(d);
    std::vector<std::string> full = order;
    for (const auto& [n, s] : dims_) {
        if (std::find(order.begin(), order.end(), n) == order.end()) full.push_back(n);
    }
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& n : full) out.dims_.emplace_back(n, dim_size(n));
    for (const auto& e : vars_) {
        std::vector<std::string> vo;
        for (const auto& n : full) {
            if (e.var.has_dim(n)) vo.push_back(n);
        }
        out.vars_.push_back(Entry{e.name, e.var.transpose(vo), e.coord});
    }
    return out;
}

// ============================================================================
// Dataset: reductions and reshaping
// ============================================================================

static Dataset reduce_dataset(const Dataset& ds, const std::string& dim, bool is_mean, bool skipna,
                              std::size_t min_count) {
    if (!ds.has_dim(dim)) throw ValueError(fmt::format("Dimension {} does not exist", py_repr(dim)));
    Dataset out;
    out.attrs = ds.attrs;
    out.encoding = ds.encoding;
    for (const auto& name : ds.variable_names()) {
        const Variable& v = ds[name];
        const bool coord = ds.has_coord(name);
        if (!v.has_dim(dim)) {
            if (coord) {
                out.set_coord(name, v);
            } else {
                out.set_data_var(name, v);
            }
            continue;
        }
        if (coord || !v.is_numeric()) continue;
        Variable r = is_mean ? v.mean(dim, skipna) : v.sum(dim, skipna, min_count);
        r.attrs = v.attrs;
        out.set_data_var(name, std::move(r));
    }
    return out;
}

Dataset Dataset::mean(const std::string& dim, bool skipna) const { return reduce_dataset(*this, dim, true, skipna, 0); }

Dataset Dataset::sum(const std::string& dim, bool skipna, std::size_t min_count) const {
    return reduce_dataset(*this, dim, false, skipna, min_count);
}

Dataset Dataset::stack(const std::string& new_dim, const std::vector<std::string>& sdims) const {
    if (sdims.size() < 2) throw ValueError("stacking needs at least two dimensions");
    for (const auto& d : sdims) dim_position(d);
    if (has_dim(new_dim) || (contains(new_dim) && std::find(sdims.begin(), sdims.end(), new_dim) == sdims.end())) {
        throw ValueError(fmt::format("the new dimension {} already exists", py_repr(new_dim)));
    }
    std::size_t total = 1;
    for (const auto& d : sdims) total *= dim_size(d);
    Dataset out;
    out.attrs = attrs;
    out.encoding = encoding;
    for (const auto& e : vars_) {
        const bool touches = std::any_of(sdims.begin(), sdims.end(), [&](const auto& d) { return e.var.has_dim(d); });
        if (!touches) {
            out.put(e.name, e.var, e.coord);
            continue;
        }
        Variable v = e.var;
        for (const auto& d : sdims) {
            if (!v.has_dim(d)) v = expand_last(v, d, dim_size(d));
        }
        std::vector<std::string> order;
        for (const auto& d : v.dims()) {
            if (std::find(sdims.begin(), sdims.end(), d) == sdims.end()) order.push_back(d);
        }
        auto new_dims = order;
        auto new_shape = std::vector<std::size_t>();
        for (const auto& d : order) new_shape.push_back(v.dim_size(d));
        order.insert(order.end(), sdims.begin(), sdims.end());
        v = v.transpose(order);
        new_dims.push_back(new_dim);
        new_shape.push_back(total);
        Variable r(std::move(new_dims), std::move(new_shape), v.data(), v.attrs);
        r.encoding = v.encoding;
        out.put(e.name, std::move(r), e.coord);
    }
    return out;
}

namespace {

struct Bracket {
    std::size_t i0 = 0, i1 = 0;
    double w0 = 1, w1 = 0;
    bool outside = false;
};

Bracket bracket_linear(const std::vector<double>& c, double x, const std::string& dim) {
    Bracket b;
    const std::size_t n = c.size();
    if (std::isnan(x) || n == 0) return b.outside = true, b;
    if (n == 1) {
        b.outside = c[0] != x;
        return b;
    }
    bool asc = true, desc = true;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        asc = asc && c[i] < c[i + 1];
        desc = desc && c[i] > c[i + 1];
    }
    if (!asc && !desc) {
        throw ValueError(fmt::format("interpolation needs a strictly monotonic coordinate {}", py_repr(dim)));
    }
    const double lo = asc ? c.front() : c.back();
    const double hi = asc ? c.back() : c.front();
    if (x < lo || x > hi) return b.outside = true, b;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double a = c[i], z = c[i + 1];
        if ((asc && a <= x && x <= z) || (desc && z <= x && x <= a)) {
            b.i0 = i;
            b.i1 = i + 1;
            b.w1 = (x - a) / (z - a);
            b.w0 = 1.0 - b.w1;
            return b;
        }
    }
    return b.outside = true, b;
}

// Blends positions i0 and i1 along `dim` with weights w0 and w1; a zero
// weight leaves its neighbour out (so a grid point gives its own value even
// beside a missing one).
Variable blend(const Variable& v, const std::string& dim, const Bracket& b) {
    const std::size_t ax = v.axis(dim);
    const AxisSplit s = split_at(v.shape(), ax);
    Array<double> out(s.outer * s.inner, kNaN);
    if (!b.outside) {
        for (std::size_t o = 0; o < s.outer; ++o) {
            for (std::size_t i = 0; i < s.inner; ++i) {
                const double a = v.number_at((o * s.n + b.i0) * s.inner + i);
                const double z = v.number_at((o * s.n + b.i1) * s.inner + i);
                double r;
                if (b.w1 == 0) {
                    r = a;
                } else if (b.w0 == 0) {
                    r = z;
                } else {
                    r = b.w0 * a + b.w1 * z;
                }
                out[o * s.inner + i] = r;
            }
        }
    }
    auto dims = v.dims();
    auto shape = v.shape();
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(ax));
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
    return Variable(std::move(dims), std::move(shape), std::move(out), v.attrs);
}

}  // namespace

Dataset Dataset::interp(const std::vector<std::pair<std::string, double>>& points, const std::string& method) const {
    if (method != "linear" && method != "nearest") {
        throw ValueError(fmt::format("unknown interpolation method {}; expected \"linear\" or \"nearest\"", py_repr(method)));
    }
    Dataset cur = *this;
    for (const auto& [dim, x] : points) {
        const auto* ce = cur.find(dim);
        if (!cur.has_dim(dim)) throw ValueError(fmt::format("Dimension {} does not exist", py_repr(dim)));
        if (!ce || ce->var.dims() != std::vector<std::string>{dim} || !ce->var.is_numeric()) {
            throw ValueError(fmt::format("interpolation along {} needs a numeric coordinate", py_repr(dim)));
        }
        const auto c = ce->var.to_doubles();
        Bracket b = bracket_linear(c, x, dim);
        if (method == "nearest" && !b.outside) {
            const bool to_upper = b.w1 > 0.5;
            b.i0 = to_upper ? b.i1 : b.i0;
            b.i1 = b.i0;
            b.w0 = 1;
            b.w1 = 0;
        }
        Dataset next;
        next.attrs = cur.attrs;
        next.encoding = cur.encoding;
        for (const auto& e : cur.vars_) {
            if (!e.var.has_dim(dim)) {
                next.put(e.name, e.var, e.coord);
            } else if (e.name == dim) {
                Variable sc = Variable::scalar(x, e.var.attrs);
                next.put(e.name, std::move(sc), true);
            } else if (!e.coord && e.var.is_numeric()) {
                next.put(e.name, blend(e.var, dim, b), false);
            }
        }
        cur = std::move(next);
    }
    return cur;
}

Dataset Dataset::concat(const std::vector<Dataset>& datasets, const std::string& dim) {
    if (datasets.empty()) throw ValueError("nothing to concatenate");
    for (const auto& ds : datasets) {
        if (!ds.has_dim(dim)) throw ValueError(fmt::format("a dataset to concatenate has no dimension {}", py_repr(dim)));
    }
    std::vector<Dataset> parts = datasets;

    // Align every other indexed dimension to the union of its labels.
    std::vector<std::string> all_dims;
    for (const auto& ds : parts) {
        for (const auto& [n, s] : ds.dims_) {
            if (n != dim && std::find(all_dims.begin(), all_dims.end(), n) == all_dims.end()) all_dims.push_back(n);
        }
    }
    for (const auto& d : all_dims) {
        std::vector<std::size_t> holders;
        bool indexed = true;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i].has_dim(d)) continue;
            holders.push_back(i);
            const auto* e = parts[i].find(d);
            indexed = indexed && e && e->var.dims() == std::vector<std::string>{d};
        }
        if (!indexed) {
            for (auto i : holders) {
                if (parts[i].dim_size(d) != parts[holders.front()].dim_size(d)) {
                    throw ValueError(fmt::format("cannot align dimension {} without a coordinate: sizes {} and {}",
                                                 py_repr(d), parts[holders.front()].dim_size(d), parts[i].dim_size(d)));
                }
            }
            continue;
        }
        std::vector<std::vector<Key>> keys;
        bool identical = true;
        for (auto i : holders) {
            keys.push_back(keys_of(parts[i][d]));
            identical = identical && keys.back() == keys.front();
        }
        if (identical) continue;
        std::vector<Variable> coords;
        for (std::size_t h = 0; h < holders.size(); ++h) {
            std::set<Key> seen(keys[h].begin(), keys[h].end());
            if (seen.size() != keys[h].size()) {
                throw ValueError(fmt::format(
                    "cannot reindex or align along dimension {} because the index has duplicate values", py_repr(d)));
            }
            coords.push_back(parts[holders[h]][d]);
        }
        const Variable all = concat_variables(coords, d);
        const auto all_keys = keys_of(all);
        std::map<Key, std::size_t> first_pos;
        for (std::size_t i = 0; i < all_keys.size(); ++i) first_pos.emplace(all_keys[i], i);
        std::vector<std::size_t> union_pos;
        std::vector<Key> union_keys;
        for (const auto& [k, p] : first_pos) {
            union_pos.push_back(p);
            union_keys.push_back(k);
        }
        Variable union_coord = all.isel(d, union_pos);
        union_coord.attrs = coords.front().attrs;
        for (std::size_t h = 0; h < holders.size(); ++h) {
            Dataset& ds = parts[holders[h]];
            std::map<Key, std::ptrdiff_t> where;
            for (std::size_t i = 0; i < keys[h].size(); ++i) where.emplace(keys[h][i], static_cast<std::ptrdiff_t>(i));
            std::vector<std::ptrdiff_t> pos;
            for (const auto& k : union_keys) {
                auto it = where.find(k);
                pos.push_back(it == where.end() ? kMissing : it->second);
            }
            Dataset re;
            re.attrs = ds.attrs;
            re.encoding = ds.encoding;
            for (const auto& e : ds.vars_) {
                if (e.name == d) {
                    Variable c = union_coord;
                    c.attrs = e.var.attrs;
                    c.encoding = e.var.encoding;
                    re.put(e.name, std::move(c), e.coord);
                } else if (e.var.has_dim(d)) {
                    const std::size_t ax = e.var.axis(d);
                    auto shape = e.var.shape();
                    shape[ax] = pos.size();
                    Variable v(e.var.dims(), shape, take_data(e.var.data(), split_at(e.var.shape(), ax), pos), e.var.attrs);
                    v.encoding = e.var.encoding;
                    re.put(e.name, std::move(v), e.coord);
                } else {
                    re.put(e.name, e.var, e.coord);
                }
            }
            re.dims_ = [&] {
                auto dd = ds.dims_;
                for (auto& [n, s] : dd) {
                    if (n == d) s = union_keys.size();
                }
                return dd;
            }();
            ds = std::move(re);
        }
    }

    // Variable names in order of first appearance.
    std::vector<std::string> names;
    for (const auto& ds : parts) {
        for (const auto& e : ds.vars_) {
            if (std::find(names.begin(), names.end(), e.name) == names.end()) names.push_back(e.name);
        }
    }
    Dataset out;
    out.attrs = parts.front().attrs;
    out.encoding = parts.front().encoding;
    for (const auto& name : names) {
        const Entry* proto = nullptr;
        bool any_has_dim = false, all_present = true, coord = false;
        for (const auto& ds : parts) {
            const Entry* e = ds.find(name);
            if (!e) {
                all_present = false;
                continue;
            }
            if (!proto) {
                proto = e;
                coord = e->coord;
            }
            any_has_dim = any_has_dim || e->var.has_dim(dim);
        }
        if (!any_has_dim && coord && all_present) {
            bool equal = true;
            for (const auto& ds : parts) equal = equal && variables_equal(ds.find(name)->var, proto->var);
            if (equal) {
                out.put(name, proto->var, true);
                continue;
            }
        }
        // Reference dims: the prototype's, with `dim` in front when it lacks it.
        std::vector<std::string> ref_dims = proto->var.dims();
        if (!proto->var.has_dim(dim)) ref_dims.insert(ref_dims.begin(), dim);
        std::vector<Variable> pieces;
        for (const auto& ds : parts) {
            const Entry* e = ds.find(name);
            if (!e) {
                std::vector<std::size_t> shape;
                for (const auto& d : ref_dims) {
                    if (!ds.has_dim(d)) {
                        throw ValueError(fmt::format("variable {} is missing from a dataset that lacks its dimension {}",
                                                     py_repr(name), py_repr(d)));
                    }
                    shape.push_back(ds.dim_size(d));
                }
                pieces.push_back(missing_like(proto->var, ref_dims, std::move(shape)));
                continue;
            }
            Variable v = e->var;
            if (!v.has_dim(dim)) v = expand_first(v, dim, ds.dim_size(dim));
            if (v.dims() != ref_dims) v = v.transpose(ref_dims);
            pieces.push_back(std::move(v));
        }
        // Types: missing pieces of int64 prototypes are float64; promote all.
        out.put(name, concat_variables(pieces, dim), coord);
    }
    // Dimension order: the first dataset's, then any others.
    std::vector<std::pair<std::string, std::size_t>> ordered;
    for (const auto& ds : parts) {
        for (const auto& [n, s] : ds.dims_) {
            if (!out.has_dim(n)) continue;
            if (std::none_of(ordered.begin(), ordered.end(), [&](const auto& d) { return d.first == n; })) {
                ordered.emplace_back(n, out.dim_size(n));
            }
        }
    }
    out.dims_ = std::move(ordered);
    return out;
}

// ============================================================================
// Dataset <-> Table
// ============================================================================

namespace {

ArrayData data_of_column(const Column& c) {
    switch (c.dtype()) {
        case DType::float64: return Array<double>(c.floats().begin(), c.floats().end());
        case DType::int64: return Array<std::int64_t>(c.ints().begin(), c.ints().end());
        case DType::string: return Array<OptString>(c.strings().begin(), c.strings().end());
        case DType::timestamp: return Array<OptTime>(c.times().begin(), c.times().end());
        case DType::boolean: {
            Array<std::int64_t> out;
            for (bool b : c.bools()) out.push_back(b ? 1 : 0);
            return out;
        }
        case DType::value: {
            Array<OptString> out;
            for (const auto& v : c.values()) {
                if (v.is_null()) {
                    out.emplace_back();
                } else {
                    out.emplace_back(v.is_string() ? v.get<std::string>() : v.dump());
                }
            }
            return out;
        }
    }
    return Array<double>();
}

Column column_of_data(const ArrayData& d) {
    return std::visit(
        [](const auto& v) -> Column {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
                return Column(std::vector<double>(v.begin(), v.end()));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return Column(std::vector<std::int64_t>(v.begin(), v.end()));
            } else if constexpr (std::is_same_v<T, OptString>) {
                return Column(std::vector<OptString>(v.begin(), v.end()));
            } else if constexpr (std::is_same_v<T, OptTime>) {
                return Column(std::vector<OptTime>(v.begin(), v.end()));
            } else {
                std::vector<OptString> texts;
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
            for_each_mapped(shape, strides, [&](std::size_t d, std::size_t s) { out[d] = vals[s]; });
            return out;
        },
        v.data());
}

}  // namespace

Table Dataset::to_table() const {
    const auto dims = dim_names();
    std::vector<std::size_t> shape;
    for (const auto& [n, s] : dims_) shape.push_back(s);
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& d : dims) cols.emplace_back(d, column_of_data(broadcast_to(index(d), dims, shape)));
    for (const auto& e : vars_) {
        if (e.var.ndim() == 1 && e.var.dims()[0] == e.name) continue;  // a dimension coordinate
        cols.emplace_back(e.name, column_of_data(broadcast_to(e.var, dims, shape)));
    }
    return Table(std::move(cols));
}

Dataset Dataset::from_table(const Table& table, const std::vector<std::string>& index_columns) {
    const std::size_t n = table.num_rows();
    Dataset out;
    std::vector<std::string> keys = index_columns;
    Table t = table;
    if (keys.empty()) {
        if (t.index()) {
            keys = {t.index_name().empty() ? std::string("index") : t.index_name()};
            t.reset_index();
        } else {
            Array<std::int64_t> pos(n);
            std::iota(pos.begin(), pos.end(), std::int64_t{0});
            out.set_coord("index", Variable("index", std::move(pos)));
            for (std::size_t c = 0; c < t.num_columns(); ++c) {
                out.set_data_var(t.columns()[c], Variable({"index"}, {n}, data_of_column(t.column(c))));
            }
            return out;
        }
    } else if (t.index()) {
        t.reset_index();
    }
    for (const auto& k : keys) (void)t[k];  // KeyError for an unknown column

    if (keys.size() == 1) {
        out.set_coord(keys[0], Variable({keys[0]}, {n}, data_of_column(t[keys[0]])));
        for (std::size_t c = 0; c < t.num_columns(); ++c) {
            if (t.columns()[c] == keys[0]) continue;
            out.set_data_var(t.columns()[c], Variable({keys[0]}, {n}, data_of_column(t.column(c))));
        }
        return out;
    }

    // Several keys: the sorted distinct labels of each span a full grid.
    std::vector<std::size_t> shape;
    std::vector<std::vector<std::size_t>> row_pos(keys.size(), std::vector<std::size_t>(n));
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const Column& col = t[keys[k]];
        if (col.count_missing() > 0) {
            throw ValueError(fmt::format("the index column {} has missing values", py_repr(keys[k])));
        }
        const Variable labels({keys[k]}, {n}, data_of_column(col));
        const auto ks = keys_of(labels);
        std::map<Key, std::size_t> first;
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
    std::vector<std::ptrdiff_t> cell_row(product(shape), kMissing);
    const auto strides = row_major_strides(shape);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t flat = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) flat += row_pos[k][i] * strides[k];
        if (cell_row[flat] != kMissing) {
            throw ValueError(fmt::format("cannot make a dataset of a table whose index {} has repeated entries",
                                         py_repr(keys)));
        }
        cell_row[flat] = static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t c = 0; c < t.num_columns(); ++c) {
        if (std::find(keys.begin(), keys.end(), t.columns()[c]) != keys.end()) continue;
        out.set_data_var(t.columns()[c],
                         Variable(keys, shape, take_data(data_of_column(t.column(c)), AxisSplit{1, n, 1}, cell_row)));
    }
    return out;
}

}  // namespace zem

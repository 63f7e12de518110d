/*
 * Treats a row-major array as outer blocks, one axis and inner blocks, so that selecting, reducing
 * and joining become copies of contiguous runs. Work on typed data goes through std::visit on
 * ArrayData, and the per-type missing-value rules decide what fills a gap. Since int64 has no
 * missing value, it has to become float64 before a gap can be written, and take_data and
 * missing_like both do this. Labels are turned into ordered keys that can be compared across
 * variables. The helpers keep no state and return new values, leaving their inputs unchanged.
 */
#pragma once
// Helpers shared by the units of the dataset implementation (dataset*.cpp):
// missing values per element type, moving data along one axis, strided
// walks, labels as comparable keys, and variables built from others.
// Not part of the dataset interface.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"

namespace zem::dataset_internal {

// Lies outside the valid positions 0..n-1, which is why position lists are signed. take tests for
// exactly this value, and any other negative number would be cast to a huge offset.
inline constexpr std::ptrdiff_t kMissing = -1;

// An empty shape gives 1, the single element of a scalar, and one zero extent makes the whole
// product 0.
inline std::size_t product(const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    return n;
}

// False for int64 alone, where every bit pattern is an ordinary number. Code that may have to
// write a gap asks this first and switches to double.
template <class T>
inline constexpr bool has_missing() {
    return !std::is_same_v<T, std::int64_t>;
}

// For int64 this would return 0, a real value, so callers check has_missing before using it.
template <class T>
T missing_value() {
    if constexpr (std::is_floating_point_v<T>) {
        return std::numeric_limits<T>::quiet_NaN();
    } else {
        return T{};  // nullopt for the optional types
    }
}

// Counterpart of missing_value: whatever that returns for a floating or optional type tests true
// here.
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
    // NaN never equals itself, so without the second test an array with a gap would differ from
    // its own copy. Empty optionals already compare equal with ==.
    if constexpr (std::is_floating_point_v<T>) {
        return a == b || (std::isnan(a) && std::isnan(b));
    } else {
        return a == b;
    }
}

// Sizes around one axis: the array is (outer, n, inner) in row-major order.
struct AxisSplit {
    // Shape (2, 3, 4) split at axis 1 gives outer 2, n 3, inner 4. Element (o, k, i) then sits at
    // flat index (o * n + k) * inner + i.
    std::size_t outer = 1, n = 1, inner = 1;
};

// `axis` must be below shape.size(), as it is used unchecked. The first axis leaves outer at 1 and
// the last leaves inner at 1, the empty products.
inline AxisSplit split_at(const std::vector<std::size_t>& shape, std::size_t axis) {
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
    // The result has shape (outer, pos.size(), inner), and positions may repeat or come in any
    // order. With outer 1, n 3, inner 2 and values a b c d e f, the positions {2, -1, 0} give e f,
    // two missing values, then a b.
    V out;
    out.reserve(s.outer * pos.size() * s.inner);
    for (std::size_t o = 0; o < s.outer; ++o) {
        const std::size_t base = o * s.n * s.inner;
        for (auto p : pos) {
            if (p == kMissing) {
                // Nothing is added for int64, so the output would come out shorter than its shape.
                // Such arrays must be promoted before a gap reaches this point, as take_data does.
                if constexpr (has_missing<T>()) {
                    out.insert(out.end(), s.inner, missing_value<T>());
                }
            } else {
                // p counts whole inner blocks within the current outer block and must lie in
                // 0..n-1.
                auto first = src.begin() + static_cast<std::ptrdiff_t>(base + static_cast<std::size_t>(p) * s.inner);
                out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(s.inner));
            }
        }
    }
    return out;
}

// Types that are not arithmetic come back as an unchanged copy. Integers beyond 2^53 in magnitude
// may be rounded, since a double cannot hold them all.
inline ArrayData to_float64_data(const ArrayData& d) {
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

// Compares the variant index with the enum value, so the order of VarType has to follow the order
// of the alternatives in ArrayData.
inline bool needs_float_for_missing(const ArrayData& d) { return d.index() == static_cast<std::size_t>(VarType::int64); }

inline ArrayData take_data(const ArrayData& d, const AxisSplit& s, const std::vector<std::ptrdiff_t>& pos) {
    // The element type of the result depends on the positions: int64 data stays int64 unless at
    // least one gap is asked for.
    const bool any_missing = std::find(pos.begin(), pos.end(), kMissing) != pos.end();
    const ArrayData& src_ref = d;
    // Declared outside the branch because src may point to it until the visit below has finished.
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
    // A scalar has one element but no last axis, so nd - 1 below would wrap around.
    if (nd == 0) {
        f(std::size_t{0}, std::size_t{0});
        return;
    }
    std::vector<std::size_t> idx(nd, 0);
    const std::size_t last = dst_shape[nd - 1];
    // A stride of 0 reads the same source element for the whole axis, which is how values are
    // broadcast.
    const std::size_t last_stride = src_strides[nd - 1];
    std::size_t src = 0;
    // Each pass covers one run of the last axis. For dst_shape (2, 3) and strides {1, 2}, the
    // first run reads source 0, 2, 4 and the second 1, 3, 5, which is a transpose of a (3, 2)
    // array.
    for (std::size_t dst = 0; dst < n; dst += last) {
        std::size_t s = src;
        for (std::size_t j = 0; j < last; ++j, s += last_stride) f(dst + j, s);
        // advance the odometer over the outer axes
        for (std::size_t k = nd - 1; k-- > 0;) {
            ++idx[k];
            src += src_strides[k];
            if (idx[k] < dst_shape[k]) break;
            // idx[k] equals the full extent here, so this takes back every step made along the
            // axis before the carry moves to the next outer one.
            src -= src_strides[k] * idx[k];
            idx[k] = 0;
        }
    }
}

inline std::vector<std::size_t> row_major_strides(const std::vector<std::size_t>& shape) {
    std::vector<std::size_t> st(shape.size(), 1);
    // Built from the last axis backwards: shape (2, 3, 4) gives strides (12, 4, 1).
    for (std::size_t k = shape.size(); k-- > 1;) st[k - 1] = st[k] * shape[k];
    return st;
}

// Strides of an array (dims/shape) seen from `target_dims`: the stride of
// each target dim in the source, 0 for dims the source lacks.
inline std::vector<std::size_t> strides_in(const std::vector<std::string>& src_dims, const std::vector<std::size_t>& src_shape,
                                    const std::vector<std::string>& target_dims) {
    const auto st = row_major_strides(src_shape);
    // For source dims (x, y) of shape (2, 3) and target dims (y, t, x) the result is (1, 0, 3). A
    // source dim that is not among the targets gets no entry, so a walk stays at its position 0.
    std::vector<std::size_t> out(target_dims.size(), 0);
    for (std::size_t k = 0; k < target_dims.size(); ++k) {
        auto it = std::find(src_dims.begin(), src_dims.end(), target_dims[k]);
        if (it != src_dims.end()) out[k] = st[static_cast<std::size_t>(it - src_dims.begin())];
    }
    return out;
}

// `index` counted from the end when negative; ValueError when out of range.
inline std::int64_t position_in(const std::string& dim, std::int64_t index, std::size_t size) {
    const auto n = static_cast<std::int64_t>(size);
    // With size 5, index -1 becomes 4 and -5 becomes 0, while -6 becomes -1 and is rejected. The
    // message reports the index as the caller gave it.
    const std::int64_t i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) {
        throw ValueError(fmt::format("index {} is out of bounds for dimension {} with size {}", index, py_repr(dim), n));
    }
    return i;
}

inline std::string dims_text(const std::vector<std::string>& dims) {
    std::string out = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + py_repr(dims[i]);
    // Follows Python's tuple notation, where a single element keeps a trailing comma.
    if (dims.size() == 1) out += ",";
    return out + ")";
}

// Comparable keys of labels, for alignment.
using Key = std::variant<double, std::int64_t, std::string>;

inline std::vector<Key> keys_of(const Variable& v) {
    std::vector<Key> out;
    out.reserve(v.size());
    std::visit(
        [&](const auto& vals) {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            for (const auto& x : vals) {
                if constexpr (std::is_arithmetic_v<T>) {
                    // All numeric labels become doubles, so an int64 label 3 matches a float64
                    // label 3.0. Variants of different alternatives never compare equal.
                    out.emplace_back(static_cast<double>(x));
                } else if constexpr (std::is_same_v<T, OptString>) {
                    out.emplace_back(x.value_or(std::string()));
                } else if constexpr (std::is_same_v<T, OptTime>) {
                    // The smallest int64 sorts a missing time ahead of the others wherever keys
                    // are kept in order.
                    out.emplace_back(x ? x->time_since_epoch().count() : std::numeric_limits<std::int64_t>::min());
                } else {
                    out.emplace_back(x ? x->count() : std::numeric_limits<std::int64_t>::min());
                }
            }
        },
        v.data());
    return out;
}

// Appends `dim` of `size` as the last axis, repeating every value.
inline Variable expand_last(const Variable& v, const std::string& dim, std::size_t size) {
    auto dims = v.dims();
    auto shape = v.shape();
    dims.push_back(dim);
    shape.push_back(size);
    ArrayData data = std::visit(
        [&](const auto& vals) -> ArrayData {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            Array<T> out;
            out.reserve(vals.size() * size);
            // The new axis varies fastest, so each value is repeated in place: a b with size 3
            // becomes a a a b b b.
            for (const auto& x : vals) out.insert(out.end(), size, x);
            return out;
        },
        v.data());
    Variable out(std::move(dims), std::move(shape), std::move(data), v.attrs);
    out.encoding = v.encoding;
    return out;
}

// Inserts `dim` of `size` as the first axis, repeating the whole array.
inline Variable expand_first(const Variable& v, const std::string& dim, std::size_t size) {
    auto dims = v.dims();
    auto shape = v.shape();
    dims.insert(dims.begin(), dim);
    shape.insert(shape.begin(), size);
    ArrayData data = std::visit(
        [&](const auto& vals) -> ArrayData {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            Array<T> out;
            out.reserve(vals.size() * size);
            // The new axis varies slowest, so the whole block is repeated: a b with size 2 becomes
            // a b a b.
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
inline Variable missing_like(const Variable& v, std::vector<std::string> dims, std::vector<std::size_t> shape) {
    // Taken before shape is moved into the result. Only the element type of v matters for the
    // data, so its own shape may differ from the one requested.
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
inline Variable concat_variables(const std::vector<Variable>& parts, const std::string& dim) {
    // Needs at least one part. The first one sets the dims, the off-axis sizes, the attributes and
    // the encoding of the result.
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
    // Mixed types are accepted only when every part is numeric, and they then meet as float64.
    // Parts of one type keep it, numeric or not.
    if (!same_type && !all_numeric) {
        throw TypeError(fmt::format("cannot concatenate {} and other values along {}", var_type_name(first.dtype()),
                                    py_repr(dim)));
    }
    std::vector<const ArrayData*> datas;
    std::vector<ArrayData> promoted;
    // datas keeps pointers to these elements, and a reallocation during push_back would leave them
    // dangling.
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
    // Only outer and inner are used from this split, as they agree for all parts. The extent along
    // the axis is read from each part.
    const AxisSplit s0 = split_at(first.shape(), ax);
    ArrayData out = std::visit(
        [&](const auto& proto) -> ArrayData {
            using V = std::decay_t<decltype(proto)>;
            V dst;
            dst.reserve(product(shape));
            for (std::size_t o = 0; o < s0.outer; ++o) {
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    // After the promotion above all entries hold the same alternative, so this get
                    // matches the type picked from the first one.
                    const auto& src = std::get<V>(*datas[i]);
                    // Each outer step takes one block from every part in turn. Rows a b / c d
                    // joined with x / y along the last axis give a b x c d y.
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

inline bool variables_equal(const Variable& a, const Variable& b) {
    // Attributes and encoding are not compared, but the type is: int64 1 and float64 1.0 differ.
    // Equal types and shapes also make the get and the indexing below valid.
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

}  // namespace zem::dataset_internal

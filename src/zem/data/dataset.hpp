#pragma once
// Labelled N-dimensional arrays: zem::Variable (typed values over named
// dimensions with an attribute map) and zem::Dataset (ordered dimensions,
// coordinates, data variables, attributes and an encoding map).
//
// Values live in one contiguous row-major vector per variable, loaded
// eagerly. Missing values: NaN for floating types, std::nullopt for strings,
// times (NaT) and durations; int64 has no missing value, so operations that
// need one (reindexing, masking) turn int64 into float64.
#include <cstddef>
#include <cstdint>
#include <climits>
#include <optional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/time.hpp"

namespace zem {

class Table;

// The element types a variable can hold, in the order of ArrayData's
// alternatives.
enum class VarType { float64, float32, int64, string, time, duration };

// "float64", "float32", "int64", "string", "datetime64[ns]", "timedelta64[ns]".
const char* var_type_name(VarType t);

using OptString = std::optional<std::string>;
using OptTime = std::optional<Timestamp>;
using OptDuration = std::optional<Duration>;

// The storage of a variable's values: a std::vector whose size-only
// constructor and resize() leave numbers uninitialised, its large blocks on
// huge pages and recycled (memory::DefaultInitAllocator).
template <class T>
using Array = std::vector<T, memory::DefaultInitAllocator<T>>;

using ArrayData = std::variant<Array<double>, Array<float>, Array<std::int64_t>, Array<OptString>, Array<OptTime>,
                               Array<OptDuration>>;

// A label to look up along a dimension: a number (for any numeric
// coordinate), a text, a time or a duration.
using Label = std::variant<double, std::string, Timestamp, Duration>;

namespace detail {
template <class T>
constexpr VarType dtype_of();
template <> constexpr VarType dtype_of<double>() { return VarType::float64; }
template <> constexpr VarType dtype_of<float>() { return VarType::float32; }
template <> constexpr VarType dtype_of<std::int64_t>() { return VarType::int64; }
template <> constexpr VarType dtype_of<OptString>() { return VarType::string; }
template <> constexpr VarType dtype_of<OptTime>() { return VarType::time; }
template <> constexpr VarType dtype_of<OptDuration>() { return VarType::duration; }
[[noreturn]] void throw_dtype_mismatch(VarType held, VarType wanted);

// The stored type for values of type T: texts, times and durations as
// optionals, integers as int64.
template <class T>
auto stored_type() {
    if constexpr (std::is_same_v<T, std::string>) {
        return std::type_identity<OptString>{};
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        return std::type_identity<OptTime>{};
    } else if constexpr (std::is_same_v<T, Duration>) {
        return std::type_identity<OptDuration>{};
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(!std::is_same_v<T, bool>, "booleans are not a variable type");
        return std::type_identity<std::int64_t>{};
    } else {
        return std::type_identity<T>{};
    }
}
template <class T>
using stored_t = typename decltype(stored_type<T>())::type;

// Any vector of values as storage: moved when it already is, else copied.
template <class T, class A>
ArrayData to_data(std::vector<T, A> v) {
    using S = stored_t<T>;
    if constexpr (std::is_same_v<std::vector<T, A>, Array<S>>) {
        return ArrayData(std::move(v));
    } else {
        Array<S> out;
        out.reserve(v.size());
        for (auto& x : v) out.emplace_back(S(std::move(x)));
        return ArrayData(std::move(out));
    }
}
}  // namespace detail

class Mask;

// Typed values over named dimensions. The shape never changes after
// construction; operations return new variables. Values can be changed in
// place through mutable_values() and attributes/encoding freely.
class Variable {
public:
    Value attrs = Value::object();
    // How the values were (or are to be) stored in a file: "dtype",
    // "_FillValue", "missing_value", "scale_factor", "add_offset", "units",
    // "calendar", "char_dim". open_netcdf fills it; write_netcdf honours it.
    Value encoding = Value::object();

    // A 0-d float64 NaN.
    Variable();
    // `data` must hold exactly product(shape) values; `dims` and `shape` have
    // the same length and no repeated name.
    Variable(std::vector<std::string> dims, std::vector<std::size_t> shape, ArrayData data,
             Value attrs = Value::object());
    // The same from any vector of values (std::string, Timestamp, Duration
    // and integers are stored as OptString, OptTime, OptDuration and int64;
    // an Array of the stored type is moved, anything else copied).
    template <class T, class A>
    Variable(std::vector<std::string> dims, std::vector<std::size_t> shape, std::vector<T, A> values,
             Value attrs = Value::object())
        : Variable(std::move(dims), std::move(shape), detail::to_data(std::move(values)), std::move(attrs)) {}
    // One-dimensional variable along `dim`.
    template <class T, class A>
    Variable(std::string dim, std::vector<T, A> values, Value attrs = Value::object())
        : Variable(OneDim{}, std::move(dim), detail::to_data(std::move(values)), std::move(attrs)) {}
    // 0-d variable.
    template <class T>
    static Variable scalar(T value, Value attrs = Value::object()) {
        return Variable(std::vector<std::string>{}, std::vector<std::size_t>{}, detail::to_data(std::vector<T>{std::move(value)}), std::move(attrs));
    }

    const std::vector<std::string>& dims() const { return dims_; }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t ndim() const { return dims_.size(); }
    std::size_t size() const;
    bool has_dim(const std::string& dim) const;
    // Position of `dim` among dims(); ValueError when absent.
    std::size_t axis(const std::string& dim) const;
    std::size_t dim_size(const std::string& dim) const { return shape_[axis(dim)]; }

    VarType dtype() const { return static_cast<VarType>(data_.index()); }
    bool is_numeric() const;   // float64, float32, int64
    bool is_floating() const;  // float64, float32

    const ArrayData& data() const { return data_; }
    // Replaces the values keeping dims and shape; the size must match.
    void set_data(ArrayData data);
    template <class T, class A>
    void set_data(std::vector<T, A> values) {
        set_data(detail::to_data(std::move(values)));
    }

    // The values as their own type; TypeError when the variable holds another.
    template <class T>
    const Array<T>& values() const {
        if (auto* p = std::get_if<Array<T>>(&data_)) return *p;
        detail::throw_dtype_mismatch(dtype(), detail::dtype_of<T>());
    }
    template <class T>
    Array<T>& mutable_values() {
        if (auto* p = std::get_if<Array<T>>(&data_)) return *p;
        detail::throw_dtype_mismatch(dtype(), detail::dtype_of<T>());
    }
    // Numeric values as float64 (a copy); TypeError for other types.
    std::vector<double> to_doubles() const;
    // One numeric value by flat (row-major) position as float64.
    double number_at(std::size_t flat) const;
    // One text by flat position; "" when missing. TypeError for non-strings.
    std::string string_at(std::size_t flat) const;
    // The same variable with float64 values (int64 and float32 converted).
    Variable as_float64() const;

    // Position `index` along `dim` (negative counts from the end); the
    // dimension disappears. ValueError when out of range.
    Variable isel(const std::string& dim, std::int64_t index) const;
    // The given positions along `dim`, in the given order; the dimension stays.
    Variable isel(const std::string& dim, const std::vector<std::size_t>& positions) const;
    // Dimensions in `order` (a permutation of dims()); empty reverses them.
    Variable transpose(const std::vector<std::string>& order = {}) const;
    // Renames dimensions (names not in the map stay).
    Variable rename_dims(const std::vector<std::pair<std::string, std::string>>& renames) const;

    // Reductions over one dimension (numeric types; the result is float64,
    // attributes dropped). NaN-aware with `skipna`: all-NaN gives NaN for
    // the mean; the sum gives NaN when fewer than `min_count` values are
    // present (so 0 for an all-NaN sum with the default min_count 0).
    // Without `skipna` any NaN makes the result NaN.
    Variable mean(const std::string& dim, bool skipna = true) const;
    Variable sum(const std::string& dim, bool skipna = true, std::size_t min_count = 0) const;
    // The same over every value.
    double mean_all(bool skipna = true) const;
    double sum_all(bool skipna = true, std::size_t min_count = 0) const;

    // Missing where `mask` is false. The mask's dims must all be dims of the
    // variable (it is broadcast over the others). int64 becomes float64.
    Variable where(const Mask& mask) const;

private:
    friend class Dataset;
    struct OneDim {};
    Variable(OneDim, std::string dim, ArrayData data, Value attrs);
    std::vector<std::string> dims_;
    std::vector<std::size_t> shape_;
    ArrayData data_;
};
static_assert(std::is_nothrow_move_constructible_v<Variable> && std::is_nothrow_move_assignable_v<Variable>);

// Truth values over named dimensions, built from a variable's values and
// combined with &, | and ! (operands are broadcast over the union of their
// dimensions, in the order of first appearance).
class Mask {
public:
    Mask() = default;
    Mask(std::vector<std::string> dims, std::vector<std::size_t> shape, std::vector<std::uint8_t> values);

    // pred(value) for every value of `v`, which must hold type T.
    template <class T, class Pred>
    static Mask of(const Variable& v, Pred pred) {
        const auto& vals = v.values<T>();
        std::vector<std::uint8_t> out(vals.size());
        for (std::size_t i = 0; i < vals.size(); ++i) out[i] = pred(vals[i]) ? 1 : 0;
        return Mask(v.dims(), v.shape(), std::move(out));
    }
    // pred(double) for every value of a numeric variable.
    template <class Pred>
    static Mask numbers(const Variable& v, Pred pred) {
        std::vector<std::uint8_t> out(v.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = pred(v.number_at(i)) ? 1 : 0;
        return Mask(v.dims(), v.shape(), std::move(out));
    }

    const std::vector<std::string>& dims() const { return dims_; }
    const std::vector<std::size_t>& shape() const { return shape_; }
    const std::vector<std::uint8_t>& values() const { return values_; }
    bool any() const;
    std::size_t count() const;

    friend Mask operator&(const Mask& a, const Mask& b);
    friend Mask operator|(const Mask& a, const Mask& b);
    friend Mask operator!(const Mask& a);

private:
    std::vector<std::string> dims_;
    std::vector<std::size_t> shape_;
    std::vector<std::uint8_t> values_;
};

// Ordered dimensions, variables (coordinates and data variables in one
// order), dataset attributes and an encoding map ("source": the file read).
class Dataset {
public:
    Value attrs = Value::object();
    Value encoding = Value::object();

    // ---- dimensions ----
    const std::vector<std::pair<std::string, std::size_t>>& dims() const { return dims_; }
    std::vector<std::string> dim_names() const;
    bool has_dim(const std::string& name) const;
    // KeyError when absent.
    std::size_t dim_size(const std::string& name) const;

    // ---- variables ----
    // True for data variables and coordinates.
    bool contains(const std::string& name) const;
    bool has_coord(const std::string& name) const;
    bool has_data_var(const std::string& name) const;
    std::vector<std::string> variable_names() const;
    std::vector<std::string> coord_names() const;
    std::vector<std::string> data_var_names() const;
    // KeyError "No variable named 'x'..." when absent.
    const Variable& operator[](const std::string& name) const;
    Variable& operator[](const std::string& name);
    // The coordinate along `dim`, or its positions 0..n-1 (int64) when the
    // dimension has no coordinate variable. KeyError when neither exists.
    Variable index(const std::string& dim) const;

    // Adds or replaces a variable. Its dimension sizes must agree with the
    // dataset's (new dimensions are appended); a replaced variable keeps its
    // place in the order. ValueError on a size conflict.
    void set_data_var(const std::string& name, Variable v);
    void set_coord(const std::string& name, Variable v);
    // Makes existing variables coordinates. KeyError for unknown names.
    void set_coords(const std::vector<std::string>& names);
    // Removes variables (KeyError for unknown names); dimensions that no
    // variable uses any more disappear.
    void drop_vars(const std::vector<std::string>& names);
    // The named variables with every coordinate whose dimensions they all use.
    Dataset subset(const std::vector<std::string>& names) const;

    // Renames variables and dimensions alike (a dimension and its coordinate
    // together). ValueError when a new name is taken by a variable or
    // dimension that is not renamed itself; KeyError for an unknown old name.
    // On an rvalue (std::move(ds).rename(...)) the values are moved, not
    // copied; a failed rename leaves the dataset as it was.
    Dataset rename(const std::vector<std::pair<std::string, std::string>>& renames) const&;
    Dataset rename(const std::vector<std::pair<std::string, std::string>>& renames) &&;

    // ---- selection ----
    // Position `index` along `dim` (negative counts from the end) in every
    // variable that has it; the dimension disappears and its coordinate
    // becomes a scalar coordinate. ValueError for an unknown dimension or an
    // index out of range. On a dataset about to be discarded a dimension of
    // length one goes without copying any value.
    Dataset isel(const std::string& dim, std::int64_t index) const&;
    Dataset isel(const std::string& dim, std::int64_t index) &&;
    // The given positions along `dim` (in the given order); the dimension stays.
    Dataset isel(const std::string& dim, const std::vector<std::size_t>& positions) const&;
    // The same for a permutation of all positions, in place: no copy of the
    // values is made. ValueError when `order` is no permutation of them.
    void permute(const std::string& dim, const std::vector<std::size_t>& order);
    // The given positions along `dim` (rising, each once) in place: every
    // variable along it keeps those values in its own storage, no copy of
    // them made. ValueError when the positions do not rise or lie past the
    // dimension.
    void keep_positions(const std::string& dim, const std::vector<std::size_t>& positions);
    // One label per dimension, looked up in the dimension's coordinate:
    // `method` "" (exact; KeyError when absent) or "nearest" (smallest
    // distance, the first position among equals). Each dimension disappears.
    Dataset sel(const std::vector<std::pair<std::string, Label>>& labels, const std::string& method = "") const;
    // Positions of the label (as sel), for callers that need the index.
    std::size_t locate(const std::string& dim, const Label& label, const std::string& method = "") const;
    // The part whose labels along `dim` lie between `lo` and `hi`, both
    // included, following the stored order: for a descending coordinate
    // the range runs from `lo` down to `hi` (so lo < hi selects nothing);
    // otherwise every position with lo <= label <= hi is kept (a mask, so
    // unsorted and repeated labels work). NaN and NaT are never inside.
    Dataset sel_range(const std::string& dim, const Label& lo, const Label& hi) const;
    // Data variables that have all of the mask's dims become missing where
    // it is false. With `drop`, first every label along the mask's
    // dimensions at which the mask holds nowhere is removed.
    Dataset where(const Mask& mask, bool drop = false) const;
    // Dimensions listed in `order` first, in that order, the others after
    // them in their present order; applied to every variable and to dims().
    // On a dataset about to be discarded, variables already in that order
    // are moved, not copied.
    Dataset transpose(const std::vector<std::string>& order) const&;
    Dataset transpose(const std::vector<std::string>& order) &&;

    // ---- reductions and reshaping ----
    // Numeric data variables with `dim` are reduced (see Variable); data
    // variables of other types with `dim` are dropped, the others kept;
    // coordinates along `dim` are dropped.
    Dataset mean(const std::string& dim, bool skipna = true) const;
    Dataset sum(const std::string& dim, bool skipna = true, std::size_t min_count = 0) const;
    // Stacks `dims` (two or more, the first varying slowest) into the new
    // dimension `new_dim`, placed last. Variables with some of the dims are
    // broadcast over the others first. The coordinates of the stacked dims
    // become coordinates along `new_dim` holding each position's labels.
    Dataset stack(const std::string& new_dim, const std::vector<std::string>& dims) const;
    // Linear ("linear") or nearest-neighbour ("nearest") interpolation at
    // one point per dimension on its 1-D numeric, monotonic coordinate; the
    // dimensions disappear. Points outside the coordinate's range give NaN.
    // Numeric data variables only (others are dropped); results are float64.
    Dataset interp(const std::vector<std::pair<std::string, double>>& points,
                   const std::string& method = "linear") const;

    // Concatenation along `dim` (which every dataset must have). Every other
    // dimension with a coordinate is first aligned to the sorted union of the
    // datasets' labels (outer join); positions a dataset lacks hold missing
    // values. Data variables without `dim` gain it; coordinates without it
    // are kept when equal in all datasets, else they gain it too. Variables
    // missing from some datasets are filled with missing values there.
    // Attributes and encoding come from the first dataset.
    static Dataset concat(const std::vector<Dataset>& datasets, const std::string& dim);

    // ---- tables ----
    // One row per combination of the dimensions' labels (the last dimension
    // varying fastest): first one column per dimension (its coordinate, or
    // its positions), then every other variable in order, broadcast over the
    // dimensions it lacks. float32 becomes float64; durations become their
    // text ("0 days 01:00:00").
    Table to_table() const;
    // The table's columns as variables along dimensions made of
    // `index_columns`. One column: its values, in row order (repeats kept),
    // label the dimension. Several: each column's sorted distinct values
    // label one dimension and every other column fills the grid, missing
    // where no row gives a cell (ValueError for repeated or missing index
    // entries). None: the table's row label ("index" when unnamed), else a
    // dimension "index" of the row positions. Booleans become int64 0/1,
    // value columns text (JSON for non-texts).
    static Dataset from_table(const Table& table, const std::vector<std::string>& index_columns = {});
    // The same, taking the table's cells instead of copying them.
    static Dataset from_table(Table&& table, const std::vector<std::string>& index_columns = {});

private:
    struct Entry {
        std::string name;
        Variable var;
        bool coord = false;
    };
    std::vector<std::pair<std::string, std::size_t>> dims_;
    std::vector<Entry> vars_;

    const Entry* find(const std::string& name) const;
    Entry* find(const std::string& name);
    void put(const std::string& name, Variable v, bool coord);
    void check_dims(const Variable& v) const;
    void prune_dims();
    std::size_t dim_position(const std::string& dim) const;
    // The renames that change a name, checked as rename() documents.
    std::vector<std::pair<std::string, std::string>> checked_renames(
        const std::vector<std::pair<std::string, std::string>>& renames) const;
    // Applies checked renames to the names of dimensions and variables.
    void apply_renames(const std::vector<std::pair<std::string, std::string>>& renames);
};
// Collections of datasets grow by moving them, never by copying.
static_assert(std::is_nothrow_move_constructible_v<Dataset> && std::is_nothrow_move_assignable_v<Dataset>);

// Variables of the same dimensions, in that order, joined along `dim` in
// the given order (as Dataset::concat joins a variable); attributes and
// encoding from the first. ValueError when the other dimensions differ;
// TypeError for texts or times beside other values (numbers of several
// types become float64).
Variable concat_variables(const std::vector<Variable>& parts, const std::string& dim);

}  // namespace zem

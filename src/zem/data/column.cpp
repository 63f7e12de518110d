/*
 * Implements a typed column: one variant holds a whole vector of floats, integers, texts,
 * timestamps, booleans or dynamic values, and its operations dispatch on whichever alternative is
 * present. A missing cell is NaN among floats, an empty optional among texts and timestamps, and
 * null or NaN among values; integers and booleans have no missing state. That gap shapes the rest:
 * building from cells, selecting rows and making a missing column switch to floats or values when
 * such a cell must be represented. Single cells travel as Cell or Value, which is also how columns
 * of unlike types are merged.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"

namespace zem {

namespace {

// Row number that stands for "no source row" in take(), which yields a missing cell at that
// position.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Being noreturn, this lets the accessors below end in a call to it without returning a value on
// that path.
[[noreturn]] void wrong_type(DType have, DType want) {
    throw TypeError(fmt::format("column holds {}, not {}", dtype_name(have), dtype_name(want)));
}

// A dynamic value's scalar as a cell (arrays and objects stay values).
Cell cell_of_value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return std::monostate{};
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<std::int64_t>();
        // Unsigned numbers up to 9223372036854775807 stay exact integers. Larger ones do not fit a
        // signed 64-bit cell and become doubles, which keep about 16 significant digits.
        case Value::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(u);
            }
            return static_cast<double>(u);
        }
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) return std::monostate{};
            return d;
        }
        case Value::value_t::string: return v.get<std::string>();
        default: return v;
    }
}

// Goes back from a cell to a dynamic value. Missing and NaN both become null, and a timestamp
// becomes its formatted text, so its type does not survive the trip.
Value value_of_cell(const Cell& c) {
    return std::visit(
        [](const auto& x) -> Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return Value();
            } else if constexpr (std::is_same_v<T, double>) {
                return std::isnan(x) ? Value() : Value(x);
            } else if constexpr (std::is_same_v<T, Timestamp>) {
                return Value(format_timestamp(x));
            } else {
                return Value(x);
            }
        },
        c);
}

}  // namespace

// Unlike cell_of_value, this lets the caller decide about NaN: it becomes a missing cell under
// NanCell::missing and otherwise stays a double. Integers are tested before numbers in general,
// because the general test accepts them too and would turn them into doubles.
Cell cell_of(const Value& v, NanCell nan) {
    if (v.is_null()) return std::monostate{};
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) {
        const double d = v.get<double>();
        if (nan == NanCell::missing && std::isnan(d)) return std::monostate{};
        return d;
    }
    if (v.is_string()) return v.get<std::string>();
    return v;
}

std::string_view dtype_name(DType t) {
    switch (t) {
        case DType::float64: return "float64";
        case DType::int64: return "int64";
        case DType::string: return "string";
        case DType::timestamp: return "timestamp";
        case DType::boolean: return "bool";
        case DType::value: return "value";
    }
    return "?";
}

// Searches the names dtype_name gives, so the two stay inverse to each other. The match is exact
// ("bool" is found, "boolean" is not), and a new type must be added to this list to be found.
DType dtype_from_name(std::string_view name) {
    for (DType t : {DType::float64, DType::int64, DType::string, DType::timestamp, DType::boolean, DType::value}) {
        if (dtype_name(t) == name) return t;
    }
    throw ValueError(fmt::format("unknown column type {}", py_repr(name)));
}

// The variant is set to Texts first, so the std::get in the body finds that alternative.
Column::Column(const std::vector<std::string>& v) : data_(Texts()) {
    auto& texts = std::get<Texts>(data_);
    texts.reserve(v.size());
    for (const auto& s : v) texts.push_back(std::string_view(s));
}

// Each timestamp is wrapped in an engaged optional, so the new column has no missing cells.
Column::Column(const std::vector<Timestamp>& v) : data_(std::vector<std::optional<Timestamp>>(v.begin(), v.end())) {}

// The result's type can differ from the one asked for. Integers cannot be missing, so
// missing(DType::int64, 3) is a float64 column of three NaN; booleans likewise become a value
// column of nulls.
Column Column::missing(DType type, std::size_t n) {
    switch (type) {
        case DType::string: return Column(Texts(n));
        case DType::timestamp: return Column(std::vector<std::optional<Timestamp>>(n));
        case DType::boolean:
        case DType::value: return Column(std::vector<Value>(n));
        default: return Column(std::vector<double>(n, kNaN));
    }
}

// Picks the column type from the kinds of cells present, trying the narrow types first and falling
// back to dynamic values. For 1, missing, 4 there are two present cells, both integers; the gap
// rules out int64, so the result is float64 with 1, NaN, 4. A number beside a text gives a value
// column.
Column Column::from_cells(const std::vector<Cell>& cells) {
    // Count the kinds of the present cells (value scalars by their content).
    std::size_t n_missing = 0, n_int = 0, n_float = 0, n_str = 0, n_time = 0, n_bool = 0, n_other = 0;
    std::vector<Cell> flat;
    flat.reserve(cells.size());
    for (const Cell& c0 : cells) {
        // Scalars wrapped in a Value are unwrapped before counting, so a dynamic 3 and a plain
        // integer 3 lead to the same column type. Arrays and objects stay wrapped and count as
        // other.
        Cell c = std::holds_alternative<Value>(c0) ? cell_of_value(std::get<Value>(c0)) : c0;
        if (std::holds_alternative<double>(c) && std::isnan(std::get<double>(c))) c = std::monostate{};
        // The case numbers are the positions of the alternatives in Cell (missing, double,
        // integer, string, timestamp, boolean, value). Reordering that variant would miscount the
        // kinds here without a compile error.
        switch (c.index()) {
            case 0: ++n_missing; break;
            case 1: ++n_float; break;
            case 2: ++n_int; break;
            case 3: ++n_str; break;
            case 4: ++n_time; break;
            case 5: ++n_bool; break;
            default: ++n_other; break;
        }
        flat.push_back(std::move(c));
    }
    const std::size_t n = flat.size();
    const std::size_t present = n - n_missing;
    // With nothing present there is no kind to go by, so an empty list and an all-missing one both
    // give float64.
    if (present == 0) return missing(DType::float64, n);
    if (n_int == present && n_missing == 0) {
        std::vector<std::int64_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::get<std::int64_t>(flat[i]);
        return Column(std::move(v));
    }
    // Also takes integers alone when some cells are missing. Integers beyond 2^53 may be rounded
    // on the way: 9007199254740993 becomes 9007199254740992.
    if (n_int + n_float == present) {
        std::vector<double> v(n, kNaN);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto* d = std::get_if<double>(&flat[i])) v[i] = *d;
            if (auto* k = std::get_if<std::int64_t>(&flat[i])) v[i] = static_cast<double>(*k);
        }
        return Column(std::move(v));
    }
    if (n_str == present) {
        std::vector<std::optional<std::string>> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The text can be moved out because this branch returns without reading flat again.
            if (auto* s = std::get_if<std::string>(&flat[i])) v[i] = std::move(*s);
        }
        return Column(std::move(v));
    }
    if (n_time == present) {
        std::vector<std::optional<Timestamp>> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto* t = std::get_if<Timestamp>(&flat[i])) v[i] = *t;
        }
        return Column(std::move(v));
    }
    if (n_bool == present && n_missing == 0) {
        std::vector<bool> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::get<bool>(flat[i]);
        return Column(std::move(v));
    }
    // Reached by mixed kinds, by arrays and objects, and by booleans with gaps. Timestamps in such
    // a mix are stored as text by value_of_cell.
    std::vector<Value> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = value_of_cell(flat[i]);
    return Column(std::move(v));
}

std::size_t Column::size() const {
    return std::visit([](const auto& v) { return v.size(); }, data_);
}

// Defines the const and the mutable accessor of one type. Both return a reference into the
// column's own storage and throw TypeError when another type is held; they never convert. Type and
// Tag must name the same alternative, or the error text would misreport what was wanted.
#define ZEM_COLUMN_ACCESSOR(Name, Type, Tag)                                              \
    const Type& Column::Name() const {                                                    \
        if (auto* p = std::get_if<Type>(&data_)) return *p;                               \
        wrong_type(dtype(), Tag);                                                         \
    }                                                                                     \
    Type& Column::Name() {                                                                \
        if (auto* p = std::get_if<Type>(&data_)) return *p;                               \
        wrong_type(dtype(), Tag);                                                         \
    }

ZEM_COLUMN_ACCESSOR(floats, std::vector<double>, DType::float64)
ZEM_COLUMN_ACCESSOR(ints, std::vector<std::int64_t>, DType::int64)
ZEM_COLUMN_ACCESSOR(strings, Texts, DType::string)
ZEM_COLUMN_ACCESSOR(times, std::vector<std::optional<Timestamp>>, DType::timestamp)
ZEM_COLUMN_ACCESSOR(bools, std::vector<bool>, DType::boolean)
ZEM_COLUMN_ACCESSOR(values, std::vector<Value>, DType::value)

#undef ZEM_COLUMN_ACCESSOR

bool Column::is_missing(std::size_t i) const {
    // The index is not checked here, so i must be below size(). Integer and boolean cells fall to
    // the default, having no missing state.
    switch (dtype()) {
        case DType::float64: return std::isnan(floats()[i]);
        case DType::string: return !strings()[i].has_value();
        case DType::timestamp: return !times()[i].has_value();
        case DType::value: {
            const Value& v = values()[i];
            return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>()));
        }
        default: return false;
    }
}

std::size_t Column::count_missing() const {
    std::size_t k = 0;
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) k += is_missing(i);
    return k;
}

Cell Column::cell(std::size_t i) const {
    // Testing for missing first means the optionals dereferenced below are engaged, and a NaN
    // comes out as a missing cell instead of a double.
    if (is_missing(i)) return std::monostate{};
    switch (dtype()) {
        case DType::float64: return floats()[i];
        case DType::int64: return ints()[i];
        case DType::string: return *strings()[i];
        case DType::timestamp: return *times()[i];
        case DType::boolean: return static_cast<bool>(bools()[i]);
        // A value column hands out its Value still wrapped, even for a plain number; from_cells
        // unwraps it again when it chooses a type.
        case DType::value: return values()[i];
    }
    return std::monostate{};
}

Value Column::value(std::size_t i) const {
    // Value columns skip the detour through Cell, but a NaN inside one still comes out as null, as
    // it does from a float column.
    if (dtype() == DType::value) return is_missing(i) ? Value() : values()[i];
    return value_of_cell(cell(i));
}

std::string Column::text(std::size_t i) const {
    // A missing cell and a present empty text both give an empty string, so callers that must tell
    // them apart need is_missing().
    if (is_missing(i)) return {};
    switch (dtype()) {
        case DType::float64: return py_str(floats()[i]);
        case DType::int64: return fmt::format("{}", ints()[i]);
        case DType::string: return *strings()[i];
        case DType::timestamp: return format_timestamp(*times()[i]);
        case DType::boolean: return bools()[i] ? "True" : "False";
        case DType::value: {
            const Value& v = values()[i];
            if (v.is_string()) return v.get<std::string>();
            if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
            if (v.is_number_float()) return py_str(v.get<double>());
            if (v.is_number()) return v.dump();
            return v.dump();
        }
    }
    return {};
}

// Missing cells become NaN and booleans 1 or 0. Texts are never parsed: a value cell holding "3"
// throws TypeError, and so does a whole string or timestamp column, even one without cells. Large
// integers are rounded to the nearest double.
std::vector<double> Column::to_doubles() const {
    const std::size_t n = size();
    switch (dtype()) {
        case DType::float64: return floats();
        case DType::int64: {
            std::vector<double> out(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(ints()[i]);
            return out;
        }
        case DType::boolean: {
            std::vector<double> out(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = bools()[i] ? 1.0 : 0.0;
            return out;
        }
        case DType::value: {
            std::vector<double> out(n, kNaN);
            for (std::size_t i = 0; i < n; ++i) {
                const Value& v = values()[i];
                // A null keeps the NaN that out was filled with.
                if (v.is_null()) continue;
                if (v.is_boolean()) {
                    out[i] = v.get<bool>() ? 1.0 : 0.0;
                } else if (v.is_number()) {
                    out[i] = v.get<double>();
                } else {
                    throw TypeError(fmt::format("could not convert {} to float", py_repr(v)));
                }
            }
            return out;
        }
        default: throw TypeError(fmt::format("a {} column holds no numbers", dtype_name(dtype())));
    }
}

// Cells come out in the order of rows, repeats included, and npos gives a missing cell. Taking
// rows 2, npos, 0 of the integers 10, 20, 30 gives the float64 column 30, NaN, 10; without the
// npos the result stays int64. Row numbers other than npos must be below size().
Column Column::take(std::span<const std::size_t> rows) const {
    bool any_missing = false;
    for (std::size_t r : rows) any_missing |= (r == npos);
    return std::visit(
        [&](const auto& v) -> Column {
            using V = std::decay_t<decltype(v)>;
            using T = typename V::value_type;
            if constexpr (std::is_same_v<V, Texts>) {
                return Column(v.take(rows));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (any_missing) {
                    std::vector<double> out(rows.size(), kNaN);
                    for (std::size_t k = 0; k < rows.size(); ++k) {
                        if (rows[k] != npos) out[k] = static_cast<double>(v[rows[k]]);
                    }
                    return Column(std::move(out));
                }
            } else if constexpr (std::is_same_v<T, bool>) {
                // Booleans with a gap move to a value column, where the untouched entries of out
                // stay null.
                if (any_missing) {
                    std::vector<Value> out(rows.size());
                    for (std::size_t k = 0; k < rows.size(); ++k) {
                        if (rows[k] != npos) out[k] = static_cast<bool>(v[rows[k]]);
                    }
                    return Column(std::move(out));
                }
            }
            if constexpr (!std::is_same_v<V, Texts>) {
                V out;
                out.reserve(rows.size());
                // The advice comes after reserve, when the buffer exists, and before the first
                // push_back writes to it. Boolean vectors are left out because they are packed and
                // offer no data() pointer.
                if constexpr (!std::is_same_v<T, bool>) memory::advise_huge_pages(out.data(), out.capacity() * sizeof(T));
                for (std::size_t r : rows) {
                    if (r != npos) {
                        out.push_back(v[r]);
                    } else if constexpr (std::is_same_v<T, double>) {
                        out.push_back(kNaN);
                    } else {
                        // For timestamps and values a default T is the missing cell. Integers and
                        // booleans do not get here with an npos, since their branches above have
                        // already returned.
                        out.push_back(T{});
                    }
                }
                return Column(std::move(out));
            }
        },
        data_);
}

Column Column::fill_missing(const Column& other) const {
    const std::size_t n = size();
    if (other.size() != n) {
        throw ValueError(fmt::format("cannot fill a column of {} cells from one of {}", n, other.size()));
    }
    // A column without gaps comes back unchanged, type included, whatever type the other column
    // has.
    if (count_missing() == 0) return *this;
    // With equal types the gaps are filled in a copy and the type is kept. The test for missing
    // reads this column while the writes go to the copy; a cell missing in both stays missing.
    if (dtype() == other.dtype()) {
        Column out = *this;
        std::visit(
            [&](auto& v) {
                using V = std::decay_t<decltype(v)>;
                const auto& src = std::get<V>(other.data_);
                for (std::size_t i = 0; i < n; ++i) {
                    if (!is_missing(i)) continue;
                    if constexpr (std::is_same_v<V, Texts>) {
                        v.set(i, src[i]);
                    } else {
                        v[i] = src[i];
                    }
                }
            },
            out.data_);
        return out;
    }
    // With unlike types from_cells chooses the type anew from the merged cells: the floats 1, NaN
    // filled from the texts "a", "b" give a value column of 1 and "b".
    std::vector<Cell> cells(n);
    for (std::size_t i = 0; i < n; ++i) cells[i] = is_missing(i) ? other.cell(i) : cell(i);
    return from_cells(cells);
}

// Parts without cells have no say in the type. Integers and floats together give float64; any
// other mix, such as booleans with integers, gives a value column. One clash is enough, since
// mixed is never reset.
Column Column::concat(const std::vector<const Column*>& parts) {
    // The common type of the parts that have cells.
    std::optional<DType> type;
    bool mixed = false;
    for (const Column* p : parts) {
        if (p->size() == 0) continue;
        if (!type) {
            type = p->dtype();
        } else if (*type != p->dtype()) {
            const bool numeric = (*type == DType::float64 || *type == DType::int64) &&
                                 (p->dtype() == DType::float64 || p->dtype() == DType::int64);
            if (numeric) {
                type = DType::float64;
            } else {
                mixed = true;
            }
        }
    }
    if (!type) {
        // No cells anywhere: keep the first part's type.
        return parts.empty() ? Column() : parts.front()->take({});
    }
    std::size_t total = 0;
    for (const Column* p : parts) total += p->size();
    // Value() turns each cell into a dynamic value, so timestamps in a mix end up as text and
    // missing cells as null.
    if (mixed) {
        std::vector<Value> out;
        out.reserve(total);
        for (const Column* p : parts) {
            for (std::size_t i = 0; i < p->size(); ++i) out.push_back(p->value(i));
        }
        return Column(std::move(out));
    }
    if (*type == DType::float64) {
        std::vector<double> out;
        out.reserve(total);
        for (const Column* p : parts) {
            // A part without cells may have any type, and to_doubles() would throw for an empty
            // string or timestamp column.
            if (p->size() == 0) continue;
            auto d = p->to_doubles();
            out.insert(out.end(), d.begin(), d.end());
        }
        return Column(std::move(out));
    }
    if (*type == DType::string) {
        std::vector<const Texts*> texts;
        for (const Column* p : parts) {
            if (p->size() > 0) texts.push_back(&p->strings());
        }
        return Column(Texts::concat(texts));
    }
    // Integers, timestamps, booleans and values remain here. The search always finds a part,
    // because type was set by one that has cells.
    const auto first_full = std::find_if(parts.begin(), parts.end(), [](const Column* p) { return p->size() > 0; });
    Column out = **first_full;
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<V, Texts>) {  // texts are joined above
                v.reserve(total);
                bool first = true;
                for (const Column* p : parts) {
                    if (p->size() == 0) continue;
                    // The first part with cells is already in out as the copy being extended, so
                    // appending it again would duplicate its rows.
                    if (first) {
                        first = false;
                        continue;
                    }
                    // Parts with cells all share this type by now, so std::get finds the
                    // alternative; the empty ones skipped above might hold another.
                    const auto& src = std::get<V>(p->data_);
                    v.insert(v.end(), src.begin(), src.end());
                }
            }
        },
        out.data_);
    return out;
}

// Types must match as well as cells, so the integers 1, 2 differ from the floats 1.0, 2.0.
bool Column::operator==(const Column& other) const {
    if (dtype() != other.dtype() || size() != other.size()) return false;
    // Two NaN at the same row count as equal, since both mean missing; plain vector comparison
    // would make a column with a gap unequal to its own copy. NaN inside a value column gets no
    // such treatment.
    if (dtype() == DType::float64) {
        const auto& a = floats();
        const auto& b = other.floats();
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
        }
        return true;
    }
    return data_ == other.data_;
}

}  // namespace zem

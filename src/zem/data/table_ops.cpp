// Sorting, keys, grouping and resampling of zem::Table; its joins are in table_merge.cpp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/data/stats.hpp"
#include "zem/data/table.hpp"
#include "zem/data/table_internal.hpp"

namespace zem {

namespace {

// Most operations here reduce cells to dense integer codes, 0 to count-1 with -1 for a row left
// out, and then work on the codes instead of the cells. column_codes numbers one column, key_codes
// folds several columns into one code per row, and rows_by_code turns codes into lists of row
// numbers. Grouping and resampling both hand such lists to aggregate, which reduces one column to
// one cell per list; resampling builds its lists from period numbers instead of codes. Sorting
// bypasses the codes and compares cells directly.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

using detail::Codes;

// ---- ordering of cells ------------------------------------------------------

// -1, 0 or 1 for two present cells of one column.
int compare_present(const Column& c, std::size_t i, std::size_t j) {
    auto cmp = [](const auto& a, const auto& b) { return a < b ? -1 : (b < a ? 1 : 0); };
    switch (c.dtype()) {
        case DType::float64: return cmp(c.floats()[i], c.floats()[j]);
        case DType::int64: return cmp(c.ints()[i], c.ints()[j]);
        case DType::string: {
            // compare() promises only the sign of its result, so it is reduced to -1, 0 or 1 like
            // the other cases; sort_by negates the value for descending order.
            const int r = c.strings()[i]->compare(*c.strings()[j]);
            return r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        case DType::timestamp: return cmp(*c.times()[i], *c.times()[j]);
        case DType::boolean: return cmp(static_cast<bool>(c.bools()[i]), static_cast<bool>(c.bools()[j]));
        case DType::value: return cmp(c.values()[i], c.values()[j]);
    }
    return 0;
}

// ---- codes of keys -----------------------------------------------------------

template <class Key, class Extract>
Codes codes_by_hash(const Column& col, Extract extract) {
    const std::size_t n = col.size();
    Codes out;
    out.code.assign(n, -1);
    std::unordered_map<Key, std::int64_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
        if (col.is_missing(i)) continue;
        auto [it, added] = seen.try_emplace(extract(i), out.count);
        if (added) ++out.count;
        out.code[i] = it->second;
    }
    return out;
}

Codes column_codes(const Column& col, bool sorted, bool missing_is_value) {
    Codes out;
    switch (col.dtype()) {
        case DType::float64: {
            const auto& v = col.floats();
            // Negative zero is turned into plain zero, so both zeros are one key.
            out = codes_by_hash<double>(col, [&](std::size_t i) { return v[i] == 0.0 ? 0.0 : v[i]; });
            break;
        }
        case DType::int64: {
            const auto& v = col.ints();
            out = codes_by_hash<std::int64_t>(col, [&](std::size_t i) { return v[i]; });
            break;
        }
        case DType::string: {
            const auto& v = col.strings();
            // The keys are views into the column's own texts, which saves copying them; this works
            // because the map ends with codes_by_hash while the column lives on.
            out = codes_by_hash<std::string_view>(col, [&](std::size_t i) { return std::string_view(*v[i]); });
            break;
        }
        case DType::timestamp: {
            const auto& v = col.times();
            out = codes_by_hash<std::int64_t>(col, [&](std::size_t i) { return v[i]->time_since_epoch().count(); });
            break;
        }
        case DType::boolean: {
            const auto& v = col.bools();
            out = codes_by_hash<int>(col, [&](std::size_t i) { return v[i] ? 1 : 0; });
            break;
        }
        case DType::value: {
            const auto& v = col.values();
            // Cells of this type are the same key exactly when their dumped texts are equal.
            out = codes_by_hash<std::string>(col, [&](std::size_t i) { return v[i].dump(); });
            break;
        }
    }
    // Renumbers the codes so that they ascend with the cell values. Only one row per distinct
    // value is compared, so the sort costs by the number of distinct values rather than of rows.
    if (sorted && out.count > 1) {
        // A representative row per code, ordered by its cell.
        std::vector<std::size_t> first(static_cast<std::size_t>(out.count), npos);
        for (std::size_t i = 0; i < out.code.size(); ++i) {
            if (out.code[i] >= 0 && first[static_cast<std::size_t>(out.code[i])] == npos) {
                first[static_cast<std::size_t>(out.code[i])] = i;
            }
        }
        std::vector<std::int64_t> order(static_cast<std::size_t>(out.count));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            return compare_present(col, first[static_cast<std::size_t>(a)], first[static_cast<std::size_t>(b)]) < 0;
        });
        std::vector<std::int64_t> rank(order.size());
        // Inverts the order: order[k] is the old code at place k, rank[old] is its new code. Cells
        // b, a, c have old codes 0, 1, 2, so order is 1, 0, 2 and b becomes 1, a becomes 0, c
        // stays 2.
        for (std::size_t k = 0; k < order.size(); ++k) rank[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(k);
        for (auto& c : out.code) {
            if (c >= 0) c = rank[static_cast<std::size_t>(c)];
        }
    }
    // Runs after the sorting step, so missing cells share the highest code and come after each
    // present value. count is raised only once the loop is done; raising it inside would give each
    // missing cell a code of its own.
    if (missing_is_value) {
        bool any = false;
        for (auto& c : out.code) {
            if (c < 0) {
                c = out.count;
                any = true;
            }
        }
        out.count += any;
    }
    return out;
}

// Dense codes of arbitrary non-negative integers (negative stays -1).
Codes densify(const std::vector<std::int64_t>& raw, bool sorted) {
    Codes out;
    out.code.assign(raw.size(), -1);
    if (sorted) {
        std::vector<std::int64_t> u;
        for (auto r : raw) {
            if (r >= 0) u.push_back(r);
        }
        std::sort(u.begin(), u.end());
        u.erase(std::unique(u.begin(), u.end()), u.end());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] >= 0) out.code[i] = std::lower_bound(u.begin(), u.end(), raw[i]) - u.begin();
        }
        out.count = static_cast<std::int64_t>(u.size());
    } else {
        std::unordered_map<std::int64_t, std::int64_t> seen;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] < 0) continue;
            auto [it, added] = seen.try_emplace(raw[i], out.count);
            if (added) ++out.count;
            out.code[i] = it->second;
        }
    }
    return out;
}

}  // namespace

namespace detail {

// Needs at least one column, as front() is read unchecked. With missing_is_value false, a missing
// cell in any key column gives the whole row -1; with it true, no code is negative.
Codes key_codes(const std::vector<const Column*>& cols, bool sorted, bool missing_is_value) {
    Codes acc = column_codes(*cols.front(), sorted, missing_is_value);
    for (std::size_t k = 1; k < cols.size(); ++k) {
        const Codes next = column_codes(*cols[k], sorted, missing_is_value);
        std::vector<std::int64_t> raw(acc.code.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Packs two codes into one number, the earlier column weighing more: codes 1 and 2
            // with next.count 3 give 1 * 3 + 2 = 5. Each pair gets its own number because
            // next.code stays below next.count, and sorting these numbers sorts by the first
            // column, then the next.
            raw[i] = (acc.code[i] < 0 || next.code[i] < 0) ? -1 : acc.code[i] * next.count + next.code[i];
        }
        // Made dense after each column, which keeps count at no more than the number of rows.
        // Without this the products would grow with each further key and could overflow.
        acc = densify(raw, sorted);
    }
    return acc;
}

// Rows of each code, in row order (codes < 0 left out).
std::vector<std::vector<std::size_t>> rows_by_code(const Codes& c) {
    std::vector<std::vector<std::size_t>> out(static_cast<std::size_t>(c.count));
    for (std::size_t i = 0; i < c.code.size(); ++i) {
        if (c.code[i] >= 0) out[static_cast<std::size_t>(c.code[i])].push_back(i);
    }
    return out;
}

}  // namespace detail

namespace {

using detail::holds_numbers;
using detail::key_codes;
using detail::rows_by_code;

// The pointers refer to columns inside the table, so they must not outlive it.
std::vector<const Column*> columns_of(const Table& t, const std::vector<std::string>& names) {
    std::vector<const Column*> out;
    for (const auto& n : names) out.push_back(&t[n]);
    return out;
}

// ---- aggregation ------------------------------------------------------------------

Column aggregate(const Column& col, const std::vector<std::vector<std::size_t>>& groups, Agg agg) {
    const std::size_t g = groups.size();
    if (agg == Agg::count) {
        std::vector<std::int64_t> out(g, 0);
        for (std::size_t k = 0; k < g; ++k) {
            for (std::size_t r : groups[k]) out[k] += !col.is_missing(r);
        }
        return Column(std::move(out));
    }
    // A minimum or maximum is itself a cell of the column, so whole numbers and booleans can keep
    // their type. One empty group rules that out, since its result is NaN, and the entire column
    // is then computed as doubles.
    const bool keeps_type = (agg == Agg::min || agg == Agg::max) &&
                            std::none_of(groups.begin(), groups.end(), [](const auto& rows) { return rows.empty(); });
    if (keeps_type && col.dtype() == DType::boolean) {
        const auto& v = col.bools();
        std::vector<bool> out(g);
        for (std::size_t k = 0; k < g; ++k) {
            // Starts from the value that changes nothing: true for the minimum, which is a logical
            // and, false for the maximum, which is a logical or.
            bool best = agg == Agg::min;
            for (std::size_t r : groups[k]) best = agg == Agg::min ? best && v[r] : best || v[r];
            out[k] = best;
        }
        return Column(std::move(out));
    }
    if (keeps_type && col.dtype() == DType::int64) {
        const auto& v = col.ints();
        std::vector<std::int64_t> out(g);
        for (std::size_t k = 0; k < g; ++k) {
            // front() relies on keeps_type having ruled out empty groups.
            std::int64_t best = v[groups[k].front()];
            for (std::size_t r : groups[k]) best = agg == Agg::min ? std::min(best, v[r]) : std::max(best, v[r]);
            out[k] = best;
        }
        return Column(std::move(out));
    }
    const std::vector<double> v = col.to_doubles();
    std::vector<double> out(g, kNaN);
    std::vector<double> cells;
    for (std::size_t k = 0; k < g; ++k) {
        cells.clear();
        for (std::size_t r : groups[k]) {
            if (!std::isnan(v[r])) cells.push_back(v[r]);
        }
        // A group without a usable number keeps the NaN that out was filled with, and the
        // statistics functions are not called on an empty list.
        if (cells.empty()) continue;
        switch (agg) {
            case Agg::mean: out[k] = data::stats::mean(cells); break;
            case Agg::min: out[k] = data::stats::min(cells); break;
            case Agg::max: out[k] = data::stats::max(cells); break;
            case Agg::std_pop: out[k] = data::stats::std_pop(cells); break;
            case Agg::std_sample: out[k] = data::stats::std_sample(cells); break;
            case Agg::count: break;
        }
    }
    return Column(std::move(out));
}

}  // namespace

// Names match exactly, case included; any other text gives nullopt.
std::optional<Period> period_from_name(std::string_view name) {
    if (name == "daily") return Period::daily;
    if (name == "weekly") return Period::weekly;
    if (name == "monthly") return Period::monthly;
    if (name == "annual") return Period::annual;
    return std::nullopt;
}

// An empty ascending list means ascending for all columns; otherwise it needs one entry per
// column. Rows equal in all keys keep their present order, because the sort is stable.
Table Table::sort_by(const std::vector<std::string>& by, const std::vector<bool>& ascending) const {
    if (!ascending.empty() && ascending.size() != by.size()) {
        throw ValueError(fmt::format("{} sort directions for {} columns", ascending.size(), by.size()));
    }
    const auto keys = columns_of(*this, by);
    std::vector<std::size_t> order(rows_);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const bool ma = keys[k]->is_missing(a), mb = keys[k]->is_missing(b);
            if (ma || mb) {
                if (ma && mb) continue;
                // Returns before the direction is applied, so a descending sort cannot bring
                // missing cells to the front. If both cells are missing they count as equal and
                // the next key decides.
                return mb;  // missing cells last, whatever the direction
            }
            int c = compare_present(*keys[k], a, b);
            if (!ascending.empty() && !ascending[k]) c = -c;
            if (c != 0) return c < 0;
        }
        return false;
    });
    return take(order);
}

Table Table::drop_duplicates(const std::vector<std::string>& subset) const {
    const auto cols = subset.empty() ? columns_of(*this, names_) : columns_of(*this, subset);
    // A table without columns has no key, and key_codes needs at least one.
    if (cols.empty()) return *this;
    // Missing cells count as a value, so rows that match in their missing cells too are
    // duplicates, and no code is negative when used as an index below.
    const Codes c = key_codes(cols, false, true);
    std::vector<bool> seen(static_cast<std::size_t>(c.count), false), keep(rows_, false);
    for (std::size_t i = 0; i < rows_; ++i) {
        const auto k = static_cast<std::size_t>(c.code[i]);
        // Keeps the first row of each code; later ones stay false in keep.
        if (!seen[k]) keep[i] = seen[k] = true;
    }
    return filter(keep);
}

// Values come in order of first appearance, and all missing cells together give one missing cell.
Column Table::unique(std::string_view name) const {
    const Column& col = (*this)[name];
    const Codes c = column_codes(col, false, true);
    std::vector<std::size_t> first;
    std::vector<bool> seen(static_cast<std::size_t>(c.count), false);
    for (std::size_t i = 0; i < c.code.size(); ++i) {
        const auto k = static_cast<std::size_t>(c.code[i]);
        if (!seen[k]) {
            seen[k] = true;
            first.push_back(i);
        }
    }
    return col.take(first);
}

// Rows with a missing cell in any key belong to no group. With sort the groups ascend by key,
// otherwise they follow first appearance.
GroupRows Table::groups(const std::vector<std::string>& keys, bool sort) const {
    if (keys.empty()) throw ValueError("grouping needs at least one key column");
    const auto cols = columns_of(*this, keys);
    GroupRows out;
    out.rows = rows_by_code(key_codes(cols, sort, false));
    std::vector<std::size_t> first;
    // front() is valid because each code was given to at least one row, so no group is empty. All
    // rows of a group agree in the keys, so its first row supplies the key cells.
    for (const auto& r : out.rows) first.push_back(r.front());
    for (std::size_t k = 0; k < keys.size(); ++k) out.keys.insert(k, keys[k], cols[k]->take(first));
    return out;
}

Table Table::group_by(const std::vector<std::string>& keys, Agg agg, const std::vector<std::string>& columns) const {
    GroupRows g = groups(keys, true);
    std::vector<std::string> value_cols = columns;
    // Without named columns, count takes each column that is not a key, while the other aggregates
    // take just those that hold numbers.
    if (value_cols.empty()) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (std::find(keys.begin(), keys.end(), names_[i]) != keys.end()) continue;
            if (agg == Agg::count || holds_numbers(cols_[i].dtype())) value_cols.push_back(names_[i]);
        }
    }
    Table out = std::move(g.keys);
    for (const auto& n : value_cols) out.insert(out.num_columns(), n, aggregate((*this)[n], g.rows, agg));
    return out;
}

namespace {

constexpr std::int64_t kNsPerDay = 86'400'000'000'000LL;

// The number of the period of `period` that holds `t`.
std::int64_t period_number(Period period, const Timestamp& t) {
    const std::int64_t ns = t.time_since_epoch().count();
    // Division truncates towards zero, so a time before 1970 with a remainder needs one day less:
    // -1 ns gives 0 - 1 = -1, the day before, while exactly -1 day has no remainder and stays -1.
    const std::int64_t d = ns / kNsPerDay - (ns % kNsPerDay < 0 ? 1 : 0);
    switch (period) {
        case Period::daily: return d;
        case Period::weekly: {
            // Weeks counted from Monday 1969-12-29 (1970-01-01 was a Thursday).
            const std::int64_t weekday = ((d + 3) % 7 + 7) % 7;  // Monday = 0
            // d - weekday is the Monday of the week, and adding 3 makes it a multiple of 7, so the
            // division is exact for negative days too. Day 0 has weekday 3 and gives week 0; day
            // 4, a Monday, gives (4 - 0 + 3) / 7 = 1.
            return (d - weekday + 3) / 7;
        }
        case Period::monthly: {
            const TimeParts p = split_timestamp(t);
            // Months run on across years without a gap, which lets resample step from one to the
            // next by adding 1. January 1970 is 1970 * 12 + 0 = 23640.
            return static_cast<std::int64_t>(p.year) * 12 + (p.month - 1);
        }
        case Period::annual: return split_timestamp(t).year;
    }
    return 0;
}

// The label of period number `k`, in days since 1970.
std::int64_t period_label_day(Period period, std::int64_t k) {
    switch (period) {
        case Period::daily: return k;
        case Period::weekly: return k * 7 + 3;  // the Sunday of week k
        case Period::monthly: {
            // Rounds the year down for negative numbers as well: k = -1 gives (-1 - 11) / 12 = -1
            // and month -1 + 12 + 1 = 12. The label is the last day of that month.
            const std::int64_t y = (k >= 0 ? k : k - 11) / 12;
            const int m = static_cast<int>(k - y * 12) + 1;
            return days_from_civil(y, m, days_in_month(static_cast<int>(y), m));
        }
        case Period::annual: return days_from_civil(k, 12, 31);
    }
    return 0;
}

}  // namespace

// The label is the period's last day, so it can pass the end of the time range although t lies
// within it; that case throws.
Timestamp period_stamp(Period period, const Timestamp& t) {
    const auto stamp = timestamp_from_days(period_label_day(period, period_number(period, t)));
    if (!stamp) throw ValueError("The label of the period holding " + format_timestamp(t) + " lies out of the time range");
    return *stamp;
}

// Gives one row per period from the earliest to the latest, including periods without rows. Rows
// whose time is missing enter no bin.
Table Table::resample(std::string_view on, Period period, Agg agg) const {
    const Column& tcol = (*this)[on];
    if (tcol.dtype() != DType::timestamp) {
        throw TypeError(fmt::format("resampling needs a timestamp column; {} holds {}", py_repr(on),
                                    dtype_name(tcol.dtype())));
    }
    auto period_of = [&](const Timestamp& t) { return period_number(period, t); };
    auto label_of = [&](std::int64_t k) { return period_label_day(period, k); };

    const auto& times = tcol.times();
    std::vector<std::int64_t> pnum(rows_, 0);
    // Starting from opposite extremes leaves lo above hi if no time is present; nbins is then 0
    // and the result has columns but no rows.
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < rows_; ++i) {
        if (!times[i]) continue;
        pnum[i] = period_of(*times[i]);
        lo = std::min(lo, pnum[i]);
        hi = std::max(hi, pnum[i]);
    }
    // Both ends count: period numbers 10 and 12 give three bins, and the middle one stays empty.
    const std::size_t nbins = lo <= hi ? static_cast<std::size_t>(hi - lo + 1) : 0;
    std::vector<std::vector<std::size_t>> bins(nbins);
    for (std::size_t i = 0; i < rows_; ++i) {
        if (times[i]) bins[static_cast<std::size_t>(pnum[i] - lo)].push_back(i);
    }
    std::vector<std::optional<Timestamp>> labels(nbins);
    for (std::size_t b = 0; b < nbins; ++b) {
        // A label outside the time range becomes a missing cell here, where period_stamp throws.
        labels[b] = timestamp_from_days(label_of(lo + static_cast<std::int64_t>(b)));
    }
    Table out;
    out.insert(0, on, Column(std::move(labels)));
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // Columns that hold no numbers are dropped even for count, unlike in group_by.
        if (names_[i] == on || !holds_numbers(cols_[i].dtype())) continue;
        out.insert(out.num_columns(), names_[i], aggregate(cols_[i], bins, agg));
    }
    return out;
}

}  // namespace zem

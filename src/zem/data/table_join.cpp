// The (site_id, time) join of tables (see table_join.hpp): the keys read
// into numbers, the tests on them that choose a way to build the join, and
// the three builders.
#include "zem/data/table_join.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zem/base/memory.hpp"
#include "zem/base/pool.hpp"

namespace zem::keyed_join {

namespace {

// "YYYY-MM-DD HH:MM:SS" read directly; other forms through the general parser.
std::optional<std::int64_t> time_key(std::string_view s) {
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int y, mo, d, h, mi, se;
    if (s.size() == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
        digits(0, 4, y) && digits(5, 2, mo) && digits(8, 2, d) && digits(11, 2, h) && digits(14, 2, mi) &&
        digits(17, 2, se)) {
        if (auto t = make_timestamp(y, mo, d, h, mi, se)) return t->time_since_epoch().count();
        return std::nullopt;
    }
    if (auto t = parse_timestamp(s)) return t->time_since_epoch().count();
    return std::nullopt;
}

// The keys of rows [begin, end) of a table, written into `k` (sized for the
// whole table), the stations numbered in order of first appearance in these
// rows (`names` gets their texts).
void range_keys(const Column& sc, const Column& tc, std::size_t begin, std::size_t end, JoinKeys& k,
                std::vector<std::string>& names) {
    const auto* id_texts = sc.dtype() == DType::string ? &sc.strings() : nullptr;
    std::unordered_map<std::string, std::int32_t> ids;
    std::string other;  // the text of a station cell that is not a text
    std::string_view last;
    std::int32_t last_id = -1;
    for (std::size_t i = begin; i < end; ++i) {
        k.sid[i] = -1;
        k.t[i] = 0;
        if (sc.is_missing(i)) continue;
        std::string_view text;
        if (id_texts) {
            text = *(*id_texts)[i];
        } else {
            other = sc.text(i);
            text = other;
        }
        if (last_id < 0 || text != last) {
            auto [it, fresh] = ids.try_emplace(std::string(text), static_cast<std::int32_t>(names.size()));
            if (fresh) names.push_back(it->first);
            last = it->first;
            last_id = it->second;
        }
        std::optional<std::int64_t> t;
        if (tc.dtype() == DType::timestamp) {
            if (tc.times()[i]) t = tc.times()[i]->time_since_epoch().count();
        } else if (tc.dtype() == DType::string) {
            if (tc.strings()[i]) t = time_key(*tc.strings()[i]);
        } else if (!tc.is_missing(i)) {
            t = time_key(tc.text(i));
        }
        if (!t) continue;
        k.sid[i] = last_id;
        k.t[i] = *t;
    }
}

// Numbers for the stations `texts` (numbered 0.. in their own list) among
// all stations met so far: `ids` maps a text to its number, `names` holds
// the texts in number order; texts not met before are moved to the end of
// `names`. Element i of the result is the number of texts[i].
std::vector<std::int32_t> renumbered(std::vector<std::string>& texts,
                                     std::unordered_map<std::string, std::int32_t>& ids,
                                     std::vector<std::string>& names) {
    std::vector<std::int32_t> to_all;
    to_all.reserve(texts.size());
    for (auto& text : texts) {
        auto [it, fresh] = ids.try_emplace(text, static_cast<std::int32_t>(names.size()));
        if (fresh) names.push_back(std::move(text));
        to_all.push_back(it->second);
    }
    return to_all;
}

// Station numbers of rows [begin, end) of `sid` changed by `to_all`
// (renumbered); nothing to do when it keeps every number.
void apply_numbers(std::vector<std::int32_t>& sid, std::size_t begin, std::size_t end,
                   const std::vector<std::int32_t>& to_all) {
    bool same = true;
    for (std::size_t i = 0; same && i < to_all.size(); ++i) same = to_all[i] == static_cast<std::int32_t>(i);
    if (same) return;
    for (std::size_t i = begin; i < end; ++i) {
        if (sid[i] >= 0) sid[i] = to_all[static_cast<std::size_t>(sid[i])];
    }
}

// The station texts of numbered keys.
Column site_column(const std::vector<std::int32_t>& sid, const std::vector<std::string>& names) {
    Texts v;
    v.reserve(sid.size());
    for (auto id : sid) v.push_back(names[static_cast<std::size_t>(id)]);
    return Column(std::move(v));
}

// The times of keys.
Column time_column(const std::vector<std::int64_t>& t) {
    std::vector<std::optional<Timestamp>> v;
    memory::reserve_mapped(v, t.size());
    for (auto x : t) v.emplace_back(Timestamp(Duration(x)));
    return Column(std::move(v));
}

// The full outer join of tables without repeated keys, sorted by site_id and
// time: for every output row its station, time and the row of each table.
struct JoinResult {
    std::vector<std::int32_t> sid;
    std::vector<std::int64_t> t;
    std::vector<std::vector<std::size_t>> rows;  // per table, npos where it has none
};

// The keys are let go on return.
JoinResult outer_join(std::vector<JoinKeys> keys, const std::vector<std::string>& names) {
    constexpr std::size_t npos = static_cast<std::size_t>(-1);
    const std::size_t nsites = names.size();
    // Stations in the order of their text.
    std::vector<std::int32_t> by_name(nsites);
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(), [&](std::int32_t a, std::int32_t b) { return names[a] < names[b]; });
    // Per table, its rows grouped by station (counting sort, stable), by time
    // within a station.
    struct Grouped {
        std::vector<std::size_t> start;  // nsites + 1
        std::vector<std::size_t> rows;
    };
    std::vector<Grouped> groups(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        auto& g = groups[k];
        g.start.assign(nsites + 1, 0);
        for (auto s : keys[k].sid) {
            if (s >= 0) ++g.start[static_cast<std::size_t>(s) + 1];
        }
        for (std::size_t i = 1; i <= nsites; ++i) g.start[i] += g.start[i - 1];
        g.rows.resize(g.start[nsites]);
        std::vector<std::size_t> fill(g.start.begin(), g.start.end() - 1);
        for (std::size_t i = 0; i < keys[k].sid.size(); ++i) {
            auto s = keys[k].sid[i];
            if (s >= 0) g.rows[fill[static_cast<std::size_t>(s)]++] = i;
        }
        for (std::size_t s = 0; s < nsites; ++s) {
            auto b = g.rows.begin() + static_cast<std::ptrdiff_t>(g.start[s]);
            auto e = g.rows.begin() + static_cast<std::ptrdiff_t>(g.start[s + 1]);
            auto by_time = [&](std::size_t x, std::size_t y) { return keys[k].t[x] < keys[k].t[y]; };
            if (!std::is_sorted(b, e, by_time)) std::stable_sort(b, e, by_time);
        }
    }
    JoinResult out;
    out.rows.resize(keys.size());
    std::vector<std::size_t> pos(keys.size());
    for (std::int32_t s : by_name) {
        const auto su = static_cast<std::size_t>(s);
        for (std::size_t k = 0; k < keys.size(); ++k) pos[k] = groups[k].start[su];
        while (true) {
            bool any = false;
            std::int64_t tmin = 0;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (pos[k] == groups[k].start[su + 1]) continue;
                std::int64_t t = keys[k].t[groups[k].rows[pos[k]]];
                if (!any || t < tmin) {
                    tmin = t;
                    any = true;
                }
            }
            if (!any) break;
            out.sid.push_back(s);
            out.t.push_back(tmin);
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (pos[k] != groups[k].start[su + 1] && keys[k].t[groups[k].rows[pos[k]]] == tmin) {
                    out.rows[k].push_back(groups[k].rows[pos[k]++]);
                } else {
                    out.rows[k].push_back(npos);
                }
            }
        }
    }
    return out;
}

// The column `name` moved out of the table (left empty there).
Column taken(Table& table, const std::string& name) { return std::move(table[name]); }

}  // namespace

// Large tables are read in row ranges on several threads.
TableKeys table_keys(const Column& sc, const Column& tc) {
    const std::size_t n = sc.size();
    TableKeys out;
    JoinKeys& k = out.keys;
    std::vector<std::string>& names = out.names;
    memory::reserve_mapped(k.sid, n);
    memory::reserve_mapped(k.t, n);
    k.sid.resize(n);
    k.t.resize(n);
    constexpr std::size_t kRowsPerRange = std::size_t{1} << 18;
    const std::size_t ranges = std::clamp<std::size_t>(n / kRowsPerRange, 1, pool::machine_threads());
    std::vector<std::vector<std::string>> local(ranges);
    auto bound = [&](std::size_t r) { return n * r / ranges; };
    pool::run_side_by_side(ranges, [&](std::size_t r) { range_keys(sc, tc, bound(r), bound(r + 1), k, local[r]); });
    // The ranges' stations numbered across the table, range after range.
    std::unordered_map<std::string, std::int32_t> ids;
    for (std::size_t r = 0; r < ranges; ++r) apply_numbers(k.sid, bound(r), bound(r + 1), renumbered(local[r], ids, names));
    return out;
}

bool keys_within(const TableKeys& k, const TableKeys& first) {
    const std::size_t nsites = first.names.size();
    std::unordered_map<std::string_view, std::int32_t> ids;
    for (std::size_t s = 0; s < nsites; ++s) ids.emplace(first.names[s], static_cast<std::int32_t>(s));
    std::vector<std::int32_t> to_first(k.names.size(), -1);
    for (std::size_t s = 0; s < k.names.size(); ++s) {
        const auto it = ids.find(k.names[s]);
        if (it == ids.end()) return false;  // a station the first table lacks
        to_first[s] = it->second;
    }
    // The first table's times, station by station, sorted.
    std::vector<std::size_t> start(nsites + 1, 0);
    for (auto s : first.keys.sid) {
        if (s >= 0) ++start[static_cast<std::size_t>(s) + 1];
    }
    for (std::size_t s = 1; s <= nsites; ++s) start[s] += start[s - 1];
    std::vector<std::int64_t> times(start[nsites]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < first.keys.sid.size(); ++i) {
        const auto s = first.keys.sid[i];
        if (s >= 0) times[fill[static_cast<std::size_t>(s)]++] = first.keys.t[i];
    }
    for (std::size_t s = 0; s < nsites; ++s) {
        const auto b = times.begin() + static_cast<std::ptrdiff_t>(start[s]);
        const auto e = times.begin() + static_cast<std::ptrdiff_t>(start[s + 1]);
        if (!std::is_sorted(b, e)) std::sort(b, e);
    }
    for (std::size_t i = 0; i < k.keys.sid.size(); ++i) {
        const auto s = k.keys.sid[i];
        if (s < 0) continue;
        const auto f = static_cast<std::size_t>(to_first[static_cast<std::size_t>(s)]);
        const auto b = times.begin() + static_cast<std::ptrdiff_t>(start[f]);
        const auto e = times.begin() + static_cast<std::ptrdiff_t>(start[f + 1]);
        if (!std::binary_search(b, e, k.keys.t[i])) return false;
    }
    return true;
}

std::size_t repeated_keys(const TableKeys& table) {
    const JoinKeys& k = table.keys;
    std::vector<std::vector<std::int64_t>> per(table.names.size());
    for (std::size_t i = 0; i < k.sid.size(); ++i) {
        if (k.sid[i] >= 0) per[static_cast<std::size_t>(k.sid[i])].push_back(k.t[i]);
    }
    std::size_t n = 0;
    for (auto& v : per) {
        if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
        for (std::size_t i = 1; i < v.size(); ++i) n += v[i] == v[i - 1];
    }
    return n;
}

std::vector<JoinKeys> numbered_keys(std::vector<TableKeys> tables, std::vector<std::string>& names) {
    std::vector<JoinKeys> keys;
    std::unordered_map<std::string, std::int32_t> ids;
    for (auto& table : tables) {
        apply_numbers(table.keys.sid, 0, table.keys.sid.size(), renumbered(table.names, ids, names));
        keys.push_back(std::move(table.keys));
    }
    return keys;
}

bool aligned_in_join_order(const std::vector<JoinKeys>& keys, const std::vector<std::string>& names) {
    const JoinKeys& first = keys.front();
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if (keys[k].sid != first.sid || keys[k].t != first.t) return false;
    }
    for (std::size_t i = 0; i < first.sid.size(); ++i) {
        if (first.sid[i] < 0) return false;
        if (i == 0) continue;
        if (first.sid[i] == first.sid[i - 1]) {
            if (first.t[i] <= first.t[i - 1]) return false;
        } else if (names[static_cast<std::size_t>(first.sid[i])] <= names[static_cast<std::size_t>(first.sid[i - 1])]) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> joined_columns(const std::vector<std::vector<std::string>>& tables) {
    std::vector<std::string> order;
    for (const auto& f : tables) {
        for (const auto& c : f) {
            if (std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
        }
    }
    return order;
}

Table join_aligned(std::vector<Table> tables, const std::vector<std::string>& columns, const JoinKeys& keys,
                   const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& c : columns) {
        if (c == "site_id") {
            Table& first = tables.front();
            const bool texts = first.has_column("site_id") && first["site_id"].dtype() == DType::string;
            cols.emplace_back(c, texts ? taken(first, "site_id") : site_column(keys.sid, names));
        } else if (c == "time") {
            cols.emplace_back(c, time_column(keys.t));
        } else {
            std::optional<Column> col;
            for (auto& table : tables) {
                if (!table.has_column(c)) continue;
                if (col && col->count_missing() == 0) break;  // nothing left to fill
                col = col ? col->fill_missing(table[c]) : taken(table, c);
            }
            cols.emplace_back(c, std::move(*col));
        }
    }
    return Table(std::move(cols));
}

Table join_ordered(std::vector<Table> tables, const std::vector<std::string>& columns, std::vector<JoinKeys> keys,
                   const std::vector<std::string>& names) {
    JoinResult j = outer_join(std::move(keys), names);
    // Each table's column, once taken into the join's, is let go.
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& c : columns) {
        if (c == "site_id") {
            cols.emplace_back(c, site_column(std::exchange(j.sid, {}), names));
        } else if (c == "time") {
            cols.emplace_back(c, time_column(std::exchange(j.t, {})));
        } else {
            std::optional<Column> col;
            for (std::size_t k = 0; k < tables.size(); ++k) {
                if (!tables[k].has_column(c)) continue;
                if (col && col->count_missing() == 0) break;  // nothing left to fill
                Column part = taken(tables[k], c).take(j.rows[k]);
                col = col ? col->fill_missing(part) : std::move(part);
            }
            cols.emplace_back(c, std::move(*col));
        }
    }
    return Table(std::move(cols));
}

Table join_general(std::vector<Table> tables) {
    auto parse_times = [](Table t) {
        if (t["time"].dtype() != DType::timestamp) t.set("time", to_datetime(t["time"]));
        return t;
    };
    Table merged = parse_times(std::move(tables.front()));
    for (std::size_t i = 1; i < tables.size(); ++i) {
        Table right = parse_times(std::move(tables[i]));
        const std::string dup = fmt::format("_dup{}", i);
        merged = merged.merge(right, {"site_id", "time"}, Join::outer, {"", dup});
        for (const auto& col : right.columns()) {
            if (col == "site_id" || col == "time") continue;
            if (merged.has_column(col + dup)) {
                merged.set(col, merged[col].fill_missing(merged[col + dup]));
                merged = merged.drop({col + dup});
            }
        }
    }
    return merged.dropna({"time", "site_id"});
}

}  // namespace zem::keyed_join

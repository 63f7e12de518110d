// From a station file to its charts: the station-wise dictionary, the
// dispatch by the file's mode, the collocation chart sequence with the
// kelvin shift of the logarithmic chart, and the statistics table.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/csv.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::series_charts {

using namespace detail;

namespace {

// The rows of each distinct key of `col`, keys in order of first appearance;
// rows with a missing key belong to no station.
template <class Key, class Get>
std::vector<std::pair<Value, std::vector<std::size_t>>> group_rows(const Column& col, Get get) {
    std::unordered_map<Key, std::size_t> index;
    std::vector<std::pair<Value, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < col.size(); ++i) {
        if (col.is_missing(i)) continue;
        const auto [it, fresh] = index.try_emplace(get(i), groups.size());
        if (fresh) groups.emplace_back(col.value(i), std::vector<std::size_t>{});
        groups[it->second].second.push_back(i);
    }
    return groups;
}

std::vector<std::pair<Value, std::vector<std::size_t>>> station_rows(const Column& ids) {
    switch (ids.dtype()) {
        case DType::string: return group_rows<std::string>(ids, [&](std::size_t i) { return *ids.strings()[i]; });
        case DType::int64: return group_rows<std::int64_t>(ids, [&](std::size_t i) { return ids.ints()[i]; });
        case DType::float64: return group_rows<double>(ids, [&](std::size_t i) { return ids.floats()[i]; });
        default: return group_rows<std::string>(ids, [&](std::size_t i) { return ids.value(i).dump(); });
    }
}

// The "time" entry of texts: when all read as times they become timestamps,
// so that every chart reads them once; otherwise they stay as the file typed
// them.
Column time_entry(const Column& time, const std::vector<std::optional<Timestamp>>& parsed) {
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (!parsed[i] && !time.is_missing(i)) return time;
    }
    return Column(parsed);
}

// The unit of the variable's values among the file's units, which its
// charts draw on one axis: the collocated file's columns of the
// observations and of every experiment ("<variable>_..."), in the unit they
// share (without a conversion, "n/a", each column is in its own, and
// columns in several units name none); else a station series' one column.
std::string station_unit(const Value& units, const std::optional<std::string>& variable) {
    if (!variable || !units.is_object()) return {};
    std::vector<std::string> named;
    for (auto it = units.begin(); it != units.end(); ++it) {
        if (it.key().starts_with(*variable + "_")) named.push_back(text_of(*it));
    }
    if (named.empty()) {
        const auto it = units.find(*variable);
        return it != units.end() ? text_of(*it) : std::string();
    }
    return named.size() == 1 ? named.front() : style::shared_unit(named);
}

// ---- typed CSV files read row by row ---------------------------------------

Column empty_column(DType type) {
    switch (type) {
        case DType::float64: return Column(std::vector<double>{});
        case DType::int64: return Column(std::vector<std::int64_t>{});
        case DType::string: return Column(std::vector<std::optional<std::string>>{});
        case DType::timestamp: return Column(std::vector<std::optional<Timestamp>>{});
        case DType::boolean: return Column(std::vector<bool>{});
        case DType::value: return Column(std::vector<Value>{});
    }
    return Column();
}

void append_cell(Column& c, Cell&& cell) {
    switch (c.dtype()) {
        case DType::float64: c.floats().push_back(std::get<double>(cell)); break;
        case DType::int64: c.ints().push_back(std::get<std::int64_t>(cell)); break;
        case DType::string:
            if (auto* s = std::get_if<std::string>(&cell)) {
                c.strings().emplace_back(std::move(*s));
            } else {
                c.strings().emplace_back();
            }
            break;
        case DType::timestamp:
            if (const auto* t = std::get_if<Timestamp>(&cell)) {
                c.times().emplace_back(*t);
            } else {
                c.times().emplace_back();
            }
            break;
        case DType::boolean: c.bools().push_back(std::get<bool>(cell)); break;
        case DType::value:
            if (auto* v = std::get_if<Value>(&cell)) {
                c.values().push_back(std::move(*v));
            } else {
                c.values().emplace_back();
            }
            break;
    }
}

// Room for `n` cells, its pages mapped in one call (a page fault per page
// costs much more, above all in a virtual machine).
void reserve_cells(Column& c, std::size_t n) {
    switch (c.dtype()) {
        case DType::float64: memory::reserve_mapped(c.floats(), n); break;
        case DType::int64: memory::reserve_mapped(c.ints(), n); break;
        case DType::string: c.strings().reserve(n); break;
        case DType::timestamp: memory::reserve_mapped(c.times(), n); break;
        case DType::boolean: c.bools().reserve(n); break;
        case DType::value: memory::reserve_mapped(c.values(), n); break;
    }
}

// A cell as Column::value gives it.
Value cell_value(DType type, Cell cell) {
    Column c = empty_column(type);
    append_cell(c, std::move(cell));
    return c.value(0);
}

// What the dictionary takes from each column of a typed CSV file.
struct RowPlan {
    std::size_t id = 0, time = 0;
    // Entry series after "time": (name, file column).
    std::vector<std::pair<std::string, std::size_t>> series;
    // Entry info after "site_id": (key, file column or none, value when none).
    struct Info {
        std::string key;
        std::optional<std::size_t> column;
        Value absent;
    };
    std::vector<Info> info;
};

// The plan for a file, or none when the dictionary needs the table: columns
// the table path would miss (its errors and warnings), ids of other types,
// times held as texts.
std::optional<RowPlan> plan_rows(const io::CsvRows& rows, const std::optional<std::string>& variable,
                                 bool use_collocation) {
    if (!rows.typed()) return std::nullopt;
    const auto id = rows.find("site_id");
    const auto time = rows.find("time");
    // Times written as texts are read as times when every one reads as
    // such (else the table path keeps them as texts, or fails on them).
    if (!id || !time) return std::nullopt;
    if (rows.dtype(*time) != DType::timestamp && (use_collocation || rows.dtype(*time) != DType::string)) {
        return std::nullopt;
    }
    const DType id_type = rows.dtype(*id);
    if (id_type != DType::string && id_type != DType::int64 && id_type != DType::float64) return std::nullopt;
    RowPlan plan;
    plan.id = *id;
    plan.time = *time;
    const std::string var = variable.value_or("");
    if (!use_collocation) {
        const auto value = rows.find(var);
        if (!variable || !value) return std::nullopt;
        for (const char* key : {"site_name", "lat", "lon", "elevation_m"}) {
            const auto c = rows.find(key);
            if (!c) return std::nullopt;
            plan.info.push_back({key, c, Value()});
        }
        plan.series.emplace_back("value", *value);
        const auto min = rows.find("min"), max = rows.find("max");
        if (min && max) {
            plan.series.emplace_back("min", *min);
            plan.series.emplace_back("max", *max);
        }
        return plan;
    }
    const std::pair<const char*, Value> meta[] = {
        {"site_name", ""}, {"lat", kNaN}, {"lon", kNaN}, {"elevation_m", kNaN}, {"n_valid", kNaN}};
    for (const auto& [key, absent] : meta) plan.info.push_back({key, rows.find(key), absent});
    for (const std::string& name : value_columns(rows.columns(), var)) plan.series.emplace_back(name, *rows.find(name));
    return plan;
}

// One station while the file is read.
struct RowStation {
    Value id;
    Cell id_cell;                // the id as the file's column types it
    std::vector<Column> series;  // "time", then the plan's series
    std::vector<Value> info;     // the plan's info at the earliest row so far
    Timestamp earliest{};
};

// Stations by id, as the table path groups them (missing ids belong to none).
class StationIndex {
public:
    explicit StationIndex(DType type) : type_(type) {}

    // The station of an id cell (npos for a missing id); `fresh` when new.
    std::size_t find(const Cell& cell, bool& fresh) {
        fresh = false;
        switch (type_) {
            case DType::string: {
                const auto* s = std::get_if<std::string>(&cell);
                return s ? lookup(texts_, *s, fresh) : kNone;
            }
            case DType::int64: return lookup(ints_, std::get<std::int64_t>(cell), fresh);
            default: {
                const double d = std::get<double>(cell);
                return std::isnan(d) ? kNone : lookup(floats_, d, fresh);
            }
        }
    }
    std::size_t size() const { return count_; }
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

private:
    template <class Map, class Key>
    std::size_t lookup(Map& map, const Key& key, bool& fresh) {
        const auto [it, added] = map.try_emplace(key, count_);
        if (added) ++count_;
        fresh = added;
        return it->second;
    }

    DType type_;
    std::size_t count_ = 0;
    std::unordered_map<std::string, std::size_t> texts_;
    std::unordered_map<std::int64_t, std::size_t> ints_;
    std::unordered_map<double, std::size_t> floats_;
};

// The stations of some rows of the file, in the order they first appear
// there; none when a station holds a missing time (the table path's order
// of such rows is kept by reading the table).
std::optional<std::vector<RowStation>> stations_of_rows(io::CsvRows& rows, const RowPlan& plan) {
    const std::size_t ncols = rows.columns().size();
    // What each column is read for.
    enum class Role { check, id, time, series, info };
    std::vector<Role> role(ncols, Role::check);
    std::vector<std::size_t> slot(ncols, 0);
    role[plan.id] = Role::id;
    role[plan.time] = Role::time;
    for (std::size_t k = 0; k < plan.series.size(); ++k) {
        role[plan.series[k].second] = Role::series;
        slot[plan.series[k].second] = k + 1;
    }
    for (const auto& i : plan.info) {
        if (i.column && role[*i.column] == Role::check) role[*i.column] = Role::info;
    }

    const bool time_texts = rows.dtype(plan.time) == DType::string;
    StationIndex index(rows.dtype(plan.id));
    std::vector<RowStation> stations;
    std::vector<Cell> cells(ncols);
    std::vector<std::optional<std::string>> last_checked(ncols);
    std::string last_id;
    bool have_last = false;
    std::size_t station = StationIndex::kNone;
    while (rows.next()) {
        // Left to right, as read_data reads them (the first faulty cell is the one reported).
        bool new_id = false;
        for (std::size_t c = 0; c < ncols; ++c) {
            switch (role[c]) {
                case Role::id: {
                    const auto text = rows.text(c);
                    const std::string_view t = text.value_or(std::string_view());
                    new_id = !have_last || !text || t != last_id;
                    if (new_id) cells[c] = rows.cell(c);
                    break;
                }
                case Role::time:
                    if (time_texts) {
                        const auto text = rows.text(c);
                        const auto t = text ? parse_timestamp(*text) : std::nullopt;
                        if (!t) return std::nullopt;
                        cells[c] = *t;
                    } else {
                        cells[c] = rows.cell(c);
                    }
                    break;
                case Role::series: cells[c] = rows.cell(c); break;
                default: {
                    // A station's rows mostly repeat its name and place: a
                    // text checked on the row before is not checked again.
                    const auto text = rows.text(c);
                    if (!text || !last_checked[c] || *text != *last_checked[c]) {
                        rows.check(c);
                        last_checked[c] = text ? std::optional<std::string>(*text) : std::nullopt;
                    }
                    break;
                }
            }
        }
        if (new_id) {
            const auto text = rows.text(plan.id);
            have_last = text.has_value();
            last_id.assign(text.value_or(std::string_view()));
            bool fresh = false;
            station = index.find(cells[plan.id], fresh);
            if (fresh) {
                RowStation s;
                s.id_cell = cells[plan.id];
                s.id = cell_value(rows.dtype(plan.id), std::move(cells[plan.id]));
                s.series.push_back(empty_column(DType::timestamp));
                for (const auto& [name, c] : plan.series) s.series.push_back(empty_column(rows.dtype(c)));
                // Stations of a file mostly have as many rows as the one before.
                if (!stations.empty()) {
                    for (Column& c : s.series) reserve_cells(c, stations.back().series[0].size());
                }
                stations.push_back(std::move(s));
            }
        }
        if (station == StationIndex::kNone) continue;
        RowStation& s = stations[station];
        const auto* t = std::get_if<Timestamp>(&cells[plan.time]);
        if (!t) return std::nullopt;
        if (s.info.empty() || *t < s.earliest) {
            s.earliest = *t;
            s.info.clear();
            for (const auto& i : plan.info) {
                s.info.push_back(i.column ? cell_value(rows.dtype(*i.column), rows.cell(*i.column)) : i.absent);
            }
        }
        append_cell(s.series[0], std::move(cells[plan.time]));
        for (std::size_t k = 0; k < plan.series.size(); ++k) {
            append_cell(s.series[k + 1], std::move(cells[plan.series[k].second]));
        }
    }

    return stations;
}

// The dictionary read row by row; none when a station holds a missing
// time. A large file's parts are read side by side, each gathering its own
// stations, then joined in file order (a station's rows in file order, its
// info that of its earliest time, the first row of it that has that time);
// a part that meets a fault has the file read again in one go, which
// reports it where it lies.
std::optional<StationWiseDictionary> dictionary_from_rows(const std::string& base, io::CsvRows& rows,
                                                          const RowPlan& plan, bool use_collocation) {
    std::vector<io::CsvRows> parts = rows.parts();
    std::optional<std::vector<RowStation>> read;
    if (parts.empty()) {
        read = stations_of_rows(rows, plan);
    } else {
        std::vector<std::optional<std::vector<RowStation>>> placed(parts.size());
        try {
            pool::run_side_by_side(parts.size(), [&](std::size_t k) { placed[k] = stations_of_rows(parts[k], plan); });
        } catch (const ValueError&) {
            placed.clear();
            io::CsvRows again(base);
            read = stations_of_rows(again, plan);
        }
        if (!placed.empty()) {
            if (std::any_of(placed.begin(), placed.end(), [](const auto& p) { return !p.has_value(); })) {
                return std::nullopt;
            }
            // The parts' stations joined in file order, by their ids.
            read.emplace();
            StationIndex index(rows.dtype(plan.id));
            for (auto& part : placed) {
                for (RowStation& local : *part) {
                    bool fresh = false;
                    const std::size_t at = index.find(local.id_cell, fresh);
                    if (fresh) {
                        read->push_back(std::move(local));
                        continue;
                    }
                    RowStation& s = (*read)[at];
                    if (local.earliest < s.earliest) {
                        s.earliest = local.earliest;
                        s.info = std::move(local.info);
                    }
                    for (std::size_t k = 0; k < s.series.size(); ++k) {
                        s.series[k] = Column::concat({&s.series[k], &local.series[k]});
                    }
                    local = {};
                }
                part.reset();
            }
        }
    }
    if (!read) return std::nullopt;
    std::vector<RowStation>& stations = *read;

    StationWiseDictionary out;
    for (RowStation& s : stations) {
        const auto& times = s.series[0].times();
        std::vector<std::size_t> rows_of(times.size());
        std::iota(rows_of.begin(), rows_of.end(), std::size_t{0});
        const auto earlier = [&](std::size_t a, std::size_t b) { return nat_less(times[a], times[b]); };
        const bool sorted = std::is_sorted(rows_of.begin(), rows_of.end(), earlier);
        if (!sorted) std::stable_sort(rows_of.begin(), rows_of.end(), earlier);
        StationEntry e;
        e.info = Value::object();
        e.info["site_id"] = s.id;
        for (std::size_t k = 0; k < plan.info.size(); ++k) e.info[plan.info[k].key] = std::move(s.info[k]);
        for (std::size_t k = 0; k < s.series.size(); ++k) {
            Column c = sorted ? std::move(s.series[k]) : s.series[k].take(rows_of);
            if (use_collocation && (c.dtype() == DType::int64 || c.dtype() == DType::boolean)) {
                c = Column(c.to_doubles());
            }
            e.series.set(k == 0 ? "time" : plan.series[k - 1].first, std::move(c));
        }
        out.insert_or_assign(s.id, std::move(e));
    }
    return out;
}

// The station file read: straight into the dictionary when it is a typed
// CSV file the dictionary can be read from row by row, else as a table.
// Only reading fails here.
struct LoadedStationFile {
    std::optional<StationFileData> streamed;
    io::ReadResult read;
};

LoadedStationFile load_station_file(const std::string& base, const std::string& format,
                                    const std::optional<std::string>& variable, bool use_collocation, bool debug) {
    if (format == "csv" && !debug) {
        io::CsvRows rows(base);
        if (const auto plan = plan_rows(rows, variable, use_collocation)) {
            if (auto data = dictionary_from_rows(base, rows, *plan, use_collocation)) {
                return {StationFileData{std::move(*data), station_unit(rows.units(), variable)}, {}};
            }
        }
    }
    return {std::nullopt, io::read_data(base, format, true, debug)};
}

// The middle of the period whose stamp `t` is: the Sunday of a week, the
// last day of a month, 31 December of a year, each at 00:00; none when `t`
// is no such stamp.
std::optional<Timestamp> period_middle(const Timestamp& t, const std::string& tavg) {
    if (floor_day(t) != t) return std::nullopt;
    const auto period = calendar_period(t, tavg);
    if (!period || !period->second || *period->second - t != std::chrono::days(1)) return std::nullopt;
    const auto& [start, end] = *period;
    return start + (*end - start) / 2;
}

// The dictionary as the charts draw it: weekly, monthly and annual means,
// which the files stamp at the end of their period, at the middle of their
// period. None when nothing moves: another average, or a time that is no
// stamp of the period (the times are then drawn as they are).
std::optional<StationWiseDictionary> at_period_middles(const StationWiseDictionary& data,
                                                       const std::optional<std::string>& tavg) {
    if (!tavg || (*tavg != "weekly" && *tavg != "monthly" && *tavg != "annual")) return std::nullopt;
    std::vector<std::vector<std::optional<Timestamp>>> moved;
    for (const auto& [id, s] : data) {
        if (!s.series.has_column("time") || s.series["time"].dtype() != DType::timestamp) return std::nullopt;
        std::vector<std::optional<Timestamp>> times = s.series["time"].times();
        for (auto& t : times) {
            if (!t) continue;
            t = period_middle(*t, *tavg);
            if (!t) return std::nullopt;
        }
        moved.push_back(std::move(times));
    }
    StationWiseDictionary out = data;
    std::size_t k = 0;
    for (auto it = out.begin(); it != out.end(); ++it) it.value().series.set("time", Column(std::move(moved[k++])));
    return out;
}

}  // namespace

std::optional<StationFileData> build_station_wise_dictionary(const Table& table, const Value& units,
                                                             const std::optional<std::string>& variable,
                                                             bool use_collocation, bool debug) {
    StationFileData out;
    const std::string var = variable.value_or("");
    out.unit = station_unit(units, variable);
    if (debug) {
        log::debug("Using variable '{}' '{}'", py_str(variable), out.unit);
        log::debug("df_obs: {}", table.to_string());
    }
    if (!table.has_column("site_id")) throw KeyError("Expected 'site_id' column not found in df_obs.");
    const auto groups = station_rows(table["site_id"]);

    if (!use_collocation && (!variable || !table.has_column(var))) {
        log::warning("Variable '{}' not found in observations.", py_str(variable));
        log::warning("df_obs: {}", table.to_string());
        return std::nullopt;
    }
    const Column& time = table["time"];
    // times read once: a timestamp column as it is, anything else parsed
    std::vector<std::optional<Timestamp>> parsed_store;
    if (time.dtype() != DType::timestamp) parsed_store = station_times(time);
    const std::vector<std::optional<Timestamp>>& parsed =
        time.dtype() == DType::timestamp ? time.times() : parsed_store;
    std::optional<Column> converted;
    if (time.dtype() != DType::timestamp) converted = time_entry(time, parsed);
    const Column& time_col = converted ? *converted : time;
    const bool min_max = table.has_column("min") && table.has_column("max");
    const std::vector<std::string> value_cols = use_collocation ? value_columns(table.columns(), var)
                                                                : std::vector<std::string>{};

    for (const auto& [id, unsorted] : groups) {
        std::vector<std::size_t> rows = unsorted;
        const auto earlier = [&](std::size_t a, std::size_t b) { return nat_less(parsed[a], parsed[b]); };
        if (!std::is_sorted(rows.begin(), rows.end(), earlier)) std::stable_sort(rows.begin(), rows.end(), earlier);
        const std::size_t first = rows.front();
        StationEntry s;
        if (!use_collocation) {
            s.info = Value{{"site_id", id},
                           {"site_name", table["site_name"].value(first)},
                           {"lat", table["lat"].value(first)},
                           {"lon", table["lon"].value(first)},
                           {"elevation_m", table["elevation_m"].value(first)}};
            s.series.set("time", time_col.take(rows));
            s.series.set("value", table[var].take(rows));
            if (min_max) {
                s.series.set("min", table["min"].take(rows));
                s.series.set("max", table["max"].take(rows));
            }
            out.data.insert_or_assign(id, std::move(s));
            continue;
        }
        const auto meta = [&](const char* name, const Value& def) {
            return table.has_column(name) ? table[name].value(first) : def;
        };
        s.info = Value{{"site_id", id},
                       {"site_name", meta("site_name", "")},
                       {"lat", meta("lat", kNaN)},
                       {"lon", meta("lon", kNaN)},
                       {"elevation_m", meta("elevation_m", kNaN)},
                       {"n_valid", meta("n_valid", kNaN)}};
        s.series.set("time", time_col.take(rows));
        const std::string sid = text_of(id);
        for (const std::string& name : value_cols) {
            Column c = table[name].take(rows);
            if (c.dtype() == DType::int64 || c.dtype() == DType::boolean) c = Column(c.to_doubles());
            if (debug) {
                log::debug("[{}] Loaded {}: {} values", sid, name, c.size());
                if (c.count_missing() == c.size()) log::warning("[{}] Column {} contains only NaNs.", sid, name);
            }
            s.series.set(name, std::move(c));
        }
        out.data.insert_or_assign(id, std::move(s));
    }
    return out;
}

std::optional<StationFileData> read_station_wise_dictionary(const std::string& data_file_base,
                                                            const std::string& data_format,
                                                            const std::optional<std::string>& variable,
                                                            bool use_collocation, bool debug) {
    LoadedStationFile loaded = load_station_file(data_file_base, data_format, variable, use_collocation, debug);
    if (loaded.streamed) return std::move(loaded.streamed);
    return build_station_wise_dictionary(loaded.read.table, loaded.read.units, variable, use_collocation, debug);
}

StationWiseDictionary kelvin_copy(const StationWiseDictionary& data, const std::string& variable) {
    StationWiseDictionary out = data;
    for (auto it = out.begin(); it != out.end(); ++it) {
        Table& series = it.value().series;
        for (const std::string& name : value_columns(series.columns(), variable)) {
            const Column& c = series[name];
            if (c.dtype() == DType::string || c.dtype() == DType::timestamp) continue;
            std::vector<double> v = c.to_doubles();
            for (double& x : v) x += 273.15;
            series.set(name, Column(std::move(v)));
        }
    }
    return out;
}

void extend_process_time_series_with_stats(const extend_process_time_series_with_stats_args& a) {
    const chart_style::ChartTheme theme;
    static constexpr std::string_view kName = "extend_process_time_series_with_stats";
    log::frame_start(a.debug, kName);
    if (!a.use_collocation) return;
    if (!a.variable) throw TypeError("compute_regional_statistics: 'variable' must be a text, not None");
    if (!a.tavg) throw TypeError("compute_regional_statistics: 'tavg' must be a text, not None");
    const Table stats = skill_stats::compute_regional_statistics(a.data, *a.variable, *a.tavg, a.debug);
    if (stats.empty()) {
        log::warning("No statistics were computed.");
        return;
    }
    const std::string stats_output_csv = a.data_file_base + "_stats.csv";
    stats.to_csv(stats_output_csv);
    log::info("Saved station statistics to: {}", stats_output_csv);
    // The chart step cuts its output name at the last dot: the formats after
    // it must hold neither a dot nor a folder separator.
    std::string formats = join(a.save_plot_formats, "_");
    std::replace(formats.begin(), formats.end(), '.', '_');
    std::replace(formats.begin(), formats.end(), '/', '_');
    draw_alone("Statistics charts of " + stats_output_csv + " not drawn", [&] {
        skill_stats::plot_statistics({.stats_file = stats_output_csv,
                                      .output_file = a.data_file_base + std::string(kStatisticsCharts) + "." + formats,
                                      .save_plot_formats = a.save_plot_formats,
                                      .debug = a.debug,
                                      .config = a.config,
                                      .unit = a.unit});
    });
    log::frame_end(a.debug, kName);
}

void process_time_series_plot_from_file(const process_time_series_plot_from_file_args& a) {
    const chart_style::ChartTheme theme;
    static constexpr std::string_view kName = "process_time_series_plot_from_file";
    log::frame_start(a.debug, kName);
    LoadedStationFile loaded;
    try {
        loaded = load_station_file(a.data_file_base, a.data_format, a.variable, a.use_collocation, a.debug);
    } catch (const std::exception& e) {
        log::error("Could not load station data for plotting: {}", e.what());
        return;
    }
    std::optional<StationFileData> file =
        loaded.streamed ? std::move(loaded.streamed)
                        : build_station_wise_dictionary(loaded.read.table, loaded.read.units, a.variable,
                                                        a.use_collocation, a.debug);
    loaded = {};  // the charts read the dictionary alone
    if (!file) return;
    if (a.in_unit.convert && !a.use_collocation) {
        // The series' values, min and max, as every other table and chart
        // of the run holds them.
        for (auto it = file->data.begin(); it != file->data.end(); ++it) {
            Table& series = it.value().series;
            for (const char* name : {"value", "min", "max"}) {
                if (series.has_column(name)) series.set(name, Column(a.in_unit.convert(series[name].to_doubles(), file->unit)));
            }
        }
        if (!py_strip(a.in_unit.unit).empty()) file->unit = a.in_unit.unit;
    }
    log::info("Generating grouped/subplot time series for variable: {}", py_str(a.variable));
    const Value config = a.config;  // the charts get a copy, never the caller's map
    // The charts draw a period's mean at the middle of its period; the
    // statistics read the file's stamps.
    std::optional<StationWiseDictionary> moved = at_period_middles(file->data, a.tavg);
    const StationWiseDictionary& drawn = moved ? *moved : file->data;

    if (!a.use_collocation) {
        // The observations' charts read the dictionary they draw alone.
        if (moved) file->data = {};
        plot_station_timeseries_grouped_or_subplots({.config = config,
                                                     .data = drawn,
                                                     .data_file_base = a.plot_file_base,
                                                     .data_format = a.data_format,
                                                     .model_files_dict = "",
                                                     .plot_file_base = a.plot_file_base,
                                                     .save_plot_formats = a.save_plot_formats,
                                                     .plot_title = a.plot_title,
                                                     .variable = a.variable,
                                                     .unit = file->unit,
                                                     .debug = a.debug,
                                                     .tavg = a.tavg,
                                                     .release = moved ? &*moved : &file->data});
        log::frame_end(a.debug, kName);
        return;
    }

    const bool use_log_scale = truthy(get(config, "use_log_scale", false));
    // The station charts of every kind take their names from one set.
    StationChartNames station_names;
    const auto collocation = [&](const StationWiseDictionary& data, const std::string& unit, bool log_y) {
        plot_station_timeseries_collocation({.config = config,
                                             .data = data,
                                             .data_file_base = a.plot_file_base,
                                             .data_format = a.data_format,
                                             .model_files_dict = "",
                                             .plot_file_base = a.plot_file_base,
                                             .save_plot_formats = a.save_plot_formats,
                                             .plot_title = a.plot_title,
                                             .variable = a.variable,
                                             .unit = unit,
                                             .tavg = a.tavg,
                                             .debug = a.debug,
                                             .log_y_axis = log_y,
                                             .station_names = &station_names});
    };
    // Each set of charts is drawn apart: one that fails leaves the others,
    // and the statistics table after them, to be made.
    draw_alone("Time-series charts of " + a.plot_file_base + " not drawn",
               [&] { collocation(drawn, file->unit, false); });
    if (use_log_scale) {
        draw_alone("Logarithmic time-series charts of " + a.plot_file_base + " not drawn", [&] {
            if (!file->unit.empty() && is_degc_like(file->unit)) {
                const StationWiseDictionary shifted = kelvin_copy(drawn, a.variable.value_or(""));
                log::info("Log-scale K-guard active: reversed {}\u2192K for log-safe time series", file->unit);
                collocation(shifted, "K", true);
            } else {
                collocation(drawn, file->unit, true);
            }
        });
    }
    draw_alone("Bias charts of " + a.plot_file_base + " not drawn", [&] {
        plot_station_timeseries_bias({.config = config,
                                      .data = drawn,
                                      .data_file_base = a.plot_file_base,
                                      .data_format = a.data_format,
                                      .model_files_dict = "",
                                      .plot_file_base = a.plot_file_base,
                                      .save_plot_formats = a.save_plot_formats,
                                      .plot_title = a.plot_title,
                                      .variable = a.variable,
                                      .unit = file->unit,
                                      .tavg = a.tavg,
                                      .debug = a.debug,
                                      .station_names = &station_names});
    });
    extend_process_time_series_with_stats({.data_file_base = a.data_file_base,
                                           .variable = a.variable,
                                           .tavg = a.tavg,
                                           .debug = a.debug,
                                           .use_collocation = a.use_collocation,
                                           .save_plot_formats = a.save_plot_formats,
                                           .data = file->data,
                                           .config = &config,
                                           .unit = file->unit});
    log::frame_end(a.debug, kName);
}

}  // namespace zem::series_charts

// The station files of the station step: the station coordinates file
// (save_station_coordinates) and the station time-series file of one time
// average (save_station_time_series), with the cells and times they are
// written from.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <numeric>
#include <unordered_map>

#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace {

// "%Y-%m-%d %H:%M:%S" (whole seconds, as strftime gives them) without a
// stream per call: a station file has a time on every row.
std::string row_time(const Timestamp& t) { return format_timestamp(Timestamp(std::chrono::floor<std::chrono::seconds>(t))); }

// Creates the folder part of a base; a base without one needs none.
void make_parent(const std::string& base) {
    auto parent = std::filesystem::path(base).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

// --- cells ---

// A value column filled row by row: numbers while every cell is one.
struct ValueColumn {
    std::vector<double> nums;
    std::vector<Cell> cells;
    bool generic = false;
    void resize(std::size_t n) {
        if (generic) {
            cells.resize(n);
        } else {
            nums.resize(n, kNaN);
        }
    }
    void set(std::size_t row, const Cell& c) {
        if (!generic) {
            if (std::holds_alternative<double>(c)) {
                nums[row] = std::get<double>(c);
                return;
            }
            if (std::holds_alternative<std::int64_t>(c)) {
                nums[row] = static_cast<double>(std::get<std::int64_t>(c));
                return;
            }
            if (std::holds_alternative<std::monostate>(c)) return;
            generic = true;
            cells.resize(nums.size());
            for (std::size_t i = 0; i < nums.size(); ++i) {
                if (!std::isnan(nums[i])) cells[i] = nums[i];
            }
        }
        cells[row] = c;
    }
    Column column() const { return generic ? Column::from_cells(cells) : Column(nums); }
};

// Single-value time of a station map: the first of a list, a time, a text.
std::optional<Timestamp> single_time(const TimeEntry& t, const std::string& site_id, bool debug) {
    if (auto* list = std::get_if<Times>(&t)) {
        if (!list->empty()) return list->front();
        return std::nullopt;
    }
    if (auto* one = std::get_if<std::optional<Timestamp>>(&t)) return *one;
    if (auto* text = std::get_if<std::string>(&t)) {
        if (auto ts = parse_timestamp(*text)) return ts;
        if (debug) log::warning("Could not parse time for station {}: Unable to parse time '{}'", site_id, *text);
    }
    return std::nullopt;
}

// The time list of a series map (a single time or text counts as one).
Times series_times(const TimeEntry& t) {
    if (auto* list = std::get_if<Times>(&t)) return *list;
    if (auto* one = std::get_if<std::optional<Timestamp>>(&t)) return Times{*one};
    if (auto* text = std::get_if<std::string>(&t)) return Times{parse_timestamp(*text)};
    return {};
}

bool is_single_value(const Value& v) { return v.is_number() || v.is_boolean() || v.is_string(); }
}  // namespace

// ---------------------------------------------------------------------------
// Station coordinates file

void save_station_coordinates(const save_station_coordinates_args& a) {
    log::frame_start(a.debug, "save_station_coordinates");
    if (a.station_data.empty()) {
        log::warning("No station data to save.");
        return;
    }
    std::string lat_name = "lat", lon_name = "lon";
    if (a.coords_mapping) {
        if (has_key(*a.coords_mapping, "lat")) lat_name = py_str((*a.coords_mapping)["lat"]);
        if (has_key(*a.coords_mapping, "lon")) lon_name = py_str((*a.coords_mapping)["lon"]);
    }
    const std::size_t n = a.station_data.size();
    std::vector<std::int64_t> number(n);
    std::vector<Cell> ids(n), names(n), elevations(n);
    std::vector<double> lats(n), lons(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = a.station_data[i].station;
        number[i] = static_cast<std::int64_t>(i) + 1;
        ids[i] = s.site_id.is_null() ? Cell{} : Cell{detail::id_text(s.site_id)};
        names[i] = cell_of(s.site_name, NanCell::missing);
        elevations[i] = cell_of(s.elevation, NanCell::missing);
        lats[i] = s.lat;
        lons[i] = s.lon;
    }
    Table table{{"station_number", Column(std::move(number))},
                {"site_id", Column::from_cells(ids)},
                {"site_name", Column::from_cells(names)},
                {lat_name, Column(std::move(lats))},
                {lon_name, Column(std::move(lons))},
                {"elevation_m", Column::from_cells(elevations)}};
    // Text columns stay text even when every cell is missing.
    if (table["site_name"].dtype() == DType::float64 && table["site_name"].count_missing() == n) {
        table.set("site_name", Column::missing(DType::string, n));
    }
    const std::string base = detail::join_base(a.output_base_name, a.suffix);
    make_parent(a.output_base_name);
    try {
        io::save_data({.df = table, .output_file_base = base, .save_format = a.save_format, .debug = a.debug,
                       .variable_units = a.variable_units, .global_attributes = a.global_attributes});
    } catch (const std::exception& e) {
        log::error("Failed to save station coordinates to {}: {}", base, e.what());
    }
    log::frame_end(a.debug, "save_station_coordinates");
}

// ---------------------------------------------------------------------------
// Station time-series file

namespace {

// The rows one value key of one station gives the file: the first `count`
// times and values of a series as they are (raw), its averages, or one
// value at one time.
struct KeyRows {
    const std::string* key = nullptr;
    std::size_t column = 0;  // among the value columns, in order of first appearance
    const std::vector<double>* series = nullptr;
    const Times* times = nullptr;  // the station's times (own_times when it has no list)
    Times own_times;
    std::size_t count = 0;
    std::vector<utils::AverageRecord> averages;
    std::optional<Cell> single;
    std::optional<Timestamp> single_time;

    std::size_t rows() const { return single ? 1 : series ? count : averages.size(); }
};

// The rows of one station with rows, and its place among them.
struct StationRowsPlan {
    std::size_t station = 0;
    std::vector<KeyRows> keys;
};

// Rows of the series file made and formatted at a time, pieces side by side
// on the pool: a long period of many stations is never held as one table.
constexpr std::size_t kPieceRows = std::size_t{1} << 13;

}  // namespace

std::optional<std::string> save_station_time_series(const save_station_time_series_args& a) {
    const bool debug = a.debug;
    log::frame_start(debug, "save_station_time_series");
    const std::string data_type = a.data_type.value_or("None");
    if (debug) log::debug("Processing data_type: {} ...", data_type);
    if (a.station_data.empty()) {
        log::warning("No station time series data to save.");
        return std::nullopt;
    }
    std::string lat_name = "lat", lon_name = "lon";
    if (a.coords_mapping) {
        if (has_key(*a.coords_mapping, "lat")) lat_name = py_str((*a.coords_mapping)["lat"]);
        if (has_key(*a.coords_mapping, "lon")) lon_name = py_str((*a.coords_mapping)["lon"]);
    }
    if (debug) log::debug("Applying time averaging = {}", a.time_average);

    // First what each station gives (its warnings logged in station order),
    // then the rows, a piece at a time. The station columns are made once
    // per station that has rows and spread over its rows piece by piece (a
    // station id, name and height per row would be copied as often as it
    // has rows); the rows of a series are read from it as they are written.
    std::vector<StationRowsPlan> plan;
    std::vector<Cell> site_ids, site_names, elevations;  // per station with rows
    std::vector<double> lats, lons;
    std::vector<std::string> value_names;  // in order of first appearance
    std::vector<bool> generic;             // a value column holding other cells than numbers
    std::size_t rows = 0;

    const bool raw_like = a.time_average == "raw" || a.time_average == "mean";
    for (const auto& entry : a.station_data) {
        const auto& st = entry.station;
        const std::string sid_text = st.site_id.is_null() ? "None" : detail::id_text(st.site_id);
        std::vector<const std::pair<std::string, ValueEntry>*> keys;
        for (const auto& kv : entry.values) {
            if (auto* v = std::get_if<Value>(&kv.second); v && !is_single_value(*v)) continue;
            keys.push_back(&kv);
        }
        if (keys.empty()) {
            if (debug) log::warning("No value keys found for station {}. Skipping.", sid_text);
            continue;
        }
        StationRowsPlan station;
        auto add_key = [&](KeyRows k) {
            if (k.rows() == 0) return;
            const auto found = std::find(value_names.begin(), value_names.end(), *k.key);
            k.column = static_cast<std::size_t>(found - value_names.begin());
            if (found == value_names.end()) {
                value_names.push_back(*k.key);
                generic.push_back(false);
            }
            if (k.single && !std::holds_alternative<double>(*k.single) &&
                !std::holds_alternative<std::int64_t>(*k.single) && !std::holds_alternative<std::monostate>(*k.single)) {
                generic[k.column] = true;
            }
            rows += k.rows();
            station.keys.push_back(std::move(k));
        };
        bool warned_time = false;
        for (const auto* kv : keys) {
            const std::string& key = kv->first;
            if (const auto* list = std::get_if<std::vector<double>>(&kv->second)) {
                KeyRows k;
                k.key = &key;
                if (const auto* own = std::get_if<Times>(&entry.time)) {
                    k.times = own;
                } else {
                    k.own_times = series_times(entry.time);
                }
                const Times& times = k.times ? *k.times : k.own_times;
                if (raw_like) {
                    if (times.size() != list->size()) {
                        log::warning("Station {}, var={}: {} times and {} values; only the first {} are written.",
                                     sid_text, key, times.size(), list->size(), std::min(times.size(), list->size()));
                    }
                    k.series = list;
                    k.count = std::min(times.size(), list->size());
                    for (std::size_t i = 0; i < k.count && !warned_time; ++i) {
                        if (!times[i]) {
                            log::warning("Station {}: rows without a readable time are written with an empty time.",
                                         sid_text);
                            warned_time = true;
                        }
                    }
                    add_key(std::move(k));
                    continue;
                }
                try {
                    // A series of one value averages to that value like any
                    // other (a station seen once in the period keeps its
                    // row); only a series without a value gives none.
                    if (std::none_of(list->begin(), list->end(), [](double v) { return !std::isnan(v); })) {
                        if (debug) {
                            log::debug("Station {}, var={} has insufficient or NaN data for averaging.", sid_text, key);
                        }
                        continue;
                    }
                    auto records = utils::compute_time_average(utils::TimeSeries{times, *list}, a.time_average,
                                                               a.data_type, debug);
                    if (!records) continue;
                    KeyRows averaged;
                    averaged.key = &key;
                    averaged.averages = std::move(*records);
                    add_key(std::move(averaged));
                } catch (const std::exception& e) {
                    log::warning("Failed averaging for station {}, var={}: {}", sid_text, key, e.what());
                }
                continue;
            }
            const Value& single = std::get<Value>(kv->second);
            KeyRows k;
            k.key = &key;
            k.single_time = single_time(entry.time, sid_text, debug);
            k.single = cell_of(single, NanCell::missing);
            add_key(std::move(k));
        }
        if (station.keys.empty()) continue;
        station.station = site_ids.size();
        site_ids.push_back(st.site_id.is_null() ? Cell{} : Cell{detail::id_text(st.site_id)});
        site_names.push_back(cell_of(st.site_name, NanCell::missing));
        elevations.push_back(cell_of(st.elevation, NanCell::missing));
        lats.push_back(st.lat);
        lons.push_back(st.lon);
        plan.push_back(std::move(station));
    }
    if (rows == 0) {
        log::warning("No processable data found for this combination of stations and variables.");
        return std::nullopt;
    }
    const std::string base = detail::join_base(a.output_base_name, a.suffix);
    make_parent(base);
    std::optional<std::string> written;
    try {
        std::optional<Value> units = a.variable_units;
        if (units) {
            if (debug) log::debug("Using provided variable_units: {}", py_str(*units));
        } else {
            units = Value::object();
            for (const auto& col : value_names) {
                std::string base_var = col.substr(0, col.find('_'));
                std::string unit;
                try {
                    Value mapping = style::get_var_crosswalk({.data_type = a.data_type, .variable = base_var});
                    unit = style::get_unit_from_mapping(mapping, a.data_type.value_or(""));
                } catch (const std::exception&) {
                    unit.clear();
                    if (debug) log::warning("Could not resolve unit for '{}'", base_var);
                }
                (*units)[col] = unit;
            }
        }
        std::vector<std::size_t> order(value_names.size());  // value columns in file order
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return value_names[x] < value_names[y]; });
        if (a.variable && !a.variable->empty()) {
            const std::string pivot = *a.variable + "_obs";
            auto it = std::find_if(order.begin(), order.end(), [&](std::size_t c) { return value_names[c] == pivot; });
            if (it != order.end()) std::rotate(order.begin(), it, it + 1);
        }

        // The station columns, typed over every station with rows.
        const Column station_ids = Column::from_cells(site_ids);
        Column station_names = Column::from_cells(site_names);
        if (station_names.dtype() == DType::float64 && station_names.count_missing() == station_names.size()) {
            station_names = Column::missing(DType::string, station_names.size());
        }
        const Column station_lats(std::move(lats)), station_lons(std::move(lons));
        const Column station_elevations = Column::from_cells(elevations);

        // Where each station's key begins among the file's rows, so that any
        // piece of rows can be made alone (side by side with the others).
        struct Segment {
            std::size_t first_row;
            const StationRowsPlan* station;
            const KeyRows* key;
        };
        std::vector<Segment> segments;
        {
            std::size_t at = 0;
            for (const StationRowsPlan& station : plan) {
                for (const KeyRows& k : station.keys) {
                    segments.push_back({at, &station, &k});
                    at += k.rows();
                }
            }
        }
        // The rows [begin, end) as a table of the file's columns.
        const auto piece_table = [&](std::size_t begin, std::size_t end) {
            const std::size_t n = end - begin;
            std::vector<std::size_t> row_station;
            row_station.reserve(n);
            Texts time_col, average_types;
            time_col.reserve(n);
            average_types.reserve(n);
            std::vector<std::int64_t> n_valid;
            n_valid.reserve(n);
            std::vector<ValueColumn> value_cols(value_names.size());
            for (auto& vc : value_cols) vc.resize(n);
            std::size_t row = 0;
            const auto add_row = [&](std::size_t station, const std::optional<Timestamp>& time, std::size_t column,
                                     const Cell& value, bool is_mean, std::int64_t valid) {
                row_station.push_back(station);
                if (time) {
                    time_col.push_back(row_time(*time));
                } else {
                    time_col.push_missing();
                }
                average_types.push_back(is_mean ? std::string_view("mean") : std::string_view(a.time_average));
                n_valid.push_back(valid);
                value_cols[column].set(row, value);
                ++row;
            };
            auto seg = std::upper_bound(segments.begin(), segments.end(), begin,
                                        [](std::size_t r, const Segment& sg) { return r < sg.first_row; });
            --seg;  // the segment holding row `begin` (rows > 0, so the first begins at 0)
            for (std::size_t r = begin; r < end; ++seg) {
                const KeyRows& k = *seg->key;
                const std::size_t station = seg->station->station;
                const std::size_t stop = std::min(end - seg->first_row, k.rows());
                for (std::size_t i = r - seg->first_row; i < stop; ++i, ++r) {
                    if (k.single) {
                        add_row(station, k.single_time, k.column, *k.single, true, 1);
                    } else if (k.series) {
                        const double v = (*k.series)[i];
                        const Times& times = k.times ? *k.times : k.own_times;
                        add_row(station, times[i], k.column, std::isnan(v) ? Cell{} : Cell{v}, false,
                                std::isnan(v) ? 0 : 1);
                    } else {
                        const auto& rec = k.averages[i];
                        add_row(station, rec.time, k.column, std::isnan(rec.value) ? Cell{} : Cell{rec.value}, false,
                                rec.n_valid);
                    }
                }
            }
            std::vector<std::pair<std::string, Column>> cols;
            cols.reserve(order.size() + 8);
            cols.emplace_back("time", Column(std::move(time_col)));
            cols.emplace_back("site_id", station_ids.take(row_station));
            cols.emplace_back("site_name", station_names.take(row_station));
            cols.emplace_back(lat_name, station_lats.take(row_station));
            cols.emplace_back(lon_name, station_lons.take(row_station));
            cols.emplace_back("elevation_m", station_elevations.take(row_station));
            for (std::size_t c : order) cols.emplace_back(value_names[c], value_cols[c].column());
            cols.emplace_back("average_type", Column(std::move(average_types)));
            cols.emplace_back("n_valid", Column(std::move(n_valid)));
            return Table(std::move(cols));
        };
        // A value column of other cells than numbers is typed over all its
        // cells, and a NetCDF table is written whole: one piece.
        const bool whole = a.save_format != "csv" || std::find(generic.begin(), generic.end(), true) != generic.end();
        if (whole) {
            io::save_data({.df = piece_table(0, rows), .output_file_base = base, .save_format = a.save_format,
                           .debug = debug, .variable_units = units, .global_attributes = a.global_attributes});
        } else {
            std::vector<std::pair<std::string, DType>> columns = {
                {"time", DType::string},
                {"site_id", station_ids.dtype()},
                {"site_name", station_names.dtype()},
                {lat_name, DType::float64},
                {lon_name, DType::float64},
                {"elevation_m", station_elevations.dtype()}};
            for (std::size_t c : order) columns.emplace_back(value_names[c], DType::float64);
            columns.emplace_back("average_type", DType::string);
            columns.emplace_back("n_valid", DType::int64);
            io::CsvTableWriter file({.output_file_base = base, .columns = std::move(columns),
                                     .variable_units = units, .global_attributes = a.global_attributes});
            // The pieces are made and formatted side by side, written in order.
            const std::size_t pieces = (rows + kPieceRows - 1) / kPieceRows;
            file.write_pieces(pieces, pool::machine_threads(), [&](std::size_t k) {
                return piece_table(k * kPieceRows, std::min(rows, (k + 1) * kPieceRows));
            });
            file.commit();
            if (debug) log::debug("Saved {} rows x {} columns to {}.csv", rows, order.size() + 8, base);
        }
        written = base + "." + a.save_format;
    } catch (const std::exception& e) {
        log::error("Failed to save station time series to {}: {}", base, e.what());
    }
    memory::release_free_memory();
    log::frame_end(debug, "save_station_time_series");
    return written;
}

}  // namespace zem::stations

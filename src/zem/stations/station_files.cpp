// The station files of the station step: the station coordinates file
// (save_station_coordinates) and the station time-series file of one time
// average (save_station_time_series), with the cells and times they are
// written from.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/numeric.hpp"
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

std::string id_cell_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return py_str(v);
}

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
        ids[i] = s.site_id.is_null() ? Cell{} : Cell{id_cell_text(s.site_id)};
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

    // Rows, column by column. The station columns are made once per
    // station that has rows and spread over its rows at the end (a station
    // id, name and height per row would be copied as often as it has
    // rows); times are kept as times and written out once the rows are
    // counted.
    std::vector<std::size_t> row_station;
    std::vector<std::optional<Timestamp>> row_times;
    std::vector<bool> row_is_mean;  // average type "mean" rather than the step's
    std::vector<Cell> site_ids, site_names, elevations;  // per station with rows
    std::vector<double> lats, lons;
    std::vector<std::int64_t> n_valid;
    std::vector<std::string> value_names;  // in order of first appearance
    std::unordered_map<std::string, ValueColumn> value_cols;
    std::size_t rows = 0;

    const bool raw_like = a.time_average == "raw" || a.time_average == "mean";
    for (const auto& entry : a.station_data) {
        const auto& st = entry.station;
        const std::string sid_text = st.site_id.is_null() ? "None" : id_cell_text(st.site_id);
        std::vector<const std::pair<std::string, ValueEntry>*> keys;
        for (const auto& kv : entry.values) {
            if (auto* v = std::get_if<Value>(&kv.second); v && !is_single_value(*v)) continue;
            keys.push_back(&kv);
        }
        if (keys.empty()) {
            if (debug) log::warning("No value keys found for station {}. Skipping.", sid_text);
            continue;
        }
        bool station_has_rows = false;
        auto add_row = [&](std::optional<Timestamp> time, const std::string& key, const Cell& value, bool is_mean,
                           std::int64_t valid) {
            if (!station_has_rows) {
                site_ids.push_back(st.site_id.is_null() ? Cell{} : Cell{id_cell_text(st.site_id)});
                site_names.push_back(cell_of(st.site_name, NanCell::missing));
                elevations.push_back(cell_of(st.elevation, NanCell::missing));
                lats.push_back(st.lat);
                lons.push_back(st.lon);
                station_has_rows = true;
            }
            row_station.push_back(site_ids.size() - 1);
            row_times.push_back(time);
            row_is_mean.push_back(is_mean);
            n_valid.push_back(valid);
            auto [it, fresh] = value_cols.try_emplace(key);
            if (fresh) value_names.push_back(key);
            it->second.resize(rows + 1);
            it->second.set(rows, value);
            ++rows;
        };
        bool warned_time = false;
        for (const auto* kv : keys) {
            const std::string& key = kv->first;
            if (const auto* list = std::get_if<std::vector<double>>(&kv->second)) {
                Times times = series_times(entry.time);
                if (raw_like) {
                    if (times.size() != list->size()) {
                        log::warning("Station {}, var={}: {} times and {} values; only the first {} are written.",
                                     sid_text, key, times.size(), list->size(), std::min(times.size(), list->size()));
                    }
                    const std::size_t m = std::min(times.size(), list->size());
                    for (std::size_t i = 0; i < m; ++i) {
                        if (!times[i] && !warned_time) {
                            log::warning("Station {}: rows without a readable time are written with an empty time.",
                                         sid_text);
                            warned_time = true;
                        }
                        double v = (*list)[i];
                        add_row(times[i], key, std::isnan(v) ? Cell{} : Cell{v}, false,
                                std::isnan(v) ? 0 : 1);
                    }
                    continue;
                }
                try {
                    const std::size_t valid = static_cast<std::size_t>(
                        std::count_if(list->begin(), list->end(), [](double v) { return !std::isnan(v); }));
                    if (list->size() < 2 || valid == 0) {
                        if (debug) {
                            log::debug("Station {}, var={} has insufficient or NaN data for averaging.", sid_text, key);
                        }
                        continue;
                    }
                    auto records = utils::compute_time_average(utils::TimeSeries{times, *list}, a.time_average,
                                                               a.data_type, debug);
                    if (!records) continue;
                    for (const auto& r : *records) {
                        add_row(r.time, key, std::isnan(r.value) ? Cell{} : Cell{r.value},
                                false, r.n_valid);
                    }
                } catch (const std::exception& e) {
                    log::warning("Failed averaging for station {}, var={}: {}", sid_text, key, e.what());
                }
                continue;
            }
            const Value& single = std::get<Value>(kv->second);
            auto t = single_time(entry.time, sid_text, debug);
            add_row(t, key, cell_of(single, NanCell::missing), true, 1);
        }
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
        std::vector<std::string> order = value_names;
        std::sort(order.begin(), order.end());
        if (a.variable && !a.variable->empty()) {
            std::string pivot = *a.variable + "_obs";
            auto it = std::find(order.begin(), order.end(), pivot);
            if (it != order.end()) std::rotate(order.begin(), it, it + 1);
        }
        std::vector<std::pair<std::string, Column>> cols;
        cols.reserve(order.size() + 8);
        {
            Texts time_col;
            time_col.reserve(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                if (row_times[r]) {
                    time_col.push_back(row_time(*row_times[r]));
                } else {
                    time_col.push_missing();
                }
            }
            row_times = {};
            cols.emplace_back("time", Column(std::move(time_col)));
        }
        auto per_row = [&](const Column& per_station) { return per_station.take(row_station); };
        cols.emplace_back("site_id", per_row(Column::from_cells(site_ids)));
        Column names = per_row(Column::from_cells(site_names));
        if (names.dtype() == DType::float64 && names.count_missing() == rows) names = Column::missing(DType::string, rows);
        cols.emplace_back("site_name", std::move(names));
        cols.emplace_back(lat_name, per_row(Column(std::move(lats))));
        cols.emplace_back(lon_name, per_row(Column(std::move(lons))));
        cols.emplace_back("elevation_m", per_row(Column::from_cells(elevations)));
        row_station = {};
        for (const auto& name : order) {
            auto& vc = value_cols[name];
            vc.resize(rows);
            cols.emplace_back(name, vc.column());
            vc = {};
        }
        {
            Texts average_types;
            average_types.reserve(rows);
            for (std::size_t r = 0; r < rows; ++r) average_types.push_back(row_is_mean[r] ? "mean" : a.time_average);
            cols.emplace_back("average_type", Column(std::move(average_types)));
        }
        cols.emplace_back("n_valid", Column(std::move(n_valid)));
        Table table(std::move(cols));
        io::save_data({.df = table, .output_file_base = base, .save_format = a.save_format, .debug = debug,
                       .variable_units = units, .global_attributes = a.global_attributes});
        written = base + "." + a.save_format;
    } catch (const std::exception& e) {
        log::error("Failed to save station time series to {}: {}", base, e.what());
    }
    memory::release_free_memory();
    log::frame_end(debug, "save_station_time_series");
    return written;
}

}  // namespace zem::stations

// Station series extraction: one series and one mean per station from
// observation datasets or model grids, each station's pieces from several
// datasets joined in time order (or placed on a uniform time grid) by
// merge_series (series_merge.hpp), the extraction's report, and the entry
// point that reads the station list first. The series of one dataset at one station come from
// stations_obs_series.cpp (observations) and stations_grid_point.cpp
// (model grids).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/period.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/data/stats.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

using detail::dataset_source;
using detail::extract_guarded;
using detail::parse_date;

namespace {

// float32 precision, written back as the shortest decimal of the float, so
// that 41.2f reads 41.2 again.
double to_float32(double v) {
    if (std::isnan(v)) return v;
    float f = static_cast<float>(v);
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    double out = 0.0;
    std::from_chars(buf, res.ptr, out);
    return out;
}

}  // namespace

void SeriesReport::add(const SeriesReport& other) {
    extracted = extracted || other.extracted;
    stations = std::max(stations, other.stations);
    with_values = std::max(with_values, other.with_values);
    failed = std::max(failed, other.failed);
    if (first_cause.empty()) first_cause = other.first_cause;
    for (const auto& id : other.outside) {
        if (std::find(outside.begin(), outside.end(), id) == outside.end()) outside.push_back(id);
    }
    for (const auto& [cause, files] : other.refused) {
        for (const auto& f : files) add_refused(cause, f);
    }
}

void SeriesReport::add_refused(const std::string& cause, const std::string& file) {
    auto it = std::find_if(refused.begin(), refused.end(), [&](const auto& r) { return r.first == cause; });
    if (it == refused.end()) {
        refused.emplace_back(cause, std::vector<std::string>{file});
    } else if (std::find(it->second.begin(), it->second.end(), file) == it->second.end()) {
        it->second.push_back(file);
    }
}

void say_refused(const SeriesReport& report, const std::string& variable, const std::optional<std::string>& exp) {
    for (const auto& [cause, files] : report.refused) {
        std::string from = files.empty() ? std::string("the datasets") : files.front();
        if (files.size() > 1) from += fmt::format(" and {} more file(s)", files.size() - 1);
        log::error("No station series of {} can be read from {}{}: {}", variable, from,
                   exp ? " of experiment " + *exp : std::string(), cause);
    }
}

void warn_outside_grid(const SeriesReport& report, const std::optional<std::string>& exp) {
    if (report.outside.empty()) return;
    // The first few by name: a network may hold hundreds outside a regional grid.
    constexpr std::size_t kNamed = 5;
    const std::size_t n = report.outside.size();
    const std::vector<std::string> named(report.outside.begin(),
                                         report.outside.begin() + static_cast<std::ptrdiff_t>(std::min(n, kNamed)));
    std::string ids = join(named, ", ");
    if (n > kNamed) ids += fmt::format(" and {} more", n - kNamed);
    log::warning("{} of {} station(s) lie outside the model grid{} and get no model series: {}", n,
                 std::max(report.stations, n), exp ? " of experiment " + *exp : std::string(), ids);
}

bool any_station_value(const StationList& series, const std::string& variable) {
    for (const auto& entry : series) {
        const ValueEntry* values = entry.find(variable);
        if (!values) continue;
        if (const auto* list = std::get_if<std::vector<double>>(values)) {
            if (std::any_of(list->begin(), list->end(), [](double v) { return !std::isnan(v); })) return true;
        } else if (const auto* one = std::get_if<Value>(values)) {
            if (one->is_number() && !std::isnan(one->get<double>())) return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Station series and means

namespace {

// The step of a frequency text ("15T", "1H", "H", "4W"); ValueError for a
// text that is no step (a zero count included).
Duration frequency_step(const std::string& freq) {
    std::size_t i = 0;
    while (i < freq.size() && std::isdigit(static_cast<unsigned char>(freq[i]))) ++i;
    std::int64_t count = 1;
    if (i > 0) {
        auto res = std::from_chars(freq.data(), freq.data() + i, count);
        if (res.ec != std::errc()) throw ValueError(fmt::format("Invalid frequency: {}", freq));
    }
    if (i + 1 != freq.size()) throw ValueError(fmt::format("Invalid frequency: {}", freq));
    Duration unit{};
    switch (freq[i]) {
        case 'S': unit = std::chrono::seconds(1); break;
        case 'T': unit = std::chrono::minutes(1); break;
        case 'H': unit = std::chrono::hours(1); break;
        case 'D': unit = std::chrono::days(1); break;
        case 'W': unit = std::chrono::days(7); break;
        default: throw ValueError(fmt::format("Invalid frequency: {}", freq));
    }
    if (count <= 0) throw ValueError(fmt::format("Invalid frequency: {} (a step of zero)", freq));
    return unit * count;
}

// The grid: start + k * step up to the end, both included.
std::vector<Timestamp> uniform_grid(Timestamp start, Timestamp end, Duration step, std::size_t limit) {
    std::vector<Timestamp> out;
    if (end < start) return out;
    std::size_t n = static_cast<std::size_t>((end - start) / step) + 1;
    if (n > limit) throw ValueError(fmt::format("a grid of {} points is beyond what can be held", n));
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out.push_back(start + step * static_cast<std::int64_t>(k));
    return out;
}

// Per dataset of one call: its variable name and what the observation
// readers prepared for it.
struct DatasetState {
    const Dataset* ds = nullptr;
    std::string path;
    std::optional<std::string> actual_varname;
    std::string found_ghost;  // name found for a GHOST network (debug line)
    std::unique_ptr<detail::StationIndex> index;
    detail::ObsTimes times;
    data::FieldCoordinates coords;  // of a model field, recognised once per dataset
    // Why no station's series can be read from the model field
    // (detail::field_refusal), found once per dataset.
    std::optional<std::string> refused;
};

// The observation datasets of one extraction none of which holds the
// variable under the name the catalogue gives it: every station would come
// out without a series, so this is said once, with what the files do hold
// (their data variables along the time dimension, or all of them when none
// runs along it).
void warn_when_no_dataset_holds(const std::vector<DatasetState>& states, const std::string& dataset_var,
                                const std::string& variable, const std::string& data_type,
                                const std::string& time_field) {
    std::size_t files = 0;
    std::vector<std::string> held;
    for (const auto& st : states) {
        if (!st.ds) continue;
        if (st.actual_varname) return;
        ++files;
        const Dataset& ds = *st.ds;
        const std::vector<std::string> names = ds.data_var_names();
        std::vector<std::string> series;
        if (ds.contains(time_field)) {
            const auto& time_dims = ds[time_field].dims();
            for (const auto& name : names) {
                const auto& dims = ds[name].dims();
                if (std::find_first_of(dims.begin(), dims.end(), time_dims.begin(), time_dims.end()) != dims.end()) {
                    series.push_back(name);
                }
            }
        }
        for (const auto& name : series.empty() ? names : series) {
            if (std::find(held.begin(), held.end(), name) == held.end()) held.push_back(name);
        }
    }
    if (files == 0) return;
    log::warning("No observation file holds '{}' (the name of {} for network {}): {} file{} read, their data "
                 "variables: {}",
                 dataset_var, variable, data_type, files, files == 1 ? "" : "s",
                 held.empty() ? std::string("none") : join(held, ", "));
}

// The station times that more than one observation file gives a value
// of: each keeps the value of the first of them (in the order of the
// datasets, which the loader keeps by the dates in the files' names, then
// by path), and one warning names the files and the count. A time that a
// file leaves missing is no repeat: the next file's value fills it.
class RepeatsAcrossFiles {
public:
    // One time at which file `r.later` gives a value that file `r.earlier`
    // gave first.
    void add(const SeriesRepeat& r, const std::string& station) {
        if (count_++ == 0) {
            first_ = fmt::format("station {} at {}", station, r.time ? format_timestamp(*r.time) : "NaT");
        }
        ++pairs_[{r.earlier, r.later}];
    }

    void warn(const std::vector<DatasetState>& states) const {
        if (count_ == 0) return;
        constexpr std::size_t kShownPairs = 10;  // a longer list is cut, its length said
        std::vector<std::string> pairs;
        for (const auto& [p, n] : pairs_) {
            if (pairs.size() == kShownPairs) {
                pairs.push_back(fmt::format("and {} more pairs of files", pairs_.size() - kShownPairs));
                break;
            }
            pairs.push_back(fmt::format("{} and {}: {}", states[p.first].path, states[p.second].path, n));
        }
        log::warning("Observation files give a value at {} station time{} where an earlier file gives one (first: "
                     "{}): {}; each of them keeps the value of the earlier file (the files in the order of the dates "
                     "in their names, then of their paths), and a time that a file leaves missing takes the value "
                     "of the next file that gives one",
                     count_, count_ == 1 ? "" : "s", first_, join(pairs, "; "));
    }

private:
    std::size_t count_ = 0;
    std::string first_;
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> pairs_;  // (first file, later file) -> times
};

// The period of a request, by the one rule of the model files' requested
// period (a bare end date taken as the last second of that day).
std::pair<Timestamp, Timestamp> request_period(const std::string& start_date, const std::string& end_date) {
    const RequestedPeriod period = requested_period(parse_date(start_date), parse_date(end_date));
    return {period.first, period.last};
}

// Appends one station's series entry and its mean entry (the mean of the
// present values at the middle of the covered times, else of the period).
void add_station(StationList& station_timeseries, StationList& station_means, const StationRecord& rec,
                 const std::string& sid_str, const std::string& variable, Times final_times,
                 std::vector<double> final_values, const std::pair<Timestamp, Timestamp>& period) {
    const double var_mean = data::stats::nanmean(final_values);
    std::optional<Timestamp> lo, hi;
    for (const auto& t : final_times) {
        if (!t) continue;
        if (!lo || *t < *lo) lo = *t;
        if (!hi || *t > *hi) hi = *t;
    }
    const auto& [start_dt, end_dt] = period;
    Timestamp mean_time = lo ? *lo + (*hi - *lo) / 2 : start_dt + (end_dt - start_dt) / 2;

    StationEntry ts_entry(rec);
    ts_entry.station.site_id = sid_str;
    ts_entry.time = std::move(final_times);
    ts_entry.values.emplace_back(variable, std::move(final_values));
    station_timeseries.push_back(std::move(ts_entry));

    StationEntry mean_entry(rec);
    mean_entry.station.site_id = sid_str;
    mean_entry.time = std::optional<Timestamp>(mean_time);
    mean_entry.values.emplace_back(variable, Value(var_mean));
    station_means.push_back(std::move(mean_entry));
}

}  // namespace

StationPair extract_station_values(const extract_station_values_args& args) {
    const bool debug = args.debug;
    log::frame_start(debug, "extract_station_values");
    if (debug) log::debug("Use uniform time grid: {}", args.use_uniform_time_grid ? "True" : "False");
    if (!args.variable || args.variable->empty() || *args.variable == "None") {
        if (debug) log::debug("No variable given - returning station coordinates only.");
        StationList coords;
        coords.reserve(args.station_coords.size());
        for (const auto& r : args.station_coords) coords.emplace_back(r);
        return {std::move(coords), {}};
    }
    const std::string& variable = *args.variable;
    const std::string& data_type = args.data_type;
    const auto period = request_period(args.start_date, args.end_date);
    const auto& [start_dt, end_dt] = period;
    std::string time_freq = infer_time_frequency_from_datasets(args.datasets, "time", debug);

    bool use_grid = args.use_uniform_time_grid;
    std::optional<std::vector<Timestamp>> full_time_index;
    if (use_grid) {
        try {
            Duration step = frequency_step(time_freq);
            auto grid = uniform_grid(start_dt, end_dt, step, std::size_t{1} << 31);
            if (debug) {
                log::debug("Created uniform time grid: {} points from {} to {} at {}", grid.size(),
                           format_timestamp(start_dt), format_timestamp(end_dt), time_freq);
            }
            if (grid.size() > 100000) {
                log::warning("Uniform time grid is very large ({} points). Consider using use_uniform_time_grid=false.",
                             grid.size());
                full_time_index = std::move(grid);
            } else if (grid.empty()) {
                log::error("Failed to create uniform time grid with freq={}. Falling back to actual timestamps.",
                           time_freq);
                use_grid = false;
            } else {
                full_time_index = std::move(grid);
            }
        } catch (const std::exception& e) {
            log::error("Failed to create uniform time grid: {}. Falling back to actual timestamps.", e.what());
            full_time_index.reset();
            use_grid = false;
        }
    }
    if (debug && !use_grid) log::debug("Using actual data timestamps (no uniform grid)");

    const Value* config = args.config;
    const bool config_given = config && config->is_object() && !config->empty();
    std::string dataset_var;
    std::string time_field = "time", lat_field = "lat", lon_field = "lon";
    try {
        std::optional<std::string> model;
        std::string var_spec = variable;
        if (config_given) {
            if (has_key(*config, "model") && !(*config)["model"].is_null()) model = py_str((*config)["model"]);
            if (has_key(*config, "var_spec")) var_spec = py_str((*config)["var_spec"]);
        }
        Value mapping = style::get_var_crosswalk({.data_type = data_type, .variable = var_spec, .model_name = model});
        if (!mapping.is_object()) throw TypeError("the variable mapping is not a map");
        if (!has_key(mapping, "variable")) throw KeyError("'variable'");
        if (!has_key(mapping, "mapped_name")) throw KeyError("'mapped_name'");
        dataset_var = py_str(mapping["variable"]);
        Value coord_map = style::get_var_crosswalk({.data_type = data_type, .model_name = model});
        Value coords = coord_map.is_object() ? get(coord_map, "coords", Value::object()) : Value::object();
        if (coords.is_null()) coords = Value::object();
        if (!coords.is_object()) throw TypeError("'coords' of the variable mapping is not a map");
        if (has_key(coords, "time")) time_field = py_str(coords["time"]);
        if (has_key(coords, "lat")) lat_field = py_str(coords["lat"]);
        if (has_key(coords, "lon")) lon_field = py_str(coords["lon"]);
        const Dataset* ref_ds = nullptr;
        for (const Dataset* d : args.datasets) {
            if (d) {
                ref_ds = d;
                break;
            }
        }
        if (ref_ds && !ref_ds->contains(time_field)) {
            for (const auto& dim : ref_ds->dim_names()) {
                if (ref_ds->contains(dim) && (*ref_ds)[dim].dtype() == VarType::time) {
                    if (debug) {
                        log::debug("Auto-detected time field '{}' for {} (declared field was absent)", dim, data_type);
                    }
                    time_field = dim;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        log::error("Could not map variable '{}' for data_type '{}': {}", variable, data_type, e.what());
        return {};
    }

    StationList station_timeseries, station_means;

    if (args.config && args.config->is_object() && !args.config->empty() &&
        has_key(*args.config, "spatial_interp_method")) {
        const Value& method = (*args.config)["spatial_interp_method"];
        if (!(method.is_string() && method.get<std::string>() == "nearest") && !detail::spatial_flag()) {
            const std::string rule(80, '=');
            log::warning("{}", rule);
            log::warning("SPATIAL INTERPOLATION (NON-DEFAULT) IS CURRENTLY UNDER DEVELOPMENT");
            log::warning("Requested method: '{}'", py_str(method));
            log::warning("Falling back to default behavior: 'nearest' (index-based selection)");
            log::warning("{}", rule);
            detail::spatial_flag() = true;
            (*args.config)["spatial_interp_method"] = "nearest";
        }
    }

    const bool model = detail::is_model_type(data_type);
    const bool ghost = data_type.rfind("ghost_", 0) == 0 || data_type.rfind("ghost-", 0) == 0;

    // What each dataset offers, looked up once.
    std::vector<DatasetState> states(args.datasets.size());
    for (std::size_t k = 0; k < args.datasets.size(); ++k) {
        const Dataset* ds = args.datasets[k];
        auto& st = states[k];
        st.ds = ds;
        if (!ds) continue;
        st.path = dataset_source(*ds, "unknown");
        if (ghost) {
            if (ds->contains(dataset_var)) {
                st.actual_varname = dataset_var;
            } else {
                for (const auto& name : ds->variable_names()) {
                    if (name == dataset_var || name.rfind(dataset_var + "_prefiltered", 0) == 0) {
                        st.actual_varname = name;
                        st.found_ghost = name;
                        break;
                    }
                }
            }
        } else if (ds->contains(dataset_var)) {
            st.actual_varname = dataset_var;
        }
        if (model && st.actual_varname) {
            st.coords = data::field_coordinates(*ds, (*ds)[*st.actual_varname]);
            st.refused = detail::field_refusal(*ds, *st.actual_varname, st.coords);
        }
    }

    if (!model) warn_when_no_dataset_holds(states, dataset_var, variable, data_type, time_field);

    // Where each observation dataset places the stations, for the id test
    // below: every dataset read counts, one without the variable too (a
    // station file of a station that does not measure it). One that cannot
    // be indexed counts for none here; where it holds the variable, the
    // reading below tries again and says why it fails.
    if (!model && !args.station_coords.empty()) {
        for (auto& st : states) {
            if (!st.ds) continue;
            try {
                auto index = std::make_unique<detail::StationIndex>();
                index->prepare(*st.ds, lat_field, lon_field);
                st.index = std::move(index);
            } catch (const std::exception&) {
            }
        }
    }

    const Value first_site_id = args.station_coords.empty() ? Value() : args.station_coords.front().site_id;
    // The uniform grid as a series without values, each station's start.
    StationSeries grid_series;
    if (full_time_index) {
        grid_series.times.assign(full_time_index->begin(), full_time_index->end());
        grid_series.values.assign(full_time_index->size(), kNaN);
        grid_series.files.assign(full_time_index->size(), 0);
        full_time_index.reset();
    }
    std::size_t off_grid = 0;
    RepeatsAcrossFiles repeats;
    // Stations served, read with a value, and failed in some dataset; the
    // values read at all (a field of missing values reads some).
    SeriesReport report;
    report.extracted = true;
    std::size_t values_read = 0;
    // Stations that failed in a dataset not refused whole, and the first
    // such cause: what the warning below names (a refused dataset is said
    // once, by say_refused).
    std::size_t failed_at_places = 0;
    std::string first_cause_here;

    ProgressBar bar(progress_bar_args{.total = static_cast<std::int64_t>(args.station_coords.size()),
                                      .desc = fmt::format("Extracting {} data", data_type),
                                      .leave = false});
    // A station handed over without an id gets one no other station of the
    // list has.
    utils::FallbackIds fallback_ids([&](std::unordered_set<std::string>& taken) {
        for (const StationRecord& r : args.station_coords) {
            if (!detail::missing_id(r.site_id)) taken.insert(detail::id_text(r.site_id));
        }
    });
    for (std::size_t si = 0; si < args.station_coords.size(); ++si) {
        bar.update(1);
        const StationRecord& rec = args.station_coords[si];
        const Value& sid = rec.site_id;
        std::string sid_str = detail::missing_id(sid) ? std::string() : detail::id_text(sid);
        const bool id_made = rec.id_made || sid_str.empty();
        if (sid_str.empty()) sid_str = fallback_ids.at(si);
        if (std::isnan(rec.lat) || std::isnan(rec.lon)) continue;
        ++report.stations;
        // A station whose id some dataset holds is read by its id alone,
        // from every dataset that holds it: in another station's file (one
        // file per station) the nearest point would be that station. Only a
        // station whose id no dataset holds (a station file whose ids the
        // network does not write) is placed by its coordinates, and so is a
        // station without an id of its own, whatever a dataset holds under
        // the id zem gave it.
        const std::string lookup_id = id_made ? std::string() : sid_str;
        const bool by_id = !model && !id_made && std::any_of(states.begin(), states.end(), [&](const DatasetState& st) {
            return st.index && st.index->id_position(sid_str);
        });
        bool station_failed = false;
        bool station_outside = false;
        bool failed_here = false;  // in a dataset that is not refused whole
        auto failed = [&](const DatasetState& st, const std::string& cause) {
            station_failed = true;
            failed_here = failed_here || !st.refused;
            const std::string where = fmt::format("{}: {}", std::filesystem::path(st.path).filename().string(), cause);
            if (report.first_cause.empty()) report.first_cause = where;
            if (!st.refused && first_cause_here.empty()) first_cause_here = where;
        };

        // The station's series so far, joined dataset by dataset (on the
        // uniform grid: the grid's times, every value missing at first).
        StationSeries kept = use_grid ? grid_series : StationSeries{};
        const auto repeated = [&](const SeriesRepeat& r) {
            if (!model) repeats.add(r, sid_str);
        };

        for (std::size_t k = 0; k < states.size(); ++k) {
            auto& st = states[k];
            if (!st.ds) continue;
            try {
                if (!st.actual_varname) {
                    if (!ghost && debug) {
                        log::debug("Skipping dataset {} - variable '{}' not found.", st.path, dataset_var);
                    }
                    continue;
                }
                if (!st.found_ghost.empty() && debug) {
                    log::debug("Found GHOST variable '{}' (mapped from '{}')", st.found_ghost, dataset_var);
                }
                StationSeries piece;
                if (model && st.refused) {
                    // Said once for the dataset, not once per station.
                    failed(st, *st.refused);
                    continue;
                }
                if (model) {
                    std::string failure;
                    bool outside = false;
                    auto res = extract_gridded_timeseries({.ds = *st.ds, .variable = *st.actual_varname,
                                                           .lat = rec.lat, .lon = rec.lon,
                                                           .model_level = args.model_level,
                                                           .lat_coord_name = lat_field, .lon_coord_name = lon_field,
                                                           .coordinates = &st.coords,
                                                           .station_radius = args.station_radius,
                                                           .config = args.config, .debug = debug,
                                                           .failure = &failure, .outside = &outside});
                    if (!failure.empty()) failed(st, failure);
                    station_outside = station_outside || outside;
                    if (!res || res->empty()) continue;
                    const auto& tc = (*res)["time"].times();
                    piece.times.assign(tc.begin(), tc.end());
                    piece.values = (*res)["value"].to_doubles();
                } else {
                    if (!st.index) {
                        // Kept only once built whole; a failure leaves none,
                        // and the next station tries again.
                        auto index = std::make_unique<detail::StationIndex>();
                        index->prepare(*st.ds, lat_field, lon_field);
                        st.index = std::move(index);
                    }
                    auto idx = st.index->find(sid, lookup_id, rec.lat, rec.lon, args.station_radius, first_site_id,
                                              debug, /*by_coordinates=*/!by_id);
                    if (!idx) continue;
                    std::string failure;
                    auto res = extract_guarded(
                        st.times, {.ds = *st.ds, .idx = *idx, .time_field = time_field,
                                   .var_field = *st.actual_varname, .lat = rec.lat, .lon = rec.lon,
                                   .lat_field = lat_field, .lon_field = lon_field, .site_id = sid_str,
                                   .variable = variable, .station_radius = args.station_radius,
                                   .start_date = args.start_date, .end_date = args.end_date,
                                   .model_level = args.model_level, .config = args.config, .debug = debug,
                                   .id_made = id_made},
                        &failure);
                    if (!failure.empty()) failed(st, failure);
                    if (!res || res->time.empty()) continue;
                    piece.times = std::move(res->time);
                    piece.values = std::move(res->value);
                    for (auto& v : piece.values) v = to_float32(v);
                }
                values_read += piece.values.size();
                // Values on the grid are held as 32-bit numbers.
                if (use_grid && model) {
                    for (auto& v : piece.values) v = to_float32(v);
                }
                sort_series(piece);
                piece.files.assign(piece.values.size(), static_cast<std::uint32_t>(k));
                off_grid += merge_series(kept, std::move(piece), !use_grid, repeated).left_out;
            } catch (const std::exception& e) {
                log::warning("Could not process station {} in dataset {}: {}", sid_str, st.path, e.what());
                failed(st, e.what());
            }
        }
        report.failed += station_failed;
        failed_at_places += failed_here;
        if (station_outside) report.outside.push_back(sid_str);

        Times final_times = std::move(kept.times);
        std::vector<double> final_values = std::move(kept.values);
        if (std::any_of(final_values.begin(), final_values.end(), [](double v) { return !std::isnan(v); })) {
            ++report.with_values;
        }
        add_station(station_timeseries, station_means, rec, sid_str, variable, std::move(final_times),
                    std::move(final_values), period);
    }
    bar.close();
    repeats.warn(states);
    for (const auto& st : states) {
        if (st.refused) report.add_refused(*st.refused, std::filesystem::path(st.path).filename().string());
    }
    if (failed_at_places > 0) {
        log::warning("Could not read {} at {} of {} station(s) from the {} datasets; first cause: {}", variable,
                     failed_at_places, report.stations, data_type, first_cause_here);
    }
    if (report.stations > 0 && report.with_values == 0 && report.first_cause.empty()) {
        const bool held = std::any_of(states.begin(), states.end(), [](const auto& st) { return st.actual_varname; });
        if (!held) {
            report.first_cause = fmt::format("no dataset holds '{}'", dataset_var);
        } else if (values_read > 0) {
            report.first_cause = fmt::format("every value of '{}' read at the {} station(s) is missing", dataset_var,
                                             report.stations);
        } else {
            report.first_cause = fmt::format("no station of {} lies in the datasets", report.stations);
        }
    }
    if (args.report) {
        *args.report = std::move(report);
    } else {
        warn_outside_grid(report);
        say_refused(report, variable);
    }
    if (off_grid > 0) {
        log::warning("{} values lie between the points of the uniform time grid (step {}) and were left out.",
                     off_grid, time_freq);
    }
    if (debug) {
        log::debug("Total stations processed: {}", station_timeseries.size());
        log::frame_end(debug, "extract_station_values");
    }
    return {std::move(station_timeseries), std::move(station_means)};
}

struct SeriesJoin::Joined {
    std::string variable, start_date, end_date;
    bool any = false;
    StationPair first;               // without a variable: the first part, the result
    std::vector<StationRecord> stations;  // the first part's, one per station
    std::vector<StationSeries> series;     // per station, joined so far (merge_series)
};

SeriesJoin::SeriesJoin(std::string variable, std::string start_date, std::string end_date)
    : joined_(std::make_unique<Joined>()) {
    joined_->variable = std::move(variable);
    joined_->start_date = std::move(start_date);
    joined_->end_date = std::move(end_date);
}
SeriesJoin::SeriesJoin(SeriesJoin&&) noexcept = default;
SeriesJoin& SeriesJoin::operator=(SeriesJoin&&) noexcept = default;
SeriesJoin::~SeriesJoin() = default;

void SeriesJoin::add(StationPair&& part) {
    Joined& j = *joined_;
    // Without a variable every part is the station list alone.
    if (j.variable.empty() || j.variable == "None") {
        if (!j.any) j.first = std::move(part);
        j.any = true;
        return;
    }
    if (!j.any) {
        j.stations.reserve(part.first.size());
        for (const auto& entry : part.first) j.stations.push_back(entry.station);
        j.series.resize(part.first.size());
        j.any = true;
    }
    const std::size_t n = j.stations.size();
    if (part.first.size() != n) {
        throw ValueError(fmt::format("station series of {} and {} stations cannot be joined", n, part.first.size()));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const StationRecord& head = j.stations[i];
        StationEntry& entry = part.first[i];
        if (!(entry.station.site_id == head.site_id) ||
            !(entry.station.lat == head.lat && entry.station.lon == head.lon)) {
            throw ValueError(fmt::format("station series of different stations cannot be joined ({} and {})",
                                         py_str(head.site_id), py_str(entry.station.site_id)));
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        StationEntry& entry = part.first[i];
        ValueEntry* values = entry.find(j.variable);
        auto* times = std::get_if<Times>(&entry.time);
        auto* series = values ? std::get_if<std::vector<double>>(values) : nullptr;
        if (!times || !series || times->empty()) continue;
        StationSeries piece{.times = std::move(*times), .values = std::move(*series), .files = {}};
        sort_series(piece);
        merge_series(j.series[i], std::move(piece));
    }
}

StationPair SeriesJoin::take() {
    Joined& j = *joined_;
    if (!j.any) return {};
    if (j.variable.empty() || j.variable == "None") return std::move(j.first);
    const auto period = request_period(j.start_date, j.end_date);
    StationList station_timeseries, station_means;
    station_timeseries.reserve(j.stations.size());
    station_means.reserve(j.stations.size());
    for (std::size_t i = 0; i < j.stations.size(); ++i) {
        const Value& sid = j.stations[i].site_id;
        StationSeries joined = std::move(j.series[i]);
        add_station(station_timeseries, station_means, j.stations[i], sid.is_string() ? sid.get<std::string>() : py_str(sid),
                    j.variable, std::move(joined.times), std::move(joined.values), period);
    }
    j.series.clear();
    j.stations.clear();
    j.any = false;
    return {std::move(station_timeseries), std::move(station_means)};
}

StationPair merge_station_values(std::vector<StationPair> parts, const std::string& variable,
                                 const std::string& start_date, const std::string& end_date) {
    // Every part's station list is checked before any is joined.
    if (!variable.empty() && variable != "None" && !parts.empty()) {
        const std::size_t n = parts.front().first.size();
        for (const auto& part : parts) {
            if (part.first.size() != n) {
                throw ValueError(
                    fmt::format("station series of {} and {} stations cannot be joined", n, part.first.size()));
            }
        }
    }
    SeriesJoin join(variable, start_date, end_date);
    for (auto& part : parts) join.add(std::move(part));
    return join.take();
}

// ---------------------------------------------------------------------------
// Entry point

StationPair read_station_data(const read_station_data_args& args) {
    const bool debug = args.debug;
    log::frame_start(debug, "read_station_data");
    Value& config = args.config;
    const std::string station_file = py_str(get(config, "station_file", ""));
    const std::string station_network = py_str(get(config, "station_network", ""));
    const std::string station_suffix = py_str(get(config, "station_suffix", ""));
    const std::string plot_region = py_str(get(config, "plot_region", "Globe"));
    const Value radius = get(config, "station_radius_deg", 0.5);
    const Value model_level = get(config, "model_level", Value());
    const Value uniform = get(config, "use_uniform_time_grid", false);
    const std::string region_name = plot_region.substr(0, plot_region.find(','));
    if (!radius.is_number()) throw TypeError("station_radius_deg must be a number");
    const double station_radius = radius.get<double>();

    StationCoords station_coords;
    std::error_code ec;
    if (!station_file.empty() && std::filesystem::is_regular_file(station_file, ec)) {
        auto ends_with = [&](std::string_view e) {
            return station_file.size() >= e.size() && station_file.compare(station_file.size() - e.size(), e.size(), e) == 0;
        };
        if (ends_with(".csv")) {
            if (debug) log::debug("Detected CSV station file: {}", station_file);
            station_coords = read_stations_from_csv(station_file, debug);
        } else if (ends_with(".txt")) {
            const Value station_type = get(config, "station_type", Value());
            if (!station_network.empty() && !station_suffix.empty() && truthy(station_type)) {
                if (debug) log::debug("Detected TXT station file: {}", station_file);
                station_coords = read_stations_from_txt(station_file, station_network, station_suffix,
                                                        py_str(station_type), debug);
            } else {
                log::error("TXT station files require network, suffix, and station_type.");
                return {};
            }
        } else {
            log::error("Unsupported station file format: {}", station_file);
            return {};
        }
    } else {
        // A station file that was named and is not there: the run goes on
        // with the stations of the data, which the user did not ask for.
        if (truthy(get(config, "station_file", ""))) {
            log::warning("{}{}; the stations are taken from the {} data inside the region {}",
                         std::filesystem::is_directory(station_file, ec) ? "Station file is a folder, not a file: "
                                                                         : "Station file not found: ",
                         station_file, args.data_type, region_name);
        }
        if (debug) {
            log::debug("No valid station file found. Falling back to extract stations for the selected region");
            log::debug("that are located within the region name provided: {} {}.", region_name,
                       py_repr(args.region_bounds));
        }
        station_coords = get_station_coords_from_obs({.datasets = args.datasets, .data_type = args.data_type,
                                                      .region_bounds = args.region_bounds,
                                                      .region_name = region_name,
                                                      .variable = args.variable.value_or("None"),
                                                      .config = &config, .debug = debug});
    }
    if (!args.variable || args.variable->empty() || *args.variable == "None") {
        StationList list;
        for (auto& r : station_coords) list.emplace_back(std::move(r));
        log::frame_end(debug, "read_station_data");
        return {std::move(list), {}};
    }
    if (args.data_type == "mod_tavg") {
        if (debug) log::debug("Skipping time series extraction for {}.", args.data_type);
        StationList list;
        for (auto& r : station_coords) list.emplace_back(std::move(r));
        log::frame_end(debug, "read_station_data");
        return {std::move(list), {}};
    }
    auto result = extract_station_values({.datasets = args.datasets, .station_coords = station_coords,
                                          .variable = args.variable, .start_date = args.start_date,
                                          .end_date = args.end_date, .data_type = args.data_type,
                                          .station_radius = station_radius, .model_level = model_level,
                                          .use_uniform_time_grid = truthy(uniform), .config = &config,
                                          .debug = debug, .report = args.report});
    log::frame_end(debug, "read_station_data");
    return result;
}

}  // namespace zem::stations

// The matched-data files of an evaluation run and its observation-model
// pair tables.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/period.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/stations/matched.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/unmet_times.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

// The matched-data files (observations from their station time-series
// file, experiments as station-box means of their fields per period, both
// in the run's target unit) and the observation-model pair tables.
void EvaluationRun::matched_observations() {
    if (!s_.save_matched_data) return;
    if (!s_.use_obs || !s_.use_mod) {
        log::info("SKIP: matched-data files (they need observations and model data)");
        return;
    }
    if (!obs_station_ok_) {
        steps_.fail("save_matched_data", "no observation station files");
        return;
    }
    matched_obs_ok_ = steps_.run("save_matched_data (observations)", [&] {
        // The matched records and the pair tables hold the values in the
        // collocated file's unit.
        matched_unit_to_ = compared_unit();
        // The observations' station series of the first average, as their station step wrote them.
        matched_obs_file_ = matched_observation_file(obs_series_files_.front(), matched_base() + "_matched_obs", true);
    });
}

// The matched file `base` of the observations' station series
// `station_file` of the first average (theirs, or those an experiment
// holds: held_observation_files), its stations those of matched_coords_,
// where the observations' own add theirs (the stations of those an
// experiment holds are among them: matched_coords_ is not changed then, as
// the reading ahead reads it).
std::string EvaluationRun::matched_observation_file(const std::string& station_file, const std::string& base,
                                                    bool add_stations) {
    const std::string tavg = s_.time_averages.front();
    const std::string var = s_.variable;
    {
        const std::string station_base = station_file.substr(0, station_file.size() - s_.save_data_format.size() - 1);
        const io::ReadResult r = io::read_data(station_base, s_.save_data_format, true);
        const Table& t = r.table;
        const Value mapping = style::get_var_crosswalk({.data_type = s_.obs_type, .variable = s_.var_spec});
        const std::string unit = get_string(r.units, var, style::get_unit_from_mapping(mapping, s_.obs_type));
        const std::vector<double> values = to_target(t[var].to_doubles(), unit, /*observations=*/true);
        const std::vector<double> lats = t["lat"].to_doubles(), lons = t["lon"].to_doubles();
        const std::vector<double> elevations =
            t.has_column("elevation_m") ? t["elevation_m"].to_doubles() : std::vector<double>{};
        // The number of values each row's value is over (1 for a step of
        // a series that has a value).
        const std::vector<double> counts =
            t.has_column("n_valid") ? t["n_valid"].to_doubles() : std::vector<double>{};
        const auto records = matched_store();
        std::unordered_map<std::string, std::uint32_t> station_of;
        for (std::uint32_t k = 0; k < matched_coords_.size(); ++k) {
            station_of.try_emplace(py_str(matched_coords_[k].site_id), k);
        }
        for (std::size_t i = 0; i < t.num_rows(); ++i) {
            const auto time = parse_timestamp(t["time"].text(i));
            if (!time || t["site_id"].is_missing(i)) continue;
            const std::string id = t["site_id"].text(i);
            if (!add_stations && !station_of.contains(id)) continue;
            const auto [at, added] = station_of.try_emplace(id, static_cast<std::uint32_t>(matched_coords_.size()));
            if (added) {
                stations::StationRecord st{.lat = lats[i], .lon = lons[i], .site_id = id};
                if (t.has_column("site_name") && !t["site_name"].is_missing(i)) st.site_name = t["site_name"].text(i);
                if (!elevations.empty() && !std::isnan(elevations[i])) st.elevation = elevations[i];
                matched_coords_.push_back(std::move(st));
            }
            std::int64_t count = std::isnan(values[i]) ? 0 : 1;
            if (count > 0 && !counts.empty() && !std::isnan(counts[i])) count = static_cast<std::int64_t>(counts[i]);
            const matched::Record record{.station = at->second,
                                         .time = period_of(*time, tavg),
                                         .value = values[i],
                                         .n_valid = count,
                                         .lat = lats[i],
                                         .lon = lons[i]};
            records->add({&record, 1});
        }
        const auto written =
            matched::save_matched_records(*records,
                                          {.variable = var,
                                           .stations = &matched_coords_,
                                           .station_details = false,
                                           .unit = matched_unit(obs_values_unit_).value_or("")},
                                          base, s_.save_data_format);
        if (!written) {
            throw ValueError(fmt::format("no matched record of the observations: their station series ({}) hold "
                                         "no row with a time and a station",
                                         station_file));
        }
        return *written;
    }
}

void EvaluationRun::matched_model(const std::string& exp, const std::vector<std::vector<bool>>& given) {
    if (!matched_obs_ok_) return;
    steps_.run("save_matched_data (" + exp + ")", [&] {
        const auto records = matched_store();
        std::size_t k = 0;
        processing::StationBoxes boxes;
        const auto& datasets = datasets_mod_by_exp_.at(exp);
        // On the uniform time grid, the records of a model value are those
        // of the point its station series put it at: the grid the
        // extraction laid for the same files.
        std::optional<stations::TimeGrid> grid;
        if (truthy(get(config_, "use_uniform_time_grid", false))) {
            grid = stations::uniform_time_grid_of(stations::dataset_list(datasets),
                                                  format_timestamp(s_.start_date, "%Y-%m-%d"),
                                                  format_timestamp(s_.end_date, "%Y-%m-%d"));
        }
        // The time each point keeps, over every file of the experiment, by
        // the grid's one rule (TimeGrid::keeps), as its station series keep it:
        // placed by the place in the step of the experiment's own times
        // (TimeGrid::aim_of), as the extraction places a station's series of
        // them.
        std::map<Timestamp, Timestamp> taken;
        if (grid) {
            std::vector<Timestamp> all;
            std::size_t j = 0;
            for (const auto& [date, ds] : datasets) {
                const std::vector<bool>& marked = given.at(j++);
                if (!ds.contains("time")) continue;
                const Variable& tv = ds["time"];
                const auto& times = tv.values<OptTime>();
                const bool says = marked.size() == tv.size();
                for (std::size_t i = 0; i < tv.size(); ++i) {
                    if (times[i] && !(says && !marked[i])) all.push_back(*times[i]);
                }
            }
            if (const std::optional<Duration> aim = grid->aim_of(all)) grid = grid->with_aim(*aim);
            j = 0;
            for (const auto& [date, ds] : datasets) {
                const std::vector<bool>& marked = given.at(j++);
                if (!ds.contains("time")) continue;
                const Variable& tv = ds["time"];
                const auto& times = tv.values<OptTime>();
                const bool says = marked.size() == tv.size();
                for (std::size_t i = 0; i < tv.size(); ++i) {
                    if (!times[i] || (says && !marked[i])) continue;
                    const std::optional<Timestamp> point = grid->place(*times[i]);
                    if (!point) continue;
                    const auto [at, added] = taken.try_emplace(*point, *times[i]);
                    if (!added && grid->keeps(*point, *times[i], at->second)) at->second = *times[i];
                }
            }
        }
        for (const auto& [date, ds] : datasets) {
            records->add(matched_records(ds, config_, given.at(k++), boxes, grid ? &*grid : nullptr, &taken,
                                         matched_left_out(exp)));
        }
        warn_boxes_without_points(exp, boxes.left_without_points());
        matched_model_files_.emplace_back(exp, save_matched_model(exp, *records));
    });
}

// The pair tables of the experiments whose matched file this run wrote,
// from those files only: the files of these names that an earlier run left
// are never read. Every other experiment's pair table is named in the log
// with the cause, the failure that left it without a matched file.
void EvaluationRun::pair_tables() {
    if (!s_.save_matched_data || !s_.use_obs || !s_.use_mod) return;
    // The region, variable, time average and output base as every
    // processing step takes them.
    const processing::step_args shared = processing_args();
    processing::process_obs_mod_args args{
        .matched_obs_file = matched_obs_file_,
        .matched_model_files = matched_model_files_,
        .region = *shared.region,
        .var = *shared.variable,
        .time_avg = *shared.time_avg,
        .output_base = *shared.output_base,
        .save_data_format = s_.save_data_format,
        .debug = shared.debug,
        .obs_unit = matched_unit(obs_values_unit_),
    };
    for (const auto& [exp, unit] : exp_values_units_) {
        if (const auto named = matched_unit(unit)) args.model_units[exp] = *named;
    }
    args.held_obs_files = held_matched_obs_files_;
    // An experiment that holds none of the observations of its periods has
    // no pair.
    std::erase_if(args.matched_model_files, [&](const auto& f) {
        const auto held = held_obs_files_.find(f.first);
        if (held == held_obs_files_.end() || held->second.empty() || held->second.front() != kHoldsNone) return false;
        log::warning("Pair table {} not written: {} holds none of the observations of the periods it has values in",
                     processing::pair_table_file(args, f.first), f.first);
        return true;
    });
    for (const auto& exp : s_.experiments) {
        const bool matched = std::any_of(matched_model_files_.begin(), matched_model_files_.end(),
                                         [&](const auto& f) { return f.first == exp; });
        if (matched_obs_ok_ && matched) continue;
        log::error("Pair table {} not written: {}", processing::pair_table_file(args, exp), unpaired_cause(exp));
    }
    if (!matched_obs_ok_ || matched_model_files_.empty()) return;
    steps_.run("process_obs_mod", [&] {
        processing::process_obs_mod(args);
        warn_unmet_pair_times(args.time_avg);
    });
}

// Pair tables of raw values hold a station only at times its observations
// and the experiment's records share: one warning names per experiment the
// stations whose observations meet none of its times. The collocation of
// raw values names them from the same series times when it ran, and this
// says it only when it did not.
void EvaluationRun::warn_unmet_pair_times(const std::string& time_avg) const {
    if (time_avg != "raw") return;
    if (collocation_ok_ &&
        std::find(s_.time_averages.begin(), s_.time_averages.end(), "raw") != s_.time_averages.end()) {
        return;
    }
    const auto obs = matched::load_matched_data(matched_obs_file_);
    if (!obs) return;
    std::vector<std::pair<std::string, std::vector<stations::UnmetStation>>> by_exp;
    for (const auto& [exp, file] : matched_model_files_) {
        const auto mod = matched::load_matched_data(file);
        if (!mod) continue;
        by_exp.emplace_back(exp, stations::stations_meeting_no_model_time(*obs, s_.variable, *mod, s_.variable,
                                                                          "site_id"));
    }
    const std::string text = stations::unmet_times_warning("Pair tables of " + matched_obs_file_, by_exp);
    if (!text.empty()) log::warning("{}", text);
}

// Why an experiment has no matched file of the observations and of its
// own: the first failure of a step of the observations' matched records,
// else of a step of the experiment's.
std::string EvaluationRun::unpaired_cause(const std::string& exp) const {
    const auto first_of = [&](const std::vector<std::string>& steps) -> std::optional<std::string> {
        for (const auto& reason : steps_.reasons) {
            for (const auto& step : steps) {
                if (reason.starts_with(step + ": ")) return reason;
            }
        }
        return std::nullopt;
    };
    if (!matched_obs_ok_) {
        return first_of({"save_matched_data (observations)", "save_matched_data"})
            .value_or("no matched records of the observations were made");
    }
    for (const auto& reason : steps_.reasons) {
        if (reason.find(" (" + exp + "): ") != std::string::npos) return reason;
    }
    return fmt::format("no matched records of {} were made", exp);
}

std::string EvaluationRun::matched_base() const {
    return fmt::format("{}_{}_{}_{}", s_.output_base, s_.region, s_.variable, s_.time_averages.front());
}

// The times an experiment's matched records leave out, by station
// (matched_left_out_); none when they leave none out.
const std::map<std::size_t, std::vector<Timestamp>>* EvaluationRun::matched_left_out(const std::string& exp) const {
    const auto found = matched_left_out_.find(exp);
    return found == matched_left_out_.end() || found->second.empty() ? nullptr : &found->second;
}

void EvaluationRun::make_matched_cover() {
    matched_cover_.clear();
    if (!obs_series_ || !obs_station_ok_ || !s_.save_matched_data || !matched_obs_ok_) return;
    const std::string& tavg = s_.time_averages.front();
    if (tavg == "raw") return;  // raw values pair time by time
    std::unordered_map<std::string, stations::ObservationCover> covers = stations::observation_covers(
        *obs_series_, s_.variable, tavg, requested_period(s_.start_date, s_.end_date));
    matched_cover_.resize(matched_coords_.size());
    for (std::size_t k = 0; k < matched_coords_.size(); ++k) {
        const auto found = covers.find(py_str(matched_coords_[k].site_id));
        if (found != covers.end()) matched_cover_[k].emplace(std::move(found->second));
    }
}

std::unique_ptr<matched::RecordStore> EvaluationRun::kept_apart(const std::string& exp,
                                                                const matched::RecordStore& records,
                                                                const std::vector<bool>& apart) const {
    const std::map<std::size_t, std::vector<Timestamp>>* left_out = matched_left_out(exp);
    const std::string& tavg = s_.time_averages.front();
    auto kept = matched_store();
    std::vector<matched::Record> piece;
    std::size_t i = 0;
    records.for_each([&](const matched::Record& r) {
        const bool one_time = i < apart.size() && apart[i];
        ++i;
        matched::Record record = r;
        if (one_time) {
            if (left_out) {
                const auto found = left_out->find(r.station);
                if (found != left_out->end() && std::binary_search(found->second.begin(), found->second.end(), r.time)) {
                    return;
                }
            }
            record.time = period_of(r.time, tavg);
        }
        piece.push_back(record);
        if (piece.size() >= 65536) {
            kept->add(piece);
            piece.clear();
        }
    });
    kept->add(piece);
    return kept;
}

// Where the matched records wait for their file: in the output folder.
std::unique_ptr<matched::RecordStore> EvaluationRun::matched_store() const {
    const fs::path folder = fs::path(matched_base()).parent_path();
    return std::make_unique<matched::RecordStore>(folder.empty() ? fs::path(".") : folder);
}

// The matched records of one model dataset: per station and period of
// the first time average, the mean of the station's box of the field over
// the time steps `given` marks (the valid times the experiment takes from
// this dataset: ValidTimes::claim, which set missing the cells an earlier
// dataset gave), in the values as the dataset holds them
// (save_matched_model converts them).
// `config` is the run configuration (or the copy the reading ahead uses).
// The periods are worked on side by side.
std::vector<matched::Record> EvaluationRun::matched_records(const Dataset& ds0, const Value& config,
                                                            const std::vector<bool>& given,
                                                            processing::StationBoxes& boxes,
                                                            const stations::TimeGrid* grid,
                                                            std::map<Timestamp, Timestamp>* taken,
                                                            const std::map<std::size_t, std::vector<Timestamp>>*
                                                                left_out,
                                                            std::vector<bool>* apart) const {
    const std::string var = s_.variable;
    const std::string tavg = s_.time_averages.front();
    const stations::StationCoords& coords = matched_coords_;
    // The name of the variable in the model datasets.
    const Value mapping = style::get_var_crosswalk({.data_type = s_.mod_type, .variable = s_.var_spec});
    const std::string mapped = mapping["variable"].is_string() ? mapping["variable"].get<std::string>() : var;
    std::vector<matched::Record> records;
    if (!ds0.contains(mapped) || !ds0.contains("time")) return records;
    // The field's coordinates as every step reads them (its latitude and
    // longitude, read here under the names "latitude" and "longitude", and
    // its level), and one level, the one the station series take: the
    // surface, or the level `model_level` asks for (by its value, or by its
    // position along a level dimension without values). A record is the
    // mean of a station's box on that level and in that period, never of
    // more: a field with a dimension beyond these (or without latitude and
    // longitude coordinates) is refused rather than averaged over it. The
    // level and the names are taken per period slice, so the field is never
    // copied whole.
    const Variable& field0 = ds0[mapped];
    const data::FieldCoordinates c = data::field_coordinates(ds0, field0);
    std::vector<std::string> beyond, why;
    for (const auto& dim : field0.dims()) {
        if (dim != "time" && dim != c.lat && dim != c.lon && dim != c.level && field0.dim_size(dim) > 1) {
            beyond.push_back(fmt::format("'{}'", dim));
            why.push_back(fmt::format("'{}': {}", dim, data::why_no_level(ds0, dim)));
        }
    }
    const std::string dims = fmt::format("({})", join(field0.dims(), ", "));
    if (c.lat.empty() || c.lon.empty() || !ds0.contains(c.lat) || !ds0.contains(c.lon)) {
        const std::string missing = data::missing_horizontal(c);
        throw ValueError(fmt::format("the field {} has the dimensions {} and {}", mapped, dims,
                                     missing.empty() ? std::string("no latitude and longitude coordinates of their own")
                                                     : missing));
    }
    if (!beyond.empty()) {
        throw ValueError(fmt::format(
            "the field {} has the dimensions {}, and {} {} no time, latitude, longitude or level: a matched record "
            "would average over {} ({})",
            mapped, dims, join(beyond, ", "), beyond.size() == 1 ? "is" : "are", beyond.size() == 1 ? "it" : "them",
            join(why, "; ")));
    }
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> in_the_way;  // other variables of the names the records read
    for (const auto& [from, to] : {std::pair{c.lat, std::string("latitude")}, std::pair{c.lon, std::string("longitude")}}) {
        if (from == to) continue;
        if (ds0.contains(to)) in_the_way.push_back(to);
        renames.emplace_back(from, to);
    }
    std::optional<std::pair<std::string, std::int64_t>> level;
    if (!c.level.empty()) {
        level.emplace(c.level, style::get_surface_level_index(ds0, c.level, get(config, "model_level", Value())));
    }
    // Each station's box: its grid cell, unless the configuration sets a
    // radius (StationBoxes).
    const std::vector<double> lats = ds0[c.lat].to_doubles();
    const std::optional<double> radius = get_opt_double(config, "station_radius_deg");
    // One record per station and period of the average, of the times as
    // the station series hold them: on the uniform grid, each at the point
    // it is placed at (TimeGrid::place), a time outside the period or whose
    // point keeps another time of the experiment's files (`taken`, by
    // TimeGrid::keeps) left out, as the series leave them out.
    const Variable& tv = ds0["time"];
    std::vector<std::pair<Timestamp, std::vector<std::size_t>>> periods;
    std::vector<std::vector<Timestamp>> period_times;  // the time (as placed) of each position
    std::map<Timestamp, std::size_t> period_at;
    std::map<Timestamp, Timestamp> own_taken;
    std::map<Timestamp, Timestamp>& points_taken = taken ? *taken : own_taken;
    const auto& times = tv.values<OptTime>();
    const bool says = given.size() == tv.size();
    for (std::size_t i = 0; i < tv.size(); ++i) {
        if (!times[i] || (says && !given[i])) continue;
        Timestamp t = *times[i];
        if (grid) {
            const std::optional<Timestamp> point = grid->place(t);
            // (The same valid time in a later file gives the cells the
            // earlier left without a value: ValidTimes::claim.)
            if (!point || points_taken.try_emplace(*point, t).first->second != t) continue;
            t = *point;
        }
        const Timestamp p = period_of(t, tavg);
        const auto [at, added] = period_at.try_emplace(p, periods.size());
        if (added) {
            periods.push_back({p, {}});
            period_times.emplace_back();
        }
        periods[at->second].second.push_back(i);
        period_times[at->second].push_back(t);
    }
    // The values as the file holds them (save_matched_model puts them into
    // the target unit).
    const Value var_info{{"mapped_name", mapped}, {"unit", "unknown"}};
    boxes.prepare(lats, ds0[c.lon].to_doubles(), coords, radius);
    std::vector<std::vector<processing::BoxMean>> means(periods.size());
    // Debug lines come in the order of the periods, from this thread.
    const std::size_t threads = s_.debug ? 1 : pool::machine_threads();
    pool::share_out(periods.size(), threads, [&](std::size_t k) {
        const auto& [period, positions] = periods[k];
        // The stations whose values at some of the period's times the
        // observations do not hold: their means leave those times out.
        std::map<std::size_t, std::vector<bool>> kept;
        if (left_out && !period_times[k].empty()) {
            const auto [first, last] = std::minmax_element(period_times[k].begin(), period_times[k].end());
            for (const auto& [station, times] : *left_out) {
                const auto from = std::lower_bound(times.begin(), times.end(), *first);
                if (from == times.end() || *from > *last) continue;
                std::vector<bool> mask(positions.size(), true);
                for (std::size_t j = 0; j < positions.size(); ++j) {
                    mask[j] = !std::binary_search(from, times.end(), period_times[k][j]);
                }
                kept.emplace(station, std::move(mask));
            }
        }
        // Read file by file: the times of the period the observations'
        // cover leaves to the experiment's whole series, each given apart.
        std::map<std::size_t, std::vector<bool>> undecided;
        if (apart && !matched_cover_.empty()) {
            for (std::size_t station = 0; station < matched_cover_.size(); ++station) {
                if (!matched_cover_[station]) continue;
                std::vector<bool> mask(positions.size(), false);
                bool any = false;
                for (std::size_t j = 0; j < positions.size(); ++j) {
                    mask[j] = !matched_cover_[station]->settles(period_times[k][j]);
                    any = any || mask[j];
                }
                if (any) undecided.emplace(station, std::move(mask));
            }
        }
        Dataset slice = ds0.isel("time", positions);
        if (level) slice = slice.isel(level->first, level->second);
        if (!in_the_way.empty()) slice.drop_vars(in_the_way);
        if (!renames.empty()) slice = std::move(slice).rename(renames);
        log::frame_start(s_.debug, "process_single_variable");
        means[k] = processing::station_box_means({
            .ds = slice,
            .date = period,
            .station_coords = coords,
            .region_bounds = s_.region_bounds,
            .mapped_var_info = var_info,
            .var_requested = var,
            .station_radius = radius,
            .debug = s_.debug,
            .boxes = &boxes,
            .times_kept = kept.empty() ? nullptr : &kept,
            .times_apart = undecided.empty() ? nullptr : &undecided,
        });
        log::frame_end(s_.debug, "process_single_variable");
    });
    std::size_t n = 0;
    for (const auto& part : means) n += part.size();
    records.reserve(n);
    if (apart) apart->reserve(apart->size() + n);
    for (std::size_t k = 0; k < periods.size(); ++k) {
        for (const processing::BoxMean& m : means[k]) {
            const bool one_time = m.at != processing::BoxMean::kNone;
            if (apart) apart->push_back(one_time);
            records.push_back({.station = m.station == processing::BoxMean::kNone
                                              ? matched::Record::kNoStation
                                              : static_cast<std::uint32_t>(m.station),
                               .time = one_time ? period_times[k][m.at] : periods[k].first,
                               .value = m.value,
                               .n_valid = m.count,
                               .lat = m.lat,
                               .lon = m.lon});
        }
        std::vector<processing::BoxMean>().swap(means[k]);
    }
    return records;
}

// The matched file of an experiment, its records (made in the values as its
// files hold them) put into the target unit from the unit decided for the
// experiment when its files were loaded (decide_model_unit; the catalogue's
// when they give none), as its station series are: one rule for the unit of
// every file, a first file without a units attribute included. When its
// files give no one unit, the error that says so; else an error naming the
// cause when it has no record (no station has a model value in its box of
// the grid).
std::string EvaluationRun::save_matched_model(const std::string& exp, matched::RecordStore& records) const {
    const std::string from = series_unit(decided_model_unit(exp), s_.mod_type);
    if (!matched_unit_to_.empty()) {
        records.convert_values([&](std::span<double> values) {
            const std::vector<double> converted = to_target(std::vector<double>(values.begin(), values.end()), from);
            std::copy(converted.begin(), converted.end(), values.begin());
        });
    }
    const auto written = matched::save_matched_records(
        records,
        {.variable = s_.variable,
         .stations = &matched_coords_,
         .station_details = true,
         .unit = matched_unit(from).value_or("")},
        matched_base() + "_matched_" + exp, s_.save_data_format);
    if (written) return *written;
    const auto radius = get_opt_double(config_, "station_radius_deg");
    const std::string where = radius ? fmt::format("within station_radius_deg {}", py_str(*radius))
                                     : std::string("in the grid cell");
    throw ValueError(fmt::format("no matched record of {}: no model value of {} lies {} of any of the {} station(s)",
                                 exp, s_.variable, where, matched_coords_.size()));
}

// The stations inside an experiment's grid that the radius the
// configuration sets left without a grid point (StationBoxes) have no
// matched record and no pair-table row: one warning names them, as the
// stations outside the grid are named.
void EvaluationRun::warn_boxes_without_points(const std::string& exp,
                                              const std::vector<std::size_t>& stations) const {
    if (stations.empty()) return;
    std::vector<std::string> ids;
    ids.reserve(stations.size());
    for (const std::size_t s : stations) ids.push_back(py_str(matched_coords_.at(s).site_id));
    const auto radius = get_opt_double(config_, "station_radius_deg");
    log::warning("{} of {} station(s) inside the model grid of experiment {} hold no grid point within "
                 "station_radius_deg {} and get no matched record or pair-table row: {}",
                 ids.size(), matched_coords_.size(), exp, radius ? py_str(*radius) : std::string("None"),
                 stations::first_named(ids));
}

// The unit of a source's matched records whose station series are in
// `series_unit`: the target unit, or without one (none asked, none found)
// the series' own; none when that is not known either.
std::optional<std::string> EvaluationRun::matched_unit(const std::string& series_unit) const {
    const std::string unit = matched_unit_to_.empty() || matched_unit_to_ == "unknown" ? series_unit
                                                                                        : matched_unit_to_;
    if (py_strip(unit).empty()) return std::nullopt;
    return unit;
}

// The time of the matched record of the period of one average holding `t`:
// the stamp the station series and the collocated file give that period
// (its end for a week, a month or a year), so that every table of the run
// names a period by one time.
Timestamp EvaluationRun::period_of(const Timestamp& t, const std::string& tavg) const {
    if (const auto period = period_from_name(tavg)) return period_stamp(*period, t);
    if (tavg == "raw") return t;
    return s_.start_date;  // one mean over the run
}

bool EvaluationRun::run_is_one_period() const {
    const std::string& tavg = s_.time_averages.front();
    const RequestedPeriod run = requested_period(s_.start_date, s_.end_date);
    return period_of(run.first, tavg) == period_of(run.last, tavg);
}

// To the collocated file's target unit (matched_unit_to_): none asked
// ("n/a") or none found ("unknown") leaves the values in their unit. The
// observations take the collocation's conversion (obs_fac included, whatever
// the target), so that the matched records and pair tables hold the
// collocated file's values.
std::vector<double> EvaluationRun::to_target(std::vector<double> values, const std::string& unit_from,
                                             bool observations) const {
    if (observations) {
        return stations::observations_in_unit(values, unit_from, matched_unit_to_, s_.variable, &config_, s_.obs_type);
    }
    if (matched_unit_to_.empty()) return values;
    return style::convert_units(values, unit_from, matched_unit_to_, s_.variable, &config_);
}

}  // namespace zem::driver::detail

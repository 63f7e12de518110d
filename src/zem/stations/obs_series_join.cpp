// The observation series of a station list, read from observation datasets
// taken one at a time (ObsSeriesJoin): each dataset is read for every
// station it serves and let go, each station's pieces joined by
// merge_series (series_merge.hpp) as they come, so that what is held is the
// stations' joined series, not the datasets. What the reading of a station
// meets (failures, repeated times) is kept with the station and said once
// every dataset is in, in the order of the stations, as a reading station
// by station over the whole list says it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/series_merge.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace {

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

    template <class PathOf>
    void warn(const PathOf& path_of) const {
        if (count_ == 0) return;
        constexpr std::size_t kShownPairs = 10;  // a longer list is cut, its length said
        std::vector<std::string> pairs;
        for (const auto& [p, n] : pairs_) {
            if (pairs.size() == kShownPairs) {
                pairs.push_back(fmt::format("and {} more pairs of files", pairs_.size() - kShownPairs));
                break;
            }
            pairs.push_back(fmt::format("{} and {}: {}", path_of(p.first), path_of(p.second), n));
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

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// One warning per file for the stations it lists more than once (an id
// again, or without ids one place again) whose later entries give values
// at times an earlier entry gives one: those values are left out, the
// first entry's kept; a value at a time the first entry lacks is kept.
void warn_entries_left_out(const std::string& path, const std::vector<detail::ObsTimes::EntriesLeftOut>& left) {
    if (left.empty()) return;
    constexpr std::size_t kShownStations = 10;  // a longer list is cut, its length said
    std::size_t values = 0;
    std::vector<std::string> each;
    for (const auto& e : left) {
        values += e.values;
        if (each.size() == kShownStations) continue;
        std::vector<std::string> positions, times;
        for (const std::size_t p : e.positions) positions.push_back(std::to_string(p));
        for (const auto& t : e.first) times.push_back(t ? format_timestamp(*t) : "NaT");
        each.push_back(fmt::format("{} at {}, {} (entries {}): {} value{} left out, first at {}",
                                   e.station.empty() ? "a station without an id" : "station " + e.station,
                                   utils::coordinate_text(e.lat, false), utils::coordinate_text(e.lon, true), join(positions, ", "), e.values, e.values == 1 ? "" : "s",
                                   join(times, ", ")));
    }
    if (left.size() > kShownStations) each.push_back(fmt::format("and {} more stations", left.size() - kShownStations));
    log::warning("Observation file {}: {} value{} left out where entries of one station give values at the same "
                 "time: {}; at each such time the first entry's value is kept, and a value at a time the first "
                 "entry lacks is kept too",
                 path, values, values == 1 ? "" : "s", join(each, "; "));
}

}  // namespace

struct ObsSeriesJoin::State {
    // One failure of a station's reading in one dataset: where (the file's
    // name and the cause) and the warning logged for it, if any.
    struct Failure {
        std::size_t dataset = 0;
        std::string where;
        std::string warning;
        std::string cause;  // of a failure with a warning
    };
    // A station's reading in one placement: by its id, or by its
    // coordinates while no dataset has held its id.
    struct Reading {
        PackedObsSeries series;  // the values as float32 until take() gives them
        std::vector<SeriesRepeat> repeats;
        std::vector<Failure> failures;
        std::size_t values_read = 0;
        detail::GridLeftOut off_grid;
        // On the grid: the time of the value each point keeps where it is
        // not the time the data's step puts there (kNoTime: that time, or
        // no value), by the point's place; empty while no point keeps such
        // a value (a series at its step's times holds nothing here).
        std::vector<std::int64_t> kept_at;
        // The place in the step its times take (TimeGrid::aim_of), from
        // the first file that shows one; none: the data's.
        std::optional<Duration> aim;
    };
    static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();
    struct Station {
        std::string sid_str;
        std::string lookup_id;  // empty for a station without an id of its own
        bool id_made = false;
        bool placed = false;  // both coordinates given
        bool by_id = false;   // some dataset so far holds its id
        Reading reading;
        // A station with an id that no dataset has held so far, read both
        // at its own place (a point without an id there is this station,
        // whatever dataset later holds its id) and at the nearest point
        // elsewhere: once it has read a nearest point, `own_place` holds
        // what it read at its own place alone, what stays when its id
        // turns up.
        std::unique_ptr<Reading> own_place;
        bool read_nearest = false;
    };

    std::string variable, data_type, start_date, end_date;
    double station_radius = 0.1;
    Value model_level;
    Value* config = nullptr;
    bool debug = false;
    SeriesReport* report = nullptr;
    bool ghost = false;
    std::optional<detail::ExtractionNames> names;  // none: the catalogue maps no variable
    bool time_field_resolved = false;
    std::optional<detail::FrequencyInference> inference;  // without a grid: the step is only said
    std::string time_freq;
    bool use_grid = false;
    PackedObsSeries grid_series;  // every station's start on the grid
    TimeGrid grid;  // its points and the placing of values on them
    std::pair<Timestamp, Timestamp> period;
    StationCoords coords;
    Value first_site_id;
    std::vector<Station> stations;
    std::unordered_map<std::string, std::vector<std::size_t>> stations_of_id;  // own ids only
    std::vector<std::size_t> by_coordinates;  // placed stations not yet found by id, in list order
    // The places of the stations with an id of their own: where the list
    // places them, and every place a dataset gives one at its id. A point
    // without an id there is that station's: of the station whose id stands
    // there in its dataset, else of the last to stand there in a dataset
    // before (the datasets in the order of their dates), else of the first
    // to stand there after it (unclaimed, below).
    utils::PlaceMap<std::size_t> station_of_place;
    // The places the list gives two stations with ids: no station's until a
    // dataset gives an id there.
    utils::PlaceSet shared_listed;
    // Whether `place` is one the list gives two ids, not placed by a
    // dataset so far: a point without an id there waits (unclaimed) for
    // the first of them to measure there.
    bool undecided(const utils::StationPlace& place) const {
        return shared_listed.contains(place) && !station_of_place.contains(place);
    }
    // Of those, the places a dataset gave an id at (not the list alone).
    utils::PlaceSet placed_by_datasets;
    // The places of the stations the list places by their coordinates (a
    // point without an id there is theirs).
    utils::PlaceSet listed_places;
    // What the points without an id at a place no station has claimed so
    // far gave, by place: a station with an id whose id a later dataset
    // gives at that place takes it (a station stands where its id stands in
    // any file of the run, before or after it moved there). Kept only while
    // the list holds a station with an id of its own.
    utils::PlaceMap<Reading> unclaimed;
    // The run's datasets (ObsSeriesJoin::run_files), and the places the
    // list's ids take in them inside the region, learnt from them the first
    // time a point would be kept unclaimed: only a point at one of these
    // places is kept (no station of the list ever stands at another).
    ObsSeriesJoin::RunFiles run_files;
    std::optional<utils::PlaceSet> id_places;
    // The run's region: a value measured outside it counts for no station.
    std::optional<style::RegionBox> region;

    bool inside(double lat, double lon) const { return !region || region->contains(lat, lon); }

    // The datasets added: their paths (one text, each path's end), the
    // ones that hold the variable and whose stations cannot be placed at
    // all (a failure for every station), and what those without the
    // variable hold.
    std::size_t datasets = 0;
    std::string paths;
    std::vector<std::size_t> path_ends;
    // The datasets holding the variable whose stations cannot be placed:
    // each fails every station, with this cause.
    std::vector<std::pair<std::size_t, std::string>> unreadable;
    bool any_holds = false;
    std::size_t files_without = 0;
    std::vector<std::string> held;
    std::unordered_set<std::string> held_set;

    std::string path(std::size_t k) const {
        const std::size_t from = k == 0 ? 0 : path_ends[k - 1];
        return paths.substr(from, path_ends[k] - from);
    }

    void start_reading(Reading& r) const {
        if (use_grid && r.series.times.empty()) r.series = grid_series;
    }

    // The time of the value grid point `i` of `r` keeps.
    Timestamp kept_time(const Reading& r, std::size_t i) const {
        if (!r.kept_at.empty() && r.kept_at[i] != kNoTime) return Timestamp(Duration(r.kept_at[i]));
        return grid.points()[i] + grid.aim();
    }

    // A value of file `file` at `t`, placed on grid point `i`, joined into
    // `r` (started on the grid): over all files, as within one, the point
    // keeps the value of the series' own step (TimeGrid::keeps), the other
    // said as left out; of one time two files give, the earlier file's
    // (a repeat, as merge_series keeps it). A missing value hides none.
    void join_on_grid(Reading& r, std::size_t i, float v, std::uint32_t file, Timestamp t) const {
        if (std::isnan(v)) return;
        const Timestamp point = grid.points()[i];
        float& kept = r.series.values[i];
        std::uint32_t& kept_file = r.series.files[i];
        if (!std::isnan(kept)) {
            const Timestamp kept_t = kept_time(r, i);
            if (kept_t == t) {
                r.repeats.push_back({.earlier = std::min(kept_file, file), .later = std::max(kept_file, file),
                                     .time = point});
                if (file >= kept_file) return;
            } else if (grid.keeps(point, t, kept_t, r.aim.value_or(grid.aim()))) {
                r.off_grid.add(kept_t, t);
            } else {
                r.off_grid.add(t, kept_t);
                return;
            }
        }
        kept = v;
        kept_file = file;
        if (grid.off_step(t, point) == Duration::zero()) {
            if (!r.kept_at.empty()) r.kept_at[i] = kNoTime;
        } else {
            if (r.kept_at.empty()) r.kept_at.assign(grid.points().size(), kNoTime);
            r.kept_at[i] = t.time_since_epoch().count();
        }
    }

    // What a dataset without the variable holds, for the warning when no
    // dataset holds it: its data variables along the time dimension, or
    // all of them when none runs along it.
    void note_held(const Dataset& ds) {
        ++files_without;
        const std::vector<std::string> var_names = ds.data_var_names();
        std::vector<std::string> series;
        if (ds.contains(names->time_field)) {
            const auto& time_dims = ds[names->time_field].dims();
            for (const auto& name : var_names) {
                const auto& dims = ds[name].dims();
                if (std::find_first_of(dims.begin(), dims.end(), time_dims.begin(), time_dims.end()) != dims.end()) {
                    series.push_back(name);
                }
            }
        }
        for (const auto& name : series.empty() ? var_names : series) {
            if (held_set.insert(name).second) held.push_back(name);
        }
    }

    // Station `s` read at position `idx` of dataset `k`; `nearest`: at the
    // nearest point, not at its own place or by its id.
    // `at_place_only`: the points without an id at the place of `idx` alone,
    // whatever the dataset holds under the station's id.
    void read(std::size_t s, std::size_t idx, std::size_t k, const Dataset& ds, const std::string& var_field,
              detail::ObsTimes& times, bool nearest = false, bool at_place_only = false) {
        Station& st = stations[s];
        const StationRecord& rec = coords[s];
        // The points without an id at the place the list gives it are read
        // with it only while that place is its own (another station's id
        // may stand there since: they are that station's).
        double lat = rec.lat, lon = rec.lon;
        if (const auto place = utils::station_place(lat, lon)) {
            if (const auto owner = station_of_place.find(*place);
                (owner != station_of_place.end() && owner->second != s) || undecided(*place)) {
                lat = lon = std::nan("");
            }
        }
        const bool may_find_id = !st.lookup_id.empty() && !st.by_id;
        if (may_find_id && nearest && !st.read_nearest) {
            st.own_place = std::make_unique<Reading>(st.reading);
            st.read_nearest = true;
        }
        // The readings this one joins: the station's, and what it read at
        // its own place.
        Reading* readings[2] = {&st.reading, may_find_id && !nearest ? st.own_place.get() : nullptr};
        read_into(readings, {.ds = ds, .idx = idx, .time_field = names->time_field, .var_field = var_field,
                             .lat = lat, .lon = lon, .lat_field = names->lat_field,
                             .lon_field = names->lon_field, .site_id = st.sid_str, .variable = variable,
                             .station_radius = station_radius, .start_date = start_date, .end_date = end_date,
                             .model_level = model_level, .config = config, .debug = debug,
                             .id_made = st.id_made || at_place_only},
                  k, times);
    }

    // The points without an id at `place` (position `idx` of dataset `k`),
    // which no station has claimed so far, kept for a station whose id a
    // later dataset gives there.
    void read_unclaimed(const utils::StationPlace& place, std::size_t idx, double lat, double lon, std::size_t k,
                        const Dataset& ds, const std::string& var_field, detail::ObsTimes& times) {
        Reading* readings[2] = {&unclaimed[place], nullptr};
        read_into(readings, {.ds = ds, .idx = idx, .time_field = names->time_field, .var_field = var_field,
                             .lat = lat, .lon = lon, .lat_field = names->lat_field, .lon_field = names->lon_field,
                             .site_id = fmt::format("at {}, {}", lat, lon), .variable = variable,
                             .station_radius = station_radius, .start_date = start_date, .end_date = end_date,
                             .model_level = model_level, .config = config, .debug = debug, .id_made = true},
                  k, times);
    }

    // What was measured without an id at the places the list gives
    // several ids and no dataset gave any of those ids at: which of them
    // measured it cannot be told, so it is no station's, and one warning
    // says how much, where and why.
    void warn_unattributed() const {
        std::size_t values = 0, places = 0;
        for (const auto& [place, r] : unclaimed) {
            if (!shared_listed.contains(place)) continue;
            const auto n = std::count_if(r.series.values.begin(), r.series.values.end(),
                                         [](float x) { return !std::isnan(x); });
            values += static_cast<std::size_t>(n);
            places += n > 0 ? 1 : 0;
        }
        if (values == 0) return;
        // The first such place in the list's order, its ids and its values.
        std::optional<utils::StationPlace> first;
        std::size_t first_values = 0;
        std::optional<Timestamp> from, to;
        std::vector<std::string> ids;
        double lat = kNaN, lon = kNaN;
        for (std::size_t i = 0; i < coords.size(); ++i) {
            const auto place = utils::station_place(coords[i].lat, coords[i].lon);
            if (!place || stations[i].lookup_id.empty() || !shared_listed.contains(*place)) continue;
            if (!first) {
                const auto it = unclaimed.find(*place);
                if (it == unclaimed.end()) continue;
                const PackedObsSeries& series = it->second.series;
                for (std::size_t k = 0; k < series.values.size() && k < series.times.size(); ++k) {
                    if (std::isnan(series.values[k]) || series.times[k] == std::numeric_limits<std::int64_t>::max()) {
                        continue;
                    }
                    ++first_values;
                    const Timestamp t{std::chrono::nanoseconds(series.times[k])};
                    if (!from) from = t;
                    to = t;
                }
                if (first_values == 0) continue;
                first = place;
                lat = coords[i].lat;
                lon = coords[i].lon;
            }
            if (utils::same_place(*place, *first) && std::find(ids.begin(), ids.end(), stations[i].lookup_id) == ids.end()) {
                ids.push_back(stations[i].lookup_id);
            }
        }
        log::warning("{} {} value{} measured without an id at {} place{} where the station list gives several "
                     "stations with ids, and no observation file gives any of their ids there, count{} for no "
                     "station: which of them measured {} cannot be told (first: {} value{} at {}, {} from {} to {}, "
                     "where the list gives {})",
                     values, variable, values == 1 ? "" : "s", places, places == 1 ? "" : "s",
                     values == 1 ? "s" : "", values == 1 ? "it" : "them", first_values, first_values == 1 ? "" : "s",
                     lat, lon, format_timestamp(from), format_timestamp(to), join(ids, ", "));
    }

    // The places of the list's ids in every dataset of the run, by the
    // rule add() places an id by (StationIndex): where each of its
    // positions stands, inside the region.
    void learn_id_places() {
        id_places.emplace();
        run_files([&](const Dataset& ds) {
            detail::StationIndex index;
            try {
                index.prepare(ds, names->lat_field, names->lon_field, names->time_field);
            } catch (const std::exception&) {
                return;  // a dataset whose stations cannot be placed places no id (add() says it)
            }
            if (!index.id_field || !index.id_one_dim || index.coord_failure) return;
            for (std::size_t p = 0; p < index.id_texts.size() && p < index.lats.size(); ++p) {
                if (index.id_texts[p].empty() || !stations_of_id.contains(index.id_texts[p])) continue;
                if (!inside(index.lats[p], index.lons[p])) continue;
                if (const auto place = utils::station_place(index.lats[p], index.lons[p])) id_places->insert(*place);
            }
        });
    }

    // Whether a station of the list with an id of its own stands at `place`:
    // the list places it there, or some dataset of the run gives its id
    // there (inside the region). The points without an id there are that
    // station's, whenever it stood there.
    bool place_of_an_id(const utils::StationPlace& place) {
        if (station_of_place.contains(place)) return true;
        if (stations_of_id.empty()) return false;
        if (!id_places && run_files) learn_id_places();
        return id_places && id_places->contains(place);
    }

    // What the points without an id at `place` gave before station `s`
    // claimed it, joined into the station's reading, each time taking the
    // value of the earlier file.
    void claim(const utils::StationPlace& place, std::size_t s) {
        auto node = unclaimed.extract(place);
        if (node.empty()) return;
        Reading& from = node.mapped();
        Reading& r = stations[s].reading;
        r.values_read += from.values_read;
        r.off_grid.add(from.off_grid);
        r.repeats.insert(r.repeats.end(), from.repeats.begin(), from.repeats.end());
        for (auto& f : from.failures) {
            if (!f.warning.empty()) f.warning = failure_with_warning(f.dataset, stations[s].sid_str, f.cause).warning;
            r.failures.push_back(std::move(f));
        }
        std::stable_sort(r.failures.begin(), r.failures.end(),
                         [](const Failure& a, const Failure& b) { return a.dataset < b.dataset; });
        if (from.series.times.empty()) return;
        start_reading(r);
        if (use_grid) {
            if (!r.aim) r.aim = from.aim;
            for (std::size_t i = 0; i < from.series.values.size(); ++i) {
                if (std::isnan(from.series.values[i])) continue;
                join_on_grid(r, i, from.series.values[i], from.series.files[i], kept_time(from, i));
            }
            return;
        }
        const auto keep_repeat = [&](const SeriesRepeat& rep) { r.repeats.push_back(rep); };
        r.off_grid.add_count(merge_series(r.series, std::move(from.series), !use_grid, keep_repeat).left_out);
    }

    // One extraction joined into each of `readings` (none: skipped).
    void read_into(Reading* (&readings)[2], const extract_station_timeseries_args& args, std::size_t k,
                   detail::ObsTimes& times) {
        const auto each = [&](const auto& f) {
            for (Reading* r : readings) {
                if (r) f(*r);
            }
        };
        const std::string& sid_str = args.site_id;
        try {
            std::string failure;
            auto res = detail::extract_guarded(times, args, &failure);
            if (!failure.empty()) each([&](Reading& r) { r.failures.push_back({k, where(k, failure), {}, {}}); });
            if (!res || res->time.empty()) return;
            StationSeries piece{.times = std::move(res->time), .values = std::move(res->value), .files = {}};
            sort_series(piece);
            const std::size_t read = piece.values.size();
            if (use_grid) {
                detail::GridLeftOut sharing;
                std::vector<Timestamp> at;
                std::optional<Duration> own_aim;
                detail::place_on_grid(piece, grid, sharing, &at, &own_aim);
                // Each value's point by its place on the grid.
                std::vector<std::size_t> place(piece.times.size());
                const auto& points = grid.points();
                auto p = points.begin();
                for (std::size_t j = 0; j < piece.times.size(); ++j) {
                    p = std::lower_bound(p, points.end(), *piece.times[j]);
                    place[j] = static_cast<std::size_t>(p - points.begin());
                }
                each([&](Reading& r) {
                    r.values_read += read;
                    r.off_grid.add(sharing);
                    start_reading(r);
                    if (!r.aim) r.aim = own_aim;
                    for (std::size_t j = 0; j < place.size(); ++j) {
                        join_on_grid(r, place[j], static_cast<float>(piece.values[j]), static_cast<std::uint32_t>(k),
                                     at[j]);
                    }
                });
                return;
            }
            detail::GridLeftOut sharing;
            const PackedObsSeries packed = pack_obs_series(piece, static_cast<std::uint32_t>(k));
            each([&](Reading& r) {
                r.values_read += read;
                r.off_grid.add(sharing);
                start_reading(r);
                const auto keep_repeat = [&](const SeriesRepeat& rep) { r.repeats.push_back(rep); };
                r.off_grid.add_count(merge_series(r.series, packed, !use_grid, keep_repeat).left_out);
            });
        } catch (const std::exception& e) {
            each([&](Reading& r) { fail_with_warning(r, k, sid_str, e.what()); });
        }
    }

    // A place several listed ids stand at in one dataset, and who measured
    // there when: the points without an id there in that dataset go by
    // their times (owner()).
    struct SharedPlace {
        // The ids standing there: (their first position there, station), in
        // the order of the dataset.
        std::vector<std::pair<std::size_t, std::size_t>> stations;
        // When each id measured there (a value present): (time, position,
        // station) in time order; of ids measuring at one time, the one
        // standing first in the dataset.
        std::vector<std::tuple<Timestamp, std::size_t, std::size_t>> measured;
        std::optional<std::size_t> before;  // the station of the place in the datasets before
        // The station a point without an id at `t` is: the id measuring
        // there nearest before it (or at it) in this dataset, else the
        // station of the place before this dataset, else the first id to
        // measure there after it; where none of the ids measures there, the
        // one standing first in the dataset.
        std::size_t owner(Timestamp t) const {
            const auto after = std::upper_bound(measured.begin(), measured.end(), t,
                                                [](Timestamp x, const auto& m) { return x < std::get<0>(m); });
            if (after != measured.begin()) return std::get<2>(*std::prev(after));
            return before ? *before : first();
        }
        // The first to measure there (the station of what was measured there
        // without an id in the datasets before) and the last (the station of
        // the place in the datasets after).
        std::size_t first() const { return measured.empty() ? stations.front().second : std::get<2>(measured.front()); }
        std::size_t last() const { return measured.empty() ? stations.front().second : std::get<2>(measured.back()); }
        // Whether an id measured there at `t`: owner(t) holds a value of its
        // own then, which the point without an id does not repeat (as in one
        // station's reading of one file, the first value present counts).
        bool measured_at(Timestamp t) const {
            const auto at = std::lower_bound(measured.begin(), measured.end(), t,
                                             [](const auto& m, Timestamp x) { return std::get<0>(m) < x; });
            return at != measured.end() && std::get<0>(*at) == t;
        }
    };

    // When the ids of `shared` measured at `place` in dataset `k` (their
    // own positions there alone).
    void learn_measured(SharedPlace& shared, const utils::StationPlace& place, const Dataset& ds,
                        const std::string& var_field, detail::ObsTimes& times) {
        for (const auto& [position, i] : shared.stations) {
            times.id_only_at = place;
            std::optional<ObsStationSeries> res;
            try {
                res = detail::extract_guarded(times, {.ds = ds, .idx = position, .time_field = names->time_field,
                                                      .var_field = var_field, .lat = coords[i].lat,
                                                      .lon = coords[i].lon, .lat_field = names->lat_field,
                                                      .lon_field = names->lon_field, .site_id = stations[i].sid_str,
                                                      .variable = variable, .station_radius = station_radius,
                                                      .start_date = start_date, .end_date = end_date,
                                                      .model_level = model_level, .config = config, .debug = debug});
            } catch (const std::exception&) {
                res.reset();  // its own read says the failure
            }
            times.id_only_at.reset();
            if (!res) continue;
            for (std::size_t v = 0; v < res->value.size() && v < res->time.size(); ++v) {
                if (res->time[v] && !std::isnan(res->value[v])) shared.measured.emplace_back(*res->time[v], position, i);
            }
        }
        // Of ids measuring at one time, the one standing first in the dataset.
        std::sort(shared.measured.begin(), shared.measured.end());
        shared.measured.erase(std::unique(shared.measured.begin(), shared.measured.end(),
                                          [](const auto& a, const auto& b) { return std::get<0>(a) == std::get<0>(b); }),
                              shared.measured.end());
    }

    // The points without an id at a shared place (position `idx` of
    // dataset `k`), each value joined into the station shared.owner() gives
    // at its time.
    void read_shared(const SharedPlace& shared, std::size_t idx, double lat, double lon, std::size_t k,
                     const Dataset& ds, const std::string& var_field, detail::ObsTimes& times) {
        const std::size_t failing = shared.last();
        std::optional<ObsStationSeries> res;
        try {
            std::string failure;
            res = detail::extract_guarded(times, {.ds = ds, .idx = idx, .time_field = names->time_field,
                                                  .var_field = var_field, .lat = lat, .lon = lon,
                                                  .lat_field = names->lat_field, .lon_field = names->lon_field,
                                                  .site_id = stations[failing].sid_str, .variable = variable,
                                                  .station_radius = station_radius, .start_date = start_date,
                                                  .end_date = end_date, .model_level = model_level,
                                                  .config = config, .debug = debug, .id_made = true},
                                          &failure);
            if (!failure.empty()) stations[failing].reading.failures.push_back({k, where(k, failure), {}, {}});
        } catch (const std::exception& e) {
            fail_with_warning(stations[failing].reading, k, stations[failing].sid_str, e.what());
            return;
        }
        if (!res || res->time.empty()) return;
        // Each value to its station, in the order read (the stations' pieces
        // keep the file's order, sort_series sorts each).
        std::map<std::size_t, StationSeries> pieces;
        for (std::size_t v = 0; v < res->value.size() && v < res->time.size(); ++v) {
            if (res->time[v] && shared.measured_at(*res->time[v])) continue;
            const std::size_t owner = res->time[v] ? shared.owner(*res->time[v]) : failing;
            StationSeries& piece = pieces[owner];
            piece.times.push_back(res->time[v]);
            piece.values.push_back(res->value[v]);
        }
        for (auto& [i, piece] : pieces) {
            Reading& r = stations[i].reading;
            sort_series(piece);
            r.values_read += piece.values.size();
            if (use_grid) {
                detail::GridLeftOut sharing;
                detail::place_on_grid(piece, grid, sharing);
                r.off_grid.add(sharing);
            }
            start_reading(r);
            const auto keep_repeat = [&](const SeriesRepeat& rep) { r.repeats.push_back(rep); };
            r.off_grid.add_count(
                merge_series(r.series, pack_obs_series(piece, static_cast<std::uint32_t>(k)), !use_grid, keep_repeat)
                    .left_out);
        }
    }

    // A failure as the report names it: the file's name and the cause.
    std::string where(std::size_t k, const std::string& cause) const {
        return fmt::format("{}: {}", file_name(path(k)), cause);
    }

    Failure failure_with_warning(std::size_t k, const std::string& sid_str, const std::string& cause) const {
        return {k, where(k, cause), fmt::format("Could not process station {} in dataset {}: {}", sid_str, path(k), cause),
                cause};
    }

    void fail_with_warning(Reading& r, std::size_t k, const std::string& sid_str, const std::string& cause) const {
        r.failures.push_back(failure_with_warning(k, sid_str, cause));
    }
};

ObsSeriesJoin::ObsSeriesJoin(const extract_station_values_args& args, std::optional<TimeGrid> grid,
                             std::string grid_step)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.variable = args.variable.value_or("");
    s.data_type = args.data_type;
    s.start_date = args.start_date;
    s.end_date = args.end_date;
    s.station_radius = args.station_radius;
    s.model_level = args.model_level;
    s.config = args.config;
    s.debug = args.debug;
    s.report = args.report;
    s.ghost = s.data_type.rfind("ghost_", 0) == 0 || s.data_type.rfind("ghost-", 0) == 0;
    s.period = detail::request_period(args.start_date, args.end_date);
    if (grid) {
        s.use_grid = true;
        s.time_freq = std::move(grid_step);
        s.grid_series = pack_obs_series({.times = Times(grid->points().begin(), grid->points().end()),
                                     .values = std::vector<double>(grid->points().size(), kNaN),
                                     .files = {}},
                                    0);
        s.grid = std::move(*grid);
    } else {
        s.inference.emplace("time", s.debug);
    }
    s.names = detail::extraction_names(s.variable, s.data_type, s.config);
    s.coords = args.station_coords;
    s.first_site_id = s.coords.empty() ? Value() : s.coords.front().site_id;
    // A station handed over without an id gets one no other station of the
    // list has.
    utils::FallbackIds fallback_ids([&](std::unordered_set<std::string>& taken) {
        for (const StationRecord& r : s.coords) {
            if (!detail::missing_id(r.site_id)) taken.insert(detail::id_text(r.site_id));
        }
    });
    s.stations.resize(s.coords.size());
    for (std::size_t i = 0; i < s.coords.size(); ++i) {
        const StationRecord& rec = s.coords[i];
        State::Station& st = s.stations[i];
        st.sid_str = detail::missing_id(rec.site_id) ? std::string() : detail::id_text(rec.site_id);
        st.id_made = rec.id_made || st.sid_str.empty();
        if (st.sid_str.empty()) st.sid_str = fallback_ids.at(i);
        st.placed = !std::isnan(rec.lat) && !std::isnan(rec.lon);
        if (!st.placed) continue;
        // A station without an id of its own is placed by its coordinates,
        // whatever a dataset holds under the id zem gave it.
        if (!st.id_made) {
            st.lookup_id = st.sid_str;
            s.stations_of_id[st.sid_str].push_back(i);
        }
        s.by_coordinates.push_back(i);
        if (const auto place = utils::station_place(rec.lat, rec.lon)) {
            s.listed_places.insert(*place);
            if (!st.id_made) {
                const auto [owner, added] = s.station_of_place.emplace(*place, i);
                if (!added && s.stations[owner->second].lookup_id != st.lookup_id) s.shared_listed.insert(*place);
            }
        }
    }
    // A place the list gives two ids is neither's until the files say whose
    // it is when (the ids measuring there, ObsSeriesJoin::add).
    for (const auto& place : s.shared_listed) s.station_of_place.erase(place);
    if (args.region_bounds.size() == 4) s.region.emplace(detail::region_box(args.region_bounds));
}

ObsSeriesJoin::ObsSeriesJoin(ObsSeriesJoin&&) noexcept = default;
ObsSeriesJoin& ObsSeriesJoin::operator=(ObsSeriesJoin&&) noexcept = default;
ObsSeriesJoin::~ObsSeriesJoin() = default;

void ObsSeriesJoin::run_files(RunFiles files) { state_->run_files = std::move(files); }

void ObsSeriesJoin::add(const Dataset* dataset) {
    State& s = *state_;
    const std::size_t k = s.datasets++;
    if (dataset) s.paths += detail::dataset_source(*dataset, "unknown");
    s.path_ends.push_back(s.paths.size());
    if (s.inference) s.inference->add(dataset, k);
    if (!s.names || !dataset) return;
    const Dataset& ds = *dataset;
    if (!s.time_field_resolved) {
        s.names->time_field = detail::time_field_of(ds, s.names->time_field, s.data_type, s.debug);
        s.time_field_resolved = true;
    }
    const std::string& dataset_var = s.names->dataset_var;
    std::optional<std::string> var_field;
    if (ds.contains(dataset_var)) {
        var_field = dataset_var;
    } else if (s.ghost) {
        for (const auto& name : ds.variable_names()) {
            if (name.rfind(dataset_var + "_prefiltered", 0) == 0) {
                var_field = name;
                if (s.debug) log::debug("Found GHOST variable '{}' (mapped from '{}')", name, dataset_var);
                break;
            }
        }
    }
    if (var_field) {
        s.any_holds = true;
    } else {
        s.note_held(ds);
        if (!s.ghost && s.debug) {
            log::debug("Skipping dataset {} - variable '{}' not found.", s.path(k), dataset_var);
        }
    }
    if (s.coords.empty()) return;

    // A station whose id some dataset holds is read by its id alone, from
    // every dataset that holds it: in another station's file (one file per
    // station) the nearest point would be that station. Every dataset read
    // counts, one without the variable too (a station file of a station
    // that does not measure it); one whose stations cannot be indexed
    // counts for none. Only a station whose id no dataset holds (a station
    // file whose ids the network does not write) is placed by its
    // coordinates: until its id turns up, a station is read both ways, and
    // its reading at the nearest point is dropped the moment a dataset
    // holds its id. A point without an id at a station's own place is that
    // station (as the station list has it), in every dataset: read for
    // every station, found by its id or not, whose id the dataset does not
    // hold.
    std::unique_ptr<detail::StationIndex> index;
    std::string unplaced;  // why the dataset's stations cannot be indexed
    try {
        auto prepared = std::make_unique<detail::StationIndex>();
        prepared->prepare(ds, s.names->lat_field, s.names->lon_field, s.names->time_field);
        index = std::move(prepared);
    } catch (const std::exception& e) {
        unplaced = e.what();
    }
    std::vector<std::pair<std::size_t, std::size_t>> by_id_here;  // (station, position)
    bool found_new = false;
    if (index && index->id_field && index->id_one_dim) {
        for (const auto& [id, position] : index->id_first) {
            const auto found = s.stations_of_id.find(id);
            if (found == s.stations_of_id.end()) continue;
            for (const std::size_t i : found->second) {
                State::Station& st = s.stations[i];
                if (!st.by_id) {
                    st.by_id = true;
                    // What it read at its own place stays.
                    if (st.read_nearest) st.reading = st.own_place ? std::move(*st.own_place) : State::Reading{};
                    st.own_place.reset();
                    st.read_nearest = false;
                    found_new = true;
                }
                by_id_here.emplace_back(i, position);
            }
        }
    }
    if (found_new) {
        std::erase_if(s.by_coordinates, [&](std::size_t i) { return s.stations[i].by_id; });
    }
    if (!var_field) return;
    if (!index) {
        // What keeps the stations from being placed fails every station.
        s.unreadable.emplace_back(k, std::move(unplaced));
        return;
    }
    detail::ObsTimes times;
    times.grid = detail::observation_grid(ds, *var_field);
    times.grid_ready = true;
    times.region = s.region;
    std::sort(by_id_here.begin(), by_id_here.end());
    // Every position of a listed id here (a record layout gives its id at
    // each record, which may stand at more than one place), in list order.
    std::vector<std::pair<std::size_t, std::size_t>> id_positions = by_id_here;
    if (index->ids_per_position) {
        id_positions.clear();
        for (std::size_t p = 0; p < index->id_texts.size(); ++p) {
            if (index->id_texts[p].empty()) continue;
            const auto found = s.stations_of_id.find(index->id_texts[p]);
            if (found == s.stations_of_id.end()) continue;
            for (const std::size_t i : found->second) id_positions.emplace_back(i, p);
        }
        std::sort(id_positions.begin(), id_positions.end());
    }
    // The places several listed ids stand at here (inside the region): a
    // point without an id there is the station's whose id measures there
    // nearest before its time (State::SharedPlace::owner), and none of those
    // ids takes the points there by its id.
    utils::PlaceMap<State::SharedPlace> shared;
    utils::PlaceSet shared_places;
    if (!times.grid) {
        // (first position there, station) of every listed id at each place
        utils::PlaceMap<std::vector<std::pair<std::size_t, std::size_t>>>
            at_place;
        for (const auto& [i, position] : id_positions) {
            if (position >= index->lats.size() || !s.inside(index->lats[position], index->lons[position])) continue;
            if (const auto place = utils::station_place(index->lats[position], index->lons[position])) {
                auto& ids = at_place[*place];
                if (ids.empty() || ids.back().second != i) ids.emplace_back(position, i);
            }
        }
        for (auto& [place, ids] : at_place) {
            if (ids.size() < 2) continue;
            State::SharedPlace& sp = shared[place];
            std::sort(ids.begin(), ids.end());
            sp.stations = std::move(ids);
            if (const auto owner = s.station_of_place.find(place); owner != s.station_of_place.end() &&
                                                                   s.placed_by_datasets.contains(place) &&
                                                                   s.stations[owner->second].by_id) {
                sp.before = owner->second;
            }
            shared_places.insert(place);
            s.learn_measured(sp, place, ds, *var_field, times);
        }
        if (!shared_places.empty()) times.shared_places = &shared_places;
    }
    // The places an id stands at in this dataset: the station's from this
    // dataset on (of several ids at one place here, the last to measure
    // there), which takes what was measured there without an id before (of
    // several, the first to measure there).
    utils::PlaceSet placed_here;
    for (const auto& [place, sp] : shared) {
        placed_here.insert(place);
        s.claim(place, sp.first());
        s.station_of_place[place] = sp.last();
        s.placed_by_datasets.insert(place);
    }
    for (const auto& [i, position] : id_positions) {
        // A place its id stands at here, inside the region, is the
        // station's from this dataset on (where it moved to), and so what
        // the points without an id there gave in the datasets before, if no
        // station stood there before it.
        if (position < index->lats.size() && s.inside(index->lats[position], index->lons[position])) {
            if (const auto place = utils::station_place(index->lats[position], index->lons[position])) {
                if (placed_here.insert(*place).second) {
                    s.station_of_place[*place] = i;
                    s.placed_by_datasets.insert(*place);
                    s.claim(*place, i);
                }
            }
        }
    }
    for (const auto& [i, position] : by_id_here) s.read(i, position, k, ds, *var_field, times);
    // Stations found by their ids, at points without an id here at a place
    // their ids stood at in this or an earlier dataset. The points at the
    // station's own place and at the places of its id here are read with
    // its id; the others here.
    if (!times.grid && !index->without_id.empty() && !index->coord_failure) {
        // Per station read by its id here: its own place and those of its id here.
        std::unordered_map<std::size_t, utils::PlaceSet> read_at;
        for (const auto& [i, position] : by_id_here) {
            if (const auto place = utils::station_place(s.coords[i].lat, s.coords[i].lon)) read_at[i].insert(*place);
        }
        if (!by_id_here.empty() && index->ids_per_position) {
            for (std::size_t p = 0; p < index->id_texts.size() && p < index->lats.size(); ++p) {
                if (index->id_texts[p].empty()) continue;
                const auto found = s.stations_of_id.find(index->id_texts[p]);
                if (found == s.stations_of_id.end()) continue;
                const auto place = utils::station_place(index->lats[p], index->lons[p]);
                if (!place) continue;
                for (const std::size_t i : found->second) read_at[i].insert(*place);
            }
        }
        std::vector<std::pair<std::size_t, std::size_t>> at_places;  // (station, position)
        std::vector<std::pair<std::size_t, const State::SharedPlace*>> at_shared;  // (position, place)
        for (const auto& [place, position] : index->without_id) {
            if (const auto sp = shared.find(place); sp != shared.end()) {
                at_shared.emplace_back(position, &sp->second);
                continue;
            }
            const auto it = s.station_of_place.find(place);
            if (it == s.station_of_place.end()) continue;
            const std::size_t i = it->second;
            if (!s.stations[i].by_id) continue;
            if (const auto r = read_at.find(i); r != read_at.end() && r->second.contains(place)) continue;
            at_places.emplace_back(i, position);
        }
        std::sort(at_shared.begin(), at_shared.end());
        for (const auto& [position, sp] : at_shared) {
            s.read_shared(*sp, position, index->lats[position], index->lons[position], k, ds, *var_field, times);
        }
        std::sort(at_places.begin(), at_places.end());
        for (const auto& [i, position] : at_places) {
            s.read(i, position, k, ds, *var_field, times, /*nearest=*/false, /*at_place_only=*/true);
        }
    }
    // A gridded field is read at every station's own place: its grid cell,
    // or no series (and no failure) where the grid does not reach it.
    // The first position at each place whose id no station of the list
    // holds, found once a station without an id looks for one.
    std::optional<utils::PlaceMap<std::size_t>> unlisted_at;
    for (const std::size_t i : s.by_coordinates) {
        if (times.grid) {
            s.read(i, 0, k, ds, *var_field, times);
            continue;
        }
        State::Station& st = s.stations[i];
        const StationRecord& rec = s.coords[i];
        std::optional<std::size_t> idx;
        bool nearest = false;
        if (st.lookup_id.empty()) {
            // A station without an id of its own reads the points at its
            // place that are no listed station's: none where a station with
            // an id stands (the points without an id there are that
            // station's); else the point without an id there, or, failing
            // one, a point whose id no station of the list holds (the
            // station the row stands for, under a name the list does not
            // give). A point whose id the list holds is that station's.
            const auto place = utils::station_place(rec.lat, rec.lon);
            if (!place || s.place_of_an_id(*place)) continue;
            try {
                idx = index->without_id_at(rec.lat, rec.lon);
            } catch (const std::exception& e) {
                s.fail_with_warning(st.reading, k, st.sid_str, e.what());
                continue;
            }
            if (!idx && index->ids_per_position) {
                if (!unlisted_at) {
                    unlisted_at.emplace();
                    for (std::size_t p = 0; p < index->id_texts.size() && p < index->lats.size(); ++p) {
                        if (index->id_texts[p].empty() || s.stations_of_id.contains(index->id_texts[p])) continue;
                        if (const auto at = utils::station_place(index->lats[p], index->lons[p])) {
                            unlisted_at->emplace(*at, p);
                        }
                    }
                }
                if (const auto it = unlisted_at->find(*place); it != unlisted_at->end()) idx = it->second;
            }
            if (idx) s.read(i, *idx, k, ds, *var_field, times);
            continue;
        }
        try {
            // A point without an id at its own place, else the nearest point
            // that is no other station's.
            idx = index->without_id_at(rec.lat, rec.lon);
            if (!idx) {
                idx = index->find(rec.site_id, st.lookup_id, rec.lat, rec.lon, s.station_radius, s.first_site_id,
                                  s.debug, /*by_coordinates=*/true);
                nearest = true;
            }
        } catch (const std::exception& e) {
            s.fail_with_warning(st.reading, k, st.sid_str, e.what());
            if (st.own_place) s.fail_with_warning(*st.own_place, k, st.sid_str, e.what());
            continue;
        }
        // A place is one station's: a station with an id listed where
        // another stood first reads nothing there by its coordinates (the
        // points without an id there are the first's, which its id alone
        // does not place).
        if (idx && !st.lookup_id.empty()) {
            if (const auto place = utils::station_place(rec.lat, rec.lon)) {
                // At a place the list gives another id too, nothing until a
                // dataset says whose it is.
                const auto owner = s.station_of_place.find(*place);
                if ((owner != s.station_of_place.end() && owner->second != i) || s.undecided(*place)) continue;
            }
        }
        if (idx) s.read(i, *idx, k, ds, *var_field, times, nearest);
    }
    // The points without an id inside the region at a place that no station
    // stands at so far, kept for a station with an id that a later dataset
    // places there.
    if (!times.grid && !s.stations_of_id.empty() && !index->coord_failure) {
        std::vector<std::pair<utils::StationPlace, std::size_t>> unclaimed;
        for (const auto& [place, position] : index->without_id) {
            if (s.station_of_place.contains(place)) continue;
            if (!s.inside(index->lats[position], index->lons[position])) continue;
            if (!s.id_places && s.run_files) s.learn_id_places();
            // Kept only where a listed id stands in a later dataset (else
            // the station the list places there, if any, has read it);
            // without the run's datasets, everywhere but a listed place.
            // A place the list gives several ids keeps them too, claimed by
            // the first of those ids a dataset gives there, else said
            // (unattributed()).
            if (s.id_places ? !s.id_places->contains(place) && !s.shared_listed.contains(place)
                            : s.listed_places.contains(place) && !s.shared_listed.contains(place)) {
                continue;
            }
            unclaimed.emplace_back(place, position);
        }
        std::sort(unclaimed.begin(), unclaimed.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [place, position] : unclaimed) {
            s.read_unclaimed(place, position, index->lats[position], index->lons[position], k, ds, *var_field, times);
        }
    }
    warn_entries_left_out(s.path(k), times.entries_left_out);
}

StationPair ObsSeriesJoin::take() {
    State& s = *state_;
    if (!s.names) return {};
    // Without a grid the step is only said (under debug).
    if (s.inference && s.debug) s.inference->frequency();
    const std::string& variable = s.variable;
    if (!s.any_holds && s.files_without > 0) {
        log::warning("No observation file holds '{}' (the name of {} for network {}): {} file{} read, their data "
                     "variables: {}",
                     s.names->dataset_var, variable, s.data_type, s.files_without, s.files_without == 1 ? "" : "s",
                     s.held.empty() ? std::string("none") : join(s.held, ", "));
    }
    StationList station_timeseries, station_means;
    RepeatsAcrossFiles repeats;
    SeriesReport report;
    report.extracted = true;
    std::size_t values_read = 0;
    detail::GridLeftOutOfStations off_grid;
    std::size_t failed_at_places = 0;
    for (std::size_t i = 0; i < s.stations.size(); ++i) {
        State::Station& st = s.stations[i];
        if (!st.placed) continue;
        ++report.stations;
        State::Reading& r = st.reading;
        // The station's failures in dataset order: its own, and those of
        // the datasets no station could be placed in.
        bool station_failed = false;
        auto failed = [&](const State::Failure& f) {
            station_failed = true;
            if (report.first_cause.empty()) report.first_cause = f.where;
        };
        auto own = r.failures.begin();
        for (const auto& [dataset, cause] : s.unreadable) {
            for (; own != r.failures.end() && own->dataset < dataset; ++own) {
                if (!own->warning.empty()) log::warning("{}", own->warning);
                failed(*own);
            }
            const State::Failure f = s.failure_with_warning(dataset, st.sid_str, cause);
            log::warning("{}", f.warning);
            failed(f);
        }
        for (; own != r.failures.end(); ++own) {
            if (!own->warning.empty()) log::warning("{}", own->warning);
            failed(*own);
        }
        if (station_failed) {
            ++report.failed;
            ++failed_at_places;
        }
        for (const SeriesRepeat& rep : r.repeats) repeats.add(rep, st.sid_str);
        values_read += r.values_read;
        off_grid.add(st.sid_str, r.off_grid);
        s.start_reading(r);
        StationSeries joined = unpack_series(std::move(r.series));
        r = State::Reading{};
        if (std::any_of(joined.values.begin(), joined.values.end(), [](double v) { return !std::isnan(v); })) {
            ++report.with_values;
        }
        detail::add_station(station_timeseries, station_means, s.coords[i], st.sid_str, variable,
                            std::move(joined.times), std::move(joined.values), s.period);
    }
    repeats.warn([&](std::size_t k) { return s.path(k); });
    s.warn_unattributed();
    if (failed_at_places > 0) {
        log::warning("Could not read {} at {} of {} station(s) from the {} datasets; first cause: {}", variable,
                     failed_at_places, report.stations, s.data_type, report.first_cause);
    }
    detail::finish_extraction(std::move(report), s.any_holds, values_read, s.names->dataset_var, variable, s.report,
                              off_grid, s.time_freq);
    if (s.debug) log::debug("Total stations processed: {}", station_timeseries.size());
    s.stations.clear();
    return {std::move(station_timeseries), std::move(station_means)};
}

}  // namespace zem::stations

// Times of the station datasets: time values decoded to timestamps (from
// the decoded values a reader left in the attributes, time variables,
// numbers or texts), the request's dates, a dataset's source name, and the
// time step of a list of datasets (infer_time_frequency_from_datasets), and
// the uniform time grid of the station series that step lays out and the
// placing of a series' values on it (place_on_grid).
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <cmath>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/series_step.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace detail {

// A date text ("%Y-%m-%d", with or without a clock time); ValueError otherwise.
Timestamp parse_date(const std::string& text) {
    if (auto t = parse_timestamp(text)) return *t;
    throw ValueError(fmt::format("Unable to parse date '{}'", text));
}

// Time values as timestamps: times stay, texts are read as time cells
// (parse_time_cell: ISO forms, "T", a zone taken to UTC; ValueError when a
// text is no time), null is NaT. Numbers count nanoseconds since 1970.
Times to_times(const Value& values) {
    Times out;
    if (!values.is_array()) throw TypeError("time values are not a list");
    out.reserve(values.size());
    for (const auto& v : values) {
        if (v.is_null()) {
            out.emplace_back();
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (s.empty() || s == "NaT") {
                out.emplace_back();
                continue;
            }
            auto t = parse_time_cell(s);
            if (!t) throw ValueError(fmt::format("Unable to parse time '{}'", s));
            out.push_back(*t);
        } else if (v.is_number_integer()) {
            out.push_back(Timestamp(Duration(v.get<std::int64_t>())));
        } else if (v.is_number()) {
            double d = v.get<double>();
            if (std::isnan(d)) {
                out.emplace_back();
            } else {
                out.push_back(Timestamp(Duration(static_cast<std::int64_t>(d))));
            }
        } else {
            throw TypeError(fmt::format("not a time: {}", v.dump()));
        }
    }
    return out;
}

// The values of a variable as timestamps: times as they are, numbers as
// nanoseconds since 1970 (the general conversion), texts read as time
// cells (parse_time_cell), as the readers of tables read them.
Times variable_times(const Variable& v) {
    switch (v.dtype()) {
        case VarType::time: return Times(v.values<OptTime>().begin(), v.values<OptTime>().end());
        case VarType::string: {
            Times out;
            for (const auto& s : v.values<OptString>()) {
                if (!s || s->empty()) {
                    out.emplace_back();
                    continue;
                }
                auto t = parse_time_cell(*s);
                if (!t) throw ValueError(fmt::format("Unable to parse time '{}'", *s));
                out.push_back(*t);
            }
            return out;
        }
        case VarType::int64: {
            Times out;
            for (auto x : v.values<std::int64_t>()) out.push_back(Timestamp(Duration(x)));
            return out;
        }
        case VarType::float64:
        case VarType::float32: {
            Times out;
            for (double d : v.to_doubles()) {
                if (std::isnan(d)) {
                    out.emplace_back();
                } else {
                    out.push_back(Timestamp(Duration(static_cast<std::int64_t>(d))));
                }
            }
            return out;
        }
        case VarType::duration: break;
    }
    throw TypeError(fmt::format("cannot convert {} values to times", var_type_name(v.dtype())));
}

const Value* decoded_time_attr(const Dataset& ds) {
    if (!ds.attrs.is_object()) return nullptr;
    auto it = ds.attrs.find("_decoded_time_values");
    return it == ds.attrs.end() ? nullptr : &*it;
}

std::string dataset_source(const Dataset& ds, const std::string& fallback) {
    if (ds.encoding.is_object()) {
        auto it = ds.encoding.find("source");
        if (it != ds.encoding.end() && !it->is_null()) return py_str(*it);
    }
    return fallback;
}

}  // namespace detail

using detail::decoded_time_attr;
using detail::dataset_source;
using detail::to_times;
using detail::variable_times;

// ---------------------------------------------------------------------------
// Time-step inference

namespace detail {

namespace {

// The station of each row along the time dimension of `ds` (a CSV
// network's table: one row per station and time, its station column along
// that dimension; without ids, its rows' places), numbered from 0 as met,
// where the rows name more than one station: their times are one step of
// each station, not the steps of one series. Empty otherwise.
std::vector<std::uint32_t> stations_of_rows(const Dataset& ds, const std::string& time_field) {
    const Variable& tv = ds[time_field];
    if (tv.ndim() != 1) return {};
    std::vector<std::uint32_t> out;
    out.reserve(tv.size());
    std::uint32_t count = 0;
    const std::optional<std::string> name = utils::station_id_variable(ds);
    if (!name) {
        const data::StationCoordinates places = data::station_coordinates(ds);
        if (places.lat.empty() || places.lon.empty()) return {};
        const Variable& la = ds[places.lat];
        const Variable& lo = ds[places.lon];
        if (la.dims() != tv.dims() || lo.dims() != tv.dims() || !la.is_numeric() || !lo.is_numeric()) return {};
        utils::PlaceMap<std::uint32_t> seen;
        for (std::size_t i = 0; i < la.size(); ++i) {
            const auto place = utils::station_place(la.number_at(i), lo.number_at(i));
            // A row without a place stands alone (no step with any other).
            out.push_back(place ? seen.emplace(*place, count).first->second : count);
            if (!place || out.back() == count) ++count;
        }
    } else {
        if (ds[*name].dims() != tv.dims()) return {};
        const Variable& ids = ds[*name];
        std::unordered_map<std::string, std::uint32_t> seen;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto id = utils::site_id_at(ids, i);
            out.push_back(id ? seen.emplace(*id, count).first->second : count);
            if (!id || out.back() == count) ++count;
        }
    }
    if (count < 2) return {};
    return out;
}

// How many stations the rows along the time dimension of `ds` name
// (stations_of_rows), when more than one; 0 otherwise.
std::size_t rows_of_stations(const Dataset& ds, const std::string& time_field) {
    const std::vector<std::uint32_t> rows = stations_of_rows(ds, time_field);
    return rows.empty() ? 0 : *std::max_element(rows.begin(), rows.end()) + 1;
}

}  // namespace

FrequencyInference::FrequencyInference(std::string time_field, bool debug, bool quiet)
    : time_field_(std::move(time_field)), debug_(debug && !quiet), quiet_(quiet) {}

void FrequencyInference::add(const Dataset* ds, std::size_t index) {
    ++datasets_;
    try {
        if (!ds) {
            if (debug_) log::debug("Dataset {}: None/invalid, skipping", index);
            return;
        }
        if (!ds->contains(time_field_)) {
            std::optional<std::string> found;
            for (const auto& dim : ds->dim_names()) {
                if (ds->contains(dim) && (*ds)[dim].dtype() == VarType::time) {
                    found = dim;
                    break;
                }
            }
            if (!found) {
                if (debug_) log::debug("Dataset {}: '{}' not found", index, time_field_);
                return;
            }
            time_field_ = *found;
        }
        Times times;
        if (const Value* dec = decoded_time_attr(*ds)) {
            times = to_times(*dec);
            if (debug_) log::debug("Dataset {}: Using pre-decoded time values from metadata", index);
        } else {
            times = variable_times((*ds)[time_field_]);
        }
        if (times.empty()) {
            if (debug_) log::debug("Dataset {}: Empty or invalid time values", index);
            return;
        }
        std::optional<Timestamp> mn, mx;
        for (const auto& t : times) {
            if (!t) continue;
            if (!mn || *t < *mn) mn = *t;
            if (!mx || *t > *mx) mx = *t;
        }
        std::string source = dataset_source(*ds, fmt::format("dataset_{}", index));
        if (times.size() >= 2 && mn && *mn == *mx) {
            // A table of stations' rows at one time is one step of each.
            if (const std::size_t stations = rows_of_stations(*ds, time_field_)) {
                if (debug_) {
                    log::debug("Dataset {} ({}): one time ({}) in the rows of {} stations, skipping", index, source,
                               format_timestamp(mn), stations);
                }
                return;
            }
            if (!quiet_) log::warning(
                "Dataset {} ({}): All time values are identical ({}). Time decoding may have failed. Skipping "
                "for frequency inference.",
                index, std::filesystem::path(source).filename().string(), format_timestamp(times.front()));
            return;
        }
        if (debug_) {
            log::debug("Dataset {} ({}): {} time values", index, source, times.size());
            log::debug("  Time range: {} to {}", format_timestamp(mn), format_timestamp(mx));
        }
        if (times.size() < 2) {
            if (debug_) log::debug("Dataset {}: Less than 2 time values, skipping", index);
            return;
        }
        std::size_t valid = 0, kept = 0;
        // The spacings of each station's own series: rows of several
        // stations (a network's table, however its rows are ordered) are
        // taken station by station, so that neither the order of the rows
        // nor another station's times make a step (hourly values at hh:30
        // of one station between those on the hour of another are no
        // 30-minute series).
        std::vector<std::uint32_t> station =
            times.size() == (*ds)[time_field_].size() ? stations_of_rows(*ds, time_field_) : std::vector<std::uint32_t>{};
        std::vector<std::size_t> order;
        if (!station.empty()) {
            // The rows by station, each station's in their own order.
            const std::uint32_t n = *std::max_element(station.begin(), station.end()) + 1;
            std::vector<std::size_t> first(static_cast<std::size_t>(n) + 1, 0);
            for (const std::uint32_t k : station) ++first[k + 1];
            for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
            order.resize(times.size());
            for (std::size_t i = 0; i < times.size(); ++i) order[first[station[i]]++] = i;
        }
        const auto row = [&](std::size_t j) { return order.empty() ? j : order[j]; };
        for (std::size_t j = 1; j < times.size(); ++j) {
            const std::size_t a = row(j - 1), b = row(j);
            if (!order.empty() && station[a] != station[b]) continue;
            if (!times[b] || !times[a]) continue;
            ++valid;
            if (*times[a] < *times[b]) {
                tally_.add_pair(*times[a], *times[b]);
                ++kept;
            }
        }
        if (valid == 0) {
            if (debug_) log::debug("Dataset {}: No valid time differences", index);
            return;
        }
        if (kept == 0) {
            if (debug_) log::debug("Dataset {}: All time differences are zero (duplicates)", index);
            return;
        }
        for (const auto& t : times) {
            if (t) tally_.add_time(*t);
        }
        if (debug_) log::debug("Dataset {}: Added {} time differences", index, kept);
    } catch (const std::exception& e) {
        if (debug_) log::debug("Dataset {}: Could not infer frequency: {}", index, e.what());
    }
}

namespace {

// The frequency text of a median difference: its count truncated in the
// largest unit it reaches.
std::string frequency_text(std::int64_t median_ns) {
    const double s = static_cast<double>(median_ns) / 1e9;
    if (s < 60) return fmt::format("{}S", static_cast<std::int64_t>(s));
    if (s < 3600) return fmt::format("{}T", static_cast<std::int64_t>(s / 60));
    if (s < 86400) return fmt::format("{}H", static_cast<std::int64_t>(s / 3600));
    if (s < 604800) return fmt::format("{}D", static_cast<std::int64_t>(s / 86400));
    return fmt::format("{}W", static_cast<std::int64_t>(s / 604800));
}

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

}  // namespace

namespace {

std::pair<std::int64_t, std::int64_t> month_span_days_of(std::int64_t n) {
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max(), longest = 0;
    for (std::int64_t m = 0; m < 4800; ++m) {
        const std::int64_t end = m + n;
        const std::int64_t days = days_from_civil(2000 + floor_div(end, 12), static_cast<int>(floor_mod(end, 12)) + 1, 1) -
                                  days_from_civil(2000 + m / 12, static_cast<int>(m % 12) + 1, 1);
        shortest = std::min(shortest, days);
        longest = std::max(longest, days);
    }
    return {shortest, longest};
}

}  // namespace

std::pair<std::int64_t, std::int64_t> month_span_days(std::int64_t n) {
    // Read for every value of a monthly series: the steps series have (up
    // to two years) are counted once.
    constexpr std::int64_t kKept = 24;
    static const auto kept = [] {
        std::array<std::pair<std::int64_t, std::int64_t>, kKept + 1> out{};
        for (std::int64_t k = 1; k <= kKept; ++k) out[static_cast<std::size_t>(k)] = month_span_days_of(k);
        return out;
    }();
    return n >= 1 && n <= kKept ? kept[static_cast<std::size_t>(n)] : month_span_days_of(n);
}

std::string step_text(const GridStep& step, const std::string& frequency) {
    if (step.months == 0) return frequency;
    return fmt::format("{} month{}", step.months, step.months == 1 ? "" : "s");
}

namespace {

// The times of a dataset as the step is inferred from them: the decoded
// values a reader left, else its time variable (`time_field`, else the
// first dimension holding times); none without either.
std::optional<Times> times_of(const Dataset& ds, const std::string& time_field) {
    if (const Value* dec = decoded_time_attr(ds)) return to_times(*dec);
    if (ds.contains(time_field)) return variable_times(ds[time_field]);
    for (const auto& dim : ds.dim_names()) {
        if (ds.contains(dim) && ds[dim].dtype() == VarType::time) return variable_times(ds[dim]);
    }
    return std::nullopt;
}

// The month of `t` counted from January of year 0, and where that month begins.
std::int64_t month_number(const Timestamp& t) {
    const TimeParts p = split_timestamp(t);
    return static_cast<std::int64_t>(p.year) * 12 + (p.month - 1);
}

// The point of month `m` (month_number) at `in_month` from its start, a day
// past the month's end taken as its last day at the same time of day; none
// out of the time range.
std::optional<Timestamp> month_point(std::int64_t m, Duration in_month) {
    const std::int64_t year = floor_div(m, 12);
    const int month = static_cast<int>(floor_mod(m, 12)) + 1;
    const std::int64_t length = days_in_month(static_cast<int>(year), month);
    std::int64_t ns = in_month.count();
    const std::int64_t day = floor_div(ns, kNanosecondsPerDay);
    if (day >= length) ns = (length - 1) * kNanosecondsPerDay + floor_mod(ns, kNanosecondsPerDay);
    return timestamp_from_days(days_from_civil(year, month, 1), ns);
}

}  // namespace

namespace {

// Where `t` lies in a step of `step` nanoseconds counted from `start`
// (wide: the two may lie further apart than a duration holds).
std::int64_t place_in_step(Timestamp t, Timestamp start, std::int64_t step) {
    const __int128 d = static_cast<__int128>(t.time_since_epoch().count()) - start.time_since_epoch().count();
    const __int128 r = d % step;
    return static_cast<std::int64_t>(r < 0 ? r + step : r);
}

// The place in a step of `step` nanoseconds that more than half of the
// times share (`places`: each place taken, ascending, with how many times
// take it), places within an eighth of the step of one another counting
// as one (values stamped a few minutes off their step's time): of the
// places, the one most times lie near, of two as many the one more times
// take (the step's own time among jittered stamps: 59 among values at
// hh:59 and one stamped on the hour), then the earlier. None where no place
// holds a majority: a place a minority of the times share is jitter, not
// the series' phase.
std::optional<std::int64_t> shared_place(const std::vector<std::pair<std::int64_t, std::size_t>>& places,
                                         std::int64_t step) {
    if (places.empty()) return std::nullopt;
    if (places.size() == 1) return places.front().first;
    std::size_t total = 0;
    for (const auto& [place, count] : places) total += count;
    const std::int64_t near = step / 8;
    // The places once more a step before and after, for the nearness
    // across the step's ends (a place of 59:00 near one of 00:05).
    std::vector<std::int64_t> at;
    std::vector<std::size_t> upto{0};  // times taking the places before each
    at.reserve(3 * places.size());
    upto.reserve(3 * places.size() + 1);
    for (const std::int64_t shift : {-step, std::int64_t{0}, step}) {
        for (const auto& [place, count] : places) {
            at.push_back(place + shift);
            upto.push_back(upto.back() + count);
        }
    }
    std::optional<std::int64_t> best;
    std::size_t most = 0, own = 0;
    for (const auto& [place, count] : places) {
        const auto lo = std::lower_bound(at.begin(), at.end(), place - near) - at.begin();
        const auto hi = std::upper_bound(at.begin(), at.end(), place + near) - at.begin();
        const std::size_t n = upto[static_cast<std::size_t>(hi)] - upto[static_cast<std::size_t>(lo)];
        if (n > most || (n == most && count > own)) {
            most = n;
            own = count;
            best = place;
        }
    }
    return 2 * most > total ? best : std::nullopt;
}

}  // namespace

GridPhase grid_phase(const DatasetList& datasets, const GridStep& step, Timestamp start, Timestamp end) {
    // A step that divides a day gives every day the same points from the
    // period's start (midnight): each value has points in its own day. The
    // place in the step the times take most often is where the series'
    // step puts each point's value (its aim).
    const bool from_midnight =
        step.months == 0 && step.fixed.count() > 0 && kNanosecondsPerDay % step.fixed.count() == 0;
    // How often each place in the step is taken (a map keeps the earlier of
    // two as often first).
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> seen;
    const std::int64_t first_month = month_number(start);
    for (const Dataset* ds : datasets) {
        if (!ds) continue;
        std::optional<Times> times;
        try {
            times = times_of(*ds, "time");
        } catch (const std::exception&) {
            continue;  // times that cannot be read give no phase (nor any value)
        }
        if (!times) continue;
        for (const auto& t : *times) {
            if (!t || *t < start || *t > end) continue;
            if (step.months == 0) {
                ++seen[{place_in_step(*t, start, step.fixed.count()), 0}];
            } else {
                const std::int64_t m = month_number(*t);
                const Timestamp month_start = *timestamp_from_days(days_from_civil(floor_div(m, 12),
                                                                                   static_cast<int>(floor_mod(m, 12)) + 1, 1));
                ++seen[{floor_mod(m - first_month, step.months), (*t - month_start).count()}];
            }
        }
    }
    GridPhase phase;
    phase.from_midnight = from_midnight;
    if (from_midnight) {
        // The place most of the data's times share, else the points' own.
        std::vector<std::pair<std::int64_t, std::size_t>> places;
        places.reserve(seen.size());
        for (const auto& [place, count] : seen) places.emplace_back(place.first, count);
        phase.aim = Duration(shared_place(places, step.fixed.count()).value_or(0));
        return phase;
    }
    std::size_t most = 0;
    for (const auto& [place, count] : seen) {
        if (count <= most) continue;
        most = count;
        if (step.months == 0) {
            phase.offset = Duration(place.first);
        } else {
            phase.first_month = place.first;
            phase.in_month = Duration(place.second);
        }
    }
    return phase;
}

std::vector<Timestamp> uniform_time_grid(Timestamp start, Timestamp end, const GridStep& step, const GridPhase& phase,
                                         std::size_t limit) {
    std::vector<Timestamp> out;
    if (end < start) return out;
    if (step.months == 0) {
        const Timestamp first = start + phase.offset;
        if (first > end) return out;
        const std::size_t n = static_cast<std::size_t>((end - first) / step.fixed) + 1;
        if (n > limit) throw ValueError(fmt::format("a grid of {} points is beyond what can be held", n));
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) out.push_back(first + step.fixed * static_cast<std::int64_t>(k));
        return out;
    }
    for (std::int64_t m = month_number(start) + phase.first_month;; m += step.months) {
        const std::optional<Timestamp> t = month_point(m, phase.in_month);
        if (!t || *t > end) break;
        if (*t < start) continue;
        if (out.size() == limit) {
            throw ValueError(fmt::format("a grid of more than {} points is beyond what can be held", limit));
        }
        out.push_back(*t);
    }
    return out;
}

std::optional<TimeGrid> source_time_grid(const DatasetList& datasets, const GridStep& step,
                                         const std::pair<Timestamp, Timestamp>& period, std::size_t limit) {
    const auto& [start, end] = period;
    const GridPhase phase = grid_phase(datasets, step, start, end);
    std::vector<Timestamp> points = uniform_time_grid(start, end, step, phase, limit);
    if (points.empty()) return std::nullopt;
    return TimeGrid(std::move(points), start, end, phase.aim, phase.from_midnight ? step.fixed : Duration{});
}

void GridLeftOut::add(Timestamp time, Timestamp kept) {
    ++count;
    if (first.size() < kNamed) first.emplace_back(time, kept);
}

void GridLeftOut::add(const GridLeftOut& other) {
    count += other.count;
    for (const auto& [time, kept] : other.first) {
        if (first.size() < kNamed) first.emplace_back(time, kept);
    }
}

void GridLeftOutOfStations::add(const std::string& station, const GridLeftOut& left_out) {
    if (left_out.count == 0) return;
    count += left_out.count;
    ++stations;
    if (named.size() == kNamed) return;
    std::vector<std::string> times;
    for (const auto& [time, kept] : left_out.first) {
        times.push_back(fmt::format("{} beside {}", format_timestamp(time), format_timestamp(kept)));
    }
    if (times.empty()) {
        named.push_back(fmt::format("{}: {}", station, left_out.count));
    } else {
        named.push_back(fmt::format("{}: {}{}", station, join(times, ", "),
                                    left_out.count > times.size() ? ", ..." : ""));
    }
}

void place_on_grid(StationSeries& piece, const TimeGrid& grid, GridLeftOut& left_out,
                   std::vector<Timestamp>* kept_at, std::optional<Duration>* own_aim) {
    if (kept_at) kept_at->clear();
    if (grid.points().empty()) return;
    const bool files = piece.files.size() == piece.values.size();
    // Each value with a point: its position, its time and its point.
    struct Placed {
        std::size_t i;
        Timestamp t, point;
    };
    std::vector<Placed> placed;
    placed.reserve(piece.times.size());
    // The series' own place in the step, else the data's.
    std::vector<Timestamp> present;
    present.reserve(piece.times.size());
    for (const std::optional<Timestamp>& t : piece.times) {
        if (t) present.push_back(*t);
    }
    const std::optional<Duration> own = grid.aim_of(present);
    const Duration aim = own.value_or(grid.aim());
    if (own_aim) *own_aim = own;
    for (std::size_t i = 0; i < piece.times.size(); ++i) {
        const std::optional<Timestamp>& t = piece.times[i];
        if (!t) continue;
        if (const std::optional<Timestamp> at = grid.place(*t, aim)) placed.push_back({i, *t, *at});
    }
    // By point, the kept one first: the nearest the series' step (keeps),
    // of one time the first present, then in the order given.
    const bool apart = std::adjacent_find(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
                           return !(a.point < b.point);
                       }) == placed.end();
    if (!apart) std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
        if (a.point != b.point) return a.point < b.point;
        if (a.t != b.t) return grid.keeps(a.point, a.t, b.t, aim);
        return !std::isnan(piece.values[a.i]) && std::isnan(piece.values[b.i]);
    });
    StationSeries out;
    out.times.reserve(placed.size());
    out.values.reserve(placed.size());
    if (files) out.files.reserve(placed.size());
    Timestamp kept_time{};
    for (const Placed& p : placed) {
        const double v = piece.values[p.i];
        if (!out.times.empty() && out.times.back() == p.point) {
            if (!std::isnan(v)) left_out.add(p.t, kept_time);
            continue;
        }
        kept_time = p.t;
        if (kept_at) kept_at->push_back(p.t);
        out.times.emplace_back(p.point);
        out.values.push_back(v);
        if (files) out.files.push_back(piece.files[p.i]);
    }
    piece = std::move(out);
}

std::string FrequencyInference::frequency() const {
    if (datasets_ == 0) {
        if (debug_) log::debug("No datasets provided - defaulting to hourly");
        return "H";
    }
    const std::optional<SeriesStep> step = tally_.step();
    if (!step) {
        if (debug_) log::warning("No valid time differences found in any dataset - defaulting to hourly");
        return "H";
    }
    const std::string spacing = frequency_text(step->months() > 0 ? tally_.median()->count() : step->fixed().count());
    const std::string result = step->months() > 0 ? step_text({.months = step->months()}, spacing) : spacing;
    if (debug_) {
        log::debug("Inferred time frequency from {} time differences: {} (median diff: {})", tally_.pairs(), result,
                   format_duration(*tally_.median()));
    }
    return result;
}

GridStep FrequencyInference::grid_step() const {
    // The step of the series' rule (series_step): calendar months, or the
    // median spacing, a spacing the data have (the mean of two middle ones
    // may be none of theirs, such as 45 days between monthly means of 1
    // January, 1 February and 1 April, a grid of 6 weeks that moves
    // February's value to the 12th and April's into March), its count
    // truncated in its unit (90 minutes: an hour).
    const std::optional<SeriesStep> step = tally_.step();
    if (!step) return {.fixed = std::chrono::hours(1)};
    if (step->months() > 0) return {.months = step->months()};
    return {.fixed = frequency_step(frequency_text(step->fixed().count()))};
}

}  // namespace detail

TimeGrid::TimeGrid(std::vector<Timestamp> points, Timestamp start, Timestamp end, Duration aim, Duration day_step)
    : points_(std::move(points)), start_(start), end_(end), aim_(aim), day_step_(day_step) {}

std::optional<Duration> TimeGrid::aim_of(const std::vector<Timestamp>& times) const {
    if (day_step_.count() <= 0 || times.size() < 2) return std::nullopt;
    std::vector<std::int64_t> places;
    places.reserve(times.size());
    for (const Timestamp t : times) {
        if (t >= start_ && t <= end_) places.push_back(detail::place_in_step(t, start_, day_step_.count()));
    }
    if (places.size() < 2) return std::nullopt;
    // Most series take one place: no sort needed.
    if (std::all_of(places.begin(), places.end(), [&](std::int64_t p) { return p == places.front(); })) {
        return Duration(places.front());
    }
    std::sort(places.begin(), places.end());
    std::vector<std::pair<std::int64_t, std::size_t>> taken;
    for (const std::int64_t p : places) {
        if (taken.empty() || taken.back().first != p) {
            taken.emplace_back(p, 1);
        } else {
            ++taken.back().second;
        }
    }
    const Duration shared(detail::shared_place(taken, day_step_.count()).value_or(aim_.count()));
    if (shared.count() == 0) return shared;
    // The points' own times where the series' values keep more points of
    // their own by them: a place that puts two of its values on one point
    // is no place of the series' step (3-hourly values jittered 89 minutes
    // either way: by +89, 01:31, the value of 03:00, goes to 00:00 beside
    // 01:29, and 10:31 to 09:00 beside 09:00).
    const auto kept = [&](Duration aim) {
        std::vector<Timestamp> at;
        at.reserve(times.size());
        for (const Timestamp t : times) {
            if (const std::optional<Timestamp> p = place(t, aim)) at.push_back(*p);
        }
        if (!std::is_sorted(at.begin(), at.end())) std::sort(at.begin(), at.end());
        return static_cast<std::size_t>(std::unique(at.begin(), at.end()) - at.begin());
    };
    const std::size_t by_shared = kept(shared);
    if (by_shared == places.size()) return shared;  // every value on a point of its own
    return kept(Duration{0}) > by_shared ? Duration{0} : shared;
}

Duration TimeGrid::off_step(Timestamp t, Timestamp point, Duration aim) const {
    const __int128 d = static_cast<__int128>(t.time_since_epoch().count()) - point.time_since_epoch().count() -
                       aim.count();
    const __int128 far = d < 0 ? -d : d;
    return far > Duration::max().count() ? Duration::max() : Duration(static_cast<std::int64_t>(far));
}

bool TimeGrid::keeps(Timestamp point, Timestamp a, Timestamp b, Duration aim) const {
    const Duration da = off_step(a, point, aim), db = off_step(b, point, aim);
    return da != db ? da < db : a < b;
}

std::optional<Timestamp> TimeGrid::nearest_in(Timestamp t, Timestamp lo, Timestamp hi) const {
    const auto first = std::lower_bound(points_.begin(), points_.end(), lo);
    const auto last = std::lower_bound(first, points_.end(), hi);
    if (first == last) return std::nullopt;
    const auto after = std::lower_bound(first, last, t);  // the first point at or after t
    if (after == first) return *after;
    if (after == last) return *(after - 1);
    const Timestamp before = *(after - 1);
    return *after - t < t - before ? *after : before;
}

std::optional<Timestamp> TimeGrid::place(Timestamp t, Duration aim) const {
    if (points_.empty() || t < start_ || t > end_) return std::nullopt;
    const Timestamp day(Duration(floor_div(t.time_since_epoch().count(), kNanosecondsPerDay) * kNanosecondsPerDay));
    // On a grid from midnight: the point of its own day whose value the
    // series' step puts nearest it (the point and the place in the step
    // the data's times take), so that a value stamped a little off its
    // place stands for its own step (07:00 among values at hh:59 for the
    // hour of 06:59, 06:58 among values on the hour for the hour of 07:00).
    if (day_step_.count() > 0) {
        const std::int64_t count = t.time_since_epoch().count();
        const Timestamp aimed = count < Timestamp::min().time_since_epoch().count() + aim.count()
                                    ? Timestamp::min()
                                    : t - aim;
        if (auto p = nearest_in(aimed, day, day + std::chrono::days(1))) {
            // As near the point after (a time midway between the step's
            // times of two points): the point of the interval it lies in,
            // so that 05:00 among values at half past keeps 05:00's point.
            const Timestamp next = *p + day_step_;
            if (next <= t && next < day + std::chrono::days(1) && next - aimed == aimed - *p &&
                std::binary_search(points_.begin(), points_.end(), next)) {
                return next;
            }
            return p;
        }
    }
    // The point of the interval it lies in, when that is of its own day.
    const auto after = std::upper_bound(points_.begin(), points_.end(), t);
    if (after != points_.begin() && *(after - 1) >= day) return *(after - 1);
    if (auto p = nearest_in(t, day, day + std::chrono::days(1))) return p;
    const Timestamp month = floor_month(t);
    if (const auto next = add_months(month, 1)) {
        if (auto p = nearest_in(t, month, *next)) return p;
    }
    return nearest_in(t, points_.front(), points_.back() + Duration(1));
}

std::optional<TimeGrid> uniform_time_grid_of(const DatasetList& datasets, const std::string& start_date,
                                             const std::string& end_date) {
    try {
        detail::FrequencyInference inference("time", false, /*quiet=*/true);
        for (std::size_t index = 0; index < datasets.size(); ++index) inference.add(datasets[index], index);
        return detail::source_time_grid(datasets, inference.grid_step(), detail::request_period(start_date, end_date),
                                        std::size_t{1} << 31);
    } catch (const std::exception&) {
        return std::nullopt;  // as the extraction, which then keeps the data's times
    }
}

std::string infer_time_frequency_from_datasets(const DatasetList& datasets, const std::string& time_field,
                                               bool debug) {
    detail::FrequencyInference inference(time_field, debug);
    for (std::size_t index = 0; index < datasets.size(); ++index) inference.add(datasets[index], index);
    return inference.frequency();
}

}  // namespace zem::stations

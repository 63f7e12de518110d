// The observed values an experiment holds (observations_held), the
// observations' station series reduced to them (observations_held_by), and
// the experiment's reduced to the values the observations hold
// (model_held_by).
#include "zem/stations/held_observations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zem/stations/series_step.hpp"
#include "zem/stations/stations_internal.hpp"

namespace zem::stations {

namespace {

using Span = std::pair<Timestamp, Timestamp>;  // [first, second)

// The period of the time average holding `t`, as [start, end).
class Periods {
public:
    Periods(const std::string& time_average, const RequestedPeriod& run) : name_(time_average), run_(run) {}

    Span of(const Timestamp& t) const {
        if (name_ == "daily") {
            const Timestamp s = floor_day(t);
            return {s, s + std::chrono::days(1)};
        }
        if (name_ == "weekly") {
            const Timestamp s = floor_week(t);
            return {s, s + std::chrono::days(7)};
        }
        if (name_ == "monthly") {
            const Timestamp s = floor_month(t);
            return {s, add_months(s, 1).value_or(Timestamp::max())};
        }
        if (name_ == "annual") {
            const Timestamp s = floor_year(t);
            return {s, add_years(s, 1).value_or(Timestamp::max())};
        }
        // One period: the run, and whatever lies beside it.
        return {std::min(run_.first, t), Timestamp::max()};
    }

    // The stretch a value at `t` spans in a series of step `step` (what
    // the step says it stands for: one step from it, or the calendar
    // months it was stamped in) within its period: its whole period where
    // the step is as long as the shortest period of the average (a monthly
    // mean stamped on any day, under monthly averages) or the series has no
    // step.
    Span span(const Timestamp& t, const std::optional<SeriesSteps>& steps) const {
        const Span p = of(t);
        if (!steps) return p;
        const SeriesStep& step = steps->at(t);
        if (step.least() >= shortest()) return p;
        if (p.second != Timestamp::max() && step.least() >= p.second - p.first) return p;
        const Span s = step.stretch(t);
        return {std::max(s.first, p.first), std::min(s.second, p.second)};
    }

    Duration shortest() const {
        if (name_ == "daily") return std::chrono::days(1);
        if (name_ == "weekly") return std::chrono::days(7);
        if (name_ == "monthly") return std::chrono::days(28);
        if (name_ == "annual") return std::chrono::days(365);
        return Duration::max();
    }

private:
    std::string name_;
    RequestedPeriod run_;
};

// The step of a series (series_step) over the times it has a value at.
// (The times without a value, such as the points of a uniform time grid that
// a monthly series leaves empty, are no step of its values.)
std::optional<SeriesSteps> step_of(const Times& times, const std::vector<double>& values) {
    std::vector<Timestamp> sorted;
    sorted.reserve(times.size());
    for (std::size_t i = 0; i < times.size() && i < values.size(); ++i) {
        if (times[i] && !std::isnan(values[i])) sorted.push_back(*times[i]);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return series_step(sorted);
}

// The series of a station entry under `variable` (else its first series).
const std::vector<double>* series_of(const StationEntry& e, const std::string& variable) {
    if (const ValueEntry* v = e.find(variable)) {
        if (const auto* list = std::get_if<std::vector<double>>(v)) return list;
    }
    for (const auto& [key, value] : e.values) {
        if (const auto* list = std::get_if<std::vector<double>>(&value)) return list;
    }
    return nullptr;
}

const std::string& series_key(const StationEntry& e, const std::string& variable) {
    for (const auto& [key, value] : e.values) {
        if (key == variable && std::holds_alternative<std::vector<double>>(value)) return key;
    }
    for (const auto& [key, value] : e.values) {
        if (std::holds_alternative<std::vector<double>>(value)) return key;
    }
    return variable;
}


// What the values of a series span (Periods::span by its own step), as runs
// that neither meet nor overlap, in order.
std::vector<Span> runs_of(const Times& times, const std::vector<double>& values, const Periods& periods) {
    const std::optional<SeriesSteps> step = step_of(times, values);
    std::vector<Span> spans;
    for (std::size_t i = 0; i < times.size() && i < values.size(); ++i) {
        if (times[i] && !std::isnan(values[i])) spans.push_back(periods.span(*times[i], step));
    }
    std::sort(spans.begin(), spans.end());
    std::vector<Span> runs;
    for (const Span& s : spans) {
        if (!runs.empty() && s.first <= runs.back().second) {
            runs.back().second = std::max(runs.back().second, s.second);
        } else {
            runs.push_back(s);
        }
    }
    return runs;
}

// The first of `runs` that ends after `t`.
std::vector<Span>::const_iterator run_after(const std::vector<Span>& runs, const Timestamp& t) {
    return std::upper_bound(runs.begin(), runs.end(), t, [](const Timestamp& x, const Span& r) { return x < r.second; });
}

}  // namespace

std::vector<bool> observations_held(const Times& obs_times, const std::vector<double>& obs_values,
                                    const Times& model_times, const std::vector<double>& model_values,
                                    const std::string& time_average, const RequestedPeriod& run) {
    const Periods periods(time_average, run);
    // What the experiment's values span.
    const std::vector<Span> runs = runs_of(model_times, model_values, periods);
    std::vector<bool> held(obs_times.size(), false);
    if (runs.empty()) return held;
    const std::optional<SeriesSteps> obs_step = step_of(obs_times, obs_values);
    for (std::size_t i = 0; i < obs_times.size() && i < obs_values.size(); ++i) {
        if (!obs_times[i] || std::isnan(obs_values[i])) continue;
        const Span o = periods.span(*obs_times[i], obs_step);
        // The first run that ends after the value's span begins.
        const auto run_at = run_after(runs, o.first);
        held[i] = run_at != runs.end() && run_at->first < o.second;
    }
    return held;
}

HeldObservations observations_held_by(const StationList& observations, const StationList& model,
                                      const std::string& variable, const std::string& time_average,
                                      const RequestedPeriod& run) {
    std::unordered_map<std::string, const StationEntry*> model_of;
    for (const StationEntry& m : model) {
        if (!m.station.site_id.is_null() && std::holds_alternative<Times>(m.time) && series_of(m, variable)) {
            model_of.try_emplace(detail::id_text(m.station.site_id), &m);
        }
    }
    const Periods periods(time_average, run);
    HeldObservations out;
    for (const StationEntry& o : observations) {
        const std::vector<double>* values = series_of(o, variable);
        const Times* times = std::get_if<Times>(&o.time);
        if (!values || !times || o.station.site_id.is_null()) continue;
        const auto found = model_of.find(detail::id_text(o.station.site_id));
        if (found == model_of.end()) continue;
        const StationEntry& m = *found->second;
        const Times& model_times = std::get<Times>(m.time);
        const std::vector<double>& model_values = *series_of(m, variable);
        const std::vector<bool> held =
            observations_held(*times, *values, model_times, model_values, time_average, run);
        // The periods in which the experiment has a value: an observed value
        // of such a period that it does not hold changes a mean compared.
        std::vector<Timestamp> compared;
        for (std::size_t i = 0; i < model_times.size() && i < model_values.size(); ++i) {
            if (model_times[i] && !std::isnan(model_values[i])) compared.push_back(periods.of(*model_times[i]).first);
        }
        std::sort(compared.begin(), compared.end());
        StationEntry kept(o.station);
        kept.variable = o.variable;
        Times kept_times;
        std::vector<double> kept_values;
        const std::size_t n = std::min(times->size(), values->size());
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan((*values)[i]) || !(*times)[i]) continue;
            if (held[i]) {
                kept_times.push_back((*times)[i]);
                kept_values.push_back((*values)[i]);
            } else if (!out.differs) {
                out.differs = std::binary_search(compared.begin(), compared.end(), periods.of(*(*times)[i]).first);
            }
        }
        if (kept_values.empty()) continue;
        kept.time = std::move(kept_times);
        kept.values.emplace_back(series_key(o, variable), std::move(kept_values));
        out.stations.push_back(std::move(kept));
    }
    return out;
}

HeldObservations model_held_by(const StationList& model, const StationList& observations,
                               const std::string& variable, const std::string& time_average,
                               const RequestedPeriod& run) {
    std::unordered_map<std::string, const StationEntry*> observations_of;
    for (const StationEntry& o : observations) {
        if (!o.station.site_id.is_null() && std::holds_alternative<Times>(o.time) && series_of(o, variable)) {
            observations_of.try_emplace(detail::id_text(o.station.site_id), &o);
        }
    }
    const Periods periods(time_average, run);
    // Per station of the experiment, the positions of its values left out.
    std::vector<std::vector<std::size_t>> left_out(model.size());
    bool any = false;
    for (std::size_t s = 0; s < model.size(); ++s) {
        const StationEntry& m = model[s];
        const std::vector<double>* values = series_of(m, variable);
        const Times* times = std::get_if<Times>(&m.time);
        if (!values || !times || m.station.site_id.is_null()) continue;
        const auto found = observations_of.find(detail::id_text(m.station.site_id));
        if (found == observations_of.end()) continue;
        const StationEntry& o = *found->second;
        const std::vector<bool> held = observations_held(*times, *values, std::get<Times>(o.time),
                                                         *series_of(o, variable), time_average, run);
        // The periods in which a value of the experiment meets an
        // observation: only those are reduced.
        std::vector<Timestamp> met;
        const std::size_t n = std::min(times->size(), values->size());
        for (std::size_t i = 0; i < n; ++i) {
            if (held[i]) met.push_back(periods.of(*(*times)[i]).first);
        }
        if (met.empty()) continue;
        std::sort(met.begin(), met.end());
        for (std::size_t i = 0; i < n; ++i) {
            if (held[i] || !(*times)[i] || std::isnan((*values)[i])) continue;
            if (std::binary_search(met.begin(), met.end(), periods.of(*(*times)[i]).first)) left_out[s].push_back(i);
        }
        any = any || !left_out[s].empty();
    }
    HeldObservations out;
    if (!any) return out;
    out.differs = true;
    out.stations.reserve(model.size());
    for (std::size_t s = 0; s < model.size(); ++s) {
        StationEntry kept = model[s];
        if (!left_out[s].empty()) {
            const Times& times = std::get<Times>(kept.time);
            std::vector<Timestamp> at;
            at.reserve(left_out[s].size());
            for (const std::size_t i : left_out[s]) at.push_back(*times[i]);
            std::sort(at.begin(), at.end());
            out.left_out.emplace_back(detail::id_text(kept.station.site_id), std::move(at));
            const std::string key = series_key(kept, variable);
            for (auto& [k, value] : kept.values) {
                auto* list = std::get_if<std::vector<double>>(&value);
                if (k != key || !list) continue;
                for (const std::size_t i : left_out[s]) (*list)[i] = std::numeric_limits<double>::quiet_NaN();
                break;
            }
        }
        out.stations.push_back(std::move(kept));
    }
    return out;
}

ObservationCover::ObservationCover(const Times& obs_times, const std::vector<double>& obs_values,
                                   const std::string& time_average, const RequestedPeriod& run)
    : time_average_(time_average), run_(run), runs_(runs_of(obs_times, obs_values, Periods(time_average, run))) {}

bool ObservationCover::settles(const Timestamp& t) const {
    const auto at = run_after(runs_, t);
    if (at != runs_.end() && at->first <= t) return true;  // inside a stretch: held
    // A period that no stretch meets is not reduced.
    const Span p = Periods(time_average_, run_).of(t);
    const auto meets = run_after(runs_, p.first);
    return meets == runs_.end() || meets->first >= p.second;
}

std::unordered_map<std::string, ObservationCover> observation_covers(const StationList& observations,
                                                                     const std::string& variable,
                                                                     const std::string& time_average,
                                                                     const RequestedPeriod& run) {
    std::unordered_map<std::string, ObservationCover> out;
    for (const StationEntry& o : observations) {
        const std::vector<double>* values = series_of(o, variable);
        const Times* times = std::get_if<Times>(&o.time);
        if (!values || !times || o.station.site_id.is_null()) continue;
        out.try_emplace(detail::id_text(o.station.site_id), *times, *values, time_average, run);
    }
    return out;
}

}  // namespace zem::stations

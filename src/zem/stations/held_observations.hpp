#pragma once
// The values an experiment's period means and the observations' are taken
// over when they are compared: at each station, the observed values at the
// times the experiment holds, and the experiment's values at the times the
// observations hold. One rule, read both ways by the station step of every
// experiment (which writes each side's values it keeps as a station series
// of their own, averaged as the source's own are) and through those files
// by every table and chart that compares a period mean of the experiment
// with one of the observations.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zem/base/period.hpp"
#include "zem/stations/series_merge.hpp"
#include "zem/stations/stations.hpp"

namespace zem::stations {

// Which of a station's observed values (`obs_times`, `obs_values`) an
// experiment holds with its series (`model_times`, `model_values`; NaN is
// missing, and is neither held nor holds): those whose span meets the span
// of a model value. A value spans what its step stands for (series_step
// over the times the series has a value at: the step its neighbours show,
// one step from its time or the calendar months it was stamped in),
// within the period of `time_average` it lies in ("daily", "weekly",
// "monthly", "annual"; any other name: the whole run, `run`); a value whose
// step is as long as the shortest period of the average or longer (a
// monthly mean under monthly averages, whatever day it is stamped on), or a
// series of one time, spans its whole period. So an hourly model holds the
// hourly observations of its hours, a three-hourly one the hours of its
// steps, a daily one every observation of its days, a monthly one every
// observation of its months (of 28 days or 31, averaged over the year or
// the run), and a model of one monthly mean the month. A time that cannot
// be read holds nothing and is not held.
std::vector<bool> observations_held(const Times& obs_times, const std::vector<double>& obs_values,
                                    const Times& model_times, const std::vector<double>& model_values,
                                    const std::string& time_average, const RequestedPeriod& run);

// The observations' series (`observations`, as their station step read them)
// reduced, station by station, to the values the experiment's series
// (`model`, joined by site id) hold (observations_held); a station left
// without a value, or that the experiment has no series of, is left out.
// `differs` is false when this changes no period mean that the experiment is
// compared with: every observed value in a period where the experiment has a
// value is held.
struct HeldObservations {
    StationList stations;
    bool differs = false;
    // Of model_held_by: per station (its site id) whose values were left
    // out, their times, in order.
    std::vector<std::pair<std::string, std::vector<Timestamp>>> left_out = {};
};
HeldObservations observations_held_by(const StationList& observations, const StationList& model,
                                      const std::string& variable, const std::string& time_average,
                                      const RequestedPeriod& run);

// The same rule read the other way: the experiment's series (`model`)
// reduced, station by station, to the values the observations
// (`observations`, joined by site id) hold (observations_held with the roles
// of the two series swapped), so that its mean of a period is over the times
// that meet an observation. A value left out is set missing, the series
// keeping its times. Only a period in which some value of the experiment
// meets an observation is reduced: where none does (a period or a station
// without observations) the experiment keeps its values, which pair with no
// observation. So a coarse model (a monthly mean standing for its month)
// keeps its value wherever any observation of its period exists. `differs`
// is false when nothing was left out; `stations` is then empty.
HeldObservations model_held_by(const StationList& model, const StationList& observations,
                               const std::string& variable, const std::string& time_average,
                               const RequestedPeriod& run);

// What one station's observations cover under a time average, as
// observations_held reads them: the stretches their values span (runs that
// neither meet nor overlap), and so which times of an experiment are
// settled before its series is whole. A value of the experiment at a time
// inside a stretch is held whatever its step (the span of a value holds its
// own time), and one in a period no stretch meets is kept (model_held_by
// reduces no such period); only a value at a time the observations lack in
// a period they have values in may be left out, and which of those are is
// known from the experiment's whole series (model_held_by).
class ObservationCover {
public:
    ObservationCover(const Times& obs_times, const std::vector<double>& obs_values, const std::string& time_average,
                     const RequestedPeriod& run);
    // Whether an experiment's value at `t` is kept whatever its series.
    bool settles(const Timestamp& t) const;

private:
    std::string time_average_;
    RequestedPeriod run_;
    std::vector<std::pair<Timestamp, Timestamp>> runs_;  // [first, second), in order
};

// The cover of each station of the observations' series (by site id) that
// has a series under `variable`.
std::unordered_map<std::string, ObservationCover> observation_covers(const StationList& observations,
                                                                     const std::string& variable,
                                                                     const std::string& time_average,
                                                                     const RequestedPeriod& run);

}  // namespace zem::stations

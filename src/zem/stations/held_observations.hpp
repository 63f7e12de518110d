#pragma once
// The observations an experiment's period means are compared with: at each
// station, the observed values at the times the experiment holds. One rule,
// read by the station step of every experiment (which writes the
// observations it holds as a station series of their own, averaged as the
// observations' are) and through those files by every table and chart that
// compares a period mean of the experiment with one of the observations.
#include <string>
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
};
HeldObservations observations_held_by(const StationList& observations, const StationList& model,
                                      const std::string& variable, const std::string& time_average,
                                      const RequestedPeriod& run);

}  // namespace zem::stations

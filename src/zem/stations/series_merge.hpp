#pragma once
// One station's series joined from the series that several files (or
// datasets) give of it, one file at a time: where two files give the same
// time, the value of the earliest file that has one is kept. A missing
// value (NaN: a fill value, an empty cell) is no value and hides none of a
// later file. The one rule of every place that joins a station's values
// from several files: the observations' and the model's station series,
// with and without a uniform time grid.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "zem/base/time.hpp"

namespace zem::stations {

using Times = std::vector<std::optional<Timestamp>>;

// One station's series. In order (sort_series): times ascending, each
// once, an unreadable time (NaT) last; NaN for a missing value. `files` is
// empty, or holds per value the number of the file that gave it (what
// merge_series reports of a repeated time).
struct StationSeries {
    Times times;
    std::vector<double> values;
    std::vector<std::uint32_t> files;
};

// A station's series as the joins hold it between files, at the least room
// that keeps every value: times as nanoseconds since the epoch (NaT as the
// largest value, so that it sorts last, as in StationSeries), the values,
// and the file of each value (or none, as StationSeries::files). The
// observations' join holds its values as float (they are float32 numbers:
// unpack_series gives each as the observation readers give a float32
// value), 16 bytes a value where a StationSeries takes 28; the model's
// join as double, 16 bytes where it took 24.
template <class Value>
struct PackedSeries {
    std::vector<std::int64_t> times;
    std::vector<Value> values;
    std::vector<std::uint32_t> files;
};
using PackedObsSeries = PackedSeries<float>;
using PackedModelSeries = PackedSeries<double>;

// A series in order, packed with every value from `file` (none: no file
// numbers kept). Observation values are rounded to float.
PackedObsSeries pack_obs_series(const StationSeries& series, std::uint32_t file);
PackedModelSeries pack_model_series(StationSeries series);

// The series packed (file numbers left out), each vector of its own size.
StationSeries unpack_series(PackedObsSeries packed);
StationSeries unpack_series(PackedModelSeries packed);

// Puts the series that one file gives in order: sorted by time (stable),
// of a time the file gives more than once (rows repeated, a station listed
// twice, at one id or at one place without ids) its first value present
// kept, as merge_series keeps it of files. Returns what it left out.
struct SeriesSorted {
    std::size_t left_out = 0;  // values at a time a value stood at already
    Times first;               // the times of the first of them (at most kShownTimes)
    static constexpr std::size_t kShownTimes = 3;
};
SeriesSorted sort_series(StationSeries& series);

// A time that two files give with a value each: the earlier file's value
// is kept. `earlier` and `later` are file numbers (0 when the series keep
// none).
struct SeriesRepeat {
    std::uint32_t earlier = 0;
    std::uint32_t later = 0;
    std::optional<Timestamp> time;
};

// What merge_series met.
struct SeriesMerged {
    std::size_t repeated = 0;  // times both gave a value (the kept one stayed)
    std::size_t left_out = 0;  // times of the later series that `kept` lacks, with add_times false
};

// Joins the series of a later file into `kept` (both in order): at a time
// both give, kept's value stays unless it is missing, when the later value
// takes its place, or, where both keep file numbers, the later series'
// value comes from an earlier file (a piece joined after the files that
// follow it); a time that only the later series gives is added, or,
// with `add_times` false (kept's times are a fixed grid), left out and
// counted. `repeated` is called at each time both give a value, in time
// order. File numbers are kept when both series keep them (an empty
// `kept` counts as keeping them). Joining the files one by one in their
// order gives what joining them all at once would.
SeriesMerged merge_series(StationSeries& kept, StationSeries later, bool add_times = true,
                          const std::function<void(const SeriesRepeat&)>& repeated = {});
// The same join, by the same rule, of packed series.
SeriesMerged merge_series(PackedObsSeries& kept, PackedObsSeries later, bool add_times = true,
                          const std::function<void(const SeriesRepeat&)>& repeated = {});
SeriesMerged merge_series(PackedModelSeries& kept, PackedModelSeries later, bool add_times = true,
                          const std::function<void(const SeriesRepeat&)>& repeated = {});

}  // namespace zem::stations

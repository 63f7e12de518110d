#pragma once
// The step of a series of times and the stretch of time each of its times
// stands for: one rule for every reading of how far apart a source's values
// lie beside the uniform time grid's own step (FrequencyInference), read by
// the observations an experiment holds (observations_held) and by the run's
// account of the days a source's files cover and miss.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "zem/base/time.hpp"

namespace zem::stations {

// A series' step: `months` calendar months, or `fixed` when `months` is 0.
struct SeriesStep {
    std::int64_t months = 0;
    Duration fixed{};

    // What a value at `t` stands for, as [first, second): for a step that
    // divides a day, the interval of such steps from midnight that `t` lies
    // in (a daily value stamped at 12:00 its day, an hourly one at 00:30
    // the hour from 00:00: the interval the uniform grid places it at);
    // another fixed step from `t`; for calendar months the `months` months
    // from the start of the month it was stamped in (of its year, for whole
    // years), whatever day of it the stamp gives. Out of the time range the
    // stretch ends at the range's end.
    std::pair<Timestamp, Timestamp> stretch(const Timestamp& t) const;
    // The least time a step takes: the fixed step, or the fewest days
    // `months` consecutive months take (28 days for one, 365 for twelve).
    Duration least() const;
};

// The step of the times `sorted` (in order, each once): the median of their
// spacings (the lower of two middle ones), read as `n` calendar months where
// it is a length that n consecutive months take (28 to 31 days for one, 59
// to 62 for two, 365 or 366 for twelve) unless every spacing is the same
// whole number of weeks (4 weeks is a step of 28 days) and the times do not
// all stand at one place in their months, the rule the uniform time grid's
// step is read by, and where each time has months of its own to
// stand for (a series every 30 days, two of whose values lie in one month,
// steps 30 days). Monthly means stamped on any day of their months step one
// month, whether the months between them have 28 or 31 days. None for fewer
// than two times.
std::optional<SeriesStep> series_step(std::span<const Timestamp> sorted);

}  // namespace zem::stations

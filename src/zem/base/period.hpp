#pragma once
// The requested period of a run's model files: which valid times are inside
// it. One rule, read by everything that decides it for a model file: the
// reading decision of a file (the steps read), the GRIB reader's choice of
// messages, the model reader's cut of what was read, the column-model
// station reader and the time mean.
#include <chrono>

#include "zem/base/time.hpp"

namespace zem {

struct RequestedPeriod {
    Timestamp first;
    Timestamp last;
    // Both bounds inclusive.
    bool contains(const Timestamp& t) const { return first <= t && t <= last; }
};

// From `start` to `end`, with an end at midnight widened to 23:59:59 of
// that day (a bare end date takes in its day up to its last whole second:
// a time at 23:59:59.5 or at the next midnight is outside); an end at any
// other time of day (fractions of a second are not looked at) is used as
// it is.
inline RequestedPeriod requested_period(const Timestamp& start, const Timestamp& end) {
    const TimeParts parts = split_timestamp(end);
    if (parts.hour == 0 && parts.minute == 0 && parts.second == 0) {
        return {start, end + std::chrono::days(1) - std::chrono::seconds(1)};
    }
    return {start, end};
}

}  // namespace zem

#pragma once
// The time steps one source of a run (the observations, an experiment)
// holds, gathered dataset by dataset as its files are read: its first and
// last step, and the stretches of a day or more inside the run's period
// that lie between its steps with none of their own (files missing for
// some days in the middle of the period).
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zem/base/time.hpp"
#include "zem/stations/series_step.hpp"

namespace zem::driver::detail {

class TimesFound {
public:
    // Adds time steps, in any order; a step found again counts once.
    void add(std::span<const Timestamp> times);

    std::optional<Timestamp> first() const;
    std::optional<Timestamp> last() const;
    std::size_t size() const { return times_.size(); }
    // Whether a step lies in [from, to).
    bool any_within(const Timestamp& from, const Timestamp& to) const;
    // The source's step (stations::series_step over its steps); none for
    // fewer than two.
    std::optional<stations::SeriesSteps> step() const;
    // Whether the source, of step `step` (step()), has data for some of
    // [from, to): a step lies in it, or, for a source whose steps are
    // calendar months (monthly means, stamped on whatever day), it lies in
    // part in a month a step stands for.
    bool covers(const Timestamp& from, const Timestamp& to, const std::optional<stations::SeriesSteps>& step) const;

    // A stretch without a step: from `first_missing` to `last_missing`
    // (where the steps would have been, at the source's step: for calendar
    // months, the first of each missing month), `length` long.
    struct Gap {
        Timestamp first_missing;
        Timestamp last_missing;
        Duration length;
    };

    // The stretches of at least a day between two steps, inside the period
    // from `from` up to (not including) `to`: each step stands for what one
    // step of the source stands for (stations::series_step: one step from
    // it at the median spacing, or the calendar months it was stamped in,
    // so that monthly means leave nothing between months of 28 or 31 days),
    // and what no step stands for is missing. Before the first step and
    // after the last nothing is counted (the period then starts before the
    // data or runs past them).
    std::vector<Gap> gaps_within(const Timestamp& from, const Timestamp& to) const;

private:
    std::vector<Timestamp> times_;  // sorted, distinct
};

}  // namespace zem::driver::detail

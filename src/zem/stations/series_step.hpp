#pragma once
// The step of a series of times and the stretch of time each of its times
// stands for: one rule for every reading of how far apart a source's values
// lie, read by the uniform time grid's step and the log's frequency text
// (FrequencyInference, over the spacings of a list of datasets), by the
// observations an experiment holds (observations_held) and by the run's
// account of the days a source's files cover and miss.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zem/base/time.hpp"

namespace zem::stations {

// One step: `months` calendar months, or a fixed step when `months` is 0.
class SeriesStep {
public:
    SeriesStep() = default;
    static SeriesStep of_months(std::int64_t months);
    static SeriesStep of(Duration fixed);

    std::int64_t months() const { return months_; }
    Duration fixed() const { return fixed_; }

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
    // `months` consecutive months take (28 days for one, 365 for twelve),
    // worked out once as the step is made.
    Duration least() const { return least_; }

    friend bool operator==(const SeriesStep& a, const SeriesStep& b) {
        return a.months_ == b.months_ && a.fixed_ == b.fixed_;
    }

private:
    std::int64_t months_ = 0;
    Duration fixed_{};
    Duration least_{};
};

// The spacings of consecutive times, tallied pair by pair, and the step
// they make (the one rule of a series' step). Each pair is counted once
// by its spacing and, where it is n calendar months (the later time lies n
// months after the earlier one's month, and the spacing is a length n
// consecutive months take: 28 to 31 days for one, 365 or 366 for twelve),
// once among the pairs of n months. What is held is one count per
// distinct spacing and per count of months, whatever the number of times.
class SpacingTally {
public:
    // Consecutive times `before` < `after` of one series.
    void add_pair(const Timestamp& before, const Timestamp& after);
    // A time of the series (whether every time stands at one place in its
    // month).
    void add_time(const Timestamp& t);
    std::size_t pairs() const { return pairs_; }
    // The pairs `spacing` apart, and the pairs of `months` months.
    std::size_t pairs_of(Duration spacing) const;
    std::size_t pairs_of_months(std::int64_t months) const;

    // The lower of the two middle spacings (a spacing the data have).
    std::optional<Duration> median() const;
    // The step: the median spacing (median()), unless a longer spacing is
    // held by more pairs and spans over an odd value (00:00, 00:01, 01:00,
    // 02:00: 60 minutes, two of them, where the median 59 minutes has one;
    // daily values at 23:00 beside one at 00:00: 24 hours), or the commonest count of
    // months (the fewer of two as common) where the pairs a count of months
    // explains are at least as many as those of the median spacing, unless
    // that spacing is a whole number of weeks explaining as many pairs and
    // the times do not all stand at one place in their months (four-weekly
    // values are weekly, monthly means of 1 February and 1 March are
    // monthly). So a stray value in a month of a monthly series leaves it
    // monthly (monthly means on the 16th and one on 1 February: two pairs
    // of a month, one each of 15 and 16 days), and a series every 30 days
    // with two values in one month steps 30 days. None without a pair.
    std::optional<SeriesStep> step() const;
    // The count of months a pair of those times explains, 0 for none.
    static std::int64_t months_between(const Timestamp& before, const Timestamp& after);

private:
    std::map<std::int64_t, std::size_t> spacings_;  // nanoseconds -> pairs
    std::map<std::int64_t, std::size_t> months_;    // months -> pairs
    // Spans of two consecutive pairs over an odd value (one lying within a
    // quarter of the span of either end): nanoseconds -> how many.
    std::map<std::int64_t, std::size_t> odd_spans_;
    std::optional<std::pair<Timestamp, Timestamp>> last_;  // the pair added last
    std::size_t pairs_ = 0;
    std::optional<Duration> place_;  // the first time's offset from the start of its month
    bool one_place_ = true;
};

// The steps of a series: the step of the series (SpacingTally::step), and
// for each value whose neighbours show another step of the series, that
// one. A value takes the step of the nearer of its neighbours (the earlier
// of two as near), where that spacing is one the series repeats: the
// series' step where the spacing is it, else n months where it is a pair of
// n months and two pairs or more are n months, else the spacing where two
// pairs or more have it. A value neither of whose spacings the series
// repeats (a stray value) takes the series' step. So hourly values
// followed by monthly means step an hour each, then a month each, and a
// stray value in a monthly series stands for its month.
class SeriesSteps {
public:
    explicit SeriesSteps(SeriesStep main) : main_(main) {}
    // The step of the series (the grid's, the log's).
    const SeriesStep& main() const { return main_; }
    // The step of the series' value at `t` (the series' step for a time
    // that is none of its values).
    const SeriesStep& at(const Timestamp& t) const;
    std::pair<Timestamp, Timestamp> stretch(const Timestamp& t) const { return at(t).stretch(t); }
    // The most months any value's step takes (0: every step is fixed).
    std::int64_t most_months() const;

private:
    friend std::optional<SeriesSteps> series_step(std::span<const Timestamp> sorted);
    SeriesStep main_;
    std::vector<std::pair<Timestamp, SeriesStep>> others_;  // in order of time
};

// The steps of the times `sorted` (in order, each once), by the one rule
// above; none for fewer than two times.
std::optional<SeriesSteps> series_step(std::span<const Timestamp> sorted);

}  // namespace zem::stations

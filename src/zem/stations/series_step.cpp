// The step of a series of times (series_step) and what each of its times
// stands for.
#include "zem/stations/series_step.hpp"

#include <algorithm>
#include <limits>

#include "zem/stations/stations_internal.hpp"

namespace zem::stations {

namespace {

// The month of `t` counted from January of year 0.
std::int64_t month_number(const Timestamp& t) {
    const TimeParts p = split_timestamp(t);
    return static_cast<std::int64_t>(p.year) * 12 + (p.month - 1);
}

bool whole_weeks(Duration d) { return d.count() % (7 * kNanosecondsPerDay) == 0; }

// The spacing from `before` to `after`; none where it is beyond what a
// duration holds (times more than 292 years apart, such as the two ends of
// the time range).
std::optional<Duration> spacing_of(const Timestamp& before, const Timestamp& after) {
    std::int64_t ns = 0;
    if (__builtin_sub_overflow(after.time_since_epoch().count(), before.time_since_epoch().count(), &ns)) {
        return std::nullopt;
    }
    return Duration(ns);
}

// The spacing from `before` to `after`, the longest duration where it is
// beyond what a duration holds (no nearer than any other).
Duration apart(const Timestamp& before, const Timestamp& after) {
    return spacing_of(before, after).value_or(Duration::max());
}

}  // namespace

SeriesStep SeriesStep::of_months(std::int64_t months) {
    SeriesStep s;
    s.months_ = months;
    s.least_ = std::chrono::days(detail::month_span_days(months).first);
    return s;
}

SeriesStep SeriesStep::of(Duration fixed) {
    SeriesStep s;
    s.fixed_ = fixed;
    s.least_ = fixed;
    return s;
}

std::pair<Timestamp, Timestamp> SeriesStep::stretch(const Timestamp& t) const {
    if (months_ == 0) {
        // A step that divides a day: the interval of it, counted from
        // midnight, that `t` lies in (where the uniform grid places it).
        Timestamp start = t;
        if (fixed_.count() > 0 && kNanosecondsPerDay % fixed_.count() == 0) {
            const Timestamp day = floor_day(t);
            start = day + fixed_ * ((t - day) / fixed_);
        }
        return {start, start > Timestamp::max() - fixed_ ? Timestamp::max() : start + fixed_};
    }
    // The months from the one `t` lies in (from the range's first time for
    // the month it begins in); the end as the month `months_` later begins.
    const auto floor = months_ % 12 == 0 ? floor_year : floor_month;
    const Timestamp start = floor(t);
    const Timestamp range_first(Duration(std::numeric_limits<std::int64_t>::min() + 1));
    std::optional<Timestamp> later = add_months(start == range_first ? t : start, months_);
    if (later && start == range_first) later = floor(*later);
    return {start, later.value_or(Timestamp::max())};
}

std::int64_t SpacingTally::months_between(const Timestamp& before, const Timestamp& after) {
    // Cheaply out of reach first: a month takes 28 days at least (hours or
    // days apart are no months, without splitting their dates).
    const std::optional<Duration> spaced = spacing_of(before, after);
    if (!spaced || *spaced < std::chrono::days(28)) return 0;
    const Duration spacing = *spaced;
    const std::int64_t n = month_number(after) - month_number(before);
    // No more months than a grid of years could ever want.
    if (n < 1 || n > 12 * 10000) return 0;
    // n months take 28 to 31 days each.
    if (spacing < std::chrono::days(28 * n) || spacing > std::chrono::days(31 * n)) return 0;
    const auto [shortest, longest] = detail::month_span_days(n);
    return spacing >= std::chrono::days(shortest) && spacing <= std::chrono::days(longest) ? n : 0;
}

void SpacingTally::add_pair(const Timestamp& before, const Timestamp& after) {
    if (!(before < after)) return;
    // Times further apart than a duration holds make no step of a series.
    const std::optional<Duration> spacing = spacing_of(before, after);
    if (!spacing) return;
    ++pairs_;
    ++spacings_[spacing->count()];
    if (const std::int64_t n = months_between(before, after)) ++months_[n];
    // Two consecutive pairs whose middle value lies near one end: the span
    // over it, a step of the series the odd value splits in two.
    if (last_ && last_->second == before) {
        if (const std::optional<Duration> span = spacing_of(last_->first, after)) {
            const Duration a = before - last_->first;
            if (std::min(a, *spacing) * 4 < *span) ++odd_spans_[span->count()];
        }
    }
    last_ = {before, after};
}

void SpacingTally::add_time(const Timestamp& t) {
    const Duration place = t - floor_month(t);
    if (!place_) {
        place_ = place;
    } else if (*place_ != place) {
        one_place_ = false;
    }
}

std::size_t SpacingTally::pairs_of(Duration spacing) const {
    const auto it = spacings_.find(spacing.count());
    return it == spacings_.end() ? 0 : it->second;
}

std::size_t SpacingTally::pairs_of_months(std::int64_t months) const {
    const auto it = months_.find(months);
    return it == months_.end() ? 0 : it->second;
}

std::optional<Duration> SpacingTally::median() const {
    if (pairs_ == 0) return std::nullopt;
    const std::size_t k = (pairs_ - 1) / 2;
    std::size_t seen = 0;
    for (const auto& [spacing, count] : spacings_) {
        seen += count;
        if (k < seen) return Duration(spacing);
    }
    return Duration(spacings_.rbegin()->first);
}

std::optional<SeriesStep> SpacingTally::step() const {
    std::optional<Duration> spacing = median();
    if (!spacing) return std::nullopt;
    // A longer spacing the pairs and the spans over odd values hold more
    // often than the median.
    const auto held = [&](std::int64_t ns) {
        const auto it = odd_spans_.find(ns);
        return pairs_of(Duration(ns)) + (it == odd_spans_.end() ? 0 : it->second);
    };
    std::size_t most = held(spacing->count());
    for (const auto& entry : odd_spans_) {
        const std::int64_t ns = entry.first;
        if (ns <= spacing->count()) continue;
        if (const std::size_t n = held(ns); n > most) {
            most = n;
            spacing = Duration(ns);
        }
    }
    std::int64_t months = 0;
    std::size_t month_pairs = 0;
    for (const auto& [n, count] : months_) {
        if (count > month_pairs) {
            months = n;
            month_pairs = count;
        }
    }
    const std::size_t spacing_pairs = pairs_of(*spacing);
    const bool as_months =
        months > 0 && (month_pairs > spacing_pairs || (month_pairs == spacing_pairs && !(whole_weeks(*spacing) && !one_place_)));
    return as_months ? SeriesStep::of_months(months) : SeriesStep::of(*spacing);
}

const SeriesStep& SeriesSteps::at(const Timestamp& t) const {
    const auto it = std::lower_bound(others_.begin(), others_.end(), t,
                                     [](const auto& other, const Timestamp& u) { return other.first < u; });
    return it != others_.end() && it->first == t ? it->second : main_;
}

std::int64_t SeriesSteps::most_months() const {
    std::int64_t most = main_.months();
    for (const auto& [t, step] : others_) most = std::max(most, step.months());
    return most;
}

std::optional<SeriesSteps> series_step(std::span<const Timestamp> sorted) {
    if (sorted.size() < 2) return std::nullopt;
    SpacingTally tally;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        tally.add_time(sorted[i]);
        if (i > 0) tally.add_pair(sorted[i - 1], sorted[i]);
    }
    const std::optional<SeriesStep> main = tally.step();
    if (!main) return std::nullopt;
    SeriesSteps out(*main);
    // The step the pair of values `j` and `j + 1` shows, where the series
    // repeats it: none for a spacing met once.
    const auto pair_step = [&](std::size_t j) -> std::optional<SeriesStep> {
        const std::optional<Duration> spaced = spacing_of(sorted[j], sorted[j + 1]);
        if (!spaced) return std::nullopt;
        const Duration spacing = *spaced;
        const std::int64_t months = SpacingTally::months_between(sorted[j], sorted[j + 1]);
        if (main->months() == 0 ? spacing == main->fixed() : months == main->months()) return main;
        if (months > 0 && tally.pairs_of_months(months) >= 2) return SeriesStep::of_months(months);
        // A spacing that is no step of the series stands as one only where
        // it runs on in a neighbouring pair (hours, days between monthly
        // means): monthly means stamped a few days off their usual day now
        // and then are 26 or 33 days apart twice in a series without those
        // spacings making a step.
        const bool runs_on = (j > 0 && spacing_of(sorted[j - 1], sorted[j]) == spacing) ||
                             (j + 2 < sorted.size() && spacing_of(sorted[j + 1], sorted[j + 2]) == spacing);
        if (runs_on && tally.pairs_of(spacing) >= 2) return SeriesStep::of(spacing);
        return std::nullopt;
    };
    std::optional<SeriesStep> right = pair_step(0);
    std::optional<SeriesStep> left;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // The nearer neighbour whose step the series repeats; the earlier of
        // two as near.
        std::optional<SeriesStep> own;
        if (left && right) {
            own = apart(sorted[i - 1], sorted[i]) <= apart(sorted[i], sorted[i + 1]) ? left : right;
        } else {
            own = left ? left : right;
        }
        if (own && !(*own == *main)) out.others_.emplace_back(sorted[i], *own);
        left = right;
        right = i + 2 < sorted.size() ? pair_step(i + 1) : std::nullopt;
    }
    return out;
}

}  // namespace zem::stations

// The step of a series of times (series_step) and what each of its times
// stands for.
#include "zem/stations/series_step.hpp"

#include <algorithm>
#include <vector>

#include "zem/stations/stations_internal.hpp"

namespace zem::stations {

std::pair<Timestamp, Timestamp> SeriesStep::stretch(const Timestamp& t) const {
    if (months == 0) {
        // A step that divides a day: the interval of it, counted from
        // midnight, that `t` lies in (where the uniform grid places it).
        Timestamp start = t;
        if (fixed.count() > 0 && kNanosecondsPerDay % fixed.count() == 0) {
            const Timestamp day = floor_day(t);
            start = day + fixed * ((t - day) / fixed);
        }
        return {start, start > Timestamp::max() - fixed ? Timestamp::max() : start + fixed};
    }
    const Timestamp start = months % 12 == 0 ? floor_year(t) : floor_month(t);
    return {start, add_months(start, months).value_or(Timestamp::max())};
}

Duration SeriesStep::least() const {
    if (months == 0) return fixed;
    return std::chrono::days(detail::month_span_days(months).first);
}

std::optional<SeriesStep> series_step(std::span<const Timestamp> sorted) {
    if (sorted.size() < 2) return std::nullopt;
    std::vector<Duration> gaps(sorted.size() - 1);
    for (std::size_t i = 1; i < sorted.size(); ++i) gaps[i - 1] = sorted[i] - sorted[i - 1];
    const bool single_length = std::all_of(gaps.begin(), gaps.end(), [&](const Duration& g) { return g == gaps[0]; });
    const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>((gaps.size() - 1) / 2);
    std::nth_element(gaps.begin(), middle, gaps.end());
    // Every spacing the same whole number of weeks is a step of weeks
    // (time_grid_step), unless every time stands at one place in its month
    // (monthly means of 1 February and 1 March 2023, 28 days apart).
    const bool one_place = std::all_of(sorted.begin(), sorted.end(), [&](const Timestamp& t) {
        return t - floor_month(t) == sorted.front() - floor_month(sorted.front());
    });
    const SeriesStep months{.months = detail::calendar_months(*middle, single_length && !one_place)};
    if (months.months == 0) return SeriesStep{.fixed = *middle};
    // Months only where each value has months of its own to stand for: a
    // series every 30 days puts two values in some month and leaves another
    // without one, and steps its 30 days.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (months.stretch(sorted[i]).first < months.stretch(sorted[i - 1]).second) return SeriesStep{.fixed = *middle};
    }
    return months;
}

}  // namespace zem::stations

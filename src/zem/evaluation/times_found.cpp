// The time steps of one source of a run and the gaps between them.
#include "zem/evaluation/times_found.hpp"

#include <algorithm>
#include <chrono>
#include <optional>


namespace zem::driver::detail {

void TimesFound::add(std::span<const Timestamp> times) {
    if (times.empty()) return;
    std::vector<Timestamp> more(times.begin(), times.end());
    std::sort(more.begin(), more.end());
    more.erase(std::unique(more.begin(), more.end()), more.end());
    const auto middle = static_cast<std::ptrdiff_t>(times_.size());
    times_.insert(times_.end(), more.begin(), more.end());
    std::inplace_merge(times_.begin(), times_.begin() + middle, times_.end());
    times_.erase(std::unique(times_.begin(), times_.end()), times_.end());
}

std::optional<Timestamp> TimesFound::first() const {
    if (times_.empty()) return std::nullopt;
    return times_.front();
}

std::optional<Timestamp> TimesFound::last() const {
    if (times_.empty()) return std::nullopt;
    return times_.back();
}

bool TimesFound::any_within(const Timestamp& from, const Timestamp& to) const {
    const auto it = std::lower_bound(times_.begin(), times_.end(), from);
    return it != times_.end() && *it < to;
}

std::optional<stations::SeriesSteps> TimesFound::step() const { return stations::series_step(times_); }

bool TimesFound::covers(const Timestamp& from, const Timestamp& to,
                        const std::optional<stations::SeriesSteps>& step) const {
    if (any_within(from, to)) return true;
    const std::int64_t months = step ? step->most_months() : 0;
    if (months == 0) return false;
    // A step standing for some of [from, to) lies from the start of the
    // year that many months before `from` to the end of the month (the
    // year, for steps of a year or more) that `to` lies in.
    const Timestamp lo = floor_year(add_months(from, -months).value_or(Timestamp::min()));
    const Timestamp hi = months >= 12 ? add_months(floor_year(to), 12).value_or(Timestamp::max())
                                      : add_months(floor_month(to), 1).value_or(Timestamp::max());
    for (auto it = std::lower_bound(times_.begin(), times_.end(), lo); it != times_.end() && *it < hi; ++it) {
        const auto [first, end] = step->stretch(*it);
        if (first < to && from < end) return true;
    }
    return false;
}

std::vector<TimesFound::Gap> TimesFound::gaps_within(const Timestamp& from, const Timestamp& to) const {
    std::vector<Gap> gaps;
    const std::optional<stations::SeriesSteps> step = this->step();
    if (!step) return gaps;
    const Duration day = std::chrono::days(1);
    for (std::size_t i = 1; i < times_.size(); ++i) {
        // Missing: from the end of what `before` stands for up to the start
        // of what `after` stands for, within the period.
        const Timestamp begin = std::max(step->stretch(times_[i - 1]).second, from);
        const Timestamp end = std::min(step->stretch(times_[i]).first, to);
        if (end <= begin || end - begin < day) continue;
        // The first and last missing step: one step after `before` and one
        // before `after` (for months, the first of each missing month).
        // (At the step of `before`.)
        const stations::SeriesStep& own = step->at(times_[i - 1]);
        Timestamp first_missing = begin, last_missing = begin;
        if (own.months() == 0) {
            // Where the steps would have been: from one step after `before`.
            first_missing = std::max(times_[i - 1] + own.fixed(), from);
            last_missing = std::max(first_missing, std::min(times_[i], to) - own.fixed());
        } else {
            for (Timestamp m = step->stretch(times_[i - 1]).second; m < end;) {
                if (m >= begin) last_missing = m;
                const auto next = add_months(m, own.months());
                if (!next) break;
                m = *next;
            }
        }
        gaps.push_back({.first_missing = first_missing, .last_missing = last_missing, .length = end - begin});
    }
    return gaps;
}

}  // namespace zem::driver::detail

// The time steps of one source of a run and the gaps between them.
#include "zem/evaluation/times_found.hpp"

#include <algorithm>
#include <chrono>
#include <map>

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

std::vector<TimesFound::Gap> TimesFound::gaps_within(const Timestamp& from, const Timestamp& to) const {
    std::vector<Gap> gaps;
    if (times_.size() < 2) return gaps;
    std::map<Duration, std::size_t> spacings;
    for (std::size_t i = 1; i < times_.size(); ++i) ++spacings[times_[i] - times_[i - 1]];
    Duration step = spacings.begin()->first;
    std::size_t most = 0;
    for (const auto& [spacing, count] : spacings) {
        if (count > most) {
            step = spacing;
            most = count;
        }
    }
    const Duration day = std::chrono::days(1);
    for (std::size_t i = 1; i < times_.size(); ++i) {
        const Timestamp& before = times_[i - 1];
        const Timestamp& after = times_[i];
        if (after - before - step < day) continue;
        // Missing: from one step after `before` up to `after`, within the period.
        const Timestamp begin = std::max(before + step, from);
        const Timestamp end = std::min(after, to);
        if (end - begin < day) continue;
        const Timestamp last_missing = std::max(begin, std::min(after, to) - step);
        gaps.push_back({.first_missing = begin, .last_missing = last_missing, .length = end - begin});
    }
    return gaps;
}

}  // namespace zem::driver::detail

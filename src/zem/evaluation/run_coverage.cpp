// What the data read cover of the run's period: the warnings on a period
// that starts before the data or runs past them.
#include "zem/evaluation/evaluation_run.hpp"

#include <chrono>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"

namespace zem::driver::detail {

// A period that runs past the data: one warning naming the latest time
// found in each source, when one of them has nothing on the period's last
// day or later.
void EvaluationRun::warn_period_past_data() const {
    bool short_of_end = false;
    std::vector<std::string> found;
    for (const auto& [source, last] : last_times_) {
        if (!last) continue;
        short_of_end = short_of_end || *last < s_.end_date;
        found.push_back(fmt::format("{} {}", source, format_timestamp(*last, "%Y-%m-%d %H:%M")));
    }
    if (!short_of_end) return;
    log::warning("The period runs to {}, past the data read; the last time found: {}",
                 format_timestamp(s_.end_date, "%Y-%m-%d"), join(found, ", "));
}

// A period that starts before the data: one warning naming the first time
// found in each source, when one of them has nothing on the period's first
// day or earlier.
void EvaluationRun::warn_period_before_data() const {
    bool short_of_start = false;
    std::vector<std::string> found;
    for (const auto& [source, first] : first_times_) {
        if (!first) continue;
        short_of_start = short_of_start || *first >= s_.start_date + std::chrono::days(1);
        found.push_back(fmt::format("{} {}", source, format_timestamp(*first, "%Y-%m-%d %H:%M")));
    }
    if (!short_of_start) return;
    log::warning("The period starts on {}, before the data read; the first time found: {}",
                 format_timestamp(s_.start_date, "%Y-%m-%d"), join(found, ", "));
}

}  // namespace zem::driver::detail

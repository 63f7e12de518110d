// What the data read cover of the run's period: the warnings on a period
// that starts before the data or runs past them, and on days inside it
// that a source has no data for.
#include "zem/evaluation/evaluation_run.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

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
    for (const auto& [source, times] : times_found_) {
        const auto last = times.last();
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
    for (const auto& [source, times] : times_found_) {
        const auto first = times.first();
        if (!first) continue;
        short_of_start = short_of_start || *first >= s_.start_date + std::chrono::days(1);
        found.push_back(fmt::format("{} {}", source, format_timestamp(*first, "%Y-%m-%d %H:%M")));
    }
    if (!short_of_start) return;
    log::warning("The period starts on {}, before the data read; the first time found: {}",
                 format_timestamp(s_.start_date, "%Y-%m-%d"), join(found, ", "));
}

namespace {

// "3 days", "1 day", "1.5 days".
std::string days_text(const Duration& length) {
    const double days = std::round(std::chrono::duration<double, std::ratio<86400>>(length).count() * 10) / 10;
    return fmt::format("{:g} day{}", days, days == 1 ? "" : "s");
}

}  // namespace

// Days inside the period that a source has no data for while it has data
// before and after them (model files missing for some days in the middle
// of the period, an observation network that stopped for a week): one
// warning per source, naming each stretch of a day or more by its first and
// last missing time and its length. A source scored on fewer days than the
// others says so here.
void EvaluationRun::warn_gaps_in_period() const {
    const Timestamp from = s_.start_date;
    const Timestamp to = s_.end_date + std::chrono::days(1);
    for (const auto& [source, times] : times_found_) {
        const auto gaps = times.gaps_within(from, to);
        if (gaps.empty()) continue;
        Duration total{0};
        std::vector<std::string> parts;
        for (const auto& g : gaps) {
            total += g.length;
            std::string part = fmt::format("{} to {}", format_timestamp(g.first_missing, "%Y-%m-%d %H:%M"),
                                           format_timestamp(g.last_missing, "%Y-%m-%d %H:%M"));
            if (gaps.size() > 1) part += " (" + days_text(g.length) + ")";
            parts.push_back(part);
        }
        log::warning("No data of {} for {} inside the period: {}",
                     source == "observations" ? "the observations" : "experiment " + source, days_text(total),
                     join(parts, ", "));
    }
}

}  // namespace zem::driver::detail

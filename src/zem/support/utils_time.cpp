// Dates in file names, time decoding and averaging by period.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/regex.hpp"
#include "zem/base/text.hpp"
#include "zem/data/cftime.hpp"
#include "zem/data/table.hpp"
#include "zem/data/stats.hpp"
#include "zem/support/utils.hpp"

namespace zem::utils {

namespace {

// Both bounds are inclusive and apply to day, month and hour forms alike. They keep digit runs
// that are not dates from passing as one: "12345678" would be the year 1234, and "240101" read as
// YYYYMM would be the year 2401.
constexpr int kMinFileYear = 1800;
constexpr int kMaxFileYear = 2200;

// There is no check for other characters: the callers pass slices of text matched by \d. The
// slices hold at most four digits, so the int cannot overflow.
int digits_value(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// "YYYYMMDD" as midnight of that day; none for an impossible date.
std::optional<Timestamp> day_from_digits(std::string_view d) {
    const int year = digits_value(d.substr(0, 4));
    if (year < kMinFileYear || year > kMaxFileYear) return std::nullopt;
    return make_timestamp(year, digits_value(d.substr(4, 2)), digits_value(d.substr(6, 2)));
}

// "YYYYMM" as (first day, last day) of that month at midnight.
std::optional<std::pair<Timestamp, Timestamp>> month_from_digits(std::string_view d) {
    const int year = digits_value(d.substr(0, 4));
    const int month = digits_value(d.substr(4, 2));
    // The month is checked before days_in_month is asked for its length. "202402" then gives
    // 2024-02-01 and 2024-02-29.
    if (year < kMinFileYear || year > kMaxFileYear || month < 1 || month > 12) return std::nullopt;
    auto first = make_timestamp(year, month, 1);
    auto last = make_timestamp(year, month, days_in_month(year, month));
    if (!first || !last) return std::nullopt;
    return std::pair{*first, *last};
}

using DateRange = std::pair<Timestamp, Timestamp>;

// A range of two dates of one form (read by `day`), or one date alone as a
// range of a day: none when a date is impossible or the range runs back.
template <class Day>
std::optional<DateRange> day_range_of(const RegexMatch& m, Day day) {
    auto a = day(m.str(1));
    auto b = day(m.str(2));
    // Equal ends are accepted, so a name that repeats one date is a valid range.
    if (!a || !b || *b < *a) return std::nullopt;
    return DateRange{*a, *b};
}

// For patterns with one capture group, as group 2 must not be read there. Both ends are the same
// instant; the length of the day or hour is kept apart, in FileDates::unit.
template <class Day>
std::optional<DateRange> single_day_of(const RegexMatch& m, Day day) {
    auto a = day(m.str(1));
    if (!a) return std::nullopt;
    return DateRange{*a, *a};
}

std::optional<DateRange> day_range(const RegexMatch& m) { return day_range_of(m, day_from_digits); }

std::optional<DateRange> month_range(const RegexMatch& m) {
    auto a = month_from_digits(m.str(1));
    auto b = month_from_digits(m.str(2));
    // The last day of the second month is compared with the first day of the first one.
    // "202401-202403" gives 2024-01-01 to 2024-03-31, while "202403-202401" is refused because
    // 2024-01-31 lies before 2024-03-01.
    if (!a || !b || b->second < a->first) return std::nullopt;
    return DateRange{a->first, b->second};
}

std::optional<DateRange> single_day(const RegexMatch& m) { return single_day_of(m, day_from_digits); }

std::optional<DateRange> single_month(const RegexMatch& m) { return month_from_digits(m.str(1)); }

// "YYYYMMDDHH" as that hour of its day; none for an impossible date or an
// hour past 23.
std::optional<Timestamp> hour_from_digits(std::string_view d) {
    const int hour = digits_value(d.substr(8, 2));
    // Hour 24 is refused rather than carried into the next day. Two digits cannot be negative, so
    // only the upper bound is tested.
    if (hour > 23) return std::nullopt;
    const auto day = day_from_digits(d.substr(0, 8));
    if (!day) return std::nullopt;
    return *day + std::chrono::hours(hour);
}

std::optional<DateRange> hour_range(const RegexMatch& m) { return day_range_of(m, hour_from_digits); }

std::optional<DateRange> single_hour(const RegexMatch& m) { return single_day_of(m, hour_from_digits); }

// The dates of a name, and the length of the unit its last date stands
// for (a day, or an hour for the forms with hours).
struct FileDates {
    // The second date is the start of the last day or hour, not its end; file_name_span adds the
    // unit to reach the end.
    DateRange range;
    Duration unit;
};

// The shared parser of the file-name functions.
std::optional<FileDates> parse_file_dates(const std::string& name) {
    // Pattern and reader must agree on their groups: the range readers take groups 1 and 2, the
    // single readers group 1 alone.
    struct Form {
        Regex pattern;
        std::optional<DateRange> (*read)(const RegexMatch&);
        Duration unit;
    };
    // The order is a priority, whatever the position in the name. Each range form stands before
    // the single form of the same width, or "20240101-20240131" would be read as its first day
    // alone. The lookarounds demand a digit run of exact length, so a 14-digit stamp matches no
    // form. The patterns are built once, on the first call.
    static const Form forms[] = {
        {Regex(R"((?<!\d)(\d{8})[-_](\d{8})(?!\d))"), day_range, std::chrono::days(1)},
        {Regex(R"((?<!\d)(\d{6})[-_](\d{6})(?!\d))"), month_range, std::chrono::days(1)},
        {Regex(R"((?<!\d)(\d{8})(?!\d))"), single_day, std::chrono::days(1)},
        {Regex(R"((?<!\d)(\d{6})(?!\d))"), single_month, std::chrono::days(1)},
        {Regex(R"((?<!\d)(\d{10})[-_](\d{10})(?!\d))"), hour_range, std::chrono::hours(1)},
        {Regex(R"((?<!\d)(\d{10})(?!\d))"), single_hour, std::chrono::hours(1)},
    };
    for (const auto& form : forms) {
        for (const auto& m : form.pattern.find_all(name)) {
            // A match that its reader refuses does not end the search. In "12345678_20240105" the
            // range form fails on the year 1234, then the single-day form skips the first run and
            // returns 2024-01-05.
            if (auto r = form.read(m)) return FileDates{*r, form.unit};
        }
    }
    return std::nullopt;
}

}  // namespace

// The debug flag affects logging only. For names with hours the returned times keep the hour,
// though the log shows just the dates.
std::optional<std::pair<Timestamp, Timestamp>> extract_date_from_filename(const std::string& name, bool debug) {
    const auto dates = parse_file_dates(name);
    if (debug) {
        if (dates) {
            log::debug("Dates in file name {}: {} to {}", name, format_timestamp(dates->range.first, "%Y-%m-%d"),
                       format_timestamp(dates->range.second, "%Y-%m-%d"));
        } else {
            log::debug("No date in file name {}", name);
        }
    }
    if (!dates) return std::nullopt;
    return dates->range;
}

std::optional<RequestedPeriod> file_name_span(const std::string& name) {
    const auto dates = parse_file_dates(name);
    if (!dates) return std::nullopt;
    // The end is the last whole second of the final unit: "20240101_20240103" ends at 2024-01-03
    // 23:59:59, and "2024010106" at 06:59:59 that day.
    return RequestedPeriod{dates->range.first, dates->range.second + dates->unit - std::chrono::seconds(1)};
}

bool file_name_span_overlaps(const RequestedPeriod& span, const Timestamp& start_date, const Timestamp& end_date) {
    const RequestedPeriod period = requested_period(start_date, end_date);
    // Both periods are closed, so sharing a single instant counts as overlap.
    return span.first <= period.last && span.last >= period.first;
}

// Either both values are set or neither is.
std::pair<std::optional<Timestamp>, std::optional<Timestamp>> extract_date_range_from_filename(
    const std::string& name, bool debug) {
    auto r = extract_date_from_filename(name, debug);
    if (!r) return {std::nullopt, std::nullopt};
    return {r->first, r->second};
}

bool file_overlaps_date_range(const Timestamp& file_start, const Timestamp& file_end, const Timestamp& start_date,
                              const Timestamp& end_date) {
    // The bounds are compared as given, with no widening to a whole day: a file_end of midnight on
    // 3 January does not reach a start_date of noon that day.
    return file_start <= end_date && file_end >= start_date;
}

std::vector<std::optional<Timestamp>> decode_obs_time(std::span<const double> raw_time,
                                                      const std::string& units_str, data::cftime::Stored stored,
                                                      std::string_view calendar) {
    // decode_axis takes the calendar before the stored form, the reverse of this function's
    // parameters.
    return data::cftime::decode_axis(raw_time, units_str, calendar, stored).times;
}

std::vector<std::optional<Timestamp>> normalize_time_index(std::span<const Value> times) {
    std::vector<std::optional<Timestamp>> out;
    out.reserve(times.size());
    for (const Value& v : times) {
        // The output keeps one entry per input, so indexes still line up. The string test must
        // come first, since get_ref is valid only for a value that holds a string.
        out.push_back(v.is_string() ? parse_timestamp(v.get_ref<const std::string&>()) : std::nullopt);
    }
    return out;
}

std::vector<std::optional<Timestamp>> normalize_time_index(std::span<const std::optional<Timestamp>> times) {
    return {times.begin(), times.end()};
}

namespace {

enum class AveragePeriod { daily, weekly, monthly, annual };

// Names must match exactly, letter case included: "Daily" throws.
AveragePeriod average_period(const std::string& name) {
    if (name == "daily") return AveragePeriod::daily;
    if (name == "weekly") return AveragePeriod::weekly;
    if (name == "monthly") return AveragePeriod::monthly;
    if (name == "annual") return AveragePeriod::annual;
    throw ValueError(fmt::format("Unknown averaging period {} (expected 'daily', 'weekly', 'monthly' or 'annual')",
                                 py_repr(name)));
}

// Floor division keeps times before 1970 on their own day: one hour before the epoch is day -1,
// where plain division would give 0.
int64_t day_number(const Timestamp& t) { return floor_div(t.time_since_epoch().count(), kNanosecondsPerDay); }

// Start of the period holding `t`.
Timestamp period_start(AveragePeriod p, const Timestamp& t) {
    switch (p) {
        case AveragePeriod::daily: return floor_day(t);
        case AveragePeriod::weekly: return floor_week(t);
        case AveragePeriod::monthly: return floor_month(t);
        case AveragePeriod::annual: return floor_year(t);
    }
    return t;
}

// Start of the period after the one starting at `start`; none past the end
// of the time range.
std::optional<Timestamp> next_period(AveragePeriod p, const Timestamp& start) {
    // The result must equal what period_start gives for times in that next period, because
    // compute_time_average looks its groups up by exact start.
    switch (p) {
        case AveragePeriod::daily: return timestamp_from_days(day_number(start) + 1);
        case AveragePeriod::weekly: return timestamp_from_days(day_number(start) + 7);
        case AveragePeriod::monthly: return add_months(start, 1);
        case AveragePeriod::annual: return add_years(start, 1);
    }
    return std::nullopt;
}

// Label of the period starting at `start`: the stamp every table of
// averages gives it (the day itself, the Sunday of the week, the last day of
// the month, 31 December). ValueError when the label lies beyond the time
// range.
Timestamp period_label(AveragePeriod p, const Timestamp& start) {
    switch (p) {
        case AveragePeriod::daily: return period_stamp(Period::daily, start);
        case AveragePeriod::weekly: return period_stamp(Period::weekly, start);
        case AveragePeriod::monthly: return period_stamp(Period::monthly, start);
        case AveragePeriod::annual: return period_stamp(Period::annual, start);
    }
    return start;
}

}  // namespace

std::optional<std::vector<AverageRecord>> compute_time_average(const TimeSeries& series, const std::string& averaging,
                                                               const std::optional<std::string>& data_type,
                                                               bool debug) {
    // The name is resolved before the data is looked at, so an unknown one throws even for an
    // empty series.
    const AveragePeriod period = average_period(averaging);
    if (series.time.size() != series.value.size()) {
        throw ValueError(fmt::format("Time and value lists differ in length: {} vs {}", series.time.size(),
                                     series.value.size()));
    }
    // Values grouped by the start of their period (sorted by the map).
    std::map<Timestamp, std::vector<double>> groups;
    for (std::size_t i = 0; i < series.time.size(); ++i) {
        // Entries without a time are dropped, but NaN values are kept, so their period still has a
        // group.
        if (series.time[i]) groups[period_start(period, *series.time[i])].push_back(series.value[i]);
    }
    if (groups.empty()) {
        if (debug) log::debug("No timed values to average ({}, data_type={})", averaging, py_str(data_type));
        return std::nullopt;
    }
    std::vector<AverageRecord> out;
    // Reading the last key needs a non-empty map, which the return above ensures.
    const Timestamp last = groups.rbegin()->first;
    // The walk follows the calendar rather than the map, so gaps get records too: monthly values
    // in January and March give three records, with February as NaN and n_valid 0. It also stops
    // when next_period has no further start.
    for (std::optional<Timestamp> start = groups.begin()->first; start && *start <= last;
         start = next_period(period, *start)) {
        AverageRecord rec{period_label(period, *start), std::numeric_limits<double>::quiet_NaN(), 0};
        if (auto it = groups.find(*start); it != groups.end()) {
            rec.value = data::stats::nanmean(it->second);
            // Only values that are not NaN count: {1, NaN, 3} gives a mean of 2 and n_valid 2.
            rec.n_valid = std::count_if(it->second.begin(), it->second.end(), [](double v) { return !std::isnan(v); });
        }
        out.push_back(rec);
    }
    if (debug) {
        log::debug("Averaged {} values into {} {} periods (data_type={})", series.value.size(), out.size(), averaging,
                   py_str(data_type));
    }
    return out;
}

}  // namespace zem::utils

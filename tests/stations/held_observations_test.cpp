// Which observed values an experiment holds: each value spans what one step
// of its series stands for (a fixed step from its time, or the calendar
// months it was stamped in) within its period (its whole period where the step is as long
// or it has no neighbour), and an observation is held where its span meets
// the span of a model value that is not missing.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/period.hpp"
#include "zem/stations/held_observations.hpp"

namespace zem::stations {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Minute m after 2024-01-29 00:00 (a Monday); -1 stands for NaT.
std::optional<Timestamp> M(int m) {
    if (m < 0) return std::nullopt;
    return *parse_timestamp("2024-01-29") + std::chrono::minutes(m);
}
constexpr int H = 60, D = 24 * 60;

Times times_of(const std::vector<int>& minutes) {
    Times t;
    for (int m : minutes) t.push_back(M(m));
    return t;
}

std::vector<int> every(int first, int step, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back(first + k * step);
    return out;
}

// Which of `count` daily values from 29 January are held: those of the days
// `held` names (counted from 29 January).
template <typename Held>
std::vector<bool> days_held(int count, Held held) {
    std::vector<bool> out;
    for (int d = 0; d < count; ++d) out.push_back(held(d));
    return out;
}

TEST(HeldObservations, EachValueSpansOneStepOfItsSeriesWithinItsPeriod) {
    const RequestedPeriod run = requested_period(*M(0), *M(30 * D));
    struct Case {
        std::string name;
        std::string tavg;
        std::vector<int> obs;    // minutes
        std::vector<int> model;  // minutes
        std::vector<double> model_values;
        std::vector<bool> held;
    };
    const std::vector<Case> cases = {
        {"hourly against hourly, a missing value and a gap", "daily", every(0, H, 8),
         {0, H, 2 * H, 5 * H, 6 * H, 7 * H, 8 * H}, {1, NaN, 1, 1, 1, 1, 1},
         {true, false, true, false, false, true, true, true}},
        {"hourly against three-hourly", "daily", every(0, H, 7), every(0, 3 * H, 5), {1, NaN, 1, 1, 1},
         {true, true, true, false, false, false, true}},
        // A step that divides a day stands for its interval from midnight,
        // where the uniform grid places it: 00:30 for the hour from 00:00,
        // a daily value at 12:00 for its day.
        {"hourly against a model at hh:30", "daily", every(0, H, 4), every(30, H, 4), {1, 1, NaN, NaN},
         {true, true, false, false}},
        {"daily at 12:00 before an hourly model from Wednesday (weekly)", "weekly", every(12 * H, D, 3),
         every(2 * D, H, 24), std::vector<double>(24, 1), {false, false, true}},
        {"an hourly model to 11:00 against daily values at 12:00 (mean)", "mean", every(12 * H, D, 3),
         every(D, H, 12), std::vector<double>(12, 1), {false, true, false}},
        {"daily at 12:00 against an hourly model from 13:00", "monthly", every(12 * H, D, 3),
         every(D + 13 * H, H, 30), std::vector<double>(30, 1), {false, true, true}},
        {"hourly against a daily model of one missing day", "weekly", every(22 * H, H, 4), every(0, D, 4),
         {1, NaN, 1, 1}, {true, true, false, false}},
        {"a daily model's Sunday at noon ends with its week", "weekly", {6 * D + 23 * H, 7 * D + H},
         every(12 * H, D, 7), std::vector<double>(7, 1), {true, false}},
        {"monthly means stamped the 16th against days 1 to 10", "monthly",
         {3 * D + 15 * D, 3 * D + 15 * D + 29 * D, 3 * D + 15 * D + 60 * D}, every(3 * D, D, 10),
         std::vector<double>(10, 1), {true, false, false}},
        {"monthly means stamped the 16th against April 1 to 3", "monthly", every(3 * D + 15 * D, 30 * D, 3),
         every(3 * D + 60 * D, D, 3), std::vector<double>(3, 1), {false, false, true}},
        {"one model value holds its period", "monthly", {0, 2 * D, 3 * D + H}, {D}, {1}, {true, true, false}},
        {"one model value under mean holds the run", "mean", {0, 2 * D, 20 * D}, {D}, {1}, {true, true, true}},
        // A series of calendar months steps in months, whatever the days
        // between its stamps (29 after 1 February 2024, 31 after 1 March):
        // each value stands for the month it was stamped in.
        {"monthly means stamped the 1st hold every day of their months (annual)", "annual", every(59 * D, D, 5),
         {3 * D, 32 * D, 63 * D}, {1, 1, 1}, {true, true, true, true, true}},
        {"monthly means stamped the 1st hold every day of their months (mean)", "mean", every(59 * D, D, 5),
         {3 * D, 32 * D, 63 * D}, {1, 1, 1}, {true, true, true, true, true}},
        {"monthly means stamped the 16th hold their months from the 1st (mean)", "mean",
         {4 * D, 33 * D, 62 * D, 64 * D}, {18 * D, 47 * D}, {1, 1}, {true, true, true, false}},
        {"a monthly series missing March holds no March day (annual)", "annual", {30 * D, 40 * D, 41 * D, 92 * D},
         {3 * D, 63 * D, 93 * D, 124 * D}, {1, 1, 1, 1}, {true, false, false, true}},
        {"two values two months apart step two months: 1 February stands for March too (annual)", "annual",
         every(40 * D, D, 3), {3 * D, 63 * D}, {1, 1}, {true, true, true}},
        {"yearly values of 2 July hold their years (mean)", "mean", {3 * D, 702 * D, 704 * D}, {155 * D, 520 * D},
         {1, 1}, {true, true, false}},
        // A series mixing steps: each value stands for the step its
        // neighbours show. Monthly means on the 16th of February to May
        // 2024 (days 18, 47, 78, 108) and a stray one on 1 March (day 32)
        // hold every day of February to May (days 3 to 123), where they
        // stood for 15 days each (the lower middle of 14, 15, 30, 31 days).
        {"monthly means on the 16th and a stray one on 1 March hold their months (annual)", "annual",
         every(12 * H, D, 130), {18 * D, 32 * D, 47 * D, 78 * D, 108 * D}, std::vector<double>(5, 1),
         days_held(130, [](int d) { return d >= 3 && d < 124; })},
        // Hourly values of 29 January, then monthly means on the 1st of
        // February to May: the hours hold 29 January, each monthly mean its
        // month (they stood for one hour each, holding only the 1st).
        {"hourly values, then monthly means (annual)", "annual", every(12 * H, D, 130),
         [] {
             std::vector<int> m = every(0, H, 24);
             for (int d : {3, 32, 63, 93}) m.push_back(d * D);
             return m;
         }(),
         std::vector<double>(28, 1), days_held(130, [](int d) { return d == 0 || (d >= 3 && d < 124); })},
        // Monthly means stamped off their usual day now and then: 14
        // February, 18 March, 14 April, 17 May and 15 June 2024 (days 16,
        // 49, 76, 109, 138; spacings 33, 27, 33, 29 days) hold every day of
        // February to June (days 3 to 153), where the values beside the
        // 33-day pairs stood for the 33 days from their stamps, holding no
        // day of February before the 14th.
        {"jittered monthly means hold their months (annual)", "annual", every(12 * H, D, 160),
         {16 * D, 49 * D, 76 * D, 109 * D, 138 * D}, std::vector<double>(5, 1),
         days_held(160, [](int d) { return d >= 3 && d < 154; })},
        {"four-weekly values step 28 days, not a month (mean)", "mean", every(72 * D, D, 2), every(0, 28 * D, 3),
         {1, 1, 1}, {true, true}},
        {"a time that cannot be read", "daily", {-1, 0}, {-1, 0, H}, {1, 1, 1}, {false, true}},
        {"no model value", "daily", {0, H}, {0, H}, {NaN, NaN}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> obs_values(c.obs.size(), 1);
        const std::vector<bool> held =
            observations_held(times_of(c.obs), obs_values, times_of(c.model), c.model_values, c.tavg, run);
        EXPECT_EQ(held, c.held);
    }
}

StationEntry station(const std::string& id, const std::vector<int>& minutes, const std::vector<double>& values) {
    StationEntry e(StationRecord{.lat = 1, .lon = 2, .site_id = id});
    e.time = times_of(minutes);
    e.values.emplace_back("O3", values);
    return e;
}

// The observations reduced to the values held, station by station (by id,
// in whatever order each list gives them); `differs` only where a period the
// experiment has a value in loses an observation.
TEST(HeldObservations, TheObservationsAreReducedStationByStation) {
    const RequestedPeriod run = requested_period(*M(0), *M(30 * D));
    const StationList obs = {station("A", every(0, H, 4), {100, 101, 102, 103}),
                             station("B", every(0, H, 4), {200, NaN, 202, 203}),
                             station("C", every(0, H, 4), {300, 301, 302, 303})};
    // B first, A holding hours 1..3, B hours 0..1 (its hour 1 observation missing); no C
    const StationList model = {station("B", every(0, H, 2), {1, 1}), station("A", every(0, H, 4), {NaN, 1, 1, 1})};
    const HeldObservations daily = observations_held_by(obs, model, "O3", "daily", run);
    EXPECT_TRUE(daily.differs);
    ASSERT_EQ(daily.stations.size(), 2u);
    EXPECT_EQ(daily.stations[0].station.site_id.get<std::string>(), "A");
    EXPECT_EQ(std::get<std::vector<double>>(daily.stations[0].values.at(0).second),
              (std::vector<double>{101, 102, 103}));
    EXPECT_EQ(std::get<Times>(daily.stations[0].time), times_of(every(H, H, 3)));
    EXPECT_EQ(daily.stations[1].station.site_id.get<std::string>(), "B");
    EXPECT_EQ(std::get<std::vector<double>>(daily.stations[1].values.at(0).second), (std::vector<double>{200}));
    // an experiment holding every observation of the periods it has values in
    const StationList whole = {station("A", every(0, H, 4), {1, 1, 1, 1})};
    EXPECT_FALSE(observations_held_by(obs, whole, "O3", "daily", run).differs);
    const StationList next_day = {station("A", every(D, H, 4), {1, 1, 1, 1})};
    EXPECT_FALSE(observations_held_by(obs, next_day, "O3", "daily", run).differs);
    EXPECT_TRUE(observations_held_by(obs, next_day, "O3", "mean", run).differs);
}

// The same rule read the other way: the experiment's values the
// observations do not hold are left out (set missing, its times kept), but
// only in a period where some of its values meet an observation; `differs`
// and `left_out` say what was left out.
TEST(HeldObservations, TheExperimentIsReducedToTheValuesTheObservationsHold) {
    const RequestedPeriod run = requested_period(*M(0), *M(60 * D));
    struct Case {
        std::string name;
        std::string tavg;
        std::vector<int> obs;  // minutes
        std::vector<double> obs_values;
        std::vector<int> model;  // minutes
        std::vector<double> model_values;
        std::vector<double> kept;  // the experiment's values after (empty: nothing left out)
    };
    const int feb16 = 18 * D, mar16 = 47 * D;  // 2024-02-16 and 2024-03-16, from 29 January
    std::vector<int> three_days = every(0, H, 48);  // Monday, Tuesday and Friday, every hour
    for (const int m : every(4 * D, H, 24)) three_days.push_back(m);
    const std::vector<Case> cases = {
        {"hourly, the observation of hour 2 missing", "daily", every(0, H, 4), {1, 1, NaN, 1}, every(0, H, 4),
         {10, 11, 12, 13}, {10, 11, NaN, 13}},
        {"hourly, the observations of hours 2 and 3 absent, the next day none", "daily", every(0, H, 2), {1, 1},
         {0, H, 2 * H, 3 * H, D, D + H}, {10, 11, 12, 13, 14, 15}, {10, 11, NaN, NaN, 14, 15}},
        {"daily values of a week whose hourly observations are of three days", "weekly", three_days,
         std::vector<double>(three_days.size(), 1), every(0, D, 7), {10, 11, 12, 13, 14, 15, 16},
         {10, 11, NaN, NaN, 14, NaN, NaN}},
        {"the experiment missing where observations exist", "daily", every(0, H, 3), {1, 1, 1}, every(0, H, 3),
         {10, NaN, 12}, {}},
        {"both missing at hour 1", "daily", every(0, H, 3), {1, NaN, 1}, every(0, H, 3), {10, NaN, 12}, {}},
        {"a monthly mean stands for its month", "monthly", every(feb16 - D, H, 5), {1, 1, 1, 1, 1}, {feb16, mar16},
         {10, 11}, {}},
        {"one value stands for its period", "daily", every(0, H, 2), {1, 1}, {5 * H}, {10}, {}},
        {"no value of the period meets an observation", "daily", every(0, H, 2), {1, 1}, {4 * H, 5 * H}, {10, 11},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StationList obs = {station("A", c.obs, c.obs_values)};
        // B has no observations: kept as it is
        const StationList model = {station("B", c.model, c.model_values), station("A", c.model, c.model_values)};
        const HeldObservations held = model_held_by(model, obs, "O3", c.tavg, run);
        EXPECT_EQ(held.differs, !c.kept.empty());
        if (c.kept.empty()) {
            EXPECT_TRUE(held.stations.empty());
            EXPECT_TRUE(held.left_out.empty());
            continue;
        }
        ASSERT_EQ(held.stations.size(), 2u);
        const auto values = [](const StationEntry& e) { return std::get<std::vector<double>>(e.values.at(0).second); };
        const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
            return true;
        };
        EXPECT_TRUE(same(values(held.stations[0]), c.model_values)) << "B";
        EXPECT_TRUE(same(values(held.stations[1]), c.kept)) << "A";
        EXPECT_EQ(std::get<Times>(held.stations[1].time), times_of(c.model));
        ASSERT_EQ(held.left_out.size(), 1u);
        EXPECT_EQ(held.left_out[0].first, "A");
        std::vector<Timestamp> left;
        for (std::size_t i = 0; i < c.kept.size(); ++i)
            if (std::isnan(c.kept[i]) && !std::isnan(c.model_values[i])) left.push_back(*M(c.model[i]));
        EXPECT_EQ(held.left_out[0].second, left);
    }
}

}  // namespace
}  // namespace zem::stations

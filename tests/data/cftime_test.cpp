#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/data/cftime.hpp"

using namespace zem;
using namespace zem::data::cftime;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> texts(const std::vector<Timestamp>& times) {
    std::vector<std::string> out;
    for (const auto& t : times) out.push_back(format_timestamp(t));
    return out;
}

std::string first(std::vector<double> values, const char* units, const char* calendar) {
    return to_string(decode(values, units, calendar).at(0));
}

// The decode error text for these arguments ("" when nothing fails).
template <class T>
std::string error_of(std::vector<T> values, const char* units, const char* calendar,
                     bool timestamps) {
    try {
        if (timestamps)
            decode_timestamps(std::span<const T>(values), units, calendar);
        else
            decode(std::span<const T>(values), units, calendar);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CfTime, AcceptanceCases) {
    const std::vector<double> half = {0.5};
    EXPECT_THAT(texts(decode_timestamps(half, "days since 2000-01-01")),
                ::testing::ElementsAre("2000-01-01 12:00:00"));
    const std::vector<double> hours = {0, 24, 1051896};
    EXPECT_THAT(texts(decode_timestamps(hours, "hours since 1900-01-01 00:00:0.0", "standard")),
                ::testing::ElementsAre("1900-01-01 00:00:00", "1900-01-02 00:00:00",
                                       "2020-01-01 00:00:00"));
    EXPECT_EQ(first({59}, "days since 2001-01-01", "noleap"), "2001-03-01 00:00:00");
    const std::vector<double> months = {0, 1, 2};
    EXPECT_THAT(texts(decode_timestamps(months, "months since 2015-01-01", "360_day")),
                ::testing::ElementsAre("2015-01-01 00:00:00", "2015-02-01 00:00:00",
                                       "2015-03-01 00:00:00"));
}

TEST(CfTime, UnitsAndReferenceForms) {
    struct Case {
        double value;
        const char* units;
        const char* calendar;
        const char* out;
    };
    const Case cases[] = {
        {1, "Days Since 2000-1-1", "standard", "2000-01-02 00:00:00"},
        {1.5, "hrs since 2000-01-01 00:00", "gregorian", "2000-01-01 01:30:00"},
        {90, "min since 2000-01-01", "", "2000-01-01 01:30:00"},
        {1700000000, "seconds since 1970-01-01T00:00:00Z", "proleptic_gregorian", "2023-11-14 22:13:20"},
        {1, "seconds since 1970-01-01 00:00:00 UTC", "standard", "1970-01-01 00:00:01"},
        {0, "hours since 2000-01-01 06:00:00 +06:00", "standard", "2000-01-01 00:00:00"},
        {0, "hours since 2000-01-01 00:00:00 -0130", "standard", "2000-01-01 01:30:00"},
        {1500, "ms since 2000-01-01", "standard", "2000-01-01 00:00:01.500000"},
        {1.0 / 3.0, "days since 2000-01-01", "standard", "2000-01-01 08:00:00"},
        {-1, "hours since 2000-01-01", "standard", "1999-12-31 23:00:00"},
        {-0.25, "days since 2000-01-01 12:00", "standard", "2000-01-01 06:00:00"},
        {0, "days since 2000-01-01 10:20:30.25", "standard", "2000-01-01 10:20:30.250000"},
        {0, "days since 2000-01-01 12", "standard", "2000-01-01 12:00:00"},  // the hour alone
        {2, "hours since 2018-02-01 00", "standard", "2018-02-01 02:00:00"},
        {1, "days since 2000/1/31", "standard", "2000-02-01 00:00:00"},
        // Zone names in any letter case, UT standing for UTC; the unit word too.
        {1, "hours since 2024-01-01 00:00:00 utc", "standard", "2024-01-01 01:00:00"},
        {1, "hours since 2024-01-01T00:00:00z", "standard", "2024-01-01 01:00:00"},
        {1, "hours since 2024-01-01 00:00:00 UT", "standard", "2024-01-01 01:00:00"},
        {1, "hours since 2024-01-01 ut", "standard", "2024-01-01 01:00:00"},
        {1, "hours since 2024-01-01 00:00 Gmt", "standard", "2024-01-01 01:00:00"},
        {1, "HOURS SINCE 2024-01-01 00:00:00", "standard", "2024-01-01 01:00:00"},
        {1, "Hours Since 2024/01/01 06:00 -01:00", "standard", "2024-01-01 08:00:00"},
        {1, "hours since 2024-01-01 06 -01", "standard", "2024-01-01 08:00:00"},
        {12, "months since 2015-01-01", "360_DAY", "2016-01-01 00:00:00"},
        {0.5, "months since 2015-01-01", "360_day", "2015-01-16 00:00:00"},
    };
    for (const auto& c : cases) {
        const std::vector<double> v = {c.value};
        EXPECT_EQ(first(v, c.units, c.calendar), c.out) << c.units << " / " << c.calendar;
    }
}

TEST(CfTime, IntegerValuesAreExact) {
    const std::vector<int64_t> ms = {1'700'000'000'123, -1};
    EXPECT_THAT(texts(decode_timestamps(std::span<const int64_t>(ms), "milliseconds since 1970-01-01")),
                ::testing::ElementsAre("2023-11-14 22:13:20.123000", "1969-12-31 23:59:59.999000"));
    // 2^53 + 1 microseconds does not survive a trip through double.
    const std::vector<int64_t> us = {(int64_t{1} << 53) + 1};
    const auto t = decode_timestamps(std::span<const int64_t>(us), "microseconds since 1970-01-01");
    EXPECT_EQ(t[0].time_since_epoch().count(), ((int64_t{1} << 53) + 1) * 1000);
    // The lowest microsecond of the range, on a day that starts before it.
    const std::vector<int64_t> low = {-9'223'372'036'854'775};
    EXPECT_THAT(texts(decode_timestamps(std::span<const int64_t>(low), "microseconds since 1970-01-01")),
                ::testing::ElementsAre("1677-09-21 00:12:43.145225"));
}

// Float times carry about a microsecond at today's distance from their
// reference: hourly steps stored as "days since 1900" (or 1970) decode to
// whole hours, not some hundred nanoseconds before them, and a fraction of a
// millisecond written on purpose stays.
TEST(CfTime, FloatValuesDecodeToTheMicrosecond) {
    struct Case {
        const char* units;
        int64_t days_to_2024;  // from the reference to 2024-01-01
        double per_hour;       // units in one hour
    };
    const Case cases[] = {
        {"days since 1900-01-01", 45290, 1.0 / 24.0},
        {"days since 1970-01-01 00:00:00", 19723, 1.0 / 24.0},
        {"hours since 1900-01-01", 45290, 1.0},
        {"seconds since 1970-01-01", 19723, 3600.0},
    };
    const int64_t ns_per_hour = int64_t{3600} * 1'000'000'000;
    const int64_t start_2024 = int64_t{19723} * 24 * ns_per_hour;
    for (const auto& c : cases) {
        // Every hour of 2024, as a writer stores it: hours since the
        // reference, divided into the unit in double.
        std::vector<double> values;
        for (int64_t h = 0; h < 366 * 24; ++h) {
            values.push_back(static_cast<double>(c.days_to_2024 * 24 + h) * c.per_hour);
        }
        const auto t = decode_timestamps(values, c.units, "standard");
        int64_t off = 0;
        for (int64_t h = 0; h < static_cast<int64_t>(t.size()); ++h) {
            off += t[h].time_since_epoch().count() != start_2024 + h * ns_per_hour;
        }
        EXPECT_EQ(off, 0) << c.units << ": first " << format_timestamp(t.at(1));
    }
    const std::vector<double> quarter_ms = {1700000000.00025, 45290.5 + 1e-9 / 86400};
    EXPECT_EQ(format_timestamp(decode_timestamps(std::span<const double>(quarter_ms.data(), 1),
                                                 "seconds since 1970-01-01")[0]),
              "2023-11-14 22:13:20.000250");
    EXPECT_EQ(format_timestamp(decode_timestamps(std::span<const double>(quarter_ms.data() + 1, 1),
                                                 "days since 1900-01-01")[0]),
              "2024-01-01 12:00:00");
}

// A float time lands on the time its stored value stands for, to the
// precision that value carries: hourly steps stored as float32 or as doubles
// rounded to ten decimals give whole hours, as the writer meant them, while
// a time written with seconds keeps them. The values are made here as such
// writers make them: h / 24 rounded to float32, or printed with ten decimals.
TEST(CfTime, FloatValuesLandOnTheTimeTheyStandFor) {
    struct Case {
        const char* what;
        const char* units;
        int64_t days_to_start;  // from the reference to 2024-07-01
        double per_hour;        // units in one hour
        Stored stored;
        bool ten_decimals;      // the double as printed with 10 decimals
    };
    const Case cases[] = {
        {"float32 days since 2024", "days since 2024-07-01", 0, 1.0 / 24.0, Stored::float32, false},
        {"10-decimal days since 2024", "days since 2024-07-01 00:00:00", 0, 1.0 / 24.0, Stored::float64, true},
        {"float32 days since 1900", "days since 1900-01-01", 45472, 1.0 / 24.0, Stored::float32, false},
        {"10-decimal days since 1900", "days since 1900-01-01", 45472, 1.0 / 24.0, Stored::float64, true},
        {"float32 hours since 2024", "hours since 2024-07-01", 0, 1.0, Stored::float32, false},
        {"float32 seconds since 1970", "seconds since 1970-01-01", 19905, 3600.0, Stored::float32, false},
        {"float32 minutes since 2024-06-01", "minutes since 2024-06-01", 30, 60.0, Stored::float32, false},
    };
    const int64_t ns_per_hour = int64_t{3600} * 1'000'000'000;
    const int64_t start = int64_t{19905} * 24 * ns_per_hour;  // 2024-07-01
    for (const auto& c : cases) {
        std::vector<double> values;
        for (int64_t h = 0; h < 14 * 24; ++h) {
            const double exact = static_cast<double>(c.days_to_start * 24 + h) * c.per_hour;
            if (c.stored == Stored::float32) {
                values.push_back(static_cast<double>(static_cast<float>(exact)));
            } else {
                values.push_back(std::stod(fmt::format("{:.10f}", exact)));
            }
        }
        const auto t = decode_timestamps(values, c.units, "standard", c.stored);
        int64_t off = 0;
        for (int64_t h = 0; h < static_cast<int64_t>(t.size()); ++h) {
            off += t[h].time_since_epoch().count() != start + h * ns_per_hour;
        }
        EXPECT_EQ(off, 0) << c.what << ": 01:00 decodes to " << format_timestamp(t.at(1));
        EXPECT_EQ(decode_axis(values, c.units, "standard", c.stored).too_coarse, "") << c.what;
    }
    // Times meant to carry seconds, or minutes, keep them.
    struct Kept {
        double value;
        const char* units;
        Stored stored;
        const char* expected;
    };
    const Kept kept[] = {
        {static_cast<float>(3601.0 / 86400.0), "days since 2024-07-01", Stored::float32, "2024-07-01 01:00:01"},
        {0.0416782407, "days since 2024-07-01", Stored::float64, "2024-07-01 01:00:01"},
        {0.3, "days since 2024-07-01", Stored::float64, "2024-07-01 07:12:00"},
        {0.3, "hours since 2024-07-01", Stored::float64, "2024-07-01 00:18:00"},
        {1087000.3, "hours since 1900-01-01", Stored::float64, "2024-01-02 16:18:00"},
        {12.25, "seconds since 2024-07-01", Stored::float64, "2024-07-01 00:00:12.250000"},
        {1700000000.00025, "seconds since 1970-01-01", Stored::float64, "2023-11-14 22:13:20.000250"},
        // A time within the precision its decimals carry of a whole second is
        // that second: 0.04167 days (01:00:00.288, good to 0.43 s) is 01:00:00.
        {0.04167, "days since 2024-07-01", Stored::float64, "2024-07-01 01:00:00"},
    };
    for (const auto& k : kept) {
        const std::vector<double> one{k.value};
        EXPECT_EQ(format_timestamp(decode_timestamps(one, k.units, "standard", k.stored).at(0)), k.expected)
            << k.value << " " << k.units;
    }
}

// A value written with few decimals lands on the whole hour, else minute,
// else second that lies within half its last decimal and is the only one
// there; one whose precision holds several whole hours (or minutes) keeps
// its time to the second, and a value written exactly is not moved.
TEST(CfTime, FewDecimalsLandOnTheCoarsestWholeUnitWithin) {
    struct Case {
        double value;
        const char* units;
        Stored stored;
        const char* expected;
    };
    const Case cases[] = {
        // 01:00:02.88, good to 4.3 s; 01:59:57.12; 01:00:28.8, good to 43 s.
        {11.0417, "days since 2024-07-01", Stored::float64, "2024-07-12 01:00:00"},
        {11.0833, "days since 2024-07-01", Stored::float64, "2024-07-12 02:00:00"},
        {11.042, "days since 2024-07-01", Stored::float64, "2024-07-12 01:00:00"},
        {static_cast<float>(11.0417), "days since 2024-07-01", Stored::float32, "2024-07-12 01:00:00"},
        {45473.0417, "days since 1900-01-01", Stored::float64, "2024-07-02 01:00:00"},
        // 00:57:36 and 02:52:48, good to 7.2 minutes (the second at the edge).
        {0.04, "days since 2024-07-01", Stored::float64, "2024-07-01 01:00:00"},
        {0.12, "days since 2024-07-01", Stored::float64, "2024-07-01 03:00:00"},
        // 00:19:48 and 00:40:12, good to 18 s: the minute.
        {0.33, "hours since 2024-07-01", Stored::float64, "2024-07-01 00:20:00"},
        {0.67, "hours since 2024-07-01", Stored::float64, "2024-07-01 00:40:00"},
        // 00:14:58.56 and 00:29:57.12, good to 4.3 s: the minute, not the hour.
        {0.0104, "days since 2024-07-01", Stored::float64, "2024-07-01 00:15:00"},
        {0.0208, "days since 2024-07-01", Stored::float64, "2024-07-01 00:30:00"},
        // Written exactly.
        {0.25, "hours since 2024-07-01", Stored::float64, "2024-07-01 00:15:00"},
        {1.0 / 3.0, "hours since 2024-07-01", Stored::float64, "2024-07-01 00:20:00"},
        {1.0 / 72.0, "days since 2024-07-01", Stored::float64, "2024-07-01 00:20:00"},
        {0.1, "days since 2024-07-01", Stored::float64, "2024-07-01 02:24:00"},
        {0.5, "minutes since 2024-07-01", Stored::float64, "2024-07-01 00:00:30"},
        // Good to 72 minutes and to 3 minutes: more than one whole hour (or
        // minute) lies within, so the second stays.
        {0.3, "days since 2024-07-01", Stored::float64, "2024-07-01 07:12:00"},
        {0.2, "hours since 2024-07-01", Stored::float64, "2024-07-01 00:12:00"},
    };
    for (const auto& c : cases) {
        const std::vector<double> one{c.value};
        EXPECT_EQ(format_timestamp(decode_timestamps(one, c.units, "standard", c.stored).at(0)), c.expected)
            << c.value << " " << c.units;
        // Forecast steps in the bare unit read by the same rule.
        const int64_t unit_ns = parse_units(c.units, Calendar::standard).unit_ns;
        const auto step = decode_durations(one, unit_ns, c.stored).at(0);
        ASSERT_TRUE(step.has_value());
        const auto at = decode_timestamps(std::vector<double>{0.0}, c.units, "standard").at(0) + Duration(*step);
        EXPECT_EQ(format_timestamp(at), c.expected) << c.value << " " << c.units << " as a step";
    }
}

// One unit in the last place of the stored type against the axis's step:
// float32 days since 1900 are good to 2^-8 days (5.625 minutes) in 2024,
// enough for an hourly axis and not for one of five minutes. Steps
// without a time are counted and left without one.
TEST(CfTime, AxisSaysWhatItsStoredTypeCannotCarry) {
    auto axis = [](double step_days, Stored stored) {
        std::vector<double> v;
        for (int i = 0; i < 48; ++i) {
            const double exact = 45472.0 + i * step_days;
            v.push_back(stored == Stored::float32 ? static_cast<double>(static_cast<float>(exact)) : exact);
        }
        return v;
    };
    const double five_minutes = 5.0 / 1440.0;
    EXPECT_EQ(decode_axis(axis(1.0 / 24.0, Stored::float32), "days since 1900-01-01", "standard", Stored::float32)
                  .too_coarse,
              "");
    EXPECT_EQ(decode_axis(axis(five_minutes, Stored::float64), "days since 1900-01-01", "standard", Stored::float64)
                  .too_coarse,
              "");
    const auto coarse =
        decode_axis(axis(five_minutes, Stored::float32), "days since 1900-01-01", "standard", Stored::float32);
    EXPECT_THAT(coarse.too_coarse, HasSubstr("float32 \"days since 1900-01-01\" are good to about 5.62 minutes"));

    const std::vector<double> with_nan = {0.0, std::nan(""), 1.0 / 24.0, std::nan("")};
    const auto a = decode_axis(with_nan, "days since 2024-07-01", "standard", Stored::float64);
    EXPECT_EQ(a.missing, 2u);
    ASSERT_EQ(a.times.size(), 4u);
    EXPECT_FALSE(a.times[1].has_value());
    EXPECT_FALSE(a.times[3].has_value());
    EXPECT_EQ(format_timestamp(*a.times[2]), "2024-07-01 01:00:00");
}

// A regular axis lands on its own step: the values' spacing, within what
// the axis's span carries of it, is a whole number of minutes, and every
// value the first time plus whole steps; the first time lands on the
// coarsest unit dividing the step that what all the values carry of it
// holds once. Each case's values are made as its writer makes them: step
// k of the axis, counted in the unit, printed with the decimals or rounded
// to float32, or both.
TEST(CfTime, RegularAxesLandOnTheirOwnStep) {
    struct Case {
        const char* what;
        const char* units;
        double origin;  // the axis's first time, in the units
        double step;    // its step, in the units
        int decimals;   // 0: float32
        const char* first;
        const char* second;
        const char* last;  // step 71
        bool float32 = false;  // the printed values stored as float32
    };
    const Case cases[] = {
        // 10.021, 10.042, 10.062, ...: 00:30:14, 01:00:29, 01:29:17 as stored.
        {"30 minutes, 3 decimals", "days since 2024-06-21", 10.0 + 1.0 / 48, 1.0 / 48, 3, "2024-07-01 00:30:00",
         "2024-07-01 01:00:00", "2024-07-02 12:00:00"},
        // 10.02, 10.04, 10.06, ...: 00:28:48, 00:57:36, 01:26:24 as stored.
        {"30 minutes, 2 decimals", "days since 2024-06-21", 10.0 + 1.0 / 48, 1.0 / 48, 2, "2024-07-01 00:30:00",
         "2024-07-01 01:00:00", "2024-07-02 12:00:00"},
        {"15 minutes, 2 decimals", "days since 2024-07-01", 0.0, 1.0 / 96, 2, "2024-07-01 00:00:00",
         "2024-07-01 00:15:00", "2024-07-01 17:45:00"},
        // 00:20 stored as 00:22:30, 01:20 as 01:18:45: on the 20-minute
        // step, never on quarter hours.
        {"20 minutes, float32 days since 1900", "days since 1900-01-01", 45472.0, 1.0 / 72, 0,
         "2024-07-01 00:00:00", "2024-07-01 00:20:00", "2024-07-01 23:40:00"},
        {"10 minutes, float32 days since 1900", "days since 1900-01-01", 45472.0, 1.0 / 144, 0,
         "2024-07-01 00:00:00", "2024-07-01 00:10:00", "2024-07-01 11:50:00"},
        {"20 minutes, float32 hours since 1900", "hours since 1900-01-01", 45472.0 * 24, 1.0 / 3, 0,
         "2024-07-01 00:00:00", "2024-07-01 00:20:00", "2024-07-01 23:40:00"},
        // The same in float32: 0.063 is stored as 0.063000001, a hair
        // beyond the decimal's half from 01:30 (0.0625).
        {"30 minutes, 3 decimals, float32", "days since 2024-07-01", 0.0, 1.0 / 48, 3, "2024-07-01 00:00:00",
         "2024-07-01 00:30:00", "2024-07-02 11:30:00", true},
        {"30 minutes, 2 decimals, float32", "days since 2024-06-26", 5.0, 1.0 / 48, 2, "2024-07-01 00:00:00",
         "2024-07-01 00:30:00", "2024-07-02 11:30:00", true},
        // Daily means stamped at noon with one decimal: whole days from
        // 12:00, which the stored times say.
        {"daily at noon, 1 decimal", "days since 2024-07-01", 0.5, 1.0, 1, "2024-07-01 12:00:00",
         "2024-07-02 12:00:00", "2024-09-10 12:00:00"},
    };
    for (const Case& c : cases) {
        std::vector<double> v;
        for (int k = 0; k < 72; ++k) {
            const double exact = c.origin + k * c.step;
            const double value = c.decimals > 0 ? std::stod(fmt::format("{:.{}f}", exact, c.decimals)) : exact;
            v.push_back(c.decimals > 0 && !c.float32 ? value : static_cast<double>(static_cast<float>(value)));
        }
        const Stored stored = c.decimals > 0 && !c.float32 ? Stored::float64 : Stored::float32;
        const AxisTimes axis = decode_axis(v, c.units, "standard", stored);
        ASSERT_EQ(axis.times.size(), 72u) << c.what;
        EXPECT_EQ(format_timestamp(*axis.times[0]), c.first) << c.what;
        EXPECT_EQ(format_timestamp(*axis.times[1]), c.second) << c.what;
        EXPECT_EQ(format_timestamp(*axis.times[71]), c.last) << c.what;
        for (size_t k = 1; k < axis.times.size(); ++k) {
            EXPECT_EQ(*axis.times[k] - *axis.times[k - 1], *axis.times[1] - *axis.times[0]) << c.what << " step " << k;
        }
        EXPECT_EQ(axis.indistinct, "") << c.what;
        // Some of the axis's values, by the rule of the whole axis, land
        // where they land in it: the fourth alone, and the last two.
        const AxisRule rule = time_axis_rule(v, c.units, "standard", stored);
        EXPECT_NE(rule.step_ns, 0) << c.what;
        const std::vector<double> fourth{v[3]}, last_two{v[70], v[71]};
        EXPECT_EQ(decode_axis(fourth, c.units, "standard", stored, &rule).times.at(0), axis.times[3]) << c.what;
        EXPECT_EQ(decode_axis(last_two, c.units, "standard", stored, &rule).times.at(1), axis.times[71]) << c.what;
    }
}

// Where a value's precision holds more than one whole unit and none is its
// stored time, it keeps its stored time (to the second) and the decoding
// says so once, naming the first such value; an axis whose values cannot
// tell its steps apart (10-minute steps written with two decimals of a
// day: 00:10 and 00:20 are both 0.01) is no regular axis.
TEST(CfTime, ValuesThatCannotBeToldApartKeepTheirStoredTimes) {
    struct Case {
        std::vector<double> values;
        const char* units;
        std::vector<std::string> times;
        const char* said;  // "": nothing
    };
    const Case cases[] = {
        {{0.3}, "days since 2024-07-01", {"2024-07-01 07:12:00"},
         "times stored as float64 \"days since 2024-07-01\" whose precision holds more than one whole hour keep "
         "their stored times (0.3 is 2024-07-01 07:12:00, good to 72 minutes)"},
        {{10.0, 10.02}, "days since 2024-06-21", {"2024-07-01 00:00:00", "2024-07-01 00:28:48"},
         "times stored as float64 \"days since 2024-06-21\" whose precision holds more than one whole minute keep "
         "their stored times (10.02 is 2024-07-01 00:28:48, good to 7.2 minutes)"},
        {{0.0, 0.01, 0.01, 0.02, 0.03, 0.03, 0.04, 0.05, 0.06, 0.06},
         "days since 2024-07-01",
         {"2024-07-01 00:00:00", "2024-07-01 00:14:24", "2024-07-01 00:14:24", "2024-07-01 00:28:48",
          "2024-07-01 00:43:12", "2024-07-01 00:43:12", "2024-07-01 00:57:36", "2024-07-01 01:12:00",
          "2024-07-01 01:26:24", "2024-07-01 01:26:24"},
         "times stored as float64 \"days since 2024-07-01\" whose precision holds more than one whole minute keep "
         "their stored times (0.01 is 2024-07-01 00:14:24, good to 7.2 minutes)"},
        // Kept on a whole minute, or on the hour the value is: nothing to say.
        {{0.2}, "hours since 2024-07-01", {"2024-07-01 00:12:00"}, ""},
        {{0.5}, "days since 2024-07-01", {"2024-07-01 12:00:00"}, ""},
    };
    for (const Case& c : cases) {
        const AxisTimes axis = decode_axis(c.values, c.units, "standard", Stored::float64);
        std::vector<std::string> got;
        for (const auto& t : axis.times) got.push_back(format_timestamp(*t));
        EXPECT_EQ(got, c.times) << c.values.back();
        EXPECT_EQ(axis.indistinct, c.said) << c.values.back();
    }
}

// A file that names no calendar is in CF's default, standard.
TEST(CfTime, TheDefaultCalendarIsStandard) {
    EXPECT_EQ(parse_calendar(""), Calendar::standard);
    EXPECT_EQ(calendar_of(Value::object()), "standard");
    EXPECT_EQ(calendar_of(Value{{"calendar", "noleap"}}), "noleap");
    // Julian 0001-01-01 is two days before Gregorian 0001-01-01.
    const std::vector<double> days{739069.0};
    EXPECT_EQ(format_timestamp(decode_timestamps(days, "days since 0001-01-01").at(0)), "2024-07-01 00:00:00");
}

// Walking day by day through each calendar gives every date of that calendar
// once, in order, with the month lengths written out here by hand.
TEST(CfTime, DayByDayWalkFollowsEachCalendar) {
    struct Case {
        const char* calendar;
        int year;
        int (*month_days)(int year, int month);
    };
    static constexpr int kCommon[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const Case cases[] = {
        {"proleptic_gregorian", 1896,
         [](int y, int m) { return m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 29 : kCommon[m - 1]; }},
        {"julian", 1896, [](int y, int m) { return m == 2 && y % 4 == 0 ? 29 : kCommon[m - 1]; }},
        {"noleap", 1896, [](int, int m) { return kCommon[m - 1]; }},
        {"all_leap", 1897, [](int, int m) { return m == 2 ? 29 : kCommon[m - 1]; }},
        {"360_day", 1896, [](int, int) { return 30; }},
    };
    for (const auto& c : cases) {
        std::vector<double> days;
        for (int i = 0; i < 366 * 8; ++i) days.push_back(i);
        const std::string units = "days since " + std::to_string(c.year) + "-01-01";
        const auto dates = decode(days, units, c.calendar);
        int y = c.year, m = 1, d = 1;
        for (size_t i = 0; i < dates.size(); ++i) {
            ASSERT_EQ(dates[i], (CalendarDate{y, m, d, 0, 0, 0, 0}))
                << c.calendar << " day " << i << ": " << to_string(dates[i]);
            if (++d > c.month_days(y, m)) {
                d = 1;
                if (++m > 12) m = 1, ++y;
            }
        }
    }
}

TEST(CfTime, StandardCalendarSwitchesFromJulianToGregorian) {
    EXPECT_EQ(first({1}, "days since 1582-10-04", "standard"), "1582-10-15 00:00:00");
    EXPECT_EQ(first({-1}, "days since 1582-10-15", "standard"), "1582-10-04 00:00:00");
    // 1500 is a leap year before the switch only.
    EXPECT_EQ(first({1}, "days since 1500-02-28", "standard"), "1500-02-29 00:00:00");
    EXPECT_EQ(first({1}, "days since 1500-02-28", "proleptic_gregorian"), "1500-03-01 00:00:00");
    const std::vector<double> v = {146097.0 * 4};  // four 400-year Gregorian cycles
    EXPECT_EQ(first(v, "days since 0400-03-01", "proleptic_gregorian"), "2000-03-01 00:00:00");
    EXPECT_EQ(first({0}, "days since 0001-01-01", "julian"), "0001-01-01 00:00:00");
    // Julian 0001-01-01 is two days before Gregorian 0001-01-01; 2000-01-01
    // is 730119 Gregorian days after the latter.
    EXPECT_EQ(first({730121}, "days since 0001-01-01", "standard"), "2000-01-01 00:00:00");
}

TEST(CfTime, DatesWithoutAGregorianTwinFailAsTimestamps) {
    // 30 February of a 360-day file, 29 February 2001 of an all-leap file and
    // 29 February 1900 of a Julian file decode as calendar dates only.
    EXPECT_EQ(first({29}, "days since 2015-02-01", "360_day"), "2015-02-30 00:00:00");
    EXPECT_THAT(error_of<double>({0, 29}, "days since 2015-02-01", "360_day", true),
                HasSubstr("unable to decode time"));
    EXPECT_THAT(error_of<double>({0, 29}, "days since 2015-02-01", "360_day", true),
                HasSubstr("2015-02-30 00:00:00 does not exist"));
    EXPECT_THAT(error_of<double>({1}, "days since 2001-02-28", "366_day", true),
                HasSubstr("does not exist"));
    EXPECT_THAT(error_of<double>({1}, "days since 1900-02-28", "julian", true),
                HasSubstr("does not exist"));
    EXPECT_THAT(error_of<double>({1e6}, "days since 2000-01-01", "standard", true),
                HasSubstr("outside the timestamp range"));
    EXPECT_EQ(error_of<double>({1e6}, "days since 2000-01-01", "standard", false), "");
}

// Lengths of time added to a date count the days of its calendar: a day
// after 28 February is 29 February in 360_day, all_leap (of any year) and
// the standard calendar of a leap year, 1 March in noleap; 72 hours after
// 28 February of 360_day is 1 March, 29 and 30 February between.
TEST(CfTime, LengthsOfTimeCountTheDaysOfTheCalendar) {
    struct Case {
        const char* calendar;
        CalendarDate from;
        int64_t hours;
        const char* to;
    };
    const Case cases[] = {
        {"360_day", {2023, 2, 28, 0, 0, 0, 0}, 24, "2023-02-29 00:00:00"},
        {"360_day", {2023, 2, 28, 0, 0, 0, 0}, 72, "2023-03-01 00:00:00"},
        {"360_day", {2023, 3, 1, 6, 0, 0, 0}, -30, "2023-02-30 00:00:00"},
        {"360_day", {2023, 12, 30, 0, 0, 0, 0}, 24, "2024-01-01 00:00:00"},
        {"noleap", {2024, 2, 28, 0, 0, 0, 0}, 24, "2024-03-01 00:00:00"},
        {"all_leap", {2023, 2, 28, 0, 0, 0, 0}, 24, "2023-02-29 00:00:00"},
        {"standard", {2024, 2, 28, 0, 0, 0, 0}, 24, "2024-02-29 00:00:00"},
        {"proleptic_gregorian", {2023, 2, 28, 12, 0, 0, 0}, 12, "2023-03-01 00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_string(add_ns(c.from, c.calendar, c.hours * 3600 * kNanosecondsPerSecond)), c.to)
            << c.calendar << " " << to_string(c.from) << " + " << c.hours << " h";
    }

    // As times: the dates the standard calendar lacks have none, counted
    // and the first named; every other is the timestamp of its fields.
    const std::vector<int64_t> days = {0, 1, 2, 3, 4};
    std::vector<int64_t> ns;
    for (const int64_t d : days) ns.push_back(d * 24 * 3600 * kNanosecondsPerSecond);
    const AxisTimes t = offset_axis({2023, 2, 28, 0, 0, 0, 0}, "360_day", ns);
    std::vector<std::string> got;
    for (const auto& x : t.times) got.push_back(format_timestamp(x));
    EXPECT_EQ(got, (std::vector<std::string>{"2023-02-28 00:00:00", "NaT", "NaT", "2023-03-01 00:00:00",
                                             "2023-03-02 00:00:00"}));
    EXPECT_EQ(t.unplaced, 2u);
    EXPECT_EQ(t.first_unplaced, "2023-02-29 00:00:00");
    EXPECT_EQ(t.missing, 0u);
    // A date past the timestamp range is no such step: it fails.
    EXPECT_THROW(offset_axis({2262, 4, 10, 0, 0, 0, 0}, "360_day", ns), ValueError);
    EXPECT_THROW(add_ns({2023, 2, 28, 0, 0, 0, 0}, "365_days", 0), ValueError);
}

TEST(CfTime, FailuresAreValueErrorsNamingTheDecoding) {
    struct Case {
        std::vector<double> values;
        const char* units;
        const char* calendar;
        const char* detail;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {{0}, "days", "standard", "expected '<unit> since <reference date>'"},
        {{0}, "days after 2000-01-01", "standard", "expected"},
        {{0}, "days since", "standard", "expected"},
        {{0}, "fortnights since 2000-01-01", "standard", "unknown time unit 'fortnights'"},
        {{0}, "months since 2015-01-01", "standard", "only exact in the 360_day calendar"},
        {{0}, "months since 2015-01-01", "noleap", "only exact in the 360_day calendar"},
        {{0}, "days since yesterday", "standard", "invalid reference date 'yesterday'"},
        {{0}, "days since 2000-01-01 12:", "standard", "invalid reference date"},
        {{0}, "days since 2000-01-01 00:00:00 CET", "standard", "invalid reference date"},
        {{0}, "days since 2000-01-01 00:00:00 UTCX", "standard", "invalid reference date"},
        // The date's separators are all "-" or all "/"; a numeric zone needs
        // a time of day before it ("2024/01-01" is no date at 01:00 UTC).
        {{0}, "hours since 2024/01-01", "standard", "invalid reference date '2024/01-01'"},
        {{0}, "hours since 2024-01/01", "standard", "invalid reference date"},
        {{0}, "hours since 2024-01-01-01", "standard", "invalid reference date"},
        {{0}, "hours since 2024-01-01 -01", "standard", "invalid reference date"},
        {{0}, "hours since 2024-01-01 +05:30", "standard", "invalid reference date"},
        {{0}, "hours since 2024-01-01T-01", "standard", "invalid reference date"},
        {{0}, "days since 2001-02-29", "noleap", "does not exist in the noleap calendar"},
        {{0}, "days since 2015-02-30", "proleptic_gregorian", "does not exist"},
        {{0}, "days since 1582-10-10", "standard", "does not exist in the standard calendar"},
        {{0}, "days since 2000-01-01 24:00", "standard", "does not exist"},
        {{0}, "days since 2000-01-01", "lunar", "unknown calendar 'lunar'"},
        {{1, nan}, "days since 2000-01-01", "standard", "position 1 (nan) is not a finite number"},
        {{inf}, "days since 2000-01-01", "standard", "(inf) is not a finite number"},
        {{1e300}, "days since 2000-01-01", "standard", "out of range"},
        {{-1e300}, "seconds since 2000-01-01", "360_day", "out of range"},
        {{9.2e18}, "months since 2000-01-01", "360_day", "out of range"},
    };
    for (const auto& c : cases) {
        for (bool timestamps : {false, true}) {
            const std::string e = error_of(c.values, c.units, c.calendar, timestamps);
            EXPECT_THAT(e, HasSubstr("unable to decode time")) << c.units;
            EXPECT_THAT(e, HasSubstr(c.detail)) << c.units;
        }
    }
    EXPECT_THAT(error_of<int64_t>({std::numeric_limits<int64_t>::max()}, "days since 2000-01-01",
                                  "standard", false),
                HasSubstr("out of range"));
    EXPECT_THAT(error_of<int64_t>({std::numeric_limits<int64_t>::min()}, "months since 2000-01-01",
                                  "360_day", false),
                HasSubstr("out of range"));
}

TEST(CfTime, ParseUnitsExposesTheUnitAndTheUtcReference) {
    const TimeUnits u = parse_units("Hours since 2000-01-01 01:00 +02:00", Calendar::standard);
    EXPECT_EQ(u.unit, "hours");
    EXPECT_EQ(u.unit_ns, int64_t{3'600'000'000'000});
    EXPECT_EQ(to_string(u.reference), "1999-12-31 23:00:00");
    // The reference alone, as the station extraction rewrites it.
    EXPECT_EQ(to_string(parse_reference_date("2018-02-01T00:00:00+01:00", Calendar::standard)), "2018-01-31 23:00:00");
    EXPECT_EQ(to_string(parse_reference_date(" 1900-01-01 00:00:00 UTC ", Calendar::standard)), "1900-01-01 00:00:00");
    for (const char* bad : {"yesterday", "2001-02-29", "2000-01-01 00:00 CET"}) {
        EXPECT_THROW(parse_reference_date(bad, Calendar::standard), zem::ValueError) << bad;
    }
    EXPECT_EQ(parse_calendar(" Gregorian "), Calendar::standard);
    EXPECT_EQ(parse_calendar(""), Calendar::standard);
    EXPECT_EQ(parse_calendar("365_day"), Calendar::noleap);
}

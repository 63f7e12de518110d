// One station's series joined file by file: the first value that is not
// missing of each time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zem/stations/series_merge.hpp"

namespace zem::stations {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Hour h of 2024-04-01; -1 stands for NaT.
std::optional<Timestamp> H(int h) {
    if (h < 0) return std::nullopt;
    return *parse_timestamp("2024-04-01") + std::chrono::hours(h);
}

StationSeries series(const std::vector<int>& hours, const std::vector<double>& values, std::uint32_t file) {
    StationSeries s;
    for (int h : hours) s.times.push_back(H(h));
    s.values = values;
    s.files.assign(values.size(), file);
    return s;
}

// NaN compared as a value of its own.
void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i << ": " << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]) << i;
        }
    }
}

TEST(SeriesMerge, TheFirstPresentValueOfEachTime) {
    struct Case {
        const char* name;
        std::vector<StationSeries> files;  // joined in this order
        bool add_times;
        std::vector<int> hours;            // the joined series
        std::vector<double> values;
        std::vector<std::uint32_t> from;   // the file of each value
        std::size_t repeated, left_out;
        std::vector<int> repeat_hours;     // the times reported as repeats
    };
    const std::vector<Case> cases = {
        {"a later file's times after the kept ones",
         {series({0, 1}, {1, 2}, 0), series({2, 3}, {3, 4}, 1)}, true,
         {0, 1, 2, 3}, {1, 2, 3, 4}, {0, 0, 1, 1}, 0, 0, {}},
        // A monthly file written before the month ended (missing from hour
        // 2 on) beside the day file of hours 2 and 3.
        {"missing cells of the first file take the later file's values",
         {series({0, 1, 2, 3}, {1, 2, NaN, NaN}, 0), series({2, 3}, {30, 40}, 1)}, true,
         {0, 1, 2, 3}, {1, 2, 30, 40}, {0, 0, 1, 1}, 0, 0, {}},
        {"two present values: the first stays and is reported",
         {series({0, 1, 2}, {1, 2, 3}, 0), series({1, 2}, {20, NaN}, 1)}, true,
         {0, 1, 2}, {1, 2, 3}, {0, 0, 0}, 1, 0, {1}},
        {"times of the later file put in between",
         {series({0, 2, 4}, {1, NaN, 5}, 0), series({1, 2, 3, 5}, {2, 3, 4, 6}, 1)}, true,
         {0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, {0, 1, 1, 1, 0, 1}, 0, 0, {}},
        {"a time missing in both stays missing",
         {series({0, 1}, {NaN, 1}, 0), series({0}, {NaN}, 1), series({0}, {7}, 2)}, true,
         {0, 1}, {7, 1}, {2, 0}, 0, 0, {}},
        {"the third file meets the second's value",
         {series({0}, {NaN}, 0), series({0}, {5}, 1), series({0, 1}, {6, 7}, 2)}, true,
         {0, 1}, {5, 7}, {1, 2}, 1, 0, {0}},
        {"NaT last, joined like a time",
         {series({1, -1}, {1, NaN}, 0), series({0, -1}, {0, 9}, 1)}, true,
         {0, 1, -1}, {0, 1, 9}, {1, 0, 1}, 0, 0, {}},
        // The uniform grid: its times are fixed, others left out.
        {"a fixed grid: times off it left out",
         {series({0, 1, 2, 3}, {NaN, NaN, NaN, NaN}, 0), series({1, 5}, {2, 6}, 1), series({1, 2, -1}, {3, 4, 1}, 2)},
         false, {0, 1, 2, 3}, {NaN, 2, 4, NaN}, {0, 1, 2, 0}, 1, 2, {1}},
        {"an empty kept series takes the later one",
         {series({}, {}, 0), series({3, 4}, {NaN, 1}, 1)}, true,
         {3, 4}, {NaN, 1}, {1, 1}, 0, 0, {}},
    };
    // The observations' join holds its series packed: the same rule gives
    // the same series, file numbers and reports.
    for (const bool packed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (packed ? " (packed)" : ""));
            std::vector<int> repeat_hours;
            const auto report = [&](const SeriesRepeat& r) {
                EXPECT_LT(r.earlier, r.later);
                repeat_hours.push_back(static_cast<int>((*r.time - *H(0)) / std::chrono::hours(1)));
            };
            SeriesMerged total;
            StationSeries kept;
            std::vector<std::uint32_t> from;
            if (packed) {
                PackedObsSeries kept_packed = pack_obs_series(c.files.front(), 0);
                for (std::size_t k = 1; k < c.files.size(); ++k) {
                    const SeriesMerged m = merge_series(
                        kept_packed, pack_obs_series(c.files[k], static_cast<std::uint32_t>(k)), c.add_times, report);
                    total.repeated += m.repeated;
                    total.left_out += m.left_out;
                }
                from = kept_packed.files;
                kept = unpack_series(std::move(kept_packed));
            } else {
                kept = c.files.front();
                for (std::size_t k = 1; k < c.files.size(); ++k) {
                    const SeriesMerged m = merge_series(kept, c.files[k], c.add_times, report);
                    total.repeated += m.repeated;
                    total.left_out += m.left_out;
                }
                from = kept.files;
            }
            std::vector<std::optional<Timestamp>> hours;
            for (int h : c.hours) hours.push_back(H(h));
            EXPECT_EQ(kept.times, hours);
            expect_values(kept.values, c.values);
            EXPECT_EQ(from, c.from);
            EXPECT_EQ(total.repeated, c.repeated);
            EXPECT_EQ(total.left_out, c.left_out);
            EXPECT_EQ(repeat_hours, c.repeat_hours);
        }
    }
}

// Packed values are float32 numbers, given back as the observation readers
// give a float32 value: the shortest decimal that reads as that float.
TEST(SeriesMerge, PackedValuesComeBackAsTheFloat32ValuesReadersGive) {
    const StationSeries s = series({0, 1, 2, 3, -1}, {31.123456789, 0.1, NaN, -2.5e-9, 1e39}, 4);
    const PackedObsSeries packed = pack_obs_series(s, 4);
    EXPECT_EQ(packed.files, (std::vector<std::uint32_t>(5, 4)));
    const StationSeries back = unpack_series(packed);
    EXPECT_EQ(back.times, s.times);
    EXPECT_TRUE(back.files.empty());
    expect_values(back.values, {31.123457, 0.1, NaN, -2.5e-9, std::numeric_limits<double>::infinity()});
}

// A file's own series put in order: by time, its first value of a time it
// gives twice kept (missing or not: within one file the first record is
// the nearest).
TEST(SeriesMerge, AFilesSeriesSortedWithItsFirstValuePresentOfARepeatedTime) {
    StationSeries s = series({3, -1, 1, 3, 0}, {30, 9, 10, NaN, 0}, 0);
    s.files = {0, 1, 2, 3, 4};
    sort_series(s);
    EXPECT_EQ(s.times, (std::vector<std::optional<Timestamp>>{H(0), H(1), H(3), std::nullopt}));
    expect_values(s.values, {0, 10, 30, 9});
    EXPECT_EQ(s.files, (std::vector<std::uint32_t>{4, 2, 0, 1}));
    // A repeat that is missing hides no value given after it.
    StationSeries nan_first = series({2, 2, 2}, {NaN, 5, 6}, 0);
    nan_first.files = {7, 8, 9};
    sort_series(nan_first);
    expect_values(nan_first.values, {5});
    EXPECT_EQ(nan_first.files, (std::vector<std::uint32_t>{8}));
}

}  // namespace
}  // namespace zem::stations

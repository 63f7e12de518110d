// The time mean of an experiment's field taken from a file read in parts of
// a few time steps: the same mean, file count and warnings as from the file
// read whole.
#include "zem/evaluation/field_time_mean.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "log_checks.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"

namespace {

using zem::Dataset;
using zem::Timestamp;
using zem::Variable;
using zem::driver::detail::FieldTimeMean;
using zem::driver::detail::ValidTimes;

Timestamp hour(int h) { return *zem::make_timestamp(2024, 1, 1) + std::chrono::hours(h); }

// A file of `field` on (time, plev, lat, lon) at the given hours, named
// `name`, on `lats` (two levels, two longitudes); value = base + 10 * step +
// cell, one value missing.
Dataset file(const std::string& name, const std::vector<int>& hours, const std::vector<double>& lats, double base) {
    Dataset ds;
    std::vector<Timestamp> times;
    for (int h : hours) times.push_back(hour(h));
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("plev", Variable("plev", std::vector<double>{85000, 100000}));
    ds.set_coord("lat", Variable("lat", lats));
    ds.set_coord("lon", Variable("lon", std::vector<double>{0, 1}));
    const std::size_t cells = 2 * lats.size() * 2;
    std::vector<float> values(hours.size() * cells);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(base + 10.0 * static_cast<double>(i / cells) + static_cast<double>(i % cells));
    }
    values[cells + 1] = NAN;
    ds.set_data_var("go3", Variable({"time", "plev", "lat", "lon"}, {hours.size(), 2, lats.size(), 2}, values));
    ds.encoding["source"] = "/data/" + name;
    return ds;
}

Dataset steps(const Dataset& ds, std::size_t first, std::size_t last) {
    std::vector<std::size_t> positions;
    for (std::size_t i = first; i < last; ++i) positions.push_back(i);
    return ds.isel("time", positions);
}

class FieldTimeMeanParts : public zem_test::LogCheckedTest {};

// Two files, the second on half of the first's latitudes and holding a
// time of the first and a time twice (left out, named once), the period
// ending before its last step: read whole, and read in parts of one, two
// and three steps.
TEST_F(FieldTimeMeanParts, PartsOfAFileAddUpToTheFileReadWhole) {
    const Dataset a = file("a.nc", {0, 1, 2, 3}, {40, 41}, 100);
    const Dataset b = file("b.nc", {3, 4, 4, 5, 6, 30}, {41}, 500);
    std::vector<double> whole_mean;
    std::vector<std::string> whole_log;
    for (const std::size_t part : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(part);
        logs->clear();
        FieldTimeMean mean("go3", "exp1", hour(0), hour(0));
        ValidTimes held("go3");
        for (const Dataset* ds : {&a, &b}) {
            const std::size_t n = ds->dim_size("time");
            if (part == 0) {
                Dataset whole = *ds;
                mean.add(whole, held.claim(whole));
                continue;
            }
            for (std::size_t first = 0; first < n; first += part) {
                Dataset piece = steps(*ds, first, std::min(n, first + part));
                if (first == 0) {
                    mean.add(piece, held.claim(piece));
                } else {
                    mean.add_part(piece, held.claim(piece, true));
                }
            }
        }
        held.warn("exp1");
        const Dataset taken = mean.take();
        const std::vector<double> got = taken["go3"].to_doubles();
        const std::vector<std::string> log = messages_at_least(zem::log::Level::debug);
        if (part == 0) {
            whole_mean = got;
            whole_log = log;
            // Cell 1 of the first level: a's steps 0, 2 and 3 (step 1 missing).
            EXPECT_DOUBLE_EQ(got[1], 100 + 1 + (20 + 30 + 0) / 3.0);
            EXPECT_EQ(log.size(), 4u);
            continue;
        }
        ASSERT_EQ(got.size(), whole_mean.size());
        for (std::size_t c = 0; c < got.size(); ++c) {
            if (std::isnan(whole_mean[c])) {
                EXPECT_TRUE(std::isnan(got[c])) << c;
            } else {
                EXPECT_EQ(got[c], whole_mean[c]) << c;
            }
        }
        EXPECT_EQ(log, whole_log);
    }
    // One coverage warning for b, one warning of the repeated times, and
    // the account of the mean over two files.
    EXPECT_EQ(whole_log[0], "[exp1] b.nc covers 4 of the 8 cells of go3 in the experiment's first file; the time mean "
                            "of the others leaves it out");
    EXPECT_EQ(whole_log[1], "Experiment exp1: 2 valid times are given values by more than one file (a.nc and b.nc, "
                            "b.nc (within the file)); each grid cell takes the value of the first file that gives one "
                            "there, for the station series, the matched records and the charts' time mean, so that a "
                            "cell a file leaves without a value takes it from the next file");
    EXPECT_EQ(whole_log[2], "Experiment exp1: the charts of its model field are drawn from the time mean of go3 over "
                            "2 files, 7 time steps from 2024-01-01 00:00 to 2024-01-01 06:00");
}

// A global 0.25 degree grid whose steps each leave a different part
// unwritten: a cap of ground around a pole whose edge moves from step to
// step (a pressure level below the surface), and, every fifth step, cells
// scattered at random. Each cell of a later file holding the same times is
// blanked exactly where the first gave a value, and what is held for the
// cap's steps is a few runs a row, not a bit per cell.
TEST(ValidTimesCells, PartlyWrittenStepsAreHeldByTheirRuns) {
    constexpr std::size_t kLat = 721, kLon = 1440, kCells = kLat * kLon, kSteps = 20;
    std::vector<double> lats(kLat), lons(kLon);
    for (std::size_t i = 0; i < kLat; ++i) lats[i] = -90 + 0.25 * static_cast<double>(i);
    for (std::size_t j = 0; j < kLon; ++j) lons[j] = 0.25 * static_cast<double>(j);
    std::vector<Timestamp> times;
    for (std::size_t t = 0; t < kSteps; ++t) times.push_back(hour(static_cast<int>(t)));
    const auto given = [&](std::size_t t, std::size_t c) {
        if (t % 5 == 4) return (c * 2654435761u + t) % 7 != 0;  // scattered
        const std::size_t lat = c / kLon, lon = c % kLon;
        const double edge = 60 + 10 * std::sin(static_cast<double>(t) + static_cast<double>(lon) / 100.0);
        return static_cast<double>(lat) > edge;
    };
    const auto make = [&](const std::string& name, float base, bool part) {
        Dataset ds;
        ds.set_coord("time", Variable("time", times));
        ds.set_coord("lat", Variable("lat", lats));
        ds.set_coord("lon", Variable("lon", lons));
        std::vector<float> v(kSteps * kCells);
        for (std::size_t t = 0; t < kSteps; ++t) {
            for (std::size_t c = 0; c < kCells; ++c) v[t * kCells + c] = part && !given(t, c) ? NAN : base;
        }
        ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {kSteps, kLat, kLon}, std::move(v)));
        ds.encoding["source"] = "/data/" + name;
        return ds;
    };
    Dataset a = make("a.nc", 1, true), b = make("b.nc", 2, false);
    ValidTimes held("go3");
    held.claim(a);
    EXPECT_EQ(held.masks_held(), kSteps);
    const std::size_t bits = (kCells + 63) / 64 * 8;  // one bit per cell, of one step
    const std::size_t scattered = kSteps / 5;
    EXPECT_LT(held.mask_bytes(), scattered * bits + (kSteps - scattered) * bits / 20);
    const std::vector<bool> by_b = held.claim(b);
    const auto& vb = b["go3"].values<float>();
    for (std::size_t t = 0; t < kSteps; ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(by_b[t]);
        std::size_t wrong = 0;
        for (std::size_t c = 0; c < kCells; ++c) wrong += std::isnan(vb[t * kCells + c]) != given(t, c);
        EXPECT_EQ(wrong, 0u);
    }
    EXPECT_EQ(held.masks_held(), 0u);  // every cell of every step given
}

// Each cell of a valid time takes the value of the first file holding one
// there, whatever the other cells: a file leaving the upper level of its
// steps unwritten gives the surface, the next the upper level (its surface
// set missing); a file on other latitudes lies on the first one's cells by
// value. What is held per valid time is the cells given so far, each set of
// them once, however many steps share it.
TEST(ValidTimesCells, EachCellTakesTheFirstFilesValue) {
    // 200 steps whose upper level was never written, then the same steps
    // written whole, then the steps again on one latitude of the two.
    std::vector<int> hours(200);
    for (int h = 0; h < 200; ++h) hours[static_cast<std::size_t>(h)] = h;
    Dataset a = file("a.nc", hours, {40, 41}, 100);
    {
        auto& v = a["go3"].mutable_values<float>();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i % 8 < 4) v[i] = NAN;  // 85000 Pa, the first of the two levels
        }
    }
    Dataset b = file("b.nc", hours, {40, 41}, 500);
    Dataset c = file("c.nc", hours, {41}, 900);
    ValidTimes held("go3");
    const std::vector<bool> by_a = held.claim(a);
    EXPECT_EQ(held.masks_held(), 1u);  // the surface's cells, of every step
    const std::vector<bool> by_b = held.claim(b), by_c = held.claim(c);
    EXPECT_EQ(held.masks_held(), 1u);  // step 1, whose cell 1 no file gives
    for (std::size_t t = 0; t < hours.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(by_a[t]);
        EXPECT_TRUE(by_b[t]);
        EXPECT_FALSE(by_c[t]);
        for (std::size_t cell = 0; cell < 8; ++cell) {
            const float x = a["go3"].values<float>()[t * 8 + cell], y = b["go3"].values<float>()[t * 8 + cell];
            // a keeps its surface, b gives the upper level, c nothing.
            EXPECT_EQ(std::isnan(x), cell < 4);
            const bool never = t == 1 && cell == 1;  // missing in every file
            EXPECT_EQ(std::isnan(y), cell >= 4 || never);
            if (cell < 4 && !never) EXPECT_EQ(y, 500 + 10.0 * static_cast<double>(t) + static_cast<double>(cell));
        }
        for (std::size_t cell = 0; cell < 4; ++cell) EXPECT_TRUE(std::isnan(c["go3"].values<float>()[t * 4 + cell]));
    }
    EXPECT_EQ(held.left_without_values(zem::requested_period(hour(0), hour(0))),
              "1 of its 24 time steps in the period without a value in some cells");
    EXPECT_EQ(held.left_without_values(zem::requested_period(hour(2), hour(2) + std::chrono::hours(5))), std::nullopt);
}

}  // namespace

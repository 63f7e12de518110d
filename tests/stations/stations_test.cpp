/*
 * Checks that both interpolation warning flags read false after a reset, and that a station entry
 * finds a held variable but returns null for an absent one.
 */
#include <gtest/gtest.h>

#include "zem/stations/stations.hpp"

namespace zem::stations {
namespace {

TEST(StationsTest, FlagsStartFalseAndEntriesFindTheirValues) {
    testing::reset_flags();
    EXPECT_FALSE(_spatial_interp_warning_shown());
    EXPECT_FALSE(_temporal_interp_warning_shown());
    StationEntry e(StationRecord{.lat = 1.0, .lon = 2.0, .site_id = "A"});
    e.values.emplace_back("O3", std::vector<double>{1.0});
    ASSERT_NE(e.find("O3"), nullptr);
    EXPECT_EQ(e.find("NO2"), nullptr);
}

}  // namespace
}  // namespace zem::stations

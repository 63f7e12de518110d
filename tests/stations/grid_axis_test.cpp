// Where a station lies on a grid axis: a value halfway between two grid
// lines takes one of them by value, whatever order and precision the axis
// is stored in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zem/stations/grid_axis.hpp"

using zem::stations::GridAxis;

namespace {

std::vector<double> in_32_bits(std::vector<double> v) {
    for (double& x : v) x = static_cast<double>(static_cast<float>(x));
    return v;
}

}  // namespace

// Halfway between two grid lines a station takes the line north of it (east
// round the circle), stored rising or falling, in 64 or 32 bits, across 0
// degrees and at the seam of a grid all round; off the halfway point by
// more than rounding it takes its nearest line; of a line stored twice (0
// and 360) the first copy. Before, the nearest as stored decided: 44.95
// took 44.9 stored in 32 bits (44.900002) and 45.0 stored in 64, and of
// two lines exactly as near the one stored first.
TEST(GridAxis, AValueHalfwayBetweenTwoLinesTakesTheOneNorthOrEast) {
    const std::vector<double> rising = {44.9, 45.0, 45.1, 45.2};
    const std::vector<double> falling(rising.rbegin(), rising.rend());
    std::vector<double> globe, seam_twice;
    for (int i = 0; i < 720; ++i) globe.push_back(i * 0.5 < 180 ? i * 0.5 : i * 0.5 - 360);  // 0 .. 179.5, -180 .. -0.5
    for (int i = 0; i <= 360; ++i) seam_twice.push_back(i);
    struct Case {
        const char* name;
        std::vector<double> axis;
        bool circular;
        double value;
        double taken;  // the grid line's value as stored
    };
    const Case cases[] = {
        {"rising", rising, false, 45.05, 45.1},
        {"falling", falling, false, 45.05, 45.1},
        {"rising_32_bits", in_32_bits(rising), false, 45.05, static_cast<float>(45.1)},
        {"falling_32_bits", in_32_bits(falling), false, 45.05, static_cast<float>(45.1)},
        {"rising_32_bits_44.95", in_32_bits(rising), false, 44.95, 45.0},
        {"falling_32_bits_44.95", in_32_bits(falling), false, 44.95, 45.0},
        {"south_of_halfway", falling, false, 45.04, 45.0},
        {"north_of_halfway", rising, false, 45.06, 45.1},
        {"south", std::vector<double>{-1, -0.5, 0}, false, -0.75, -0.5},
        {"longitudes_rising", rising, true, 45.05, 45.1},
        {"longitudes_falling", falling, true, 45.05, 45.1},
        {"across_0", globe, true, -0.25, 0},
        {"across_0_as_359.75", globe, true, 359.75, 0},
        {"across_180", globe, true, 179.75, -180},
        {"seam_stored_twice", seam_twice, true, 359.5, 0},
        {"seam_stored_twice_west", seam_twice, true, -0.5, 0},
        {"on_the_line_stored_twice", seam_twice, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = GridAxis(c.axis, c.circular).place(c.value);
        ASSERT_TRUE(place);
        EXPECT_EQ(c.axis.at(place->pos), c.taken);
        if (c.name == std::string("on_the_line_stored_twice")) EXPECT_EQ(place->pos, 0u);
    }
}

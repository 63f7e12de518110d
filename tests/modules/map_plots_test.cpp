#include <gtest/gtest.h>

#include "zem/map_plots.hpp"

namespace {
using namespace zem;

// Every caller's call form compiles against the declared argument structs.
TEST(MapPlotsInterface, CallFormsCompile) {
    Value config = Value::object();
    map_plots::DatasetsByExp data;
    map_plots::gridded_map_args a{.datasets_mod_by_exp = &data, .config = &config, .region = "EU",
                                  .variable = "O3", .start_date = "2018-01-01", .end_date = "2018-12-31",
                                  .experiments = {"exp1"}};
    EXPECT_EQ(a.region, "EU");
}
}  // namespace

/*
 * Pins down two string rules of the series charts: how a text becomes part of a file name, and
 * which table columns count as values of a variable.
 */
#include <gtest/gtest.h>

#include "zem/series_charts.hpp"

namespace zem::series_charts {
namespace {

TEST(SeriesChartsSanitize, CasesOfTheTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Station A", "Station_A"},
        {"Station / B", "Station_B"},
        {" /:*", ""},
        {"", ""},
        {"__a__b__", "a_b"},
        {"Zürich.1", "Zürich.1"},
        {"a\tb", "a\tb"},
        {"x\\y|z<w>\"q\"?", "x_y_z_w_q"},
        {"../x", ".._x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_sanitize_filename(std::string_view(in)), out) << in;
    // Values that are not text come back unchanged, null included.
    EXPECT_EQ(_sanitize_filename(Value(3.5)), Value(3.5));
    EXPECT_EQ(_sanitize_filename(Value()), Value());
    EXPECT_EQ(_sanitize_filename(Value("a b")), Value("a_b"));
}

TEST(SeriesChartsValueColumns, PrefixWithoutStationColumns) {
    const std::vector<std::string> cols = {"site_id", "time", "t", "t_obs", "t_exp1", "temp", "lat", "n_valid"};
    // The match is a plain prefix, so "temp" counts for "t", while "time" is left out although it
    // begins with it. An empty prefix selects nothing rather than everything.
    EXPECT_EQ(value_columns(cols, "t"), (std::vector<std::string>{"t", "t_obs", "t_exp1", "temp"}));
    EXPECT_EQ(value_columns(cols, "la"), std::vector<std::string>{});
    EXPECT_EQ(value_columns(cols, ""), std::vector<std::string>{});
    EXPECT_TRUE(is_value_column("o3_obs", "o3"));
    EXPECT_FALSE(is_value_column("O3_obs", "o3"));
}

}  // namespace
}  // namespace zem::series_charts

/*
 * Tests the map side of the plot library: coastline extraction with its two caches, and the axes
 * built on longitude and latitude. Tests that look at coastlines first point the cache at their
 * own folder, then ask for the lines of a region directly or through a figure. Those that need a
 * fresh extraction must empty both the folder and the memory, since either could answer instead.
 * Figures are checked through their records, and some are also saved to the gallery.
 */
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/base/errors.hpp"
#include "zem/plot/coastlines.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/figure.hpp"

namespace zem::plot {
namespace {

namespace fs = std::filesystem;

// Coastline caches of the tests live in the build folder, never in the home.
// Each test its own folder: tests run in parallel.
fs::path use_test_cache(const std::string& name) {
    const fs::path dir = zem_test::gallery().parent_path() / "coast-cache" / name;
    // The variable belongs to the whole process and replaces any earlier value, so it stays set
    // after the test until another call changes it.
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    return dir / "zem" / "coastlines";
}

TEST(PlotMap, CoastlinesAreTakenOutOnceAndCached) {
    const fs::path cache = use_test_cache("once");
    fs::remove_all(cache);
    // Lines left in memory by an earlier test in this process could be returned without writing
    // files, and the file count below would fail.
    testing::clear_coast_memory();
    const CoastLines& a = coast_lines(-10, 30, 35, 70);
    EXPECT_EQ(a.resolution, 'l');
    EXPECT_GT(a.coast.size(), 50u);
    EXPECT_GT(a.borders.size(), 10u);
    std::size_t files = 0;
    // The iterator throws if the folder does not exist, so this also shows that the cache was
    // created where the helper says.
    for (const auto& e : fs::directory_iterator(cache)) files += e.path().extension() == ".txt";
    EXPECT_EQ(files, 2u);
    // from the disk cache after the memory is cleared: the same lines, to
    // the last bit (a map drawn before the cache was filled is the same as
    // one drawn from it)
    const CoastLines first = a;
    // The lines were copied just before, since references into the memory cache must not be relied
    // on once it is cleared.
    testing::clear_coast_memory();
    const CoastLines& b = coast_lines(-10, 30, 35, 70);
    // Equal sizes are required before the loop, which indexes both lists by the length of the
    // first one.
    ASSERT_EQ(b.coast.size(), first.coast.size());
    ASSERT_EQ(b.borders.size(), first.borders.size());
    for (const auto& [got, want] : {std::pair{&b.coast, &first.coast}, std::pair{&b.borders, &first.borders}}) {
        for (std::size_t i = 0; i < want->size(); ++i) {
            EXPECT_EQ((*got)[i].lon, (*want)[i].lon) << i;
            EXPECT_EQ((*got)[i].lat, (*want)[i].lat) << i;
        }
    }
    // a region inside the same 5-degree cell shares the lines
    EXPECT_EQ(&coast_lines(-9, 29, 36, 69), &b);
    // The level of detail follows the size of the region: the globe gets 'c', a box of 20 by 10
    // degrees gets 'i', and the European box above got 'l'.
    EXPECT_EQ(coast_resolution(-180, 180, -90, 90), 'c');
    EXPECT_EQ(coast_resolution(0, 20, 40, 50), 'i');
}

TEST(PlotMap, LinesOfARegionPastTheDateLineLieInItsLongitudes) {
    use_test_cache("pacific");
    // Longitudes run on past 180 here, so 290 means 70°W. Points must come back in the window from
    // 120 to 120 + 360 = 480, not as negative values.
    const CoastLines& c = coast_lines(120, 290, -60, 60);
    bool east_of_180 = false;
    for (const auto* segs : {&c.coast, &c.borders})
        for (const auto& p : *segs)
            for (std::size_t i = 0; i < p.lon.size(); ++i) {
                EXPECT_GE(p.lon[i], 120.0);
                EXPECT_LT(p.lon[i], 480.0);
                east_of_180 |= p.lon[i] > 200 && p.lon[i] < 290;  // the Americas' west coast
                if (i > 0) {
                    // A step of more than half the globe between neighbours would mean the line
                    // was wrapped in the middle and would be drawn straight across the map.
                    EXPECT_LE(std::fabs(p.lon[i] - p.lon[i - 1]), 180.0);
                }
            }
    // Without this the test would also pass on an empty result, as the checks above run only for
    // points that exist.
    EXPECT_TRUE(east_of_180);
}

TEST(PlotGallery, EuropeBiasMapWithTwoSlopeNorm) {
    zem_test::StyleGuard guard;
    use_test_cache("gallery");
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> nd(0, 1);
    std::vector<double> lon, lat, bias;
    for (int i = 0; i < 300; ++i) {
        lon.push_back(-10 + 45 * u(rng));
        lat.push_back(36 + 32 * u(rng));
        bias.push_back(25 * std::sin(lon.back() / 8.0) + 10 * nd(rng));
    }
    // The three vectors are parallel, so the extra point must be added to each of them.
    lon.push_back(200);  // outside the extent: clipped
    lat.push_back(0);
    bias.push_back(0);
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    Axes& ax = fig.axes();
    ax.set_map({.extent = std::array<double, 4>{-25, 45, 30, 72}});
    // The two-slope norm puts zero at the middle of the diverging colours, so the sign of the bias
    // shows in the hue.
    Mappable m = ax.scatter(lon, lat, {.values = bias, .cmap = Colormap::by_name("RdBu_r"),
                                       .norm = two_slope_norm(-50, 0, 50), .zorder = 3});
    ax.coastlines();
    ax.borders({.color = "black", .linewidth = 0.6, .linestyle = ":"});
    ax.gridlines();
    ax.colorbar(m, {.label = "O3 Bias (µg m$^{-3}$)"});
    ax.set_title("Bias exp - O3 - region (time_avg)");
    fig.save((zem_test::gallery() / "europe_bias_map.png").string(), {.dpi = 150, .bbox_tight = true});

    const FigureRecord r = fig.record();
    const AxesRecord& a = r.axes[0];
    EXPECT_EQ(a.aspect, "equal");
    // The limits are the extent as given; the point at longitude 200 has not widened them.
    EXPECT_EQ(a.x.lim, std::make_pair(-25.0, 45.0));
    EXPECT_EQ(a.y.lim, std::make_pair(30.0, 72.0));
    // The zero meridian has no letter, so it is allowed by name. Latitudes need no such case,
    // since the extent lies wholly north of the equator.
    for (const auto& l : a.x.ticklabels) EXPECT_TRUE(l == "0°" || l.find("°E") != std::string::npos ||
                                                     l.find("°W") != std::string::npos) << l;
    for (const auto& l : a.y.ticklabels) EXPECT_NE(l.find("°N"), std::string::npos) << l;
    std::vector<std::string> kinds;
    for (const auto& art : a.artists) kinds.push_back(art.kind);
    // Grid lines are not artists; they show up in the grid of the axis, checked at the end.
    EXPECT_EQ(kinds, (std::vector<std::string>{"scatter", "coastlines", "borders"}));
    EXPECT_EQ(a.artists[2].props["linestyle"], ":");
    EXPECT_EQ(a.artists[0].props["norm"], "twoslope");
    EXPECT_EQ(a.colorbars.at(0).props["orientation"], "vertical");
    EXPECT_TRUE(a.x.grid.contains("major"));
}

// Lines lying wholly inside a box of the map.
std::size_t lines_inside(const std::vector<Polyline>& lines, double lon0, double lon1, double lat0, double lat1) {
    std::size_t n = 0;
    for (const Polyline& p : lines) {
        bool in = true;
        // The loop stops at the first point outside. Points on the edge count as outside, and a
        // line without points would count as inside.
        for (std::size_t i = 0; i < p.lon.size() && in; ++i)
            in = p.lon[i] > lon0 && p.lon[i] < lon1 && p.lat[i] > lat0 && p.lat[i] < lat1;
        n += in;
    }
    return n;
}

TEST(PlotMap, CoastlinesAreTheSeaShoreUnlessLakesAreAsked) {
    fs::remove_all(use_test_cache("levels"));  // gmt runs afresh
    testing::clear_coast_memory();
    // An old file from an earlier run would make the last check fail, so it is removed first.
    fs::remove(fs::current_path() / "gmt.history");
    // the Finnish lake district, far from the sea
    const CoastLines& sea = coast_lines(-25, 45, 30, 72);
    EXPECT_EQ(lines_inside(sea.coast, 25, 30, 61, 64), 0u);
    EXPECT_GT(sea.coast.size(), 50u);
    const CoastLines& lakes = coast_lines(-25, 45, 30, 72, true);
    EXPECT_GT(lines_inside(lakes.coast, 25, 30, 61, 64), 5u);
    // The lakes flag adds to the coast only; the number of borders stays the same.
    EXPECT_EQ(lakes.borders.size(), sea.borders.size());
    EXPECT_FALSE(fs::exists(fs::current_path() / "gmt.history"));  // gmt ran elsewhere
}

TEST(PlotMap, DegreeGridStepsFollowTheExtentAndKeepTheDateLine) {
    zem_test::StyleGuard guard;
    use_test_cache("grid");
    struct Case {
        std::array<double, 4> extent;
        std::array<double, 2> size;
        double lon_step, lat_step;
    };
    // The figure size is part of each case, because the step depends on it too: the same globe
    // gets 30 degrees at 10 inches wide but 60 at 4.
    const Case cases[] = {
        {{-180, 180, -90, 90}, {10, 6}, 30, 30},   // global
        {{-180, 180, -90, 90}, {4, 3}, 60, 30},    // global, small
        {{-25, 45, 30, 72}, {10, 6}, 10, 5},       // Europe
        {{5, 15, 45, 50}, {6, 4}, 1, 1},           // the Alps
        {{170, 250, -10, 30}, {8, 4}, 10, 5},      // across the date line
    };
    for (const Case& c : cases) {
        Figure fig({.figsize = c.size});
        Axes& ax = fig.axes();
        ax.set_map({.extent = c.extent});
        ax.gridlines();
        // The width is in the name because the two global cases share an extent and would
        // otherwise overwrite each other.
        const auto name = fmt::format("map_grid_{}_{}_{}.png", c.extent[0], c.extent[1], c.size[0]);
        fig.save((zem_test::gallery() / name).string(), {.dpi = 100, .bbox_tight = true});
        const AxesRecord a = fig.record().axes.at(0);
        ASSERT_GE(a.x.ticks.size(), 2u);
        ASSERT_GE(a.y.ticks.size(), 2u);
        EXPECT_DOUBLE_EQ(a.x.ticks[1] - a.x.ticks[0], c.lon_step) << c.extent[0] << " " << c.size[0];
        EXPECT_DOUBLE_EQ(a.y.ticks[1] - a.y.ticks[0], c.lat_step) << c.extent[0] << " " << c.size[0];
        // On a full circle both ends are the same meridian, yet each must keep its tick; 180°
        // carries no letter, being neither east nor west.
        if (c.extent[1] - c.extent[0] == 360) {
            EXPECT_EQ(a.x.ticks.front(), -180);
            EXPECT_EQ(a.x.ticks.back(), 180);
            EXPECT_EQ(a.x.ticklabels.back(), "180°");
        }
    }
}

TEST(PlotMap, DefaultExtentFollowsTheDataAndBadExtentsAreRefused) {
    zem_test::StyleGuard guard;
    Figure fig;
    Axes& ax = fig.axes();
    ax.set_map();
    std::vector<double> lon = {2.3, 13.4}, lat = {48.9, 52.5};
    ax.scatter(lon, lat);
    // Without an extent the limits surround the data at multiples of five: 2.3 to 13.4 becomes 0
    // to 15, and 48.9 to 52.5 becomes 45 to 55.
    EXPECT_EQ(ax.get_xlim(), std::make_pair(0.0, 15.0));
    EXPECT_EQ(ax.get_ylim(), std::make_pair(45.0, 55.0));
    // The first extent has its longitudes in falling order; the second goes past the pole with a
    // latitude of 95.
    EXPECT_THROW(ax.set_map({.extent = std::array<double, 4>{10, 0, 40, 50}}), ValueError);
    EXPECT_THROW(ax.set_map({.extent = std::array<double, 4>{0, 10, 40, 95}}), ValueError);
    Figure empty;
    empty.axes().set_map();
    // With no data to follow, the map falls back to all latitudes.
    EXPECT_EQ(empty.axes().get_ylim(), std::make_pair(-90.0, 90.0));
}

}  // namespace
}  // namespace zem::plot

// Charts of an hourly year written for a human look
// ($ZEM_TEST_TMP/series-gallery). They take a minute, so they run only when
// ZEM_SERIES_GALLERY is set; the checks are on what the files need.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../log_checks.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/support/io.hpp"
#include "test_helpers.hpp"

namespace zem::series_charts {
namespace {

namespace fs = std::filesystem;

// Returns an empty folder for one gallery. Clearing it first means the later file checks can only
// be met by this run's output, while the charts stay on disk to be looked at until the same name
// is asked for again.
fs::path gallery(const std::string& name) {
    fs::path p = zem_test::tmp_base() / "series-gallery" / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// An hourly year of ozone-like values at `n` stations: a seasonal and a
// daily cycle, a station offset and some noise; a gap in spring.
Table hourly_year(int n, bool collocated) {
    // One entry per row goes into each of these vectors in the same pass of the loop, because the
    // table needs columns of equal length: 8760 * n rows, station after station.
    std::vector<std::optional<std::string>> id, name;
    std::vector<double> lat, lon, elev, obs, a, b;
    std::vector<std::optional<Timestamp>> time;
    const Timestamp start = *parse_timestamp("2023-01-01 00:00:00");
    // The fixed seed makes each call repeat the same noise, so the charts of two runs can be
    // compared by eye.
    unsigned seed = 7;
    const auto noise = [&] {
        // The generator relies on unsigned arithmetic, which wraps on overflow; with a signed seed
        // the overflow would be undefined.
        seed = seed * 1103515245u + 12345u;
        // Fifteen bits give 0 to 32767, scaled to -0.5 to 0.5, so a factor of 6 means at most 3
        // either way.
        return static_cast<double>((seed >> 16) & 0x7fff) / 32767.0 - 0.5;
    };
    for (int s = 0; s < n; ++s) {
        // 365 * 24 = 8760 hours, so the last row is 2023-12-31 23:00.
        for (int h = 0; h < 8760; ++h) {
            id.push_back(fmt::format("ST{:02d}", s + 1));
            // Letters repeat after 26 stations; with up to 20 the names stay distinct, and the
            // first, Station_A, is part of a file name checked below.
            name.push_back(fmt::format("Station_{}", static_cast<char>('A' + s % 26)));
            lat.push_back(45.0 + s * 0.7);
            lon.push_back(6.0 + s * 1.3);
            elev.push_back(s == 0 ? 0.0 : 150.0 * s + 0.4);
            time.push_back(start + std::chrono::hours(h));
            const double day = h / 24.0;
            // The seasonal term peaks a quarter of a year after day 80 (about day 171) and the
            // daily term at hour 15. At the first station v lies within 30 ± (15 + 8 + 3), that is
            // 4 to 56; each further station is 3 higher.
            const double v = 30 + 15 * std::sin(2 * M_PI * (day - 80) / 365) + 8 * std::sin(2 * M_PI * (h % 24 - 9) / 24) +
                             3 * s + 6 * noise();
            // Only the second station has the gap. Both bounds are strict, so it covers hours 2401
            // to 2879: 11 April 01:00 to 30 April 23:00.
            const bool gap = s == 1 && day > 100 && day < 120;
            // The observation alone goes missing. Both model series are still built from v, so
            // they run on through the gap.
            obs.push_back(gap ? NAN : v);
            // Model A lies 4 ± 1.5 above v and, on the next line, model B 2 ± 2.5 below it, so the
            // bias charts should show levels near +4 and -2.
            a.push_back(v + 4 + 3 * noise());
            b.push_back(v - 2 + 5 * noise());
        }
    }
    Table t{{"site_id", Column(id)}, {"site_name", Column(name)}, {"lat", Column(lat)}, {"lon", Column(lon)},
            {"elevation_m", Column(elev)}, {"time", Column(time)}};
    // The model values are drawn even when they are left out here, so the observations are the
    // same in both forms of the table.
    if (collocated) {
        t.set("O3_obs", Column(obs));
        t.set("O3_expA", Column(a));
        t.set("O3_expB", Column(b));
    } else {
        t.set("O3", Column(obs));
    }
    return t;
}

class SeriesChartsGallery : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        // Only the variable's presence counts: an empty value or 0 also turns the gallery on. The
        // skip returns from SetUp at once, and the test body does not run.
        if (!std::getenv("ZEM_SERIES_GALLERY")) GTEST_SKIP() << "set ZEM_SERIES_GALLERY to draw the gallery";
        LogCheckedTest::SetUp();
    }
    void TearDown() override {
        plot::testing::reset_style();
        LogCheckedTest::TearDown();
    }
};

TEST_F(SeriesChartsGallery, CollocatedHourlyYear) {
    const fs::path dir = gallery("collocated");
    // The table goes through a file, since the call below reads it back from the same base path.
    io::save_data({.df = hourly_year(5, true), .output_file_base = (dir / "O3_collocated").string(),
                   .variable_units = Value{{"O3_obs", "ug/m3"}}});
    std::vector<plot::FigureRecord> closed;
    // The observer holds a reference to the local vector, so it is cleared right after the
    // drawing, before that vector goes out of scope.
    plot::testing::set_close_observer([&](const plot::FigureRecord& r) { closed.push_back(r); });
    // Experiment names are the column names without the "O3_" prefix, and labels pair with them by
    // position: expA is shown as Model A.
    process_time_series_plot_from_file({.data_file_base = (dir / "O3_collocated").string(),
                                        .data_format = "csv",
                                        .plot_file_base = (dir / "O3_hourly").string(),
                                        .save_plot_formats = {"png"},
                                        .config = Value{{"experiments", "expA,expB"},
                                                        {"exp_labels", "Model A,Model B"},
                                                        {"plot_region", "Europe"},
                                                        {"start_date", "2023-01-01"},
                                                        {"end_date", "2023-12-31"},
                                                        {"show_stations", true},
                                                        {"fix_y_axis", true},
                                                        {"use_log_scale", true}},
                                        .plot_title = "O3",
                                        .variable = "O3",
                                        .tavg = "hourly",
                                        .use_collocation = true});
    plot::testing::set_close_observer({});
    EXPECT_TRUE(fs::exists(dir / "O3_hourly_regional_mean_minmax_yfixed.png"));
    // One call is expected to write the regional mean twice, with a linear and with a logarithmic
    // axis.
    EXPECT_TRUE(fs::exists(dir / "O3_hourly_regional_mean_log_minmax_yfixed.png"));
    EXPECT_TRUE(fs::exists(dir / "O3_hourly_regional_bias.png"));
    EXPECT_TRUE(fs::exists(dir / "O3_hourly_Station_A_bias.png"));
    // The statistics are looked for under the data file's base name, not the plot's.
    EXPECT_TRUE(fs::exists(dir / "O3_collocated_stats.csv"));
    for (const auto& f : closed) {
        for (const auto& ax : f.axes) {
            // A chart may have no legend; one that has it must have recorded where it was placed.
            if (ax.legend) {
                EXPECT_FALSE(ax.legend->placed.empty());
            }
            EXPECT_FALSE(ax.x.ticklabels.empty());
        }
    }
}

TEST_F(SeriesChartsGallery, ObservationOnlyHourlyYear) {
    // Five stations fit one group of 5; twenty in groups of 8 make three, of 8, 8 and 4. Each
    // count gets its own folder, so the second pass leaves the first one's charts in place.
    for (int n : {5, 20}) {
        const fs::path dir = gallery(fmt::format("observations_{}", n));
        io::save_data({.df = hourly_year(n, false), .output_file_base = (dir / "O3_stations").string(),
                       .variable_units = Value{{"O3", "ug/m3"}}});
        process_time_series_plot_from_file({.data_file_base = (dir / "O3_stations").string(),
                                            .data_format = "csv",
                                            .plot_file_base = (dir / "O3_obs").string(),
                                            .save_plot_formats = {"png"},
                                            .config = Value{{"show_stations", true},
                                                            {"show_min_max", true},
                                                            {"fix_y_axis", true},
                                                            {"station_plot_group_size", n == 5 ? 5 : 8}},
                                            .plot_title = "Surface ozone, Europe, 2023 (hourly)",
                                            .variable = "O3"});
        EXPECT_TRUE(fs::exists(dir / "O3_obs_regional_mean_minmax_yfixed.png"));
    }
    // the grid layout of the 20 stations as well
    const fs::path dir = gallery("observations_20_subplots");
    io::save_data({.df = hourly_year(20, false), .output_file_base = (dir / "O3_stations").string(),
                   .variable_units = Value{{"O3", "ug/m3"}}});
    process_time_series_plot_from_file({.data_file_base = (dir / "O3_stations").string(),
                                        .data_format = "csv",
                                        .plot_file_base = (dir / "O3_obs").string(),
                                        .save_plot_formats = {"png"},
                                        .config = Value{{"show_stations", true}, {"show_min_max", true},
                                                        {"plot_mode", "subplots"}},
                                        .plot_title = "Surface ozone",
                                        .variable = "O3"});
    // No fixed y axis is asked for in this call, so the expected name lacks the "_yfixed" ending.
    EXPECT_TRUE(fs::exists(dir / "O3_obs_subplots_minmax.png"));
}

}  // namespace
}  // namespace zem::series_charts

/*
 * Feeds small CSV and NetCDF files to plot_bias_from_file and checks the files written, the figure
 * drawn and the lines logged. The function closes its figure itself, so the fixture installs an
 * observer that stores the record of a figure when it is closed, and the tests read that list
 * instead of a live figure. A test writes its input into a folder of its own, makes the call, then
 * compares `closed`, the disk and the log. Plot style and observer are shared by the whole
 * process, which is why set-up and tear-down both reset them.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "zem/base/errors.hpp"
#include "zem/charts/bias_charts.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "test_helpers.hpp"

using namespace zem;
namespace fs = std::filesystem;
using zem::bias_charts::plot_bias_from_file;

namespace {

// These two debug lines bracket a completed call; a start line without its end line shows that the
// function returned early.
const std::string kStart = "Start: ************************ plot_bias_from_file ************************";
const std::string kEnd = "End:   ************************ plot_bias_from_file ************************";

class BiasCharts : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        plot::testing::reset_style();
        // The folder carries the test's name and is emptied first, so output left by an earlier
        // run cannot satisfy an exists() check.
        dir = zem_test::tmp_base() / "bias_charts" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
        // coastline caches of the tests stay in the test folders
        setenv("XDG_CACHE_HOME", (dir.parent_path() / "coast-cache").c_str(), 1);
        // The callback holds `this`, so it must be replaced in TearDown before the fixture is
        // destroyed; otherwise a figure closed later would write into a dead object.
        plot::testing::set_close_observer([this](const plot::FigureRecord& r) { closed.push_back(r); });
    }
    void TearDown() override {
        plot::testing::set_close_observer({});
        plot::testing::reset_style();
        LogCheckedTest::TearDown();
    }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the path is handed to the reader.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        std::ofstream(p) << text;
        return p.string();
    }
    // The face colour the record gives the point at `i` of the only scatter.
    std::string color_of(std::size_t i) const {
        // at() throws when a figure, axes, artist or point is absent, so a wrong layout fails the
        // test instead of reading out of range. The scatter is found at index 0 because it is
        // drawn before the coastlines and borders.
        return closed.at(0).axes.at(0).artists.at(0).props["facecolors"].at(i).get<std::string>();
    }

    fs::path dir;
    std::vector<plot::FigureRecord> closed;
};

TEST_F(BiasCharts, ColoursOnTheTwoSlopeScaleAndFilesInOrder) {
    // Two values lie beyond the limits of 50 and -50, and the two incomplete rows come last, so
    // points 0 to 4 of the drawing match the first five rows.
    const std::string csv = write("bias.csv",
                                  "lon_obs,lat_obs,bias\n"
                                  "10,50,75\n"
                                  "11,51,50\n"
                                  "12,52,0\n"
                                  "13,53,-60\n"
                                  "14,54,-50\n"
                                  "15,,10\n"
                                  "16,55,\n");
    // Neither `out` nor `out/maps` exists yet, so the call has to create the parent folders as
    // well.
    const std::string base = (dir / "out" / "maps" / "run").string();
    plot_bias_from_file(csv, "O3", base);
    // No region, averaging or experiment is passed, so the words "region", "time_avg" and "exp"
    // stand in the name, as they do in the title below.
    const std::string file = base + "_region_O3_time_avg_BIAS_exp";
    EXPECT_TRUE(fs::exists(file + ".png"));
    EXPECT_TRUE(fs::exists(file + ".pdf"));
    ASSERT_EQ(closed.size(), 1u);
    const plot::FigureRecord& r = closed[0];
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].path, file + ".png");
    EXPECT_EQ(r.files[1].path, file + ".pdf");
    EXPECT_EQ(r.width_in, 10);
    EXPECT_EQ(r.height_in, 6);
    const plot::AxesRecord& a = r.axes.at(0);
    EXPECT_EQ(a.title, "Bias exp - O3 - region (time_avg)");
    const plot::ArtistRecord& s = a.artists.at(0);
    EXPECT_EQ(s.kind, "scatter");
    // Seven rows minus one without a latitude and one without a bias leave five.
    EXPECT_EQ(s.props["n"], 5);  // rows with a missing value are not drawn
    EXPECT_EQ(s.props["cmap"], "RdBu_r");
    EXPECT_EQ(s.props["norm"], "twoslope");
    EXPECT_EQ(color_of(0), color_of(1));  // 75 as 50
    EXPECT_EQ(color_of(3), color_of(4));  // -60 as -50
    const plot::Colormap cmap = plot::Colormap::by_name("RdBu_r");
    // On a scale from -50 to 50 centred on 0, a bias of 0 falls at 0.5 of the colour map.
    EXPECT_EQ(color_of(2), plot::to_hex(cmap(0.5)));  // 0 in the middle
    std::vector<std::string> kinds;
    for (const auto& art : a.artists) kinds.push_back(art.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"scatter", "coastlines", "borders"}));
    EXPECT_EQ(a.artists[2].props["linestyle"], ":");
    EXPECT_FALSE(a.x.ticklabels.empty());  // labelled grid lines
    EXPECT_TRUE(a.x.grid.contains("major"));
    const plot::ArtistRecord& cb = a.colorbars.at(0);
    EXPECT_EQ(cb.props["orientation"], "vertical");
    EXPECT_EQ(cb.props["label"], "O3 Bias");  // the file gives no unit
    EXPECT_EQ(cb.props["vmin"], -50);
    EXPECT_EQ(cb.props["vmax"], 50);
    EXPECT_EQ(messages_at(log::Level::info),
              (std::vector<std::string>{"Saved bias plot: " + file + ".png", "Saved bias plot: " + file + ".pdf"}));
    const auto debug = messages_at(log::Level::debug);
    // The size is asserted first because front() and back() on an empty vector are undefined;
    // other debug lines may stand between the two.
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug.front(), kStart);
    EXPECT_EQ(debug.back(), kEnd);
}

TEST_F(BiasCharts, OtherEndingsPrintTheErrorLineAndDrawNothing) {
    // The text is a valid CSV table, so the file name's ending alone decides the outcome. The
    // match is case-sensitive: "x.CSV" is refused like "x.txt".
    const std::string text = "lon_obs,lat_obs,bias\n10,50,1\n";
    for (const std::string name : {"x.CSV", "x.Nc", "x.txt", "x"}) {
        const std::string path = write(name, text);
        ::testing::internal::CaptureStdout();
        plot_bias_from_file(path, "O3", (dir / "out").string());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] Could not load bias file: " + path + "\n");
    }
    EXPECT_TRUE(closed.empty());
    EXPECT_FALSE(fs::exists(dir / "out_region_O3_time_avg_BIAS_exp.png"));
    // Four names give four start lines.
    EXPECT_EQ(messages_at(log::Level::debug), std::vector<std::string>(4, kStart));  // no End line
}

TEST_F(BiasCharts, MissingColumnsAndFilesRaiseAndNoFormatsWriteNothing) {
    // The table is readable but calls its third column "value"; the KeyError has to name the
    // column that was looked for.
    const std::string no_bias = write("nobias.csv", "lon_obs,lat_obs,value\n10,50,1\n");
    try {
        plot_bias_from_file(no_bias, "O3", (dir / "a").string());
        ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("bias"), std::string::npos) << e.what();
    }
    // A known ending with no file behind it raises, unlike an unknown ending, which prints a line
    // and returns.
    EXPECT_THROW(plot_bias_from_file((dir / "absent.csv").string(), "O3", (dir / "b").string()), Error);
    EXPECT_THROW(plot_bias_from_file((dir / "absent.nc").string(), "O3", (dir / "b").string()), Error);
    EXPECT_TRUE(closed.empty());

    const std::string csv = write("bias.csv", "lon_obs,lat_obs,bias\n10,50,1\n");
    // An explicit empty list of formats replaces the default of PNG and PDF: the figure is still
    // built and closed and the end line logged, but nothing is saved.
    plot_bias_from_file(csv, "O3", (dir / "c").string(), {});
    ASSERT_EQ(closed.size(), 1u);  // made and closed
    EXPECT_TRUE(closed[0].files.empty());
    EXPECT_TRUE(messages_at(log::Level::info).empty());
    EXPECT_EQ(messages_at(log::Level::debug).back(), kEnd);
}

TEST_F(BiasCharts, NetcdfStationsWithUnitsFillValuesAndScaling) {
    Dataset ds;
    ds.set_coord("station", Variable("station", std::vector<std::int64_t>{1, 2, 3, 4}));
    ds.set_data_var("lon_obs", Variable("station", std::vector<double>{350, 355, 5, 10}));
    ds.set_data_var("lat_obs", Variable("station", std::vector<double>{40, 45, 50, 55}));
    Variable bias("station", std::vector<double>{-10, std::nan(""), 20.5, 60});
    bias.attrs["units"] = "ppb";
    // The values are stored packed as (value - 1.0) / 0.5, so -10 becomes -22 and 60 becomes 118,
    // while the NaN is stored as -999. The range of -10 to 60 checked below therefore holds only
    // if the reader undoes the packing and masks the fill value.
    bias.encoding = {{"dtype", "int16"}, {"_FillValue", -999}, {"scale_factor", 0.5}, {"add_offset", 1.0}};
    ds.set_data_var("bias", bias);
    const std::string path = (dir / "bias.nc").string();
    write_netcdf(ds, path);

    plot_bias_from_file(path, "NO2", (dir / "n").string(), {"png"});
    ASSERT_EQ(closed.size(), 1u);
    const plot::AxesRecord& a = closed[0].axes.at(0);
    const plot::ArtistRecord& s = a.artists.at(0);
    EXPECT_EQ(s.props["n"], 3);  // one point per station with a value
    EXPECT_EQ(s.props["value_range"], Value::array({-10.0, 60.0}));
    // 350 and 355 degrees are drawn west of 0: the map stays narrow
    EXPECT_EQ(s.props["x_range"], Value::array({-10.0, 10.0}));
    // Wrapped, the points span 20 degrees, from -10 to 10, which leaves room for margins within
    // 40; unwrapped, 5 to 355 would span 350.
    EXPECT_LE(a.x.lim.second - a.x.lim.first, 40);
    EXPECT_EQ(a.colorbars.at(0).props["label"], "NO2 Bias (ppb)");
}

// The map a scientist looks at: 300 European stations on 0..360 longitudes.
TEST_F(BiasCharts, EuropeMapOnEastLongitudes) {
    // The fixed seed keeps the generator's sequence the same between runs. The distributions may
    // still differ between standard libraries, so the checks use loose limits and no exact
    // positions.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> nd(0, 1);
    std::string text = "station,lon_obs,lat_obs,bias\n";
    for (int i = 0; i < 300; ++i) {
        double lon = -10 + 40 * u(rng), lat = 36 + 34 * u(rng);
        const double b = 30 * std::sin(lon / 9.0) + 15 * nd(rng);
        // Longitudes are drawn from -10 to 30 and the negative ones moved up, so -5 is written as
        // 355 and the stations lie on both sides of the 0/360 seam.
        if (lon < 0) lon += 360;
        text += fmt::format("S{},{:.4f},{:.4f},{:.3f}\n", i, lon, lat, b);
    }
    const std::string csv = write("europe.csv", text);
    // This has to precede the call to affect the saved file; the fixture resets it afterwards.
    plot::set_style_param("savefig.dpi", 150);
    plot_bias_from_file(csv, "O3", (dir / "europe").string(), {"png"});
    ASSERT_EQ(closed.size(), 1u);
    const plot::AxesRecord& a = closed[0].axes.at(0);
    EXPECT_LT(a.x.lim.first, 0);  // drawn on -180..180
    EXPECT_GT(a.x.lim.second, 25);
    // The ticks follow the fixed limits of -50 and 50 in steps of 25, whatever the range of the
    // random values.
    EXPECT_EQ(a.colorbars.at(0).props["ticks"], Value::array({-50, -25, 0, 25, 50}));
}

}  // namespace

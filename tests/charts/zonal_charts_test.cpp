/*
 * Draws small synthetic zonal cross sections with plot_zonal_cross_section and checks the outcome
 * from three sides: the record of the closed figure, the captured log and the files written. A
 * field of known formula goes through the fixture's draw helper, and an observer appends a record
 * for the figure, so a test reads the latest result from the back of a shared list. That makes
 * order matter: each check on the last record has to come before the next draw. File naming is
 * also tested on its own, without drawing.
 */
#include <cmath>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/plot/style.hpp"
#include "zem/support/io.hpp"
#include "zem/charts/zonal_charts.hpp"

namespace zem::zonal_charts {
namespace {

namespace fs = std::filesystem;

fs::path gallery() {
    fs::path p = zem_test::tmp_base() / "map-gallery";
    // Nothing happens if the folder already exists, so whichever test copies a picture first may
    // create it.
    fs::create_directories(p);
    return p;
}

std::vector<double> lats64() {
    std::vector<double> v;
    // The step is 177.2 / 63 because 64 points have 63 gaps; the last value is -88.6 + 177.2 =
    // 88.6, which keeps the grid symmetric about the equator.
    for (int i = 0; i < 64; ++i) v.push_back(-88.6 + i * (177.2 / 63));
    return v;
}
std::vector<double> plev37_pa() {
    std::vector<double> v;
    // The 36 gaps are 2775 Pa each, so i = 36 gives 100000 - 99900 = 100 Pa. The values are
    // equally spaced in pressure and run from the ground upwards.
    for (int i = 0; i < 37; ++i) v.push_back(100000.0 - i * (99900.0 / 36));  // 1000 hPa .. 1 hPa, in Pa
    return v;
}

// A zonal-mean field on (plev, lat): more at altitude and in the tropics.
struct Field {
    // Supplies the coordinates, while mod_vals is what gets drawn. Tests pass the two separately,
    // so one dataset can be paired with values of another shape or other dimension names.
    Dataset mod_var;
    Variable mod_vals;
};

// The value is 5e-8 * (1 + cos lat) * (1 + 3 * (1 - lev / top)), with top the largest level. For
// levels 1000, 500, 100 the equator gets 1e-7 at 1000 and 3.7e-7 at 100. The level list must not
// be empty, because the maximum is dereferenced. lev_first picks the order of the two dimensions
// without changing the value at a given level and latitude.
Field make_field(std::vector<double> lev, std::vector<double> lat, const std::string& lev_name = "plev",
                 const std::string& lat_name = "lat", Value lev_attrs = Value::object(), bool lev_first = true) {
    Field f;
    const std::size_t nl = lev.size(), ny = lat.size();
    std::vector<double> v;
    const double top = *std::max_element(lev.begin(), lev.end());
    if (lev_first) {
        // The inner loop runs over the last dimension, so cell (k, j) sits at index k * ny + j.
        // Tests that overwrite single cells by index depend on this order.
        for (std::size_t k = 0; k < nl; ++k)
            for (std::size_t j = 0; j < ny; ++j)
                v.push_back(5e-8 * (1 + std::cos(lat[j] * M_PI / 180)) * (1 + 3 * (1 - lev[k] / top)));
        f.mod_vals = Variable(std::vector<std::string>{lev_name, lat_name}, std::vector<std::size_t>{nl, ny}, v);
    } else {
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t k = 0; k < nl; ++k)
                v.push_back(5e-8 * (1 + std::cos(lat[j] * M_PI / 180)) * (1 + 3 * (1 - lev[k] / top)));
        f.mod_vals = Variable(std::vector<std::string>{lat_name, lev_name}, std::vector<std::size_t>{ny, nl}, v);
    }
    // Each coordinate is a one-dimensional variable on the dimension of its own name. Only the
    // level coordinate takes attributes, which is how a test hands over a pressure unit.
    f.mod_var.set_coord(lev_name, Variable(lev_name, lev, lev_attrs));
    f.mod_var.set_coord(lat_name, Variable(lat_name, lat));
    f.mod_var.set_data_var("O3", f.mod_vals);
    return f;
}

// Dereferences the result of make_timestamp directly, so it must be given a real calendar date.
Timestamp day(int y, int m, int d) { return *make_timestamp(y, m, d); }

// Collects one record per closed figure in drawing order. A refused chart leaves its figure with
// draw, whose local pointer closes it on return, so refused draws add a record too.
class ZonalCharts : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        // The base set-up comes first and its tear-down last, so the log capture covers everything
        // the fixture does between them.
        zem_test::LogCheckedTest::SetUp();
        // Style settings are shared by the whole process; resetting them keeps one test's style,
        // such as the publication style, from reaching the next.
        plot::testing::reset_style();
        plot::testing::set_close_observer([this](const plot::FigureRecord& r) { records.push_back(r); });
        // The folder carries the test's name, so output of one test cannot satisfy a file check in
        // another.
        dir = zem_test::scratch_dir("zonal_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    void TearDown() override {
        // The observer captures this fixture, so it has to be removed before the fixture is
        // destroyed; a figure closed later would otherwise call into a dead object.
        plot::testing::set_close_observer({});
        if (HasFailure())
            for (const auto& e : logs->entries()) std::cerr << "log: " << e.message << "\n";
        // Comes after the loop above, which still needs the captured log entries.
        zem_test::LogCheckedTest::TearDown();
    }
    // Draws with the usual arguments; returns whether the figure was closed.
    bool draw(const Dataset& mod_var, const Variable& mod_vals, const Value& config,
              const std::string& plot_file_base = "", bool is_diff = false, bool normalized = false,
              const Dataset* ds_model = nullptr, bool debug = true, Timestamp end = day(2018, 12, 31)) {
        auto fig = std::make_unique<plot::Figure>(plot::figure_args{.figsize = std::array<double, 2>{12, 8}});
        plot_zonal_cross_section({.mod_var = mod_var, .mod_vals = mod_vals, .ds_model = ds_model, .fig = fig,
                                  .exp_name = "exp1", .variable = "O3", .config = &config,
                                  .output_base = (dir / "out").string(), .region = "EU",
                                  .start_date = day(2018, 1, 1), .end_date = end, .time_avg = "daily",
                                  .data_type = "mod", .obs_type = "ebas", .use_collocation = false,
                                  .plot_file_base = plot_file_base, .save_plot_formats = {"png"},
                                  .use_burden = false, .use_normalized_scale = normalized, .is_diff_plot = is_diff,
                                  .use_log_scale = false, .unit_from = "kg/kg", .unit_to = std::nullopt,
                                  .should_convert_units = false, .debug = debug});
        // The plot function receives the owning pointer itself and empties it when it has saved
        // and closed the figure. A pointer that is still set therefore means the chart was
        // refused.
        return fig == nullptr;
    }
    std::vector<plot::FigureRecord> records;
    fs::path dir;
};

TEST_F(ZonalCharts, LatitudeCoordinateChoice) {
    const Value config = Value::object();
    // "lat" wins over "latitude"
    Field f = make_field({1000, 500, 100}, {-60, 0, 60});
    // Has the same length as lat but spans only -1 to 1, so the x limits reveal which of the two
    // was used.
    f.mod_var.set_coord("latitude", Variable("latitude", std::vector<double>{-1, 0, 1}));
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config));
    EXPECT_EQ(records.back().axes[0].x.lim, std::make_pair(-60.0, 60.0));
    // only "latitude": no warning
    Field g = make_field({1000, 500, 100}, {-30, 0, 30}, "plev", "latitude");
    EXPECT_TRUE(draw(g.mod_var, g.mod_vals, config));
    // The count covers both draws so far, so neither name may cause a warning.
    EXPECT_EQ(count_at_least(log::Level::warning), 0u);
    // a member "lat" (not a coordinate) serves without looking at the dataset
    Field h = make_field({1000, 500, 100}, {-30, 0, 30}, "plev", "y");
    // The coordinate y spans -30 to 30 and this variable -45 to 45, so limits of 45 prove that the
    // values came from here and not from the dimension's own coordinate.
    h.mod_var.set_data_var("lat", Variable("y", std::vector<double>{-45, 0, 45}));
    EXPECT_TRUE(draw(h.mod_var, h.mod_vals, config));
    EXPECT_EQ(records.back().axes[0].x.lim, std::make_pair(-45.0, 45.0));
    EXPECT_EQ(count_at_least(log::Level::warning), 0u);
    // fallback to the model dataset, with one warning
    Field k = make_field({1000, 500, 100}, {-30, 0, 30}, "plev", "y");
    Dataset model;
    // The span of 20 differs from the 30 of the field's own y coordinate, so the limits show that
    // the model dataset was the source.
    model.set_coord("lat", Variable("lat", std::vector<double>{-20, 0, 20}));
    EXPECT_TRUE(draw(k.mod_var, k.mod_vals, config, "", false, false, &model));
    EXPECT_TRUE(logged(log::Level::warning, "[exp1] Zonal mode: no latitude coordinate found in mod_var.coords, trying fallback"));
    EXPECT_EQ(records.back().axes[0].x.lim, std::make_pair(-20.0, 20.0));
    // nowhere: the error, nothing drawn or written
    EXPECT_FALSE(draw(k.mod_var, k.mod_vals, config));
    EXPECT_TRUE(logged(log::Level::error, "[exp1] Zonal mode: no latitude coordinate found"));
    EXPECT_TRUE(records.back().files.empty());
    EXPECT_TRUE(records.back().axes[0].artists.empty());
}

TEST_F(ZonalCharts, LevelCoordinatesAndUnits) {
    const Value config = Value::object();
    struct Case {
        std::vector<double> lev;
        std::string name;
        Value attrs;
        std::pair<double, double> ylim;  // bottom, top after inversion
    };
    // Without a pressure unit, size decides: 100000 is taken as Pa and divided by 100, giving
    // limits 1000 and 10, while a largest value of exactly 10000 stays as it is. A recognised unit
    // overrides size both ways: 50000 in hPa is kept, and 5000 in Pa becomes 50. The coordinate
    // called level is left undivided at 40000. In each case the larger number ends up at the
    // bottom of the axis.
    const std::vector<Case> cases = {
        {{100000, 50000, 1000}, "plev", Value::object(), {1000.0, 10.0}},  // Pa by size
        {{10000, 5000, 1000}, "plev", Value::object(), {10000.0, 1000.0}},  // exactly 10000 kept
        {{1000, 500, 100}, "plev", Value::object(), {1000.0, 100.0}},      // hPa
        {{50000, 20000, 5000}, "plev", Value{{"units", "hPa"}}, {50000.0, 5000.0}},  // the unit decides
        {{5000, 2000, 500}, "plev", Value{{"units", "Pa"}}, {50.0, 5.0}},
        // units compared without case and surrounding blanks
        {{5000, 2000, 500}, "plev", Value{{"units", "pa"}}, {50.0, 5.0}},
        {{5000, 2000, 500}, "plev", Value{{"units", "Pascal"}}, {50.0, 5.0}},
        {{5000, 2000, 500}, "plev", Value{{"units", "Pa "}}, {50.0, 5.0}},
        {{50000, 20000, 5000}, "plev", Value{{"units", " HPA"}}, {50000.0, 5000.0}},
        {{50000, 20000, 5000}, "plev", Value{{"units", "mbar"}}, {50000.0, 5000.0}},
        // a unit that is no pressure unit leaves it to the size rule
        {{100000, 50000, 1000}, "plev", Value{{"units", "1"}}, {1000.0, 10.0}},
        {{1000, 500, 100}, "plev", Value{{"units", "level"}}, {1000.0, 100.0}},
        {{1, 2, 3}, "level", Value::object(), {3.0, 1.0}},                 // model levels, 3 at the bottom
        {{20000, 30000, 40000}, "level", Value::object(), {40000.0, 20000.0}},  // never divided
    };
    for (const auto& c : cases) {
        Field f = make_field(c.lev, {-30, 0, 30}, c.name, "lat", c.attrs);
        // Has to stop the test on failure, since the limits read below would otherwise belong to a
        // figure with nothing drawn.
        ASSERT_TRUE(draw(f.mod_var, f.mod_vals, config)) << c.name;
        EXPECT_EQ(records.back().axes[0].y.lim, c.ylim) << py_repr(c.lev);
        EXPECT_EQ(records.back().axes[0].y.label, c.name == "plev" ? "Pressure (hPa)" : "Model Level");
    }
    EXPECT_TRUE(logged(log::Level::debug, "[exp1] Pressure values are in Pa, converting to hPa"));
    // "lev" is refused
    Field lev = make_field({1000, 500, 100}, {-30, 0, 30}, "lev");
    EXPECT_FALSE(draw(lev.mod_var, lev.mod_vals, config));
    EXPECT_TRUE(logged(log::Level::error, "[exp1] Zonal mode: no pressure/level coordinate found in mod_var"));
}

TEST_F(ZonalCharts, ShapesAndOrientation) {
    const Value config = Value::object();
    // The lengths 37 and 64 differ, so size alone can tell the level axis from the latitude axis
    // in the unnamed cases below.
    Field f = make_field(plev37_pa(), lats64());
    // not 2-D
    Variable three(std::vector<std::string>{"time", "plev", "lat"}, std::vector<std::size_t>{12, 37, 64},
                   std::vector<double>(12 * 37 * 64, 1.0));
    EXPECT_FALSE(draw(f.mod_var, three, config));
    EXPECT_TRUE(logged(log::Level::error, "[exp1] Zonal mode: expected 2D array (lat, level), got shape (12, 37, 64)"));
    Variable one("lat", std::vector<double>(5, 1.0));
    EXPECT_FALSE(draw(f.mod_var, one, config));
    EXPECT_TRUE(logged(log::Level::error, "[exp1] Zonal mode: expected 2D array (lat, level), got shape (5,)"));
    // (level, lat) and (lat, level) draw the same
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config));
    Field t = make_field(plev37_pa(), lats64(), "plev", "lat", Value::object(), false);
    EXPECT_TRUE(draw(t.mod_var, t.mod_vals, config));
    // Guards the index size - 2 below. Counting from the back is needed because the two refused
    // draws above have left records as well.
    ASSERT_GE(records.size(), 2u);
    // Both references point into the records vector, which the next draw may reallocate, so they
    // must not be used after another figure is closed.
    const auto& r1 = records[records.size() - 2].axes[0].artists.at(0).props;
    const auto& r2 = records.back().axes[0].artists.at(0).props;
    EXPECT_EQ(r1["shape"], r2["shape"]);
    EXPECT_EQ(r1["vmin"], r2["vmin"]);
    // unnamed dimensions: sizes decide
    Variable anon(std::vector<std::string>{"a", "b"}, std::vector<std::size_t>{64, 37}, t.mod_vals.to_doubles());
    EXPECT_TRUE(draw(f.mod_var, anon, config));
    // mismatches
    Variable bad_lat(std::vector<std::string>{"a", "b"}, std::vector<std::size_t>{37, 60}, std::vector<double>(37 * 60, 1.0));
    EXPECT_FALSE(draw(f.mod_var, bad_lat, config));
    EXPECT_TRUE(logged(log::Level::error, "[exp1] Zonal mode: dimension mismatch - lats=64, data shape=(37, 60)"));
    Variable bad_lev(std::vector<std::string>{"a", "b"}, std::vector<std::size_t>{64, 30}, std::vector<double>(64 * 30, 1.0));
    EXPECT_FALSE(draw(f.mod_var, bad_lev, config));
    EXPECT_TRUE(logged(log::Level::error, "[exp1] Zonal mode: level dimension mismatch - levels=37, data shape=(64, 30)"));
    // As many latitudes as levels, with a second axis of neither length:
    // the level check transposes, and the latitudes no longer fit the
    // data. Refused, not drawn past the end of the latitudes.
    Field three_by_three = make_field({1000, 500, 100}, {-30, 0, 30});
    // The first axis of 3 passes the latitude check, then 5 is not 3 levels, so the data are
    // turned to (5, 3). Now 5 rows face 3 latitudes, which is why the message names the turned
    // shape.
    Variable odd(std::vector<std::string>{"a", "b"}, std::vector<std::size_t>{3, 5}, std::vector<double>(15, 1.0));
    // This mismatch is reported by an exception and not by a log entry and a plain return, so
    // reaching the line after draw is itself the failure.
    try {
        draw(three_by_three.mod_var, odd, config);
        ADD_FAILURE() << "no error for data of shape (3, 5) with 3 latitudes and 3 levels";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("lats=3"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("(5, 3)"), std::string::npos) << e.what();
    }
    // The figure, closed by its owner, holds nothing and was never saved.
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().files.empty());
    for (const auto& ax : records.back().axes) EXPECT_TRUE(ax.artists.empty());
    // as many latitudes as levels: named dimensions are never swapped by size
    Field sq = make_field({1000, 700, 500, 300, 100}, {-60, -30, 0, 30, 60}, "plev", "lat", Value::object(), false);
    EXPECT_TRUE(draw(sq.mod_var, sq.mod_vals, config));
    const auto& props = records.back().axes[0].artists[0].props;
    EXPECT_EQ(props["shape"], Value::array({5, 5}));
}

TEST_F(ZonalCharts, StatisticsFileBoxAndMissingCells) {
    Field f = make_field(plev37_pa(), lats64());
    std::vector<double> v = f.mod_vals.to_doubles();
    // With 64 latitudes per level, index 100 is level 1, latitude 36, and index 2000 is level 31,
    // latitude 16. Infinity is included to show that it counts as missing just like NaN.
    v[0] = NAN;
    v[100] = NAN;
    v[2000] = std::numeric_limits<double>::infinity();
    f.mod_vals.set_data(v);
    // Switches off only the text box on the chart; the statistics file and the log line are still
    // expected below.
    const Value config = {{"map_show_stats", false}};
    // the example names: out/exp1_map_O3 -> images out/exp1_zonal_O3, statistics out/exp1_zonal_stats_O3
    fs::create_directories(dir / "zem_maps");
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config));
    const std::string base = (dir / "out").string();
    // derived base: "_map" -> "_zonal"
    const std::string image = base + "_exp1_zonal_O3_EU_daily_20180101-20181231.png";
    EXPECT_TRUE(fs::exists(image));
    // The base is passed without its extension, and the units are read back along with the table.
    const io::ReadResult read = io::read_data(base + "_exp1_zonal_stats_O3_EU_daily_20180101-20181231", "csv", true);
    const Table& stats = read.table;
    // the statistics are in the unit the colour bar names
    for (const char* column : {"Min", "Max", "Mean", "Std"}) EXPECT_EQ(read.units[column], "kg/kg") << column;
    // N is a count of cells, so it carries no unit.
    EXPECT_FALSE(read.units.contains("N"));
    EXPECT_EQ(stats.columns(), (std::vector<std::string>{"Variable", "Experiment", "Region", "TimeAvg", "PlotType",
                                                         "Min", "Max", "Mean", "Std", "N"}));
    // 37 * 64 = 2368 cells, less the two NaN and the one infinity, leaves 2365.
    EXPECT_EQ(stats.ints("N")[0], 2365);
    EXPECT_TRUE(logged_prefix(log::Level::info, "Zonal statistics [exp1]: Min="));
    EXPECT_NE(messages_at(log::Level::info).back().find(", N=2365"), std::string::npos);
    // the box is off: no text drawn; the missing cells stay missing (bad colour)
    const auto& ax = records.back().axes[0];
    for (const auto& art : ax.artists) EXPECT_NE(art.kind, "text");
    EXPECT_EQ(ax.artists[0].props["bad"], 3);
    fs::copy_file(image, gallery() / "zonal_missing.png", fs::copy_options::overwrite_existing);
}

TEST_F(ZonalCharts, GivenBasesAndFolders) {
    const Value config = Value::object();
    Field f = make_field({1000, 500, 100}, {-30, 0, 30});
    // a base holding "zonal" is used unchanged, folders included
    const std::string given = (dir / "zem_maps" / "exp1_zonal_O3").string();
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config, given));
    // A given base is taken whole: no region, averaging or dates are added, only the extension.
    EXPECT_TRUE(fs::exists(given + ".png"));
    EXPECT_TRUE(fs::exists((dir / "zem_maps" / "exp1_zonal_stats_O3.csv")));
    Field g = f;
    // Asks for the names alone, so no figure is needed and the pointer stays empty. Default
    // timestamps appear as 19700101, and the empty region and averaging drop out of the name.
    const auto bases = [&](const std::string& output_base, const std::string& pfb, const std::string& exp = "exp1",
                           const std::string& variable = "O3") {
        std::unique_ptr<plot::Figure> fig;
        const ZonalFileBases b = zonal_file_bases(
            {.mod_var = g.mod_var, .mod_vals = g.mod_vals, .ds_model = nullptr, .fig = fig, .exp_name = exp,
             .variable = variable, .config = &config, .output_base = output_base, .region = "",
             .start_date = Timestamp{}, .end_date = Timestamp{}, .time_avg = "", .data_type = {}, .obs_type = {},
             .use_collocation = false, .plot_file_base = pfb, .save_plot_formats = {}, .use_burden = false,
             .use_normalized_scale = false, .is_diff_plot = false, .use_log_scale = false, .unit_from = {},
             .unit_to = {}, .should_convert_units = false});
        return std::pair{b.image, b.stats};
    };
    using Pair = std::pair<std::string, std::string>;
    // a given base: its file name's "_zonal" gives the statistics base, folders are never rewritten
    EXPECT_EQ(bases("", "out/zem_zonal_maps/exp1_zonal_O3"),
              Pair("out/zem_zonal_maps/exp1_zonal_O3", "out/zem_zonal_maps/exp1_zonal_stats_O3"));
    // The name contains zonal but not _zonal, so there is nothing to replace and both bases are
    // equal; only the extensions keep image and table apart.
    EXPECT_EQ(bases("", "out/zonalplot"), Pair("out/zonalplot", "out/zonalplot"));
    // built: the kind of chart in its place, every other field as it is
    EXPECT_EQ(bases("zem_maps/out", ""), Pair("zem_maps/out_exp1_zonal_O3_19700101-19700101",
                                              "zem_maps/out_exp1_zonal_stats_O3_19700101-19700101"));
    // Experiment and variable names that themselves contain _zonal or _map check that the
    // statistics name is built from its parts. A search and replace over the finished string would
    // alter the wrong piece.
    EXPECT_EQ(bases("o3_map", "", "a_zonal", "O3_map"),
              Pair("o3_map_a_zonal_zonal_O3_map_19700101-19700101",
                   "o3_map_a_zonal_zonal_stats_O3_map_19700101-19700101"));
    EXPECT_EQ(bases("o3-map", "", "a-zonal", "O3_map"),
              Pair("o3-map_a-zonal_zonal_O3_map_19700101-19700101",
                   "o3-map_a-zonal_zonal_stats_O3_map_19700101-19700101"));
    // With neither an output base nor a given base, a short form is used that leaves out
    // experiment and dates and puts the kind of chart last.
    EXPECT_EQ(bases("", ""), Pair("_O3__zonal", "_O3__zonal_stats"));
    // Capital Zonal does not match, so the given base is ignored and the name is built from the
    // output base o.
    EXPECT_EQ(bases("o", "o/Zonal_x").first, "o_exp1_zonal_O3_19700101-19700101");  // case-sensitive test
}

TEST_F(ZonalCharts, ColourRangeBranches) {
    // constant with a few outliers: the percentiles coincide, min..max is used
    std::vector<double> lev = {1000, 850, 700, 500, 300, 200, 100};
    std::vector<double> lat;
    for (int i = 0; i < 19; ++i) lat.push_back(-90 + 10 * i);
    Field f = make_field(lev, lat);
    // 7 levels times 19 latitudes make 133 cells. Two outliers among them are too few to move the
    // percentiles off 5, which would leave a range of zero width.
    std::vector<double> v(lev.size() * lat.size(), 5.0);
    v[3] = 1.0;
    v[50] = 9.0;
    f.mod_vals.set_data(v);
    const Value config = Value::object();
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config));
    auto props = records.back().axes[0].artists[0].props;
    EXPECT_EQ(props["vmin"], 1.0);
    EXPECT_EQ(props["vmax"], 9.0);
    // constant throughout and all-missing: still drawn
    std::fill(v.begin(), v.end(), 5.0);
    f.mod_vals.set_data(v);
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config));
    std::fill(v.begin(), v.end(), NAN);
    f.mod_vals.set_data(v);
    EXPECT_TRUE(draw(f.mod_var, f.mod_vals, config));
    EXPECT_TRUE(logged_prefix(log::Level::info, "Zonal statistics [exp1]: Min=nan, Max=nan, Mean=nan, Std=nan, N=0"));

    // normalised: 0..100, fixed levels; publication style masks below 0.5 and fills them (not missing)
    Field n = make_field(lev, lat);
    std::vector<double> nv = n.mod_vals.to_doubles();
    // After scaling by 1e8 the smallest untouched value is about 5, well above the 0.5 limit, so
    // this zero is the only cell the mask catches. The NaN next to it must stay missing, which
    // separates the two treatments.
    nv[0] = 0.0;
    nv[1] = NAN;
    n.mod_vals.set_data(nv);
    const Value pub = {{"publication_style", true}};
    EXPECT_TRUE(draw(n.mod_var, n.mod_vals, pub, "", false, true));
    props = records.back().axes[0].artists[0].props;
    EXPECT_EQ(props["norm"], "boundary");
    EXPECT_EQ(props["bad"], 1);  // the NaN only; the near-zero cell is filled
    // 21 levels bound 20 colour bands.
    EXPECT_EQ(props["levels"].size(), 21u);
    EXPECT_TRUE(logged(log::Level::debug, "[exp1] Zonal publication mode: masking values < 0.5"));
    EXPECT_TRUE(logged(log::Level::debug, "[exp1] Zonal normalized: using fixed ticks/contours for 0-100 scale"));
    EXPECT_TRUE(logged_prefix(log::Level::debug, "[exp1] Zonal normalized scale: scaled by 1.00e+08, fixed range [0, 100]"));
    fs::copy_file(dir / "out_exp1_zonal_O3_EU_daily_20180101-20181231_pub.png", gallery() / "zonal_normalised_pub.png",
                  fs::copy_options::overwrite_existing);

    // a normalised difference already scaled by the caller
    const Value diff = {{"diff_scale_factor", 1000.0}, {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"}};
    // The factor in the configuration tells the chart that the caller has already multiplied the
    // values; applying the normalising factor as well would scale them twice.
    EXPECT_TRUE(draw(f.mod_var, n.mod_vals, diff, "", true, true));
    EXPECT_TRUE(logged(log::Level::debug, "[exp1] Zonal diff plot already scaled by 1.00e+03, not scaling again"));
}

TEST_F(ZonalCharts, TitlesOfDifferencesAndTimeLabels) {
    Field f = make_field({1000, 500, 100}, {-30, 0, 30});
    struct Case {
        Value config;
        std::string label;
    };
    // Labels are matched to experiments by position, so exp2 takes B and exp1 takes A. A name not
    // in the list, or an empty label list, leaves the name itself. When exp1 is listed twice the
    // later label, B, wins. Without any difference names both sides are empty and only the dash
    // remains.
    const std::vector<Case> cases = {
        {{{"experiments", "exp1, exp2"}, {"exp_labels", "A, B"}, {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"}}, "B - A"},
        {{{"experiments", "exp1"}, {"exp_labels", "A"}, {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"}}, "exp2 - A"},
        {{{"experiments", "exp1, exp2"}, {"exp_labels", ""}, {"diff_exp_name", "exp2"}, {"diff_ref_name", "exp1"}}, "exp2 - exp1"},
        {{{"map_show_stats", true}}, " - "},
        {{{"experiments", "exp1, exp1"}, {"exp_labels", "A, B"}, {"diff_exp_name", "exp1"}, {"diff_ref_name", "x"}}, "B - x"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(draw(f.mod_var, f.mod_vals, c.config, "", true));
        // The title says average although draw passes daily as the averaging, because the range
        // covers more than one day. The region code and the variable name are also turned into
        // display text.
        EXPECT_EQ(records.back().axes[0].title, "Europe: Zonal Average " + c.label + " O$_3$ (2018-01-01 to 2018-12-31, average)");
    }
    // An empty configuration is treated differently from one that merely lacks the difference
    // names: the title falls back to the experiment name instead of a bare dash.
    const Value empty = Value::object();
    // An end 23 hours after the start is still the same calendar day, which changes the time label
    // from average to daily.
    ASSERT_TRUE(draw(f.mod_var, f.mod_vals, empty, "", true, false, nullptr, false, day(2018, 1, 1) + std::chrono::hours(23)));
    EXPECT_EQ(records.back().axes[0].title, "Europe: Zonal Average exp1 O$_3$ (2018-01-01 to 2018-01-01, daily)");
}

}  // namespace
}  // namespace zem::zonal_charts

/*
 * Tests the helpers that the map charts share: file names, saving, labels and units, scale
 * factors, colour bar ticks and field lookup. Most are plain functions checked against tables of
 * inputs and expected results. The saving and colour bar label tests instead build a real figure
 * and read back its record. The name tests also collect their results in a set, because two charts
 * with one name would overwrite each other.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/charts/map_plots_common.hpp"

namespace zem::map_plots {
namespace {

namespace fs = std::filesystem;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Needs a real calendar date: the optional from make_timestamp is dereferenced without a check.
Timestamp day(int y, int m, int d) { return *make_timestamp(y, m, d); }

TEST(MapPlotsNames, ConstructMapFilenameTable) {
    // The arguments keep a pointer to this object, so it has to outlive the calls made with them.
    const Value config = Value::object();
    // Takes the arguments by value and fills in the fields the dated cases share, so a case spells
    // out just what it varies. The last two cases bypass it to leave fields out or to pass unusual
    // names.
    auto base = [&](construct_map_filename_args a) {
        a.model = "ifs";
        a.region = "EU";
        a.variable = "O3";
        a.obs_type = "ebas";
        a.time_avg = "daily";
        a.config = &config;
        return a;
    };
    struct Case {
        construct_map_filename_args args;
        std::string expected;
    };
    // The parts are joined by "_" in a fixed order: base, model, observation type, region,
    // variable, dates, averaging, plot type, experiments, then "log" or "norm" for the scale.
    // Several experiments are joined by "_vs_", so {"a", "b", "c"} ends the name in "a_vs_b_vs_c".
    std::vector<Case> cases = {
        {base({.output_base = "out/run",
               .start_date = "2018-01-01", .end_date = "2018-12-31", .experiments = {"exp1"},
               .plot_type = "surface_collocation_scatter", .use_collocation = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_surface_collocation_scatter_exp1"},
        {base({.output_base = "out/run",
               .start_date = "2018-01-01", .end_date = "2018-12-31", .experiments = {"exp1"},
               .plot_type = "surface_collocation_scatter", .use_collocation = true, .use_log_scale = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_surface_collocation_scatter_exp1_log"},
        {base({.output_base = "out/run",
               .start_date = "2018-01-01", .end_date = "2018-12-31", .experiments = {"exp1"},
               .plot_type = "surface_collocation_scatter", .use_collocation = true, .use_normalized_scale = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_surface_collocation_scatter_exp1_norm"},
        {base({.output_base = "out/run",
               .start_date = day(2018, 1, 1), .end_date = day(2018, 12, 31), .experiments = {"exp1", "ref"},
               .plot_type = "surface_scatter", .is_diff = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_surface_scatter_exp1_vs_ref"},
        {base({.output_base = "out/run",
               .start_date = "20180101", .end_date = "20181231", .experiments = {"exp1", "ref"},
               .plot_type = "burden_scatter", .is_diff = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_burden_scatter_exp1_vs_ref"},
        {base({.output_base = "out/run",
               .start_date = "2018-01-01", .end_date = "2018-12-31", .experiments = {"exp1"},
               .plot_type = "burden_collocation_scatter"}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_burden_collocation_scatter_exp1"},
        {base({.output_base = "out/run",
               .start_date = "2018-01-01", .end_date = "2018-12-31", .experiments = {"a", "b", "c"},
               .plot_type = "surface_collocation_taylor", .use_collocation = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_surface_collocation_taylor_a_vs_b_vs_c"},
        {base({.output_base = "out/run",
               .start_date = "2018-01-01", .end_date = "2018-12-31", .experiments = {"a", "b", "c"},
               .plot_type = "burden_collocation_taylor", .use_collocation = true}),
         "out/run_ifs_ebas_EU_O3_20180101-20181231_daily_burden_collocation_taylor_a_vs_b_vs_c"},
        // no dates, no model: fields and their "_" left out
        {construct_map_filename_args{.output_base = "run", .variable = "O3", .experiments = {"e"},
                                     .plot_type = "surface_scatter"},
         "run_O3_surface_scatter_e"},
        // outside names become one safe component each; folders of the base stay
        {construct_map_filename_args{.output_base = "zem_maps/out", .model = "../x", .region = "E*U",
                                     .variable = "O3/x", .experiments = {"ex?[1]"}, .plot_type = "surface_scatter"},
         "zem_maps/out_.._x_E_U_O3_x_surface_scatter_ex__1_"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const std::string got = construct_map_filename(c.args);
        EXPECT_EQ(got, c.expected);
        // insert() reports false in `second` when the name is already in the set, so two cases
        // that collapse to one file name fail here.
        EXPECT_TRUE(seen.insert(got).second) << "not distinct: " << got;
        // The "_pub" ending is added by _save_plot_file in publication mode; a base that already
        // carried it would get it twice.
        EXPECT_FALSE(got.ends_with("_pub"));
    }
}

// The base's name, the experiment and the variable are written as they are
// (each one safe path component), the kind of chart a field of its own:
// names that differ ("run_map" and "run-map", "exp_map1" and "exp-map1")
// give charts of different names.
TEST(MapPlotsNames, PlotFileBaseKeepsEveryFieldAsItIs) {
    const Value config = Value::object();
    struct Case {
        std::string output_base, exp, variable, kind;
        std::string expected;
    };
    // Here the experiment and the kind of chart come before the variable, and the dates come last,
    // unlike the order of construct_map_filename. The last four rows differ from one another by a
    // hyphen in place of an underscore, or by the kind, and must stay distinct.
    const std::vector<Case> cases = {
        {"out/run", "exp1", "O3", "map", "out/run_exp1_map_O3_EU_daily_20180101-20181231"},
        {"zem_maps/run", "exp1", "O3", "map", "zem_maps/run_exp1_map_O3_EU_daily_20180101-20181231"},
        {"out/run", "exp1", "O3", "zonal", "out/run_exp1_zonal_O3_EU_daily_20180101-20181231"},
        {"out/run", "exp1", "O3", "zonal_stats", "out/run_exp1_zonal_stats_O3_EU_daily_20180101-20181231"},
        {"my_map_dir/zonal_run_map", "exp_map1", "O3_zonal", "map",
         "my_map_dir/zonal_run_map_exp_map1_map_O3_zonal_EU_daily_20180101-20181231"},
        {"my_map_dir/zonal_run-map", "exp_map1", "O3_zonal", "map",
         "my_map_dir/zonal_run-map_exp_map1_map_O3_zonal_EU_daily_20180101-20181231"},
        {"my_map_dir/zonal_run_map", "exp-map1", "O3_zonal", "map",
         "my_map_dir/zonal_run_map_exp-map1_map_O3_zonal_EU_daily_20180101-20181231"},
        {"my_map_dir/zonal_run_map", "exp_map1", "O3-zonal", "zonal",
         "my_map_dir/zonal_run_map_exp_map1_zonal_O3-zonal_EU_daily_20180101-20181231"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        // The start is a Timestamp and the end is text; both have to come out in the same compact
        // form, 20180101-20181231.
        const std::string got = get_plot_file_base({.output_base = c.output_base, .config = &config, .region = "EU",
                                                    .variable = c.variable, .time_avg = "daily",
                                                    .start_date = day(2018, 1, 1), .end_date = "2018-12-31",
                                                    .exp_name = c.exp},
                                                   c.kind);
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(seen.insert(got).second) << "not distinct: " << got;
    }
    // Without an output base the result is empty, not a name starting with "_".
    EXPECT_EQ(get_plot_file_base({.output_base = ""}), "");
    // experiments stand in for a missing name
    EXPECT_EQ(get_plot_file_base({.output_base = "o", .variable = "O3", .experiments = std::vector<std::string>{"e2"}}),
              "o_e2_map_O3");
}

TEST(MapPlotsNames, DatesAsTextOrTimestamp) {
    // Dashes and a time of day are dropped. A date that is not set and text that is no date both
    // give an empty string instead of an error, which lets the name builders leave the field out.
    EXPECT_EQ(date_compact(DateArg{"2018-03-04"}), "20180304");
    EXPECT_EQ(date_compact(DateArg{"20180304"}), "20180304");
    EXPECT_EQ(date_compact(DateArg{"2018-03-04 12:00:00"}), "20180304");
    EXPECT_EQ(date_compact(DateArg{day(2018, 3, 4)}), "20180304");
    EXPECT_EQ(date_compact(DateArg{}), "");
    EXPECT_EQ(date_compact(DateArg{"soon"}), "");
    EXPECT_EQ(to_timestamp(DateArg{"20180304"}), day(2018, 3, 4));
}

class MapPlotsSave : public zem_test::LogCheckedTest {};

TEST_F(MapPlotsSave, WritesEveryFormatUnderTheBaseAndLeavesTheFigureOpen) {
    const fs::path dir = zem_test::scratch_dir("map_plots_save");
    // The `zem_maps` folder is not created here, so saving has to create it.
    const std::string base = (dir / "zem_maps" / "exp1_zonal_O3").string();
    plot::Figure fig({.figsize = std::array<double, 2>{3, 2}});
    std::vector<double> x{0, 1}, y{0, 1};
    fig.axes().plot(x, y);
    const Value config = Value::object();
    // The same figure is saved twice, which works only if saving leaves it open. The second call
    // is in publication mode and puts "_pub" before the extension, so it does not replace the
    // first PNG. The "_map" argument does not appear in any of the file names.
    _save_plot_file(fig, base, "_map", {"png", "pdf"}, false, &config, "zonal plot");
    _save_plot_file(fig, base, "_map", {"png"}, true, &config, "zonal plot");
    EXPECT_TRUE(fs::exists(base + ".png"));
    EXPECT_TRUE(fs::exists(base + ".pdf"));
    EXPECT_TRUE(fs::exists(base + "_pub.png"));
    EXPECT_TRUE(logged(log::Level::info, "Saved zonal plot: " + base + ".png"));
    const auto rec = fig.record();
    // Two formats from the first call and one from the second; the record lists them in the order
    // of saving.
    ASSERT_EQ(rec.files.size(), 3u);
    EXPECT_EQ(rec.files[0].dpi, 300);
    EXPECT_TRUE(rec.files[0].tight);
    // An unknown format raises ValueError and is not skipped.
    EXPECT_THROW(_save_plot_file(fig, base, "_map", {"bmp"}, false, &config, "zonal plot"), ValueError);
}

TEST(MapPlotsTexts, ExperimentLabelsVariableNamesAndUnits) {
    // The label text splits at commas into " Base ", " " and "New "; trimming and dropping the
    // blank item leaves two labels, which pair by position with a1 and b2. No label is left for
    // c3, so it keeps its own name.
    const Value config = {{"experiments", {"a1", "b2", "c3"}}, {"exp_labels", " Base , ,New "}};
    EXPECT_EQ(_get_experiment_label("a1", &config), "Base");
    EXPECT_EQ(_get_experiment_label("b2", &config), "New");  // empty items dropped, then paired
    EXPECT_EQ(_get_experiment_label("c3", &config), "c3");
    EXPECT_EQ(_get_experiment_label("OBS", &config), "OBS");
    // Experiments may be given as comma-separated text as well as a list; the blank before "b2"
    // must not prevent the match.
    const Value text_config = {{"experiments", "a1, b2"}, {"exp_labels", "A,B"}};
    EXPECT_EQ(_get_experiment_label("b2", &text_config), "B");
    // A null config is allowed and returns the name unchanged.
    EXPECT_EQ(_get_experiment_label("x", nullptr), "x");

    // Digits in formulas such as O3 or C2H6 become subscripts, and PM2.5 keeps "2.5" together in
    // one. Names such as go3, T2m and O3_obs must come back unchanged although they contain
    // digits.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"O3", "O$_3$"},     {"NO2", "NO$_2$"}, {"PM2.5", "PM$_{2.5}$"}, {"PM10", "PM$_{10}$"},
        {"C2H6", "C$_2$H$_6$"}, {"CO", "CO"},   {"go3", "go3"},            {"T2m", "T2m"},
        {"O3_obs", "O3_obs"}, {"", ""}};
    for (const auto& [in, out] : names) EXPECT_EQ(format_variable_name(in), out) << in;

    EXPECT_EQ(format_unit_scientific(std::string("ug/m3")), "µg m⁻³");
    EXPECT_EQ(format_unit_scientific(std::nullopt), "");
    EXPECT_EQ(format_unit_scientific(std::string("")), "");
}

TEST(MapPlotsScales, OneRuleForTheThreeFactors) {
    // The factor is a power of ten that brings the size of the data into (10, 100]: 0.0125 times
    // 1000 is 12.5. The NaN and the sign of -0.012 do not disturb it.
    std::vector<double> small{0.0123, 0.011, NaN, 0.0125, -0.012};
    EXPECT_DOUBLE_EQ(_get_scaling_factor_for_normalization(small, "O3"), 1000.0);
    std::vector<double> nans{NaN, NaN};
    // With no finite value, or no values at all, the factor is 1, so the data are left unscaled.
    EXPECT_DOUBLE_EQ(_get_scaling_factor_for_normalization(nans, "O3"), 1.0);
    EXPECT_DOUBLE_EQ(_get_scaling_factor_for_normalization({}, "O3"), 1.0);
    std::vector<double> big{250.0, 400.0};
    // Large values are scaled down by the same rule: 400 becomes 40.
    EXPECT_DOUBLE_EQ(_get_scaling_factor_for_normalization(big, "O3"), 0.1);
    std::vector<double> hundred{100.0}, ten{10.0};
    EXPECT_DOUBLE_EQ(_get_scaling_factor_for_normalization(hundred, "O3"), 1.0);  // 100 lies in (10, 100]
    // The lower end is open, so 10 itself is moved up to 100.
    EXPECT_DOUBLE_EQ(_get_scaling_factor_for_normalization(ten, "O3"), 10.0);

    // The arrays are pooled for one common factor, and one that holds nothing but NaN adds nothing
    // to the pool.
    std::vector<double> a{0.0123}, b{NaN};
    EXPECT_DOUBLE_EQ(calculate_unified_scaling_factor_from_data({a, b}, "O3"), 1000.0);

    // experiments pool their first dataset and the collocated columns
    DatasetsByExp data;
    Dataset ds;
    // The larger value, 3e-8, becomes 30 with the factor of 1e9 expected below.
    ds.set_data_var("O3", Variable(std::vector<std::string>{"lat", "lon"}, std::vector<std::size_t>{1, 2},
                                   std::vector<double>{2e-8, 3e-8}));
    data["e1"][{day(2018, 1, 1), "model.nc"}] = ds;
    // An experiment without data is passed over as long as another one supplies values.
    EXPECT_DOUBLE_EQ(*calculate_unified_scaling_factor_from_experiments(
                         {.datasets_mod_by_exp = &data, .experiments = {"e1", "missing"}, .variable = "O3"}),
                     1e9);
    // When none of the experiments has data the result is empty, not 1, so a caller must check it
    // before dereferencing.
    EXPECT_FALSE(calculate_unified_scaling_factor_from_experiments(
                     {.datasets_mod_by_exp = &data, .experiments = {"x"}, .variable = "O3"})
                     .has_value());
    // Table columns are looked up as the variable followed by "_obs" or "_" and the experiment.
    // Values from 40 to 50 already lie in (10, 100], so the factor is 1.
    Table t{{"O3_obs", Column(std::vector<double>{40, 50})}, {"O3_e1", Column(std::vector<double>{45, NaN})}};
    EXPECT_DOUBLE_EQ(*calculate_unified_scaling_factor_from_experiments(
                         {.experiments = {"e1"}, .variable = "O3", .station_timeseries_obs = &t}),
                     1.0);
}

// The size assertion returns from this helper alone, so the calling test goes on with its next
// case. A NaN in the sequence also fails, because comparisons with NaN are false.
void expect_rising(const std::vector<double>& v, const std::string& what) {
    ASSERT_GE(v.size(), 2u) << what;
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]) << what;
}

TEST(MapPlotsScales, ColorbarTicksAndLevels) {
    // The bounds are widened to whole steps of 10, so 3.2 to 47.9 becomes 0 to 50. The 21 levels
    // cut that range into 20 parts of 2.5.
    const auto t = _calculate_colorbar_ticks_and_levels({.vmin = 3.2, .vmax = 47.9});
    EXPECT_EQ(t.major, (std::vector<double>{0, 10, 20, 30, 40, 50}));
    EXPECT_DOUBLE_EQ(t.vmin_adj, 0.0);
    EXPECT_DOUBLE_EQ(t.vmax_adj, 50.0);
    EXPECT_EQ(t.levels.size(), 21u);
    EXPECT_DOUBLE_EQ(t.levels[1], 2.5);
    ASSERT_TRUE(t.minor.has_value());
    EXPECT_EQ(t.minor->size(), 11u);
    const auto pub = _calculate_colorbar_ticks_and_levels({.vmin = 3.2, .vmax = 47.9, .show_minor_ticks = false,
                                                           .publication_mode = true});
    EXPECT_FALSE(pub.minor.has_value());
    // Publication mode uses finer colour levels over the same bounds.
    EXPECT_GT(pub.levels.size(), t.levels.size());
    // awkward bounds: always at least two strictly rising levels
    const std::vector<std::pair<double, double>> bounds = {
        {5, 5}, {0, 0}, {-3, -3}, {NaN, NaN}, {NaN, 4}, {2, NaN}, {1e-9, 3e-9}, {-0.7, 0.3}, {10, 2},
        {-std::numeric_limits<double>::infinity(), 1}};
    for (const auto& [lo, hi] : bounds) {
        // Equal, reversed, NaN and infinite bounds must still give a usable scale, since a contour
        // plot needs rising levels.
        const auto r = _calculate_colorbar_ticks_and_levels({.vmin = lo, .vmax = hi});
        const std::string what = std::to_string(lo) + ".." + std::to_string(hi);
        expect_rising(r.levels, what);
        expect_rising(r.major, what);
        EXPECT_LT(r.vmin_adj, r.vmax_adj) << what;
        if (std::isfinite(lo)) {
            // For reversed bounds such as 10 and 2 the smaller one counts, so the scale must start
            // at 2 or below; a high bound that is not finite is left out of the comparison.
            EXPECT_LE(r.vmin_adj, std::min(lo, std::isfinite(hi) ? hi : lo)) << what;
        }
    }
    // A colour bar over the values' own range shows the ticks inside it:
    // at least three (a difference field from -24.3 to -10 once got only
    // -20 and -15); one over the widened bounds shows at most seven.
    const std::vector<std::tuple<double, double, double>> steps = {
        {33.7, 90.0, 10}, {-24.3, -10.003, 2.5}, {0.0, 100.0, 25}, {-20, 20, 10}, {1.2e-9, 8.7e-9, 2e-9},
        {22.4, 38.1, 5}, {52.9, 69.6, 5}, {0.37, 0.52, 0.05}};
    // For 33.7 to 90 with a step of 10, the major ticks run from 30 to 90, seven in all, of which
    // the six from 40 to 90 lie inside the data range.
    for (const auto& [lo, hi, step] : steps) {
        const auto r = _calculate_colorbar_ticks_and_levels({.vmin = lo, .vmax = hi});
        const std::string what = std::to_string(lo) + ".." + std::to_string(hi);
        // The tolerance is relative to the step; a fixed one would be far too wide for a step of
        // 2e-9.
        EXPECT_NEAR(r.major[1] - r.major[0], step, step * 1e-9) << what;
        // The small margin counts a tick that equals a bound up to rounding. It shrinks to zero
        // for a bound of 0, where the comparison is exact.
        const auto inside = std::count_if(r.major.begin(), r.major.end(), [&](double v) {
            return v >= lo - 1e-12 * std::fabs(lo) && v <= hi + 1e-12 * std::fabs(hi);
        });
        EXPECT_GE(inside, 3) << what;
        EXPECT_LE(inside, 7) << what;
        EXPECT_LE(r.major.size(), 7u) << what;
        EXPECT_LE(r.vmin_adj, lo) << what;
        EXPECT_GE(r.vmax_adj, hi) << what;
    }
    // The normalised scale takes no data: its bounds are fixed at 0 and 100.
    const auto n = _get_normalized_scale_ticks_and_contours();
    EXPECT_EQ(n.major, (std::vector<double>{0, 20, 40, 60, 80, 100}));
    EXPECT_EQ(n.levels.size(), 21u);
    EXPECT_EQ(n.minor.size(), 11u);
    EXPECT_EQ(n.vmin, 0.0);
    EXPECT_EQ(n.vmax, 100.0);
}

TEST(MapPlotsScales, ColorbarLabelNamesVariableUnitAndFactor) {
    plot::Figure fig;
    std::vector<double> x{0, 1}, y{0, 1}, z{0, 1, 2, 3};
    auto m = fig.axes().contourf(x, y, z, {.levels = {0, 1, 2, 3}});
    // The colour bar belongs to the figure and is held by reference, so `fig` has to stay alive
    // while the label is set and the record read.
    plot::Colorbar& cb = fig.axes().colorbar(m, {.orientation = "horizontal"});
    _format_colorbar_label_and_ticks({.cbar = cb, .vmin = 0, .vmax = 3, .variable = "O3", .unit_label = "kg kg⁻¹",
                                      .minor_tick_positions = std::vector<double>{0.5, 1.5},
                                      .tick_positions_temp = {0, 1, 2, 3}, .scale_factor_for_label = 1e9});
    const auto rec = fig.record();
    const auto& props = rec.axes.at(0).colorbars.at(0).props;
    // The data were multiplied by 1e9, so the label carries the inverse: a tick at 3 stands for 3
    // × 10⁻⁹ kg kg⁻¹. If the label is missing, value() yields an empty text and the message prints
    // the recorded properties.
    EXPECT_EQ(props.value("label", ""), "O$_3$ [kg kg⁻¹] (×10⁻⁹)") << props.dump();
}

TEST(MapPlotsFields, FindFieldByNameSpecOrOnlyVariable) {
    Dataset ds;
    ds.set_data_var("go3", Variable(std::vector<std::string>{"lat", "lon"}, std::vector<std::size_t>{1, 1},
                                    std::vector<double>{1}));
    // The result points into the dataset and is compared by address, which proves that the stored
    // field itself is returned and not a copy.
    EXPECT_EQ(find_field(ds, "go3"), &ds["go3"]);
    EXPECT_EQ(find_field(ds, "O3|go3|O3|ppb"), &ds["go3"]);
    EXPECT_EQ(find_field(ds, "NO2"), &ds["go3"]);  // the only field
    // With a second field the fallback no longer applies: an unknown name is ambiguous and gives a
    // null pointer, which callers must test for.
    ds.set_data_var("no2", Variable(std::vector<std::string>{"lat", "lon"}, std::vector<std::size_t>{1, 1},
                                    std::vector<double>{1}));
    EXPECT_EQ(find_field(ds, "CO"), nullptr);
}

}  // namespace
}  // namespace zem::map_plots

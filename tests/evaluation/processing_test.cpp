// Processing steps: skip rules and the arguments handed to the map, scatter
// and Taylor functions (replaced through the testing hook), matched records
// and observation-model pair tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/stations/matched.hpp"
#include "zem/support/io.hpp"

namespace fs = std::filesystem;
using namespace zem;
using namespace zem::processing;
using log::Level;

namespace {

// A field "o3" over (time, <level dim>, lat, lon) on a small grid; `nlev` 0
// leaves the level dimension out.
Dataset field(const std::string& level_dim = "", std::size_t nlev = 0, const std::string& var = "o3") {
    // The level dimension goes between time and lat, so field("plev", 3) has shape 2 x 3 x 2 x 2
    // and 24 values, and field() has 2 x 2 x 2 and 8 values. The values are all 1.0 because the
    // steps under test look at names and dimensions here, not at the data.
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<double>{0, 1}, Value{{"units", "hours since 2024-01-01"}}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{40, 50}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{0, 10}));
    std::vector<std::string> dims = {"time"};
    std::vector<std::size_t> shape = {2};
    if (nlev) {
        dims.push_back(level_dim);
        shape.push_back(nlev);
    }
    dims.insert(dims.end(), {"lat", "lon"});
    shape.insert(shape.end(), {2, 2});
    // The value count is the product of the shape, taken after the optional level is in place, so
    // that the vector always has the length the shape asks for.
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    ds.set_data_var(var, Variable(dims, shape, std::vector<double>(n, 1.0)));
    return ds;
}

// Builds the model data of a run from experiment names and their datasets. The datasets of one
// experiment are dated 1, 2, ... January 2024, which keeps their keys distinct: the second dataset
// of "a" has the key (2024-01-02, "a_2.nc"). An experiment with an empty list still gets an entry,
// one without datasets, which the steps must tell from an experiment with data.
DatasetsByExp models(const std::vector<std::pair<std::string, std::vector<Dataset>>>& exps) {
    DatasetsByExp out;
    for (const auto& [name, list] : exps) {
        model_reader::ModelDatasets m;
        int day = 1;
        for (const auto& ds : list) {
            m[{*make_timestamp(2024, 1, day), fmt::format("{}_{}.nc", name, day)}] = ds;
            ++day;
        }
        out[name] = std::move(m);
    }
    return out;
}

// Records the calls of every callee; a callee throws when told to.
struct Recorder {
    // Names of the callees in the order they were called, over all the kinds of plot together. The
    // typed lists below hold the arguments of each kind. Those arguments carry pointers to the
    // tables and model data of the test, so they may be looked at only while these are alive.
    std::vector<std::string> calls;
    std::vector<scatter_charts::plot_scatter_experiments_args> scatter;
    std::vector<taylor_charts::plot_taylor_experiments_args> taylor;
    std::vector<map_plots::gridded_map_args> gridded;
    std::vector<map_plots::plot_surface_map_args> surface;
    std::vector<map_plots::plot_surface_collocation_map_args> collocation;
    int loads = 0;
    // What the replaced loader returns. Left empty, it plays a file that could not be loaded,
    // which the scatter and Taylor steps answer with a warning instead of a plot.
    std::optional<Table> loaded_table;
    // Counted from 0 over scatter and Taylor calls together. The default of -1 never matches,
    // since the index worked out after a call is recorded is at least 0.
    int throw_on_call = -1;  // index of the scatter/Taylor call that throws

    // Puts recording functions in place of the drawing functions and the loader. They capture this
    // recorder by its address and live in a table shared by the whole program, so the recorder
    // must stay where it is, and the table must be reset before the recorder goes away.
    void install() {
        auto& c = processing::testing::callees();
        c.plot_surface_collocation_map = [this](const auto& a) {
            calls.push_back("plot_surface_collocation_map");
            collocation.push_back(a);
        };
        c.plot_surface_map = [this](const auto& a) {
            calls.push_back("plot_surface_map");
            surface.push_back(a);
        };
        c.plot_burden_map = [this](const auto& a) {
            calls.push_back("plot_burden_map");
            gridded.push_back(a);
        };
        c.plot_zonal_map = [this](const auto& a) {
            calls.push_back("plot_zonal_map");
            gridded.push_back(a);
        };
        c.plot_meridional_map = [this](const auto& a) {
            calls.push_back("plot_meridional_map");
            gridded.push_back(a);
        };
        c.plot_scatter_experiments = [this](const auto& a) {
            calls.push_back("plot_scatter_experiments");
            scatter.push_back(a);
            // The call is recorded before the throw, so a failed call still counts in the lists.
            // With throw_on_call 0, the first call makes the sizes add up to 1, the index is 1 - 1
            // = 0 and the callee throws.
            if (static_cast<int>(scatter.size() + taylor.size()) - 1 == throw_on_call) throw ValueError("draw failed");
        };
        c.plot_taylor_experiments = [this](const auto& a) {
            calls.push_back("plot_taylor_experiments");
            taylor.push_back(a);
            if (static_cast<int>(scatter.size() + taylor.size()) - 1 == throw_on_call) throw ValueError("draw failed");
        };
        // Counting the loads lets a test tell a step that used the table handed to it from one
        // that went to the file.
        c._load_collocation_data_from_file = [this](const auto&) {
            ++loads;
            return loaded_table;
        };
    }
};

// Fixture of the step tests: it checks log lines through its base class and catches the plot calls
// in a recorder. Each test gets a new fixture object, so neither calls nor configuration carry
// over from one test to the next.
class Processing : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        rec.install();
    }
    // The callees are reset while the recorder still exists, because they hold its address and
    // would otherwise point to a destroyed object in the next test.
    void TearDown() override {
        processing::testing::reset_callees();
        LogCheckedTest::TearDown();
    }
    Recorder rec;
    // The steps get the address of this object. The tests assign new contents to it in place, so
    // the same pointer shows the step the configuration of the current case.
    Value config = Value::object();
};

// An array value of texts, the form in which the steps take their experiments. Empty texts are
// kept, as the cleaning cases need them.
Value names(std::initializer_list<const char*> list) {
    Value v = Value::array();
    for (const char* s : list) v.push_back(s);
    return v;
}

// A table with the given column names and two rows of plain numbers. The steps find an experiment
// by its column name, such as "o3_exp1". The rows matter too: a table without rows counts as no
// observation data.
Table collocated(const std::vector<std::string>& columns) {
    std::vector<std::pair<std::string, Column>> cols;
    for (const auto& c : columns) cols.emplace_back(c, Column(std::vector<double>{1.0, 2.0}));
    return Table(cols);
}

}  // namespace

// Whether a variable has several levels is decided from the first experiment alone, and from the
// first of its dimensions that bears a level name. The cases pin what happens when that experiment
// has no datasets, lacks the variable, or has a level dimension of size one.
TEST_F(Processing, LevelTest) {
    struct Case {
        std::string name;
        DatasetsByExp data;
        bool expected;
        std::string debug_line;
    };
    // Replaces o3 by a variable with two level dimensions, lev of size 1 and plev of size 37 (1 *
    // 37 * 2 = 74 values). The first one decides, so the answer is false in spite of the 37 levels
    // behind it.
    Dataset lev_then_plev = field("lev", 1);
    lev_then_plev.set_data_var("o3", Variable({"lev", "plev", "lat"}, {1, 37, 2}, std::vector<double>(74, 0.0)));
    const std::vector<Case> cases = {
        {"no experiments", {}, false, ""},
        {"first experiment without datasets", models({{"a", {}}, {"b", {field("plev", 3)}}}), false, ""},
        {"variable missing", models({{"a", {field("plev", 3, "no2")}}}), false, ""},
        {"level of one", models({{"a", {field("level", 1)}}}), false, "Found vertical dimension 'level' with 1 level(s)"},
        {"lev before plev", models({{"a", {lev_then_plev}}}), false, "Found vertical dimension 'lev' with 1 level(s)"},
        {"height 60", models({{"a", {field("height", 60)}}}), true, "Found vertical dimension 'height' with 60 level(s)"},
        {"Level is not a level name", models({{"a", {field("Level", 5)}}}), false,
         "No vertical dimension found in variable o3"},
    };
    for (const auto& c : cases) {
        logs->clear();
        EXPECT_EQ(_check_has_multiple_levels(&c.data, "o3", true), c.expected) << c.name;
        // An empty line in a case means that the function returns before it looks at dimensions,
        // so that it must log nothing even with debug on.
        if (c.debug_line.empty()) {
            EXPECT_EQ(logs->entries().size(), 0u) << c.name;
        } else {
            EXPECT_TRUE(logged(Level::debug, c.debug_line)) << c.name;
        }
        logs->clear();
        _check_has_multiple_levels(&c.data, "o3", false);
        EXPECT_EQ(logs->entries().size(), 0u) << c.name << ": no line without debug";
    }
    // A null pointer is accepted and means no model data.
    EXPECT_FALSE(_check_has_multiple_levels(nullptr, "o3"));
}

// Each case gives a map step just enough input to pass its earlier checks and fail the one named.
// The exact line and its level are compared, since they differ between steps: the surface maps
// skip with info, the burden, zonal and meridional plots with a warning, and a field on one level
// with an error.
TEST_F(Processing, MapStepSkipLines) {
    const DatasetsByExp data = models({{"exp1", {field("plev", 3)}}});
    const DatasetsByExp flat = models({{"exp1", {field()}}});
    const Table obs = collocated({"o3_obs"});
    // A table that exists but has no rows: the surface map must treat it as absent, although its
    // pointer is not null.
    const Table no_rows;
    struct Case {
        std::string name;
        std::function<void()> run;
        Level level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"collocation map, defaults", [&] { process_surface_collocation_map({}); }, Level::info,
         "SKIP: surface_collocation_map (datasets_mod_by_exp is None or empty)"},
        {"collocation map, use_collocation absent",
         [&] { process_surface_collocation_map({.datasets_mod_by_exp = &data, .use_collocation = std::nullopt}); },
         Level::info, "SKIP: surface_collocation_map (use_collocation=None)"},
        {"collocation map, no experiments",
         [&] { process_surface_collocation_map({.datasets_mod_by_exp = &data, .experiments = Value::array()}); },
         Level::info, "SKIP: surface_collocation_map (experiments is None or empty: [])"},
        {"surface map in collocation mode",
         [&] { process_surface_map({.use_mod = false, .use_collocation = true}); }, Level::info,
         "SKIP: surface_map (use_collocation=True, handled by process_surface_collocation_map)"},
        {"surface map without model and observations", [&] { process_surface_map({.use_mod = false}); }, Level::info,
         "SKIP: surface_map (use_mod=False, use_obs=False)"},
        {"surface map without model data", [&] { process_surface_map({}); }, Level::info,
         "SKIP: surface_map (use_mod=True but no model data available)"},
        {"surface map without experiments", [&] { process_surface_map({.datasets_mod_by_exp = &data}); },
         Level::info, "SKIP: surface_map (use_mod=True but no experiments provided)"},
        {"surface map, observation table without rows",
         [&] {
             process_surface_map({.datasets_mod_by_exp = &data, .station_timeseries_obs = &no_rows, .use_obs = true,
                                  .experiments = names({"exp1"})});
         },
         Level::info, "SKIP: surface_map (use_obs=True but no observation data available)"},
        {"burden without model data", [&] { process_burden_plot({}); }, Level::warning,
         "Skipping burden_map: no model data available"},
        {"meridional without experiments", [&] { process_meridional_plot({.datasets_mod_by_exp = &data}); },
         Level::warning, "Skipping meridional_map: no experiments provided"},
        {"zonal on one level",
         [&] { process_zonal_plot({.datasets_mod_by_exp = &flat, .variable = "o3", .experiments = names({"exp1"})}); },
         Level::error, "Skipping zonal_map of experiment exp1 for o3: single-level or no vertical dimension found"},
        {"burden with use_mod false and debug",
         [&] { process_burden_plot({.use_mod = false, .debug = true}); }, Level::debug,
         "Skipping burden_map (use_mod=False)"},
    };
    // The log is emptied before each case so that a line of an earlier case cannot satisfy the
    // check. No callee may have been reached by then, and as the recorder is not cleared, a call
    // made in one case also shows up in the cases after it.
    for (const auto& c : cases) {
        logs->clear();
        c.run();
        EXPECT_TRUE(logged(c.level, c.line)) << c.name;
        EXPECT_TRUE(rec.calls.empty()) << c.name;
    }
    logs->clear();
    process_burden_plot({.use_mod = false});
    EXPECT_EQ(logs->entries().size(), 0u) << "use_mod false without debug logs nothing";
    logs->clear();
    // With debug on a step writes a Start line on entry and an End line when it runs through. A
    // skip returns in between, so a Start without an End marks a skipped step in the log.
    process_zonal_plot({.datasets_mod_by_exp = &flat, .variable = "o3", .experiments = names({"exp1"}), .debug = true});
    EXPECT_TRUE(logged_prefix(Level::debug, "Start: "));
    EXPECT_FALSE(logged_prefix(Level::debug, "End:   ")) << "a skipped step writes no End line";
}

TEST_F(Processing, MapStepCallsAndArguments) {
    const DatasetsByExp data = models({{"exp1", {field("plev", 3)}}, {"exp2", {field("plev", 3)}}});
    const Table obs = collocated({"o3_obs", "o3_exp1"});
    // One set of arguments serves four steps, so the values checked below must come through each
    // of them unchanged. The use flags are left at their defaults: model on, observations off,
    // collocation off, as the line logged for the surface map shows.
    step_args a{.datasets_mod_by_exp = &data,
                .station_timeseries_obs = &obs,
                .config = &config,
                .region = "EU",
                .variable = "o3",
                .time_avg = "daily",
                .output_base = "/out/run",
                .save_plot_formats = std::vector<std::string>{"png"},
                .region_bounds = std::vector<double>{35, 72, -25, 45},
                .start_date = "2024-01-01",
                .end_date = "2024-01-31",
                .data_type = "ebas",
                .obs_type = "ebas",
                .mod_type = "mod",
                .experiments = names({"exp1", "exp2"})};
    process_surface_map(a);
    process_burden_plot(a);
    process_zonal_plot(a);
    process_meridional_plot(a);
    // use_collocation stays at its default of false here and the collocation map is still drawn.
    // It is an unset value, not false, that makes this step skip.
    process_surface_collocation_map({.datasets_mod_by_exp = &data,
                                     .station_timeseries_obs = &obs,
                                     .region = "EU",
                                     .variable = "o3",
                                     .experiments = names({"exp1", "exp2"})});
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"plot_surface_map", "plot_burden_map", "plot_zonal_map",
                                                    "plot_meridional_map", "plot_surface_collocation_map"}));
    EXPECT_TRUE(logged(Level::info, "CALLING: plot_surface_map (use_mod=True, use_obs=False, use_collocation=False)"));
    EXPECT_TRUE(logged(Level::info, "CALLING: plot_surface_collocation_map for experiments ['exp1', 'exp2']"));
    ASSERT_EQ(rec.surface.size(), 1u);
    EXPECT_EQ(rec.surface[0].plot_avg, "avg");
    // The observation table is handed on as a pointer even though use_obs is false; it is the flag
    // that tells the plot whether to use it.
    EXPECT_EQ(rec.surface[0].station_timeseries_obs, &obs);
    // The surface map receives the date as the text it was given, whereas the scatter step turns
    // it into a Timestamp before the plot sees it.
    EXPECT_EQ(std::get<std::string>(rec.surface[0].start_date), "2024-01-01");
    // The burden, zonal and meridional maps take the same type of arguments. The optional region
    // bounds and the array of experiments have become plain vectors on the way, with their order
    // kept.
    for (const auto& g : rec.gridded) {
        EXPECT_EQ(g.experiments, (std::vector<std::string>{"exp1", "exp2"}));
        EXPECT_EQ(g.region_bounds, (std::vector<double>{35, 72, -25, 45}));
        EXPECT_EQ(g.output_base, "/out/run");
        EXPECT_EQ(g.time_avg, "daily");
        EXPECT_EQ(g.datasets_mod_by_exp, &data);
    }
    logs->clear();
    // The station map step needs no model data or experiments to write its line.
    process_station_map({.region = "EU", .variable = "NO2", .time_avg = "daily"});
    EXPECT_TRUE(logged(Level::info, "Station map plots for EU, NO2 (daily)"));
}

// The scatter step draws in two modes: comparison of experiments with one another, and collocation
// with observations. "b" has no datasets in this test, so it is listed as an experiment but never
// counts as one with model data.
TEST_F(Processing, ScatterModesCleaningLabelsAndPlotTypes) {
    const DatasetsByExp data = models({{"a", {field("plev", 3)}}, {"b", {}}, {"c", {field("plev", 3)}}});
    // Modes.
    process_scatter_exp_plot({.datasets_mod_by_exp = &data, .config = &config, .experiments = names({"a"})});
    // A single experiment has nothing to be compared with and collocation is off, so neither mode
    // is enabled and the step leaves with a hint on how to enable them.
    EXPECT_TRUE(logged(Level::warning, "EXIT: Skipping scatter plot (no collocation or comparison mode enabled)"));
    EXPECT_TRUE(logged(Level::warning,
                       "  To enable: set enable_diff_plots=true OR use_collocation=true with observations"));
    EXPECT_TRUE(rec.calls.empty());

    logs->clear();
    process_scatter_exp_plot({.use_mod = false, .debug = true});
    EXPECT_TRUE(logged(Level::warning, "EXIT: Skipping scatter_exp plot (use_mod=False)"));
    EXPECT_FALSE(logged_prefix(Level::debug, "End:   "));

    // Comparison: experiments with model data only, the last as reference.
    logs->clear();
    // "b" is dropped for want of data before the reference is chosen. The reference is the last of
    // those left, "c", and it also stays in the list of experiments handed to the plot.
    process_scatter_exp_plot({.datasets_mod_by_exp = &data,
                              .config = &config,
                              .variable = "o3",
                              .start_date = "2024-01-01",
                              .experiments = names({"a", "b", "c"})});
    ASSERT_EQ(rec.scatter.size(), 1u);
    EXPECT_EQ(rec.scatter[0].experiments, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(rec.scatter[0].ref_exp, "c");
    EXPECT_FALSE(rec.scatter[0].use_collocation);
    EXPECT_EQ(rec.scatter[0].station_timeseries_obs, nullptr);
    EXPECT_EQ(rec.scatter[0].start_date, make_timestamp(2024, 1, 1)) << "dates reach the plots as Timestamps";
    EXPECT_TRUE(logged(Level::info, "Found 2 available experiments: ['a', 'c']"));
    EXPECT_TRUE(logged(Level::info, "COMPLETED plot_scatter_experiments for surface"));

    // Cleaning.
    struct Clean {
        Value experiments;
        std::string line;
    };
    // Empty texts and nulls are filtered out, the order of the rest being kept. If none is left,
    // as in the second case, the step skips.
    const std::vector<Clean> cleaning = {
        {names({"a", "", "c"}), "Filtered out 1 invalid experiment values. Original: ['a', '', 'c'], Cleaned: ['a', 'c']"},
        {Value::array({"", nullptr}), "Filtered out 2 invalid experiment values. Original: ['', None], Cleaned: []"},
    };
    for (const auto& c : cleaning) {
        logs->clear();
        process_scatter_exp_plot({.datasets_mod_by_exp = &data, .config = &config, .experiments = c.experiments});
        EXPECT_TRUE(logged(Level::warning, c.line)) << c.line;
    }
    // The loop empties the log at the start of a pass, so this still reads the lines of the last
    // case, the one with nothing left.
    EXPECT_TRUE(logged(Level::warning, "Skipping scatter plot: no valid experiments after filtering"));

    // Labels.
    struct Labels {
        Value exp_labels;
        std::string line;
        Value experiments = nullptr;  // the configuration's, which the labels pair with
    };
    // Labels are split at commas, trimmed and paired by position. In the first case "a" and "c"
    // take the two labels and "b" gets none; with only blanks there are no pairs at all; without
    // the setting the experiments label themselves. When the configuration lists experiments,
    // positions refer to that list: "B,X,A,C" against "b,x,a,c" gives a the label A, although "a"
    // comes first in the step.
    const std::vector<Labels> labels = {
        {" Base , Test ", "DEBUG: exp_labels = {'a': 'Base', 'c': 'Test'}"},
        {" , ,", "DEBUG: exp_labels = {}"},
        {nullptr, "DEBUG: exp_labels = {'a': 'a', 'c': 'c', 'b': 'b'}"},
        // The step's experiments (those with data) in another order, and
        // one configured experiment without data: each keeps its own label.
        {"B,X,A,C", "DEBUG: exp_labels = {'a': 'A', 'c': 'C', 'b': 'B'}", "b,x,a,c"},
    };
    // The configuration starts empty in each pass and a null leaves its key out, so that a setting
    // of the case before cannot stay in force.
    for (const auto& l : labels) {
        config = Value::object();
        if (!l.exp_labels.is_null()) config["exp_labels"] = l.exp_labels;
        if (!l.experiments.is_null()) config["experiments"] = l.experiments;
        logs->clear();
        process_scatter_exp_plot({.datasets_mod_by_exp = &data, .config = &config, .experiments = names({"a", "c", "b"})});
        EXPECT_TRUE(logged(Level::info, l.line)) << l.line;
    }

    // Plot types: burden first, surface after; burden dropped on one level.
    const DatasetsByExp flat = models({{"a", {field()}}, {"c", {field()}}});
    struct Types {
        std::string plot_type;
        const DatasetsByExp* data;
        std::vector<bool> burden_flags;
    };
    // The flags are the use_burden values of the expected calls, in order. "burden_scatter" on
    // three levels gives a burden pass and then a surface pass; "burden" on a flat field loses the
    // burden pass and keeps the surface one. The other two types give the surface pass alone.
    const std::vector<Types> types = {
        {"map", &data, {false}},
        {"burden_scatter", &data, {true, false}},
        {"taylor", &data, {false}},
        {"burden", &flat, {false}},
    };
    for (const auto& t : types) {
        config = Value{{"plot_type", t.plot_type}};
        rec.scatter.clear();
        logs->clear();
        process_scatter_exp_plot({.datasets_mod_by_exp = t.data, .config = &config, .variable = "o3",
                                  .experiments = names({"a", "c"})});
        std::vector<bool> flags;
        for (const auto& s : rec.scatter) flags.push_back(s.use_burden);
        EXPECT_EQ(flags, t.burden_flags) << t.plot_type;
    }
    // This line belongs to the last case, whose log has not been emptied: the burden pass is left
    // out with a message and the surface pass goes on.
    EXPECT_TRUE(logged(Level::info, "Skipping burden scatter for o3: single-level or no vertical dimension found"));
}

// A failed plot in comparison mode ends the whole step. The set-up would otherwise lead to more
// passes: a burden and a surface comparison, then collocation with a table that has a column for
// both experiments. One recorded call therefore shows that the exception stopped the rest.
TEST_F(Processing, ScatterComparisonFailureIsLoggedAndRethrown) {
    const DatasetsByExp data = models({{"a", {field("plev", 3)}}, {"c", {field("plev", 3)}}});
    config = Value{{"plot_type", "burden_scatter"}};
    const Table table = collocated({"o3_obs", "o3_a", "o3_c"});
    rec.throw_on_call = 0;
    EXPECT_THROW(process_scatter_exp_plot({.datasets_mod_by_exp = &data,
                                           .station_timeseries_obs = &table,
                                           .config = &config,
                                           .variable = "o3",
                                           .use_obs = true,
                                           .use_collocation = true,
                                           .experiments = names({"a", "c"})}),
                 ValueError);
    EXPECT_EQ(rec.scatter.size(), 1u) << "no second pass and no collocation pass";
    // Two error lines, in this order: the message with the name of the failed function, then the
    // type of the error with its text.
    EXPECT_EQ(messages_at(Level::error),
              (std::vector<std::string>{"ERROR in plot_scatter_experiments: draw failed", "ValueError: draw failed"}));

    // A malformed date fails the plot call like any plot failure.
    rec = Recorder{};
    // The new recorder was assigned in place, so the address the callees hold stays good. Its
    // throw_on_call is back at -1, which means that the error below comes from the date and not
    // from the recorder.
    rec.install();
    config = Value::object();
    // 2024 is a leap year, but February still ends on the 29th, so the text has the form of a date
    // and names no day. The failure is logged under the name of the plot function and thrown on,
    // like one from the drawing itself.
    EXPECT_THROW(process_scatter_exp_plot({.datasets_mod_by_exp = &data, .config = &config, .start_date = "2024-02-30",
                                           .experiments = names({"a", "c"})}),
                 ValueError);
    EXPECT_TRUE(logged_prefix(Level::error, "ERROR in plot_scatter_experiments: start_date is not a date"));
}

// In collocation mode the observations come from the table handed over, and from the loader when
// there is none. Only "a" has model data here, so comparison mode stays out and the single
// recorded call is the collocation one.
TEST_F(Processing, ScatterCollocationUsesTheTableOrTheLoader) {
    const DatasetsByExp data = models({{"a", {field()}}});
    const Table table = collocated({"o3_obs", "o3_a"});
    process_scatter_exp_plot({.datasets_mod_by_exp = &data, .station_timeseries_obs = &table, .config = &config,
                              .variable = "o3", .use_obs = true, .use_collocation = true,
                              .experiments = names({"a", "z"}), .debug = true});
    ASSERT_EQ(rec.scatter.size(), 1u);
    // In collocation mode the reference is the fixed name "OBS" in place of an experiment.
    EXPECT_EQ(rec.scatter[0].ref_exp, "OBS");
    // An experiment is kept if the table has its column. There is no "o3_z", so "z" is dropped
    // with a debug line and "a" is still drawn.
    EXPECT_EQ(rec.scatter[0].experiments, std::vector<std::string>{"a"});
    EXPECT_EQ(rec.scatter[0].station_timeseries_obs, &table);
    EXPECT_EQ(rec.loads, 0);
    EXPECT_TRUE(logged(Level::debug, "Experiment z not found in collocated data (looking for column 'o3_z')"));

    logs->clear();
    process_scatter_exp_plot({.datasets_mod_by_exp = &data, .config = &config, .variable = "o3", .use_obs = true,
                              .use_collocation = true, .experiments = names({"a"})});
    // Without a table the loader is asked once. Its table is unset here, so the step warns and
    // draws nothing instead of throwing.
    EXPECT_EQ(rec.loads, 1);
    EXPECT_TRUE(logged(Level::warning, "Could not load observation data for collocation scatter plots"));
}

TEST_F(Processing, TaylorGoesOnAfterAFailedPass) {
    const DatasetsByExp data = models({{"exp1", {field("plev", 3)}}, {"exp2", {field("plev", 3)}}});
    // The table comes from the loader, as no table is passed to the step. It has no column for
    // "exp1", which leaves "exp2" as the one experiment in the diagram.
    rec.loaded_table = collocated({"o3_obs", "o3_exp2"});
    // The blank label is removed before pairing, so "Model B" moves up to "exp2", and "Model C"
    // has no experiment left to go to. The pairs cover "exp1" as well, although it is not drawn.
    config = Value{{"plot_type", "burden_taylor,map"}, {"exp_labels", "Model A, ,Model B,Model C"}};
    rec.throw_on_call = 0;
    process_taylor_exp_plot({.datasets_mod_by_exp = &data, .config = &config, .variable = "o3", .use_obs = true,
                             .use_collocation = true, .experiments = names({"exp1", "exp2"}), .debug = true});
    // The burden entry is dropped: one pass, which fails and is logged.
    ASSERT_EQ(rec.taylor.size(), 1u);
    EXPECT_EQ(rec.taylor[0].experiments, std::vector<std::string>{"exp2"});
    EXPECT_EQ(rec.taylor[0].exp_labels, (Value{{"exp1", "Model A"}, {"exp2", "Model B"}}));
    EXPECT_FALSE(rec.taylor[0].use_burden);
    // The same two error lines as for a scatter plot, but here the exception is not thrown on: the
    // call above returns, and the End line checked next is written.
    EXPECT_EQ(messages_at(Level::error),
              (std::vector<std::string>{"ERROR in plot_taylor_experiments: draw failed", "ValueError: draw failed"}));
    EXPECT_TRUE(logged_prefix(Level::debug, "End:   ")) << "the step ends normally";

    struct Skip {
        step_args args;
        Level level;
        std::string line;
    };
    // The checks run in this order: model use first, then observations together with collocation,
    // then the experiments. Each case passes the checks before its own, so its line names the
    // first condition that fails.
    const std::vector<Skip> skips = {
        {{.use_mod = false}, Level::warning, "EXIT: Skipping Taylor diagram (use_mod=False)"},
        {{.use_obs = false, .use_collocation = true}, Level::info,
         "EXIT: Skipping Taylor diagram (requires use_collocation=True and use_obs=True)"},
        {{.datasets_mod_by_exp = &data, .use_obs = true, .use_collocation = true, .experiments = Value::array()},
         Level::warning, "Skipping Taylor diagram: need at least 1 experiment"},
    };
    for (const auto& s : skips) {
        logs->clear();
        process_taylor_exp_plot(s.args);
        EXPECT_TRUE(logged(s.level, s.line)) << s.line;
    }
    logs->clear();
    // With the loader's table taken away, the step gets past all its checks on the arguments and
    // stops at the load, with a warning of its own.
    rec.loaded_table.reset();
    process_taylor_exp_plot({.datasets_mod_by_exp = &data, .use_obs = true, .use_collocation = true,
                             .experiments = names({"exp1"})});
    EXPECT_TRUE(logged(Level::warning, "Could not load observation data for Taylor diagrams"));
}

// ---------------------------------------------------------------------------
// Matched records

namespace {

// o3 over (time, latitude, longitude) on a 0.25-degree grid; the value of a
// point is its latitude index * 100 + longitude index.
Dataset grid(std::vector<double> lats, std::vector<double> lons, std::size_t steps = 1) {
    Dataset ds;
    std::vector<double> times;
    for (std::size_t t = 0; t < steps; ++t) times.push_back(static_cast<double>(t));
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("latitude", Variable("latitude", lats));
    ds.set_coord("longitude", Variable("longitude", lons));
    std::vector<double> v;
    // The steps repeat the same values, so a mean over time equals any single step and an expected
    // value can be worked out from the two indices alone. With 24 steps, the point at latitude
    // index 4 and longitude index 6 is 406 in each of them.
    for (std::size_t t = 0; t < steps; ++t) {
        for (std::size_t y = 0; y < lats.size(); ++y) {
            for (std::size_t x = 0; x < lons.size(); ++x) v.push_back(static_cast<double>(y * 100 + x));
        }
    }
    ds.set_data_var("o3", Variable({"time", "latitude", "longitude"}, {steps, lats.size(), lons.size()}, v));
    return ds;
}

// Computes each value from its index instead of adding up steps, which keeps quarter degrees
// exact: range(355, 0.25, 13) ends at exactly 358. The boxes have points right on their edge,
// where a rounding error would change which points are in.
std::vector<double> range(double from, double step, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(from + step * i);
    return out;
}

// Looks a cell up by its column name, as a record is a list of pairs in column order. NaN is the
// answer for an absent key and for a cell that holds no number, as well as for a stored NaN.
double value_of(const matched::MatchedRecord& r, const std::string& key) {
    for (const auto& [k, c] : r) {
        if (k == key) return std::holds_alternative<double>(c) ? std::get<double>(c) : NAN;
    }
    return NAN;
}

stations::StationRecord station(double lat, double lon, const std::string& id) {
    return {.lat = lat, .lon = lon, .site_id = id, .site_name = "Site " + id, .elevation = 100.0};
}

}  // namespace

// One file gives one record for each usable station, or a single regional mean when no stations
// are given. Both kinds are averages over time as well as over the chosen grid points.
TEST(ProcessingMatched, StationBoxesAndRegionalMeans) {
    // The mapped name picks the variable in the file, while the value is written under the name
    // that was asked for. The two differ in case here, "o3" and "O3", so a mix-up would show.
    const Value info = {{"mapped_name", "o3"}, {"unit", "ppb"}};
    const Timestamp date = *make_timestamp(2024, 1, 1);
    // 0..360 grid, 0.25 degrees: the station at (45, -3.5) becomes 356.5.
    const Dataset ds = grid(range(44, 0.25, 9), range(355, 0.25, 13), 24);
    const stations::StationCoords coords = {station(45, -3.5, "A"), station(45, std::nan(""), "B"),
                                            station(10, 10, "far")};
    // The bounds of all zeros show that the region is not applied to stations: station A at 45 N
    // would lie outside such a box and is still expected. The box of a station includes its edge,
    // so with radius 0.25 the points exactly a quarter degree away count.
    const auto records =
        process_single_variable({.ds = ds, .date = date, .station_coords = coords, .region_bounds = {0, 0, 0, 0},
                                 .mapped_var_info = info, .var_requested = "O3", .station_radius = 0.25});
    ASSERT_EQ(records.size(), 1u) << "the station without lon and the one off the grid are left out";
    // The 3 x 3 box around (45 -> index 4, 356.5 -> index 6): mean of
    // (3..5) * 100 + (5..7).
    EXPECT_DOUBLE_EQ(value_of(records[0], "O3"), 406.0);
    // The longitude is written as the grid counts it, 356.5, and not as the station gave it, -3.5.
    EXPECT_DOUBLE_EQ(value_of(records[0], "lon"), 356.5);
    EXPECT_DOUBLE_EQ(value_of(records[0], "lat"), 45.0);
    EXPECT_EQ(records[0][0].first, "time");
    // The 24 steps of the file become one record, stamped with the date handed over and not with a
    // time of the file.
    EXPECT_EQ(std::get<Timestamp>(records[0][0].second), date);
    EXPECT_EQ(std::get<std::string>(records[0][4].second), "A");

    // Regional means: north-to-south latitudes, date-line boxes.
    struct Regional {
        std::string name;
        Dataset ds;
        std::vector<double> bounds;
        double expected;
    };
    // Bounds are south, north, west, east, and points on a bound are inside. From 175 to -170, the
    // points at 180 and 190 are taken, since 190 is -170: indices 1 and 2, mean 1.5. From 120 to
    // 290 on a grid of -180..180, -170 counts as 190 and -100 as 260, while 100 is outside:
    // indices 0, 1 and 3, mean 4 / 3.
    const std::vector<Regional> regional = {
        {"north to south", grid({50, 45, 40}, {0, 10, 20}), {44, 51, 0, 10}, (0 + 1 + 100 + 101) / 4.0},
        {"negative western bound on 0..360", grid({40}, {0, 10, 350}), {30, 50, -15, 5}, (0 + 2) / 2.0},
        {"across the date line", grid({40}, {170, 180, 190, 200}), {30, 50, 175, -170}, (1 + 2) / 2.0},
        {"global box", grid({-80, 0, 80}, {0, 180}), {-90, 90, -180, 180}, (0 + 1 + 100 + 101 + 200 + 201) / 6.0},
        // The loaders' region test: a polar box spans every longitude of a
        // 0..360 grid, the Pacific's eastern bound above 180 reaches the
        // negative longitudes of a -180..180 grid.
        {"polar box on 0..360", grid({-80, -70, 0}, {0, 90, 180, 270}), {-90, -60, -180, 180},
         (0 + 1 + 2 + 3 + 100 + 101 + 102 + 103) / 8.0},
        {"Pacific on -180..180", grid({0}, {-170, -100, 100, 170}), {-60, 60, 120, 290}, (0 + 1 + 3) / 3.0},
        {"nothing inside", grid({40}, {0}), {60, 70, 0, 10}, NAN},
    };
    for (const auto& r : regional) {
        const auto rec = process_single_variable({.ds = r.ds, .date = date, .station_coords = {},
                                                  .region_bounds = r.bounds, .mapped_var_info = info,
                                                  .var_requested = "O3", .station_radius = 0.5});
        // An empty list of stations selects the regional branch. It writes its record even when no
        // grid point is inside, with NaN as the value, so the date does not vanish from the
        // series.
        ASSERT_EQ(rec.size(), 1u) << r.name;
        if (std::isnan(r.expected)) {
            EXPECT_TRUE(std::isnan(value_of(rec[0], "O3"))) << r.name;
        } else {
            EXPECT_DOUBLE_EQ(value_of(rec[0], "O3"), r.expected) << r.name;
        }
        // A regional mean belongs to no single place, so its position is NaN.
        EXPECT_TRUE(std::isnan(value_of(rec[0], "lat"))) << r.name;
    }
    // Without a mapped name there is no telling which variable to read. This is an error and not
    // an empty result.
    EXPECT_THROW(process_single_variable({.ds = ds, .date = date, .station_coords = coords, .region_bounds = {},
                                          .mapped_var_info = Value{{"unit", "ppb"}}, .var_requested = "O3",
                                          .station_radius = 0.25}),
                 KeyError);
}

// A station's box reaches across 0/360 and the date line, whichever
// longitudes the grid and the station give: the grid points within the
// radius on the other side count.
TEST(ProcessingMatched, StationBoxesAcrossZeroAndTheDateLine) {
    const Value info = {{"mapped_name", "o3"}, {"unit", "ppb"}};
    const Timestamp date = *make_timestamp(2024, 1, 1);
    struct Case {
        std::string name;
        std::vector<double> lons;
        double station_lon;
        double expected;  // mean of the longitude indices in the box
    };
    // The grid has one latitude, so a value is simply the longitude index. For the station at
    // 359.8, index 0 lies 0.2 degrees away across the zero meridian and index 4, at 359.5, lies
    // 0.3 away, while 358 is too far: the mean is 2. For the station at -0.5, the point at 0 is
    // exactly on the edge of the box and counts.
    const std::vector<Case> cases = {
        {"station at -0.5 on 0..360", {0, 1, 2, 180, 358}, -0.5, 0},
        {"station at 359.8 on 0..360", {0, 1, 180, 358, 359.5}, 359.8, (0 + 4) / 2.0},
        {"station at 0.3 on 0..360", {0, 10, 359.9}, 0.3, (0 + 2) / 2.0},
        {"station at 179.8 on -180..180", {-179.75, -170, 0, 170, 179.5}, 179.8, (0 + 4) / 2.0},
        {"station at -179.9 on -180..180", {-179.5, 0, 179.75}, -179.9, (0 + 2) / 2.0},
        {"station at 350 on -180..180", {-10.25, 0, 100}, 350, 0},
        {"station at -10 on 0..360", {0, 349.75, 350.5}, -10, (1 + 2) / 2.0},
        {"station at 10 away from 0", {0, 9.75, 10, 10.5, 359.75}, 10, (1 + 2 + 3) / 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Dataset ds = grid({45}, c.lons);
        const auto records =
            process_single_variable({.ds = ds, .date = date, .station_coords = {station(45, c.station_lon, "A")},
                                     .region_bounds = {0, 0, 0, 0}, .mapped_var_info = info, .var_requested = "O3",
                                     .station_radius = 0.5});
        ASSERT_EQ(records.size(), 1u);
        EXPECT_DOUBLE_EQ(value_of(records[0], "O3"), c.expected);
    }
}

// The boxes kept from an experiment's earlier files serve only the grid,
// stations and radius they were found for: files read one after another
// whose grid, stations or radius differ (a longitude moved by a quarter
// degree, another station, another radius) each get
// their own boxes, whichever boxes are handed over, and give the records
// worked out from the fixture.
TEST(ProcessingMatched, KeptStationBoxesServeOnlyTheirOwnGrid) {
    const Value info = {{"mapped_name", "o3"}, {"unit", "ppb"}};
    const Timestamp date = *make_timestamp(2024, 1, 1);
    struct Step {
        std::string name;
        Dataset ds;
        stations::StationCoords stations;
        double radius;
        double expected;  // the station's box: mean of latitude index * 100 + longitude index
    };
    // Each step changes one thing against the first, chosen so that the old boxes would give
    // another number. With longitudes 0.75 and 1 both inside, the mean is (0 + 1) / 2 = 0.5
    // instead of 1. With latitudes 44.25 and 45, the station's row moves from index 0 to index 1
    // and the value becomes 101.
    const std::vector<Step> steps = {
        {"first file", grid({45, 46}, {0, 1, 2, 3}), {station(45, 1, "A")}, 0.5, 1},
        {"the same grid again", grid({45, 46}, {0, 1, 2, 3}), {station(45, 1, "A")}, 0.5, 1},
        {"longitudes moved", grid({45, 46}, {0.75, 1, 2, 3}), {station(45, 1, "A")}, 0.5, 0.5},
        {"latitudes moved", grid({44.25, 45}, {0, 1, 2, 3}), {station(45, 1, "A")}, 0.5, 101},
        {"another station", grid({45, 46}, {0, 1, 2, 3}), {station(46, 2.5, "B")}, 0.5, (102 + 103) / 2.0},
        {"a wider radius", grid({45, 46}, {0, 1, 2, 3}), {station(45, 1, "A")}, 1.0, (0 + 1 + 2 + 100 + 101 + 102) / 6.0},
        {"two stations", grid({45, 46}, {0, 1, 2, 3}), {station(45, 1, "A"), station(46, 3, "B")}, 0.5, 1},
        {"0..360 with a station west of 0", grid({45, 46}, {0, 1, 359, 358}), {station(45, -1, "A")}, 0.5, 2},
    };
    // The first pass prepares boxes for the very step that uses them. The second hands over those
    // of the step before, which must not be used unless grid, stations and radius agree. The
    // results have to be the same in both.
    for (const bool prepared : {true, false}) {
        // One object is carried through all the steps of a pass, as it is for the files of an
        // experiment, so prepare has to replace what it found for an earlier grid.
        processing::StationBoxes kept;
        const Step* before = nullptr;
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name + (prepared ? ", boxes made for it" : ", boxes of the step before"));
            // The boxes handed over: made for this step, or left from the one before.
            const Step& made_for = prepared || !before ? s : *before;
            kept.prepare(made_for.ds["latitude"].to_doubles(), made_for.ds["longitude"].to_doubles(),
                         made_for.stations, made_for.radius);
            const auto records = process_single_variable({.ds = s.ds, .date = date, .station_coords = s.stations,
                                                          .region_bounds = {0, 0, 0, 0}, .mapped_var_info = info,
                                                          .var_requested = "O3", .station_radius = s.radius,
                                                          .boxes = &kept});
            ASSERT_EQ(records.size(), s.stations.size());
            EXPECT_DOUBLE_EQ(value_of(records[0], "O3"), s.expected);
            EXPECT_DOUBLE_EQ(value_of(records[0], "lat"), s.stations[0].lat);
            // Records come in the order of the stations. The second station, at 46 N and 3 E, sits
            // on latitude index 1 and longitude index 3, hence 103.
            if (s.stations.size() > 1) EXPECT_DOUBLE_EQ(value_of(records[1], "O3"), 103);
            before = &s;
        }
    }
}

TEST(ProcessingMatched, OtherHorizontalLayoutsAreRefused) {
    // Latitude and longitude on one shared dimension (an unstructured grid)
    // or two-dimensional: the station boxes and the regional selection pick
    // latitudes and longitudes separately, so such a field is refused, in
    // both branches, by a ValueError naming the variable; no record holds a
    // value that is not in the field.
    const Value info = {{"mapped_name", "go3"}, {"unit", "ppb"}};
    const Timestamp date = *make_timestamp(2024, 1, 1);
    // Both coordinates share the dimension cell, so point i has latitude i and longitude i
    // together. Picking the two separately would combine the latitude of one cell with the
    // longitude of another.
    auto unstructured = [] {
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{0, 1}));
        ds.set_coord("latitude", Variable("cell", std::vector<double>{44, 45, 46, 47, 48}));
        ds.set_coord("longitude", Variable("cell", std::vector<double>{1, 2, 3, 4, 5}));
        ds.set_data_var("go3", Variable({"time", "cell"}, {2, 5}, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        return ds;
    };
    // The coordinates form a plain rectangle of 2 by 3 points, but they are stored with two
    // dimensions each. It is this layout that is refused, whatever the numbers in it.
    auto curvilinear = [] {
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{0}));
        ds.set_coord("latitude", Variable({"y", "x"}, {2, 3}, std::vector<double>{44, 44, 44, 45, 45, 45}));
        ds.set_coord("longitude", Variable({"y", "x"}, {2, 3}, std::vector<double>{1, 2, 3, 1, 2, 3}));
        ds.set_data_var("go3", Variable({"time", "y", "x"}, {1, 2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6}));
        return ds;
    };
    const std::vector<std::pair<std::string, Dataset>> layouts = {{"go3(time, cell)", unstructured()},
                                                                  {"go3(time, y, x)", curvilinear()}};
    // Station A lies exactly on a point of both layouts, so a missing match cannot explain why no
    // value comes out.
    const stations::StationCoords coords = {station(45, 2, "A"), station(47, 4, "B")};
    for (const auto& [name, ds] : layouts) {
        for (const bool regional : {false, true}) {
            SCOPED_TRACE(name + (regional ? ", regional" : ", stations"));
            const stations::StationCoords none;
            try {
                const auto records = process_single_variable({.ds = ds, .date = date,
                                                              .station_coords = regional ? none : coords,
                                                              .region_bounds = {40, 50, 0, 10},
                                                              .mapped_var_info = info, .var_requested = "O3",
                                                              .station_radius = 1.0});
                std::string values;
                // Reached only when nothing was thrown. The values are put in the failure message
                // to show what was made of the field.
                for (const auto& r : records) values += py_str(value_of(r, "O3")) + " ";
                ADD_FAILURE() << "no error; values written: " << values;
            } catch (const ValueError& e) {
                EXPECT_NE(std::string(e.what()).find("go3"), std::string::npos) << e.what();
            }
        }
    }
}

// A pair table names the unit of its two value columns, as the collocated
// file does: a units line before the CSV header (read back by
// io::read_data), a units attribute in NetCDF. Each side's unit is its
// own: in a run without a target unit they may differ.
TEST(ProcessingMatched, PairTablesNameTheUnitsOfTheirValueColumns) {
    const fs::path dir = zem_test::scratch_dir("processing_obs_mod_units");
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before it is read.
    std::ofstream(dir / "obs.csv") << "station_id,time,o3,lat\nA,2024-01-01 00:00:00,1,45\n";
    std::ofstream(dir / "exp1.csv") << "station_id,time,o3,lat\nA,2024-01-01 00:00:00,10,45\n";
    const std::string base = (dir / "run1").string();
    const process_obs_mod_args args{.matched_obs_file = (dir / "obs.csv").string(),
                                    .matched_model_files = {{"exp1", (dir / "exp1.csv").string()}},
                                    .region = "EU",
                                    .var = "o3",
                                    .time_avg = "daily",
                                    .output_base = base,
                                    .obs_unit = "ug/m3",
                                    .model_units = {{"exp1", "kg/kg"}}};
    process_obs_mod(args);
    // The join columns come first and once, then the other columns of the observations and those
    // of the model. Both files have o3 and lat, so the suffixes _obs and _mod keep them apart. The
    // units line names the two value columns and leaves lat out.
    EXPECT_EQ(zem_test::read_file(dir / "run1_EU_o3_daily_obs_mod_exp1.csv"),
              "# zem-units: {\"o3_obs\":\"ug/m3\",\"o3_mod\":\"kg/kg\"}\n"
              "station_id,time,o3_obs,lat_obs,o3_mod,lat_mod\n"
              "A,2024-01-01 00:00:00,1,45,10,45\n");
    // The path is given without its ending, which the format supplies. The units line is taken out
    // before the table is parsed, so the single data row is counted as one.
    const io::ReadResult read = io::read_data(base + "_EU_o3_daily_obs_mod_exp1", "csv", true);
    EXPECT_EQ(read.units, (Value{{"o3_obs", "ug/m3"}, {"o3_mod", "kg/kg"}}));
    EXPECT_EQ(read.table.num_rows(), 1u);

    process_obs_mod({.matched_obs_file = args.matched_obs_file, .matched_model_files = args.matched_model_files,
                     .region = "EU", .var = "o3", .time_avg = "daily", .output_base = base,
                     .save_data_format = "nc", .obs_unit = "ppb", .model_units = {{"exp1", "ppb"}}});
    const Dataset nc = open_netcdf(base + "_EU_o3_daily_obs_mod_exp1.nc");
    EXPECT_EQ(nc["o3_obs"].attrs["units"], "ppb");
    EXPECT_EQ(nc["o3_mod"].attrs["units"], "ppb");
    // A unit is known for the value columns alone, so the latitude must not inherit one.
    EXPECT_FALSE(nc["lat_obs"].attrs.contains("units"));
}

// The join keeps a row only if the same station and time are in both files. Each model file below
// shares a different part of the observations, and stations or days found on one side only must
// leave no row behind.
TEST(ProcessingMatched, PairTablesJoinByStationAndTime) {
    const fs::path dir = zem_test::scratch_dir("processing_obs_mod");
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    // Stations A and B on two days. The first model file has both days of A and a station C
    // without observations, so its table has two rows. The second has B on 2 January alone, which
    // gives one row, 4 beside 40.
    const std::string obs = write("obs.csv",
                                  "station_id,time,o3,lat\n"
                                  "A,2024-01-01 00:00:00,1,45\nA,2024-01-02 00:00:00,2,45\n"
                                  "B,2024-01-01 00:00:00,3,46\nB,2024-01-02 00:00:00,4,46\n");
    const std::string mod = write("exp1.csv",
                                  "station_id,time,o3,lat\n"
                                  "A,2024-01-01 00:00:00,10,45\nA,2024-01-02 00:00:00,20,45\n"
                                  "C,2024-01-01 00:00:00,30,47\n");
    const std::string mod2 = write("exp2.csv", "station_id,time,o3,lat\nB,2024-01-02 00:00:00,40,46\n");
    const std::string base = (dir / "out" / "run1").string();
    // More experiments than the files read ahead, one of them missing.
    process_obs_mod({.matched_obs_file = obs,
                     .matched_model_files = {{"missing", (dir / "none.csv").string()},
                                             {"exp1", mod},
                                             {"exp2", mod2},
                                             {"exp3", mod}},
                     .region = "EU",
                     .var = "o3",
                     .time_avg = "daily",
                     .output_base = base,
                     .save_data_format = "CSV"});
    const fs::path out = dir / "out" / "run1_EU_o3_daily_obs_mod_exp1.csv";
    ASSERT_TRUE(fs::exists(out)) << "the folder is created and CSV in any letter case writes .csv";
    // A model file that does not exist costs only its own table: no file is written for it, and
    // the experiments after it are still joined.
    EXPECT_FALSE(fs::exists(dir / "out" / "run1_EU_o3_daily_obs_mod_missing.csv"));
    EXPECT_EQ(zem_test::read_file(out),
              "station_id,time,o3_obs,lat_obs,o3_mod,lat_mod\n"
              "A,2024-01-01 00:00:00,1,45,10,45\n"
              "A,2024-01-02 00:00:00,2,45,20,45\n");
    EXPECT_EQ(zem_test::read_file(dir / "out" / "run1_EU_o3_daily_obs_mod_exp2.csv"),
              "station_id,time,o3_obs,lat_obs,o3_mod,lat_mod\nB,2024-01-02 00:00:00,4,46,40,46\n");
    // Two experiments reading the same file must give equal tables, which would fail if results of
    // the files read ahead were mixed up between experiments.
    EXPECT_EQ(zem_test::read_file(dir / "out" / "run1_EU_o3_daily_obs_mod_exp3.csv"), zem_test::read_file(out));

    process_obs_mod({.matched_obs_file = obs, .matched_model_files = {{"exp1", mod}}, .region = "EU", .var = "o3",
                     .time_avg = "daily", .output_base = base, .save_data_format = "nc"});
    const Dataset nc = open_netcdf((dir / "out" / "run1_EU_o3_daily_obs_mod_exp1.nc").string());
    // In NetCDF the rows lie along the dimension time, so its size is the number of joined rows,
    // here the two days of A, and not the number of distinct times.
    EXPECT_EQ(nc.dim_size("time"), 2u);
    EXPECT_TRUE(nc.contains("station_id"));
    EXPECT_TRUE(nc.contains("o3_mod"));

    // Records carrying site_id only are joined on it.
    const std::string obs2 = write("obs2.csv", "site_id,time,o3\nA,2024-01-01 00:00:00,1\n");
    const std::string site_mod = write("mod2.csv", "site_id,time,o3\nA,2024-01-01 00:00:00,5\n");
    // No save format is given, which means CSV. The average is just a part of the file name here,
    // "raw" in place of "daily".
    process_obs_mod({.matched_obs_file = obs2, .matched_model_files = {{"exp9", site_mod}}, .region = "EU", .var = "o3",
                     .time_avg = "raw", .output_base = base});
    EXPECT_EQ(zem_test::read_file(dir / "out" / "run1_EU_o3_raw_obs_mod_exp9.csv"),
              "site_id,time,o3_obs,o3_mod\nA,2024-01-01 00:00:00,1,5\n");
}

// Station ids of digits only are texts as written in the pair tables, as in
// the matched files: "060371103" keeps its leading zero, and stations "7"
// (at 40 N) and "007" (at 50 N) stay two stations, each paired with its own
// model rows. Whichever way the table is made: a station at a time, from
// the tables read whole (observations not in runs of a station), NetCDF.
TEST(ProcessingMatched, PairTablesKeepStationIdsAsWritten) {
    const fs::path dir = zem_test::scratch_dir("processing_obs_mod_ids");
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    const std::string head = "station_id,time,o3,lat\n";
    // The rows of a station follow one another, three runs in all, which allows the join to go a
    // station at a time.
    const std::string in_runs = write("obs.csv", head +
                                                     "7,2024-01-01 00:00:00,1,40\n7,2024-01-02 00:00:00,2,40\n"
                                                     "007,2024-01-01 00:00:00,3,50\n007,2024-01-02 00:00:00,4,50\n"
                                                     "060371103,2024-01-01 00:00:00,5,34\n");
    const std::string mod = write("exp1.csv", head +
                                                  "7,2024-01-01 00:00:00,10,40\n7,2024-01-02 00:00:00,20,40\n"
                                                  "007,2024-01-01 00:00:00,30,50\n007,2024-01-02 00:00:00,40,50\n"
                                                  "060371103,2024-01-01 00:00:00,50,34\n");
    const std::string joined = "station_id,time,o3_obs,lat_obs,o3_mod,lat_mod\n"
                               "7,2024-01-01 00:00:00,1,40,10,40\n7,2024-01-02 00:00:00,2,40,20,40\n"
                               "007,2024-01-01 00:00:00,3,50,30,50\n007,2024-01-02 00:00:00,4,50,40,50\n"
                               "060371103,2024-01-01 00:00:00,5,34,50,34\n";
    // Observations alternating between "7" and "007" hour by hour (too
    // many runs of a station to be joined a station at a time), the model
    // at every hour of both: each observation row with its station's model
    // row of that hour, 100 above.
    std::string alternating = head, mod_hours = head, joined_hours = "station_id,time,o3_obs,lat_obs,o3_mod,lat_mod\n";
    // Even hours belong to "7" at 40 N and odd hours to "007" at 50 N, so the station changes at
    // every row. The hours run on into the next day: h = 30 is 2024-01-02 06:00, with the
    // observation 30 and the model value 130.
    for (int h = 0; h < 40; ++h) {
        const char* id = h % 2 ? "007" : "7";
        const int lat = h % 2 ? 50 : 40;
        const std::string t = fmt::format("2024-01-{:02d} {:02d}:00:00", 1 + h / 24, h % 24);
        alternating += fmt::format("{},{},{},{}\n", id, t, h, lat);
        joined_hours += fmt::format("{},{},{},{},{},{}\n", id, t, h, lat, 100 + h, lat);
    }
    // The model has both stations at all 40 hours, 80 rows for 40 observations. If the ids were
    // read as numbers, both stations would be 7 and each observation would match two model rows,
    // so that the table would come out twice as long.
    for (const char* id : {"7", "007"}) {
        for (int h = 0; h < 40; ++h) {
            const std::string t = fmt::format("2024-01-{:02d} {:02d}:00:00", 1 + h / 24, h % 24);
            // The id is turned into a string before the comparison, as comparing the two pointers
            // would not compare the texts.
            mod_hours += fmt::format("{},{},{},{}\n", id, t, 100 + h, std::string(id) == "7" ? 40 : 50);
        }
    }
    const std::string alternating_file = write("obs_hours.csv", alternating);
    const std::string mod_hours_file = write("exp_hours.csv", mod_hours);
    struct Case {
        std::string name, obs, mod, expected;
    };
    for (const Case& c : {Case{"a station at a time", in_runs, mod, joined},
                          Case{"tables read whole", alternating_file, mod_hours_file, joined_hours}}) {
        SCOPED_TRACE(c.name);
        const std::string base = (dir / "out" / "run").string();
        process_obs_mod({.matched_obs_file = c.obs, .matched_model_files = {{"exp1", c.mod}}, .region = "EU",
                         .var = "o3", .time_avg = "raw", .output_base = base});
        EXPECT_EQ(zem_test::read_file(dir / "out" / "run_EU_o3_raw_obs_mod_exp1.csv"), c.expected);
    }
    // Looks at the reader by itself: a column of digits only must arrive as text, since the
    // leading zeros could not be brought back afterwards.
    const auto loaded = zem::matched::load_matched_data(mod);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ((*loaded)["station_id"].dtype(), zem::DType::string);
    EXPECT_EQ((*loaded)["station_id"].text(4), "060371103");

    process_obs_mod({.matched_obs_file = in_runs, .matched_model_files = {{"exp1", mod}}, .region = "EU",
                     .var = "o3", .time_avg = "raw", .output_base = (dir / "out" / "run").string(),
                     .save_data_format = "nc"});
    const Dataset nc = open_netcdf((dir / "out" / "run_EU_o3_raw_obs_mod_exp1.nc").string());
    // All five rows of the observations have a partner in the model, so none may be lost or
    // doubled in NetCDF either.
    ASSERT_EQ(nc.dim_size("time"), 5u);
    const std::vector<std::string> ids = {"7", "7", "007", "007", "060371103"};
    const std::vector<double> mod_values = {10, 20, 30, 40, 50};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(nc["station_id"].string_at(i), ids[i]) << i;
        EXPECT_EQ(nc["o3_mod"].number_at(i), mod_values[i]) << i;
    }
}

// Each pair table is the join of the two matched files read whole, byte
// for byte, whichever way it is made: joined a station at a time, or, where
// that could differ (observations not in runs of a station, a "-0" read as
// a whole number), from the tables read whole; one experiment's way leaves
// the others'. A file the tables' reader refuses fails as it did, and no
// temporary file is left in the output folder.
TEST(ProcessingMatched, PairTablesAreTheJoinOfTheMatchedFilesReadWhole) {
    const fs::path dir = zem_test::scratch_dir("processing_obs_mod_whole");
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    const std::string head = "station_id,time,o3,n_valid,lat,lon,site_id\n";
    const std::string mod_head = "station_id,time,o3,n_valid,lat,lon,site_id,site_name,elevation\n";
    std::string obs = head, unordered = head, mod = mod_head, negative_zero = mod_head;
    // The model files go hour by hour through three stations, so their rows are not in runs. Some
    // fields are there to catch a difference in writing: values such as 0.5, an elevation that is
    // blank at odd hours, a name made of digits, and one "-0" at the first hour of the second
    // file.
    for (int h = 0; h < 48; ++h) {
        const std::string t = fmt::format("2024-01-{:02d} {:02d}:00:00", 1 + h / 24, h % 24);
        for (const char* s : {"007", "A1", "B2"}) {
            mod += fmt::format("{},{},{}.5,1,45.0,7.25,{},Site {},{}\n", s, t, h, s, s, h % 2 ? "" : "410.0");
            negative_zero += fmt::format("{},{},{},1,45.0,7.25,{},{},\n", s, t, h == 0 ? "-0" : "1.5", s, h);
        }
        // Here the observations alternate between B2 at even hours and A1 at odd ones, so no
        // station has two rows in a row.
        unordered += fmt::format("{},{},{},1,45.0,7.25,{}\n", h % 2 ? "A1" : "B2", t, h, h % 2 ? "A1" : "B2");
    }
    // The stations come in another order than in the model, and at every other hour. C3 has no
    // model rows and B2 no observations, so a table should hold the 24 hours of A1 and then the 24
    // of 007.
    for (const char* s : {"A1", "007", "C3"}) {
        for (int h = 0; h < 48; h += 2) {
            obs += fmt::format("{},2024-01-{:02d} {:02d}:00:00,{},1,45.0,7.25,{}\n", s, 1 + h / 24, h % 24, h, s);
        }
    }
    const std::string mod_file = write("exp1.csv", mod), zero_file = write("exp2.csv", negative_zero);
    for (const auto& [name, obs_text] : {std::pair{"in runs", obs}, std::pair{"not in runs", unordered}}) {
        SCOPED_TRACE(name);
        const std::string obs_file = write("obs.csv", obs_text);
        const std::string base = (dir / "out" / "run").string();
        const process_obs_mod_args args{.matched_obs_file = obs_file,
                                        .matched_model_files = {{"exp1", mod_file}, {"exp2", zero_file}},
                                        .region = "EU", .var = "o3", .time_avg = "raw", .output_base = base,
                                        .obs_unit = "ppb", .model_units = {{"exp1", "ppb"}, {"exp2", "ppb"}}};
        EXPECT_EQ(process_obs_mod(args).size(), 2u);
        for (const auto& [exp, file] : args.matched_model_files) {
            const fs::path whole = dir / ("whole_" + exp + ".csv");
            // The expected file is made by the general join on whole tables, with the same keys,
            // suffixes and units line. It is written next to the output folder and not into it, so
            // that it does not disturb the count of files below.
            read_csv(obs_file).merge_to_csv(read_csv(file), {"station_id", "time"}, Join::inner, {"_obs", "_mod"},
                                            whole, {.preamble = "# zem-units: {\"o3_obs\":\"ppb\",\"o3_mod\":\"ppb\"}\n"});
            EXPECT_EQ(zem_test::read_file(pair_table_file(args, exp)), zem_test::read_file(whole)) << exp;
        }
        // The second pass writes over the tables of the first, so two files must be there after
        // either pass. A leftover temporary file would fail on its name or on the count.
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir / "out")) {
            EXPECT_TRUE(e.path().filename().string().starts_with("run_EU_o3_raw_obs_mod_exp")) << e.path();
            ++files;
        }
        EXPECT_EQ(files, 2u);
    }
    const std::string bad = write("exp3.csv", mod_head + "A1,2024-01-01 00:00:00,1,1,45,7,A1,x,1,extra\n");
    EXPECT_THROW(
        {
            try {
                // The observations are written again, in runs this time, because the loop above
                // left the alternating ones in the file.
                process_obs_mod({.matched_obs_file = write("obs.csv", obs), .matched_model_files = {{"exp3", bad}},
                                 .region = "EU", .var = "o3", .time_avg = "raw",
                                 .output_base = (dir / "out" / "bad").string()});
            } catch (const ValueError& e) {
                // The macro checks the type of the exception and not its text. The inner catch
                // compares the message and throws on, so that the macro still sees the exception.
                EXPECT_EQ(std::string(e.what()), "Expected 9 fields in line 2, saw 10");
                throw;
            }
        },
        ValueError);
}

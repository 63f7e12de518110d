#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "figure_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/figure.hpp"
#include "zem/stats/skill_stats.hpp"

using namespace zem;
using namespace zem::skill_stats;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

const char* kHeader =
    "Experiment,STD_dev,Mean,Min,Max,Average,Median,Count,SID,NAME,LAT,LON,ELE,Variable,SDATE,EDATE,plAVG,R,R2,"
    "RMSE,MB,Bias\n";
const char* kObsRow = "obs,4.5,30.2,12.0,51.0,30.2,29.5,120,REGIONAL,Regional Mean,,,,O3,2020-01-01,2020-01-31,daily,,,,,\n";
const char* kExp1Row =
    "exp1,5.1,33.0,-2.5,60.0,33.0,32.0,100,REGIONAL,Regional Mean,,,,O3,2020-01-01,2020-01-31,daily,0.81,0.6561,6.2,"
    "2.8,-2.8\n";
const char* kExp2Row =
    "exp2,3.9,28.1,10.0,49.0,28.1,27.0,3,REGIONAL,Regional Mean,,,,O3,2020-01-01,2020-01-31,daily,0.9,0.81,4.0,"
    "-2.1,2.1\n";

// Titles: the region, the variable and the period of the table.
const char* kTitles[] = {
    "Europe: O3 Correlation Metrics across Model Experiments \u2014 2020-01-01 to 2020-01-31 (daily)",
    "Europe: O3 Error Metrics across Model Experiments \u2014 2020-01-01 to 2020-01-31 (daily)",
    "Europe: O3 Descriptive Statistics across Model Experiments \u2014 2020-01-01 to 2020-01-31 (daily)"};
// The bar series of each chart, by their legend entries: the differences
// say which way they are taken, and the spread is the observations' own on
// the observations' row and that of the differences on an experiment's.
const std::vector<std::vector<std::string>> kBars = {
    {"R", "R2"},
    {"RMSE", "MB (model - obs)", "Bias (obs - model)", "STD of the observations", "STD of (obs - model)"},
    {"Average", "Median", "Mean", "Min", "Max"}};

const char* kGroupTitles[] = {"Correlation Metrics", "Error Metrics", "Descriptive Statistics"};

class StatisticsCharts : public zem_test::FigureCheckedTest {
protected:
    StatisticsCharts() : FigureCheckedTest("skill_stats_plot_") {}

    std::string write_table(const std::string& text, const std::string& name = "run_stats.csv") {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    void plot(const std::string& stats_file, std::vector<std::string> formats = {}, const Value* config = nullptr,
              bool debug = false, std::string output_file = "", std::string unit = "") {
        if (output_file.empty()) output_file = (dir / "run_stats_plot.['png']").string();
        plot_statistics({.stats_file = stats_file,
                         .output_file = output_file,
                         .save_plot_formats = std::move(formats),
                         .debug = debug,
                         .config = config,
                         .unit = std::move(unit)});
    }

    // The tick labels of the bar groups of the error chart, where every row
    // of the tables here has a bar.
    std::vector<std::string> group_labels() const { return closed.at(1).axes.at(0).x.ticklabels; }

    std::vector<std::string> messages_with(const std::string& start) const {
        std::vector<std::string> out;
        for (const auto& m : logs->messages())
            if (m.rfind(start, 0) == 0) out.push_back(m);
        return out;
    }
};

// A CSV text with the named columns taken out.
std::string drop_columns(const std::string& text, const std::vector<std::string>& drop) {
    std::vector<std::string> lines = py_split(text, "\n");
    lines.pop_back();  // after the last line end
    const std::vector<std::string> header = py_split(lines[0], ",");
    std::string out;
    for (const std::string& line : lines) {
        const std::vector<std::string> cells = py_split(line, ",");
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (std::find(drop.begin(), drop.end(), header[i]) == drop.end()) kept.push_back(cells[i]);
        }
        out += join(kept, ",") + "\n";
    }
    return out;
}

std::vector<const plot::ArtistRecord*> of_kind(const plot::AxesRecord& ax, const std::string& kind) {
    std::vector<const plot::ArtistRecord*> out;
    for (const auto& a : ax.artists)
        if (a.kind == kind) out.push_back(&a);
    return out;
}

}  // namespace

// The observations an experiment is paired with (a row "obs_paired_<exp>"
// of the statistics table, where they are not the observations' own) are a
// bar group of their own beside the experiment, named after its label, their
// spread drawn as the observations'.
TEST_F(StatisticsCharts, PairedObservationRowIsAnObservationGroupNamedForItsExperiment) {
    const char* paired =
        "obs_paired_exp2,4.1,30.1,13.0,50.0,30.1,29.0,3,REGIONAL,Regional Mean,,,,O3,2020-01-01,2020-01-31,daily,,,,,\n";
    const std::string table = write_table(std::string(kHeader) + kObsRow + kExp1Row + paired + kExp2Row);
    for (const auto& [config, shown] : std::vector<std::pair<Value, std::string>>{
             {Value{{"exp_labels", "Run A , Run B"}, {"experiments", "exp1,exp2"}}, "Run B"},
             {Value::object(), "exp2"}}) {
        SCOPED_TRACE(shown);
        closed.clear();
        plot(table, {}, &config);
        ASSERT_EQ(closed.size(), 3u);
        const std::string first = shown == "exp2" ? "exp1" : "Run A";
        EXPECT_EQ(group_labels(),
                  (std::vector<std::string>{"OBS", first, "OBS (paired with " + shown + ")", shown}));
        // no correlation: no slot in the first chart
        EXPECT_EQ(closed[0].axes.at(0).x.ticklabels, (std::vector<std::string>{first, shown}));
        const auto errors = of_kind(closed[1].axes[0], "bars");
        ASSERT_EQ(errors.size(), 5u);
        EXPECT_EQ(errors[3]->label, "STD of the observations");
        EXPECT_DOUBLE_EQ(errors[3]->props["heights"][2].get<double>(), 4.1);
        EXPECT_DOUBLE_EQ(errors[4]->props["heights"][3].get<double>(), 3.9);
        const auto texts = of_kind(closed[2].axes[0], "text");
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[2]->props["text"], "3");
    }
}

TEST_F(StatisticsCharts, ThreeChartsWithGroupedBarsCountsAndOneFilePerFormat) {
    const std::string table = write_table(std::string(kHeader) + kObsRow + kExp1Row + kExp2Row);
    const Value config = {{"exp_labels", "Run A , Run B"}, {"experiments", "exp1,exp2"}, {"plot_region", "EU"}};
    plot(table, {"png", "pdf"}, &config, true, (dir / "out" / "run.v2_stats_plot.['png', 'pdf']").string(), "ppb");
    // The observations' row has no correlation: it gets no slot there.
    const std::vector<std::vector<std::string>> groups = {
        {"Run A", "Run B"}, {"OBS", "Run A", "Run B"}, {"OBS", "Run A", "Run B"}};
    // The correlations have no unit; the errors and the values have the variable's.
    const char* y_labels[] = {"Value", "O3 [ppb]", "O3 [ppb]"};

    ASSERT_EQ(closed.size(), 3u);
    std::vector<std::string> files, saved;
    for (std::size_t g = 0; g < 3; ++g) {
        SCOPED_TRACE(kTitles[g]);
        const plot::FigureRecord& fig = closed[g];
        EXPECT_EQ(fig.width_in, 12);
        EXPECT_EQ(fig.height_in, 6);
        ASSERT_EQ(fig.axes.size(), 1u);
        const plot::AxesRecord& ax = fig.axes[0];
        EXPECT_EQ(ax.title, kTitles[g]);
        EXPECT_EQ(ax.title_props["fontsize"], 14);
        EXPECT_EQ(ax.x.label, "Model Experiment");
        EXPECT_EQ(ax.y.label, y_labels[g]);
        EXPECT_EQ(ax.x.label_props["fontsize"], 14);
        EXPECT_EQ(ax.y.label_props["fontsize"], 14);
        const std::size_t n = groups[g].size();
        ASSERT_EQ(ax.x.ticks.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ax.x.ticks[i], static_cast<double>(i));
        EXPECT_EQ(ax.x.ticklabels, groups[g]);
        EXPECT_EQ(ax.x.lim, std::make_pair(-0.5, n - 0.5));
        EXPECT_EQ(ax.x.label_props["tickrotation"], 45);
        EXPECT_TRUE(ax.x.grid.empty());
        ASSERT_TRUE(ax.y.grid.contains("major"));
        EXPECT_EQ(ax.y.grid["major"]["linestyle"], "--");
        EXPECT_DOUBLE_EQ(ax.y.grid["major"]["alpha"].get<double>(), 0.7);

        // one bar series per metric, in the group's order, one bar per row
        const auto bars = of_kind(ax, "bars");
        ASSERT_EQ(bars.size(), kBars[g].size());
        double left = -0.5;  // the series stand side by side, left to right, within each group
        for (std::size_t j = 0; j < bars.size(); ++j) {
            EXPECT_EQ(bars[j]->label, kBars[g][j]);
            const auto x = bars[j]->props["x"].get<std::vector<double>>();
            ASSERT_EQ(x.size(), n);
            for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i] - x[0], static_cast<double>(i), 1e-12);
            // the two spreads share the slot of the table's one STD_dev column
            if (kBars[g][j] == "STD of (obs - model)") {
                EXPECT_EQ(x[0], left);
            } else {
                EXPECT_GT(x[0], left);
            }
            left = x[0];
        }
        EXPECT_LT(left, 0.5);
        ASSERT_TRUE(ax.legend.has_value());
        EXPECT_EQ(ax.legend->labels, kBars[g]);

        ASSERT_EQ(fig.files.size(), 2u);
        for (const auto& f : fig.files) {
            EXPECT_TRUE(f.tight);
            EXPECT_TRUE(fs::exists(f.path)) << f.path;
            files.push_back(fs::path(f.path).filename().string());
        }
        EXPECT_EQ(fig.files[0].dpi, 300);  // resolution of the style support for png
    }
    EXPECT_THAT(files, ElementsAre("run.v2_stats_plot_Correlation_Metrics.png",
                                   "run.v2_stats_plot_Correlation_Metrics.pdf",
                                   "run.v2_stats_plot_Error_Metrics.png", "run.v2_stats_plot_Error_Metrics.pdf",
                                   "run.v2_stats_plot_Descriptive_Statistics.png",
                                   "run.v2_stats_plot_Descriptive_Statistics.pdf"));
    for (const auto& f : files) saved.push_back("Saved: " + (dir / "out" / f).string());
    EXPECT_EQ(messages_with("Saved: "), saved);

    // bar heights from the table's rows that have a bar; empty cells stay empty
    const auto corr = of_kind(closed[0].axes[0], "bars");
    EXPECT_DOUBLE_EQ(corr[0]->props["heights"][0].get<double>(), 0.81);
    EXPECT_DOUBLE_EQ(corr[1]->props["heights"][1].get<double>(), 0.81);
    const auto errors = of_kind(closed[1].axes[0], "bars");
    EXPECT_TRUE(errors[0]->props["heights"][0].is_null() || std::isnan(errors[0]->props["heights"][0].get<double>()));
    auto empty = [](const Value& h) { return h.is_null() || std::isnan(h.get<double>()); };
    // the table's values, whatever the legend calls them: Bias is -MB
    EXPECT_DOUBLE_EQ(errors[1]->props["heights"][1].get<double>(), 2.8);
    EXPECT_DOUBLE_EQ(errors[2]->props["heights"][1].get<double>(), -2.8);
    EXPECT_DOUBLE_EQ(errors[3]->props["heights"][0].get<double>(), 4.5);  // STD_dev of the observations
    EXPECT_TRUE(empty(errors[3]->props["heights"][1]));
    EXPECT_TRUE(empty(errors[4]->props["heights"][0]));
    EXPECT_DOUBLE_EQ(errors[4]->props["heights"][1].get<double>(), 5.1);  // STD_dev of exp1's differences
    EXPECT_DOUBLE_EQ(errors[4]->props["heights"][2].get<double>(), 3.9);
    const auto desc = of_kind(closed[2].axes[0], "bars");
    EXPECT_DOUBLE_EQ(desc[3]->props["heights"][1].get<double>(), -2.5);  // Min of exp1

    // the counts sit at the foot of each group, at the lower limit (below zero here)
    const plot::AxesRecord& dax = closed[2].axes[0];
    const auto texts = of_kind(dax, "text");
    ASSERT_EQ(texts.size(), 3u);
    const std::vector<std::string> counts = {"120", "100", "3"};
    EXPECT_LT(dax.y.lim.first, -2.5);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i]->props["text"], counts[i]);
        EXPECT_EQ(texts[i]->props["x"], static_cast<double>(i));
        EXPECT_DOUBLE_EQ(texts[i]->props["y"].get<double>(), dax.y.lim.first);
        EXPECT_EQ(texts[i]->props["coords"], "data");
        EXPECT_EQ(texts[i]->props["ha"], "center");
        EXPECT_EQ(texts[i]->props["fontsize"], 10);
        EXPECT_EQ(texts[i]->props["color"], "#000000");
        EXPECT_EQ(texts[i]->props["rotation"], 0);
    }
    EXPECT_TRUE(of_kind(closed[0].axes[0], "text").empty());
    EXPECT_TRUE(of_kind(closed[1].axes[0], "text").empty());

    const auto msgs = logs->messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_THAT(msgs.front(), ::testing::StartsWith("Start: "));
    EXPECT_THAT(msgs.front(), ::testing::HasSubstr(" plot_statistics "));
    EXPECT_THAT(msgs.back(), ::testing::StartsWith("End:   "));
}

TEST_F(StatisticsCharts, GroupLabelsFromTheConfiguration) {
    struct Case {
        const char* name;
        std::optional<Value> config;
        std::vector<std::string> labels;
    };
    const std::vector<std::string> names = {"OBS", "exp1", "exp2"};
    const std::vector<Case> cases = {
        {"no config", std::nullopt, names},
        {"empty config", Value::object(), names},
        {"no labels", Value{{"exp_labels", ""}, {"experiments", "exp1,exp2"}}, names},
        {"no experiments", Value{{"exp_labels", "A,B"}}, names},
        {"lengths differ", Value{{"exp_labels", "A,B,C"}, {"experiments", "exp1,exp2"}}, names},
        {"labels stripped", Value{{"exp_labels", " Run A , Run B "}, {"experiments", "exp1 , exp2"}},
         {"OBS", "Run A", "Run B"}},
        {"experiment not listed", Value{{"exp_labels", "Run B"}, {"experiments", "exp2"}}, {"OBS", "exp1", "Run B"}},
        {"label 'obs' shown as OBS", Value{{"exp_labels", "obs,Obs"}, {"experiments", "exp1,exp2"}},
         {"OBS", "OBS", "Obs"}},
    };
    const std::string table = write_table(std::string(kHeader) + kObsRow + kExp1Row + kExp2Row);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        closed.clear();
        plot(table, {}, c.config ? &*c.config : nullptr);
        ASSERT_EQ(closed.size(), 3u);  // drawn and closed, nothing written
        EXPECT_EQ(group_labels(), c.labels);
        for (const auto& fig : closed) EXPECT_TRUE(fig.files.empty());
    }
    EXPECT_TRUE(messages_with("Saved: ").empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // only the table

    const Value not_text = {{"exp_labels", Value::array({"A", "B"})}, {"experiments", "exp1,exp2"}};
    EXPECT_THROW(plot(table, {}, &not_text), TypeError);
}

TEST_F(StatisticsCharts, SameLabelTwiceShowsTheLaterCountUnderBothGroups) {
    const Value config = {{"exp_labels", "Model,Model"}, {"experiments", "exp1,exp2"}};
    plot(write_table(std::string(kHeader) + kExp1Row + kExp2Row), {}, &config);
    ASSERT_EQ(closed.size(), 3u);
    const plot::AxesRecord& ax = closed[2].axes[0];
    EXPECT_THAT(ax.x.ticklabels, ElementsAre("Model", "Model"));
    const auto texts = of_kind(ax, "text");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->props["text"], "3");
    EXPECT_EQ(texts[1]->props["text"], "3");
}

TEST_F(StatisticsCharts, ObservationRowAloneAndCountsAtTheChosenFoot) {
    // a fractional count is cut toward zero
    const std::string obs = "obs,4.5,30.2,12.0,51.0,30.2,29.5,7.9,REGIONAL,Regional Mean,,,,O3,,,daily,,,,,\n";
    plot(write_table(std::string(kHeader) + obs), {"png"});
    // No correlation to draw: that chart is left out, with a warning; the
    // title names what the table tells (no period here).
    EXPECT_TRUE(logged(log::Level::warning, "No values for the chart of Correlation Metrics; it is not drawn"));
    EXPECT_FALSE(fs::exists(dir / "run_stats_plot_Correlation_Metrics.png"));
    ASSERT_EQ(closed.size(), 2u);
    for (const auto& fig : closed) {
        EXPECT_THAT(fig.axes[0].x.ticklabels, ElementsAre("OBS"));
        for (const auto* b : of_kind(fig.axes[0], "bars")) EXPECT_EQ(b->props["n"], 1);
        EXPECT_EQ(fig.axes[0].y.label, "Value");  // no unit known
    }
    EXPECT_EQ(closed[0].axes[0].title, "O3 Error Metrics across Model Experiments (daily)");
    EXPECT_EQ(closed[1].axes[0].title, "O3 Descriptive Statistics across Model Experiments (daily)");
    const plot::AxesRecord& ax = closed[1].axes[0];
    const auto texts = of_kind(ax, "text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->props["text"], "7");
    EXPECT_EQ(ax.y.lim.first, 0);  // all values positive: the bars' own floor
    EXPECT_EQ(texts[0]->props["y"], 0);
}

TEST_F(StatisticsCharts, MissingFileOrColumnsWarnAndDrawNothing) {
    struct Case {
        const char* name;
        std::string text;  // empty: no file
        const char* warning;
    };
    const std::string table = std::string(kHeader) + kObsRow;
    const std::vector<Case> cases = {
        {"no file", "", nullptr},
        {"no Count and R2", drop_columns(table, {"Count", "R2"}),
         "Missing columns in stats file: ['R2', 'Count']. Skipping statistics plot..."},
        {"no Experiment", drop_columns(table, {"Experiment"}),
         "Missing columns in stats file: ['Experiment']. Skipping statistics plot..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const std::string path = c.text.empty() ? (dir / "absent_stats.csv").string() : write_table(c.text);
        plot(path, {"png"}, nullptr, true);
        EXPECT_TRUE(closed.empty());
        const std::string warning =
            c.warning ? c.warning : "File " + path + " not found. Skipping statistics plot...";
        const auto msgs = logs->messages();
        ASSERT_EQ(msgs.size(), 2u);  // Start line and warning; no End line
        EXPECT_THAT(msgs[0], ::testing::StartsWith("Start: "));
        EXPECT_EQ(msgs[1], warning);
        EXPECT_EQ(logs->entries()[1].level, log::Level::warning);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // the last table only
}

TEST_F(StatisticsCharts, ImageNamesFromTheOutputBase) {
    const std::string table = write_table(std::string(kHeader) + kObsRow + kExp1Row);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain_Correlation_Metrics.svg"},                 // no extension: used whole
        {"run.stats.csv", "run.stats_Correlation_Metrics.svg"},     // only the last extension goes
        {"..hidden", "..hidden_Correlation_Metrics.svg"},           // leading dots are no extension
        {"..hidden.x", "..hidden_Correlation_Metrics.svg"},
    };
    int serial = 0;
    for (const auto& [output, first] : cases) {
        SCOPED_TRACE(output);
        closed.clear();
        const fs::path sub = dir / "in.dotted" / std::to_string(serial++);
        fs::create_directories(sub);
        plot(table, {"svg"}, nullptr, false, (sub / output).string());
        ASSERT_EQ(closed.size(), 3u);
        ASSERT_EQ(closed[0].files.size(), 1u);
        EXPECT_EQ(closed[0].files[0].path, (sub / first).string());
        EXPECT_TRUE(fs::exists(sub / first));
    }
}

// Each chart is drawn apart: one that cannot be drawn or saved is closed and
// logged as its own error line, and the charts after it are still made.
TEST_F(StatisticsCharts, EachChartIsDrawnApart) {
    const std::string full = write_table(std::string(kHeader) + kObsRow + kExp1Row + kExp2Row);
    plot_statistics_args args{.stats_file = full,
                              .output_file = (dir / "run.png").string(),
                              .save_plot_formats = {"png"},
                              .debug = true};
    auto errors = [&] { return messages_at(log::Level::error); };

    // the error chart's image path is taken by a folder: the charts on
    // either side of it are saved
    fs::create_directories(dir / "run_Error_Metrics.png");
    EXPECT_NO_THROW(plot_statistics(args));
    ASSERT_EQ(closed.size(), 3u);
    EXPECT_TRUE(fs::is_regular_file(dir / "run_Correlation_Metrics.png"));
    EXPECT_TRUE(fs::is_regular_file(dir / "run_Descriptive_Statistics.png"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_THAT(errors()[0], ::testing::StartsWith("Statistics chart \"Error Metrics\" of " + full + " not drawn: "));
    EXPECT_EQ(messages_with("Saved: ").size(), 2u);
    EXPECT_EQ(messages_with("End:").size(), 1u);
    fs::remove_all(dir / "run_Error_Metrics.png");

    // an empty Count fails the descriptive chart alone, after the first two are saved
    logs->clear();
    closed.clear();
    const std::string no_count = "exp1,5.1,33.0,-2.5,60.0,33.0,32.0,,REGIONAL,Regional Mean,,,,O3,,,daily,0.8,0.64,6,2,-2\n";
    args.stats_file = write_table(std::string(kHeader) + kObsRow + no_count, "no_count.csv");
    args.output_file = (dir / "no_count.png").string();
    EXPECT_NO_THROW(plot_statistics(args));
    ASSERT_EQ(closed.size(), 3u);  // the failing chart was closed too
    EXPECT_TRUE(fs::exists(dir / "no_count_Correlation_Metrics.png"));
    EXPECT_TRUE(fs::exists(dir / "no_count_Error_Metrics.png"));
    EXPECT_FALSE(fs::exists(dir / "no_count_Descriptive_Statistics.png"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_THAT(errors()[0], ::testing::StartsWith("Statistics chart \"Descriptive Statistics\" of " + args.stats_file +
                                                   " not drawn: Count of 'exp1'"));

    // a format the plotting layer does not write fails every chart, each on a line of its own
    logs->clear();
    closed.clear();
    args.stats_file = full;
    args.save_plot_formats = {"bmp"};
    EXPECT_NO_THROW(plot_statistics(args));
    EXPECT_EQ(closed.size(), 3u);
    ASSERT_EQ(errors().size(), 3u);
    for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_THAT(errors()[g], ::testing::StartsWith(std::string("Statistics chart \"") + kGroupTitles[g] + "\""));
    }

    // a metric that holds text is refused, not left out of the chart
    logs->clear();
    closed.clear();
    const std::string texty = "exp1,5.1,33.0,-2.5,60.0,33.0,32.0,4,REGIONAL,Regional Mean,,,,O3,,,daily,high,0.64,6,2,-2\n";
    args.stats_file = write_table(std::string(kHeader) + texty);
    args.save_plot_formats = {};
    EXPECT_THROW(plot_statistics(args), ValueError);
    EXPECT_TRUE(closed.empty());  // refused before a chart is opened

    // an unreadable table reaches the caller
    args.stats_file = write_table("");
    EXPECT_THROW(plot_statistics(args), ValueError);
}

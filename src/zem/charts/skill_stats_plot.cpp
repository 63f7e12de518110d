// The statistics charts: a saved statistics table drawn as grouped bar charts.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/plot/figure.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/style.hpp"

namespace zem::skill_stats {

namespace {

constexpr std::array<const char*, 13> kRequiredColumns = {
    "Experiment", "R", "R2", "RMSE", "MB", "Bias", "STD_dev", "Mean", "Min", "Max", "Average", "Median", "Count"};

struct ChartGroup {
    const char* title;
    std::vector<const char*> columns;  // bar order within each group
};

const std::array<ChartGroup, 3>& chart_groups() {
    static const std::array<ChartGroup, 3> groups = {{
        {"Correlation Metrics", {"R", "R2"}},
        {"Error Metrics", {"RMSE", "MB", "Bias", "STD_dev"}},
        {"Descriptive Statistics", {"Average", "Median", "Mean", "Min", "Max"}},
    }};
    return groups;
}

constexpr std::string_view kCountGroup = "Descriptive Statistics";

// A chart's piece of its file name: its title, blanks as "_".
std::string piece_of(const ChartGroup& group) {
    std::string part = group.title;
    std::replace(part.begin(), part.end(), ' ', '_');
    return part;
}

// The path without its extension: the final component's part from its last
// "." on, unless that dot is one of the component's leading dots.
std::string drop_extension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name) return path;
    for (std::size_t i = name; i < dot; ++i) {
        if (path[i] != '.') return path.substr(0, dot);
    }
    return path;
}

// A text entry of the configuration, split at every "," with each piece
// stripped (empty pieces kept).
std::vector<std::string> config_list(const Value& config, const char* key) {
    const Value v = get(config, key, "");
    if (!v.is_string()) {
        throw TypeError(fmt::format("config entry '{}' must be a text, got {}", key, value_type_name(v)));
    }
    std::vector<std::string> pieces = py_split(v.get<std::string>(), ",");
    for (std::string& p : pieces) p = py_strip(p);
    return pieces;
}

// Experiment name to display label, from "experiments" and "exp_labels" when
// both are given and pair up; empty otherwise.
std::map<std::string, std::string> experiment_labels(const Value* config) {
    std::map<std::string, std::string> labels;
    if (!config || !truthy(*config)) return labels;
    if (!truthy(get(*config, "exp_labels", "")) || !truthy(get(*config, "experiments", ""))) return labels;
    const std::vector<std::string> names = config_list(*config, "experiments");
    const std::vector<std::string> shown = config_list(*config, "exp_labels");
    if (names.size() != shown.size()) return labels;
    for (std::size_t i = 0; i < names.size(); ++i) labels[names[i]] = shown[i];
    return labels;
}

// The row of the observations an experiment is paired with, where they are
// not the observations' own: "obs_paired_<experiment>".
constexpr std::string_view kPairedPrefix = "obs_paired_";

bool is_observation_name(std::string_view name) {
    return name == "obs" || (name.starts_with(kPairedPrefix) && name.size() > kPairedPrefix.size());
}

// The label of each row's bar group: the experiment's label, or its name;
// the observation row reads "OBS", the observations paired with an
// experiment "OBS (paired with <its label>)".
std::vector<std::string> display_labels(const Table& table, const Value* config) {
    const std::map<std::string, std::string> labels = experiment_labels(config);
    const auto label_of = [&](const std::string& name) {
        const auto it = labels.find(name);
        return it != labels.end() ? it->second : name;
    };
    std::vector<std::string> shown;
    for (const auto& cell : table.strings("Experiment")) {
        const std::string name = cell.value_or("");
        if (name != "obs" && is_observation_name(name)) {
            shown.push_back("OBS (paired with " + label_of(name.substr(kPairedPrefix.size())) + ")");
            continue;
        }
        std::string label = label_of(name);
        if (label == "obs") label = "OBS";
        shown.push_back(std::move(label));
    }
    return shown;
}

// The values of a numeric column (NaN for empty cells).
std::vector<double> numbers(const Table& table, const char* column) {
    const Column& c = table[column];
    if (c.dtype() == DType::string || c.dtype() == DType::timestamp) {
        throw ValueError(fmt::format("Column '{}' of the statistics file holds values that are not numbers", column));
    }
    return c.to_doubles();
}

// The count shown under each row's bar group: the "Count" of the last row
// with the same label, cut toward zero.
std::vector<std::int64_t> count_labels(const Table& table, const std::vector<std::string>& shown) {
    const std::vector<double> counts = numbers(table, "Count");
    std::map<std::string, double> by_label;
    for (std::size_t i = 0; i < shown.size(); ++i) by_label[shown[i]] = counts[i];
    std::vector<std::int64_t> out;
    for (const std::string& label : shown) {
        const double n = by_label.at(label);
        if (!std::isfinite(n)) {
            throw ValueError(fmt::format("Count of {} in the statistics file is not a number: {}", py_repr(label),
                                         py_str(n)));
        }
        out.push_back(static_cast<std::int64_t>(std::trunc(n)));
    }
    return out;
}

// What the charts say of the table as a whole: the variable, the region,
// the period and the time average (each empty when not known), and the
// unit of its values.
struct ChartContext {
    std::string variable, region, dates, tavg, unit;
};

// The first non-empty text of a column of the table; empty without one
// (a column without any text is read as numbers).
std::string first_text(const Table& table, const char* column) {
    if (!table.has_column(column) || table[column].dtype() != DType::string) return {};
    for (const auto& cell : table.strings(column))
        if (cell && !py_strip(*cell).empty()) return *cell;
    return {};
}

ChartContext chart_context(const Table& table, const Value* config, const std::string& unit) {
    ChartContext c;
    c.variable = first_text(table, "Variable");
    if (config && config->is_object()) {
        const Value region = get(*config, "plot_region", "");
        if (region.is_string() && !py_strip(region.get<std::string>()).empty())
            c.region = style::get_readable_region_name(region.get<std::string>());
    }
    const std::string start = first_text(table, "SDATE"), end = first_text(table, "EDATE");
    if (!start.empty() && !end.empty()) c.dates = start + " to " + end;
    c.tavg = first_text(table, "plAVG");
    c.unit = py_strip(unit);
    return c;
}

// "<region>: <variable> <group title> across Model Experiments — <start>
// to <end> (<time average>)", the parts not known left out.
std::string chart_title(const ChartContext& c, const ChartGroup& group) {
    std::string title = fmt::format("{} across Model Experiments", group.title);
    if (!c.variable.empty()) title = c.variable + " " + title;
    if (!c.region.empty()) title = c.region + ": " + title;
    if (!c.dates.empty()) title += " \u2014 " + c.dates;
    if (!c.tavg.empty()) title += " (" + c.tavg + ")";
    return title;
}

// The rows with at least one value among the group's columns: the rows
// that get a bar group (a row without any, such as the observations' row
// of the correlation chart, would leave an empty slot).
std::vector<std::size_t> rows_with_bars(const Table& table, const ChartGroup& group) {
    std::vector<bool> any(table.num_rows(), false);
    for (const char* column : group.columns) {
        const std::vector<double> v = numbers(table, column);
        for (std::size_t i = 0; i < v.size(); ++i) any[i] = any[i] || !std::isnan(v[i]);
    }
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < any.size(); ++i)
        if (any[i]) rows.push_back(i);
    return rows;
}

// The legend entry of a metric column: the differences say which way they
// are taken (the table's "MB" is model - obs, its "Bias" obs - model).
std::string bar_label(std::string_view column) {
    if (column == "MB") return "MB (model - obs)";
    if (column == "Bias") return "Bias (obs - model)";
    return std::string(column);
}

// One chart: a group of bars per row of `rows`, one bar per metric column.
// `is_observation_row` tells the observations' row from the experiments'.
void draw_group(plot::Axes& ax, const Table& table, const std::vector<std::string>& shown,
                const std::vector<bool>& is_observation_row, const std::vector<std::size_t>& rows,
                const ChartGroup& group, const ChartContext& context) {
    const std::size_t n = rows.size();
    const double width = 0.8 / static_cast<double>(group.columns.size());
    for (std::size_t j = 0; j < group.columns.size(); ++j) {
        const double offset = (static_cast<double>(j) - (static_cast<double>(group.columns.size()) - 1) / 2) * width;
        const std::vector<double> values = numbers(table, group.columns[j]);
        std::vector<double> x(n), heights(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<double>(i) + offset;
            heights[i] = values[rows[i]];
        }
        // Each bar is named by what it measures, whose sign the column's name
        // alone does not say: "STD_dev" is the observations' own spread on
        // the observations' row and the spread of (obs - model) on an
        // experiment's, so the two get a series (and a legend entry) each.
        if (std::string_view(group.columns[j]) == "STD_dev") {
            std::vector<double> own(n, kNaN), differences(n, kNaN);
            for (std::size_t i = 0; i < n; ++i) (is_observation_row[rows[i]] ? own : differences)[i] = heights[i];
            if (std::any_of(own.begin(), own.end(), [](double v) { return !std::isnan(v); }))
                ax.bar(x, own, {.width = width, .label = "STD of the observations"});
            if (std::any_of(differences.begin(), differences.end(), [](double v) { return !std::isnan(v); }))
                ax.bar(x, differences, {.width = width, .label = "STD of (obs - model)"});
            continue;
        }
        ax.bar(x, heights, {.width = width, .label = bar_label(group.columns[j])});
    }
    std::vector<double> ticks(n);
    std::vector<std::string> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        ticks[i] = static_cast<double>(i);
        labels[i] = shown[rows[i]];
    }
    ax.set_xticks(ticks, labels);
    if (n > 0) ax.set_xlim(-0.5, static_cast<double>(n) - 0.5);
    ax.tick_params({.axis = "x", .rotation = 45.0, .ha = "right"});
    ax.legend();

    ax.set_title(chart_title(context, group), {.fontsize = 14});
    // The error metrics and the descriptive statistics are in the unit of
    // the values; the correlations have none.
    const bool in_unit = std::string_view(group.title) != "Correlation Metrics" && !context.unit.empty();
    ax.set_ylabel(in_unit ? fmt::format("{} [{}]", context.variable.empty() ? "Value" : context.variable,
                                        style::format_unit_scientific(context.unit))
                          : "Value",
                  {.fontsize = 14});
    ax.set_xlabel("Model Experiment", {.fontsize = 14});
    // Grid lines across the values only: the charts' theme would also draw
    // them down the middle of every group of bars.
    ax.grid(false, {.axis = "x"});
    ax.grid(true, {.axis = "y", .linestyle = "--", .alpha = 0.7});
    ax.set_axisbelow(true);
}

}  // namespace

void plot_statistics(const plot_statistics_args& args) {
    const chart_style::ChartTheme theme;
    log::frame_start(args.debug, "plot_statistics");
    std::error_code ec;
    if (!std::filesystem::exists(args.stats_file, ec)) {
        log::warning("File {} not found. Skipping statistics plot...", args.stats_file);
        return;
    }
    const Table table = read_csv(args.stats_file, {.dtype = {{"Experiment", DType::string}}});

    std::vector<std::string> missing_cols;
    for (const char* name : kRequiredColumns) {
        if (!table.has_column(name)) missing_cols.emplace_back(name);
    }
    if (!missing_cols.empty()) {
        log::warning("Missing columns in stats file: {}. Skipping statistics plot...", py_repr(missing_cols));
        return;
    }

    // Every metric must hold numbers: a table that does not is refused as a
    // whole, before any chart is drawn.
    for (const ChartGroup& group : chart_groups())
        for (const char* column : group.columns) numbers(table, column);
    const std::vector<std::string> shown = display_labels(table, args.config);
    std::vector<bool> is_observation_row;
    for (const auto& cell : table.strings("Experiment")) is_observation_row.push_back(is_observation_name(cell.value_or("")));
    const ChartContext context = chart_context(table, args.config, args.unit);
    const std::string base = drop_extension(args.output_file);
    if (!args.save_plot_formats.empty()) {
        const std::filesystem::path folder = std::filesystem::path(base).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
    }

    // Each chart is drawn apart from the others: one that cannot be drawn or
    // saved is its own error line, and the charts after it are still made.
    auto draw_chart = [&](const ChartGroup& group) {
        // The figure closes when this scope ends, also when drawing or saving fails.
        const std::vector<std::size_t> rows = rows_with_bars(table, group);
        if (rows.empty()) {
            log::warning("No values for the chart of {}; it is not drawn", group.title);
            return;
        }
        plot::Figure fig({.figsize = std::array<double, 2>{12, 6}});
        plot::Axes& ax = fig.axes();
        draw_group(ax, table, shown, is_observation_row, rows, group, context);

        if (group.title == kCountGroup) {
            const std::vector<std::int64_t> all_counts = count_labels(table, shown);
            std::vector<std::int64_t> counts;
            for (std::size_t i : rows) counts.push_back(all_counts[i]);
            const double foot = ax.get_ylim().first;
            // A light box keeps the number readable where it sits on the bars;
            // lifted by more than the box's margin, it leaves the axis line
            // and the ticks in view.
            const plot::box_args box{.edgecolor = "none", .alpha = 0.8, .linewidth = 0};
            const plot::text_args label{.ha = "center",
                                        .va = "bottom",
                                        .rotation = 0,
                                        .fontsize = 10,
                                        .color = "black",
                                        .bbox = box,
                                        .offset = {0, box.pad * 10 + 1.5}};
            for (std::size_t i = 0; i < counts.size(); ++i) {
                ax.text(static_cast<double>(i), foot, std::to_string(counts[i]), label);
            }
        }

        const std::string part = piece_of(group);
        for (const std::string& fmt : args.save_plot_formats) {
            const std::string fname = base + "_" + part + "." + fmt;
            const std::optional<int> dpi = style::get_plot_dpi(args.config, fmt);
            plot::save_args save{.bbox_tight = true};
            if (dpi) save.dpi = *dpi;
            fig.save(fname, save);
            log::info("Saved: {}", fname);
        }
    };
    for (const ChartGroup& group : chart_groups()) {
        try {
            draw_chart(group);
        } catch (const std::exception& e) {
            log::error("Statistics chart \"{}\" of {} not drawn: {}", group.title, args.stats_file, e.what());
        }
    }
    log::frame_end(args.debug, "plot_statistics");
}

}  // namespace zem::skill_stats

namespace zem::series_charts::detail {

const std::vector<std::string>& statistics_chart_pieces() {
    static const std::vector<std::string> pieces = [] {
        std::vector<std::string> out;
        for (const auto& group : skill_stats::chart_groups()) out.push_back(skill_stats::piece_of(group));
        return out;
    }();
    return pieces;
}

}  // namespace zem::series_charts::detail

// Bias (model minus observation) charts of a collocated file: the regional
// bias with the spread across stations, the per-station bias charts, and the
// station bias plot with each experiment's RMSE band; each station's chart
// bands its bias by its spread over time.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::series_charts {

using namespace detail;

// Reads the stations in the order of station_ids, which becomes the column order of the table. An
// id missing from data makes at() throw. A station that lacks the column, or has no dated row left
// after collapse_duplicates, gets no column, so the columns need not line up with station_ids:
// match them by the table's stations.
StationTable get_series_for_key(const StationWiseDictionary& data, const std::vector<Value>& station_ids,
                                const std::string& key) {
    std::vector<std::pair<Value, TimeSeries>> series;
    for (const Value& sid : station_ids) {
        const StationEntry& s = data.at(sid);
        // The times are read before the column is looked for, so an unreadable time raises an
        // error even for a station that does not hold the key.
        const auto times = station_times(s.series["time"]);
        if (!s.series.has_column(key)) continue;
        TimeSeries t = collapse_duplicates(times, numbers(s, key));
        if (!t.empty()) series.emplace_back(sid, std::move(t));
    }
    return join_series(series);
}

// Works as get_series_for_key does, except that the column is chosen anew for each station. One
// station may give its shared observations and another the paired ones kept for this experiment,
// so a column of the result stands for a station, not for one column name.
StationTable observations_for(const StationWiseDictionary& data, const std::vector<Value>& station_ids,
                              const std::string& variable, const std::string& exp_key) {
    std::vector<std::pair<Value, TimeSeries>> series;
    for (const Value& sid : station_ids) {
        const StationEntry& s = data.at(sid);
        const auto times = station_times(s.series["time"]);
        const std::string key = observation_column_for(s.series, variable, exp_key);
        if (!s.series.has_column(key)) continue;
        TimeSeries t = collapse_duplicates(times, numbers(s, key));
        if (!t.empty()) series.emplace_back(sid, std::move(t));
    }
    return join_series(series);
}

// Pairs the values, keeps those where both are present and works out a single RMSE over the kept
// pairs. Observations 10 and 12 against model values 11 and 15 give biases 1 and 3 and an RMSE of
// sqrt((1 + 9) / 2), about 2.24, which the second series repeats at both times.
std::optional<std::pair<TimeSeries, TimeSeries>> compute_bias_and_rmse(const TimeSeries& obs_series,
                                                                       const TimeSeries& mod_series) {
    TimeSeries bias;
    std::vector<double> obs, mod;
    const auto pair = [&](std::size_t i, std::size_t j) {
        const double o = obs_series.value[i], m = mod_series.value[j];
        if (std::isnan(o) || std::isnan(m)) return;
        bias.time.push_back(obs_series.time[i]);
        bias.value.push_back(m - o);
        obs.push_back(o);
        mod.push_back(m);
    };
    // Equal time vectors are paired by index, so here the times may repeat or be out of order. The
    // join in the other branch relies on ascending times, because j moves forward and does not go
    // back.
    if (obs_series.time == mod_series.time) {
        // one station's series share its times (repeated times included)
        for (std::size_t i = 0; i < obs_series.time.size(); ++i) pair(i, i);
    } else {
        // inner join on ascending times
        std::size_t j = 0;
        for (std::size_t i = 0; i < obs_series.time.size(); ++i) {
            while (j < mod_series.time.size() && mod_series.time[j] < obs_series.time[i]) ++j;
            if (j < mod_series.time.size() && mod_series.time[j] == obs_series.time[i]) pair(i, j);
        }
    }
    // Pairs are counted after missing values are dropped: two series of a hundred times with one
    // common value still give no result.
    if (bias.time.size() < 2) return std::nullopt;
    // The band copies bias.time, so both returned series have the same length and can be indexed
    // together by the callers.
    TimeSeries band{bias.time, std::vector<double>(bias.time.size(), rmse_of_pairs(obs, mod))};
    return std::make_pair(std::move(bias), std::move(band));
}

namespace {

// The shortest text that reads back to the same number ("nan" for NaN).
std::string number_text(double v) { return py_str(v); }

// Rows of `t` at the ascending times `at` (npos where `t` has no such row).
std::vector<std::size_t> rows_at(const StationTable& t, const std::vector<Timestamp>& at) {
    // npos marks a time that the table lacks, and callers must test for it before using a row as
    // an index. For table times 1, 2, 4 and wanted times 2, 3, 4 the result is 1, npos, 2.
    std::vector<std::size_t> rows(at.size(), std::string::npos);
    std::size_t j = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        while (j < t.time.size() && t.time[j] < at[i]) ++j;
        if (j < t.time.size() && t.time[j] == at[i]) rows[i] = j;
    }
    return rows;
}

// The per-station biases (experiment value minus observation value of the
// same station at the same time) at the times `at`, one column per station
// that holds both keys; missing where the station lacks either value.
StationTable paired_differences(const StationTable& obs, const StationTable& exp, const std::vector<Timestamp>& at) {
    // The two tables may hold different times, so each gets its own row lookup; a row number of
    // one means nothing in the other.
    const auto obs_rows = rows_at(obs, at), exp_rows = rows_at(exp, at);
    StationTable diffs;
    diffs.time = at;
    for (std::size_t ke = 0; ke < exp.stations.size(); ++ke) {
        // Stations are matched by id and not by position, since either table may have left out a
        // station that the other one holds. An experiment's station without observations gets no
        // column at all.
        const auto it = std::find(obs.stations.begin(), obs.stations.end(), exp.stations[ke]);
        if (it == obs.stations.end()) continue;
        const auto ko = static_cast<std::size_t>(it - obs.stations.begin());
        std::vector<double> d(at.size(), kNaN);
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (obs_rows[i] == std::string::npos || exp_rows[i] == std::string::npos) continue;
            // A NaN on either side makes the difference NaN, so a missing value needs no test of
            // its own here.
            d[i] = exp.columns[ke][exp_rows[i]] - obs.columns[ko][obs_rows[i]];
        }
        diffs.stations.push_back(exp.stations[ke]);
        diffs.columns.push_back(std::move(d));
    }
    return diffs;
}

// What the bias charts share: plot_station_timeseries_bias fills it completely before the first
// figure, and the figure functions read it through a const reference. It must outlive the lines
// that station_biases returns, because these point at strings in exp_keys.
struct BiasSetup {
    std::string region_label, date_range;
    bool show_stations = false, fix_y_axis = false, debug_extended = false;
    Value force_full_year;
    LabelMap labels;
    std::vector<Value> station_ids;
    std::string variable;
    std::string obs_key;
    // Sorted by name and without repeats, as they come from a set. This is the order in which
    // experiments are drawn, and its strings must stay in place while a KeyedLine points at them.
    std::vector<std::string> exp_keys;
    // Both maps get the same keys, and their series for a key share the same times. Despite its
    // name, bias_rmse holds the standard deviation of the biases across the stations, not a
    // root-mean-square error.
    tsl::ordered_map<std::string, TimeSeries> bias_df, bias_rmse;
    // Set when both fix_y_axis and show_stations are on and there was a value to cover. Without it
    // the charts keep their own y ranges, even with fix_y_axis on.
    std::optional<std::pair<double, double>> y_limits;
};

// Collects the experiment columns over the whole dictionary, so an experiment held by a single
// station is found too. The set drops repeats and sorts the names, which makes the drawing order
// independent of the order of stations and columns.
std::set<std::string> experiment_keys(const StationWiseDictionary& data, const std::string& variable,
                                      const std::string& obs_key) {
    std::set<std::string> keys;
    const std::string prefix = variable + "_";
    for (const auto& [id, s] : data) {
        for (const std::string& col : s.series.columns()) {
            // The prefix with its underscore is stricter than the test on the variable name alone:
            // for variable "t", a column "t_run" passes and "temp_run" does not.
            if (is_experiment_column(col, variable) && col.starts_with(prefix) && col != obs_key) keys.insert(col);
        }
    }
    return keys;
}

// Writes one column under the key as heading, without the times; a missing mean becomes an empty
// line, so line numbers still follow the positions in the series. The folder is relative to the
// working directory, and a later run with the same key replaces the file.
void write_debug_table(const std::string& key, const TimeSeries& bias) {
    std::filesystem::create_directories("output");
    const std::string path = "output/debug_bias_mean_" + _sanitize_filename(std::string_view(key)) + ".csv";
    std::string text = key + "\n";
    for (double v : bias.value) text += (std::isnan(v) ? std::string() : number_text(v)) + "\n";
    write_file_atomically(path, text);
}

// The legend of the bias charts: upper right, the y range raised to clear
// it; with the common y range, which cannot be raised, where it hides no
// data, else outside the axes.
plot::legend_args bias_legend(const BiasSetup& st) {
    // The configuration flag alone is not enough: without computed limits the y range is still
    // free and can be raised for the legend.
    const bool fixed = st.fix_y_axis && st.y_limits;
    return {.loc = fixed ? "best" : "upper right", .fontsize = 12, .frameon = false, .ncol = 2, .make_room = true,
            .outside_if_hiding = fixed};
}

// The times of `series` at which it has a value, with its values and the
// band's there.
struct DrawnBias {
    // The three vectors run in parallel, one entry for each kept time. A band entry may still be
    // NaN beside a present value.
    std::vector<Timestamp> time;
    std::vector<double> value, band;
};

// Filters by the bias and not by the band: a time at which a single station has a pair has a mean
// but no sample deviation, and it must stay in the line. The band must be at least as long as the
// series.
DrawnBias present_values(const TimeSeries& series, const TimeSeries& band) {
    DrawnBias out;
    for (std::size_t i = 0; i < series.value.size(); ++i) {
        if (std::isnan(series.value[i])) continue;
        out.time.push_back(series.time[i]);
        out.value.push_back(series.value[i]);
        out.band.push_back(band.value[i]);
    }
    return out;
}

// The regional band's legend entry after the experiment's label: the
// spread of the stations' biases, not an error over time.
constexpr std::string_view kSpreadLabel = " \u00b11 SD across stations";
// A station's band: the spread over time of its bias (model - obs), around
// each time's bias.
constexpr std::string_view kStationSpreadLabel = " \u00b11 SD over time";

// Draws a line and a shaded band for each experiment that has a regional mean, then the title,
// axes and legend, and saves the image. The caller wraps it in draw_alone, so an error thrown here
// ends this chart and leaves the station charts to be drawn.
void regional_bias_figure(const plot_station_timeseries_bias_args& a, const std::string& variable,
                          const BiasSetup& st) {
    plot::Figure fig({.figsize = std::array<double, 2>{10, 6}});
    plot::Axes& ax = fig.axes();
    std::optional<std::vector<Timestamp>> time_index;
    for (const std::string& key : st.exp_keys) {
        const auto b = st.bias_df.find(key);
        if (b == st.bias_df.end()) continue;
        const std::string label = experiment_label(key, variable, st.labels);
        const TimeSeries& series = b->second;
        const TimeSeries& raw_band = st.bias_rmse.at(key);
        // Times without a bias (an hour without a model value) are left
        // out: between them a line would draw nothing.
        const DrawnBias drawn = present_values(series, raw_band);
        if (drawn.time.empty()) continue;
        const std::vector<double> band = fill_band(drawn.band);
        // The sample deviation needs two stations at a time, so data with one station can leave a
        // band without a single number. The mean line is then drawn without shading.
        const bool no_band = std::all_of(band.begin(), band.end(), [](double v) { return std::isnan(v); });
        if (no_band) log::warning("RMSE band for {} is all NaN \u2014 skipping shading.", label);
        if (a.debug) {
            std::cout << fmt::format("[{}] Bias mean shape: ({},)\n", key, series.value.size())
                      << fmt::format("[{}] RMSE shape: ({},)\n", key, raw_band.value.size());
            if (!no_band) {
                const auto [lo, hi] = std::minmax_element(band.begin(), band.end());
                std::cout << fmt::format("[{}] RMSE band NaNs: {} / {}\n", key, 0, band.size())
                          << fmt::format("[{}] RMSE band min/max: {} / {}\n", key, number_text(*lo),
                                         number_text(*hi));
            }
            std::cout << std::flush;
        }
        // Passes the full series, with the times that the chart leaves out, so that the table
        // shows where the gaps are.
        if (st.debug_extended) write_debug_table(key, series);
        // Overwritten by each drawn experiment, so the last one sets the time axis. It stays unset
        // when nothing was drawn, which is what the check after the loop tests.
        time_index = drawn.time;
        Value style = utils::get_line_style(key);
        // The style is a dynamic value, and setting a key is meant for an object. With another
        // kind of value the width is left alone and the band colour below falls back to gray.
        if (style.is_object()) style["linewidth"] = 1.5;
        plot::line_args line = line_from_style(style, label, std::nullopt);
        ax.plot(drawn.time, drawn.value, lone_value(line, drawn.time.size()));
        if (no_band) continue;
        std::vector<double> lo(band.size()), hi(band.size());
        for (std::size_t i = 0; i < band.size(); ++i) {
            lo[i] = drawn.value[i] - band[i];
            hi[i] = drawn.value[i] + band[i];
        }
        const std::string colour = style.contains("color") ? text_of(style["color"]) : "gray";
        draw_range(ax, drawn.time, lo, hi, {.color = colour, .alpha = 0.2, .label = label + std::string(kSpreadLabel)});
    }
    // Reached when the experiments have common times but no station has both values at one of
    // them: the means exist and are NaN throughout. An empty chart is not saved.
    if (!time_index) {
        log::warning("No regional bias value to draw: {}{} not saved.", a.plot_file_base, kRegionalBias);
        return;
    }
    ax.set_title(fmt::format("{}: {} Bias [model - obs] \u2014 {}", st.region_label, variable, st.date_range),
                 {.fontsize = 14, .pad = 6.0, .alpha = 0.8});
    ax.axhline(0, {.color = "black", .linewidth = 1, .linestyle = "--", .alpha = 0.7});
    ax.set_xlabel("Time", {.fontsize = 14});
    ax.set_ylabel(detail::axis_label(variable + " Bias", a.unit), {.fontsize = 14});
    utils::apply_time_axis_format(ax, optional_times(*time_index), st.force_full_year);
    span_lone_time(ax, optional_times(*time_index), a.tavg);
    if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
    grids(ax, false);
    ax.legend(bias_legend(st));
    tick_labels(ax);
    save_formats(fig, a.config, a.plot_file_base + std::string(kRegionalBias), a.save_plot_formats);
}

// A station's bias (model - obs) of each experiment it has a column of,
// where both values are present, in the order of `exp_keys`; none when the
// station has no observations. The times of the last one set the time
// axis of the station's chart, whether drawn or not.
std::optional<std::vector<KeyedLine>> station_biases(const StationEntry& s, const BiasSetup& st) {
    if (!s.series.has_column(st.obs_key) || s.series.num_rows() == 0) return std::nullopt;
    const auto times = times_of(s);
    const std::vector<double> all_obs = numbers(s, st.obs_key);
    // The loop below indexes the times by row of the value columns, so a difference in length has
    // to stop here instead of reading past the end.
    if (times.size() != all_obs.size()) throw ValueError("Length of values does not match length of index");
    std::vector<KeyedLine> biases;
    for (const std::string& exp : st.exp_keys) {
        if (!s.series.has_column(exp)) continue;
        const std::string obs_column = observation_column_for(s.series, st.variable, exp);
        // The paired column is read only when it differs from the shared one; otherwise held stays
        // empty and the next line refers to all_obs without copying it. Both vectors outlive the
        // reference, which is used within this pass of the loop.
        const std::vector<double> held = obs_column == st.obs_key ? std::vector<double>{} : numbers(s, obs_column);
        const std::vector<double>& obs = held.empty() ? all_obs : held;
        const std::vector<double> model = numbers(s, exp);
        // The line stores the address of the key in st.exp_keys, not a copy of the text.
        KeyedLine b{&exp, {}, {}, Value()};
        for (std::size_t i = 0; i < model.size(); ++i) {
            // Rows are dropped for a missing value but not for a missing time. A bias without a
            // time therefore stays in the line and counts in its spread; the code that builds
            // bands and limits skips it later.
            if (std::isnan(model[i]) || std::isnan(obs[i])) continue;
            b.t.push_back(times[i]);
            b.v.push_back(model[i] - obs[i]);
        }
        // Added even when no pair was found: the caller reports such an experiment in its debug
        // notes and takes the time axis from the last entry.
        biases.push_back(std::move(b));
    }
    return biases;
}

// A station's band around its bias: the spread of the bias over time.
double station_spread(const KeyedLine& b) { return std_over_time_population(b.v); }

// Draws the stations one by one through draw_stations_apart: work out the biases, take line styles
// and a file name, draw, save. A station without observations returns before a figure is made, and
// one without a single pair returns before anything is saved.
void station_bias_figures(const plot_station_timeseries_bias_args& a, const std::string& variable,
                          const BiasSetup& st) {
    // Raised before the image is saved and used for the debug line alone, so it counts stations
    // with a bias to show and not files written.
    std::atomic<std::size_t> valid_station_count = 0;
    StationChartNames own_names;
    // The caller's object is preferred because the names must differ across the kinds of station
    // chart made from one file. The local one lives until this function returns, so the reference
    // stays good throughout the drawing.
    StationChartNames& names = a.station_names ? *a.station_names : own_names;
    const std::string ylabel = detail::axis_label(variable + " Bias", a.unit);
    draw_stations_apart(st.station_ids, "Bias chart under " + a.plot_file_base, [&](std::size_t k,
                                                                                    StationChart& chart) {
        const Value& sid = st.station_ids[k];
        const StationEntry& s = a.data.at(sid);
        std::optional<std::vector<KeyedLine>> found = station_biases(s, st);
        if (!found) return;
        std::vector<KeyedLine>& biases = *found;
        const Value site = display_name(info_or(s, "site_name", sid));

        plot::Figure& fig = chart.figure({.figsize = std::array<double, 2>{10, 6}});
        plot::Axes& ax = fig.axes();
        const bool plotted =
            std::any_of(biases.begin(), biases.end(), [](const KeyedLine& b) { return !b.v.empty(); });
        std::string piece;
        // Styles and names are handed out on first request, so they are asked for only when the
        // station will be drawn. A station or experiment without pairs would otherwise use up a
        // style or a file name.
        if (plotted) {
            chart.in_turn([&] {  // experiments get their line styles in the order the stations show them first
                for (KeyedLine& b : biases)
                    if (!b.v.empty()) b.style = utils::get_line_style(*b.key);
                piece = names.take(site_file_piece(site), sid, "_bias",
                                   piece_room(a.plot_file_base + "_", "_bias", a.save_plot_formats));
            });
        }
        for (KeyedLine& b : biases) {
            if (b.v.empty()) {
                if (a.debug) chart.notes.debug("[{}] Skipping bias for {}: not enough overlap.", text_of(sid), *b.key);
                continue;
            }
            const std::string label = experiment_label(*b.key, variable, st.labels);
            Value& style = b.style;
            if (style.is_object()) style["linewidth"] = 1.5;
            ax.plot(b.t, b.v, lone_value(line_from_style(style, label, std::nullopt), b.v.size()));
            // One number for the whole station, while the band follows the bias: the shading has
            // the same width at each time.
            const double spread = station_spread(b);
            // the band needs real times: rows without a time are left out of it
            std::vector<Timestamp> band_t;
            std::vector<double> lo, hi;
            for (std::size_t i = 0; i < b.v.size(); ++i) {
                if (!b.t[i]) continue;
                band_t.push_back(*b.t[i]);
                lo.push_back(b.v[i] - spread);
                hi.push_back(b.v[i] + spread);
            }
            const std::string colour = style.contains("color") ? text_of(style["color"]) : "gray";
            draw_range(ax, band_t, lo, hi, {.color = colour, .alpha = 0.2, .label = label + std::string(kStationSpreadLabel)});
        }
        if (!plotted) {
            if (a.debug) chart.notes.debug("[{}] No valid bias entries \u2192 excluded from plotting.", text_of(sid));
            return;
        }
        ++valid_station_count;
        ax.set_title(fmt::format("{} ({}): {} Bias [model - obs] \u2014 {}", st.region_label, text_of(site), variable,
                                 st.date_range),
                     {.fontsize = 14, .pad = 6.0, .alpha = 0.8});
        ax.axhline(0, {.color = "black", .linewidth = 1, .linestyle = "--", .alpha = 0.9});
        ax.set_xlabel("Time", {.fontsize = 14});
        ax.set_ylabel(ylabel, {.fontsize = 14});
        // There is at least one entry here, because a station with none was turned away as not
        // plotted.
        utils::apply_time_axis_format(ax, biases.back().t, st.force_full_year);
        span_lone_time(ax, biases.back().t, a.tavg);
        if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
        grids(ax, false);
        ax.legend(bias_legend(st));
        tick_labels(ax);
        save_formats(fig, a.config, a.plot_file_base + "_" + piece + "_bias", a.save_plot_formats, false, false,
                     false, &chart.notes);
    });
    // Ends the frame that plot_station_timeseries_bias opened; that function closes it itself on
    // the ways out that do not come here.
    if (a.debug) {
        log::debug("Total stations with bias: {} / {}", valid_station_count.load(), st.station_ids.size());
        log::frame_end(true, "plot_station_timeseries_bias");
    }
}

}  // namespace

// Reads the settings, works out each experiment's regional mean and spread, then the common y
// range when asked for, and draws last. The order matters: the limits need the regional series,
// and the figures need the limits.
void plot_station_timeseries_bias(const plot_station_timeseries_bias_args& a) {
    // The theme lasts as long as this named object, which has to live until the last figure is
    // done; a temporary would end on this line.
    const chart_style::ChartTheme theme;
    static constexpr std::string_view kName = "plot_station_timeseries_bias";
    log::frame_start(a.debug, kName);
    const Value& c = a.config;
    BiasSetup st;
    const Value region = get(c, "plot_region", "Region");
    const Value start = get(c, "start_date"), end = get(c, "end_date");
    st.region_label = style::get_readable_region_name(text_of(region));
    st.show_stations = truthy(get(c, "show_stations"));
    st.fix_y_axis = truthy(get(c, "fix_y_axis"));
    const Value exp_labels = get(c, "exp_labels"), experiments = get(c, "experiments");
    st.date_range = fmt::format("{} to {} ({})", text_of(start), text_of(end), py_str(a.tavg));
    st.debug_extended = truthy(get(c, "debug_extended"));
    st.force_full_year = get(c, "force_full_year");
    // Labels are paired only when both settings are non-empty texts; otherwise the map stays empty
    // and experiment_label works without it.
    if (exp_labels.is_string() && experiments.is_string() && !exp_labels.get_ref<const std::string&>().empty() &&
        !experiments.get_ref<const std::string&>().empty()) {
        st.labels = pair_labels(config_items(experiments, false), config_items(exp_labels, false));
    }

    // An empty dictionary is let through without a variable: it yields no experiments and ends at
    // the warning below instead of an error.
    if (!a.data.empty()) require_variable(a.variable, kName);
    const std::string variable = a.variable.value_or("");
    st.station_ids = sorted_station_ids(a.data);
    st.variable = variable;
    st.obs_key = variable + "_obs";
    for (const std::string& k : experiment_keys(a.data, variable, st.obs_key)) st.exp_keys.push_back(k);

    for (const std::string& key : st.exp_keys) {
        // Of period means, the observations' over the times the experiment holds.
        const StationTable obs_table = observations_for(a.data, st.station_ids, variable, key);
        const StationTable exp_table = get_series_for_key(a.data, st.station_ids, key);
        if (exp_table.empty() || obs_table.empty()) continue;
        // The bias at a time is the mean over the stations that have both
        // values then, as the statistics' MB pairs them: a station without a
        // model value (outside the grid) or without an observation (a gap)
        // weighs on neither side. The band is the spread of those biases
        // across the stations.
        std::vector<Timestamp> common;
        // Needs both time lists in ascending order, which a StationTable keeps.
        std::set_intersection(obs_table.time.begin(), obs_table.time.end(), exp_table.time.begin(),
                              exp_table.time.end(), std::back_inserter(common));
        if (common.empty()) continue;  // one common time is enough: an annual mean over one year
        // Station A has observation 10 and model 11, station B has observation 20 and no model
        // value. Differencing by station gives a bias of 1, where subtracting the two regional
        // means would give 11 - 15 = -4.
        const StationTable diffs = paired_differences(obs_table, exp_table, common);
        // Station biases of 1 and 3 at a time have the mean 2 and a sample deviation of about
        // 1.41, so the band runs from 0.59 to 3.41. With a single pair the deviation is NaN while
        // the mean is still present.
        st.bias_rmse[key] = row_std_sample(diffs);
        st.bias_df[key] = row_mean(diffs);
    }
    // Empty means that no experiment shares a time with its observations; the station charts are
    // then skipped as well. An entry whose values are all NaN does not count as empty and is dealt
    // with in regional_bias_figure.
    if (st.bias_df.empty()) {
        log::warning("No valid data for bias plotting. Skipping.");
        log::frame_end(a.debug, kName);
        return;
    }
    if (st.fix_y_axis && st.show_stations) {
        // One range for the regional chart and every station's: it covers
        // the regional bias with its band and each station's bias with its
        // own, so that no station's line falls outside it.
        ValueSpan span;
        for (const std::string& key : st.exp_keys) {
            const auto b = st.bias_df.find(key);
            if (b == st.bias_df.end()) continue;
            const auto& band = st.bias_rmse.at(key).value;
            for (std::size_t i = 0; i < b->second.value.size(); ++i) {
                const double v = b->second.value[i];
                // The mean is added by itself as well, because both band edges are NaN at a time
                // when only one station has a pair.
                span.add(v);
                span.add(v - band[i]);
                span.add(v + band[i]);
            }
        }
        for (const Value& sid : st.station_ids) {
            std::optional<std::vector<KeyedLine>> biases;
            // A station whose data cannot be read is left out of the range, so that it does not
            // keep the regional chart and the other stations from being drawn.
            try {
                biases = station_biases(a.data.at(sid), st);
            } catch (const std::exception&) {
                continue;  // the station's own chart says why it is not drawn
            }
            if (!biases) continue;
            for (const KeyedLine& b : *biases) {
                const double spread = station_spread(b);
                for (std::size_t i = 0; i < b.v.size(); ++i) {
                    if (!b.t[i]) continue;  // drawn at no time
                    // The spread is not negative, so the two edges enclose the bias and it need
                    // not be added separately. Biases 1 and 3 with spread 1 add 0, 2, 2 and 4,
                    // which widens the range to at least 0 to 4.
                    span.add(b.v[i] - spread);
                    span.add(b.v[i] + spread);
                }
            }
        }
        if (!span.empty()) st.y_limits = span.padded();
    }

    // The result is not used: after a failure the run goes on to the station charts.
    draw_alone("Regional bias chart of " + a.plot_file_base + " not drawn",
               [&] { regional_bias_figure(a, variable, st); });
    if (!st.show_stations) {
        if (a.debug) {
            // No station chart is made on this path, so the number of stations stands in for both
            // figures.
            log::debug("Total stations with bias: {} / {}", st.station_ids.size(), st.station_ids.size());
            log::frame_end(true, kName);
        }
        return;
    }
    station_bias_figures(a, variable, st);
}

bool plot_station_bias_collocation(const plot_station_bias_collocation_args& a) {
    const chart_style::ChartTheme theme;
    static constexpr std::string_view kName = "plot_station_bias_collocation";
    log::frame_start(a.debug, kName);
    const Value& c = a.config;
    const Value start = get(c, "start_date"), end = get(c, "end_date");
    const Value force_full_year = get(c, "force_full_year");
    const bool fix_y_axis = truthy(get(c, "fix_y_axis"));
    // Here this setting decides only whether a common y range is worked out; the station charts
    // are drawn either way.
    const bool show_stations = truthy(get(c, "show_stations", true));
    const std::string date_range = fmt::format("[{} to {}] ({})", text_of(start), text_of(end), py_str(a.tavg));
    // A missing variable turns into the text "None", so unless a column name begins with "None_"
    // the call ends at the warning below and returns false.
    const std::string variable = a.variable ? *a.variable : "None";
    const std::string obs_key = variable + "_obs";
    const std::vector<Value> station_ids = sorted_station_ids(a.data);
    std::vector<std::string> exp_keys;
    {
        std::set<std::string> keys;
        const std::string prefix = variable + "_";
        for (const auto& [id, s] : a.data) {
            for (const std::string& col : s.series.columns()) {
                if (is_experiment_column(col, variable) && col.starts_with(prefix) && col != obs_key) keys.insert(col);
            }
        }
        exp_keys.assign(keys.begin(), keys.end());
    }
    if (exp_keys.empty()) {
        log::warning("No experiments found to compute bias.");
        return false;
    }

    // One station's series: its values on its times (missing where absent).
    const auto series_of = [&](const StationEntry& s, const std::vector<std::optional<Timestamp>>& times,
                               const std::string& key) {
        TimeSeries out;
        if (!s.series.has_column(key)) return out;
        const std::vector<double> v = numbers(s, key);
        for (std::size_t i = 0; i < times.size(); ++i) {
            // The observations and the model values of a station go through the same times, so the
            // same rows are dropped from both. Their time vectors then stay equal, and
            // compute_bias_and_rmse pairs them by position even where times repeat. A missing
            // column gives an empty series and hence no pairs.
            if (!times[i]) continue;
            out.time.push_back(*times[i]);
            out.value.push_back(v[i]);
        }
        return out;
    };
    std::optional<std::pair<double, double>> y_limits;
    if (fix_y_axis && show_stations) {
        std::vector<double> pool;
        for (const Value& sid : station_ids) {
            const StationEntry& s = a.data.at(sid);
            const auto times = times_of(s);
            for (const std::string& key : exp_keys) {
                const TimeSeries obs = series_of(s, times, observation_column_for(s.series, variable, key));
                const auto r = compute_bias_and_rmse(obs, series_of(s, times, key));
                if (!r) continue;
                // Collects the lower band edges here and the upper ones in the next loop; the bias
                // lies between them, so the limits cover the line as well.
                for (std::size_t i = 0; i < r->first.value.size(); ++i) pool.push_back(r->first.value[i] - r->second.value[i]);
                for (std::size_t i = 0; i < r->first.value.size(); ++i) pool.push_back(r->first.value[i] + r->second.value[i]);
            }
        }
        if (std::any_of(pool.begin(), pool.end(), [](double v) { return !std::isnan(v); })) y_limits = padded_limits(pool);
    }

    const Value cycle = plot::style_param("axes.prop_cycle");
    const std::string ylabel = detail::axis_label(variable + " Bias", a.unit);
    // Shared by the station charts of this call, so that two ids which become the same text once
    // sanitised still get different files.
    StationChartNames names;
    draw_stations(station_ids.size(), [&](std::size_t k, StationChart& chart) {
        const Value& sid = station_ids[k];
        const StationEntry& s = a.data.at(sid);
        const auto times = times_of(s);
        plot::Figure& fig = chart.figure({.figsize = std::array<double, 2>{12, 6}});
        plot::Axes& ax = fig.axes();
        std::size_t drawn = 0;
        // Times of the experiment drawn last, which set the time axis; an experiment without
        // enough pairs does not change them.
        std::vector<Timestamp> last;
        for (const std::string& key : exp_keys) {
            const TimeSeries obs = series_of(s, times, observation_column_for(s.series, variable, key));
            const auto r = compute_bias_and_rmse(obs, series_of(s, times, key));
            if (!r) continue;
            const auto& [bias, band] = *r;
            // The colour follows the count of experiments drawn on this chart, not the experiment
            // itself. Where the first experiment has too few pairs, the second takes the first
            // colour.
            const std::string colour = cycle.empty() ? "" : text_of(cycle[drawn % cycle.size()]);
            ax.plot(bias.time, bias.value,
                    {.color = colour, .linewidth = 1.5, .label = experiment_name(key, variable) + " bias"});
            std::vector<double> lo(bias.value.size()), hi(bias.value.size());
            for (std::size_t i = 0; i < lo.size(); ++i) {
                lo[i] = bias.value[i] - band.value[i];
                hi[i] = bias.value[i] + band.value[i];
            }
            ax.fill_between(bias.time, lo, hi, {.color = colour, .alpha = 0.2});
            last = bias.time;
            ++drawn;
        }
        // Leaves before a name is taken, so a station with nothing to show uses up no file name
        // and saves no image.
        if (drawn == 0) return;
        std::string piece;
        chart.in_turn([&] {
            // The piece comes from the station id and not from the site name, which appears in the
            // title alone.
            piece = names.take(_sanitize_filename(std::string_view(text_of(sid))), sid, "_bias",
                               piece_room(a.plot_file_base + "_", "_bias", a.save_plot_formats));
        });
        ax.axhline(0, {.color = "gray", .linewidth = 1, .linestyle = ":"});
        ax.set_title(fmt::format("{} ({}): {} Bias [model - obs] \u2014 {}", text_of(display_name(info_or(s, "site_name", sid))),
                                 text_of(sid), variable, date_range),
                     {.fontsize = 12});
        ax.set_ylabel(ylabel);
        ax.set_xlabel("Time");
        utils::apply_time_axis_format(ax, optional_times(last), force_full_year);
        if (fix_y_axis && y_limits) ax.set_ylim(y_limits->first, y_limits->second);
        ax.grid(true, {.linestyle = "--", .alpha = 0.5});
        ax.set_axisbelow(true);
        ax.legend({.loc = "upper right", .frameon = false, .make_room = true});
        save_formats(fig, a.config, a.plot_file_base + "_" + piece + "_bias", a.save_plot_formats, false, false,
                     false, &chart.notes);
    });
    if (a.debug) log::debug("End: ************************ {} ************************", kName);
    // True means that experiment columns were found; it holds even when no station had the two
    // pairs needed for a chart.
    return true;
}

}  // namespace zem::series_charts

// Observations against every experiment from a collocated file: the
// regional mean over paired times with the station range, and one chart per
// station.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::series_charts {

using namespace detail;

namespace {

// The variable of an observation key "<variable>_obs".
std::string variable_of(const std::string& obs_key) {
    return obs_key.ends_with("_obs") ? obs_key.substr(0, obs_key.size() - 4) : obs_key;
}

}  // namespace

PairedRegionalStats compute_paired_regional_stats(const StationWiseDictionary& data,
                                                  const std::vector<Value>& station_ids,
                                                  const std::optional<std::string>& obs_key,
                                                  const std::vector<std::string>& exp_keys) {
    PairedRegionalStats out;
    if (!obs_key) return out;
    // Each station's observations once; the pairs of one experiment at a
    // time, so that only one experiment's pairs are held.
    std::vector<std::pair<Value, TimeSeries>> all_obs;
    std::vector<const StationEntry*> entries;
    std::vector<std::size_t> obs_of;  // per entry: its observations in all_obs
    for (const Value& sid : station_ids) {
        const StationEntry& s = data.at(sid);
        const auto times = station_times(s.series["time"]);  // every station's times read (and checked)
        if (!s.series.has_column(*obs_key)) continue;
        entries.push_back(&s);
        obs_of.push_back(all_obs.size());
        all_obs.emplace_back(sid, collapse_duplicates(times, numbers(s, *obs_key)));
    }

    for (std::size_t k = 0; k < exp_keys.size(); ++k) {
        // The observations at the times the experiment has a value too, and
        // the experiment's values there (at the same times): of a period
        // mean, the observations' mean over the times the experiment holds
        // (observation_column_for).
        std::vector<std::pair<Value, TimeSeries>> paired;
        std::vector<std::vector<double>> paired_exp;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const StationEntry& s = *entries[e];
            if (!s.series.has_column(exp_keys[k])) continue;
            const std::string obs_column = observation_column_for(s.series, variable_of(*obs_key), exp_keys[k]);
            std::optional<TimeSeries> held;
            if (obs_column != *obs_key) {
                held = collapse_duplicates(station_times(s.series["time"]), numbers(s, obs_column));
            }
            const TimeSeries& obs = held ? *held : all_obs[obs_of[e]].second;
            const Value& sid = all_obs[obs_of[e]].first;
            const TimeSeries exp = collapse_duplicates(station_times(s.series["time"]), numbers(s, exp_keys[k]));
            TimeSeries po;
            std::vector<double> pe;
            for (std::size_t i = 0; i < obs.time.size(); ++i) {
                if (std::isnan(obs.value[i]) || std::isnan(exp.value[i])) continue;
                po.time.push_back(obs.time[i]);
                po.value.push_back(obs.value[i]);
                pe.push_back(exp.value[i]);
            }
            if (po.empty()) continue;
            paired.emplace_back(sid, std::move(po));
            paired_exp.push_back(std::move(pe));
        }
        if (paired.empty()) continue;
        const std::string paired_key = *obs_key + "_paired_" + exp_keys[k];
        StationTable obs_table = join_series(paired);
        for (std::size_t i = 0; i < paired.size(); ++i) paired[i].second.value = std::move(paired_exp[i]);
        paired_exp = {};
        StationTable exp_table = join_series(paired);
        paired = {};
        out.regional_mean[paired_key] = row_mean(obs_table);
        out.regional_mean[exp_keys[k]] = row_mean(exp_table);
        out.regional_df[paired_key] = std::move(obs_table);
        out.regional_df[exp_keys[k]] = std::move(exp_table);
    }
    std::erase_if(all_obs, [](const auto& station) { return station.second.empty(); });
    if (!all_obs.empty()) {
        StationTable table = join_series(all_obs);
        out.regional_mean[*obs_key] = row_mean(table);
        out.regional_min = row_min(table);
        out.regional_max = row_max(table);
        out.regional_df[*obs_key] = std::move(table);
    }
    return out;
}

namespace {

// `s` at the times of `axis` (both ascending), missing values dropped.
TimeSeries align_to(const TimeSeries& s, const std::vector<Timestamp>& axis) {
    TimeSeries out;
    std::size_t j = 0;
    for (const Timestamp& t : axis) {
        while (j < s.time.size() && s.time[j] < t) ++j;
        if (j < s.time.size() && s.time[j] == t && !std::isnan(s.value[j])) {
            out.time.push_back(t);
            out.value.push_back(s.value[j]);
        }
    }
    return out;
}

bool all_nan(const TimeSeries& s) {
    return std::all_of(s.value.begin(), s.value.end(), [](double v) { return std::isnan(v); });
}

std::size_t present_in_row(const StationTable& t, std::size_t row) {
    return static_cast<std::size_t>(std::count_if(t.columns.begin(), t.columns.end(),
                                                  [&](const std::vector<double>& c) { return !std::isnan(c[row]); }));
}

std::size_t present_cells(const StationTable& t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.time.size(); ++i) n += present_in_row(t, i);
    return n;
}

// Whether an experiment's pairs hold, at each of their times, every
// observation the observation line averages there: then its line and the
// observation line are means over the same stations wherever it is drawn.
// The pairs are observations of the same stations, their values those of
// the observation line unless they are means over the times the experiment
// holds of a period (observation_column_for): the same count of values, each
// the same, is enough.
bool pairs_hold_every_observation(const StationTable& paired, const StationTable& all) {
    std::vector<std::size_t> column_in_all(paired.stations.size(), std::string::npos);
    for (std::size_t k = 0; k < paired.stations.size(); ++k) {
        const auto it = std::find(all.stations.begin(), all.stations.end(), paired.stations[k]);
        if (it == all.stations.end()) return false;
        column_in_all[k] = static_cast<std::size_t>(it - all.stations.begin());
    }
    std::size_t j = 0;
    for (std::size_t i = 0; i < paired.time.size(); ++i) {
        while (j < all.time.size() && all.time[j] < paired.time[i]) ++j;
        if (j == all.time.size() || all.time[j] != paired.time[i]) return false;
        if (present_in_row(paired, i) != present_in_row(all, j)) return false;
        for (std::size_t k = 0; k < paired.stations.size(); ++k) {
            const double v = paired.columns[k][i];
            if (!std::isnan(v) && v != all.columns[column_in_all[k]][j]) return false;
        }
    }
    return true;
}

struct Setup {
    bool fix_y_axis = false;
    bool show_stations = true;
    bool show_min_max = true;
    bool log_y_axis = false;
    Value force_full_year;
    LabelMap labels;
    std::string region_label;
    std::string date_range;
    std::vector<Value> station_ids;
    std::optional<std::string> obs_key;
    std::vector<std::string> exp_keys;
    std::vector<std::string> plot_keys;
    // set by the regional figure
    std::string yfix, mima;
    std::optional<std::pair<double, double>> y_limits;
};

// A station is valid when it has times and one of its value columns holds
// a present value.
bool valid_station(const StationEntry& s, const std::string& variable) {
    if (!s.series.has_column("time") || s.series.num_rows() == 0) return false;
    for (const std::string& c : s.series.columns()) {
        if (is_value_column(c, variable) && any_present(s.series[c])) return true;
    }
    return false;
}

void regional_figure(const plot_station_timeseries_collocation_args& a, const std::string& variable, Setup& st,
                     const PairedRegionalStats& stats) {
    const auto obs_table = st.obs_key ? stats.regional_df.find(*st.obs_key) : stats.regional_df.end();
    const std::vector<Timestamp> regional_time =
        obs_table != stats.regional_df.end() && !obs_table->second.empty() ? obs_table->second.time
                                                                             : std::vector<Timestamp>{};
    if (st.fix_y_axis && st.show_stations) {
        st.yfix = "_yfixed";
        // Every value a station's chart draws (an experiment's where the
        // observation is missing too, each of a repeated time), which holds
        // every regional value (means and range of those values).
        ValueSpan span;
        for (const Value& sid : st.station_ids) {
            const StationEntry& s = a.data.at(sid);
            for (const std::string& key : st.plot_keys) {
                if (s.series.has_column(key)) span.add(numbers(s, key));
            }
        }
        st.y_limits = span.padded();
    }
    if (st.log_y_axis) st.fix_y_axis = false;

    plot::Figure fig({.figsize = std::array<double, 2>{10, 6}});
    plot::Axes& ax = fig.axes();
    if (st.show_min_max) {
        st.mima = "_minmax";
        draw_range(ax, regional_time, stats.regional_min.value, stats.regional_max.value,
                   {.color = "gray", .alpha = 0.2, .label = "Station range"});
    }
    if (st.obs_key) {
        const Value style = utils::get_line_style("obs");
        const auto mean = stats.regional_mean.find(*st.obs_key);
        if (mean != stats.regional_mean.end()) {
            const auto present = static_cast<std::size_t>(std::count_if(
                mean->second.value.begin(), mean->second.value.end(), [](double v) { return !std::isnan(v); }));
            ax.plot(regional_time, mean->second.value,
                    lone_value(line_from_style(style, "Observation (mean)", 3.0), present));
        }
    }
    for (const std::string& key : st.exp_keys) {
        const auto mean = stats.regional_mean.find(key);
        if (mean == stats.regional_mean.end() || all_nan(mean->second)) {
            log::warning("Skipping experiment {}: all values are NaN.", key);
            continue;
        }
        const TimeSeries aligned = align_to(mean->second, regional_time);
        if (aligned.time.empty()) {
            log::warning("Skipping experiment {}: not enough data to plot (only {} points).", key,
                         aligned.time.size());
            continue;
        }
        Value style = utils::get_line_style(key);
        if (style.is_object()) style["linewidth"] = 1.5;
        const std::string label = experiment_label(key, variable, st.labels);
        ax.plot(aligned.time, aligned.value, lone_value(line_from_style(style, label, 2.0), aligned.time.size()));
        if (a.debug) log::debug("[{}] valid data: {:.1f}%", key, 100.0);
        // An experiment that lacks some of the observations (stations off
        // its grid, times it does not cover) is a mean over fewer stations
        // than the observation line at some time: it is drawn beside the
        // mean of the observations it is paired with, in its colour, dotted.
        if (obs_table == stats.regional_df.end()) continue;
        const std::string paired_key = *st.obs_key + "_paired_" + key;
        const auto paired = stats.regional_df.find(paired_key);
        if (paired == stats.regional_df.end() ||
            pairs_hold_every_observation(paired->second, obs_table->second))
            continue;
        const TimeSeries obs_at_pairs = align_to(stats.regional_mean.at(paired_key), regional_time);
        Value obs_style = style;
        if (obs_style.is_object()) {
            obs_style["linestyle"] = ":";
            obs_style["linewidth"] = 2.0;
        }
        ax.plot(obs_at_pairs.time, obs_at_pairs.value,
                lone_value(line_from_style(obs_style, "Observation (paired with " + label + ")", 3.0),
                           obs_at_pairs.time.size()));
        const std::size_t pairs = present_cells(paired->second), observed = present_cells(obs_table->second);
        if (pairs == observed) {
            log::info("Regional mean of {}: {} is paired with the observations' means over the times it holds, and "
                      "is drawn beside them",
                      a.plot_file_base, key);
        } else {
            log::info("Regional mean of {}: {} is paired with {} of the {} observations, and is drawn beside the "
                      "mean of those it is paired with",
                      a.plot_file_base, key, pairs, observed);
        }
    }
    const std::string title = st.obs_key || !st.exp_keys.empty()
                                  ? fmt::format("{}: {} \u2014 {}", st.region_label, variable, st.date_range)
                                  : a.plot_title;
    ax.set_title(title, {.fontsize = 14, .pad = 6.0, .alpha = 0.8});
    ax.set_xlabel("Time", {.fontsize = 14});
    ax.set_ylabel(detail::axis_label(variable, a.unit), {.fontsize = 14});
    utils::apply_time_axis_format(ax, optional_times(regional_time), st.force_full_year);
    span_lone_time(ax, optional_times(regional_time), a.tavg);
    if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
    if (st.log_y_axis) ax.set_yscale("log");
    grids(ax, true);
    ax.legend({.loc = "upper right", .fontsize = 12, .frameon = false, .ncol = 2, .make_room = true});
    tick_labels(ax);
    save_formats(fig, a.config,
                 a.plot_file_base + std::string(kRegionalMean) + (st.log_y_axis ? "_log" : "") + st.mima + st.yfix,
                 a.save_plot_formats);
}

// The observations a station's experiment `exp_key` is compared with
// (observation_column_for) where some of them is another mean than the
// station's own (`obs_key`) at its time: none where each is the station's
// own (those it lacks show as the experiment's own gaps).
std::optional<KeyedLine> paired_observations(const StationEntry& s,
                                             const std::vector<std::optional<Timestamp>>& times,
                                             const std::string& variable, const std::string& obs_key,
                                             const std::string& exp_key) {
    const std::string column = observation_column_for(s.series, variable, exp_key);
    if (column == obs_key || !s.series.has_column(obs_key)) return std::nullopt;
    const std::vector<double> paired = numbers(s, column), own = numbers(s, obs_key);
    KeyedLine line{&exp_key, {}, {}, Value()};
    bool differs = false;
    for (std::size_t i = 0; i < paired.size() && i < times.size(); ++i) {
        if (std::isnan(paired[i])) continue;
        if (i >= own.size() || paired[i] != own[i]) differs = true;
        line.t.push_back(times[i]);
        line.v.push_back(paired[i]);
    }
    if (!differs || line.v.empty()) return std::nullopt;
    return line;
}

void station_figures(const plot_station_timeseries_collocation_args& a, const std::string& variable,
                     const Setup& st) {
    StationChartNames own_names;
    StationChartNames& names = a.station_names ? *a.station_names : own_names;
    const std::string ylabel = detail::axis_label(variable, a.unit);
    const std::string suffix = std::string(st.log_y_axis ? "_log" : "") + st.mima + st.yfix;
    draw_stations_apart(st.station_ids, "Time-series chart under " + a.plot_file_base, [&](std::size_t k,
                                                                                          StationChart& chart) {
        const Value& sid = st.station_ids[k];
        const StationEntry& s = a.data.at(sid);
        const auto times = times_of(s);
        plot::Figure& fig = chart.figure({.figsize = std::array<double, 2>{10, 6}});
        plot::Axes& ax = fig.axes();
        // the lines drawn: keys with a value (a lone one as a marker)
        std::vector<KeyedLine> lines;
        for (const std::string& key : st.plot_keys) {
            if (!s.series.has_column(key)) continue;
            const std::vector<double> values = numbers(s, key);
            KeyedLine line{&key, {}, {}, Value()};
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (std::isnan(values[i])) continue;
                line.t.push_back(times[i]);
                line.v.push_back(values[i]);
            }
            if (line.v.empty()) continue;
            lines.push_back(std::move(line));
        }
        if (lines.empty()) return;
        const Value site = display_name(info_or(s, "site_name", sid));
        std::string piece;
        chart.in_turn([&] {  // experiments get their line styles in the order the stations show them first
            for (KeyedLine& l : lines) l.style = utils::get_line_style(st.obs_key && *l.key == *st.obs_key ? "obs" : *l.key);
            piece = names.take(site_file_piece(site), sid, suffix,
                               piece_room(a.plot_file_base + "_", suffix, a.save_plot_formats));
        });
        for (KeyedLine& l : lines) {
            if (l.style.is_object()) l.style["linewidth"] = 1.5;
            // the observations over the experiments (as on the regional chart),
            // which would otherwise hide them on a long hourly chart
            const bool obs = st.obs_key && *l.key == *st.obs_key;
            ax.plot(l.t, l.v,
                    lone_value(line_from_style(l.style, experiment_label(*l.key, variable, st.labels),
                                               obs ? std::optional<double>(3.0) : std::nullopt),
                               l.v.size()));
            if (a.debug) {
                chart.notes.debug("[{}] {}: {:.1f}% valid", text_of(sid), *l.key,
                                  100.0 * static_cast<double>(l.v.size()) / static_cast<double>(times.size()));
            }
            // An experiment compared with other observations than the
            // station's own means (those of the times it holds:
            // observation_column_for) is drawn beside them, in its colour,
            // dotted, as on the regional chart.
            if (obs || !st.obs_key) continue;
            const std::optional<KeyedLine> paired = paired_observations(s, times, variable, *st.obs_key, *l.key);
            if (!paired) continue;
            Value obs_style = l.style;
            if (obs_style.is_object()) {
                obs_style["linestyle"] = ":";
                obs_style["linewidth"] = 2.0;
            }
            ax.plot(paired->t, paired->v,
                    lone_value(line_from_style(obs_style,
                                               "Observation (paired with " +
                                                   experiment_label(*l.key, variable, st.labels) + ")",
                                               3.0),
                               paired->v.size()));
        }
        ax.set_title(fmt::format("{} ({}): {} \u2014 {}", st.region_label, text_of(site), variable, st.date_range),
                     {.fontsize = 14, .pad = 6.0, .alpha = 0.8});
        ax.set_xlabel("Time", {.fontsize = 14});
        ax.set_ylabel(ylabel, {.fontsize = 14});
        utils::apply_time_axis_format(ax, times, st.force_full_year);
        span_lone_time(ax, times, a.tavg);
        if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
        if (st.log_y_axis) ax.set_yscale("log");
        grids(ax, true);
        ax.legend({.loc = "upper right", .fontsize = 12, .frameon = false, .make_room = true});
        tick_labels(ax);
        save_formats(fig, a.config, a.plot_file_base + "_" + piece + suffix, a.save_plot_formats, false, false,
                     false, &chart.notes);
    });
}

}  // namespace

void plot_station_timeseries_collocation(const plot_station_timeseries_collocation_args& a) {
    const chart_style::ChartTheme theme;
    static constexpr std::string_view kName = "plot_station_timeseries_collocation";
    log::frame_start(a.debug, kName);
    const Value& c = a.config;
    Setup st;
    st.fix_y_axis = truthy(get(c, "fix_y_axis"));
    st.show_stations = truthy(get(c, "show_stations", true));
    st.show_min_max = truthy(get(c, "show_min_max", true));
    st.log_y_axis = a.log_y_axis ? *a.log_y_axis : truthy(get(c, "log_y_axis", false));
    st.force_full_year = get(c, "force_full_year");
    const Value exp_labels = get(c, "exp_labels", ""), experiments = get(c, "experiments", "");
    const Value region = get(c, "plot_region", "Region");
    const Value start = get(c, "start_date"), end = get(c, "end_date");

    st.labels = pair_labels(config_items(experiments, true), config_items(exp_labels, true));
    st.region_label = style::get_readable_region_name(text_of(region));
    st.date_range = fmt::format("{} to {} ({})", text_of(start), text_of(end), py_str(a.tavg));

    if (!a.data.empty()) require_variable(a.variable, kName);
    const std::string variable = a.variable.value_or("");
    for (const Value& sid : sorted_station_ids(a.data)) {
        if (valid_station(a.data.at(sid), variable)) st.station_ids.push_back(sid);
    }
    if (st.station_ids.empty()) {
        log::warning("No valid stations available for plotting.");
        return;
    }

    const std::string prefix = variable + "_";
    std::set<std::string> keys;
    for (const Value& sid : st.station_ids) {
        for (const std::string& col : a.data.at(sid).series.columns()) {
            if (is_value_column(col, variable) && col.starts_with(prefix) &&
                !is_paired_observation_column(col, variable))
                keys.insert(col);
        }
    }
    if (keys.contains(variable + "_obs")) st.obs_key = variable + "_obs";
    for (const std::string& k : keys) {
        if (!st.obs_key || k != *st.obs_key) st.exp_keys.push_back(k);
    }
    if (st.obs_key) st.plot_keys.push_back(*st.obs_key);
    st.plot_keys.insert(st.plot_keys.end(), st.exp_keys.begin(), st.exp_keys.end());
    if (a.debug) {
        log::debug("Using {} valid stations out of {}", st.station_ids.size(), a.data.size());
        log::debug("Detected keys: {}", py_repr(st.plot_keys));
    }

    {
        // The regional tables go before the station charts are drawn.
        const PairedRegionalStats stats =
            compute_paired_regional_stats(a.data, st.station_ids, st.obs_key, st.exp_keys);
        draw_alone("Regional time-series chart of " + a.plot_file_base + " not drawn",
                   [&] { regional_figure(a, variable, st, stats); });
    }
    if (!st.show_stations) return;
    station_figures(a, variable, st);
    if (a.debug) log::debug("End: ************************ {} ************************", kName);
}

}  // namespace zem::series_charts

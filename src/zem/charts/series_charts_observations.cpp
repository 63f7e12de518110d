// The charts of an observation-only station file: the regional mean with
// the station range, all stations in one panel, groups or a subplot grid,
// and one chart per station.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::series_charts {

using namespace detail;

namespace {

// Draws the regional mean of a set of stations and, on request, the stations themselves. The
// public function at the end reads the configuration and the station data into one ObsSetup, works
// out the regional mean, minimum and maximum, and passes that setup to the drawing functions. The
// regional figure comes first because it also sets a file-name piece that the later charts use. Up
// to one group's worth of stations are tried in a single panel; more stations, or a failure there,
// lead to group figures or a subplot grid. The charts of one station each are drawn on workers,
// which only read the setup.
constexpr std::int64_t kDefaultGroupSize = 15;

// "station_plot_group_size" as a whole number >= 1; anything else warns and
// takes the default.
std::int64_t group_size_of(const Value& config) {
    // A configuration without the key gets the default through this call and so passes the integer
    // test without a warning.
    const Value v = get(config, "station_plot_group_size", kDefaultGroupSize);
    if (v.is_number_integer() && v.get<std::int64_t>() >= 1) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Whole floats are accepted, so 20.0 gives 20, while 7.5, 0.0, NaN and infinity fall
        // through to the warning. The upper bound keeps the cast within the range of the integer
        // type.
        if (std::isfinite(d) && d >= 1 && d == std::floor(d) && d < 1e9) return static_cast<std::int64_t>(d);
    }
    log::warning("station_plot_group_size must be a whole number >= 1, got {}; using {}.", py_repr(v),
                 kDefaultGroupSize);
    return kDefaultGroupSize;
}

// Everything the drawing functions share for one call. It is filled before the first chart, except
// for mima, which regional_mean_figure sets; the functions after that take it as const.
struct ObsSetup {
    std::string plot_mode;
    std::int64_t group_size = kDefaultGroupSize;
    bool fix_y_axis = false, show_stations = false, show_min_max = false;
    Value force_full_year;
    std::string mean_label;
    std::vector<Value> station_ids;
    std::vector<std::string> palette;  // the colour-blind palette's ten colours
    // Station j takes colour j modulo the group size of the palette of
    // group-size colours, which repeats its ten colours.
    const std::string& colour(std::size_t j) const {
        // With a group size of 15 and ten colours, station 12 gives 12 % 15 = 12, then 12 % 10 =
        // 2, the third colour; station 15 starts again at the first. Both divisors must be
        // nonzero: group_size_of returns at least 1, and the palette has to be filled before the
        // first call.
        return palette[(j % static_cast<std::size_t>(group_size)) % palette.size()];
    }
    // The time of each row of the three regional series below, which are drawn against it position
    // by position.
    std::vector<Timestamp> regional_time;
    TimeSeries regional_mean, regional_min, regional_max;
    // File-name pieces for a fixed y axis and for the station range, so that charts made with
    // different settings do not overwrite each other.
    std::string yfix, mima;
    // Set only when both fix_y_axis and show_stations are on. The flag alone does not mean there
    // are limits, so the drawing functions test both before they use them.
    std::optional<std::pair<double, double>> y_limits;
    std::string ylabel;
};

// One station as the panels draw it: its times (converted) and values.
struct StationLine {
    std::vector<std::optional<Timestamp>> time;
    std::vector<double> value;
    Value display;   // site name with blanks for "_", or the id
    Value lon, lat, elevation;
};

// Reads one station afresh for each figure that shows it, so only the stations being drawn are
// held in converted form. A station without a site name is shown by its id. The other missing
// entries default to a text and not a number, which meta_line can print but the number formatting
// in individual_figures refuses.
StationLine station_line(const StationEntry& s, const Value& sid) {
    StationLine l;
    l.time = station_times(s.series["time"]);
    l.value = s.series["value"].to_doubles();
    l.display = display_name(info_or(s, "site_name", sid));
    l.elevation = info_or(s, "elevation_m", "");
    l.lon = info_or(s, "lon", "");
    l.lat = info_or(s, "lat", "");
    return l;
}

// NaN gets its own test, so that a missing elevation stored as a number is left out of the titles
// and not printed as "nan".
bool elevation_shown(const Value& e) {
    return truthy(e) && !(e.is_number_float() && std::isnan(e.get<double>()));
}

// "<name> (<id>) [lon: <lon>, lat: <lat>, elevation: <e> m]"
std::string meta_line(const StationLine& l, const Value& sid) {
    std::string out = fmt::format("{} ({}) [lon: {}, lat: {}", text_of(l.display), text_of(sid), text_of(l.lon),
                                  text_of(l.lat));
    if (elevation_shown(l.elevation)) out += fmt::format(", elevation: {} m", text_of(l.elevation));
    return out + "]";
}

void draw_station(plot::Axes& ax, const StationLine& l, const std::string& colour, double alpha, double lw,
                  double ms) {
    ax.plot(l.time, l.value,
            {.color = colour, .linewidth = lw, .alpha = alpha, .marker = "o", .markersize = ms,
             .label = text_of(l.display)});
}

// The regional band and, when asked for, the regional mean line.
void regional_context(plot::Axes& ax, const ObsSetup& st, bool band, bool mean) {
    if (band) {
        draw_range(ax, st.regional_time, st.regional_min.value, st.regional_max.value,
                   {.color = "gray", .alpha = 0.2, .label = "Station range"});
    }
    if (mean) {
        // Counts the means that are present, not the rows: for NaN, 4.2, NaN the count is 1, and
        // lone_value adds a marker. Passing the number of rows, 3, would leave that single value
        // invisible, as a line needs two points.
        const auto present = static_cast<std::size_t>(std::count_if(
            st.regional_mean.value.begin(), st.regional_mean.value.end(), [](double v) { return !std::isnan(v); }));
        ax.plot(st.regional_time, st.regional_mean.value,
                lone_value(line_from_style(utils::get_line_style("obs"), st.mean_label, 3.0), present));
    }
}

// Takes the setup as non-const because it sets mima for itself and for the later charts, so it has
// to run before them. It reads only the setup and never a.data, which may already have been
// released by then.
void regional_mean_figure(const plot_station_timeseries_grouped_or_subplots_args& a, ObsSetup& st) {
    plot::Figure fig({.figsize = std::array<double, 2>{12, 6}});
    plot::Axes& ax = fig.axes();
    st.mima = st.show_min_max ? "_minmax" : "";
    regional_context(ax, st, st.show_min_max, true);
    ax.set_xlabel("Time", {.fontsize = 10});
    ax.set_ylabel(st.ylabel, {.fontsize = 10});
    ax.set_title(a.plot_title, {.fontsize = 12, .pad = 10.0});
    utils::apply_time_axis_format(ax, optional_times(st.regional_time), st.force_full_year);
    span_lone_time(ax, optional_times(st.regional_time), a.tavg);
    if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
    grids(ax, true);
    ax.legend({.loc = "upper right", .fontsize = 9, .frameon = false, .ncol = 2, .make_room = true});
    save_formats(fig, a.config, a.plot_file_base + std::string(kRegionalMean) + st.mima + st.yfix, a.save_plot_formats);
}

// Expects no more stations than the group size, which the caller checks. That also keeps the
// subtitle to five lines at most when the station details are listed.
void single_panel(const plot_station_timeseries_grouped_or_subplots_args& a, const ObsSetup& st) {
    plot::Figure fig({.figsize = std::array<double, 2>{12, 6}});
    plot::Axes& ax = fig.axes();
    regional_context(ax, st, st.show_min_max, st.fix_y_axis);
    std::vector<std::string> subtitle_parts;
    for (std::size_t j = 0; j < st.station_ids.size(); ++j) {
        const Value& sid = st.station_ids[j];
        const StationLine l = station_line(a.data.at(sid), sid);
        if (st.group_size <= 5) subtitle_parts.push_back(meta_line(l, sid));
        draw_station(ax, l, st.colour(j), 0.7, 0.8, 3);
    }
    if (st.group_size <= 5) {
        fig.suptitle(a.plot_title, {.fontsize = 14});
        ax.set_title(join(subtitle_parts, "\n"), {.fontsize = 10});
    } else {
        ax.set_title(a.plot_title, {.fontsize = 14});
    }
    ax.set_xlabel("Time");
    ax.set_ylabel(st.ylabel);
    // The axis follows the regional times and not those of one station, so stations with shorter
    // records are shown against the whole period.
    utils::apply_time_axis_format(ax, optional_times(st.regional_time), st.force_full_year);
    span_lone_time(ax, optional_times(st.regional_time), a.tavg);
    if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
    ax.legend({.loc = "upper right", .fontsize = 9, .frameon = false, .ncol = 2, .make_room = true});
    save_formats(fig, a.config, a.plot_file_base + std::string(kAllStations) + st.mima + st.yfix, a.save_plot_formats);
}

void group_figures(const plot_station_timeseries_grouped_or_subplots_args& a, const ObsSetup& st) {
    const std::size_t n = st.station_ids.size();
    const std::size_t gs = static_cast<std::size_t>(st.group_size);
    // Rounds up, so a last group that is not full still gets a figure: 32 stations in groups of 15
    // give (32 + 14) / 15 = 3 groups, of 15, 15 and 2 stations.
    const std::size_t n_groups = (n + gs - 1) / gs;
    for (std::size_t i = 0; i < n_groups; ++i) {
        plot::Figure fig({.figsize = std::array<double, 2>{12, 6}});
        plot::Axes& ax = fig.axes();
        std::vector<std::string> subtitle_parts;
        // The second condition ends the last group at the final station. As j is the position
        // within the group, each group starts again at the first colour.
        for (std::size_t j = 0; j < gs && i * gs + j < n; ++j) {
            const Value& sid = st.station_ids[i * gs + j];
            const StationLine l = station_line(a.data.at(sid), sid);
            if (st.group_size <= 5) subtitle_parts.push_back(meta_line(l, sid));
            draw_station(ax, l, st.colour(j), 0.7, 0.8, 3);
        }
        // Small groups list their stations in place of a group number, so for them the number
        // stands only in the file name.
        if (st.group_size <= 5) {
            fig.suptitle(a.plot_title, {.fontsize = 14});
            ax.set_title(join(subtitle_parts, "\n"), {.fontsize = 10});
        } else {
            ax.set_title(fmt::format("{} (Group {})", a.plot_title, i + 1), {.fontsize = 14});
        }
        // Here the mean line needs both flags, while the single panel draws it for a fixed y axis
        // alone.
        regional_context(ax, st, st.show_min_max, st.show_min_max && st.fix_y_axis);
        ax.set_xlabel("Time", {.fontsize = 10});
        ax.set_ylabel(st.ylabel, {.fontsize = 10});
        utils::apply_time_axis_format(ax, optional_times(st.regional_time), st.force_full_year);
        span_lone_time(ax, optional_times(st.regional_time), a.tavg);
        if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
        grids(ax, true);
        ax.legend({.loc = "upper right", .fontsize = 8, .frameon = false, .ncol = 2, .make_room = true});
        // The name holds the group's number, the number of groups and the group size, so the third
        // of three groups of 15 ends in "_group_3of3gs15" before the optional pieces. Runs with
        // another group size therefore write other files.
        save_formats(fig, a.config,
                     fmt::format("{}_group_{}of{}gs{}{}{}", a.plot_file_base, i + 1, n_groups, st.group_size, st.mima,
                                 st.yfix),
                     a.save_plot_formats);
    }
}

void subplot_grid(const plot_station_timeseries_grouped_or_subplots_args& a, const ObsSetup& st) {
    const std::size_t n = st.station_ids.size();
    // Two panels to a row, rounded up: 7 stations take 4 rows and a figure 10 inches high. The
    // caller has made sure that there is at least one station, so there is at least one row.
    const int n_rows = static_cast<int>((n + 1) / 2);
    const double height = n_rows * 2.5;
    plot::Figure fig({.figsize = std::array<double, 2>{14, height}, .nrows = n_rows, .ncols = 2});
    for (std::size_t j = 0; j < n; ++j) {
        plot::Axes& ax = fig.axes(static_cast<int>(j));
        const Value& sid = st.station_ids[j];
        const StationLine l = station_line(a.data.at(sid), sid);
        draw_station(ax, l, st.colour(j), 0.7, 0.8, 3);
        regional_context(ax, st, st.show_min_max, st.show_min_max && st.fix_y_axis);
        if (st.group_size <= 5) {
            ax.set_title(meta_line(l, sid), {.fontsize = 10});
        } else {
            ax.set_title(text_of(l.display), {.fontsize = 12});
        }
        ax.set_xlabel("Time");
        ax.set_ylabel(st.ylabel);
        utils::apply_time_axis_format(ax, optional_times(st.regional_time), st.force_full_year);
        span_lone_time(ax, optional_times(st.regional_time), a.tavg);
        if (st.fix_y_axis && st.y_limits) ax.set_ylim(st.y_limits->first, st.y_limits->second);
        grids(ax, true);
        ax.legend({.loc = "upper right", .fontsize = 7, .frameon = false, .make_room = true});
    }
    // The height grows with the number of stations, so the last argument lets a raster image be
    // saved at a lower resolution when it would be too large for the drawing surface.
    save_formats(fig, a.config, a.plot_file_base + std::string(kSubplots) + st.mima + st.yfix, a.save_plot_formats,
                 false, false, true);
}

// Draws one chart per station on several workers. The lambda shares the setup, the arguments and
// the name register by reference, which holds because draw_stations returns only when the drawing
// is over. Errors derived from std::exception are caught inside the lambda, so one station's
// failure does not end the call for the others.
void individual_figures(const plot_station_timeseries_grouped_or_subplots_args& a, const ObsSetup& st) {
    const std::size_t n = st.station_ids.size();
    if (!st.show_stations || n < 2) return;
    log::info("Generating individual time series plots for {} stations", n);
    StationChartNames names;
    draw_stations(n, [&](std::size_t j, StationChart& chart) {
        const Value& sid = st.station_ids[j];
        try {
            const StationLine l = station_line(a.data.at(sid), sid);
            const std::string site_name_file = site_file_piece(l.display);
            plot::Figure& fig = chart.figure({.figsize = std::array<double, 2>{12, 6}});
            plot::Axes& ax = fig.axes();
            draw_station(ax, l, st.colour(j), 0.8, 1.2, 4);
            // Formats a number with fixed decimals, so 12.3456 with 2 gives "12.35". Anything that
            // is not a number throws, which the outer handler turns into a warning, and that
            // station gets no chart. This happens before a file name is taken, so a station
            // refused here uses up none.
            const auto fixed = [](const Value& v, int decimals) {
                if (!v.is_number()) {
                    throw ValueError(fmt::format("Unknown format code 'f' for object of type '{}'",
                                                 v.is_string() ? "str" : value_type_name(v)));
                }
                return fmt::format("{:.{}f}", v.get<double>(), decimals);
            };
            std::string subtitle = fmt::format("Lon: {}, Lat: {}", fixed(l.lon, 2), fixed(l.lat, 2));
            if (elevation_shown(l.elevation)) subtitle += fmt::format(", Elevation: {} m", fixed(l.elevation, 0));
            fig.suptitle(fmt::format("{}\n{} ({})", a.plot_title, text_of(l.display), text_of(sid)), {.fontsize = 14});
            ax.set_title(subtitle, {.fontsize = 10});
            ax.set_xlabel("Time");
            ax.set_ylabel(st.ylabel);
            // Unlike the shared panels, this chart takes its time axis from the station's own
            // times, and the fixed y limits are not applied.
            utils::apply_time_axis_format(ax, l.time, st.force_full_year);
            span_lone_time(ax, l.time, a.tavg);
            ax.legend({.loc = "best", .make_room = true});
            ax.grid(true, {.alpha = 0.3});
            std::string piece;
            // All workers share the name register, so names are given out one station at a time
            // and in station order. Taken outside the turn, the calls could overlap, and which of
            // two stations with the same site name gets which file name would depend on the speed
            // of the workers.
            chart.in_turn([&] {
                piece = names.take(site_name_file, sid, "", piece_room(a.plot_file_base + "_", "", a.save_plot_formats));
            });
            // A chart drawn and not saved is a failure of the run, not a
            // station the data leave out.
            try {
                // The messages go into the chart's notes and not straight to the log, so that
                // lines from different workers do not mix.
                save_formats(fig, a.config, a.plot_file_base + "_" + piece, a.save_plot_formats, true, a.debug, false,
                             &chart.notes);
            } catch (const std::exception& e) {
                chart.notes.error("Time-series chart under {} of station {} not drawn: {}", a.plot_file_base,
                                  text_of(sid), e.what());
            }
        } catch (const std::exception& e) {
            chart.notes.warning("Failed to generate individual plot for station {}: {}", text_of(sid), e.what());
        }
    });
}

}  // namespace

void plot_station_timeseries_grouped_or_subplots(const plot_station_timeseries_grouped_or_subplots_args& a) {
    const chart_style::ChartTheme theme;
    static constexpr std::string_view kName = "plot_station_timeseries_grouped_or_subplots";
    log::frame_start(a.debug, kName);
    const Value& c = a.config;
    ObsSetup st;
    st.plot_mode = text_of(get(c, "plot_mode", "grouped"));
    st.group_size = group_size_of(c);
    st.fix_y_axis = truthy(get(c, "fix_y_axis"));
    st.show_stations = truthy(get(c, "show_stations"));
    st.show_min_max = truthy(get(c, "show_min_max"));
    st.force_full_year = get(c, "force_full_year");
    const bool use_mod = truthy(get(c, "use_mod", false));
    const bool use_obs = truthy(get(c, "use_obs", true));
    // The model label is used only when the model is on and observations are off; with both on,
    // the mean is labelled as an observation.
    st.mean_label = use_mod && !use_obs ? "Model (mean)" : "Observation (mean)";

    st.station_ids = sorted_station_ids(a.data);
    st.palette = plot::colorblind_palette(10);
    {
        // The stations side by side, as long as the regional lines are
        // worked out: none of the charts reads them after.
        std::vector<std::pair<Value, TimeSeries>> series;
        for (const Value& sid : st.station_ids) {
            const StationEntry& s = a.data.at(sid);
            // Repeated times are collapsed before the join, which lines the stations up by time.
            TimeSeries t = collapse_duplicates(station_times(s.series["time"]), s.series["value"].to_doubles());
            // A station left with no rows takes no part in the regional lines, but it stays in
            // station_ids. It still counts towards the group size and is still handed to the
            // station charts.
            if (!t.empty()) series.emplace_back(sid, std::move(t));
        }
        if (series.empty()) {
            log::warning("No valid station series for regional time series plot.");
            return;
        }
        const StationTable regional = join_series(series);
        // The joined table now holds the values, so the separate copies are dropped before the row
        // statistics are worked out.
        series = {};
        st.regional_mean = row_mean(regional);
        st.regional_min = row_min(regional);
        st.regional_max = row_max(regional);
        st.regional_time = regional.time;
        if (st.fix_y_axis && st.show_stations) {
            st.yfix = "_yfixed";
            std::vector<double> pool;
            // The limits cover every station value and not just the regional mean, so the station
            // lines drawn later fit as well. For values from 10 to 30 the padding is 5 % of 20,
            // which gives limits of 9 and 31; missing values are ignored.
            for (const auto& col : regional.columns) pool.insert(pool.end(), col.begin(), col.end());
            st.y_limits = padded_limits(pool);
        }
    }
    st.ylabel = detail::axis_label(py_str(a.variable), a.unit);
    // Releases the station data early only when no station charts follow, since those read a.data
    // again. The regional chart needs nothing beyond the setup.
    if (!st.show_stations && a.release) *a.release = StationWiseDictionary();

    // Drawn apart from the rest, so a failure here is logged and the station charts are still
    // tried.
    draw_alone("Regional time-series chart of " + a.plot_file_base + " not drawn", [&] { regional_mean_figure(a, st); });
    if (!st.show_stations) {
        log::frame_end(a.debug, kName);
        return;
    }

    const std::size_t n = st.station_ids.size();
    // A count equal to the group size still fits: with a size of 15, 15 stations go to the single
    // panel and 16 to the configured mode.
    if (n > static_cast<std::size_t>(st.group_size)) {
        log::info("Too many stations ({}), using '{}' mode instead of single-plot.", n, st.plot_mode);
    } else {
        try {
            single_panel(a, st);
            return;
        } catch (const std::exception& e) {
            // The error is not passed on; control continues to the mode selection below, as it
            // does for too many stations.
            log::warning("Single-panel time series plot failed: {}. Falling back to '{}' mode.", e.what(),
                         st.plot_mode);
        }
    }
    if (st.plot_mode == "grouped") {
        group_figures(a, st);
    } else if (st.plot_mode == "subplots") {
        subplot_grid(a, st);
    } else {
        // The mode is checked only at this point, after the regional chart has been attempted. An
        // unknown mode therefore raises an error only when the station charts were asked for and
        // no single panel was made.
        const std::string msg = "Unsupported plot_mode: " + st.plot_mode;
        log::error("{}", msg);
        throw ValueError(msg);
    }
    individual_figures(a, st);
    log::frame_end(a.debug, kName);
}

}  // namespace zem::series_charts

#pragma once
// Pieces shared by the chart units of the series charts: configuration
// texts, experiment labels, file-name pieces, figure decoration and saving,
// and the per-station charts drawn side by side.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "zem/plot/figure.hpp"
#include "zem/charts/series_charts.hpp"

namespace zem::series_charts::detail {

using LabelMap = tsl::ordered_map<std::string, std::string>;

// The items of a comma-separated configuration text (a list gives its items
// as texts), stripped of blanks; empty items dropped when `drop_empty`.
std::vector<std::string> config_items(const Value& v, bool drop_empty);

// Experiment name to label, pairing the two lists by position up to the
// shorter one; a later pairing of the same name wins.
LabelMap pair_labels(const std::vector<std::string>& names, const std::vector<std::string>& labels);

// The experiment name of a value key: the key with every occurrence of
// "<variable>_" removed.
std::string experiment_name(const std::string& key, const std::string& variable);
// Its display label: the map's entry for the experiment name, else the key.
std::string experiment_label(const std::string& key, const std::string& variable, const LabelMap& labels);

// An axis label: `text`, and the unit in brackets where there is one (the
// values of several units name none).
std::string axis_label(const std::string& text, const std::optional<std::string>& unit);

// The text of a configuration value as the titles write it: texts as they
// are, null as "None", other values in their plain text form.
std::string text_of(const Value& v);

// A station's display name: a text site name with "_" turned into blanks;
// any other value unchanged.
Value display_name(const Value& site_name);

// The file-name piece of a station's chart from its display name: the
// sanitised name; none for a missing name (null or NaN), so that the chart
// is filed under the station's id (StationChartNames::take) and not under
// "None" or "nan", which names no station.
std::string site_file_piece(const Value& display);

// A station's info entry, or `def` when it has none.
Value info_or(const StationEntry& s, std::string_view key, const Value& def);

// The values of a series column as numbers (NaN where missing).
std::vector<double> numbers(const StationEntry& s, const std::string& key);
// A station's times: its "time" column as station_times reads it; none
// without one.
std::vector<std::optional<Timestamp>> times_of(const StationEntry& s);
// True when the column holds at least one present value.
bool any_present(const Column& c);

// The endings of the charts a station file's base carries of its own
// (own_chart_stem reads them too).
inline constexpr std::string_view kRegionalMean = "_regional_mean";
inline constexpr std::string_view kRegionalBias = "_regional_bias";
inline constexpr std::string_view kAllStations = "_all";
inline constexpr std::string_view kSubplots = "_subplots";
inline constexpr std::string_view kStatisticsCharts = "_stats_plot";
// The statistics charts' pieces after kStatisticsCharts and "_" (their
// titles, blanks as "_"); defined beside the charts.
const std::vector<std::string>& statistics_chart_pieces();

// The bytes left for a station's piece in the files `before` + piece +
// `after` + "." + format, within the file system's limit on one name.
std::size_t piece_room(const std::string& before, const std::string& after, const std::vector<std::string>& formats);

// The smallest and largest of the values added (missing ones left out),
// kept as they come: a fixed y range over every value a set of charts
// draws without holding those values.
class ValueSpan {
public:
    void add(double v) {
        if (std::isnan(v)) return;
        lo_ = std::min(lo_, v);
        hi_ = std::max(hi_, v);
    }
    void add(std::span<const double> values) {
        for (double v : values) add(v);
    }
    bool empty() const { return lo_ > hi_; }
    // 5 % of the span added on each side (0.1 when all values are equal);
    // (0, 1) when no value was added.
    std::pair<double, double> padded() const;

private:
    double lo_ = std::numeric_limits<double>::infinity();
    double hi_ = -std::numeric_limits<double>::infinity();
};

// Fixed y limits of a pool of values: ValueSpan::padded of its values.
std::pair<double, double> padded_limits(std::span<const double> values);

// Log lines kept to be logged later, on another thread: the lines of a
// station's chart drawn on a worker, logged by the calling thread in the
// order of the stations. Lines below the logger's level are not kept.
class NoteLines {
public:
    template <class... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        note(log::Level::debug, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        note(log::Level::info, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        note(log::Level::warning, f, fmt::make_format_args(args...));
    }
    template <class... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        note(log::Level::error, f, fmt::make_format_args(args...));
    }
    void note(log::Level level, fmt::string_view f, fmt::format_args args);
    // Logs the lines kept, in order, and forgets them.
    void replay();

private:
    std::vector<std::pair<log::Level, std::string>> lines_;
};

// Saves `fig` once per format as stem + "." + format at the format's
// resolution with a tight box, creating the folder. A format the plot
// layer does not write is refused (ValueError) before its name is built.
// Logs "Saved: <file>" at info level, or with `individual` the debug line
// "Saved individual station plot: <file>" when `debug` is true; into
// `notes` when given, else straight away.
// With `fit_raster`, a raster image too large for the drawing surfaces at
// its resolution is saved at the largest resolution that fits, with a
// warning.
void save_formats(plot::Figure& fig, const Value& config, const std::string& stem,
                  const std::vector<std::string>& formats, bool individual = false, bool debug = false,
                  bool fit_raster = false, NoteLines* notes = nullptr);

// One line of a station's chart: what it draws (an experiment's or the
// observations' key), its points, and its line style, which is given out
// in the order of the stations (StationChart::in_turn).
struct KeyedLine {
    const std::string* key;
    std::vector<std::optional<Timestamp>> t;
    std::vector<double> v;
    Value style;
};

// One station's chart while it is made on a worker (see draw_stations).
class StationChart {
public:
    // The station's figure, closed on the calling thread after the
    // station's log lines (a figure made here again replaces the last).
    plot::Figure& figure(const plot::figure_args& args);
    // Runs `fn` once every station before this one has had its turn (or
    // has finished without taking it): for what must happen in the order
    // of the stations, such as giving out file names or the experiments'
    // line styles. Once per station at most.
    void in_turn(const std::function<void()>& fn);
    // The log lines of the station's chart.
    NoteLines notes;

private:
    friend void draw_stations(std::size_t, const std::function<void(std::size_t, StationChart&)>&);
    struct Turns;
    StationChart(std::size_t index, Turns& turns) : index_(index), turns_(&turns) {}
    void pass_turn();  // unless taken
    std::size_t index_;
    Turns* turns_;
    bool turn_taken_ = false;
    std::unique_ptr<plot::Figure> figure_;
    std::exception_ptr error_;
};

// The charts of stations 0..count-1, one per station, made side by side on
// a few workers by draw(k, chart), each station's chart on one thread.
// What draw(k, chart) logs goes into chart.notes; the calling thread logs
// each station's lines and closes its figure, station by station in
// order, as in drawing them one after the other. The first station whose
// draw throws ends the call with its error, after the lines of the
// stations before it and its own (stations after it may have been drawn
// meanwhile).
void draw_stations(std::size_t count, const std::function<void(std::size_t, StationChart&)>& draw);

// draw_stations with each station's chart drawn apart from the others' (as
// draw_alone does): a station whose draw throws gets the error line
// "<what> of station <id> not drawn: <cause>" among its lines, and the
// stations after it are drawn.
void draw_stations_apart(const std::vector<Value>& station_ids, const std::string& what,
                         const std::function<void(std::size_t, StationChart&)>& draw);

// The largest resolution at which a figure of this size (inches, with the
// pads of a tight crop) stays within the largest raster side; none when
// `dpi` already fits.
std::optional<double> fitting_dpi(double width_in, double height_in, double dpi);

// Missing band values filled: linearly by position between known values,
// with the last known value after them and the first known value before.
std::vector<double> fill_band(std::vector<double> v);

// Line settings of a style mapping on top of a label and z-order; a mapping
// that brings its own label or z-order is refused (TypeError).
plot::line_args line_from_style(const Value& style, const std::string& label, std::optional<double> zorder);

// The grids, legend and ticks the collocated and bias charts share.
void grids(plot::Axes& ax, bool coloured);
void tick_labels(plot::Axes& ax, double size = 12, double pad = 6);

// A series of one chart that may hold a single time (an annual mean over a
// period shorter than a year): a line through one point draws nothing, so
// a lone value is a marker and a range one time wide a bar through it.
// `lone_value` adds the marker to `line` when `n_values` is 1.
plot::line_args lone_value(plot::line_args line, std::size_t n_values);
// The range between `lo` and `hi` over `times`: a shaded band, or a bar
// when there is one time.
void draw_range(plot::Axes& ax, const std::vector<Timestamp>& times, const std::vector<double>& lo,
                const std::vector<double>& hi, const plot::fill_args& band);
// The week, month or year (by `tavg`: "weekly", "monthly", "annual") that
// `t` lies in: its start, and its end (none past the calendar's reach);
// none for any other average.
std::optional<std::pair<Timestamp, std::optional<Timestamp>>> calendar_period(const Timestamp& t,
                                                                              std::string_view tavg);

// A chart whose values all stand at one time spans the period that time
// stands for (its week, month or year for those averages, else its day),
// not the few days the plotting layer gives a lone point; other charts are
// left alone.
void span_lone_time(plot::Axes& ax, std::span<const std::optional<Timestamp>> times,
                    const std::optional<std::string>& tavg);

// Times as the time-axis helper takes them.
std::vector<std::optional<Timestamp>> optional_times(std::span<const Timestamp> t);

// The variable of a chart call: TypeError when none was given.
const std::string& require_variable(const std::optional<std::string>& variable, std::string_view function);

}  // namespace zem::series_charts::detail

// Shared pieces of zem::stations: station maps, the one-time warning flags,
// the testing hooks, and the file-name pieces and chart calls of the station
// step and the collocation.
#include "zem/stations/stations.hpp"

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/stations/stations_internal.hpp"

namespace zem::stations {

namespace {
template <class Entries>
auto* find_entry(Entries& values, std::string_view key) {
    for (auto& [name, entry] : values) {
        if (name == key) return &entry;
    }
    return static_cast<decltype(&values.front().second)>(nullptr);
}
}  // namespace

const ValueEntry* StationEntry::find(std::string_view key) const { return find_entry(values, key); }
ValueEntry* StationEntry::find(std::string_view key) { return find_entry(values, key); }

namespace detail {
bool& spatial_flag() {
    static bool shown = false;
    return shown;
}
bool& temporal_flag() {
    static bool shown = false;
    return shown;
}
testing::Callees& callees() {
    static testing::Callees c;
    return c;
}

// A piece of a file name must stay one piece: no "/" (another folder) and
// no NUL (a cut name).
void check_piece(std::string_view what, std::string_view piece) {
    if (piece.find('/') != std::string_view::npos || piece.find('\0') != std::string_view::npos) {
        throw ValueError(fmt::format("{} must not hold '/' or a NUL character: {}", what, py_repr(std::string(piece))));
    }
}

std::string yyyymmdd(const Timestamp& t) { return format_timestamp(t, "%Y%m%d"); }

// The base joined with a suffix piece; an empty suffix leaves the base as it is.
std::string join_base(const std::string& base, const std::string& suffix) {
    return suffix.empty() ? base : base + "_" + suffix;
}

void call_location_map(const testing::LocationMapCall& c) {
    series_charts::draw_alone("Station location map of " + c.plot_file_base + " not drawn", [&] {
        if (auto& f = detail::callees().station_location_map) return f(c);
        map_plots::station_location_map_plot_from_file(
            {.data_file_base = c.data_file_base, .data_format = c.data_format, .region = c.region,
             .obs_type = c.obs_type, .region_bounds = c.region_bounds, .plot_file_base = c.plot_file_base,
             .save_plot_formats = c.save_plot_formats, .plot_title = c.plot_title, .start_date = c.start_date,
             .end_date = c.end_date, .variable = c.variable, .debug = c.debug, .exp = c.exp, .config = &c.config});
    });
    memory::release_free_memory();  // the table the chart read from its file
}

void call_value_map(const testing::ValueMapCall& c) {
    series_charts::draw_alone("Station value map of " + c.plot_file_base + " not drawn", [&] {
        if (auto& f = detail::callees().station_value_map) return f(c);
        map_plots::station_value_map_plot_from_file(
            {.data_file_base = c.data_file_base, .data_format = c.data_format, .region = c.region,
             .obs_type = c.obs_type, .time_avg = c.time_avg, .region_bounds = c.region_bounds,
             .plot_file_base = c.plot_file_base, .save_plot_formats = c.save_plot_formats,
             .plot_title = c.plot_title, .start_date = c.start_date, .end_date = c.end_date,
             .variable = c.variable, .exp = c.exp, .debug = c.debug, .config = &c.config, .in_unit = c.in_unit});
    });
    memory::release_free_memory();  // the table the chart read from its file
}

void call_time_series_plot(const testing::TimeSeriesPlotCall& c) {
    // A collocated file's charts are drawn apart from its statistics table
    // (process_time_series_plot_from_file): what fails here is the table or
    // the reading of the file.
    const std::string what = c.use_collocation.value_or(false)
                                  ? "Time-series charts and statistics of " + c.plot_file_base + " not made"
                                  : "Station time-series charts of " + c.plot_file_base + " not drawn";
    series_charts::draw_alone(what, [&] {
        if (auto& f = detail::callees().time_series_plot) return f(c);
        series_charts::process_time_series_plot_from_file(
            {.data_file_base = c.data_file_base, .data_format = c.data_format,
             .model_files_dict = c.model_files_dict, .plot_file_base = c.plot_file_base,
             .save_plot_formats = c.save_plot_formats, .config = c.config, .plot_title = c.plot_title,
             .variable = c.variable, .tavg = c.tavg, .debug = c.debug,
             .use_collocation = c.use_collocation.value_or(false), .in_unit = c.in_unit});
    });
    memory::release_free_memory();  // the table the chart read from its file
}
}  // namespace detail

std::string series_suffix(const series_suffix_args& a) {
    return a.suffix + "_" + a.var + "_" + a.sdate + "-" + a.edate + "_" + a.tavg;
}

std::string series_file_base(const std::string& output_base, const std::string& suffix2,
                             const std::optional<std::string>& exp) {
    return detail::join_base(output_base, suffix2) + (exp ? "_mod_" + *exp : "");
}

bool _spatial_interp_warning_shown() { return detail::spatial_flag(); }
bool _temporal_interp_warning_shown() { return detail::temporal_flag(); }

namespace testing {
void reset_flags() {
    detail::spatial_flag() = false;
    detail::temporal_flag() = false;
    log::testing::forget_warnings_once();
}
void set_callees(Callees c) { detail::callees() = std::move(c); }
void reset_callees() { detail::callees() = Callees{}; }
}  // namespace testing

}  // namespace zem::stations

// Entry points not built yet.
#include "zem/base/errors.hpp"
#include "zem/series_charts.hpp"

namespace zem::series_charts {

namespace {
// Being [[noreturn]] lets the functions below that return a value end with this call and no return
// statement; without it their control would seem to run off the end. Each caller spells out its
// own name, so not_yet("row_mean") throws with the text "row_mean is not built yet".
[[noreturn]] void not_yet(const char* name) { throw NotImplementedError(std::string(name) + " is not built yet"); }
}  // namespace

// The parameter stays unnamed because it is never read: empty or invalid arguments end in the same
// exception as valid ones.
void plot_station_timeseries_collocation(const plot_station_timeseries_collocation_args&) {
    not_yet("plot_station_timeseries_collocation");
}
void plot_station_timeseries_bias(const plot_station_timeseries_bias_args&) { not_yet("plot_station_timeseries_bias"); }
// Neither true nor false reaches the caller, so a test of the result is never evaluated; the
// exception passes it by.
bool plot_station_bias_collocation(const plot_station_bias_collocation_args&) {
    not_yet("plot_station_bias_collocation");
}
void plot_station_timeseries_grouped_or_subplots(const plot_station_timeseries_grouped_or_subplots_args&) {
    not_yet("plot_station_timeseries_grouped_or_subplots");
}
void process_time_series_plot_from_file(const process_time_series_plot_from_file_args&) {
    not_yet("process_time_series_plot_from_file");
}
void extend_process_time_series_with_stats(const extend_process_time_series_with_stats_args&) {
    not_yet("extend_process_time_series_with_stats");
}
std::vector<std::optional<Timestamp>> station_times(const Column&) { not_yet("station_times"); }
// The two spans are not checked for equal length before the throw.
TimeSeries collapse_duplicates(std::span<const std::optional<Timestamp>>, std::span<const double>) {
    not_yet("collapse_duplicates");
}
StationTable join_series(const std::vector<std::pair<Value, TimeSeries>>&) { not_yet("join_series"); }
TimeSeries row_mean(const StationTable&) { not_yet("row_mean"); }
TimeSeries row_min(const StationTable&) { not_yet("row_min"); }
TimeSeries row_max(const StationTable&) { not_yet("row_max"); }
TimeSeries row_std_sample(const StationTable&) { not_yet("row_std_sample"); }
PairedRegionalStats compute_paired_regional_stats(const StationWiseDictionary&, const std::vector<Value>&,
                                                  const std::optional<std::string>&, const std::vector<std::string>&) {
    not_yet("compute_paired_regional_stats");
}
StationTable get_series_for_key(const StationWiseDictionary&, const std::vector<Value>&, const std::string&) {
    not_yet("get_series_for_key");
}
// The exception is distinct from an empty optional: std::nullopt is not returned for any input.
std::optional<std::pair<TimeSeries, TimeSeries>> compute_bias_and_rmse(const TimeSeries&, const TimeSeries&) {
    not_yet("compute_bias_and_rmse");
}
std::vector<Value> sorted_station_ids(const StationWiseDictionary&) { not_yet("sorted_station_ids"); }
StationFileData build_station_wise_dictionary(const Table&, const Value&, const std::optional<std::string>&, bool,
                                              bool) {
    not_yet("build_station_wise_dictionary");
}
// Throws for every text, the empty one included, rather than answering false.
bool is_degc_like(std::string_view) { not_yet("is_degc_like"); }

}  // namespace zem::series_charts

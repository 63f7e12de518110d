// The station step, the station files and the collocation.
#include "zem/base/errors.hpp"
#include "zem/stations.hpp"

namespace zem::stations {

// The functions of this group throw NotImplementedError naming themselves, whatever they are
// given, so a caller that wants to go on must catch it.
std::pair<std::string, Value> get_plot_title_and_attrs(const get_plot_title_and_attrs_args&) {
    throw NotImplementedError("get_plot_title_and_attrs is not built yet");
}
// Nothing is written or drawn before the throw, so no partial output is left behind.
void save_and_plot_station_data(const save_and_plot_station_data_args&) {
    throw NotImplementedError("save_and_plot_station_data is not built yet");
}
// The exception leaves before any StationStepResult exists, so there is no partly filled result to
// check.
StationStepResult process_station_variable(const process_station_variable_args&) {
    throw NotImplementedError("process_station_variable is not built yet");
}
Value handle_station_map_without_variable(const handle_station_map_without_variable_args&) {
    throw NotImplementedError("handle_station_map_without_variable is not built yet");
}
void save_station_coordinates(const save_station_coordinates_args&) {
    throw NotImplementedError("save_station_coordinates is not built yet");
}
void save_station_time_series(const save_station_time_series_args&) {
    throw NotImplementedError("save_station_time_series is not built yet");
}
// Throws without touching any dataset or file.
void collocate_datasets(const collocate_datasets_args&) {
    throw NotImplementedError("collocate_datasets is not built yet");
}
void merge_obs_mod(const merge_obs_mod_args&) { throw NotImplementedError("merge_obs_mod is not built yet"); }

}  // namespace zem::stations

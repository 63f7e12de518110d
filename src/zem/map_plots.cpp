/*
 * Answers each map plot call, and the call that loads collocation data, with a NotImplementedError
 * that names the function. Arguments are left unread and nothing is drawn or returned, so a caller
 * has to be ready for the exception.
 */
#include "zem/map_plots.hpp"

#include "zem/base/errors.hpp"

namespace zem::map_plots {

namespace {
// Marked noreturn so that a function with a return type may end in this call without a return
// statement.
[[noreturn]] void not_built(const char* name) {
    throw NotImplementedError(std::string("map_plots.") + name + " is not built yet");
}
}  // namespace

void station_location_map_plot_from_file(const station_location_map_plot_from_file_args&) {
    not_built("station_location_map_plot_from_file");
}
void station_value_map_plot_from_file(const station_value_map_plot_from_file_args&) {
    not_built("station_value_map_plot_from_file");
}
void plot_surface_collocation_map(const plot_surface_collocation_map_args&) {
    not_built("plot_surface_collocation_map");
}
void plot_surface_map(const plot_surface_map_args&) { not_built("plot_surface_map"); }
void plot_burden_map(const plot_burden_map_args&) { not_built("plot_burden_map"); }
void plot_zonal_map(const plot_zonal_map_args&) { not_built("plot_zonal_map"); }
void plot_meridional_map(const plot_meridional_map_args&) { not_built("plot_meridional_map"); }
std::optional<Table> _load_collocation_data_from_file(const _load_collocation_data_from_file_args&) {
    not_built("_load_collocation_data_from_file");
}

}  // namespace zem::map_plots

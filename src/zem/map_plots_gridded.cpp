/*
 * Answers the calls for collocation, surface, burden, zonal and meridional maps with a
 * NotImplementedError. Each function throws its own message, beginning with "map_plots." and the
 * function's name, before it looks at its arguments, so no state changes.
 */
#include "zem/base/errors.hpp"
#include "zem/map_plots.hpp"
#include "zem/map_plots_internal.hpp"

namespace zem::map_plots {

void plot_surface_collocation_map(const plot_surface_collocation_map_args&) {
    throw NotImplementedError("map_plots.plot_surface_collocation_map is not built yet");
}
void plot_surface_map(const plot_surface_map_args&) {
    throw NotImplementedError("map_plots.plot_surface_map is not built yet");
}
void plot_burden_map(const plot_burden_map_args&) {
    throw NotImplementedError("map_plots.plot_burden_map is not built yet");
}
void plot_zonal_map(const plot_zonal_map_args&) {
    throw NotImplementedError("map_plots.plot_zonal_map is not built yet");
}
void plot_meridional_map(const plot_meridional_map_args&) {
    throw NotImplementedError("map_plots.plot_meridional_map is not built yet");
}

}  // namespace zem::map_plots

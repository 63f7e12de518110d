/*
 * Answers each of the shared map plot helpers (dates, file names, labels, scaling factors,
 * colorbar ticks) with a NotImplementedError. All of them go through one throwing function, which
 * puts the helper's name into the message. No argument is read, no file is written and no value
 * comes back, so the exception is the sole result a caller can see.
 */
#include "zem/map_plots_common.hpp"

#include "zem/base/errors.hpp"

namespace zem::map_plots {

namespace {
// The noreturn mark lets the helpers below that promise a string, a number or a struct consist of
// this call alone. `name` is joined to the "map_plots." prefix, so it must be given without one.
[[noreturn]] void not_built(const char* name) {
    throw NotImplementedError(std::string("map_plots.") + name + " is not built yet");
}
}  // namespace

std::optional<Timestamp> to_timestamp(const DateArg&) { not_built("to_timestamp"); }
std::string date_compact(const DateArg&) { not_built("date_compact"); }
std::string safe_name_component(const std::string&) { not_built("safe_name_component"); }
std::string construct_map_filename(const construct_map_filename_args&) { not_built("construct_map_filename"); }
std::string get_plot_file_base(const get_plot_file_base_args&) { not_built("get_plot_file_base"); }
// Throws before the figure or the paths are touched, so the figure stays as the caller made it.
void _save_plot_file(plot::Figure&, const std::string&, const std::string&, const std::vector<std::string>&, bool,
                     const Value*, const std::string&) {
    not_built("_save_plot_file");
}
std::string _get_experiment_label(const std::string&, const Value*) { not_built("_get_experiment_label"); }
std::string format_variable_name(const std::string&) { not_built("format_variable_name"); }
std::string format_unit_scientific(const std::optional<std::string>&) { not_built("format_unit_scientific"); }
std::optional<double> calculate_unified_scaling_factor_from_experiments(
    const calculate_unified_scaling_factor_from_experiments_args&) {
    not_built("calculate_unified_scaling_factor_from_experiments");
}
double calculate_unified_scaling_factor_from_data(const std::vector<std::span<const double>>&, const std::string&,
                                                  bool) {
    not_built("calculate_unified_scaling_factor_from_data");
}
double _get_scaling_factor_for_normalization(std::span<const double>, const std::string&, bool) {
    not_built("_get_scaling_factor_for_normalization");
}
NormalizedScaleTicks _get_normalized_scale_ticks_and_contours() {
    not_built("_get_normalized_scale_ticks_and_contours");
}
ColorbarTicks _calculate_colorbar_ticks_and_levels(const _calculate_colorbar_ticks_and_levels_args&) {
    not_built("_calculate_colorbar_ticks_and_levels");
}
void _format_colorbar_label_and_ticks(const _format_colorbar_label_and_ticks_args&) {
    not_built("_format_colorbar_label_and_ticks");
}

}  // namespace zem::map_plots

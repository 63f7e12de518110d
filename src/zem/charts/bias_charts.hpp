#pragma once
// zem::bias_charts: the map of station biases drawn from a bias table.
#include <string>
#include <vector>

namespace zem::bias_charts {

// Draws one point per row of the bias table `bias_file` at (lon_obs,
// lat_obs), coloured by `bias` through "RdBu_r" with a two-slope norm
// -50/0/50 (values beyond take the end colours), over coastlines, dotted
// borders and labelled degree grid lines, with a vertical colour bar
// labelled "<var> Bias (<unit>)" ("<var> Bias" when the file gives `bias`
// no unit) and the title "Bias exp - <var> - region (time_avg)". Saves
// "<output_base>_region_<var>_time_avg_BIAS_exp.<fmt>" for each format at
// the style's "savefig.dpi", creating the folder, and logs
// "Saved bias plot: <file>" after each.
//
// The table is a ".csv" file (read through zem::io, which also gives its
// column units) or a ".nc" file flattened to one row per point of its
// dimensions (fill values and scale/offset decoded); the endings are
// compared case-sensitively. Any other ending prints
// "[ERROR] Could not load bias file: <path>" on standard output and draws
// nothing. Rows with a missing position or bias are not drawn. Longitudes
// are drawn in the convention (-180..180 or 0..360) that spans less, and
// the map shows the data's region rounded to 5 degrees.
//
// Errors reach the caller: a file that cannot be read, a missing column
// (KeyError naming it), a format the plot layer cannot write. Images saved
// before a failing one stay.
void plot_bias_from_file(const std::string& bias_file, const std::string& var, const std::string& output_base,
                         const std::vector<std::string>& save_formats = {"png", "pdf"});

}  // namespace zem::bias_charts

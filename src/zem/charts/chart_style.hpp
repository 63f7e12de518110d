#pragma once
// zem::chart_style: the house style of the charts, for outside callers that
// want it before they draw.
namespace zem::chart_style {

// Sets twelve parameters of the process-wide plot style in one update:
// "figure.dpi" 150, "savefig.dpi" 300, "font.size" 12, "axes.titlesize" 14,
// "axes.labelsize" 12, "legend.fontsize" 10, "xtick.labelsize" 10,
// "ytick.labelsize" 10, "figure.facecolor" "white", "axes.edgecolor"
// "black", "axes.linewidth" 0.8, "legend.frameon" false. Every other
// parameter keeps its value; the settings hold for every figure made after
// the call. Calling it again changes nothing further.
void set_zem_plot_style();

}  // namespace zem::chart_style

#include "zem/charts/chart_style.hpp"

#include "zem/base/config.hpp"
#include "zem/plot/style.hpp"

namespace zem::chart_style {

ChartTheme::ChartTheme() { plot::set_theme("whitegrid"); }

void set_zem_plot_style() {
    // one update, in this order: sizes as integers, the frame width a real
    // number, colours by name, the legend frame a boolean
    Value params = Value::object();
    params["figure.dpi"] = 150;
    params["savefig.dpi"] = 300;
    params["font.size"] = 12;
    params["axes.titlesize"] = 14;
    params["axes.labelsize"] = 12;
    params["legend.fontsize"] = 10;
    params["xtick.labelsize"] = 10;
    params["ytick.labelsize"] = 10;
    params["figure.facecolor"] = "white";
    params["axes.edgecolor"] = "black";
    params["axes.linewidth"] = 0.8;
    params["legend.frameon"] = false;
    plot::update_style(params);
}

}  // namespace zem::chart_style

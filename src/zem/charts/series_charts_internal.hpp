#pragma once
// Pieces shared by the chart units of the series charts: configuration
// texts, experiment labels, file-name pieces, figure decoration and saving.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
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

// The text of a configuration value as the titles write it: texts as they
// are, null as "None", other values in their plain text form.
std::string text_of(const Value& v);

// A station's display name: a text site name with "_" turned into blanks;
// any other value unchanged.
Value display_name(const Value& site_name);

// A station's info entry, or `def` when it has none.
Value info_or(const StationEntry& s, std::string_view key, const Value& def);

// The values of a series column as numbers (NaN where missing).
std::vector<double> numbers(const StationEntry& s, const std::string& key);
// True when the column holds at least one present value.
bool any_present(const Column& c);

// Station ids that become file-name pieces, kept apart within one call: a
// piece that is empty or already given out gets "_" and the sanitised
// station id (a number when even that is taken).
class FilePieces {
public:
    std::string take(const std::string& piece, const Value& station_id);

private:
    std::set<std::string> used_;
};

// Fixed y limits of a pool of values: 5 % of the span added on each side
// (0.1 when all values are equal); (0, 1) for an empty pool.
std::pair<double, double> padded_limits(std::span<const double> values);

// Saves `fig` once per format as stem + "." + format at the format's
// resolution with a tight box, creating the folder. A format the plot
// layer does not write is refused (ValueError) before its name is built.
// Logs "Saved: <file>" at info level, or with `individual` the debug line
// "Saved individual station plot: <file>" when `debug` is true.
// With `fit_raster`, a raster image too large for the drawing surfaces at
// its resolution is saved at the largest resolution that fits, with a
// warning.
void save_formats(plot::Figure& fig, const Value& config, const std::string& stem,
                  const std::vector<std::string>& formats, bool individual = false, bool debug = false,
                  bool fit_raster = false);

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

// Times as the time-axis helper takes them.
std::vector<std::optional<Timestamp>> optional_times(std::span<const Timestamp> t);

// The variable of a chart call: TypeError when none was given.
const std::string& require_variable(const std::optional<std::string>& variable, std::string_view function);

}  // namespace zem::series_charts::detail

/*
 * Draws a latitude-by-level cross-section of one model field as filled contours and saves its
 * summary statistics as a one-row table. The drawing function first settles the coordinates, then
 * turns the values into a row-major latitude x level buffer. The colour range, the mesh, the
 * statistics box, the colour bar and the table are all worked out from that buffer, so its
 * orientation has to be right before any of them runs. Unusable coordinates or shapes are mostly
 * logged and end the call before anything is drawn, while a bad configuration value throws. The
 * image and the statistics take their file names from one shared naming step, and the images are
 * saved before the figure is released.
 */
#include "zem/charts/zonal_charts.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/table.hpp"
#include "zem/charts/map_plots_common.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::zonal_charts {

namespace mp = zem::map_plots;

namespace {

// Replaces every match of `from` in the file name only; the folder part up to the last slash is
// kept, so "out/_zonal/o3_zonal" becomes "out/_zonal/o3_zonal_stats".
std::string replace_in_name(const std::string& path, const std::string& from, const std::string& to) {
    const auto slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string folder = path.substr(0, start), name = path.substr(start);
    std::size_t pos = 0;
    while ((pos = name.find(from, pos)) != std::string::npos) {
        name.replace(pos, from.size(), to);
        // Resuming after the inserted text is what ends the loop when `to` contains `from`:
        // "_zonal_stats" starts with "_zonal" and would otherwise be matched again without end.
        pos += to.size();
    }
    return folder + name;
}

// The shape as Python prints a tuple, with the trailing comma for one dimension: "(5,)" but "(96,
// 19)".
std::string shape_text(const std::vector<std::size_t>& shape) {
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    std::vector<std::string> parts;
    for (auto s : shape) parts.push_back(std::to_string(s));
    return fmt::format("({})", join(parts, ", "));
}

bool has(const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// Looks up `key`, giving `def` when the configuration is null, not an object or empty, so callers
// need no check of their own before reading an option.
Value cfg_get(const Value* config, const std::string& key, const Value& def) {
    if (!config || !config->is_object() || config->empty()) return def;
    return get(*config, key, def);
}

// A string comes back bare; other kinds of value go through py_str, so an option given as a number
// still yields text.
std::string as_text(const Value& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

// With n at 0 the four figures stay NaN; `std` is the population form, divided by n and not n - 1.
struct Stats {
    double min = NAN, max = NAN, mean = NAN, std = NAN;
    std::int64_t n = 0;
};

// Statistics over the valid (finite) values; NaN and N 0 when there is none.
Stats stats_of(const std::vector<double>& v) {
    // Two passes: the first finds the range, sum and count, the second the squared distances from
    // the finished mean. For {1, NaN, 3} that gives n = 2, mean 2, ss = 2 and std 1.
    Stats s;
    double sum = 0;
    for (double x : v) {
        if (!std::isfinite(x)) continue;
        // The first finite value has to seed both ends: they start as NaN, and std::min and
        // std::max keep a NaN first argument because every comparison with it is false.
        if (s.n == 0) s.min = s.max = x;
        s.min = std::min(s.min, x);
        s.max = std::max(s.max, x);
        sum += x;
        ++s.n;
    }
    if (s.n == 0) return s;
    s.mean = sum / static_cast<double>(s.n);
    double ss = 0;
    for (double x : v)
        if (std::isfinite(x)) ss += (x - s.mean) * (x - s.mean);
    s.std = std::sqrt(ss / static_cast<double>(s.n));
    return s;
}

// Percentile of the valid values (linear between closest ranks); NaN when none.
double valid_percentile(const std::vector<double>& v, double q) {
    // For {10, 20, 30, 40} and q = 50 the position is 0.5 * 3 = 1.5, so the result lies halfway
    // between x[1] = 20 and x[2] = 30, which is 25.
    std::vector<double> x;
    for (double d : v)
        if (std::isfinite(d)) x.push_back(d);
    // Must come before the position is computed, since size() - 1 is unsigned and would wrap round
    // on an empty vector.
    if (x.empty()) return NAN;
    std::sort(x.begin(), x.end());
    const double pos = q / 100.0 * static_cast<double>(x.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // At q = 100 `lo` is already the last index; the clamp keeps `hi` inside the vector.
    const std::size_t hi = std::min(lo + 1, x.size() - 1);
    return x[lo] + (x[hi] - x[lo]) * (pos - static_cast<double>(lo));
}

// These two tests compare exact, case-sensitive names. A dimension called "lev", for instance, is
// not recognised, and the orientation is then left to the size-based rules in
// plot_zonal_cross_section.
bool is_lat_name(const std::string& n) { return n == "lat" || n == "latitude"; }
bool is_level_name(const std::string& n) { return n == "plev" || n == "level"; }

}  // namespace


// Tries three sources in order: a ready base that already contains "zonal", the base the map
// naming builds, and a plain join of output base, variable and averaging. The image and statistics
// names come from the same source, so the two files stay recognisable as a pair.
ZonalFileBases zonal_file_bases(const plot_zonal_cross_section_args& a) {
    if (!a.plot_file_base.empty() && a.plot_file_base.find("zonal") != std::string::npos)
        return {a.plot_file_base, replace_in_name(a.plot_file_base, "_zonal", "_zonal_stats")};
    std::optional<std::vector<std::string>> exps;
    // Left unset for an empty experiment name, so the naming step is not handed a list holding one
    // empty entry.
    if (!a.exp_name.empty()) exps = std::vector<std::string>{a.exp_name};
    const mp::get_plot_file_base_args args{.output_base = a.output_base, .config = a.config, .region = a.region,
                                           .variable = a.variable, .time_avg = a.time_avg,
                                           .start_date = a.start_date, .end_date = a.end_date,
                                           .data_type = a.data_type, .obs_type = a.obs_type,
                                           .use_collocation = a.use_collocation, .use_tavg = false,
                                           .exp_name = a.exp_name, .experiments = exps};
    if (std::string image = mp::get_plot_file_base(args, "zonal"); !image.empty())
        return {std::move(image), mp::get_plot_file_base(args, "zonal_stats")};
    const std::string named = a.output_base + "_" + a.variable + "_" + a.time_avg;
    return {named + "_zonal", named + "_zonal_stats"};
}

// Needs a non-null a.fig and draws into its first axes. The figure is released only at the end,
// after the images are saved; the calls that log an error and return early leave it with the
// caller.
void plot_zonal_cross_section(const plot_zonal_cross_section_args& a) {
    const chart_style::ChartTheme theme;
    const std::string tag = fmt::format("[{}]", a.exp_name);
    const Dataset& mv = a.mod_var;
    const std::vector<std::string> coords = mv.coord_names();

    // ---- latitudes
    std::vector<double> lats;
    // A coordinate of the field wins over a plain variable named "lat", and the whole model
    // dataset is asked last. The number of latitudes found here is what the value array is checked
    // against below.
    if (has(coords, "lat")) {
        lats = mv["lat"].to_doubles();
    } else if (has(coords, "latitude")) {
        lats = mv["latitude"].to_doubles();
    } else if (mv.contains("lat")) {
        lats = mv["lat"].to_doubles();
    } else {
        log::warning("{} Zonal mode: no latitude coordinate found in mod_var.coords, trying fallback", tag);
        const std::vector<std::string> dcoords = a.ds_model ? a.ds_model->coord_names() : std::vector<std::string>{};
        if (has(dcoords, "lat")) {
            lats = (*a.ds_model)["lat"].to_doubles();
        } else if (has(dcoords, "latitude")) {
            lats = (*a.ds_model)["latitude"].to_doubles();
        } else {
            log::error("{} Zonal mode: no latitude coordinate found", tag);
            return;
        }
    }

    // ---- levels
    std::vector<double> levels;
    std::string level_label;
    bool levels_inverted = false;
    bool surface_smallest = false;
    bool heights = false;  // heights above the ground in a unit of length
    // "plev" wins when the field has both vertical coordinates; the choice of level_type for the
    // ticks further down repeats this precedence and has to change with it.
    if (has(coords, "plev")) {
        levels = mv["plev"].to_doubles();
        level_label = "Pressure (hPa)";
        levels_inverted = true;
        // Pa or hPa as every step reads a level (data::level_kind: its
        // unit, else the size of its values).
        if (data::level_kind(mv, "plev").pressure_in_pa) {
            if (a.debug) log::debug("{} Pressure values are in Pa, converting to hPa", tag);
            // Converts in place, 85000 Pa to 850 hPa, so the ticks, the axis limits and the label
            // all speak of hPa.
            for (double& v : levels) v /= 100.0;
        }
    } else if (has(coords, "level")) {
        levels = mv["level"].to_doubles();
        // a level that counts upwards has its surface at the smallest value
        const data::FieldCoordinates kind = data::level_kind(mv, "level");
        surface_smallest = kind.surface_smallest;
        level_label = kind.height_units.empty() ? "Model Level" : "Height (" + kind.height_units + ")";
        heights = !kind.height_units.empty();
    } else {
        log::error("{} Zonal mode: no pressure/level coordinate found in mod_var", tag);
        return;
    }

    // ---- values: 2-D, oriented latitude x level
    if (a.mod_vals.ndim() != 2) {
        log::error("{} Zonal mode: expected 2D array (lat, level), got shape {}", tag, shape_text(a.mod_vals.shape()));
        return;
    }
    std::size_t n0 = a.mod_vals.shape()[0], n1 = a.mod_vals.shape()[1];
    std::vector<double> vals = a.mod_vals.to_doubles();  // row-major n0 x n1
    // Swaps the two axes of `vals` along with n0 and n1, so that vals[i * n1 + j] stays the way to
    // address a cell. In a 2 x 3 array the cell (0, 2) moves from index 2 to index 2 * 2 + 0 = 4
    // of the 3 x 2 result.
    auto transpose = [&]() {
        std::vector<double> t(vals.size());
        for (std::size_t i = 0; i < n0; ++i)
            for (std::size_t j = 0; j < n1; ++j) t[j * n0 + i] = vals[i * n1 + j];
        vals = std::move(t);
        std::swap(n0, n1);
    };
    // The value array has two dimensions, so "time" is taken out of the field's names before the
    // two are compared.
    std::vector<std::string> remaining = mv.dim_names();
    if (auto it = std::find(remaining.begin(), remaining.end(), "time"); it != remaining.end()) remaining.erase(it);
    // Dimension names decide the orientation when they are latitude and
    // level: the value array's own; else the field's, for values laid out
    // in the field's order (or plainly transposed). Sizes decide only
    // otherwise, so a field with as many latitudes as levels is never
    // swapped by its sizes.
    auto names_lat_level = [](const std::vector<std::string>& d) {
        return d.size() == 2 && ((is_lat_name(d[0]) && is_level_name(d[1])) || (is_level_name(d[0]) && is_lat_name(d[1])));
    };
    // Records that names have settled the orientation; the size checks below then report a
    // mismatch instead of swapping the axes.
    bool named = false;
    if (names_lat_level(a.mod_vals.dims())) {
        named = true;
        if (is_level_name(a.mod_vals.dims()[0])) transpose();
    } else if (names_lat_level(remaining)) {
        const bool lat_first = is_lat_name(remaining[0]);
        // The sizes expected if the array follows the field's order. For a field (plev 19, lat
        // 96), a 19 x 96 array is transposed to 96 x 19, while a 96 x 19 array is taken as already
        // transposed and left alone. With equal sizes the first test matches, so the field's order
        // is assumed.
        const std::size_t e0 = lat_first ? lats.size() : levels.size(), e1 = lat_first ? levels.size() : lats.size();
        if (n0 == e0 && n1 == e1) {
            named = true;
            if (!lat_first) transpose();
        } else if (n0 == e1 && n1 == e0) {
            named = true;
            if (lat_first) transpose();
        }
    } else if (remaining.size() == 2) {
        // Reached when the names are not a clear latitude and level pair. A swap made here is
        // provisional, because the latitude check below can undo it: with 96 latitudes and an
        // unknown first dimension, a 96 x 19 array becomes 19 x 96 here and is turned back there.
        const std::string& dim0 = remaining[0];
        if (is_lat_name(dim0)) {
            if (n0 != lats.size()) transpose();
        } else if (n1 != lats.size()) {
            transpose();
        }
    }
    // From here on the first axis must be latitude. One swap by size is allowed if the names
    // decided nothing; otherwise the call ends without a chart.
    if (n0 != lats.size()) {
        if (!named && n1 == lats.size()) {
            transpose();
        } else {
            log::error("{} Zonal mode: dimension mismatch - lats={}, data shape={}", tag, lats.size(),
                       shape_text({n0, n1}));
            return;
        }
    }
    if (n1 != levels.size()) {
        if (!named && n0 == levels.size()) {
            transpose();
        } else {
            log::error("{} Zonal mode: level dimension mismatch - levels={}, data shape={}", tag, levels.size(),
                       shape_text({n0, n1}));
            return;
        }
    }
    // vertical order: pressure always reversed, model levels when rising
    if (levels_inverted || (!levels.empty() && levels.front() < levels.back())) {
        // The levels and every latitude's run of values are reversed together, or the values would
        // sit at the wrong heights: levels {1000, 850, 500} with values {a, b, c} become {500,
        // 850, 1000} with {c, b, a}.
        std::reverse(levels.begin(), levels.end());
        for (std::size_t i = 0; i < n0; ++i) std::reverse(vals.begin() + i * n1, vals.begin() + (i + 1) * n1);
    }

    // The level check's transpose can leave latitudes that no longer fit
    // (as many latitudes as levels, the other axis of neither length): the
    // mesh cannot be drawn from them.
    if (n0 != lats.size() || n1 != levels.size()) {
        throw ValueError(fmt::format("{} Zonal mode: data shape {} fits neither way the coordinates (lats={}, levels={})",
                                     tag, shape_text({n0, n1}), lats.size(), levels.size()));
    }
    plot::Figure& fig = *a.fig;
    plot::Axes& ax = fig.axes(0);

    // ---- colour range
    double vmin = valid_percentile(vals, 1.0), vmax = valid_percentile(vals, 99.0);
    if (vmin == vmax) {
        const Stats s = stats_of(vals);
        vmin = s.min;
        vmax = s.max;
    }
    const bool publication_style = truthy(cfg_get(a.config, "publication_style", false));
    std::optional<double> scale_factor_for_label;
    // The configuration carries "diff_scale_factor" when the difference was scaled beforehand; the
    // factor is then used only for the label, as multiplying again would apply it twice.
    const bool pre_scaled_diff =
        a.use_normalized_scale && a.is_diff_plot && a.config && a.config->is_object() && has_key(*a.config, "diff_scale_factor");
    if (a.use_normalized_scale) {
        if (pre_scaled_diff) {
            const Value f = get(*a.config, "diff_scale_factor");
            if (!f.is_number()) throw TypeError("diff_scale_factor must be a number, not " + value_type_name(f));
            scale_factor_for_label = f.get<double>();
            if (a.debug) log::debug("{} Zonal diff plot already scaled by {:.2e}, not scaling again", tag, *scale_factor_for_label);
            vmin = valid_percentile(vals, 1.0);
            vmax = valid_percentile(vals, 99.0);
        } else {
            const double factor = mp::_get_scaling_factor_for_normalization(vals, a.variable, a.debug);
            scale_factor_for_label = factor;
            // `vals` itself is scaled, so the statistics box, the table and the log line further
            // down see the scaled numbers too.
            for (double& v : vals) v *= factor;
            vmin = 0.0;
            vmax = 100.0;
            if (a.debug) log::debug("{} Zonal normalized scale: scaled by {:.2e}, fixed range [0, 100]", tag, factor);
        }
    }

    // ---- colour map, levels, norm
    const std::string cmap_name = as_text(cfg_get(a.config, "map_colormap", "turbo"));
    plot::Colormap cmap = plot::Colormap::by_name(cmap_name);
    // Cells beyond either end of the range take the colour of that end, and missing cells are
    // white.
    cmap.set_under(cmap(0.0));
    cmap.set_over(cmap(1.0));
    cmap.set_bad(plot::parse_color("white"));
    if (a.debug)
        log::debug("{} Zonal plot: publication_style={}, minor_ticks=always", tag, publication_style ? "True" : "False");
    std::vector<double> ticks, levels_c;
    std::optional<std::vector<double>> minor;
    double vmin_adj, vmax_adj;
    // The fixed 0 to 100 ticks suit only plain fields; a difference can be negative, so it gets
    // ticks computed from its own range even on the normalised scale.
    if (a.use_normalized_scale && !a.is_diff_plot) {
        const mp::NormalizedScaleTicks t = mp::_get_normalized_scale_ticks_and_contours();
        ticks = t.major;
        levels_c = t.levels;
        minor = t.minor;
        vmin_adj = t.vmin;
        vmax_adj = t.vmax;
        if (a.debug) log::debug("{} Zonal normalized: using fixed ticks/contours for 0-100 scale", tag);
    } else {
        const mp::ColorbarTicks t = mp::_calculate_colorbar_ticks_and_levels(
            {.vmin = vmin, .vmax = vmax, .show_minor_ticks = true, .publication_mode = publication_style,
             .target_num_ticks = 5});
        ticks = t.major;
        minor = t.minor;
        levels_c = t.levels;
        vmin_adj = t.vmin_adj;
        vmax_adj = t.vmax_adj;
    }
    std::shared_ptr<const plot::Norm> norm;
    // Publication style colours by contour band and adopts the adjusted limits, which the
    // near-zero fill below and the colour bar then use. Otherwise colours run linearly over the
    // range; the comparison is also false for NaN limits, so an empty field reaches the last
    // branch.
    if (publication_style) {
        vmin = vmin_adj;
        vmax = vmax_adj;
        norm = plot::boundary_norm(levels_c, "both");
    } else if (std::isfinite(vmin) && std::isfinite(vmax) && vmin < vmax) {
        norm = plot::linear_norm(vmin, vmax);
    } else {
        // a constant or empty field: the range widened around the value
        norm = plot::linear_norm(vmin_adj, vmax_adj);
    }
    if (a.debug)
        log::debug("{} Zonal colorbar: {} contour levels, {} major ticks, {} minor ticks", tag, levels_c.size(),
                   ticks.size(), minor ? minor->size() : 0);

    // ---- the array drawn: missing cells stay missing (bad colour); in
    // publication style the near-zero cells are filled below the range
    std::vector<double> plot_vals = vals;
    for (double& v : plot_vals)
        if (!std::isfinite(v)) v = NAN;
    if (publication_style && !a.is_diff_plot && vmin == 0.0 && levels_c.size() >= 2) {
        // With a range of 0 to 100 and a second contour level of 10, the threshold is 1 and cells
        // below it are set to -10, under the range. Missing cells stay missing, since NaN <
        // threshold is false.
        const double threshold = levels_c[1] > 0 ? 0.1 * levels_c[1] : levels_c[1];
        const double fill = vmin - 0.1 * (vmax - vmin);
        for (double& v : plot_vals)
            if (v < threshold) v = fill;
        if (a.debug) log::debug("{} Zonal publication mode: masking values < {:g}", tag, threshold);
    }

    // the mesh: latitude along x, level along y, both rising
    std::vector<std::size_t> xi(n0), yj(n1);
    std::iota(xi.begin(), xi.end(), 0);
    std::iota(yj.begin(), yj.end(), 0);
    std::stable_sort(xi.begin(), xi.end(), [&](std::size_t p, std::size_t q) { return lats[p] < lats[q]; });
    std::stable_sort(yj.begin(), yj.end(), [&](std::size_t p, std::size_t q) { return levels[p] < levels[q]; });
    std::vector<double> x, y, z(n0 * n1);
    for (std::size_t i : xi) x.push_back(lats[i]);
    for (std::size_t j : yj) y.push_back(levels[j]);
    // The mesh has levels as rows and latitudes as columns, the reverse of the buffer: row r,
    // column c reads latitude xi[c] and level yj[r] from the latitude x level values.
    for (std::size_t r = 0; r < n1; ++r)
        for (std::size_t c = 0; c < n0; ++c) z[r * n0 + c] = plot_vals[xi[c] * n1 + yj[r]];
    const plot::Mappable cs = ax.contourf(x, y, z, {.levels = levels_c, .cmap = cmap, .norm = norm, .extend = "both",
                                                    .zorder = 1});

    // ---- axes
    const std::string grid_color = as_text(cfg_get(a.config, "map_grid_color", "#808080"));
    const double grid_major = cfg_get(a.config, "map_grid_major_width", 0.25).get<double>();
    const double grid_minor = cfg_get(a.config, "map_grid_minor_width", 0.15).get<double>();
    const std::string level_type = has(coords, "plev") ? "plev" : heights ? "height" : "level";
    style::configure_cross_section_ticks({.ax = ax, .coord_values = lats, .levels = levels, .coord_type = "lat",
                                          .level_type = level_type, .debug = a.debug});
    // front() and back() are undefined on an empty vector, hence the guards; both axes were
    // sorted, so these are the smallest and largest coordinates.
    if (!x.empty()) ax.set_xlim(x.front(), x.back());
    if (!y.empty()) ax.set_ylim(y.front(), y.back());
    ax.set_axisbelow(false);
    ax.grid(true, {.which = "major", .axis = "both", .color = grid_color, .linestyle = "-", .linewidth = grid_major,
                   .alpha = 0.4});
    ax.grid(true, {.which = "minor", .axis = "both", .color = grid_color, .linestyle = "--", .linewidth = grid_minor,
                   .alpha = 0.3});
    // The limits above were set rising, so inverting puts the largest level, such as 1000 hPa, at
    // the bottom. Pressure is always inverted, because surface_smallest is set only for "level".
    if (!surface_smallest) ax.invert_yaxis();  // the surface at the bottom
    const plot::label_args lab{.fontsize = 14, .family = "serif", .color = "#404040"};
    ax.set_xlabel("Latitude", lab);
    ax.set_ylabel(level_label, lab);
    ax.tick_params({.axis = "both", .which = "both", .labelcolor = std::string("#404040")});

    // ---- title
    std::string exp_label = mp::_get_experiment_label(a.exp_name, a.config);
    // A difference is titled by both experiments. With experiments "ctl, new", labels "Control,
    // Updated", diff_exp_name "new" and diff_ref_name "ctl", the title reads "Updated - Control".
    if (a.is_diff_plot && a.config && a.config->is_object() && !a.config->empty()) {
        const std::string de = as_text(get(*a.config, "diff_exp_name", "")), dr = as_text(get(*a.config, "diff_ref_name", ""));
        const Value lr = get(*a.config, "exp_labels", ""), er = get(*a.config, "experiments", "");
        auto text_of = [](const Value& v, const char* key) {
            // The two lists are split at commas below, so a value given as a JSON list ends the
            // call with a TypeError.
            if (!v.is_string()) throw TypeError(fmt::format("'{}' must be a comma-separated text for a difference plot", key));
            return v.get<std::string>();
        };
        const std::string labels_raw = text_of(lr, "exp_labels"), exps_raw = text_of(er, "experiments");
        if (!labels_raw.empty() && !exps_raw.empty()) {
            std::vector<std::string> keys, labels;
            for (const auto& p : py_split(exps_raw, ",")) keys.push_back(py_strip(p));
            for (const auto& p : py_split(labels_raw, ",")) labels.push_back(py_strip(p));
            std::vector<std::pair<std::string, std::string>> map;
            // Names and labels are paired by position up to the shorter list; a name left without
            // a label is shown as it is.
            for (std::size_t i = 0; i < keys.size() && i < labels.size(); ++i) map.emplace_back(keys[i], labels[i]);
            auto label_of = [&](const std::string& k) {
                std::string out = k;
                for (const auto& [key, l] : map)
                    if (key == k) out = l;  // the later pair wins
                return out;
            };
            exp_label = label_of(de) + " - " + label_of(dr);
        } else {
            exp_label = de + " - " + dr;
        }
    }
    const std::string region_label = style::get_readable_region_name(a.region);
    const std::string date_str =
        format_timestamp(a.start_date, "%Y-%m-%d") + " to " + format_timestamp(a.end_date, "%Y-%m-%d");
    const auto diff = a.end_date - a.start_date;
    // Floored to whole days: a span of 18 hours gives 0 and the title names a.time_avg, while 24
    // hours or more gives at least 1 and it says "average".
    const bool whole_day = std::chrono::floor<std::chrono::days>(diff).count() > 0;
    const std::string time_label = whole_day ? "average" : a.time_avg;
    const std::string title = region_label + (a.use_burden ? ": Burden Zonal Average " : ": Zonal Average ") +
                              exp_label + " " + mp::format_variable_name(a.variable) + " (" + date_str + ", " +
                              time_label + ")";
    ax.set_title(title, {.fontsize = 16, .pad = 10.0, .family = "serif"});

    // ---- statistics box
    if (truthy(cfg_get(a.config, "map_show_stats", true))) {
        const Stats s = stats_of(vals);
        const std::string text = fmt::format("Model stats: Min={:.2e}  Max={:.2e}  Mean={:.2e}  Std={:.2e}  N={}", s.min,
                                             s.max, s.mean, s.std, s.n);
        ax.text(0.5, 0.97, text,
                {.coords = plot::Coords::Axes, .ha = "center", .va = "top", .fontsize = 11, .family = "serif",
                 .bbox = plot::box_args{.boxstyle = "round", .facecolor = "white", .edgecolor = "grey", .alpha = 0.8,
                                        .linewidth = 0.5}});
    }

    // ---- colour bar
    plot::Colorbar& cbar = ax.colorbar(cs, {.orientation = "horizontal", .pad = 0.1, .aspect = 40, .extend = "both"});
    // Follows whether the values were converted: the target unit if so, else the source unit, with
    // "unknown" standing in for a missing or empty one.
    std::string unit_label;
    if (a.should_convert_units) {
        unit_label = a.unit_to.value_or("");
        if (a.debug) log::debug("{} Zonal unit label: Using unit_to={} (conversion happened)", tag, py_str(a.unit_to));
    } else {
        unit_label = a.unit_from && !a.unit_from->empty() ? *a.unit_from : "unknown";
        if (a.debug) log::debug("{} Zonal unit label: Using unit_from={} (no conversion)", tag, py_str(a.unit_from));
    }
    // Only the colour bar gets the formatted text; the statistics file below records the plain
    // unit_label.
    const std::string unit_label_formatted = mp::format_unit_scientific(unit_label);
    mp::_format_colorbar_label_and_ticks({.cbar = cbar, .vmin = vmin, .vmax = vmax, .mod_vals = vals,
                                          .variable = a.variable, .unit_label = unit_label_formatted,
                                          .contour_levels = levels_c, .minor_tick_positions = minor,
                                          .tick_positions_temp = ticks, .use_log_scale = a.use_log_scale,
                                          .use_normalized_scale = a.use_normalized_scale,
                                          .scale_factor_for_label = scale_factor_for_label, .debug = a.debug});

    // ---- images, then the figure is closed
    const ZonalFileBases bases = zonal_file_bases(a);
    mp::_save_plot_file(fig, bases.image, "_map", a.save_plot_formats, publication_style, a.config, "zonal plot");
    // `fig`, `ax` and `cbar` are references into this figure, so nothing below may use them; the
    // statistics need only `vals`.
    a.fig.reset();

    // ---- the statistics file
    const std::string& stats_base = bases.stats;
    const std::string fmt_name = as_text(cfg_get(a.config, "save_data_format", "csv"));
    const Stats s = stats_of(vals);
    // One row, with every column holding a single entry; the log line at the end reads its figures
    // back from this table, so the two agree.
    Table row{{"Variable", Column(std::vector<std::string>{a.variable})},
              {"Experiment", Column(std::vector<std::string>{a.exp_name})},
              {"Region", Column(std::vector<std::string>{a.region})},
              {"TimeAvg", Column(std::vector<std::string>{a.time_avg})},
              {"PlotType", Column(std::vector<std::string>{"zonal"})},
              {"Min", Column(std::vector<double>{s.min})},
              {"Max", Column(std::vector<double>{s.max})},
              {"Mean", Column(std::vector<double>{s.mean})},
              {"Std", Column(std::vector<double>{s.std})},
              {"N", Column(std::vector<std::int64_t>{s.n})}};
    // Min, Max, Mean and Std are in the unit the colour bar names
    Value units = Value::object();
    // With an empty or "unknown" unit the object stays empty, so the file is not given a unit
    // nobody established.
    if (!unit_label.empty() && unit_label != "unknown")
        for (const char* column : {"Min", "Max", "Mean", "Std"}) units[column] = unit_label;
    io::save_data({.df = row,
                   .output_file_base = stats_base,
                   .save_format = fmt_name,
                   .debug = a.debug,
                   .variable_units = units});
    log::info("Zonal statistics [{}]: Min={:.6e}, Max={:.6e}, Mean={:.6e}, Std={:.6e}, N={}", a.exp_name,
              row.floats("Min")[0], row.floats("Max")[0], row.floats("Mean")[0], row.floats("Std")[0],
              row.ints("N")[0]);
    if (a.debug)
        log::debug("End:   ************************ plot_gridded_model_with_obs (zonal) ************************");
}

}  // namespace zem::zonal_charts

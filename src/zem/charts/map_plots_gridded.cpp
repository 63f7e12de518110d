// The frame the gridded maps share (surface maps in map_plots_surface.cpp,
// burdens and sections in map_plots_levels.cpp): the arguments as one
// context, the target unit and the conversion to it, the experiments and
// their first datasets, file names and titles, the common colour scale of
// several fields, the colour bar's label, one field drawn as a map panel,
// and the pair of the difference maps.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/data/stats.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/support/style.hpp"

namespace zem::map_plots::detail {

// Returns a copy, so each call copies the object; a null pointer or a value that is not an object
// both give an empty one, and callers can look up keys without testing first.
Value config_of(const MapContext& c) { return c.config && c.config->is_object() ? *c.config : Value::object(); }

// The target unit: config "unit_to", else the variable string's target
// unit; none when the configuration asks for no conversion ("n/a").
std::string target_unit(const MapContext& c) {
    const Value config = config_of(c);
    // Tested before the variable string is consulted, because "" here is a decision to keep the
    // field's own unit, while an absent, empty or "unknown" unit_to falls through to the unit in
    // the variable string. The has_key test keeps the index from being taken on an absent key.
    if (has_key(config, "unit_to") && style::no_unit_conversion(config["unit_to"])) return "";
    const Value u = get(config, "unit_to");
    if (u.is_string() && !u.get<std::string>().empty() && u.get<std::string>() != "unknown") return u.get<std::string>();
    // A variable string that cannot be parsed counts as one without a target unit: the exception
    // ends here and the caller sees "".
    try {
        const Value spec = style::parse_variable_spec_extended(c.variable);
        const Value t = get(spec, "target_unit");
        if (t.is_string() && !style::no_unit_conversion(t)) return t.get<std::string>();
    } catch (const std::exception&) {
    }
    return "";
}

// Values converted to the target unit when both units are known and differ.
void convert_to_target(std::vector<double>& z, std::string& unit, const MapContext& c) {
    const std::string to = target_unit(c);
    // An empty target means no conversion and an empty unit means the source is not known; in both
    // cases the values and the unit stay as they came.
    if (to.empty() || unit.empty() || unit == to) return;
    try {
        z = style::convert_units(z, unit, to, c.variable);
        // Set only after convert_units has returned. When it throws, unit still names what z
        // holds, and the label and the choice of a shared scale in scale_in_units rely on that.
        unit = to;
    } catch (const std::exception& e) {
        log::warning("Map of {} kept in {}: {}", c.variable, unit, e.what());
    }
}

std::vector<std::string> experiments_of(const MapContext& c) {
    // An explicit list is returned as it is, in its own order and without checking it against the
    // datasets. That order matters to difference_experiments, which takes its default pair from
    // the first two entries.
    if (!c.experiments.empty()) return c.experiments;
    std::vector<std::string> out;
    if (c.data)
        for (const auto& [name, _] : *c.data) out.push_back(name);
    return out;
}

// The pointer refers into the datasets behind c.data, so it holds only as long as they do. Null
// covers three cases: no datasets at all, an experiment not among them, and one with an empty
// entry.
const Dataset* first_dataset(const MapContext& c, const std::string& exp) {
    if (!c.data) return nullptr;
    auto it = c.data->find(exp);
    if (it == c.data->end() || it->second.empty()) return nullptr;
    return &it->second.begin()->second;
}

std::string map_base(const MapContext& c, const std::string& exp, const std::string& ending) {
    std::string base = get_plot_file_base({.output_base = c.output_base, .config = c.config, .region = c.region,
                                           .variable = c.variable, .time_avg = c.time_avg, .start_date = c.start,
                                           .end_date = c.end, .data_type = c.data_type, .obs_type = c.obs_type,
                                           .exp_name = exp});
    if (base.empty()) base = "map_" + safe_name_component(c.variable);
    return base + ending;
}

// The period and the time average are added together with their brackets only when present, so
// without either the tail is just the region name.
std::string title_tail(const MapContext& c) {
    std::string t = style::get_readable_region_name(c.region);
    const std::string period = period_text(c.start, c.end);
    if (!period.empty()) t += " [" + period + "]";
    if (!c.time_avg.empty()) t += " (" + c.time_avg + ")";
    return t;
}

namespace {

// Robust common range of several fields: 1st..99th percentile of their
// finite values.
std::pair<double, double> robust_range(const std::vector<const std::vector<double>*>& fields, bool symmetric) {
    std::vector<double> pool;
    for (const auto* f : fields)
        for (double v : *f)
            if (std::isfinite(v)) pool.push_back(symmetric ? std::fabs(v) : v);
    if (pool.empty()) return {NAN, NAN};
    if (symmetric) {
        const double m = data::stats::percentile_inplace(pool, 98.0);
        return {-m, m};
    }
    // The in-place call comes last, since it may reorder pool and nothing reads pool afterwards.
    const double lo = data::stats::percentile(pool, 1.0), hi = data::stats::percentile_inplace(pool, 99.0);
    return {lo, hi};
}

// The bounds must be in the fields' own units. A NaN compares false both ways and so never asks
// for an arrow, but an infinite value does, although robust_range leaves it out.
std::string extend_of(const std::vector<const std::vector<double>*>& fields, double lo, double hi) {
    bool below = false, above = false;
    for (const auto* f : fields)
        for (double v : *f) {
            below |= v < lo;
            above |= v > hi;
        }
    return below && above ? "both" : below ? "min" : above ? "max" : "neither";
}

}  // namespace

Scale make_scale(const std::vector<const std::vector<double>*>& fields, bool symmetric, bool scaled) {
    Scale s;
    // One factor is derived from all fields together, so maps sharing the scale also share the
    // power of ten in their labels. A factor of 0.1 is reset to 1 and the values are drawn as they
    // are, while 1e9 is kept.
    if (scaled) {
        std::vector<double> pool;
        for (const auto* f : fields) pool.insert(pool.end(), f->begin(), f->end());
        s.factor = _get_scaling_factor_for_normalization(pool, "");
        // values of about 0.1 to 1000 read well as they are
        if (s.factor >= 0.01 && s.factor <= 10.0) s.factor = 1.0;
    }
    auto [lo, hi] = robust_range(fields, symmetric);
    // The range is found in the fields' units and multiplied here, so ticks and levels are in
    // drawn units: with factor 1e9, a bound of 2e-9 becomes 2.
    s.ticks = _calculate_colorbar_ticks_and_levels(
        {.vmin = lo * s.factor, .vmax = hi * s.factor, .show_minor_ticks = false});
    // The adjusted limits need not be equally far from zero. Taking the larger magnitude and
    // computing the ticks again centres them: limits of -4 and 5 give m = 5 and a second pass over
    // -5..5.
    if (symmetric) {
        const double m = std::max(std::fabs(s.ticks.vmin_adj), std::fabs(s.ticks.vmax_adj));
        s.ticks = _calculate_colorbar_ticks_and_levels({.vmin = -m, .vmax = m, .show_minor_ticks = false});
    }
    // The limits are in drawn units and the fields are not, so the limits are divided by the
    // factor before comparing. The adjusted limits are used, as they are the ones drawn: a value
    // beyond the percentile range but inside them needs no arrow.
    s.extend = extend_of(fields, s.ticks.vmin_adj / s.factor, s.ticks.vmax_adj / s.factor);
    return s;
}

Scale scale_in_units(const std::vector<DrawnValues>& drawn, const std::vector<std::string>& units, bool symmetric,
                     bool scaled) {
    // Holds pointers into the caller's vectors, which must stay alive during the call. With drawn
    // units A, A and B and units {A}, only the first two fields shape the scale.
    std::vector<const std::vector<double>*> on;
    for (const auto& d : drawn) {
        if (std::any_of(units.begin(), units.end(), [&](const std::string& u) { return style::same_unit(d.unit, u); })) {
            on.push_back(d.values);
        }
    }
    return make_scale(on, symmetric, scaled);
}

// Takes v by value, so the caller's layer or station values are not scaled and can be drawn again
// with another factor.
std::vector<double> times(std::vector<double> v, double f) {
    if (f != 1.0)
        for (double& x : v) x *= f;
    return v;
}

std::string colorbar_label(const std::string& prefix, const std::string& variable, const std::string& unit,
                           double factor, const std::string& what) {
    std::string label = prefix + format_variable_name(style::extract_var_from_spec(variable)) + what;
    const std::string u = format_unit_scientific(unit);
    if (!u.empty()) label += " [" + u + "]";
    if (factor != 1.0 && std::isfinite(factor) && factor > 0) {
        // The label carries the inverse of the factor, the power by which a reader multiplies the
        // drawn number: factor 1e9 gives k = -9 and "(×10⁻⁹)", factor 0.001 gives k = 3 and
        // "(×10³)". Other factors are rounded to the nearest power of ten.
        const int k = static_cast<int>(std::lround(-std::log10(factor)));
        static const char* digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
        std::string sup = k < 0 ? "⁻" : "";
        for (char ch : std::to_string(std::abs(k))) sup += digits[ch - '0'];
        label += " (×10" + sup + ")";
    }
    return label;
}

// One map panel: the layer as filled contours, optional station points on
// the same colours, a horizontal colour bar, the title.
void draw_field_map(const MapContext& c, const Layer& L, const Scale& s, const std::string& cmap_name,
                    const std::string& title, const std::string& cb_label, const Points* obs, const std::string& path_base,
                    const std::string& what) {
    // Without usable bounds or a known region the map covers the whole globe.
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    plot::Figure fig({.figsize = panel_figsize(e, 1, 1, 1.0)});
    plot::Axes& ax = fig.axes();
    draw_map_frame(ax, e, c.config);
    plot::Colormap cmap = plot::Colormap::by_name(cmap_name);
    cmap.set_bad(plot::parse_color("white"));
    // Contours need at least two points in each direction. The throw comes before anything is
    // saved, and per_experiment, when it runs the drawing, logs it and goes on with the next
    // experiment.
    if (L.lon.size() < 2 || L.lat.size() < 2) throw ValueError("the field has fewer than two points inside the map");
    const plot::Mappable m = ax.contourf(L.lon, L.lat, times(L.z, s.factor),
                                         {.levels = s.ticks.levels, .cmap = cmap, .extend = s.extend, .zorder = 0});
    if (obs && !obs->value.empty()) {
        // Stations take the contours' norm and the same factor, so equal colours mean equal
        // values; this is why the contours are drawn first. More than 300 stations get smaller
        // markers, and the higher zorder keeps them above the field.
        ax.scatter(obs->lon, obs->lat,
                   {.sizes = {obs->value.size() > 300 ? 14.0 : 30.0}, .values = times(obs->value, s.factor),
                    .cmap = cmap, .norm = m.norm, .edgecolor = "black", .linewidth = 0.5,
                    .label = fmt::format("Observations ({} stations)", obs->value.size()), .zorder = 5});
        ax.legend({.loc = "best", .framealpha = 0.85});  // where it hides the fewest stations
    }
    plot::Colorbar& cb = ax.colorbar(m, {.orientation = "horizontal", .label = cb_label, .aspect = 40, .shrink = 0.8});
    cb.set_ticks(s.ticks.major);
    ax.set_title(title);
    _save_plot_file(fig, path_base, "_map", c.formats, publication_style(c.config), c.config, what);
}

// (diff experiment, reference) of the difference maps, or none.
std::optional<std::pair<std::string, std::string>> diff_pair(const MapContext& c, const std::vector<std::string>& exps) {
    std::string why;
    // why stays empty when difference maps are not enabled, so that case passes silently and only
    // a pair that was wanted but not found is warned about.
    auto pair = difference_experiments(config_of(c), exps, &why);
    if (!why.empty()) log::warning("{}", why);
    return pair;
}

namespace {

// Shortens long axes for the error message: ten values show the first eight, then "... (10
// values)".
std::string values_text(const std::vector<double>& v) {
    constexpr std::size_t kShown = 8;
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < v.size() && i < kShown; ++i) parts.push_back(fmt::format("{:g}", v[i]));
    if (v.size() > kShown) parts.push_back(fmt::format("... ({} values)", v.size()));
    return join(parts, ", ");
}

}  // namespace

std::vector<std::size_t> same_points(const std::vector<double>& a, const std::vector<double>& b, bool circular,
                                     const std::string& name, const std::string& exp_a, const std::string& exp_b) {
    const auto differ = [&] {
        return ValueError(fmt::format("the two experiments are on different {}: {} on {}, {} on {}", name, exp_a,
                                      values_text(a), exp_b, values_text(b)));
    };
    // Compared before the positions, because the lookup runs from a to b only: 1000, 850, 500
    // would all be found in 1000, 850, 500, 250, and the extra level of b would go unnoticed.
    if (a.size() != b.size()) throw differ();
    std::vector<std::size_t> out = data::grid_line_positions(a, b, circular);
    if (std::find(out.begin(), out.end(), data::kNoGridLine) != out.end()) throw differ();
    return out;
}

std::vector<double> difference_at_same_points(const FieldOnPoints& a, const FieldOnPoints& b) {
    const std::vector<std::size_t> rows = same_points(a.rows, b.rows, false, a.row_name, a.exp, b.exp);
    const std::vector<std::size_t> cols = same_points(a.cols, b.cols, a.cols_are_longitudes, a.col_name, a.exp, b.exp);
    const std::size_t nx = a.cols.size();
    // The loop below indexes without bounds checks, so each field must hold exactly rows times
    // columns values.
    if (a.z.size() != a.rows.size() * nx || b.z.size() != b.rows.size() * b.cols.size())
        throw ValueError("a field's values do not fill its grid");
    std::vector<double> d(a.z.size());
    for (std::size_t r = 0; r < a.rows.size(); ++r)
        for (std::size_t c = 0; c < nx; ++c) d[r * nx + c] = a.z[r * nx + c] - b.z[rows[r] * nx + cols[c]];
    return d;
}

MapContext context_of(const gridded_map_args& a) {
    // The members are filled by position, so this order must follow the declaration of MapContext;
    // two neighbouring strings swapped would still compile. The context keeps pointers to the
    // datasets and the configuration, which must outlive it.
    return MapContext{a.datasets_mod_by_exp, a.config, a.region, a.variable, a.time_avg, a.output_base,
                      a.save_plot_formats, a.region_bounds, a.start_date, a.end_date, a.data_type, a.obs_type,
                      a.experiments, a.debug};
}

}  // namespace zem::map_plots::detail

namespace zem::map_plots {

std::optional<std::pair<std::string, std::string>> difference_experiments(const Value& config,
                                                                          const std::vector<std::string>& exps,
                                                                          std::string* why) {
    if (!truthy(get(config, "enable_diff_plots"))) return std::nullopt;
    std::string e = get(config, "diff_exp_name").is_string() ? get(config, "diff_exp_name").get<std::string>() : "";
    std::string r = get(config, "diff_ref_name").is_string() ? get(config, "diff_ref_name").get<std::string>() : "";
    // Each side gets its default on its own: for experiments A, B and no names configured, the
    // pair is (B, A), that is B minus A. Two equal names, or fewer than two experiments to fill
    // the gaps, end in no pair.
    if (e.empty() && exps.size() >= 2) e = exps[1];
    if (r.empty() && !exps.empty()) r = exps[0];
    if (e.empty() || r.empty() || e == r) {
        if (why) *why = "Difference maps need two different experiments (diff_exp_name, diff_ref_name)";
        return std::nullopt;
    }
    // Configured names are checked against the list too, so a returned pair always consists of two
    // different members of exps.
    for (const auto& name : {e, r})
        if (std::find(exps.begin(), exps.end(), name) == exps.end()) {
            if (why) *why = fmt::format("No difference map: experiment {} is not among {}", name, py_repr(exps));
            return std::nullopt;
        }
    return std::make_pair(e, r);
}

}  // namespace zem::map_plots

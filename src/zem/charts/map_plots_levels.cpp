// The gridded maps over a field's levels: the burden map (the column
// integral over pressure levels), the meridional section (the latitude mean
// by longitude and level) and the zonal section (the longitude mean by
// latitude and level, drawn by the zonal cross-section chart), each per
// experiment and as the difference of a pair of experiments.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/support/style.hpp"
#include "zem/charts/zonal_charts.hpp"

namespace zem::map_plots {

using namespace detail;

// ---------------------------------------------------------------------------
// Burden

namespace {

// Layer thicknesses in Pa of pressure levels given in hPa: edges at the
// midpoints, the top edge at 0 and the bottom edge at the largest level.
std::vector<double> layer_thickness_pa(const std::vector<double>& lev_hpa) {
    const std::size_t n = lev_hpa.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lev_hpa[a] < lev_hpa[b]; });
    std::vector<double> dp(n, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        const double p = lev_hpa[order[r]];
        const double top = r == 0 ? 0.0 : (p + lev_hpa[order[r - 1]]) / 2;
        const double bottom = r + 1 == n ? p : (p + lev_hpa[order[r + 1]]) / 2;
        dp[order[r]] = (bottom - top) * 100.0;
    }
    return dp;
}

constexpr double GRAVITY = 9.80665;

// kg/kg however written ("kg kg-1", "kg.kg-1", "KG/KG"), or a plain 1.
bool is_mass_mixing_ratio(const std::string& unit) {
    return style::same_unit(unit, "kg/kg") || style::dimensionless_scale(unit) == 1.0;
}

}  // namespace

void plot_burden_map(const plot_burden_map_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "plot_burden_map");
    const MapContext c = context_of(a);
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    std::vector<SurfaceField> fields;
    std::map<std::string, std::string> column_of;  // experiment -> the column it integrates, for the colour bar
    std::map<std::string, std::vector<double>> levels_of;  // experiment -> the levels it sums, in hPa
    per_experiment("burden map", experiments_of(c), [&](const std::string& exp) {
        const Dataset* ds = first_dataset(c, exp);
        if (!ds) throw KeyError(fmt::format("no model data for experiment {}", exp));
        Grid g = load_grid(*ds, c.variable, c.start, c.end);
        if (g.lev.size() < 2) throw ValueError("a burden needs a field on two or more levels");
        if (g.lev_name != "plev") {
            throw ValueError(fmt::format("a burden needs pressure levels (the field is on {})",
                                         g.level_kind.height_units.empty()
                                             ? std::string("model levels")
                                             : "heights in " + g.level_kind.height_units));
        }
        std::string unit = g.unit;
        if (!is_mass_mixing_ratio(unit) && !unit.empty() && unit != "unknown") {
            try {
                g.z = style::convert_units(g.z, unit, "kg/kg", c.variable);
                unit = "kg/kg";
            } catch (const std::exception&) {
                log::warning("Burden of {} integrated in {} (no conversion to kg/kg)", c.variable, unit);
            }
        }
        const std::vector<double> dp = layer_thickness_pa(g.lev);
        // The top level stands for the column above it, up to 0 hPa; the
        // bottom one reaches down to its own pressure.
        column_of[exp] = fmt::format(", column 0\u2013{:g} hPa", *std::max_element(g.lev.begin(), g.lev.end()));
        levels_of[exp] = g.lev;
        const std::size_t plane = g.lat.size() * g.lon.size();
        Grid col = g;
        col.lev.clear();
        col.z.assign(plane, 0.0);
        std::vector<int> seen(plane, 0);
        for (std::size_t k = 0; k < g.lev.size(); ++k)
            for (std::size_t i = 0; i < plane; ++i) {
                const double v = g.z[k * plane + i];
                if (std::isfinite(v)) {
                    col.z[i] += v * dp[k] / GRAVITY;
                    seen[i] = 1;
                }
            }
        for (std::size_t i = 0; i < plane; ++i)
            if (!seen[i]) col.z[i] = NAN;
        const std::string burden_unit = is_mass_mixing_ratio(unit) ? "kg m-2" : unit.empty() ? "kg m-2" : unit + " kg m-2";
        fields.push_back(SurfaceField{exp, map_layer(col, 0, e), burden_unit});
    });
    if (fields.empty()) {
        log::warning("No burden map drawn for {}: no data", c.variable);
        log::frame_end(a.debug, "plot_burden_map");
        return;
    }
    // Each map names the unit of the burden it draws, on the colour scale
    // of the burdens in that unit.
    std::vector<DrawnValues> drawn;
    for (const auto& f : fields) drawn.push_back({&f.layer.z, f.unit});
    std::map<std::string, Scale> scales;
    for (const auto& f : fields) {
        if (!scales.contains(f.unit)) scales.emplace(f.unit, scale_in_units(drawn, {f.unit}, false, true));
    }
    const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
    for (const auto& f : fields) {
        per_experiment("burden map", {f.exp}, [&](const std::string& exp) {
            const Scale& s = scales.at(f.unit);
            draw_field_map(c, f.layer, s, colormap_name(c.config, "viridis"),
                           var + " burden " + _get_experiment_label(exp, c.config) + ": " + title_tail(c),
                           colorbar_label("", c.variable, style::shared_unit({f.unit}), s.factor,
                                          " burden" + column_of[exp]),
                           nullptr,
                           map_base(c, exp, "_burden"), "burden map");
        });
    }
    if (auto pair = diff_pair(c, experiments_of(c))) {
        per_experiment("burden difference map", {pair->first}, [&](const std::string&) {
            const SurfaceField* x = nullptr;
            const SurfaceField* y = nullptr;
            for (const auto& f : fields) {
                if (f.exp == pair->first) x = &f;
                if (f.exp == pair->second) y = &f;
            }
            if (!x || !y) throw KeyError("no burden for " + (!x ? pair->first : pair->second));
            // Two burdens are one quantity only where they sum the same
            // levels, in whatever order each stores them.
            same_points(levels_of[x->exp], levels_of[y->exp], false, "levels [hPa]", x->exp, y->exp);
            Layer d = x->layer;
            d.z = difference_at_same_points(
                {.exp = x->exp, .rows = x->layer.lat, .cols = x->layer.lon, .z = x->layer.z,
                 .row_name = "grids (latitudes)", .col_name = "grids (longitudes)", .cols_are_longitudes = true},
                {.exp = y->exp, .rows = y->layer.lat, .cols = y->layer.lon, .z = y->layer.z,
                 .row_name = "grids (latitudes)", .col_name = "grids (longitudes)", .cols_are_longitudes = true});
            const Scale ds = make_scale({&d.z}, true, true);
            draw_field_map(c, d, ds, "RdBu_r",
                           var + " burden " + _get_experiment_label(pair->first, c.config) + " - " +
                               _get_experiment_label(pair->second, c.config) + ": " + title_tail(c),
                           colorbar_label("Δ", c.variable, style::shared_unit({x->unit, y->unit}), ds.factor,
                                          " burden" + column_of[x->exp]),
                           nullptr,
                           map_base(c, pair->first + "_minus_" + pair->second, "_burden_diff"), "burden difference map");
        });
    }
    log::frame_end(a.debug, "plot_burden_map");
}

// ---------------------------------------------------------------------------
// Meridional section

namespace {

std::string lon_label(double lon) {
    double l = wrap_lon(lon, -180.0);
    if (std::fabs(l) < 1e-9 || std::fabs(std::fabs(l) - 180.0) < 1e-9) return fmt::format("{:g}°", std::fabs(l));
    return fmt::format("{:g}°{}", std::fabs(l), l < 0 ? "W" : "E");
}

// The levels of a section as its messages name them: "levels [hPa]",
// "heights [m]" (above the ground) or "model levels".
std::string levels_named(const std::string& lev_name, const std::string& height_units) {
    if (lev_name == "plev") return "levels [hPa]";
    if (!height_units.empty()) return "heights [" + height_units + "]";
    return "model levels";
}

// The kind of a section's levels, whatever unit of length its heights are
// written in (m, km, metre): two sections are subtracted level by level
// only where their levels are of one kind.
std::string level_kind_named(const std::string& lev_name, const std::string& height_units) {
    if (lev_name == "plev") return "pressure";
    return height_units.empty() ? "model levels" : "heights";
}

// Heights written in `from` put in the unit `to`, by the one rule of level
// units (data::level_unit_factor): 0.01 km is 10 m; other levels as they
// are (pressures are in hPa already).
std::vector<double> heights_in_unit(std::vector<double> levels, const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return levels;
    data::FieldCoordinates f, t;
    f.height_units = from;
    t.height_units = to;
    const double factor = data::level_unit_factor(f) / data::level_unit_factor(t);
    if (factor != 1)
        for (double& l : levels) l *= factor;
    return levels;
}

struct Section {
    std::string exp;
    std::vector<double> x, lev, z;  // z[lev][x]
    std::string lev_name, unit;
    bool surface_smallest = false;  // the surface at the smallest level (data::level_kind)
    std::string height_units;       // of heights above the ground (data::level_kind); empty: other levels
};

void draw_section(const MapContext& c, const Section& sec, const Scale& s, const std::string& cmap_name,
                  const std::string& title, const std::string& cb_label, const std::string& base, const std::string& what) {
    plot::Figure fig({.figsize = std::array<double, 2>{10, 6}});
    plot::Axes& ax = fig.axes();
    plot::Colormap cmap = plot::Colormap::by_name(cmap_name);
    cmap.set_bad(plot::parse_color("white"));
    // levels rising for the mesh
    std::vector<std::size_t> order(sec.lev.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sec.lev[a] < sec.lev[b]; });
    std::vector<double> lev, z;
    for (std::size_t k : order) {
        lev.push_back(sec.lev[k]);
        for (std::size_t i = 0; i < sec.x.size(); ++i) z.push_back(sec.z[k * sec.x.size() + i] * s.factor);
    }
    const plot::Mappable m = ax.contourf(sec.x, lev, z, {.levels = s.ticks.levels, .cmap = cmap, .extend = s.extend});
    ax.set_xlim(sec.x.front(), sec.x.back());
    // the surface at the bottom
    if (sec.surface_smallest) {
        ax.set_ylim(lev.front(), lev.back());
    } else {
        ax.set_ylim(lev.back(), lev.front());
    }
    if (sec.lev_name == "plev" && lev.front() > 0 && lev.back() / lev.front() > 20) ax.set_yscale("log");
    std::vector<double> ticks;
    std::vector<std::string> labels;
    const double span = sec.x.back() - sec.x.front();
    const double step = span > 180 ? 60 : span > 90 ? 30 : span > 40 ? 10 : 5;
    for (double t = std::ceil(sec.x.front() / step) * step; t <= sec.x.back() + 1e-9; t += step) {
        ticks.push_back(t);
        labels.push_back(lon_label(t));
    }
    ax.set_xticks(ticks, labels);
    if (sec.lev_name == "plev") {
        std::vector<double> yt;
        std::vector<std::string> yl;
        for (double p : {1000.0, 850.0, 700.0, 500.0, 300.0, 200.0, 100.0, 50.0, 10.0, 1.0})
            if (p >= lev.front() - 1e-9 && p <= lev.back() + 1e-9) {
                yt.push_back(p);
                yl.push_back(fmt::format("{:g}", p));
            }
        if (yt.size() >= 2) ax.set_yticks(yt, yl);
    }
    ax.set_xlabel("Longitude");
    ax.set_ylabel(sec.lev_name == "plev"         ? std::string("Pressure [hPa]")
                  : sec.height_units.empty() ? std::string("Model level")
                                             : "Height [" + sec.height_units + "]");
    ax.grid(true, {.color = "gray", .linestyle = ":", .linewidth = 0.5, .alpha = 0.5});
    plot::Colorbar& cb = ax.colorbar(m, {.orientation = "horizontal", .label = cb_label, .aspect = 40, .shrink = 0.8});
    cb.set_ticks(s.ticks.major);
    ax.set_title(title);
    _save_plot_file(fig, base, "_map", c.formats, publication_style(c.config), c.config, what);
}

}  // namespace

void plot_meridional_map(const plot_meridional_map_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "plot_meridional_map");
    const MapContext c = context_of(a);
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    std::vector<Section> secs;
    per_experiment("meridional map", experiments_of(c), [&](const std::string& exp) {
        const Dataset* ds = first_dataset(c, exp);
        if (!ds) throw KeyError(fmt::format("no model data for experiment {}", exp));
        Grid g = load_grid(*ds, c.variable, c.start, c.end);
        if (g.lev.size() < 2) throw ValueError("a meridional section needs a field on two or more levels");
        convert_to_target(g.z, g.unit, c);
        Section sec{exp, {}, g.lev, {}, g.lev_name, g.unit, g.level_kind.surface_smallest,
                    g.level_kind.height_units};
        // A grid line on the region's edge is inside, by the grid's tolerance;
        // the map's layer reaches a step beyond the region, the section
        // holds the region's longitudes alone, as the zonal one its latitudes.
        const double lat_edge = data::grid_line_tolerance(g.lat), lon_edge = data::grid_line_tolerance(g.lon);
        for (std::size_t k = 0; k < g.lev.size(); ++k) {
            const Layer L = map_layer(g, k, e);
            std::vector<std::size_t> cols;
            for (std::size_t i = 0; i < L.lon.size(); ++i) {
                if (L.lon[i] >= e.lon0 - lon_edge && L.lon[i] <= e.lon1 + lon_edge) cols.push_back(i);
            }
            // mean over the region's latitudes, NaN-aware
            std::vector<double> row(cols.size(), NAN);
            for (std::size_t c = 0; c < cols.size(); ++c) {
                const std::size_t i = cols[c];
                double sum = 0;
                int n = 0;
                for (std::size_t j = 0; j < L.lat.size(); ++j) {
                    if (L.lat[j] < e.lat0 - lat_edge || L.lat[j] > e.lat1 + lat_edge) continue;
                    const double v = L.z[j * L.lon.size() + i];
                    if (std::isfinite(v)) {
                        sum += v;
                        ++n;
                    }
                }
                if (n) row[c] = sum / n;
            }
            if (k == 0) {
                for (std::size_t i : cols) sec.x.push_back(L.lon[i]);
            }
            sec.z.insert(sec.z.end(), row.begin(), row.end());
        }
        if (sec.x.size() < 2) throw ValueError("the field has fewer than two longitudes inside the region");
        secs.push_back(std::move(sec));
    });
    if (!secs.empty()) {
        // Each section names the unit of the values it draws, on the colour
        // scale of the sections in that unit.
        std::vector<DrawnValues> drawn;
        for (const auto& sec : secs) drawn.push_back({&sec.z, sec.unit});
        std::map<std::string, Scale> scales;
        for (const auto& sec : secs) {
            if (!scales.contains(sec.unit)) scales.emplace(sec.unit, scale_in_units(drawn, {sec.unit}, false, true));
        }
        const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
        for (const auto& sec : secs)
            per_experiment("meridional map", {sec.exp}, [&](const std::string& exp) {
                const Scale& s = scales.at(sec.unit);
                draw_section(c, sec, s, colormap_name(c.config, "viridis"),
                             var + " meridional mean " + _get_experiment_label(exp, c.config) + ": " + title_tail(c),
                             colorbar_label("", c.variable, style::shared_unit({sec.unit}), s.factor),
                             map_base(c, exp, "_meridional"),
                             "meridional map");
            });
        if (auto pair = diff_pair(c, experiments_of(c))) {
            per_experiment("meridional difference map", {pair->first}, [&](const std::string&) {
                const Section* x = nullptr;
                const Section* y = nullptr;
                for (const auto& sct : secs) {
                    if (sct.exp == pair->first) x = &sct;
                    if (sct.exp == pair->second) y = &sct;
                }
                if (!x || !y) throw KeyError("no section for " + (!x ? pair->first : pair->second));
                const std::string levels = levels_named(x->lev_name, x->height_units);
                if (level_kind_named(x->lev_name, x->height_units) != level_kind_named(y->lev_name, y->height_units))
                    throw ValueError(fmt::format("the two experiments are on levels of different kinds: {} and {}",
                                                 levels, levels_named(y->lev_name, y->height_units)));
                // Heights in m and in km are matched in the first's unit.
                const std::vector<double> y_lev = heights_in_unit(y->lev, y->height_units, x->height_units);
                Section d = *x;
                d.z = difference_at_same_points(
                    {.exp = x->exp, .rows = x->lev, .cols = x->x, .z = x->z,
                     .row_name = levels, .col_name = "grids (longitudes)", .cols_are_longitudes = true},
                    {.exp = y->exp, .rows = y_lev, .cols = y->x, .z = y->z,
                     .row_name = levels, .col_name = "grids (longitudes)", .cols_are_longitudes = true});
                const Scale ds = make_scale({&d.z}, true, true);
                draw_section(c, d, ds, "RdBu_r",
                             var + " meridional mean " + _get_experiment_label(pair->first, c.config) + " - " +
                                 _get_experiment_label(pair->second, c.config) + ": " + title_tail(c),
                             colorbar_label("Δ", c.variable, style::shared_unit({x->unit, y->unit}), ds.factor),
                             map_base(c, pair->first + "_minus_" + pair->second, "_meridional_diff"),
                             "meridional difference map");
            });
        }
    } else {
        log::warning("No meridional map drawn for {}: no data", c.variable);
    }
    log::frame_end(a.debug, "plot_meridional_map");
}

// ---------------------------------------------------------------------------
// Zonal section: the longitude mean handed to the zonal cross-section chart

namespace {

// The longitude mean of one experiment's field, as the zonal chart takes it:
// coordinates "lat" and "plev" (hPa) or "level", values (level, lat).
struct ZonalField {
    Dataset mod_var;
    Variable mod_vals;
    std::string unit_from, unit_to;
    bool converted = false;
};

ZonalField zonal_field(const MapContext& c, const Dataset& ds) {
    Grid g = load_grid(ds, c.variable, c.start, c.end);
    if (g.lev.size() < 2) throw ValueError("a zonal section needs a field on two or more levels");
    ZonalField f;
    f.unit_from = g.unit;
    const std::string to = target_unit(c);
    if (!to.empty() && !g.unit.empty() && g.unit != to) {
        try {
            g.z = style::convert_units(g.z, g.unit, to, c.variable);
            f.unit_to = to;
            f.converted = true;
        } catch (const std::exception& e) {
            log::warning("Zonal section of {} kept in {}: {}", c.variable, g.unit, e.what());
        }
    }
    // The section is the region's, as the maps are cut to it: its latitudes,
    // each the mean over the region's longitudes (a longitude is taken in
    // the region's frame, so a grid of 0..360 serves a region west of 0).
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    // A grid line on the region's edge is inside, by the grid's tolerance.
    const double lon_edge = data::grid_line_tolerance(g.lon), lat_edge = data::grid_line_tolerance(g.lat);
    const double centre = (e.lon0 + e.lon1) / 2;
    std::vector<std::size_t> cols, rows;
    for (std::size_t i = 0; i < g.lon.size(); ++i) {
        const double lon = wrap_lon(g.lon[i], centre - 180.0);
        if (lon >= e.lon0 - lon_edge && lon <= e.lon1 + lon_edge) cols.push_back(i);
    }
    std::vector<double> lats;
    for (std::size_t j = 0; j < g.lat.size(); ++j) {
        if (g.lat[j] < e.lat0 - lat_edge || g.lat[j] > e.lat1 + lat_edge) continue;
        rows.push_back(j);
        lats.push_back(g.lat[j]);
    }
    if (cols.empty()) throw ValueError("the field has no longitude inside the region");
    if (rows.size() < 2) throw ValueError("the field has fewer than two latitudes inside the region");
    const std::size_t nl = g.lev.size(), ny = rows.size(), nx = g.lon.size(), grid_ny = g.lat.size();
    std::vector<double> zm(nl * ny, NAN);
    for (std::size_t k = 0; k < nl; ++k)
        for (std::size_t r = 0; r < ny; ++r) {
            double sum = 0;
            std::size_t n = 0;
            for (std::size_t i : cols) {
                const double v = g.z[(k * grid_ny + rows[r]) * nx + i];
                if (std::isfinite(v)) {
                    sum += v;
                    ++n;
                }
            }
            if (n) zm[k * ny + r] = sum / static_cast<double>(n);
        }
    const std::string lev = g.lev_name == "plev" ? "plev" : "level";
    Value lev_attrs = Value::object();
    if (lev == "plev") lev_attrs["units"] = "hPa";  // load_grid gives hPa
    // the chart finds the surface where the file's level says it is
    if (g.level_kind.surface_smallest) lev_attrs["positive"] = "up";
    if (!g.level_kind.height_units.empty()) lev_attrs["units"] = g.level_kind.height_units;
    f.mod_var.set_coord(lev, Variable(lev, g.lev, lev_attrs));
    f.mod_var.set_coord("lat", Variable("lat", lats));
    f.mod_vals = Variable(std::vector<std::string>{lev, "lat"}, std::vector<std::size_t>{nl, ny}, zm,
                          Value{{"units", f.converted ? f.unit_to : f.unit_from}});
    f.mod_var.set_data_var(style::extract_var_from_spec(c.variable), f.mod_vals);
    return f;
}

// The levels of a zonal field, named as levels_named names them.
// The unit of a zonal field's heights; empty for other levels.
std::string zonal_height_units(const ZonalField& f) {
    const std::string& lev = f.mod_vals.dims().at(0);
    const Value& attrs = f.mod_var[lev].attrs;
    const std::string units =
        attrs.contains("units") && attrs["units"].is_string() ? attrs["units"].get<std::string>() : "";
    return lev == "plev" ? "" : units;
}

std::string zonal_levels_named(const ZonalField& f) {
    return levels_named(f.mod_vals.dims().at(0), zonal_height_units(f));
}

Timestamp date_or_epoch(const DateArg& d) { return to_timestamp(d).value_or(Timestamp{}); }

void draw_zonal(const MapContext& c, const ZonalField& f, const Dataset* ds_model, const std::string& exp_name,
                const Value* config, bool is_diff, bool normalized) {
    auto fig = std::make_unique<plot::Figure>(plot::figure_args{.figsize = std::array<double, 2>{12, 8}});
    zonal_charts::plot_zonal_cross_section({.mod_var = f.mod_var, .mod_vals = f.mod_vals, .ds_model = ds_model,
                                            .fig = fig, .exp_name = exp_name, .variable = c.variable,
                                            .config = config, .output_base = c.output_base, .region = c.region,
                                            .start_date = date_or_epoch(c.start), .end_date = date_or_epoch(c.end),
                                            .time_avg = c.time_avg, .data_type = c.data_type,
                                            .obs_type = c.obs_type, .use_collocation = false,
                                            .plot_file_base = "", .save_plot_formats = c.formats,
                                            .use_burden = false, .use_normalized_scale = normalized,
                                            .is_diff_plot = is_diff, .use_log_scale = false,
                                            .unit_from = f.unit_from, .unit_to = f.unit_to,
                                            .should_convert_units = f.converted, .debug = c.debug});
    // `fig` is closed by the chart after saving, or destroyed here
}

}  // namespace

void plot_zonal_map(const plot_zonal_map_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "plot_zonal_map");
    const MapContext c = context_of(a);
    const Value cfg = config_of(c);
    const bool normalized = truthy(get(cfg, "use_normalized_scale"));
    std::vector<std::pair<std::string, ZonalField>> fields;
    const std::vector<std::string> exps = experiments_of(c);
    per_experiment("zonal map", exps, [&](const std::string& exp) {
        const Dataset* ds = first_dataset(c, exp);
        if (!ds) throw KeyError(fmt::format("no model data for experiment {}", exp));
        ZonalField f = zonal_field(c, *ds);
        draw_zonal(c, f, ds, exp, c.config, false, normalized);
        fields.emplace_back(exp, std::move(f));
    });
    if (auto pair = diff_pair(c, exps)) {
        per_experiment("zonal difference map", {pair->first}, [&](const std::string&) {
            const ZonalField* x = nullptr;
            const ZonalField* y = nullptr;
            for (const auto& [name, f] : fields) {
                if (name == pair->first) x = &f;
                if (name == pair->second) y = &f;
            }
            if (!x || !y) throw KeyError("no zonal field for " + (!x ? pair->first : pair->second));
            const std::string levels = zonal_levels_named(*x);
            if (level_kind_named(x->mod_vals.dims().at(0), zonal_height_units(*x)) !=
                level_kind_named(y->mod_vals.dims().at(0), zonal_height_units(*y)))
                throw ValueError(fmt::format("the two experiments are on levels of different kinds: {} and {}",
                                             levels, zonal_levels_named(*y)));
            const std::string& lev = x->mod_vals.dims().at(0);
            // Heights in m and in km are matched in the first's unit.
            const std::vector<double> xl = x->mod_var[lev].to_doubles(),
                                      yl = heights_in_unit(y->mod_var[lev].to_doubles(), zonal_height_units(*y),
                                                           zonal_height_units(*x));
            const std::vector<double> xlat = x->mod_var["lat"].to_doubles(), ylat = y->mod_var["lat"].to_doubles();
            const std::vector<double> xv = x->mod_vals.to_doubles(), yv = y->mod_vals.to_doubles();
            ZonalField d = *x;
            // The difference names the unit of the two sections, none where
            // they are in two (one kept in its own unit, or "n/a").
            const auto drawn_unit = [](const ZonalField& f) { return f.converted ? f.unit_to : f.unit_from; };
            if (!style::same_unit(drawn_unit(*x), drawn_unit(*y))) {
                d.unit_to.clear();
                d.converted = true;
            }
            std::vector<double> v = difference_at_same_points(
                {.exp = pair->first, .rows = xl, .cols = xlat, .z = xv,
                 .row_name = levels, .col_name = "grids (latitudes)"},
                {.exp = pair->second, .rows = yl, .cols = ylat, .z = yv,
                 .row_name = levels, .col_name = "grids (latitudes)"});
            // a copy of the configuration names the pair for the title
            Value config = cfg;
            config["diff_exp_name"] = pair->first;
            config["diff_ref_name"] = pair->second;
            if (normalized) {
                const double factor = _get_scaling_factor_for_normalization(v, c.variable, c.debug);
                for (double& z : v) z *= factor;
                config["diff_scale_factor"] = factor;
            }
            d.mod_vals.set_data(v);
            const std::string exp_name = pair->first + "_minus_" + pair->second;
            draw_zonal(c, d, first_dataset(c, pair->first), exp_name, &config, true, normalized);
        });
    }
    log::frame_end(a.debug, "plot_zonal_map");
}

}  // namespace zem::map_plots

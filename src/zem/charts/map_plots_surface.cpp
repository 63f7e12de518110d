// The surface maps of the processing steps: each experiment's field at its
// near-surface level (data::surface_position) on the region's map, with the
// observation stations' means as points on the same colours where there are
// observations (the surface map and the surface collocation map), the
// observations alone without model fields, and the difference map of a
// pair of experiments; and the map of the stations' biases of an
// experiment.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/stats.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/style.hpp"

namespace zem::map_plots {

namespace {

using namespace detail;

// Station means of one column of a station table (its rows by station:
// `st`, group_stations), in the extent's longitudes; where `paired_with`
// names a column of the table, over the rows where that column has a value
// alone.
Points station_means(const Table& t, const StationRows& st, const std::string& column, const Extent& e,
                     const std::string& paired_with = "") {
    Points p;
    if (!t.has_column(column)) return p;
    const std::vector<double> v = t[column].to_doubles();
    const std::vector<double> with =
        !paired_with.empty() && t.has_column(paired_with) ? t[paired_with].to_doubles() : std::vector<double>{};
    for (std::size_t s = 0; s < st.ids.size(); ++s) {
        std::vector<double> vals;
        for (std::size_t r : st.rows[s]) {
            if (with.empty() || std::isfinite(with[r])) vals.push_back(v[r]);
        }
        const double m = data::stats::nanmean(vals);
        if (!std::isfinite(m)) continue;
        p.lon.push_back(wrap_lon(st.lon[s], e.lon0));
        p.lat.push_back(st.lat[s]);
        p.value.push_back(m);
    }
    return p;
}

std::string obs_column(const Table& t, const std::string& variable) {
    const std::string user = style::extract_var_from_spec(variable);
    for (const auto& c : {user + "_obs", variable + "_obs", user, std::string("obs"), std::string("value")})
        if (t.has_column(c)) return c;
    return "";
}

// The stations' means of the observations an experiment's map draws over its
// field: of a collocated table (the observations' column `column`,
// "<var>_obs", beside the experiment's "<var>_<exp>"), those its pairs take,
// each station's mean over the periods where the experiment has a value of
// the observations it is compared with there (skill_stats::
// observation_column_for: its paired column where the table has one), as the
// statistics, bias tables and scatter and Taylor charts pair them; of another
// table, the column's means.
Points compared_station_means(const Table& t, const StationRows& st, const std::string& column, const std::string& exp,
                              const Extent& e) {
    const std::string suffix = "_obs";
    if (column.size() > suffix.size() && column.ends_with(suffix)) {
        const std::string variable = column.substr(0, column.size() - suffix.size());
        const std::string model = variable + "_" + exp;
        if (t.has_column(model)) {
            return station_means(t, st, skill_stats::observation_column_for(t, variable, model), e, model);
        }
    }
    return station_means(t, st, column, e);
}

// ---------------------------------------------------------------------------
// Surface maps

SurfaceField surface_field(const MapContext& c, const std::string& exp, const Extent& e) {
    const Dataset* ds = first_dataset(c, exp);
    if (!ds) throw KeyError(fmt::format("no model data for experiment {}", exp));
    Grid g = load_grid(*ds, c.variable, c.start, c.end);
    std::size_t k = 0;
    if (!g.lev.empty()) k = data::surface_position(g.level_kind, g.lev);
    SurfaceField f{exp, map_layer(g, k, e), g.unit};
    convert_to_target(f.layer.z, f.unit, c);
    return f;
}

void surface_maps(const MapContext& c, const Table* obs_table, const std::string& station_unit, bool use_mod,
                  const std::string& kind, const std::string& ending) {
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    const std::vector<std::string> exps = use_mod ? experiments_of(c) : std::vector<std::string>{};
    std::vector<SurfaceField> fields;
    per_experiment(kind, exps, [&](const std::string& exp) { fields.push_back(surface_field(c, exp, e)); });
    // The observations alone, and over each experiment's field the
    // observations it is compared with (compared_station_means).
    Points obs;
    std::map<std::string, Points> obs_of;
    // The station table's values are in the unit the maps are drawn in;
    // without a conversion ("n/a") in the unit the table gives them.
    const std::string target = target_unit(c);
    const std::string obs_unit = target.empty() ? station_unit : target;
    if (obs_table) {
        const std::string col = obs_column(*obs_table, c.variable);
        if (!col.empty()) {
            const StationRows st = group_stations(*obs_table);
            obs = station_means(*obs_table, st, col, e);
            for (const auto& f : fields) obs_of.emplace(f.exp, compared_station_means(*obs_table, st, col, f.exp, e));
        } else {
            log::warning("No observation column for {} in the station table", c.variable);
        }
    }
    if (fields.empty() && obs.value.empty()) {
        log::warning("No {} drawn for {}: no data", kind, c.variable);
        return;
    }
    // The points a map draws: over an experiment's field those it is
    // compared with, without a field the observations' own; none where
    // there are none.
    const auto points_of = [&](const SurfaceField* f) -> const Points* {
        const Points* p = &obs;
        if (f) {
            const auto it = obs_of.find(f->exp);
            p = it == obs_of.end() ? nullptr : &it->second;
        }
        return p && !p->value.empty() ? p : nullptr;
    };
    // Every map names the unit of what it draws: the one its field and
    // points share, none where they are in two (a field kept in its own
    // unit, or "n/a" with the model in kg/kg and the observations in ppb);
    // its colour scale spans the fields and points of the step in those
    // units, one scale for all where every source is in one unit.
    std::vector<DrawnValues> drawn;
    for (const auto& f : fields) drawn.push_back({&f.layer.z, f.unit});
    for (const auto& f : fields) {
        if (const Points* p = points_of(&f)) drawn.push_back({&p->value, obs_unit});
    }
    if (fields.empty() && !obs.value.empty()) drawn.push_back({&obs.value, obs_unit});
    const auto drawn_units = [&](const SurfaceField* f) {
        std::vector<std::string> units;
        if (f) units.push_back(f->unit);
        if (points_of(f)) units.push_back(obs_unit);
        return units;
    };
    const auto drawn_unit = [&](const SurfaceField* f) { return style::shared_unit(drawn_units(f)); };
    std::map<std::vector<std::string>, Scale> scales;
    const auto scale_of = [&](const SurfaceField* f) -> const Scale& {
        std::vector<std::string> units = drawn_units(f);
        auto it = scales.find(units);
        if (it == scales.end()) it = scales.emplace(units, scale_in_units(drawn, units, false, true)).first;
        return it->second;
    };
    const std::string cmap = colormap_name(c.config, "viridis");
    const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
    for (const auto& f : fields) {
        per_experiment(kind, {f.exp}, [&](const std::string& exp) {
            const Scale& s = scale_of(&f);
            draw_field_map(c, f.layer, s, cmap, var + " " + _get_experiment_label(exp, c.config) + ": " + title_tail(c),
                           colorbar_label("", c.variable, drawn_unit(&f), s.factor), points_of(&f),
                           map_base(c, exp, ending), kind);
        });
    }
    if (fields.empty() && !obs.value.empty()) {
        // observations alone
        const Scale& s = scale_of(nullptr);
        plot::Figure fig({.figsize = panel_figsize(e, 1, 1, 1.0)});
        plot::Axes& ax = fig.axes();
        draw_map_frame(ax, e, c.config);
        const plot::Mappable m = ax.scatter(obs.lon, obs.lat,
                                            {.sizes = {30.0}, .values = times(obs.value, s.factor),
                                             .cmap = plot::Colormap::by_name(cmap),
                                             .norm = plot::boundary_norm(s.ticks.levels, s.extend),
                                             .edgecolor = "black", .linewidth = 0.5, .zorder = 5});
        plot::Colorbar& cb = ax.colorbar(m, {.orientation = "horizontal",
                                            .label = colorbar_label("", c.variable, drawn_unit(nullptr), s.factor),
                                            .aspect = 40, .shrink = 0.8});
        cb.set_ticks(s.ticks.major);
        ax.set_title(var + " observations: " + title_tail(c));
        _save_plot_file(fig, map_base(c, "obs", ending), "_map", c.formats, publication_style(c.config), c.config, kind);
    }
    if (auto pair = diff_pair(c, exps)) {
        per_experiment(kind + " difference", {pair->first}, [&](const std::string&) {
            const SurfaceField* a = nullptr;
            const SurfaceField* b = nullptr;
            for (const auto& f : fields) {
                if (f.exp == pair->first) a = &f;
                if (f.exp == pair->second) b = &f;
            }
            if (!a || !b) throw KeyError("no field for " + (!a ? pair->first : pair->second));
            Layer d = a->layer;
            d.z = difference_at_same_points(
                {.exp = a->exp, .rows = a->layer.lat, .cols = a->layer.lon, .z = a->layer.z,
                 .row_name = "grids (latitudes)", .col_name = "grids (longitudes)", .cols_are_longitudes = true},
                {.exp = b->exp, .rows = b->layer.lat, .cols = b->layer.lon, .z = b->layer.z,
                 .row_name = "grids (latitudes)", .col_name = "grids (longitudes)", .cols_are_longitudes = true});
            const Scale ds = make_scale({&d.z}, true, true);
            const std::string la = _get_experiment_label(pair->first, c.config),
                              lb = _get_experiment_label(pair->second, c.config);
            draw_field_map(c, d, ds, "RdBu_r", var + " " + la + " - " + lb + ": " + title_tail(c),
                           colorbar_label("Δ", c.variable, style::shared_unit({a->unit, b->unit}), ds.factor),
                           nullptr,
                           map_base(c, pair->first + "_minus_" + pair->second, ending + "_diff"), kind + " difference");
        });
    }
}

}  // namespace

void plot_surface_collocation_map(const plot_surface_collocation_map_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "plot_surface_collocation_map");
    MapContext c{a.datasets_mod_by_exp, a.config, a.region, a.variable, a.time_avg, a.output_base,
                 a.save_plot_formats, a.region_bounds, a.start_date, a.end_date, a.data_type, a.obs_type,
                 a.experiments, a.debug};
    surface_maps(c, a.station_timeseries_obs, a.station_unit, true, "surface collocation map",
                 "_surface_collocation");
    log::frame_end(a.debug, "plot_surface_collocation_map");
}

void plot_surface_map(const plot_surface_map_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "plot_surface_map");
    MapContext c{a.datasets_mod_by_exp, a.config, a.region, a.variable, a.time_avg, a.output_base,
                 a.save_plot_formats, a.region_bounds, a.start_date, a.end_date, a.data_type, a.obs_type,
                 a.experiments, a.debug};
    surface_maps(c, a.use_obs ? a.station_timeseries_obs : nullptr, a.station_unit, a.use_mod, "surface map",
                 "_surface_" + safe_name_component(a.plot_avg.empty() ? "avg" : a.plot_avg));
    log::frame_end(a.debug, "plot_surface_map");
}

void plot_station_bias_map(const plot_station_bias_map_args& a) {
    const chart_style::ChartTheme theme;
    const MapContext c{nullptr, a.config, a.region, a.variable, a.time_avg, a.output_base, a.save_plot_formats,
                       a.region_bounds, a.start_date, a.end_date, std::nullopt, std::nullopt, {}, false};
    if (a.lon.size() != a.bias.size() || a.lat.size() != a.bias.size()) {
        throw ValueError(fmt::format("bias map: {} longitudes, {} latitudes and {} biases", a.lon.size(), a.lat.size(),
                                     a.bias.size()));
    }
    const Extent e = region_extent(c.bounds, c.region).value_or(extent_of_points(a.lon, a.lat));
    Points p;
    for (std::size_t i = 0; i < a.bias.size(); ++i) {
        if (!std::isfinite(a.lon[i]) || !std::isfinite(a.lat[i]) || !std::isfinite(a.bias[i])) continue;
        p.lon.push_back(wrap_lon(a.lon[i], e.lon0));
        p.lat.push_back(a.lat[i]);
        p.value.push_back(a.bias[i]);
    }
    if (p.value.empty()) {
        log::warning("No bias map of {} drawn: no station has a bias", a.exp);
        return;
    }
    const Scale s = make_scale({&p.value}, true, false);
    const std::string unit = a.unit.empty() ? target_unit(c) : a.unit;
    plot::Figure fig({.figsize = panel_figsize(e, 1, 1, 1.0)});
    plot::Axes& ax = fig.axes();
    draw_map_frame(ax, e, c.config);
    const plot::Mappable m = ax.scatter(p.lon, p.lat,
                                        {.sizes = {p.value.size() > 300 ? 14.0 : 30.0}, .values = p.value,
                                         .cmap = plot::Colormap::by_name("RdBu_r"),
                                         .norm = plot::boundary_norm(s.ticks.levels, s.extend),
                                         .edgecolor = "black", .linewidth = 0.5, .zorder = 5});
    plot::Colorbar& cb = ax.colorbar(m, {.orientation = "horizontal",
                                        .label = colorbar_label("", c.variable, unit, 1.0, " bias (model - obs)"),
                                        .aspect = 40, .shrink = 0.8});
    cb.set_ticks(s.ticks.major);
    const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
    ax.set_title(fmt::format("{} bias ({} - obs): {}", var, _get_experiment_label(a.exp, c.config), title_tail(c)));
    _save_plot_file(fig, map_base(c, a.exp, "_bias"), "_map", c.formats, publication_style(c.config), c.config,
                    "bias map");
}

}  // namespace zem::map_plots

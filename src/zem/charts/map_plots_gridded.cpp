// The gridded maps of the processing steps: surface fields (with station
// means where there are observations), burdens, zonal and meridional
// sections, and their difference maps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/data/stats.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/charts/zonal_charts.hpp"


namespace zem::map_plots {

namespace detail {

namespace {

const std::vector<std::string>& time_dim_names() {
    static const std::vector<std::string> names = {"time", "valid_time", "date", "step", "forecast_period",
                                                   "leadtime", "ftime", "forecast_step"};
    return names;
}
const std::vector<std::string>& lat_dim_names() {
    static const std::vector<std::string> names = {"lat", "latitude", "LATITUDE", "Latitude"};
    return names;
}
const std::vector<std::string>& lon_dim_names() {
    static const std::vector<std::string> names = {"lon", "longitude", "LONGITUDE", "Longitude"};
    return names;
}
const std::vector<std::string>& lev_dim_names() {
    static const std::vector<std::string> names = {"plev",   "level",       "isobaricInhPa", "isobaricInPa",
                                                   "pressure", "lev",       "hybrid",        "hybridLayer",
                                                   "mlev",   "ml",          "model_level",   "pressure_level"};
    return names;
}

std::string first_of(const Variable& v, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (v.has_dim(n)) return n;
    return "";
}

std::string field_name(const Dataset& ds, const std::string& variable) {
    const Variable* f = find_field(ds, variable);
    if (!f) throw KeyError(fmt::format("no field for '{}' in the dataset (data variables: {})", variable,
                                       py_repr(ds.data_var_names())));
    for (const auto& n : ds.data_var_names())
        if (&ds[n] == f) return n;
    throw KeyError(fmt::format("no field for '{}'", variable));
}

}  // namespace

Grid load_grid(const Dataset& ds, const std::string& variable, const DateArg& start, const DateArg& end) {
    const std::string name = field_name(ds, variable);
    const Variable& v0 = ds[name];
    if (!v0.is_numeric()) throw TypeError(fmt::format("the field '{}' is not numeric", name));
    Grid g;
    if (v0.attrs.contains("units") && v0.attrs["units"].is_string()) g.unit = v0.attrs["units"].get<std::string>();
    const std::string lat = first_of(v0, lat_dim_names()), lon = first_of(v0, lon_dim_names());
    if (lat.empty() || lon.empty())
        throw ValueError(fmt::format("the field '{}' has no latitude and longitude dimensions (dims: {})", name,
                                     py_repr(v0.dims())));
    const std::string lev = first_of(v0, lev_dim_names());
    // Reduced in one pass over the values: time dimensions averaged
    // (NaN-aware, over the period when the times say which values belong to
    // it), other extra dimensions at their first position.
    const auto& dims = v0.dims();
    const auto& shape = v0.shape();
    std::vector<std::size_t> stride(dims.size(), 1);
    for (std::size_t k = dims.size(); k-- > 1;) stride[k - 1] = stride[k] * shape[k];
    std::vector<std::vector<std::size_t>> avg_positions;  // per averaged dimension
    std::vector<std::size_t> avg_stride;
    const auto t0 = to_timestamp(start), t1 = to_timestamp(end);
    for (std::size_t k = 0; k < dims.size(); ++k) {
        const std::string& dim = dims[k];
        if (dim == lat || dim == lon || dim == lev) continue;
        const bool is_time = std::find(time_dim_names().begin(), time_dim_names().end(), dim) != time_dim_names().end();
        std::vector<std::size_t> pos;
        if (is_time) {
            if (t0 && t1 && ds.contains(dim) && ds[dim].dtype() == VarType::time && ds[dim].ndim() == 1) {
                const auto& times = ds[dim].values<OptTime>();
                const Timestamp last = *t1 + std::chrono::days(1) - std::chrono::nanoseconds(1);
                for (std::size_t i = 0; i < times.size(); ++i)
                    if (times[i] && *times[i] >= *t0 && *times[i] <= last) pos.push_back(i);
            }
            if (pos.empty())
                for (std::size_t i = 0; i < shape[k]; ++i) pos.push_back(i);
        } else {
            pos.push_back(0);
        }
        avg_positions.push_back(std::move(pos));
        avg_stride.push_back(stride[k]);
    }
    const std::size_t nlev = lev.empty() ? 1 : v0.dim_size(lev), nlat = v0.dim_size(lat), nlon = v0.dim_size(lon);
    const std::size_t s_lev = lev.empty() ? 0 : stride[v0.axis(lev)], s_lat = stride[v0.axis(lat)],
                      s_lon = stride[v0.axis(lon)];
    const std::size_t cells = nlev * nlat * nlon;
    const bool nothing = std::any_of(avg_positions.begin(), avg_positions.end(), [](const auto& p) { return p.empty(); });
    // A field averaged over all its times and laid out (time, [level,] lat,
    // lon): a time mean of it worked out ahead (chart_data::keep_time_mean)
    // is this average, each cell's values summed in time order, NaN left out.
    std::vector<std::string> layer_dims;
    if (!lev.empty()) layer_dims.push_back(lev);
    layer_dims.insert(layer_dims.end(), {lat, lon});
    std::optional<Variable> kept;
    if (avg_positions.size() == 1 && dims.size() == layer_dims.size() + 1 && dims[0] == "time" &&
        avg_positions[0].size() == shape[0] && std::equal(layer_dims.begin(), layer_dims.end(), dims.begin() + 1)) {
        kept = chart_data::kept_time_mean(v0);
        if (kept && kept->size() != cells) kept.reset();
    }
    std::vector<double> sum;
    std::vector<std::uint32_t> count;
    // Read in the stored type (float32 values widen exactly), so the field
    // is not copied. Large fields are shared out between up to four threads
    // by rows of cells; each cell still sums its values in the same order.
    auto accumulate = [&](const auto* src) {
        if (nothing) return;
        const std::size_t rows = nlev * nlat;
        auto rows_part = [&](std::size_t r0, std::size_t r1) {
            std::vector<std::size_t> idx(avg_positions.size(), 0);
            for (;;) {
                std::size_t base = 0;
                for (std::size_t d = 0; d < idx.size(); ++d) base += avg_positions[d][idx[d]] * avg_stride[d];
                for (std::size_t r = r0; r < r1; ++r) {
                    const std::size_t k = r / nlat, j = r % nlat;
                    const auto* row = src + base + k * s_lev + j * s_lat;
                    double* sp = sum.data() + r * nlon;
                    std::uint32_t* cp = count.data() + r * nlon;
                    for (std::size_t i = 0; i < nlon; ++i) {
                        const double x = row[i * s_lon];
                        const bool nan = std::isnan(x);
                        sp[i] += nan ? -0.0 : x;  // adding -0.0 leaves every sum as it is
                        cp[i] += !nan;
                    }
                }
                std::size_t d = idx.size();
                while (d > 0 && ++idx[d - 1] == avg_positions[d - 1].size()) idx[--d] = 0;
                if (d == 0) break;
            }
        };
        std::size_t steps = 1;
        for (const auto& p : avg_positions) steps *= p.size();
        constexpr std::size_t kMinValues = std::size_t{1} << 22, kThreads = 4, kParts = 8;
        const std::size_t parts = steps * sum.size() >= kMinValues ? std::min(kParts, rows) : 1;
        pool::share_out(parts, kThreads, [&](std::size_t p) { rows_part(rows * p / parts, rows * (p + 1) / parts); });
    };
    if (kept) {
        g.z = kept->to_doubles();
    } else {
        sum.assign(cells, 0.0);
        count.assign(cells, 0);
        if (v0.dtype() == VarType::float64) {
            accumulate(v0.values<double>().data());
        } else if (v0.dtype() == VarType::float32) {
            accumulate(v0.values<float>().data());
        } else {
            const std::vector<double> copy = v0.to_doubles();
            accumulate(copy.data());
        }
        g.z.resize(sum.size());
        for (std::size_t o = 0; o < sum.size(); ++o) g.z[o] = count[o] ? sum[o] / count[o] : NAN;
    }
    g.lat = ds.index(lat).to_doubles();
    g.lon = ds.index(lon).to_doubles();
    // A coordinate value that is no latitude or longitude (a fill value left
    // in the file, 1e9) makes no map or section of the field.
    const auto check = [&](const std::vector<double>& values, const std::string& dim, const char* what, double limit) {
        for (double x : values) {
            if (!(std::abs(x) <= limit)) {
                throw ValueError(fmt::format("the {} '{}' of the field '{}' holds {}, which is not a {} (-{:g}..{:g})",
                                             what, dim, name, py_str(x), what, limit, limit));
            }
        }
    };
    check(g.lat, lat, "latitude", 90);
    check(g.lon, lon, "longitude", 360);
    const Dataset& d = ds;
    if (!lev.empty()) {
        g.lev = d.index(lev).to_doubles();
        const Value units = d.contains(lev) ? get(d[lev].attrs, "units") : Value();
        const std::string u = units.is_string() ? py_lower(units.get<std::string>()) : "";
        // Pa or hPa when the unit names one of them (any case, blanks
        // around); otherwise the size of the values decides.
        const std::optional<bool> unit_in_pa = zonal_charts::pressure_units_in_pa(units);
        const bool model_levels = lev == "hybrid" || lev == "hybridLayer" || lev == "mlev" || lev == "ml" ||
                                  lev == "model_level" || lev == "lev" && u.empty() &&
                                      *std::max_element(g.lev.begin(), g.lev.end()) < 200;
        if (model_levels && !unit_in_pa) {
            g.lev_name = "level";
        } else {
            g.lev_name = "plev";
            const bool pa = unit_in_pa ? *unit_in_pa
                                       : lev == "isobaricInPa" || *std::max_element(g.lev.begin(), g.lev.end()) > 10000;
            if (pa)
                for (double& p : g.lev) p /= 100.0;
        }
    }
    // latitudes rising
    if (g.lat.size() > 1 && g.lat.front() > g.lat.back()) {
        const std::size_t ny = g.lat.size(), nx = g.lon.size();
        std::reverse(g.lat.begin(), g.lat.end());
        for (std::size_t k = 0; k < g.nlev(); ++k)
            for (std::size_t j = 0; j < ny / 2; ++j)
                std::swap_ranges(g.z.begin() + (k * ny + j) * nx, g.z.begin() + (k * ny + j + 1) * nx,
                                 g.z.begin() + (k * ny + ny - 1 - j) * nx);
    }
    return g;
}

// One (lat, lon) layer moved into the extent's longitudes (wrapped around
// its centre, sorted, a global grid closed at the seam) and cropped to the
// extent with one cell of margin.
struct Layer {
    std::vector<double> lon, lat, z;
};

Layer map_layer(const Grid& g, std::size_t k, const Extent& e) {
    const std::size_t ny = g.lat.size(), nx = g.lon.size();
    const double centre = (e.lon0 + e.lon1) / 2;
    std::vector<double> lon(nx);
    for (std::size_t i = 0; i < nx; ++i) lon[i] = wrap_lon(g.lon[i], centre - 180.0);
    std::vector<std::size_t> order(nx);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lon[a] < lon[b]; });
    std::vector<double> slon;
    for (std::size_t i : order) slon.push_back(lon[i]);
    const double dx = nx > 1 ? (slon.back() - slon.front()) / static_cast<double>(nx - 1) : 1.0;
    const bool global = nx > 2 && slon.back() - slon.front() + 1.5 * dx >= 360.0;
    if (global) {
        order.push_back(order.front());
        slon.push_back(slon.front() + 360.0);
    }
    const double dy = ny > 1 ? std::fabs(g.lat.back() - g.lat.front()) / static_cast<double>(ny - 1) : 1.0;
    std::vector<std::size_t> cols, rows;
    for (std::size_t i = 0; i < slon.size(); ++i)
        if (slon[i] >= e.lon0 - dx && slon[i] <= e.lon1 + dx) cols.push_back(i);
    for (std::size_t j = 0; j < ny; ++j)
        if (g.lat[j] >= e.lat0 - dy && g.lat[j] <= e.lat1 + dy) rows.push_back(j);
    Layer L;
    for (std::size_t c : cols) L.lon.push_back(slon[c]);
    for (std::size_t r : rows) L.lat.push_back(g.lat[r]);
    L.z.reserve(cols.size() * rows.size());
    for (std::size_t r : rows)
        for (std::size_t c : cols) L.z.push_back(g.z[(k * ny + r) * nx + order[c]]);
    return L;
}

}  // namespace detail

bool surface_maps_read_time_mean(const Dataset& ds, const std::string& field, const DateArg& start,
                                 const DateArg& end) {
    if (!ds.contains(field)) return false;
    const Variable& v = ds[field];
    const std::string lat = detail::first_of(v, detail::lat_dim_names()), lon = detail::first_of(v, detail::lon_dim_names());
    if (lat.empty() || lon.empty() || v.dims().empty() || v.dims()[0] != "time") return false;
    std::vector<std::string> layout{"time"};
    if (const std::string lev = detail::first_of(v, detail::lev_dim_names()); !lev.empty()) layout.push_back(lev);
    layout.insert(layout.end(), {lat, lon});
    if (v.dims() != layout) return false;
    // load_grid averages the times inside the period, or all of them when
    // the dates are not given or the times cannot say.
    const auto t0 = to_timestamp(start), t1 = to_timestamp(end);
    if (!t0 || !t1 || !ds.contains("time") || ds["time"].dtype() != VarType::time || ds["time"].ndim() != 1)
        return true;
    const Timestamp last = *t1 + std::chrono::days(1) - std::chrono::nanoseconds(1);
    const auto& times = ds["time"].values<OptTime>();
    return std::all_of(times.begin(), times.end(), [&](const OptTime& t) { return t && *t >= *t0 && *t <= last; });
}

namespace {

using namespace detail;

// ---------------------------------------------------------------------------
// Shared pieces of the gridded maps

struct MapContext {
    const DatasetsByExp* data = nullptr;
    const Value* config = nullptr;
    std::string region, variable, time_avg, output_base;
    std::vector<std::string> formats;
    std::vector<double> bounds;
    DateArg start, end;
    std::optional<std::string> data_type, obs_type;
    std::vector<std::string> experiments;
    bool debug = false;
};

Value config_of(const MapContext& c) { return c.config && c.config->is_object() ? *c.config : Value::object(); }

// The target unit: config "unit_to", else the variable string's target unit.
std::string target_unit(const MapContext& c) {
    const Value u = get(config_of(c), "unit_to");
    if (u.is_string() && !u.get<std::string>().empty() && u.get<std::string>() != "unknown") return u.get<std::string>();
    try {
        const Value spec = style::parse_variable_spec_extended(c.variable);
        const Value t = get(spec, "target_unit");
        if (t.is_string()) return t.get<std::string>();
    } catch (const std::exception&) {
    }
    return "";
}

// Values converted to the target unit when both units are known and differ.
void convert_to_target(std::vector<double>& z, std::string& unit, const MapContext& c) {
    const std::string to = target_unit(c);
    if (to.empty() || unit.empty() || unit == to) return;
    try {
        z = style::convert_units(z, unit, to, c.variable);
        unit = to;
    } catch (const std::exception& e) {
        log::warning("Map of {} kept in {}: {}", c.variable, unit, e.what());
    }
}

std::vector<std::string> experiments_of(const MapContext& c) {
    if (!c.experiments.empty()) return c.experiments;
    std::vector<std::string> out;
    if (c.data)
        for (const auto& [name, _] : *c.data) out.push_back(name);
    return out;
}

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

std::string title_tail(const MapContext& c) {
    std::string t = style::get_readable_region_name(c.region);
    const std::string period = period_text(c.start, c.end);
    if (!period.empty()) t += " [" + period + "]";
    if (!c.time_avg.empty()) t += " (" + c.time_avg + ")";
    return t;
}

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
    const double lo = data::stats::percentile(pool, 1.0), hi = data::stats::percentile_inplace(pool, 99.0);
    return {lo, hi};
}

std::string extend_of(const std::vector<const std::vector<double>*>& fields, double lo, double hi) {
    bool below = false, above = false;
    for (const auto* f : fields)
        for (double v : *f) {
            below |= v < lo;
            above |= v > hi;
        }
    return below && above ? "both" : below ? "min" : above ? "max" : "neither";
}

struct Scale {
    ColorbarTicks ticks;
    std::string extend;
    double factor = 1.0;  // values drawn times this factor
};

Scale make_scale(const std::vector<const std::vector<double>*>& fields, bool symmetric, bool scaled) {
    Scale s;
    if (scaled) {
        std::vector<double> pool;
        for (const auto* f : fields) pool.insert(pool.end(), f->begin(), f->end());
        s.factor = _get_scaling_factor_for_normalization(pool, "");
        // values of about 0.1 to 1000 read well as they are
        if (s.factor >= 0.01 && s.factor <= 10.0) s.factor = 1.0;
    }
    auto [lo, hi] = robust_range(fields, symmetric);
    s.ticks = _calculate_colorbar_ticks_and_levels(
        {.vmin = lo * s.factor, .vmax = hi * s.factor, .show_minor_ticks = false});
    if (symmetric) {
        const double m = std::max(std::fabs(s.ticks.vmin_adj), std::fabs(s.ticks.vmax_adj));
        s.ticks = _calculate_colorbar_ticks_and_levels({.vmin = -m, .vmax = m, .show_minor_ticks = false});
    }
    s.extend = extend_of(fields, s.ticks.vmin_adj / s.factor, s.ticks.vmax_adj / s.factor);
    return s;
}

std::vector<double> times(std::vector<double> v, double f) {
    if (f != 1.0)
        for (double& x : v) x *= f;
    return v;
}

// Station means of one column of a station table, in the extent's longitudes.
struct Points {
    std::vector<double> lon, lat, value;
};

Points station_means(const Table& t, const std::string& column, const Extent& e) {
    Points p;
    if (!t.has_column(column)) return p;
    const StationRows st = group_stations(t);
    const std::vector<double> v = t[column].to_doubles();
    for (std::size_t s = 0; s < st.ids.size(); ++s) {
        std::vector<double> vals;
        for (std::size_t r : st.rows[s]) vals.push_back(v[r]);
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

std::string colorbar_label(const std::string& prefix, const std::string& variable, const std::string& unit,
                           double factor, const std::string& what = "") {
    std::string label = prefix + format_variable_name(style::extract_var_from_spec(variable)) + what;
    const std::string u = format_unit_scientific(unit);
    if (!u.empty()) label += " [" + u + "]";
    if (factor != 1.0 && std::isfinite(factor) && factor > 0) {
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
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    plot::Figure fig({.figsize = panel_figsize(e, 1, 1, 1.0)});
    plot::Axes& ax = fig.axes();
    draw_map_frame(ax, e, c.config);
    plot::Colormap cmap = plot::Colormap::by_name(cmap_name);
    cmap.set_bad(plot::parse_color("white"));
    if (L.lon.size() < 2 || L.lat.size() < 2) throw ValueError("the field has fewer than two points inside the map");
    const plot::Mappable m = ax.contourf(L.lon, L.lat, times(L.z, s.factor),
                                         {.levels = s.ticks.levels, .cmap = cmap, .extend = s.extend, .zorder = 0});
    if (obs && !obs->value.empty()) {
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

template <class F>
void per_experiment(const std::string& kind, const std::vector<std::string>& exps, F&& f) {
    for (const auto& exp : exps) {
        try {
            f(exp);
        } catch (const std::exception& e) {
            log::error("Failed to plot the {} of experiment {}: {}", kind, exp, trace_text(e));
        }
    }
}

// (diff experiment, reference) of the difference maps, or none.
std::optional<std::pair<std::string, std::string>> diff_pair(const MapContext& c, const std::vector<std::string>& exps) {
    const Value cfg = config_of(c);
    if (!truthy(get(cfg, "enable_diff_plots"))) return std::nullopt;
    std::string e = get(cfg, "diff_exp_name").is_string() ? get(cfg, "diff_exp_name").get<std::string>() : "";
    std::string r = get(cfg, "diff_ref_name").is_string() ? get(cfg, "diff_ref_name").get<std::string>() : "";
    if (e.empty() && exps.size() >= 2) e = exps[1];
    if (r.empty() && !exps.empty()) r = exps[0];
    if (e.empty() || r.empty() || e == r) {
        log::warning("Difference maps need two different experiments (diff_exp_name, diff_ref_name)");
        return std::nullopt;
    }
    for (const auto& name : {e, r})
        if (std::find(exps.begin(), exps.end(), name) == exps.end()) {
            log::warning("No difference map: experiment {} is not among {}", name, py_repr(exps));
            return std::nullopt;
        }
    return std::make_pair(e, r);
}

MapContext context_of(const gridded_map_args& a) {
    return MapContext{a.datasets_mod_by_exp, a.config, a.region, a.variable, a.time_avg, a.output_base,
                      a.save_plot_formats, a.region_bounds, a.start_date, a.end_date, a.data_type, a.obs_type,
                      a.experiments, a.debug};
}

// ---------------------------------------------------------------------------
// Surface maps

struct SurfaceField {
    std::string exp;
    Layer layer;
    std::string unit;
};

SurfaceField surface_field(const MapContext& c, const std::string& exp, const Extent& e) {
    const Dataset* ds = first_dataset(c, exp);
    if (!ds) throw KeyError(fmt::format("no model data for experiment {}", exp));
    Grid g = load_grid(*ds, c.variable, c.start, c.end);
    std::size_t k = 0;
    if (!g.lev.empty()) k = static_cast<std::size_t>(std::max_element(g.lev.begin(), g.lev.end()) - g.lev.begin());
    SurfaceField f{exp, map_layer(g, k, e), g.unit};
    convert_to_target(f.layer.z, f.unit, c);
    return f;
}

void surface_maps(const MapContext& c, const Table* obs_table, bool use_mod, const std::string& kind,
                  const std::string& ending) {
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    const std::vector<std::string> exps = use_mod ? experiments_of(c) : std::vector<std::string>{};
    std::vector<SurfaceField> fields;
    per_experiment(kind, exps, [&](const std::string& exp) { fields.push_back(surface_field(c, exp, e)); });
    Points obs;
    std::string obs_unit;
    if (obs_table) {
        const std::string col = obs_column(*obs_table, c.variable);
        if (!col.empty()) obs = station_means(*obs_table, col, e);
        else log::warning("No observation column for {} in the station table", c.variable);
    }
    std::vector<const std::vector<double>*> all;
    for (const auto& f : fields) all.push_back(&f.layer.z);
    if (!obs.value.empty()) all.push_back(&obs.value);
    if (all.empty()) {
        log::warning("No {} drawn for {}: no data", kind, c.variable);
        return;
    }
    const Scale s = make_scale(all, false, true);
    const std::string cmap = colormap_name(c.config, "viridis");
    const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
    for (const auto& f : fields) {
        per_experiment(kind, {f.exp}, [&](const std::string& exp) {
            draw_field_map(c, f.layer, s, cmap, var + " " + _get_experiment_label(exp, c.config) + ": " + title_tail(c),
                           colorbar_label("", c.variable, f.unit, s.factor), obs.value.empty() ? nullptr : &obs,
                           map_base(c, exp, ending), kind);
        });
    }
    if (fields.empty() && !obs.value.empty()) {
        // observations alone
        plot::Figure fig({.figsize = panel_figsize(e, 1, 1, 1.0)});
        plot::Axes& ax = fig.axes();
        draw_map_frame(ax, e, c.config);
        const plot::Mappable m = ax.scatter(obs.lon, obs.lat,
                                            {.sizes = {30.0}, .values = times(obs.value, s.factor),
                                             .cmap = plot::Colormap::by_name(cmap),
                                             .norm = plot::boundary_norm(s.ticks.levels, s.extend),
                                             .edgecolor = "black", .linewidth = 0.5, .zorder = 5});
        plot::Colorbar& cb = ax.colorbar(m, {.orientation = "horizontal",
                                            .label = colorbar_label("", c.variable, obs_unit, s.factor),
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
            if (a->layer.z.size() != b->layer.z.size() || a->layer.lon != b->layer.lon || a->layer.lat != b->layer.lat)
                throw ValueError("the two experiments are on different grids");
            Layer d = a->layer;
            for (std::size_t i = 0; i < d.z.size(); ++i) d.z[i] -= b->layer.z[i];
            const Scale ds = make_scale({&d.z}, true, true);
            const std::string la = _get_experiment_label(pair->first, c.config),
                              lb = _get_experiment_label(pair->second, c.config);
            draw_field_map(c, d, ds, "RdBu_r", var + " " + la + " - " + lb + ": " + title_tail(c),
                           colorbar_label("Δ", c.variable, a->unit, ds.factor), nullptr,
                           map_base(c, pair->first + "_minus_" + pair->second, ending + "_diff"), kind + " difference");
        });
    }
}

}  // namespace

void plot_surface_collocation_map(const plot_surface_collocation_map_args& a) {
    log::frame_start(a.debug, "plot_surface_collocation_map");
    MapContext c{a.datasets_mod_by_exp, a.config, a.region, a.variable, a.time_avg, a.output_base,
                 a.save_plot_formats, a.region_bounds, a.start_date, a.end_date, a.data_type, a.obs_type,
                 a.experiments, a.debug};
    surface_maps(c, a.station_timeseries_obs, true, "surface collocation map", "_surface_collocation");
    log::frame_end(a.debug, "plot_surface_collocation_map");
}

void plot_surface_map(const plot_surface_map_args& a) {
    log::frame_start(a.debug, "plot_surface_map");
    MapContext c{a.datasets_mod_by_exp, a.config, a.region, a.variable, a.time_avg, a.output_base,
                 a.save_plot_formats, a.region_bounds, a.start_date, a.end_date, a.data_type, a.obs_type,
                 a.experiments, a.debug};
    surface_maps(c, a.use_obs ? a.station_timeseries_obs : nullptr, a.use_mod, "surface map",
                 "_surface_" + safe_name_component(a.plot_avg.empty() ? "avg" : a.plot_avg));
    log::frame_end(a.debug, "plot_surface_map");
}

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

bool is_mass_mixing_ratio(const std::string& unit) {
    const std::string u = py_lower(py_strip(unit));
    return u == "kg/kg" || u == "kg kg-1" || u == "kg kg**-1" || u == "kg kg^-1" || u == "1" || u == "kg kg⁻¹";
}

}  // namespace

void plot_burden_map(const plot_burden_map_args& a) {
    log::frame_start(a.debug, "plot_burden_map");
    const MapContext c = context_of(a);
    const Extent e = region_extent(c.bounds, c.region).value_or(Extent{-180, 180, -90, 90});
    std::vector<SurfaceField> fields;
    per_experiment("burden map", experiments_of(c), [&](const std::string& exp) {
        const Dataset* ds = first_dataset(c, exp);
        if (!ds) throw KeyError(fmt::format("no model data for experiment {}", exp));
        Grid g = load_grid(*ds, c.variable, c.start, c.end);
        if (g.lev.size() < 2) throw ValueError("a burden needs a field on two or more levels");
        if (g.lev_name != "plev") throw ValueError("a burden needs pressure levels (the field is on model levels)");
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
    std::vector<const std::vector<double>*> all;
    for (const auto& f : fields) all.push_back(&f.layer.z);
    const Scale s = make_scale(all, false, true);
    const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
    for (const auto& f : fields) {
        per_experiment("burden map", {f.exp}, [&](const std::string& exp) {
            draw_field_map(c, f.layer, s, colormap_name(c.config, "viridis"),
                           var + " burden " + _get_experiment_label(exp, c.config) + ": " + title_tail(c),
                           colorbar_label("", c.variable, f.unit, s.factor, " burden"), nullptr,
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
            if (x->layer.z.size() != y->layer.z.size()) throw ValueError("the two experiments are on different grids");
            Layer d = x->layer;
            for (std::size_t i = 0; i < d.z.size(); ++i) d.z[i] -= y->layer.z[i];
            const Scale ds = make_scale({&d.z}, true, true);
            draw_field_map(c, d, ds, "RdBu_r",
                           var + " burden " + _get_experiment_label(pair->first, c.config) + " - " +
                               _get_experiment_label(pair->second, c.config) + ": " + title_tail(c),
                           colorbar_label("Δ", c.variable, x->unit, ds.factor, " burden"), nullptr,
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

struct Section {
    std::string exp;
    std::vector<double> x, lev, z;  // z[lev][x]
    std::string lev_name, unit;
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
    ax.set_ylim(lev.back(), lev.front());  // surface at the bottom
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
    ax.set_ylabel(sec.lev_name == "plev" ? "Pressure [hPa]" : "Model level");
    ax.grid(true, {.color = "gray", .linestyle = ":", .linewidth = 0.5, .alpha = 0.5});
    plot::Colorbar& cb = ax.colorbar(m, {.orientation = "horizontal", .label = cb_label, .aspect = 40, .shrink = 0.8});
    cb.set_ticks(s.ticks.major);
    ax.set_title(title);
    _save_plot_file(fig, base, "_map", c.formats, publication_style(c.config), c.config, what);
}

}  // namespace

void plot_meridional_map(const plot_meridional_map_args& a) {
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
        Section sec{exp, {}, g.lev, {}, g.lev_name, g.unit};
        for (std::size_t k = 0; k < g.lev.size(); ++k) {
            const Layer L = map_layer(g, k, e);
            // mean over the region's latitudes, NaN-aware
            std::vector<double> row(L.lon.size(), NAN);
            for (std::size_t i = 0; i < L.lon.size(); ++i) {
                double sum = 0;
                int n = 0;
                for (std::size_t j = 0; j < L.lat.size(); ++j) {
                    if (L.lat[j] < e.lat0 || L.lat[j] > e.lat1) continue;
                    const double v = L.z[j * L.lon.size() + i];
                    if (std::isfinite(v)) {
                        sum += v;
                        ++n;
                    }
                }
                if (n) row[i] = sum / n;
            }
            if (k == 0) sec.x = L.lon;
            sec.z.insert(sec.z.end(), row.begin(), row.end());
        }
        if (sec.x.size() < 2) throw ValueError("the field has fewer than two longitudes inside the region");
        secs.push_back(std::move(sec));
    });
    std::vector<const std::vector<double>*> all;
    for (const auto& s : secs) all.push_back(&s.z);
    if (!all.empty()) {
        const Scale s = make_scale(all, false, true);
        const std::string var = format_variable_name(style::extract_var_from_spec(c.variable));
        for (const auto& sec : secs)
            per_experiment("meridional map", {sec.exp}, [&](const std::string& exp) {
                draw_section(c, sec, s, colormap_name(c.config, "viridis"),
                             var + " meridional mean " + _get_experiment_label(exp, c.config) + ": " + title_tail(c),
                             colorbar_label("", c.variable, sec.unit, s.factor), map_base(c, exp, "_meridional"),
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
                if (x->z.size() != y->z.size()) throw ValueError("the two experiments are on different grids");
                Section d = *x;
                for (std::size_t i = 0; i < d.z.size(); ++i) d.z[i] -= y->z[i];
                const Scale ds = make_scale({&d.z}, true, true);
                draw_section(c, d, ds, "RdBu_r",
                             var + " meridional mean " + _get_experiment_label(pair->first, c.config) + " - " +
                                 _get_experiment_label(pair->second, c.config) + ": " + title_tail(c),
                             colorbar_label("Δ", c.variable, x->unit, ds.factor),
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
    const std::size_t nl = g.lev.size(), ny = g.lat.size(), nx = g.lon.size();
    std::vector<double> zm(nl * ny, NAN);
    for (std::size_t k = 0; k < nl; ++k)
        for (std::size_t j = 0; j < ny; ++j) {
            double sum = 0;
            std::size_t n = 0;
            for (std::size_t i = 0; i < nx; ++i) {
                const double v = g.z[(k * ny + j) * nx + i];
                if (std::isfinite(v)) {
                    sum += v;
                    ++n;
                }
            }
            if (n) zm[k * ny + j] = sum / static_cast<double>(n);
        }
    const std::string lev = g.lev_name == "plev" ? "plev" : "level";
    Value lev_attrs = Value::object();
    if (lev == "plev") lev_attrs["units"] = "hPa";  // load_grid gives hPa
    f.mod_var.set_coord(lev, Variable(lev, g.lev, lev_attrs));
    f.mod_var.set_coord("lat", Variable("lat", g.lat));
    f.mod_vals = Variable(std::vector<std::string>{lev, "lat"}, std::vector<std::size_t>{nl, ny}, zm,
                          Value{{"units", f.converted ? f.unit_to : f.unit_from}});
    f.mod_var.set_data_var(style::extract_var_from_spec(c.variable), f.mod_vals);
    return f;
}

Timestamp date_or_epoch(const DateArg& d) { return to_timestamp(d).value_or(Timestamp{}); }

void draw_zonal(const MapContext& c, const ZonalField& f, const Dataset* ds_model, const std::string& exp_name,
                const Value* config, bool is_diff, const std::string& plot_file_base, bool normalized) {
    auto fig = std::make_unique<plot::Figure>(plot::figure_args{.figsize = std::array<double, 2>{12, 8}});
    zonal_charts::plot_zonal_cross_section({.mod_var = f.mod_var, .mod_vals = f.mod_vals, .ds_model = ds_model,
                                            .fig = fig, .exp_name = exp_name, .variable = c.variable,
                                            .config = config, .output_base = c.output_base, .region = c.region,
                                            .start_date = date_or_epoch(c.start), .end_date = date_or_epoch(c.end),
                                            .time_avg = c.time_avg, .data_type = c.data_type,
                                            .obs_type = c.obs_type, .use_collocation = false,
                                            .plot_file_base = plot_file_base, .save_plot_formats = c.formats,
                                            .use_burden = false, .use_normalized_scale = normalized,
                                            .is_diff_plot = is_diff, .use_log_scale = false,
                                            .unit_from = f.unit_from, .unit_to = f.unit_to,
                                            .should_convert_units = f.converted, .debug = c.debug});
    // `fig` is closed by the chart after saving, or destroyed here
}

}  // namespace

void plot_zonal_map(const plot_zonal_map_args& a) {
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
        draw_zonal(c, f, ds, exp, c.config, false, "", normalized);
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
            if (x->mod_vals.shape() != y->mod_vals.shape())
                throw ValueError("the two experiments are on different grids");
            ZonalField d = *x;
            std::vector<double> v = x->mod_vals.to_doubles();
            const std::vector<double> w = y->mod_vals.to_doubles();
            for (std::size_t i = 0; i < v.size(); ++i) v[i] -= w[i];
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
            const std::string base = get_plot_file_base({.output_base = c.output_base, .config = c.config,
                                                         .region = c.region, .variable = c.variable,
                                                         .time_avg = c.time_avg, .start_date = c.start,
                                                         .end_date = c.end, .exp_name = exp_name});
            std::string zbase;
            if (!base.empty()) {
                const auto slash = base.rfind('/');
                const std::size_t at = base.find("_map", slash == std::string::npos ? 0 : slash + 1);
                zbase = at == std::string::npos ? base + "_zonal" : base.substr(0, at) + "_zonal" + base.substr(at + 4);
            }
            draw_zonal(c, d, first_dataset(c, pair->first), exp_name, &config, true, zbase, normalized);
        });
    }
    log::frame_end(a.debug, "plot_zonal_map");
}

}  // namespace zem::map_plots

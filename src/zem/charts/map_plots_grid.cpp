// A model field reduced for the gridded maps: load_grid averages the
// field's times inside the period (or takes a time mean worked out ahead),
// keeps the first position of other extra dimensions, and reads its
// latitudes, longitudes and levels (hPa or model levels) as
// data::field_coordinates recognises them; map_layer moves
// one level into a map's longitudes; surface_maps_read_time_mean tells
// whether the surface maps read a field only through its time mean.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/period.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"

namespace zem::map_plots {

namespace detail {

namespace {

// How far a coordinate may lie past ±90 (latitude) or ±360 (longitude) by
// rounding alone, in degrees: some ten steps of a 32-bit float near 90 (a
// step there is 7.6e-6), about 11 m on the ground.
constexpr double kCoordinateRounding = 1e-4;

const std::vector<std::string>& time_dim_names() {
    static const std::vector<std::string> names = {"time", "valid_time", "date", "step", "forecast_period",
                                                   "leadtime", "ftime", "forecast_step"};
    return names;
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
    const data::FieldCoordinates coords = data::field_coordinates(ds, v0);
    const std::string &lat = coords.lat, &lon = coords.lon, &lev = coords.level;
    if (lat.empty() || lon.empty())
        throw ValueError(fmt::format("the field '{}' has the dimensions ({}) and {}", name, join(v0.dims(), ", "),
                                     data::missing_horizontal(coords)));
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
                const RequestedPeriod period = requested_period(*t0, *t1);
                for (std::size_t i = 0; i < times.size(); ++i)
                    if (times[i] && period.contains(*times[i])) pos.push_back(i);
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
    // in the file, 1e9) makes no map or section of the field. A value past
    // the limit by rounding only (a pole stored in 32 bits as -90.00001) is
    // the limit itself.
    const auto check = [&](std::vector<double>& values, const std::string& dim, const char* what, double limit) {
        for (double& x : values) {
            if (std::abs(x) > limit && std::abs(x) <= limit + kCoordinateRounding) x = std::copysign(limit, x);
            if (!(std::abs(x) <= limit)) {
                throw ValueError(fmt::format("the {} '{}' of the field '{}' holds {}, which is not a {} (-{:g}..{:g})",
                                             what, dim, name, py_str(x), what, limit, limit));
            }
        }
    };
    check(g.lat, lat, "latitude", 90);
    check(g.lon, lon, "longitude", 360);
    if (!lev.empty()) {
        g.lev = ds.index(lev).to_doubles();
        g.level_kind = coords;
        if (coords.model_levels) {
            g.lev_name = "level";
        } else {
            g.lev_name = "plev";
            if (coords.pressure_in_pa)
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
    // The points within a step of the region, those a step away by the
    // grid's tolerance included (the grid lines beside a region whose
    // edges fall on grid lines).
    const double x_by = dx + data::grid_line_tolerance(g.lon), y_by = dy + data::grid_line_tolerance(g.lat);
    std::vector<std::size_t> cols, rows;
    for (std::size_t i = 0; i < slon.size(); ++i)
        if (slon[i] >= e.lon0 - x_by && slon[i] <= e.lon1 + x_by) cols.push_back(i);
    for (std::size_t j = 0; j < ny; ++j)
        if (g.lat[j] >= e.lat0 - y_by && g.lat[j] <= e.lat1 + y_by) rows.push_back(j);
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
    const data::FieldCoordinates coords = data::field_coordinates(ds, v);
    if (coords.lat.empty() || coords.lon.empty() || v.dims().empty() || v.dims()[0] != "time") return false;
    std::vector<std::string> layout{"time"};
    if (!coords.level.empty()) layout.push_back(coords.level);
    layout.insert(layout.end(), {coords.lat, coords.lon});
    if (v.dims() != layout) return false;
    // load_grid averages the times inside the period, or all of them when
    // the dates are not given or the times cannot say.
    const auto t0 = to_timestamp(start), t1 = to_timestamp(end);
    if (!t0 || !t1 || !ds.contains("time") || ds["time"].dtype() != VarType::time || ds["time"].ndim() != 1)
        return true;
    const RequestedPeriod period = requested_period(*t0, *t1);
    const auto& times = ds["time"].values<OptTime>();
    return std::all_of(times.begin(), times.end(), [&](const OptTime& t) { return t && period.contains(*t); });
}

}  // namespace zem::map_plots

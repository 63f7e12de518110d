#include "zem/charts/map_plots.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/stats.hpp"
#include "zem/charts/map_plots_internal.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::map_plots {

namespace fs = std::filesystem;
using detail::Extent;

namespace detail {

const Column* first_column(const Table& t, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (t.has_column(n)) return &t[n];
    return nullptr;
}

// ---------------------------------------------------------------------------
// Map frames

std::optional<Extent> region_extent(const std::vector<double>& bounds, const std::string& region) {
    auto from = [](double lat0, double lat1, double lon0, double lon1) -> std::optional<Extent> {
        if (!std::isfinite(lat0) || !std::isfinite(lat1) || !std::isfinite(lon0) || !std::isfinite(lon1))
            return std::nullopt;
        if (lat0 > lat1) std::swap(lat0, lat1);
        lat0 = std::max(lat0, -90.0);
        lat1 = std::min(lat1, 90.0);
        if (lon1 <= lon0) lon1 += 360.0;  // a box given across the date line
        if (!(lat0 < lat1) || !(lon0 < lon1)) return std::nullopt;
        return Extent{lon0, lon1, lat0, lat1};
    };
    if (bounds.size() == 4) return from(bounds[0], bounds[1], bounds[2], bounds[3]);
    const Value& meta = style::REGION_METADATA();
    if (!region.empty() && meta.contains(region)) {
        const Value b = get(meta[region], "bounds");
        if (b.is_array() && b.size() == 4 && std::all_of(b.begin(), b.end(), [](const Value& v) { return v.is_number(); }))
            return from(b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>());
    }
    return std::nullopt;
}

double wrap_lon(double lon, double lon0) {
    if (!std::isfinite(lon)) return lon;
    double d = std::fmod(lon - lon0, 360.0);
    if (d < 0) d += 360.0;
    return lon0 + d;
}

Extent extent_of_points(const std::vector<double>& lon, const std::vector<double>& lat) {
    double x0 = 180, x1 = -180, y0 = 90, y1 = -90;
    bool any = false;
    for (std::size_t i = 0; i < lon.size(); ++i) {
        if (!std::isfinite(lon[i]) || !std::isfinite(lat[i])) continue;
        const double x = wrap_lon(lon[i], -180.0);
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, lat[i]);
        y1 = std::max(y1, lat[i]);
        any = true;
    }
    if (!any) return Extent{-180, 180, -90, 90};
    Extent e{std::floor((x0 - 2) / 5) * 5, std::ceil((x1 + 2) / 5) * 5, std::floor((y0 - 2) / 5) * 5,
             std::ceil((y1 + 2) / 5) * 5};
    e.lon0 = std::max(e.lon0, -180.0);
    e.lon1 = std::min(e.lon1, 180.0);
    e.lat0 = std::max(e.lat0, -90.0);
    e.lat1 = std::min(e.lat1, 90.0);
    return e;
}

std::array<double, 2> panel_figsize(const Extent& e, int nrows, int ncols, double extra_height) {
    const double aspect = (e.lat1 - e.lat0) / (e.lon1 - e.lon0);
    const double panel_w = ncols == 1 ? 9.0 : ncols == 2 ? 6.5 : 5.0;
    // the map box is narrower than the panel by its latitude labels; title
    // and longitude labels add to its height
    const double panel_h = std::clamp((panel_w - 0.7) * aspect, 1.8, 8.0) + 0.8;
    return {panel_w * ncols + 0.8, panel_h * nrows + extra_height};
}

void draw_map_frame(plot::Axes& ax, const Extent& e, const Value* config) {
    ax.set_map({.extent = std::array<double, 4>{e.lon0, e.lon1, e.lat0, e.lat1}});
    ax.coastlines(plot::line_args{.color = "black", .linewidth = 0.6, .zorder = 4});
    ax.borders(plot::line_args{.color = "#444444", .linewidth = 0.4, .linestyle = ":", .zorder = 4});
    const Value cfg = config ? *config : Value::object();
    std::string color = "gray";
    double width = 0.5;
    try {
        color = get_string(cfg, "map_grid_color", "gray");
        width = get_double(cfg, "map_grid_major_width", 0.5);
    } catch (const std::exception& ex) {
        log::warning("Map grid settings ignored: {}", ex.what());
    }
    ax.gridlines({.color = color.empty() ? "gray" : color, .linewidth = width, .alpha = 0.6});
}

bool publication_style(const Value* config) {
    return config && config->is_object() && truthy(get(*config, "publication_style"));
}

std::string colormap_name(const Value* config, const std::string& def) {
    if (!config || !config->is_object()) return def;
    const Value v = get(*config, "map_colormap");
    if (!v.is_string() || v.get<std::string>().empty()) return def;
    const std::string name = v.get<std::string>();
    try {
        (void)plot::Colormap::by_name(name);
        return name;
    } catch (const std::exception&) {
        log::warning("Unknown map_colormap '{}'; using {}", name, def);
        return def;
    }
}

std::string readable_date(const DateArg& d) {
    auto t = to_timestamp(d);
    return t ? format_timestamp(*t, "%Y-%m-%d") : std::string();
}

std::string period_text(const DateArg& s, const DateArg& e) {
    const std::string a = readable_date(s), b = readable_date(e);
    if (a.empty() && b.empty()) return "";
    return a + " to " + b;
}


// The names a station table's latitude and longitude go by.
constexpr std::initializer_list<const char*> kLatNames = {"lat", "latitude", "LATITUDE"};
constexpr std::initializer_list<const char*> kLonNames = {"lon", "longitude", "LONGITUDE"};

// The stations of a table's rows in the order they first appear: by id, or
// by position for a row without one; a station first seen without a
// position takes a later one.
class StationPlaces {
public:
    explicit StationPlaces(StationRows& s) : s_(s) {}

    // The station of a row, and whether the row is its first.
    std::pair<std::size_t, bool> place(const std::string* id, double la, double lo) {
        key_ = id ? *id : fmt::format("{:.5f},{:.5f}", la, lo);
        if (const auto it = where_.find(key_); it != where_.end()) {
            const std::size_t at = it->second;
            if (!std::isfinite(s_.lat[at]) && std::isfinite(la)) {
                s_.lat[at] = la;
                s_.lon[at] = lo;
            }
            return {at, false};
        }
        const std::size_t at = s_.ids.size();
        where_.emplace(key_, at);
        s_.ids.push_back(key_);
        s_.lat.push_back(la);
        s_.lon.push_back(lo);
        return {at, true};
    }

private:
    StationRows& s_;
    tsl::ordered_map<std::string, std::size_t> where_;
    std::string key_;
};

StationRows group_stations(const Table& t) {
    StationRows s;
    const Column* lat = first_column(t, kLatNames);
    const Column* lon = first_column(t, kLonNames);
    if (!lat || !lon) throw ValueError("the station table has no latitude and longitude columns");
    const std::vector<double> la = lat->to_doubles(), lo = lon->to_doubles();
    const Column* id = t.has_column("site_id") ? &t["site_id"] : nullptr;
    StationPlaces places(s);
    std::string text;
    for (std::size_t r = 0; r < t.num_rows(); ++r) {
        const bool has_id = id && !id->is_missing(r);
        if (has_id) text = id->text(r);
        const auto [at, first] = places.place(has_id ? &text : nullptr, la[r], lo[r]);
        if (first) {
            s.rows.push_back({r});
        } else {
            s.rows[at].push_back(r);
        }
    }
    return s;
}

}  // namespace detail

namespace {

using namespace detail;

// ---------------------------------------------------------------------------
// Station tables

const std::set<std::string>& non_value_columns() {
    static const std::set<std::string> names = {
        "time",      "site_id",  "site_name",   "lat",          "lon",     "latitude",     "longitude",
        "LATITUDE",  "LONGITUDE", "elevation_m", "elevation",   "altitude", "average_type", "n_valid",
        "station_number", "station_id", "station", "index"};
    return names;
}


// Reads "<base>.<format>"; none (with a warning) for a missing, unreadable
// or empty file.
std::optional<io::ReadResult> read_station_file(const std::string& base, const std::string& format,
                                                const std::string& what, bool debug) {
    const std::string fmt_name = format.empty() ? "csv" : format;
    const std::string path = base + "." + fmt_name;
    if (!fs::exists(path)) {
        log::warning("No {}: data file not found: {}", what, path);
        return std::nullopt;
    }
    try {
        io::ReadResult r = io::read_data(base, fmt_name, true, debug);
        if (r.table.num_rows() == 0) {
            log::warning("No {}: data file is empty: {}", what, path);
            return std::nullopt;
        }
        return r;
    } catch (const std::exception& e) {
        log::error("No {}: cannot read {}: {}", what, path, e.what());
        return std::nullopt;
    }
}

Extent map_extent(const std::vector<double>& bounds, const std::string& region, const StationRows& st) {
    if (auto e = region_extent(bounds, region)) return *e;
    return extent_of_points(st.lon, st.lat);
}

// The value columns of a station file: "<var>_obs" first, then the other
// numeric columns that are not station or time columns (restricted to
// `variable` and "<variable>_..." when such columns exist).
std::vector<std::string> value_columns(const std::vector<std::string>& names, const std::vector<DType>& types,
                                       const std::optional<std::string>& variable) {
    std::vector<std::string> all;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& c = names[k];
        if (non_value_columns().contains(c)) continue;
        if (types[k] != DType::float64 && types[k] != DType::int64) continue;
        all.push_back(c);
    }
    if (variable && !variable->empty()) {
        std::vector<std::string> own;
        // (the observations paired with an experiment are no panel of their own)
        for (const auto& c : all)
            if ((c == *variable || c.rfind(*variable + "_", 0) == 0) &&
                !skill_stats::is_paired_observation_column(c, *variable))
                own.push_back(c);
        if (!own.empty()) all = std::move(own);
        const std::string obs = *variable + "_obs";
        auto it = std::find(all.begin(), all.end(), obs);
        if (it != all.end()) std::rotate(all.begin(), it, it + 1);
    }
    return all;
}

std::string panel_title(const std::string& column, const std::optional<std::string>& variable,
                        const std::optional<std::string>& exp, const std::optional<std::string>& obs_type,
                        const Value* config) {
    const std::string var = variable.value_or("");
    if (!var.empty() && column == var + "_obs") return "Observations";
    if (!var.empty() && column.rfind(var + "_", 0) == 0) return _get_experiment_label(column.substr(var.size() + 1), config);
    if (exp && !exp->empty() && *exp != "com") return _get_experiment_label(*exp, config);
    if (obs_type && !obs_type->empty()) return "Observations (" + *obs_type + ")";
    return column;
}

std::string unit_of_columns(const Value& units, const Value& attributes, const std::vector<std::string>& cols) {
    // The columns drawn on the one colour scale, in the unit they share:
    // without a conversion ("n/a") each is in the unit its file gives it,
    // and columns in several units name none.
    std::vector<std::string> named;
    for (const auto& c : cols) {
        const Value u = get(units, c);
        named.push_back(u.is_string() ? u.get<std::string>() : std::string());
    }
    const bool any = std::any_of(named.begin(), named.end(), [](const std::string& u) {
        return !py_strip(u).empty() && py_strip(u) != "unknown";
    });
    if (any) return style::shared_unit(named);
    const Value u = get(attributes, "unit_to");
    if (u.is_string() && u.get<std::string>() != "unknown") return u.get<std::string>();
    return "";
}

// What the station value map draws from a station file: its value columns,
// its stations (in order of first appearance, their rows not kept) and the
// mean of each value column at each station.
struct StationMeans {
    std::vector<std::string> columns;
    StationRows stations;
    std::vector<std::vector<double>> means;  // [column][station]
    Value units = Value::object(), attributes = Value::object();
};

// The file's stations and means as the table gives them.
std::optional<StationMeans> means_from_table(const io::ReadResult& r, const std::optional<std::string>& variable,
                                             const std::string& file) {
    const Table& t = r.table;
    std::vector<DType> types;
    for (std::size_t k = 0; k < t.num_columns(); ++k) types.push_back(t.column(k).dtype());
    StationMeans out;
    out.columns = value_columns(t.columns(), types, variable);
    if (out.columns.empty()) {
        log::warning("No station value map: no value column in {}", file);
        return std::nullopt;
    }
    out.stations = group_stations(t);
    for (const auto& c : out.columns) {
        const std::vector<double> v = t[c].to_doubles();
        std::vector<double> m(out.stations.ids.size());
        for (std::size_t s = 0; s < m.size(); ++s) {
            std::vector<double> vals;
            for (std::size_t row : out.stations.rows[s]) vals.push_back(v[row]);
            m[s] = data::stats::nanmean(vals);
        }
        out.means.push_back(std::move(m));
    }
    out.stations.rows.clear();
    out.units = r.units;
    out.attributes = r.attributes;
    return out;
}

// The file's stations and means read row by row, as group_stations and
// means_from_table take them from its table, each station's values kept
// until its means are taken; none when the file needs its table (it gives
// no column types, no value column, no numeric latitude and longitude, or
// ids that are not texts). A large file's parts are read side by side, each
// placing its own stations, then joined in file order (a station's values
// in the order of its rows, its position the first it was given); a part
// that meets a fault has the file read again in one go, which reports it
// where it lies. Cells fail as read_data fails them.
std::optional<StationMeans> means_row_by_row(const std::string& base, io::CsvRows& rows,
                                             const std::optional<std::string>& variable) {
    if (!rows.typed()) return std::nullopt;
    const std::vector<std::string>& names = rows.columns();
    std::vector<DType> types;
    for (std::size_t k = 0; k < names.size(); ++k) types.push_back(rows.dtype(k));
    StationMeans out;
    out.columns = value_columns(names, types, variable);
    if (out.columns.empty()) return std::nullopt;
    const auto first_of = [&](std::initializer_list<const char*> candidates) -> std::optional<std::size_t> {
        for (const char* n : candidates) {
            if (const auto k = rows.find(n)) return k;
        }
        return std::nullopt;
    };
    const auto lat = first_of(kLatNames), lon = first_of(kLonNames);
    const auto id = rows.find("site_id");
    const auto numeric = [&](std::size_t k) { return types[k] == DType::float64 || types[k] == DType::int64; };
    if (!lat || !lon || !numeric(*lat) || !numeric(*lon) || (id && types[*id] != DType::string)) return std::nullopt;
    std::vector<std::size_t> value_at;
    for (const auto& c : out.columns) value_at.push_back(*rows.find(c));
    const auto number = [](const Cell& cell) {
        if (const auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*i);
        return std::get<double>(cell);
    };
    std::vector<bool> read(names.size(), false);
    read[*lat] = read[*lon] = true;
    if (id) read[*id] = true;
    for (std::size_t k : value_at) read[k] = true;

    // The stations of some rows and their values ([column][station]).
    struct Placed {
        StationRows stations;
        std::vector<std::vector<std::vector<double>>> values;
    };
    const auto place_rows = [&](io::CsvRows& part, Placed& p) {
        p.values.assign(value_at.size(), {});
        StationPlaces places(p.stations);
        while (part.next()) {
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (!read[k]) part.check(k);
            }
            const double la = number(part.cell(*lat)), lo = number(part.cell(*lon));
            const Cell id_cell = id ? part.cell(*id) : Cell{};
            const auto [s, first] = places.place(std::get_if<std::string>(&id_cell), la, lo);
            if (first) {
                for (auto& v : p.values) v.emplace_back();
            }
            for (std::size_t c = 0; c < value_at.size(); ++c) {
                p.values[c][s].push_back(number(part.cell(value_at[c])));
            }
        }
    };
    Placed all;
    std::vector<io::CsvRows> parts = rows.parts();
    if (parts.empty()) {
        place_rows(rows, all);
    } else {
        std::vector<Placed> placed(parts.size());
        try {
            pool::run_side_by_side(parts.size(), [&](std::size_t k) { place_rows(parts[k], placed[k]); });
        } catch (const ValueError&) {
            placed.clear();
            io::CsvRows again(base);
            place_rows(again, all);
        }
        // The parts' stations joined in file order: a part's station keys
        // (its ids, or its positions as text) place it among those before.
        if (!placed.empty()) all.values.assign(value_at.size(), {});
        StationPlaces places(all.stations);
        for (Placed& p : placed) {
            for (std::size_t s = 0; s < p.stations.ids.size(); ++s) {
                const auto [at, first] = places.place(&p.stations.ids[s], p.stations.lat[s], p.stations.lon[s]);
                for (std::size_t c = 0; c < value_at.size(); ++c) {
                    if (first) all.values[c].emplace_back();
                    std::vector<double>& to = all.values[c][at];
                    std::vector<double>& from = p.values[c][s];
                    if (to.empty()) {
                        to = std::move(from);
                    } else {
                        to.insert(to.end(), from.begin(), from.end());
                    }
                    from = {};
                }
            }
            p = {};
        }
    }
    out.stations = std::move(all.stations);
    if (out.stations.ids.empty()) return std::nullopt;  // no rows: the table path says so
    for (auto& per_station : all.values) {
        std::vector<double> m(per_station.size());
        for (std::size_t s = 0; s < m.size(); ++s) {
            m[s] = data::stats::nanmean(per_station[s]);
            per_station[s] = {};
        }
        out.means.push_back(std::move(m));
    }
    out.units = rows.units();
    out.attributes = rows.attributes();
    return out;
}

// The stations and means of "<base>.<format>": a typed CSV file is read row
// by row (a long period's station file is never held whole), any other
// through its table. None (with a warning or an error line, as
// read_station_file) when the file is missing, unreadable, empty or has no
// value column.
std::optional<StationMeans> read_station_means(const std::string& base, const std::string& format,
                                               const std::optional<std::string>& variable, bool debug) {
    const std::string fmt_name = format.empty() ? "csv" : format;
    const std::string path = base + "." + fmt_name;
    const std::string file = base + "." + format;
    if (fmt_name == "csv" && !debug && fs::exists(path)) {
        try {
            io::CsvRows rows(base);
            if (auto means = means_row_by_row(base, rows, variable)) return means;
        } catch (const std::exception& e) {
            log::error("No {}: cannot read {}: {}", "station value map", path, e.what());
            return std::nullopt;
        }
    }
    auto read = read_station_file(base, format, "station value map", debug);
    if (!read) return std::nullopt;
    return means_from_table(*read, variable, file);
}

}  // namespace

// ---------------------------------------------------------------------------
// Station location map

void station_location_map_plot_from_file(const station_location_map_plot_from_file_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "station_location_map_plot_from_file");
    auto read = read_station_file(a.data_file_base, a.data_format, "station location map", a.debug);
    if (!read) return;
    const StationRows st = group_stations(read->table);
    const Extent e = map_extent(a.region_bounds, a.region, st);
    std::vector<double> lon(st.lon.size());
    for (std::size_t i = 0; i < lon.size(); ++i) lon[i] = wrap_lon(st.lon[i], e.lon0);
    std::size_t inside = 0;
    for (std::size_t i = 0; i < lon.size(); ++i) inside += e.contains(st.lat[i], st.lon[i]);

    plot::Figure fig({.figsize = panel_figsize(e, 1, 1, 0.4)});
    plot::Axes& ax = fig.axes();
    draw_map_frame(ax, e, a.config);
    const double size = st.ids.size() > 500 ? 8 : st.ids.size() > 100 ? 18 : 36;
    ax.scatter(lon, st.lat, {.sizes = {size}, .color = "#d62728", .marker = "o", .edgecolor = "black",
                             .linewidth = 0.5, .label = fmt::format("{} stations", st.ids.size()), .zorder = 5});
    // the corner with the fewest stations, so that the legend hides none it can avoid
    ax.legend({.loc = "best", .framealpha = 0.85});
    std::string title = a.plot_title;
    if (title.empty()) {
        title = "Station Locations: " + style::get_readable_region_name(a.region);
        const std::string period = period_text(a.start_date, a.end_date);
        if (!period.empty()) title += " [" + period + "]";
    }
    ax.set_title(title);
    if (a.debug)
        log::debug("Station location map: {} stations ({} inside the map) from {}.{}", st.ids.size(), inside,
                   a.data_file_base, a.data_format);
    _save_plot_file(fig, a.plot_file_base + std::string(kStationLocations), std::string(kStationLocations),
                    a.save_plot_formats, publication_style(a.config), a.config, "station location map");
    log::frame_end(a.debug, "station_location_map_plot_from_file");
}

// ---------------------------------------------------------------------------
// Station value map

void station_value_map_plot_from_file(const station_value_map_plot_from_file_args& a) {
    const chart_style::ChartTheme theme;
    log::frame_start(a.debug, "station_value_map_plot_from_file");
    // Per-station NaN-aware means of every value column.
    std::optional<StationMeans> read = read_station_means(a.data_file_base, a.data_format, a.variable, a.debug);
    if (!read) return;
    if (a.in_unit.convert && a.variable) {
        // The series' values as every other table and chart of the run
        // holds them (the conversion and the factor are affine: the mean of
        // the converted values is the converted mean).
        for (std::size_t k = 0; k < read->columns.size(); ++k) {
            if (read->columns[k] != *a.variable) continue;
            const Value u = get(read->units, read->columns[k]);
            read->means[k] = a.in_unit.convert(read->means[k], u.is_string() ? u.get<std::string>() : "");
            if (!py_strip(a.in_unit.unit).empty()) read->units[read->columns[k]] = a.in_unit.unit;
        }
    }
    const std::vector<std::string>& cols = read->columns;
    const StationRows& st = read->stations;
    const std::vector<std::vector<double>>& means = read->means;
    const Extent e = map_extent(a.region_bounds, a.region, st);
    std::vector<double> lon(st.lon.size());
    for (std::size_t i = 0; i < lon.size(); ++i) lon[i] = wrap_lon(st.lon[i], e.lon0);
    std::vector<double> pooled;
    for (const auto& m : means) {
        for (std::size_t s = 0; s < st.ids.size(); ++s) {
            if (std::isfinite(m[s]) && e.contains(st.lat[s], st.lon[s])) pooled.push_back(m[s]);
        }
    }
    // One colour scale for all panels, robust to a few outliers.
    double lo = NAN, hi = NAN;
    if (!pooled.empty()) {
        lo = data::stats::percentile(pooled, 2.0);
        hi = data::stats::percentile(pooled, 98.0);
    }
    const ColorbarTicks ticks = _calculate_colorbar_ticks_and_levels({.vmin = lo, .vmax = hi, .show_minor_ticks = false});
    double vmin = ticks.vmin_adj, vmax = ticks.vmax_adj;
    std::string extend = "neither";
    if (!pooled.empty()) {
        const bool below = data::stats::min(pooled) < vmin, above = data::stats::max(pooled) > vmax;
        extend = below && above ? "both" : below ? "min" : above ? "max" : "neither";
    }
    const auto n = static_cast<int>(cols.size());
    const int ncols = n <= 4 ? n : 3;
    const int nrows = (n + ncols - 1) / ncols;
    plot::Figure fig({.figsize = panel_figsize(e, nrows, ncols, 0.6), .nrows = nrows, .ncols = ncols});
    const plot::Colormap cmap = plot::Colormap::by_name(colormap_name(a.config, "viridis"));
    std::shared_ptr<const plot::Norm> norm = plot::linear_norm(vmin, vmax);
    const double size = st.ids.size() > 500 ? 10 : st.ids.size() > 100 ? 22 : 40;
    plot::Mappable mappable;
    for (int i = 0; i < n; ++i) {
        plot::Axes& ax = fig.axes(i);
        draw_map_frame(ax, e, a.config);
        mappable = ax.scatter(lon, st.lat, {.sizes = {size}, .values = means[i], .cmap = cmap, .norm = norm,
                                            .edgecolor = "black", .linewidth = 0.4, .zorder = 5});
        std::size_t valid = 0;
        for (double v : means[i]) valid += std::isfinite(v);
        ax.set_title(fmt::format("{} (N={})", panel_title(cols[i], a.variable, a.exp, a.obs_type, a.config), valid));
    }
    for (int i = n; i < nrows * ncols; ++i) fig.axes(i).set_map({.extent = std::array<double, 4>{e.lon0, e.lon1, e.lat0, e.lat1}});
    mappable.extend = extend;
    const std::string var = a.variable.value_or(cols.front());
    const std::string unit = format_unit_scientific(unit_of_columns(read->units, read->attributes, cols));
    const std::string tavg = a.time_avg.empty() || a.time_avg == "avg" ? "" : " (" + a.time_avg + ")";
    std::string cb_label = "Mean " + format_variable_name(var) + tavg;
    if (!unit.empty()) cb_label += " [" + unit + "]";
    // One colour bar for the whole figure, beside the last panel of the middle row.
    plot::Axes& host = fig.axes((nrows / 2) * ncols + std::min(ncols, n - (nrows / 2) * ncols) - 1);
    plot::Colorbar& cb = host.colorbar(mappable, {.orientation = "vertical", .label = cb_label,
                                                  .pad = 0.04, .aspect = 25, .shrink = 0.9 * nrows});
    cb.set_ticks(ticks.major);
    std::string title = a.plot_title;
    if (title.empty()) {
        title = "Station mean " + format_variable_name(var) + ": " + style::get_readable_region_name(a.region);
        const std::string period = period_text(a.start_date, a.end_date);
        if (!period.empty()) title += " [" + period + "]";
    }
    fig.suptitle(title);
    _save_plot_file(fig, a.plot_file_base + std::string(kStationValues), std::string(kStationValues),
                    a.save_plot_formats, publication_style(a.config), a.config, "station value map");
    log::frame_end(a.debug, "station_value_map_plot_from_file");
}

// ---------------------------------------------------------------------------
// Gridded maps (see map_plots_grid.cpp, map_plots_gridded.cpp,
// map_plots_surface.cpp and map_plots_levels.cpp)

// ---------------------------------------------------------------------------
// The collocated table

namespace {
std::optional<Table> read_collocated(const std::string& path, const std::string& fmt_name, bool debug) {
    try {
        io::ReadResult r = io::read_data(path.substr(0, path.size() - fmt_name.size() - 1), fmt_name, true, debug);
        if (r.table.num_rows() == 0) {
            log::warning("Collocated file is empty: {}", path);
            return std::nullopt;
        }
        return std::move(r.table);
    } catch (const std::exception& e) {
        log::warning("Could not read collocated file {}: {}", path, e.what());
        return std::nullopt;
    }
}
}  // namespace

std::optional<Table> _load_collocation_data_from_file(const _load_collocation_data_from_file_args& a) {
    log::frame_start(a.debug, "_load_collocation_data_from_file");
    const Value cfg = a.config && a.config->is_object() ? *a.config : Value::object();
    std::string fmt_name = "csv";
    if (const Value f = get(cfg, "save_data_format"); f.is_string() && !f.get<std::string>().empty())
        fmt_name = f.get<std::string>();
    const std::string obs_type = a.obs_type.value_or("");
    std::string obs_suffix;
    if (has_key(cfg, "obs_suffix")) {
        const Value v = get(cfg, "obs_suffix");
        obs_suffix = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : py_str(v);
    } else {
        obs_suffix = obs_type + "_" + a.region;
    }
    // Every name field is one path component, matched literally.
    const std::string sdate = date_compact(a.start_date), edate = date_compact(a.end_date);
    const std::string prefix = safe_name_component(a.model) + "_" + safe_name_component(obs_suffix) + "_" +
                               safe_name_component(a.variable) + "_" + sdate + "-" + edate + "_" +
                               safe_name_component(a.time_avg);
    std::string exps;
    for (const auto& e : a.experiments) exps += (exps.empty() ? "" : "_") + safe_name_component(e);
    const fs::path base(a.output_base);
    const fs::path folder = base.has_parent_path() ? base.parent_path() : fs::path(".");
    const std::string stem = base.filename().string() + "_" + prefix;
    const std::string exact = (folder / (stem + "_" + safe_name_component(obs_type) + "_" + exps + "." + fmt_name)).string();
    if (a.debug) log::debug("Looking for the collocated file {}", exact);
    if (fs::exists(exact)) {
        auto t = read_collocated(exact, fmt_name, a.debug);
        if (t) {
            log::info("Loaded collocated data from {}", exact);
            log::frame_end(a.debug, "_load_collocation_data_from_file");
            return t;
        }
    }
    // Fallback: any collocated file of the same variable, period and
    // average; the one holding the most of the requested experiments.
    std::vector<std::string> candidates;
    std::error_code ec;
    const std::string ending = "." + fmt_name;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > stem.size() + 1 + ending.size() && name.compare(0, stem.size() + 1, stem + "_") == 0 &&
            name.ends_with(ending) && it->is_regular_file())
            candidates.push_back(it->path().string());
    }
    std::sort(candidates.begin(), candidates.end());
    std::optional<Table> best;
    std::string best_path;
    std::size_t best_count = 0;
    for (const auto& path : candidates) {
        auto t = read_collocated(path, fmt_name, a.debug);
        if (!t) continue;
        std::size_t count = 0;
        for (const auto& e : a.experiments) count += t->has_column(a.variable + "_" + e);
        if (count > best_count || (!best && a.experiments.empty())) {
            best_count = count;
            best = std::move(t);
            best_path = path;
        }
    }
    if (!best) {
        log::warning("No collocated file found for {} ({}; tried {} and {} other files)", a.variable, exps, exact,
                     candidates.size());
        return std::nullopt;
    }
    log::info("Loaded collocated data from {} (holds {} of {} experiments)", best_path, best_count,
              a.experiments.size());
    log::frame_end(a.debug, "_load_collocation_data_from_file");
    return best;
}

}  // namespace zem::map_plots

#pragma once
// Map frames shared by the station maps and the gridded maps, and the
// pieces the units of the gridded maps share.
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/table.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/map_plots_common.hpp"
#include "zem/plot/figure.hpp"
#include "zem/support/style.hpp"

namespace zem::map_plots::detail {

// A map's extent in degrees; lon1 may run past 180 for a region across the
// date line (the Pacific: 120..290).
struct Extent {
    double lon0, lon1, lat0, lat1;
    // A station inside the extent, by the region test of every other step
    // (style::RegionBox), its longitude given in -180..180 or in 0..360.
    bool contains(double lat, double lon) const { return style::RegionBox(lat0, lat1, lon0, lon1).contains(lat, lon); }
};

// The region's bounds [lat_min, lat_max, lon_min, lon_max], else the bounds
// of the region code; none when neither is usable.
std::optional<Extent> region_extent(const std::vector<double>& bounds, const std::string& region);

// `lon` moved by whole turns into [lon0, lon0 + 360).
double wrap_lon(double lon, double lon0);

// The points' extent in -180..180 with a margin, rounded outwards to 5°.
Extent extent_of_points(const std::vector<double>& lon, const std::vector<double>& lat);

// Figure size for a grid of map panels of this extent.
std::array<double, 2> panel_figsize(const Extent& e, int nrows, int ncols, double extra_height);

// Plate carree frame over `e` with coastlines, borders and labelled grid
// lines (config "map_grid_color", "map_grid_major_width").
void draw_map_frame(plot::Axes& ax, const Extent& e, const Value* config);

// A model field reduced to (level,) latitude, longitude: time mean over the
// period, other dimensions at their first position.
struct Grid {
    std::vector<double> lev, lat, lon;  // lev empty for a single-level field
    std::vector<double> z;              // [lev][lat][lon]
    std::string lev_name;               // "plev" (hPa) or "level" (model levels); "" without levels
    data::FieldCoordinates level_kind;  // of the levels (data::level_kind): where the surface lies
    std::string unit;
    std::size_t nlev() const { return lev.empty() ? 1 : lev.size(); }
};

// The dataset's field for `variable` as a Grid: times within start..end
// averaged (missing values left out; all of them when the times say
// nothing), in the order they are stored.
Grid load_grid(const Dataset& ds, const std::string& variable, const DateArg& start, const DateArg& end);

bool publication_style(const Value* config);

// Config "map_colormap" when it names a known colour map, else `def`.
std::string colormap_name(const Value* config, const std::string& def);

// One entry per station (in order of first appearance, by "site_id", else
// by position): its key, position and the rows of the table that belong to it.
struct StationRows {
    std::vector<std::string> ids;
    std::vector<double> lon, lat;
    std::vector<std::vector<std::size_t>> rows;
};
// ValueError when the table has no latitude and longitude columns.
StationRows group_stations(const Table& t);

// "<start> to <end>" ("%Y-%m-%d"), "" without dates.
std::string period_text(const DateArg& s, const DateArg& e);

// ---- a field reduced to a grid (map_plots_grid.cpp) ----

// One (lat, lon) layer moved into the extent's longitudes (wrapped around
// its centre, sorted, a global grid closed at the seam) and cropped to the
// extent with one cell of margin.
struct Layer {
    std::vector<double> lon, lat, z;
};
Layer map_layer(const Grid& g, std::size_t k, const Extent& e);

// ---- the frame of the gridded maps (map_plots_gridded.cpp) ----

// The arguments of one gridded map call.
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

// The configuration, an empty object when there is none.
Value config_of(const MapContext& c);

// The target unit: config "unit_to", else the variable string's target unit.
std::string target_unit(const MapContext& c);

// Values converted to the target unit when both units are known and differ
// (a warning, and the values kept, when they cannot be).
void convert_to_target(std::vector<double>& z, std::string& unit, const MapContext& c);

// The experiments asked for, else those of the datasets.
std::vector<std::string> experiments_of(const MapContext& c);

// The experiment's first dataset; none when it has none.
const Dataset* first_dataset(const MapContext& c, const std::string& exp);

// The plot file base of the experiment's map, with `ending`.
std::string map_base(const MapContext& c, const std::string& exp, const std::string& ending);

// "<region> [<period>] (<time average>)" of the titles.
std::string title_tail(const MapContext& c);

// The colour scale several fields share: levels and ticks over their robust
// range (symmetric about 0 for differences), the colour bar's extension,
// and, with `scaled`, the power of ten by which the values are drawn.
struct Scale {
    ColorbarTicks ticks;
    std::string extend;
    double factor = 1.0;  // values drawn times this factor
};
Scale make_scale(const std::vector<const std::vector<double>*>& fields, bool symmetric, bool scaled);

// Values on a map and the unit they are in.
struct DrawnValues {
    const std::vector<double>* values;
    std::string unit;
};
// The colour scale the maps of one step share, for a map that draws values
// in `units`: over every one of `drawn` in one of those units, so that maps
// in one unit share one scale and a field kept in another unit (without a
// conversion) is not drawn on a scale made for values in another.
Scale scale_in_units(const std::vector<DrawnValues>& drawn, const std::vector<std::string>& units, bool symmetric,
                     bool scaled);

// `v` times `f`.
std::vector<double> times(std::vector<double> v, double f);

// Station means of one column of a station table, in the extent's longitudes.
struct Points {
    std::vector<double> lon, lat, value;
};

// "<prefix><variable><what> [<unit>] (×10ⁿ)".
std::string colorbar_label(const std::string& prefix, const std::string& variable, const std::string& unit,
                           double factor, const std::string& what = "");

// One map panel: the layer as filled contours, optional station points on
// the same colours, a horizontal colour bar, the title.
void draw_field_map(const MapContext& c, const Layer& L, const Scale& s, const std::string& cmap_name,
                    const std::string& title, const std::string& cb_label, const Points* obs, const std::string& path_base,
                    const std::string& what);

// f(exp) for each experiment; a failure is logged with the kind of map and
// the experiment, and the next experiment is drawn.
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
std::optional<std::pair<std::string, std::string>> diff_pair(const MapContext& c, const std::vector<std::string>& exps);

// One experiment's field of a difference map: values laid out
// [row][column] on the coordinate values `rows` and `cols`, named for
// messages ("levels [hPa]", "latitudes", "longitudes").
struct FieldOnPoints {
    std::string exp;
    const std::vector<double>& rows;
    const std::vector<double>& cols;
    const std::vector<double>& z;
    std::string row_name, col_name;
    // The columns are longitudes, compared round the circle.
    bool cols_are_longitudes = false;
};
// For each value of `a`, the position of the same grid line in `b`
// (data::grid_line_positions, within the tolerance of `b`, the reference's
// axis; round the circle along longitudes with `circular`), whatever order
// each holds them in. ValueError naming `name` and both lists ("the two
// experiments are on different levels [hPa]: exp2 on 1000, 850, 500, exp1
// on 1000, 850, 500, 250") when `b` holds other values, or another number
// of them.
std::vector<std::size_t> same_points(const std::vector<double>& a, const std::vector<double>& b, bool circular,
                                     const std::string& name, const std::string& exp_a, const std::string& exp_b);

// `a` minus `b` on a's layout: each cell of `a` less the cell of `b` at the
// same row and column values (one grid line by data::grid_line_positions:
// by the tolerance of b's coordinate, longitudes round the circle),
// whatever order each stores them in (levels falling
// beside levels rising, say). Every difference map and section takes its
// difference here. ValueError naming
// the coordinate and both its value lists when the two fields are not on
// the same points (other values, or another number of them): two fields
// are never subtracted by position.
std::vector<double> difference_at_same_points(const FieldOnPoints& a, const FieldOnPoints& b);

// The context of a burden, zonal or meridional map call.
MapContext context_of(const gridded_map_args& a);

// One experiment's surface (or column) field on the map, with its unit.
struct SurfaceField {
    std::string exp;
    Layer layer;
    std::string unit;
};

}  // namespace zem::map_plots::detail

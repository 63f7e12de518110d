#pragma once
// Map frames shared by the station maps and the gridded maps.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/table.hpp"
#include "zem/charts/map_plots_common.hpp"
#include "zem/plot/figure.hpp"

namespace zem::map_plots::detail {

// A map's extent in degrees; lon1 may run past 180 for a region across the
// date line (the Pacific: 120..290).
struct Extent {
    double lon0, lon1, lat0, lat1;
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

}  // namespace zem::map_plots::detail

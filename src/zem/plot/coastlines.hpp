#pragma once
// Coastlines and country borders for map frames, taken out of the GSHHG
// data through the `gmt` program (`gmt coast ... -M`) and cached on disk
// and in memory, so each region is taken out once.
#include <filesystem>
#include <string>
#include <vector>

namespace zem::plot {

struct Polyline {
    std::vector<double> lon, lat;
};

struct CoastLines {
    char resolution = 'l';          // GSHHG resolution: c(rude), l(ow), i(ntermediate)
    std::vector<Polyline> coast;    // shorelines
    std::vector<Polyline> borders;  // national borders
};

// Resolution for a region: crude above 120 degrees of longitude, low above
// 30, intermediate below.
char coast_resolution(double lon0, double lon1, double lat0, double lat1);

// Lines for the region (lon0 < lon1, lat0 < lat1), taken for the region
// rounded outwards to 5 degrees. The coast is the sea shore only, unless
// `lakes` asks for the shores of lakes and of their islands too. Read from
// the cache folder when there, else made with `gmt coast` and written
// there. Throws RuntimeError when the program fails or is missing.
const CoastLines& coast_lines(double lon0, double lon1, double lat0, double lat1, bool lakes = false);

// The cache folder: $XDG_CACHE_HOME/zem/coastlines, else
// ~/.cache/zem/coastlines.
std::filesystem::path coast_cache_dir();

namespace testing {
// Forgets the lines held in memory (the disk cache stays).
void clear_coast_memory();
}  // namespace testing

}  // namespace zem::plot

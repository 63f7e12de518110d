#pragma once
// zem::sample_archive: a small, deterministic evaluation archive to try the
// evaluation driver on (make demo), to test it end to end, and, in larger
// sizes, to benchmark it.
//
// Layout under the target folder:
//   obs/ebas/latest/<YYYY>/ebas_ozone_<YYYYMMDD>.nc     one NetCDF file per day
//   obs/castnet/latest/<YYYY>/castnet_ozone_<YYYYMMDD>.csv  the same stations as CSV
//   obs/ghost/ebas/latest/<YYYYMM>/sconco3_daily.nc    one GHOST month
//   mod/<exp>/<exp>_<YYYYMMDD>-<YYYYMMDD>_go3.nc        monthly gridded fields
//   mod/exp2/exp2_<YYYYMMDD>-<YYYYMMDD>_go3.grib        exp2's last month as GRIB
//   stations.csv                                        the station file
//   run.json                                            the run configuration
// Observations are ozone in the networks' units (ug/m3 for the NetCDF
// network, ppb for the CSV network and nmol mol-1 for GHOST); the models
// hold mass mixing ratios (kg/kg) on pressure levels. All values follow one
// smooth synthetic "truth" (a latitude gradient, a diurnal cycle and moving
// synoptic waves) plus seeded noise; exp1 is biased high, exp2 low and
// smoother, so the statistics tell them apart.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "zem/base/time.hpp"

namespace zem::sample_archive {

struct ArchiveSize {
    int stations = 12;
    Timestamp start_date;  // first day
    int days = 60;
    double grid_step_deg = 2.0;  // model grid spacing
    int model_step_hours = 6;    // model output interval
    int levels = 4;              // pressure levels (surface first)
};

// Named sizes: "tiny" (tests: 12 stations, 60 days, 2-degree grid),
// "small" (the demo: 30 stations, 60 days, 1-degree grid, 3-hourly),
// "bench" (200 stations, 90 days, 0.25-degree grid, hourly, one level),
// "large" (1,000 stations, one year, 0.5-degree grid, hourly, one level).
// ValueError for any other name.
ArchiveSize archive_size(const std::string& name);

struct write_sample_archive_args {
    std::string dir;
    ArchiveSize size = archive_size("tiny");
    std::uint64_t seed = 20240101;
};

// Writes the archive (see the top of this file) under `dir`, replacing files
// of the same names; returns the path of the run configuration.
std::string write_sample_archive(const write_sample_archive_args& args);

// The program: zem-sample-archive [--size NAME] [--stations N] [--days N]
// [--levels N] [--seed N] DIR.
int run_zem_sample_archive(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zem::sample_archive

#pragma once
// GRIB files as datasets, through ecCodes.
//
// open_grib reads every message of a file and groups the messages of each
// variable (shortName) into one hypercube:
//   number      ensemble member: a dimension when several occur, else a
//               scalar coordinate (0 for messages without one)
//   time        base time, from dataDate and dataTime            always a dimension
//   step        forecast step (a duration, from endStep)         always a dimension
//   <level>     named after typeOfLevel ("isobaricInhPa", "hybrid", ...),
//               values of the key "level": a dimension for the vertical
//               axis types (isobaricInhPa, isobaricInPa, hybrid,
//               hybridLayer, hybridHeight, generalVertical,
//               generalVerticalLayer) and whenever a type has several
//               values; else (surface, meanSea, heightAboveGround 2, ...)
//               a scalar coordinate
//   latitude, longitude   the grid's axes, in the file's scanning order
// Dimensions of length one are kept (a file with one base time and one step
// still has the dimensions time and step), so that selecting and stacking
// along them works alike for every file. `valid_time` (time, step) is time
// plus step. Labels are sorted ascending; a combination no message gives
// is NaN; of two messages for one combination the first is kept. Values are
// float32, missing points (bitmap) NaN. Each variable's attributes hold
// units, long_name, standard_name and GRIB_* keys (paramId, shortName,
// name, units, cfName, cfVarName, typeOfLevel, stepType, stepUnits,
// dataType, gridType, Nx, Ny, numberOfPoints, missingValue); the dataset's
// hold GRIB_edition, GRIB_centre, GRIB_centreDescription, GRIB_subCentre,
// institution and Conventions; encoding["source"] is the path.
//
// Only regular_ll and regular_gg grids are read; any other grid type is a
// ValueError naming it. So is a Gaussian grid of N over 8192, and a grid
// of more than 100 million points in a file with fewer bits than the grid
// has points (a file of constant fields, whose header alone sets the
// grid's size). All variables must share one grid. A shortName on
// two level types is a ValueError. A file that cannot be read (truncated,
// not GRIB) is a RuntimeError naming the file; a missing file a
// FileNotFoundError.
#include <functional>
#include <string>

#include "zem/data/dataset.hpp"

namespace zem {

// The ecCodes version, as "2.28.0". RuntimeError when ecCodes cannot be
// used (its definition files or samples cannot be loaded), with the paths
// it looked in.
std::string eccodes_version();

Dataset open_grib(const std::string& path);

namespace detail {

// For tests: when set, called by open_grib with the path once it has
// framed a file's messages and before it reads them.
extern std::function<void(const std::string&)> grib_after_framing;

}  // namespace detail

}  // namespace zem

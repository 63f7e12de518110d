#pragma once
// A station listed at more than one position of an observation dataset
// (an instrument changed: its first entry ends, a second with the same id
// begins): each of its positions is read, and at a time that more than one
// gives, its first value present counts. The readers say it once per file
// (NetCDF networks) or per month and variable (GHOST).
#include <string>

#include "zem/data/dataset.hpp"

namespace zem::loading {

// The warning for the ids of `ds` (along its dimension "station", in the
// variable utils::station_id_variable names) that are listed at more than
// one position, beginning with `what` ("Observation file <path>"); empty
// when there is none.
std::string repeated_stations_text(const std::string& what, const Dataset& ds);

}  // namespace zem::loading

#pragma once
// The loaders' rule for values that are not finite numbers: an infinity in
// a file's values (written where the file means "no value", or an overflow
// of its writer) is a missing value, said in one warning for the file, never
// a value that turns every mean it enters infinite. Read by the observation
// readers (NetCDF networks, GHOST) and by every model reader; CSV networks
// keep their cells apart as they are read (data/table.hpp) and word their
// warning with not_finite_text.
#include <string>
#include <string_view>
#include <vector>

#include "zem/data/dataset.hpp"

namespace zem::loading {

// Turns every infinity in the floating data variables of `ds` into NaN and
// says, per variable that held any, how many and the first position:
// "2 values of variable 'o3' (first at position 1 of 4)". Empty when there
// was none. Coordinates are left as they are.
std::vector<std::string> infinities_as_missing(Dataset& ds);

// The file's warning: "<kind> file <path>: values that are not finite
// numbers are read as missing: <parts joined by '; '>" (kind:
// "Observation" or "Model").
std::string not_finite_text(std::string_view kind, const std::string& file, const std::vector<std::string>& parts);

}  // namespace zem::loading

#pragma once
// What the unit checks read of a source's files, kept file by file so that
// the files themselves can be let go.
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "zem/data/dataset.hpp"

namespace zem::driver::detail {

// What the unit checks (stations::warn_model_units, model_values_unit,
// decided_values_unit) read of each file of a source: its data variables
// with their "units" and "standard_name" and no values, the layout a CSV
// network's loader states (the attribute "metadata") and the file's name
// (the encoding's "source"). Those checks read which units the files give
// in the order they read them (the observations' in file order, an
// experiment's latest first), the first file that gives none, and whether
// one or more give none: of files that give the same, the first two and
// the last two are kept, which keeps all of that whatever the number of
// files.
class UnitAttributes {
public:
    void add(const Dataset& ds);
    // What was kept, in file order.
    const std::vector<Dataset>& files() const { return kept_; }
    void clear();

private:
    std::vector<Dataset> kept_;
    std::vector<std::string> keys_;                     // of each kept file: all it holds but its name, as text
    std::unordered_map<std::string, std::size_t> seen_;  // files added by key
};

}  // namespace zem::driver::detail

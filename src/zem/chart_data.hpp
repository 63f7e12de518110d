#pragma once
// zem::chart_data: what the scatter and Taylor charts read besides their
// own drawing: the unit of a collocated table's values.
#include <optional>
#include <string>

#include "zem/base/config.hpp"

namespace zem::chart_data {

struct collocated_unit_args {
    const Value& config;                                   // the run configuration; only read
    std::string var_spec;                                  // the variable string (or plain name)
    std::string region;
    std::optional<std::string> obs_type;                   // none or empty: no observation lookup
    std::optional<std::string> model_name = std::nullopt;  // for the model lookup
};
// The unit the collocation step converted the observation and experiment
// columns of a collocated table to, resolved the way that step resolves it:
// the target unit of the variable string, else the configuration's
// "unit_to", else the observations' own unit. Empty when none of them names
// a unit ("unknown" counts as none), and when the configuration's "unit_to"
// is null: the collocation then converts nothing.
std::string collocated_unit(const collocated_unit_args& args);

}  // namespace zem::chart_data

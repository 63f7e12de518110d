#pragma once
// The variable parser the workflow launcher uses: the variable registry.
#include "zem/catalogue/var_registry.hpp"

namespace zem::variable_parser_api {

using VariableParser = zem::var_registry::VariableRegistry;
using zem::var_registry::Variable;
using zem::var_registry::VariablePtr;

}  // namespace zem::variable_parser_api

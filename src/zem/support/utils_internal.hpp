#pragma once
// Internals shared by the utils units. Not part of the interface.
#include <initializer_list>
#include <optional>
#include <string>

#include "zem/data/dataset.hpp"

namespace zem::utils::detail {

// The first of `names` that the dataset holds (variable or coordinate).
std::optional<std::string> first_present(const Dataset& ds, std::initializer_list<const char*> names);

}  // namespace zem::utils::detail

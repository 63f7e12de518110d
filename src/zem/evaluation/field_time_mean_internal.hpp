#pragma once
// What the time mean of a model field (field_time_mean.cpp) and the valid
// times' cells (valid_times.cpp) share: how a field's coordinates are read
// and matched.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"

namespace zem::driver::detail::field_cells {

// The numeric coordinate along `dim`, or empty (none, or not numbers).
std::vector<double> numeric_coord(const Dataset& ds, const std::string& dim);

// The position of the level a single-level reading stands for along a
// level of kind `kind` (data::level_kind) and `size` positions: its
// near-surface level (data::surface_position), by its coordinate `coord`,
// else by position.
std::size_t near_surface(const data::FieldCoordinates& kind, const std::vector<double>& coord, std::size_t size);

// Per value of `values`, its position along the coordinate `coord`: the
// same grid line by data::grid_line_positions (round the circle along
// longitudes, `circular`), or -1 where the coordinate has none.
std::vector<std::int64_t> positions_along(std::span<const double> coord, std::span<const double> values,
                                          bool circular);

// The values of a level of kind `kind` (data::level_kind) in one unit
// (data::level_unit_factor: hPa, metres), so that levels are matched by
// value whatever unit each file stores them in.
std::vector<double> in_level_unit(std::vector<double> levels, const data::FieldCoordinates& kind);

// The name of the file a dataset was read from, for messages ("a model
// file" when it has none).
std::string file_name(const Dataset& ds);

}  // namespace zem::driver::detail::field_cells

#pragma once
// Numeric constants every stage shares.
#include <limits>

namespace zem {

// The missing value of floating-point data: a quiet NaN (a value compares
// unequal to it; test with std::isnan).
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace zem

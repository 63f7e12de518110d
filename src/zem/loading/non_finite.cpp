// Infinities in a file's values read as missing values (see non_finite.hpp).
#include "zem/loading/non_finite.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "zem/base/text.hpp"

namespace zem::loading {

std::vector<std::string> infinities_as_missing(Dataset& ds) {
    std::vector<std::string> parts;
    for (const auto& name : ds.data_var_names()) {
        Variable& v = ds[name];
        std::size_t count = 0, first = 0;
        // One body serves both widths: T is the element type, so the NaN written matches it, and
        // count and first are shared with the code below.
        auto clear = [&](auto& values) {
            using T = typename std::decay_t<decltype(values)>::value_type;
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Matches either sign of infinity; a NaN already present is passed over and not
                // counted.
                if (!std::isinf(values[i])) continue;
                // The count before the increment is tested, so later hits leave first alone: {1,
                // inf, 2, -inf} ends with first 1 and count 2.
                if (count++ == 0) first = i;
                values[i] = std::numeric_limits<T>::quiet_NaN();
            }
        };
        // Variables of other types take neither branch, so their count stays 0 and they add no
        // part.
        if (v.dtype() == VarType::float64) {
            clear(v.mutable_values<double>());
        } else if (v.dtype() == VarType::float32) {
            clear(v.mutable_values<float>());
        }
        if (count > 0) {
            parts.push_back(fmt::format("{} value{} of variable '{}' (first at position {} of {})", count,
                                        count == 1 ? "" : "s", name, first, v.size()));
        }
    }
    return parts;
}

// With empty parts the text would end at its last colon, so callers check for that first.
std::string not_finite_text(std::string_view kind, const std::string& file, const std::vector<std::string>& parts) {
    return fmt::format("{} file {}: values that are not finite numbers are read as missing: {}", kind, file,
                       join(parts, "; "));
}

}  // namespace zem::loading

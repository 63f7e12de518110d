#pragma once
// Fields on (time, plev, lat, lon) stored with their axes in any order, for
// tests of the readers on every order: the values of such a field laid out
// along its dimensions as the file holds them.
#include <cstddef>
#include <string>
#include <vector>

namespace zem_test {

// The place of `dim` among (time, plev, lat, lon).
inline std::size_t axis_slot(const std::string& dim) {
    return dim == "time" ? 0 : dim == "plev" ? 1 : dim == "lat" ? 2 : 3;
}

// The orders tests read fields in: the usual one, the level after the
// grid, time after the grid, and both.
inline const std::vector<std::vector<std::string>>& axis_orders() {
    static const std::vector<std::vector<std::string>> orders = {
        {"time", "plev", "lat", "lon"},
        {"time", "lat", "lon", "plev"},
        {"plev", "lat", "lon", "time"},
        {"lat", "lon", "time", "plev"},
    };
    return orders;
}

// 0, 1, ..., n - 1: every position along a dimension of length `n`.
inline std::vector<std::size_t> positions(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

// value(t, k, y, x) at the positions `along` each of `dims` (one list of
// positions per dimension, in the order of `dims`), row-major in that order.
template <class T, class F>
std::vector<T> values_along(const std::vector<std::string>& dims, const std::vector<std::vector<std::size_t>>& along,
                            F value) {
    std::vector<T> out;
    std::size_t n = 1;
    for (const auto& a : along) n *= a.size();
    out.reserve(n);
    std::vector<std::size_t> idx(dims.size(), 0), at(4, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < dims.size(); ++a) at[axis_slot(dims[a])] = along[a][idx[a]];
        out.push_back(static_cast<T>(value(at[0], at[1], at[2], at[3])));
        for (std::size_t a = dims.size(); a-- > 0;) {
            if (++idx[a] < along[a].size()) break;
            idx[a] = 0;
        }
    }
    return out;
}

}  // namespace zem_test

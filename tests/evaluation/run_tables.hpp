#pragma once
// The tables a whole run writes, read back by station and day: what the
// tests of whole runs compare with the values they work out from their
// files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "test_helpers.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace zem_test {

// A table's cell as a number; NaN for an empty cell or "nan".
inline double number(const std::string& cell) { return cell.empty() || cell == "nan" ? NAN : std::stod(cell); }

// (station, day) -> value.
using Values = std::map<std::pair<std::string, std::string>, double>;

// The values of column `column` in a table, by station ("station_id" where
// the table has it, else "site_id") and day; rows without a value left out.
inline Values values_of(const std::filesystem::path& file, const std::string& column) {
    auto c = columns_of(file);
    const std::string id = id_column(c);
    Values out;
    if (!c.contains(column) || !c.contains(id) || !c.contains("time")) {
        ADD_FAILURE() << file << " has no column " << column << ", " << id << " or time";
        return out;
    }
    for (std::size_t i = 0; i < c["time"].size(); ++i) {
        const double v = number(c[column][i]);
        if (!std::isnan(v)) out[{c[id][i], c["time"][i].substr(0, 10)}] = v;
    }
    return out;
}

// The table holds these values and no other.
inline void expect_values(const Values& got, const Values& want, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(key.first + " " + key.second);
        ASSERT_TRUE(got.contains(key));
        EXPECT_NEAR(got.at(key), w, 1e-9);
    }
}

// The one CSV table of a run's outputs `out` whose name holds `part`.
inline std::filesystem::path only_file(const std::filesystem::path& out, const std::string& part) {
    const auto found = files_matching(out, part, ".csv");
    EXPECT_EQ(found.size(), 1u) << "files holding " << part;
    return found.empty() ? out / ("none" + part) : found.front();
}

// A table read with its units (io::read_data): a column's values by
// (station, day), the station from `id_column`; rows without a value left
// out.
inline Values by_station_day(const zem::io::ReadResult& r, const std::string& column,
                             const std::string& id_column = "site_id") {
    Values out;
    const zem::Table& t = r.table;
    if (!t.has_column(column) || !t.has_column(id_column) || !t.has_column("time")) {
        ADD_FAILURE() << "no column " << column << ", " << id_column << " or time";
        return out;
    }
    const std::vector<double> v = t[column].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        if (!std::isnan(v[i])) out[{t[id_column].text(i), t["time"].text(i).substr(0, 10)}] = v[i];
    }
    return out;
}

// The unit a table names for a column ("" when it names none).
inline std::string unit_of(const zem::io::ReadResult& r, const std::string& column) {
    return r.units.contains(column) && r.units[column].is_string() ? r.units[column].get<std::string>() : "";
}

// The table holds these values and no other, each within `relative` of
// its size.
inline void expect_near_each(const Values& got, const Values& want, const std::string& what, double relative) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [key, w] : want) {
        const auto g = got.find(key);
        ASSERT_NE(g, got.end()) << key.first << " " << key.second;
        EXPECT_NEAR(g->second, w, relative * std::abs(w)) << key.first << " " << key.second;
    }
}

}  // namespace zem_test

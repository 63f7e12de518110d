#pragma once
// What the table tests read back from tables: timestamps from text and a
// column's cells as texts.
#include <string>
#include <string_view>
#include <vector>

#include "zem/base/time.hpp"
#include "zem/data/table.hpp"

namespace zem_test {

inline zem::Timestamp ts(std::string_view text) { return *zem::parse_timestamp(text); }

// Each cell's text, "<missing>" for a missing one.
inline std::vector<std::string> texts(const zem::Column& c) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c.size(); ++i) out.push_back(c.is_missing(i) ? "<missing>" : c.text(i));
    return out;
}

}  // namespace zem_test

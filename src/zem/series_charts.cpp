// Shared pieces of the station time-series charts: value columns, file-name
// pieces, station order and the series arithmetic of the charts.
#include "zem/series_charts.hpp"

#include <algorithm>

#include "zem/base/errors.hpp"

namespace zem::series_charts {

bool is_value_column(std::string_view column, std::string_view variable) {
    // Each text starts with the empty prefix, so without the first test an empty variable would
    // accept nearly all columns.
    if (variable.empty() || !column.starts_with(variable)) return false;
    return std::find(station_columns.begin(), station_columns.end(), column) == station_columns.end();
}

std::vector<std::string> value_columns(const std::vector<std::string>& columns, std::string_view variable) {
    std::vector<std::string> out;
    for (const std::string& c : columns) {
        if (is_value_column(c, variable)) out.push_back(c);
    }
    return out;
}

std::string _sanitize_filename(std::string_view name) {
    static constexpr std::string_view replaced = " /\\:*?\"<>|";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const char r = replaced.find(c) != std::string_view::npos ? '_' : c;
        // Runs of underscores shrink to one, whether replaced or already in the name: "a / b"
        // becomes "a_b".
        if (r == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(r);
    }
    const auto first = out.find_first_not_of('_');
    // An empty name, or one made only of replaced characters and underscores, ends here; substr
    // would throw on npos as its start.
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

Value _sanitize_filename(const Value& name) {
    // A value that is not text, such as null or a number, passes through unchanged; the
    // string_view below selects the text overload.
    if (!name.is_string()) return name;
    return _sanitize_filename(std::string_view(name.get_ref<const std::string&>()));
}

}  // namespace zem::series_charts

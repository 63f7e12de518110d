// Shared pieces of the station time-series charts: value columns, file-name
// pieces, station order and the series arithmetic of the charts.
#include "zem/charts/series_charts.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/base/time.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/series_charts_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::series_charts {

// Returns true when the drawing finished and false when it threw a std::exception, which is logged
// with `what` in front. Anything thrown that is not a std::exception still reaches the caller.
bool draw_alone(const std::string& what, const std::function<void()>& draw) {
    try {
        draw();
        return true;
    } catch (const std::exception& e) {
        log::error("{}: {}", what, e.what());
        return false;
    }
}

bool is_value_column(std::string_view column, std::string_view variable) {
    // An empty variable is a prefix of every column name, so it is turned away first. The prefix
    // test asks for no underscore after the variable.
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

// A value column that holds no observation: neither "<variable>_obs" nor a column that
// is_paired_observation_column recognises.
bool is_experiment_column(std::string_view column, std::string_view variable) {
    return is_value_column(column, variable) && column != fmt::format("{}_obs", variable) &&
           !is_paired_observation_column(column, variable);
}

// Makes a text fit for a file name. Each replaced character becomes '_', runs of '_' shrink to one
// (those already in the name too), and '_' at either end is cut: " a/b__c " becomes "_a_b_c_" and
// then "a_b_c". The result may be empty, which StationChartNames::take answers with the station
// id.
std::string _sanitize_filename(std::string_view name) {
    static constexpr std::string_view replaced = " /\\:*?\"<>|";
    // Control characters cannot stand in a file name either: NUL ends it,
    // a line feed or carriage return splits every line that names the file
    // (the log's among them). The tab stays.
    const auto control = [](char c) {
        // Where char is signed, the bytes of a UTF-8 character are negative and would pass as
        // below 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    };
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // The || binds tighter than the ?:, so either test gives '_'.
        const char r = replaced.find(c) != std::string_view::npos || control(c) ? '_' : c;
        if (r == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(r);
    }
    const auto first = out.find_first_not_of('_');
    // Nothing but '_' was left; going on would call substr with npos as its start, which throws.
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

// A value that is no string comes back unchanged and keeps its kind, so a caller that needs text
// still has to convert it, as site_file_piece does.
Value _sanitize_filename(const Value& name) {
    if (!name.is_string()) return name;
    return _sanitize_filename(std::string_view(name.get_ref<const std::string&>()));
}

// Compares the unit without regard to case, outer blanks or the way the degree is written: " °C "
// is stripped and lowered to "°c", then looked up as "degc".
bool is_degc_like(std::string_view unit) {
    std::string u = py_lower(py_strip(unit));
    std::string norm;
    norm.reserve(u.size() + 4);
    static constexpr std::string_view degree = "\u00b0";
    for (std::size_t i = 0; i < u.size();) {
        // The degree sign takes more than one byte in UTF-8, so it is matched as a piece. Near the
        // end substr returns a shorter piece, which simply compares unequal.
        if (std::string_view(u).substr(i, degree.size()) == degree) {
            norm += "deg";
            i += degree.size();
        } else {
            norm.push_back(u[i++]);
        }
    }
    return std::find(_DEGC_LIKE.begin(), _DEGC_LIKE.end(), norm) != _DEGC_LIKE.end();
}

// ---- series arithmetic ----------------------------------------------------

std::vector<std::optional<Timestamp>> station_times(const Column& time) {
    // A cell that is no time fails the conversion: a chart that left its
    // rows out would show less than the file holds, and say nothing.
    const auto unreadable = [](std::string_view text) {
        return ValueError(fmt::format("time value {} of a station series cannot be read as a time", py_repr(text)));
    };
    const auto read = [&](std::string_view text) {
        const std::optional<Timestamp> t = parse_timestamp(text);
        if (!t) throw unreadable(text);
        return t;
    };
    // One entry goes out per cell, missing ones as nullopt, so the times stay paired by index with
    // the value columns of the same table.
    std::vector<std::optional<Timestamp>> out;
    out.reserve(time.size());
    switch (time.dtype()) {
        case DType::timestamp: return time.times();
        case DType::value:
            for (const Value& v : time.values()) {
                if (v.is_null()) {
                    out.emplace_back();
                } else if (v.is_string()) {
                    out.push_back(read(v.get_ref<const std::string&>()));
                } else {
                    throw unreadable(py_str(v));
                }
            }
            return out;
        case DType::string:
            for (const auto& s : time.strings()) out.push_back(s ? read(*s) : std::nullopt);
            return out;
        default:
            // Numbers (or truth values) name no time without a unit.
            for (std::size_t i = 0; i < time.size(); ++i) {
                // Only a number that is present is an error. A numeric column whose cells are all
                // missing passes and gives that many missing times.
                if (!time.is_missing(i)) {
                    throw ValueError(fmt::format("time column of a station series holds numbers ({} at row {}), not "
                                                 "times; times are read from texts such as 2024-01-01 00:00:00",
                                                 time.text(i), i));
                }
            }
            return std::vector<std::optional<Timestamp>>(time.size());
    }
}

// Turns times and values paired by index into a series with strictly ascending times. Rows without
// a time are dropped, and the values of a repeated time are averaged without NaN: times 02:00,
// 01:00, missing, 01:00 with values 5, 1, 9, 3 give 01:00 → 2 and 02:00 → 5. join_series needs
// this order.
TimeSeries collapse_duplicates(std::span<const std::optional<Timestamp>> times, std::span<const double> values) {
    if (times.size() != values.size()) {
        throw ValueError(fmt::format("Length of values ({}) does not match length of index ({})", values.size(),
                                     times.size()));
    }
    TimeSeries out;
    const std::size_t n = times.size();
    bool ascending = true;
    for (std::size_t i = 0; i < n && ascending; ++i) {
        // The loop ends at the first missing time, so times[i - 1] holds a value whenever it is
        // read here.
        ascending = times[i].has_value() && (i == 0 || *times[i - 1] < *times[i]);
    }
    // Times that already ascend without gaps or repeats need no sorting, and the values are copied
    // as they are, NaN included.
    if (ascending) {
        out.time.reserve(n);
        for (const auto& t : times) out.time.push_back(*t);
        out.value.assign(values.begin(), values.end());
        return out;
    }
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (times[i]) order.push_back(i);
    }
    // Row numbers are sorted rather than the data, so each time keeps its value. Being stable, the
    // sort leaves equal times in input order, and their sum is added up in that order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *times[a] < *times[b]; });
    for (std::size_t k = 0; k < order.size();) {
        const Timestamp t = *times[order[k]];
        double sum = 0;
        std::size_t count = 0;
        for (; k < order.size() && *times[order[k]] == t; ++k) {
            const double v = values[order[k]];
            if (!std::isnan(v)) {
                sum += v;
                ++count;
            }
        }
        // A time whose values are all NaN stays in the series with NaN, so the series still shows
        // that the station has a row there.
        out.time.push_back(t);
        out.value.push_back(count ? sum / static_cast<double>(count) : kNaN);
    }
    return out;
}

// Puts the series side by side on one time axis, the sorted union of their times, with NaN where a
// station has no row. Series with times 1, 2 and 2, 3 give the axis 1, 2, 3 and the columns (a, b,
// NaN) and (NaN, c, d). Each series must have strictly ascending times, as collapse_duplicates
// delivers them. No series gives an empty table.
StationTable join_series(const std::vector<std::pair<Value, TimeSeries>>& series) {
    StationTable t;
    if (series.empty()) return t;
    bool same = true;
    // With equal time axes everywhere, the columns can be copied whole and the union, sort and
    // search below are skipped.
    for (const auto& [id, s] : series) same = same && s.time == series.front().second.time;
    if (same) {
        t.time = series.front().second.time;
    } else {
        std::size_t total = 0;
        for (const auto& [id, s] : series) total += s.time.size();
        t.time.reserve(total);
        for (const auto& [id, s] : series) t.time.insert(t.time.end(), s.time.begin(), s.time.end());
        std::sort(t.time.begin(), t.time.end());
        // std::unique removes only neighbouring repeats, so the sort has to come first.
        t.time.erase(std::unique(t.time.begin(), t.time.end()), t.time.end());
    }
    t.stations.reserve(series.size());
    t.columns.reserve(series.size());
    for (const auto& [id, s] : series) {
        t.stations.push_back(id);
        if (same) {
            t.columns.push_back(s.value);
            continue;
        }
        std::vector<double> col(t.time.size(), kNaN);
        // r only moves forward through the axis. Each time of the series is in the union, so the
        // search stops before the end, but only as long as the series itself ascends.
        std::size_t r = 0;
        for (std::size_t i = 0; i < s.time.size(); ++i) {
            while (t.time[r] < s.time[i]) ++r;
            col[r] = s.value[i];
        }
        t.columns.push_back(std::move(col));
    }
    return t;
}

namespace {

// A row-wise reduction over the station columns, skipping NaN.
template <class Init, class Step, class Finish>
TimeSeries reduce_rows(const StationTable& t, Init init, Step step, Finish finish) {
    TimeSeries out;
    out.time = t.time;
    const std::size_t n = t.time.size();
    auto acc = init(n);
    std::vector<std::size_t> count(n, 0);
    // Goes column by column and keeps one accumulator per row, so every column needs a value or
    // NaN for each time of the table.
    for (const auto& col : t.columns) {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = col[i];
            if (std::isnan(v)) continue;
            // The step gets the count before this value is added; row_min and row_max read 0 as
            // "first value of this row".
            step(acc, i, v, count[i]);
            ++count[i];
        }
    }
    out.value.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.value[i] = finish(acc, i, count[i]);
    return out;
}

}  // namespace

// Mean over the stations that have a value at each time: 1, NaN and 3 give 2. A time without any
// value gives NaN.
TimeSeries row_mean(const StationTable& t) {
    return reduce_rows(
        t, [](std::size_t n) { return std::vector<double>(n, 0.0); },
        [](std::vector<double>& a, std::size_t i, double v, std::size_t) { a[i] += v; },
        [](const std::vector<double>& a, std::size_t i, std::size_t c) {
            return c ? a[i] / static_cast<double>(c) : kNaN;
        });
}

// The accumulator starts as NaN and the first value replaces it outright. std::min(NaN, v) would
// return NaN and never let a value in. A row without values therefore stays NaN.
TimeSeries row_min(const StationTable& t) {
    return reduce_rows(
        t, [](std::size_t n) { return std::vector<double>(n, kNaN); },
        [](std::vector<double>& a, std::size_t i, double v, std::size_t c) { a[i] = c ? std::min(a[i], v) : v; },
        [](const std::vector<double>& a, std::size_t i, std::size_t) { return a[i]; });
}

// Works as row_min does, with the same need to replace the starting NaN by the first value.
TimeSeries row_max(const StationTable& t) {
    return reduce_rows(
        t, [](std::size_t n) { return std::vector<double>(n, kNaN); },
        [](std::vector<double>& a, std::size_t i, double v, std::size_t c) { a[i] = c ? std::max(a[i], v) : v; },
        [](const std::vector<double>& a, std::size_t i, std::size_t) { return a[i]; });
}

// Spread between the stations at each time, in two passes: the row means first, then the squared
// distances divided by count - 1. Values 1 and 3 have mean 2 and squares summing to 2, so the
// result is sqrt(2 / 1), about 1.41. Fewer than two values give NaN.
TimeSeries row_std_sample(const StationTable& t) {
    const TimeSeries mean = row_mean(t);
    return reduce_rows(
        t, [](std::size_t n) { return std::vector<double>(n, 0.0); },
        [&](std::vector<double>& a, std::size_t i, double v, std::size_t) {
            const double d = v - mean.value[i];
            a[i] += d * d;
        },
        [](const std::vector<double>& a, std::size_t i, std::size_t c) {
            return c >= 2 ? std::sqrt(a[i] / static_cast<double>(c - 1)) : kNaN;
        });
}

// Divides by n, not n - 1 as row_std_sample does: values 1 and 3 give 1, and a single value gives
// 0 instead of NaN. NaN is skipped, and no value at all gives NaN.
double std_over_time_population(std::span<const double> values) {
    double sum = 0;
    std::size_t n = 0;
    for (double v : values) {
        if (std::isnan(v)) continue;
        sum += v;
        ++n;
    }
    if (n == 0) return kNaN;
    const double mean = sum / static_cast<double>(n);
    double sq = 0;
    for (double v : values) {
        if (!std::isnan(v)) sq += (v - mean) * (v - mean);
    }
    return std::sqrt(sq / static_cast<double>(n));
}

// Pairs by index and leaves out a pair where either side is NaN, as well as the tail of the longer
// span. obs 1, NaN, 3 against mod 2, 5, 5 leaves the differences 1 and 2, so sqrt(5 / 2), about
// 1.58. No full pair gives NaN.
double rmse_of_pairs(std::span<const double> obs, std::span<const double> mod) {
    double sq = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < obs.size() && i < mod.size(); ++i) {
        if (std::isnan(obs[i]) || std::isnan(mod[i])) continue;
        const double d = mod[i] - obs[i];
        sq += d * d;
        ++n;
    }
    return n ? std::sqrt(sq / static_cast<double>(n)) : kNaN;
}

std::vector<Value> sorted_station_ids(const StationWiseDictionary& data) {
    std::vector<Value> ids;
    ids.reserve(data.size());
    for (const auto& [id, s] : data) ids.push_back(id);
    // Number ids go by value, so 2 comes before 10, while text ids go by their bytes, so "10"
    // comes before "2". Ids that compare equal keep the order of the dictionary.
    std::stable_sort(ids.begin(), ids.end(), [](const Value& a, const Value& b) {
        const bool an = a.is_number(), bn = b.is_number();
        if (an && bn) return a.get<double>() < b.get<double>();
        if (an != bn) return an;  // numbers first, should a file mix the kinds
        if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
        return py_str(a) < py_str(b);
    });
    return ids;
}

// ---- shared pieces of the chart units -----------------------------------

namespace detail {

namespace {
// The largest side of a raster image the drawing surfaces allow.
constexpr double kMaxRasterSide = 32767;
}  // namespace

// Gives the lower dpi at which the figure's longer side fits a raster image, or nullopt when the
// wanted dpi already fits. With a pad setting of 0.1, a side of 200 in counts as 200.25 in; at 300
// dpi that is 60075 pixels, so the answer is floor(32767 / 200.25) = 163.
std::optional<double> fitting_dpi(double width_in, double height_in, double dpi) {
    // The tight crop adds its pads on both sides; a little more for rounding.
    const double pad = 2 * plot::style_number("savefig.pad_inches") + 0.05;
    const double side = std::max(width_in, height_in) + pad;
    if (side * dpi <= kMaxRasterSide) return std::nullopt;
    // Rounding down keeps the side within the limit, where rounding to the nearest could step over
    // it.
    return std::max(1.0, std::floor(kMaxRasterSide / side));
}

// Closes the gaps of a band's edge: NaN between two known values is interpolated by position in
// the vector, not by time, and NaN at either end takes the nearest known value. NaN, 1, NaN, 3,
// NaN becomes 1, 1, 2, 3, 3.
std::vector<double> fill_band(std::vector<double> v) {
    std::vector<std::size_t> known;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!std::isnan(v[i])) known.push_back(i);
    }
    // Without a known value there is nothing to fill from, and front() and back() below need at
    // least one entry.
    if (known.empty()) return v;
    for (std::size_t k = 0; k + 1 < known.size(); ++k) {
        const std::size_t a = known[k], b = known[k + 1];
        for (std::size_t i = a + 1; i < b; ++i) {
            const double f = static_cast<double>(i - a) / static_cast<double>(b - a);
            v[i] = v[a] + f * (v[b] - v[a]);
        }
    }
    for (std::size_t i = known.back() + 1; i < v.size(); ++i) v[i] = v[known.back()];
    for (std::size_t i = 0; i < known.front(); ++i) v[i] = v[known.front()];
    return v;
}

// Reads a list given either as an array or as comma-separated text, each item stripped. "a, ,b"
// gives "a", "b" with drop_empty and "a", "", "b" without. Commas inside an array's item do not
// split it, and null gives no items.
std::vector<std::string> config_items(const Value& v, bool drop_empty) {
    std::vector<std::string> raw;
    if (v.is_null()) return raw;
    if (v.is_array()) {
        for (const Value& item : v) raw.push_back(text_of(item));
    } else {
        raw = py_split(text_of(v), ",");
    }
    std::vector<std::string> out;
    for (std::string& item : raw) {
        std::string s = py_strip(item);
        if (drop_empty && s.empty()) continue;
        out.push_back(std::move(s));
    }
    return out;
}

// Names or labels beyond the shorter list are ignored, and a name that occurs twice keeps its last
// label.
LabelMap pair_labels(const std::vector<std::string>& names, const std::vector<std::string>& labels) {
    LabelMap map;
    for (std::size_t i = 0; i < names.size() && i < labels.size(); ++i) map.insert_or_assign(names[i], labels[i]);
    return map;
}

// Takes every "<variable>_" out of the key, not just the leading one: for the variable "o3",
// "o3_a_o3_b" becomes "a_b".
std::string experiment_name(const std::string& key, const std::string& variable) {
    const std::string what = variable + "_";
    std::string out;
    out.reserve(key.size());
    for (std::size_t i = 0; i < key.size();) {
        if (key.compare(i, what.size(), what) == 0) {
            i += what.size();
        } else {
            out.push_back(key[i++]);
        }
    }
    return out;
}

// The labels are keyed by experiment name, so the variable is taken off before the lookup. Without
// a label the whole key is returned, variable included.
std::string experiment_label(const std::string& key, const std::string& variable, const LabelMap& labels) {
    const auto it = labels.find(experiment_name(key, variable));
    return it != labels.end() ? it->second : key;
}

// A unit that formats to nothing leaves the text bare, without empty brackets.
std::string axis_label(const std::string& text, const std::optional<std::string>& unit) {
    const std::string u = style::format_unit_scientific(unit);
    return u.empty() ? text : text + " [" + u + "]";
}

std::string text_of(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return py_str(v);
}

Value display_name(const Value& site_name) {
    if (!site_name.is_string()) return site_name;
    std::string s = site_name.get<std::string>();
    std::replace(s.begin(), s.end(), '_', ' ');
    return s;
}

// A null or NaN name gives an empty piece, which makes StationChartNames::take use the station id.
// The spaces that display_name puts in turn back into '_' here: "Site_A" is shown as "Site A" and
// filed as "Site_A".
std::string site_file_piece(const Value& display) {
    if (display.is_null() || (display.is_number_float() && std::isnan(display.get<double>()))) return {};
    return text_of(_sanitize_filename(display));
}

// The default stands in only for a key that is absent, or for info that is no mapping. A null
// stored under the key is returned as null.
Value info_or(const StationEntry& s, std::string_view key, const Value& def) {
    if (s.info.is_object()) {
        const auto it = s.info.find(key);
        if (it != s.info.end()) return *it;
    }
    return def;
}

std::vector<double> numbers(const StationEntry& s, const std::string& key) { return s.series[key].to_doubles(); }

// An entry without a "time" column gives an empty vector, so the length need not match the entry's
// other columns.
std::vector<std::optional<Timestamp>> times_of(const StationEntry& s) {
    return s.series.has_column("time") ? station_times(s.series["time"]) : std::vector<std::optional<Timestamp>>{};
}

// For floats a NaN counts as absent; other kinds go by their missing cells. An empty column has
// nothing present and gives false.
bool any_present(const Column& c) {
    if (c.dtype() == DType::float64) {
        const auto& v = c.floats();
        return std::any_of(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
    }
    return c.count_missing() < c.size();
}

namespace {

// `s` cut to at most `room` bytes, never inside a UTF-8 sequence.
std::string cut_to(const std::string& s, std::size_t room) {
    if (s.size() <= room) return s;
    // s[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
    // would split a character, so it moves back: "aé" has 3 bytes, and with room for 2 the cut
    // falls back to "a".
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace

// Bytes left for the varying part of a file name that is built as before + piece + after + "." +
// format, counted with the longest format. With a limit of 255, before "out/o3_", after "_log" and
// the formats png and pdf it is 255 - (3 + 4 + 1 + 3) = 244.
std::size_t piece_room(const std::string& before, const std::string& after, const std::vector<std::string>& formats) {
    namespace fs = std::filesystem;
    // The limit of the folder's file system: of the nearest folder there is.
    fs::path folder = fs::path(before).parent_path();
    // The output folder may not exist yet, since save_formats creates it only when saving, so the
    // search climbs to a parent that does. The error code keeps is_directory from throwing on the
    // way.
    std::error_code ec;
    while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.parent_path()) folder = folder.parent_path();
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    std::size_t taken = fs::path(before).filename().string().size() + after.size() + 1;
    std::size_t longest = 0;
    for (const auto& f : formats) longest = std::max(longest, f.size());
    taken += longest;
    // pathconf returns -1 when it fails or knows no limit; 255 is used then.
    const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
    // The sizes are unsigned, so a plain subtraction would wrap to a huge room when the fixed
    // parts alone fill the name.
    return name_max > taken ? name_max - taken : 0;
}

// Axis limits with 5 % of the span added on each side: 10 to 30 becomes 9 to 31. Equal values get
// 0.1 on each side so the axis keeps a width, and an empty span gives 0 to 1.
std::pair<double, double> ValueSpan::padded() const {
    if (empty()) return {0.0, 1.0};
    const double margin = hi_ > lo_ ? 0.05 * (hi_ - lo_) : 0.1;
    return {lo_ - margin, hi_ + margin};
}

std::pair<double, double> padded_limits(std::span<const double> values) {
    ValueSpan span;
    span.add(values);
    return span.padded();
}

// The text is formatted at once because format_args only refers to the caller's arguments, which
// may be gone by the time of the replay. The level is checked here too, so a line that is switched
// off is never stored.
void NoteLines::note(log::Level level, fmt::string_view f, fmt::format_args args) {
    if (log::enabled(level)) lines_.emplace_back(level, fmt::vformat(f, args));
}

void NoteLines::replay() {
    // The lines are moved out before they are logged, so each is logged at most once, even if a
    // log call throws midway.
    const auto lines = std::move(lines_);
    lines_.clear();
    // The text goes in as an argument, since braces in a file name would otherwise be read as
    // format fields.
    for (const auto& [level, text] : lines) log::log(level, "{}", text);
}

// Saves the figure once per format as "<stem>.<fmt>". With `notes` the log lines are only
// collected there, for a caller that replays them in station order; without it they are logged
// after each step. Formats are checked one at a time, so those ahead of an unsupported one are
// already written when ValueError is thrown.
void save_formats(plot::Figure& fig, const Value& config, const std::string& stem,
                  const std::vector<std::string>& formats, bool individual, bool debug, bool fit_raster,
                  NoteLines* notes) {
    NoteLines now;  // logged at once
    NoteLines& out = notes ? *notes : now;
    for (const std::string& fmt : formats) {
        if (!plot::is_save_format(fmt)) {
            throw ValueError(fmt::format("Format {} is not supported (supported formats: {})", py_repr(fmt),
                                         fmt::join(plot::save_formats(), ", ")));
        }
        const std::string file = stem + "." + fmt;
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
        plot::save_args save{.bbox_tight = true};
        if (const auto dpi = style::get_plot_dpi(&config, fmt)) save.dpi = *dpi;
        if (fit_raster && (fmt == "png" || fmt == "jpg")) {
            // Without a configured dpi the figure's own value counts, because the pixel size has
            // to be judged by the dpi in effect.
            const double dpi = save.dpi.value_or(fig.dpi());
            const auto [w, h] = fig.size_inches();
            if (const auto fit = fitting_dpi(w, h, dpi)) {
                out.warning("{}: a figure of {} x {} in is too large for a {} image at {} dpi; saved at {} dpi.",
                            file, py_str(w), py_str(h), fmt, py_str(dpi), py_str(*fit));
                // The warning is logged before the save, so it is on record even if saving throws.
                if (!notes) out.replay();
                save.dpi = *fit;
            }
        }
        fig.save(file, save);
        if (individual) {
            if (debug) out.debug("Saved individual station plot: {}", file);
        } else {
            out.info("Saved: {}", file);
        }
        if (!notes) out.replay();
    }
}

// ---- per-station charts side by side ---------------------------------------

namespace {
// Workers drawing station charts at once. Each holds a figure's pixels
// and its PNG's scratch memory (tens of MB at 300 dpi) while it draws.
constexpr std::size_t kStationWorkers = 4;
}  // namespace

// Shared by all charts of one draw_stations call, on whose stack it lives. The mutex guards both
// `next` and `abandoned`; every change to either is followed by notify_all, as each waiting chart
// looks for a different number.
struct StationChart::Turns {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;    // the station whose turn it is
    bool abandoned = false;  // the call ends with an error: no turn comes any more
};

// The chart owns the figure, and draw_stations releases it once the station's notes are replayed.
// A second call destroys the figure of the first, so references to that one end.
plot::Figure& StationChart::figure(const plot::figure_args& args) {
    figure_ = std::make_unique<plot::Figure>(args);
    return *figure_;
}

// Runs fn when all stations before this one have had their turn, so work that must happen in
// station order can sit inside drawing that runs side by side. Chart 2 waits for next == 2 and
// leaves it at 3. fn runs without the mutex held. Throws RuntimeError when the call was abandoned.
void StationChart::in_turn(const std::function<void()>& fn) {
    // After the first turn `next` has moved past this index, so a second wait would never end.
    if (turn_taken_) throw RuntimeError("a station chart takes its turn once");
    {
        std::unique_lock lock(turns_->mutex);
        turns_->changed.wait(lock, [&] { return turns_->abandoned || turns_->next == index_; });
        if (turns_->abandoned) throw RuntimeError("the station charts were abandoned");
    }
    turn_taken_ = true;
    // The destructor passes the turn on also when fn throws; otherwise every later station would
    // wait for ever.
    struct Pass {
        Turns& t;
        std::size_t next;
        ~Pass() {
            std::lock_guard lock(t.mutex);
            t.next = next;
            t.changed.notify_all();
        }
    } pass{*turns_, index_ + 1};
    fn();
}

// Gives up the turn of a chart that never called in_turn, so that later stations can go on. It
// still waits for its own turn: setting `next` early would jump over stations that are not done
// yet. After in_turn it does nothing.
void StationChart::pass_turn() {
    if (turn_taken_) return;
    turn_taken_ = true;
    std::unique_lock lock(turns_->mutex);
    turns_->changed.wait(lock, [&] { return turns_->abandoned || turns_->next == index_; });
    if (turns_->abandoned) return;
    turns_->next = index_ + 1;
    turns_->changed.notify_all();
}

// Draws `count` stations on up to kStationWorkers threads and finishes them one by one in the
// second callback: notes replayed, figure freed, then any stored error rethrown. That callback
// finds its chart by counting, so it relies on running once per station, in station order, after
// the station's worker has stored its chart.
void draw_stations(std::size_t count, const std::function<void(std::size_t, StationChart&)>& draw) {
    StationChart::Turns turns;
    // Sized up front and never resized, so each worker can write its own slot while the others
    // write theirs.
    std::vector<std::unique_ptr<StationChart>> charts(count);
    std::size_t taken = 0;
    // Wakes all waiting charts with the abandoned flag. Without it, workers waiting for a turn
    // that no longer comes would keep the call from ending.
    const auto abandon = [&] {
        std::lock_guard lock(turns.mutex);
        turns.abandoned = true;
        turns.changed.notify_all();
    };
    pool::ordered_blocks(
        count, kStationWorkers,
        [&](std::size_t, std::size_t k, std::string&) {
            std::unique_ptr<StationChart> chart(new StationChart(k, turns));
            try {
                draw(k, *chart);
            } catch (...) {
                // The error is kept and rethrown in station order, so the caller gets that of the
                // first failing station by index, not of whichever failed first in time.
                chart->error_ = std::current_exception();
            }
            // Runs after a failed draw too; a station that failed before its turn would otherwise
            // block all those after it.
            chart->pass_turn();
            charts[k] = std::move(chart);
        },
        [&](std::string&) {
            const std::unique_ptr<StationChart> chart = std::move(charts[taken++]);
            try {
                chart->notes.replay();
                chart->figure_.reset();
            } catch (...) {
                abandon();
                throw;
            }
            if (chart->error_) {
                abandon();
                std::rethrow_exception(chart->error_);
            }
        });
}

// Like draw_stations, but a std::exception from one station becomes an error line in that
// station's notes and the others go on. The line appears in station order with the rest of the
// notes. Other exceptions still end the whole call.
void draw_stations_apart(const std::vector<Value>& station_ids, const std::string& what,
                         const std::function<void(std::size_t, StationChart&)>& draw) {
    draw_stations(station_ids.size(), [&](std::size_t k, StationChart& chart) {
        try {
            draw(k, chart);
        } catch (const std::exception& e) {
            chart.notes.error("{} of station {} not drawn: {}", what, text_of(station_ids[k]), e.what());
        }
    });
}

// A line through a single point has no length to show, so it gets a round marker unless the caller
// already chose one.
plot::line_args lone_value(plot::line_args line, std::size_t n_values) {
    if (n_values == 1 && line.marker.empty()) line.marker = "o";
    return line;
}

// A band over a single time has no width, so it is drawn as a thick vertical line from lo to hi at
// that time, slightly more opaque than the band (alpha 0.2 becomes 0.3, at most 1).
void draw_range(plot::Axes& ax, const std::vector<Timestamp>& times, const std::vector<double>& lo,
                const std::vector<double>& hi, const plot::fill_args& band) {
    if (times.size() != 1) {
        ax.fill_between(times, lo, hi, band);
        return;
    }
    ax.plot(std::vector<Timestamp>{times[0], times[0]}, std::vector<double>{lo[0], hi[0]},
            {.color = band.color, .linewidth = 6, .alpha = std::min(1.0, band.alpha + 0.1), .label = band.label,
             .zorder = band.zorder});
}

// Sets the x axis to one whole period when all times present are the same one: the calendar period
// for weekly, monthly and annual means, else the day. A monthly mean in mid-February spans the
// start of February to the start of March. No time, or two different ones, leaves the axis alone.
void span_lone_time(plot::Axes& ax, std::span<const std::optional<Timestamp>> times,
                    const std::optional<std::string>& tavg) {
    std::optional<Timestamp> only;
    for (const auto& t : times) {
        if (!t) continue;
        if (only && *only != *t) return;
        only = t;
    }
    if (!only) return;
    // The charts draw a week's, month's or year's mean at the middle of its
    // period: the period around it starts at its week's, month's or year's
    // start.
    Timestamp start = floor_day(*only);
    std::optional<Timestamp> end = start + std::chrono::days(1);
    if (tavg) {
        if (const auto period = calendar_period(*only, *tavg)) std::tie(start, end) = *period;
    }
    if (end) ax.set_xlim(start, *end);
}

// Start of the period that holds t, and the start of the next one as its end. Months and years go
// through add_months and add_years because their length varies. Any other averaging word gives
// nullopt, and span_lone_time then keeps the day.
std::optional<std::pair<Timestamp, std::optional<Timestamp>>> calendar_period(const Timestamp& t,
                                                                              std::string_view tavg) {
    if (tavg == "weekly") {
        const Timestamp start = floor_week(t);
        return std::pair<Timestamp, std::optional<Timestamp>>{start, start + std::chrono::days(7)};
    }
    if (tavg == "monthly") {
        const Timestamp start = floor_month(t);
        return std::pair<Timestamp, std::optional<Timestamp>>{start, add_months(start, 1)};
    }
    if (tavg == "annual") {
        const Timestamp start = floor_year(t);
        return std::pair<Timestamp, std::optional<Timestamp>>{start, add_years(start, 1)};
    }
    return std::nullopt;
}

plot::line_args line_from_style(const Value& style, const std::string& label, std::optional<double> zorder) {
    if (!style.is_object()) throw TypeError("line style must be a mapping, not " + value_type_name(style));
    for (const char* own : {"label", "zorder"}) {
        // The label comes from the parameter, so a style may not carry one. A "zorder" in the
        // style clashes only when the caller passes a zorder as well.
        if (style.contains(own) && (std::string_view(own) == "label" || zorder)) {
            throw TypeError(fmt::format("plot() got multiple values for keyword argument '{}'", own));
        }
    }
    plot::line_args line;
    plot::apply_line_settings(line, style);
    line.label = label;
    if (zorder) line.zorder = *zorder;
    return line;
}

void grids(plot::Axes& ax, bool coloured) {
    if (coloured) {
        ax.grid(true, {.which = "major", .color = "gray", .linestyle = "-", .linewidth = 0.3, .alpha = 0.4});
        ax.grid(true, {.which = "minor", .color = "gray", .linestyle = ":", .linewidth = 0.2, .alpha = 0.3});
    } else {
        ax.grid(true, {.which = "major", .linestyle = "-", .linewidth = 0.3});
        ax.grid(true, {.which = "minor", .linestyle = ":", .linewidth = 0.2});
    }
    ax.set_axisbelow(true);
}

void tick_labels(plot::Axes& ax, double size, double pad) {
    ax.tick_params({.axis = "both", .labelsize = Value(size), .pad = pad});
}

std::vector<std::optional<Timestamp>> optional_times(std::span<const Timestamp> t) {
    return std::vector<std::optional<Timestamp>>(t.begin(), t.end());
}

// Returns a reference into the caller's optional, so that optional must outlive every use of the
// result.
const std::string& require_variable(const std::optional<std::string>& variable, std::string_view function) {
    if (!variable) throw TypeError(fmt::format("{}: a variable name is required", function));
    return *variable;
}

}  // namespace detail

// ---- file names of the station charts ------------------------------------

bool StationChartNames::taken(const std::string& stem) const {
    // Also counts the names of the module's own charts as taken, so a station called like one of
    // them does not overwrite that chart.
    return used_.contains(stem) || own_chart_stem(stem);
}

// Returns a name piece that no earlier station has, and reserves it together with its ending. A
// free piece is used as it is; otherwise the id is added, then a counter. With "Site_A" taken,
// station 12 of the same name gets "Site_A_12", and a further clash gives "Site_A_12_2". The
// ending is part of the comparison but not of the result.
std::string StationChartNames::take(const std::string& piece, const Value& station_id, std::string_view ending,
                                    std::size_t room) {
    const auto stem_of = [&](const std::string& p) { return p + std::string(ending); };
    std::string out = detail::cut_to(piece, room);
    if (out.empty() || taken(stem_of(out))) {
        std::string id = "_";
        id += _sanitize_filename(std::string_view(detail::text_of(station_id)));
        // The name part gives way to the id where both do not fit.
        std::string stem = out.empty() ? id.substr(1) : detail::cut_to(out, room > id.size() ? room - id.size() : 0);
        if (!out.empty()) stem.append(id);
        // The id alone can be longer than the room, so the joined text is cut once more.
        stem = detail::cut_to(stem, room);
        out = stem;
        // The counter is kept whole and the stem shortened for it, so every k gives a different
        // name and the loop ends. The empty test covers an id of which nothing is left.
        for (int k = 2; out.empty() || taken(stem_of(out)); ++k) {
            const std::string n = fmt::format("_{}", k);
            out = detail::cut_to(stem, room > n.size() ? room - n.size() : 0);
            out.append(n);
        }
    }
    used_.insert(stem_of(out));
    return out;
}

namespace {

// Whether `text` is one or more ASCII digits.
bool digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "group_<i>of<n>gs<size>", the name of a group panel of the observations.
bool group_stem(std::string_view stem) {
    if (!stem.starts_with("group_")) return false;
    stem.remove_prefix(6);
    const auto of = stem.find("of"), gs = stem.find("gs");
    // The order of && matters: once both marks are found with "of" before "gs", the length gs - of
    // - 2 cannot wrap below zero. "group_1of3gs10" is split into "1", "3" and "10".
    return of != std::string_view::npos && gs != std::string_view::npos && of < gs && digits(stem.substr(0, of)) &&
           digits(stem.substr(of + 2, gs - of - 2)) && digits(stem.substr(gs + 2));
}

// "stats_plot_<group>", the name of a statistics chart.
bool statistics_stem(std::string_view stem) {
    const std::string_view head = detail::kStatisticsCharts.substr(1);
    // The length test comes before stem[head.size()], which would otherwise read past the end of
    // the view.
    if (!stem.starts_with(head) || stem.size() <= head.size() || stem[head.size()] != '_') return false;
    const auto& pieces = detail::statistics_chart_pieces();
    return std::find(pieces.begin(), pieces.end(), stem.substr(head.size() + 1)) != pieces.end();
}

}  // namespace

// Tells whether a stem is one that the module's own charts use, with or without the optional
// endings. Endings are taken off from the back, "_pub" first and "_log" last, so a chart name
// followed by "_log_pub" is recognised and one followed by "_pub_log" is not.
bool own_chart_stem(std::string_view stem) {
    // the optional endings, each at most once, in the order names carry them
    for (std::string_view end : {std::string_view("_pub"), std::string_view("_yfixed"), std::string_view("_minmax"),
                                 std::string_view("_log")}) {
        if (stem.ends_with(end)) stem.remove_suffix(end.size());
    }
    // The chart constants carry a leading separator that a bare stem does not have, so their first
    // character is left out of the comparison.
    const auto is = [&](std::string_view ending) { return stem == ending.substr(1); };
    using namespace detail;
    return is(kRegionalMean) || is(kRegionalBias) || is(kAllStations) || is(kSubplots) ||
           is(map_plots::kStationLocations) || is(map_plots::kStationValues) ||
           statistics_stem(stem) || group_stem(stem);
}

}  // namespace zem::series_charts

// Times of the station datasets: time values decoded to timestamps (from
// the decoded values a reader left in the attributes, time variables,
// numbers or texts), the request's dates, a dataset's source name, and the
// time step of a list of datasets (infer_time_frequency_from_datasets), which
// the uniform time grid of the station series takes.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace detail {

// A date text ("%Y-%m-%d", with or without a clock time); ValueError otherwise.
Timestamp parse_date(const std::string& text) {
    if (auto t = parse_timestamp(text)) return *t;
    throw ValueError(fmt::format("Unable to parse date '{}'", text));
}

// Time values as timestamps: times stay, texts are read as time cells
// (parse_time_cell: ISO forms, "T", a zone taken to UTC; ValueError when a
// text is no time), null is NaT. Numbers count nanoseconds since 1970.
Times to_times(const Value& values) {
    Times out;
    if (!values.is_array()) throw TypeError("time values are not a list");
    out.reserve(values.size());
    for (const auto& v : values) {
        if (v.is_null()) {
            out.emplace_back();
        } else if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            if (s.empty() || s == "NaT") {
                out.emplace_back();
                continue;
            }
            auto t = parse_time_cell(s);
            if (!t) throw ValueError(fmt::format("Unable to parse time '{}'", s));
            out.push_back(*t);
        } else if (v.is_number_integer()) {
            out.push_back(Timestamp(Duration(v.get<std::int64_t>())));
        } else if (v.is_number()) {
            double d = v.get<double>();
            if (std::isnan(d)) {
                out.emplace_back();
            } else {
                out.push_back(Timestamp(Duration(static_cast<std::int64_t>(d))));
            }
        } else {
            throw TypeError(fmt::format("not a time: {}", v.dump()));
        }
    }
    return out;
}

// The values of a variable as timestamps: times as they are, numbers as
// nanoseconds since 1970 (the general conversion), texts read as time
// cells (parse_time_cell), as the readers of tables read them.
Times variable_times(const Variable& v) {
    switch (v.dtype()) {
        case VarType::time: return Times(v.values<OptTime>().begin(), v.values<OptTime>().end());
        case VarType::string: {
            Times out;
            for (const auto& s : v.values<OptString>()) {
                if (!s || s->empty()) {
                    out.emplace_back();
                    continue;
                }
                auto t = parse_time_cell(*s);
                if (!t) throw ValueError(fmt::format("Unable to parse time '{}'", *s));
                out.push_back(*t);
            }
            return out;
        }
        case VarType::int64: {
            Times out;
            for (auto x : v.values<std::int64_t>()) out.push_back(Timestamp(Duration(x)));
            return out;
        }
        case VarType::float64:
        case VarType::float32: {
            Times out;
            for (double d : v.to_doubles()) {
                if (std::isnan(d)) {
                    out.emplace_back();
                } else {
                    out.push_back(Timestamp(Duration(static_cast<std::int64_t>(d))));
                }
            }
            return out;
        }
        case VarType::duration: break;
    }
    throw TypeError(fmt::format("cannot convert {} values to times", var_type_name(v.dtype())));
}

const Value* decoded_time_attr(const Dataset& ds) {
    if (!ds.attrs.is_object()) return nullptr;
    auto it = ds.attrs.find("_decoded_time_values");
    return it == ds.attrs.end() ? nullptr : &*it;
}

std::string dataset_source(const Dataset& ds, const std::string& fallback) {
    if (ds.encoding.is_object()) {
        auto it = ds.encoding.find("source");
        if (it != ds.encoding.end() && !it->is_null()) return py_str(*it);
    }
    return fallback;
}

}  // namespace detail

using detail::decoded_time_attr;
using detail::dataset_source;
using detail::to_times;
using detail::variable_times;

// ---------------------------------------------------------------------------
// Time-step inference

namespace detail {

namespace {

// How many stations the rows along the time dimension of `ds` name (a CSV
// network's table: one row per station and time, its station column along
// that dimension; without ids, its rows' places), when more than one:
// their times are one step of each station, not the steps of one series.
// 0 otherwise.
std::size_t rows_of_stations(const Dataset& ds, const std::string& time_field) {
    const Variable& tv = ds[time_field];
    if (tv.ndim() != 1) return 0;
    const std::optional<std::string> name = utils::station_id_variable(ds);
    if (!name) {
        const data::StationCoordinates places = data::station_coordinates(ds);
        if (places.lat.empty() || places.lon.empty()) return 0;
        const Variable& la = ds[places.lat];
        const Variable& lo = ds[places.lon];
        if (la.dims() != tv.dims() || lo.dims() != tv.dims() || !la.is_numeric() || !lo.is_numeric()) return 0;
        std::unordered_set<utils::StationPlace, utils::StationPlaceHash> seen;
        for (std::size_t i = 0; i < la.size(); ++i) {
            if (const auto place = utils::station_place(la.number_at(i), lo.number_at(i))) seen.insert(*place);
        }
        return seen.size() > 1 ? seen.size() : 0;
    }
    if (ds[*name].dims() != tv.dims()) return 0;
    const Variable& ids = ds[*name];
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (const auto id = utils::site_id_at(ids, i)) seen.insert(*id);
    }
    return seen.size() > 1 ? seen.size() : 0;
}

}  // namespace

FrequencyInference::FrequencyInference(std::string time_field, bool debug)
    : time_field_(std::move(time_field)), debug_(debug) {}

void FrequencyInference::add(const Dataset* ds, std::size_t index) {
    ++datasets_;
    try {
        if (!ds) {
            if (debug_) log::debug("Dataset {}: None/invalid, skipping", index);
            return;
        }
        if (!ds->contains(time_field_)) {
            std::optional<std::string> found;
            for (const auto& dim : ds->dim_names()) {
                if (ds->contains(dim) && (*ds)[dim].dtype() == VarType::time) {
                    found = dim;
                    break;
                }
            }
            if (!found) {
                if (debug_) log::debug("Dataset {}: '{}' not found", index, time_field_);
                return;
            }
            time_field_ = *found;
        }
        Times times;
        if (const Value* dec = decoded_time_attr(*ds)) {
            times = to_times(*dec);
            if (debug_) log::debug("Dataset {}: Using pre-decoded time values from metadata", index);
        } else {
            times = variable_times((*ds)[time_field_]);
        }
        if (times.empty()) {
            if (debug_) log::debug("Dataset {}: Empty or invalid time values", index);
            return;
        }
        std::optional<Timestamp> mn, mx;
        for (const auto& t : times) {
            if (!t) continue;
            if (!mn || *t < *mn) mn = *t;
            if (!mx || *t > *mx) mx = *t;
        }
        std::string source = dataset_source(*ds, fmt::format("dataset_{}", index));
        if (times.size() >= 2 && mn && *mn == *mx) {
            // A table of stations' rows at one time is one step of each.
            if (const std::size_t stations = rows_of_stations(*ds, time_field_)) {
                if (debug_) {
                    log::debug("Dataset {} ({}): one time ({}) in the rows of {} stations, skipping", index, source,
                               format_timestamp(mn), stations);
                }
                return;
            }
            log::warning(
                "Dataset {} ({}): All time values are identical ({}). Time decoding may have failed. Skipping "
                "for frequency inference.",
                index, std::filesystem::path(source).filename().string(), format_timestamp(times.front()));
            return;
        }
        if (debug_) {
            log::debug("Dataset {} ({}): {} time values", index, source, times.size());
            log::debug("  Time range: {} to {}", format_timestamp(mn), format_timestamp(mx));
        }
        if (times.size() < 2) {
            if (debug_) log::debug("Dataset {}: Less than 2 time values, skipping", index);
            return;
        }
        std::size_t valid = 0, kept = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (!times[i] || !times[i - 1]) continue;
            ++valid;
            auto d = (*times[i] - *times[i - 1]).count();
            if (d > 0) {
                ++diffs_[d];
                ++kept;
            }
        }
        if (valid == 0) {
            if (debug_) log::debug("Dataset {}: No valid time differences", index);
            return;
        }
        if (kept == 0) {
            if (debug_) log::debug("Dataset {}: All time differences are zero (duplicates)", index);
            return;
        }
        diff_count_ += kept;
        if (debug_) log::debug("Dataset {}: Added {} time differences", index, kept);
    } catch (const std::exception& e) {
        if (debug_) log::debug("Dataset {}: Could not infer frequency: {}", index, e.what());
    }
}

std::string FrequencyInference::frequency() const {
    if (datasets_ == 0) {
        if (debug_) log::debug("No datasets provided - defaulting to hourly");
        return "H";
    }
    if (diff_count_ == 0) {
        if (debug_) log::warning("No valid time differences found in any dataset - defaulting to hourly");
        return "H";
    }
    // The median of the differences, each counted as often as it was met:
    // the lower middle one and, of an even count, the mean with the upper.
    const std::size_t n = diff_count_;
    const auto nth = [&](std::size_t k) {
        std::size_t seen = 0;
        for (const auto& [d, count] : diffs_) {
            seen += count;
            if (k < seen) return d;
        }
        return diffs_.rbegin()->first;
    };
    const std::int64_t lower = nth(n % 2 ? n / 2 : n / 2 - 1);
    const std::int64_t median_ns = n % 2 ? lower : lower + (nth(n / 2) - lower) / 2;
    const double s = static_cast<double>(median_ns) / 1e9;
    std::string result;
    if (s < 60) {
        result = fmt::format("{}S", static_cast<std::int64_t>(s));
    } else if (s < 3600) {
        result = fmt::format("{}T", static_cast<std::int64_t>(s / 60));
    } else if (s < 86400) {
        result = fmt::format("{}H", static_cast<std::int64_t>(s / 3600));
    } else if (s < 604800) {
        result = fmt::format("{}D", static_cast<std::int64_t>(s / 86400));
    } else {
        result = fmt::format("{}W", static_cast<std::int64_t>(s / 604800));
    }
    if (debug_) {
        log::debug("Inferred time frequency from {} time differences: {} (median diff: {})", n, result,
                   format_duration(Duration(median_ns)));
    }
    return result;
}

}  // namespace detail

std::string infer_time_frequency_from_datasets(const DatasetList& datasets, const std::string& time_field,
                                               bool debug) {
    detail::FrequencyInference inference(time_field, debug);
    for (std::size_t index = 0; index < datasets.size(); ++index) inference.add(datasets[index], index);
    return inference.frequency();
}

}  // namespace zem::stations

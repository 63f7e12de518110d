// zem-gather-stations: station metadata of CSV and NetCDF files, merging
// and enrichment.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/table.hpp"
#include "zem/support/utils.hpp"
#include "zem/tools/gather_stations.hpp"

namespace fs = std::filesystem;

namespace zem::gather_stations {

namespace {

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// The first of `names` that `has` accepts, or none.
template <class Has>
std::optional<std::string> first_present(std::initializer_list<const char*> names, Has has) {
    for (const char* n : names) {
        if (has(n)) return std::string(n);
    }
    return std::nullopt;
}

// The text form of a cell as the station table keeps it: digits for whole
// numbers, a decimal point for reals, "nan" for a missing cell.
std::string cell_text(const Column& col, std::size_t i) {
    if (col.is_missing(i)) return "nan";
    return col.text(i);
}

// The header names of a CSV file's station id, most preferred first.
const std::vector<std::string>& csv_id_columns() {
    static const std::vector<std::string> names = {"SITE_ID", "site_id", "NADPID", "SITE_NUM"};
    return names;
}

// A numeric column's cells as numbers (missing cells NaN); TypeError for
// a column of texts.
std::vector<double> numbers_of(const Column& col, const std::string& name) {
    if (col.dtype() == DType::string || col.dtype() == DType::timestamp) {
        throw TypeError(fmt::format("column '{}' holds texts, not numbers", name));
    }
    return col.to_doubles();
}

}  // namespace

// ---------------------------------------------------------------------------
// CSV files

StationTable gather_stations_from_csv(const std::string& csv_file) {
    try {
        // A station id is the text the file writes ("00123" and "123" are two
        // stations, "NA" is one); an empty cell is a row without an id.
        const Table df = read_csv(csv_file, {.texts = csv_id_columns(), .max_columns = kMaxInputColumns});
        auto has = [&](const char* n) { return df.has_column(n); };
        const auto id_col = first_present({"SITE_ID", "site_id", "NADPID", "SITE_NUM"}, has);
        if (!id_col) {
            log::debug("  No station ID column found in {}", file_name(csv_file));
            return StationTable::no_columns();
        }
        const auto name_col = first_present({"SITE_NAME", "site_name", "site_name_long"}, has);
        const auto lat_col = first_present({"LATITUDE", "latitude", "LAT", "lat"}, has);
        const auto lon_col = first_present({"LONGITUDE", "longitude", "LON", "lon"}, has);
        const auto alt_col = first_present({"ELEVATION", "elevation", "ALTITUDE", "altitude"}, has);

        const Column& ids = df[*id_col];
        std::vector<double> lat, lon, alt;
        if (lat_col) lat = numbers_of(df[*lat_col], *lat_col);
        if (lon_col) lon = numbers_of(df[*lon_col], *lon_col);
        if (alt_col) alt = numbers_of(df[*alt_col], *alt_col);

        StationTable out;
        std::unordered_set<std::string> seen;
        for (std::size_t i = 0; i < df.num_rows(); ++i) {
            // Repeats compare on the id's text; rows without an id equal each other.
            std::optional<std::string> id;
            if (!ids.is_missing(i)) id = ids.text(i);
            if (!seen.insert(id ? *id : std::string("\0missing", 8)).second) continue;
            std::optional<std::string> name = name_col ? std::optional<std::string>(cell_text(df[*name_col], i)) : id;
            out.push_back(std::move(id), std::move(name),
                          lat_col ? std::optional<double>(lat[i]) : std::nullopt,
                          lon_col ? std::optional<double>(lon[i]) : std::nullopt,
                          alt_col ? std::optional<double>(alt[i]) : std::nullopt,
                          static_cast<std::int64_t>(out.size()));
        }
        return out;
    } catch (const std::exception& e) {
        log::debug("  Error extracting from CSV {}: {}", file_name(csv_file), e.what());
        return StationTable::no_columns();
    }
}

// ---------------------------------------------------------------------------
// NetCDF files

namespace {

// The values of `v` along its first dimension, one per position; a
// variable without a dimension holds a single value and is refused.
void require_rows(const Variable& v, const std::string& name, std::size_t rows) {
    if (v.ndim() == 0) throw ValueError(fmt::format("variable '{}' holds a single value", name));
    if (v.shape()[0] < rows) {
        throw ValueError(fmt::format("variable '{}' has {} entries for {} stations", name, v.shape()[0], rows));
    }
}

std::size_t row_stride(const Variable& v) {
    std::size_t stride = 1;
    for (std::size_t d = 1; d < v.ndim(); ++d) stride *= v.shape()[d];
    return stride;
}

// Texts of the first `rows` entries: texts as they stand (decoded from
// bytes by the reader), whole numbers as digits, reals with a decimal point.
std::vector<std::string> texts_of(const Variable& v, std::size_t rows) {
    const std::size_t stride = row_stride(v);
    std::vector<std::string> out;
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t flat = i * stride;
        switch (v.dtype()) {
            case VarType::string: out.push_back(v.string_at(flat)); break;
            case VarType::int64: out.push_back(fmt::format("{}", v.values<std::int64_t>()[flat])); break;
            case VarType::float64:
            case VarType::float32: out.push_back(py_str(v.number_at(flat))); break;
            default: throw TypeError("station identifiers must be texts or numbers");
        }
    }
    return out;
}

// The station ids of the first `rows` entries, by the run's rule of ids
// (utils::site_id_at): none for an entry without one.
std::vector<std::optional<std::string>> ids_of(const Variable& v, std::size_t rows) {
    if (v.dtype() != VarType::string && !v.is_numeric()) {
        throw TypeError("station identifiers must be texts or numbers");
    }
    const std::size_t stride = row_stride(v);
    std::vector<std::optional<std::string>> out;
    out.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) out.push_back(utils::site_id_at(v, i * stride));
    return out;
}

std::vector<double> numbers_at(const Variable& v, std::size_t rows) {
    if (!v.is_numeric()) throw ValueError("could not convert the values to real numbers");
    const std::size_t stride = row_stride(v);
    std::vector<double> out(rows);
    for (std::size_t i = 0; i < rows; ++i) out[i] = v.number_at(i * stride);
    return out;
}

bool has_csv_suffix(const std::string& path) {
    const std::string name = file_name(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    return py_lower(name.substr(dot)) == ".csv";
}

}  // namespace

StationTable gather_stations_from_netcdf(const std::string& nc_file) {
    if (has_csv_suffix(nc_file)) return gather_stations_from_csv(nc_file);
    try {
        const Dataset ds = open_netcdf(nc_file, false);
        auto has = [&](const char* n) { return ds.contains(n); };
        const auto id_var = first_present({"station", "site_id", "station_id", "stationid", "station_reference"}, has);
        if (!id_var) {
            log::debug("  No station ID variable found in {}", file_name(nc_file));
            return StationTable::no_columns();
        }
        const Variable& idv = ds[*id_var];
        if (idv.ndim() == 0) throw ValueError(fmt::format("variable '{}' holds a single value", *id_var));
        const std::size_t rows = idv.shape()[0];
        const auto ids = ids_of(idv, rows);

        std::vector<std::string> names;
        if (const auto name_var = first_present({"station_name", "site_name", "name"}, has)) {
            require_rows(ds[*name_var], *name_var, rows);
            names = texts_of(ds[*name_var], rows);
        }
        auto field = [&](std::initializer_list<const char*> candidates) -> std::optional<std::vector<double>> {
            const auto var = first_present(candidates, has);
            if (!var) return std::nullopt;
            require_rows(ds[*var], *var, rows);
            return numbers_at(ds[*var], rows);
        };
        const auto lat = field({"lat", "latitude"});
        const auto lon = field({"lon", "longitude"});
        const auto alt = field({"alt", "altitude", "elevation", "height"});

        StationTable out;
        for (std::size_t i = 0; i < rows; ++i) {
            out.push_back(ids[i], names.empty() ? ids[i] : std::optional<std::string>(names[i]),
                          lat ? std::optional<double>((*lat)[i]) : std::nullopt,
                          lon ? std::optional<double>((*lon)[i]) : std::nullopt,
                          alt ? std::optional<double>((*alt)[i]) : std::nullopt, static_cast<std::int64_t>(i));
        }
        return out;
    } catch (const std::exception& e) {
        log::debug("  Error reading {}: {}", file_name(nc_file), e.what());
        return StationTable::no_columns();
    }
}

// ---------------------------------------------------------------------------
// Merging

StationTable merge_station_metadata(const std::vector<StationTable>& station_dfs) {
    StationTable all;
    for (const auto& t : station_dfs) {
        if (!t.has_columns) continue;
        for (std::size_t i = 0; i < t.size(); ++i) all.push_row(t, i);
    }
    all.renumber();
    if (all.size() == 0) return all;

    // Rows with coordinates first: latitude, then longitude, missing last;
    // ties keep the input order (the earlier file).
    std::vector<std::size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    auto key_less = [](const std::optional<double>& a, const std::optional<double>& b) {
        const bool pa = has_value(a);
        const bool pb = has_value(b);
        if (pa != pb) return pa;
        return pa && *a < *b;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (key_less(all.latitude[x], all.latitude[y])) return true;
        if (key_less(all.latitude[y], all.latitude[x])) return false;
        return key_less(all.longitude[x], all.longitude[y]);
    });
    std::unordered_set<std::string> seen;
    std::vector<std::size_t> kept;
    for (auto i : order) {
        // Missing identifiers never occur after extraction; keep them apart anyway.
        const std::string key = all.site_id[i] ? *all.site_id[i] : std::string("\0missing", 8);
        if (seen.insert(key).second) kept.push_back(i);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t x, std::size_t y) {
        return all.site_id[x].value_or("") < all.site_id[y].value_or("");
    });
    StationTable out;
    for (auto i : kept) out.push_row(all, i);
    out.renumber();
    return out;
}

// ---------------------------------------------------------------------------
// Enrichment

StationTable enrich_with_metadata(const StationTable& stations_df, const std::string& metadata_file) {
    std::error_code ec;
    if (!fs::is_regular_file(metadata_file, ec)) {
        log::warning("Metadata file not found: {}", metadata_file);
        return stations_df;
    }
    try {
        // Identifiers and names are read as texts, so numeric ids join the
        // station table's text ids.
        Table meta = read_csv(metadata_file, {.max_columns = kMaxInputColumns});
        if (!meta.has_column("site_id")) {
            log::warning("Metadata file missing 'site_id' column, skipping enrichment");
            return stations_df;
        }
        if (!stations_df.has_columns) {
            log::warning("Stations DataFrame missing 'site_id' column, skipping enrichment");
            return stations_df;
        }
        read_csv_args typed{.texts = {"site_id"}, .max_columns = kMaxInputColumns};
        if (meta.has_column("site_name")) typed.dtype["site_name"] = DType::string;
        meta = read_csv(metadata_file, typed);
        const bool meta_has_name = meta.has_column("site_name");
        const bool meta_has_alt = meta.has_column("altitude");
        std::vector<double> meta_alt;
        if (meta_has_alt) meta_alt = numbers_of(meta["altitude"], "altitude");

        // Metadata rows by identifier, in file order.
        std::unordered_map<std::string, std::vector<std::size_t>> by_id;
        const auto& meta_ids = meta["site_id"].strings();
        for (std::size_t r = 0; r < meta.num_rows(); ++r) {
            if (meta_ids[r]) by_id[*meta_ids[r]].push_back(r);
        }
        auto underscores_to_blanks = [](std::optional<std::string> s) {
            if (s) std::replace(s->begin(), s->end(), '_', ' ');
            return s;
        };
        auto present_nonzero = [](const std::optional<double>& v) { return has_value(v) && *v != 0.0; };

        StationTable out;
        const double nan = std::nan("");
        for (std::size_t i = 0; i < stations_df.size(); ++i) {
            const auto& id = stations_df.site_id[i];
            const std::vector<std::size_t>* matches = nullptr;
            if (id) {
                auto it = by_id.find(*id);
                if (it != by_id.end()) matches = &it->second;
            }
            auto emit = [&](std::optional<std::size_t> r) {
                std::optional<std::string> name = stations_df.site_name[i];
                if (meta_has_name && r) {
                    const auto& meta_name = meta["site_name"].strings()[*r];
                    if (meta_name) name = meta_name;
                }
                std::optional<double> alt;
                const auto& own = stations_df.altitude[i];
                if (meta_has_alt) {
                    const double m = r ? meta_alt[*r] : nan;
                    alt = !std::isnan(m) ? m : present_nonzero(own) ? *own : nan;
                } else {
                    alt = present_nonzero(own) ? own : std::optional<double>(nan);
                }
                out.push_back(id, underscores_to_blanks(std::move(name)), stations_df.latitude[i],
                              stations_df.longitude[i], alt, static_cast<std::int64_t>(out.size()));
            };
            if (matches) {
                for (auto r : *matches) emit(r);
            } else {
                emit(std::nullopt);
            }
        }

        std::unordered_set<std::string> station_ids;
        for (const auto& id : stations_df.site_id) {
            if (id) station_ids.insert(*id);
        }
        std::size_t matched = 0;
        for (const auto& id : meta_ids) matched += id && station_ids.count(*id);
        log::info("  Enriched with metadata: {}/{} stations matched", matched, stations_df.size());
        return out;
    } catch (const std::exception& e) {
        log::warning("Error enriching with metadata: {}", e.what());
        return stations_df;
    }
}

}  // namespace zem::gather_stations

// zem-gather-stations: station metadata of CSV and NetCDF files, merging
// and enrichment.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/table.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/station_ids.hpp"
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

// A numeric column's cells as numbers (missing cells NaN); TypeError for
// a column of texts.
std::vector<double> numbers_of(const Column& col, const std::string& name) {
    if (col.dtype() == DType::string || col.dtype() == DType::timestamp) {
        throw TypeError(fmt::format("column '{}' holds texts, not numbers", name));
    }
    return col.to_doubles();
}

// A cell as a number: NaN when it is missing or holds no number (a text
// such as "-" or "?" in a column of coordinates), `bad` then set.
double number_cell(const Column& col, std::size_t i, bool& bad) {
    bad = false;
    if (col.is_missing(i)) return std::nan("");
    switch (col.dtype()) {
        case DType::float64: return col.floats()[i];
        case DType::int64: return static_cast<double>(col.ints()[i]);
        case DType::string: break;
        default: bad = true; return std::nan("");
    }
    const std::string t = py_strip(col.text(i));
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) {
        bad = !t.empty();
        return std::nan("");
    }
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// CSV files

StationTable gather_stations_from_csv(const std::string& csv_file, const CsvReading& reading) {
    try {
        // The columns the run reads the network's tables by, and its period.
        std::optional<obs_reader::CsvColumns> layout;
        if (!reading.obs_type.empty()) layout = obs_reader::csv_columns(reading.obs_type);
        const bool cut = layout && reading.start_date && reading.end_date;
        // A station id is the text the file writes ("00123" and "123" are two
        // stations, "NA" is one); an empty cell is a row without an id.
        read_csv_args how{.texts = utils::station_id_names(), .max_columns = kMaxInputColumns};
        if (cut) {
            how.parse_dates = {layout->time};
            how.date_format = layout->time_format;
        }
        const Table df = read_csv(csv_file, how);
        auto has = [&](const char* n) { return df.has_column(n); };
        // The id column is the one the run's loader reads. Without one, the
        // stations are told apart by their places, as the run tells them.
        const auto id_col = utils::station_id_column(df.columns());
        const auto name_col = first_present({"SITE_NAME", "site_name", "site_name_long"}, has);
        // The places: the network's columns, as the run reads them (else
        // the usual names).
        const auto place_col = [&](const std::string& named, std::initializer_list<const char*> usual) {
            if (layout && df.has_column(named)) return std::optional<std::string>(named);
            return first_present(usual, has);
        };
        const auto lat_col = place_col(layout ? layout->lat : std::string(), {"LATITUDE", "latitude", "LAT", "lat"});
        const auto lon_col = place_col(layout ? layout->lon : std::string(), {"LONGITUDE", "longitude", "LON", "lon"});
        const auto alt_col = first_present({"ELEVATION", "elevation", "ALTITUDE", "altitude"}, has);
        if (!id_col && (!lat_col || !lon_col)) {
            log::debug("  No station ID column found in {}", file_name(csv_file));
            return StationTable::no_columns();
        }

        // A row per station and time: a station is its id, or without one
        // its place. A station with an id is listed at each place its rows
        // give, in the order of the rows (the region is tested per place
        // before the files' stations are merged, as a run reads a station's
        // places row by row). Each field is the first value its rows give:
        // a cell that holds no number (a "-" among the coordinates) is
        // missing for that row alone.
        const Column* ids = id_col ? &df[*id_col] : nullptr;
        StationTable out;
        struct RowsOfId {
            utils::PlaceMap<std::size_t> places;
            std::optional<std::size_t> unplaced;
        };
        std::unordered_map<std::string, RowsOfId> rows_of_id;
        utils::PlaceMap<std::size_t> row_of_place;
        // Per station: the first cell of a coordinate that holds no number,
        // as "data row N: 'text'"; empty when none.
        std::vector<std::string> bad_cell;
        const auto field = [&](const std::optional<std::string>& col, std::size_t i, bool& bad) -> std::optional<double> {
            bad = false;
            if (!col) return std::nullopt;
            return number_cell(df[*col], i, bad);
        };
        const auto bad_text = [&](std::size_t i, bool lat_bad) {
            return fmt::format("data row {}: {}", i + 1, bounded_repr(df[lat_bad ? *lat_col : *lon_col].text(i)));
        };
        // The rows of the period alone, as the run keeps them: a file without
        // the time column gives the run no row (it fails to load).
        const std::vector<std::optional<Timestamp>>* times =
            cut && df.has_column(layout->time) && df[layout->time].dtype() == DType::timestamp
                ? &df[layout->time].times()
                : nullptr;
        for (std::size_t i = 0; i < df.num_rows(); ++i) {
            if (cut && (!times || !obs_reader::in_csv_period((*times)[i], *reading.start_date, *reading.end_date))) {
                continue;
            }
            std::optional<std::string> id;
            if (ids && !ids->is_missing(i)) id = ids->text(i);
            bool bad_lat = false, bad_lon = false, bad_alt = false;
            const auto lat = field(lat_col, i, bad_lat);
            const auto lon = field(lon_col, i, bad_lon);
            const auto alt = field(alt_col, i, bad_alt);
            std::optional<std::size_t> row;
            const std::optional<utils::StationPlace> place =
                utils::station_place(lat.value_or(std::nan("")), lon.value_or(std::nan("")));
            // A station with an id at a place: its id and that place (an id
            // without a place: its id alone, under no place).
            if (id) {
                auto& at = rows_of_id[*id];
                if (place) {
                    if (const auto it = at.places.find(*place); it != at.places.end()) row = it->second;
                } else {
                    row = at.unplaced;
                }
            } else if (place) {
                if (const auto it = row_of_place.find(*place); it != row_of_place.end()) row = it->second;
            }
            if (!row) {
                row = out.size();
                if (id) {
                    auto& at = rows_of_id[*id];
                    if (place) {
                        at.places.emplace(*place, *row);
                    } else {
                        at.unplaced = *row;
                    }
                } else if (place) {
                    row_of_place.emplace(*place, *row);
                }
                std::optional<std::string> name = name_col ? std::optional<std::string>(cell_text(df[*name_col], i)) : id;
                out.push_back(id, std::move(name), lat, lon, alt, static_cast<std::int64_t>(*row));
                bad_cell.push_back(bad_lat || bad_lon ? bad_text(i, bad_lat) : std::string());
                continue;
            }
            // A later row of the station fills what its earlier rows left missing.
            const std::size_t r = *row;
            if (lat_col && !has_value(out.latitude[r]) && has_value(lat)) out.latitude[r] = lat;
            if (lon_col && !has_value(out.longitude[r]) && has_value(lon)) out.longitude[r] = lon;
            if (alt_col && !has_value(out.altitude[r]) && has_value(alt)) out.altitude[r] = alt;
            if (name_col && out.site_name[r] == "nan") out.site_name[r] = cell_text(df[*name_col], i);
            if (bad_cell[r].empty() && (bad_lat || bad_lon)) bad_cell[r] = bad_text(i, bad_lat);
        }
        // The stations that a cell without a number leaves without a coordinate.
        std::vector<std::string> unplaced;
        std::unordered_set<std::string> placed_ids;
        for (std::size_t r = 0; r < out.size(); ++r) {
            if (out.site_id[r] && has_value(out.latitude[r]) && has_value(out.longitude[r])) {
                placed_ids.insert(*out.site_id[r]);
            }
        }
        for (std::size_t r = 0; r < out.size(); ++r) {
            if (bad_cell[r].empty() || (has_value(out.latitude[r]) && has_value(out.longitude[r]))) continue;
            if (out.site_id[r] && placed_ids.contains(*out.site_id[r])) continue;
            unplaced.push_back(fmt::format("{} ({})", out.site_id[r] ? bounded_repr(*out.site_id[r]) : "no id",
                                           bad_cell[r]));
        }
        if (!unplaced.empty()) {
            log::warning("  {}: {} station{} without a latitude or longitude, their cells holding no number: {}",
                         file_name(csv_file), unplaced.size(), unplaced.size() == 1 ? "" : "s", join(unplaced, ", "));
        }
        return out;
    } catch (const std::exception& e) {
        log::debug("  Error extracting from CSV {}: {}", file_name(csv_file), e.what());
        return StationTable::no_columns(e.what());
    }
}

// ---------------------------------------------------------------------------
// NetCDF files

namespace {

// The values of `v` along its first dimension, one per position; a
// variable without a dimension holds the single value of a file of one
// station, and is refused beside more.
void require_rows(const Variable& v, const std::string& name, std::size_t rows) {
    if (v.ndim() == 0) {
        if (rows == 1) return;
        throw ValueError(fmt::format("variable '{}' holds a single value for {} stations", name, rows));
    }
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

StationTable gather_stations_from_netcdf(const std::string& nc_file, const CsvReading& reading) {
    if (has_csv_suffix(nc_file)) return gather_stations_from_csv(nc_file, reading);
    try {
        const Dataset ds = open_netcdf(nc_file, false);
        auto has = [&](const char* n) { return ds.contains(n); };
        // The ids are those the run reads: never a plain index of the
        // station dimension.
        const auto id_var = utils::station_id_variable(ds);
        // The stations' places, found as the run finds them (lat and lon
        // first, as this tool has always read them). Without ids (none, or
        // a plain index of the station dimension) the stations are the
        // latitudes', each told apart by its place.
        const data::StationCoordinates places = data::station_coordinates(ds, "lat", "lon");
        if (!id_var && places.lat.empty() && places.lon.empty()) {
            log::debug("  No station ID variable found in {}", file_name(nc_file));
            return StationTable::no_columns();
        }
        // A grid of observations holds no stations.
        if (!id_var && !places.lat.empty() && !places.lon.empty() && ds[places.lat].ndim() == 1 &&
            ds[places.lon].ndim() == 1 &&
            data::coordinate_role(ds, ds[places.lat].dims()[0]) == data::CoordinateRole::latitude &&
            data::coordinate_role(ds, ds[places.lon].dims()[0]) == data::CoordinateRole::longitude) {
            log::debug("  {} is a grid, not stations", file_name(nc_file));
            return StationTable::no_columns();
        }
        // The stations, their ids and places, by the one rule of a file's
        // stations: a single id or place is that of a file of one station,
        // places at every time give each station its one place.
        const utils::StationAxis axis = utils::station_axis(ds, places, "time");
        const std::size_t rows = axis.count;
        auto ids = utils::station_ids_along(ds, axis);
        if (ids.empty()) ids.resize(rows);
        const utils::StationPlaces at = utils::station_places_along(ds, places, axis);

        std::vector<std::string> names;
        if (const auto name_var = first_present({"station_name", "site_name", "name"}, has)) {
            require_rows(ds[*name_var], *name_var, rows);
            names = texts_of(ds[*name_var], rows);
        }
        const auto alt_var = first_present({"alt", "altitude", "elevation", "height"}, has);
        std::optional<std::vector<double>> alt;
        if (alt_var) {
            require_rows(ds[*alt_var], *alt_var, rows);
            alt = numbers_at(ds[*alt_var], rows);
        }
        const auto lat = at.lat.empty() ? std::nullopt : std::optional<std::vector<double>>(at.lat);
        const auto lon = at.lon.empty() ? std::nullopt : std::optional<std::vector<double>>(at.lon);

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
        return StationTable::no_columns(e.what());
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

    // Rows with coordinates first (a latitude, then a longitude), each in
    // the input order: a station is placed where its first file places it,
    // as a run without a station file places it, wherever later files move
    // it.
    std::vector<std::size_t> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const auto missing = [&](std::size_t i) {
            return std::pair{!has_value(all.latitude[i]), !has_value(all.longitude[i])};
        };
        return missing(x) < missing(y);
    });
    // One row per station, by the one rule of stations (utils::StationRows:
    // a station with an id is its id, wherever its files place it; one
    // without is its place, and a station without an id at the place of
    // one with an id is that station). The row kept is the first in the
    // order above; a name or altitude it lacks is taken from the station's
    // next row that gives one.
    const auto name_given = [&](std::size_t i) {
        const auto& name = all.site_name[i];
        return name && !name->empty() && *name != "nan" && name != all.site_id[i];
    };
    std::unordered_map<std::string, std::size_t> kept_of_id;
    utils::StationRows rows;
    for (const auto i : order) {
        const auto& id = all.site_id[i];
        rows.add(id, has_value(all.latitude[i]) && has_value(all.longitude[i])
                         ? utils::station_place(*all.latitude[i], *all.longitude[i])
                         : std::nullopt);
        if (!id) continue;
        const auto [it, added] = kept_of_id.try_emplace(*id, i);
        if (added) continue;
        const std::size_t k = it->second;
        if (!name_given(k) && name_given(i)) all.site_name[k] = all.site_name[i];
        if (!has_value(all.altitude[k]) && has_value(all.altitude[i])) all.altitude[k] = all.altitude[i];
    }
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (rows.kept(k)) kept.push_back(order[k]);
    }
    // By id; the stations without one (first) by latitude, then longitude.
    const auto place_less = [&](std::size_t x, std::size_t y) {
        const auto key = [&](std::size_t i) {
            const auto& la = all.latitude[i];
            const auto& lo = all.longitude[i];
            return std::tuple{!has_value(la), has_value(la) ? *la : 0.0, !has_value(lo), has_value(lo) ? *lo : 0.0};
        };
        return key(x) < key(y);
    };
    std::stable_sort(kept.begin(), kept.end(), [&](std::size_t x, std::size_t y) {
        const std::string& a = all.site_id[x].value_or("");
        const std::string& b = all.site_id[y].value_or("");
        if (a != b) return a < b;
        return !all.site_id[x] && !all.site_id[y] && place_less(x, y);
    });
    StationTable out;
    for (auto i : kept) out.push_row(all, i);
    out.renumber();
    return out;
}

// ---------------------------------------------------------------------------
// Enrichment

StationTable enrich_with_metadata(const StationTable& stations_df, const std::string& metadata_file,
                                  std::string* failure) {
    // A caller that asks for the cause reports it itself; otherwise it is
    // a warning.
    auto failed = [&](const std::string& warning, std::string cause) {
        if (failure) {
            *failure = std::move(cause);
        } else {
            log::warning("{}", warning);
        }
        return stations_df;
    };
    std::error_code ec;
    if (!fs::is_regular_file(metadata_file, ec)) {
        return failed("Metadata file not found: " + metadata_file, "no such file");
    }
    try {
        // Identifiers and names are read as texts, so numeric ids join the
        // station table's text ids.
        Table meta = read_csv(metadata_file, {.max_columns = kMaxInputColumns});
        if (!meta.has_column("site_id")) {
            return failed("Metadata file missing 'site_id' column, skipping enrichment",
                          "it has no 'site_id' column");
        }
        if (!stations_df.has_columns) {
            return failed("Stations DataFrame missing 'site_id' column, skipping enrichment",
                          "the stations have no 'site_id' column");
        }
        read_csv_args typed{.texts = {"site_id"}, .max_columns = kMaxInputColumns};
        if (meta.has_column("site_name")) typed.dtype["site_name"] = DType::string;
        meta = read_csv(metadata_file, typed);
        const bool meta_has_name = meta.has_column("site_name");
        const bool meta_has_alt = meta.has_column("altitude");
        std::vector<double> meta_alt;
        if (meta_has_alt) meta_alt = numbers_of(meta["altitude"], "altitude");

        // The metadata row of each identifier: its first; the ids listed
        // again are named in one warning, so that a station file holds each
        // station once.
        std::unordered_map<std::string, std::size_t> by_id;
        std::vector<std::string> repeated;
        std::unordered_set<std::string> repeated_set;
        const auto& meta_ids = meta["site_id"].strings();
        for (std::size_t r = 0; r < meta.num_rows(); ++r) {
            if (!meta_ids[r]) continue;
            if (!by_id.try_emplace(*meta_ids[r], r).second && repeated_set.insert(*meta_ids[r]).second) {
                repeated.push_back(bounded_repr(*meta_ids[r]));
            }
        }
        if (!repeated.empty()) {
            log::warning("  Metadata file {} lists {} site id{} more than once; the first row of each is taken: {}",
                         metadata_file, repeated.size(), repeated.size() == 1 ? "" : "s",
                         stations::first_named(repeated, 20));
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
            std::optional<std::size_t> match;
            if (id) {
                auto it = by_id.find(*id);
                if (it != by_id.end()) match = it->second;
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
            emit(match);
        }

        std::unordered_set<std::string> station_ids;
        for (const auto& id : stations_df.site_id) {
            if (id) station_ids.insert(*id);
        }
        std::size_t matched = 0;
        for (const auto& [id, r] : by_id) matched += station_ids.count(id);
        log::info("  Enriched with metadata: {}/{} stations matched", matched, stations_df.size());
        return out;
    } catch (const std::exception& e) {
        return failed(std::string("Error enriching with metadata: ") + e.what(), e.what());
    }
}

}  // namespace zem::gather_stations

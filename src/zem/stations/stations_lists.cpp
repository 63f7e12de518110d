// Station lists: CSV station files, TXT lists and the stations of the
// loaded datasets, and the placement of a station in an observation dataset.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace detail {

bool missing_id(const Value& v) {
    return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>()));
}

bool is_model_type(std::string_view data_type) {
    return data_type == "mod" || data_type == "mod_tavg" || data_type == "mod_ver0d";
}

Value value_at(const Variable& v, std::size_t i) {
    switch (v.dtype()) {
        case VarType::float64: return v.values<double>()[i];
        case VarType::float32: return static_cast<double>(v.values<float>()[i]);
        case VarType::int64: return v.values<std::int64_t>()[i];
        case VarType::string: {
            const auto& s = v.values<OptString>()[i];
            return s ? Value(*s) : Value();
        }
        case VarType::time: {
            const auto& t = v.values<OptTime>()[i];
            return t ? Value(format_timestamp(*t)) : Value();
        }
        case VarType::duration: {
            const auto& d = v.values<OptDuration>()[i];
            return d ? Value(format_duration(*d)) : Value();
        }
    }
    return Value();
}

std::string id_text(const Value& v) { return utils::normalize_site_id(v); }

style::RegionBox region_box(const std::vector<double>& bounds) {
    if (bounds.size() != 4) {
        throw ValueError(fmt::format("region_bounds must hold exactly four values, got {}", bounds.size()));
    }
    return style::RegionBox(bounds[0], bounds[1], bounds[2], bounds[3]);
}

}  // namespace detail

using detail::value_at;

// ---------------------------------------------------------------------------
// CSV station files

namespace {

std::string clean_header(std::string_view name) {
    std::string s = py_strip(name);
    std::size_t i = 0;
    while (i < s.size() && s[i] == '#') ++i;
    return py_strip(std::string_view(s).substr(i));
}

std::string list_text(const std::vector<std::string>& names) { return py_repr(names); }

// A cell of a numeric or text column as a dynamic value (missing: NaN for
// numbers, null otherwise).
Value cell_value(const Column& col, std::size_t i) {
    switch (col.dtype()) {
        case DType::float64: return col.floats()[i];
        case DType::int64: return col.ints()[i];
        case DType::string: {
            const auto& s = col.strings()[i];
            return s ? Value(*s) : Value(std::numeric_limits<double>::quiet_NaN());
        }
        default: return col.value(i);
    }
}

// The line of the file on which data row `row` (from 0) of a table read
// from `text` stands: empty lines are no rows.
std::size_t row_line(const std::string& text, char sep, std::size_t row) {
    csv::Reader reader(text, csv::Dialect{.delimiter = sep});
    csv::Record rec;
    for (std::size_t k = 0; reader.next(rec); ++k) {
        if (k == row + 1) return rec.line;  // the header is record 0
    }
    return 0;
}

// A text that is a number as a whole, blanks around it aside.
std::optional<double> number_in(const std::string& text) {
    const std::string t = py_strip(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// The station file's rows: their coordinates read as numbers, with the
// file and the line of a cell that holds none.
class CoordinateCells {
public:
    CoordinateCells(const std::string& file, const std::string& text, char sep) : file_(file), text_(text), sep_(sep) {}

    // The cell as a number; none when missing. ValueError naming the file,
    // the line and the cell for a text that is no number (one such cell
    // makes its column a text column: the others are numbers as texts).
    std::optional<double> at(const Column& col, std::size_t i, std::string_view name) const {
        switch (col.dtype()) {
            case DType::float64: {
                const double v = col.floats()[i];
                if (std::isnan(v)) return std::nullopt;
                return v;
            }
            case DType::int64: return static_cast<double>(col.ints()[i]);
            case DType::string: {
                const auto& cell = col.strings()[i];
                if (!cell || py_strip(*cell).empty()) return std::nullopt;
                if (const auto v = number_in(*cell)) return v;
                std::string hint;
                std::string pointed = *cell;
                std::replace(pointed.begin(), pointed.end(), ',', '.');
                if (pointed != *cell && number_in(pointed)) {
                    hint = fmt::format(" (decimals are written with a point: {})", bounded_text(py_strip(pointed)));
                }
                throw ValueError(fmt::format("Station file {}, line {}: the {} {} is not a number{}", file_,
                                             row_line(text_, sep_, i), bounded_text(name), bounded_repr(*cell), hint));
            }
            default: throw TypeError(fmt::format("Station file {}: column {} holds no numbers", file_, bounded_repr(name)));
        }
    }

private:
    const std::string& file_;
    const std::string& text_;
    char sep_;
};

const std::vector<std::string>& required_columns() {
    static const std::vector<std::string> columns = {"Site ID", "Site Name", "Latitude", "Longitude",
                                                     "Altitude (m)"};
    return columns;
}

// The stations of a CSV station file and the site ids it lists more than
// once (the first row of each is kept). ValueError names the file and what
// is wrong: a required column missing, a coordinate that is no number.
struct CsvStations {
    StationCoords stations;
    std::vector<std::string> repeated;
    // The rows without a latitude or longitude (an empty cell, or one the
    // table reads as missing: "NaN", "n/a", ...), left out: the first
    // kNamedRows of them as "line N (id)", and how many there are.
    std::vector<std::string> without_coordinates;
    std::size_t without_coordinates_count = 0;
};

constexpr std::size_t kNamedRows = 20;

CsvStations parse_station_csv(const std::string& station_file, const std::string& text, bool debug) {
    CsvStations out;
    StationCoords& stations = out.stations;
    char sep = csv::sniff_delimiter(text);
    try {
        check_header_width(text, csv::Dialect{.delimiter = sep}, kMaxInputColumns);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", station_file, e.what()));
    }
    // The id column is read as the texts the file writes, so "0010" stays
    // "0010", "NA" is a station and one empty cell (a row without an id)
    // does not turn every id into a decimal number.
    std::vector<std::string> raw_header;
    {
        csv::Reader reader(text, csv::Dialect{.delimiter = sep});
        csv::Record rec;
        if (reader.next(rec)) raw_header = rec.fields;
    }
    read_csv_args args{.sep = sep, .max_columns = kMaxInputColumns};
    for (const auto& raw : raw_header) {
        if (clean_header(raw) == "Site ID") args.texts.push_back(raw);
    }
    Table table = read_csv_text(text, args);
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> cleaned;
    for (const auto& name : table.columns()) {
        cleaned.push_back(clean_header(name));
        if (cleaned.back() != name) renames.emplace_back(name, cleaned.back());
    }
    if (!renames.empty()) table = table.rename(renames);
    if (debug) log::debug("Columns after cleaning: {}", list_text(cleaned));
    std::vector<std::string> missing;
    for (const auto& req : required_columns()) {
        if (!table.has_column(req)) missing.push_back("'" + req + "'");
    }
    if (!missing.empty()) {
        std::vector<std::string> found;
        for (const auto& c : cleaned) found.push_back("'" + c + "'");
        throw ValueError(fmt::format(
            "Station file {} has no column{} {} (a station file has the columns {}, in a header line such as "
            "\"# Site ID, Site Name, Latitude, Longitude, Altitude (m)\"; its header holds {})",
            station_file, missing.size() == 1 ? "" : "s", fmt::join(missing, ", "),
            fmt::join(required_columns(), ", "), found.empty() ? "nothing" : fmt::format("{}", fmt::join(found, ", "))));
    }
    const Column& lat_col = table["Latitude"];
    const Column& lon_col = table["Longitude"];
    const Column& id_col = table["Site ID"];
    const Column& name_col = table["Site Name"];
    const Column& elev_col = table["Altitude (m)"];
    const CoordinateCells cells(station_file, text, sep);
    // A site id listed again would pair the site's observations with both
    // rows' model series: its first row stands, the repeats are named. A row
    // without an id gets one that no row of the file has.
    std::set<std::string> seen;
    std::set<std::string> repeated_set;
    utils::FallbackIds fallback_ids([&](std::unordered_set<std::string>& taken) {
        for (std::size_t i = 0; i < table.num_rows(); ++i) {
            const Value id = cell_value(id_col, i);
            if (!detail::missing_id(id)) taken.insert(detail::id_text(id));
        }
    });
    for (std::size_t i = 0; i < table.num_rows(); ++i) {
        auto lat = cells.at(lat_col, i, "Latitude");
        auto lon = cells.at(lon_col, i, "Longitude");
        if (!lat || !lon) {
            if (out.without_coordinates_count++ < kNamedRows) {
                const Value id = cell_value(id_col, i);
                out.without_coordinates.push_back(
                    fmt::format("line {} ({})", row_line(text, sep, i),
                                detail::missing_id(id) ? std::string("no id") : bounded_text(detail::id_text(id))));
            }
            continue;
        }
        double lon_v = *lon < 0 ? *lon + 360.0 : *lon;
        StationRecord rec{.lat = *lat, .lon = lon_v, .site_id = cell_value(id_col, i),
                          .site_name = cell_value(name_col, i), .elevation = cell_value(elev_col, i)};
        if (detail::missing_id(rec.site_id)) {
            rec.site_id = fallback_ids.at(stations.size());
            rec.id_made = true;
            stations.push_back(std::move(rec));
            continue;
        }
        std::string id = detail::id_text(rec.site_id);
        if (!seen.insert(id).second) {
            if (repeated_set.insert(id).second) out.repeated.push_back(std::move(id));
            continue;
        }
        stations.push_back(std::move(rec));
    }
    return out;
}

CsvStations parse_station_csv(const std::string& station_file, bool debug) {
    return parse_station_csv(station_file, csv::read_text_file(station_file), debug);
}

// parse_station_csv, the stations kept on this thread for the file's name
// and text: a run reads its station file for every source and, reading an
// experiment's files one at a time, for each of them (a year of hourly
// files: 8,760 times). The file is read each time; only the same text is
// taken as read before. With debug, each reading says what it reads.
CsvStations kept_station_csv(const std::string& station_file, bool debug) {
    if (debug) return parse_station_csv(station_file, debug);
    struct Kept {
        std::string file, text;
        CsvStations stations;
    };
    thread_local std::optional<Kept> kept;
    std::string text = csv::read_text_file(station_file);
    if (kept && kept->file == station_file && kept->text == text) return kept->stations;
    kept.reset();
    CsvStations read = parse_station_csv(station_file, text, debug);
    kept.emplace(Kept{.file = station_file, .text = std::move(text), .stations = read});
    return read;
}

// The warnings of a station file's rows left out: those without a
// coordinate, and the repeats of a site id. A station file is read once per
// source of a run (the first time as the observations' reading starts):
// each warning is given once.
void warn_rows_left_out(const std::string& station_file, const CsvStations& read) {
    if (const std::size_t n = read.without_coordinates_count; n > 0) {
        log::warning_once(fmt::format("Station file {} has {} row{} without a latitude or longitude, left out of the "
                                      "run: {}",
                                      station_file, n, n == 1 ? "" : "s",
                                      first_named(read.without_coordinates, kNamedRows, n)));
    }
    if (const std::size_t n = read.repeated.size(); n > 0) {
        log::warning_once(fmt::format("Station file {} lists {} site id{} more than once; the first row of each is "
                                      "kept: {}",
                                      station_file, n, n == 1 ? "" : "s", first_named(read.repeated, kNamedRows)));
    }
}

}  // namespace

void check_station_file(const std::string& station_file) {
    if (station_file.ends_with(".csv")) (void)parse_station_csv(station_file, false);
}

StationCoords read_stations_from_csv(const std::string& station_file, bool debug) {
    log::frame_start(debug, "read_stations_from_csv");
    if (debug) log::debug("Reading station metadata from CSV: {}", station_file);
    StationCoords stations;
    try {
        CsvStations read = kept_station_csv(station_file, debug);
        stations = std::move(read.stations);
        warn_rows_left_out(station_file, read);
        if (debug) log::debug("Read {} stations from CSV.", stations.size());
    } catch (const std::exception& e) {
        log::error("Failed to read CSV: {}", e.what());
    }
    log::frame_end(debug, "read_stations_from_csv");
    return stations;
}

// ---------------------------------------------------------------------------
// TXT station lists

namespace {

std::string rstrip_dollars(std::string s) {
    while (!s.empty() && s.back() == '$') s.pop_back();
    return s;
}

// "[", numbers separated by commas (one before "]" allowed), "]", blanks.
std::vector<double> parse_number_list(const std::string& text) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    skip_blanks();
    if (i >= text.size() || text[i] != '[') throw ValueError(fmt::format("expected '[' in {}", bounded_repr(text)));
    ++i;
    std::vector<double> out;
    bool expect_number = true;
    while (true) {
        skip_blanks();
        if (i >= text.size()) throw ValueError(fmt::format("array not closed: {}", bounded_repr(text)));
        if (text[i] == ']') {
            ++i;
            break;
        }
        if (!expect_number) {
            if (text[i] != ',') throw ValueError(fmt::format("expected ',' or ']' at position {} of {}", i, bounded_repr(text)));
            ++i;
            expect_number = true;
            continue;
        }
        // sign, digits, optional fraction, optional exponent
        std::size_t start = i;
        if (text[i] == '+' || text[i] == '-') ++i;
        std::size_t digits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
        if (i < text.size() && text[i] == '.') {
            ++i;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
        }
        if (digits == 0) throw ValueError(fmt::format("not a number at position {} of {}", start, bounded_repr(text)));
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            std::size_t save = i++;
            if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
            if (exp_digits == 0) i = save;
        }
        out.push_back(std::strtod(text.substr(start, i - start).c_str(), nullptr));
        expect_number = false;
    }
    skip_blanks();
    if (i != text.size()) throw ValueError(fmt::format("text after ']' in {}", bounded_repr(text)));
    return out;
}

// Does the cleaned line open the array `key`? The name before "=" must be
// the key itself.
bool opens_array(const std::string& clean_line, const std::string& key) {
    if (clean_line.compare(0, key.size(), key) != 0) return false;
    if (clean_line.size() == key.size()) return true;  // no "=": a failure when the array is read
    return clean_line[key.size()] == '=';
}

std::vector<double> extract_array(const std::string& first_line, const std::vector<std::string>& lines,
                                  std::size_t& pos) {
    auto eq = first_line.find('=');
    if (eq == std::string::npos) throw ValueError(fmt::format("no '=' in line {}", bounded_repr(first_line)));
    std::string text = rstrip_dollars(py_strip(std::string_view(first_line).substr(eq + 1)));
    while (text.find(']') == std::string::npos && pos < lines.size()) {
        text += rstrip_dollars(py_strip(lines[pos++]));
    }
    return parse_number_list(text);
}

}  // namespace

StationCoords read_stations_from_txt(const std::string& station_file, const std::string& network,
                                     const std::string& suffix, const std::string& data_type, bool debug) {
    log::frame_start(debug, "read_stations_from_txt");
    if (debug) log::debug("Reading station coordinates from TXT: {}", station_file);
    std::string type = py_lower(data_type);
    std::string prefix = type == "wet deposition" ? "wet_" : type == "concentration" ? "con_" : "";
    std::string lat_key = "lat_" + prefix + network + "_" + suffix;
    std::string lon_key = "lon_" + prefix + network + "_" + suffix;
    if (debug) {
        log::debug("Expecting latitude key: {}", lat_key);
        log::debug("Expecting longitude key: {}", lon_key);
    }
    StationCoords stations;
    std::vector<std::string> lines;
    try {
        std::string text = csv::read_text_file(station_file);
        std::size_t start = 0;
        while (start <= text.size()) {
            auto nl = text.find('\n', start);
            if (nl == std::string::npos) {
                if (start < text.size()) lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        std::vector<double> lats, lons;
        std::size_t pos = 0;
        while (pos < lines.size()) {
            const std::string& line = lines[pos++];
            std::string stripped = py_strip(line);
            if (stripped.empty() || stripped[0] == '#') continue;
            // Blanks and tabs around the key (and "$" marks) do not count.
            std::string clean;
            for (char c : stripped) {
                if (c != ' ' && c != '\t' && c != '$') clean += c;
            }
            if (opens_array(clean, lat_key)) {
                lats = extract_array(line, lines, pos);
            } else if (opens_array(clean, lon_key)) {
                lons = extract_array(line, lines, pos);
            }
        }
        if (!lats.empty() && !lons.empty()) {
            if (lats.size() != lons.size()) {
                log::error("Latitude and longitude arrays have different lengths in {}", station_file);
                return {};
            }
            // TXT lists carry no ids: each station gets its list position,
            // so that stations stay apart in files and joins.
            utils::FallbackIds fallback_ids(nullptr);
            for (std::size_t i = 0; i < lats.size(); ++i) {
                double lon = lons[i] < 0 ? lons[i] + 360.0 : lons[i];
                stations.push_back(
                    StationRecord{.lat = lats[i], .lon = lon, .site_id = fallback_ids.at(i), .id_made = true});
            }
            if (debug) log::debug("Read {} stations from TXT.", stations.size());
        } else {
            log::error("No valid lat/lon arrays found in {}", station_file);
            if (debug) {
                log::debug("Available lines in file:");
                for (const auto& l : lines) log::debug("{}", py_strip(l));
            }
        }
    } catch (const std::exception& e) {
        log::error("Failed to read TXT: {}", e.what());
    }
    log::frame_end(debug, "read_stations_from_txt");
    return stations;
}

// ---------------------------------------------------------------------------
// Stations of the loaded datasets

namespace {

std::int64_t round5_key(double v) { return std::llround(v * 1e5); }

// Where a variable of one value per station (a name, an altitude) holds
// that of station `i` of the file: its single value, or its value along
// the stations' dimension; none for any other shape.
std::optional<std::size_t> position_in(const Variable& v, const utils::StationAxis& axis, std::size_t i) {
    if (v.ndim() == 0) return std::size_t{0};
    if (v.ndim() == 1 && axis.dim && v.dims()[0] == *axis.dim && i < v.size()) return i;
    return std::nullopt;
}

// The latitude and longitude of a model dataset's grid, whose points are
// the stations: the dimensions of its field `var` (else of its first field
// that has both) read as latitude and longitude by the one rule of a
// field's coordinates (data::field_coordinates), each with a coordinate
// variable; else the names the variable mapping gives.
std::pair<std::string, std::string> model_grid_axes(const Dataset& ds, const std::string& var,
                                                    const std::string& lat_field, const std::string& lon_field) {
    std::vector<std::string> fields = ds.data_var_names();
    if (ds.contains(var)) fields.insert(fields.begin(), var);
    for (const auto& name : fields) {
        const data::FieldCoordinates c = data::field_coordinates(ds, ds[name]);
        if (!c.lat.empty() && !c.lon.empty() && ds.contains(c.lat) && ds.contains(c.lon)) return {c.lat, c.lon};
    }
    return {lat_field, lon_field};
}

}  // namespace

StationCoords get_station_coords_from_obs(const get_station_coords_from_obs_args& args) {
    log::frame_start(args.debug, "get_station_coords_from_obs");
    const auto box = detail::region_box(args.region_bounds);
    const bool model = detail::is_model_type(args.data_type);

    std::string lat_field, lon_field, var_field, time_field = "time";
    try {
        std::string var_spec = args.variable;
        if (args.config && args.config->is_object() && !args.config->empty() && has_key(*args.config, "var_spec")) {
            var_spec = py_str((*args.config)["var_spec"]);
        }
        Value mapping;
        if (model) {
            log::debug("No need to map variable '{}' for data_type '{}'", args.variable, args.data_type);
            mapping = style::resolve_variable({.data_type = args.data_type, .region = args.region_name,
                                               .variable = var_spec});
        } else {
            mapping = style::get_var_crosswalk({.data_type = args.data_type, .variable = var_spec,
                                                .region = args.region_name});
        }
        if (!mapping.is_object()) throw TypeError("the variable mapping is not a map");
        if (!has_key(mapping, "variable")) throw KeyError("'variable'");
        var_field = py_str(mapping["variable"]);
        std::string unit = style::get_unit_from_mapping(mapping, args.data_type);
        if (unit.empty()) unit = "unknown";
        std::string levels = py_str(get(mapping, "levels", "unknown"));
        Value coords = get(mapping, "coords", Value::object());
        if (coords.is_null()) coords = Value::object();
        if (!coords.is_object()) throw TypeError("'coords' of the variable mapping is not a map");
        lat_field = has_key(coords, "lat") ? py_str(coords["lat"]) : "latitude";
        lon_field = has_key(coords, "lon") ? py_str(coords["lon"]) : "longitude";
        time_field = has_key(coords, "time") ? py_str(coords["time"]) : "time";
        log::debug("[Mapping] data_type={}, variable={} -> var_field={}, lat_field={}, lon_field={}, unit={}, levels={}",
                   args.data_type, args.variable, var_field, lat_field, lon_field, unit, levels);
    } catch (const std::exception& e) {
        log::error("[MappingError] Could not resolve variable or coordinates for variable='{}', data_type='{}': {}",
                   args.variable, args.data_type, e.what());
        return {};
    }

    StationCoords stations;
    // Grid points are told apart by their places.
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    auto accept = [&](double lat, double lon) {
        return seen.emplace(round5_key(lat), round5_key(lon)).second;
    };
    // Observation stations with an id are told apart by it, wherever their
    // files place them (a station that moves between files is one station,
    // at the place its first file gives); those without one by their places
    // (utils::station_place). A station without an id at the place of a
    // station with one is that station (utils::StationRows).
    utils::StationRows rows;
    std::vector<std::pair<std::size_t, std::size_t>> rows_of;  // (position in `stations`, its row in `rows`)

    // A station without an id is named by its position in its dataset,
    // with a name that no station of any dataset has.
    utils::FallbackIds fallback_ids([&](std::unordered_set<std::string>& taken) {
        for (const Dataset* ds : args.datasets) {
            if (!ds) continue;
            if (const auto places = data::station_coordinates(*ds, lat_field, lon_field);
                places.lat.empty() || places.lon.empty())
                continue;
            const auto id_var = utils::station_id_variable(*ds);
            if (!id_var) continue;
            const Variable& ids = (*ds)[*id_var];
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (auto id = utils::site_id_at(ids, i)) taken.insert(std::move(*id));
            }
        }
    });
    for (const Dataset* ds : args.datasets) {
        if (!ds) continue;
        // A model's grid, or a gridded observation network: its stations
        // are its grid points inside the region.
        const std::optional<data::FieldCoordinates> obs_grid =
            model ? std::nullopt : detail::observation_grid(*ds, var_field);
        if (model || (obs_grid && ds->contains(obs_grid->lat) && ds->contains(obs_grid->lon))) {
            try {
                const auto [lat_dim, lon_dim] = obs_grid ? std::pair{obs_grid->lat, obs_grid->lon}
                                                         : model_grid_axes(*ds, var_field, lat_field, lon_field);
                const Variable& lat_var = (*ds)[lat_dim];
                const Variable& lon_var = (*ds)[lon_dim];
                if (lat_var.ndim() != 1 || lon_var.ndim() != 1) {
                    throw ValueError("latitude and longitude coordinates must be one-dimensional");
                }
                auto lats = lat_var.to_doubles();
                auto lons = lon_var.to_doubles();
                for (double lat : lats) {
                    for (double lon : lons) {
                        if (!box.contains(lat, lon)) continue;
                        if (seen.count({round5_key(lat), round5_key(lon)})) continue;
                        StationRecord rec{.lat = lat, .lon = lon, .site_id = fmt::format("G{:04d}", seen.size())};
                        accept(lat, lon);
                        stations.push_back(std::move(rec));
                    }
                }
            } catch (const std::exception& e) {
                log::warning("[ModelCoordExtract] Skipping {} dataset due to: {}", model ? "model" : "gridded",
                             e.what());
            }
            continue;
        }
        // The stations' places, found as every reader of a network finds
        // them (the names the variable mapping declares first).
        const data::StationCoordinates places = data::station_coordinates(*ds, lat_field, lon_field);
        if (places.lat.empty() || places.lon.empty()) continue;
        const bool has_site_name = ds->contains("site_name");
        std::optional<std::string> elevation_field;
        if (ds->contains("elevation")) {
            elevation_field = "elevation";
        } else if (ds->contains("altitude")) {
            elevation_field = "altitude";
        }
        // The file's stations, position by position, by the one rule of a
        // file's stations (a file the rule refuses fails its loading, named).
        utils::StationAxis axis;
        utils::StationPlaces at;
        std::vector<std::optional<std::string>> ids;
        try {
            axis = utils::station_axis(*ds, places, time_field);
            at = utils::station_places_along(*ds, places, axis);
            ids = utils::station_ids_along(*ds, axis);
        } catch (const std::exception& e) {
            log::warning("[StationCoords] The stations of {} are left out: {}", detail::dataset_source(*ds, "a dataset"),
                         e.what());
            continue;
        }
        if (args.debug) log::debug("{} station position(s) along {}", axis.count, axis.dim.value_or("no dimension"));
        const Variable* site_names = has_site_name ? &(*ds)["site_name"] : nullptr;
        const Variable* elevations = elevation_field ? &(*ds)[*elevation_field] : nullptr;
        if (elevations && !elevations->is_numeric()) throw TypeError(fmt::format("'{}' holds no numbers", *elevation_field));
        for (std::size_t i = 0; i < axis.count; ++i) {
            const double lat = at.lat[i];
            const double lon_v = at.lon[i] < 0 ? at.lon[i] + 360.0 : at.lon[i];
            if (std::isnan(lat) || std::isnan(lon_v)) continue;
            if (!box.contains(lat, lon_v)) continue;
            const std::optional<utils::StationPlace> place = utils::station_place(lat, lon_v);
            if (!place) continue;
            std::optional<std::string> id = ids.empty() ? std::nullopt : ids[i];
            const std::size_t row = rows.size();
            if (!rows.add(id, place)) continue;
            rows_of.emplace_back(stations.size(), row);
            StationRecord rec{.lat = lat, .lon = lon_v};
            rec.site_id = id ? std::move(*id) : fallback_ids.at(i);
            rec.id_made = !id;
            if (const auto f = site_names ? position_in(*site_names, axis, i) : std::nullopt) {
                rec.site_name = utils::safe_decode(value_at(*site_names, *f));
            }
            if (const auto f = elevations ? position_in(*elevations, axis, i) : std::nullopt) {
                rec.elevation = elevations->number_at(*f);
            }
            stations.push_back(std::move(rec));
        }
    }
    std::vector<bool> drop(stations.size(), false);
    for (const auto& [position, row] : rows_of) drop[position] = !rows.kept(row);
    if (std::find(drop.begin(), drop.end(), true) != drop.end()) {
        StationCoords kept;
        kept.reserve(stations.size());
        for (std::size_t k = 0; k < stations.size(); ++k) {
            if (!drop[k]) kept.push_back(std::move(stations[k]));
        }
        stations = std::move(kept);
    }
    if (args.debug) log::debug("Extracted {} station coords for region {}", stations.size(), args.region_name);
    log::frame_end(args.debug, "get_station_coords_from_obs");
    return stations;
}

// ---------------------------------------------------------------------------
// Station placement in an observation dataset

namespace detail {

void StationIndex::prepare(const Dataset& ds, const std::string& lat_field_, const std::string& lon_field_,
                           const std::string& time_field) {
    dataset = &ds;
    id_texts.clear();
    id_first.clear();
    // The stations' ids; in a dataset without any, the names it writes,
    // which a station file may give as its ids.
    id_field = utils::station_id_variable(ds);
    const bool own_ids = id_field.has_value();
    for (const char* name : {"station_name", "STATION_NAME"}) {
        if (!id_field && ds.contains(name)) id_field = name;
    }
    if (id_field) {
        const Variable& ids = ds[*id_field];
        // A single id is that of a file of one station.
        id_one_dim = ids.ndim() <= 1;
        if (id_one_dim) {
            id_texts.reserve(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const std::optional<std::string> id = utils::site_id_at(ids, i);
                id_texts.push_back(id.value_or(std::string()));
                if (id) id_first.emplace(*id, i);
            }
        }
    }
    // The stations' places: the names given (the variable mapping's) when
    // the dataset holds them, else those the one rule of station places
    // finds.
    const data::StationCoordinates places = data::station_coordinates(ds, lat_field_, lon_field_);
    lat_field = places.lat;
    lon_field = places.lon;
    has_coords = !lat_field.empty() && !lon_field.empty();
    lats.clear();
    lons.clear();
    without_id.clear();
    coord_shape = CoordShape::other;
    coord_failure = nullptr;
    if (has_coords) {
        // The place of each station of the file, by the one rule of a file's
        // stations; what keeps them from being read is kept as the failure.
        try {
            const utils::StationAxis axis = utils::station_axis(ds, places, time_field);
            utils::StationPlaces at = utils::station_places_along(ds, places, axis);
            lats = std::move(at.lat);
            lons = std::move(at.lon);
            coord_shape = CoordShape::vectors;
        } catch (const std::exception&) {
            coord_failure = std::current_exception();
        }
    }
    // The positions without an id of their own (a name is none), by place.
    ids_per_position = own_ids && id_one_dim && id_texts.size() == lats.size();
    for (std::size_t i = 0; i < lats.size(); ++i) {
        if (ids_per_position && !id_texts[i].empty()) continue;
        if (const auto place = utils::station_place(lats[i], lons[i])) without_id.emplace(*place, i);
    }
}

std::optional<std::size_t> StationIndex::without_id_at(double lat, double lon) const {
    if (coord_failure) std::rethrow_exception(coord_failure);
    const auto place = utils::station_place(lat, lon);
    if (!place) return std::nullopt;
    const auto it = without_id.find(*place);
    if (it == without_id.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> StationIndex::id_position(const std::string& sid_str) const {
    if (!id_field || !id_one_dim) return std::nullopt;
    const auto it = id_first.find(sid_str);
    if (it == id_first.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> StationIndex::find(const Value& sid, const std::string& sid_str, double lat, double lon,
                                              double, const Value& first_site_id, bool debug,
                                              bool by_coordinates) const {
    static const std::string candidate_text = [] {
        std::vector<std::string> names = utils::station_id_names();
        names.insert(names.end(), {"station_name", "STATION_NAME"});
        return py_repr(names);
    }();
    const bool first = debug && sid == first_site_id;
    if (id_field && id_one_dim) {
        if (first) {
            log::debug("Station ID matching: field='{}' (from candidates: {})", *id_field, candidate_text);
            log::debug("  Seeking '{}' in {} stations", sid_str, id_texts.size());
            std::vector<std::string> head(id_texts.begin(),
                                          id_texts.begin() + std::min<std::size_t>(10, id_texts.size()));
            log::debug("  First 10 station IDs in dataset: {}", py_repr(head));
        }
        if (const auto at = id_position(sid_str)) {
            if (debug) log::debug("[ID MATCH] {} matched at index {}", sid_str, *at);
            return at;
        }
    } else if (first) {
        log::debug("Station ID field not found. Tried: {}", candidate_text);
        auto vars = dataset->variable_names();
        if (vars.size() > 20) vars.resize(20);
        log::debug("  Available variables: {}", py_repr(vars));
        log::debug("  Available coords: {}", py_repr(dataset->coord_names()));
    }
    if (!by_coordinates || !has_coords) return std::nullopt;
    if (coord_failure) std::rethrow_exception(coord_failure);
    // A station its id does not place is read at its own place alone (the
    // one rule of a place, utils::station_place): a point elsewhere, however
    // near, is another station, as is a point with another id of a station
    // that has an id of its own.
    const std::optional<utils::StationPlace> own = utils::station_place(lat, lon);
    if (!own) return std::nullopt;
    for (std::size_t i = 0; i < lats.size(); ++i) {
        if (!sid_str.empty() && ids_per_position && !id_texts[i].empty()) continue;
        if (utils::same_place(utils::station_place(lats[i], lons[i]), own)) return i;
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<std::size_t> _find_station_index(const _find_station_index_args& args) {
    detail::StationIndex index;
    index.prepare(args.ds, args.lat_field, args.lon_field);
    return index.find(args.sid, args.sid_str, args.lat, args.lon, args.station_radius, args.first_site_id,
                      args.debug, /*by_coordinates=*/true);
}

}  // namespace zem::stations

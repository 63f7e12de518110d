/*
 * Prepares what charts draw from the run configuration, the model datasets and the collocated
 * tables. On the model side, experiment_layer reduces one variable to a layer, and
 * horizontal_coords finds the coordinate pair that cut_to_box needs to crop it. On the table side,
 * observation_rows gives the observed values and their box, and pair_with_column joins them with
 * an experiment's values, which must be cut by the same row mask. Time means stored in advance sit
 * in one shared list behind a mutex, where experiment_layer looks before averaging. Missing data
 * is mostly logged and answered with an empty optional, while malformed arguments throw.
 */
#include "zem/charts/chart_data.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/style.hpp"

namespace zem::chart_data {

namespace {

// A unit text of a mapping or the configuration: empty for absent, null,
// blank or "unknown".
std::string named_unit(const Value& map, const char* key) {
    if (!map.is_object()) return "";
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return "";
    std::string unit = it->get<std::string>();
    // The text "unknown" is compared exactly, so "Unknown" would count as a unit.
    if (py_strip(unit).empty() || unit == "unknown") return "";
    return unit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

bool config_nonempty(const Value& config) { return config.is_object() && !config.empty(); }

// Gives a text for a value of another type too, through py_str. An absent key, a null and a
// configuration that is not an object all give `def`.
std::string config_text(const Value& config, std::string_view key, const std::string& def) {
    if (!config.is_object()) return def;
    auto it = config.find(std::string(key));
    if (it == config.end() || it->is_null()) return def;
    if (it->is_string()) return it->get<std::string>();
    return py_str(*it);
}

// Unlike config_text, a stored null does not give `def` here: it goes through truthy like every
// other stored value.
bool config_flag(const Value& config, std::string_view key, bool def) {
    if (!config.is_object()) return def;
    auto it = config.find(std::string(key));
    if (it == config.end()) return def;
    return truthy(*it);
}

// Splits the setting at commas, so "png, ,pdf" gives "png" and "pdf": blank pieces vanish, while
// order and duplicates stay. An empty setting gives an empty list, not the default.
std::vector<std::string> save_plot_formats(const Value& config) {
    Value raw = get(config, "save_plot_format", "png");
    if (!raw.is_string())
        throw TypeError(fmt::format("save_plot_format must be a text, got {}", value_type_name(raw)));
    std::vector<std::string> out;
    for (const auto& piece : py_split(raw.get<std::string>(), ",")) {
        std::string f = py_strip(piece);
        if (!f.empty()) out.push_back(std::move(f));
    }
    return out;
}

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::size_t count_nan(const std::vector<double>& values) {
    return static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double x) { return std::isnan(x); }));
}

// Order and duplicates are kept, and `plot` serves the log line only. The warning appears only
// when something was dropped.
std::vector<std::string> drop_empty_experiments(const std::vector<std::string>& experiments,
                                                const std::string& plot) {
    std::vector<std::string> out;
    for (const auto& e : experiments)
        if (!e.empty()) out.push_back(e);
    if (out.size() < experiments.size())
        log::warning("Filtered out {} invalid experiment values from {}. Original: {}, Cleaned: {}",
                     experiments.size() - out.size(), plot, py_repr(experiments), py_repr(out));
    return out;
}

// ---------------------------------------------------------------------------
// Region box

RegionBox unpack_region_bounds(const std::vector<double>& bounds) {
    // The order is fixed by position, both latitudes before both longitudes. Only the count is
    // checked, not the ranges or whether a minimum lies below its maximum.
    if (bounds.size() != 4)
        throw ValueError(fmt::format(
            "region_bounds must hold 4 values (lat_min, lat_max, lon_min, lon_max), got {}", bounds.size()));
    return {bounds[0], bounds[1], bounds[2], bounds[3]};
}

// The mask has one entry per table row, in row order, so it can be passed to column_values for a
// column of the same table. Both position columns must exist, which region_filter checks before it
// gives a box.
std::vector<bool> rows_in_box(const Table& table, const RegionBox& box) {
    const auto lat = table["lat"].to_doubles();
    const auto lon = table["lon"].to_doubles();
    const style::RegionBox rule = box.rule();
    std::vector<bool> keep(lat.size());
    for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = rule.contains(lat[i], lon[i]);
    return keep;
}

// An empty result means that every row is kept: no bounds were given, the box is global, or the
// table has no positions to test. Bounds of the wrong length throw even when the table has no
// positions.
std::optional<RegionBox> region_filter(const Table& table, const std::optional<std::vector<double>>& region_bounds) {
    if (!region_bounds) return std::nullopt;
    const RegionBox box = unpack_region_bounds(*region_bounds);
    if (box.is_global() || !table.has_column("lat") || !table.has_column("lon")) return std::nullopt;
    return box.on_0_360();
}

// ---------------------------------------------------------------------------
// Model fields

namespace {

// A kept time mean and what its field looked like.
struct KeptTimeMean {
    // Serves as an identity and is only compared, not read through. It does not keep the field's
    // storage alive, so an entry is meaningful only while that storage exists.
    const void* values = nullptr;
    VarType dtype = VarType::float64;
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    Variable mean;
};

struct KeptTimeMeans {
    std::mutex mutex;
    std::vector<KeptTimeMean> means;
};

// The list is created on first use and shared by every caller in the process, so each access takes
// its mutex.
KeptTimeMeans& kept_time_means() {
    static KeptTimeMeans kept;
    return kept;
}

// Visits the variant because the element type differs between fields; the address of the first
// element is all that is needed.
const void* values_storage(const Variable& v) {
    return std::visit([](const auto& values) -> const void* { return values.data(); }, v.data());
}

}  // namespace

// Recognises a field by where its values lie, not by what they are. An equal copy elsewhere in
// memory is not found, and values changed in place would still get the old mean.
std::optional<Variable> kept_time_mean(const Variable& field) {
    auto& kept = kept_time_means();
    std::lock_guard lock(kept.mutex);
    for (const auto& k : kept.means) {
        // The address alone is not enough: the same storage read with another type, dimension
        // order or shape would have another mean.
        if (k.values == values_storage(field) && k.dtype == field.dtype() && k.dims == field.dims() &&
            k.shape == field.shape()) {
            return k.mean;
        }
    }
    return std::nullopt;
}

void keep_time_mean(const Variable& field, Variable mean) {
    auto& kept = kept_time_means();
    std::lock_guard lock(kept.mutex);
    // Existing entries are not replaced. If a field is kept twice, the lookup returns the earlier
    // mean.
    kept.means.push_back(
        {values_storage(field), field.dtype(), field.dims(), field.shape(), std::move(mean)});
}

// Has to run before the storage of a kept field is released and reused: a new field of the same
// type and shape at the same address would otherwise get the old mean.
void forget_time_means() {
    auto& kept = kept_time_means();
    std::lock_guard lock(kept.mutex);
    kept.means.clear();
}

// Swaps a field's time steps for their mean while keeping a time dimension of length one, so code
// that expects time still works. A mean of shape (180, 360) is held as (1, 180, 360).
void hold_time_mean(Dataset& ds, const std::string& field, Variable mean) {
    Variable& v = ds[field];
    if (v.dims().empty() || v.dims()[0] != "time")
        throw ValueError(fmt::format("the field '{}' does not have time as its first dimension", field));
    std::vector<std::string> dims{"time"};
    std::vector<std::size_t> shape{1};
    dims.insert(dims.end(), mean.dims().begin(), mean.dims().end());
    shape.insert(shape.end(), mean.shape().begin(), mean.shape().end());
    Variable held(std::move(dims), std::move(shape), mean.data(), v.attrs);
    // Attributes and encoding are taken from the old field, so the new one must be complete before
    // it is assigned over it.
    held.encoding = v.encoding;
    v = std::move(held);  // the time steps go here
    // Cuts the rest of the dataset to its first time step, so that its time length agrees with the
    // held mean. Doing this after the swap avoids selecting from the full field.
    ds = ds.isel("time", std::vector<std::size_t>{0});
}

// A level dimension of length zero has no surface to look for, so position 0 is returned without a
// search.
std::size_t layer_level(const Dataset& ds, const std::string& level_dim) {
    if (ds.dim_size(level_dim) == 0) return 0;
    return data::surface_position(ds, level_dim);
}

// Averages over time and picks the surface level, or sums over the levels for a burden, depending
// on which dimensions the variable has. `step_lines` changes only how much is logged. The result
// is empty when the experiment, its datasets or the variable is missing.
std::optional<Dataset> experiment_layer(const extract_experiment_data_args& args, bool step_lines) {
    const std::string& exp_name = args.exp_name;
    const std::string& variable = args.variable;
    auto step = [&](std::string_view what) {
        if (step_lines) log::info("{} {}", what, exp_name);
    };
    log::info("Extracting data for experiment: {}, variable: {}", exp_name, variable);
    if (!args.datasets_mod_by_exp || !args.datasets_mod_by_exp->contains(exp_name)) {
        log::warning("Experiment {} not found in datasets_mod_by_exp", exp_name);
        return std::nullopt;
    }
    const auto& datasets = args.datasets_mod_by_exp->at(exp_name);
    if (datasets.empty()) {
        log::warning("No datasets found for experiment {}", exp_name);
        return std::nullopt;
    }
    step("Getting first dataset for");
    // Only the first dataset in the map's order is used, even when the experiment has several.
    const Dataset& ds = datasets.begin()->second;
    if (!ds.contains(variable)) {
        log::warning("Variable {} not found in dataset for {}", variable, exp_name);
        return std::nullopt;
    }
    if (step_lines) log::info("Accessing variable {} for {}", variable, exp_name);
    // The layer is reduced straight from the stored field, so that only the
    // (much smaller) results are allocated, never a copy of the field.
    const Variable& v = ds[variable];
    std::optional<std::string> level_dim;
    if (const std::string level = data::field_coordinates(ds, v).level; !level.empty()) level_dim = level;
    std::int64_t level_index = 0;
    if (args.use_burden) {
        step("Computing burden (vertical integral) for");
    } else if (level_dim) {
        level_index = static_cast<std::int64_t>(layer_level(ds, *level_dim));
        step("Selecting surface level for");
    }
    const bool over_time = v.has_dim("time");
    if (over_time) step("Averaging over time for");
    // Per cell the time average sums the same values in the same order
    // whether the one level is taken before or after it; a dimension of
    // length one is therefore reduced after the average, a longer one
    // before it (which copies one layer only). A column without any value
    // stays missing in the burden.
    auto vertical = [&](const Variable& x) {
        // Reads `level_dim` without a test, so it may only be called in the branches below where a
        // level was found. A burden asked of a field without levels therefore leaves the values
        // unsummed.
        return args.use_burden ? x.sum(*level_dim, true, 1) : x.isel(*level_dim, level_index);
    };
    auto time_mean = [&] {
        // A kept mean belongs to the whole field, so it helps only where time is averaged first.
        // The last branch averages an already reduced layer, whose storage is new, and does not
        // look here.
        if (auto kept = kept_time_mean(v)) return std::move(*kept);
        return v.mean("time", true);
    };
    Variable layer;
    if (!level_dim) {
        layer = over_time ? time_mean() : v;
    } else if (!over_time) {
        layer = vertical(v);
    } else if (v.dim_size(*level_dim) == 1) {
        layer = vertical(time_mean());
    } else {
        layer = vertical(v).mean("time", true);
    }
    // The reduced layer takes the field's attributes but an empty encoding, since the stored one
    // described the unreduced values. A field that was not reduced keeps both from the copy.
    if (level_dim || over_time) {
        layer.attrs = v.attrs;
        layer.encoding = Value::object();
    }
    // The layer with the dataset's coordinates along its dimensions (the
    // selected level as a scalar coordinate), in the dataset's order.
    Dataset field;
    field.attrs = ds.attrs;
    field.encoding = ds.encoding;
    for (const auto& name : ds.variable_names()) {
        if (name == variable) {
            field.set_data_var(name, std::move(layer));
            continue;
        }
        if (!ds.has_coord(name)) continue;
        const Variable& c = ds[name];
        bool fits = true;
        // A coordinate with a dimension the variable lacks is left out, as it would bring that
        // dimension into the result.
        for (const auto& d : c.dims()) fits = fits && v.has_dim(d);
        if (!fits) continue;
        // After averaging there is no single time left for such a coordinate to describe.
        if (over_time && c.has_dim("time")) continue;
        if (level_dim && c.has_dim(*level_dim)) {
            // A burden covers all levels, so its level coordinates are dropped; otherwise the same
            // index as for the layer is used, so the coordinate matches the values.
            if (!args.use_burden) field.set_coord(name, c.isel(*level_dim, level_index));
        } else {
            field.set_coord(name, c);
        }
    }
    return field;
}

// Tries the detected name first and then two usual spellings for each axis. A candidate counts
// only if it is a coordinate, is not a scalar and has no dimension foreign to the variable. Both
// axes must be found, or nothing is returned.
std::optional<std::pair<std::string, std::string>> horizontal_coords(const Dataset& field,
                                                                     const std::string& variable) {
    const data::FieldCoordinates c = data::field_coordinates(field, field[variable]);
    auto coord_name = [&](const std::string& found, const char* a, const char* b) -> std::optional<std::string> {
        for (const std::string& n : {found, std::string(a), std::string(b)}) {
            if (n.empty()) continue;
            if (!field.has_coord(n) || field[n].ndim() == 0) continue;
            bool ok = true;
            for (const auto& d : field[n].dims()) ok = ok && field[variable].has_dim(d);
            if (ok) return std::string(n);
        }
        return std::nullopt;
    };
    const auto lat = coord_name(c.lat, "lat", "latitude");
    const auto lon = coord_name(c.lon, "lon", "longitude");
    if (!lat || !lon) return std::nullopt;
    return std::pair{*lat, *lon};
}

// Widens the box by a tolerance taken from each axis before testing, so a grid line that should
// lie on an edge is not lost to rounding. With a tolerance of 0.01, a box ending at 60 still takes
// a line at 60.004.
Dataset cut_to_box(const Dataset& field, const std::pair<std::string, std::string>& lat_lon, const RegionBox& box) {
    const double lat_by = data::grid_line_tolerance(field[lat_lon.first].to_doubles());
    const double lon_by = data::grid_line_tolerance(field[lat_lon.second].to_doubles());
    const RegionBox edges{box.lat_min - lat_by, box.lat_max + lat_by, box.lon_min - lon_by, box.lon_max + lon_by};
    const style::RegionBox rule = edges.rule();
    // Latitude is a plain range test, while longitude goes through the box rule, which decides how
    // longitudes compare with the edges.
    const Mask m =
        Mask::numbers(field[lat_lon.first], [&](double v) { return v >= edges.lat_min && v <= edges.lat_max; }) &
        Mask::numbers(field[lat_lon.second], [&](double v) { return rule.contains_longitude(v); });
    return field.where(m, true);
}

// ---------------------------------------------------------------------------
// Collocated tables

std::optional<std::string> observation_column(const Table& table, const std::string& variable) {
    // The suffixed column wins when both exist; the plain name is the fallback.
    const std::string obs_column = variable + "_obs";
    if (table.has_column(obs_column)) return obs_column;
    if (table.has_column(variable)) return variable;
    log::error("Neither '{}' nor '{}' found in observation data", obs_column, variable);
    log::error("Available columns: {}", py_repr(table.columns()));
    return std::nullopt;
}

// Without `rows` the whole column is returned. With it, the mask must have at least one entry per
// row, as it is indexed without a check.
std::vector<double> column_values(const Column& column, const std::vector<bool>* rows) {
    std::vector<double> all = column.to_doubles();
    if (!rows) return all;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Compacts in place: `kept` does not run ahead of `i`, so no unread value is overwritten.
        // Values 5, 6, 7 with the mask true, false, true become 5, 7.
        if ((*rows)[i]) all[kept++] = all[i];
    }
    all.resize(kept);
    all.shrink_to_fit();
    return all;
}

std::optional<ObservationRows> observation_rows(const Table* table, const std::string& variable,
                                                const std::optional<std::vector<double>>& region_bounds) {
    if (!table || table->num_rows() == 0) {
        log::warning("No observation data available");
        return std::nullopt;
    }
    auto column = observation_column(*table, variable);
    if (!column) return std::nullopt;
    // `rows` counts the whole table, before the box is applied, so it can exceed the number of
    // values. The box is handed back so that the caller can cut model columns in the same way.
    ObservationRows out{.column = *column, .values = {}, .box = region_filter(*table, region_bounds),
                        .rows = table->num_rows()};
    const std::optional<std::vector<bool>> keep =
        out.box ? std::optional(rows_in_box(*table, *out.box)) : std::nullopt;
    out.values = column_values((*table)[*column], keep ? &*keep : nullptr);
    return out;
}

// Keeps the rows where both sides have a value, in row order. `obs_in` must already be cut by the
// same `rows` mask, because pairs are matched by position. `quiet` silences the expected failures
// and the progress lines, but not a length mismatch.
std::optional<Pairs> pair_with_column(const Table& table, const std::vector<double>& obs_in,
                                      const std::string& variable, const std::string& exp, bool quiet,
                                      const std::vector<bool>* rows, std::vector<bool>* paired) {
    const std::string model_column = variable + "_" + exp;
    if (!table.has_column(model_column)) {
        if (!quiet) {
            log::error("Column '{}' not found in collocated data. Available columns: {}", model_column,
                       py_repr(table.columns()));
            log::error("This suggests the collocated file doesn't have model data for {}.", exp);
            log::error("Make sure collocation was run with all experiments before plotting!");
        }
        return std::nullopt;
    }
    const std::vector<double> raw = column_values(table[model_column], rows);
    if (!quiet)
        log::info("Extracted {} model values for {} from collocated data (including {} NaNs)", raw.size(), exp,
                  count_nan(raw));
    // Of period means, the observations' over the times the experiment holds.
    const std::string obs_column = skill_stats::observation_column_for(table, variable, model_column);
    std::vector<double> held;
    // When another observation column belongs to this experiment, its values replace `obs_in` and
    // are cut by the same mask to stay aligned with the model values.
    if (obs_column != variable + "_obs") held = column_values(table[obs_column], rows);
    const std::vector<double>& obs = held.empty() ? obs_in : held;
    if (raw.size() != obs.size()) {
        log::error("CRITICAL ERROR: Data length mismatch after same-DataFrame extraction! obs={}, model={}",
                   obs.size(), raw.size());
        return std::nullopt;
    }
    Pairs p;
    // Room for the pairs alone (grown one by one, the arrays would take up
    // to twice their size).
    std::size_t valid = 0;
    // Indexes refer to the rows left after the cut, not to the table. It is reset here, so the
    // earlier returns leave the caller's vector untouched.
    if (paired) paired->assign(raw.size(), false);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Observations 1, NaN, 3 against model values 2, 5, NaN leave the single pair (1, 2) and
        // the marks true, false, false. Infinite values count as present.
        const bool pair = !std::isnan(obs[i]) && !std::isnan(raw[i]);
        valid += pair;
        if (paired && pair) (*paired)[i] = true;
    }
    p.ref.reserve(valid);
    p.exp.reserve(valid);
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!std::isnan(obs[i]) && !std::isnan(raw[i])) {
            p.ref.push_back(obs[i]);
            p.exp.push_back(raw[i]);
        }
    if (p.exp.empty()) {
        if (!quiet) log::error("No valid paired data points for {} (all contain NaN in obs or model)", exp);
        return std::nullopt;
    }
    if (!quiet) log::info("After joint NaN filtering: {} valid paired data points for {}", p.exp.size(), exp);
    return p;
}

std::string collocated_unit(const collocated_unit_args& args) {
    const Value& config = args.config;
    // Tested ahead of the lookups, so a configuration that switches conversion off overrides a
    // target unit in the model mapping.
    if (config.is_object() && config.contains("unit_to") && style::no_unit_conversion(config["unit_to"])) return "";
    const Value mod_mapping = style::get_var_crosswalk(
        {.data_type = std::string("mod"), .variable = args.var_spec, .region = args.region,
         .model_name = args.model_name});
    if (std::string unit = named_unit(mod_mapping, "unit_to"); !unit.empty()) return unit;
    if (std::string unit = named_unit(config, "unit_to"); !unit.empty()) return unit;
    if (!args.obs_type || args.obs_type->empty()) return "";
    const Value obs_mapping =
        style::get_var_crosswalk({.data_type = *args.obs_type, .variable = args.var_spec, .region = args.region});
    return style::get_unit_from_mapping(obs_mapping, *args.obs_type);
}

// Tells "no column names a unit", an empty optional, apart from whatever shared_unit makes of the
// texts once at least one does.
std::optional<std::string> drawn_columns_unit(const Value& units, const std::vector<std::string>& columns) {
    std::vector<std::string> named;
    bool any = false;
    for (const std::string& column : columns) {
        const Value u = get(units, column);
        const std::string text = u.is_string() ? py_strip(u.get<std::string>()) : std::string();
        any = any || (!text.empty() && text != "unknown");
        // Columns without a unit are passed on too, as empty texts, so shared_unit sees one entry
        // per drawn column.
        named.push_back(text);
    }
    if (!any) return std::nullopt;
    return style::shared_unit(named);
}

// ---------------------------------------------------------------------------
// Titles and files

std::string period_text(const std::optional<Timestamp>& start, const std::optional<Timestamp>& end) {
    // Both dates are required; one alone throws as well. The time of day is left out, giving for
    // example "2020-01-01 to 2020-01-31".
    if (!start || !end) throw TypeError("the title needs a start and an end date");
    return format_timestamp(*start, "%Y-%m-%d") + " to " + format_timestamp(*end, "%Y-%m-%d");
}

std::string average_text(const std::optional<std::string>& time_avg) {
    // An empty text is treated like none, which avoids a leading space: "monthly" gives "monthly
    // average", and "" gives "average".
    return time_avg && !time_avg->empty() ? *time_avg + " average" : std::string("average");
}

map_plots::DateArg date_arg(const std::optional<Timestamp>& t) {
    // The empty alternative of the variant stands for a missing date.
    if (!t) return std::monostate{};
    return *t;
}

void make_parent_folder(const std::string& base) {
    const auto parent = std::filesystem::path(base).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

}  // namespace zem::chart_data

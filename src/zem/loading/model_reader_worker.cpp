// The worker of the model loader, load_single_dataset: one model file read
// by its format (station CSV, column-model station NetCDF, gridded NetCDF in
// model_reader_netcdf.cpp, GRIB in model_reader_grib.cpp) and cut to the
// period, with why a file gave no dataset noted for the reading of many
// files; the debug texts the readers share.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/period.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/model_reader_internal.hpp"
#include "zem/loading/non_finite.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::model_reader {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

thread_local DropNote* drop_note = nullptr;

void note_drop(const char* cause, std::string detail) {
    if (drop_note) *drop_note = DropNote{cause, std::move(detail)};
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace detail

// ---- debug texts ---------------------------------------------------------------------

namespace {

std::string shape_text(const std::vector<std::size_t>& shape) {
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    std::vector<std::string> parts;
    for (auto s : shape) parts.push_back(std::to_string(s));
    return fmt::format("({})", join(parts, ", "));
}

}  // namespace

std::string detail::element_text(const Variable& v, std::size_t i) {
    return std::visit(
        [&](const auto& a) -> std::string {
            using T = typename std::decay_t<decltype(a)>::value_type;
            if constexpr (std::is_same_v<T, OptString>) {
                return a[i] ? py_repr(*a[i]) : "None";
            } else if constexpr (std::is_same_v<T, OptTime>) {
                return format_timestamp(a[i]);
            } else if constexpr (std::is_same_v<T, OptDuration>) {
                return format_duration(a[i]);
            } else {
                return py_str(a[i]);
            }
        },
        v.data());
}

// The first `limit` values (all with limit 0) in list form.
std::string detail::values_text(const Variable& v, std::size_t limit) {
    const std::size_t n = limit == 0 ? v.size() : std::min(limit, v.size());
    std::vector<std::string> parts;
    parts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) parts.push_back(element_text(v, i));
    return fmt::format("[{}]", join(parts, ", "));
}

std::string detail::numbers_text(const std::vector<double>& xs) {
    std::vector<std::string> parts;
    parts.reserve(xs.size());
    for (double x : xs) parts.push_back(py_str(x));
    return fmt::format("[{}]", join(parts, ", "));
}

std::string detail::dims_text(const Dataset& ds) {
    std::vector<std::string> parts;
    for (const auto& [name, size] : ds.dims()) parts.push_back(fmt::format("{}: {}", py_repr(name), size));
    return fmt::format("{{{}}}", join(parts, ", "));
}

namespace {

bool has_coord_or_dim(const Dataset& ds, const std::string& name) { return ds.has_coord(name) || ds.has_dim(name); }

// ---- common tail ---------------------------------------------------------------------------

// True when `time` is the dimension coordinate of `ds` and every one of its
// times lies in [lo, hi], so that the period cut would keep everything.
bool all_times_within(const Dataset& ds, const Timestamp& lo, const Timestamp& hi) {
    if (!ds.has_coord("time")) return false;
    const Variable& t = ds["time"];
    if (t.dtype() != VarType::time || t.dims() != std::vector<std::string>{"time"}) return false;
    const auto& v = t.values<OptTime>();
    return std::all_of(v.begin(), v.end(), [&](const OptTime& x) { return x && *x >= lo && *x <= hi; });
}

// Whether the file of `ds` holds a time dimension without a step (a run
// that died after creating its output, a file still being written, a copy
// that kept only the header), as stored: a reading that left out the
// steps outside the period gives the file's length in its encoding.
bool holds_no_time_step(const Dataset& ds) {
    if (!ds.has_dim("time")) return false;
    const Value& in_file = ds.encoding.contains("dims_in_file") ? ds.encoding["dims_in_file"] : Value();
    if (in_file.is_object() && in_file.contains("time") && in_file["time"].is_number()) {
        return in_file["time"].get<double>() == 0;
    }
    return ds.dim_size("time") == 0;
}

}  // namespace

void detail::skip_outside_period(const std::string& f) {
    log::warning("  Skipping {}: no data in requested time range", base_name(f));
    note_drop(loading::kDroppedNoDataInPeriod);
}

std::optional<std::pair<Timestamp, Dataset>> detail::finish(const Timestamp& file_date, const std::string& f,
                                                            Dataset ds, Clock::time_point start_load,
                                                            const load_single_dataset_args& args) {
    const double duration = std::chrono::duration<double>(Clock::now() - start_load).count();
    if (duration > 5.0) log::warning("Loading {} took {:.1f} seconds!", base_name(f), duration);
    if (args.debug) {
        for (const std::string name : {"lat", "lon"}) {
            if (!has_coord_or_dim(ds, name)) continue;
            const Variable coord = ds.index(name);
            log::debug("{} shape: {}", name, shape_text(coord.shape()));
            log::debug("{} values (first 10): {}", name, values_text(coord, 10));
        }
    }

    // Such a file is found for its days and cannot serve them, whatever the
    // period: the caller counts it among the files it could not use.
    if (holds_no_time_step(ds)) {
        log::warning("  Skipping {}: it holds no time step", base_name(f));
        note_drop(loading::kDroppedNoTimeStep);
        return std::nullopt;
    }
    if (ds.has_coord("time") && args.start_date && args.end_date) {
        const std::size_t time_before = ds.has_dim("time") ? ds.dim_size("time") : 1;
        const RequestedPeriod period = requested_period(*args.start_date, *args.end_date);
        bool empty = false;
        if (ds.has_dim("time")) {
            if (!all_times_within(ds, period.first, period.last)) ds = ds.sel_range("time", period.first, period.last);
            empty = ds.dim_size("time") == 0;
        } else {
            // A single time value: the file is kept when it lies in the
            // period (a step without a time lies in none).
            const Variable& time = ds["time"];
            if (time.dtype() == VarType::time) {
                const auto& t = time.values<OptTime>();
                empty = std::none_of(t.begin(), t.end(), [&](const OptTime& x) { return x && period.contains(*x); });
            } else {
                const auto t = as_times(time);
                empty = std::none_of(t.begin(), t.end(), [&](const Timestamp& x) { return period.contains(x); });
            }
        }
        const std::size_t time_after = empty ? 0 : (ds.has_dim("time") ? ds.dim_size("time") : 1);
        if (args.debug && time_after != time_before) {
            log::debug("  Filtered time: {} → {} timesteps (kept {} to {})", time_before, time_after,
                       format_timestamp(period.first), format_timestamp(period.last));
        }
        if (empty) {
            skip_outside_period(f);
            return std::nullopt;
        }
    }
    // An infinity in its values is a missing value (the loaders' rule), in
    // what is kept of the period only.
    if (const auto parts = loading::infinities_as_missing(ds); !parts.empty()) {
        log::warning("{}", loading::not_finite_text("Model", f, parts));
    }
    if (args.debug) log::info("Loaded {}", f);
    return std::make_pair(file_date, std::move(ds));
}

// ---- station CSV -----------------------------------------------------------------------

std::optional<Dataset> detail::read_station_csv(const std::string& f, const load_single_dataset_args& args) {
    // Station ids are the texts the file writes ("007" and "7" are two).
    Table df = read_csv(f, {.parse_dates = {"DATEON"},
                            .texts = {"SITE_ID", "site_id", "STATION_ID", "station_id"},
                            .max_columns = kMaxInputColumns});
    // A table of its header alone holds no time step, as a NetCDF file
    // whose time dimension is empty: found for its days, it cannot serve
    // them.
    if (df.num_rows() == 0) {
        log::warning("  Skipping {}: it holds no time step", base_name(f));
        note_drop(loading::kDroppedNoTimeStep);
        return std::nullopt;
    }
    const bool has_region = args.region_bounds && !args.region_bounds->empty();
    if (df.has_column("LATITUDE") && df.has_column("LONGITUDE") && has_region) {
        df.set("LONGITUDE", lambda2(df["LONGITUDE"]));
        const RegionBounds& rb = *args.region_bounds;
        if (rb.size() != 4) {
            throw ValueError(fmt::format("region_bounds must hold 4 values (min_lat, max_lat, min_lon, max_lon), not {}",
                                         rb.size()));
        }
        const style::RegionBox box(rb[0], rb[1], rb[2], rb[3]);
        const auto lat = df["LATITUDE"].to_doubles();
        const auto lon = df["LONGITUDE"].to_doubles();
        std::vector<bool> inside(df.num_rows());
        bool any = false;
        for (std::size_t i = 0; i < inside.size(); ++i) {
            inside[i] = box.contains(lat[i], lon[i]);
            any = any || inside[i];
        }
        if (!any) {
            if (args.debug) log::debug("Skipping {}: no stations in selected region.", base_name(f));
            note_drop(loading::kDroppedNoStationInRegion);
            return std::nullopt;
        }
        df = df.filter(inside);
    }
    Dataset ds = Dataset::from_table(df, {"DATEON"});
    ds.encoding["source"] = f;  // the file the later steps' messages name
    return ds;
}

// ---- column-model station NetCDF -------------------------------------------------------

std::optional<Dataset> detail::read_station_netcdf(const std::string& var, const std::string& f,
                                                   const load_single_dataset_args& args) {
    if (args.debug) log::debug("Loading column-model station output (ver0d NetCDF): {}", f);
    const auto [netcdf_var, unit] = style::resolve_variable_ver0d(args.data_type, var);
    Value metadata;
    {
        // Opened only for its summary; released at the end of this block.
        const Dataset raw_ds = open_netcdf(f, false);
        metadata = utils::summarize_model_data_dataset(raw_ds, args.data_type, f, args.debug);
    }
    auto ds = utils::load_model_sites_to_dataframe({.files = {f},
                                                   .variable = netcdf_var,
                                                   .region_bounds = args.region_bounds,
                                                   .start_date = args.start_date,
                                                   .end_date = args.end_date,
                                                   .debug = args.debug});
    if (!ds) return std::nullopt;
    if (!ds->has_data_var(netcdf_var)) {
        throw KeyError(fmt::format("The station reader returned no variable {}", py_repr(netcdf_var)));
    }
    if (netcdf_var != var) *ds = ds->rename({{netcdf_var, var}});
    ds->attrs["metadata"] = std::move(metadata);
    if (args.outdir && !args.outdir->empty()) {
        utils::export_metadata(*ds, base_name(f), *args.outdir + "/metadata/", args.debug);
    }
    return ds;
}

// ---- pieces -------------------------------------------------------------------------------

Column lambda2(const Column& longitudes) {
    switch (longitudes.dtype()) {
        case DType::int64: {
            std::vector<std::int64_t> out = longitudes.ints();
            for (auto& x : out) x = lambda2(x);
            return Column(std::move(out));
        }
        case DType::float64: {
            std::vector<double> out = longitudes.floats();
            for (auto& x : out) x = lambda2(x);
            return Column(std::move(out));
        }
        default:
            throw TypeError(fmt::format("'<' not supported between a {} longitude and 0",
                                        dtype_name(longitudes.dtype())));
    }
}

Timestamp adjusted_end_date(const Timestamp& end_date) { return requested_period(end_date, end_date).last; }

// ---- the worker ------------------------------------------------------------------------------

std::optional<std::pair<Timestamp, Dataset>> load_single_dataset(const std::string& var,
                                                                 const FileDatePath& file_date_f_tuple,
                                                                 const load_single_dataset_args& args) {
    const auto& [file_date, f] = file_date_f_tuple;
    const std::string ext = lower_extension(f);
    try {
        const auto start_load = Clock::now();
        std::optional<Dataset> ds;
        if (ext == ".csv") {
            ds = read_station_csv(f, args);
        } else if (ext == ".nc" || ext == ".netcdf") {
            ds = args.use_ver0d_mod ? read_station_netcdf(var, f, args) : read_gridded_netcdf(f, args);
        } else if (is_grib_file(f)) {
            ds = read_grib(var, f, args);
        } else {
            if (args.debug) log::warning("Unsupported file format: {}", f);
            note_drop(loading::kDroppedFormat);
            return std::nullopt;
        }
        if (!ds) return std::nullopt;
        return finish(file_date, f, std::move(*ds), start_load, args);
    } catch (const std::exception& e) {
        log::warning("Failed to load {}: {}", f, e.what());
        note_drop(loading::kDroppedFailed, e.what());
        return std::nullopt;
    }
}

}  // namespace zem::model_reader

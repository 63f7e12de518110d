// The model loader's entry (load_model_data, load_model_files): the chosen
// files (model_reader_files.cpp) read in a pool of worker threads
// (load_single_dataset, model_reader_worker.cpp), longitudes into 0..360,
// the first dataset's metadata reported, and the variable transformed when
// its context asks for it.
#include "zem/loading/model_reader.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/loading/model_reader_internal.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::model_reader {

using namespace detail;

namespace {

bool is_bounds_name(const std::string& name);

// How far the two copies of each repeated meridian (`copies`: positions
// (copy, kept) along dimension `axis` of a variable of `shape`, sorted by
// copy) hold other values, per meridian: the largest difference of two
// values, NaN where they differ only by values one copy lacks; none where
// every value is the same (missing in both counts as the same). The values
// the kept copy lacks are taken from the other copy where it holds them
// (as a field given twice in a GRIB file fills the cells its first message
// leaves missing), counted in `filled`. One pass over the values in the
// order they are stored, whatever the number of copies (a grid twice round
// the globe holds every meridian twice).
template <class T>
std::vector<std::optional<double>> compare_copies(Array<T>& values, const std::vector<std::size_t>& shape,
                                                  std::size_t axis,
                                                  const std::vector<std::pair<std::size_t, std::size_t>>& copies,
                                                  std::size_t& filled) {
    std::size_t outer = 1, inner = 1;
    for (std::size_t d = 0; d < axis; ++d) outer *= shape[d];
    for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
    const std::size_t n = shape[axis];
    std::vector<std::optional<double>> by(copies.size());
    T* data = values.data();
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t c = 0; c < copies.size(); ++c) {
            const auto [copy, kept] = copies[c];
            const T* a = data + (o * n + copy) * inner;
            T* b = data + (o * n + kept) * inner;
            std::optional<double>& largest = by[c];
            for (std::size_t k = 0; k < inner; ++k) {
                if (a[k] == b[k]) continue;  // the same value (NaN is none)
                const bool nan_a = std::isnan(static_cast<double>(a[k])), nan_b = std::isnan(static_cast<double>(b[k]));
                if (nan_a && nan_b) continue;
                const double d = nan_a || nan_b ? std::nan("")
                                                : std::abs(static_cast<double>(a[k]) - static_cast<double>(b[k]));
                if (!largest || std::isnan(*largest) || d > *largest) largest = d;
                if constexpr (std::is_floating_point_v<T>) {
                    if (nan_b) {
                        b[k] = a[k];
                        ++filled;
                    }
                }
            }
        }
    }
    return by;
}

// A grid that stores a meridian twice (longitudes 0 to 360, -180 to 180, a
// halo, two turns) holds one column twice: every step would count it twice
// (a region's mean, a station's box, the pairs of a scatter). The second
// copy is left out, in place (data::meridian_copies, the one rule of every
// reader: GRIB and NetCDF files both pass here, before their longitudes
// are moved into 0..360), the column stored first kept. Where the copies
// hold other values in a data variable, the file is warned of, naming the
// meridian, its two longitudes as stored and the copy read, whose values
// missing are taken from the other copy where it holds them; equal copies
// (a halo's) are left out without a word.
void leave_out_repeated_meridians(Dataset& ds, const std::string& file, bool debug) {
    for (const auto& dim : ds.dim_names()) {
        if (!ds.contains(dim) || data::coordinate_role(ds, dim) != data::CoordinateRole::longitude) continue;
        const Variable& lon = ds[dim];
        if (lon.ndim() != 1 || lon.dims().front() != dim || !lon.is_numeric()) continue;
        const std::vector<double> values = lon.to_doubles();
        const auto copies = data::meridian_copies(values);
        if (copies.empty()) continue;
        // The first meridian whose copies differ, in the first data
        // variable where they do, and how many meridians differ.
        std::optional<std::pair<std::size_t, std::size_t>> first;
        std::string first_var;
        double first_by = 0;
        std::size_t differing = 0, filled = 0;
        // The data variables along the longitudes (bounds are no values of
        // the meridian), each with the position of the longitudes among
        // its dimensions.
        std::vector<std::pair<std::string, std::size_t>> along;
        for (const auto& name : ds.data_var_names()) {
            if (is_bounds_name(name)) continue;
            const auto& dims = ds[name].dims();
            const auto at = std::find(dims.begin(), dims.end(), dim);
            if (at != dims.end()) along.emplace_back(name, static_cast<std::size_t>(at - dims.begin()));
        }
        // Each variable's copies compared (and the kept copy's missing
        // values filled) in one pass; then, meridian by meridian, the
        // variables where its copies differ.
        std::vector<std::vector<std::optional<double>>> by_variable;
        for (const auto& [name, axis] : along) {
            Variable& v = ds[name];
            if (v.dtype() == VarType::float32) {
                by_variable.push_back(compare_copies(v.mutable_values<float>(), v.shape(), axis, copies, filled));
            } else if (v.dtype() == VarType::float64) {
                by_variable.push_back(compare_copies(v.mutable_values<double>(), v.shape(), axis, copies, filled));
            } else if (v.dtype() == VarType::int64) {
                by_variable.push_back(
                    compare_copies(v.mutable_values<std::int64_t>(), v.shape(), axis, copies, filled));
            } else {
                by_variable.emplace_back(copies.size());
            }
        }
        for (std::size_t c = 0; c < copies.size(); ++c) {
            bool differs = false;
            for (std::size_t k = 0; k < along.size(); ++k) {
                const std::optional<double>& by = by_variable[k][c];
                if (!by) continue;
                if (!first) {
                    first = copies[c];
                    first_var = along[k].first;
                    first_by = *by;
                }
                differs = true;
            }
            if (differs) ++differing;
        }
        if (first) {
            const auto [copy, kept] = *first;
            log::warning("{}: its longitudes '{}' hold {:g} and {:g}, one meridian, whose copies differ in '{}' {}: the "
                         "copy at {:g}, stored first, is read{}{}",
                         file, dim, values[kept], values[copy], first_var,
                         std::isnan(first_by) ? std::string("(a value missing in one copy)")
                                              : fmt::format("by up to {:g}", first_by),
                         values[kept],
                         differing > 1 ? fmt::format(", and the copy stored first of {} more meridian(s) whose copies "
                                                     "differ",
                                                     differing - 1)
                                       : std::string(),
                         filled > 0 ? fmt::format(", {} value(s) the copy read lacks taken from the other copy", filled)
                                    : std::string());
        }
        std::vector<std::size_t> keep;
        keep.reserve(values.size() - copies.size());
        for (std::size_t k = 0, t = 0; k < values.size(); ++k) {
            if (t < copies.size() && copies[t].first == k) {
                ++t;
            } else {
                keep.push_back(k);
            }
        }
        if (debug) {
            log::debug("{}: '{}' holds {} meridian(s) twice (the column at {:g} among them); each is read once", file,
                       dim, copies.size(), values[copies.front().first]);
        }
        ds.keep_positions(dim, keep);
    }
}

// ---- first-dataset report -----------------------------------------------------------

// "Inferred time resolution: ..." from the mean spacing of `time`.
void report_time_resolution(const Dataset& ds) {
    if (!ds.has_coord("time")) return;
    const Variable& t = ds["time"];
    // Only a time axis along its own dimension has spacings.
    if (t.dtype() != VarType::time || t.ndim() != 1 || t.dims()[0] != "time") return;
    const auto& v = t.values<OptTime>();
    __int128 sum = 0;
    std::int64_t n = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (!v[i] || !v[i - 1]) continue;
        sum += (*v[i] - *v[i - 1]).count();
        ++n;
    }
    if (n == 0) return;
    const auto mean_dt = static_cast<std::int64_t>(sum / n / kNanosecondsPerSecond);
    if (mean_dt < 7200) {
        log::debug("Inferred time resolution: Hourly");
    } else if (mean_dt < 172800) {
        log::debug("Inferred time resolution: Daily");
    } else {
        log::debug("Inferred time resolution: Monthly or coarser");
    }
}

// ---- the variable's transformation ---------------------------------------------------

bool is_bounds_name(const std::string& name) { return name.size() >= 5 && name.ends_with("_bnds"); }

// The data variable to transform: `model_var`, else `var`, else the first
// whose name contains or is contained in either; never a bounds variable.
std::optional<std::string> variable_to_transform(const Dataset& ds, const std::string& model_var,
                                                 const std::string& var) {
    for (const auto& name : {model_var, var}) {
        if (ds.has_data_var(name) && !is_bounds_name(name)) return name;
    }
    const auto related = [](const std::string& a, const std::string& b) {
        return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
    };
    for (const auto& dv : ds.data_var_names()) {
        if (is_bounds_name(dv)) continue;
        if (related(model_var, dv) || related(var, dv)) return dv;
    }
    return std::nullopt;
}

// The transformation a variable context asks for; none when it asks for
// none (no operation, or a target unit that the collocation converts to).
struct Transformation {
    std::string model_op;
    double model_fac = 1.0;
    std::string model_var;
    std::optional<std::string> var_spec;
};

std::optional<Transformation> transformation_of(const std::string& var, const Value& ctx, bool debug) {
    if (!truthy(ctx)) return std::nullopt;
    const Value op_value = get(ctx, "model_op");
    const Value fac_value = get(ctx, "model_fac", 1.0);
    // A target unit leaves the values to be converted from the unit they carry.
    const Value target_unit = get(ctx, "unit_to");
    const bool skip_transform = truthy(target_unit) && !style::no_unit_conversion(target_unit);
    if (!truthy(op_value) || skip_transform) return std::nullopt;
    Transformation t;
    t.model_op = text_of(op_value);
    if (!fac_value.is_number()) {
        throw TypeError(fmt::format("model_fac must be a number, not {}", value_type_name(fac_value)));
    }
    t.model_fac = fac_value.get<double>();
    if (debug) log::debug("Applying transformation to model data: {} {:g}", t.model_op, t.model_fac);

    const Value model_var_value = get(ctx, "model_var");
    t.model_var = model_var_value.is_null() ? var : text_of(model_var_value);
    const Value spec_value = get(ctx, "variable_spec");
    if (!spec_value.is_null()) t.var_spec = text_of(spec_value);
    return t;
}

void transform_dataset(Dataset& ds, const Timestamp& file_date, const std::string& var, const Transformation& t,
                       bool debug) {
    const std::string key = format_timestamp(file_date);
    const auto data_var = variable_to_transform(ds, t.model_var, var);
    if (!data_var) {
        if (debug) log::debug("  Warning: Could not find variable to transform in dataset {}", key);
        return;
    }
    ds.set_data_var(*data_var, utils::apply_data_transformation(ds[*data_var], t.model_op, t.model_fac));
    Variable& v = ds[*data_var];
    const std::string original_unit = v.attrs.contains("units") ? text_of(v.attrs["units"]) : "unknown";
    v.attrs["units"] = utils::get_transformed_unit_label(original_unit, t.model_op, t.model_fac, t.var_spec);
    if (debug) log::debug("  Transformed {} in dataset {}", *data_var, key);
}

// What a reading of the steps [first, last) of the time coordinate `coord`
// (as stored, its units among its attributes) reports of them, as the
// reader of a file says it (decode_netcdf_times, time_axis_report): a
// stored type too coarse for the step between them, and times that keep
// their stored times. None for times that do not decode.
std::vector<std::string> time_report_for(const Variable& coord,
                                         const std::optional<std::pair<std::size_t, std::size_t>>& steps) {
    if (!steps || coord.ndim() != 1 || steps->second > coord.size() || steps->second < steps->first + 2) return {};
    try {
        std::vector<std::size_t> positions(steps->second - steps->first);
        std::iota(positions.begin(), positions.end(), steps->first);
        Variable whole = coord;
        note_time_axis(whole);
        Dataset one;
        one.set_coord("time", whole.isel(coord.dims()[0], positions).rename_dims({{coord.dims()[0], "time"}}));
        one = decode_netcdf_times(std::move(one));
        return time_axis_report(0, get_string(one["time"].encoding, "_time_too_coarse"),
                                get_string(one["time"].encoding, "_time_indistinct"));
    } catch (const std::exception&) {
    }
    return {};
}

// Reads `files` and calls on_read(file, dataset) on the calling thread
// for each file as its reading completes, longitudes already in 0..360.
// With `one_by_one` and one worker the files are read in the given order on
// the calling thread, each handed over before the next is started, and a
// file that its plan reads in parts (ReadPlan::part_bytes) hands its first
// part to on_read and the later ones to on_part.
void read_model_files(const load_model_data_args& args, const std::vector<FileDatePath>& files, bool one_by_one,
                      const ModelDatasetSink& on_read,
                      const std::function<const NetcdfNarrowing*(const FileDatePath&)>& narrowing = {},
                      const ModelDatasetSink& on_part = {}) {
    const bool debug = args.debug;
    // Only the first file's task gets the caller's debug.
    struct Task {
        FileDatePath pair;
        bool debug;
        const NetcdfNarrowing* narrowing;
        bool later_part = false;
    };
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < files.size(); ++i) {
        tasks.push_back({files[i], i == 0 && debug, narrowing ? narrowing(files[i]) : nullptr, false});
    }
    const load_single_dataset_args common{.variable = args.var,
                                          .region_bounds = args.region_bounds,
                                          .data_type = args.mod_type,
                                          .lazy_load_nc = args.lazy_load_nc,
                                          .use_ver0d_mod = args.use_ver0d_mod,
                                          .start_date = args.start_date,
                                          .end_date = args.end_date,
                                          .outdir = args.outdir,
                                          .use_forecast = args.use_forecast};
    using Result = std::optional<std::pair<Timestamp, Dataset>>;
    std::vector<DropNote> notes(tasks.size());  // each written by its own task only
    auto read = [&](const Task& task) {
        load_single_dataset_args task_args = common;
        task_args.debug = task.debug;
        task_args.narrowing = task.narrowing;
        task_args.later_part = task.later_part;
        if (args.before_reading) args.before_reading(task.pair.second);
        // This thread's note, its place taken once.
        DropNote*& note = drop_note;
        note = &notes[static_cast<std::size_t>(&task - tasks.data())];
        auto result = load_single_dataset(args.var, task.pair, task_args);
        note = nullptr;
        // Each meridian once, and longitudes into 0..360, while the other
        // files are still being read: re-sorting a field is a copy of it. A failure here is
        // not the file's: it reaches the caller once the pool is done.
        if (result) {
            leave_out_repeated_meridians(result->second, task.pair.second, task.debug);
            result->second = utils::normalize_longitude_to_0_360(std::move(result->second), "lon", debug);
        }
        return result;
    };
    if (args.dropped) args.dropped->read += tasks.size();
    bool first = true;
    auto take = [&](Result& result, std::size_t index) {
        if (args.progress) args.progress->update();
        if (!result) {
            if (args.dropped) {
                const DropNote& n = notes[index];
                args.dropped->add(tasks[index].pair.second, n.cause.empty() ? loading::kDroppedNothingRead : n.cause,
                                  n.detail);
            }
            return;
        }
        if (first) {
            utils::print_metadata(result->second, tasks[index].pair.second, debug);
            if (debug) report_time_resolution(result->second);
            first = false;
        }
        on_read(tasks[index].pair, std::move(result->second));
    };
    // A file whose reading plan says it is read in parts (ReadPlan::
    // part_bytes): its steps (learnt as its first part, one step, is
    // read), then as many steps at a time as hold about part_bytes of
    // values. A plan that says not: the file at once, as planned.
    auto read_in_parts = [&](std::size_t i) {
        Task& task = tasks[i];
        std::optional<std::pair<std::size_t, std::size_t>> whole;
        std::size_t next = 0, k = 1;  // the part [next, next + k) of the steps
        std::size_t part_bytes = 0;
        NetcdfNarrowing narrower = *task.narrowing;
        std::string range_dim;
        // Whether the stored times can carry their step, and which keep
        // their stored times, is said of the steps the file is read on, all
        // parts together, as a reading at once says it: a part alone (the
        // first is one step) cannot tell.
        std::vector<std::string> time_report;
        narrower.plan = [&, plan = task.narrowing->plan](const FileHeader& header) {
            ReadPlan p = plan(header);
            range_dim = p.time_dim;
            part_bytes = p.part_bytes;
            whole = p.steps;
            if (part_bytes == 0 || !whole || whole->first >= whole->second) return p;
            if (next == 0 && header.coordinates.contains(p.time_dim)) {
                time_report = time_report_for(header.coordinates[p.time_dim], p.steps);
            }
            const std::size_t first = whole->first + next;
            p.steps.emplace(first, std::min(first + k, whole->second));
            return p;
        };
        task.narrowing = &narrower;
        // What the reader logs of the file comes once: a later part's
        // record that an earlier part made already is let go.
        std::set<std::pair<log::Level, std::string>> logged;
        auto read_part = [&] {
            std::vector<log::HeldRecord> held;
            Result part;
            {
                const log::HoldOnThisThread hold(held);
                part = read(task);
            }
            std::erase_if(held, [&](const log::HeldRecord& r) { return !logged.emplace(r.level, r.message).second; });
            log::release(held);
            return part;
        };
        Result result = read_part();
        const bool parts =
            result && part_bytes > 0 && whole && whole->first < whole->second && whole->first + 1 < whole->second;
        if (parts) {
            // Said once: the first part may have said a line of it already.
            for (const auto& line : time_report) {
                const std::string text = fmt::format("{}: {}", task.pair.second, line);
                if (logged.emplace(log::Level::warning, text).second) log::warning("{}", text);
            }
        }
        if (parts) {
            std::size_t bytes = 0;
            for (const auto& name : result->second.variable_names()) {
                const Variable& v = result->second[name];
                if (!range_dim.empty() && v.has_dim(range_dim) && v.is_numeric()) {
                    bytes += v.size() * (v.dtype() == VarType::float32 ? 4 : 8);
                }
            }
            k = std::max<std::size_t>(1, part_bytes / std::max<std::size_t>(1, bytes));
            // The first part is described as the whole range (print_metadata).
            Value& in_file = result->second.encoding["dims_in_file"];
            if (!in_file.is_object()) in_file = Value::object();
            in_file[range_dim] = whole->second - whole->first;
        }
        take(result, i);
        if (!parts) return;
        task.debug = false;
        task.later_part = true;
        for (next = 1; whole->first + next < whole->second; next += k) {
            Result more = read_part();
            // A file whose first part was read and a later part not (the
            // cause logged) would count for less than it holds.
            if (!more) {
                throw RuntimeError(fmt::format("{} could not be read past its first {} time steps",
                                               task.pair.second, next));
            }
            on_part(task.pair, std::move(more->second));
        }
    };
    pool::check_max_workers(args.max_workers);
    if (one_by_one && args.max_workers == 1) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            if (on_part && tasks[i].narrowing && tasks[i].narrowing->plan) {
                read_in_parts(i);
                continue;
            }
            Result result = read(tasks[i]);
            take(result, i);
        }
        return;
    }
    pool::for_each_completed(tasks, args.max_workers, read,
                             [&](pool::Completed<Result>& done) { take(done.value(), done.index()); });
}

}  // namespace

ModelDatasets load_model_data(const load_model_data_args& args) {
    const bool debug = args.debug;
    log::frame_start(debug, "load_model_data");
    ModelDatasets model_datasets;
    log::debug("Loading model data from {} to {} for experiment {}, variable {}", format_timestamp(args.start_date),
               format_timestamp(args.end_date), args.exp, args.var);
    std::vector<LeftOutFile> left_out;
    const auto files = args.files ? std::optional(*args.files) : find_model_files(args, &left_out);
    if (!files) return model_datasets;
    log_left_out(args.exp, left_out);
    // With the fields named, the bound on values a gridded NetCDF file
    // never wrote counts theirs only (see NetcdfNarrowing::fields).
    NetcdfNarrowing fields;
    fields.fields = args.fields;
    // Stored in the files' order once all are read, whatever the order the
    // threads finish them in.
    std::map<FileDatePath, Dataset> read;
    read_model_files(args, *files, false, [&](const FileDatePath& file, Dataset&& ds) {
        read.insert_or_assign(file, std::move(ds));
    }, [&](const FileDatePath&) -> const NetcdfNarrowing* { return args.fields.empty() ? nullptr : &fields; });
    for (const auto& file : *files) {
        if (const auto it = read.find(file); it != read.end()) model_datasets.emplace(file, std::move(it->second));
    }
    read.clear();
    if (const auto t = transformation_of(args.var, args.variable_context, debug)) {
        for (auto it = model_datasets.begin(); it != model_datasets.end(); ++it) {
            transform_dataset(it.value(), it->first.first, args.var, *t, debug);
        }
    }
    log::frame_end(debug, "load_model_data");
    return model_datasets;
}

std::size_t load_model_files(const load_model_data_args& args, const std::vector<FileDatePath>& files,
                             const ModelDatasetSink& sink,
                             const std::function<const NetcdfNarrowing*(const FileDatePath&)>& narrowing) {
    const bool debug = args.debug;
    log::frame_start(debug, "load_model_files");
    std::size_t handed = 0;
    const auto t = transformation_of(args.var, args.variable_context, debug);
    auto transformed = [&](const ModelDatasetSink& to) {
        return [&, to](const FileDatePath& file, Dataset&& ds) {
            if (t) transform_dataset(ds, file.first, args.var, *t, debug);
            to(file, std::move(ds));
        };
    };
    read_model_files(args, files, true, transformed([&](const FileDatePath& file, Dataset&& ds) {
        ++handed;
        sink(file, std::move(ds));
    }), narrowing, args.more_parts ? transformed(args.more_parts) : ModelDatasetSink());
    log::frame_end(debug, "load_model_files");
    return handed;
}

}  // namespace zem::model_reader

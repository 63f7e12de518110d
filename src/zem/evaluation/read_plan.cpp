// The reading decision of a run's model files and the levels its steps
// keep, from the coordinates data::field_coordinates recognises.
#include "zem/evaluation/read_plan.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace {

// The positions of the time steps inside the period, as one range from
// the first to the last of them, given the time coordinate as stored; none
// (every position) when its times are not CF times that rise from step to
// step, or when none lies inside.
std::optional<std::pair<std::size_t, std::size_t>> steps_inside(const Variable& coord,
                                                                const RequestedPeriod& period) {
    // The decoding works on a dataset, so the coordinate is wrapped alone in one. If the result is
    // still not of the time type, the times could not be read as CF times and no range is given.
    Dataset one;
    one.set_coord("time", coord);
    one = decode_netcdf_times(std::move(one));
    const Variable& t = one["time"];
    if (t.dtype() != VarType::time || t.ndim() != 1) return std::nullopt;
    const auto& times = t.values<OptTime>();
    std::optional<std::pair<std::size_t, std::size_t>> out;
    // The range is half-open. With daily steps on days 1 to 5 and a period covering days 2 and 3,
    // position 1 sets {1, 2} and position 2 moves the end, giving {1, 3}.
    for (std::size_t i = 0; i < times.size(); ++i) {
        // The check runs to the last step, beyond the period too: one missing, repeated or falling
        // time anywhere discards a range already found. The previous time can be dereferenced
        // because a missing one has already returned.
        if (!times[i] || (i > 0 && !(*times[i - 1] < *times[i]))) return std::nullopt;
        if (!period.contains(*times[i])) continue;
        if (!out) out.emplace(i, i + 1);
        out->second = i + 1;
    }
    return out;
}

// The coordinates of a field along `dims`: field_coordinates of a
// variable on those dimensions.
data::FieldCoordinates coordinates_of(const Dataset& coords, const std::vector<std::string>& dims) {
    // Lengths of 0 let the variable carry the dimension names with an empty value vector, so no
    // field values are needed to recognise the coordinates.
    std::vector<std::size_t> shape(dims.size(), 0);
    return data::field_coordinates(coords, Variable(dims, shape, std::vector<double>{}));
}

}  // namespace

std::optional<std::vector<std::size_t>> station_levels(const Dataset& coords, const data::FieldCoordinates& c,
                                                       const std::vector<std::string>& dims, const Value& config) {
    if (dims.size() != 4 || c.level.empty() || c.lat.empty() || c.lon.empty()) return std::nullopt;
    // With four dimensions, finding each of these names exactly once means there is no other;
    // their order is free.
    for (const std::string& d : {std::string("time"), c.level, c.lat, c.lon}) {
        if (std::count(dims.begin(), dims.end(), d) != 1) return std::nullopt;
    }
    if (has_key(config, "spatial_interp_method") && config["spatial_interp_method"] != "nearest") {
        return std::nullopt;
    }
    if (!coords.contains(c.level)) return std::nullopt;
    const Variable& coord = coords[c.level];
    // The refusal of an empty coordinate also keeps levels.at(series) below from throwing for want
    // of any element.
    if (coord.ndim() != 1 || coord.dims()[0] != c.level || !coord.is_numeric() || coord.size() == 0) {
        return std::nullopt;
    }
    const std::vector<double> levels = coord.to_doubles();
    Dataset levels_only;
    levels_only.set_coord(c.level, coord);
    const auto series = static_cast<std::size_t>(
        style::get_surface_level_index(levels_only, c.level, get(config, "model_level", Value()), false));
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        // Compared by value, not by position, so duplicates stay together: for levels 1000, 850,
        // 850 and series 1, positions 1 and 2 are kept.
        if (levels[i] == levels.at(series)) keep.push_back(i);
    }
    return keep;
}

std::optional<std::vector<std::size_t>> read_levels(const Dataset& coords, const data::FieldCoordinates& c,
                                                    const std::vector<std::string>& dims, const Value& config,
                                                    bool /*processing*/) {
    auto keep = station_levels(coords, c, dims, config);
    if (!keep) return std::nullopt;
    // The set sorts the positions and drops a repeat: {5} with the surface at 0 gives {0, 5}, and
    // {0} with the surface at 0 stays {0}.
    std::set<std::size_t> all(keep->begin(), keep->end());
    all.insert(data::surface_position(coords, c.level));
    return std::vector<std::size_t>(all.begin(), all.end());
}

ReadPlan plan_reading(const FileHeader& header, const ReadNeeds& needs) {
    ReadPlan plan;
    const std::vector<std::string>* dims = header.dims_of(needs.field);
    if (header.coordinates.contains("time")) {
        plan.time_dim = "time";
        plan.steps = steps_inside(header.coordinates["time"], needs.period);
    }
    // Set before the return below, because a reading of every level leaves there and still needs
    // its parts. Without a time coordinate the file is not split.
    if (needs.in_parts && !plan.time_dim.empty()) plan.part_bytes = kPartBytes;
    if (!dims || !needs.surface_only || !needs.config) return plan;
    const data::FieldCoordinates c = coordinates_of(header.coordinates, *dims);
    if (c.level.empty()) return plan;
    plan.level_dim = c.level;
    // May be none although level_dim is set; every level is then read.
    plan.levels = read_levels(header.coordinates, c, *dims, *needs.config, true);
    plan.levels_left_out = !needs.levels_missing;
    return plan;
}

Dataset keep_levels(Dataset ds, const std::string& field, const Value& config, bool processing) {
    if (!ds.contains(field)) return ds;
    const data::FieldCoordinates c = data::field_coordinates(ds, ds[field]);
    if (c.level.empty() || !ds.has_coord(c.level)) return ds;
    const auto levels = read_levels(ds, c, ds[field].dims(), config, processing);
    // The positions are distinct, so as many of them as the dimension is long means every level,
    // and nothing needs selecting.
    if (!levels || levels->size() == ds.dim_size(c.level)) return ds;
    // The level's values in the file stay known (coords_in_file, as a
    // reading that leaves levels out keeps them): the log names a file's
    // levels from them, not from those kept.
    Value in_file = get(ds.encoding, "coords_in_file", Value::object());
    if (!in_file.is_object()) in_file = Value::object();
    // An entry already there is left alone: it comes from a reading that left levels out, and ds
    // now holds only the levels kept. The values must be taken before the selection below moves ds
    // away.
    if (!in_file.contains(c.level) && ds[c.level].is_numeric() && ds[c.level].ndim() == 1) {
        in_file[c.level] = ds[c.level].to_doubles();
    }
    Dataset out = std::move(ds).isel(c.level, *levels);
    out.encoding["coords_in_file"] = std::move(in_file);
    return out;
}

namespace {

NetcdfNarrowing planned(const ReadNeeds& needs) {
    NetcdfNarrowing n;
    n.fields = {needs.field};
    // The needs are captured by value, since the plan is called as a file is opened, after the
    // constructor's temporary ReadNeeds is gone. Only the configuration is still borrowed, through
    // its pointer.
    n.plan = [needs](const FileHeader& header) { return plan_reading(header, needs); };
    return n;
}

}  // namespace

// The three decisions are built once, so that narrowing_of only chooses among them. The
// every-level one asks for parts only when surface_only is false; the first file of a debug run
// uses it too, but is read whole.
ExperimentReading::ExperimentReading(const Args& a)
    : field_(a.field),
      config_(a.config),
      surface_only_(a.surface_only),
      debug_(a.debug),
      first_file_(a.first_file),
      surface_(planned({.field = a.field, .period = a.period, .config = a.config})),
      surface_missing_(planned({.field = a.field, .period = a.period, .config = a.config, .levels_missing = true})),
      every_level_(planned({.field = a.field,
                            .period = a.period,
                            .config = a.config,
                            .surface_only = false,
                            .in_parts = !a.surface_only})) {}

// The pointer returned is to a member, so it must not be used after this object is gone. For files
// A, B and C with A first, a surface-only debug run gives A every level and B and C the levels
// left unread as missing.
const NetcdfNarrowing* ExperimentReading::narrowing_of(const model_reader::FileDatePath& f) const {
    if (!surface_only_) return &every_level_;
    if (debug_) return f == first_file_ ? &every_level_ : &surface_missing_;
    return &surface_;
}

Dataset ExperimentReading::mean_levels(Dataset ds) const { return keep_levels(std::move(ds), field_, *config_, true); }

// Differs from mean_levels only in the flag, which read_levels ignores, so both keep the same
// levels.
Dataset ExperimentReading::part_levels(Dataset ds) const {
    return keep_levels(std::move(ds), field_, *config_, false);
}

}  // namespace zem::driver::detail

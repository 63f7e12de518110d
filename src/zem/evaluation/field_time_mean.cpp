// The time mean of an experiment's model field, summed file by file (which
// file gives each cell of a valid time: valid_times.cpp).
#include "zem/evaluation/field_time_mean.hpp"
#include "zem/evaluation/field_time_mean_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"

namespace zem::driver::detail {

namespace field_cells {

// The numeric coordinate along `dim`, or empty (none, or not numbers).
std::vector<double> numeric_coord(const Dataset& ds, const std::string& dim) {
    // A missing, multi-dimensional or non-numeric coordinate gives an empty vector, which the
    // callers take as a sign to match by position instead of by value.
    if (!ds.contains(dim)) return {};
    const Variable& c = ds[dim];
    if (c.ndim() != 1 || !c.is_numeric()) return {};
    return c.to_doubles();
}

// The position of the level a single-level reading stands for along a
// level of kind `kind` (data::level_kind) and `size` positions: its
// near-surface level (data::surface_position), by its coordinate `coord`,
// else by position.
std::size_t near_surface(const data::FieldCoordinates& kind, const std::vector<double>& coord, std::size_t size) {
    // Without a coordinate, the order of the levels has to be assumed. Where the surface has the
    // smallest value it is position 0, otherwise the last one, so 19 levels give 0 or 18.
    if (coord.empty()) return kind.surface_smallest ? 0 : size - 1;
    return data::surface_position(kind, coord);
}

// Per value of `values`, its position along the coordinate `coord`: the
// same grid line by data::grid_line_positions (round the circle along
// longitudes, `circular`), or -1 where the coordinate has none.
std::vector<std::int64_t> positions_along(std::span<const double> coord, std::span<const double> values,
                                          bool circular) {
    const std::vector<std::size_t> at = data::grid_line_positions(values, coord, circular);
    std::vector<std::int64_t> out(at.size(), -1);
    // data::kNoGridLine is turned into -1 here so that offsets can test for a missing position by
    // sign while it adds signed offsets.
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (at[i] != data::kNoGridLine) out[i] = static_cast<std::int64_t>(at[i]);
    }
    return out;
}

// Scales the level values by the factor of their own kind, so that two coordinates in different
// units can be compared by value. The vector is taken by value, and the caller's coordinate keeps
// its unit.
std::vector<double> in_level_unit(std::vector<double> levels, const data::FieldCoordinates& kind) {
    const double factor = data::level_unit_factor(kind);
    for (double& x : levels) x *= factor;
    return levels;
}

// The name for messages, without its directory, taken from the dataset's "source" encoding; a
// general phrase stands in when that is absent or not a string.
std::string file_name(const Dataset& ds) {
    if (ds.encoding.contains("source") && ds.encoding["source"].is_string()) {
        return std::filesystem::path(ds.encoding["source"].get<std::string>()).filename().string();
    }
    return "a model file";
}

}  // namespace field_cells

using namespace field_cells;

FieldTimeMean::FieldTimeMean(std::string field, std::string exp, Timestamp first_day, Timestamp last_day)
    : field_(std::move(field)),
      exp_(std::move(exp)),
      period_(requested_period(first_day, last_day)) {}

// The positions along time of the steps inside the period; every position
// when the dataset's times cannot say.
std::vector<std::size_t> FieldTimeMean::steps_in_period(const Dataset& ds, const Variable& v) const {
    // A field without a time dimension counts as one step at position 0; accumulate then uses a
    // time stride of 0 and reads the field from its start.
    if (!v.has_dim("time")) return {0};
    const std::size_t n = v.dim_size("time");
    std::vector<std::size_t> out;
    // The times are trusted only if they are one-dimensional and as many as the field's steps,
    // since the loop below uses one index for both.
    if (ds.contains("time") && ds["time"].dtype() == VarType::time && ds["time"].ndim() == 1 &&
        ds["time"].size() == n) {
        const auto& times = ds["time"].values<OptTime>();
        for (std::size_t i = 0; i < n; ++i) {
            // A step whose time is missing cannot be placed in the period and is dropped.
            if (times[i] && period_.contains(*times[i])) out.push_back(i);
        }
        return out;
    }
    out.resize(n);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// Compares the level count of `v` with the layout's. A layout without that dimension counts as
// having fewer, so a field on 19 levels after a single-level one gives true, while a field on one
// level gives false whatever the layout.
bool FieldTimeMean::more_levels(const Dataset& ds, const Variable& v) const {
    const std::string level = data::field_coordinates(ds, v).level;
    if (level.empty() || v.dim_size(level) < 2) return false;
    const auto at = std::find(dims_.begin(), dims_.end(), level);
    return at == dims_.end() || shape_[static_cast<std::size_t>(at - dims_.begin())] < v.dim_size(level);
}

// Rebuilds the layout in the middle of the sum. The old layout is first wrapped up as a dataset,
// then set_layout replaces the members, and offsets finds where each new cell lay in the old sums.
// That order matters, because set_layout overwrites everything the wrapping reads.
void FieldTimeMean::relayout(const Dataset& ds, const Variable& v, const std::vector<std::size_t>& steps) {
    // The sums so far as a field of the old layout, laid onto the new one as
    // a file would be: by coordinate value, at the near-surface level along
    // a level dimension it lacks.
    Dataset before;
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        // A dimension left without a coordinate here is matched by position in offsets.
        if (coords_[d].empty()) continue;
        // The level keeps its role (data::field_coordinates), whatever its
        // name, and its kind (data::level_kind: its unit).
        Value attrs = Value::object();
        if (dims_[d] == level_dim_) {
            attrs = level_attrs_;
            attrs["axis"] = "Z";
        }
        before.set_coord(dims_[d], Variable(dims_[d], coords_[d], std::move(attrs)));
    }
    // The sums and counts are moved out before set_layout refills the members with zeros.
    std::vector<double> old_sum = std::move(sum_);
    std::vector<std::uint32_t> old_count = std::move(count_);
    // The values are placeholders: offsets reads the dimensions, shape and coordinates of this
    // variable, not its data, and the real sums stay in old_sum.
    before.set_data_var(field_, Variable(dims_, shape_, std::vector<double>(old_sum.size())));
    // Kept now because set_layout replaces layout_file_ with the new file's name, while warnings
    // about the old cells have to name the old file.
    const std::string before_file = layout_file_;
    std::optional<Dataset> old_first = std::move(first_);
    // set_layout appends to these three vectors, so they have to be empty before it runs.
    dims_.clear();
    shape_.clear();
    coords_.clear();
    set_layout(ds, v, steps);
    // The mean keeps the time of the first step added.
    if (old_first && old_first->contains("time") && first_->contains("time") &&
        (*old_first)["time"].dims() == (*first_)["time"].dims() &&
        (*old_first)["time"].shape() == (*first_)["time"].shape()) {
        first_->set_coord("time", (*old_first)["time"]);
    }
    const auto offs = offsets(before, before[field_], before_file);
    for (std::size_t c = 0; c < sum_.size(); ++c) {
        // No offsets means that both layouts agree cell for cell, so the index is used as it is.
        const std::int64_t o = offs ? (*offs)[c] : static_cast<std::int64_t>(c);
        // A new cell with no counterpart, such as one on a level the old layout lacked, keeps the
        // sum 0 and count 0 that set_layout gave it.
        if (o < 0) continue;
        sum_[c] = old_sum[static_cast<std::size_t>(o)];
        count_[c] = old_count[static_cast<std::size_t>(o)];
    }
}

// Takes the layout from `v` and zeroes the sums. The caller must have emptied dims_, shape_ and
// coords_, which are extended in step with one another and share one index.
void FieldTimeMean::set_layout(const Dataset& ds, const Variable& v, const std::vector<std::size_t>& steps) {
    // The dataset at one time step: the first inside the period.
    first_ = v.has_dim("time") && ds.has_dim("time")
                 ? ds.isel("time", std::vector<std::size_t>{steps.empty() ? 0 : steps.front()})
                 : ds;
    has_field_ = true;
    layout_file_ = file_name(ds);
    level_dim_ = data::field_coordinates(ds, v).level;
    level_kind_ = level_dim_.empty() ? data::FieldCoordinates{} : data::level_kind(ds, level_dim_);
    level_attrs_ = !level_dim_.empty() && ds.contains(level_dim_) && ds[level_dim_].attrs.is_object()
                       ? ds[level_dim_].attrs
                       : Value::object();
    for (std::size_t k = 0; k < v.ndim(); ++k) {
        if (v.dims()[k] == "time") continue;
        dims_.push_back(v.dims()[k]);
        shape_.push_back(v.shape()[k]);
        coords_.push_back(numeric_coord(ds, v.dims()[k]));
    }
    // The product starts at 1, so a field with no dimension but time still has one cell.
    std::size_t cells = 1;
    for (std::size_t n : shape_) cells *= n;
    sum_.assign(cells, 0.0);
    count_.assign(cells, 0);
}

// Works out, for each layout cell, base plus the sum of position times stride over the layout's
// dimensions. The result is relative to the start of a time step, which accumulate adds. It reads
// sum_ for the number of cells, so the layout must be set first.
std::optional<std::vector<std::int64_t>> FieldTimeMean::offsets(const Dataset& ds, const Variable& v,
                                                                 const std::string& file, bool warn) {
    std::vector<std::size_t> stride(v.ndim(), 1);
    // Strides for values stored with the last dimension varying fastest: a shape of (2, 3, 4)
    // gives 12, 4 and 1.
    for (std::size_t k = v.ndim(); k-- > 1;) stride[k - 1] = stride[k] * v.shape()[k];
    const bool time_first = !v.has_dim("time") || v.axis("time") == 0;
    // Dimensions the layout lacks are read at one position.
    std::size_t base = 0;
    // With time behind another axis, the cells of one step are not contiguous, and accumulate
    // needs explicit offsets.
    bool identical = time_first;
    const std::string level = data::field_coordinates(ds, v).level;
    for (std::size_t k = 0; k < v.ndim(); ++k) {
        const std::string& dim = v.dims()[k];
        if (dim == "time" || std::find(dims_.begin(), dims_.end(), dim) != dims_.end()) continue;
        identical = false;
        if (dim == level) {
            // Only the level moves the base; another dimension the layout lacks adds nothing and
            // is thus read at its first position.
            base += near_surface(data::level_kind(ds, dim), numeric_coord(ds, dim), v.shape()[k]) * stride[k];
        }
    }
    std::vector<DimMap> maps(dims_.size());
    bool one_level = false;
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        DimMap& m = maps[d];
        m.position.assign(shape_[d], -1);
        if (!v.has_dim(dims_[d])) {
            identical = false;
            if (dims_[d] == level_dim_) {
                // The file's single level fills one position of the layout and the others stay -1.
                // The stride stays 0, so this dimension adds nothing to the offset.
                m.position[near_surface(level_kind_, coords_[d], shape_[d])] = 0;
                one_level = one_level || shape_[d] > 1;
            } else {
                // For a dimension other than the level, the file's values go to the layout's first
                // position.
                m.position[0] = 0;
            }
            continue;
        }
        const std::size_t k = v.axis(dims_[d]);
        m.stride = stride[k];
        const std::size_t n = v.shape()[k];
        const std::vector<double> coord = numeric_coord(ds, dims_[d]);
        if (coords_[d].empty() || coord.empty()) {
            // Without coordinates, by position.
            identical = identical && n == shape_[d] && coords_[d].empty() == coord.empty();
            // Positions past the shorter of the two lengths stay -1: 10 values against a layout of
            // 12 leave the last two without a source.
            for (std::size_t i = 0; i < std::min(n, shape_[d]); ++i) m.position[i] = static_cast<std::int64_t>(i);
            continue;
        }
        identical = identical && coord == coords_[d];
        if (dims_[d] == level_dim_ && dims_[d] == level) {
            // Levels by value in one unit (hPa beside Pa, m beside km).
            m.position = positions_along(in_level_unit(coord, data::level_kind(ds, level)),
                                         in_level_unit(coords_[d], level_kind_), false);
            continue;
        }
        // One file position per layout value. Longitudes are matched round the circle, so that the
        // same meridian is found under either numbering.
        m.position = positions_along(std::span(coord).first(n), std::span(coords_[d]).first(shape_[d]),
                                     data::coordinate_role(ds, dims_[d]) == data::CoordinateRole::longitude);
    }
    if (identical) return std::nullopt;
    std::vector<std::int64_t> out(sum_.size());
    std::size_t covered = 0;
    std::vector<std::size_t> index(dims_.size(), 0);
    for (std::size_t c = 0; c < out.size(); ++c) {
        std::int64_t offset = static_cast<std::int64_t>(base);
        // Stops at the first dimension without a position, as one gap is enough to leave the cell
        // without a value.
        for (std::size_t d = 0; d < dims_.size() && offset >= 0; ++d) {
            const std::int64_t p = maps[d].position[index[d]];
            offset = p < 0 ? -1 : offset + p * static_cast<std::int64_t>(maps[d].stride);
        }
        out[c] = offset;
        covered += offset >= 0;
        // Counts the index up like an odometer, last dimension fastest, in step with `c`: for a
        // shape of (2, 3), (0, 2) is followed by (1, 0).
        for (std::size_t d = dims_.size(); d-- > 0;) {
            if (++index[d] < shape_[d]) break;
            index[d] = 0;
        }
    }
    if (!warn) return out;
    if (covered == 0) {
        log::warning("[{}] {}: its field {} {} does not lie on the grid of the experiment's first file {}; it is left "
                     "out of the time mean the maps and sections are drawn from",
                     exp_, file, field_, py_repr(v.dims()), py_repr(dims_));
    } else if (one_level) {
        log::warning("[{}] {} holds {} on one level: the time mean the maps and sections are drawn from takes it at "
                     "the near-surface level only, the other levels' from the other files",
                     exp_, file, field_);
    } else if (covered < out.size()) {
        log::warning("[{}] {} covers {} of the {} cells of {} in the experiment's first file; the time mean of the "
                     "others leaves it out",
                     exp_, file, covered, out.size(), field_);
    }
    return out;
}

// Adds the given steps to sum_ and count_. Offsets, when present, must have been computed for the
// current layout and for the shape of `v`, since they are used as raw indices into its values.
void FieldTimeMean::accumulate(const Variable& v, const std::vector<std::size_t>& steps,
                               const std::optional<std::vector<std::int64_t>>& offsets) {
    // The stride of the time dimension, wherever it lies.
    std::size_t time_stride = 0;
    if (v.has_dim("time")) {
        time_stride = 1;
        // The product of the sizes behind time: for (time 12, level 2, lat 3) it is 6, so step 3
        // starts at value 18.
        for (std::size_t k = v.axis("time") + 1; k < v.ndim(); ++k) time_stride *= v.shape()[k];
    }
    const std::size_t cells = sum_.size();
    // Each cell sums its steps in time order, whatever the number of threads.
    auto run = [&](const auto* src) {
        // A part owns the cells from c0 up to c1 and goes through all steps for them, so no two
        // threads write the same sum or count.
        auto part = [&](std::size_t c0, std::size_t c1) {
            for (std::size_t s : steps) {
                const auto* step = src + s * time_stride;
                double* sp = sum_.data();
                std::uint32_t* cp = count_.data();
                if (!offsets) {
                    for (std::size_t c = c0; c < c1; ++c) {
                        const double x = step[c];
                        const bool nan = std::isnan(x);
                        sp[c] += nan ? -0.0 : x;  // adding -0.0 leaves every sum as it is
                        // The count grows only for a present value, so a missing one changes
                        // neither the sum nor the divisor.
                        cp[c] += !nan;
                    }
                } else {
                    const std::int64_t* off = offsets->data();
                    for (std::size_t c = c0; c < c1; ++c) {
                        if (off[c] < 0) continue;
                        const double x = step[off[c]];
                        const bool nan = std::isnan(x);
                        sp[c] += nan ? -0.0 : x;
                        cp[c] += !nan;
                    }
                }
            }
        };
        // Sharing out starts at 4194304 values (steps times cells); smaller work runs as one part.
        constexpr std::size_t kMinValues = std::size_t{1} << 22, kThreads = 4, kParts = 8;
        const std::size_t parts = steps.size() * cells >= kMinValues ? std::min<std::size_t>(kParts, cells) : 1;
        // The bounds leave no gap or overlap when the division is uneven: 10 cells in 8 parts
        // start at 0, 1, 2, 3, 5, 6, 7 and 8.
        pool::share_out(parts, kThreads, [&](std::size_t p) { part(cells * p / parts, cells * (p + 1) / parts); });
    };
    if (v.dtype() == VarType::float32) {
        run(v.values<float>().data());
    } else if (v.dtype() == VarType::float64) {
        run(v.values<double>().data());
    } else {
        // Other numeric types are converted as a whole first; the copy has to live until the run
        // is over, as the parts read through its pointer.
        const std::vector<double> copy = v.to_doubles();
        run(copy.data());
    }
}

void FieldTimeMean::add(const Dataset& ds, const std::vector<bool>& counted) { add_steps(ds, counted, false); }

void FieldTimeMean::add_part(const Dataset& ds, const std::vector<bool>& counted) { add_steps(ds, counted, true); }

// The common path of add and add_part: pick the steps in the period, set or widen the layout, drop
// the steps not counted, find the offsets, then sum. With `part`, the offsets and the left-out
// mark of the previous call are carried on.
void FieldTimeMean::add_steps(const Dataset& ds, const std::vector<bool>& counted, bool part) {
    const bool usable = ds.contains(field_) && ds[field_].is_numeric();
    if (!first_ && !usable) {
        // The charts meet the missing field and say so.
        first_ = ds;
        return;
    }
    if (!usable || (first_ && !has_field_)) return;
    if (!part) {
        // A new file may lie differently on the layout, so nothing known of the last one is kept.
        file_offsets_.reset();
        file_left_out_ = false;
    } else if (file_left_out_) {
        return;
    }
    const Variable& v = ds[field_];
    std::vector<std::size_t> steps = steps_in_period(ds, v);
    if (!first_) {
        set_layout(ds, v, steps);
    } else if (more_levels(ds, v)) {
        relayout(ds, v, steps);
        // The offsets held refer to the cells of the old layout and would index the new sums
        // wrongly.
        file_offsets_.reset();
    }
    if (!part) ++files_;
    // Filtered after the layout is set, so a file whose steps are all dropped can still give the
    // layout. Flags whose number differs from the steps are not applied.
    if (v.has_dim("time") && counted.size() == v.dim_size("time")) {
        std::erase_if(steps, [&](std::size_t step) { return !counted[step]; });
    }
    // Leaves the offsets unset, so a later part with steps to add works them out and gives the
    // warnings then.
    if (steps.empty()) return;
    // A file's cells lie the same in each of its parts, and so do their
    // offsets while time is the first axis; the warnings come once.
    const bool time_first = !v.has_dim("time") || v.axis("time") == 0;
    // An axis ahead of time has a stride that includes the number of steps: in (level, time 3, lat
    // 4) a level is 12 values apart, with 5 steps 20.
    if (file_offsets_ && !time_first && file_offsets_shape_ != v.shape()) {
        file_offsets_ = offsets(ds, v, file_name(ds), false);
        file_offsets_shape_ = v.shape();
    }
    if (!file_offsets_) {
        // The outer optional tells that the offsets are known, the inner one whether any are
        // needed; a file laid cell for cell is thus not worked out again for its next part.
        file_offsets_ = offsets(ds, v, file_name(ds));
        file_offsets_shape_ = v.shape();
        const auto& offs = *file_offsets_;
        if (offs && std::none_of(offs->begin(), offs->end(), [](std::int64_t o) { return o >= 0; })) {
            // Takes back the count made above, and the mark lets further parts of this file return
            // early.
            --files_;
            file_left_out_ = true;
            return;
        }
    }
    const auto& offs = *file_offsets_;
    accumulate(v, steps, offs);
    // A valid time whose cells two files give counts once.
    if (ds.contains("time") && ds["time"].dtype() == VarType::time && v.has_dim("time")) {
        const auto& times = ds["time"].values<OptTime>();
        for (std::size_t s : steps) {
            // A step without a known time cannot be recognised as a repeat, so it counts as one of
            // its own.
            if (s >= times.size() || !times[s]) {
                ++steps_;
                continue;
            }
            // insert reports true only for a new time, so 00:00 given by two files for different
            // cells adds 1 and then 0.
            steps_ += times_.insert(*times[s]).second;
            if (!earliest_ || *times[s] < *earliest_) earliest_ = *times[s];
            if (!latest_ || *times[s] > *latest_) latest_ = *times[s];
        }
    } else {
        steps_ += steps.size();
    }
}

// Divides the sums by the counts and puts the result into the first dataset, which is moved out.
// This empties the object, so a second call throws.
Dataset FieldTimeMean::take() {
    if (!first_) throw RuntimeError("the time mean of " + field_ + " was taken without a dataset");
    Dataset out = std::move(*first_);
    first_.reset();
    if (!has_field_) return out;
    std::vector<double> mean(sum_.size());
    // A cell with sum 6 and count 3 gives 2; a count of 0 gives NaN rather than a division by
    // zero.
    for (std::size_t c = 0; c < mean.size(); ++c) mean[c] = count_[c] ? sum_[c] / count_[c] : NAN;
    // Swapping with an empty vector releases the memory, which clear would keep reserved.
    std::vector<double>().swap(sum_);
    std::vector<std::uint32_t>().swap(count_);
    Variable& v = out[field_];
    // The shape is that of the first dataset at its one time step, so it holds as many values as
    // the layout has cells.
    Variable held(v.dims(), v.shape(), std::move(mean), v.attrs);
    held.encoding = v.encoding;
    v = std::move(held);
    std::string period;
    // Stays empty when no step added had a known time, and the message then ends after the step
    // count.
    if (earliest_ && latest_) {
        period = fmt::format(" from {} to {}", format_timestamp(*earliest_, "%Y-%m-%d %H:%M"),
                             format_timestamp(*latest_, "%Y-%m-%d %H:%M"));
    }
    log::info("Experiment {}: the charts of its model field are drawn from the time mean of {} over {} file{}, {} time "
              "step{}{}",
              exp_, field_, files_, files_ == 1 ? "" : "s", steps_, steps_ == 1 ? "" : "s", period);
    std::vector<std::string> parts;
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        std::string part = fmt::format("{}: {}", dims_[d], shape_[d]);
        if (dims_[d] == level_dim_ && !coords_[d].empty()) part += fmt::format(" {}", py_repr(coords_[d]));
        parts.push_back(part);
    }
    log::debug("Time mean of {} of experiment {} held on {{{}}}", field_, exp_, join(parts, ", "));
    return out;
}

}  // namespace zem::driver::detail

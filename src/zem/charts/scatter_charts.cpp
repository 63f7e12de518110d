/*
 * Draws scatter charts that set each experiment's values against a reference: observations from a
 * collocated table, or another experiment's gridded field. plot_scatter_experiments settles what
 * the charts share (reference, unit conversion, scaling factor, axis range), then builds pairs per
 * experiment and hands them to _create_scatter_plot, which scales them, computes the statistics
 * and draws. Gridded values go through extract_field, orient_to_reference and pair_cells in that
 * order, because pair_cells matches cells purely by position. NaN marks a missing value until
 * pairing drops it. plot_scatter_from_file is a separate, simpler route for a table that already
 * holds both columns.
 */
#include "zem/charts/scatter_charts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/stats.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"

namespace zem::scatter_charts {

using namespace chart_data;

namespace {

// Values labelled Celsius whose reference mean lies above this are treated as kelvin: a mean of
// 288 is, a mean of 15 is not.
constexpr double kKelvinThreshold = 100.0;
constexpr double kCelsiusOffset = 273.15;
// Bins along each axis, so the density histogram has 50 x 50 = 2500 cells.
constexpr int kDensityBins = 50;

// Starts from NaN and tests !(x >= m) rather than x < m: a comparison with NaN is false, so the
// first number is accepted. {NaN, 3, 1} gives 3, then 1. Input that is empty or all NaN gives NaN.
double nanmin(std::span<const double> v) {
    double m = kNaN;
    for (double x : v)
        if (!std::isnan(x) && !(x >= m)) m = x;
    return m;
}
// Mirror of nanmin, with the same negated test so that the NaN start value gives way to the first
// number.
double nanmax(std::span<const double> v) {
    double m = kNaN;
    for (double x : v)
        if (!std::isnan(x) && !(x <= m)) m = x;
    return m;
}

// Infinities stay. Positions are lost, so this must not be applied to one side of paired arrays:
// the remaining values would no longer line up.
std::vector<double> drop_nan(const std::vector<double>& v) {
    std::vector<double> out;
    out.reserve(v.size());
    for (double x : v)
        if (!std::isnan(x)) out.push_back(x);
    return out;
}

// A single dimension gets a trailing comma, as a Python tuple does: {5} gives "(5,)" and {5, 7}
// gives "(5, 7)".
std::string shape_text(const std::vector<std::size_t>& shape) {
    std::vector<std::string> parts;
    for (auto n : shape) parts.push_back(std::to_string(n));
    if (parts.size() == 1) return "(" + parts[0] + ",)";
    return "(" + join(parts, ", ") + ")";
}

// One experiment's field reduced to a layer, averaged in time and cut to
// the region: the values (row-major, NaN where missing) with the grid they
// lie on.
struct Field {
    std::vector<double> values;
    // dims, shape, coords and roles run in parallel, one entry per dimension in storage order;
    // code that reorders or compares a field relies on index i meaning the same dimension in all
    // four.
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    std::vector<std::vector<double>> coords;  // per dimension: its labels as numbers (empty: none)
    // Per dimension what it holds: "latitude", "longitude" or "level" as
    // data::field_coordinates recognises it, else its name. Two grids are
    // compared by these, whatever each names its coordinates.
    std::vector<std::string> roles;
    // A burden: the levels summed into each cell, ascending (empty: no
    // level dimension, or one without numeric labels) and their number.
    std::vector<double> summed_levels;
    // Stays 0 for a field that is no burden or has no level dimension, so two such fields pass the
    // level comparison in orient_to_reference.
    std::size_t summed_count = 0;
    std::string unit;  // the unit its dataset names ("" for none)
    std::size_t valid_count() const { return values.size() - count_nan(values); }
};

// The levels a burden of `variable` in the experiment's first dataset sums.
void note_summed_levels(const _extract_experiment_data_args& args, Field& out) {
    // Read from the experiment's own dataset, because the layer handed to extract_field's other
    // steps has already been summed over the levels. A missing experiment makes at() throw, which
    // the catch in extract_field turns into "no field".
    const Dataset& ds = args.datasets_mod_by_exp->at(args.exp_name).begin()->second;
    const Variable& v = ds[args.variable];
    const data::FieldCoordinates c = data::field_coordinates(ds, v);
    // Nothing was summed here, so the count stays 0 and the list stays empty.
    if (c.level.empty() || !v.has_dim(c.level)) return;
    out.summed_count = v.dim_size(c.level);
    // Without one-dimensional numeric labels just the number of levels is known, and two burdens
    // can then be compared by that number alone.
    if (ds.has_coord(c.level) && ds[c.level].is_numeric() && ds[c.level].ndim() == 1) {
        out.summed_levels = ds[c.level].to_doubles();
        // pressures in hPa and heights in m, whichever unit the file stores
        const double factor = data::level_unit_factor(c);
        for (double& x : out.summed_levels) x *= factor;
        // Sorting makes the list independent of storage order: 1000, 850, 500 and 500, 850, 1000
        // describe the same sum.
        std::sort(out.summed_levels.begin(), out.summed_levels.end());
    }
}

// Reduces the experiment to a layer, cuts it to the region, then copies values, labels and unit
// out, so that the returned Field does not depend on the dataset. A std::exception from any step
// is logged and becomes an empty result, so one unreadable experiment does not stop the charts of
// the others.
std::optional<Field> extract_field(const _extract_experiment_data_args& args) {
    const std::string& exp_name = args.exp_name;
    const std::string& variable = args.variable;
    try {
        std::optional<Dataset> layer = experiment_layer(args, true);
        if (!layer) return std::nullopt;
        Dataset field = std::move(*layer);
        const std::optional<RegionBox> box =
            args.region_bounds ? std::optional(unpack_region_bounds(*args.region_bounds)) : std::nullopt;
        // Without bounds, or with bounds that cover the globe, the whole grid is kept and the cut
        // is skipped.
        if (box && !box->is_global()) {
            log::info("Applying region bounds for {}", exp_name);
            // A variable with no recognised horizontal coordinates passes through uncut.
            if (auto lat_lon = horizontal_coords(field, variable)) {
                log::info("[{}] Data shape before region filter: {}", exp_name, shape_text(field[variable].shape()));
                field = cut_to_box(field, *lat_lon, box->on_0_360());
                log::info("[{}] Data shape after region filter: {}", exp_name, shape_text(field[variable].shape()));
            }
        }

        log::info("Computing data array for {} (this may take time if lazy-loaded)", exp_name);
        log::info("Computing field values for {} (values are held in memory)", exp_name);
        // Bound after the cut, because field is replaced there: the dims, shape and labels read
        // below must be those of the cut grid, in step with the values.
        const Variable& v = field[variable];
        Field out;
        out.values = v.to_doubles();
        // A missing units attribute, or one that is not text, leaves the unit empty, which later
        // means that no unit is claimed for the field.
        if (const auto u = v.attrs.find("units"); u != v.attrs.end() && u->is_string()) out.unit = u->get<std::string>();
        log::info("Compute() completed for {}", exp_name);
        out.dims = v.dims();
        out.shape = v.shape();
        const data::FieldCoordinates c = data::field_coordinates(field, v);
        for (const auto& d : out.dims) {
            // Lets grids match across naming habits: a dimension called "lat" in one file and
            // "latitude" in another both become "latitude" once recognised. An unrecognised
            // dimension has to carry the same name in both fields.
            out.roles.push_back(d == c.lat ? "latitude" : d == c.lon ? "longitude" : d == c.level ? "level" : d);
        }
        for (const auto& d : out.dims) {
            std::vector<double> labels;
            // The list stays empty when the dimension has no one-dimensional numeric coordinate,
            // but it is pushed all the same, so that coords keeps one entry per dimension.
            if (field.has_coord(d) && field[d].is_numeric() && field[d].ndim() == 1) labels = field[d].to_doubles();
            out.coords.push_back(std::move(labels));
        }
        log::info("Flattening and cleaning data for {}", exp_name);
        if (args.use_burden) note_summed_levels(args, out);
        log::info("Extracted {} valid data points for {}", out.valid_count(), exp_name);
        return out;
    } catch (const std::exception& e) {
        // Callers see a failure just as an empty optional, so the reason has to be logged here.
        log::error("Error extracting data for {}: {}", exp_name, e.what());
        log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

// Reorders a field along one dimension: the position `to[k]` takes its
// labels and values at position k.
void reorder_dimension(Field& f, std::size_t dim, const std::vector<std::size_t>& to) {
    // inner is how many values lie under one position of dim, block how many lie under the whole
    // dimension. For shape {2, 3, 4} and dim 1, inner is 4 and block is 12: the loop visits starts
    // 0 and 12 and moves three runs of four values in each.
    std::size_t inner = 1;
    for (std::size_t j = dim + 1; j < f.shape.size(); ++j) inner *= f.shape[j];
    const std::size_t n = f.shape[dim];
    const std::size_t block = n * inner;
    // A zero-length dimension would leave start standing still and the loop below would not end.
    if (block == 0) return;
    // A second buffer is needed because a run's target may hold a run not yet moved. The mapping
    // must be a permutation of 0 to n - 1; a position that nothing maps to would keep the buffer's
    // zero and look like a real value.
    std::vector<double> moved(f.values.size());
    for (std::size_t start = 0; start + block <= f.values.size(); start += block) {
        for (std::size_t k = 0; k < n; ++k) {
            std::copy_n(f.values.begin() + static_cast<std::ptrdiff_t>(start + k * inner), inner,
                        moved.begin() + static_cast<std::ptrdiff_t>(start + to[k] * inner));
        }
    }
    f.values = std::move(moved);
    std::vector<double> labels(n);
    // Labels move with their values. This reads n labels, so the dimension must have them;
    // orient_to_reference skips dimensions without labels before it calls here.
    for (std::size_t k = 0; k < n; ++k) labels[to[k]] = f.coords[dim][k];
    f.coords[dim] = std::move(labels);
}

// Brings `exp` onto the reference's grid when it is the same grid stored
// in another order (latitudes north to south beside south to north,
// longitudes from 0 on to 359.8 and then from -10 beside -10 to 4.8, say):
// each of its points is moved to the position of the reference's point on
// the same grid line (data::grid_line_positions, longitudes round the
// circle), as the difference maps pair them, so that its cells pair with
// the reference's. None when the two grids now match; otherwise how they
// differ: the dimensions, a dimension's length or the first label of the
// experiment that is no line of the reference's.
std::optional<std::string> orient_to_reference(const Field& ref, Field& exp) {
    // Compared first, because the loops below index both fields by the reference's number of
    // dimensions. Order counts as well: latitude by longitude does not match longitude by
    // latitude, as no transposing is done here.
    if (exp.roles != ref.roles) {
        return fmt::format("dimensions {} where the reference has {}", py_repr(exp.dims), py_repr(ref.dims));
    }
    // Burdens are sums over the levels: two are alike only where they sum
    // the same levels, in whatever order each stores them.
    const bool both_labelled = !ref.summed_levels.empty() && !exp.summed_levels.empty();
    // A different number of levels is enough to refuse. The levels themselves are compared only
    // when both sides have labels; if either lacks them, equal counts are accepted.
    if (exp.summed_count != ref.summed_count ||
        (both_labelled && !data::same_grid_lines(exp.summed_levels, ref.summed_levels))) {
        // Text for the message: the levels by value where they are known, otherwise just how many
        // there are.
        const auto levels = [](const Field& f) {
            if (f.summed_levels.empty()) return fmt::format("{} levels", f.summed_count);
            std::vector<std::string> parts;
            for (double x : f.summed_levels) parts.push_back(fmt::format("{:g}", x));
            return "levels " + join(parts, ", ");
        };
        return fmt::format("its burden sums {} where the reference sums {}", levels(exp), levels(ref));
    }
    // The lengths of all dimensions are checked before anything is moved, so a size mismatch
    // returns with exp untouched. The label comparison below also counts on equal lengths.
    for (std::size_t i = 0; i < ref.dims.size(); ++i) {
        if (exp.shape[i] != ref.shape[i]) {
            return fmt::format("{} has {} points, the reference {}", ref.dims[i], exp.shape[i], ref.shape[i]);
        }
    }
    // Reorders exp one dimension at a time. If a later dimension does not match, the earlier ones
    // have already been moved, so after a returned message exp must be discarded and not paired.
    for (std::size_t i = 0; i < ref.dims.size(); ++i) {
        const auto& cr = ref.coords[i];
        const auto& ce = exp.coords[i];
        // With no labels on either side there is nothing to compare, and the points are paired in
        // the order they are stored.
        if (cr.empty() && ce.empty()) continue;
        if (cr.empty() != ce.empty()) {
            return fmt::format("{} has numeric labels in {} only", ref.dims[i],
                               cr.empty() ? "the experiment" : "the reference");
        }
        // For each experiment point, the position of the reference point on the same grid line.
        // Reference latitudes {-10, 0, 10} beside experiment latitudes {10, 0, -10} give {2, 1,
        // 0}; on the longitude circle 350 meets -10.
        const std::vector<std::size_t> to = data::grid_line_positions(ce, cr, ref.roles[i] == "longitude");
        const auto lost = std::find(to.begin(), to.end(), data::kNoGridLine);
        if (lost == to.end()) {
            reorder_dimension(exp, i, to);
            continue;
        }
        // The first reference point no point of the experiment lies on.
        std::vector<bool> met(cr.size(), false);
        for (std::size_t p : to) {
            if (p != data::kNoGridLine) met[p] = true;
        }
        // An unmet position must exist: both lists have the same length n and at least one
        // experiment point found no line, so at most n - 1 positions are met and k stays below
        // cr.size().
        const std::size_t k = static_cast<std::size_t>(std::find(met.begin(), met.end(), false) - met.begin());
        return fmt::format("{} {} where the reference has {} (point {} of {})", ref.dims[i],
                           ce[static_cast<std::size_t>(lost - to.begin())], cr[k], k + 1, cr.size());
    }
    return std::nullopt;
}

// Experiment and reference values at the cells of one grid where both are
// present.
Pairs pair_cells(const Field& ref, const Field& exp) {
    // Matches by flat index, so exp must already have passed orient_to_reference without a
    // message; exp.values is read at the reference's indices with no check of its own. Reference
    // {1, NaN, 3} with experiment {2, 5, NaN} leaves the single pair (1, 2).
    Pairs p;
    for (std::size_t i = 0; i < ref.values.size(); ++i) {
        if (std::isnan(ref.values[i]) || std::isnan(exp.values[i])) continue;
        p.ref.push_back(ref.values[i]);
        p.exp.push_back(exp.values[i]);
    }
    return p;
}

}  // namespace

std::pair<double, double> _rounded_axis_range(std::vector<double> values) {
    double lo = kNaN, hi = kNaN;
    // Works from the 1st and 99th percentiles, so a few extreme values do not stretch the axes and
    // may fall outside them. If no number is left, both limits are NaN.
    std::vector<double> finite = drop_nan(values);
    if (!finite.empty()) {
        lo = data::stats::percentile(finite, 1);
        hi = data::stats::percentile(finite, 99);
    }
    const double span = hi - lo;
    // Equal limits would take the logarithm of zero, and NaN limits fail the test too; both skip
    // the rounding. Equal limits are returned unchanged and _create_scatter_plot widens them.
    if (span > 0) {
        // Rounds outward to the power of ten at or below the span. Limits 3 and 47 have span 44
        // and order 10, so they become 0 and 50; the 5 % margin of 2.5 then gives -2.5 to 52.5.
        const double order = std::pow(10.0, std::floor(std::log10(span)));
        lo = std::floor(lo / order) * order;
        hi = std::ceil(hi / order) * order;
    }
    const double margin = (hi - lo) * 0.05;
    return {lo - margin, hi + margin};
}

namespace {

std::string sci2(double v) { return fmt::format("{:.2e}", v); }

// Spellings are matched exactly, upper and lower case included. A unit written differently gets
// neither the kelvin check nor the shift in _create_scatter_plot.
const std::set<std::string>& celsius_units() {
    static const std::set<std::string> units = {"degC", "°C", "celsius", "Celsius", "C"};
    return units;
}

}  // namespace

// The pair is ordered: the conversion in the other direction counts only if the table lists it as
// well.
bool is_additive_unit_pair(std::string_view unit_from, std::string_view unit_to) {
    for (const auto& [from, to] : _ADDITIVE_UNIT_PAIRS)
        if (from == unit_from && to == unit_to) return true;
    return false;
}

// Gives every point the number of points, itself included, that share its cell in a 50 x 50
// histogram over the data's own range. Both inputs must have the same length and hold finite
// numbers, since a NaN has no bin; the paired data from pair_cells holds no NaN.
std::vector<double> _density_of_pairs(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    std::vector<double> dens(n, 0.0);
    if (n == 0) return dens;
    auto edges = [&](std::span<const double> v) {
        double lo = *std::min_element(v.begin(), v.end());
        double hi = *std::max_element(v.begin(), v.end());
        // A range of zero width would divide by zero in bin. If every value is 7, the range
        // becomes 6.5 to 7.5 and all points fall in bin 25.
        if (lo == hi) {
            lo -= 0.5;
            hi += 0.5;
        }
        return std::pair{lo, hi};
    };
    const auto [x0, x1] = edges(x);
    const auto [y0, y1] = edges(y);
    auto bin = [](double v, double lo, double hi) {
        // Over a range of 0 to 10, the value 3.3 gives 16.5 and so bin 16, while 10 gives 50 and
        // is clamped to bin 49.
        const double f = (v - lo) / (hi - lo) * kDensityBins;
        int b = static_cast<int>(std::floor(f));
        return std::clamp(b, 0, kDensityBins - 1);  // the largest value falls in the last bin
    };
    std::vector<std::uint32_t> hist(kDensityBins * kDensityBins, 0);
    std::vector<int> cell(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Flattens the two bins row by row: x bin 2 and y bin 7 give cell 2 * 50 + 7 = 107. The
        // cell is remembered so that the lookup below need not compute it again.
        cell[i] = bin(x[i], x0, x1) * kDensityBins + bin(y[i], y0, y1);
        ++hist[cell[i]];
    }
    // Needs its own loop, as the counts are final only after every point has been binned.
    for (std::size_t i = 0; i < n; ++i) dens[i] = hist[cell[i]];
    return dens;
}

// Returns the bare present values without their grid, so they serve for pooling but cannot be
// paired with another field. A field that is entirely missing gives an empty list, not an empty
// optional.
std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args& args) {
    auto field = extract_field(args);
    if (!field) return std::nullopt;
    return drop_nan(field->values);
}

std::optional<std::vector<double>> _extract_observation_data(const Table* station_timeseries_obs,
                                                             const std::string& variable,
                                                             const std::optional<std::vector<double>>& region_bounds,
                                                             bool debug) {
    // The result is empty when no rows are found, when no valid value remains or when an exception
    // is caught. Unlike _extract_experiment_data, a returned list therefore holds at least one
    // value.
    try {
        auto rows = observation_rows(station_timeseries_obs, variable, region_bounds);
        if (!rows) return std::nullopt;
        // The dereference of region_bounds relies on observation_rows setting a box only when
        // bounds were given.
        if (rows->box && debug) {
            const auto& b = *region_bounds;
            log::debug("[OBS] Applied region bounds: lat=[{}, {}], lon=[{}, {}] (0-360)", py_str(b[0]), py_str(b[1]),
                       py_str(rows->box->lon_min), py_str(rows->box->lon_max));
            log::debug("[OBS] Filtered from {} to {} observations", rows->rows, rows->values.size());
        }
        std::vector<double> out = drop_nan(rows->values);
        if (out.empty()) {
            log::warning("No valid observation values for {}", variable);
            return std::nullopt;
        }
        if (debug) log::debug("Extracted {} observation values for {}", out.size(), variable);
        return out;
    } catch (const std::exception& e) {
        log::error("Error extracting observation data: {}", e.what());
        if (debug) log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

// Takes its arguments by value, so the arrays can be changed in place and then moved into the
// figure. The order matters: Celsius check, scaling, logarithm, statistics, limits, drawing; each
// step works on what the one before left. Arrays of different length throw ValueError, while empty
// input or no positive pair on a log scale is logged and returns without a chart.
void _create_scatter_plot(_create_scatter_plot_args args) {
    const bool debug = args.debug;
    // The pairs as drawn: the arrays handed over, scaled or taken to
    // logarithms where they stand (an hourly period's pairs are millions of
    // values: a copy is tens of megabytes). The figure takes them over.
    std::vector<double>& ref = args.ref_data;
    std::vector<double>& exp = args.exp_data;
    std::string unit = args.unit;

    // Length and emptiness.
    if (ref.size() != exp.size()) {
        log::error("CRITICAL ERROR: Data arrays have different lengths: ref={}, exp={}", ref.size(), exp.size());
        if (args.use_collocation) {
            log::error("This should NEVER happen with collocated data - indicates incorrect data extraction!");
            log::error("For use_collocation=True, both obs and model should come from the SAME collocated file.");
            throw ValueError(
                fmt::format("Data length mismatch in collocation mode: ref={}, exp={}", ref.size(), exp.size()));
        }
        throw ValueError(fmt::format("Data length mismatch: ref={}, exp={}", ref.size(), exp.size()));
    }
    // Tested after the lengths, so data missing on one side alone counts as a mismatch and throws,
    // while data missing on both sides is skipped quietly.
    if (ref.empty()) {
        log::warning("Skipping scatter plot: insufficient data (ref={}, exp={} points)", ref.size(), exp.size());
        return;
    }

    // The Celsius guards decide on the reference mean before any scaling, so
    // that normalised Celsius values are never taken for kelvin.
    const bool celsius = celsius_units().count(unit) > 0;
    // Stays NaN for other units, and every comparison with it is then false. Taken after scaling
    // it would mislead: a Celsius mean of 15 times a factor of 100 is 1500, far above the kelvin
    // threshold. The reference speaks for both arrays.
    const double ref_mean = celsius ? data::stats::nanmean(ref) : kNaN;

    // Normalised scale.
    std::optional<double> scale_factor;
    if (args.use_normalized_scale) {
        if (args.unified_scale_factor) {
            scale_factor = *args.unified_scale_factor;
            if (debug) log::debug("Using unified scaling factor: {}", sci2(*scale_factor));
        } else {
            // One factor is derived from both arrays together. Separate factors would tilt the
            // cloud away from the 1:1 line.
            std::vector<std::span<const double>> arrays = {ref, exp};
            scale_factor = map_plots::calculate_unified_scaling_factor_from_data(arrays, args.variable, debug);
            if (debug) log::debug("Calculated local scaling factor: {}", sci2(*scale_factor));
        }
        for (double& v : ref) v *= *scale_factor;
        for (double& v : exp) v *= *scale_factor;
        if (debug) log::debug("Applied normalized scaling by {} to both ref and exp data", sci2(*scale_factor));
    }

    if (args.use_log_scale) {
        // Celsius values are taken to kelvin (shifted) before the logarithm.
        std::optional<double> shift;
        if (celsius) {
            // The values are kelvin already, so just the label changes; a shift would add the
            // offset twice.
            if (ref_mean > kKelvinThreshold) {
                unit = "K";
                log::info("Log scatter K-guard: data is in K (mean={:.1f}), updating unit label to K", ref_mean);
            } else {
                // The values may already have been multiplied by the factor, so the offset has to
                // be as well. With a factor of 0.01, 15 °C stands as 0.15; adding 2.7315 gives
                // 2.8815, which is 288.15 K times 0.01.
                shift = kCelsiusOffset * scale_factor.value_or(1.0);
                unit = "K";
                log::info("Log scatter K-guard: converted degC→K for log-safe scatter (mean_before={:.1f}°C)", ref_mean);
            }
        }
        const auto moved = [&](double v) { return shift ? v + *shift : v; };
        std::vector<double> r2, e2;
        // A pair is dropped as a whole when either side is zero, negative or NaN, which keeps the
        // two arrays aligned. After this the arrays may be shorter, so counts and statistics must
        // be taken from here on.
        for (std::size_t i = 0; i < ref.size(); ++i) {
            const double r = moved(ref[i]), e = moved(exp[i]);
            if (r > 0 && e > 0) {
                r2.push_back(std::log10(r));
                e2.push_back(std::log10(e));
            }
        }
        if (r2.empty()) {
            log::warning("No positive values for log scale, skipping plot");
            return;
        }
        ref = std::move(r2);
        exp = std::move(e2);
    } else if (celsius && ref_mean > kKelvinThreshold) {
        // On a linear scale the values stay as they are and only the label is corrected; real
        // Celsius values keep their label.
        log::debug("Linear scatter: data in K (mean={:.1f}), updating unit label from '{}' to 'K'", ref_mean, unit);
        unit = "K";
    }

    // Statistics.
    const std::size_t n = ref.size();
    // A single pair has no correlation, so NaN is shown for it. Here and below, the statistics
    // describe the values as drawn, after any scaling, shift or logarithm.
    const double correlation = n >= 2 ? data::stats::pearson_r(ref, exp) : kNaN;
    const auto fit = data::stats::linear_fit(ref, exp);
    // Differences are experiment minus reference, so a positive bias means the experiment lies
    // higher. On a log chart they are differences of logarithms: a bias of 0.3 means the
    // experiment is about twice the reference.
    double sq = 0, diff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sq += (exp[i] - ref[i]) * (exp[i] - ref[i]);
        diff += exp[i] - ref[i];
    }
    // n is at least 1 here, because empty arrays and a log scale without positive pairs have
    // already returned.
    const double rmse = std::sqrt(sq / static_cast<double>(n));
    const double bias = diff / static_cast<double>(n);

    // Figure.
    const bool pub = args.publication_style;
    plot::Figure fig(plot::figure_args{.figsize = std::array<double, 2>{8, 8}});
    if (pub) {
        plot::update_style(Value{{"font.family", "serif"},
                                 {"font.size", 14},
                                 {"axes.labelsize", 16},
                                 {"axes.titlesize", 18},
                                 {"xtick.labelsize", 14},
                                 {"ytick.labelsize", 14},
                                 {"legend.fontsize", 12}});
    }
    plot::Axes& ax = fig.axes(0);

    double plot_min, plot_max;
    // A range given by the caller wins, so that several charts can share their axes. It must be in
    // the units and scaling of the values as drawn.
    if (args.unified_axis_range) {
        std::tie(plot_min, plot_max) = *args.unified_axis_range;
        if (debug) log::debug("Using unified axis range: [{}, {}]", sci2(plot_min), sci2(plot_max));
    } else if (pub) {
        // Both arrays are pooled, because the chart uses one range for both axes. The pooled copy
        // leaves ref and exp intact for the scatter call below.
        std::vector<double> all(ref.begin(), ref.end());
        all.insert(all.end(), exp.begin(), exp.end());
        std::tie(plot_min, plot_max) = _rounded_axis_range(std::move(all));
    } else {
        // Outside the publication style no percentiles are used, so every point lies within the
        // limits. Data from 2 to 12 gives a margin of 0.5 and limits of 1.5 and 12.5.
        const double lo = std::min(nanmin(ref), nanmin(exp));
        const double hi = std::max(nanmax(ref), nanmax(exp));
        const double margin = (hi - lo) * 0.05;
        plot_min = lo - margin;
        plot_max = hi + margin;
    }
    // Equal limits (every value the same) are widened around the value so
    // that the figure can be drawn; the 1:1 and fit lines span the widened
    // limits, else they would shrink to a point.
    double lim_lo = plot_min, lim_hi = plot_max;
    if (lim_lo == lim_hi) {
        // If every value is 4, the limits become 3.8 and 4.2. Zero has no size to take 5 % of, so
        // 0.5 is used and the limits are -0.5 and 0.5.
        const double half = lim_lo != 0 ? std::abs(lim_lo) * 0.05 : 0.5;
        lim_lo -= half;
        lim_hi += half;
    }

    if (pub) {
        std::vector<double> dens = _density_of_pairs(ref, exp);
        std::vector<std::size_t> idx(n);
        for (std::size_t i = 0; i < n; ++i) idx[i] = i;
        // Orders the points from sparse to dense so that the crowded ones are drawn last and are
        // not hidden under outliers. Points of equal density keep their input order, which makes
        // the picture repeatable.
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return dens[a] < dens[b]; });
        std::vector<double> xs(n), ys(n), ds(n);
        // The same order is applied to x, y and density; otherwise points would take the colour or
        // partner of another.
        for (std::size_t k = 0; k < n; ++k) {
            xs[k] = ref[idx[k]];
            ys[k] = exp[idx[k]];
            ds[k] = dens[idx[k]];
        }
        auto mappable = ax.scatter(std::move(xs), std::move(ys),
                                   plot::scatter_args{.sizes = {20},
                                                      .values = ds,
                                                      .cmap = plot::Colormap::by_name("viridis"),
                                                      .alpha = 0.6,
                                                      .edgecolor = "none",
                                                      .linewidth = 0});
        mappable.extend = "both";
        ax.colorbar(mappable, plot::colorbar_args{.label = "Point Density",
                                                  .pad = 0.0125,
                                                  .aspect = 40,
                                                  .extend = "both",
                                                  .labelsize = 12,
                                                  .ticklabelsize = 10});
    } else {
        // Hands the arrays over to the chart, so ref and exp must not be read after this point.
        // The statistics, n and the limits were all computed earlier for that reason.
        ax.scatter(std::move(ref), std::move(exp),
                   plot::scatter_args{.sizes = {20}, .alpha = 0.5, .edgecolor = "black", .linewidth = 0.5});
    }

    const std::vector<double> diag = {lim_lo, lim_hi};
    ax.plot(diag, diag,
            plot::line_args{.color = "black", .linewidth = 2, .linestyle = "--", .label = "1:1 line", .zorder = 5});
    // The fit line belongs to the publication style; the plain chart gives the slope just in its
    // statistics box. A slope or intercept that is not finite has no line to draw.
    if (pub && std::isfinite(fit.slope) && std::isfinite(fit.intercept)) {
        // Two end points are enough for a straight line. With slope 0.5, intercept 1 and limits 0
        // to 10 it runs from (0, 1) to (10, 6).
        const std::vector<double> line = {fit.slope * lim_lo + fit.intercept, fit.slope * lim_hi + fit.intercept};
        ax.plot(diag, line,
                plot::line_args{.color = "red",
                                .linewidth = 2,
                                .linestyle = "-",
                                .label = fmt::format("Fit: y={:.2f}x+{:.2f}", fit.slope, fit.intercept),
                                .zorder = 6});
    }
    // Both axes get the same limits and the same length per unit, which puts the 1:1 line on the
    // diagonal, so that distance from it can be read directly in either direction.
    ax.set_xlim(lim_lo, lim_hi);
    ax.set_ylim(lim_lo, lim_hi);
    ax.set_aspect("equal");

    // Labels.
    const std::string var_formatted = map_plots::format_variable_name(args.variable);
    const std::string unit_formatted = unit.empty() ? std::string() : map_plots::format_unit_scientific(unit);
    // Values in no one unit name none: no brackets.
    const std::string unit_part = unit_formatted.empty() ? std::string() : " [" + unit_formatted + "]";
    std::string axis_label;
    // The logarithm takes precedence in the label. plot_scatter_experiments does not combine it
    // with the normalised scale, since it switches that off for the log pass.
    if (args.use_log_scale) {
        axis_label = "log$_{10}$ " + var_formatted + unit_part;
    } else if (scale_factor) {
        // The label shows the nearest power of ten to the factor the values were multiplied by:
        // both 1e9 and 5e8 (log10 about 8.7) read as $10^{9}$.
        const long scale_exp = std::lrint(std::log10(*scale_factor));  // halves to the even neighbour
        axis_label = "$10^{" + std::to_string(scale_exp) + "}$ " + var_formatted + unit_part;
    } else {
        axis_label = var_formatted + unit_part;
    }
    if (debug)
        log::debug("Scatter axis labels: unit='{}', unit_formatted='{}', scale_factor={}, axis_label='{}'", unit,
                   unit_formatted, scale_factor ? py_str(*scale_factor) : std::string("None"), axis_label);
    const plot::label_args label_style{.fontsize = 16, .family = "serif", .color = "#404040"};
    ax.set_xlabel(args.ref_label + " " + axis_label, label_style);
    ax.set_ylabel(args.exp_label + " " + axis_label, label_style);

    // Title.
    const std::string region_label = style::get_readable_region_name(args.region);
    const std::string date_str = period_text(args.start_date, args.end_date);
    const std::string time_label = average_text(args.time_avg);
    const std::string plot_type_label = args.use_burden ? "Burden" : "Surface";
    const std::string scale_label = args.use_normalized_scale ? " (Normalized Scale)"
                                    : args.use_log_scale      ? " (Log Scale)"
                                                              : "";
    const std::string title = region_label + ": " + plot_type_label + " Scatter " + args.exp_label + " vs " +
                              args.ref_label + scale_label + "\n" + var_formatted + " (" + date_str + ", " +
                              time_label + ")";
    ax.set_title(title, plot::title_args{.fontsize = 16, .pad = 15.0, .family = "serif"});

    // Statistics box.
    const bool show_stats =
        args.config && config_nonempty(*args.config) ? config_flag(*args.config, "map_show_stats", true) : true;
    // The box is shown unless the configuration turns it off; a missing or empty configuration
    // counts as on.
    if (show_stats) {
        const std::string stats_text = fmt::format("N = {}\nR = {:.3f}\nSlope = {:.3f}\nRMSE = {:.3e}\nBias = {:.3e}",
                                                   n, correlation, fit.slope, rmse, bias);
        // Placed in axes fractions, so it sits in the upper left corner whatever the data limits
        // are. The zorder of 7 puts it above the lines, which have 5 and 6.
        ax.text(0.05, 0.95, stats_text,
                plot::text_args{.coords = plot::Coords::Axes,
                                .va = "top",
                                .fontsize = 12,
                                .family = "serif",
                                .zorder = 7,
                                .bbox = plot::box_args{.boxstyle = "round",
                                                       .facecolor = "white",
                                                       .edgecolor = "gray",
                                                       .alpha = 0.8,
                                                       .linewidth = 1}});
    }

    if (pub) {
        ax.grid(true, plot::grid_args{.which = "both", .color = "gray", .linestyle = "--", .linewidth = 0.5, .alpha = 0.3});
        ax.minorticks_on();
        ax.legend(plot::legend_args{.loc = "lower right", .fontsize = 12, .framealpha = 0.9});
    } else {
        ax.grid(true, plot::grid_args{.linestyle = "--", .alpha = 0.5});
    }

    // The formats share one base path, so its folder is made once, and not at all when nothing is
    // to be saved.
    if (!args.save_plot_formats.empty()) make_parent_folder(args.plot_file_base);
    for (const auto& fmt_name : args.save_plot_formats) {
        // The suffix keeps the two styles from overwriting each other: base "out/a" with "png"
        // gives "out/a_pub.png" for publication and "out/a.png" otherwise.
        const std::string output_file = args.plot_file_base + (pub ? "_pub." : ".") + fmt_name;
        if (debug)
            log::debug("Saving scatter plot: base='{}', pub={}, file='{}'", args.plot_file_base, bool_text(pub),
                       output_file);
        plot::save_args save{.bbox_tight = true};
        // The resolution is looked up per format; where none is found, the default of the save
        // call stands.
        if (auto dpi = style::get_plot_dpi(args.config, fmt_name)) save.dpi = *dpi;
        fig.save(output_file, save);
        log::info("Saved scatter plot: {}", output_file);
    }
    if (debug) log::debug("Scatter plot statistics: R={:.3f}, RMSE={:.3e}, Bias={:.3e}", correlation, rmse, bias);
}

// First settles what the charts have in common, then draws one chart per experiment and scale. The
// order is fixed by dependencies: the reference name decides what is loaded, the loaded reference
// is what experiments are paired with, and the conversion must be known before the shared axis
// range. An early exit leaves without any chart.
void plot_scatter_experiments(const plot_scatter_experiments_args& args) {
    const chart_style::ChartTheme theme;
    const Value& config = args.config;
    const bool debug = args.debug;
    const bool use_collocation = args.use_collocation;
    const std::string& variable = args.variable;

    log::info("=== ENTERED plot_scatter_experiments (before imports) ===");
    log::info("=== START plot_scatter_experiments (after imports) ===");
    log::info("Experiments: {}, ref_exp: {}, use_collocation: {}", py_repr(args.experiments),
              args.ref_exp ? *args.ref_exp : std::string("None"), bool_text(use_collocation));
    log::info("Variable: {}, region: {}, use_burden: {}", variable, args.region, bool_text(args.use_burden));
    std::vector<std::string> keys;
    if (args.datasets_mod_by_exp)
        for (const auto& [k, v] : *args.datasets_mod_by_exp) keys.push_back(k);
    log::info("datasets_mod_by_exp keys: {}", keys.empty() ? std::string("None") : py_repr(keys));

    // Unit lookups use var_spec, while fields, table columns and file names use variable. They are
    // the same unless the configuration sets them apart.
    const std::string var_spec = config_nonempty(config) ? config_text(config, "var_spec", variable) : variable;
    log::frame_start(debug, "plot_scatter_experiments");

    // Experiment list: empty names drop out.
    const std::vector<std::string> experiments = drop_empty_experiments(args.experiments, "scatter plot");
    if (experiments.empty()) {
        log::error("EXIT: No valid experiments provided for scatter plot");
        return;
    }

    std::string ref_exp;
    // A missing or blank reference becomes the observations in collocation and the last listed
    // experiment otherwise.
    if (!args.ref_exp || py_strip(*args.ref_exp).empty()) {
        log::warning("Invalid ref_exp value: {} (type: {}), defaulting to 'OBS' or last experiment",
                     args.ref_exp ? py_repr(*args.ref_exp) : std::string("None"), args.ref_exp ? "str" : "NoneType");
        ref_exp = use_collocation ? "OBS" : experiments.back();
    } else {
        ref_exp = *args.ref_exp;
    }

    const bool publication_style = config_flag(config, "publication_style");
    const bool use_log_scale_config = config_flag(config, "use_log_scale");
    const bool use_normalized_scale_config = config_flag(config, "use_normalized_scale");
    const std::vector<std::string> save_plot_formats = chart_data::save_plot_formats(config);
    // One entry per pass, where true means logarithmic. The linear pass is always present and
    // comes first.
    std::vector<bool> scale_options = {false};
    if (use_log_scale_config) scale_options.push_back(true);

    // Not tested for collocation, where the usual reference "OBS" is not an experiment and would
    // not be found in the list.
    if (!use_collocation && std::find(experiments.begin(), experiments.end(), ref_exp) == experiments.end()) {
        log::warning("Reference experiment {} not in experiment list, using last experiment", ref_exp);
        // With a single experiment listed, it then becomes its own reference, and the loop below
        // skips it: no chart is drawn.
        ref_exp = experiments.back();
    }

    const Table* table = args.station_timeseries_obs;
    if (use_collocation && table)
        style::validate_collocation_units({.station_data = *table,
                                           .config = &config,
                                           .variable = variable,
                                           .experiments = experiments,
                                           .context = "scatter plot",
                                           .debug = debug});

    std::optional<double> unified_scale_factor;
    // The same factor goes to every chart so that they can be compared with each other. The
    // condition matches use_normalized_in_plot below: outside the publication style the normalised
    // scale is not applied.
    if (use_normalized_scale_config && publication_style) {
        std::optional<std::string> obs_type;
        if (config_nonempty(config)) {
            std::string t = config_text(config, "obs_type");
            // obs_type comes first and obs_dataset_type stands in when it is empty; with neither,
            // the type stays unset.
            if (!t.empty()) obs_type = t;
            else if (auto d = get_opt_string(config, "obs_dataset_type")) obs_type = *d;
        }
        const bool with_table = use_collocation && table;
        if (with_table) log::info("Calculating unified scaling factor from experiments + observations");
        else log::info("Calculating unified scaling factor from experiments only (comparison mode)");
        unified_scale_factor = map_plots::calculate_unified_scaling_factor_from_experiments(
            {.datasets_mod_by_exp = args.datasets_mod_by_exp,
             .experiments = experiments,
             .variable = variable,
             .station_timeseries_obs = with_table ? table : nullptr,
             .config = &config,
             .region = args.region,
             .obs_type = obs_type,
             .use_collocation = with_table,
             .debug = debug});
    }

    const std::size_t n_datasets = args.datasets_mod_by_exp ? args.datasets_mod_by_exp->size() : 0;
    log::info("Checking datasets_mod_by_exp: {}, len={}", args.datasets_mod_by_exp ? "dict" : "NoneType", n_datasets);
    // Applies to collocation as well, although its values come from the table: without model
    // datasets no chart is drawn in either mode.
    if (n_datasets == 0) {
        log::error("EXIT: No model datasets available for scatter plots");
        return;
    }

    // ---- Reference values -------------------------------------------------
    const bool collocation_mode = use_collocation && ref_exp == "OBS";
    log::info("Loading reference data: use_collocation={}, ref_exp={}", bool_text(use_collocation), ref_exp);
    std::vector<double> ref_data;  // collocation: every row, NaN kept
    std::optional<Field> ref_field;  // comparison: the reference grid
    std::string ref_label;
    // The reference and the experiments are all requested through this one helper, so they get the
    // same variable, burden setting and region. A difference there would give grids that cannot be
    // paired.
    auto extract_args = [&](const std::string& exp) {
        return _extract_experiment_data_args{.datasets_mod_by_exp = args.datasets_mod_by_exp,
                                             .exp_name = exp,
                                             .variable = variable,
                                             .use_burden = args.use_burden,
                                             .region_bounds = args.region_bounds,
                                             .debug = debug};
    };
    // True only for collocation against "OBS". Collocation with an experiment as the reference
    // takes its values from gridded fields, while the unit choice and the file name still follow
    // use_collocation, so the two flags are not interchangeable below.
    if (collocation_mode) {
        log::info("Extracting observation data from collocated file");
        if (!table) {
            log::error("EXIT: No observation data available for scatter plots");
            return;
        }
        const auto obs_column = observation_column(*table, variable);
        if (!obs_column) return;
        // Rows with NaN are kept because the experiment's column is paired with this one row by
        // row; removing a row here would shift all that follow.
        ref_data = (*table)[*obs_column].to_doubles();
        ref_label = "OBS";
        log::info("Extracted {} observation values (including {} NaNs)", ref_data.size(), count_nan(ref_data));
        if (ref_data.empty()) {
            log::error("EXIT: No observation data in collocated file");
            return;
        }
    } else {
        log::info("Extracting reference experiment data for {}", ref_exp);
        // Loaded once and left unchanged: each experiment is brought onto this grid, not the other
        // way round.
        ref_field = extract_field(extract_args(ref_exp));
        log::info("Reference data extracted for {}, got {} points", ref_exp, ref_field ? ref_field->valid_count() : 0);
        ref_label = map_plots::_get_experiment_label(ref_exp, &config);
        if (!ref_field) {
            log::error("Could not load reference data for {}", ref_exp);
            return;
        }
    }

    // Pairs of one experiment with the reference: collocation rows where
    // both values are present, or comparison cells of the same grid where
    // both are present. None (logged) when the experiment cannot be paired.
    auto collocation_pairs = [&](const std::string& exp, bool quiet) {
        // Dereferences the table, so it may be called only in collocation mode, where a missing
        // table has already ended the function.
        return pair_with_column(*table, ref_data, variable, exp, quiet);
    };
    std::map<std::string, std::string> field_units;  // of each experiment's field, as its dataset names it
    // The experiment's full field lives only during this call; its pairs are returned and its unit
    // is kept in field_units.
    auto comparison_pairs = [&](const std::string& exp, bool quiet) -> std::optional<Pairs> {
        auto field = extract_field(extract_args(exp));
        if (!field) {
            if (!quiet) log::warning("Could not load data for experiment {}, skipping", exp);
            return std::nullopt;
        }
        // Noted for the unit label in the drawing loop, which reads it after this call for the
        // same experiment. The axis range step loads fields on its own and does not fill the map.
        field_units[exp] = field->unit;
        const std::string shape = shape_text(field->shape);
        // Reorders the field in place when it matches, so it has to run before pair_cells, which
        // trusts the positions.
        if (const auto how = orient_to_reference(*ref_field, *field)) {
            log::error("[{}] Field grid {} differs from the reference {} grid {}: {}; skipping this experiment "
                       "(the scatter of the experiments' fields against each other needs them on one grid: give "
                       "them one grid, or leave \"scatter\" out of processing_steps)",
                       exp, shape, ref_exp, shape_text(ref_field->shape), *how);
            return std::nullopt;
        }
        Pairs p = pair_cells(*ref_field, *field);
        if (!quiet) log::info("Paired {} grid cells of {} with the reference {}", p.exp.size(), exp, ref_exp);
        return p;
    };

    // Comparison-mode unit conversion (the same for every experiment).
    std::string unit_from_cmp, unit_to_cmp;
    if (!collocation_mode) {
        // A setting that asks for no conversion is read as an empty target unit, which switches
        // off the whole conversion below.
        unit_to_cmp = has_key(config, "unit_to") && style::no_unit_conversion(config["unit_to"])
                          ? std::string()
                          : config_text(config, "unit_to");
        if (!py_strip(unit_to_cmp).empty()) {
            std::string mod_type = config_text(config, "mod_type");
            if (mod_type.empty()) mod_type = "mod";
            Value mapping =
                style::get_var_crosswalk({.data_type = mod_type, .variable = var_spec, .region = args.region});
            // The model's own unit is preferred as the source unit, with the general one as a
            // fallback.
            unit_from_cmp = get_string(mapping, "unit_model");
            if (unit_from_cmp.empty()) unit_from_cmp = get_string(mapping, "unit");
        }
    }
    // Both units must be known and differ. Collocated values are left out, since they are drawn as
    // the table holds them.
    const bool conversion_applies = !use_collocation && !unit_from_cmp.empty() && !unit_to_cmp.empty() &&
                                    unit_from_cmp != "unknown" && unit_from_cmp != unit_to_cmp;
    // Marks a conversion that adds an offset, such as kelvin to Celsius, which can turn positive
    // values negative; the log pass treats it differently.
    const bool conversion_additive = conversion_applies && is_additive_unit_pair(unit_from_cmp, unit_to_cmp);
    auto convert = [&](const std::vector<double>& v) {
        return style::convert_units(v, unit_from_cmp, unit_to_cmp, variable, &config);
    };

    // The unit the collocation gave the table's values (the same for every
    // experiment); when it names none, the axis unit comes from "unit_to" or
    // the observation crosswalk.
    std::string collocated_values_unit;
    if (collocation_mode) {
        std::optional<std::string> obs_type;
        if (std::string t = config_text(config, "obs_type"); !t.empty()) obs_type = t;
        else if (config_nonempty(config)) obs_type = get_opt_string(config, "obs_dataset_type");
        std::optional<std::string> model_name;
        if (config_nonempty(config)) model_name = get_opt_string(config, "model");
        collocated_values_unit = chart_data::collocated_unit(
            {.config = config, .var_spec = var_spec, .region = args.region, .obs_type = obs_type,
             .model_name = model_name});
    }

    // ---- Unified axis range (publication style): over the values the
    // linear passes draw, converted as they are. ---------------------------
    std::optional<std::pair<double, double>> unified_axis_range;
    // Each experiment is loaded here for its values and once more in the drawing loop. The pairs
    // of all experiments are held together until the range is known.
    if (publication_style) {
        log::info("Calculating unified axis range for {} experiments...", experiments.size());
        std::vector<std::vector<double>> temp_data_list;
        // The reference contributes all its present values, also those that find no partner in any
        // experiment.
        temp_data_list.push_back(collocation_mode ? drop_nan(ref_data) : drop_nan(ref_field->values));
        if (conversion_applies) temp_data_list[0] = convert(temp_data_list[0]);
        for (const auto& exp : experiments) {
            // The same test as in the drawing loop, so the range covers exactly the experiments
            // that loop does not skip as the reference.
            if (ref_exp != "OBS" && exp == ref_exp) continue;
            log::info("Loading data for unified range calculation: {}", exp);
            std::optional<Pairs> p;
            if (collocation_mode) p = collocation_pairs(exp, true);
            else {
                auto field = extract_field(extract_args(exp));
                // An experiment on another grid adds nothing to the range. No message is needed
                // here, as the drawing loop logs the reason.
                if (field && !orient_to_reference(*ref_field, *field)) p = pair_cells(*ref_field, *field);
            }
            log::info("Data loaded for unified range calculation: {}, got {} points", exp, p ? p->exp.size() : 0);
            if (p && !p->exp.empty()) temp_data_list.push_back(conversion_applies ? convert(p->exp) : p->exp);
        }
        // The first entry is the reference itself. With fewer than two no experiment could be
        // paired, and the range stays unset so that a chart would work out its own.
        if (temp_data_list.size() >= 2) {
            std::vector<double> combined;
            for (const auto& a : temp_data_list) combined.insert(combined.end(), a.begin(), a.end());
            // Conversion came first and scaling second, the same order the charts apply, so the
            // limits are in the values as drawn.
            if (use_normalized_scale_config && unified_scale_factor)
                for (double& v : combined) v *= *unified_scale_factor;
            unified_axis_range = _rounded_axis_range(std::move(combined));
            log::info("Calculated unified axis range: ({}, {})", py_str(unified_axis_range->first),
                      py_str(unified_axis_range->second));
        }
    }

    // ---- One pass per experiment and scale --------------------------------
    log::info("Starting loop through {} experiments", experiments.size());
    for (const auto& exp : experiments) {
        log::info("Processing experiment: {}", exp);
        if (ref_exp != "OBS" && exp == ref_exp) {
            log::info("Skipping reference experiment: {}", exp);
            continue;
        }
        log::info("Loading data for experiment: {}", exp);
        // Paired once per experiment and shared by its passes, so the linear and the log chart
        // start from the same pairs.
        std::optional<Pairs> pairs = collocation_mode ? collocation_pairs(exp, false) : comparison_pairs(exp, false);
        if (!pairs) continue;
        if (collocation_mode && debug) log::debug("[{}] Using pre-collocated model data (no unit conversion needed)", exp);

        for (std::size_t pass = 0; pass < scale_options.size(); ++pass) {
            const bool use_log_in_plot = scale_options[pass];
            const std::string exp_label = map_plots::_get_experiment_label(exp, &config);
            if (debug)
                log::debug("Scatter plot: {} -> '{}' vs {} -> '{}'", exp, exp_label, use_collocation ? "OBS" : ref_exp,
                           ref_label);

            // The last pass takes the pairs over, the others copy them.
            const bool last_pass = pass + 1 == scale_options.size();
            // After a move the pairs are gone, so nothing may read them once the last pass has
            // begun. With the log scale on, the linear pass copies and the log pass moves; with it
            // off, the linear pass moves.
            std::vector<double> ref_plot = last_pass ? std::move(pairs->ref) : pairs->ref;
            std::vector<double> exp_plot = last_pass ? std::move(pairs->exp) : pairs->exp;
            bool skipped_additive = false;
            // An offset could push values below zero, where they have no logarithm: 268.15 K would
            // become -5 °C and drop out. The log pass therefore keeps the source unit, and the
            // flag makes the axis label say so.
            if (conversion_applies && use_log_in_plot && conversion_additive) {
                log::info("[{}] Log scale: skipping additive conversion {}→{} (would produce negative values)", exp,
                          unit_from_cmp, unit_to_cmp);
                skipped_additive = true;
            } else if (conversion_applies) {
                // Converts this pass's own arrays; the pairs stay in their source unit, so no pass
                // converts values that were converted before.
                ref_plot = convert(ref_plot);
                exp_plot = convert(exp_plot);
                log::info("[{}] Unit conversion applied: {}→{} (log={})", exp, unit_from_cmp, unit_to_cmp,
                          bool_text(use_log_in_plot));
            }

            // The first branch that applies decides: burden, the unit of the two table columns,
            // the collocation's unit, the fields' own unit, then the configured or looked-up one.
            // A branch may settle on an empty unit, and the axes then show no brackets.
            std::string unit;
            const std::string unit_to_setting =
                config_nonempty(config) ? config_text(config, "unit_to", "not set") : std::string("no config");
            if (args.use_burden) {
                unit = "kg m-2";
            } else if (const auto drawn = collocation_mode ? chart_data::drawn_columns_unit(
                                                                args.values_units,
                                                                {skill_stats::observation_column_for(
                                                                     *table, variable, variable + "_" + exp),
                                                                 variable + "_" + exp})
                                                          : std::nullopt) {
                // The unit the collocated file names for the two columns
                // drawn: the one they share, none where they differ.
                unit = *drawn;
            } else if (use_collocation) {
                // Each fallback below is tried only while the unit is still empty: the configured
                // target unit, then the observation crosswalk's "unit", then its "unit_to".
                unit = collocated_values_unit;
                // Without a conversion ("n/a") the values keep the units
                // they carry, which no catalogue names: no unit is shown.
                const bool as_read = has_key(config, "unit_to") && style::no_unit_conversion(config["unit_to"]);
                std::optional<std::string> obs_type_val;
                if (unit.empty() && !as_read) unit = config_text(config, "unit_to");
                if (unit.empty() && !as_read) {
                    std::string t = config_text(config, "obs_type");
                    if (!t.empty()) obs_type_val = t;
                    else if (config_nonempty(config)) obs_type_val = get_opt_string(config, "obs_dataset_type");
                    // Without an observation type there is no crosswalk to ask, so this chart is
                    // given up. The continue moves to the next scale of the same experiment, not
                    // to the next experiment.
                    if (!obs_type_val || obs_type_val->empty()) {
                        log::error("[{}] Cannot determine unit for collocation scatter: obs_type not set in config", exp);
                        log::error("Collocation requires observations. Skipping this scatter plot.");
                        continue;
                    }
                    Value mapping = style::get_var_crosswalk(
                        {.data_type = *obs_type_val, .variable = var_spec, .region = args.region});
                    unit = get_string(mapping, "unit");
                    if (unit.empty()) unit = get_string(mapping, "unit_to");
                }
                if (debug)
                    log::debug("[{}] Unit for scatter: '{}' (unit_to={}, obs_type={})", exp, unit, unit_to_setting,
                               obs_type_val ? *obs_type_val : std::string("None"));
            } else if (has_key(config, "unit_to") && style::no_unit_conversion(config["unit_to"])) {
                // Without a conversion each field keeps the unit its dataset
                // names: the one the two share, none where they differ.
                unit = style::shared_unit({ref_field->unit, field_units[exp]});
            } else {
                // The configured target unit comes first, as the values have been converted to it.
                // Otherwise the unit comes from the model's crosswalk.
                unit = config_text(config, "unit_to");
                if (unit.empty()) {
                    const std::string mod_type = config_text(config, "mod_type", "mod");
                    Value mapping = style::get_var_crosswalk(
                        {.data_type = mod_type, .variable = var_spec, .region = args.region});
                    // The default applies only when the crosswalk has no "unit" entry at all; an
                    // entry that is present but empty stays empty.
                    unit = has_key(mapping, "unit") ? get_string(mapping, "unit") : std::string("kg/kg");
                }
                // A log pass that keeps the source unit says so on its axes.
                if (skipped_additive) unit = unit_from_cmp;
                if (debug) log::debug("[{}] Comparison mode unit: '{}' (unit_to={})", exp, unit, unit_to_setting);
            }
            if (debug)
                log::debug("[{}] Scatter plot unit: '{}' (collocation={}, burden={})", exp, unit,
                           bool_text(use_collocation), bool_text(args.use_burden));

            const std::string plot_type = use_collocation
                                              ? (args.use_burden ? "burden_collocation_scatter" : "surface_collocation_scatter")
                                              : (args.use_burden ? "burden_scatter" : "surface_scatter");
            std::string obs_type = config_text(config, "obs_type");
            if (obs_type.empty()) obs_type = config_text(config, "obs_dataset_type");
            // Normalising is limited to linear publication charts, so a chart is never both
            // normalised and logarithmic.
            const bool use_normalized_in_plot = use_normalized_scale_config && !use_log_in_plot && publication_style;
            // A comparison chart depends on two experiments, so the reference is named too, after
            // the experiment it is compared with.
            std::vector<std::string> file_exps = {exp};
            if (!use_collocation) file_exps.push_back(ref_exp);
            const std::string plot_file_base = map_plots::construct_map_filename({
                .output_base = args.output_base,
                .model = config_text(config, "model"),
                .region = args.region,
                .station_suffix = config_text(config, "station_suffix"),
                .variable = variable,
                .start_date = date_arg(args.start_date),
                .end_date = date_arg(args.end_date),
                .time_avg = args.time_avg.value_or(""),
                .obs_type = obs_type,
                .experiments = file_exps,
                .plot_type = plot_type,
                .is_diff = !use_collocation,
                .use_collocation = use_collocation,
                .use_log_scale = use_log_in_plot,
                .use_normalized_scale = use_normalized_in_plot,
                .config = &config,
            });
            if (debug)
                log::info("[{}] Scatter filename ({}{}): {}", exp, use_collocation ? "collocation" : "comparison",
                          use_log_in_plot ? "_log" : "", plot_file_base);

            // Each chart is drawn apart: one that cannot be drawn or saved is
            // its own error line, and the other scales and experiments are
            // still drawn.
            const bool drawn = series_charts::draw_alone("Scatter chart " + plot_file_base + " not drawn", [&] {
                // The arrays are moved out here, so the callback can do its work only once per
                // pass. The log pass gets no shared range, because that range is in linear values:
                // limits of 0 to 50 would squeeze logarithms that run up to about 1.7 into a
                // corner.
                _create_scatter_plot({.ref_data = std::move(ref_plot),
                                      .exp_data = std::move(exp_plot),
                                      .ref_label = ref_label,
                                      .exp_label = exp_label,
                                      .variable = variable,
                                      .unit = unit,
                                      .config = &config,
                                      .plot_file_base = plot_file_base,
                                      .save_plot_formats = save_plot_formats,
                                      .publication_style = publication_style,
                                      .use_log_scale = use_log_in_plot,
                                      .use_normalized_scale = use_normalized_in_plot,
                                      .use_burden = args.use_burden,
                                      .region = args.region,
                                      .start_date = args.start_date,
                                      .end_date = args.end_date,
                                      .time_avg = args.time_avg,
                                      .unified_scale_factor = unified_scale_factor,
                                      .unified_axis_range = use_log_in_plot ? std::nullopt : unified_axis_range,
                                      .use_collocation = use_collocation,
                                      .debug = debug});
            });
            if (drawn)
                log::info("Created scatter plot: {} vs {} (log={})", exp_label, ref_label, bool_text(use_log_in_plot));
        }
    }
    log::frame_end(debug, "plot_scatter_experiments");
}

// Expects a table with one column for each side, named after the variable: "o3" needs "o3_obs" and
// "o3_mod". Values are drawn as read, with no unit conversion, scaling or statistics, and
// exceptions pass on to the caller.
void plot_scatter_from_file(const std::string& scatter_file, const std::string& var, const std::string& output_base,
                            const std::vector<std::string>& save_formats) {
    const chart_style::ChartTheme theme;
    log::frame_start(true, "plot_scatter_from_file");
    // The length is tested first because the subtraction is unsigned: for a name shorter than the
    // suffix it would wrap round to a huge position.
    auto ends_with = [&](std::string_view suffix) {
        return scatter_file.size() >= suffix.size() &&
               scatter_file.compare(scatter_file.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    Table df;
    if (ends_with(".csv")) {
        // The station identifier columns are read as text, so that an identifier made of digits is
        // not turned into a number.
        df = read_csv(scatter_file, {.texts = io::station_id_columns()});
    } else if (ends_with(".nc")) {
        df = open_netcdf(scatter_file).to_table();
    } else {
        // The suffix is matched by exact case, so a name ending in ".CSV" ends here too, before
        // anything is drawn or saved.
        std::cout << "[ERROR] Could not load scatter file: " << scatter_file << std::endl;
        return;
    }
    const std::vector<double> obs = df[var + "_obs"].to_doubles();
    const std::vector<double> mod = df[var + "_mod"].to_doubles();

    plot::Figure fig(plot::figure_args{.figsize = std::array<double, 2>{8, 8}});
    plot::Axes& ax = fig.axes(0);
    ax.scatter(obs, mod, plot::scatter_args{.alpha = 0.7, .edgecolor = "black"});
    // The 1:1 line runs from the origin to the larger of the two maxima: with 30 observed and 42
    // modelled it ends at (42, 42), long enough for both axes.
    const double max_val = std::max(nanmax(obs), nanmax(mod));
    const std::vector<double> line = {0.0, max_val};
    ax.plot(line, line, plot::line_args{.color = "black", .linestyle = "--"});
    ax.set_xlabel("Observation");
    ax.set_ylabel("Model");
    ax.grid(true);
    ax.set_title("Scatter Plot " + var);

    // The variable becomes part of the file name: one path component only.
    const std::string base =
        output_base + "_region_" + map_plots::safe_name_component(var) + "_time_avg_SCATTER_exp";
    // As in _create_scatter_plot, the folder is made once for all formats, and only if there is
    // something to save.
    if (!save_formats.empty()) make_parent_folder(base);
    for (const auto& f : save_formats) {
        fig.save(base + "." + f);
        log::info("Saved scatter plot: {}.{}", base, f);
    }
    log::frame_end(true, "plot_scatter_from_file");
}

}  // namespace zem::scatter_charts

#pragma once
// What is read of each model file of an evaluation run: one decision per
// file (plan_reading), made from the file's header as
// data::field_coordinates recognises its coordinates, whatever they are
// named, and from what the run's steps read of the field: the time steps
// of the period, and the levels the station series, the matched records
// and the processing steps read. Every reader of model files receives it
// (NetcdfNarrowing::plan) and reads no value outside it. The levels the
// time mean and the parts of a file read in parts keep (keep_levels) are
// chosen by the same rule, from the same coordinates.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/period.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"

namespace zem::driver::detail {

// What the run's steps read of its model field.
struct ReadNeeds {
    std::string field;
    // The period (requested_period of the run's start and end dates): the
    // time steps outside it are not read.
    RequestedPeriod period;
    // The station reading's configuration ("model_level",
    // "spatial_interp_method"), read as each file is planned; it outlives
    // the planner.
    const Value* config = nullptr;
    // Which levels are read: the processing steps read near the surface
    // only (the station series', the matched records' and the processing
    // steps' levels read; see read_levels), or every level.
    bool surface_only = true;
    // With `surface_only`, the levels left unread are read as missing
    // (NaN) with the level dimension whole, instead of left out (the
    // later files of a run with debug output, whose reports name every
    // level).
    bool levels_missing = false;
};

// The levels, by position along the level dimension `c.level` (whose
// coordinate is in `coords`), that the station series and the matched
// records read of a field along `dims` at the nearest grid point: the
// near-surface one, or the one `model_level` asks for (each position
// holding its value). None when the field is not on (time, level,
// latitude, longitude), is read another way, or its level has no numeric
// coordinate: then every level is read.
std::optional<std::vector<std::size_t>> station_levels(const Dataset& coords, const data::FieldCoordinates& c,
                                                       const std::vector<std::string>& dims, const Value& config);

// The levels the steps read: the station series' (station_levels), the
// level of the largest value (the surface maps', which keeps their choice
// of level among fewer the same), and with `processing` the level the
// scatter and Taylor charts compare (chart_data::layer_level: the first of
// a dimension named "level", else the last); sorted. None as for
// station_levels.
std::optional<std::vector<std::size_t>> read_levels(const Dataset& coords, const data::FieldCoordinates& c,
                                                    const std::vector<std::string>& dims, const Value& config,
                                                    bool processing);

// The decision for one file from its header: the steps of the period
// along "time" (none inside it, or times that do not rise: every step),
// and with `surface_only` the levels read_levels names along the field's
// level dimension.
ReadPlan plan_reading(const FileHeader& header, const ReadNeeds& needs);

// A dataset of the run with its field on the levels read_levels names
// (with or without the processing steps'), found from the dataset's own
// coordinates; unchanged when the rule names every level or none.
Dataset keep_levels(Dataset ds, const std::string& field, const Value& config, bool processing);

}  // namespace zem::driver::detail

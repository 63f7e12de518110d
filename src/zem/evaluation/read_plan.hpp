#pragma once
// What is read of each model file of an evaluation run, decided in one
// place. Per file (plan_reading), from the file's header as
// data::field_coordinates recognises its coordinates, whatever they are
// named, and from what the run's steps read of the field: the time steps
// inside the period, the levels the station series, the matched records
// and the processing steps read, and whether the file is read in parts of
// a few time steps (when every level is read, so that the file is never
// held whole). Every reader of model files receives the decision
// (NetcdfNarrowing::plan) and reads no value outside it; the model loader
// reads a file in the parts it names. Per run (ExperimentReading), which
// of those decisions each file gets, and the levels the time mean and the
// parts of a file read in parts keep (keep_levels), chosen by the same
// rule from the same coordinates.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/period.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/model_reader.hpp"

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
    // The file is read in parts of a few time steps (ReadPlan::part_bytes).
    bool in_parts = false;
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

// The levels the steps read: the station series' (station_levels) and the
// near-surface level (data::surface_position: the one the surface maps and
// the scatter and Taylor charts read, which keeps their choice of level
// among fewer the same); sorted. None as for station_levels. `processing`
// is accepted and not used: every processing step reads that surface.
std::optional<std::vector<std::size_t>> read_levels(const Dataset& coords, const data::FieldCoordinates& c,
                                                    const std::vector<std::string>& dims, const Value& config,
                                                    bool processing);

// What a part of a file read in parts holds: about this many bytes of
// values (a file of a global field on 60 levels: a few time steps).
inline constexpr std::size_t kPartBytes = std::size_t{128} << 20;

// The decision for one file from its header: the steps of the period
// along "time" (none inside it, or times that do not rise: every step),
// with `surface_only` the levels read_levels names along the field's
// level dimension, and with `in_parts` parts of kPartBytes.
ReadPlan plan_reading(const FileHeader& header, const ReadNeeds& needs);

// How an experiment's files are read, one at a time: which decision each
// file gets, whether they are read in parts, and what the time mean and
// the parts of a file keep of what was read.
//
// With the processing steps reading near the surface only (`surface_only`),
// each file is read on the levels its steps read (the station series',
// the matched records' and the processing steps'; a run with debug output
// reads every level of its first file, `first_file`, and the others with
// the levels left unread missing, as its reports of each file's levels
// name them all), whole, and its time mean keeps the processing steps'
// levels. With every level read (the sections, the burden), each file is
// read on every level in parts: each part is added to the time mean whole,
// and only its levels that the station series read are kept until the
// file's last part. Every reading names the field: the bound on values a
// file never wrote counts the field's, not those of variables no step
// reads. `config` is the station reading's and must outlive this.
class ExperimentReading {
public:
    struct Args {
        std::string field;
        RequestedPeriod period;
        const Value* config = nullptr;
        bool surface_only = true;
        bool debug = false;
        model_reader::FileDatePath first_file;
    };
    explicit ExperimentReading(const Args& args);

    // The decision of the file `f` (its plan decided as it is opened).
    const NetcdfNarrowing* narrowing_of(const model_reader::FileDatePath& f) const;
    // Whether its files are read in parts (the later parts then come to
    // load_model_data_args::more_parts).
    bool in_parts() const { return !surface_only_; }
    // What the time mean keeps of a file read whole.
    Dataset mean_levels(Dataset ds) const;
    // What is kept of a part until the file's last part.
    Dataset part_levels(Dataset ds) const;

private:
    std::string field_;
    const Value* config_;
    bool surface_only_, debug_;
    model_reader::FileDatePath first_file_;
    NetcdfNarrowing surface_, surface_missing_, every_level_;
};

// A dataset of the run with its field on the levels read_levels names
// (with or without the processing steps'), found from the dataset's own
// coordinates; unchanged when the rule names every level or none.
Dataset keep_levels(Dataset ds, const std::string& field, const Value& config, bool processing);

}  // namespace zem::driver::detail

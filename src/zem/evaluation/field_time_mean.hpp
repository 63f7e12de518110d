#pragma once
// The time mean of an experiment's model field over all of its files: what
// every chart and table drawn from a model field reads (the surface and
// collocation maps, the burden map, the zonal and meridional sections and
// the zonal statistics, the difference maps, the field scatter and the
// Taylor charts). Each file's time steps inside the run's period are added
// as the file is read, and the file can go: what is held is a sum and a
// count per cell of the field, on the levels the file was read on.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zem/base/period.hpp"
#include "zem/base/time.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"

namespace zem::driver::detail {

// Which file gives each value of an experiment's field: at each valid
// time, each cell of the field (a grid point on a level) takes the value of
// the first file (in the order the files are read) that holds one there, at
// its first such step. A missing value (the fill values a model run that
// stopped left, a part of a step never written) gives nothing and hides no
// later file's value. The one decision the station series, the matched
// records and the time mean read: claim blanks in each file what an earlier
// file gave, so that each reads every value present once (the station
// series join each station's values by the same rule, stations::
// merge_series). A file without the field as numbers gives none of its
// times.
//
// What is held per valid time: the file that first gave it and, while some
// cells are still without a value, the cells given so far on the cells of
// the experiment's first file: as the lengths of their runs along the
// field (a part of the grid never written, the ground below a pressure
// level: a few runs a row), or one bit per cell where that is smaller, the
// same cells of many times held once; cells of a later file that lie off
// those are taken per valid time, by the first file that gives one of
// them.
class ValidTimes {
public:
    explicit ValidTimes(std::string field);
    ~ValidTimes();
    ValidTimes(ValidTimes&&) noexcept;
    ValidTimes& operator=(ValidTimes&&) noexcept;

    // Per time step of `ds` (a file, or with `part` a further part of the
    // file claimed last): true when the file gives a value at that valid
    // time, false when every value the step holds was given by an earlier
    // file (or an earlier step) or it holds none. In a step that gives a
    // value, the values given before are set missing in `ds` (a step whose
    // every cell was given before is left as it is: no reader takes it).
    // Every step counts when the dataset's times cannot say (no time
    // coordinate of times).
    std::vector<bool> claim(Dataset& ds, bool part = false);

    // Warns once of the valid times that more than one file gives values
    // of, naming the files, for experiment `exp`.
    void warn(const std::string& exp) const;

    // What the valid times claimed so far leave of `period` without values,
    // as a few words; none when each of them in the period holds every
    // cell and they run from its start to its end at their own step (the
    // smallest between two of them), none missing on the way. Cells that
    // every step lacks alike count as lacking: another file may hold them.
    std::optional<std::string> left_without_values(const RequestedPeriod& period) const;
    // What left_without_values says when no valid time of the period was
    // claimed (the file gave none, or could not be read).
    static constexpr const char* kNoValueInPeriod = "no value in the period";

    // The distinct sets of cells held, and their bytes (for tests of what
    // is kept).
    std::size_t masks_held() const;
    std::size_t mask_bytes() const;

private:
    // A valid time held: the file that first gave it, and the cells given
    // so far (none: every cell of the layout) and whether cells off the
    // layout were given.
    struct CellSet;
    struct Held {
        std::size_t file = 0;
        std::shared_ptr<const CellSet> given;
        bool off_layout = false;
    };
    struct Cells;
    template <class T>
    bool claim_step(T* values, std::size_t outer, std::size_t stride, std::size_t inner, Held* prior, Held& now,
                    bool& repeated);
    std::string field_;
    std::unique_ptr<Cells> cells_;
    std::map<Timestamp, Held> held_;
    std::vector<std::string> files_;
    std::optional<std::size_t> file_;  // the file claimed last
    std::size_t repeated_ = 0;         // valid times met again
    std::set<std::pair<std::size_t, std::size_t>> repeat_files_;  // (first holder, later holder)
};

class FieldTimeMean {
public:
    // `field`: the variable's name in the files; `exp`: the experiment,
    // for messages; the period from `first_day` to `last_day`
    // (requested_period).
    FieldTimeMean(std::string field, std::string exp, Timestamp first_day, Timestamp last_day);

    // Adds the field's time steps inside the period (every step when the
    // dataset's times cannot say: no time coordinate of times). The first
    // dataset added gives the layout (its dimensions other than time, with
    // their coordinates); a later one is laid onto it by coordinate value,
    // whatever its order. A field on one level of a dimension the layout
    // has on several (a GRIB file read at its near-surface level) counts
    // for the near-surface level along it (data::surface_position); a
    // dimension the layout does not have is read at
    // that level too (first position for other dimensions). A later file
    // on more levels than the layout (a month on every level after a GRIB
    // month read at its near-surface level) gives the layout its levels:
    // what was added so far counts for the near-surface level. Cells a file
    // does not cover, and a file that covers none, are named in a warning.
    // Only the time steps `counted` marks (ValidTimes::claim, one flag per
    // step of the dataset) are added, and of them the values present: each
    // cell of a valid time counts once, with the value of the file that
    // gives it (claim set missing what an earlier file gave).
    void add(const Dataset& ds, const std::vector<bool>& counted);

    // Adds a further part of the file added last (its next time steps, read
    // apart so that the file is never held whole): as `add` would with the
    // whole file, without counting the file again or repeating its warnings.
    void add_part(const Dataset& ds, const std::vector<bool>& counted);

    // Whether a dataset was added.
    bool empty() const { return !first_.has_value(); }

    // The first dataset added with its field replaced by the mean (float64,
    // NaN where a cell has no value) and with one time, its first inside
    // the period: what the charts read as the experiment's first dataset.
    // Logs the files and time steps the mean was taken over. Once only.
    Dataset take();

private:
    // Per dimension of the layout: the file's position of each position of
    // the layout (-1: none), and the file's stride along it (0: the file
    // lacks the dimension).
    struct DimMap {
        std::vector<std::int64_t> position;
        std::size_t stride = 0;
    };
    std::vector<std::size_t> steps_in_period(const Dataset& ds, const Variable& v) const;
    void set_layout(const Dataset& ds, const Variable& v, const std::vector<std::size_t>& steps);
    // Whether `v` lies on more levels along a level dimension than the layout.
    bool more_levels(const Dataset& ds, const Variable& v) const;
    // The layout of `ds`, with the sums so far laid onto it.
    void relayout(const Dataset& ds, const Variable& v, const std::vector<std::size_t>& steps);
    // Per cell of the layout, the offset of its value in one time step of
    // `v` (-1 when the file has no value for it); none when the file lays
    // onto the layout cell for cell. With `warn`, a file that covers only
    // some cells, or none, is named in a warning.
    std::optional<std::vector<std::int64_t>> offsets(const Dataset& ds, const Variable& v, const std::string& file,
                                                     bool warn = true);
    void add_steps(const Dataset& ds, const std::vector<bool>& counted, bool part);
    void accumulate(const Variable& v, const std::vector<std::size_t>& steps,
                    const std::optional<std::vector<std::int64_t>>& offsets);

    std::string field_, exp_;
    RequestedPeriod period_;
    std::optional<Dataset> first_;  // the first dataset added, at one time step
    bool has_field_ = false;       // whether the first dataset holds the field as numbers
    std::vector<std::string> dims_;  // the layout: the field's dimensions but time
    std::string level_dim_;          // its level (data::field_coordinates); empty: none
    data::FieldCoordinates level_kind_;  // that level's kind (data::level_kind)
    Value level_attrs_ = Value::object();  // its coordinate's attributes (its unit)
    std::vector<std::size_t> shape_;
    std::vector<std::vector<double>> coords_;  // per dimension its numeric coordinate, or empty
    std::vector<double> sum_;
    std::vector<std::uint32_t> count_;
    std::size_t files_ = 0, steps_ = 0;
    std::set<Timestamp> times_;  // the valid times added
    std::optional<Timestamp> earliest_, latest_;  // of the time steps added
    std::string layout_file_;                      // the file the layout was taken from
    // The file added last: the offsets of its cells (once known), and
    // whether it was left out (lies on none of them).
    std::optional<std::optional<std::vector<std::int64_t>>> file_offsets_;
    std::vector<std::size_t> file_offsets_shape_;
    bool file_left_out_ = false;
};

}  // namespace zem::driver::detail

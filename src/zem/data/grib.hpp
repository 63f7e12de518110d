#pragma once
// GRIB files as datasets, through ecCodes.
//
// open_grib reads every message of a file and groups the messages of each
// variable (shortName) into one hypercube:
//   number      ensemble member: a dimension when several occur, else a
//               scalar coordinate (0 for messages without one)
//   time        base time, from dataDate and dataTime            always a dimension
//   step        forecast step (a duration, from endStep)         always a dimension
//   <level>     named after typeOfLevel ("isobaricInhPa", "hybrid", ...),
//               values of the key "level": a dimension for the vertical
//               axis types (isobaricInhPa, isobaricInPa, hybrid,
//               hybridLayer, hybridHeight, generalVertical,
//               generalVerticalLayer) and whenever a type has several
//               values; else (surface, meanSea, heightAboveGround 2, ...)
//               a scalar coordinate
//   latitude, longitude   the grid's axes, in the file's scanning order: the
//               points the file describes (first point plus index times
//               step, in its millidegrees or microdegrees, divided once);
//               longitudes going east across 0 degrees rise through it
//               (350 to 4.8 is -10 to 4.8)
// Dimensions of length one are kept (a file with one base time and one step
// still has the dimensions time and step), so that selecting and stacking
// along them works alike for every file. `valid_time` (time, step) is time
// plus step. Labels are sorted ascending; a combination no message gives
// is NaN; of two messages for one combination the first is kept. Values are
// float32, missing points (bitmap) NaN. Each variable's attributes hold
// units, long_name, standard_name and GRIB_* keys (paramId, shortName,
// name, units, cfName, cfVarName, typeOfLevel, stepType, stepUnits,
// dataType, gridType, Nx, Ny, numberOfPoints, missingValue); the dataset's
// hold GRIB_edition, GRIB_centre, GRIB_centreDescription, GRIB_subCentre,
// institution and Conventions; encoding["source"] is the path.
//
// Only regular_ll and regular_gg grids are read; any other grid type is a
// ValueError naming it. So is a Gaussian grid of N over 8192, and a grid
// of more than 100 million points in a file with fewer bits than the grid
// has points (a file of constant fields, whose header alone sets the
// grid's size). All variables must share one grid. A shortName on
// two level types is a ValueError. A file that cannot be read (truncated,
// not GRIB) is a RuntimeError naming the file; a missing file a
// FileNotFoundError.
//
// GribFile reads the same file in two steps: its messages' headers first
// (every label of every axis, with the errors the headers show), then the
// values of the messages a caller chooses by those labels (GribChoice),
// decoded straight into the dataset's arrays: a file used at one level
// over some of its times decodes and holds those messages alone.
// open_grib(path) is GribFile(path).read().
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"

namespace zem {

// The ecCodes version, as "2.28.0". RuntimeError when ecCodes cannot be
// used (its definition files or samples cannot be loaded), with the paths
// it looked in.
std::string eccodes_version();

Dataset open_grib(const std::string& path);

// The attributes of the coordinate of the level type `level_type`
// (typeOfLevel) in the datasets of GribFile::read: long_name, and for
// pressures and hybrid levels units, standard_name and `positive` "down",
// for heights above the ground (heightAboveGround) "m" and `positive` "up".
Value grib_level_attrs(const std::string& level_type);

// What GribFile::read decodes of a file.
struct GribChoice {
    // Level type -> the positions, in its ascending values, kept along its
    // dimension (the dimension stays, with those levels alone); a type not
    // named, or one that forms no dimension, keeps all of its levels.
    std::map<std::string, std::vector<std::size_t>> levels = {};
    // Whether the fields of a base time and a step are read; empty: all.
    // The dataset's `time` and `step` then hold the base times and the
    // steps of at least one chosen pair; a pair between them that is not
    // chosen is not decoded and holds NaN.
    std::function<bool(const Timestamp& time, const Duration& step)> fields = {};
};

// The messages of a file that give a field an earlier message of the file
// gave (the same variable, ensemble member, base time, step and level: a
// repeated message, or one whose header names a field already given),
// among those a read chose. The first message of each field is read; the
// later ones are left out.
struct GribRepeats {
    std::size_t count = 0;  // messages left out
    // The first of them and the message whose field it gives again
    // (positions in the file, from 0), with that field.
    std::size_t first = 0;
    std::size_t repeats = 0;
    std::string variable;
    Timestamp time;
    Duration step{0};
    std::string level_type;
    double level = 0;
};

// A GRIB file with its messages framed and their headers read (see the
// top of this file). The errors of open_grib that a header shows (grids,
// level types, times, sizes) come from the constructor, for every message;
// a message whose values cannot be decoded is an error of the read that
// decodes it.
class GribFile {
public:
    explicit GribFile(const std::string& path);
    ~GribFile();
    GribFile(GribFile&&) noexcept;
    GribFile& operator=(GribFile&&) noexcept;

    // The variables' shortNames, in the order of their first messages.
    std::vector<std::string> variables() const;
    // A variable's level type (typeOfLevel); KeyError for another name.
    const std::string& level_type(const std::string& variable) const;
    // The labels of the dataset's axes, ascending, over all variables.
    const std::vector<Timestamp>& times() const;
    const std::vector<Duration>& steps() const;
    // A level type's values (empty for a type no message has), and whether
    // it forms a dimension of the dataset.
    std::vector<double> levels(const std::string& level_type) const;
    bool level_is_dimension(const std::string& level_type) const;

    // The dataset of open_grib on the labels `choice` keeps; only the
    // messages inside it are decoded (the first of repeated ones; a later
    // one only to give the cells the first leaves missing, each cell taking
    // the first value present; the repeats counted in `repeats` when given).
    Dataset read(const GribChoice& choice = {}, GribRepeats* repeats = nullptr) const;

    // How many messages this file's reads decoded (for tests).
    std::size_t decoded_messages() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace detail {

// For tests: when set, called by open_grib with the path once it has
// framed a file's messages and before it reads them.
extern std::function<void(const std::string&)> grib_after_framing;

}  // namespace detail

}  // namespace zem

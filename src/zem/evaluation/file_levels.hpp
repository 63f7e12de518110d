#pragma once
// The level each file of an experiment gives the run, kept file by file so
// that the files themselves can be let go: the files `model_level` cannot
// apply to, and the files whose level coordinate does not hold the level
// asked for or does not say where the surface lies. Every file is read by
// the steps at its own level (the station series and the matched records
// per file, style::get_surface_level_index), so every file is named here
// when its level is not the one asked for.
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"

namespace zem::driver::detail {

// Whether `model_level` (as the configuration gives it) asks for a level
// other than the surface.
bool level_asked(const Value& model_level);

class FileLevels {
public:
    // `field`: the model variable's name in the files; `model_level` as the
    // configuration gives it.
    FileLevels(std::string field, Value model_level);

    // One file as read (its name from the encoding's "source"): a GRIB file
    // is read at its near-surface level; a NetCDF file's field without a
    // level dimension as it stands; one with a level at the level asked
    // for, else at the nearest one its level coordinate holds (the values
    // the file holds, encoding "coords_in_file", where the reading left
    // levels out).
    void add(const Dataset& ds);

    // The warnings of experiment `exp`, in this order: a level that does
    // not say which way it counts (per text, "[exp1] go3: the level ...");
    // with a level asked for, the GRIB files and the NetCDF files without a
    // level dimension, each kind in one warning naming them; a level asked
    // for that the files' coordinate does not hold. A text that every file
    // of the experiment on levels gives is said without file names, and a
    // text of a level not held once per run (`said`: the texts said so
    // far, shared by the run's experiments); a text that only some of them
    // give names those files.
    void warn(const std::string& exp, std::set<std::string>& said) const;

private:
    using Named = std::vector<std::pair<std::string, std::vector<std::string>>>;  // text -> files, as met
    static void note(Named& named, const std::string& text, const std::string& file);

    std::string field_;
    Value model_level_;
    bool asked_;
    std::size_t on_levels_ = 0;  // files whose field has a level dimension
    std::vector<std::string> grib_, without_level_;
    Named nearest_, surface_guessed_;
};

}  // namespace zem::driver::detail

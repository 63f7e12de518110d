// The warnings of the level `model_level` asks for, for an evaluation run:
// the files of an experiment that cannot give it (GRIB files, a NetCDF
// field without levels), a level the files do not hold, and a level
// coordinate that does not say which way it counts.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

// Whether `model_level` asks for a level other than the surface.
bool EvaluationRun::level_asked() const {
    const Value level = get(config_, "model_level", Value());
    if (level.is_null()) return false;
    if (!level.is_string()) return true;
    const std::string text = py_lower(py_strip(level.get<std::string>()));
    return !text.empty() && text != "surface" && text != "sfc";
}

// A level that `model_level` asks for and that some of an experiment's
// files cannot give, said by one rule: GRIB files are read at their
// near-surface level (one warning per experiment naming them); a NetCDF
// field without a level dimension is read as it stands (one warning per
// experiment); a level beyond the values of the level coordinate, or
// between two of them, is read at the nearest level (one warning per run
// for one text, so experiments on the same levels share it). The NetCDF
// cases are read from the experiment's first NetCDF file, with one time
// step only: the steps may hold the field on fewer levels. A file that
// cannot be read, or a level that cannot be, is named by the steps that
// read it.
void EvaluationRun::warn_level(const std::string& exp, const std::vector<model_reader::FileDatePath>& files) {
    if (!level_asked()) return;
    const std::string asked = py_str(get(config_, "model_level", Value()));
    std::vector<std::string> grib;
    for (const auto& [date, f] : files) {
        if (model_reader::is_grib_file(f)) grib.push_back(fs::path(f).filename().string());
    }
    if (!grib.empty()) {
        log::warning("[{}] model_level {} is not applied to GRIB files, which are read at their near-surface level: {}",
                     exp, asked, join(grib, ", "));
    }
    const auto first = std::find_if(files.begin(), files.end(),
                                    [](const auto& f) { return !model_reader::is_grib_file(f.second); });
    if (first == files.end()) return;
    std::optional<std::string> text;
    try {
        const NetcdfNarrowing first_step{
            "time", [](const Variable&, const std::string&, const std::vector<std::string>&) {
                return std::optional<std::vector<std::size_t>>(std::vector<std::size_t>{0});
            },
            true};
        const Dataset ds = open_netcdf(first->second, false, first_step);
        const std::string field = model_field_name();
        if (!ds.contains(field)) return;
        const std::string level = data::field_coordinates(ds, ds[field]).level;
        if (level.empty()) {
            log::warning("[{}] model_level {} is not applied to {} in NetCDF files such as {}, which has no level "
                         "dimension there and is read as it stands",
                         exp, asked, field, fs::path(first->second).filename().string());
            return;
        }
        text = style::level_outside_warning(ds, level, get(config_, "model_level", Value()));
    } catch (const std::exception&) {
        return;
    }
    if (text && level_warnings_.insert(*text).second) log::warning("{}", *text);
}

// A level that does not say which way it counts: every step takes its
// largest value as the surface, and one warning per experiment says so
// (read from its first dataset that holds the field on a level: the kept
// levels hold the surface of the file's).
void EvaluationRun::warn_surface_guessed(const std::string& exp) const {
    const auto held = datasets_mod_by_exp_.find(exp);
    if (held == datasets_mod_by_exp_.end()) return;
    const std::string field = model_field_name();
    for (const auto& [file, ds] : held->second) {
        if (!ds.contains(field)) continue;
        const std::string level = data::field_coordinates(ds, ds[field]).level;
        if (level.empty()) continue;
        if (const auto text = data::surface_guessed(ds, level)) log::warning("[{}] {}: {}", exp, field, *text);
        return;
    }
}

}  // namespace zem::driver::detail

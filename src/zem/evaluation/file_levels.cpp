// The level each file of an experiment gives the run, and the warnings of
// the files that do not give the level asked for.
#include "zem/evaluation/file_levels.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/style.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

namespace {

// The most files a warning names.
constexpr std::size_t kFilesNamed = 10;

std::string named(const std::vector<std::string>& files) { return stations::first_named(files, kFilesNamed); }

}  // namespace

// Null, an empty text, "surface" and "sfc" all mean the surface, whatever the case or outer
// blanks, so " Surface " gives false. A text such as "850" gives true, and so does every non-null
// value that is not a text, the number 0 included.
bool level_asked(const Value& model_level) {
    if (model_level.is_null()) return false;
    if (!model_level.is_string()) return true;
    const std::string text = py_lower(py_strip(model_level.get<std::string>()));
    return !text.empty() && text != "surface" && text != "sfc";
}

// asked_ is worked out from the member, since the parameter has been moved from by then. This
// needs model_level_ declared before asked_ in the class, as members are initialised in
// declaration order.
FileLevels::FileLevels(std::string field, Value model_level)
    : field_(std::move(field)), model_level_(std::move(model_level)), asked_(level_asked(model_level_)) {}

// The search by text keeps the texts in the order they were first met, which is the order warn
// says them in.
void FileLevels::note(Named& named, const std::string& text, const std::string& file) {
    const auto at = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == text; });
    if (at == named.end()) {
        named.emplace_back(text, std::vector<std::string>{file});
    } else {
        at->second.push_back(file);
    }
}

void FileLevels::add(const Dataset& ds) {
    const Value source = get(ds.encoding, "source", Value());
    const std::string path = source.is_string() ? source.get<std::string>() : std::string();
    const std::string file = path.empty() ? std::string("a model file") : fs::path(path).filename().string();
    // GRIB files leave before on_levels_ is counted, so they never weigh in warn's test for "every
    // file on levels".
    if (!path.empty() && model_reader::is_grib_file(path)) {
        if (asked_) grib_.push_back(file);
        return;
    }
    if (!ds.contains(field_)) return;
    const std::string level = data::field_coordinates(ds, ds[field_]).level;
    if (level.empty()) {
        if (asked_) without_level_.push_back(file);
        return;
    }
    // Counted before the level is read: a file whose level then throws still counts, so a text
    // given by all the others is said with their names.
    ++on_levels_;
    // The level coordinate as the file holds it: a reading that left
    // levels out keeps the values of all of them.
    const Dataset* axis = &ds;
    // Declared outside the branch because `axis` may point to it until the end of the method.
    Dataset whole;
    const Value in_file = get(get(ds.encoding, "coords_in_file", Value()), level, Value());
    if (in_file.is_array() && ds.contains(level)) {
        whole.set_coord(level, Variable(level, in_file.get<std::vector<double>>(), ds[level].attrs));
        axis = &whole;
    }
    // A level that cannot be read is named by the steps that read it.
    try {
        if (const auto text = data::surface_guessed(*axis, level)) note(surface_guessed_, *text, file);
        if (asked_) {
            if (const auto text = style::level_outside_warning(*axis, level, model_level_)) {
                note(nearest_, *text, file);
            }
        }
    } catch (const std::exception&) {
    }
}

void FileLevels::warn(const std::string& exp, std::set<std::string>& said) const {
    for (const auto& [text, files] : surface_guessed_) {
        // add notes a text at most once per file, so equal counts mean every file on levels gave
        // it. With 3 such files, a text from all 3 is said without names, one from 2 names those
        // 2.
        if (files.size() == on_levels_) {
            log::warning("[{}] {}: {}", exp, field_, text);
        } else {
            log::warning("[{}] {} in {}: {}", exp, field_, named(files), text);
        }
    }
    // The texts above hold whether or not a level was asked for; all that follow need one.
    if (!asked_) return;
    const std::string asked = py_str(model_level_);
    if (!grib_.empty()) {
        log::warning("[{}] model_level {} is not applied to GRIB files, which are read at their near-surface level: {}",
                     exp, asked, named(grib_));
    }
    if (!without_level_.empty()) {
        log::warning("[{}] model_level {} is not applied to {} in the NetCDF files where it has no level dimension, "
                     "which are read as they stand: {}",
                     exp, asked, field_, named(without_level_));
    }
    for (const auto& [text, files] : nearest_) {
        if (files.size() == on_levels_) {
            // insert reports whether the text is new to the run, so a second experiment with the
            // same text stays silent.
            if (said.insert(text).second) log::warning("{}", text);
        } else {
            log::warning("[{}] {}: {}", exp, named(files), text);
        }
    }
}

}  // namespace zem::driver::detail

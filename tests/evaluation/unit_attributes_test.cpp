// What the unit checks read of a source's files, kept file by file: the
// checks say of thousands of files what they say of the whole list.
#include "zem/evaluation/unit_attributes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../log_checks.hpp"
#include "zem/stations/stations.hpp"

namespace zem::driver::detail {
namespace {

using log::Level;

class UnitAttributesTest : public zem_test::LogCheckedTest {};

// What the checks make of a list: the warning's lines and return, and the
// unit each decision gives, or its error.
std::vector<std::string> checks(const stations::warn_model_units_args& args, log::CaptureHandler& logs) {
    logs.clear();
    std::vector<std::string> out;
    out.push_back(stations::warn_model_units(args) ? "warned" : "quiet");
    for (const auto& m : logs.messages()) out.push_back(m);
    try {
        out.push_back(stations::model_values_unit(args).value_or("(none)"));
    } catch (const std::exception& e) {
        out.push_back(e.what());
    }
    try {
        out.push_back(stations::decided_values_unit(args));
    } catch (const std::exception& e) {
        out.push_back(e.what());
    }
    return out;
}

// Files with these unit labels (none: no units attribute), each with an
// attribute of its own that the checks do not read, kept one by one:
// the observations' checks (files in order) and an experiment's (its first
// file whole, the later ones latest first) say what they say of every
// file, and a few files are kept, whatever their number.
TEST_F(UnitAttributesTest, ThousandsOfFilesKeptGiveTheChecksOfTheWholeList) {
    using Labels = std::vector<std::optional<std::string>>;
    const auto repeat = [](Labels part, std::size_t n) {
        Labels out;
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const struct {
        const char* name;
        Labels labels;
    } cases[] = {
        {"one unit", repeat({"ug/m3"}, 10000)},
        {"no unit", repeat({std::nullopt}, 5000)},
        {"one file without a unit among many", [&] {
             Labels l = repeat({"ug/m3"}, 3000);
             l[1700] = std::nullopt;
             return l;
         }()},
        {"files without a unit here and there", [&] {
             Labels l = repeat({"ug/m3"}, 3000);
             for (const std::size_t i : {10, 20, 2000, 2500}) l[i] = std::nullopt;
             return l;
         }()},
        {"files without a unit here and there, in the model's unit", [&] {
             Labels l = repeat({"kg kg-1"}, 3000);
             for (const std::size_t i : {10, 20, 2000, 2500}) l[i] = std::nullopt;
             return l;
         }()},
        {"two units taking turns", repeat({"ug/m3", "ug/m3", "ppb"}, 2000)},
        {"units met first in one order and last in the other", [&] {
             Labels l = {"ppb"};
             for (const Labels& part : {repeat({"ug/m3"}, 1000), repeat({"mol mol-1"}, 1000), repeat({"ug/m3"}, 10)}) {
                 l.insert(l.end(), part.begin(), part.end());
             }
             return l;
         }()},
        {"a unit late", [&] {
             Labels l = repeat({std::nullopt}, 3000);
             l.push_back("ppb");
             return l;
         }()},
        {"a label that is no unit among units", [&] {
             Labels l = repeat({"ppb", std::nullopt}, 1500);
             l[2001] = "bananas";
             return l;
         }()},
    };
    const Value config = {{"use_collocation", true}, {"var_spec", "O3|go3|O3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Dataset> files;
        UnitAttributes kept;
        UnitAttributes later;  // an experiment's files after its first
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            Value attrs = {{"history", "written " + std::to_string(i)}};
            if (c.labels[i]) attrs["units"] = *c.labels[i];
            Dataset ds;
            ds.set_data_var("ozone", Variable("time", std::vector<double>{30, 31}, attrs));
            ds.encoding["source"] = "/obs/f" + std::to_string(i) + ".nc";
            kept.add(ds);
            if (i > 0) later.add(ds);
            files.push_back(std::move(ds));
        }
        EXPECT_LE(kept.files().size(), 12u);
        stations::DatasetList every, held;
        for (const auto& ds : files) every.push_back(&ds);
        for (const auto& ds : kept.files()) held.push_back(&ds);
        for (const bool observations : {true, false}) {
            SCOPED_TRACE(observations ? "observations" : "experiment");
            stations::DatasetList all = every, some = held;
            if (!observations) {
                // The first file, then the later ones latest first.
                all.assign(1, every.front());
                all.insert(all.end(), every.rbegin(), every.rend() - 1);
                some.assign(1, every.front());
                for (auto it = later.files().rbegin(); it != later.files().rend(); ++it) some.push_back(&*it);
            }
            const std::string type = observations ? "ebas" : "mod";
            const std::string label = observations ? "OBS" : "exp1";
            const auto whole = checks({.config = config, .datasets = all, .variable = "O3", .mod_type = type,
                                       .exp = label, .observations = observations},
                                      *logs);
            const auto one_by_one = checks({.config = config, .datasets = some, .variable = "O3", .mod_type = type,
                                            .exp = label, .observations = observations},
                                           *logs);
            EXPECT_EQ(one_by_one, whole);
        }
    }
}

}  // namespace
}  // namespace zem::driver::detail

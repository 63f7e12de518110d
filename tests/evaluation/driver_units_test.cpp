// The units a run compares in, end to end: observations of known and
// unknown types, with and without a units attribute, with and without a
// target unit in var_spec. Every comparison is made in one known unit, a
// unit assumed is said, and a run whose observations have no unit stops
// before comparing anything.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "run_tables.hpp"
#include "test_helpers.hpp"
#include "two_day_model.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::by_station_day;
using zem_test::expect_near_each;
using zem_test::unit_of;

using zem_test::count_lines_with;
using zem_test::ProgramRun;
using zem_test::read_json;
using zem_test::write_json;
using zem_test::zem_py;

// The sample's ebas files copied into the folder of `type`, their variable
// named `name`, with its units attribute or without one.
void copy_network(const fs::path& archive, const std::string& type, const std::string& name, bool units) {
    const fs::path from = archive / "obs" / "ebas" / "latest" / "2024";
    const fs::path to = archive / "obs" / type / "latest" / "2024";
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        zem::Variable v = ds["ozone"];
        if (!units) v.attrs.erase("units");
        zem::Dataset out;
        for (const auto& n : ds.variable_names()) {
            if (n == "ozone") continue;
            if (ds.has_coord(n)) out.set_coord(n, ds[n]);
            else out.set_data_var(n, ds[n]);
        }
        out.attrs = ds.attrs;
        out.set_data_var(name, std::move(v));
        zem::write_netcdf(out, (to / entry.path().filename()).string());
    }
}

// The sample's ebas files copied into the folder of `type`, their variable
// named `name` and labelled with `unit`.
void copy_network_in(const fs::path& archive, const std::string& type, const std::string& name,
                     const std::string& unit) {
    copy_network(archive, type, name, true);
    for (const auto& entry : fs::directory_iterator(archive / "obs" / type / "latest" / "2024")) {
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        ds[name].attrs["units"] = unit;
        const std::string path = entry.path().string();
        fs::remove(entry.path());
        zem::write_netcdf(ds, path);
    }
}

// exp1's model files copied as experiment `exp`, their field go3 named xq1
// (a variable zem's catalogue does not know) and labelled with `unit` (none:
// without a units attribute).
void copy_model_as_xq1(const fs::path& archive, const std::string& exp, const std::optional<std::string>& unit) {
    fs::create_directories(archive / "mod" / exp);
    std::vector<fs::path> go3;  // listed first: with exp1 the copies go beside them
    for (const auto& entry : fs::directory_iterator(archive / "mod" / "exp1")) {
        if (entry.path().extension() == ".nc") go3.push_back(entry.path());
    }
    for (const fs::path& path : go3) {
        zem::Dataset ds = zem::open_netcdf(path.string(), false);
        zem::Dataset out;
        for (const auto& n : ds.variable_names()) {
            zem::Variable v = ds[n];
            if (ds.has_coord(n)) {
                out.set_coord(n, std::move(v));
            } else if (n == "go3") {
                v.attrs.erase("units");
                if (unit) v.attrs["units"] = *unit;
                out.set_data_var("xq1", std::move(v));
            } else {
                out.set_data_var(n, std::move(v));
            }
        }
        out.attrs = ds.attrs;
        // exp1_<dates>_go3.nc -> <exp>_<dates>_xq1.nc
        const std::string name = path.filename().string();
        const std::string dates = name.substr(4, name.size() - 4 - 6);
        zem::write_netcdf(out, (archive / "mod" / exp / (exp + dates + "xq1.nc")).string());
    }
}

// The sample's ebas files copied into the folder of `type`, their ozone
// values times `factor` and labelled with `unit`.
void copy_network_scaled(const fs::path& archive, const std::string& type, const std::string& unit, double factor) {
    copy_network(archive, type, "ozone", true);
    for (const auto& entry : fs::directory_iterator(archive / "obs" / type / "latest" / "2024")) {
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        zem::Variable v = ds["ozone"].as_float64();
        for (double& x : v.mutable_values<double>()) x *= factor;
        v.attrs["units"] = unit;
        ds.set_data_var("ozone", std::move(v));
        const std::string path = entry.path().string();
        fs::remove(entry.path());
        zem::write_netcdf(ds, path);
    }
}

// exp1's go3 files copied as experiment `exp`, their values times `factor`
// and labelled with `unit`.
void copy_model_scaled(const fs::path& archive, const std::string& exp, const std::string& unit, double factor) {
    fs::create_directories(archive / "mod" / exp);
    for (const auto& entry : fs::directory_iterator(archive / "mod" / "exp1")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".nc" || name.find("_go3") == std::string::npos) continue;
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        zem::Variable v = ds["go3"].as_float64();
        for (double& x : v.mutable_values<double>()) x *= factor;
        v.attrs["units"] = unit;
        ds.set_data_var("go3", std::move(v));
        zem::write_netcdf(ds, (archive / "mod" / exp / (exp + name.substr(4))).string());
    }
}

// The daily mean of each station's ozone in the sample's ebas files, as
// the files hold it (ug/m3): {site id, "YYYY-MM-DD"} -> mean.
std::map<std::pair<std::string, std::string>, double> daily_means(const fs::path& archive) {
    std::map<std::pair<std::string, std::string>, std::pair<double, int>> sums;
    for (const auto& entry : fs::directory_iterator(archive / "obs" / "ebas" / "latest" / "2024")) {
        const zem::Dataset ds = zem::open_netcdf(entry.path().string(), true);
        const auto& ids = ds["site_id"].values<zem::OptString>();
        const auto& times = ds["time"].values<zem::OptTime>();
        const std::vector<double> v = ds["ozone"].to_doubles();  // (station, time)
        for (std::size_t s = 0; s < ids.size(); ++s) {
            for (std::size_t t = 0; t < times.size(); ++t) {
                const double x = v[s * times.size() + t];
                if (std::isnan(x) || !times[t]) continue;
                auto& [sum, n] = sums[{ids[s].value_or(""), zem::format_timestamp(*times[t], "%Y-%m-%d")}];
                sum += x;
                ++n;
            }
        }
    }
    std::map<std::pair<std::string, std::string>, double> out;
    for (const auto& [key, sn] : sums) out[key] = sn.first / sn.second;
    return out;
}

// A sample archive of six stations and four days under dir/a, and its run
// configuration for exp1 alone over those days, drawing the station series
// the collocation reads and the Taylor diagram.
Value four_day_config(const fs::path& dir) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 4;
    Value config = read_json(zem::sample_archive::write_sample_archive({.dir = (dir / "a").string(), .size = size}));
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    config["end_date"] = "2024-01-04";
    config["processing_steps"] = "taylor";
    config["show_station_map"] = false;
    config["show_station_timeseries_obs"] = false;
    config["save_matched_data"] = false;
    return config;
}

// Runs `config` for `obs_type` and `var_spec`, its outputs under dir/out:
// the exit status and the run's log.
std::pair<int, std::string> run_network(const fs::path& dir, Value config, const std::string& obs_type,
                                        const std::string& var_spec) {
    config["obs_type"] = obs_type;
    config["var_spec"] = var_spec;
    const zem_test::WholeRun r = zem_test::whole_run(dir / "out", config, "s");
    return {r.status, r.log};
}

}  // namespace

// Known (ebas) and unknown (mynet) observation types, files with and
// without units, var_spec with and without a target unit. The numbers of
// the collocated file: the observations are the files' daily means (in
// ug/m3) converted to the target unit by hand; the model values are the
// files' kg/kg (as a run that converts nothing reads them) converted by
// the factors worked out here.
TEST(DriverUnits, EveryComparisonIsInOneKnownUnit) {
    const fs::path dir = zem_test::scratch_dir("driver_units");
    const Value base = four_day_config(dir);
    copy_network(dir / "a", "ebasnounits", "ozone", false);
    copy_network(dir / "a", "mynet", "O3", true);
    copy_network(dir / "a", "mynetnounits", "O3", false);
    const auto obs_means = daily_means(dir / "a");

    // Dry air at 20 degrees C and 1013.25 hPa: moles per m3; O3 and air
    // molar masses.
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ug_m3_per_ppb = 47.9982 * air_mol * 1e-3;
    const double ppb_per_kg_kg = 1e9 * 28.9647 / 47.9982;

    struct Outcome {
        int status;
        std::string log;
        zem::io::ReadResult table;
    };
    auto run = [&](const std::string& name, const std::string& obs_type, const std::string& var_spec) {
        Value config = base;
        config["obs_type"] = obs_type;
        config["var_spec"] = var_spec;
        const zem_test::WholeRun r = zem_test::whole_run(dir / name, config, "s");
        Outcome o{r.status, r.log, {}};
        const auto found = zem_test::files_matching(dir / name, "daily_" + obs_type + "_exp1", ".csv");
        for (const auto& f : found) {
            if (f.filename().string().find("stats") != std::string::npos) continue;
            o.table = zem::io::read_data((f.parent_path() / f.stem()).string(), "csv", true);
        }
        return o;
    };
    // The model's values as its files hold them (kg kg**-1).
    const Outcome as_read = run("as_read", "ebas", "O3|go3|O3|n/a");
    ASSERT_EQ(as_read.status, 0) << as_read.log;
    const std::vector<double> model_kg_kg = as_read.table.table["O3_exp1"].to_doubles();
    ASSERT_FALSE(model_kg_kg.empty());

    struct Case {
        const char* name;
        const char* obs_type;
        const char* var_spec;
        const char* unit;         // of the collocated values; empty: the run stops
        double obs_factor;        // the files' ug/m3 numbers times this
        double model_factor;      // kg/kg times this
        const char* warning;      // a line the log holds ("": no warning about the observations)
    };
    const double ug_m3_per_kg_kg = ppb_per_kg_kg * ug_m3_per_ppb;
    const Case cases[] = {
        {"known", "ebas", "O3|go3|O3", "ug/m3", 1.0, ug_m3_per_kg_kg, ""},
        {"known_without_units", "ebasnounits", "O3|go3|O3", "ug/m3", 1.0, ug_m3_per_kg_kg,
         "gives ozone no unit, nor do other files: its values are taken to be in the catalogue's 'ug/m3' for O3"},
        {"known_target", "ebas", "O3|go3|O3|ppb", "ppb", 1.0 / ug_m3_per_ppb, ppb_per_kg_kg, ""},
        {"unknown", "mynet", "O3|go3|O3", "ug/m3", 1.0, ug_m3_per_kg_kg, ""},
        {"unknown_target", "mynet", "O3|go3|O3|ppb", "ppb", 1.0 / ug_m3_per_ppb, ppb_per_kg_kg, ""},
        // The target unit of var_spec says what to convert to, not what
        // the files hold: it decides no unit of theirs.
        {"unknown_without_units_target", "mynetnounits", "O3|go3|O3|ppb", "", 0, 0,
         "The run stopped: ValueError: no unit of O3 can be decided for the observations: their files give O3 no units "
         "attribute and zem's catalogue gives no unit of O3 for the type 'mynetnounits'; write a units attribute into "
         "the observation files (the target unit 'ppb' is the unit the values are converted to, not the unit they "
         "are in)"},
        {"unknown_without_units", "mynetnounits", "O3|go3|O3", "", 0, 0,
         "The run stopped: ValueError: no unit of O3 can be decided for the observations: their files give O3 no units "
         "attribute and zem's catalogue gives no unit of O3 for the type 'mynetnounits'; write a units attribute into "
         "the observation files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(c.name, c.obs_type, c.var_spec);
        if (std::string(c.warning).empty()) {
            EXPECT_EQ(count_lines_with(o.log, "WARNING: [OBS]"), 0u) << o.log;
        } else {
            EXPECT_EQ(count_lines_with(o.log, c.warning), 1u) << o.log;
        }
        EXPECT_EQ(count_lines_with(o.log, "'unknown'"), 0u) << o.log;
        if (std::string(c.unit).empty()) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.table.table.num_rows(), 0u);
            continue;
        }
        ASSERT_EQ(o.status, 0) << o.log;
        EXPECT_EQ(o.table.units["O3_obs"], c.unit);
        // The Taylor diagram's axes are labelled in it.
        EXPECT_EQ(count_lines_with(o.log, fmt::format("Taylor diagram unit: '{}'", c.unit)), 1u) << o.log;
        EXPECT_EQ(o.table.units["O3_exp1"], c.unit);
        const auto& t = o.table.table;
        const std::vector<double> obs = t["O3_obs"].to_doubles();
        const std::vector<double> model = t["O3_exp1"].to_doubles();
        ASSERT_EQ(model.size(), model_kg_kg.size());
        std::size_t compared = 0;
        for (std::size_t i = 0; i < t.num_rows(); ++i) {
            const std::string site = t["site_id"].text(i);
            const std::string day = t["time"].text(i).substr(0, 10);
            const auto want = obs_means.find({site, day});
            if (want == obs_means.end() || std::isnan(obs[i])) continue;
            EXPECT_NEAR(obs[i], want->second * c.obs_factor, 1e-4 * want->second * c.obs_factor) << site << " " << day;
            EXPECT_NEAR(model[i], model_kg_kg[i] * c.model_factor, 1e-6 * std::abs(model_kg_kg[i] * c.model_factor));
            ++compared;
        }
        EXPECT_GT(compared, 0u);
    }
}

// A CSV network's unit is its type's: no warning that a file gives none.
TEST(DriverUnits, ACsvNetworksUnitIsItsTypesWithoutAWarning) {
    const fs::path dir = zem_test::scratch_dir("driver_units_csv");
    const auto [status, log] = run_network(dir, four_day_config(dir), "castnet", "O3|go3|O3");
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(count_lines_with(log, "no unit"), 0u) << log;
    EXPECT_EQ(count_lines_with(log, "WARNING: [OBS]"), 0u) << log;
}

// A model field whose unit neither its files nor the catalogue give (a
// variable zem does not know, a file without units) is never compared as
// if it were in the observations' unit: the experiment's collocation fails
// naming the fix, and the run exits 1.
TEST(DriverUnits, AModelFieldWithoutAUnitIsNotComparedInAnotherUnit) {
    const fs::path dir = zem_test::scratch_dir("driver_units_model");
    Value config = four_day_config(dir);
    copy_network(dir / "a", "mynet", "XQ", true);
    // exp1's files in place, without their go3 files.
    std::vector<fs::path> go3 = zem_test::files_matching(dir / "a" / "mod" / "exp1", "_go3", ".nc");
    copy_model_as_xq1(dir / "a", "exp1", std::nullopt);
    for (const auto& f : go3) fs::remove(f);
    const auto [status, log] = run_network(dir, config, "mynet", "XQ|xq1|XQ");
    EXPECT_EQ(status, 1) << log;
    EXPECT_EQ(count_lines_with(log, "ERROR in collocate_datasets: [exp1] No unit of XQ can be decided for the model values"),
              1u)
        << log;
    EXPECT_EQ(count_lines_with(log, "Converted unit of XQ_exp1"), 0u) << log;
    // No table pairs the observations with the model's numbers.
    for (const auto& f : zem_test::files_matching(dir / "out", "daily_mynet_exp1", ".csv")) {
        const auto t = zem::io::read_data((f.parent_path() / f.stem()).string(), "csv", true);
        EXPECT_FALSE(t.table.has_column("XQ_exp1")) << f;
    }
}

// A target unit says what to convert to, never what a file holds: values
// whose own unit neither their files nor the catalogue give are refused on
// either side, with a target unit from var_spec or without one, naming the
// units attribute to write, and the run exits 1 with no table pairing them;
// values that give their unit are compared in the target unit. XQ is a
// quantity zem's catalogue does not know, in an observation type it does
// not know either (mynet...) and as the model field xq1.
TEST(DriverUnits, ATargetUnitSaysWhatToConvertToNeverWhatAFileHolds) {
    const fs::path dir = zem_test::scratch_dir("driver_units_target");
    const Value base = four_day_config(dir);
    copy_network(dir / "a", "mynetnounits", "XQ", false);
    copy_network_in(dir / "a", "mynetppb", "XQ", "ppb");
    copy_model_as_xq1(dir / "a", "xnone", std::nullopt);
    copy_model_as_xq1(dir / "a", "xppb", "ppb");
    const auto obs_means = daily_means(dir / "a");

    const std::string model_refused =
        "ERROR in collocate_datasets: [xnone] No unit of XQ can be decided for the model values: the model files give "
        "it no units attribute and zem's catalogue gives no unit of XQ; write a units attribute into the model "
        "files{}: the collocation of xnone fails";
    const std::string obs_refused =
        "The run stopped: ValueError: no unit of XQ can be decided for the observations: their files give XQ no "
        "units attribute and zem's catalogue gives no unit of XQ for the type 'mynetnounits'; write a units "
        "attribute into the observation files{}";
    const std::string target_note =
        " (the target unit 'ppb' is the unit the values are converted to, not the unit they are in)";
    struct Case {
        const char* name;
        const char* obs_type;
        const char* exp;
        const char* var_spec;
        int status;
        std::string line;  // the log's line naming the refusal (empty: none)
    };
    const Case cases[] = {
        {"model without a unit, no target", "mynetppb", "xnone", "XQ|xq1|XQ", 1, fmt::format(fmt::runtime(model_refused), "")},
        {"model without a unit, a target", "mynetppb", "xnone", "XQ|xq1|XQ|ppb", 1,
         fmt::format(fmt::runtime(model_refused), target_note)},
        {"observations without a unit, no target", "mynetnounits", "xppb", "XQ|xq1|XQ", 1,
         fmt::format(fmt::runtime(obs_refused), "")},
        {"observations without a unit, a target", "mynetnounits", "xppb", "XQ|xq1|XQ|ppb", 1,
         fmt::format(fmt::runtime(obs_refused), target_note)},
        {"both give their unit, a target", "mynetppb", "xppb", "XQ|xq1|XQ|ppb", 0, ""},
        {"both give their unit, no target", "mynetppb", "xppb", "XQ|xq1|XQ", 0, ""},
    };
    // The model's values as its files hold them: the collocated column of
    // the run that compares values in ppb read in ppb.
    std::map<std::pair<std::string, std::string>, double> model_ppb;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = base;
        config["experiments"] = c.exp;
        config["exp_labels"] = c.exp;
        const fs::path run_dir = dir / c.name;
        const auto [status, log] = run_network(run_dir, config, c.obs_type, c.var_spec);
        EXPECT_EQ(status, c.status) << log;
        if (!c.line.empty()) {
            EXPECT_EQ(count_lines_with(log, c.line), 1u) << log;
        }
        EXPECT_EQ(count_lines_with(log, ", the target unit of var_spec"), 0u) << log;
        // Pairs: none where a side is refused; where both give their unit,
        // every station's day with an observation, each value as its file
        // holds it (both in ppb).
        std::size_t pairs = 0;
        const std::string collocated = std::string("_daily_") + c.obs_type + "_" + c.exp;
        for (const auto& f : zem_test::files_matching(run_dir / "out", collocated, ".csv")) {
            if (!f.stem().string().ends_with(collocated)) continue;
            const auto t = zem::io::read_data((f.parent_path() / f.stem()).string(), "csv", true);
            const std::string model_col = std::string("XQ_") + c.exp;
            if (c.status != 0) {
                EXPECT_FALSE(t.table.has_column(model_col)) << f;
                continue;
            }
            if (!t.table.has_column("XQ_obs") || !t.table.has_column(model_col)) continue;
            EXPECT_EQ(t.units["XQ_obs"], "ppb");
            EXPECT_EQ(t.units[model_col], "ppb");
            const std::vector<double> obs = t.table["XQ_obs"].to_doubles();
            const std::vector<double> model = t.table[model_col].to_doubles();
            for (std::size_t i = 0; i < t.table.num_rows(); ++i) {
                const std::pair<std::string, std::string> key{t.table["site_id"].text(i),
                                                              t.table["time"].text(i).substr(0, 10)};
                const auto want = obs_means.find(key);
                if (want == obs_means.end() || std::isnan(obs[i]) || std::isnan(model[i])) continue;
                EXPECT_NEAR(obs[i], want->second, 1e-4 * want->second) << key.first << " " << key.second;
                // The sample's model values are mixing ratios near 1e-8.
                EXPECT_LT(model[i], 1e-6) << key.first << " " << key.second;
                if (model_ppb.count(key)) {
                    EXPECT_DOUBLE_EQ(model[i], model_ppb[key]);
                }
                model_ppb[key] = model[i];
                ++pairs;
            }
        }
        if (c.status == 0) {
            EXPECT_EQ(pairs, obs_means.size());
        }
    }
}

// A unit is read as what it says: whatever joins its parts ("kg.kg-1",
// "kg*kg-1", "kg/(kg)"), a ratio of moles or of masses by the unit itself,
// capitals read as the one unit they can be, on the model and on the
// observation side. Each case's files hold the sample's values put into
// its unit by hand, so every compared number is the sample's own in ppb:
// the observations' daily means (ug/m3) over the ppb of O3 in ug/m3, the
// model's kg/kg times the ppb of O3 in kg/kg. A unit that cannot be read
// stops the run, naming the file and the unit.
TEST(DriverUnits, AUnitIsReadAsWhatItSays) {
    const fs::path dir = zem_test::scratch_dir("driver_units_spellings");
    const Value base = four_day_config(dir);
    const auto obs_means = daily_means(dir / "a");
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ug_m3_per_ppb = 47.9982 * air_mol * 1e-3;
    const double ppb_per_kg_kg = 1e9 * 28.9647 / 47.9982;
    // The model's kg/kg as the sample's files hold them.
    std::map<std::pair<std::string, std::string>, double> model_kg_kg;
    {
        const auto [status, log] = run_network(dir / "as_read", base, "ebas", "O3|go3|O3|n/a");
        ASSERT_EQ(status, 0) << log;
        for (const auto& f : zem_test::files_matching(dir / "as_read" / "out", "daily_ebas_exp1", ".csv")) {
            if (!f.stem().string().ends_with("daily_ebas_exp1")) continue;
            const auto t = zem::io::read_data((f.parent_path() / f.stem()).string(), "csv", true);
            for (std::size_t i = 0; i < t.table.num_rows(); ++i) {
                model_kg_kg[{t.table["site_id"].text(i), t.table["time"].text(i).substr(0, 10)}] =
                    t.table["O3_exp1"].to_doubles()[i];
            }
        }
        ASSERT_FALSE(model_kg_kg.empty());
    }
    struct Case {
        const char* name;
        bool model;          // the unit is the model files' (else the observations')
        const char* unit;
        double factor;       // the files' numbers (kg/kg of the model, ug/m3 of the observations) times this
        const char* refusal; // the log's line when the run stops ("": it compares)
    };
    const double mol_per_kg = 28.9647 / 47.9982;  // mol/mol of O3 in one kg/kg
    const Case cases[] = {
        {"model kg kg-1", true, "kg kg-1", 1.0, ""},
        {"model kg.kg-1", true, "kg.kg-1", 1.0, ""},
        {"model kg.kg-1 middle dot", true, "kg\u00b7kg-1", 1.0, ""},
        {"model kg*kg-1", true, "kg*kg-1", 1.0, ""},
        {"model kg/(kg)", true, "kg/(kg)", 1.0, ""},
        {"model mol/mol", true, "mol/mol", mol_per_kg, ""},
        {"model Mol/mol", true, "Mol/mol", mol_per_kg, ""},
        {"model nmol.mol-1", true, "nmol.mol-1", mol_per_kg * 1e9, ""},
        {"observations nmol.mol-1", false, "nmol.mol-1", 1.0 / ug_m3_per_ppb, ""},
        {"observations nmole/mole", false, "nmole/mole", 1.0 / ug_m3_per_ppb, ""},
        {"observations UG/M3", false, "UG/M3", 1.0, ""},
        {"observations Ug/m3", false, "Ug/m3", 1.0, ""},
        {"observations PPB", false, "PPB", 1.0 / ug_m3_per_ppb, ""},
        {"observations kg*kg-1", false, "kg*kg-1", 1.0 / (ug_m3_per_ppb * ppb_per_kg_kg), ""},
        {"model kgkg-1", true, "kgkg-1", 1.0,
         "ERROR in process_station_variable (xm): [xm] The model file {}/xm_20240101-20240104_go3.nc gives go3 in "
         "'kgkg-1', which is not a unit zem reads; xm is not evaluated"},
        {"observations MG/M3", false, "MG/M3", 1.0,
         "ERROR in process_station_variable (observations): [OBS] The observation file {}/ebas_ozone_20240101.nc "
         "gives ozone in 'MG/M3', "
         "whose capitals can be read as 'mg' or as 'Mg'; the observations are not evaluated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run_dir = dir / c.name;
        fs::create_directories(run_dir);
        fs::copy(dir / "a", run_dir / "a", fs::copy_options::recursive);
        Value config = base;
        config["obs_path"] = (run_dir / "a" / "obs").string();
        config["mod_path"] = (run_dir / "a" / "mod").string();
        std::string obs_type = "ebas";
        std::string exp = "exp1";
        if (c.model) {
            exp = "xm";
            copy_model_scaled(run_dir / "a", exp, c.unit, c.factor);
            config["experiments"] = exp;
            config["exp_labels"] = exp;
        } else {
            obs_type = "ebasx";
            copy_network_scaled(run_dir / "a", obs_type, c.unit, c.factor);
        }
        const auto [status, log] = run_network(run_dir, config, obs_type, "O3|go3|O3|ppb");
        const std::string refusal = c.refusal;
        if (!refusal.empty()) {
            EXPECT_EQ(status, 1) << log;
            const fs::path folder = c.model ? run_dir / "a" / "mod" / exp
                                            : run_dir / "a" / "obs" / obs_type / "latest" / "2024";
            EXPECT_EQ(count_lines_with(log, fmt::format(fmt::runtime(refusal), folder.string())), 1u) << log;
            EXPECT_EQ(count_lines_with(log, "taken to be in the catalogue's"), 0u) << log;
            continue;
        }
        ASSERT_EQ(status, 0) << log;
        std::size_t compared = 0;
        const std::string collocated = "_daily_" + obs_type + "_" + exp;
        for (const auto& f : zem_test::files_matching(run_dir / "out", collocated, ".csv")) {
            if (!f.stem().string().ends_with(collocated)) continue;
            const auto t = zem::io::read_data((f.parent_path() / f.stem()).string(), "csv", true);
            EXPECT_EQ(t.units["O3_obs"], "ppb");
            EXPECT_EQ(t.units["O3_" + exp], "ppb");
            const std::vector<double> obs = t.table["O3_obs"].to_doubles();
            const std::vector<double> model = t.table["O3_" + exp].to_doubles();
            for (std::size_t i = 0; i < t.table.num_rows(); ++i) {
                const std::pair<std::string, std::string> key{t.table["site_id"].text(i),
                                                              t.table["time"].text(i).substr(0, 10)};
                const auto want_obs = obs_means.find(key);
                const auto want_model = model_kg_kg.find(key);
                if (want_obs == obs_means.end() || std::isnan(obs[i])) continue;
                ASSERT_NE(want_model, model_kg_kg.end());
                const double o = want_obs->second / ug_m3_per_ppb;
                const double m = want_model->second * ppb_per_kg_kg;
                EXPECT_NEAR(obs[i], o, 1e-5 * o) << key.first << " " << key.second;
                EXPECT_NEAR(model[i], m, 1e-5 * m) << key.first << " " << key.second;
                ++compared;
            }
        }
        EXPECT_EQ(compared, obs_means.size());
    }
}

// An operation of var_spec that cannot give finite values stops the run
// before anything is read: a division by 0, a factor that is not a finite
// number, on the model or on the observation side.
TEST(DriverUnits, AnOperationThatCannotGiveFiniteValuesIsRefused) {
    const fs::path dir = zem_test::scratch_dir("driver_units_operation_refused");
    const Value base = four_day_config(dir);
    const struct {
        const char* var_spec;
        const char* line;
    } cases[] = {
        {"O3|go3,/,0|O3", "Invalid variable string 'O3|go3,/,0|O3': 'go3,/,0' divides by 0, which gives no finite "
                          "value"},
        {"O3|go3|O3,div,0.0|ppb", "Invalid variable string 'O3|go3|O3,div,0.0|ppb': 'O3,div,0.0' divides by 0, which "
                                  "gives no finite value"},
        {"O3|go3,*,inf|O3", "Invalid factor 'inf' in variable string 'O3|go3,*,inf|O3'"},
        {"O3|go3,+,-inf|O3", "Invalid factor '-inf' in variable string 'O3|go3,+,-inf|O3'"},
        {"O3|go3|O3,*,nan", "Invalid factor 'nan' in variable string 'O3|go3|O3,*,nan'"},
        {"O3|go3|O3|ppb,1e999", "Invalid factor '1e999' in variable string 'O3|go3|O3|ppb,1e999'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var_spec);
        const fs::path run_dir = dir / std::to_string(n++);
        Value config = base;
        config["var_spec"] = c.var_spec;
        config["output_base_name"] = (run_dir / "out" / "s").string();
        fs::create_directories(run_dir);
        write_json(run_dir / "run.json", config);
        const ProgramRun r = zem_py({(run_dir / "run.json").string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(count_lines_with(r.err, c.line), 1u) << r.err;
        EXPECT_FALSE(fs::exists(run_dir / "out")) << r.err;
    }
}

namespace {

// A small archive for var_spec's operations: two stations on points of
// the model's grid, two days, each network's files holding the same
// numbers, the model's field the same at every hour and latitude.
struct OperationStation {
    const char* id;
    double lat, lon;
};
const OperationStation kOperationStations[] = {{"AA001", 45, 5}, {"BB002", 50, 10}};
const char* const kOperationDays[] = {"2024-01-01", "2024-01-02"};
const char* const kOperationDates = "20240101-20240102";

// Station k's observation on day d as the files give it, before a scale:
// AA001 20 and 30, BB002 40 and 50.
double observed(std::size_t k, std::size_t d) { return 20.0 + 20.0 * static_cast<double>(k) + 10.0 * static_cast<double>(d); }

// The model's value at a longitude, before a scale: AA001 31, BB002 32.
double modelled(double lon) { return zem_test::two_day_model_value(lon); }

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A GHOST month of the two days: `variable` in `unit` (empty: without a
// units attribute), the observations times `scale`.
void write_operation_ghost(const fs::path& file, const std::string& variable, const std::string& unit, double scale) {
    zem::Dataset ds;
    ds.set_coord("time", zem::Variable("time", std::vector<double>{0, 1},
                                       Value{{"units", "days since 2024-01-01 00:00:00"}}));
    std::vector<zem::OptString> refs;
    std::vector<double> lats, lons, values;
    for (std::size_t k = 0; k < std::size(kOperationStations); ++k) {
        refs.emplace_back(kOperationStations[k].id);
        lats.push_back(kOperationStations[k].lat);
        lons.push_back(kOperationStations[k].lon);
        for (std::size_t d = 0; d < std::size(kOperationDays); ++d) values.push_back(observed(k, d) * scale);
    }
    ds.set_coord("latitude", zem::Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", zem::Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("station_reference", zem::Variable("station", refs));
    ds.set_coord("station_name", zem::Variable("station", refs));
    zem::Variable v({"station", "time"}, {refs.size(), std::size(kOperationDays)}, values);
    if (!unit.empty()) v.attrs["units"] = unit;
    ds.set_data_var(variable, std::move(v));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// The archive under `dir`: GHOST networks ebas (O3 in nmol mol-1), pnet
// (O3 in pmol mol-1, its numbers times 1000), xnet (xq, a variable zem's
// catalogue does not know, in ppb) and nounits (O3 without a unit, the
// catalogue's nmol mol-1); the NetCDF network ebas and the CSV network
// castnet (O3 in ppb, one value a day at 12:00), and the NetCDF network
// knet, of a type the catalogue does not know (O3 in kg kg-1, the same
// amounts); experiments exp1 (go3 in ppb), mk (go3 in g kg-1), kk (go3 in
// kg kg-1), nu (go3 without a unit, the catalogue's kg/kg) and xm (xq1 in
// ppb); the station file.
void write_operation_archive(const fs::path& dir, double g_kg_per_ppb) {
    const fs::path ghost = dir / "obs" / "ghost";
    write_operation_ghost(ghost / "ebas" / "latest" / "202401" / "sconco3_daily.nc", "sconco3", "nmol mol-1", 1);
    write_operation_ghost(ghost / "pnet" / "latest" / "202401" / "sconco3_daily.nc", "sconco3", "pmol mol-1", 1000);
    write_operation_ghost(ghost / "xnet" / "latest" / "202401" / "xq_daily.nc", "xq", "ppb", 1);
    write_operation_ghost(ghost / "nounits" / "latest" / "202401" / "sconco3_daily.nc", "sconco3", "", 1);
    for (std::size_t d = 0; d < std::size(kOperationDays); ++d) {
        const std::string day = kOperationDays[d];
        const std::string ymd = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
        std::vector<zem::OptString> ids;
        std::vector<double> lats, lons, values;
        std::string csv = "SITE_ID,DATEON,LATITUDE,LONGITUDE,ELEVATION,OZONE\n";
        for (std::size_t k = 0; k < std::size(kOperationStations); ++k) {
            const auto& s = kOperationStations[k];
            ids.emplace_back(s.id);
            lats.push_back(s.lat);
            lons.push_back(s.lon);
            values.push_back(observed(k, d));
            csv += fmt::format("{},{}/{}/{} 12:00:00,{},{},100,{}\n", s.id, day.substr(5, 2), day.substr(8, 2),
                               day.substr(0, 4), s.lat, s.lon, observed(k, d));
        }
        zem::Dataset ds;
        ds.set_coord("time", zem::Variable("time", std::vector<double>{12}, Value{{"units", "hours since " + day}}));
        ds.set_data_var("site_id", zem::Variable("station", ids));
        ds.set_data_var("latitude", zem::Variable("station", lats, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", zem::Variable("station", lons, Value{{"units", "degrees_east"}}));
        ds.set_data_var("ozone", zem::Variable({"station", "time"}, {ids.size(), 1}, values, Value{{"units", "ppb"}}));
        ds.set_coords({"latitude", "longitude"});
        const fs::path network = dir / "obs" / "ebas" / "latest" / "2024";
        fs::create_directories(network);
        zem::write_netcdf(ds, (network / ("ebas_ozone_" + ymd + ".nc")).string());
        zem::Dataset in_kg_kg = ds;
        in_kg_kg.drop_vars({"ozone"});
        std::vector<double> kg_kg = values;
        for (double& x : kg_kg) x *= 1e-3 * g_kg_per_ppb;
        in_kg_kg.set_data_var("O3", zem::Variable({"station", "time"}, {ids.size(), 1}, kg_kg,
                                                  Value{{"units", "kg kg-1"}}));
        fs::create_directories(dir / "obs" / "knet" / "latest" / "2024");
        zem::write_netcdf(in_kg_kg, (dir / "obs" / "knet" / "latest" / "2024" / ("knet_O3_" + ymd + ".nc")).string());
        write_text(dir / "obs" / "castnet" / "latest" / "2024" / ("castnet_ozone_" + ymd + ".csv"), csv);
    }
    zem_test::write_two_day_model(dir / "mod", "exp1", "go3", "ppb", 1);
    zem_test::write_two_day_model(dir / "mod", "mk", "go3", "g kg-1", g_kg_per_ppb);
    zem_test::write_two_day_model(dir / "mod", "kk", "go3", "kg kg-1", 1e-3 * g_kg_per_ppb);
    zem_test::write_two_day_model(dir / "mod", "xm", "xq1", "ppb", 1);
    zem_test::write_two_day_model(dir / "mod", "nu", "go3", "", 1e-3 * g_kg_per_ppb);
    zem_test::write_station_file(dir / "stations.csv", kOperationStations);
}

// A table the run wrote, by its name under `out`; its units.
zem::io::ReadResult run_table(const fs::path& out, const std::string& name) {
    const fs::path file = out / (name + ".csv");
    EXPECT_TRUE(fs::exists(file)) << file;
    if (!fs::exists(file)) return {};
    return zem::io::read_data((out / name).string(), "csv", true);
}

double unchanged(double x) { return x; }

}  // namespace

// An operation of var_spec changes every number the run compares as it
// says, with each operator, on the model (whose loader applies it without a
// target unit or with "n/a") and on the observations of a GHOST network
// (likewise); the observations of a NetCDF or CSV network are read as their
// files give them, and one warning says so, as it does when a target unit
// leaves the operation. The unit a series then carries records the
// operation ("ppb*3"), never read as a scale that divides the operation
// back, nor as another unit its text happens to name ("pmol mol-1*1000" is
// not nmol mol-1), and a target unit taken from the observations is their
// unit, not their operation. Where the unit before the operation is the
// compared unit, or converts into it unchanged (ppb and nmol mol-1), the
// operation is a change of the values in that unit; where a conversion
// would change them (kg/kg, g kg-1 or ppb against ug/m3 or nmol mol-1), the
// operation is taken as the user's own conversion into the compared unit:
// the values are compared as it leaves them, never converted on top of it,
// and one warning says so. Each case's numbers are worked out from the
// archive: the files' numbers, operated on, times the factor into the
// compared unit.
TEST(DriverUnits, AnOperationChangesEveryComparedNumber) {
    const fs::path dir = zem_test::scratch_dir("driver_units_operation");
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ug_m3_per_ppb = 47.9982 * air_mol * 1e-3;
    const double ppb_per_kg_kg = 1e9 * 28.9647 / 47.9982;
    const double g_kg_per_ppb = 1e3 / ppb_per_kg_kg;
    write_operation_archive(dir / "archive", g_kg_per_ppb);

    using Op = double (*)(double);
    const Op times_1000 = [](double x) { return x * 1000; };
    struct Case {
        const char* name;
        const char* obs_type = "ghost-ebas";
        const char* exp = "exp1";
        const char* var_spec;
        Op obs_op = unchanged;      // what the run does to the observation files' numbers
        Op model_op = unchanged;    // and to the model files'
        double obs_scale = 1;      // the observation files' numbers: `observed` times this
        double model_scale = 1;    // the model files': `modelled` times this
        double obs_factor = 1;     // from the observations' unit into the compared one
        double model_factor = 1;   // from the model's
        const char* obs_unit = "nmol mol-1";  // of the observations' station series
        const char* model_unit = "ppb";       // of the model's station series
        const char* obs_compared = "nmol mol-1";  // of the observations in the collocated file and pair table
        const char* model_compared = "nmol mol-1";
        bool left = false;  // the observation operation is left, with a warning
        // The operation is taken as the conversion into the compared unit
        // of the model values, of the observations (a warning says so).
        bool model_taken = false;
        bool obs_taken = false;
    };
    const Op times_3 = [](double x) { return x * 3; };
    const Case cases[] = {
        {.name = "model *", .var_spec = "O3|go3,*,3|O3", .model_op = times_3, .model_unit = "ppb*3"},
        {.name = "model /", .var_spec = "O3|go3,/,4|O3", .model_op = [](double x) { return x / 4; },
         .model_unit = "ppb/4"},
        // Values in ppb against a network compared in ug/m3: the operation
        // is taken as their conversion, not converted from ppb on top of it.
        {.name = "model + on a NetCDF network", .obs_type = "ebas", .var_spec = "O3|go3,+,10|O3",
         .model_op = [](double x) { return x + 10; }, .obs_factor = ug_m3_per_ppb, .obs_unit = "ppb",
         .model_unit = "ug/m3", .obs_compared = "ug/m3", .model_compared = "ug/m3", .model_taken = true},
        {.name = "model - a whole number", .var_spec = "O3|go3,-,5|O3", .model_op = [](double x) { return x - 5; },
         .model_unit = "ppb-5.0"},
        {.name = "model mul", .var_spec = "O3|go3,mul,1e-3|O3", .model_op = [](double x) { return x * 1e-3; },
         .model_unit = "ppb*0.001"},
        {.name = "observations *", .var_spec = "O3|go3|O3,*,3", .obs_op = times_3, .obs_unit = "nmol mol-1*3"},
        {.name = "observations /", .var_spec = "O3|go3|O3,/,4", .obs_op = [](double x) { return x / 4; },
         .obs_unit = "nmol mol-1/4"},
        {.name = "observations +", .var_spec = "O3|go3|O3,+,10", .obs_op = [](double x) { return x + 10; },
         .obs_unit = "nmol mol-1+10"},
        {.name = "observations - a whole number", .var_spec = "O3|go3|O3,-,5",
         .obs_op = [](double x) { return x - 5; }, .obs_unit = "nmol mol-1-5.0"},
        {.name = "both sides", .var_spec = "O3|go3,*,2|O3,+,1", .obs_op = [](double x) { return x + 1; },
         .model_op = [](double x) { return x * 2; }, .obs_unit = "nmol mol-1+1", .model_unit = "ppb*2"},
        // "n/a": applied, and nothing converted: each column in its own unit.
        {.name = "both sides, n/a", .var_spec = "O3|go3,-,1|O3,*,3|n/a", .obs_op = times_3,
         .model_op = [](double x) { return x - 1; }, .obs_unit = "nmol mol-1*3", .model_unit = "ppb-1.0",
         .obs_compared = "nmol mol-1*3", .model_compared = "ppb-1.0"},
        // A real target unit: the values are converted from what they carry.
        {.name = "observations, a target unit", .var_spec = "O3|go3|O3,*,3|ppb", .obs_compared = "ppb",
         .model_compared = "ppb", .left = true},
        // Labels whose text UDUNITS-2 reads as the catalogue's unit.
        // Compared in the catalogue's nmol mol-1, into which pmol mol-1 and
        // g kg-1 convert with a factor: each operation is taken as that
        // conversion.
        {.name = "observations in pmol mol-1 *0.001", .obs_type = "ghost-pnet", .var_spec = "O3|go3|O3,*,0.001",
         .obs_op = [](double x) { return x * 0.001; }, .obs_scale = 1000, .obs_unit = "nmol mol-1",
         .obs_taken = true},
        {.name = "model in g kg-1 *1000", .exp = "mk", .var_spec = "O3|go3,*,1000|O3", .model_op = times_1000,
         .model_scale = g_kg_per_ppb, .model_unit = "nmol mol-1", .model_taken = true},
        // A field without a unit labelled by an operation of a negative
        // number: the operation is put on the catalogue's unit.
        {.name = "observations without a unit, + a negative number", .obs_type = "ghost-nounits",
         .var_spec = "O3|go3|O3,+,-5", .obs_op = [](double x) { return x - 5; }, .obs_unit = "nmol mol-1+-5"},
        {.name = "model without a unit, * a negative number", .exp = "nu", .var_spec = "O3|go3,*,-2|O3",
         .model_op = [](double x) { return x * -2; }, .model_scale = 1 / ppb_per_kg_kg, .model_unit = "nmol mol-1",
         .model_taken = true},
        // Neither var_spec nor the catalogue gives a target unit: the
        // observations' is their unit before the operation.
        {.name = "observations of a variable the catalogue does not know", .obs_type = "ghost-xnet", .exp = "xm",
         .var_spec = "XQ|xq1|xq,*,3", .obs_op = times_3, .obs_unit = "ppb*3", .obs_compared = "ppb",
         .model_compared = "ppb"},
        {.name = "a NetCDF network", .obs_type = "ebas", .var_spec = "O3|go3,*,3|O3,*,3", .model_op = times_3,
         .obs_factor = ug_m3_per_ppb, .obs_unit = "ppb", .model_unit = "ug/m3", .obs_compared = "ug/m3",
         .model_compared = "ug/m3", .left = true, .model_taken = true},
        {.name = "a CSV network", .obs_type = "castnet", .var_spec = "O3|go3|O3,-,5", .obs_unit = "ppb",
         .obs_compared = "ppb", .model_compared = "ppb", .left = true},
        // A kg/kg model brought to the observations' scale by the user's
        // own factor: against ppb (GHOST, nmol mol-1) and ug/m3 (a NetCDF
        // network of ppb files compared in the catalogue's ug/m3) the
        // values are compared as the operation leaves them; against
        // observations in kg kg-1 (a type the catalogue does not know) the
        // operation is a scale of values in the compared unit.
        {.name = "kg/kg model * against ppb observations", .exp = "kk", .var_spec = "O3|go3,*,1e9|O3",
         .model_op = [](double x) { return x * 1e9; }, .model_scale = 1 / ppb_per_kg_kg, .model_unit = "nmol mol-1",
         .model_taken = true},
        {.name = "kg/kg model * against ug/m3 observations", .obs_type = "ebas", .exp = "kk",
         .var_spec = "O3|go3,*,1e9|O3", .model_op = [](double x) { return x * 1e9; },
         .model_scale = 1 / ppb_per_kg_kg, .obs_factor = ug_m3_per_ppb, .obs_unit = "ppb", .model_unit = "ug/m3",
         .obs_compared = "ug/m3", .model_compared = "ug/m3", .model_taken = true},
        {.name = "kg/kg model * against observations in kg kg-1", .obs_type = "knet", .exp = "kk",
         .var_spec = "O3|go3,*,3|O3", .model_op = times_3, .obs_scale = 1 / ppb_per_kg_kg,
         .model_scale = 1 / ppb_per_kg_kg, .obs_unit = "kg kg-1", .model_unit = "kg kg-1*3",
         .obs_compared = "kg kg-1", .model_compared = "kg kg-1"},
    };
    int n = 0;
    // One case (a failed assertion ends its case alone).
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const fs::path run_dir = dir / fmt::format("run{}", n++);
        const std::string exp = c.exp;
        const std::string var_spec = c.var_spec;
        const std::string var = var_spec.substr(0, var_spec.find('|'));
        const Value config = zem_test::archive_config(dir / "archive", {{"experiments", exp},
                                                                        {"obs_dataset_type", "daily"},
                                                                        {"start_date", kOperationDays[0]},
                                                                        {"end_date", kOperationDays[1]},
                                                                        {"save_matched_data", true},
                                                                        {"processing_steps", "bias_map"}});
        const auto [status, log] = run_network(run_dir, config, c.obs_type, var_spec);
        ASSERT_EQ(status, 0) << log;
        EXPECT_EQ(count_lines_with(log, "in var_spec '" + var_spec + "' is not applied"), c.left ? 1u : 0u) << log;
        EXPECT_EQ(count_lines_with(log, "WARNING: [" + exp + "] The model files give go3 in "), c.model_taken ? 1u : 0u)
            << log;
        EXPECT_EQ(count_lines_with(log, "WARNING: [OBS] The observation files give "), c.obs_taken ? 1u : 0u) << log;
        if (c.model_taken) {
            EXPECT_EQ(count_lines_with(log, fmt::format("' on them is taken as their conversion into '{}', the unit "
                                                        "they are compared in: they are compared as the operation "
                                                        "leaves them",
                                                        c.model_compared)),
                      1u)
                << log;
        }

        // Worked out from the archive: each side's numbers as the files
        // give them, operated on (the station series), then in the
        // compared unit (every table after them).
        std::map<std::pair<std::string, std::string>, double> obs, model, obs_compared, model_compared;
        for (std::size_t k = 0; k < std::size(kOperationStations); ++k) {
            for (std::size_t d = 0; d < std::size(kOperationDays); ++d) {
                const std::pair<std::string, std::string> key{kOperationStations[k].id, kOperationDays[d]};
                obs[key] = c.obs_op(observed(k, d) * c.obs_scale);
                model[key] = c.model_op(modelled(kOperationStations[k].lon) * c.model_scale);
                obs_compared[key] = obs[key] * c.obs_factor;
                model_compared[key] = model[key] * c.model_factor;
            }
        }
        const fs::path out = run_dir / "out";
        const std::string series = fmt::format("s_{}_EU_{}_{}_daily", c.obs_type, var, kOperationDates);
        const auto obs_series = run_table(out, series);
        expect_near_each(by_station_day(obs_series, var), obs, "observations' station series", 1e-6);
        EXPECT_EQ(unit_of(obs_series, var), c.obs_unit);
        const auto model_series = run_table(out, fmt::format("s_ifs_EU_{}_{}_daily_mod_{}", var, kOperationDates, exp));
        expect_near_each(by_station_day(model_series, var), model, "model's station series", 1e-6);
        EXPECT_EQ(unit_of(model_series, var), c.model_unit);

        const auto collocated = run_table(out, fmt::format("s_ifs_{}_EU_{}_{}_daily_{}_{}", c.obs_type, var,
                                                           kOperationDates, c.obs_type, exp));
        expect_near_each(by_station_day(collocated, var + "_obs"), obs_compared, "collocated observations", 1e-6);
        expect_near_each(by_station_day(collocated, var + "_" + exp), model_compared, "collocated model values", 1e-6);
        EXPECT_EQ(unit_of(collocated, var + "_obs"), c.obs_compared);
        EXPECT_EQ(unit_of(collocated, var + "_" + exp), c.model_compared);

        const std::string matched = fmt::format("s_EU_{}_daily_", var);
        expect_near_each(by_station_day(run_table(out, matched + "matched_obs"), var, "station_id"), obs_compared,
                         "matched observations", 1e-6);
        expect_near_each(by_station_day(run_table(out, matched + "matched_" + exp), var, "station_id"),
                         model_compared, "matched model values", 1e-6);
        const auto pairs = run_table(out, matched + "obs_mod_" + exp);
        expect_near_each(by_station_day(pairs, var + "_obs", "station_id"), obs_compared, "pair table, observations", 1e-6);
        expect_near_each(by_station_day(pairs, var + "_mod", "station_id"), model_compared, "pair table, model", 1e-6);
        EXPECT_EQ(unit_of(pairs, var + "_obs"), c.obs_compared);
        EXPECT_EQ(unit_of(pairs, var + "_mod"), c.model_compared);

        // The bias table: each station's mean of model minus observation
        // over its two days.
        {
            SCOPED_TRACE("bias table");
            const auto bias = run_table(out, matched + "bias_" + exp);
            ASSERT_EQ(bias.table.num_rows(), std::size(kOperationStations));
            for (std::size_t i = 0; i < bias.table.num_rows(); ++i) {
                const std::string id = bias.table["site_id"].text(i);
                double want = 0;
                for (const char* day : kOperationDays) want += model_compared.at({id, day}) - obs_compared.at({id, day});
                want /= static_cast<double>(std::size(kOperationDays));
                EXPECT_NEAR(bias.table["bias"].to_doubles()[i], want, 1e-6 * std::abs(want)) << id;
                EXPECT_EQ(bias.table["n_pairs"].to_doubles()[i], 2.0) << id;
            }
        }
        // The statistics over the four pairs.
        {
            SCOPED_TRACE("statistics");
            double obs_mean = 0, model_mean = 0, mb = 0, mse = 0;
            for (const auto& [key, o] : obs_compared) {
                const double m = model_compared.at(key);
                obs_mean += o / 4;
                model_mean += m / 4;
                mb += (m - o) / 4;
                mse += (m - o) * (m - o) / 4;
            }
            const auto stats = run_table(out, fmt::format("s_ifs_{}_EU_{}_{}_daily_{}_{}_stats", c.obs_type, var,
                                                          kOperationDates, c.obs_type, exp));
            ASSERT_EQ(stats.table.num_rows(), 2u);
            EXPECT_EQ(stats.table["Experiment"].text(0), "obs");
            EXPECT_EQ(stats.table["Experiment"].text(1), exp);
            const std::vector<double> mean = stats.table["Mean"].to_doubles();
            EXPECT_NEAR(mean[0], obs_mean, 1e-6 * std::abs(obs_mean));
            EXPECT_NEAR(mean[1], model_mean, 1e-6 * std::abs(model_mean));
            EXPECT_NEAR(stats.table["MB"].to_doubles()[1], mb, 1e-6 * std::abs(mb));
            EXPECT_NEAR(stats.table["RMSE"].to_doubles()[1], std::sqrt(mse), 1e-6 * std::sqrt(mse));
            EXPECT_EQ(stats.table["Count"].to_doubles(), (std::vector<double>{4, 4}));
        }
    };
    for (const auto& c : cases) check(c);
}

// A target unit that is a plain number ("1e-9", "1", "%") names a ratio
// without saying by mass or by mole: it is the ratio the catalogue's unit of
// the variable for the model type says (kg/kg for O3 and NO2), as a file's
// such unit is, so the observations in ppb are converted into it through
// the species' molar mass and the model's kg kg-1 by its scale alone; every
// table names the unit its values are in, the bias table with or without a
// target unit. The archive's observations (GHOST in nmol mol-1, a NetCDF
// network in ppb) and the model's fields (kg kg-1) hold the same amounts
// of each species: `observed` and `modelled` ppb by mole. In a ratio by
// mass each is 1e-9 times its ppb times the species' molar mass over dry
// air's (O3 47.9982, NO2 46.0055, air 28.9647 g/mol), over the target's scale.
TEST(DriverUnits, APlainNumberTargetIsARatioOfTheCataloguesKind) {
    const fs::path dir = zem_test::scratch_dir("driver_units_plain_target");
    const double air = 28.9647;
    const double ppb_per_kg_kg = 1e9 * air / 47.9982;
    write_operation_archive(dir / "archive", 1e3 / ppb_per_kg_kg);
    write_operation_ghost(dir / "archive" / "obs" / "ghost" / "ebas" / "latest" / "202401" / "sconcno2_daily.nc",
                          "sconcno2", "nmol mol-1", 1);
    zem_test::write_two_day_model(dir / "archive" / "mod", "kk", "no2", "kg kg-1", 1e-9 * 46.0055 / air);
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ug_m3_per_ppb = 47.9982 * air_mol * 1e-3;

    struct Case {
        const char* name;
        const char* obs_type;
        const char* var_spec;
        const char* unit;  // of every table's values
        double factor;     // of the ppb of both sides into it
    };
    const double o3 = 47.9982 / air, no2 = 46.0055 / air;
    const Case cases[] = {
        {"O3 1e-9, GHOST", "ghost-ebas", "O3|go3|O3|1e-9", "1e-09 kg/kg", o3},
        {"O3 1, GHOST", "ghost-ebas", "O3|go3|O3|1", "kg/kg", 1e-9 * o3},
        {"O3 %, GHOST", "ghost-ebas", "O3|go3|O3|%", "0.01 kg/kg", 1e-7 * o3},
        {"O3 1e-9, NetCDF", "ebas", "O3|go3|O3|1e-9", "1e-09 kg/kg", o3},
        {"NO2 1e-9, GHOST", "ghost-ebas", "NO2|no2|NO2|1e-9", "1e-09 kg/kg", no2},
        {"NO2 %, GHOST", "ghost-ebas", "NO2|no2|NO2|%", "0.01 kg/kg", 1e-7 * no2},
        // Without a target unit: the observations' unit, the catalogue's
        // for their type.
        {"O3 without a target, GHOST", "ghost-ebas", "O3|go3|O3", "nmol mol-1", 1.0},
        {"O3 without a target, NetCDF", "ebas", "O3|go3|O3", "ug/m3", ug_m3_per_ppb},
        {"NO2 without a target, GHOST", "ghost-ebas", "NO2|no2|NO2", "nmol mol-1", 1.0},
    };
    int n = 0;
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const fs::path run_dir = dir / fmt::format("run{}", n++);
        const std::string var_spec = c.var_spec;
        const std::string var = var_spec.substr(0, var_spec.find('|'));
        const Value config = zem_test::archive_config(dir / "archive", {{"experiments", "kk"},
                                                                        {"obs_dataset_type", "daily"},
                                                                        {"start_date", kOperationDays[0]},
                                                                        {"end_date", kOperationDays[1]},
                                                                        {"save_matched_data", true},
                                                                        {"processing_steps", "bias_map"}});
        const auto [status, log] = run_network(run_dir, config, c.obs_type, var_spec);
        ASSERT_EQ(status, 0) << log;
        std::map<std::pair<std::string, std::string>, double> obs, model;
        for (std::size_t k = 0; k < std::size(kOperationStations); ++k) {
            for (std::size_t d = 0; d < std::size(kOperationDays); ++d) {
                const std::pair<std::string, std::string> key{kOperationStations[k].id, kOperationDays[d]};
                obs[key] = observed(k, d) * c.factor;
                model[key] = modelled(kOperationStations[k].lon) * c.factor;
            }
        }
        const fs::path out = run_dir / "out";
        const auto collocated = run_table(out, fmt::format("s_ifs_{}_EU_{}_{}_daily_{}_kk", c.obs_type, var,
                                                           kOperationDates, c.obs_type));
        expect_near_each(by_station_day(collocated, var + "_obs"), obs, "collocated observations", 1e-6);
        expect_near_each(by_station_day(collocated, var + "_kk"), model, "collocated model values", 1e-6);
        EXPECT_EQ(unit_of(collocated, var + "_obs"), c.unit);
        EXPECT_EQ(unit_of(collocated, var + "_kk"), c.unit);
        const std::string matched = fmt::format("s_EU_{}_daily_", var);
        expect_near_each(by_station_day(run_table(out, matched + "matched_obs"), var, "station_id"), obs,
                         "matched observations", 1e-6);
        expect_near_each(by_station_day(run_table(out, matched + "matched_kk"), var, "station_id"), model,
                         "matched model values", 1e-6);
        const auto pairs = run_table(out, matched + "obs_mod_kk");
        expect_near_each(by_station_day(pairs, var + "_obs", "station_id"), obs, "pair table, observations", 1e-6);
        expect_near_each(by_station_day(pairs, var + "_mod", "station_id"), model, "pair table, model", 1e-6);
        EXPECT_EQ(unit_of(pairs, var + "_obs"), c.unit);
        EXPECT_EQ(unit_of(pairs, var + "_mod"), c.unit);
        {
            SCOPED_TRACE("bias table");
            const auto bias = run_table(out, matched + "bias_kk");
            EXPECT_EQ(unit_of(bias, "bias"), c.unit);
            ASSERT_EQ(bias.table.num_rows(), std::size(kOperationStations));
            for (std::size_t i = 0; i < bias.table.num_rows(); ++i) {
                const std::string id = bias.table["site_id"].text(i);
                double want = 0;
                for (const char* day : kOperationDays) want += model.at({id, day}) - obs.at({id, day});
                want /= static_cast<double>(std::size(kOperationDays));
                EXPECT_NEAR(bias.table["bias"].to_doubles()[i], want, 1e-6 * std::abs(want)) << id;
            }
        }
        {
            SCOPED_TRACE("statistics");
            double obs_mean = 0, model_mean = 0;
            for (const auto& [key, o] : obs) {
                obs_mean += o / 4;
                model_mean += model.at(key) / 4;
            }
            const auto stats = run_table(out, fmt::format("s_ifs_{}_EU_{}_{}_daily_{}_kk_stats", c.obs_type, var,
                                                          kOperationDates, c.obs_type));
            ASSERT_EQ(stats.table.num_rows(), 2u);
            const std::vector<double> mean = stats.table["Mean"].to_doubles();
            EXPECT_NEAR(mean[0], obs_mean, 1e-6 * obs_mean);
            EXPECT_NEAR(mean[1], model_mean, 1e-6 * model_mean);
            EXPECT_NEAR(stats.table["MB"].to_doubles()[1], model_mean - obs_mean, 1e-6 * obs_mean);
        }
    };
    for (const auto& c : cases) check(c);
}

// The units a run compares in, end to end: observations of known and
// unknown types, with and without a units attribute, with and without a
// target unit in var_spec. Every comparison is made in one known unit, a
// unit assumed is said, and a run whose observations have no unit stops
// before comparing anything.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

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
    config["output_base_name"] = (dir / "out" / "s").string();
    write_json(dir / "run.json", config);
    const ProgramRun r = zem_py({(dir / "run.json").string()});
    return {r.status, zem_test::read_file(dir / "out" / "s.log")};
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
        config["output_base_name"] = (dir / name / "s").string();
        write_json(dir / (name + ".json"), config);
        const ProgramRun r = zem_py({(dir / (name + ".json")).string()});
        Outcome o{r.status, zem_test::read_file(dir / name / "s.log"), {}};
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
        if (!c.line.empty()) EXPECT_EQ(count_lines_with(log, c.line), 1u) << log;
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
                if (model_ppb.count(key)) EXPECT_DOUBLE_EQ(model[i], model_ppb[key]);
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

// An operation of var_spec on the model without a target unit changes every
// number compared as it says, with each operator: the model's values are
// the files' kg/kg, operated on, then converted to the observations' ug/m3
// (its unit records the operation, which no conversion divides back). The
// sample's kg/kg come from a run that converts nothing.
TEST(DriverUnits, AModelOperationChangesTheComparedNumbers) {
    const fs::path dir = zem_test::scratch_dir("driver_units_operation");
    const Value base = four_day_config(dir);
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ug_m3_per_kg_kg = 28.9647 * air_mol * 1e-3 * 1e9;  // air's density in ug/m3
    auto model_values = [&](const std::string& name, const std::string& var_spec) {
        std::map<std::pair<std::string, std::string>, double> values;
        const auto [status, log] = run_network(dir / name, base, "ebas", var_spec);
        EXPECT_EQ(status, 0) << log;
        for (const auto& f : zem_test::files_matching(dir / name / "out", "daily_ebas_exp1", ".csv")) {
            if (!f.stem().string().ends_with("daily_ebas_exp1")) continue;
            const auto t = zem::io::read_data((f.parent_path() / f.stem()).string(), "csv", true);
            if (!var_spec.ends_with("n/a")) EXPECT_EQ(t.units["O3_exp1"], "ug/m3");
            for (std::size_t i = 0; i < t.table.num_rows(); ++i) {
                values[{t.table["site_id"].text(i), t.table["time"].text(i).substr(0, 10)}] =
                    t.table["O3_exp1"].to_doubles()[i];
            }
        }
        return values;
    };
    const auto kg_kg = model_values("as_read", "O3|go3|O3|n/a");
    ASSERT_FALSE(kg_kg.empty());
    const struct {
        const char* var_spec;
        double (*op)(double);
    } cases[] = {
        {"O3|go3,*,3|O3", [](double x) { return x * 3; }},
        {"O3|go3,/,4|O3", [](double x) { return x / 4; }},
        {"O3|go3,+,1e-8|O3", [](double x) { return x + 1e-8; }},
        {"O3|go3,-,5|O3", [](double x) { return x - 5; }},
        {"O3|go3,mul,1e-3|O3", [](double x) { return x * 1e-3; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var_spec);
        const auto got = model_values("op" + std::to_string(n++), c.var_spec);
        ASSERT_EQ(got.size(), kg_kg.size());
        for (const auto& [key, x] : kg_kg) {
            if (std::isnan(x)) continue;
            const double want = c.op(x) * ug_m3_per_kg_kg;
            EXPECT_NEAR(got.at(key), want, 1e-6 * std::abs(want)) << key.first << " " << key.second;
        }
    }
}

// Model-output loading of GRIB files: near-surface level, forecast steps as
// valid times (forecast and standard modes), the one-variable rule, names,
// metadata, and files that cannot be used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/grib_fixture.hpp"
#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "zem/loading/model_reader.hpp"

namespace zem::model_reader {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

Timestamp at(int d, int h) { return *make_timestamp(2024, 1, d, h); }

// Messages of one variable on a 2 x 3 grid: every base time (hours of
// 2024-01-01) x step (hours) x level, written in the order given. Every
// point of a message holds 1000 * base index + 100 * step index + level
// index (positions in the lists), so a value tells its message.
struct Cube {
    std::string short_name = "t";
    std::string level_type = "isobaricInhPa";
    std::vector<long> levels = {1000, 925, 850};  // empty: a single-level type without "level"
    std::vector<long> base_hours = {0, 12};
    std::vector<long> steps = {0, 12};
    std::string sample = "regular_ll_pl_grib2";  // single-level types: regular_ll_sfc_grib2
};

double code(std::size_t base, std::size_t step, std::size_t level) {
    return 1000.0 * static_cast<double>(base) + 100.0 * static_cast<double>(step) + static_cast<double>(level);
}

std::vector<zem_test::GribField> fields(const Cube& c) {
    const Value grid = zem_test::regular_ll_grid(2, 3, 50, 10, 1, 1);
    std::vector<zem_test::GribField> out;
    const std::vector<long> no_level = {0};
    const auto& levels = c.levels.empty() ? no_level : c.levels;
    for (std::size_t b = 0; b < c.base_hours.size(); ++b) {
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            for (std::size_t l = 0; l < levels.size(); ++l) {
                zem_test::GribField f;
                f.sample = c.sample;
                Value keys = Value{{"shortName", c.short_name}, {"typeOfLevel", c.level_type}};
                if (!c.levels.empty()) keys["level"] = levels[l];
                keys = zem_test::with(keys, Value{{"dataDate", 20240101},
                                              {"dataTime", c.base_hours[b] * 100},
                                              {"stepUnits", "h"},
                                              {"step", c.steps[s]}});
                f.keys = zem_test::with(grid, keys);
                f.values.assign(6, code(b, s, l));
                out.push_back(f);
            }
        }
    }
    return out;
}

std::vector<OptTime> times_of(const Dataset& ds) {
    const auto& v = ds["time"].values<OptTime>();
    return {v.begin(), v.end()};
}

class GribModel : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        dir = zem_test::scratch_dir();
        LogCheckedTest::SetUp();
    }

    std::string write(const std::string& name, const std::vector<zem_test::GribField>& fs) {
        const std::string path = (dir / name).string();
        zem_test::write_grib(path, fs);
        return path;
    }

    std::optional<Dataset> load(const std::string& path, load_single_dataset_args args = {},
                                const std::string& var = "o3") {
        auto result = load_single_dataset(var, {at(1, 0), path}, args);
        if (!result) return std::nullopt;
        EXPECT_EQ(result->first, at(1, 0));
        return std::move(result->second);
    }

    // The messages logged, less the slow-load warning ("Loading <file> took
    // <n> seconds!"), which depends on how busy the machine is.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& m : logs->messages()) {
            if (!(m.starts_with("Loading ") && m.ends_with(" seconds!"))) out.push_back(m);
        }
        return out;
    }

    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& e : logs->entries()) {
            if (e.level == log::Level::error) out.push_back(e.message);
        }
        return out;
    }

    fs::path dir;
};

// ---- forecast steps ------------------------------------------------------------------

TEST_F(GribModel, StandardModeMergesEveryBaseTimeAndStepInBaseOrder) {
    const std::string path = write("t.grib", fields(Cube{}));
    const auto ds = load(path);
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->data_var_names(), std::vector<std::string>{"o3"});
    const Variable& o3 = (*ds)["o3"];
    EXPECT_EQ(o3.dims(), (std::vector<std::string>{"time", "lat", "lon"}));
    // 00+0, 00+12, 12+0, 12+12: the two equal valid times are both kept.
    EXPECT_THAT(times_of(*ds), ElementsAre(at(1, 0), at(1, 12), at(1, 12), at(2, 0)));
    // 1000 hPa is the level written first (index 0).
    const auto& v = o3.values<float>();
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(v[k * 6], code(k / 2, k % 2, 0), 0.01) << k;
    EXPECT_FALSE(ds->has_dim("step"));
    EXPECT_FALSE(ds->has_dim("isobaricInhPa"));
    EXPECT_EQ((*ds)["isobaricInhPa"].number_at(0), 1000.0);
    EXPECT_THAT((*ds)["lat"].to_doubles(), ElementsAre(50, 49));
    EXPECT_THAT((*ds)["lon"].to_doubles(), ElementsAre(10, 11, 12));
    EXPECT_FALSE(ds->contains("latitude"));
    EXPECT_TRUE(ds->attrs["metadata"].is_object());
    EXPECT_EQ(messages().size(), 1u);  // the mapping line, nothing else without debug
    EXPECT_TRUE(logs->has_message("✓ GRIB variable mapping: 't' → 'o3' (automatic mapping applied)"));

    // The period is cut on the valid times: an end date at midnight ends at 23:59:59.
    const auto cut = load(path, {.start_date = at(1, 6), .end_date = at(1, 0)});
    ASSERT_TRUE(cut);
    EXPECT_THAT(times_of(*cut), ElementsAre(at(1, 12), at(1, 12)));
}

// Two messages of one file for the same field, valid time and level (a
// message repeated, or one whose header names a field an earlier one gave):
// each grid point takes the first message's value present there (a later
// message gives only the points an earlier leaves missing), and one warning
// for the file says how many repeat a field, the first of them and the
// message read first. A repeat of a level that is not read is no matter.
// Messages of the cube (1000 and 925 hPa, steps 0 and 12 of 00 UTC), in
// file order: 1 = (0 h, 1000), 2 = (0 h, 925), 3 = (12 h, 1000), 4 = (12 h,
// 925); a copy holds 7 (or 8) everywhere.
TEST_F(GribModel, RepeatedMessagesAreSaidOnceWithTheMessageRead) {
    const std::vector<zem_test::GribField> cube =
        fields(Cube{.levels = {1000, 925}, .base_hours = {0}, .steps = {0, 12}});
    const auto copy = [&](std::size_t k, double value) {
        zem_test::GribField f = cube[k];
        f.values.assign(6, value);
        return f;
    };
    // A copy whose every point is missing (a bitmap of none).
    const auto missing = [&](std::size_t k) {
        zem_test::GribField f = cube[k];
        f.keys["bitmapPresent"] = 1;
        f.keys["missingValue"] = 9999.0;
        f.values.assign(6, 9999.0);
        return f;
    };
    const std::string said = "GRIB message(s) give a field, valid time and level that an earlier message of the file "
                             "gives; each grid point takes the value of the first message that has one there, the "
                             "later messages giving only points the earlier leave missing";
    struct Case {
        std::string name;
        std::vector<zem_test::GribField> messages;
        std::pair<double, double> values;  // read at 00 and 12 UTC
        std::string warning;               // after the path; empty: none
    };
    const std::vector<Case> cases = {
        {"a message repeated at the end", {cube[0], cube[1], cube[2], cube[3], copy(0, 7)}, {code(0, 0, 0), code(0, 1, 0)},
         ": 1 " + said + " (message 5 gives t valid at 2024-01-01 00:00:00 on isobaricInhPa 1000.0 again, read first from "
                         "message 1)"},
        {"the repeat first", {copy(0, 7), cube[0], cube[1], cube[2], cube[3]}, {7, code(0, 1, 0)},
         ": 1 " + said + " (message 2 gives t valid at 2024-01-01 00:00:00 on isobaricInhPa 1000.0 again, read first from "
                         "message 1)"},
        {"two repeats", {cube[0], cube[1], cube[2], copy(2, 8), cube[3], copy(0, 7)}, {code(0, 0, 0), code(0, 1, 0)},
         ": 2 " + said + " (message 4 gives t valid at 2024-01-01 12:00:00 on isobaricInhPa 1000.0 again, read first from "
                         "message 3)"},
        {"the first without values", {missing(0), cube[0], cube[1], cube[2], cube[3]}, {code(0, 0, 0), code(0, 1, 0)},
         ": 1 " + said + " (message 2 gives t valid at 2024-01-01 00:00:00 on isobaricInhPa 1000.0 again, read first "
                         "from message 1)"},
        {"a repeat of a level not read", {cube[0], cube[1], cube[2], cube[3], copy(1, 7)}, {code(0, 0, 0), code(0, 1, 0)},
         ""},
        {"no repeat", cube, {code(0, 0, 0), code(0, 1, 0)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        const std::string path = write("repeats.grb2", c.messages);
        const auto ds = load(path, {}, "t");
        ASSERT_TRUE(ds);
        EXPECT_THAT(times_of(*ds), ElementsAre(at(1, 0), at(1, 12)));
        const auto& v = (*ds)["t"].values<float>();
        EXPECT_NEAR(v[0], c.values.first, 0.01);
        EXPECT_NEAR(v[6], c.values.second, 0.01);
        // The warnings, less the slow-load one, which depends on how busy
        // the machine is.
        std::vector<std::string> warnings;
        for (const auto& e : logs->entries()) {
            const bool slow = e.message.starts_with("Loading ") && e.message.ends_with(" seconds!");
            if (e.level == log::Level::warning && !slow) warnings.push_back(e.message);
        }
        if (c.warning.empty()) {
            EXPECT_THAT(warnings, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(warnings, ElementsAre(path + c.warning));
        }
    }
}

TEST_F(GribModel, ForecastModeKeepsTheFirstStepShiftingTheBaseTimes) {
    struct Case {
        std::vector<long> steps;
        std::vector<OptTime> times;
    };
    const std::vector<Case> cases = {
        {{0, 12, 24}, {at(1, 0), at(1, 12)}},  // first step 0 h: the base times stay
        {{6, 12}, {at(1, 6), at(1, 18)}},
    };
    for (const auto& c : cases) {
        const std::string path = write("f.grib", fields(Cube{.steps = c.steps}));
        const auto ds = load(path, {.use_forecast = true});
        ASSERT_TRUE(ds);
        EXPECT_EQ((*ds)["o3"].dims(), (std::vector<std::string>{"time", "lat", "lon"}));
        EXPECT_EQ(times_of(*ds), c.times);
        EXPECT_FALSE(ds->has_dim("step"));
        const auto& v = (*ds)["o3"].values<float>();
        EXPECT_NEAR(v[0], code(0, 0, 0), 0.01);
        EXPECT_NEAR(v[6], code(1, 0, 0), 0.01);
    }
}

TEST_F(GribModel, ASingleStepAndASingleBaseTime) {
    const Cube one{.base_hours = {6}, .steps = {3}};
    const std::string path = write("one.grb", fields(one));
    for (bool use_forecast : {false, true}) {
        const auto ds = load(path, {.use_forecast = use_forecast});
        ASSERT_TRUE(ds) << use_forecast;
        EXPECT_EQ((*ds)["o3"].dims(), (std::vector<std::string>{"time", "lat", "lon"})) << use_forecast;
        EXPECT_THAT(times_of(*ds), ElementsAre(at(1, 9))) << use_forecast;
    }
}

// ---- levels -----------------------------------------------------------------------------

TEST_F(GribModel, NearSurfaceLevelOfPressureAndHybridLevels) {
    struct Case {
        std::string type;
        std::vector<long> levels;  // as written
        std::size_t chosen;        // index into `levels`
        std::string sample = "regular_ll_pl_grib2";
    };
    const std::vector<Case> cases = {
        {"isobaricInhPa", {850, 1000, 925}, 1},
        // Levels in Pa: the largest pressure. GRIB 2 pressure levels always
        // read as hPa, so these come as GRIB 1.
        {"isobaricInPa", {30000, 65000, 50000}, 1, "regular_ll_pl_grib1"},
        // The largest pressure, as a NetCDF file's, not the one nearest to
        // 1000 hPa (both are 50 hPa off).
        {"isobaricInhPa", {1050, 950}, 0},
        {"isobaricInhPa", {950, 1050}, 1},
        {"hybrid", {3, 1, 5, 2, 4}, 2},  // numbered from the top: the largest
    };
    for (const auto& c : cases) {
        const std::string path =
            write("levels.grb2", fields(Cube{.level_type = c.type, .levels = c.levels, .base_hours = {0}, .steps = {0}, .sample = c.sample}));
        const auto ds = load(path, {.debug = true}, "t");
        ASSERT_TRUE(ds) << c.type << ::testing::PrintToString(logs->messages());
        EXPECT_FALSE(ds->has_dim(c.type)) << c.type;
        EXPECT_EQ((*ds)[c.type].number_at(0), static_cast<double>(c.levels[c.chosen])) << c.type;
        EXPECT_NEAR((*ds)["t"].values<float>()[0], code(0, 0, c.chosen), 0.01) << c.type;
        EXPECT_TRUE(logs->has_message("    Selected surface level for all variables"));
        logs->clear();
    }
}

TEST_F(GribModel, SingleLevelFieldKeepsItsDimensionsAndName) {
    const std::string path =
        write("sfc.grib", fields(Cube{.short_name = "sp", .level_type = "surface", .levels = {}, .sample = "regular_ll_sfc_grib2"}));
    const auto ds = load(path, {}, "sp");
    ASSERT_TRUE(ds);
    EXPECT_EQ((*ds)["sp"].dims(), (std::vector<std::string>{"time", "lat", "lon"}));
    EXPECT_EQ(ds->dim_size("time"), 4u);
    EXPECT_TRUE(messages().empty()) << ::testing::PrintToString(messages());  // the name matches: no mapping line
}

// ---- what is decoded ------------------------------------------------------------------------

// Only the messages of the near-surface level on the valid times read are
// decoded: every other message of the cube is written so that its values
// cannot be decoded, and the file still gives its dataset (or is skipped as
// outside the period, with no error). Expected values: code(base, step, 0),
// 1000 hPa being the level written first.
TEST_F(GribModel, OnlyTheMessagesReadAreDecoded) {
    struct Case {
        std::string name;
        load_single_dataset_args args;
        // (base index, step index) of the messages read, in the order of the valid times
        std::vector<std::pair<std::size_t, std::size_t>> read;
        std::vector<OptTime> times;
    };
    const std::vector<Case> cases = {
        // 00+0, 00+12, 12+0 lie in [01 00:00, 01 12:00]; 12+12 does not.
        {"standard", {.start_date = at(1, 0), .end_date = at(1, 12)}, {{0, 0}, {0, 1}, {1, 0}},
         {at(1, 0), at(1, 12), at(1, 12)}},
        {"no period", {}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}, {at(1, 0), at(1, 12), at(1, 12), at(2, 0)}},
        // The first step alone, base times shifted by it: 00 and 12 UTC.
        {"forecast", {.start_date = at(1, 0), .end_date = at(1, 0), .use_forecast = true}, {{0, 0}, {1, 0}},
         {at(1, 0), at(1, 12)}},
        {"forecast, from 06 UTC", {.start_date = at(1, 6), .end_date = at(1, 0), .use_forecast = true}, {{1, 0}},
         {at(1, 12)}},
        {"outside the period", {.start_date = at(5, 0), .end_date = at(6, 0)}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        auto fs = fields(Cube{});
        for (std::size_t k = 0; k < fs.size(); ++k) {
            const std::pair<std::size_t, std::size_t> pair{k / 6, k / 3 % 2};
            const bool read = k % 3 == 0 && std::find(c.read.begin(), c.read.end(), pair) != c.read.end();
            if (read) continue;
            fs[k].undecodable = true;
            for (std::size_t p = 0; p < fs[k].values.size(); ++p) fs[k].values[p] += static_cast<double>(p);
        }
        const std::string path = write("damaged.grib", fs);
        const auto ds = load(path, c.args);
        EXPECT_THAT(errors(), ElementsAre());
        if (c.read.empty()) {
            EXPECT_FALSE(ds);
            EXPECT_TRUE(logs->has_message("  Skipping damaged.grib: no data in requested time range"));
            continue;
        }
        ASSERT_TRUE(ds);
        EXPECT_EQ(times_of(*ds), c.times);
        EXPECT_EQ((*ds)["isobaricInhPa"].number_at(0), 1000.0);
        const auto& v = (*ds)["o3"].values<float>();
        ASSERT_EQ(v.size(), c.read.size() * 6);
        for (std::size_t i = 0; i < c.read.size(); ++i) {
            EXPECT_NEAR(v[i * 6 + 5], code(c.read[i].first, c.read[i].second, 0), 0.01) << i;
        }
    }
}

// The period 2024-01-30 keeps the valid times from its midnight to 23:00
// (its last hour) and no other: the steps an hour before the start and at
// the next midnight are never decoded (written undecodable), by the rule
// the cut of every model file reads.
TEST_F(GribModel, ThePeriodsEdgesChooseTheMessagesDecoded) {
    // Base time 2024-01-01 00:00; steps to 29 Jan 23:00, 30 Jan 00:00, 30 Jan 23:00, 31 Jan 00:00.
    auto fs = fields(Cube{.levels = {1000}, .base_hours = {0}, .steps = {695, 696, 719, 720}});
    for (std::size_t k : {0u, 3u}) {
        fs[k].undecodable = true;
        for (std::size_t p = 0; p < fs[k].values.size(); ++p) fs[k].values[p] += static_cast<double>(p);
    }
    const std::string path = write("edges.grib", fs);
    const auto ds = load(path, {.start_date = at(30, 0), .end_date = at(30, 0)});
    EXPECT_THAT(errors(), ElementsAre());
    ASSERT_TRUE(ds);
    EXPECT_EQ(times_of(*ds), (std::vector<OptTime>{at(30, 0), at(30, 23)}));
    const auto& v = (*ds)["o3"].values<float>();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_NEAR(v[0], code(0, 1, 0), 0.01);
    EXPECT_NEAR(v[6], code(0, 2, 0), 0.01);
}

// ---- files that are skipped ----------------------------------------------------------------

TEST_F(GribModel, TwoVariablesInOneFileAreReportedAndSkipped) {
    auto both = fields(Cube{.short_name = "t", .base_hours = {0}, .steps = {0}});
    const auto r = fields(Cube{.short_name = "r", .base_hours = {0}, .steps = {0}});
    both.insert(both.end(), r.begin(), r.end());
    const std::string path = write("two.grib", both);
    std::optional<Dataset> ds;
    EXPECT_NO_THROW(ds = load(path));
    EXPECT_FALSE(ds);
    EXPECT_THAT(errors(), ElementsAre("Multiple data variables found in GRIB file: " + path,
                                      "Data variables: ['t', 'r']", "",
                                      "ZEM requires GRIB files with only ONE data variable for implicit variable "
                                      "mapping.",
                                      "Multiple variables are handled by ZEM through multiple GRIB files.", "",
                                      "SOLUTION:", "  1. Split the GRIB file into separate files (one variable per file)",
                                      "  2. Re-run zem with A1-MARS step enabled to download correctly formatted files",
                                      "     (MARS retrieval automatically creates single-variable GRIB files)"));
}

// A file that ecCodes cannot use gives one error line with its cause (no
// advice to install ecCodes, which works: the cause lies in the file).
TEST_F(GribModel, UnusableFilesGiveOneErrorLineAndNone) {
    const std::string reduced = write("reduced.grib", {{"reduced_gg_pl_32_grib2", Value::object(), {}}});

    const std::string good = write("good.grib", fields(Cube{}));
    const std::string truncated = (dir / "truncated.grib").string();
    {
        std::ifstream in(good, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() - bytes.size() / 5);
    }
    const std::string text = (dir / "notgrib.grb").string();
    std::ofstream(text) << "not a GRIB file\n";

    struct Case {
        std::string path;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{{reduced, "'reduced_gg'"}, {truncated, truncated}, {text, text}}) {
        for (bool debug : {false, true}) {
            logs->clear();
            ::testing::internal::CaptureStderr();
            std::optional<Dataset> ds;
            EXPECT_NO_THROW(ds = load(c.path, {.debug = debug}));
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_FALSE(ds) << c.path;
            const auto lines = errors();
            ASSERT_EQ(lines.size(), 1u) << c.path << ": " << lines.back();
            EXPECT_THAT(lines[0], HasSubstr("Failed to open GRIB file with ecCodes: "));
            EXPECT_THAT(lines[0], HasSubstr(c.reason));
            EXPECT_THAT(lines[0], Not(HasSubstr("install")));
            // The failure's trace goes to standard error when debugging only.
            EXPECT_EQ(err.find("Error: ") != std::string::npos, debug) << err;
            EXPECT_FALSE(logs->has_message("Loaded " + c.path));
        }
    }
}

// ---- through the entry ------------------------------------------------------------------

TEST_F(GribModel, LoadModelDataReadsGribFilesWithMetadataExport) {
    const fs::path exp = dir / "mod" / "exp1";
    fs::create_directories(exp);
    const std::string name = "exp1_20240101-20240102_o3.GRB2";
    zem_test::write_grib((exp / name).string(), fields(Cube{}));
    const std::string out = (dir / "out").string();
    const auto datasets = load_model_data({.exp = "exp1", .var = "o3", .mod_path = (dir / "mod").string(),
                                           .start_date = at(1, 0), .end_date = at(2, 0), .max_workers = 1,
                                           .outdir = out});
    ASSERT_EQ(datasets.size(), 1u);
    const Dataset& ds = datasets.begin()->second;
    EXPECT_EQ(datasets.begin()->first.first, at(1, 0));
    EXPECT_EQ(ds.data_var_names(), std::vector<std::string>{"o3"});
    EXPECT_EQ(ds.dim_size("time"), 4u);
    EXPECT_TRUE(ds.has_coord("lat") && ds.has_coord("lon"));
    EXPECT_TRUE(fs::exists(fs::path(out) / "metadata" / (name + ".json")));

    // An empty output folder exports nothing.
    fs::remove_all(out);
    EXPECT_TRUE(load((exp / name).string(), {.outdir = ""}));
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace zem::model_reader

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/data/dataset.hpp"
#include "zem/plot/figure.hpp"
#include "zem/support/style.hpp"
#include "log_checks.hpp"

namespace style = zem::style;
using zem::Value;

namespace {

const char* const kMappingKeys[] = {"mapped_name", "variable",   "unit",        "unit_model", "unit_obs",
                                    "unit_to",     "levels",     "coords",      "time_format", "time_units",
                                    "calendar",    "variables",  "obs_var",     "obs_fac"};

void expect_full_shape(const Value& m, const std::string& label) {
    ASSERT_TRUE(m.is_object()) << label;
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kMappingKeys), std::end(kMappingKeys))) << label;
    for (const char* c : {"time", "lat", "lon", "lev"}) {
        EXPECT_TRUE(m["coords"][c].is_string()) << label << " coords." << c;
    }
    EXPECT_TRUE(m["variables"].is_object()) << label;
    EXPECT_TRUE(m["unit"].is_string()) << label;
    EXPECT_TRUE(m["levels"].is_string()) << label;
    EXPECT_TRUE(m["obs_fac"].is_number()) << label;
}

// The tests that read what was logged, one fixture per group.
class StyleMappingLog : public zem_test::LogCheckedTest {};
class StyleUnitsLog : public zem_test::LogCheckedTest {};
class StylePlotLog : public zem_test::LogCheckedTest {};

}  // namespace

// ---------------------------------------------------------------------------
// Variable mapping

TEST(StyleMapping, EveryDataTypeGivesTheFullShape) {
    style::testing::reset_warnings();
    const std::optional<std::string> types[] = {"ebas", "ghost-ebas", "ghost_ebas", "mod", "mod_ver0d", "MOD",
                                                "mod_tavg", "model", "", std::nullopt, "netA", "nonet",
                                                "Air Base", "castnet", "EBAS-Hourly"};
    for (const auto& t : types) {
        for (const std::optional<std::string>& var : {std::optional<std::string>("O3"),
                                                      std::optional<std::string>("O3|go3|O3|ppb"),
                                                      std::optional<std::string>("no_such_var"),
                                                      std::optional<std::string>()}) {
            const auto label = t.value_or("<none>") + " / " + var.value_or("<none>");
            expect_full_shape(style::get_var_crosswalk({.data_type = t, .variable = var}), label);
        }
    }
}

TEST(StyleMapping, ModelTypes) {
    for (const char* t : {"mod", "MOD", "mod_ver0d", "Model", "mod_tavg"}) {
        const Value m = style::get_var_crosswalk({.data_type = t, .variable = "O3|go3|O3|ppb", .model_name = "ifs"});
        EXPECT_EQ(m["variable"], "go3") << t;
        EXPECT_EQ(m["mapped_name"], "go3") << t;
        EXPECT_EQ(m["unit_model"], "kg/kg") << t;
        EXPECT_EQ(m["unit"], "ppb") << t;
        EXPECT_EQ(m["unit_to"], "ppb") << t;
        EXPECT_TRUE(m["unit_obs"].is_null()) << t;
        EXPECT_EQ(m["levels"], "ml") << t;
        EXPECT_EQ(m["coords"], (Value{{"time", "time"}, {"lat", "lat"}, {"lon", "lon"}, {"lev", "plev"}})) << t;
    }
    // A plain name is the dataset name; the unit is the native one.
    const Value plain = style::get_var_crosswalk({.data_type = "mod", .variable = "pm2p5"});
    EXPECT_EQ(plain["variable"], "pm2p5");
    EXPECT_EQ(plain["unit"], "kg/m3");
    EXPECT_EQ(plain["levels"], "sfc");
    EXPECT_TRUE(plain["unit_to"].is_null());
    // "n/a" as target unit is no target.
    const Value na = style::get_var_crosswalk({.data_type = "mod", .variable = "O3|go3|O3|N/A"});
    EXPECT_TRUE(na["unit_to"].is_null());
    EXPECT_EQ(na["unit"], "kg/kg");
}

TEST(StyleMapping, ObservationNetworks) {
    const Value ebas = style::get_var_crosswalk({.data_type = "ebas", .variable = "O3"});
    EXPECT_EQ(ebas["mapped_name"], "O3");
    EXPECT_EQ(ebas["variable"], "ozone");
    EXPECT_EQ(ebas["unit_obs"], "ug/m3");
    EXPECT_EQ(ebas["unit"], "ug/m3");
    EXPECT_TRUE(ebas["unit_model"].is_null());
    EXPECT_EQ(ebas["coords"]["lat"], "latitude");
    EXPECT_EQ(style::get_var_crosswalk({.data_type = "ebas_daily", .variable = "O3"}), ebas);
    EXPECT_EQ(style::get_var_crosswalk({.data_type = "EBAS-Hourly", .variable = "O3"}), ebas);

    // GHOST: network-independent species names, "ghost_" as "ghost-".
    for (const char* t : {"ghost-ebas", "ghost_ebas", "GHOST-uk_air", "ghost-japan_nies"}) {
        const Value g = style::get_var_crosswalk({.data_type = t, .variable = "O3|go3|O3|ppb"});
        EXPECT_EQ(g["mapped_name"], "O3") << t;
        EXPECT_EQ(g["variable"], "sconco3") << t;
        EXPECT_EQ(g["unit_obs"], "nmol mol-1") << t;
        EXPECT_EQ(g["unit"], "ppb") << t;
        EXPECT_EQ(g["coords"]["time"], "time") << t;
    }

    // CSV network without a variable: column names, time rule and the
    // file columns with their units.
    const Value castnet = style::get_var_crosswalk({.data_type = "castnet"});
    EXPECT_TRUE(castnet["mapped_name"].is_null());
    EXPECT_TRUE(castnet["variable"].is_null());
    EXPECT_EQ(castnet["coords"],
              (Value{{"time", "DATEON"}, {"lat", "LATITUDE"}, {"lon", "LONGITUDE"}, {"lev", "lev"}}));
    EXPECT_EQ(castnet["time_format"], "%m/%d/%Y %H:%M:%S");
    EXPECT_EQ(castnet["variables"]["OZONE"], (Value::array({"O3", "ppb"})));
    // The requested variable's column carries the user's name.
    const Value ozone = style::get_var_crosswalk({.data_type = "castnet", .variable = "ozone"});
    EXPECT_EQ(ozone["variables"]["OZONE"], (Value::array({"ozone", "ppb"})));
    EXPECT_EQ(ozone["variable"], "OZONE");
}

TEST_F(StyleMappingLog, FallbacksNeverFail) {
    style::testing::reset_warnings();
    // Unknown types and variables keep the name and give "unknown" units.
    for (const char* t : {"netA", "nonet", "Air Base"}) {
        const Value m = style::get_var_crosswalk({.data_type = t, .variable = "O3"});
        EXPECT_EQ(m["variable"], "O3") << t;
        EXPECT_EQ(m["unit"], "unknown") << t;
        EXPECT_EQ(m["coords"]["lat"], "lat") << t;
    }
    const Value unknown_var = style::get_var_crosswalk({.data_type = "ebas", .variable = "XYZ"});
    EXPECT_EQ(unknown_var["variable"], "XYZ");
    EXPECT_EQ(unknown_var["unit_obs"], "unknown");
    EXPECT_EQ(unknown_var["coords"]["lat"], "latitude");  // the network is known
    // The empty type is the generic mapping; a target unit still shows.
    const Value generic = style::get_var_crosswalk({.data_type = "", .variable = "T2m|2t|temp|degC"});
    EXPECT_EQ(generic["mapped_name"], "T2m");
    EXPECT_EQ(generic["unit"], "degC");

    // One warning per unknown type or variable, however often it is asked.
    style::get_var_crosswalk({.data_type = "netA", .variable = "NO2"});
    style::get_var_crosswalk({.data_type = "ebas", .variable = "XYZ"});
    EXPECT_EQ(messages_at_least(zem::log::Level::warning),
              (std::vector<std::string>{
                  "Unknown data type 'netA' for the variable mapping; using the fallback mapping",
                  "Unknown data type 'nonet' for the variable mapping; using the fallback mapping",
                  "Unknown data type 'Air Base' for the variable mapping; using the fallback mapping",
                  "Variable 'XYZ' is not in the variable table of 'ebas' (data type 'ebas'); its unit is 'unknown'"}));
}

TEST_F(StyleMappingLog, SafeFromManyThreads) {
    style::testing::reset_warnings();
    const Value expected = style::get_var_crosswalk({.data_type = "ghost-ebas", .variable = "NO2"});
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (style::get_var_crosswalk({.data_type = "ghost-ebas", .variable = "NO2"}) != expected) ++mismatches[t];
                style::get_var_crosswalk({.data_type = "unknown-net-" + std::to_string(i % 5), .variable = "O3"});
                if (style::resolve_variable_ver0d("mod_ver0d", "O3").second != "kg/kg") ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
    EXPECT_EQ(messages_at_least(zem::log::Level::warning).size(), 5u);  // each unknown type warned once
}

TEST(StyleMapping, ResolveVariableAndVer0d) {
    EXPECT_EQ(style::resolve_variable({.data_type = "mod", .region = "EU", .variable = "O3"}),
              style::get_var_crosswalk({.data_type = "mod", .variable = "O3"}));
    EXPECT_EQ(style::resolve_variable_ver0d("mod_ver0d", "O3|go3|O3|ppb"),
              (std::pair<std::string, std::string>{"go3", "kg/kg"}));
    EXPECT_EQ(style::resolve_variable_ver0d(std::nullopt, "mystery"),
              (std::pair<std::string, std::string>{"mystery", "unknown"}));
}

TEST(StyleMapping, UnitFromMapping) {
    const Value mod = style::get_var_crosswalk({.data_type = "mod", .variable = "O3"});
    const Value obs = style::get_var_crosswalk({.data_type = "ebas", .variable = "O3|go3|O3|ppb"});
    EXPECT_EQ(style::get_unit_from_mapping(mod, "mod"), "kg/kg");
    EXPECT_EQ(style::get_unit_from_mapping(mod, "ebas"), "kg/kg");  // no unit_obs: falls back to unit
    EXPECT_EQ(style::get_unit_from_mapping(obs, "ebas"), "ug/m3");
    // No unit_model, and `unit` is the target unit of the variable string:
    // what to convert to, not what the values are in.
    EXPECT_EQ(style::get_unit_from_mapping(obs, "MOD"), "");
    EXPECT_EQ(style::get_unit_from_mapping(
                  style::get_var_crosswalk({.data_type = "mod", .variable = "XQ|xq1|XQ|ppb"}), "mod"),
              "");
    EXPECT_EQ(style::get_unit_from_mapping(
                  style::get_var_crosswalk({.data_type = "netA", .variable = "XQ|xq1|XQ|ppb"}), "netA"),
              "");
    EXPECT_EQ(style::get_unit_from_mapping(Value{{"unit", "ppb"}, {"unit_to", nullptr}}, "mod"), "ppb");
    // Nothing known: empty, never "unknown".
    EXPECT_EQ(style::get_unit_from_mapping(style::get_var_crosswalk({.data_type = "netA", .variable = "O3"}), "netA"),
              "");
    EXPECT_EQ(style::get_unit_from_mapping(Value::object(), "ebas"), "");
    EXPECT_THROW(style::get_unit_from_mapping(Value{{"unit_obs", 5}}, "ebas"), zem::TypeError);
}

// ---------------------------------------------------------------------------
// Variable strings

TEST(StyleSpec, ParsesFieldsOperatorsAndFactors) {
    const Value four = style::parse_variable_spec_extended("O3|go3|O3|ppb");
    EXPECT_EQ(four["user_var"], "O3");
    EXPECT_EQ(four["model_var"], "go3");
    EXPECT_EQ(four["obs_var"], "O3");
    EXPECT_EQ(four["target_unit"], "ppb");
    EXPECT_TRUE(four["model_op"].is_null());
    EXPECT_EQ(four["unit_fac"], 1.0);

    const Value ops = style::parse_variable_spec_extended("NO2 | no2,*,1e9 | sconcno2,/,2 | ppb,0.5");
    EXPECT_EQ(ops["user_var"], "NO2");
    EXPECT_EQ(ops["model_var"], "no2");
    EXPECT_EQ(ops["model_op"], "*");
    EXPECT_EQ(ops["model_fac"], 1e9);
    EXPECT_EQ(ops["obs_var"], "sconcno2");
    EXPECT_EQ(ops["obs_op"], "/");
    EXPECT_EQ(ops["obs_fac"], 2.0);
    EXPECT_EQ(ops["target_unit"], "ppb");
    EXPECT_EQ(ops["unit_fac"], 0.5);

    // Missing parts are none.
    const Value three = style::parse_variable_spec_extended("O3|go3|O3");
    EXPECT_TRUE(three["target_unit"].is_null());
    const Value gaps = style::parse_variable_spec_extended("O3||O3");
    EXPECT_TRUE(gaps["model_var"].is_null());
    EXPECT_EQ(gaps["obs_var"], "O3");

    // A plain name fills all three names, untouched.
    const Value plain = style::parse_variable_spec_extended(" O3");
    EXPECT_EQ(plain["user_var"], " O3");
    EXPECT_EQ(plain["model_var"], " O3");
    EXPECT_EQ(plain["obs_var"], " O3");
    EXPECT_TRUE(plain["target_unit"].is_null());
}

TEST(StyleSpec, MalformedStringsAreValueErrors) {
    for (const char* bad : {"a|b|c|d|e", "a|b,*|c", "a|b,*,x|c", "a|b|c,+,1,2", "a,1|b|c", "a|b|c|ppb,abc",
                            "a|b|c|ppb,1,2"}) {
        EXPECT_THROW(style::parse_variable_spec_extended(bad), zem::ValueError) << bad;
    }
}

TEST(StyleSpec, ExtractVarFromSpec) {
    EXPECT_EQ(style::extract_var_from_spec("O3|go3|O3|ppb"), "O3");
    EXPECT_EQ(style::extract_var_from_spec(" O3 "), " O3 ");  // plain names unchanged
    EXPECT_EQ(style::extract_var_from_spec("|go3,*,2|O3"), "go3");
    EXPECT_EQ(style::extract_var_from_spec("a|b|c|d|e|f"), "a");  // lenient, never throws
}

// ---------------------------------------------------------------------------
// Units

TEST(StyleUnits, Conversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* from;
        const char* to;
        const char* variable;
        double in;
        double out;
        double tol;
    };
    const Case cases[] = {
        // M / Vm at 20 °C and 1013.25 hPa (Vm = 24.0551 l/mol).
        {"ppb", "µg/m³", "O3", 1.0, 1.9953, 5e-5},
        {"ppb", "ug/m3", "O3|go3|O3|ppb", 1.0, 1.9953, 5e-5},
        {"ug/m3", "ppb", "sconco3", 1.9953, 1.0, 5e-5},
        {"ppm", "mg/m3", "CO", 1.0, 28.0101 / 24.0551, 1e-4},
        {"nmol mol-1", "ppb", "NO2", 3.0, 3.0, 1e-12},
        {"ppm", "ppb", "whatever", 2.0, 2000.0, 1e-9},
        // Mass ratio <-> mole ratio through the molar masses.
        {"kg/kg", "ppb", "go3", 1e-9, 28.9647 / 47.9982, 1e-9},
        {"kg/kg", "ug/m3", "go3", 1e-9, 1.2041, 1e-4},  // density of air
        // Physical units through UDUNITS-2.
        {"K", "degC", "T2m", 300.0, 26.85, 1e-9},
        {"degC", "K", "T2m", 0.0, 273.15, 1e-9},
        {"K", "°C", "t", 273.15, 0.0, 1e-9},
        {"K", "c", "t", 283.15, 10.0, 1e-9},
        {"celsius", "K", "t", 10.0, 283.15, 1e-9},
        {"kg/kg", "ug/kg", "O3", 2e-9, 2.0, 1e-12},
        {"Pa", "hPa", "sp", 101325.0, 1013.25, 1e-9},
        {"kg/m3", "ug/m3", "pm10", 1e-9, 1.0, 1e-12},
        // One unit in two spellings, or two a power of ten apart: exact.
        {"nmol mol-1", "ppb", "sconco3", 21.0, 21.0, 0.0},
        {"ppb", "nmol/mol", "O3", 40.0, 40.0, 0.0},
        {"PPB", "ppb", "O3", 30.0, 30.0, 0.0},
        {"UG/M3", "ug/m3", "O3", 60.0, 60.0, 0.0},
        {"ppm", "ppb", "O3", 0.03, 30.0, 0.0},
        {"mol/mol", "ppb", "O3", 4e-8, 40.0, 0.0},
        {"ug/m3", "mg/m3", "pm10", 60.0, 0.06, 0.0},
    };
    for (const auto& c : cases) {
        const double in[] = {c.in, nan};
        const auto out = style::convert_units(in, c.from, c.to, c.variable);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_NEAR(out[0], c.out, c.tol) << c.from << " -> " << c.to << " for " << c.variable;
        EXPECT_TRUE(std::isnan(out[1])) << c.from << " -> " << c.to;
    }
}

TEST(StyleUnits, UnchangedCasesAndUnitFactor) {
    const std::vector<double> v = {1.0, 2.0};
    const Value fac = {{"unit_fac", 2.0}};
    // An empty target never changes anything, not even by unit_fac.
    EXPECT_EQ(style::convert_units(v, "ppb", "", "O3", &fac), v);
    EXPECT_EQ(style::convert_units(v, "ppb", "  ", "O3"), v);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"unknown", "ppb"}, {"ppb", "unknown"}, {"", "ppb"}, {"ppb", "ppb"}}) {
        EXPECT_EQ(style::convert_units(v, from, to, "O3"), v) << from << " -> " << to;
        EXPECT_EQ(style::convert_units(v, from, to, "O3", &fac), (std::vector<double>{2.0, 4.0})) << from;
    }
    // unit_fac comes before the conversion; a null one is no factor.
    const auto scaled = style::convert_units(v, "ppm", "ppb", "O3", &fac);
    EXPECT_NEAR(scaled.at(1), 4000.0, 1e-9);
    const Value null_fac = {{"unit_fac", nullptr}, {"unit_to", nullptr}};
    EXPECT_NEAR(style::convert_units(v, "ppm", "ppb", "O3", &null_fac).at(1), 2000.0, 1e-9);
    EXPECT_TRUE(style::convert_units(std::vector<double>{}, "ppm", "ppb", "O3").empty());
}

TEST(StyleUnits, UnconvertibleUnitsAreValueErrors) {
    const std::vector<double> v = {1.0};
    try {
        style::convert_units(v, "K", "ug/m3", "O3");
        FAIL() << "no error";
    } catch (const zem::ValueError& e) {
        EXPECT_STREQ(e.what(), "Cannot convert units from 'K' to 'ug/m3' for O3");
    }
    // A mole ratio and a mass ratio are both dimensionless, yet without a
    // species they must not convert by a plain power of ten.
    EXPECT_THROW(style::convert_units(v, "kg/kg", "ppb", "mystery"), zem::ValueError);
    EXPECT_THROW(style::convert_units(v, "ppb", "ug/m3", "PM10"), zem::ValueError);
    EXPECT_THROW(style::convert_units(v, "bananas", "m", "x"), zem::ValueError);
}

// Spellings of one unit are one unit; units that convert into each other
// only by a factor or a species are not.
TEST(StyleUnits, SameUnitAcrossSpellings) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"kg/kg", "kg kg**-1", true},   {"kg kg-1", "kg/kg", true},  {" ppb", "ppb ", true},
        {"ppb", "nmol mol-1", true},    {"ug/m3", "ug m-3", true},   {"bananas", "bananas", true},
        {"kg/kg", "ug/m3", false},      {"kg/kg", "ug/kg", false},   {"ppb", "ug/kg", false},
        {"kg kg**-1", "mol/mol", false}, {"K", "degC", false},       {"bananas", "apples", false},
        {"ppb", "", false},
        // A loader's label is its unit and its operation, never the unit
        // its whole text reads as.
        {"ppb*3", "nmol mol-1 * 3.0", true}, {"ppb*3", "ppb", false},   {"ppb*3", "ppb*4", false},
        {"ppb*3", "ppb/3", false},           {"pmol mol-1*1000", "nmol mol-1", false},
        {"g kg-1*1000", "kg/kg", false},     {"nmol mol-1+1", "nmol mol-1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(style::same_unit(c.a, c.b), c.same) << "'" << c.a << "' and '" << c.b << "'";
        EXPECT_EQ(style::same_unit(c.b, c.a), c.same) << "'" << c.b << "' and '" << c.a << "'";
    }
}

// The unit of values drawn together is the one every source names, in
// the first's spelling; none where one names none, "unknown", or another.
TEST(StyleUnits, TheUnitSourcesShareIsTheOneEachNames) {
    const struct {
        std::vector<std::string> units;
        const char* shared;
    } cases[] = {
        {{}, ""},
        {{"ppb"}, "ppb"},
        {{" ppb ", "ppb"}, "ppb"},
        {{"ppb", "nmol mol-1", "ppb"}, "ppb"},
        {{"kg kg-1", "kg/kg"}, "kg kg-1"},
        {{"ppb", "kg/kg"}, ""},
        {{"ppb", "ppb", "kg/kg"}, ""},
        {{"ppb", ""}, ""},
        {{"", "ppb"}, ""},
        {{"", ""}, ""},
        {{"unknown", "unknown"}, ""},
        {{"ppb", "unknown"}, ""},
        {{"ppb*3", "ppb"}, ""},
        {{"ppb*3", "nmol mol-1 * 3.0"}, "ppb*3"},
        {{"bananas", "bananas"}, "bananas"},
        {{"bananas", "apples"}, ""},
        {{"1", "%"}, ""},
        {std::vector<std::string>(10000, "ug/m3"), "ug/m3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(style::shared_unit(c.units), c.shared)
            << (c.units.size() > 3 ? std::string("10000 units") : fmt::format("{}", fmt::join(c.units, "|")));
    }
    std::vector<std::string> last_differs(10000, "ug/m3");
    last_differs.back() = "ppb";
    EXPECT_EQ(style::shared_unit(last_differs), "");
}

// What a unit measures is read from the unit, whatever separates its
// parts, and capitals are read as the one unit they can be: each spelling
// converts as the unit it names. Factors from the molar masses (O3 47.9982,
// NO2 46.0055, air 28.9647) and the moles of air per m3 at 20 degrees C and
// 1013.25 hPa.
TEST(StyleUnits, WhatAUnitMeasuresIsReadFromTheUnit) {
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ppb_per_kg_kg_o3 = 1e9 * 28.9647 / 47.9982;
    const double kg_kg_per_ppb_no2 = 1e-9 * 46.0055 / 28.9647;
    const double ug_m3_per_ppb_o3 = 47.9982 * air_mol * 1e-3;
    const struct {
        const char* from;
        const char* to;
        const char* variable;
        double in;
        double out;
    } cases[] = {
        // Mass ratios, however their parts are joined.
        {"kg kg-1", "ppb", "O3", 5e-8, 5e-8 * ppb_per_kg_kg_o3},
        {"kg.kg-1", "ppb", "O3", 5e-8, 5e-8 * ppb_per_kg_kg_o3},
        {"kg\u00b7kg-1", "ppb", "O3", 5e-8, 5e-8 * ppb_per_kg_kg_o3},
        {"kg*kg-1", "ppb", "O3", 5e-8, 5e-8 * ppb_per_kg_kg_o3},
        {"kg/(kg)", "ppb", "O3", 5e-8, 5e-8 * ppb_per_kg_kg_o3},
        {"g/kg", "ppb", "O3", 5e-5, 5e-8 * ppb_per_kg_kg_o3},
        // Mole ratios.
        {"mol/mol", "kg/kg", "NO2", 2e-8, 20.0 * kg_kg_per_ppb_no2},
        {"nmol.mol-1", "kg/kg", "NO2", 20.0, 20.0 * kg_kg_per_ppb_no2},
        {"nmole/mole", "kg/kg", "NO2", 20.0, 20.0 * kg_kg_per_ppb_no2},
        {"ppbv", "kg.kg-1", "NO2", 20.0, 20.0 * kg_kg_per_ppb_no2},
        // Capitals, where they can be one unit only.
        {"UG/M3", "ppb", "O3", 2.0 * ug_m3_per_ppb_o3, 2.0},
        {"Ug/m3", "ppb", "O3", 2.0 * ug_m3_per_ppb_o3, 2.0},
        {"Mol/mol", "kg/kg", "NO2", 2e-8, 20.0 * kg_kg_per_ppb_no2},
        {"PPB", "ug/m3", "O3", 2.0, 2.0 * ug_m3_per_ppb_o3},
        {"KG/KG", "ppb", "O3", 5e-8, 5e-8 * ppb_per_kg_kg_o3},
        // A plain number converts as a number.
        {"1e-9", "1e-6", "O3", 30.0, 0.03},
    };
    for (const auto& c : cases) {
        const auto out = style::convert_units(std::vector<double>{c.in}, c.from, c.to, c.variable);
        EXPECT_NEAR(out.at(0), c.out, 1e-9 * std::abs(c.out)) << c.from << " -> " << c.to;
        EXPECT_TRUE(style::readable_unit(c.from)) << c.from;
    }
    const struct {
        const char* a;
        const char* b;
        bool same;
    } spellings[] = {
        {"kg.kg-1", "kg/kg", true},  {"kg*kg-1", "mol/mol", false}, {"nmole/mole", "ppb", true},
        {"UG/M3", "ug/m3", true},    {"Mol/mol", "kg/kg", false},   {"PPB", "nmol mol-1", true},
        {"kg/(kg)", "1", false},     {"mol/mol", "1", false},
    };
    for (const auto& c : spellings) {
        EXPECT_EQ(style::same_unit(c.a, c.b), c.same) << "'" << c.a << "' and '" << c.b << "'";
    }
    // A plain number says neither by mass nor by mole: no ratio converts
    // into it or from it, whatever the species.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"1e-9", "ppb"}, {"ppb", "1e-9"}, {"kg/kg", "1e-9"}, {"1", "kg kg-1"}, {"%", "mol/mol"}}) {
        EXPECT_FALSE(style::convertible_units(from, to, "O3")) << from << " -> " << to;
    }
    // Capitals that could be several units, and what is no unit, are not read.
    const struct {
        const char* unit;
        const char* why;
    } unread[] = {
        {"MG/M3", "whose capitals can be read as 'mg' or as 'Mg'"},
        {"PG/M3", "whose capitals can be read as 'pg' or as 'Pg'"},
        {"ug/m3x", "which is not a unit zem reads"},
        {"bananas", "which is not a unit zem reads"},
    };
    for (const auto& c : unread) {
        EXPECT_FALSE(style::readable_unit(c.unit)) << c.unit;
        EXPECT_EQ(style::unread_unit(c.unit), c.why) << c.unit;
        EXPECT_THROW(style::convert_units(std::vector<double>{1.0}, c.unit, "ppb", "O3"), zem::ValueError) << c.unit;
    }
}

// The model loader labels a field it transformed with the field's unit and
// the operation ("kg kg**-1*3": kg/kg multiplied by 3 as var_spec asked).
// Such a label is read as its unit, the operation a record that no
// conversion undoes; a power ("kg m-2") is not an operation.
TEST(StyleUnits, TransformedFieldLabels) {
    // Dry air at 20 degrees C and 1013.25 hPa, in kg/m3.
    const double air = 101325.0 * 28.9647e-3 / (8.314462618 * 293.15);
    const struct {
        const char* from;
        const char* to;
        double in;
        double out;
    } cases[] = {
        {"kg kg**-1*1e+09", "ug/m3", 40e-9, 40.0 * air},
        {"kg/kg*3", "ppb", 5e-8, 5e-8 * 1e9 * 28.9647 / 47.9982},  // of O3
        {"ug/m3", "kg kg**-1*3", 40.0 * air, 40e-9},
        {"ppb/1000", "ppb", 2.0, 2.0},
        {"ppb-5.0", "ug/m3", 1.0, 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3},
        {"ppb*-2", "ppb", -4.0, -4.0},
        {"K-273.15", "K", 20.0, 20.0},
        {"K-273.15", "degC", 293.15, 20.0},
        {"K+1.5", "K", 300.0, 300.0},
        {"kg m-2", "g m-2", 1.0, 1000.0},
        {"kg kg**-1", "ug/kg", 1e-9, 1.0},
    };
    for (const auto& c : cases) {
        const auto out = style::convert_units(std::vector<double>{c.in}, c.from, c.to, "O3");
        EXPECT_NEAR(out.at(0), c.out, 1e-9 * std::abs(c.out)) << c.from << " -> " << c.to;
        EXPECT_TRUE(style::convertible_units(c.from, c.to, "O3")) << c.from << " -> " << c.to;
        EXPECT_TRUE(style::readable_unit(c.from)) << c.from;
    }
    // The unit before the operation: what the values convert from.
    for (const auto& [label, unit] : std::vector<std::pair<std::string, std::string>>{
             {"kg kg**-1*1e+09", "kg kg**-1"}, {" ppb/4 ", "ppb"}, {"ppb-5.0", "ppb"}, {"K+1.5", "K"},
             {"ppb-5", "ppb-5"}, {"kg m-2", "kg m-2"}, {"bananas*2", "bananas*2"}}) {
        EXPECT_EQ(style::unit_before_operation(label), unit) << "'" << label << "'";
    }
    for (const char* unread : {"bananas", "bananas*2", "", "  ", "unknown"}) {
        EXPECT_FALSE(style::readable_unit(unread)) << "'" << unread << "'";
    }
    const struct {
        const char* from;
        const char* to;
    } apart[] = {{"kg kg**-1*1e+09", "K"}, {"ug/m3", "unknown"}, {"unknown", "ppb"}, {"ug/m3", "n/a"},
                 {"kg/kg*1e+09", "ppb"}};
    for (const auto& c : apart) {
        // Without a species, a mass ratio never becomes a mole ratio.
        const char* variable = std::string(c.to) == "ppb" ? "mystery" : "O3";
        EXPECT_FALSE(style::convertible_units(c.from, c.to, variable)) << c.from << " -> " << c.to;
    }
}

// A loader's label whose unit before the operation a conversion into the
// compared unit would change: the operation is taken as the user's own
// conversion into it. Not where that unit is the compared one or converts
// into it unchanged, where nothing converts it, nor for a unit without an
// operation.
TEST(StyleUnits, AnOperationIsTakenAsTheConversionOnlyWhereOneWouldChangeTheValues) {
    const struct {
        const char* unit;
        const char* compared;
        const char* variable;
        const char* operation;  // "": none
    } cases[] = {
        {"kg kg**-1*6.025e+08", "ug/m3", "O3", "*6.025e+08"},
        {"kg kg-1*1e+09", "nmol mol-1", "O3", "*1e+09"},
        {"ppb+10", "ug/m3", "O3", "+10"},
        {"pmol mol-1*0.001", "nmol mol-1", "O3", "*0.001"},
        {"K-273.15", "degC", "T", "-273.15"},
        {"ppb*3", "ppb", "O3", ""},
        {"ppb*3", "nmol mol-1", "O3", ""},
        {"kg kg-1*3", "kg/kg", "O3", ""},
        {"kg kg-1", "ug/m3", "O3", ""},
        {"kg kg-1*1e+09", "ppb", "mystery", ""},  // no molar mass: the collocation refuses it
        {"kg kg-1*1e+09", "K", "O3", ""},
        {"kg kg-1*1e+09", "unknown", "O3", ""},
        {"kg kg-1*1e+09", "", "O3", ""},
    };
    for (const auto& c : cases) {
        const auto operation = style::operation_as_conversion(c.unit, c.compared, c.variable);
        EXPECT_EQ(operation.value_or(""), c.operation) << c.unit << " -> '" << c.compared << "'";
    }
}

// A label that says the values are a ratio without saying by mass or by
// mole ("1", "1e-9", "%") is the ratio the field's standard_name says, else
// the kind of the catalogue's unit; the label's scale stays on the unit in
// the loader's form. The values then convert as that ratio: "1" of a mass
// fraction of ozone is not taken for a mole fraction (a factor of
// 47.9982/28.9647 apart).
TEST(StyleUnits, DimensionlessLabelsTakeTheirKindFromTheStandardNameOrTheCatalogue) {
    const std::string mass = "mass_fraction_of_ozone_in_air";
    const std::string mole = "mole_fraction_of_ozone_in_air";
    const double ppb_per_kg_kg = 1e9 * 28.9647 / 47.9982;  // O3
    const struct {
        const char* label;
        std::string standard_name;
        const char* catalogue;
        const char* unit;
        const char* kind_from;
        double value;  // of the label
        double ppb;    // the same in ppb of O3
    } cases[] = {
        {"1", mass, "ppb", "kg/kg", "standard_name 'mass_fraction_of_ozone_in_air'", 5e-8, 5e-8 * ppb_per_kg_kg},
        {"1", mole, "kg/kg", "mol/mol", "standard_name 'mole_fraction_of_ozone_in_air'", 5e-8, 50.0},
        {"1", "", "kg kg**-1", "kg/kg", "the catalogue's unit 'kg kg**-1'", 5e-8, 5e-8 * ppb_per_kg_kg},
        {"1", "air_temperature", "nmol mol-1", "mol/mol", "the catalogue's unit 'nmol mol-1'", 5e-8, 50.0},
        {"1e-9", "", "kg/kg", "1e-09 kg/kg", "the catalogue's unit 'kg/kg'", 50.0, 50.0 * 1e-9 * ppb_per_kg_kg},
        {"1E-06", mole, "", "1e-06 mol/mol", "standard_name 'mole_fraction_of_ozone_in_air'", 0.05, 50.0},
        {"10^-9", mole, "", "1e-09 mol/mol", "standard_name 'mole_fraction_of_ozone_in_air'", 50.0, 50.0},
        {"%", mass, "", "0.01 kg/kg", "standard_name 'mass_fraction_of_ozone_in_air'", 5e-6, 5e-8 * ppb_per_kg_kg},
        {"Fraction", mass, "ug/m3", "kg/kg", "standard_name 'mass_fraction_of_ozone_in_air'", 5e-8,
         5e-8 * ppb_per_kg_kg},
        {"dimensionless", mole, "", "mol/mol", "standard_name 'mole_fraction_of_ozone_in_air'", 5e-8, 50.0},
        // The loader's operation stays, and is not undone.
        {"1*3", "", "kg/kg", "kg/kg*3", "the catalogue's unit 'kg/kg'", 5e-8, 5e-8 * ppb_per_kg_kg},
        {"1e-9*3", mole, "", "1e-09 mol/mol*3", "standard_name 'mole_fraction_of_ozone_in_air'", 50.0, 50.0},
        // Labels that say their kind, or are no ratio, stay as they are.
        {"ppb", mass, "kg/kg", "ppb", "", 50.0, 50.0},
        {"kg kg-1", mole, "ppb", "kg kg-1", "", 5e-8, 5e-8 * ppb_per_kg_kg},
        {"kg kg**-1*1e+09", "", "kg/kg", "kg kg**-1*1e+09", "", 5e-8, 5e-8 * ppb_per_kg_kg},
        {"ug/m3", mass, "kg/kg", "ug/m3", "", 1.0, 1.0 / (47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " / " + c.standard_name + " / " + c.catalogue);
        const style::RatioUnit r = style::ratio_unit(c.label, c.standard_name, c.catalogue);
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_EQ(r.kind_from, c.kind_from);
        EXPECT_NEAR(style::convert_units(std::vector<double>{c.value}, r.unit, "ppb", "O3").at(0), c.ppb,
                    1e-9 * c.ppb);
    }
    const struct {
        const char* label;
        std::string standard_name;
        const char* catalogue;
        const char* message;
    } undecided[] = {
        {"1", "", "ug/m3",
         "the units '1' do not say whether the values are a ratio by mass or by mole, and neither a standard_name "
         "(mass_fraction_of_... or mole_fraction_of_...) nor the catalogue's unit 'ug/m3' says which"},
        {"1e-9", "air_pressure", "unknown",
         "the units '1e-9' do not say whether the values are a ratio by mass or by mole, and neither the "
         "standard_name 'air_pressure' nor the catalogue (it gives no unit) says which"},
        // A quantity the catalogue gives as a ratio for the model alone
        // says nothing of a network's plain number.
        {"1", "", "", "the units '1' do not say whether the values are a ratio by mass or by mole, and neither a "
                      "standard_name (mass_fraction_of_... or mole_fraction_of_...) nor the catalogue (it gives no "
                      "unit) says which"},
    };
    for (const auto& c : undecided) {
        SCOPED_TRACE(c.label);
        try {
            style::ratio_unit(c.label, c.standard_name, c.catalogue, "kg/kg");
            ADD_FAILURE() << "no error";
        } catch (const zem::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A quantity the catalogue gives in a plain number (an optical depth's
    // "1") is no ratio: a plain-number label of it is that number, whether
    // the catalogue says so for the source's type or, where that gives no
    // unit, for the model type.
    const struct {
        const char* label;
        const char* catalogue;
        const char* quantity;
        const char* unit;
        double one;  // the optical depth of one value of the label
    } plain[] = {
        {"1", "1", "", "1", 1},          {"%", "1", "kg/kg", "%", 0.01},  {"dimensionless", "unknown", "1", "1", 1},
        {"Fraction", "", "1", "1", 1},   {"1e-3", "", "1", "1e-3", 1e-3}, {"1*3", "1", "", "1*3", 1},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(std::string(c.label) + " / " + c.catalogue + " / " + c.quantity);
        const style::RatioUnit r = style::ratio_unit(c.label, "", c.catalogue, c.quantity);
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_EQ(r.kind_from, "");
        EXPECT_NEAR(style::convert_units(std::vector<double>{2.0}, r.unit, "1", "AOD550").at(0), 2.0 * c.one, 1e-12);
    }
    for (const char* other : {"ppb", "kg/kg", "K", "m", "bananas", "", "-1", "0", "rad"}) {
        EXPECT_FALSE(style::dimensionless_scale(other).has_value()) << "'" << other << "'";
    }
}

TEST(StyleUnits, TargetsThatAskForNoConversion) {
    for (const Value& none : {Value(), Value("n/a"), Value("N/A"), Value(" none "), Value("-")}) {
        EXPECT_TRUE(style::no_unit_conversion(none)) << none.dump();
    }
    for (const Value& some : {Value("ppb"), Value(""), Value("unknown"), Value(1.0)}) {
        EXPECT_FALSE(style::no_unit_conversion(some)) << some.dump();
    }
}

TEST(StyleUnits, TableColumns) {
    const zem::Column ints(std::vector<std::int64_t>{1, 2});
    // An empty target keeps the column as it is, type included.
    EXPECT_EQ(style::convert_units(ints, "ppm", "", "O3"), ints);
    const auto converted = style::convert_units(ints, "degC", "K", "T2m");
    ASSERT_EQ(converted.dtype(), zem::DType::float64);
    EXPECT_NEAR(converted.floats()[1], 275.15, 1e-9);
    const zem::Column texts(std::vector<std::string>{"a"});
    EXPECT_THROW(style::convert_units(texts, "degC", "K", "T2m"), zem::TypeError);
}

TEST_F(StyleUnitsLog, CollocationCheckOnlyLogs) {
    const zem::Table table{{"O3_obs", zem::Column(std::vector<double>{1.0})},
                           {"O3_exp1", zem::Column(std::vector<double>{2.0})}};
    const Value config = {{"unit_to", "ppb"}};
    style::validate_collocation_units({.station_data = table, .config = &config, .variable = "O3",
                                       .experiments = {"exp1", "exp2"}, .context = "scatter plot", .debug = true});
    EXPECT_EQ(logs->messages(),
              (std::vector<std::string>{
                  "[scatter plot] Column 'O3_exp2' of experiment 'exp2' not found in the collocated data",
                  "[scatter plot] Collocated O3 values: 1 rows, target unit 'ppb'"}));
    logs->clear();
    style::validate_collocation_units({.station_data = zem::Table(), .variable = "NO2", .context = "Taylor diagram"});
    EXPECT_EQ(logs->messages(),
              (std::vector<std::string>{
                  "[Taylor diagram] Observation column 'NO2_obs' not found in the collocated data"}));
}

TEST(StyleUnits, MolarMassLookup) {
    EXPECT_DOUBLE_EQ(*style::species_molar_mass("O3"), 47.9982);
    EXPECT_DOUBLE_EQ(*style::species_molar_mass("go3"), 47.9982);
    EXPECT_DOUBLE_EQ(*style::species_molar_mass("sconcno2"), 46.0055);
    EXPECT_DOUBLE_EQ(*style::species_molar_mass("O3_obs"), 47.9982);
    EXPECT_DOUBLE_EQ(*style::species_molar_mass("|so2|"), 64.0638);
    EXPECT_FALSE(style::species_molar_mass("PM10").has_value());
    EXPECT_FALSE(style::species_molar_mass("").has_value());
}

// ---------------------------------------------------------------------------
// Regions

TEST(StyleRegions, EveryBuilderCodeHasANameAndBounds) {
    const char* const codes[] = {
        "Globe", "ASIA", "AFRICA", "EU", "NA", "SA", "OC", "ANT", "NP", "PAC", "ATLA", "INDO", "ARC", "SOU",
        "SAH", "ARA", "GOBI", "OUTBACK", "ATACAMA", "GB", "US", "CN", "JP", "SA", "IR", "EG", "MA", "NG", "KE",
        "ZA", "IS", "DE", "FR", "IT", "ES", "PL", "SE", "FI", "NO", "NL", "BE", "AT", "CH", "CZ", "GR", "CA-US",
        "NY-US", "TX-US", "FL-US", "IL-US", "WA-US", "CO-US", "AZ-US", "MENA", "SSA", "LA-US", "NYC-US",
        "SHA-CN", "BEI-CN", "TOK-JP", "FR-PAR", "DE-MUC", "DE-FRA", "IT-ROM", "ES-MAD", "PL-WAW", "NL-AMS"};
    const Value& regions = style::REGION_METADATA();
    for (const char* code : codes) {
        ASSERT_TRUE(regions.contains(code)) << code;
        const Value& r = regions[code];
        EXPECT_TRUE(r["name"].is_string() && !r["name"].get<std::string>().empty()) << code;
        ASSERT_TRUE(r["bounds"].is_array() && r["bounds"].size() == 4) << code;
        const auto b = r["bounds"].get<std::vector<double>>();
        EXPECT_TRUE(b[0] >= -90 && b[0] < b[1] && b[1] <= 90) << code;
        EXPECT_TRUE(b[2] >= -180 && b[2] < b[3] && b[3] <= 360) << code;
    }
    EXPECT_GE(regions.size(), 66u);
    EXPECT_EQ(regions["EU"]["bounds"], (Value::array({35, 72, -25, 45})));
    EXPECT_EQ(regions["Globe"]["bounds"], (Value::array({-90, 90, -180, 180})));
}

TEST(StyleRegions, ReadableNames) {
    EXPECT_EQ(style::get_readable_region_name("EU"), "Europe");
    EXPECT_EQ(style::get_readable_region_name("Globe"), "Globe");
    for (const char* passthrough : {"Region", "Europe,Asia", "eu", ""}) {
        EXPECT_EQ(style::get_readable_region_name(passthrough), passthrough);
    }
}

// The one region test of the loaders and station lists, on the regions a
// user names: those spanning -180..180 hold every longitude in either
// convention, the others compare in 0..360 and may wrap.
TEST(StyleRegions, BoxesHoldTheirStations) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* region;  // a code, or "" for the bounds given
        std::vector<double> bounds;
        double lat, lon;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"Globe", {}, 0, -180, true},     {"Globe", {}, 0, 180, true},     {"Globe", {}, 45, 10, true},
        {"Globe", {}, 45, 350, true},     {"Globe", {}, 45, -0.5, true},   {"Globe", {}, 90, 0, true},
        {"ANT", {}, -75, -60, true},      {"ANT", {}, -75, 300, true},     {"ANT", {}, -59, 0, false},
        {"NP", {}, 80, 100, true},        {"ARC", {}, 70, -120, true},     {"SOU", {}, -60, 200, true},
        {"EU", {}, 45, -10, true},        {"EU", {}, 45, 350, true},       {"EU", {}, 45, 46, false},
        {"PAC", {}, 0, -100, true},       {"PAC", {}, 0, 100, false},      {"NA", {}, 40, 260, true},
        {"", {0, 10, 0, 360}, 5, 359.9, true},
        {"", {0, 10, 350, 10}, 5, 355, true},   // wraps across 0/360
        {"", {0, 10, 350, 10}, 5, -5, true},
        {"", {0, 10, 350, 10}, 5, 20, false},
        {"", {0, 10, -180, 180}, 11, 0, false},  // latitudes still count
        {"Globe", {}, nan, 0, false},     {"Globe", {}, 0, nan, false},
    };
    for (const auto& c : cases) {
        const auto b = *c.region ? style::REGION_METADATA()[c.region]["bounds"].get<std::vector<double>>() : c.bounds;
        SCOPED_TRACE(std::string(c.region) + " " + std::to_string(c.lat) + " " + std::to_string(c.lon));
        const style::RegionBox box(b[0], b[1], b[2], b[3]);
        EXPECT_EQ(box.contains(c.lat, c.lon), c.inside);
    }
}

// ---------------------------------------------------------------------------
// Plot helpers

TEST(StylePlot, Dpi) {
    EXPECT_EQ(style::get_plot_dpi(nullptr, "png"), 300);
    EXPECT_EQ(style::get_plot_dpi(nullptr, "JPG"), 300);
    EXPECT_EQ(style::get_plot_dpi(nullptr, ".jpeg"), 300);
    for (const char* vector_fmt : {"pdf", "svg", "eps"}) {
        EXPECT_EQ(style::get_plot_dpi(nullptr, vector_fmt), std::nullopt) << vector_fmt;
    }
    const Value cfg = {{"dpi", 150}};
    EXPECT_EQ(style::get_plot_dpi(&cfg, "png"), 150);
    EXPECT_EQ(style::get_plot_dpi(&cfg, "pdf"), 150);
    const Value null_dpi = {{"dpi", nullptr}};
    EXPECT_EQ(style::get_plot_dpi(&null_dpi, "png"), 300);
    const Value bad = {{"dpi", 0}};
    EXPECT_THROW(style::get_plot_dpi(&bad, "png"), zem::ValueError);
    const Value text = {{"dpi", "high"}};
    EXPECT_THROW(style::get_plot_dpi(&text, "png"), zem::TypeError);
}

TEST(StylePlot, FormatUnitScientific) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"ug/m3", "µg m⁻³"},
        {"µg/m³", "µg m⁻³"},
        {"ug m-3", "µg m⁻³"},
        {"kg/kg", "kg kg⁻¹"},
        {"kg m**-3", "kg m⁻³"},
        {"1e-9 kg/kg", "10⁻⁹ kg kg⁻¹"},
        {"kg/m2/s", "kg m⁻² s⁻¹"},
        {"W m^-2", "W m⁻²"},
        {"nmol mol-1", "nmol mol⁻¹"},
        {"degC", "°C"},
        {"ppb", "ppb"},
        {"K", "K"},
        {"%", "%"},
        {"unknown", "unknown"},
        {"ppb*1000", "ppb*1000"},
        {"ppb-5", "ppb-5"},
        {"(ug/m3)", "(ug/m3)"},
        {"ug/", "ug/"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(style::format_unit_scientific(in), out) << in.value_or("<none>");
    }
}

TEST_F(StylePlotLog, InterpolationMethod) {
    const Value sel = {{"operation", "sel"}, {"method", "nearest"}, {"kwargs", Value::object()}};
    const Value interp = {{"operation", "interp"}, {"method", "linear"}, {"kwargs", Value::object()}};
    EXPECT_EQ(style::get_interpolation_method(nullptr), sel);
    const Value empty = Value::object();
    EXPECT_EQ(style::get_interpolation_method(&empty), sel);
    const Value linear = {{"spatial_interp_method", "Linear"}};
    EXPECT_EQ(style::get_interpolation_method(&linear), interp);
    EXPECT_EQ(style::get_interpolation_method(&linear, "temporal"), sel);
    style::testing::reset_warnings();
    logs->clear();
    const Value cubic = {{"spatial_interp_method", "cubic"}};
    EXPECT_EQ(style::get_interpolation_method(&cubic), sel);
    EXPECT_TRUE(logged(zem::log::Level::warning, "Unknown spatial interpolation method 'cubic'; using 'nearest'"));
}

TEST(StylePlot, CrossSectionTicks) {
    struct Case {
        std::vector<double> lats, levels;
        std::string level_type;
        std::vector<std::string> x_labels;
        std::vector<double> y_ticks;
    };
    const Case cases[] = {
        {{-90, 0, 90}, {1000, 925, 600, 250, 50}, "plev",
         {"90°S", "60°S", "30°S", "0°", "30°N", "60°N", "90°N"}, {1000, 850, 700, 500, 300, 200, 100, 50}},
        {{40, 62}, {1, 137}, "level", {"40°N", "50°N", "60°N"},
         {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130}},
        {{-12.5, 3}, {55, 60}, "level", {"10°S", "5°S", "0°"}, {56, 58, 60}},
    };
    for (const auto& c : cases) {
        zem::plot::Figure fig;
        auto& ax = fig.axes();
        ax.plot(std::vector<double>{c.lats.front(), c.lats.back()}, std::vector<double>{c.levels.front(), c.levels.back()});
        style::configure_cross_section_ticks({.ax = ax, .coord_values = c.lats, .levels = c.levels,
                                              .level_type = c.level_type});
        const auto rec = fig.record();
        EXPECT_EQ(rec.axes.at(0).x.ticklabels, c.x_labels) << c.level_type;
        EXPECT_EQ(rec.axes.at(0).y.ticks, c.y_ticks) << c.level_type;
    }
}

// Coordinates far beyond any latitude or level (a fill value, 1e7) give no
// ticks instead of hundreds of thousands of them.
TEST_F(StylePlotLog, CrossSectionTicksAreBounded) {
    zem::plot::Figure fig;
    auto& ax = fig.axes();
    ax.plot(std::vector<double>{-10, 10}, std::vector<double>{1, 10});
    const std::vector<double> coords = {-10, 1e7}, levels = {0, 1e7};
    style::configure_cross_section_ticks(
        {.ax = ax, .coord_values = coords, .levels = levels, .level_type = "level", .debug = true});
    EXPECT_TRUE(logs->has_message("Cross-section ticks: 0 lat ticks, 0 level ticks"));
    // The netCDF default fill value as every level: too large to step through.
    const std::vector<double> fill = {9.969209968386869e36, 9.969209968386869e36};
    style::configure_cross_section_ticks(
        {.ax = ax, .coord_values = fill, .levels = fill, .level_type = "level", .debug = true});
    EXPECT_TRUE(logs->has_message("Cross-section ticks: 1 lat ticks, 1 level ticks"));
}

TEST(StyleLevels, SurfaceAndRequestedLevels) {
    zem::Dataset ds;
    ds.set_coord("plev", zem::Variable("plev", std::vector<double>{50000, 85000, 100000, 70000}, {{"units", "Pa"}}));
    ds.set_data_var("go3", zem::Variable("ml", std::vector<double>{1, 2, 3, 4, 5}));
    const std::pair<Value, std::int64_t> cases[] = {
        {nullptr, 2}, {"sfc", 2}, {"Surface", 2}, {850, 1}, {"500", 0}, {85000, 1}, {690.0, 3},
    };
    for (const auto& [level, index] : cases) {
        EXPECT_EQ(style::get_surface_level_index(ds, "plev", level), index) << level.dump();
    }
    // A dimension without coordinate: the positions; the surface is the last.
    EXPECT_EQ(style::get_surface_level_index(ds, "ml"), 4);
    EXPECT_EQ(style::get_surface_level_index(ds, "ml", 2), 2);
    for (const Value& bad : {Value("top"), Value(true), Value::array({1})}) {
        EXPECT_THROW(style::get_surface_level_index(ds, "plev", bad), zem::ValueError) << bad.dump();
    }
    EXPECT_THROW(style::get_surface_level_index(ds, "level"), zem::ValueError);
}

// A level asked for halfway between two levels is the one nearer the
// surface, whichever order the file stores its levels in and whatever
// precision: 925 between 850 and 1000 hPa is 1000 hPa, 600 between 500 and
// 700 is 700 (the level stored first was taken: 850 and 500 in one file,
// 1000 and 700 in the same levels stored the other way), 6 m between 2 and
// 10 m above the ground is 2 m, and model level 2.5 of levels counted from
// the top is level 3.
TEST(StyleLevels, ALevelHalfwayBetweenTwoIsTheOneNearerTheSurface) {
    struct Case {
        const char* name;
        zem::Variable coord;
        Value asked;
        double taken;  // the level's value
    };
    const Value pa{{"units", "Pa"}, {"standard_name", "air_pressure"}};
    const Value m{{"units", "m"}, {"standard_name", "height"}, {"positive", "up"}};
    const Value ml{{"standard_name", "model_level_number"}, {"positive", "down"}};
    const std::vector<double> rising = {50000, 70000, 85000, 100000}, falling = {100000, 85000, 70000, 50000},
                              mixed = {50000, 85000, 100000, 70000};
    const std::vector<float> as_floats = {100000.f, 92500.f, 85000.f, 70000.f, 50000.f};
    const Case cases[] = {
        {"rising_925", zem::Variable("lev", rising, pa), 925, 100000},
        {"falling_925", zem::Variable("lev", falling, pa), 925, 100000},
        {"mixed_925", zem::Variable("lev", mixed, pa), 925, 100000},
        {"rising_600", zem::Variable("lev", rising, pa), 600, 70000},
        {"falling_600", zem::Variable("lev", falling, pa), 600, 70000},
        {"mixed_600", zem::Variable("lev", mixed, pa), 600, 70000},
        {"in_pa_77500", zem::Variable("lev", rising, pa), 77500, 85000},
        {"floats_600", zem::Variable("lev", as_floats, pa), 600, 70000},
        {"heights_6", zem::Variable("lev", std::vector<double>{100, 10, 2}, m), 6, 2},
        {"heights_rising_6", zem::Variable("lev", std::vector<double>{2, 10, 100}, m), 6, 2},
        {"model_levels_2.5", zem::Variable("lev", std::vector<double>{1, 2, 3, 4}, ml), 2.5, 3},
        {"not_halfway_880", zem::Variable("lev", mixed, pa), 880, 85000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zem::Dataset ds;
        ds.set_coord("lev", c.coord);
        const auto i = static_cast<std::size_t>(style::get_surface_level_index(ds, "lev", c.asked));
        EXPECT_EQ(ds["lev"].to_doubles().at(i), c.taken);
    }
}

TEST(StyleUnits, DatasetVariables) {
    const zem::Variable t("time", std::vector<double>{273.15, 300.0}, {{"units", "K"}, {"long_name", "T"}});
    const auto c = style::convert_units(t, "K", "degC", "T2m");
    EXPECT_EQ(c.dims(), t.dims());
    EXPECT_NEAR(c.values<double>()[1], 26.85, 1e-9);
    EXPECT_EQ(c.attrs["units"], "degC");
    EXPECT_EQ(c.attrs["long_name"], "T");
    // "unknown" target: values and attributes as they were.
    const auto same = style::convert_units(t, "K", "unknown", "T2m");
    EXPECT_EQ(same.attrs["units"], "K");
    EXPECT_EQ(same.values<double>()[1], 300.0);
}

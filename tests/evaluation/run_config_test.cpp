// The run configuration's keys: every key the run reads is checked before
// the run starts, each flag has one reading for every step, and an error
// that ends a run once its log is open reaches that log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/log.hpp"
#include "zem/evaluation/driver.hpp"
#include "zem_py_run.hpp"
#include "zem/evaluation/evaluation_run.hpp"
#include "zem/evaluation/sample_archive.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::ProgramRun;
using zem_test::zem_py;

// A configuration that passes every check (its paths need not exist), with
// any one switch turned on.
Value good_config(const fs::path& dir) {
    // The output base sits in a folder "o" that the tests do not create themselves, so the absence
    // of dir / "o" after a call shows that no run got as far as its outputs. A station file is
    // named because 'use_station_file' and 'use_collocation' are refused without one when they are
    // true.
    return {{"experiments", "exp1"},    {"var_spec", "O3"},    {"obs_path", "/nowhere"},
            {"mod_path", "/nowhere"},   {"obs_type", "ebas"},  {"start_date", "2024-01-01"},
            {"end_date", "2024-01-31"}, {"plot_region", "EU"}, {"output_base_name", (dir / "o/run").string()},
            {"station_file", "/nowhere/stations.csv"}};
}

// The checks zem-py makes before the run starts; the error's text, or ""
// when the configuration passes.
std::string refusal(const Value& config) {
    // Both calls are made for their exceptions alone; their results are dropped. The first one to
    // throw decides the text, so a configuration with two faults shows one of them, and the tests
    // below change one thing at a time to know which check answered.
    try {
        zem::driver::check_run_config(config);
        zem::driver::run_settings(config);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Every switch the run reads.
const std::vector<std::string> kFlags = {
    "use_obs", "use_mod", "use_station_file", "use_uniform_time_grid", "load_station_timeseries_obs",
    "show_station_timeseries_obs", "show_station_map", "show_station_timeseries_com", "use_collocation",
    "debug_extended", "show_stations", "fix_y_axis", "show_min_max", "force_full_year", "log_y_axis",
    "use_log_scale", "publication_style", "use_normalized_scale", "map_show_stats", "enable_diff_plots", "debug",
    "save_matched_data", "use_tavg",
};

}  // namespace

// Crosses each of the 23 switches with 12 accepted and 12 refused values, one switch changed at a
// time on a fresh copy of the good configuration. A value therefore cannot be read one way for one
// switch and another way for the next without failing here.
TEST(RunConfiguration, FlagsTakeTrueOrFalseAndOneReadingForEveryStep) {
    const Value good = good_config(zem_test::scratch_dir("run_config_flags"));
    struct Accepted {
        Value value;
        bool reads_as;
    };
    // Texts count whatever their letter case and the blanks around them (" false " is false), and
    // 1.0 counts as 1. The list below draws the other side of the line: 2, -1 and 0.5 are no
    // switch values, nor are "yes" and "on".
    const std::vector<Accepted> accepted = {{true, true},     {false, false},    {1, true},        {0, false},
                                            {1.0, true},      {"true", true},    {"false", false}, {"True", true},
                                            {"FALSE", false}, {" false ", false}, {"1", true},      {"0", false}};
    // Null is refused here, although for several text keys it means that the key is not set. The
    // one-element array shows that a true wrapped in a list is not unwrapped.
    const std::vector<Value> refused = {"yes please", "yes", "no", "", "on", 2, -1, 0.5, nullptr,
                                        Value::array(), Value::array({true}), Value::object()};
    for (const auto& key : kFlags) {
        for (const auto& a : accepted) {
            Value c = good;
            c[key] = a.value;
            // An assertion that stops the test, because the next statement calls run_settings
            // again outside any try block: on a refused configuration it would throw and hide
            // which key and value were at fault.
            ASSERT_EQ(refusal(c), "") << key << " = " << a.value.dump();
            // Every step reads the configuration handed to it: there the
            // flag is a plain true or false, whatever the file wrote.
            const Value steps = zem::driver::detail::step_config(c, zem::driver::run_settings(c));
            // The expected side is built from a bool, so a text "true" carried over unchanged into
            // the steps' configuration does not compare equal.
            EXPECT_EQ(steps[key], Value(a.reads_as)) << key << " = " << a.value.dump();
        }
        for (const auto& v : refused) {
            Value c = good;
            c[key] = v;
            const std::string why = refusal(c);
            EXPECT_NE(why.find("Configuration key '" + key + "' must be true or false"), std::string::npos)
                << key << " = " << v.dump() << ": " << why;
        }
    }
}

// Walks the list of known keys that the driver itself publishes, so a key added there without a
// check of its value fails here, with an empty refusal, and this test needs no edit.
TEST(RunConfiguration, EveryKnownKeyIsCheckedBeforeTheRunStarts) {
    const Value good = good_config(zem_test::scratch_dir("run_config_every_key"));
    // The base must pass first; otherwise a fault in it could be answered in every turn of the
    // loop in place of the key under test.
    ASSERT_EQ(refusal(good), "");
    // No key of the run takes an object: each must be refused, by name.
    for (const auto& key : zem::driver::KNOWN_KEYS()) {
        Value c = good;
        // The nested braces make the object {"a": 1}, one name with its value, and it replaces the
        // key's good value or adds the key where the base leaves it out.
        c[key] = Value{{"a", 1}};
        const std::string why = refusal(c);
        // Only the quoted name is looked for, since the wording after it differs from key to key.
        EXPECT_NE(why.find("'" + key + "'"), std::string::npos) << key << ": " << why;
    }
}

// Sends each bad value through the whole program, from a file on disk to the exit status and the
// error stream. The base's /nowhere folders do not exist either, so the expected messages also
// show that a key's value is judged before the paths are looked up.
TEST(RunConfiguration, ValuesThatCannotServeAreRefusedInOneLineNamingTheKey) {
    const fs::path dir = zem_test::scratch_dir("run_config_values");
    const Value good = good_config(dir);
    // One key, the value that replaces its good one, and the text expected right after
    // "Configuration key ". That text may be just the beginning of the message, as it is searched
    // for and not compared whole.
    struct Case {
        std::string key;
        Value value;
        std::string message;
    };
    // The messages quote the value as it was written, not as it was read: " -1 " is understood as
    // the level -1 and refused as negative, yet is shown with its blanks and quotes. Names in a
    // list are judged one by one, so "daily,Monthly" is refused for 'Monthly' alone, which differs
    // from a known average only in its capital. For 'dpi', 0.5 lies below the range and 3000 above
    // it; the accepted values further down hold both ends, 1 and 1200.
    const std::vector<Case> cases = {
        {"debug_extended", "yes please", "'debug_extended' must be true or false (or 1 or 0), got \"yes please\""},
        {"use_tavg", "yes", "'use_tavg' must be true or false"},
        {"obs_suffix", 5, "'obs_suffix' must be a text, got 5"},
        {"obs_suffix", "a/b", "'obs_suffix' holds 'a/b'"},
        {"station_basename", Value::array({"s"}), "'station_basename' must be a text"},
        {"user_var", "O3/x", "'user_var' holds 'O3/x'"},
        {"time_average", "hourly",
         "'time_average': unknown average 'hourly' (known: raw, daily, weekly, monthly, annual, mean)"},
        {"time_average", "daily,Monthly", "'time_average': unknown average 'Monthly'"},
        {"model_level", "", "'model_level' must be a level"},
        {"model_level", true, "'model_level' must be a level"},
        {"model_level", Value::array({850}), "'model_level' must be a level"},
        {"model_level", "850hPa", "'model_level' must be a level"},
        {"model_level", -500, "'model_level' must not be negative, got -500"},
        {"model_level", " -1 ", "'model_level' must not be negative, got \" -1 \""},
        {"plot_mode", "grid", "'plot_mode' must be \"grouped\" or \"subplots\", got \"grid\""},
        {"station_plot_group_size", 0, "'station_plot_group_size' must be a whole number >= 1"},
        {"station_plot_group_size", 2.5, "'station_plot_group_size' must be a whole number >= 1"},
        {"station_radius_deg", "0.5", "'station_radius_deg' must be a number >= 0"},
        {"station_radius_deg", -1, "'station_radius_deg' must be a number >= 0"},
        {"map_grid_major_width", "thin", "'map_grid_major_width' must be a number >= 0"},
        {"diff_scale_factor", "x", "'diff_scale_factor' must be a number"},
        {"obs_fac", "2", "'obs_fac' must be a number"},
        {"dpi", "high", "'dpi' must be a number from 1 to 1200, got \"high\""},
        // a chart at 1e9 dpi wrapped to a small image drawn at the full
        // scale (no end); one at 3000 dpi took gigabytes before it failed
        {"dpi", 1e9, "'dpi' must be a number from 1 to 1200, got 1000000000.0"},
        {"dpi", 3000, "'dpi' must be a number from 1 to 1200, got 3000"},
        {"dpi", 0.5, "'dpi' must be a number from 1 to 1200, got 0.5"},
        {"unit_to", 3, "'unit_to' must be a text"},
        {"map_colormap", "rainbowish", "'map_colormap': 'rainbowish' is not a known colour map"},
        {"map_colormap", "", "'map_colormap': '' is not a known colour map"},
        {"map_grid_color", "greyish", "'map_grid_color': 'greyish' is not a colour"},
        {"plot_type", 3, "'plot_type' must be a text or a list of texts"},
        {"obs_dataset_type", false, "'obs_dataset_type' must be a text"},
        {"save_plot_format", "png,gif", "'save_plot_format': unknown format 'gif' (known: eps, jpg, pdf, png, svg)"},
        {"time_average", "", "'time_average' names no average, got \"\""},
        {"time_average", " , ", "'time_average' names no average, got \" , \""},
        {"time_average", Value::array(), "'time_average' names no average, got []"},
        {"time_average", "daily,monthly,daily", "'time_average' names 'daily' twice"},
        {"mod_type", "modl", "'mod_type': unknown model data type 'modl' (known: mod, mod_tavg, mod_ver0d)"},
        {"plot_region", "EUR", "'plot_region': unknown region code 'EUR' (known codes: Globe, ASIA, AFRICA, EU, NA, "},
        {"plot_region", "eu",
         "'plot_region': unknown region code 'eu' (codes are written as listed: 'EU' is Europe; known codes: Globe, "
         "ASIA, "},
        {"mod_type", "", "'mod_type': unknown model data type '' (known: mod, mod_tavg, mod_ver0d)"},
    };
    for (const auto& c : cases) {
        Value config = good;
        config[c.key] = c.value;
        // Every case overwrites the same file. The unnamed stream on the next line is destroyed at
        // the end of its statement, which flushes and closes the file before the program opens it;
        // a named stream still open here could leave the program reading a partial document.
        const fs::path p = dir / "run.json";
        std::ofstream(p) << config.dump();
        const ProgramRun r = zem_py({p.string()});
        EXPECT_EQ(r.status, 1) << c.key << " = " << c.value.dump();
        EXPECT_NE(r.err.find("Configuration key " + c.message), std::string::npos)
            << c.key << " = " << c.value.dump() << ": " << r.err;
        // One line break in the whole error stream means one line of message, with nothing printed
        // before or after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The folder is shared by all the cases, so once one of them starts a run, the later cases
        // report it as well; the first failure listed is the one to look at.
        EXPECT_FALSE(fs::exists(dir / "o")) << c.key << ": the run started";
    }
    // The values that do serve.
    const std::vector<std::pair<std::string, Value>> fine = {
        {"model_level", 850},          {"model_level", "850"},         {"model_level", "surface"},
        {"model_level", "SFC"},        {"model_level", nullptr},       {"model_level", 0},
        {"time_average", "raw,mean"},
        {"time_average", Value::array({"daily", "monthly", "weekly", "annual"})},
        {"time_average", nullptr},     {"mod_type", "mod_tavg"},       {"mod_type", "mod_ver0d"},
        {"plot_mode", "subplots"},     {"station_plot_group_size", 4}, {"station_radius_deg", 0},
        {"map_colormap", "viridis_r"}, {"map_grid_color", "#808080"},  {"plot_type", "map,burden"},
        {"unit_to", nullptr},          {"obs_suffix", ""},             {"obs_suffix", nullptr},
        {"dpi", 1},                    {"dpi", 1200},                  {"dpi", 600.5},
    };
    // These go through refusal() and not through the program, which would go on to refuse the
    // base's /nowhere paths. The values hold the edges of the ranges (level 0, radius 0, dpi 1 and
    // 1200) and the keys for which null is accepted.
    for (const auto& [key, value] : fine) {
        Value config = good;
        config[key] = value;
        EXPECT_EQ(refusal(config), "") << key << " = " << value.dump();
    }
}

// A configuration nested deeper than any key needs is refused as it is
// read, in one line giving the place: at 100,000 levels the copy of the
// parsed document overflowed the stack (SIGSEGV, no message).
TEST(RunConfiguration, ADocumentNestedTooDeeplyIsRefusedAsItIsRead) {
    const fs::path dir = zem_test::scratch_dir("run_config_deep");
    const std::string good = good_config(dir).dump();
    // One size is just past the limit and the other is far past it. Both must give the same
    // message, because reading stops at the first level too many, however many follow.
    for (const std::size_t levels : {std::size_t{65}, std::size_t{100000}}) {
        // The text is assembled by hand: below, the closing brace of the good document is cut off,
        // the new key is appended and the brace is put back.
        const std::string deep = std::string(levels, '[') + "\"png\"" + std::string(levels, ']');
        const fs::path p = dir / "run.json";
        // on a line of its own, after the good keys
        std::ofstream(p) << good.substr(0, good.size() - 1) << ",\n\"plot_type\": " << deep << "}";
        const ProgramRun r = zem_py({p.string()});
        EXPECT_EQ(r.status, 1) << levels;
        // The document's own brace is level 1, so the 64th '[' opens level 65 and is the place
        // reported. The text before the brackets, "plot_type": with its quotes and blank, is 13
        // characters long, which gives column 13 + 64 = 77.
        EXPECT_EQ(r.err, fmt::format("zem-py: error: {}:2:{}: JSON nested deeper than 64 levels (no key of a run "
                                     "configuration needs more than a few)\n",
                                     p.string(), std::string("\"plot_type\": ").size() + 64))
            << levels;
        EXPECT_FALSE(fs::exists(dir / "o")) << levels << ": the run started";
    }
    // 64 levels are read (and refused as a value plot_type cannot hold)
    const fs::path p = dir / "run.json";
    // 63 brackets inside the document's brace make exactly 64 levels. The error expected now comes
    // from the check of the value, which can speak only if the reader let the document through.
    std::ofstream(p) << good.substr(0, good.size() - 1) << ", \"plot_type\": " << std::string(63, '[') << "\"png\""
                     << std::string(63, ']') << "}";
    const ProgramRun r = zem_py({p.string()});
    EXPECT_NE(r.err.find("Configuration key 'plot_type' must be a text or a list of texts"), std::string::npos)
        << r.err;
}

// Switches under which the run could not do what it was asked are refused
// before it starts, in one line naming the keys; the combinations that can
// work pass.
TEST(RunConfiguration, SwitchesThatCannotWorkTogetherAreRefusedAtTheStart) {
    const fs::path dir = zem_test::scratch_dir("run_config_combinations");
    // The base of every case: the good configuration with the collocation switched on. Cases about
    // something else switch it off again in their changes, so that its own demands do not answer
    // first.
    Value collocation = good_config(dir);
    collocation["use_collocation"] = true;
    // Shared by two cases. In 'station_map_off' only the map is switched off, and the message
    // still calls both switches false: 'show_station_timeseries_com' counts as false when it is
    // not set.
    const std::string no_series =
        "Configuration key 'use_collocation' is true but 'show_station_timeseries_com' and 'show_station_map' are "
        "false: the station steps write the station series that the collocation compares only when one of them is "
        "true (set show_station_timeseries_com to true)";
    const std::string grid = ": without a station file the model's stations are its grid points, which pair with "
                             "no observation station";
    // The changes are laid over the base key by key. 'station_map_off' writes its switch as the
    // text "false", so the combinations must be judged on what a switch reads as and not on how it
    // is written. Steps are refused only where the configuration names them: 'taylor' without
    // observations is an error when asked for, while the default steps without observations pass.
    const struct {
        const char* name;
        Value changes;
        std::string message;  // "" when the combination can work
    } cases[] = {
        {"observations_not_read", {{"load_station_timeseries_obs", false}},
         "Configuration key 'use_collocation' is true but 'load_station_timeseries_obs' is false: the collocation "
         "compares the observations' station series, which are read only when load_station_timeseries_obs is true"},
        {"every_station_chart_off",
         {{"show_station_timeseries_obs", false}, {"show_station_map", false}, {"show_station_timeseries_com", false}},
         no_series},
        {"station_map_off", {{"show_station_map", "false"}}, no_series},
        {"station_file_null", {{"station_file", nullptr}, {"use_station_file", false}},
         "Configuration key 'use_collocation' is true but 'station_file' is not set" + grid},
        {"station_file_empty", {{"station_file", ""}}, "Configuration key 'use_collocation' is true but 'station_file' is empty" + grid},
        {"station_file_asked_not_set", {{"use_collocation", false}, {"use_station_file", true}, {"station_file", nullptr}},
         "Configuration key 'use_station_file' is true but 'station_file' is not set"},
        // Keys that ask for nothing.
        {"collocation_without_observations", {{"use_obs", false}},
         "Configuration key 'use_collocation' is true but 'use_obs' is false: the collocation pairs the "
         "observations with the experiments' model values"},
        {"collocation_without_model", {{"use_mod", false}},
         "Configuration key 'use_collocation' is true but 'use_mod' is false: the collocation pairs the "
         "observations with the experiments' model values"},
        {"no_data_at_all", {{"use_obs", false}, {"use_mod", false}, {"use_collocation", false}},
         "Configuration keys 'use_obs' and 'use_mod' are both false: the run would read no data"},
        {"taylor_without_observations", {{"use_collocation", false}, {"use_obs", false}, {"processing_steps", "scatter,taylor"}},
         "Configuration key 'processing_steps' asks for 'taylor' but 'use_obs' is false: that step draws the "
         "collocated observations and model values"},
        {"bias_map_without_model", {{"use_collocation", false}, {"use_mod", false}, {"processing_steps", "surface_map,bias_map"}},
         "Configuration key 'processing_steps' asks for 'bias_map' but 'use_mod' is false: that step draws the "
         "collocated observations and model values"},
        // What can work.
        {"series_for_the_collocation", {{"show_station_map", false}, {"show_station_timeseries_com", true}}, ""},
        {"station_map_draws_the_series", {{"show_station_timeseries_com", false}}, ""},
        {"no_observations_no_collocation",
         {{"use_obs", false}, {"use_collocation", false}, {"load_station_timeseries_obs", false}}, ""},
        {"model_steps_without_observations",
         {{"use_obs", false}, {"use_collocation", false}, {"processing_steps", "surface_map,zonal,scatter"}}, ""},
        {"default_steps_without_observations", {{"use_obs", false}, {"use_collocation", false}}, ""},
        {"no_collocation_no_station_file", {{"use_collocation", false}, {"station_file", nullptr}}, ""},
        {"time_averaged_model_files", {{"use_tavg", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = collocation;
        // A null in the changes stays in the configuration as a null value and does not remove the
        // key, so the cases with a null 'station_file' cover a key that is present but says
        // nothing.
        for (const auto& [key, value] : c.changes.items()) config[key] = value;
        // A combination that can work is judged by the checks alone; given to the program, it
        // would be stopped by the base's missing folders instead.
        if (c.message.empty()) {
            EXPECT_EQ(refusal(config), "");
            continue;
        }
        const fs::path p = dir / "run.json";
        std::ofstream(p) << config.dump();
        const ProgramRun r = zem_py({p.string()});
        EXPECT_EQ(r.status, 1);
        // Compared whole, so any second line or extra word in the error stream fails the case too.
        EXPECT_EQ(r.err, "zem-py: error: " + c.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "o")) << "the run started";
    }
}

// A key zem does not know is named beside the cause of a refusal at the
// start, with the known key it is likely a misspelling of: the check trips
// over the key left unset, and the user wrote another. A key that nothing
// known is close to is named as it is.
TEST(RunConfiguration, ARefusalNamesTheUnknownKeys) {
    const fs::path dir = zem_test::scratch_dir("run_config_unknown_keys");
    Value base = good_config(dir);
    base["use_collocation"] = true;
    // With the station file gone, the collocation cannot work and the start is refused. That
    // refusal is the cause to which the note on unknown keys is attached.
    base.erase("station_file");
    const std::string cause = "zem-py: error: Configuration key 'use_collocation' is true but 'station_file' is not "
                              "set: without a station file the model's stations are its grid points, which pair with "
                              "no observation station";
    // 'Station_Fil' differs from the known key by its capitals, which do not count, and by one
    // absent letter, so a suggestion is made. 'comment' is near nothing and is listed bare. With
    // no unknown key, the message ends at the cause, without parentheses.
    const struct {
        const char* name;
        Value changes;
        std::string err;
    } cases[] = {
        {"misspelt", {{"station_flie", "/nowhere/stations.csv"}},
         cause + " (the configuration holds a key zem does not know: 'station_flie' (is 'station_file' meant?))\n"},
        {"misspelt_and_another", {{"Station_Fil", "s.csv"}, {"comment", "mine"}},
         cause + " (the configuration holds keys zem does not know: 'Station_Fil' (is 'station_file' meant?), "
                 "'comment')\n"},
        {"none", Value::object(), cause + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = base;
        for (const auto& [key, value] : c.changes.items()) config[key] = value;
        const fs::path p = dir / "run.json";
        std::ofstream(p) << config.dump();
        const ProgramRun r = zem_py({p.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "o")) << "the run started";
    }
    // The known key an unknown one is close to: two edits at most, fewer
    // than a third of the key, letter case aside.
    const std::vector<std::pair<std::string, std::optional<std::string>>> close = {
        {"plot_regoin", "plot_region"}, {"station_flie", "station_file"}, {"PLOT_REGION", "plot_region"},
        {"show_statoin_map", "show_station_map"}, {"expriments", "experiments"}, {"dip", std::nullopt},
        {"comment", std::nullopt}, {"region", std::nullopt},
    };
    // 'dip' shows why the limit depends on length: it looks like 'dpi', but a third of three
    // letters is one, and fewer than one edit is none. 'plot_regoin' has 11 letters, so its two
    // edits are within the limit. 'region' is five characters short of 'plot_region' and gets no
    // suggestion.
    for (const auto& [key, known] : close) EXPECT_EQ(zem::driver::known_key_close_to(key), known) << key;
}

// A null text is settled once, in the configuration handed to the steps, so that no step has to
// tell null from absent by itself. Three outcomes are told apart: the key vanishes, a default
// takes its place, or the null is kept because it carries a meaning.
TEST(RunConfiguration, TextKeysLeftNullAreNotSetForEveryStep) {
    const Value good = good_config(zem_test::scratch_dir("run_config_null_texts"));
    Value c = good;
    for (const char* key : {"obs_suffix", "station_basename", "mod_suffix_no_model", "station_suffix", "model"}) {
        c[key] = nullptr;
    }
    c["unit_to"] = nullptr;  // null asks for no unit conversion
    const Value steps = zem::driver::detail::step_config(c, zem::driver::run_settings(c));
    // The key must be gone and not merely null, since a step that asks whether the configuration
    // contains it would otherwise find it.
    for (const char* key : {"obs_suffix", "station_basename", "mod_suffix_no_model", "station_suffix"}) {
        EXPECT_FALSE(steps.contains(key)) << key;
    }
    // For 'model' a null falls back to the default name instead of leaving the key out.
    EXPECT_EQ(steps["model"], "ifs");
    // Unlike the four texts above, 'unit_to' has to survive as a null: dropped, it would look like
    // a key the user did not write, and the request for no conversion would be lost.
    ASSERT_TRUE(steps.contains("unit_to"));
    EXPECT_TRUE(steps["unit_to"].is_null());
}

// A run whose switches are written as texts and numbers makes the same
// collocation as one written with true and false.
TEST(RunConfiguration, SwitchesWrittenAsTextsRunTheCollocation) {
    const fs::path dir = zem_test::scratch_dir("run_config_text_switches");
    // The smallest archive, cut to 4 stations over 10 days, gives a real evaluation over little
    // data. write_sample_archive returns the path of a run configuration that matches the files it
    // wrote.
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 4;
    size.days = 10;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    std::ifstream in(config_path);
    Value c = Value::parse(in);
    // Switches on and off are both written in forms other than true and false. The text "false"
    // matters most: read as "any text that is not empty", it would turn 'use_tavg' on.
    c["use_collocation"] = "true";
    c["show_station_timeseries_com"] = 1;
    c["use_tavg"] = "false";
    c["debug_extended"] = 0;
    c["processing_steps"] = "scatter";
    // This truncates the file that the stream above still has open, which loses nothing because
    // the document has been parsed completely by then. The two statements cannot change places.
    std::ofstream(config_path) << c.dump(2);
    const ProgramRun r = zem_py({config_path});
    EXPECT_EQ(r.status, 0) << r.err;
    bool stats = false;
    for (const auto& e : fs::directory_iterator(dir / "output")) {
        const std::string name = e.path().filename().string();
        // Gathers over the whole folder, since files are listed in no set order; one statistics
        // table is enough to show that the collocation ran to its end.
        stats = stats || (name.find("_stats.csv") != std::string::npos);
    }
    EXPECT_TRUE(stats) << "no statistics table";
}

// Runs the driver inside the test process, because the failing output stream has to be passed in
// directly. The error then comes late, after the log has been opened.
TEST(RunConfiguration, AnErrorThatEndsTheRunReachesTheLog) {
    const fs::path dir = zem_test::scratch_dir("run_config_error_in_log");
    Value c = good_config(dir);
    c["use_mod"] = false;  // and observations that are not there
    // The closing list of outputs cannot be written: the run ends there.
    struct FailingBuffer : std::streambuf {
        // The buffer has no room of its own, so each character written comes here. Returning
        // end-of-file tells the stream that the write failed, and the stream sets its bad state.
        int overflow(int) override { return traits_type::eof(); }
    } failing;
    std::ostream broken(&failing);
    // Without this the stream would keep its bad state to itself and later writes would be dropped
    // in silence; with it, the first failed write throws.
    broken.exceptions(std::ios::badbit);
    // Starts at the value for success, so if the driver let the exception out, the status would
    // stay 0 and the check below would fail as well.
    int status = 0;
    EXPECT_NO_THROW(status = zem::driver::run_evaluation(c, broken));
    // The driver set up its logging in this process, where it would outlast the test, so it is
    // reset before the file is read and the next test begins.
    zem::log::testing::reset();
    EXPECT_EQ(status, 1);
    const std::string log = zem_test::read_file(dir / "o/run.log");
    // The search starts at the last character but one, to pass over the line break that ends the
    // log. In "a\nERROR b\n", 10 characters long, it starts at 8 and finds the break at 1, so the
    // last line starts at 2. In a log of one line nothing is found, and adding 1 to npos wraps to
    // 0, which takes the whole text.
    const auto last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last_line.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(last_line.find("The run stopped"), std::string::npos) << log;
}

// The image formats and the table format as the check accepts them (a list
// or a comma-separated text, in any case) are read the same way by every
// step: each chart is written once in each format, with the extension in
// lower case, and every table in the one table format.
TEST(RunConfiguration, EveryChartIsSavedInEachFormatTheCheckAccepted) {
    const fs::path dir = zem_test::scratch_dir("run_config_formats");
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 4;
    size.days = 10;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    std::ifstream in(config_path);
    Value config = Value::parse(in);
    // One format in capitals and one with a leading blank, both of which the check accepts. A step
    // that used the text as written would produce a wrong extension or refuse the format.
    config["save_plot_format"] = Value::array({"PNG", " pdf"});
    config["save_data_format"] = "CSV";
    std::ofstream(config_path) << config.dump(2);
    const ProgramRun r = zem_py({config_path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> png, pdf, other, tables;
    // Sorts the files by their exact extension. The comparison respects letter case, so a chart
    // saved as ".PNG" or a table saved as ".CSV" ends up in 'other' and fails the test.
    for (const auto& e : fs::directory_iterator(dir / "output")) {
        const std::string ext = e.path().extension().string();
        const std::string stem = e.path().stem().string();
        if (ext == ".png") {
            png.push_back(stem);
        } else if (ext == ".pdf") {
            pdf.push_back(stem);
        } else if (ext == ".csv") {
            tables.push_back(stem);
        } else if (ext != ".log") {
            other.push_back(e.path().filename().string());
        }
    }
    // A directory is listed in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(png.begin(), png.end());
    std::sort(pdf.begin(), pdf.end());
    // Equal lists of names without extensions mean that no chart exists in one format alone. Two
    // empty lists would be equal too, which is why the loop below asks for charts by name.
    EXPECT_EQ(png, pdf);
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(other.empty()) << other.front();
    auto has = [](const std::vector<std::string>& stems, const std::string& part) {
        return std::any_of(stems.begin(), stems.end(),
                           [&](const std::string& s) { return s.find(part) != std::string::npos; });
    };
    // Pieces of names from different chart steps, so that one step that ignores the format list
    // cannot hide behind the others. A piece is enough, as the rest of the name comes from the
    // run's settings.
    for (const char* chart : {"_surface_collocation_scatter_exp1", "_surface_scatter_exp1_vs_exp2",
                              "_surface_collocation_taylor_exp1_vs_exp2", "_exp1_zonal_O3", "_regional_bias",
                              "_stats_plot_Error_Metrics", "_surface_collocation"}) {
        EXPECT_TRUE(has(png, chart)) << chart;
    }
    // Tables were collected from files ending in ".csv", so finding this one also shows that the
    // "CSV" of the configuration became a lower-case extension.
    EXPECT_TRUE(has(tables, "_exp1_zonal_stats_"));
}

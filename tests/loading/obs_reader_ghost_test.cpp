/*
 * Checks the loader of GHOST station files by building small NetCDF trees in a scratch folder,
 * loading them, and comparing the returned map and the captured log with what is expected.
 * Datasets come from ghost_file or station, are written below the fixture's root with put, and are
 * requested through args, which a test then alters field by field. Keys such as 201801_o3 join the
 * month folder's name to the variable part of the file's name, which need not be the name of the
 * data variable inside. Tests that loop over cases share one fixture, so they clear the log on
 * each pass, and remove the root where the files differ between cases. Log checks have a reach of
 * their own: messages_at compares the full list of one level, so an extra message fails the test
 * as a lacking one does.
 */
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "station_place_namings.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/obs_reader.hpp"

using namespace zem;
using namespace zem::obs_reader;
namespace fs = std::filesystem;

namespace {

// The result of make_timestamp is dereferenced unchecked, so the arguments must form a date and
// time that it accepts.
Timestamp at(int y, int m, int d, int h = 0, int mi = 0, int s = 0) { return *make_timestamp(y, m, d, h, mi, s); }

// A GHOST station file: `latitude`, `longitude`, `altitude` and
// `station_name` along `station` (one entry per latitude), `time` counted in
// `units`, and the data variable `name` over (station, time) holding
// 10 * station + time position.
Dataset ghost_file(std::vector<double> lats, std::vector<double> lons, std::vector<double> times,
                   const std::string& units = "days since 2018-01-01", const std::string& name = "sconco3") {
    // Taken before lats is moved into the latitude variable; the altitudes, the station names and
    // the shape of the data variable still need the count afterwards.
    const std::size_t n = lats.size();
    Dataset ds;
    // The times are copied here, not moved, because their number is read again when the values and
    // the shape are built.
    ds.set_coord("time", Variable("time", times, Value{{"units", units}, {"standard_name", "time"}}));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(fmt::format("station {}", i));
    ds.set_coord("latitude", Variable("station", std::move(lats), Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", std::move(lons), Value{{"units", "degrees_east"}}));
    ds.set_coord("altitude", Variable("station", std::vector<double>(n, 100.0)));
    ds.set_coord("station_name", Variable("station", names));
    std::vector<double> values;
    // Stations are the outer loop, to match the dimension order (station, time). Two stations with
    // three times give 0, 1, 2, 10, 11, 12, so the value of station s at step t lies at s * 3 + t;
    // the tests on joined files index in the same way.
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t t = 0; t < times.size(); ++t) values.push_back(10.0 * static_cast<double>(s) + static_cast<double>(t));
    }
    ds.set_data_var(name, Variable({"station", "time"}, {n, times.size()}, values, Value{{"units", "ppb"}}));
    return ds;
}

// One station at (45, 10) with the first `days` days of January 2018.
Dataset station(int days = 2, double lat = 45, double lon = 10, const std::string& name = "sconco3") {
    // The offsets run from 0 to days - 1 and, with the one station having index 0, the data values
    // equal them: days = 3 gives times 0, 1, 2 and values 0, 1, 2. A test can therefore read the
    // day of a value from the value itself.
    std::vector<double> t;
    for (int d = 0; d < days; ++d) t.push_back(d);
    return ghost_file({lat}, {lon}, t, "days since 2018-01-01", name);
}

// The keys come out in the map's own order, so comparing this list with an expected one checks the
// order as well as the set. std::get expects the key to hold a string.
std::vector<std::string> keys_of(const ObsDatasets& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(std::get<std::string>(k));
    return out;
}

class GhostReader : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        dir = zem_test::scratch_dir();
        // Only the path is set here. The folder appears with the first put, which lets a test run
        // with no GHOST root at all. The name "ghost" matters to the tests that go through
        // load_observations: they pass dir as the base and rely on the loader finding this folder
        // below it.
        root = dir / "ghost";
    }

    // Writes `ds` as <root>/<rel>, creating the folders.
    void put(const std::string& rel, const Dataset& ds) {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        zem_test::write_fixture(ds, p.parent_path(), p.filename().string());
    }
    // For files that must not be NetCDF, or that stand where a folder is expected. The stream is a
    // temporary, so the file is flushed and closed when the statement ends, before a loader can
    // look at it.
    void put_text(const std::string& rel, const std::string& text) {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // Frequency and version are left at the loader's defaults. The tests depend on these being
    // daily and latest, since they put their files as ebas/latest/<month>/<name>_daily.nc and set
    // neither field.
    load_ghost_observations_args args(Timestamp start = at(2018, 1, 1), Timestamp end = at(2018, 1, 31)) const {
        return {.obs_base_dir = root.string(), .start_date = start, .end_date = end, .network = "ebas"};
    }

    fs::path dir, root;
};

// ---------------------------------------------------------------------------
// One frequency only

std::vector<std::string> frequency_report(const std::string& got) {
    // Each element is one log message, blank ones included, 20 in all. The test compares the whole
    // sequence at error level and also counts 20 messages at warning or above, so a warning added
    // beside the report would fail it.
    const std::string rule(80, '=');
    return {rule,
            "GHOST NETWORK FREQUENCY ERROR",
            rule,
            "GHOST observations require a SINGLE frequency value, got: " + got,
            "",
            "GHOST networks have pre-averaged files in the same directory:",
            "  - daily",
            "  - hourly",
            "  - hourly_instantaneous",
            "  - monthly",
            "",
            "For normal observation networks, 'time_average' is used to calculate averages.",
            "For GHOST networks, the data is already pre-averaged, requiring single selection.",
            "",
            "SOLUTION: In your config JSON, set time_average to ONE value:",
            "  \"time_average\": \"daily\"     <- CORRECT",
            "  \"time_average\": \"daily,monthly\"   <- ERROR (multiple values)",
            "",
            "To process multiple frequencies, run separate zem-py commands with different configs.",
            rule};
}

// A string is judged by its content and a list by its type: "daily,monthly" is refused, and so is
// a list, even one holding the single name "daily". A string that is no known frequency, such as
// "weekly", passes this check and the call goes on to look for the folder.
TEST_F(GhostReader, OneFrequencyOnly) {
    using Frequency = std::variant<std::string, std::vector<std::string>>;
    struct Case {
        Frequency frequency;
        std::string shown;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {std::string("daily,monthly"), "daily,monthly"},
        {std::vector<std::string>{"daily", "monthly"}, "daily,monthly"},
        {std::vector<std::string>{"daily"}, "daily"},
        {std::vector<std::string>{}, ""},  // an empty list is still a list
        {std::string("hourly_instantaneous"), ""},
        {std::string("weekly"), ""},
    };
    // Refused requests touch no folder: the GHOST root does not even exist.
    for (const bool debug : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} debug={}", c.shown, debug));
            logs->clear();
            auto a = args();
            a.frequency = c.frequency;
            a.debug = debug;
            // The empty list has an empty shown text but is refused all the same, so the text
            // alone cannot decide; the type held by the variant is tested first.
            const bool refused = std::holds_alternative<std::vector<std::string>>(c.frequency) || !c.shown.empty();
            // The result is empty in both outcomes, because an accepted request then meets a root
            // that does not exist. Only the log tells the two apart.
            EXPECT_TRUE(load_ghost_observations(a).empty());
            if (refused) {
                EXPECT_EQ(messages_at(log::Level::error), frequency_report(c.shown));
                EXPECT_EQ(count_at_least(log::Level::warning), 20u);
                // A refused request returns before the closing debug line, so a log without "End:"
                // marks an early return.
                EXPECT_FALSE(logged_prefix(log::Level::debug, "End:"));
                if (debug) {
                    // With debug on, four opening debug lines come before the report: the start
                    // line at index 0 and the variables filter at index 3. The first line of the
                    // report follows at index 4.
                    const auto e = logs->entries();
                    ASSERT_GE(e.size(), 4u);
                    EXPECT_EQ(e[0].message.rfind("Start: ", 0), 0u);
                    EXPECT_EQ(e[3].message, "  Variables filter: None (load all)");
                    EXPECT_EQ(e[4].level, log::Level::error);
                }
            } else {
                // This error shows that the request got past the frequency check and as far as the
                // folder search.
                EXPECT_TRUE(logged(log::Level::error, "GHOST network 'ebas' not found in " + root.string() + "."));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Network and version folders

TEST_F(GhostReader, VersionFolder) {
    struct Case {
        std::string network, version;
        std::string folder;  // version folder made under the root (and beside it for "..")
        std::string found;   // the version folder used; empty: not found
        bool case_match;
    };
    // The match message is expected when the folder on disk is not itself in lower case. Asking
    // for EBAS and Latest with ebas/latest on disk draws none, while asking for ebas and latest
    // with EBAS/Latest does. The version has to match in full apart from case: latest does not
    // pick up v_20251206.
    const std::vector<Case> cases = {
        {"EBAS", "Latest", "ebas/latest", "ebas/latest", false},
        {"ebas", "latest", "EBAS/Latest", "EBAS/Latest", true},
        {"ebas", "latest", "ebas/LATEST", "ebas/LATEST", true},
        {"ebas", "latest", "ebas/v_20251206", "", false},
        {"aqs", "latest", "ebas/latest", "", false},
        // Network and version must each be one folder name.
        {".", "latest", "latest", "", false},
        {"ebas/latest", ".", "ebas/latest", "", false},
        {"..", "ghost", "", "", false},
        {"", "latest", "latest", "", false},
        {"ebas", "", "ebas", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network + " / " + c.version + " with " + c.folder);
        fs::remove_all(root);
        logs->clear();
        // The file is a complete, loadable station file even in the cases that must not be found.
        // Were "." and "latest" simply joined to the root, latest/201801/o3_daily.nc would load
        // and the test would fail on a result that is not empty.
        if (!c.folder.empty()) put(c.folder + "/201801/o3_daily.nc", station());
        // Needed for the case without a folder, where put is not called. The root is then an
        // existing folder, and ".." followed by "ghost" would lead from it back to itself, yet the
        // request must end as not found.
        fs::create_directories(root);
        auto a = args();
        a.network = c.network;
        a.obs_version = c.version;
        a.debug = true;
        const ObsDatasets got = load_ghost_observations(a);
        if (c.found.empty()) {
            EXPECT_TRUE(got.empty());
            // Comparing whole lists shows that one error and one hint are all that is said at
            // these two levels, with the network written as it was requested.
            EXPECT_EQ(messages_at(log::Level::error),
                      std::vector<std::string>{"GHOST network '" + c.network + "' not found in " + root.string() + "."});
            EXPECT_EQ(messages_at(log::Level::info),
                      std::vector<std::string>{
                          "Hint: Run 'zem-extract-ghost --network <NETWORK>' to extract GHOST data first."});
            EXPECT_FALSE(logged_prefix(log::Level::debug, "End:"));
        } else {
            EXPECT_EQ(keys_of(got), std::vector<std::string>{"201801_o3"});
            // The message has to name the full path of the folder used. The check on the prefix
            // below it goes further: where no match is expected, it also rules out the message
            // with some other path.
            EXPECT_EQ(logged(log::Level::debug, "Found case-insensitive match: " + (root / c.found).string()),
                      c.case_match);
            EXPECT_EQ(logged_prefix(log::Level::debug, "Found case-insensitive match: "), c.case_match);
            EXPECT_TRUE(logged_prefix(log::Level::debug, "End:"));
        }
    }
}

// Nothing is put, so the root is never created. A missing root ends in the same error as a missing
// network, not in an exception.
TEST_F(GhostReader, MissingRoot) {
    EXPECT_TRUE(load_ghost_observations(args()).empty());
    EXPECT_EQ(messages_at(log::Level::error),
              std::vector<std::string>{"GHOST network 'ebas' not found in " + root.string() + "."});
}

// ---------------------------------------------------------------------------
// Month folders

TEST_F(GhostReader, MonthFoldersInThePeriod) {
    // The folders are made out of order, while the expected keys are sorted. As text, 20184 and
    // 201805a lie between 201801 and 201901, so in the widest period it is their form, not the
    // range, that keeps them out; 201813 has six digits and passes.
    for (const std::string m : {"201803", "201801", "201802", "201813", "2018-04", "20184", "201805a"}) {
        put("ebas/latest/" + m + "/o3_daily.nc", station());
    }
    // The name has the right form and falls inside the widest period, so being a file and not a
    // folder is the one thing that keeps it out.
    put_text("ebas/latest/201806", "a file, not a month folder");
    struct Case {
        Timestamp start, end;
        std::vector<std::string> keys;
        std::string warning;    // "" for none
        std::string selection;  // the debug line on the months selected
    };
    // The bounds count by month only: from 31 January 23:00 to 1 February takes both months whole.
    // A period that ends before it starts selects nothing and draws the same warning as one
    // without data, with the months in the order given, 201803-201801.
    const std::vector<Case> cases = {
        {at(2018, 1, 31, 23), at(2018, 2, 1), {"201801_o3", "201802_o3"}, "",
         "2 months selected after date filtering: 201801 to 201802"},
        {at(2018, 2, 1), at(2018, 2, 28), {"201802_o3"}, "", "1 month selected after date filtering: 201802"},
        // Names are compared as text: 201813 lies in the period.
        {at(2018, 1, 1), at(2019, 1, 31), {"201801_o3", "201802_o3", "201803_o3", "201813_o3"}, "",
         "4 months selected after date filtering: 201801 to 201813"},
        {at(2018, 3, 1), at(2018, 1, 1), {}, "No GHOST data found for ebas in date range 201803-201801", ""},
        {at(2019, 3, 1), at(2019, 3, 31), {}, "No GHOST data found for ebas in date range 201903-201903", ""},
    };
    for (const bool debug : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} debug={}", c.selection, debug));
            logs->clear();
            auto a = args(c.start, c.end);
            a.debug = debug;
            EXPECT_EQ(keys_of(load_ghost_observations(a)), c.keys);
            if (c.warning.empty()) {
                // A normal load is silent at info and above whether debug is on or not. The two
                // checks that follow expect their debug lines exactly when debug is on.
                EXPECT_EQ(count_at_least(log::Level::info), 0u);
                EXPECT_EQ(logged(log::Level::debug, c.selection), debug);
                // This line keeps the plural for one month, "Processing 1 months of GHOST
                // data...", unlike the selection line, which reads "1 month selected".
                EXPECT_EQ(logged(log::Level::debug,
                                 fmt::format("Processing {} months of GHOST data...", c.keys.size())),
                          debug);
            } else {
                // An empty selection is a warning and not an error, and it is reported with debug
                // off as well.
                EXPECT_EQ(messages_at(log::Level::warning), std::vector<std::string>{c.warning});
                EXPECT_EQ(count_at_least(log::Level::error), 0u);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Files of a month

TEST_F(GhostReader, FilesOfTheFrequencyAndVariables) {
    // The files hold the same station throughout, so the keys alone tell which names were taken.
    // Names starting with ASTER_, ETOPO1_, EDGAR_ or GHSL_ and the station_number file give no
    // key, while aster_daily.nc does: the test of these names minds case. The hidden file and the
    // .txt file stay out as well.
    for (const std::string f : {"o3_daily.nc", "o3x_daily.nc", "ASTER_o3_daily.nc", "ETOPO1_o3_daily.nc",
                                "EDGAR_daily.nc", "GHSL_x_daily.nc", "station_number_daily.nc", "aster_daily.nc",
                                ".hidden_daily.nc", "no2_hourly.nc", "no2_hourly_instantaneous.nc",
                                "pm10_monthly.nc", "so2_d*.nc", "co_.nc", "o3_daily.txt"}) {
        put("ebas/latest/201801/" + f, station());
    }
    struct Case {
        std::string frequency;
        std::optional<std::vector<std::string>> variables;
        std::vector<std::string> keys;
    };
    // An empty variable list filters nothing, just like no list. Names must match in full: o3 does
    // not take o3x, and a listed name without a file of this frequency, such as pm10 under daily,
    // is passed over. For "d*" the key keeps the ending, so2_d*, where o3_daily.nc gives plain o3.
    // The empty frequency does not take co_.nc, although that name ends in an underscore with
    // nothing after it.
    const std::vector<Case> cases = {
        {"daily", std::nullopt, {"201801_aster", "201801_o3", "201801_o3x"}},
        {"daily", std::vector<std::string>{}, {"201801_aster", "201801_o3", "201801_o3x"}},
        {"daily", std::vector<std::string>{"o3"}, {"201801_o3"}},
        {"daily", std::vector<std::string>{"o3x", "pm10"}, {"201801_o3x"}},
        {"hourly", std::nullopt, {"201801_no2"}},
        {"hourly_instantaneous", std::nullopt, {"201801_no2"}},
        {"monthly", std::nullopt, {"201801_pm10"}},
        {"weekly", std::nullopt, {}},
        // The frequency is no wildcard pattern, and must be one name part.
        {"d*", std::nullopt, {"201801_so2_d*"}},
        {"dai?y", std::nullopt, {}},
        {"*", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"../201801/o3_daily", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        logs->clear();
        auto a = args();
        a.frequency = c.frequency;
        a.variables = c.variables;
        EXPECT_EQ(keys_of(load_ghost_observations(a)), c.keys);
        // Finding no file for a frequency, as with "weekly", is not reported at info or above,
        // unlike finding no month folder in the period, which is a warning.
        EXPECT_EQ(count_at_least(log::Level::info), 0u);
    }
}

// January holds auxiliary files only. It adds no key and no message, and the loop still goes on to
// February.
TEST_F(GhostReader, MonthFolderMissingOrOnlyAuxiliary) {
    put("ebas/latest/201801/ETOPO1_alt_daily.nc", station());
    put("ebas/latest/201801/station_number_daily.nc", station());
    put("ebas/latest/201802/o3_daily.nc", station());
    auto a = args(at(2018, 1, 1), at(2018, 2, 28));
    EXPECT_EQ(keys_of(load_ghost_observations(a)), std::vector<std::string>{"201802_o3"});
    EXPECT_EQ(count_at_least(log::Level::info), 0u);
}

TEST_F(GhostReader, FileWithoutVariableName) {
    // Without the ending _daily.nc nothing is left of this name to serve as a variable. The text
    // content is the probe: opening the file would log an error, so having none shows that the
    // name is checked first.
    put_text("ebas/latest/201801/_daily.nc", "not even NetCDF");
    put("ebas/latest/201801/o3_daily.nc", station());
    EXPECT_EQ(keys_of(load_ghost_observations(args())), std::vector<std::string>{"201801_o3"});
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Could not extract variable name from _daily.nc, skipping"});
    EXPECT_EQ(count_at_least(log::Level::error), 0u);  // never opened
}

TEST_F(GhostReader, ReachedThroughLoadObservations) {
    put("ebas/v1/201801/o3_daily.nc", station());
    put("ebas/v1/201801/o3_hourly.nc", station());
    // The base is dir, one level above root: "GHOST-EBAS" leads to ghost/ebas below it, "V1" finds
    // the folder v1 whatever the case, and time_average takes the part of the frequency.
    const ObsDatasets got = load_observations({.obs_base_dir = dir.string(),
                                               .start_date = at(2018, 1, 1),
                                               .end_date = at(2018, 1, 31),
                                               .obs_type = "GHOST-EBAS",
                                               .obs_version = "V1",
                                               .time_average = "hourly"});
    ASSERT_EQ(keys_of(got), std::vector<std::string>{"201801_o3"});
    // Longitudes stay as stored.
    EXPECT_EQ(got.begin()->second["longitude"].to_doubles(), std::vector<double>{10});
}

// Handed over one at a time, a GHOST network's datasets are the map's, in
// key order (month, then variable, whatever the order of the files'
// names), and the map returned is empty.
TEST_F(GhostReader, HandedOverOneAtATimeThroughLoadObservations) {
    put("ebas/v1/201802/o3_daily.nc", station(3, 46, -20));
    put("ebas/v1/201801/o3_daily.nc", station(2, 45, 10));
    put("ebas/v1/201801/no2_daily.nc", station(2, 44, 11, "no2"));
    // By byte value 'A' comes before '_', so a listing sorted by file name has no2A_daily.nc ahead
    // of no2_daily.nc. As keys the order turns round, since 201801_no2 is a prefix of 201801_no2A.
    // Handing datasets over in file order would therefore break the key order checked below.
    put("ebas/v1/201801/no2A_daily.nc", station(2, 43, 12, "no2A"));  // named before no2_daily.nc
    load_observations_args args{.obs_base_dir = dir.string(),
                                .start_date = at(2018, 1, 1),
                                .end_date = at(2018, 2, 28),
                                .obs_type = "ghost-ebas",
                                .obs_version = "v1"};
    // Loaded first without a callback, this map is the reference. The same arguments are then used
    // again with on_dataset set, so the callback is the only difference between the two calls.
    const ObsDatasets map = load_observations(args);
    ASSERT_EQ(keys_of(map), (std::vector<std::string>{"201801_no2", "201801_no2A", "201801_o3", "201802_o3"}));
    std::vector<std::pair<ObsKey, Dataset>> handed;
    // The dataset arrives as an rvalue and is moved into the list, so the receiver owns it once
    // the callback returns; the key arrives by const reference and is copied.
    args.on_dataset = [&](const ObsKey& key, Dataset&& ds) { handed.emplace_back(key, std::move(ds)); };
    EXPECT_TRUE(load_observations(args).empty());
    // Fatal on a mismatch, because the loop below steps an iterator of the map along with the list
    // and would run past its end if more datasets had been handed over.
    ASSERT_EQ(handed.size(), map.size());
    auto in_map = map.begin();
    for (const auto& [key, ds] : handed) {
        EXPECT_EQ(key, in_map->first);
        zem_test::expect_same(ds, in_map->second);
        ++in_map;
    }
}

// ---------------------------------------------------------------------------
// Opening files: CF times and time axes counted in months

TEST_F(GhostReader, TimeAxes) {
    struct Case {
        std::string name;
        std::string units;
        std::vector<double> values;
        std::vector<std::string> times;  // decoded; empty: the file fails
        bool month_path;                 // reopened without CF decoding
    };
    // Offsets in months are cut toward zero: 2.7 counts as 2 and gives 1 March 2015, and -1.5
    // counts as -1 and gives 31 December 2014. A day the target month lacks becomes its last one,
    // so 31 January plus one month is 28 February, with the hour kept. A missing offset fails the
    // whole file instead of leaving one step without a time.
    const std::vector<Case> cases = {
        {"cf days", "days since 2018-01-01", {0, 1.5}, {"2018-01-01 00:00:00", "2018-01-02 12:00:00"}, false},
        {"months", "months since 2015-01-01", {0, 1, 2.7}, {"2015-01-01 00:00:00", "2015-02-01 00:00:00", "2015-03-01 00:00:00"}, true},
        {"months from a month end", "months since 2015-01-31 12:00:00", {0, 1, -1.5},
         {"2015-01-31 12:00:00", "2015-02-28 12:00:00", "2014-12-31 12:00:00"}, true},
        {"months, missing value", "months since 2015-01-01", {0, kNaN}, {}, true},
        {"months, bad reference", "months since the start", {0}, {}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        logs->clear();
        put("ebas/latest/201801/o3_daily.nc", ghost_file({45}, {10}, c.values, c.units));
        auto a = args();
        a.debug = true;
        const ObsDatasets got = load_ghost_observations(a);
        // The line is expected for the failing month cases too: the units are recognised first,
        // and only then does the reading of the reference or of the offsets fail.
        EXPECT_EQ(logged_prefix(log::Level::debug, "    Monthly time encoding detected"), c.month_path);
        if (c.times.empty()) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(logged_prefix(log::Level::error,
                                      "Failed to load " + (root / "ebas/latest/201801/o3_daily.nc").string() + ": "));
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const Variable& t = got.begin()->second["time"];
        // Times must come back decoded on both paths. The next step reads the values as OptTime,
        // which would make no sense on an axis left as plain numbers.
        ASSERT_EQ(t.dtype(), VarType::time);
        std::vector<std::string> texts;
        for (const auto& x : t.values<OptTime>()) texts.push_back(format_timestamp(x));
        EXPECT_EQ(texts, c.times);
        if (c.month_path) {
            // Once the offsets have been turned into times, the attribute that described the
            // offsets has to go.
            EXPECT_FALSE(t.attrs.contains("units"));
        }
    }
}

TEST_F(GhostReader, OtherFailuresOfTheDecodingOpen) {
    // Another variable in months makes CF decoding refuse the file; `time`
    // itself is in days and stays as stored.
    Dataset ds = station();
    ds.set_data_var("age", Variable("station", std::vector<double>{3}, Value{{"units", "months since 2000-01-01"}}));
    put("ebas/latest/201801/o3_daily.nc", ds);
    // Not NetCDF: fails without a second open.
    put_text("ebas/latest/201801/so2_daily.nc", "not NetCDF");
    auto a = args();
    // Debug is on so that the last check means something: the line about opening a file a second
    // time is a debug line, and its absence for so2 counts only if it could have been logged.
    a.debug = true;
    const ObsDatasets got = load_ghost_observations(a);
    ASSERT_EQ(keys_of(got), std::vector<std::string>{"201801_o3"});
    const Variable& t = got.begin()->second["time"];
    // The second open does no CF decoding and then converts only a time axis counted in months.
    // This one is in days, so it stays as the numbers 0 and 1 and keeps its units.
    EXPECT_EQ(t.to_doubles(), (std::vector<double>{0, 1}));
    EXPECT_EQ(t.attrs["units"], "days since 2018-01-01");
    // The one error belongs to so2. The first, failed open of the o3 file is not reported as an
    // error, because the second open succeeds.
    EXPECT_EQ(messages_at(log::Level::error).size(), 1u);
    EXPECT_TRUE(logged_prefix(log::Level::error,
                              "Failed to load " + (root / "ebas/latest/201801/so2_daily.nc").string() + ": "));
    EXPECT_EQ(logs->text().find("Monthly time encoding detected, opening so2_daily.nc"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Stations inside the region

TEST_F(GhostReader, RegionTestOfOneStation) {
    // A station without a place (a latitude or longitude that is no number)
    // can be neither tested nor evaluated: its file fails, whatever the box.
    struct Case {
        std::string name;
        RegionBounds bounds;
        double lat, lon;
        bool kept;
        bool failed = false;
    };
    // Bounds read south, north, west, east, and the limits belong to the box: a station at 35, -25
    // or at 72, 45 is kept. A western bound greater than the eastern one makes a box over the date
    // line, so 170 to -170 holds -175 but not 160. Longitudes are compared around the circle,
    // which is why -100 lies within 0 to 360 and 359 within -180 to 180.
    const std::vector<Case> cases = {
        {"west of 0", {35, 72, -25, 45}, 50, -10, true},
        {"east of the box", {35, 72, -25, 45}, 50, 100, false},
        {"over the date line", {30, 60, 170, -170}, 45, -175, true},
        {"west of the date-line box", {30, 60, 170, -170}, 45, 160, false},
        {"on the western bound", {35, 72, -25, 45}, 35, -25, true},
        {"on the eastern bound", {35, 72, -25, 45}, 72, 45, true},
        {"south of the box", {35, 72, -25, 45}, 34.99, 10, false},
        {"global, position unseen", {-90, 90, -180, 180}, kNaN, kNaN, false, true},
        {"global, a position", {-90, 90, -180, 180}, -89, 359, true},
        {"latitude span 170, longitude span 300", {-85, 85, -150, 150}, 0, 160, false},
        // A longitude span of 360 holds every longitude.
        {"every longitude", {30, 70, -180, 180}, 50, 179, true},
        {"every longitude, 0..360", {30, 70, 0, 360}, 50, -100, true},
        {"every longitude, outside in latitude", {30, 70, -180, 180}, 20, 0, false},
        {"missing latitude", {35, 72, -25, 45}, kNaN, 10, false, true},
        {"missing longitude, no box", {}, 50, kNaN, false, true},
        {"empty box: no test", {}, -80, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        logs->clear();
        put("ebas/latest/201801/o3_daily.nc", station(2, c.lat, c.lon));
        auto a = args();
        a.region_bounds = c.bounds;
        a.debug = true;
        const ObsDatasets got = load_ghost_observations(a);
        ASSERT_EQ(got.size(), c.kept ? 1u : 0u);
        // This line is expected only for a station that has a place outside the box. A file whose
        // place is missing fails before it can be called outside, even when no box is given.
        EXPECT_EQ(logged(log::Level::debug, fmt::format("    Station outside region bounds (lat={:.2f}, lon={:.2f}), skipping",
                                                        c.lat, c.lon)),
                  !c.kept && !c.failed);
        // A failed file gives one message at info or above, its error. Leaving a station out for
        // the region is told at debug level only.
        EXPECT_EQ(count_at_least(log::Level::info), c.failed ? 1u : 0u);
        EXPECT_EQ(logged_prefix(log::Level::error,
                                "Failed to load " + (root / "ebas/latest/201801/o3_daily.nc").string() + ": "),
                  c.failed);
        if (c.kept) {
            // Kept as stored, not shifted.
            const double lon = got.begin()->second["longitude"].to_doubles().at(0);
            EXPECT_TRUE(lon == c.lon || (std::isnan(lon) && std::isnan(c.lon)));
        }
    }
}

// The station's place is found by the rule of every network's: latitude
// and longitude, lat and lon, Latitude and Longitude, or a standard_name or
// units alone. Inside the box the file is kept, outside it is left out,
// never failed.
TEST_F(GhostReader, RegionTestFindsTheStationWhateverItsPlaceIsNamed) {
    for (const auto& n : zem_test::place_namings()) {
        for (const double lon : {-10.0, 100.0}) {
            SCOPED_TRACE(fmt::format("{}, longitude {}", n.what, lon));
            fs::remove_all(root);
            logs->clear();
            Dataset ds = station(2, 50, lon);
            // The usual names have to go first, or the station would be found through them and the
            // naming under test would not be tried.
            ds.drop_vars({"latitude", "longitude"});
            ds.set_coord(n.lat, Variable("station", std::vector<double>{50}, n.lat_attrs));
            ds.set_coord(n.lon, Variable("station", std::vector<double>{lon}, n.lon_attrs));
            put("ebas/latest/201801/o3_daily.nc", ds);
            auto a = args();
            a.region_bounds = RegionBounds{35, 72, -25, 45};
            const ObsDatasets got = load_ghost_observations(a);
            // Latitude 50 lies inside the box in both runs, so the longitude decides: -10 is
            // between -25 and 45, 100 is not.
            EXPECT_EQ(got.size(), lon < 0 ? 1u : 0u);
            EXPECT_EQ(messages_at(log::Level::error).size(), 0u);
        }
    }
}

TEST_F(GhostReader, RegionTestFailuresAndSeveralStations) {
    // Two stations, both outside: the file stays whole.
    put("ebas/latest/201801/o3_daily.nc", ghost_file({-50, -60}, {100, 120}, {0, 1}));
    Dataset no_lat = station();
    no_lat.drop_vars({"latitude"});
    put("ebas/latest/201801/so2_daily.nc", no_lat);
    put("ebas/latest/201801/no2_daily.nc", station());
    auto a = args();
    a.region_bounds = RegionBounds{35, 72, -25, 45};
    ObsDatasets got = load_ghost_observations(a);
    ASSERT_EQ(keys_of(got), (std::vector<std::string>{"201801_no2", "201801_o3"}));
    EXPECT_EQ(got.at(ObsKey(std::string("201801_o3"))).dim_size("station"), 2u);
    EXPECT_EQ(messages_at(log::Level::error).size(), 1u);
    EXPECT_TRUE(logged_prefix(log::Level::error,
                              "Failed to load " + (root / "ebas/latest/201801/so2_daily.nc").string() + ": "));

    // A box of three values fails every one-station file.
    logs->clear();
    // The incomplete box is noticed only when a station is tested against it. The no2 file, which
    // loaded before, now fails together with so2, giving two errors, while o3 with its two
    // stations is not tested and still loads.
    a.region_bounds = RegionBounds{35, 72, -25};
    got = load_ghost_observations(a);
    EXPECT_EQ(keys_of(got), std::vector<std::string>{"201801_o3"});
    EXPECT_EQ(messages_at(log::Level::error).size(), 2u);
}

// ---------------------------------------------------------------------------
// Stations of one month and variable in one dataset

TEST_F(GhostReader, StationsOfAMonthAndVariableCombine) {
    // Names that reduce to one variable name give one key.
    put("ebas/latest/201801/o3_daily.nc", station(31, 45, 10));
    put("ebas/latest/201801/o3_daily.nc_daily.nc", station(15, 50, -5));
    // The data variable here is sconcno2, yet the expected key is 201801_no2: the key follows the
    // file's name.
    put("ebas/latest/201801/no2_daily.nc", station(3, 40, 0, "sconcno2"));
    // Days 31 and 32 since 1 January are 1 and 2 February, so the times agree with the month
    // folder; station() could not give them, as its offsets start at 0.
    put("ebas/latest/201802/o3_daily.nc", ghost_file({45}, {10}, {31, 32}));
    auto a = args(at(2018, 1, 1), at(2018, 2, 28));
    const ObsDatasets got = load_ghost_observations(a);
    ASSERT_EQ(keys_of(got), (std::vector<std::string>{"201801_no2", "201801_o3", "201802_o3"}));
    const Dataset& ds = got.at(ObsKey(std::string("201801_o3")));
    EXPECT_EQ(ds.dim_size("station"), 2u);
    // The joined axis is the union of both files' times: the 15 days of the second station are
    // among the 31 of the first, so no step is added.
    EXPECT_EQ(ds.dim_size("time"), 31u);
    EXPECT_EQ(ds["latitude"].to_doubles(), (std::vector<double>{45, 50}));
    EXPECT_EQ(ds["longitude"].to_doubles(), (std::vector<double>{10, -5}));
    const std::vector<double> v = ds["sconco3"].to_doubles();
    EXPECT_EQ(v[30], 30);       // first station, 31 January
    EXPECT_EQ(v[31 + 14], 14);  // second station, 15 January
    // The second station has 15 steps, so its positions 15 to 30, which are 16 to 31 January, have
    // to be filled as missing and not with zeros or the other station's values.
    for (int day = 15; day < 31; ++day) EXPECT_TRUE(std::isnan(v[31 + day])) << day;
    EXPECT_EQ(ds["time"].values<OptTime>().back(), at(2018, 1, 31));
    EXPECT_EQ(count_at_least(log::Level::warning), 0u);
}

// Station files of one month whose steps the standard calendar partly
// lacks (29 and 30 February of 360_day: no time) join with the others over
// the times they have: each station keeps its own values at its own times,
// none is dropped and none moved. Daily steps in days since 2023-01-01:
// 360_day February is days 30..59 (1..30 February), the standard one days
// 31..58 (1..28 February); the k-th step of a file holds k.
TEST_F(GhostReader, StepsWithoutATimeDoNotMoveAnotherFilesValues) {
    // Builds one file of daily steps from offset first to offset last, both included. A null
    // calendar leaves the attribute out, and the file is then read in the standard calendar.
    const auto daily = [](int first, int last, const char* calendar, double lat) {
        std::vector<double> t;
        for (int d = first; d <= last; ++d) t.push_back(d);
        Dataset ds = ghost_file({lat}, {10}, t, "days since 2023-01-01");
        if (calendar) ds["time"].attrs["calendar"] = calendar;
        return ds;
    };
    // All of February in 360_day; 3..28 February in the standard calendar;
    // 15..30 February in 360_day.
    put("ebas/latest/202302/o3_daily.nc", daily(30, 59, "360_day", 45));
    put("ebas/latest/202302/o3_daily.nc_daily.nc", daily(33, 58, nullptr, 50));
    put("ebas/latest/202302/o3_daily.nc_daily.nc_daily.nc", daily(44, 59, "360_day", 55));
    const ObsDatasets got = load_ghost_observations(args(at(2023, 2, 1), at(2023, 2, 28)));
    ASSERT_EQ(keys_of(got), std::vector<std::string>{"202302_o3"});
    const Dataset& ds = got.begin()->second;
    ASSERT_EQ(ds["latitude"].to_doubles(), (std::vector<double>{45, 50, 55}));
    // Value of each station on day d of February: its step of that day.
    std::vector<std::vector<double>> want(3);
    for (int d = 1; d <= 28; ++d) {
        want[0].push_back(d - 1);
        want[1].push_back(d >= 3 ? d - 3 : kNaN);
        want[2].push_back(d >= 15 ? d - 15 : kNaN);
    }
    const auto& times = ds["time"].values<OptTime>();
    const std::vector<double> v = ds["sconco3"].to_doubles();
    std::vector<std::vector<double>> held(3);
    std::vector<std::string> days;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // A step without a time belongs to no day of February and is passed over for all three
        // stations at once, so that the held values stay in line with the days.
        if (!times[i]) continue;
        days.push_back(format_timestamp(*times[i], "%d"));
        // The row length is the full axis, steps without a time included. Using the number of days
        // kept so far would read from the wrong station.
        for (std::size_t s = 0; s < 3; ++s) held[s].push_back(v[s * times.size() + i]);
    }
    std::vector<std::string> february;
    for (int d = 1; d <= 28; ++d) february.push_back(fmt::format("{:02d}", d));
    // Comparing the whole list shows that the joined axis has each day from 01 to 28 once and in
    // order.
    EXPECT_EQ(days, february);
    for (std::size_t s = 0; s < 3; ++s) {
        // Fatal on a mismatch, as the loop below uses one index for both lists.
        ASSERT_EQ(held[s].size(), want[s].size()) << s;
        for (std::size_t i = 0; i < want[s].size(); ++i) {
            // NaN is unequal to itself, so the days before a station's first step need a test of
            // their own instead of a comparison of values.
            if (std::isnan(want[s][i])) {
                EXPECT_TRUE(std::isnan(held[s][i])) << "station " << s << ", " << february[i];
            } else {
                EXPECT_EQ(held[s][i], want[s][i]) << "station " << s << ", " << february[i];
            }
        }
    }
    EXPECT_EQ(count_at_least(log::Level::error), 0u);
}

TEST_F(GhostReader, AFileThatCannotJoinKeepsTheEarlierStations) {
    // Each of the four names is a prefix of the next, so they sort in the order written here. The
    // bad file comes third, with good ones before and after it.
    put("ebas/latest/201801/o3_daily.nc", station(3, 45, 10));
    put("ebas/latest/201801/o3_daily.nc_daily.nc", station(3, 50, 11));
    // No `station` dimension: cannot be joined along it.
    Dataset flat;
    flat.set_coord("time", Variable("time", std::vector<double>{0, 1}, Value{{"units", "days since 2018-01-01"}}));
    flat.set_data_var("sconco3", Variable("time", std::vector<double>{1, 2}));
    put("ebas/latest/201801/o3_daily.nc_daily.nc_daily.nc", flat);
    put("ebas/latest/201801/o3_daily.nc_daily.nc_daily.nc_daily.nc", station(3, 55, 12));
    const ObsDatasets got = load_ghost_observations(args());
    ASSERT_EQ(keys_of(got), std::vector<std::string>{"201801_o3"});
    // Latitude 55 comes from the file after the bad one. A failed join therefore neither spoils
    // what was joined before it nor stops the files that follow.
    EXPECT_EQ(got.begin()->second["latitude"].to_doubles(), (std::vector<double>{45, 50, 55}));
    EXPECT_EQ(messages_at(log::Level::error).size(), 1u);
    EXPECT_TRUE(logged_prefix(
        log::Level::error, "Failed to load " + (root / "ebas/latest/201801/o3_daily.nc_daily.nc_daily.nc").string() + ": "));
}

// The file also defines a variable of 6000 x 5000 values that it never
// wrote (no chunk stored).
void define_unwritten_variable(const fs::path& file) {
    // The netCDF C library is not thread-safe, so these direct calls are made while holding the
    // mutex meant for it.
    const std::lock_guard<std::mutex> lock(netcdf_mutex());
    int id = -1, x = -1, y = -1, v = -1;
    ASSERT_EQ(nc_open(file.c_str(), NC_WRITE, &id), NC_NOERR) << file;
    // An existing file opens in data mode; new dimensions and variables can be added only after
    // going back to define mode.
    ASSERT_EQ(nc_redef(id), NC_NOERR);
    ASSERT_EQ(nc_def_dim(id, "spare_x", 6000, &x), NC_NOERR);
    ASSERT_EQ(nc_def_dim(id, "spare_y", 5000, &y), NC_NOERR);
    const int dims[2] = {x, y};
    ASSERT_EQ(nc_def_var(id, "spare", NC_FLOAT, 2, dims, &v), NC_NOERR);
    // With chunked storage, space is taken as chunks are written. The 12 by 10 chunks of this
    // variable are declared but not one is stored, so the file stays small although 6000 x 5000
    // floats would fill 120 MB.
    const std::size_t chunks[2] = {500, 500};
    ASSERT_EQ(nc_def_var_chunking(id, v, NC_CHUNKED, chunks), NC_NOERR);
    ASSERT_EQ(nc_close(id), NC_NOERR);
}

// A station file whose variable is whole beside a large variable it never
// wrote is read for what the loader reads (the other variable left out with
// a warning naming it), not refused whole. The files read and why each
// that gave no station was left out (failed, outside the region) are
// counted for the caller.
TEST_F(GhostReader, OnlyTheVariablesReadCountAndTheFilesLeftOutAreCounted) {
    // The three files stand for three outcomes in name order: read with the extra variable left
    // out, failed because it is not NetCDF, and left out because latitude -45 lies south of the
    // box.
    put("ebas/latest/201801/sconco3_daily.nc", station(3, 45, 10));
    define_unwritten_variable(root / "ebas/latest/201801/sconco3_daily.nc");
    put_text("ebas/latest/201801/sconco3_daily.nc_daily.nc", "not NetCDF");
    put("ebas/latest/201801/sconco3_daily.nc_daily.nc_daily.nc", station(3, -45, 10));
    auto a = args();
    a.region_bounds = RegionBounds{30, 70, -25, 45};
    // The loader receives a pointer to this object and fills it in, so it has to live in the
    // caller for as long as the call runs.
    DroppedFiles dropped;
    a.dropped = &dropped;
    const ObsDatasets got = load_ghost_observations(a);
    ASSERT_EQ(keys_of(got), std::vector<std::string>{"201801_sconco3"});
    const Dataset& ds = got.begin()->second;
    EXPECT_EQ(ds["sconco3"].to_doubles(), (std::vector<double>{0, 1, 2}));
    EXPECT_FALSE(ds.contains("spare"));
    // The 30000000 is the declared size, 6000 x 5000. The large variable is named in the log,
    // while the station's own variable still loads with its values 0, 1, 2.
    EXPECT_TRUE(logs->text().find("a variable that is not read is left out: variable 'spare' stores 0 of its "
                                  "30000000 values") != std::string::npos)
        << logs->text();
    // Files left out count as read too: three read less two dropped leaves the one station in the
    // result. The dropped files are listed in the order they were read, each with its own cause.
    EXPECT_EQ(dropped.read, 3u);
    ASSERT_EQ(dropped.files.size(), 2u);
    EXPECT_EQ(dropped.files[0].file, (root / "ebas/latest/201801/sconco3_daily.nc_daily.nc").string());
    EXPECT_EQ(dropped.files[0].cause, kDroppedFailed);
    EXPECT_EQ(dropped.files[1].file, (root / "ebas/latest/201801/sconco3_daily.nc_daily.nc_daily.nc").string());
    EXPECT_EQ(dropped.files[1].cause, kDroppedNoStationInRegion);
}

// Both stations lie north of a box that ends at latitude 10. Months were found but gave nothing,
// and that is not reported at info or above, whereas a period without any month folder draws a
// warning.
TEST_F(GhostReader, NothingAcceptedIsQuiet) {
    put("ebas/latest/201801/o3_daily.nc", station(2, 45, 10));
    put("ebas/latest/201802/o3_daily.nc", station(2, 46, 11));
    auto a = args(at(2018, 1, 1), at(2018, 2, 28));
    a.region_bounds = RegionBounds{-10, 10, -10, 10};
    EXPECT_TRUE(load_ghost_observations(a).empty());
    EXPECT_EQ(count_at_least(log::Level::info), 0u);
}

// ---------------------------------------------------------------------------
// The observation transformation

TEST_F(GhostReader, Transformations) {
    put("ebas/latest/201801/o3_daily.nc", station());
    Dataset pm = station(2, 45, 10, "pm2_5");
    // Without units there is nothing to build the new units on. The transformed variable then
    // reads "unknown/0.5", while an untouched one stays without units and is expected as an empty
    // string.
    pm["pm2_5"].attrs.erase("units");
    put("ebas/latest/201801/pm2_5_daily.nc", pm);
    struct Case {
        std::string name;
        Value contexts;
        double o3_factor;
        std::string o3_units;
        double pm_factor = 1;
        std::string pm_units = "";
    };
    const Value times_1000 = {{"obs_op", "*"}, {"obs_fac", 1000}};
    // The context is taken by value, so each case gets an altered copy and times_1000 itself stays
    // as it is for the next one.
    auto with = [&](Value ctx, const char* key, Value v) {
        ctx[key] = std::move(v);
        return ctx;
    };
    // Contexts are looked up by the file's variable name, o3, and not by the data variable
    // sconco3. A target unit that really names one turns the operation off; N/A, -, None and an
    // empty text count as none, so the operation still runs. A missing or empty operation changes
    // nothing, and a missing factor counts as 1. The operator and factor are appended to the
    // units, as in ppb*1000.
    const std::vector<Case> cases = {
        {"applied", {{"o3", times_1000}}, 1000, "ppb*1000"},
        {"real target unit", {{"o3", with(times_1000, "unit_to", "ppb")}}, 1, "ppb"},
        {"target unit N/A", {{"o3", with(times_1000, "unit_to", "N/A")}}, 1000, "ppb*1000"},
        {"target unit -", {{"o3", with(times_1000, "unit_to", "-")}}, 1000, "ppb*1000"},
        {"target unit None", {{"o3", with(times_1000, "unit_to", "None")}}, 1000, "ppb*1000"},
        {"empty target unit", {{"o3", with(times_1000, "unit_to", "")}}, 1000, "ppb*1000"},
        {"empty operation", {{"o3", with(times_1000, "obs_op", "")}}, 1, "ppb"},
        {"no operation", {{"o3", {{"obs_fac", 1000}}}}, 1, "ppb"},
        {"default factor", {{"o3", {{"obs_op", "+"}}}}, 1, "ppb+1"},
        {"other variable", {{"no2", times_1000}}, 1, "ppb"},
        {"variable name with _, no units", {{"pm2_5", {{"obs_op", "/"}, {"obs_fac", 0.5}}}}, 1, "ppb", 2, "unknown/0.5"},
        {"empty contexts", Value::object(), 1, "ppb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = args();
        a.variable_contexts = c.contexts;
        const ObsDatasets got = load_ghost_observations(a);
        ASSERT_EQ(keys_of(got), (std::vector<std::string>{"201801_o3", "201801_pm2_5"}));
        const Variable& o3 = got.at(ObsKey(std::string("201801_o3")))["sconco3"];
        // Only this case adds instead of multiplying: "+" with the default factor 1 turns the
        // stored 0 and 1 into 1 and 2. In the other cases the stored 0 stays 0 and the stored 1
        // becomes the factor, so 1000 gives 0 and 1000.
        const double add = c.name == "default factor" ? 1 : 0;
        EXPECT_EQ(o3.to_doubles(), (std::vector<double>{0 * c.o3_factor + add, 1 * c.o3_factor + add}));
        EXPECT_EQ(get_string(o3.attrs, "units"), c.o3_units);
        const Variable& pm25 = got.at(ObsKey(std::string("201801_pm2_5")))["pm2_5"];
        // The stored values are 0 and 1, and dividing by 0.5 turns the 1 into the factor 2.
        EXPECT_EQ(pm25.to_doubles(), (std::vector<double>{0, c.pm_factor}));
        EXPECT_EQ(get_string(pm25.attrs, "units"), c.pm_units);
    }
    // A failing transformation ends the call.
    auto a = args();
    a.variable_contexts = Value{{"o3", {{"obs_op", "pow"}, {"obs_fac", 2}}}};
    EXPECT_THROW(load_ghost_observations(a), ValueError);
}

// ---------------------------------------------------------------------------
// Values that are not finite numbers

// An infinity in a station file's values is a missing value, said in one
// warning naming the file, the variable, how many and the first position, as
// in the files of other networks; the month's other files draw none. (The
// file is written by ncgen: zem's own writer refuses infinities.)
TEST_F(GhostReader, InfinitiesAreMissing) {
    const fs::path month = root / "ebas" / "latest" / "201801";
    fs::create_directories(month);
    const fs::path cdl = dir / "inf.cdl";
    // The stream is a temporary and closes at the end of this statement, so ncgen finds a complete
    // file. The text has no altitude and no station_name, which the loader does not need here.
    std::ofstream(cdl) << "netcdf x {\ndimensions:\n station = 1 ;\n time = 3 ;\nvariables:\n"
                          " double time(time) ;\n  time:units = \"days since 2018-01-01\" ;\n"
                          " double latitude(station) ;\n double longitude(station) ;\n"
                          " float sconco3(station, time) ;\n  sconco3:units = \"ppb\" ;\n"
                          "data:\n time = 0, 1, 2 ;\n latitude = 45 ;\n longitude = 10 ;\n"
                          " sconco3 = 30, Infinityf, 32 ;\n}\n";
    const std::string nc = (month / "o3_daily.nc").string();
    const std::string command = "ncgen -o '" + nc + "' '" + cdl.string() + "'";
    // Needs ncgen to be found by the shell. The check is fatal because the tests below have
    // nothing to load without its output.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    put("ebas/latest/201801/no2_daily.nc", station(2, 46, 11, "sconcno2"));
    const ObsDatasets got = load_ghost_observations(args());
    ASSERT_EQ(keys_of(got), (std::vector<std::string>{"201801_no2", "201801_o3"}));
    const std::vector<double> o3 = got.at(ObsKey(std::string("201801_o3")))["sconco3"].to_doubles();
    ASSERT_EQ(o3.size(), 3u);
    EXPECT_EQ(o3[0], 30);
    EXPECT_TRUE(std::isnan(o3[1]));
    EXPECT_EQ(o3[2], 32);
    EXPECT_EQ(got.at(ObsKey(std::string("201801_no2")))["sconcno2"].to_doubles(), (std::vector<double>{0, 1}));
    // The position counts from 0: the infinity is the second of the three values and is reported
    // as position 1. The list has a single element, so the no2 file drew no warning.
    EXPECT_EQ(messages_at(log::Level::warning),
              std::vector<std::string>{"Observation file " + nc +
                                       ": values that are not finite numbers are read as missing: 1 value of "
                                       "variable 'sconco3' (first at position 1 of 3)"});
}

// ---------------------------------------------------------------------------
// Debug lines

TEST_F(GhostReader, DebugLinesOfTheFilesAndTheSummary) {
    // Two-digit numbers make the order of the names the order of the numbers: v00 is the first
    // file read and v11 the last. Without the zeros v10 and v11 would come before v2.
    for (int i = 0; i < 12; ++i) {
        put(fmt::format("ebas/latest/201801/v{:02}_daily.nc", i), station(2, 45, 10, fmt::format("sconcv{:02}", i)));
    }
    auto a = args();
    a.debug = true;
    a.variables = std::vector<std::string>{"v00", "v01", "v02", "v03", "v04", "v05",
                                           "v06", "v07", "v08", "v09", "v10", "v11"};
    // A factor of 1.0 leaves the values alone but still counts as a transformation, so its debug
    // lines appear; the number is shown there as 1.
    a.variable_contexts = Value{{"v03", {{"obs_op", "*"}, {"obs_fac", 1.0}}}};
    EXPECT_EQ(load_ghost_observations(a).size(), 12u);
    const std::vector<std::string> debug = messages_at(log::Level::debug);
    auto has = [&](const std::string& m) { return std::find(debug.begin(), debug.end(), m) != debug.end(); };
    EXPECT_TRUE(has("    first file: v00, 1 station(s), 2 time steps, 2018-01-01 00:00:00 to 2018-01-02 00:00:00"));
    EXPECT_TRUE(has("    last file: v11, 1 station(s), 2 time steps, 2018-01-01 00:00:00 to 2018-01-02 00:00:00"));
    EXPECT_TRUE(has("  ... processed 10/12 files ..."));
    // One progress line for twelve files: it comes at the tenth and is not repeated at the end.
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(), [](const std::string& m) { return m.starts_with("  ... processed"); }),
              1);
    EXPECT_TRUE(has("Applying transformation to v03: * 1"));
    EXPECT_TRUE(has("  Transformed sconcv03 in dataset 201801_v03"));
    // The summary is read from the end of the log, because the number of lines before it depends
    // on the files. Of the twelve keys five are shown as a sample, which leaves "and 7 more", and
    // the closing line has to be the very last.
    const std::size_t n = debug.size();
    ASSERT_GE(n, 4u);
    EXPECT_EQ(debug[n - 4], "Loaded 12 variable-month combinations");
    EXPECT_EQ(debug[n - 3], "  Sample variables: 201801_v00, 201801_v01, 201801_v02, 201801_v03, 201801_v04");
    EXPECT_EQ(debug[n - 2], "  ... and 7 more");
    EXPECT_EQ(debug[n - 1], "End:   ************************ load_ghost_observations ************************");
    EXPECT_EQ(count_at_least(log::Level::info), 0u);
}

}  // namespace

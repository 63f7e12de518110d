// The station-file builder: command line, task list, month folders and file
// discovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/time.hpp"
#include "zem/tools/gather_stations.hpp"

namespace fs = std::filesystem;
namespace gs = zem::gather_stations;
using zem::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The result of make_timestamp is dereferenced without a check, so pass only dates that exist in
// the calendar.
zem::Timestamp day(int y, int m, int d) { return *zem::make_timestamp(y, m, d); }

// Parent folders are made first because an ofstream creates a file but no folder. The one byte
// written is not NetCDF or CSV content, so the tests built on this helper depend on where files
// lie and what they are called, not on what they hold.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Order and repeats are kept, so a comparison with this result also checks the order in which
// discovery returns the files. The folder is dropped, and files of the same name in two month
// folders look alike here.
std::vector<std::string> names_of(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
    return out;
}

// Gives the parser the writable argc and argv pair that main would receive. The pointers in ptrs
// refer to the characters owned by args, so neither vector may change after construction, and a
// copied object would still point into the original's strings. No null pointer closes the array;
// argc is its bound.
struct Argv {
    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        args.insert(args.begin(), "zem-gather-stations");
        // Pointers are taken after the program name has been inserted, because the insertion moves
        // the strings and would leave earlier pointers dangling.
        for (auto& s : args) ptrs.push_back(s.data());
    }
    int argc() const { return static_cast<int>(ptrs.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> args;
    std::vector<char*> ptrs;
};

// A status of -1 means that no exit was requested, which keeps an ordinary return from the parser
// apart from the exit codes 0 and 2 the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The parser ends a help, listing or misuse run by throwing ExitRequest, which is turned into a
// status here. The streams are declared outside the try block so that what was written before the
// throw can still be collected. Another exception type is not caught and fails the calling test.
Outcome parse(std::vector<std::string> args) {
    Argv a(std::move(args));
    std::ostringstream out, err;
    Outcome o;
    try {
        gs::parse_arguments(a.argc(), a.argv(), out, err);
        o.status = -1;
    } catch (const zem::ExitRequest& e) {
        o.status = e.code;
    }
    o.out = out.str();
    o.err = err.str();
    return o;
}

// Unlike parse, nothing is caught here: the run has to turn its own failures into a status and
// text, and an exception that escapes it fails the test.
Outcome run(std::vector<std::string> args) {
    Argv a(std::move(args));
    std::ostringstream out, err;
    Outcome o;
    o.status = gs::run_gather_stations(a.argc(), a.argv(), out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
}

// Tests that look at log records are built on this fixture; the plain TEST cases compare streams,
// return values and exceptions.
class GatherStations : public zem_test::LogCheckedTest {};

}  // namespace

// ---------------------------------------------------------------------------
// Command line

TEST(GatherStationsCommandLine, RequiredOptionsAndMisuse) {
    // err_part is matched as a substring, so a row may give a whole message or just the part that
    // tells it from the others.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err_part;
    };
    // An empty value counts as a missing one for --output and --config. Conversion errors come
    // before --list-regions takes effect, so a bad --task still exits with 2. The long number is 2
    // to the power 70, which no 64-bit integer holds. Option names must be written in full
    // (--obs-pat is unknown), and the radius -5 is quoted back as '-5.0', the converted number and
    // not the text typed.
    const Case cases[] = {
        {{}, 2, "error: --output is required (unless using --list-regions)"},
        {{"--obs-path", "/x"}, 2, "error: --output is required (unless using --list-regions)"},
        {{"--output", ""}, 2, "error: --output is required"},
        {{"--output", "o.csv", "--obs-path", "/x"}, 2,
         "error: Either --config or both --obs-path and --obs-type must be provided"},
        {{"--output", "o.csv", "--config", ""}, 2, "Either --config or both"},
        {{"--task", "x", "--list-regions"}, 2, "argument --task TASK: invalid int value: 'x'"},
        {{"--task", "1180591620717411303424", "--list-regions"}, 2, "argument --task TASK: invalid int value: '1180591620717411303424'"},
        {{"--station-type", "Urban", "--output", "o"}, 2, "invalid choice: 'Urban'"},
        {{"--urban-radius-km", "ten", "--output", "o"}, 2, "invalid float value: 'ten'"},
        {{"--urban-radius-km", "nan", "--output", "o"}, 2,
         "argument --urban-radius-km URBAN_RADIUS_KM: not a distance of 0 km or more: 'nan'"},
        {{"--urban-radius-km", "inf", "--output", "o"}, 2, "not a distance of 0 km or more: 'inf'"},
        {{"--urban-radius-km=-5", "--output", "o"}, 2, "not a distance of 0 km or more: '-5.0'"},
        {{"--bogus", "--output", "o"}, 2, "unrecognized arguments: --bogus"},
        {{"--obs-pat", "/x", "--output", "o"}, 2, "unrecognized arguments: --obs-pat"},
        {{"--output"}, 2, "argument --output OUTPUT: expected one argument"},
        {{"--debug=1", "--output", "o"}, 2, "ignored explicit argument"},
    };
    // Whatever the mistake, the usage line goes with the message to the error stream and standard
    // output stays empty, so a caller that pipes the output gets no stray text.
    for (const auto& c : cases) {
        const auto o = parse(c.args);
        EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.args);
        EXPECT_THAT(o.err, HasSubstr(c.err_part)) << ::testing::PrintToString(c.args);
        EXPECT_THAT(o.err, HasSubstr("usage: zem-gather-stations"));
        EXPECT_EQ(o.out, "");
    }
}

TEST(GatherStationsCommandLine, ValuesConvertAndBothSpellingsWork) {
    // Mixes "--name value" with "--name=value". The -2 after --task must be read as its value
    // although it starts with a dash, since negative indexes count from the end of the task list.
    // With --config given, --obs-path may be left out, and it then stays unset instead of becoming
    // an empty string.
    Argv a({"--config=tasks.json", "--task", "-2", "--output", "o.csv", "--urban-radius-km", "10",
            "--max-stations=3", "--sample-size", "7", "--station-type", "rural", "--obs-version", "v_1"});
    std::ostringstream out, err;
    const auto o = gs::parse_arguments(a.argc(), a.argv(), out, err);
    EXPECT_EQ(o.config, "tasks.json");
    EXPECT_EQ(o.task, -2);
    EXPECT_EQ(o.urban_radius_km, 10.0);
    EXPECT_EQ(o.max_stations, 3);
    EXPECT_EQ(o.sample_size, 7);
    EXPECT_EQ(o.station_type, "rural");
    EXPECT_EQ(o.obs_version, "v_1");
    EXPECT_FALSE(o.obs_path.has_value());
}

TEST(GatherStationsCommandLine, HelpGoesToStandardOutput) {
    // Help exits with 0 although --output is missing, so it is handled before the check for
    // required options.
    const auto o = parse({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(o.out, HasSubstr("Extract station metadata from observation datasets"));
    EXPECT_THAT(o.out, HasSubstr("  --debug               Enable debug logging\n"));
    EXPECT_THAT(o.out, HasSubstr("#                        --obs-type ghost_ebas \\\n"));
    // The epilog ends the help with its closing rule.
    EXPECT_THAT(o.out, ::testing::EndsWith("#\n" + std::string(80, '#') + "\n"));
}

TEST(GatherStationsCommandLine, RegionListing) {
    // Four shapes of entry: complete bounds, no bounds, bounds one number short, and a second
    // entry without bounds. The order of the numbers is lowest and highest latitude, then lowest
    // and highest longitude, as the EU line below shows: 35, 72, -25, 45 become lat 35.0 to 72.0
    // and lon -25.0 to 45.0.
    zem::Value regions = {
        {"EU", {{"name", "Europe"}, {"bounds", {35, 72, -25, 45}}}},
        {"SA", {{"name", "South America"}}},
        {"DE", {{"name", "Germany"}, {"bounds", {47, 55, 5}}}},
        {"XX", {{"name", "Unlisted"}}},
    };
    std::ostringstream out;
    gs::print_region_listing(regions, out);
    const std::string text = out.str();
    EXPECT_THAT(text, HasSubstr("\n  EU           - Europe                         [lat:   35.0 to   72.0, lon:   -25.0 to    45.0]\n"));
    // The newline right after the name shows that the three-number bounds of DE are left out
    // altogether, not printed in part and not treated as an error.
    EXPECT_THAT(text, HasSubstr("\n  DE           - Germany\n"));
    // SA is listed under two categories, with the same line.
    std::size_t n = 0;
    // Each search starts one character past the last match, so a match is counted once and the
    // loop ends when find returns npos.
    for (auto pos = text.find("  SA           - South America\n"); pos != std::string::npos;
         pos = text.find("  SA           - South America\n", pos + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 2u);
    EXPECT_THAT(text, ::testing::StartsWith("\nAvailable Region Codes:\n" + std::string(80, '=') + "\n\nGlobal/Continental:\n"));
    EXPECT_THAT(text, ::testing::EndsWith("\nTotal: 4 regions available\n" + std::string(80, '=') + "\n"));
    EXPECT_THAT(text, HasSubstr("\nMajor Cities:\n"));

    // A bounds key that is present but null is a type error, whereas a region without the key,
    // such as SA above, is listed without its bracket.
    std::ostringstream bad;
    EXPECT_THROW(gs::print_region_listing(zem::Value{{"EU", {{"bounds", nullptr}}}}, bad), zem::TypeError);
}

TEST(GatherStationsCommandLine, ListRegionsWinsOverMissingOptions) {
    // Neither --output nor --obs-type is given, which would be misuse with status 2 otherwise. The
    // listing ends the parse first, with status 0 and nothing on the error stream.
    const auto o = parse({"--list-regions", "--obs-path", "/x", "--debug"});
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("Available Region Codes:"));
    EXPECT_THAT(o.out, HasSubstr("regions available"));
    EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------------------
// Task list

TEST_F(GatherStations, TaskListSelectionAndExpansion) {
    const auto dir = zem_test::scratch_dir("gather_tasks");
    const std::string home = zem::home_dir();
    // The three tasks differ in obs_path: one to expand, an empty one, and a number. Their names
    // a, b and c let the checks below tell which entry an index picked.
    std::ofstream(dir / "three.json") << R"([{"name": "a", "obs_path": "~/data/obs/"},
        {"name": "b", "obs_path": "", "station_file": "$HOME/s.csv", "output_base_name": "$ZEM_NO_SUCH_VAR_X/o"},
        {"name": "c", "obs_path": 17, "start_date": "2019-01-01"}])";
    std::ofstream(dir / "one.json") << R"({"obs_dataset_type": "ebas"})";
    std::ofstream(dir / "empty.json") << "[]";
    const std::string three = (dir / "three.json").string();

    // The leading ~ becomes the home folder and the trailing slash is dropped.
    EXPECT_EQ(gs::load_config_from_json(three, 0)["obs_path"], home + "/data/obs");
    // A negative index counts from the end: with 3 tasks, -2 picks entry 1, which is b. Its empty
    // obs_path becomes ".", while a variable that is not set stays in the text as written.
    const auto b = gs::load_config_from_json(three, -2);
    EXPECT_EQ(b["obs_path"], ".");
    EXPECT_EQ(b["station_file"], home + "/s.csv");
    EXPECT_EQ(b["output_base_name"], "$ZEM_NO_SUCH_VAR_X/o");
    // Path expansion applies to strings, so the number 17 passes through unchanged, and start_date
    // is not touched either.
    const auto c = gs::load_config_from_json(three, -1);
    EXPECT_EQ(c["obs_path"], 17);
    EXPECT_EQ(c["start_date"], "2019-01-01");
    EXPECT_EQ(gs::load_config_from_json(three, -3)["name"], "a");
    // Loading also logs a summary of the task. A value that is no string is still printed, and a
    // missing key appears as N/A.
    EXPECT_TRUE(logged(Level::info, "  Obs path: 17"));
    EXPECT_TRUE(logged(Level::info, "  Obs type: N/A"));
    EXPECT_TRUE(logged(Level::info, "  Variables: N/A"));

    struct Bad {
        std::string file;
        std::int64_t index;
        std::string message;
    };
    // The two ends of the range fail with different texts. Index 3 of 3 tasks names the index and
    // the count, while -4 lies one before the lowest valid index, -3, and gets the bare list
    // message. A file holding one object instead of an array counts as a list of 1 task, so index
    // 1 is already too high there.
    const Bad bad[] = {
        {three, 3, "Task index 3 out of range (config has 3 tasks)"},
        {three, -4, "list index out of range"},
        {(dir / "one.json").string(), 1, "Task index 1 out of range (config has 1 tasks)"},
        {(dir / "empty.json").string(), 0, "Task index 0 out of range (config has 0 tasks)"},
    };
    // ADD_FAILURE is reached only when the load returns normally. An exception of another type
    // passes the handler and fails the test as well.
    for (const auto& x : bad) {
        try {
            gs::load_config_from_json(x.file, x.index);
            ADD_FAILURE() << x.index;
        } catch (const zem::IndexError& e) {
            EXPECT_EQ(std::string(e.what()), x.message);
        }
    }
    EXPECT_EQ(gs::load_config_from_json((dir / "one.json").string(), 0)["obs_dataset_type"], "ebas");
    try {
        // The "." inside the path is absent from the expected message, so the error shows the path
        // in its normal form and not as it was passed.
        gs::load_config_from_json((dir / "." / "missing.json").string(), 0);
        ADD_FAILURE();
    } catch (const zem::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Config file not found: " + (dir / "missing.json").string());
    }
}

// A configuration may come through a pipe (--config <(make-config)), read
// to its end as a file is.
TEST_F(GatherStations, AConfigurationThroughAPipeIsRead) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string text = R"([{"obs_dataset_type": "ebas"}, {"obs_dataset_type": "castnet"}])";
    // Nothing reads the pipe while this write runs, so the text must fit into the pipe's buffer or
    // the test would block. The write end is closed before the load, because a reader sees the end
    // of a pipe only when no write end is open.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // This path names the open descriptor itself, so the read end has to stay open until the load
    // has returned. A pipe cannot be rewound, and its size cannot be asked for in advance as that
    // of a regular file can.
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(gs::load_config_from_json(path, 1)["obs_dataset_type"], "castnet");
    ::close(fds[0]);
}

// A configuration nested deeper than any key needs is refused as it is
// read, in one line (100,000 levels overflowed the stack of a copy).
TEST_F(GatherStations, AConfigurationNestedTooDeeplyIsRefused) {
    const auto dir = zem_test::scratch_dir("gather_deep");
    const std::string path = (dir / "deep.json").string();
    // The brackets balance, so this is well-formed JSON and is refused for its depth alone, not
    // for a syntax error.
    std::ofstream(path) << "{\"obs_path\": " << std::string(100000, '[') << std::string(100000, ']') << "}";
    try {
        gs::load_config_from_json(path, 0);
        ADD_FAILURE() << "read";
    } catch (const zem::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid JSON in " + path +
                                             ": nested deeper than 64 levels (no key of a configuration needs "
                                             "more than a few)");
    }
}

TEST(GatherStationsPaths, ExpandPathNormalForm) {
    ::setenv("ZEM_GATHER_DATA", "/d", 1);
    // After the variable is replaced the text is /d//ghost/./ebas/; the double slash, the "." step
    // and the trailing slash then go.
    EXPECT_EQ(gs::expand_path("$ZEM_GATHER_DATA//ghost/./ebas/"), "/d/ghost/ebas");
    // The ".." step stays, although /d/../x looks like /x: if /d were a symbolic link, the two
    // could be different folders.
    EXPECT_EQ(gs::expand_path("${ZEM_GATHER_DATA}/../x"), "/d/../x");
    EXPECT_EQ(gs::expand_path(""), ".");
    EXPECT_EQ(gs::expand_path("~"), zem::home_dir());
}

// ---------------------------------------------------------------------------
// Regular discovery

// The files of a period are those a run over it reads, in the order it
// reads them: by the dates their names give, whatever folder holds them (a
// year, a month, any name), undated names at the period's start; every file
// without a period, undated ones first.
TEST_F(GatherStations, DiscoveryTakesTheRunsFilesInTheRunsOrder) {
    const auto root = zem_test::scratch_dir("gather_discovery_dates");
    // The type ebas_daily used below lives in two nested folders, ebas and then daily.
    const auto v = root / "ebas" / "daily" / "latest";
    // Folder and file name disagree on purpose: c lies in 201812 but is dated 20 January 2019, and
    // d lies in 201901 but covers December 2018. Of these nine files eight are NetCDF, X.NC with
    // its upper-case suffix among them, and one is CSV.
    for (const char* f : {"2018/a_20181231.nc", "2019/b_20190115-20190116.nc", "201812/c_20190120.nc",
                          "201901/d_20181201-20181231.nc", "201901/e_201902.csv", "static/f.nc", "static/X.NC",
                          "2019/g_2019011800-2019011823.nc", "2019/h_201901.nc"}) {
        touch(v / f);
    }
    touch(v / "top_20190115.nc");  // the run reads no file directly in the version folder
    // Both hidden names carry a date inside the first case's period, so they would turn up in its
    // list if names starting with a dot were read.
    touch(v / ".cache" / "hidden_20190115.nc");
    touch(v / ".hidden_20190115.nc");
    // Leaving start and end unset means no period, which brings in each of the nine files.
    struct Case {
        std::optional<zem::Timestamp> start, end;
        std::vector<std::string> files;  // in the order read
    };
    const std::vector<Case> cases = {
        // h (January) starts before the period, the undated files at its start
        {day(2019, 1, 15), day(2019, 1, 20), {"h_201901.nc", "b_20190115-20190116.nc", "X.NC", "f.nc",
                                              "g_2019011800-2019011823.nc", "c_20190120.nc"}},
        // a day's file ends at midnight after it
        {day(2018, 12, 31), day(2018, 12, 31), {"d_20181201-20181231.nc", "a_20181231.nc", "X.NC", "f.nc"}},
        {day(2019, 2, 1), day(2019, 2, 1), {"e_201902.csv", "X.NC", "f.nc"}},
        {day(2020, 5, 1), day(2020, 6, 1), {"X.NC", "f.nc"}},
        {std::nullopt, std::nullopt, {"X.NC", "f.nc", "d_20181201-20181231.nc", "a_20181231.nc", "h_201901.nc",
                                      "b_20190115-20190116.nc", "g_2019011800-2019011823.nc", "c_20190120.nc",
                                      "e_201902.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start ? zem::format_timestamp(*c.start, "%Y-%m-%d") : "no period");
        const auto files =
            gs::find_observation_files(root.string(), "ebas_daily", "latest", std::nullopt, c.start, c.end);
        EXPECT_EQ(names_of(files), c.files);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the path begins with the version folder and its slash.
        for (const auto& f : files) EXPECT_EQ(f.rfind(v.string() + "/", 0), 0u) << f;
    }
    // These records may come from any of the cases above, as the log is not cleared between them.
    // The count of 9 leaves out the hidden files and the one directly in the version folder; the 6
    // after filtering belongs to the first case.
    EXPECT_TRUE(logged(Level::info, "  Found 8 NetCDF and 1 CSV file(s) (before filtering)"));
    EXPECT_TRUE(logged(Level::info, "  Filtering by date range: 2019-01-15 to 2019-01-20"));
    EXPECT_TRUE(logged(Level::info, "  After date filtering: 6 file(s)"));
    // A folder that is no archive of the type holds none of its files.
    EXPECT_THROW(gs::find_observation_files((v / "201812").string() + "/../201812", "ebas_daily", "latest",
                                            std::nullopt, std::nullopt, day(2020, 6, 1)),
                 zem::FileNotFoundError);
}

TEST_F(GatherStations, DiscoveryFindsTheLoadersFoldersAndCompletePaths) {
    const auto root = zem_test::scratch_dir("gather_discovery_fallback");
    // The ebas type gets a single version, x, so the error for v_2024 below has exactly one
    // version to list.
    touch(root / "ebas" / "daily" / "x" / "2024" / "a.nc");
    touch(root / "other" / "latest" / "2024" / "b.nc");
    touch(root / "Net" / "Latest" / "2024" / "c.netcdf");
    // A missing version folder is no fallback to the type folder: the
    // error names the versions there, as the run's does.
    try {
        gs::find_observation_files(root.string(), "ebas_daily", "v_2024");
        ADD_FAILURE();
    } catch (const zem::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Observation dataset version 'v_2024' of type 'ebas_daily' not found in " +
                                             (root / "ebas" / "daily").string() +
                                             " (versions there: x; obs_dataset_version names one).");
    }
    // The folders of another letter case that the run finds, and its suffixes.
    auto files = gs::find_observation_files(root.string(), "net");
    EXPECT_THAT(names_of(files), ElementsAre("c.netcdf"));
    EXPECT_TRUE(logged(Level::info, "Scanning for observation files in: " + (root / "Net" / "Latest").string()));
    // A path ending in a version folder is searched as it is.
    files = gs::find_observation_files((root / "other" / "latest").string(), "ebas_daily");
    EXPECT_THAT(names_of(files), ElementsAre("b.nc"));
    // Nothing exists at all: the error names the folder looked in.
    try {
        // The trailing slash is part of the expected message, so the folder is reported as the
        // caller wrote it.
        gs::find_observation_files((root / "nope").string() + "/", "t");
        ADD_FAILURE();
    } catch (const zem::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Observation dataset type 't' not found in " + (root / "nope").string() + "/ (no such folder).");
    }
    // An empty folder: a warning and its subfolders.
    fs::create_directories(root / "empty" / "latest" / "sub");
    // A version folder that exists but holds no files gives an empty result, whereas a missing one
    // throws. Callers have to handle both.
    EXPECT_TRUE(gs::find_observation_files(root.string(), "empty").empty());
    EXPECT_TRUE(logged(Level::info, "  Available subdirectories: sub"));
}

TEST_F(GatherStations, DiscoverySamplingVariablesAndDebugListing) {
    const auto root = zem_test::scratch_dir("gather_discovery_sample");
    const auto v = root / "net" / "latest" / "2019";
    for (const char* n : {"EBAS_o3_2019.nc", "no3_2019.csv", "pm10.nc", "so2.nc", "co.nc", "no2.nc", "x.nc"}) {
        touch(v / n);
    }
    // The file listing checked below is logged at debug level, so it has to be switched on before
    // the search.
    zem::log::set_level(Level::debug);
    // A variable is looked for inside the file name without regard to letter case. O3 therefore
    // matches EBAS_o3_2019.nc and also no3_2019.csv, whose name contains the same two characters.
    auto files = gs::find_observation_files(root.string(), "net", "latest", std::vector<std::string>{"O3"});
    EXPECT_THAT(names_of(files), ::testing::UnorderedElementsAre("EBAS_o3_2019.nc", "no3_2019.csv"));
    // No file name contains zz, yet with an empty name in the list the search returns the seven
    // files.
    files = gs::find_observation_files(root.string(), "net", "latest", std::vector<std::string>{"zz", ""});
    EXPECT_EQ(files.size(), 7u);
    // Five of the seven names are listed, and the last debug record stands for the remaining 2.
    EXPECT_EQ(messages_at(Level::debug).back(), "    ... and 2 more");

    logs->clear();
    // A sample size of 0 is a real limit that yields nothing, unlike an unset one, which means no
    // sampling. A size equal to the number of files returns the full set, and a negative one is an
    // error.
    EXPECT_TRUE(gs::find_observation_files(root.string(), "net", "latest", std::nullopt, std::nullopt, std::nullopt, 0)
                    .empty());
    EXPECT_TRUE(logged(Level::info, "  Sampling 0 of 7 files (--sample-size specified)"));
    EXPECT_EQ(gs::find_observation_files(root.string(), "net", "latest", std::nullopt, std::nullopt, std::nullopt, 7)
                  .size(),
              7u);
    EXPECT_EQ(gs::find_observation_files(root.string(), "net", "latest", std::nullopt, std::nullopt, std::nullopt, 3)
                  .size(),
              3u);
    EXPECT_THROW(
        gs::find_observation_files(root.string(), "net", "latest", std::nullopt, std::nullopt, std::nullopt, -1),
        zem::ValueError);
}

TEST_F(GatherStations, DiscoveryIsLiteralSafeAndEndsOnLinkLoops) {
    const auto root = zem_test::scratch_dir("gather_discovery_hostile");
    // The type name is made of characters that are wildcards in a file pattern. Discovery has to
    // take them literally to find this folder.
    const auto v = root / "[a]*?" / "latest";
    touch(v / "deep" / "f.nc");
    // A relative link target is resolved from the folder holding the link, so loop leads from deep
    // back to latest. Following it without a check would reach deep/f.nc again at each turn; the
    // expected list holds it once.
    fs::create_directory_symlink("..", v / "deep" / "loop");
    auto files = gs::find_observation_files(root.string(), "[a]*?");
    EXPECT_THAT(names_of(files), ElementsAre("f.nc"));
    // Type, version, network and frequency all become parts of a path, so a separator or ".." in
    // any of them is refused before it can lead out of the archive folder.
    EXPECT_THROW(gs::find_observation_files(root.string(), "../x"), zem::ValueError);
    EXPECT_THROW(gs::find_observation_files(root.string(), "t", ".."), zem::ValueError);
    EXPECT_THROW(gs::find_ghost_observation_files({.obs_path = root.string(), .network = "a/b"}), zem::ValueError);
    EXPECT_THROW(gs::find_ghost_observation_files({.obs_path = root.string(), .network = "ebas", .frequency = "../d"}),
                 zem::ValueError);
}

TEST_F(GatherStations, DiscoveryFollowsLinksBeforeParentSteps) {
    // L links to real/deep, so L/../target is real/target; a join that
    // collapsed ".." on the text would scan root/target instead.
    const auto root = zem_test::scratch_dir("gather_discovery_dotdot");
    touch(root / "real" / "target" / "net" / "latest" / "2024" / "named.nc");
    touch(root / "target" / "net" / "latest" / "2024" / "other.nc");
    fs::create_directories(root / "real" / "deep");
    fs::create_directory_symlink(root / "real" / "deep", root / "L");
    const std::string given = (root / "L").string() + "/../target";
    // The three spellings name the same folder, and the expected log line is the same for each:
    // the trailing slash or "/./" disappears while the inner ".." stays.
    for (const std::string& path : {given, given + "/", given + "/./"}) {
        SCOPED_TRACE(path);
        logs->clear();
        const auto files = gs::find_observation_files(path, "net", "latest");
        EXPECT_THAT(names_of(files), ElementsAre("named.nc"));
        EXPECT_TRUE(logged(Level::info, "Scanning for observation files in: " + given + "/net/latest"));
    }
    // A missing version is looked for in the same type folder.
    try {
        gs::find_observation_files(given, "net", "v_missing");
        ADD_FAILURE();
    } catch (const zem::FileNotFoundError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("(versions there: latest;"));
    }
}

// ---------------------------------------------------------------------------
// GHOST discovery

TEST_F(GatherStations, GhostMonthsFrequencyFallbackAndSampling) {
    const auto root = zem_test::scratch_dir("gather_ghost");
    const auto v = root / "ebas" / "latest";
    touch(v / "201812" / "sconco3_monthly.nc");
    touch(v / "201901" / "sconco3_monthly.nc");
    touch(v / "201901" / "pm10_monthly.nc");
    // February has no monthly file, so the search falls back to another frequency. Daily is taken
    // before hourly, and the hourly file does not appear in the result.
    touch(v / "201902" / "sconco3_daily.nc");
    touch(v / "201902" / "sconco3_hourly.nc");
    touch(v / "201903" / "sconco3_monthly.nc");
    // Neither this seven-digit folder nor the one below it, which contains a letter, counts as a
    // month. With the plain file 201904 left out too, 4 month folders remain.
    touch(v / "2019011" / "x_monthly.nc");
    touch(v / "20190a" / "x_monthly.nc");
    touch(v / "201904");  // a plain file with a month's name
    auto files = gs::find_ghost_observation_files({.obs_path = root.string(), .network = "ebas"});
    // Months come in ascending order, and names are sorted within a month, so pm10 precedes
    // sconco3 in January although it was created later.
    EXPECT_THAT(names_of(files), ElementsAre("sconco3_monthly.nc", "pm10_monthly.nc", "sconco3_monthly.nc",
                                             "sconco3_daily.nc", "sconco3_monthly.nc"));
    // Two months hold a file of this name, and only the full path shows that the December one
    // comes first.
    EXPECT_EQ(files[0], v.string() + "/201812/sconco3_monthly.nc");
    EXPECT_TRUE(logged(Level::info, "Found 4 GHOST month directories"));
    EXPECT_TRUE(logged(Level::debug, "Found files with frequency: daily"));

    // Month range: last day of December to the first of February.
    files = gs::find_ghost_observation_files(
        {.obs_path = root.string(), .network = "ebas", .start_date = day(2018, 12, 31), .end_date = day(2019, 2, 1)});
    // A month counts as soon as the range touches one of its days: 31 December brings in 201812
    // and 1 February brings in 201902. With the two files of January that makes 1 + 2 + 1 = 4.
    EXPECT_EQ(files.size(), 4u);
    // A complete path is the version folder, whatever the network says.
    files = gs::find_ghost_observation_files({.obs_path = v.string(), .network = "other", .obs_version = "v_9"});
    EXPECT_EQ(files.size(), 5u);
    // A missing version folder: warning and the hint.
    logs->clear();
    // A folder that does not exist is not taken for a version folder even if it is named like one,
    // so network and version are appended, giving v_2/ebas/latest. GHOST discovery then warns and
    // returns nothing, where regular discovery would throw.
    EXPECT_TRUE(gs::find_ghost_observation_files({.obs_path = (root / "v_2").string(), .network = "ebas"}).empty());
    EXPECT_TRUE(logged(Level::warning, "GHOST network path does not exist: " + (root / "v_2/ebas/latest").string()));
    EXPECT_TRUE(logged(Level::info, "Hint: Run 'zem-extract-ghost --network <NETWORK>' to extract GHOST data first"));
    // The same sample twice, sorted.
    const auto a = gs::find_ghost_observation_files({.obs_path = root.string(), .network = "ebas", .sample_size = 2});
    const auto b = gs::find_ghost_observation_files({.obs_path = root.string(), .network = "ebas", .sample_size = 2});
    // The caller passes no seed, so equal results mean that the draw depends on the inputs alone
    // and a run can be repeated. The sample is also returned in path order, not in the order
    // drawn.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 2u);
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    EXPECT_TRUE(logged(Level::info, "Sampling 2 of 5 files (--sample-size specified)"));
}

TEST(GatherStationsRandom, DrawIsDistinctAndReproducible) {
    // Two separate generators with one seed are needed here; a second draw from the same generator
    // would continue its sequence and could differ.
    std::mt19937_64 g1(42), g2(42);
    const auto a = gs::sample_positions(g1, 10, 10);
    const auto b = gs::sample_positions(g2, 10, 10);
    EXPECT_EQ(a, b);
    // Drawing 10 positions out of 10 must give a permutation, so after sorting, a repeated or
    // out-of-range position would show as a gap in 0 to 9.
    auto sorted = a;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_THAT(sorted, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    // The second argument is how many there are and the third how many to draw: 4 distinct
    // positions cannot come from 3.
    EXPECT_THROW(gs::sample_positions(g1, 3, 4), zem::ValueError);
    EXPECT_THROW(gs::sample_positions(g1, 3, -1), zem::ValueError);
}

// ---------------------------------------------------------------------------
// The run

TEST_F(GatherStations, RunHandledFailures) {
    const auto root = zem_test::scratch_dir("gather_run_failures");
    // The version folder exists but is empty, so the runs that get as far as discovery end with no
    // files instead of a missing folder.
    fs::create_directories(root / "net" / "latest");
    // This task has an end date but no start date, so the range logged below can only be complete
    // if the command line supplies the other half.
    std::ofstream(root / "tasks.json") << R"([{"obs_path": ")" + root.string() +
                                              R"(", "obs_dataset_type": "net", "end_date": "2019-01-31"}])";
    // Several checks below require that an info line is absent. They would pass without proving
    // anything if info records were switched off.
    zem::log::set_level(Level::info);
    // A bad date: status 1 before the summary.
    auto o = run({"--obs-path", root.string(), "--obs-type", "net", "--output", (root / "s.csv").string(),
                  "--start-date", "2019/01/15", "--end-date", "2019-01-20"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(logged_prefix(Level::error, "Error parsing dates: "));
    EXPECT_TRUE(logged(Level::error, "Expected format: YYYY-MM-DD"));
    EXPECT_FALSE(logged(Level::info, "Configuration:"));
    // No files: status 1.
    logs->clear();
    // The task's obs_path wins over the /nope given here, while --start-date fills in the key the
    // task lacks. The logged path and date range below show both.
    o = run({"--config", (root / "tasks.json").string(), "--output", (root / "s.csv").string(), "--obs-path", "/nope",
             "--start-date", "2019-01-01"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(logged(Level::info, "  Observation path: " + root.string()));
    EXPECT_TRUE(logged(Level::info, "  Date range: 2019-01-01 to 2019-01-31"));
    EXPECT_TRUE(logged(Level::error, "No observation files found. Cannot extract stations."));
    EXPECT_FALSE(fs::exists(root / "s.csv"));
    // A task index far out of range is an error with status 1, before any file is read.
    logs->clear();
    // The list has one task, so -1 is its lowest valid index. This failure is reported on the
    // error stream under the name of its exception, not as a log record like the two negative
    // limits below.
    o = run({"--config", (root / "tasks.json").string(), "--task", "-4", "--output", "s.csv"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("IndexError: list index out of range"));
    // A negative station limit is refused right after the options.
    logs->clear();
    o = run({"--config", (root / "tasks.json").string(), "--max-stations", "-1", "--output", "s.csv"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(logged(Level::error, "--max-stations must not be negative"));
    EXPECT_FALSE(logged(Level::info, "ZEM Station Extractor"));
    // So is a negative file sample, naming its option.
    logs->clear();
    o = run({"--config", (root / "tasks.json").string(), "--sample-size", "-1", "--output", "s.csv"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(logged(Level::error, "--sample-size must not be negative"));
    EXPECT_FALSE(logged(Level::info, "ZEM Station Extractor"));
    // A hostile type is refused before any folder is touched.
    logs->clear();
    o = run({"--obs-path", root.string(), "--obs-type", "../x", "--output", "s.csv"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("ValueError: obs_type must be a single path component"));
}

// A station file that cannot be written whatever it holds is refused before
// the archive is read, and nothing is made on the way: a name that is a
// folder's, or a file where one of its folders should be.
TEST_F(GatherStations, AStationFileNamedAsAFolderIsRefusedBeforeTheArchiveIsRead) {
    const auto root = zem_test::scratch_dir("gather_output_folder");
    // The archive holds a file that discovery would find, so the missing "Scanning" line below
    // shows that the run stopped before searching, not that there was nothing to search.
    touch(root / "net" / "latest" / "2019" / "a.nc");
    touch(root / "afile");
    fs::create_directories(root / "existing");
    struct Case {
        std::string output;
        std::string why;
    };
    // The trailing slash alone marks the first output as a folder, although nothing of that name
    // exists yet. In the last row the missing sub is not blamed: the message names afile, the
    // existing entry that blocks the path.
    const Case cases[] = {
        {(root / "new").string() + "/", "it names a folder"},
        {(root / "existing").string(), "it names a folder"},
        {(root / "afile" / "s.csv").string(), (root / "afile").string() + " is not a folder"},
        {(root / "afile" / "sub" / "s.csv").string(), (root / "afile").string() + " is not a folder"},
    };
    zem::log::set_level(Level::info);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        logs->clear();
        const auto o = run({"--obs-path", root.string(), "--obs-type", "net", "--output", c.output});
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(logged(Level::error, "The station file " + c.output + " cannot be written: " + c.why +
                                             ". Cannot extract stations."))
            << ::testing::PrintToString(messages_at(Level::error));
        EXPECT_FALSE(logged_prefix(Level::info, "Scanning for observation files"));
    }
    // The refusal must leave the disk as it was, with no folder made for the output and no trial
    // file left in the existing one.
    EXPECT_FALSE(fs::exists(root / "new"));
    EXPECT_TRUE(fs::is_empty(root / "existing"));
}

// GHOST observations that are not there: the error names the folder that
// was searched and what it should hold (here a regular network's folder of
// years, where GHOST month folders were looked for).
TEST_F(GatherStations, NoGhostFilesNameTheFolderSearched) {
    const auto root = zem_test::scratch_dir("gather_ghost_none");
    // A four-digit year folder does not have the YYYYMM form, so GHOST discovery finds no month in
    // it.
    fs::create_directories(root / "ebas" / "latest" / "2024");
    zem::log::set_level(Level::info);
    // The hyphen in ghost-ebas is accepted although the help text writes ghost_ebas. The prefix
    // selects GHOST discovery and the rest names the network folder.
    const auto o =
        run({"--obs-path", root.string(), "--obs-type", "ghost-ebas", "--output", (root / "s.csv").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(logged(Level::error, "No observation files found in " + (root / "ebas" / "latest").string() +
                                         " (GHOST month folders YYYYMM of <variable>_monthly.nc files, or else daily "
                                         "or hourly ones). Cannot extract stations."));
    EXPECT_FALSE(fs::exists(root / "s.csv"));
}

TEST_F(GatherStations, RunWritesItsOwnConsoleLinesWithoutAHandler) {
    // The handlers have to be gone before the run starts, since this test is about what it prints
    // when nobody has set up logging.
    zem::log::testing::reset();
    const auto root = zem_test::scratch_dir("gather_run_console");
    auto o = run({"--obs-path", (root / "none").string(), "--obs-type", "t", "--output", "s.csv"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("[INFO] ZEM Station Extractor\n"));
    EXPECT_THAT(o.err, HasSubstr("[ERROR] Observation dataset type 't' not found in "));
    // Whatever the run used to print its lines must not stay registered, or a later caller in the
    // same process would inherit it.
    EXPECT_TRUE(zem::log::handlers().empty());
}

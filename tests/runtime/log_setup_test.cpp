/*
 * Checks how a run's logging is set up and what it reports about itself at the start. The first
 * group of tests calls setup_logging, logs through the process-wide logger and compares the log
 * file with the captured stderr text, at a fixed time so that whole lines can be matched. The
 * second group reads collected records instead, for the banner and for the report on model,
 * observation and station inputs. Since the logger's level and handlers outlive a call, the first
 * group resets them around each test.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/runtime/log_setup.hpp"
#include "zem/support/version.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
namespace zlog = zem::log;
using namespace zem::log_setup;
using ::testing::HasSubstr;
using ::testing::Not;
using zem_test::read_file;
using zlog::Level;

namespace {

// Every record of these tests is stamped 2024-03-05 06:07:08 local time.
const std::string kStamp = "[2024-03-05 06:07:08] ";

// The prefix keeps these folders apart from those of other test files, and each test passes its
// own name so that no two share a log file.
fs::path scratch(const std::string& name) { return zem_test::scratch_dir("log_setup_test_" + name); }

// Ends every entry with a newline, the last one too, as a log file does; an empty list gives an
// empty text.
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

class LogSetup : public ::testing::Test {
protected:
    // Starts from a reset logger whatever ran before, then fixes the clock to the moment spelled
    // out in kStamp. The two must be changed together.
    void SetUp() override {
        zlog::testing::reset();
        zlog::testing::set_time(zem_test::local_time(2024, 3, 5, 6, 7, 8));
    }
    // Keeps the handlers, level and fixed time of one test from reaching the next.
    void TearDown() override { zlog::testing::reset(); }
};

// The tests that read what was logged (the banner, the inputs' availability).
class LogSetupRecords : public zem_test::LogCheckedTest {};

}  // namespace

TEST_F(LogSetup, DebugFlagSelectsTheSameLinesInFileAndConsole) {
    // The second pass runs without a reset in between, so it also shows that a repeated setup
    // still ends with two handlers.
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        const fs::path file = scratch(debug ? "debug_on" : "debug_off") / "run.log";

        ::testing::internal::CaptureStderr();
        // Capturing has to begin before this call, because setup itself already logs the "Logging
        // initialized" line to the console.
        setup_logging(file.string(), debug);
        zlog::debug("a debug line");
        zlog::info("an info line");
        zlog::warning("a warning");
        const std::string console = ::testing::internal::GetCapturedStderr();

        std::vector<std::string> expected = {kStamp + "INFO: Logging initialized: " + file.string()};
        if (debug) expected.push_back(kStamp + "DEBUG: a debug line");
        expected.push_back(kStamp + "INFO: an info line");
        expected.push_back(kStamp + "WARNING: a warning");
        EXPECT_EQ(read_file(file), lines(expected));
        EXPECT_EQ(console, lines(expected));

        EXPECT_EQ(zlog::level(), debug ? Level::debug : Level::info);
        const auto hs = zlog::handlers();
        // Stops the test here on a wrong count, since the lines below index both entries. The
        // order is fixed too: file first, console second.
        ASSERT_EQ(hs.size(), 2u);
        EXPECT_TRUE(std::dynamic_pointer_cast<zlog::FileHandler>(hs[0]));
        EXPECT_TRUE(std::dynamic_pointer_cast<TqdmLoggingHandler>(hs[1]));
        // Neither handler filters by level. The logger's level alone decides, which is why file
        // and console hold the same lines.
        for (const auto& h : hs) EXPECT_EQ(h->level(), Level::notset);
    }
}

TEST_F(LogSetup, LibraryLoggersKeepOnlyWarningsEvenInDebugRuns) {
    const fs::path file = scratch("library") / "run.log";
    ::testing::internal::CaptureStderr();
    setup_logging(file.string(), true);
    // The list includes a child logger, "fiona.env", which must report the warning level just like
    // its parent.
    for (const char* name : {"matplotlib", "PIL", "fiona", "fiona.env", "rasterio", "gdal"}) {
        auto& logger = zlog::get_logger(name);
        EXPECT_EQ(logger.level(), Level::warning) << name;
        logger.debug("{} debug", name);
        logger.info("{} info", name);
        logger.warning("{} warning", name);
    }
    ::testing::internal::GetCapturedStderr();
    const std::string text = read_file(file);
    // The trailing newline ties the match to the end of a message, so neither a level name nor a
    // path in the log can trigger it.
    EXPECT_THAT(text, Not(HasSubstr(" debug\n")));
    EXPECT_THAT(text, Not(HasSubstr(" info\n")));
    EXPECT_THAT(text, HasSubstr(kStamp + "WARNING: matplotlib warning\n"));
    EXPECT_THAT(text, HasSubstr(kStamp + "WARNING: gdal warning\n"));
}

TEST_F(LogSetup, ExistingLogFileIsAppendedTo) {
    const fs::path file = scratch("append") / "run.log";
    // The unnamed stream closes at the end of this statement, so the old line is on disk before
    // setup opens the same file.
    std::ofstream(file) << "earlier run\n";
    ::testing::internal::CaptureStderr();
    // Without the second argument the run is not a debug run, yet info lines are written.
    setup_logging(file.string());
    zlog::info("next run");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file), lines({"earlier run", kStamp + "INFO: Logging initialized: " + file.string(),
                                      kStamp + "INFO: next run"}));
}

TEST_F(LogSetup, SecondCallSwitchesFileAndLevelWithoutDuplicateConsoleLines) {
    const fs::path dir = scratch("second_call");
    const fs::path first = dir / "first.log";
    const fs::path second = dir / "second.log";

    ::testing::internal::CaptureStderr();
    setup_logging(first.string(), true);
    zlog::debug("debug one");
    // From here on the first file gets nothing more, not even this call's own init line, and
    // "debug two" is dropped because the level is back at info.
    setup_logging(second.string(), false);
    zlog::debug("debug two");
    zlog::info("info two");
    const std::string console = ::testing::internal::GetCapturedStderr();

    const std::string init1 = kStamp + "INFO: Logging initialized: " + first.string();
    const std::string init2 = kStamp + "INFO: Logging initialized: " + second.string();
    EXPECT_EQ(read_file(first), lines({init1, kStamp + "DEBUG: debug one"}));
    EXPECT_EQ(read_file(second), lines({init2, kStamp + "INFO: info two"}));
    // Each line appears once; a console handler left over from the first call would print the
    // second call's lines twice.
    EXPECT_EQ(console, lines({init1, kStamp + "DEBUG: debug one", init2, kStamp + "INFO: info two"}));
    EXPECT_EQ(zlog::handlers().size(), 2u);
}

TEST_F(LogSetup, MissingLogFolderFailsAndLeavesNewLevelWithoutHandlers) {
    const fs::path dir = scratch("missing_folder");
    ::testing::internal::CaptureStderr();
    // A working setup comes first, so that the failing call has handlers to remove and an info
    // level to change.
    setup_logging((dir / "ok.log").string(), false);
    ::testing::internal::GetCapturedStderr();

    EXPECT_THROW(setup_logging((dir / "no" / "such" / "run.log").string(), true), zem::FileNotFoundError);
    // The level is already the new one although the call threw, so a caller that catches the error
    // is left in debug mode with nowhere to log.
    EXPECT_EQ(zlog::level(), Level::debug);
    EXPECT_TRUE(zlog::handlers().empty());
    // Setup does not create missing parent folders, not even the first of them.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(LogSetup, ConsoleSkipsARecordThatCannotBeFormattedAndGoesOn) {
    const fs::path file = scratch("bad_record") / "run.log";
    ::testing::internal::CaptureStderr();
    setup_logging(file.string());
    // fmt::runtime puts off the format check until the call, so two placeholders with one argument
    // compile and fail only when the record is formatted.
    zlog::info(fmt::runtime("needs two {} {}"), 1);
    zlog::info("still logging");
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(console, HasSubstr("--- Logging error ---"));
    // The broken record leaves an error notice on the console but no line of its own, and the next
    // record comes through as usual.
    EXPECT_THAT(console, Not(HasSubstr("INFO: needs two")));
    EXPECT_THAT(console, HasSubstr(kStamp + "INFO: still logging\n"));
    EXPECT_THAT(read_file(file), HasSubstr(kStamp + "INFO: still logging\n"));
}

TEST_F(LogSetupRecords, BannerShowsTheVersionTextsInOneColumn) {
    log_zem_banner();
    const std::string rule(65, '=');
    // Each label is padded to 18 characters before its colon, which lines up the values; a longer
    // label would need all three padded anew.
    EXPECT_EQ(logs->messages(), (std::vector<std::string>{
                                   rule,
                                   "ZEM Version       : " + std::string(zem::version::ZEM_VERSION),
                                   "ZEM Release Date  : " + std::string(zem::version::ZEM_RELEASE_DATE),
                                   "ZEM Mode          : " + std::string(zem::version::ZEM_DISTRIBUTION),
                                   rule,
                               }));
}

// An input that is used and exists is reported at info level, one that is
// used and names nothing that exists as a warning (the run goes on and
// would otherwise be told later, or never, as with a station file).
TEST_F(LogSetupRecords, InputAvailabilityFollowsTheFlagsTruthValues) {
    const fs::path dir = scratch("availability");
    fs::create_directories(dir / "mod");
    fs::create_directories(dir / "obs");
    std::ofstream(dir / "stations.csv") << "site_id,lat,lon\n";
    // Pasted into the JSON texts below without escaping, so the folder's path must hold no quote
    // or backslash.
    const std::string d = dir.string();
    const std::string no_mod = "No model input path ('mod_path') provided. Model processing will be skipped.";
    const std::string no_obs =
        "No observation input path ('obs_path') provided. Observation processing will be skipped.";
    const std::string no_stations = "No station file provided. Region-based station selection will be used if needed.";
    struct Case {
        std::string config;
        std::vector<std::string> expected;
    };
    // Flags count by truth value: "", 0, 0.0, [] and null are off, while the non-empty text
    // "false" is on. A model or observation path counts only with its flag on, so "/m" alone is
    // reported as not provided. Paths that are not text are still shown: 5 as "5" and null as
    // "None".
    const std::vector<Case> cases = {
        {R"({})", {no_mod, no_obs, no_stations}},
        // A station file that is named is read by the run whatever use_station_file
        // says (the README's own configuration sets no flag), so it is reported.
        {R"({"mod_path": "/m", "obs_path": "/o", "station_file": "s.csv"})",
         {no_mod, no_obs, "Station file not found: s.csv"}},
        {R"({"use_station_file": false, "station_file": ")" + d + R"(/stations.csv"})",
         {no_mod, no_obs, "Station file available: " + d + "/stations.csv"}},
        {R"({"station_file": null})", {no_mod, no_obs, no_stations}},
        {R"({"station_file": ""})", {no_mod, no_obs, no_stations}},
        {R"({"use_mod": "", "mod_path": "/m", "use_obs": 0, "use_station_file": null})",
         {no_mod, no_obs, no_stations}},
        {R"({"use_mod": false, "use_obs": 0.0, "use_station_file": []})", {no_mod, no_obs, no_stations}},
        {R"({"use_mod": true, "mod_path": ")" + d + R"(/mod", "use_obs": "yes", "obs_path": ")" + d +
             R"(/obs", "use_station_file": 1, "station_file": ")" + d + R"(/stations.csv"})",
         {"Model input path available: " + d + "/mod", "Observation input path available: " + d + "/obs",
          "Station file available: " + d + "/stations.csv"}},
        {R"({"use_mod": true, "mod_path": ")" + d + R"(/model", "use_obs": true, "obs_path": ")" + d +
             R"(/obs/none", "use_station_file": true, "station_file": ")" + d + R"(/statoins.csv"})",
         {"Model input path not found: " + d + "/model", "Observation input path not found: " + d + "/obs/none",
          "Station file not found: " + d + "/statoins.csv"}},
        {R"({"use_mod": "false", "mod_path": 5, "use_obs": true, "obs_path": null})",
         {"Model input path not found: 5", "Observation input path not found: None", no_stations}},
        // A station file that is a folder or names nothing is no station file.
        {R"({"use_station_file": true, "station_file": ")" + d + R"("})",
         {no_mod, no_obs, "Station file is a folder, not a file: " + d}},
        {R"({"use_mod": true, "mod_path": "", "use_station_file": true, "station_file": ""})",
         {"Model input path not found: ('mod_path' is empty)", no_obs,
          "Station file not found: ('station_file' is empty)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Records pile up over the loop, so without this each case would also see the messages of
        // those before it.
        logs->clear();
        log_input_availability(zem::Value::parse(c.config));
        EXPECT_EQ(logs->messages(), c.expected);
        for (const auto& e : logs->entries()) {
            // The expected level is read off the message: a missing path or a folder in place of a
            // file is a warning, whereas "No ... provided" stays at info, as leaving an input out
            // is a valid choice.
            const bool warned = e.message.find(" not found: ") != std::string::npos ||
                                e.message.find(" is a folder, ") != std::string::npos;
            EXPECT_EQ(e.level, warned ? Level::warning : Level::info) << e.message;
        }
    }
}

TEST_F(LogSetupRecords, InputAvailabilityStopsAtAMissingPathKey) {
    // The observation flag is on but its path key is absent, unlike the null path above, which is
    // only reported as not found.
    const zem::Value config = zem::Value::parse(R"({"use_mod": true, "mod_path": "/m", "use_obs": true,
                                                    "use_station_file": true, "station_file": "s.csv"})");
    try {
        log_input_availability(config);
        FAIL() << "no KeyError";
    } catch (const zem::KeyError& e) {
        // The error text is the key in single quotes and nothing else.
        EXPECT_STREQ(e.what(), "'obs_path'");
    }
    // Inputs are checked in the order model, observation, station. The model's message is
    // therefore already logged when the error comes, and the station file is never reached.
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"Model input path not found: /m"});
}

/*
 * Checks the way from a Python-style standards text to species records, and from those to one CSV
 * table for each observation network. The parser and the name mapping are tested on plain strings.
 * The tests that write tables or run the whole chain use a fixture with a scratch folder, a HOME
 * of its own and a captured log. In the integration calls, absent or unusable software gives false
 * and log lines, not an exception, so these tests read the log to tell one cause from another.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "test_helpers.hpp"

#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/log.hpp"
#include "zem/base/regex.hpp"
#include "zem/catalogue/ghost_specs.hpp"

using namespace zem;
using namespace zem::ghost_specs;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder and HOME on top of the log capture of the base class. The base is
// set up first and torn down last, so the log capture spans the whole life of the HOME override.
class GhostSpecs : public zem_test::LogCheckedTest {
protected:
    void SetUp() override {
        LogCheckedTest::SetUp();
        // The running test's name is part of the folder name, so tables written by one test are
        // not counted or found by another.
        dir = zem_test::scratch_dir("ghost_specs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The search for the GHOST software looks in the user's home: a
        // home of the test's own, so that a real one is neither read nor
        // written.
        fs::create_directories(dir / "user");
        home.emplace("HOME", (dir / "user").string());
    }
    void TearDown() override {
        // The override is dropped explicitly, before the base class cleans up; left to the
        // member's destructor, it would end only after that.
        home.reset();
        LogCheckedTest::TearDown();
    }

    // Writes the standards file where the integration expects it and returns the software's root
    // folder, not the file. Binary mode keeps line ends and odd bytes as given. The stream is a
    // temporary, so the file is closed by the end of that statement, and a second call in the same
    // test replaces the text.
    fs::path software_with(const std::string& standards) {
        const fs::path sw = dir / "GHOST_software";
        fs::create_directories(sw / "processing_modules");
        std::ofstream(sw / "processing_modules" / "GHOST_standards.py", std::ios::binary) << standards;
        return sw;
    }

    fs::path dir;
    // Optional because the folder it points to is known only once SetUp has run.
    std::optional<zem_test::ScopedEnv> home;
};

// Each species carries the key of a single network, so exactly two tables can come out of this
// text. O3 has a unit and a long name; NO2 has neither and shows the default cells.
const char* kExample =
    "params = {'O3': {'standard_units': 'ppb', 'ebas_parameter_name': ['ozone'], 'long_parameter_name': 'ozone'},\n"
    "'NO2': {'aqs_code': 42602},\n"
    "}\n";

}  // namespace

TEST(GhostParse, StandardsTexts) {
    // A record counts only if its closing brace is directly followed by a comma, so a last record
    // ending in "}}" and one ending in "} ," are dropped. For the same reason a nested "}," ends
    // the record early and loses 'f', while "} ," lets it go on. Nested keys are lifted into the
    // record. Names take no dot or lower case, and no blank may stand before the colon. For a
    // repeated species the last record wins but keeps the first one's place.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"params = {'O3': {'standard_units': 'ppb', 'ebas_parameter_name': ['ozone', 'O3'], 'x': 1.5},\n"
         "'NO2': {'aqs_code': 42602, 'matrix': 'gas'},\n}",
         R"({"O3":{"standard_units":"ppb","ebas_parameter_name":["ozone","O3"],"x":"1.5"},"NO2":{"aqs_code":"42602","matrix":"gas"}})"},
        {"{'O3': {'a': 'b'}, 'NO2': {'a': 'c'}}", R"({"O3":{"a":"b"}})"},
        {"'O3': {'a': 'b'} ,", "{}"},
        {"'O3' : {'a': 'b'},", "{}"},
        {"'PM2.5': {'a': 'b'}, 'PM10': {'a': 'c'},", R"({"PM10":{"a":"c"}})"},
        {"'o3': {'a': 'b'},", "{}"},
        {"'O3': {}, 'NO': {'a': 'b'},", R"({"NO":{"a":"b"}})"},
        {"'O3': {'a': 'b', 'c': {'d': 'e'}, 'f': 'g'},", R"({"O3":{"a":"b","d":"e"}})"},
        {"'O3': {'a': 'b', 'c': {'d': 'e'} , 'f': 'g'},", R"({"O3":{"a":"b","d":"e","f":"g"}})"},
        {"'O3': {'a': -1, 'b': None, 'c': True, 'd': \"q\", 'e': 2e-3},", R"({"O3":{"e":"2"}})"},
        {"'O3': {'l': ['a', 1, 'b', ''], 'n': [1, 2], 'm': [], 'q': ''},",
         R"({"O3":{"l":["a","b",""],"n":[],"m":[],"q":""}})"},
        {"'O3': {x},", R"({"O3":{}})"},
        {"'O3': {'a': '1'}, 'NO': {'a': '2'}, 'O3': {'a': '3'},", R"({"O3":{"a":"3"},"NO":{"a":"2"}})"},
        {"'SO4--': {'a': 'b'},\r\n'NH4+':\n\t{'a': 'c'},", R"({"SO4--":{"a":"b"},"NH4+":{"a":"c"}})"},
    };
    // Comparing the dumped text checks the order of species and keys too, not just their values.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_ghost_standards_text(text).dump(), want) << text;
}

TEST(GhostParse, ScannerFindsWhatTheSpeciesPatternFinds) {
    // Random texts over the characters that matter, compared with the
    // pattern itself run by PCRE2 (small inputs, so no runaway backtracking).
    const Regex species(R"('([A-Z0-9_+-]+)':\s*\{([^}]+(?:\{[^}]*\}[^}]*)*)\},)");
    // Few characters, nearly all of them part of the pattern, make matches and near misses turn up
    // in short random texts. The lower-case a can stand in a body but not in a name.
    const std::string alphabet = "'O3:{},a ";
    // The seed is fixed and the numbers are reduced with a plain remainder. The standard defines
    // the sequence of mt19937 but not that of its distributions, so a failing text comes back on
    // every platform.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int len = 4 + static_cast<int>(rng() % 30);
        for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
        std::vector<std::string> want;
        for (const auto& m : species.find_all(text)) want.push_back(m.str(1));
        std::vector<std::string> got;
        const Value parsed = parse_ghost_standards_text(text);
        // Only the names are compared; what the records hold is covered by the table of texts
        // above.
        for (const auto& [name, record] : parsed.items()) got.push_back(name);
        // Names repeat in the regex matches but only once in the map.
        std::vector<std::string> unique_want;
        // Keeps the first appearance of each name, in step with the parser, where a repeated
        // species stays at its first place.
        for (const auto& w : want) {
            if (std::find(unique_want.begin(), unique_want.end(), w) == unique_want.end()) unique_want.push_back(w);
        }
        ASSERT_EQ(got, unique_want) << text;
    }
}

TEST(GhostParse, LargeBodyParses) {
    std::string text = "'O3': {";
    const std::string long_value(1000, 'v');
    // Each nested group is followed by a blank, not a comma, so none of them closes the record and
    // the body runs on to 'last'. Around 1,025 bytes for each of 1,100 rounds gives a body above 1
    // MiB.
    for (int i = 0; i < 1100; ++i) text += "'k" + std::to_string(i) + "': '" + long_value + "', {'x': 'y'} ";
    text += "'last': 'z'},";
    // Guards the test itself: with a smaller text it would still pass but no longer show that a
    // body of this size parses.
    ASSERT_GT(text.size(), 1u << 20);
    const Value species = parse_ghost_standards_text(text);
    ASSERT_EQ(species.size(), 1u);
    EXPECT_EQ(species["O3"]["last"], "z");

    // The one closing brace has no comma after it, so despite a million opening braces there is no
    // record, and the result must be empty.
    std::string unterminated = "'O3': {" + std::string(1 << 20, '{') + "}";
    EXPECT_TRUE(parse_ghost_standards_text(unterminated).empty());
}

TEST(GhostParse, ManyUnclosedRecordsScanInLinearTime) {
    // Records that never close used to cost a scan to the end of the text
    // each (920 KB took seconds).
    std::string text = "'NO2': {'units': 'ppb'},\n";
    // Each piece is 23 bytes, 920,000 in all, and opens a record that never meets a "},". The
    // single brace added at the end has no comma. No time is measured, so a return to quadratic
    // scanning would show only as a very slow test.
    for (int i = 0; i < 40000; ++i) text += "'O3': {'units': 'ppb', ";
    text += "}";
    ASSERT_GT(text.size(), 900u * 1000);
    // The complete record in front must survive the unfinished ones behind it.
    EXPECT_EQ(parse_ghost_standards_text(text).dump(), R"({"NO2":{"units":"ppb"}})");
    // Opening braces only, no closing one at all.
    std::string opens;
    for (int i = 0; i < 40000; ++i) opens += "'SO2': {{ ";
    EXPECT_TRUE(parse_ghost_standards_text(opens).empty());
}

TEST(GhostMap, SpeciesNames) {
    // A doubled PM prefix is reduced to one. A trailing "-", "--", "++" or "+-" becomes "_ion",
    // but a single "+" stays, so NO3- changes while NH4+ does not. A bare "PM10_" has nothing
    // after its prefix and is left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"O3", "O3"},           {"PM2.5", "PM2.5"},     {"CO2", "CO2"},       {"PM10_SO4", "PM10_SO4"},
        {"PM10_PM10_X", "PM10_X"}, {"PM10_", "PM10_"}, {"PM2.5_PM2.5_NO3", "PM2.5_NO3"}, {"NO3-", "NO3_ion"},
        {"SO4--", "SO4_ion"},   {"CA++", "CA_ion"},     {"X+-", "X_ion"},     {"-", "_ion"},
        {"NH4+", "NH4+"}};
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(map_ghost_to_zem_variable(in, "gas"), want) << in;
        // The same names are mapped with a second matrix, because the result must not depend on
        // it.
        EXPECT_EQ(map_ghost_to_zem_variable(in, "pm10"), want) << in;
    }
}

TEST_F(GhostSpecs, ExampleTablesByteForByte) {
    const fs::path sw = software_with(kExample);
    const fs::path out = dir / "obs_database";
    const auto files = generate_all_ghost_tables(sw, out);
    // Checked with ASSERT since the lines below index the vector. The order is fixed too: ebas
    // comes before aqs.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], out / "ghost_ebas_variables.csv");
    EXPECT_EQ(files[1], out / "ghost_aqs_variables.csv");
    const std::string header =
        "variable,native_name,unit,coordinate_time,coordinate_lat,coordinate_lon,coordinate_lev,description\r\n";
    EXPECT_EQ(zem_test::read_file(files[0]), header + "O3,ozone,ppb,time,latitude,longitude,unknown,ozone\r\n");
    // NO2 shows the fallbacks: a missing unit is written as "unknown", a missing long name as the
    // species name. The numeric code 42602 appears as plain text.
    EXPECT_EQ(zem_test::read_file(files[1]), header + "NO2,42602,unknown,time,latitude,longitude,unknown,NO2\r\n");
    for (const auto& net : {"airbase", "castnet", "naps", "uk_air", "japan_nies"}) {
        EXPECT_TRUE(logs->has_message(std::string("No variables found for network ") + net));
    }
    EXPECT_TRUE(logs->has_message("Generated 2 GHOST network tables"));
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

TEST_F(GhostSpecs, NetworkSelectionAndCells) {
    // A species is selected by the first value under the network's key: "A" is empty text and "C"
    // is a list whose first item is empty, so neither is written. "D" and "F" share the native
    // name d and both must be kept.
    const Value species = Value::parse(R"({
        "A": {"ebas_parameter_name": ""},
        "B": {"ebas_parameter_name": []},
        "C": {"ebas_parameter_name": ["", "x"]},
        "D": {"ebas_parameter_name": "d", "standard_units": "", "long_parameter_name": "with, comma"},
        "NO3-": {"ebas_parameter_name": ["nitrate", "n"], "standard_units": "ug/m3"},
        "E": {"ebas_parameter_name": "e", "long_parameter_name": ["l1", "l2"]},
        "F": {"ebas_parameter_name": "d"}
    })");
    // Neither "a" nor "b" exists yet, so the call has to create the whole path.
    const auto path = generate_ghost_network_table(species, "ebas", "ebas_parameter_name", dir / "a" / "b");
    ASSERT_TRUE(path);
    const std::string text = zem_test::read_file(*path);
    // An empty unit that is present stays an empty cell, while "F", which has no unit at all, gets
    // "unknown". The comma in the description forces quotes round that cell.
    EXPECT_NE(text.find("\r\nD,d,,time,latitude,longitude,unknown,\"with, comma\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nNO3_ion,nitrate,ug/m3,"), std::string::npos);
    // A list used as description is written out in Python's list form, and the comma inside it
    // makes quotes necessary. For the native name, only the first item of a list is used.
    EXPECT_NE(text.find("\"['l1', 'l2']\""), std::string::npos);
    EXPECT_NE(text.find("\r\nF,d,unknown,"), std::string::npos);
    EXPECT_EQ(text.find("\r\nA,"), std::string::npos);
    EXPECT_EQ(text.find("\r\nC,"), std::string::npos);

    // Nothing selected: no file, an earlier table stays.
    std::ofstream(dir / "a" / "b" / "ghost_naps_variables.csv") << "old";
    EXPECT_FALSE(generate_ghost_network_table(species, "naps", "naps_code", dir / "a" / "b"));
    EXPECT_EQ(zem_test::read_file(dir / "a" / "b" / "ghost_naps_variables.csv"), "old");

    // A list as matrix fails that network only.
    const Value bad = Value::parse(R"({"O3": {"ebas_parameter_name": "o", "matrix": ["gas"]}})");
    EXPECT_THROW(generate_ghost_network_table(bad, "ebas", "ebas_parameter_name", dir / "c"), TypeError);
}

TEST_F(GhostSpecs, Integration) {
    EXPECT_FALSE(integrate_ghost_with_zem(dir / "home", dir / "missing"));
    EXPECT_TRUE(logs->has_message("GHOST software directory not found in any expected location (looked in: " +
                                  (dir / "missing").string() + ")"));
    EXPECT_TRUE(logs->has_message("Skipping GHOST integration"));

    // Cleared before each step, since a message left from an earlier one would satisfy the checks
    // that follow.
    logs->clear();
    fs::create_directories(dir / "empty_sw");
    EXPECT_FALSE(integrate_ghost_with_zem(dir / "home", dir / "empty_sw"));
    EXPECT_TRUE(logs->has_message("GHOST standards file not found: " +
                                  (dir / "empty_sw" / "processing_modules" / "GHOST_standards.py").string()));
    EXPECT_TRUE(logs->has_message("No GHOST tables generated"));

    logs->clear();
    // The byte 0xFF never occurs in valid UTF-8. The error it causes must end up as a log line and
    // a false result, not leave the function as an exception.
    const fs::path sw = software_with("'O3': {'a': '\xff'},");
    EXPECT_FALSE(integrate_ghost_with_zem(dir / "home", sw));
    bool error_line = false;
    // Compares only the beginning of each message, so the wording of the underlying error may
    // change.
    for (const auto& m : logs->messages()) error_line |= m.rfind("Error integrating GHOST: ", 0) == 0;
    EXPECT_TRUE(error_line);

    logs->clear();
    software_with("nothing here");
    EXPECT_FALSE(integrate_ghost_with_zem(dir / "home", sw));
    EXPECT_TRUE(logs->has_message("Failed to parse GHOST standards"));

    // Found next to the tool home, without being named.
    logs->clear();
    software_with(kExample);
    fs::create_directories(dir / "dev" / "ToDo");
    fs::rename(dir / "GHOST_software", dir / "dev" / "ToDo" / "GHOST_software");
    EXPECT_TRUE(integrate_ghost_with_zem(dir / "home"));
    // The test never creates the tool home, so the integration has to make the whole folder chain
    // itself.
    EXPECT_TRUE(fs::exists(dir / "home" / "config" / "tables" / "obs_database" / "ghost_ebas_variables.csv"));
    EXPECT_TRUE(logs->has_message("Successfully integrated GHOST: 2 network tables created"));
    EXPECT_TRUE(logs->has_message("  - ghost_ebas_variables.csv"));
}

// A network whose table cannot be written (here: a species of it whose
// matrix is a list) fails the program with status 1, naming it; the other
// networks' tables are written.
TEST_F(GhostSpecs, ProgramFailsWhenANetworkTableFails) {
    // The list as matrix stops O3 in the ebas table, while NO2 has no matrix and belongs to aqs.
    // One network therefore fails and another succeeds in the same run.
    software_with("'O3': {'ebas_parameter_name': ['ozone'], 'matrix': ['gas']},\n'NO2': {'aqs_code': 42602},\n");
    fs::create_directories(dir / "dev" / "ToDo");
    fs::rename(dir / "GHOST_software", dir / "dev" / "ToDo" / "GHOST_software");
    std::string arg0 = "zem-ghost-specs", home = (dir / "home").string();
    // Shaped like the arguments of main: writable characters and a closing null pointer that the
    // count of 2 leaves out. The strings must outlive the call, as argv only points into them.
    char* argv[] = {arg0.data(), home.data(), nullptr};
    std::ostringstream out, err;
    EXPECT_EQ(run_ghost_specs(2, argv, out, err), 1);
    // The summary goes to the first stream and names the failed network; the reason is logged to
    // the second.
    EXPECT_EQ(out.str(), "Testing GHOST integration with ZEM_HOME=" + home +
                             "\n\n✗ GHOST integration incomplete: no table for ebas\n");
    EXPECT_NE(err.str().find("ERROR: Error generating table for ebas: "), std::string::npos) << err.str();
    const fs::path tables = dir / "home" / "config" / "tables" / "obs_database";
    EXPECT_TRUE(fs::exists(tables / "ghost_aqs_variables.csv"));
    EXPECT_FALSE(fs::exists(tables / "ghost_ebas_variables.csv"));
}

TEST_F(GhostSpecs, Program) {
    const fs::path cwd = fs::current_path();
    // The tool home "x" is relative, so the search beside it starts from the working directory.
    // Moving into the scratch folder keeps it away from whatever lies around the real one.
    fs::current_path(dir);
    std::string arg0 = "zem-ghost-specs", arg1 = "x";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    std::ostringstream out, err;
    EXPECT_EQ(run_ghost_specs(2, argv, out, err), 1);
    // The working directory belongs to the whole process, so it is put back before the checks, and
    // the check on the call is an EXPECT that lets the test reach this line.
    fs::current_path(cwd);
    EXPECT_EQ(out.str(), "Testing GHOST integration with ZEM_HOME=x\n\n✗ GHOST integration failed\n");
    // The places searched are named: the developer folder in the home and
    // the one beside the tool home "x".
    EXPECT_NE(err.str().find("WARNING: GHOST software directory not found in any expected location (looked in: " +
                             (fs::path(zem::home_dir()) / "work/dev/ToDo/GHOST_software").string() +
                             ", dev/ToDo/GHOST_software)\n"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("INFO: Skipping GHOST integration"), std::string::npos);

    // -h and --help: the usage on standard output, nothing run.
    for (std::string help : {"-h", "--help"}) {
        char* help_argv[] = {arg0.data(), help.data(), nullptr};
        std::ostringstream hout, herr;
        EXPECT_EQ(run_ghost_specs(2, help_argv, hout, herr), 0) << help;
        // The search is tied to position 0, so the usage must be the very first output.
        EXPECT_EQ(hout.str().rfind("usage: zem-ghost-specs [-h] [--version] [--] [ZEM_HOME]\n", 0), 0u) << hout.str();
        EXPECT_EQ(hout.str().find("Testing GHOST integration"), std::string::npos) << hout.str();
        EXPECT_EQ(herr.str(), "") << help;
    }

    // A tool home that begins with "-" follows "--".
    std::string end = "--", dashed = "-home";
    char* dashed_argv[] = {arg0.data(), end.data(), dashed.data(), nullptr};
    std::ostringstream dout, derr;
    fs::current_path(dir);
    // Status 1 is expected because there is no GHOST software in the scratch folder. What counts
    // is the first output line below, which shows that "-home" was taken as the tool home and not
    // as an option.
    EXPECT_EQ(run_ghost_specs(3, dashed_argv, dout, derr), 1);
    fs::current_path(cwd);
    EXPECT_EQ(dout.str().rfind("Testing GHOST integration with ZEM_HOME=-home\n", 0), 0u) << dout.str();
}

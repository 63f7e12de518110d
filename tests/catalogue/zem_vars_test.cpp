/*
 * Drives the zem-vars command line through run_zem_vars and compares its exit status and the text
 * of both output streams with what is expected. Each test works in a small tool home that the
 * fixture writes under a scratch HOME. The catalogue manager, the log and the subcommand handlers
 * are state of the whole process, so the fixture resets them on both sides of a test, and a test
 * resets them again when a run must start fresh. The last two tests fork, because an interrupt
 * ends the process it reaches.
 */
#include "zem/catalogue/zem_vars.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/text.hpp"
#include "zem/catalogue/var_crosswalk.hpp"

namespace fs = std::filesystem;
using namespace zem::zem_vars;
using zem::Value;

namespace {

// The eight columns of an observation table. A row has to carry seven commas even where its fields
// are empty, as the NO2 row in SetUp does.
const char* const kObsHeader =
    "variable,native_name,unit,coordinate_time,coordinate_lat,coordinate_lon,coordinate_lev,description\n";

// $HOME points at a scratch folder whose zem/ is the tool home the tool
// finds by default.
class ZemVars : public ::testing::Test {
protected:
    // The resets come first, so that a catalogue read from another test's folder cannot answer
    // here. HOME is set before a run looks for the tool home, and the tables are written before
    // the manager is first asked for.
    void SetUp() override {
        zem::log::testing::reset();
        zem::var_crosswalk::testing::reset_global_manager();
        zem::zem_vars::testing::reset_handlers();
        // The folder is named after the running test, so tests do not share files.
        user = zem_test::scratch_dir("zem_vars_" +
                                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A std::string must not be built from a null pointer, so an unset HOME is kept as an
        // empty string.
        saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", user.c_str(), 1);
        home = user / "zem";
        const fs::path tables = home / "config/tables";
        // This file lies beside the real observation table but has no such header. The tests
        // expect one observation table and a source list without it.
        write(tables / "obs_database/ghost_marker.csv", "x\n");
        // O3 fills each field, while NO2 leaves out its native name, coordinates and description.
        // The Info test needs both kinds of row to see which parts of the report are dropped.
        write(tables / "obs_database/ebas_variables.csv",
              std::string(kObsHeader) +
                  "O3,ozone,ug/m3,time,latitude,longitude,unknown,Surface ozone\n"
                  "NO2,,ug/m3,,,,,\n");
        // The short name has 30 characters and the description 80, both longer than their columns
        // in the search report, so SearchTable can see them cut.
        write(tables / "model_variables/extra.csv",
              "Name;Short name;Units;ID\n" + std::string(80, 'd') + ";ABCDEFGHIJKLMNOPQRSTUVWXYZ1234;ppb;999\n");
        std::string rows;
        // Nine rows p1 to p9, with IDs 1 to 9, join the ozone row to make the total of 10 that the
        // list tests count on.
        for (int i = 1; i <= 9; ++i) rows += "Param " + std::to_string(i) + ";p" + std::to_string(i) + ";K;" + std::to_string(i) + "\n";
        write(tables / "model_variables/ifs.csv", "Name;Short name;Units;ID\nGEMS ozone;go3;kg kg**-1;210203\n" + rows);
        // Both tables are registered with the same class, and the search report gives "ifs" as the
        // source of the row from extra.csv as well.
        write(tables / "model_variables/table_registry.csv",
              "table_key,table_file,table_class,fallback_key,description\nifs,ifs.csv,IFSParameterTable,,\n"
              "extra,extra.csv,IFSParameterTable,,\n");
        write(tables / "model_variables/model_name_table.csv", "model_name,table_key\nIFS,ifs\n");
    }
    void TearDown() override {
        setenv("HOME", saved_home.c_str(), 1);
        zem::var_crosswalk::testing::reset_global_manager();
        zem::zem_vars::testing::reset_handlers();
        zem::log::testing::reset();
    }

    // The stream is a temporary, so the file is flushed and closed when the statement ends and a
    // run right after it reads the whole text. An existing file is replaced, which lets the case
    // loops reuse one path.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Runs the tool in this process. argv points into the strings of args, so args must not grow
    // once the pointers are taken. Both out and err are replaced by each call, and a check
    // therefore speaks of the latest run.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "zem-vars");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::ostringstream o, e;
        const int rc = run_zem_vars(static_cast<int>(argv.size()), argv.data(), o, e);
        out = o.str();
        err = e.str();
        return rc;
    }

    // A line of the report on standard output, or an "ERROR: " line, which
    // goes alone to standard error.
    void expect_report_line(const std::string& line) const {
        // rfind with position 0 asks whether the text starts with the line. What follows it is
        // left open, since some messages go on with a path.
        if (line.rfind("ERROR: ", 0) == 0) {
            EXPECT_EQ(err.rfind(line, 0), 0u) << err;
            EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        } else {
            // The newline in front ties the match to the start of a line, so the very first line
            // of a report cannot be matched this way. The end of the line is not checked.
            EXPECT_NE(out.find("\n" + line), std::string::npos) << out;
        }
    }

    fs::path user, home;
    std::string saved_home;
    std::string out, err;
};

// Gives the first line that begins with start, without its newline, or an empty string if there is
// none. In "\nab\ncd\n" with start "cd", pos is 3 and the next newline is at 6, so 6 - 3 - 1 = 2
// characters are taken from position 4. Text before the first newline is not searched. A last line
// without a newline is taken to its end, because substr clips the count.
std::string line_of(const std::string& text, const std::string& start) {
    const auto pos = text.find("\n" + start);
    if (pos == std::string::npos) return "";
    return text.substr(pos + 1, text.find('\n', pos + 1) - pos - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// search, list, info

TEST_F(ZemVars, SearchTable) {
    EXPECT_EQ(run({"search", "ABCDEF"}), 0);
    EXPECT_EQ(out.substr(0, 43), "\nFound 1 variables matching 'ABCDEF':\n\nVari");
    EXPECT_EQ(line_of(out, "Variable ID"),
              "Variable ID               Source               Param/GRIB      Unit            Description");
    // The ID is cut to 24 of its 30 characters, which leaves two blanks in a column of 26. The
    // description is cut to 50 of 80.
    EXPECT_EQ(line_of(out, "ABC"), "ABCDEFGHIJKLMNOPQRSTUVWX  ifs                  999             ppb             " +
                                       std::string(50, 'd'));
    EXPECT_NE(out.find(std::string(110, '=') + "\n"), std::string::npos);

    // An empty GRIB code reads like an absent one.
    auto manager = zem::var_crosswalk::get_var_crosswalk_manager();
    // The next run asks the same global manager, so a change made here shows in its report. The
    // search above has already loaded the ifs table; without it at() would throw. Entry 0 is the
    // ozone row, the first in ifs.csv.
    manager->model_tables.at("ifs")->variables[0]->grib_param = "";
    EXPECT_EQ(run({"search", "gems", "--source", "IFS"}), 0);
    EXPECT_EQ(line_of(out, "go3"), "go3                       ifs                  N/A             kg kg**-1       GEMS ozone");

    // Finding nothing gives status 1, yet the message belongs to the report on standard output.
    EXPECT_EQ(run({"search", "ozone", "--source", "nonet"}), 1);
    EXPECT_EQ(out, "No variables found matching 'ozone'\n");
    EXPECT_EQ(run({"search", "O3", "--exact", "--source", "ebas"}), 0);
    EXPECT_NE(out.find("Found 1 variables matching exact match 'O3':"), std::string::npos);
    EXPECT_EQ(run({"search", "zz", "--exact"}), 1);
    EXPECT_EQ(out, "No variables found matching exact match 'zz'\n");
    // The two hits are O3, through "Surface ozone", and go3, through "GEMS ozone". Neither ID
    // contains the pattern, so the search has to look beyond the ID.
    EXPECT_EQ(run({"search", "ozone", "--source", ""}), 0);  // empty filter: every table
    EXPECT_NE(out.find("Found 2 variables"), std::string::npos);
}

TEST_F(ZemVars, ListSourcesAndLimits) {
    // Model tables are loaded when they are needed, so a fresh catalogue lists the observation
    // table alone.
    EXPECT_EQ(run({"list", "--sources"}), 0);
    EXPECT_EQ(out, "\nAvailable sources:\n\nSource                         Variables\n" + std::string(50, '=') +
                       "\nobs:ebas                       2\n");
    // Once ifs is loaded it is listed too. The --source given beside --sources does not narrow the
    // list: both sources still appear.
    zem::var_crosswalk::get_var_crosswalk_manager()->_load_table_by_key("ifs");
    EXPECT_EQ(run({"list", "--sources", "--source", "ebas"}), 0);
    EXPECT_NE(out.find("model:ifs                      10\nobs:ebas                       2\n"), std::string::npos);

    const std::string header = "\nVariables for IFS (10 total):\n\nVariable ID               GRIB Code       Unit"
                               "            Description\n" +
                               std::string(100, '=') + "\n";
    // rows counts the variables listed, and tail is the exact text after them, empty when nothing
    // was held back.
    struct Case {
        std::vector<std::string> args;
        std::size_t rows;
        std::string tail;
    };
    // With 10 variables, a limit of 3 leaves 7 for the closing note. A limit of 0 means no limit,
    // and a limit equal to or above the total prints no note.
    for (const auto& c : std::vector<Case>{
             {{"list", "--source", "IFS", "--limit", "3"}, 3, "\n... and 7 more\nUse --limit=10 to show all\n"},
             {{"list", "--source", "IFS", "--limit=0"}, 10, ""},
             {{"list", "--source", "IFS", "--limit", "10"}, 10, ""},
             {{"list", "--source", "IFS", "--limit", "50"}, 10, ""},
             {{"list", "--source", "IFS"}, 10, ""},
         }) {
        EXPECT_EQ(run(c.args), 0);
        ASSERT_EQ(out.substr(0, header.size()), header);
        const std::string body = out.substr(header.size());
        // An empty tail matches any body, so it takes the count of newlines below to prove that no
        // note was printed.
        EXPECT_EQ(body.substr(body.size() - c.tail.size()), c.tail);
        // For the limit of 3 this is 3 rows plus the 3 newlines of the note, 6 in all.
        EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')),
                  c.rows + std::count(c.tail.begin(), c.tail.end(), '\n'));
    }
    // This reads the report of the last case, the full list without a limit.
    EXPECT_EQ(line_of(out, "go3"), "go3                       210203          kg kg**-1       GEMS ozone");

    EXPECT_EQ(run({"list", "--source", "IFS", "--limit", "-1"}), 1);
    EXPECT_EQ(err, "ERROR: --limit must not be negative\n");
    // An empty --source counts as none given, unlike in search, where it means every table.
    EXPECT_EQ(run({"list", "--source", ""}), 1);
    EXPECT_EQ(err, "ERROR: --source is required when not using --sources\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(run({"list"}), 1);
    EXPECT_EQ(run({"list", "--source", "Nowhere"}), 1);
    EXPECT_EQ(out, "No variables found for source 'Nowhere'\n\nUse 'zem-vars list --sources' to see available sources\n");
}

TEST_F(ZemVars, EmptyCatalogueSources) {
    // With the tool home gone the tool still succeeds and prints the heading of an empty list.
    fs::remove_all(home);
    EXPECT_EQ(run({"list", "--sources"}), 0);
    EXPECT_EQ(out, "\nAvailable sources:\n\nSource                         Variables\n" + std::string(50, '=') + "\n");
}

TEST_F(ZemVars, Info) {
    // A name without a level is taken at the surface, so O3 is reported as sfc_O3. This report has
    // no native name and no coordinates, although the row in the table has them.
    EXPECT_EQ(run({"info", "O3"}), 0);
    EXPECT_EQ(out,
              "\nVariable Information: sfc_O3\n\n" + std::string(70, '=') +
                  "\n"
                  "Display Name:    O3\n"
                  "NetCDF Name:     O3\n"
                  "GRIB Parameter:  N/A\n"
                  "Unit:            ug/m3\n"
                  "Level Type:      sfc\n"
                  "Source Type:     obs\n"
                  "Data Source:     ebas\n"
                  "\nDescription:\n  Surface ozone\n");
    // The catalogue's own record keeps its native name and coordinates.
    auto manager = zem::var_crosswalk::get_var_crosswalk_manager();
    // The index keys are in lower case. The metadata holds a string and a number, to show that the
    // report prints both kinds.
    manager->_master_index.at("o3")->metadata = Value{{"network", "EBAS"}, {"level", 2}};
    // With the record entered under the full name as well, asking for sfc_O3 reaches the record
    // itself. Its report then has the native name, coordinates and metadata that the first run
    // lacked.
    manager->_master_index["sfc_o3"] = manager->_master_index.at("o3");
    EXPECT_EQ(run({"info", "sfc_O3"}), 0);
    EXPECT_NE(out.find("Native Name:     ozone\n\nCoordinates:\n  time       : time\n  lat        : latitude\n"
                       "  lon        : longitude\n  lev        : unknown\n\nDescription:\n  Surface ozone\n\n"
                       "Additional Metadata:\n  network         : EBAS\n  level           : 2\n"),
              std::string::npos)
        << out;
    // The NO2 row has no description and no native name, and the report leaves out their labels
    // instead of printing them empty.
    EXPECT_EQ(run({"info", "pl:NO2"}), 0);
    EXPECT_EQ(out.find("Description:"), std::string::npos);
    EXPECT_EQ(out.find("Native Name"), std::string::npos);
    // The advice to the user goes to standard output. The catalogue's warning goes to the error
    // stream and names the key it tried, with the surface level filled in.
    EXPECT_EQ(run({"info", "nothing"}), 1);
    EXPECT_EQ(out, "Variable not found: nothing\n\nTry searching: zem-vars search <pattern>\n");
    EXPECT_NE(err.find("Variable not found: nothing (searched as sfc:nothing)\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// validate

TEST_F(ZemVars, ValidateFileRules) {
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string expect;  // a line the report holds
    };
    // The text up to "return 0" is shell and is run by bash; the sections start after it. With
    // CLASS=rd on top and no "return 0", bash takes [MARS_DEFAULTS] for a command and the run
    // fails. A file that is empty or holds only comments passes. Keys are reported in lower case,
    // so CLASS becomes class, and blanks after "return 0" do no harm.
    const std::vector<Case> cases = {
        {"after return 0", "CLASS=rd\nreturn 0\n[MARS_DEFAULTS]\nCLASS = rd\n", 0, "  ✓ class = rd"},
        {"no return 0: bash reads the sections as commands", "CLASS=rd\n[MARS_DEFAULTS]\nCLASS = rd\n", 1,
         "ERROR: Failed to read the shell part: bash could not read the workflow configuration "},
        // a line without "=" among the defaults, which the registry ignores
        {"second return 0", "return 0\n[MARS_DEFAULTS]\nreturn 0\n", 0, "  ⚠ return 0 (no '=': ignored)"},
        {"empty file", "", 0, "✓ Validation PASSED - All checks successful!"},
        {"comments only", "# nothing\n; here\n", 0, "✓ Validation PASSED - All checks successful!"},
        {"cut at return 0", "return 0   \n[MARS_DEFAULTS]\nTYPE = fc\n", 0, "  ✓ type = fc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(user / "c.conf", c.text);
        EXPECT_EQ(run({"validate", (user / "c.conf").string()}), c.status);
        expect_report_line(c.expect);
    }
    // A directory exists but cannot be parsed, so its message differs from that for a missing path
    // below.
    EXPECT_EQ(run({"validate", user.string()}), 1);
    expect_report_line("ERROR: Failed to parse configuration file: ");
    EXPECT_EQ(run({"validate", (user / "missing.conf").string()}), 1);
    EXPECT_EQ(err, "ERROR: Configuration file not found: " + (user / "missing.conf").string() + "\n");
    EXPECT_EQ(out, "");
    write(user / "c.conf", "");
    // The tilde stands for HOME, which SetUp pointed at the scratch folder, and the report names
    // the expanded path.
    EXPECT_EQ(run({"validate", "~/c.conf"}), 0);
    // 26 is the length of "Validating configuration: ", so the comparison ends exactly where the
    // path does.
    EXPECT_EQ(out.substr(0, 26 + (user / "c.conf").string().size()),
              "Validating configuration: " + (user / "c.conf").string());
}

// Each registry line as the variable registry reads it: the variable it
// configures and the name the catalogue is asked for.
TEST_F(ZemVars, ValidateRegistryLines) {
    // status is the exit status: 1 as soon as one line is an error, while a warning alone leaves
    // it at 0.
    struct Case {
        const char* name;
        std::string lines;
        int status;
        std::vector<std::string> expect;  // lines of the report
    };
    // A line holds the variable, the name to look up and a description. 203.210 is parameter 203
    // of table 210, so 210 * 1000 + 203 = 210203, the ID of go3. With one field the name is its
    // own lookup, and failing that lookup is an error; an unknown second field is only a warning,
    // as it can be requested as written. Of two lines for sfc_A, requests take the first, with
    // PARAM 210203, and the second is marked as not requested. Names differing in case stay two
    // variables.
    const std::vector<Case> cases = {
        {"three fields", "sfc_O3,203.210,Ozone\n", 0, {"  ✓ sfc_O3: 203.210 -> go3 (GRIB: 210203)"}},
        {"two fields", "sfc_O3,go3\n", 0, {"  ✓ sfc_O3: go3 -> go3 (GRIB: 210203)"}},
        {"one field", "sfc_O3\n", 0, {"  ✓ sfc_O3: sfc_O3 -> O3 (GRIB: None)"}},
        {"one field the catalogue does not know", "pl:NOPE9\n", 1,
         {"  ✗ pl:NOPE9 (NOT FOUND)", "  ✗ 'pl:NOPE9': Could not resolve 'pl_NOPE9': the variable registry drops the line"}},
        {"an identifier on the level of its definition", "OZ,go3\n", 0, {"  ✓ sfc_OZ: go3 -> go3 (GRIB: 210203)"}},
        {"colon in name", "pl:O3,go3,Ozone\n", 0, {"  ✓ pl_O3: go3 -> go3 (GRIB: 210203)"}},
        {"two colon names", "pl:O3,go3,Ozone\npl:NO2,p2,x\n", 0,
         {"  ✓ pl_O3: go3 -> go3 (GRIB: 210203)", "  ✓ pl_NO2: p2 -> p2 (GRIB: 2)"}},
        {"names differing in case", "A,go3,x\na,p1,y\n", 0,
         {"  ✓ sfc_A: go3 -> go3 (GRIB: 210203)", "  ✓ sfc_a: p1 -> p1 (GRIB: 1)", "✓ Validation PASSED - All checks successful!"}},
        {"a lookup the catalogue does not know", "X,nothing,x\n", 0,
         {"  ⚠ X: nothing (not in the catalogue: PARAM = nothing)",
          "  ⚠ X: 'nothing' is not in the catalogue: its requests ask for PARAM = nothing as written"}},
        {"percent signs", "X,go3,100% of %(x)s\n", 0, {"  ✓ sfc_X: go3 -> go3 (GRIB: 210203)"}},
        {"an identifier given twice", "sfc_A,go3,x\nsfc_A,p1,y\n", 0,
         {"  ✓ sfc_A: p1 -> p1 (GRIB: 1)", "    ⚠ not requested: a request for sfc_A takes sfc_A, PARAM = 210203"}},
        {"a line after the end marker", "sfc_A,go3,x\n# END OF VARIABLE REGISTRY\nsfc_B,p1\n", 1,
         {"  ✗ sfc_B,p1 (not read)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh manager, what one case loaded or defined could answer for the next.
        zem::var_crosswalk::testing::reset_global_manager();
        write(user / "c.conf", "[VARIABLE_REGISTRY]\n" + c.lines);
        EXPECT_EQ(run({"validate", (user / "c.conf").string()}), c.status) << out;
        // With a newline on both sides the whole line has to match, so text added at its end fails
        // the test too.
        for (const auto& line : c.expect) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    }
}

// Groups are checked as the variable registry reads them: its members and
// what each resolves to; a member that resolves to nothing is an error.
TEST_F(ZemVars, ValidateGroupsAndDefaults) {
    // status comes last and defaults to 0, so just the cases that fail have to name it.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expect;
        int status = 0;
    };
    // Commas can list members or join a new name to a lookup. "O3,go3" gives two members, since
    // both are known; "OZONE9,go3" gives one, go3 renamed to OZONE9. Once a semicolon separates
    // the members, a comma inside one is a rename: "O3,go3;NO2" has two members, and O3 then
    // stands for go3. Group names are reported in lower case, so TRIO appears as @trio. Registry
    // names are matched by case, so SFC_o3 misses the line for sfc_O3 and is found in the
    // catalogue instead.
    const std::vector<Case> cases = {
        {"comma members: two names of two variables are two members",
         "[VARIABLE_GROUPS]\neac5 = O3,go3\n",
         {"  Group: @eac5 (2 variables)", "    ✓ O3 -> O3 (GRIB: None)", "    ✓ go3 -> go3 (GRIB: 210203)"}},
        {"comma members: a rename pair is one member",
         "[VARIABLE_GROUPS]\neac5 = OZONE9,go3\n",
         {"  Group: @eac5 (1 variables)", "    ✓ OZONE9 -> go3 (GRIB: 210203) (rename: OZONE9 -> go3)"}},
        {"semicolon members with rename",
         "[VARIABLE_GROUPS]\neac5 = O3,go3;NO2\n",
         {"  Group: @eac5 (2 variables)", "    ✓ O3 -> go3 (GRIB: 210203) (rename: O3 -> go3)",
          "    ✓ NO2 -> NO2 (GRIB: None)"}},
        {"a comma list of registered names is a list",
         "[VARIABLE_REGISTRY]\nsfc_NDX,go3,x\nTMP2,p1,y\npl_HUM,p2,z\n"
         "[VARIABLE_GROUPS]\nTRIO = sfc_NDX, TMP2, pl_HUM\n",
         {"  Group: @trio (3 variables)", "    ✓ sfc_NDX (defined in VARIABLE_REGISTRY)",
          "    ✓ TMP2 (defined in VARIABLE_REGISTRY)", "    ✓ pl_HUM (defined in VARIABLE_REGISTRY)",
          "✓ Validation PASSED - All checks successful!"}},
        {"a pair whose lookup name is unknown loses its member",
         "[VARIABLE_REGISTRY]\nsfc_NDX,go3,x\n[VARIABLE_GROUPS]\nG = sfc_NDX,NOPE9,pl:O3\n",
         {"  Group: @g (2 variables)", "    ✗ sfc_NDX,NOPE9 (NOT FOUND)", "  ✗ @g: Variable 'sfc_NDX,NOPE9' not found",
          "✗ Validation FAILED with 1 error(s)"},
         1},
        {"registry key in another case: the catalogue's",
         "[VARIABLE_REGISTRY]\nsfc_O3,O3,x\n[VARIABLE_GROUPS]\nG = SFC_o3,x\n",
         {"    ✓ SFC_o3 -> O3 (GRIB: None)", "    ✗ x (NOT FOUND)", "    Summary: 1 valid, 1 issues"},
         1},
        {"a comment after the members is no member",
         "[VARIABLE_GROUPS]\neac5 = O3;NO2 # surface\n",
         {"    ✓ NO2 -> NO2 (GRIB: None)"}},
        {"a group after the section's end marker is not read",
         "[VARIABLE_GROUPS]\nA = O3\n# END OF VARIABLE GROUPS\nB = NO2\n",
         {"  Group: @b (not read)",
          "  ✗ @b: not read by the variable registry (it stands after a line that ends the section)"},
         1},
        {"upper-case keys and unknown key",
         "[MARS_DEFAULTS]\nCLASS = rd\ngrid_type = x\n",
         {"  ✓ class = rd", "  ⚠ grid_type = x (unknown parameter)",
          "  ⚠ MARS_DEFAULTS: Unknown parameter 'grid_type'", "⚠ Validation completed with 1 warning(s)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset must come before the load, or the table would go into the manager that is then
        // thrown away. Each case starts with ifs in the catalogue beside the observation table.
        zem::var_crosswalk::testing::reset_global_manager();
        zem::var_crosswalk::get_var_crosswalk_manager()->_load_table_by_key("ifs");
        write(user / "c.conf", c.text);
        EXPECT_EQ(run({"validate", (user / "c.conf").string()}), c.status) << out;
        for (const auto& line : c.expect) EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    }
}

TEST_F(ZemVars, ValidateGoldenReport) {
    // Twelve unknown parameters are two more than the summary lists, so the report has to show its
    // closing count.
    std::string defaults;
    for (int i = 0; i < 12; ++i) defaults += fmt::format("bad{} = {}\n", i, i);
    // A file of sections alone: what the registry drops is an error (in a
    // workflow configuration, a warning unless its selection asks for it).
    write(user / "wf.conf",
          "[VARIABLE_REGISTRY]\n"
          "sfc_O3,O3,Ozone\n"
          "NOPE2\n"
          "[VARIABLE_GROUPS]\n"
          "G = sfc_O3;nope\n"
          "[MARS_DEFAULTS]\n" +
              defaults);
    EXPECT_EQ(run({"validate", (user / "wf.conf").string()}), 1);
    // The report is compared as a whole, so a change in the order of sections, the width of a rule
    // or a blank line fails here.
    std::string expected = "Validating configuration: " + (user / "wf.conf").string() + "\n" + std::string(70, '=') +
                           "\n"
                           "\nValidating [VARIABLE_REGISTRY]:\n" +
                           std::string(70, '-') +
                           "\n"
                           "  ✓ sfc_O3: O3 -> O3 (GRIB: None)\n"
                           "  ✗ NOPE2 (NOT FOUND)\n"
                           "\nValidating [VARIABLE_GROUPS]:\n" +
                           std::string(70, '-') +
                           "\n"
                           "\n  Group: @g (2 variables)\n"
                           "    ✓ sfc_O3 (defined in VARIABLE_REGISTRY)\n"
                           "    ✗ nope (NOT FOUND)\n"
                           "    Summary: 1 valid, 1 issues\n"
                           "\nValidating [MARS_DEFAULTS]:\n" +
                           std::string(70, '-') + "\n";
    // The section itself shows all twelve warnings; the cut at ten applies to the summary.
    for (int i = 0; i < 12; ++i) expected += "  ⚠ bad" + std::to_string(i) + " = " + std::to_string(i) + " (unknown parameter)\n";
    // "Variables checked" and its status line count registry lines alone, here one valid and one
    // invalid. The missing group member is added in "Errors: 2" further down.
    expected += "\n" + std::string(70, '=') + "\nVALIDATION SUMMARY\n" + std::string(70, '=') +
                "\n"
                "Variables checked: 2\n  Valid: 1\n  Invalid: 1\n  Status: ✗ 1 ERRORS FOUND\n"
                "\nWarnings: 12\n";
    // Numbers 0 to 9 are listed, which leaves 12 - 10 = 2 for the line after them.
    for (int i = 0; i < 10; ++i) expected += "  ⚠ MARS_DEFAULTS: Unknown parameter 'bad" + std::to_string(i) + "'\n";
    expected += "  ... and 2 more warnings\n"
                "\nErrors: 2\n  ✗ 'NOPE2': Could not resolve 'NOPE2': the variable registry drops the line\n"
                "  ✗ @g: Variable 'nope' not found\n" +
                std::string(70, '=') + "\n\n✗ Validation FAILED with 2 error(s)\n";
    EXPECT_EQ(out, expected);
}

// The sample tool home shipped with zem passes its own validation: its
// configuration and the sample workflow's, entry by entry.
TEST_F(ZemVars, SampleToolHomeValidates) {
    // The fixture's home has to go first. Its small tables would otherwise mix with the sample's,
    // and fs::copy reports an error for a file that already exists unless told to overwrite it.
    fs::remove_all(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", home, fs::copy_options::recursive);
    for (const char* file : {"config/zem.conf", "config/workflows/sample/zem_sample.conf"}) {
        SCOPED_TRACE(file);
        zem::var_crosswalk::testing::reset_global_manager();
        EXPECT_EQ(run({"validate", (home / file).string()}), 0) << out;
        // Warnings leave the status at 0, so the absence of both marks is checked as well.
        EXPECT_EQ(out.find("✗"), std::string::npos) << out;
        EXPECT_EQ(out.find("⚠"), std::string::npos) << out;
        EXPECT_NE(out.find("\n✓ Validation PASSED - All checks successful!\n"), std::string::npos) << out;
    }
}

TEST_F(ZemVars, TwelveWarningsListTen) {
    std::string defaults;
    for (int i = 0; i < 12; ++i) defaults += fmt::format("w{} = 1\n", i);
    write(user / "c.conf", "[MARS_DEFAULTS]\n" + defaults);
    // Warnings alone do not fail a validation, however many there are.
    EXPECT_EQ(run({"validate", (user / "c.conf").string()}), 0);
    EXPECT_NE(out.find("\nWarnings: 12\n"), std::string::npos);
    EXPECT_NE(out.find("  ⚠ MARS_DEFAULTS: Unknown parameter 'w9'\n  ... and 2 more warnings\n"), std::string::npos);
    // The file has no registry section, so the summary drops its block on variables.
    EXPECT_EQ(out.find("Variables checked"), std::string::npos);
    EXPECT_NE(out.find("\n⚠ Validation completed with 12 warning(s)\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Command line

TEST_F(ZemVars, CommandLineMatrix) {
    // The two flags say which stream must begin with the usage text. Both are compared in each
    // case, so usage on the wrong stream fails as well.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool out_has_usage;
        bool err_has_usage;
    };
    // Help that was asked for goes to standard output with status 0. No subcommand at all prints
    // the same kind of text there, but with status 1. What the parser refuses puts usage on the
    // error stream with status 2: -v after the subcommand, a missing pattern, a limit that is no
    // number, an unknown subcommand, and shortened options such as --verb.
    for (const auto& c : std::vector<Case>{
             {{}, 1, true, false},
             {{"-v"}, 1, true, false},
             {{"-h"}, 0, true, false},
             {{"search", "--help"}, 0, true, false},
             {{"validate", "-h"}, 0, true, false},
             {{"search", "x", "-v"}, 2, false, true},
             {{"search"}, 2, false, true},
             {{"list", "--limit", "many"}, 2, false, true},
             {{"frobnicate"}, 2, false, true},
             {{"--verb", "list"}, 2, false, true},
             {{"list", "--sourc", "x"}, 2, false, true},
         }) {
        EXPECT_EQ(run(c.args), c.status) << zem::join(c.args, " ");
        EXPECT_EQ(out.rfind("usage: zem-vars", 0) == 0, c.out_has_usage) << zem::join(c.args, " ");
        EXPECT_EQ(err.rfind("usage: zem-vars", 0) == 0, c.err_has_usage) << zem::join(c.args, " ");
    }
    EXPECT_EQ(run({}), 1);
    // The lines between the groups hold two blanks, which the comparison needs.
    const std::string epilog =
        "\nExamples:\n  # Search for variables\n  zem-vars search ozone\n  zem-vars search PM2.5 --source ifs\n  \n"
        "  # List available sources\n  zem-vars list --sources\n  \n"
        "  # List variables for a source\n  zem-vars list --source ifs\n  zem-vars list --source ebas --limit 20\n  \n"
        "  # Show detailed info\n  zem-vars info O3\n  zem-vars info pl:O3\n  zem-vars info sfc_PM2.5\n  \n"
        "  # Validate config\n  zem-vars validate workflow.conf\n";
    EXPECT_EQ(out.substr(out.size() - epilog.size()), epilog);
    // The banner names the version that --version prints.
    const std::string usage = out;
    EXPECT_EQ(run({"--version"}), 0);
    ASSERT_EQ(out.rfind("zem-vars ", 0), 0u) << out;
    // "zem-vars " has 9 characters, so the version runs from position 9 to the next blank. In
    // "zem-vars 1.2 x" that blank is at 12, which gives the 3 characters "1.2".
    const std::string version = out.substr(9, out.find(' ', 9) - 9);
    EXPECT_NE(usage.find("ZEM Variable Discovery and Management Tool (v" + version + ")\n"), std::string::npos) << usage;
    EXPECT_EQ(run({"search", "--help"}), 0);
    EXPECT_NE(out.find("Search pattern (substring match, or exact name with --exact)"), std::string::npos);

    // A handler's error: "ERROR: " on standard error; the trace after it only
    // with -v.
    zem::zem_vars::testing::set_handler("info", [](const Value&, std::ostream& o, std::ostream&) -> int {
        // What a handler wrote before it threw must still reach standard output. The replacement
        // stays in force for the runs below, until TearDown resets the handlers.
        o << "partial\n";
        throw zem::KeyError("'broken'");
    });
    EXPECT_EQ(run({"info", "x"}), 1);
    EXPECT_EQ(out, "partial\n");
    EXPECT_EQ(err, "ERROR: 'broken'\n");
    EXPECT_EQ(run({"-v", "info", "x"}), 1);
    EXPECT_EQ(out, "partial\n");
    // Just the start is compared: the error line, then the exception's type and text. Whatever
    // follows in the trace is left open.
    EXPECT_EQ(err.rfind("ERROR: 'broken'\nKeyError: 'broken'\n", 0), 0u) << err;
}

TEST_F(ZemVars, VerboseShowsCatalogueDebugLines) {
    EXPECT_EQ(run({"search", "ozone"}), 0);
    EXPECT_EQ(err.find("VarCrosswalkManager initialized with"), std::string::npos);
    // The line is logged when the manager is created. Without this reset the manager of the first
    // run would be used again and nothing would be logged.
    zem::var_crosswalk::testing::reset_global_manager();
    EXPECT_EQ(run({"--verbose", "search", "ozone"}), 0);
    // One table is counted, although the folder holds two files.
    EXPECT_NE(err.find("\nVarCrosswalkManager initialized with 1 observation tables\n"), std::string::npos) << err;
    EXPECT_TRUE(zem::log::handlers().empty());  // the tool's handler is gone again

    // A handler already in place stays alone.
    auto capture = zem::log::testing::capture(zem::log::Level::warning);
    zem::var_crosswalk::testing::reset_global_manager();
    EXPECT_EQ(run({"-v", "info", "nothing"}), 1);
    // With a handler in place the tool adds none of its own, even with -v, so the warning reaches
    // the capture and the error stream stays empty.
    EXPECT_EQ(err, "");
    EXPECT_TRUE(capture->has_message("Variable not found: nothing (searched as sfc:nothing)"));
}

// An interrupt ends the tool as it reports it, unless its caller set it to
// be ignored (a script's background job): then it stays ignored, and the
// tool ends with its own status. The program's watcher of interrupts ends
// it, as zem-vars' main sets it up.
TEST_F(ZemVars, InterruptInChildProcess) {
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored" : "handled");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::fflush(nullptr);  // nothing of this process's buffers goes out twice
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's standard output becomes the pipe, so the parent reads what the tool
            // prints to std::cout.
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            // The disposition has to be set before watch(), as a program finds it on starting: an
            // ignored interrupt is expected to stay ignored from then on.
            signal(SIGINT, ignored ? SIG_IGN : SIG_DFL);
            zem::interrupts::watch();
            zem::zem_vars::testing::set_handler("list", [](const Value&, std::ostream& out, std::ostream&) -> int {
                out << "partial";
                // The child interrupts itself halfway through its output, so the test needs no
                // timing between two processes.
                raise(SIGINT);
                struct sigaction now {};
                // A null new action leaves the disposition as it is and just reads it.
                sigaction(SIGINT, nullptr, &now);
                if (now.sa_handler == SIG_IGN) {
                    out << " ignored";
                    return 0;
                }
                // The subcommand works on; the watcher ends the process.
                alarm(60);
                // If the watcher fails to end the process, the alarm does so after 60 seconds.
                // SIGALRM then shows as an end by signal in the parent, and the test fails instead
                // of hanging.
                for (;;) pause();
            });
            std::vector<std::string> args = {"zem-vars", "list"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            const int rc = run_zem_vars(2, argv.data(), std::cout, std::cerr);
            // Reached when the interrupt was ignored. It reports whether the tool left the
            // disposition as it found it.
            struct sigaction after {};
            sigaction(SIGINT, nullptr, &after);
            std::cout << (after.sa_handler == SIG_IGN ? ", ignored after" : ", not ignored after");
            std::cout.flush();
            // _exit keeps the child from running on into the test framework or its exit handlers.
            // It does not flush the streams either, which is why std::cout was flushed just
            // before.
            _exit(rc);
        }
        // As long as the parent holds the write end open, read would wait forever and not see the
        // end of the output.
        close(fds[1]);
        std::string text;
        char buf[256];
        // The loop ends when the child has closed the pipe by ending. Reading before waitpid also
        // keeps a child with much output from blocking on a full pipe.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        // 130 is 128 plus 2, the number of SIGINT, the shell's convention for an interrupted
        // command. It is a normal exit with that status, which the check above requires.
        EXPECT_EQ(WEXITSTATUS(status), ignored ? 0 : 130);
        // In the handled case the partial output is kept, and the message follows on a line of its
        // own on standard output.
        EXPECT_EQ(text, ignored ? "partial ignored, ignored after" : "partial\nInterrupted by user\n");
    }
}

// An interrupt while bash reads a configuration's shell part hands bash and
// what it runs the signal, and the tool ends once they have: none runs on.
TEST_F(ZemVars, AnInterruptWhileTheShellPartRunsLeavesNoProcess) {
    const fs::path marker = user / "command-started";
    const fs::path conf = user / "workflow.conf";
    // The inner shell writes its process ID to a side file and renames it, so the marker is
    // complete as soon as it exists. exec then turns that same process into sleep, and the ID goes
    // on naming it. The single quotes leave $$ to the inner shell; in the outer one it would name
    // bash.
    write(conf, fmt::format("sh -c 'echo $$ > \"{0}.part\"; mv \"{0}.part\" \"{0}\"; exec sleep 60'\n"
                            "MARS_RETRIEVALS=\"sfc_t2m\"\nreturn 0 2>/dev/null || exit 0\n"
                            "[VARIABLE_REGISTRY]\nsfc_t2m,167,Temperature\n",
                            marker.string()));
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's report would mix with the test's own output, and nothing below looks at it.
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        signal(SIGINT, SIG_DFL);
        zem::interrupts::watch();
        std::vector<std::string> args = {"zem-vars", "validate", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        _exit(run_zem_vars(3, argv.data(), std::cout, std::cerr));
    }
    // Waits at most 3000 * 10 ms = 30 s for the command to start, well within the 60 s that it
    // sleeps.
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) usleep(10000);
    ASSERT_TRUE(fs::exists(marker));
    pid_t command = 0;
    std::ifstream(marker) >> command;
    // An ID of 0 would make the kill calls below address the test's own process group.
    ASSERT_GT(command, 0);
    // The signal goes to the tool alone, not to a process group as from a terminal, so bash and
    // sleep end only if the tool passes it on.
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // Signal 0 sends nothing and only asks whether the process exists. The question makes sense
    // after waitpid, when the tool has ended and should have left nothing behind.
    const bool runs = kill(command, 0) == 0;
    EXPECT_FALSE(runs);
    // A command that did survive is ended here, so a failed test does not leave it sleeping.
    if (runs) kill(command, SIGKILL);
}

// Whole runs of the registry tool (zem-var-registry), the launcher (zem, with
// a workflow of the test's own that records what it receives) and the
// validation (zem-vars validate) on the same configurations: each reads a
// variable list as its members and a workflow configuration as the launcher
// runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../test_helpers.hpp"

namespace fs = std::filesystem;

namespace {

using zem_test::write_text;

using zem_test::built_program;

// Runs `argv` with HOME, ZEM_HOME (`zem_home`, else ~/zem) and VIRTUAL_ENV
// set, its output (standard output and error) into `output`; its exit
// status. `before` runs in the child before the program starts.
int run_program(const std::vector<std::string>& argv, const fs::path& user, const fs::path& output,
                const fs::path& zem_home = {}, const std::string& path = {},
                const std::function<void()>& before = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (before) before();
        if (!path.empty()) setenv("PATH", path.c_str(), 1);
        setenv("HOME", user.c_str(), 1);
        setenv("ZEM_HOME", (zem_home.empty() ? user / "zem" : zem_home).c_str(), 1);
        setenv("VIRTUAL_ENV", (user / "venv").c_str(), 1);  // no bash of its own: /bin/bash
        unsetenv("ZEM_TOTAL_MARS_REQUESTS");
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> cargv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "var_id=PARAM" of every request file under `folder` (its subfolders
// included, each name prefixed with the subfolder), sorted.
std::vector<std::string> requests_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file() || e.path().extension() != ".req") continue;
        const std::string text = zem_test::read_file(e.path());
        const std::string head = "# MARS Request for ";
        const std::string id = text.substr(head.size(), text.find('\n') - head.size());
        const auto at = text.find("  PARAM     = ") + 14;
        const std::string sub = fs::relative(e.path().parent_path(), folder).string();
        out.push_back((sub == "." ? "" : sub + ":") + id + "=" + text.substr(at, text.find(",\n", at) - at));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Where a row's workflow configuration stands, as the launcher finds it
// (config/workflows/wf/zem_wf.conf of the tool home) and as the
// validation is given it.
enum class Layout {
    at_its_place,      // the file at its place, the validation given that
    place_links_here,  // its place a link to the file elsewhere, the validation given the file
    link_to_place,     // the file at its place, the validation given a link to it
    workflows_linked,  // the workflows' folder a link to a folder elsewhere, the validation given the file there
};

// A configuration and what each program makes of it.
struct Case {
    std::string name;
    std::string shell_part;  // of the workflow configuration; its sections follow
    std::string sections;    // of the workflow configuration
    std::string myvar;       // the launcher's --myvar= and the registry tool's --vars=; "" none
    std::vector<std::string> requested;  // var_id=PARAM, the same for each experiment and program
    std::string validated{};             // a line of validate's report on the workflow configuration
    std::string param{};                 // the launcher's --param= (the registry tool is not run); "" none
    int status = 0;                      // of the launcher and of the validation of the workflow configuration
    // A workflow that requests no variable unless its command line names
    // them (--myvar=): the launcher, run without, stops (1); the validation
    // passes it with a warning.
    bool needs_myvar = false;
    Layout layout = Layout::at_its_place;
    std::string before_zem_conf{};  // what stands before the sections of zem.conf in this row
};

}  // namespace

// The tool home: the sample tables, whose parameter table holds go3
// (210203), aermr04 (210004), no2 (210121) and q (133), and whose
// observation tables hold O3 and NO2 without a code; zem.conf registers
// pl_SPH (q) and two names the catalogue does not know, and holds a group of
// catalogue names.
TEST(ConfigurationReadings, ListsAndShellPartsReadAsTheLauncherRunsThem) {
    for (const char* name : {"zem", "zem-var-registry", "zem-vars"}) ASSERT_TRUE(fs::exists(built_program(name))) << name;
    const fs::path user = zem_test::scratch_dir("configuration_readings");
    const fs::path home = user / "zem";
    fs::create_directories(user / "venv");
    fs::create_directories(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    // Two parameters whose units would end a field or a line of what the
    // launcher hands its workflow.
    std::ofstream(home / "config/tables/model_variables/ifs-param-db.csv", std::ios::app)
        << "Piped unit;zzpipe;kg|m;999001;grib2;sample\nBroken unit;zzbrk;\"kg\nm\";999002;grib2;sample\n";
    const std::string zem_conf =
        "[VARIABLE_REGISTRY]\npl_SPH,133,Specific humidity\nsfc_NDX,210203,An index\nTMP2,210121,A temperature\n"
        "pl_DUP,133,Given twice\npl_DUP,210203,Given twice\n"
        "[VARIABLE_GROUPS]\nCAT = GO3,AERMR04,pl_SPH\n[MARS_DEFAULTS]\nTYPE = fc\n";
    // The workflow records the request count, the variables and its arguments.
    write_text(home / "bin/zem-workflow",
          "#!/bin/bash\nprintf '%s|%s' \"${ZEM_TOTAL_MARS_REQUESTS-unset}\" \"${ZEM_MARS_VARIABLES_DETAIL-unset}\" "
          "> \"$(dirname \"$0\")/../received\"\n",
          true);

    const std::string steps = "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")\n";
    const std::string registered = "[VARIABLE_GROUPS]\nWSET = sfc_NDX, TMP2\n";
    const std::vector<std::string> ndx_tmp2 = {"sfc_NDX=210203", "sfc_TMP2=210121"};
    // Ten thousand registry lines of the go3 code (210203), sfc_V0 to
    // sfc_V9999, and a group of them all.
    std::string ten_thousand = "[VARIABLE_REGISTRY]\n", all_of_them = "[VARIABLE_GROUPS]\nBIG = sfc_V0";
    for (int i = 0; i < 10000; ++i) ten_thousand += "sfc_V" + std::to_string(i) + ",go3,Variable " + std::to_string(i) + "\n";
    for (int i = 1; i < 10000; ++i) all_of_them += ",sfc_V" + std::to_string(i);
    const std::string comments_alone = "# the groups of a workflow\n# and nothing else\n";
    const std::string groups_alone = "[VARIABLE_GROUPS]\nWCAT = GO3,AERMR04\n";
    const std::string bash_stops = "ERROR: Failed to read the shell part: bash could not read the workflow configuration ";
    const std::vector<Case> cases = {
        // Comma lists of names the catalogue knows and the registry does not.
        {"catalogue names before a registered one", steps + "return 0\n", "", "GO3,AERMR04,pl_SPH",
         {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_GO3=210203"}, ""},
        {"short names of the parameter table", steps + "return 0\n", "", "go3,aermr04,pl_SPH",
         {"pl_SPH=133", "sfc_aermr04=210004", "sfc_go3=210203"}, ""},
        // O3 and NO2 of the observation tables, which have no code, each
        // ask for their own (a warning says how to name one)
        {"observation names", steps + "return 0\n", "", "O3,NO2,pl_SPH",
         {"pl_SPH=133", "sfc_NO2=unknown", "sfc_O3=unknown"}, ""},
        {"a registered name and a catalogue name", steps + "return 0\n", "", "TMP2,AERMR04,pl_SPH",
         {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_TMP2=210121"}, ""},
        {"a group of catalogue names", steps + "return 0\n", "", "@CAT",
         {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_GO3=210203"}, ""},
        {"a group line of the workflow", steps + "MARS_RETRIEVALS=(\"@WCAT\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nWCAT = GO3,AERMR04,pl_SPH\n", "",
         {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_GO3=210203"}, "  Group: @wcat (3 variables)"},
        {"the workflow's selection", steps + "MARS_RETRIEVALS=(\"@WCAT\" \"TMP2\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nWCAT = GO3,AERMR04,pl_SPH\n", "",
         {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_GO3=210203", "sfc_TMP2=210121"},
         "  ✓ @WCAT -> sfc_GO3 (GRIB: 210203), sfc_AERMR04 (GRIB: 210004), pl_SPH (GRIB: 133)"},
        // An element of the workflow's selection that holds a list is its
        // members, whether other elements stand beside it or not; a rename
        // pair in one stays one.
        {"an element holding a list, beside another", steps + "MARS_RETRIEVALS=(\"GO3,AERMR04\" \"pl_SPH\")\nreturn 0\n", "",
         "", {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_GO3=210203"},
         "  ✓ GO3,AERMR04 -> sfc_GO3 (GRIB: 210203), sfc_AERMR04 (GRIB: 210004)"},
        {"an element holding a list, alone", steps + "MARS_RETRIEVALS=(\"GO3,AERMR04\")\nreturn 0\n", "", "",
         {"sfc_AERMR04=210004", "sfc_GO3=210203"}, "  ✓ GO3,AERMR04 -> sfc_GO3 (GRIB: 210203), sfc_AERMR04 (GRIB: 210004)"},
        {"an element holding a rename pair, beside another",
         steps + "MARS_RETRIEVALS=(\"NEWO3,go3\" \"pl_SPH\")\nreturn 0\n", "", "", {"pl_SPH=133", "sfc_NEWO3=210203"},
         "  ✓ NEWO3,go3 -> sfc_NEWO3 (GRIB: 210203)"},
        {"an element holding a rename pair, alone", steps + "MARS_RETRIEVALS=(\"NEWO3,go3\")\nreturn 0\n", "", "",
         {"sfc_NEWO3=210203"}, "  ✓ NEWO3,go3 -> sfc_NEWO3 (GRIB: 210203)"},
        // A rename pair stays one: a GRIB code, a name of the same code, a
        // display name that names no variable.
        {"rename pairs", steps + "return 0\n", "", "GO3,210004,NEWO3,go3,sfc_NDX,go3",
         {"sfc_GO3=210004", "sfc_NDX=210203", "sfc_NEWO3=210203"}, ""},
        {"a new name before a registered one", steps + "return 0\n", "", "NEWO3,go3,pl_SPH",
         {"pl_SPH=133", "sfc_NEWO3=210203"}, ""},
        {"a list given codes by --param=", steps + "return 0\n", "", "GO3,AERMR04",
         {"sfc_AERMR04=4.210", "sfc_GO3=203.210"}, "", "203.210;4.210"},
        // Each way of ending the shell part, the workflow's group of names
        // registered in zem.conf.
        {"return 0", steps + "MARS_RETRIEVALS=(\"@WSET\")\nreturn 0\n", registered, "", ndx_tmp2,
         "    ✓ sfc_NDX (defined in VARIABLE_REGISTRY)"},
        {"return 0 and a comment", steps + "MARS_RETRIEVALS=(\"@WSET\")\nreturn 0 # end\n", registered, "", ndx_tmp2,
         "    ✓ TMP2 (defined in VARIABLE_REGISTRY)"},
        {"a bare return", steps + "MARS_RETRIEVALS=(\"@WSET\")\nreturn\n", registered, "", ndx_tmp2,
         "  Group: @wset (2 variables)"},
        {"return or exit", steps + "MARS_RETRIEVALS=(\"@WSET\")\nreturn 0 2>/dev/null || exit 0\n", registered, "",
         ndx_tmp2, "  Group: @wset (2 variables)"},
        {"return 0 in an if-block before the end",
         steps + "if [ -z \"${ZEM_HOME:-}\" ]; then\n    return 0\nfi\nMARS_RETRIEVALS=(\"@WSET\")\nreturn 0\n", registered,
         "", ndx_tmp2, "  Group: @wset (2 variables)"},
        {"return 0 in a function before the end",
         steps + "finish() {\n    return 0\n}\nMARS_RETRIEVALS=(\"@WSET\")\nfinish\nreturn 0\n", registered, "", ndx_tmp2,
         "  Group: @wset (2 variables)"},
        // The groups and the defaults as the registry reads them: a later
        // line of a name replaces the group, names differing in case are
        // two groups, a line without "=" is ignored, a comment after a value
        // is none of it.
        {"a group named twice", steps + "MARS_RETRIEVALS=(\"@WG\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nWG = TMP2\nWG = pl_SPH\n", "", {"pl_SPH=133"}, "  Group: @wg (1 variables)"},
        {"groups whose names differ in case", steps + "MARS_RETRIEVALS=(\"@WG\" \"@wg\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nWG = TMP2\nwg = pl_SPH\n", "", {"pl_SPH=133", "sfc_TMP2=210121"},
         "    ✓ TMP2 (defined in VARIABLE_REGISTRY)"},
        {"a line without '=' among the groups", steps + "MARS_RETRIEVALS=(\"@WG\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nWG = TMP2\n  pl_SPH\n", "", {"sfc_TMP2=210121"}, "  ⚠ pl_SPH (no '=': ignored)"},
        {"a comment with a percent sign after a default", steps + "MARS_RETRIEVALS=(\"TMP2\")\nreturn 0\n",
         "[MARS_DEFAULTS]\nAREA = 60/-10/35/30 # 100% of EU\n", "", {"sfc_TMP2=210121"}, "  ✓ area = 60/-10/35/30"},
        // A last command that fails, with bash's message, leaves a file
        // read to its end, as the workflow reads it.
        {"a last command that fails", steps + "MARS_RETRIEVALS=(\"@WSET\")\nls /zem-test-nothing-here\nreturn\n",
         registered, "", ndx_tmp2, "  Group: @wset (2 variables)"},
        {"a last function that fails",
         steps + "MARS_RETRIEVALS=(\"@WSET\")\nlook() { ls /zem-test-nothing-here; }\nlook\nreturn\n", registered, "", ndx_tmp2,
         "  Group: @wset (2 variables)"},
        // Registry lines as the registry reads them, each field cut at ","
        // and nothing else in the line read (an INI file's "%", "=", ":",
        // ";", the case of a name, an indented line), the sections as often
        // as they come.
        {"a registry line of two fields", steps + "MARS_RETRIEVALS=(\"pl_TB\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\npl_TB,130\n", "", {"pl_TB=130"}, "  ✓ pl_TB: 130 -> t (GRIB: 130)"},
        {"a registry line of one field", steps + "MARS_RETRIEVALS=(\"pl_t\")\nreturn 0\n", "[VARIABLE_REGISTRY]\npl:t\n", "",
         {"pl_t=130"}, "  ✓ pl_t: pl_t -> t (GRIB: 130)"},
        {"a lookup the catalogue does not know", steps + "MARS_RETRIEVALS=(\"sfc_RAW\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_RAW,zzq9,Asked as written\n", "", {"sfc_RAW=zzq9"},
         "  ⚠ sfc_RAW: zzq9 (not in the catalogue: PARAM = zzq9)"},
        {"percent signs and other specials of an INI file in descriptions",
         steps + "MARS_RETRIEVALS=(\"sfc_PCT\" \"sfc_SEMI\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_PCT,go3,100% of %(x)s [ppb]\nsfc_SEMI,133,a: b = c; d\n", "",
         {"sfc_PCT=210203", "sfc_SEMI=133"}, "  ✓ sfc_PCT: go3 -> go3 (GRIB: 210203)"},
        {"a description and a comment in Latin-1", "# Gr\xfc\xdf" "e\n" + steps + "MARS_RETRIEVALS=(\"sfc_LAT\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_LAT,go3,Ozon \xb5g/m\xb3\n", "", {"sfc_LAT=210203"}, "  ✓ sfc_LAT: go3 -> go3 (GRIB: 210203)"},
        {"names differing in case", steps + "MARS_RETRIEVALS=(\"pl_hu\" \"pl_HU\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\npl_hu,133,a\npl_HU,go3,b\n", "", {"pl_HU=210203", "pl_hu=133"},
         "  ✓ pl_HU: go3 -> go3 (GRIB: 210203)"},
        {"an indented registry line", steps + "MARS_RETRIEVALS=(\"sfc_IA\" \"sfc_IB\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_IA,go3,a\n    sfc_IB,133,b\n", "", {"sfc_IA=210203", "sfc_IB=133"},
         "  ✓ sfc_IB: 133 -> q (GRIB: 133)"},
        {"repeated sections", steps + "MARS_RETRIEVALS=(\"@RG\" \"@RG2\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\npl_R1,133\n[VARIABLE_GROUPS]\nRG = pl_R1\n[VARIABLE_REGISTRY]\npl_R2,go3\n"
         "[VARIABLE_GROUPS]\nRG2 = pl_R2\n",
         "", {"pl_R1=133", "pl_R2=210203"}, "    ✓ pl_R2 (defined in VARIABLE_REGISTRY)"},
        // An identifier given twice: the workflow's later line replaces its
        // earlier one, and replaces the entry of zem.conf that a request
        // finds (the first of the two there).
        {"an identifier the workflow gives twice", steps + "MARS_RETRIEVALS=(\"pl_D\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\npl_D,133\npl_D,go3\n", "", {"pl_D=210203"},
         "    ⚠ not requested: a request for pl_D takes pl_D, PARAM = 210203"},
        {"an identifier zem.conf gives twice", steps + "MARS_RETRIEVALS=(\"pl_DUP\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\npl_DUP,aermr04\n", "", {"pl_DUP=210004"}, "  ✓ pl_DUP: aermr04 -> aermr04 (GRIB: 210004)"},
        // A line the registry drops, or does not read, is asked for in vain;
        // asked for by no run of the workflow, it stops nothing (a warning).
        {"a line of one field the catalogue does not know", steps + "MARS_RETRIEVALS=(\"NOPE9X\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nNOPE9X\n", "", {},
         "  ✗ NOPE9X (ERROR: The selection 'NOPE9X' names what resolves to no variable: 'NOPE9X')", "", 1},
        {"a registry line after the end of its section", steps + "MARS_RETRIEVALS=(\"sfc_LATE\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\n# END OF VARIABLE REGISTRY\nsfc_LATE,zzq9\n", "", {},
         "  ✗ sfc_LATE (ERROR: The selection 'sfc_LATE' names what resolves to no variable: 'sfc_LATE')", "", 1},
        {"lines the registry drops, asked for by no run", steps + "MARS_RETRIEVALS=(\"TMP2\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\n; a note\nNOPE9X\n", "", {"sfc_TMP2=210121"}, "  ⚠ NOPE9X (NOT FOUND)"},
        {"a registry line after the end of its section, asked for by no run", steps + "MARS_RETRIEVALS=(\"TMP2\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\n# END OF VARIABLE REGISTRY\nsfc_LATE,zzq9\n", "", {"sfc_TMP2=210121"},
         "  ⚠ sfc_LATE,zzq9 (not read)"},
        {"a group of a name that names nothing, asked for by no run", steps + "MARS_RETRIEVALS=(\"TMP2\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nBAD = NOPE9X, pl_SPH\n", "", {"sfc_TMP2=210121"}, "    ⚠ NOPE9X (NOT FOUND)"},
        {"a group of a name that names nothing, asked for", steps + "MARS_RETRIEVALS=(\"@BAD\")\nreturn 0\n",
         "[VARIABLE_GROUPS]\nBAD = NOPE9X, pl_SPH\n", "", {}, "    ⚠ NOPE9X (NOT FOUND)", "", 1},
        // A selection that names no variable stops the launcher before any
        // request unless --myvar= names them (see needs_myvar); an element
        // naming nothing beside one that names a variable stops nothing. Lists, repeated elements and a command's output
        // are read as bash leaves them.
        {"no selection", steps + "return 0\n", "", "", {},
         "  ⚠ No variable to request: the launcher runs the workflow only with --myvar=", "", 1, true},
        {"an empty selection", steps + "MARS_RETRIEVALS=()\nreturn 0\n", "", "", {},
         "  ⚠ No variable to request: the launcher runs the workflow only with --myvar=", "", 1, true},
        {"elements naming nothing: empty, a variable not set, a lone semicolon",
         steps + "MARS_RETRIEVALS=(\"\" \"${ZEM_TEST_NOT_SET-}\" \";\")\nreturn 0\n", "", "", {},
         "  ⚠ No variable to request: the launcher runs the workflow only with --myvar=", "", 1, true},
        {"an empty element beside a variable", steps + "MARS_RETRIEVALS=(\"\" \"TMP2\")\nreturn 0\n", "", "",
         {"sfc_TMP2=210121"}, "  ⚠ '' (names no variable)"},
        {"lists, a repeated element and a command's output",
         steps + "MARS_RETRIEVALS=(\"TMP2;pl_SPH\" \"TMP2\" $(echo GO3))\nreturn 0\n", "", "",
         {"pl_SPH=133", "sfc_GO3=210203", "sfc_TMP2=210121"}, "  ✓ TMP2;pl_SPH -> sfc_TMP2 (GRIB: 210121), pl_SPH (GRIB: 133)"},
        {"repeated defaults sections and keys",
         steps + "MARS_RETRIEVALS=(\"TMP2\")\nreturn 0\n", "[MARS_DEFAULTS]\nAREA = 1/2/3/4\nArea = 5/6/7/8\n[MARS_DEFAULTS]\nGRID = 1/1\n",
         "", {"sfc_TMP2=210121"}, "  ✓ grid = 1/1"},
        {"an identifier that names no file", steps + "MARS_RETRIEVALS=(\"sfc_A/B\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_A/B,go3\n", "", {},
         "  ✗ sfc_A/B (ERROR: var_id must be a single path component: 'sfc_A/B')", "", 1},
        // What the launcher refuses to hand the workflow: a variable's
        // field that would end its field or its line of
        // ZEM_A1_MARS_VAR_INFO, a keyword's value that would end it in
        // ZEM_WORKFLOW_OVERRIDES.
        {"a '|' in an identifier", steps + "MARS_RETRIEVALS=(\"sfc_P|Q\")\nreturn 0\n", "[VARIABLE_REGISTRY]\nsfc_P|Q,go3\n",
         "", {}, "  ✗ sfc_P|Q (ERROR: Variable var_id must not hold '|' or a line break: 'sfc_P|Q')", "", 1},
        {"a '|' in a code the catalogue does not know", steps + "MARS_RETRIEVALS=(\"sfc_RAWP\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_RAWP,zz|q\n", "", {},
         "  ✗ sfc_RAWP (ERROR: Variable param must not hold '|' or a line break: 'zz|q')", "", 1},
        {"a '|' in the catalogue's unit", steps + "MARS_RETRIEVALS=(\"sfc_PU\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_PU,zzpipe\n", "", {},
         "  ✗ sfc_PU (ERROR: Variable unit must not hold '|' or a line break: 'kg|m')", "", 1},
        {"a line break in the catalogue's unit", steps + "MARS_RETRIEVALS=(\"sfc_LB\")\nreturn 0\n",
         "[VARIABLE_REGISTRY]\nsfc_LB,zzbrk\n", "", {},
         "  ✗ sfc_LB (ERROR: Variable unit must not hold '|' or a line break: 'kg\\nm')", "", 1},
        {"a ';' in a keyword of the shell part", steps + "MARS_RETRIEVALS=(\"TMP2\")\nGRID=\"1/1;0.5/0.5\"\nreturn 0\n", "",
         "", {}, "  ✗ GRID (ERROR: Workflow override GRID must not hold ';' or a line break: '1/1;0.5/0.5')", "", 1},
        {"a line break in a keyword of the shell part",
         steps + "MARS_RETRIEVALS=(\"TMP2\")\nAREA=$'60/-10\\n35/30'\nreturn 0\n", "", "", {},
         "  ✗ AREA (ERROR: Workflow override AREA must not hold ';' or a line break: '60/-10\\n35/30')", "", 1},
        // What the launcher cannot run fails the validation as well.
        {"a syntax error", steps + "MARS_RETRIEVALS=(\"@WSET\")\nfoo(\nreturn 0\n", registered, "", {},
         "ERROR: Failed to read the shell part: bash could not read the workflow configuration ", "", 1},
        {"no return before the sections", steps + "MARS_RETRIEVALS=(\"@WSET\")\n", registered, "", {},
         "ERROR: Failed to read the shell part: bash could not read the workflow configuration ", "", 1},
        // A workflow's file is read so whatever stands before its sections:
        // comments alone, or nothing, leave bash reading the sections.
        {"comments alone before the sections", "# the groups of a workflow\n# and nothing else\n",
         "[VARIABLE_GROUPS]\nWCAT = GO3,AERMR04\n", "", {},
         "ERROR: Failed to read the shell part: bash could not read the workflow configuration ", "", 1},
        {"nothing before the sections", "", "[VARIABLE_GROUPS]\nWCAT = GO3,AERMR04\n", "", {},
         "ERROR: Failed to read the shell part: bash could not read the workflow configuration ", "", 1},
        // A file of another editor: a byte-order mark, lines ended CRLF.
        {"a byte-order mark before the shell part", "\xEF\xBB\xBF" + steps + "MARS_RETRIEVALS=(\"@WSET\")\nreturn 0\n",
         registered, "", {}, "", "", 1},
        {"lines ended CRLF", "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")\r\nMARS_RETRIEVALS=(\"@WSET\")\r\nreturn 0\r\n",
         "[VARIABLE_GROUPS]\r\nWSET = sfc_NDX, TMP2\r\n", "", {}, "", "", 1},
        // A workflow's place is the file's wherever its name, or the links
        // it goes through, put it: the launcher reads the file at its place.
        {"comments alone before the sections, the place a link to the file", comments_alone, groups_alone, "", {},
         bash_stops, "", 1, false, Layout::place_links_here},
        {"comments alone before the sections, validated through a link to its place", comments_alone, groups_alone, "",
         {}, bash_stops, "", 1, false, Layout::link_to_place},
        {"comments alone before the sections, the workflows' folder a link", comments_alone, groups_alone, "", {},
         bash_stops, "", 1, false, Layout::workflows_linked},
        // The tool home's zem.conf is read for its sections alone: bash
        // never reads what stands before them.
        {"a byte-order mark and a comment before zem.conf's sections", steps + "MARS_RETRIEVALS=(\"TMP2\")\nreturn 0\n",
         "", "", {"sfc_TMP2=210121"}, "", "", 0, false, Layout::at_its_place, "\xEF\xBB\xBF# written by another editor\n"},
        {"a line before zem.conf's sections", steps + "MARS_RETRIEVALS=(\"@CAT\")\nreturn 0\n", "", "",
         {"pl_SPH=133", "sfc_AERMR04=210004", "sfc_GO3=210203"}, "", "", 0, false, Layout::at_its_place, "name = mine\n"},
        // What the launcher hands the workflow in its environment, one value
        // of which takes at most 131,072 bytes: more, and no workflow could
        // be started with it.
        {"a description longer than a value of the environment takes",
         steps + "MARS_RETRIEVALS=(\"sfc_LONG\")\nreturn 0\n", "[VARIABLE_REGISTRY]\nsfc_LONG,133," + std::string(140000, 'x') + "\n",
         "", {}, "  ✗ sfc_LONG (ERROR: ZEM_A1_MARS_VAR_INFO would hand the workflow its 1 variable(s) in ", "", 1},
        {"ten thousand variables of one group", steps + "MARS_RETRIEVALS=(\"@BIG\")\nreturn 0\n", ten_thousand + all_of_them + "\n",
         "", {}, "  ✗ @BIG (ERROR: ZEM_A1_MARS_VAR_INFO would hand the workflow its 10000 variable(s) in ", "", 1},
        {"two of ten thousand registry lines", steps + "MARS_RETRIEVALS=(\"sfc_V0\" \"sfc_V9999\")\nreturn 0\n", ten_thousand,
         "", {"sfc_V0=210203", "sfc_V9999=210203"}, "  ✓ sfc_V9999: go3 -> go3 (GRIB: 210203)"},
        {"a selection naming nothing", steps + "MARS_RETRIEVALS=(\"@WSET\" \"NOPE9\")\nreturn 0\n", registered, "", {},
         "  ✗ NOPE9 (ERROR: The selection 'NOPE9' names what resolves to no variable: 'NOPE9')", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(home / "config/zem.conf", c.before_zem_conf + zem_conf);
        // The file, at its place or where the row's links lead from it; the
        // path the validation is given.
        const fs::path place = home / "config/workflows/wf/zem_wf.conf";
        for (const fs::path& p : {home / "config/workflows", user / "elsewhere", user / "link.conf"}) fs::remove_all(p);
        fs::path workflow = place;
        switch (c.layout) {
            case Layout::at_its_place: break;
            case Layout::place_links_here:
                workflow = user / "elsewhere/mine.conf";
                fs::create_directories(place.parent_path());
                fs::create_symlink(workflow, place);
                break;
            case Layout::link_to_place: fs::create_symlink(place, user / "link.conf"); break;
            case Layout::workflows_linked:
                workflow = user / "elsewhere/flows/wf/zem_wf.conf";
                fs::create_directories(workflow.parent_path());
                fs::create_directory_symlink(user / "elsewhere/flows", home / "config/workflows");
                break;
        }
        write_text(workflow, c.shell_part + c.sections);
        if (c.layout == Layout::link_to_place) workflow = user / "link.conf";
        fs::remove_all(home / "Results");
        fs::remove(home / "received");

        // The registry tool on zem.conf.
        if (!c.myvar.empty() && c.param.empty()) {
            const fs::path out = user / "requests";
            fs::remove_all(out);
            const int status = run_program({built_program("zem-var-registry").string(), "--config", (home / "config/zem.conf").string(),
                                            "--generate-mars", "--vars=" + c.myvar, "--output-dir=" + out.string()},
                                           user, user / "registry.out");
            EXPECT_EQ(status, 0) << zem_test::read_file(user / "registry.out");
            EXPECT_EQ(requests_in(out), c.requested) << zem_test::read_file(user / "registry.out");
        }

        // The launcher: the requests of both experiments, then the workflow.
        std::vector<std::string> argv = {built_program("zem").string(), "e1", "e2", "2024-01-01", "2024-01-31", "wf"};
        if (!c.myvar.empty()) argv.push_back("--myvar=" + c.myvar);
        if (!c.param.empty()) argv.push_back("--param=" + c.param);
        const int status = run_program(argv, user, user / "zem.out");
        const std::string output = zem_test::read_file(user / "zem.out");
        EXPECT_EQ(status, c.status) << output;
        std::vector<std::string> both;
        for (const char* e : {"e1", "e2"}) {
            for (const auto& r : c.requested) both.push_back(std::string(e) + ":" + r);
        }
        std::sort(both.begin(), both.end());
        EXPECT_EQ(requests_in(home / "Results"), both) << output;
        const std::string received = fs::exists(home / "received") ? zem_test::read_file(home / "received") : "";
        EXPECT_EQ(received.substr(0, received.find('|')), c.status == 0 ? std::to_string(both.size()) : "") << output;

        // The validation of the workflow configuration, and of zem.conf.
        for (const fs::path& file : {workflow, home / "config/zem.conf"}) {
            const int checked = run_program({built_program("zem-vars").string(), "validate", file.string()}, user, user / "vars.out");
            const std::string report = zem_test::read_file(user / "vars.out");
            const bool of_workflow = file == workflow;
            EXPECT_EQ(checked, of_workflow && !c.needs_myvar ? c.status : 0) << file << "\n" << report;
            if (!of_workflow || c.status == 0 || c.needs_myvar) {
                EXPECT_TRUE(report.find("\n✓ Validation PASSED") != std::string::npos ||
                            report.find("\n⚠ Validation completed") != std::string::npos)
                    << file << "\n" << report;
            }
            if (of_workflow && !c.validated.empty()) {
                EXPECT_NE(report.find("\n" + c.validated), std::string::npos) << report;
            }
            if (file != workflow) {
                EXPECT_NE(report.find("\n  Group: @cat (3 variables)\n"), std::string::npos) << report;
            }
        }
    }
}

// A workflow that could not be started with what the launcher would hand
// it is refused before any request file is written: its command line and
// environment together take at most a quarter of the stack's limit (never
// under 131,072 bytes), each value fitting on its own. 400 variables of one
// group, whose lines the launcher hands in ZEM_A1_MARS_VAR_INFO (over
// 100,000 bytes), beside an environment of the caller's own of a size
// given, under a stack limit given.
TEST(ConfigurationReadings, AWorkflowThatCouldNotBeStartedIsRefusedBeforeAnyRequest) {
    const fs::path user = zem_test::scratch_dir("configuration_readings_start_size");
    const fs::path home = user / "zem";
    fs::create_directories(user / "venv");
    fs::create_directories(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    write_text(home / "bin/zem-workflow",
               "#!/bin/bash\nprintf '%s' \"${ZEM_TOTAL_MARS_REQUESTS-unset}\" > \"$(dirname \"$0\")/../received\"\n", true);
    std::string lines = "[VARIABLE_REGISTRY]\n", group = "[VARIABLE_GROUPS]\nBIG = sfc_V0";
    for (int i = 0; i < 400; ++i) lines += "sfc_V" + std::to_string(i) + ",go3," + std::string(250, 'd') + "\n";
    for (int i = 1; i < 400; ++i) group += ",sfc_V" + std::to_string(i);
    write_text(home / "config/workflows/wf/zem_wf.conf",
               "SUBSCRIPT_NAMES=(\"A1-MARS\")\nMARS_RETRIEVALS=(\"@BIG\")\nreturn 0\n" + lines + group + "\n");
    const struct Case {
        const char* name;
        rlim_t stack;           // its soft limit, bytes (0: as the test runs)
        std::size_t caller;     // bytes of the caller's own environment beside the test's, in values of at most 75,000
        std::size_t bound;      // what the system takes at most (0: the run goes on)
    } cases[] = {
        {"a stack of 256 KiB (131,072 bytes), 20,000 bytes of the caller's", 256 << 10, 20000, 131072},
        {"a stack of 1 MiB (a quarter: 262,144 bytes), 150,000 bytes of the caller's", 1 << 20, 150000, 262144},
        {"a stack of 1 MiB, 20,000 bytes of the caller's", 1 << 20, 20000, 0},
        {"the test's stack, 150,000 bytes of the caller's", 0, 150000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "Results");
        fs::remove(home / "received");
        const int status = run_program({built_program("zem").string(), "e1", "2024-01-01", "2024-01-31", "wf"}, user,
                                       user / "zem.out", {}, {}, [&c] {
                                           for (std::size_t i = 0, left = c.caller; left > 0; ++i) {
                                               const std::size_t n = std::min<std::size_t>(left, 75000);
                                               setenv(("CALLER_" + std::to_string(i)).c_str(), std::string(n, 'c').c_str(), 1);
                                               left -= n;
                                           }
                                           if (c.stack > 0) {
                                               rlimit stack{};
                                               getrlimit(RLIMIT_STACK, &stack);
                                               stack.rlim_cur = c.stack;
                                               setrlimit(RLIMIT_STACK, &stack);
                                           }
                                       });
        const std::string output = zem_test::read_file(user / "zem.out");
        const std::string received = fs::exists(home / "received") ? zem_test::read_file(home / "received") : "";
        if (c.bound > 0) {
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(requests_in(home / "Results"), std::vector<std::string>{}) << output;
            EXPECT_EQ(received, "") << output;
            EXPECT_NE(output.find("The workflow could not be started: its command line and environment would take "),
                      std::string::npos) << output;
            EXPECT_NE(output.find(" bytes, where the system takes at most " + std::to_string(c.bound) + " "), std::string::npos)
                << output;
            EXPECT_NE(output.find("(ZEM_A1_MARS_VAR_INFO "), std::string::npos) << output;
        } else {
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(requests_in(home / "Results").size(), 400u) << output;
            EXPECT_EQ(received, "400") << output;
        }
    }
}

// A value the launcher hands its workflow from its own command line takes
// more room in the environment than as the launcher's argument
// (--network=<v> is ZEM_CLI_ACTIVE_REGIONS=<v>, 13 bytes more): one that
// fits as the argument but not as one string of the workflow's environment
// (131,072 bytes with its end) is refused before any request file is
// written. The rows at exactly that size, and one byte over, asking for
// AERMR04 of e1 with --myvar= (no workflow configuration: no bash reads a
// shell part before the requests), under the test's own stack limit.
TEST(ConfigurationReadings, AValueTheLauncherHandsFromItsCommandLineFitsOneStringOfTheEnvironment) {
    const fs::path user = zem_test::scratch_dir("configuration_readings_string_size");
    const fs::path home = user / "zem";
    fs::create_directories(user / "venv");
    fs::create_directories(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    write_text(home / "bin/zem-workflow",
               "#!/bin/bash\nprintf '%s' \"${ZEM_TOTAL_MARS_REQUESTS-unset}\" > \"$(dirname \"$0\")/../received\"\n", true);
    const struct Case {
        const char* option;    // as typed, up to its value
        const char* variable;  // what the launcher hands it in
        std::size_t value;     // bytes of the value: "<variable>=<value>" and its end take 131,072 (+ 1 over)
        bool over;
    } cases[] = {
        {"--network=", "ZEM_CLI_ACTIVE_REGIONS", 131072 - 24, false},
        {"--network=", "ZEM_CLI_ACTIVE_REGIONS", 131072 - 24 + 1, true},
        {"-region=", "ZEM_CLI_PLOT_REGIONS", 131072 - 22 + 1, true},
        {"--station_selection=", "ZEM_CLI_STATION_SELECTION", 131072 - 27 + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " of " + std::to_string(c.value) + " bytes");
        ASSERT_EQ(std::string(c.variable).size() + 1 + c.value + 1, 131072u + (c.over ? 1 : 0));
        fs::remove_all(home / "Results");
        fs::remove(home / "received");
        const int status = run_program({built_program("zem").string(), "e1", "2024-01-01", "2024-01-31", "--myvar=AERMR04",
                                        c.option + std::string(c.value, 'a')},
                                       user, user / "zem.out");
        const std::string output = zem_test::read_file(user / "zem.out");
        const std::string received = fs::exists(home / "received") ? zem_test::read_file(home / "received") : "";
        if (c.over) {
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(requests_in(home / "Results"), std::vector<std::string>{}) << output;
            EXPECT_EQ(received, "") << output;
            EXPECT_NE(output.find(std::string("The workflow could not be started: the environment variable '") + c.variable +
                                  "' would take 131073 bytes, where one string of a program's command line or "
                                  "environment takes at most 131072"),
                      std::string::npos)
                << output;
        } else {
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(requests_in(home / "Results"), std::vector<std::string>{"e1:sfc_AERMR04=210004"}) << output;
            EXPECT_EQ(received, "1") << output;
        }
    }
}

// The validation reads a workflow configuration in the tool home the
// launcher runs with (ZEM_HOME), its catalogue and its zem.conf, where the
// user's ~/zem has neither tables nor the name registered.
TEST(ConfigurationReadings, ValidationReadsTheLaunchersToolHome) {
    const fs::path user = zem_test::scratch_dir("configuration_readings_home");
    const fs::path home = user / "elsewhere";
    fs::create_directories(user / "venv");
    write_text(user / "zem/config/zem.conf", "[VARIABLE_REGISTRY]\npl_SPH,133,Specific humidity\n");
    fs::create_directories(home);
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home/config", home / "config", fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    write_text(home / "config/zem.conf", "[VARIABLE_REGISTRY]\nXNEW,go3,A new name\n");
    write_text(home / "bin/zem-workflow", "#!/bin/bash\nexit 0\n", true);
    const fs::path workflow = home / "config/workflows/wf/zem_wf.conf";
    write_text(workflow, "SUBSCRIPT_NAMES=(\"A1-MARS\")\nMARS_RETRIEVALS=(\"@OG\")\nreturn 0\n[VARIABLE_GROUPS]\nOG = XNEW, AERMR04\n");

    const int status = run_program({built_program("zem").string(), "e1", "2024-01-01", "2024-01-31", "wf"}, user,
                                   user / "zem.out", home);
    EXPECT_EQ(status, 0) << zem_test::read_file(user / "zem.out");
    EXPECT_EQ(requests_in(home / "Results"), (std::vector<std::string>{"e1:sfc_AERMR04=210004", "e1:sfc_XNEW=210203"}));

    const int checked = run_program({built_program("zem-vars").string(), "validate", workflow.string()}, user,
                                    user / "vars.out", home);
    const std::string report = zem_test::read_file(user / "vars.out");
    EXPECT_EQ(checked, 0) << report;
    for (const char* line : {"    ✓ XNEW (defined in VARIABLE_REGISTRY)\n", "    ✓ AERMR04 -> aermr04 (GRIB: 210004)\n",
                             "  ✓ @OG -> sfc_XNEW (GRIB: 210203), sfc_AERMR04 (GRIB: 210004)\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    }
}

// The sample workflow sources the shell part as the launcher reads it: a
// keyword taken from a variable that is not set is empty in both, where the
// workflow stopped at it ("unbound variable") after the launcher had
// written the requests.
TEST(ConfigurationReadings, TheSampleWorkflowReadsTheShellPartAsTheLauncher) {
    const fs::path user = zem_test::scratch_dir("configuration_readings_sample");
    const fs::path home = user / "zem";
    fs::create_directories(user / "venv");
    fs::create_directories(user / "obs");
    fs::create_directories(user / "mod");
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", home, fs::copy_options::recursive);
    write_text(home / "config/tables/obs_database/ghost_marker.csv", "x\n");
    write_text(user / "bin/zem-py", "#!/bin/bash\ncp \"$1\" \"$HOME/run.json\"\n", true);
    write_text(home / "config/workflows/wf/zem_wf.conf",
          "SUBSCRIPT_NAMES=(\"A1-MARS\" \"E1-EVAL\")\nMARS_RETRIEVALS=(\"NH3\")\nGRID=${ZEM_TEST_NO_GRID}\n"
          "NETWORK=\"ebas\"\nOBS_PATH=\"$HOME/obs\"\nMOD_PATH=\"$HOME/mod\"\nreturn 0\n");
    const int status = run_program({built_program("zem").string(), "e1", "2024-01-01", "2024-01-31", "wf"}, user,
                                   user / "zem.out", {}, (user / "bin").string() + ":/usr/bin:/bin");
    const std::string output = zem_test::read_file(user / "zem.out");
    EXPECT_EQ(status, 0) << output;
    // NH3 of zem.conf (19.217, code 217019 in the tables), without the default GRID, which the file set empty
    const std::string request = zem_test::read_file(home / "Results/e1/mars_e1_sfc_NH3.req");
    EXPECT_NE(request.find("  PARAM     = 217019,\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("GRID"), std::string::npos) << request;
    ASSERT_TRUE(fs::exists(user / "run.json")) << output;
    const std::string json = zem_test::read_file(user / "run.json");
    EXPECT_NE(json.find("\"obs_type\": \"ebas\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"mod_path\": \"" + (user / "mod").string() + "\""), std::string::npos) << json;
}

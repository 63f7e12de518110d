/*
 * Runs the variable registry from configuration text through to its results: parsed records, split
 * selections, resolved variables, listings, shell export, request files and the command-line tool.
 * Most tests share a fixture that builds a small tool home with its own tables, writes a
 * configuration there and parses it into a registry, whose public maps and vectors a test may then
 * read or replace. The catalogue manager behind the lookups is one global object, so it is dropped
 * before and after a fixture test and before a simulated tool run. Parse warnings go to a string
 * stream, while warnings of later lookups are read from the captured log.
 */
#include "zem/catalogue/var_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../log_checks.hpp"
#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace fs = std::filesystem;
using namespace zem::var_registry;
using zem::log::Level;

namespace {

// A tool home with one observation table (O3, NO2) and one model table
// (go3, nh3, 2t, o3) in a scratch folder; zem.conf written per test.
class Registry : public zem_test::LogCheckedTest {
protected:
    // The base class goes first because it sets up the log capture that later checks read. The
    // global manager is dropped before the tables are written, so that a manager made for another
    // test's home cannot answer this test's lookups.
    void SetUp() override {
        LogCheckedTest::SetUp();
        zem::var_crosswalk::testing::reset_global_manager();
        const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The folder carries the test's name, so tests do not find each other's tables or
        // requests.
        home = zem_test::scratch_dir("var_registry_" + test_name);
        // A catalogue without GHOST tables looks for the GHOST software in
        // the user's home: a home of the test's own.
        user_home.emplace("HOME", zem_test::scratch_dir("var_registry_user_" + test_name).string());
        const fs::path tables = home / "config/tables";
        write(tables / "obs_database/ghost_marker.csv", "x\n");
        // Neither row gives a GRIB code, which is why a plain O3 resolves to the param "unknown"
        // in the tests below. The description of O3 is the text that turns up in parsed records
        // and request headers; that of NO2 is left empty.
        write(tables / "obs_database/ebas_variables.csv",
              "variable,native_name,unit,coordinate_time,coordinate_lat,coordinate_lon,coordinate_lev,description\n"
              "O3,ozone,ug/m3,time,lat,lon,unknown,Surface ozone\n"
              "NO2,no2,ug/m3,time,lat,lon,unknown,\n");
        // The ID column supplies the param: a lookup of go3 gives 210203, nh3 gives 217019 and 2t
        // gives 167. The Name column becomes the description when a configuration line brings
        // none.
        write(tables / "model_variables/ifs.csv",
              "Name;Short name;Units;ID\n"
              "GEMS ozone;go3;kg kg**-1;210203\n"
              "Ammonia;nh3;kg kg**-1;217019\n"
              "2 metre temperature;2t;K;167\n");
        // The key "ifs" in this file is what the tests hand to _load_table_by_key; it leads to
        // ifs.csv.
        write(tables / "model_variables/table_registry.csv",
              "table_key,table_file,table_class,fallback_key,description\nifs,ifs.csv,IFSParameterTable,,\n");
        write(tables / "model_variables/model_name_table.csv", "model_name,table_key\nIFS,ifs\n");
    }
    // Undoes SetUp in reverse: the manager goes while HOME still points to the test's own folder,
    // then the override of HOME ends, and the base class comes last.
    void TearDown() override {
        zem::var_crosswalk::testing::reset_global_manager();
        user_home.reset();
        LogCheckedTest::TearDown();
    }

    // Replaces a file that is already there. Binary mode keeps the line ends as given, and the
    // temporary stream closes at the end of its statement, so the text is on disk when the
    // function returns.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The default name lies two folders below the home, and that depth matters: the registry
    // derives its home from the configuration path. Pass another name for a second file, or it
    // overwrites the first.
    std::string conf(const std::string& text, const std::string& name = "config/zem.conf") {
        write(home / name, text);
        return (home / name).string();
    }
    // Rewrites the same zem.conf on each call and empties the warnings first, so the stream holds
    // just what the latest parse reported. Registries made earlier stay usable, because they have
    // already parsed their text.
    VariableRegistry make(const std::string& text, const std::optional<std::string>& workflow = std::nullopt) {
        warnings.str("");
        return VariableRegistry(conf(text), workflow, warnings);
    }

    // Keeps the order of the input, so a comparison checks the order of a selection as well as its
    // content, for example "sfc_O3=unknown" before "sfc_NO2=unknown".
    static std::vector<std::string> ids(const std::vector<VariablePtr>& vars) {
        std::vector<std::string> out;
        for (const auto& v : vars) out.push_back(v->var_id + "=" + v->param);
        return out;
    }

    fs::path home;
    // Optional so that the override can begin in SetUp, once the test's name is known, and end in
    // TearDown before the base class finishes.
    std::optional<zem_test::ScopedEnv> user_home;
    std::ostringstream warnings;
};

}  // namespace

// ---------------------------------------------------------------------------
// Variable record

TEST(RegistryVariable, IdentifierTable) {
    // A colon is stored as an underscore; then a leading sfc_, pl_ or ml_ is cut off as the level
    // type and the rest is myvar. Without such a prefix the level type is sfc and myvar is the
    // whole stored name.
    struct Case {
        const char* given;
        const char* stored;
        const char* levtype;
        const char* myvar;
    };
    // "pl:O3" is stored as pl_O3 and splits into pl and O3. Just the first underscore separates,
    // so pl_O3_x leaves O3_x. The prefix match depends on case and needs the separator: SFC_O3 and
    // a bare pl count as plain surface names, while "pl_" is a pressure-level variable with an
    // empty name.
    for (const Case& c : std::vector<Case>{{"O3", "O3", "sfc", "O3"},
                                           {"pl:O3", "pl_O3", "pl", "O3"},
                                           {"sfc_PM2.5", "sfc_PM2.5", "sfc", "PM2.5"},
                                           {"ml_NH4", "ml_NH4", "ml", "NH4"},
                                           {"pl_O3_x", "pl_O3_x", "pl", "O3_x"},
                                           {"NO_2", "NO_2", "sfc", "NO_2"},
                                           {"SFC_O3", "SFC_O3", "sfc", "SFC_O3"},
                                           {"pl_", "pl_", "pl", ""},
                                           {"pl:", "pl_", "pl", ""},
                                           {"pl", "pl", "sfc", "pl"},
                                           {"a:b:c", "a_b_c", "sfc", "a_b_c"}}) {
        Variable v(c.given, "go3");
        EXPECT_EQ(v.var_id, c.stored) << c.given;
        EXPECT_EQ(v.levtype, c.levtype) << c.given;
        EXPECT_EQ(v.myvar, c.myvar) << c.given;
    }
    EXPECT_EQ(Variable("sfc_O3", "unknown").repr(), "Variable(sfc_O3: unknown)");
    EXPECT_EQ(Variable("O3", "x").description, "");
}

// ---------------------------------------------------------------------------
// Configuration file

TEST_F(Registry, RegistryLines) {
    // One line for each form: a bare name takes param and description from the catalogue;
    // "O3x,go3" takes 210203 and "GEMS ozone" from the model table; a literal code such as 999.999
    // is kept as typed. A lookup that succeeds adds the sfc_ prefix to the id, but O3y with its
    // literal code keeps its id unprefixed. A fourth field has no effect on the record, and the
    // END marker closes the section, so NO2 is not read.
    auto r = make(
        "[VARIABLE_REGISTRY]\n"
        "  sfc_O3  \n"
        "pl:O4\n"
        "pl:O3,go3,Ozone\n"
        "O3x,go3\n"
        "O3y,999.999,Ozone # comment\n"
        "sfc_Z,\n"
        "O3z,go3,Ozone,surface\n"
        "sfc_O3 # ozone\n"
        "# END OF VARIABLE REGISTRY\n"
        "NO2\n");
    std::vector<std::string> got;
    for (const auto& v : r.variables) got.push_back(v->var_id + "|" + v->param + "|" + v->description);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "sfc_O3|unknown|Surface ozone",
                       "pl_O3|210203|Ozone",
                       "sfc_O3x|210203|GEMS ozone",
                       "O3y|999.999|Ozone",
                       "sfc_Z||",
                       "sfc_O3z|210203|Ozone",
                   }));
    // Index 0 is sfc_O3, found in the catalogue and so linked to a definition. Index 3 is O3y,
    // since the unresolved pl:O4 takes no place in the vector; its literal code gives it no
    // definition.
    EXPECT_TRUE(r.variables[0]->_var_def);
    EXPECT_FALSE(r.variables[3]->_var_def);
    // A line that cannot be resolved is dropped with a warning that quotes it as typed. The
    // comment in "sfc_O3 # ozone" stays part of the name there, whereas the comment after a third
    // field, as on the O3y line, is cut off.
    EXPECT_EQ(warnings.str(),
              "Warning: Could not resolve variable: pl:O4\n"
              "Warning: Could not resolve variable: sfc_O3 # ozone\n");
}

// An END marker closes whichever section is open, so "END OF MARS DEFAULTS" ends the groups and
// IGNORED is lost. A repeated header opens its section again, which brings in LATER, and lines
// under an unknown header such as [OTHER] are skipped.
TEST_F(Registry, SectionsAndMarkers) {
    auto r = make(
        "CLASS=od\n"
        "[VARIABLE_GROUPS]\n"
        "EAC5_SFC = O3, NO2 # surface set\n"
        "RENAMES = O3,203.210;NH3,19.217\n"
        "no equals sign\n"
        "END OF MARS DEFAULTS\n"
        "IGNORED = O3\n"
        "[VARIABLE_GROUPS]\n"
        "LATER = O3\n"
        "[OTHER]\n"
        "SKIPPED = O3\n"
        "[variable_registry]\n"
        "[MARS_DEFAULTS]\n"
        "CLASS = rd\n"
        "CLASS = od\n"
        "class = x\n"
        "GRID = a=b # grid\n"
        "[MARS_DEFAULTS]\n"
        "TYPE = fc\n");
    std::vector<std::string> names;
    for (const auto& [k, v] : r.groups) names.push_back(k + ":" + zem::join(v, "|"));
    // Groups stay in the order of the file. "O3, NO2" becomes two members, while the semicolon
    // form keeps "O3,203.210" together as one rename pair.
    EXPECT_EQ(names, (std::vector<std::string>{"EAC5_SFC:O3|NO2", "RENAMES:O3,203.210|NH3,19.217", "LATER:O3"}));
    std::vector<std::string> defaults;
    for (const auto& [k, v] : r.mars_defaults) defaults.push_back(k + "=" + v);
    // A repeated key keeps its first place and takes the later value, so CLASS ends as od. Keys
    // differ by case, which leaves class as an entry of its own, and a line is split at its first
    // equals sign, so GRID holds "a=b".
    EXPECT_EQ(defaults, (std::vector<std::string>{"CLASS=od", "class=x", "GRID=a=b", "TYPE=fc"}));

    auto empty = make("nothing here\n");
    EXPECT_TRUE(empty.variables.empty());
    EXPECT_TRUE(empty.groups.empty());
    EXPECT_TRUE(empty.mars_defaults.empty());
}

// A workflow file laid over the main one: variables are replaced by id, groups by name and
// defaults by key, and what the workflow does not mention stays as the main file gave it.
TEST_F(Registry, WorkflowOverrides) {
    get_var_crosswalk_manager(home)->_load_table_by_key("ifs");
    // A workflow file is also a shell script, so lines ahead of the first section must not disturb
    // the parse: CLASS ends as the od of the section, not the xx above it. NEW is given twice here
    // and the later line wins, leaving one sfc_NEW with param 167.
    const std::string workflow = conf(
        "CLASS=\"xx\"\n"
        "return 0\n"
        "[VARIABLE_REGISTRY]\n"
        "O3x,nh3,Replaced\n"
        "NEW,go3\n"
        "NEW,2t,Later duplicate\n"
        "[VARIABLE_GROUPS]\n"
        "A = NO2\n"
        "C = O3\n"
        "[MARS_DEFAULTS]\n"
        "CLASS = od\n",
        "config/workflows/wf/zem_wf.conf");
    auto r = make(
        "[VARIABLE_REGISTRY]\n"
        "O3x,go3\n"
        "sfc_O3\n"
        "O3x,2t\n"
        "[VARIABLE_GROUPS]\n"
        "A = O3, NO2\n"
        "B = O3\n"
        "[MARS_DEFAULTS]\n"
        "CLASS = rd\n"
        "TYPE = fc\n",
        workflow);
    // The main file gives sfc_O3x twice: the workflow's line replaces the
    // first, the one a request finds.
    EXPECT_EQ(ids(r.variables), (std::vector<std::string>{"sfc_O3x=217019", "sfc_O3=unknown", "sfc_O3x=167",
                                                          "sfc_NEW=167"}));
    EXPECT_EQ(r.variables[0]->description, "Replaced");
    EXPECT_EQ(r._resolve_variable("O3x")->param, "217019");
    // The workflow's group A replaces the main one as a whole, with no merging of members. With B
    // from the main file and C from the workflow that makes three groups.
    EXPECT_EQ(r.groups.at("A"), std::vector<std::string>{"NO2"});
    EXPECT_EQ(r.groups.size(), 3u);
    EXPECT_EQ(r.mars_defaults.at("CLASS"), "od");
    EXPECT_EQ(r.mars_defaults.at("TYPE"), "fc");

    // A missing workflow file is skipped; an empty text counts as none.
    auto skipped = make("[VARIABLE_REGISTRY]\nsfc_O3\n", (home / "nope.conf").string());
    EXPECT_EQ(skipped.variables.size(), 1u);
    auto none = make("[VARIABLE_REGISTRY]\nsfc_O3\n", "");
    EXPECT_FALSE(none.workflow_config_file);
}

TEST_F(Registry, MissingConfigAndHome) {
    // Caught by hand rather than with EXPECT_THROW because the message must name the full path.
    // FAIL guards against the constructor returning normally.
    try {
        VariableRegistry((home / "config/missing.conf").string());
        FAIL();
    } catch (const zem::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Config file not found: " + (home / "config/missing.conf").string());
    }
    // The catalogue was made all the same, with the home two folders up.
    ASSERT_TRUE(zem::var_crosswalk::testing::global_manager());
    EXPECT_EQ(zem::var_crosswalk::testing::global_manager()->zem_home, home);
    EXPECT_ANY_THROW(VariableRegistry(""));  // the current folder is not a file
}

// ---------------------------------------------------------------------------
// Selection splitting

TEST_F(Registry, SmartSplit) {
    // An empty configuration registers no names, so the splits below rest on the catalogue tables
    // alone.
    auto r = make("");
    using V = std::vector<std::string>;
    // Semicolons separate first, and empty pieces between them are dropped. Within a piece, a name
    // followed by something that names no variable forms a rename pair: "O3,NH3x,pl" gives
    // "O3,NH3x" and then "pl". An empty second field closes a pair too, so "O3,,NH3" gives "O3,"
    // and "NH3". A blank selection still yields one empty item, not an empty list.
    struct Case {
        std::string text;
        V items;
    };
    // Two names that each name a variable (O3 and NO2 of the observation
    // table without a code, go3 and nh3 of the model table) are two items
    // whether the model table is loaded or not; a GRIB code, or a name that
    // names no variable, closes a rename pair.
    const std::vector<Case> cases = {
        {"O3,203.210;NH3,19.217", {"O3,203.210", "NH3,19.217"}},
        {"O3,NH3", {"O3", "NH3"}},
        {"O3,go3", {"O3", "go3"}},
        {"O3,203.210", {"O3,203.210"}},
        {"pl:O3,go3,NH3", {"pl:O3", "go3", "NH3"}},
        {"sfc_O3,sfc_NO2", {"sfc_O3", "sfc_NO2"}},
        {"", {""}},
        {"   ", {""}},
        {";;O3; ;NO2 , x;", {"O3", "NO2 , x"}},
        {"O3,", {"O3,"}},
        {",203.210,NO2", {",203.210", "NO2"}},
        {",NO2", {"", "NO2"}},
        {"O3,,NH3", {"O3,", "NH3"}},
        {" O3 , go3 ", {"O3", "go3"}},
        {"NO2,NH3,pl_O3", {"NO2", "NH3", "pl_O3"}},
        {"O3,@EAC5_SFC", {"O3", "@EAC5_SFC"}},
        {"@EAC5_SFC,19.217", {"@EAC5_SFC,19.217"}},
        {"O3,nh3", {"O3", "nh3"}},
        {"O3,NH3x,pl", {"O3,NH3x", "pl"}},
        {"O3,²³", {"O3,²³"}},
        {"OZONE9,nh3x,pl_O3", {"OZONE9,nh3x", "pl_O3"}},
    };
    // The same table runs before and after the model table is loaded, because a selection must not
    // change its meaning with what earlier lookups happened to load.
    for (const auto& c : cases) EXPECT_EQ(r._smart_split_variables(c.text), c.items) << c.text;
    r.manager->_load_table_by_key("ifs");
    for (const auto& c : cases) EXPECT_EQ(r._smart_split_variables(c.text), c.items) << c.text;
    // a new display name before a name of the model table
    EXPECT_EQ(r._smart_split_variables("OZONE9,go3"), V{"OZONE9,go3"});
    // OZONE9 names no variable, so here it closes the pair that go3 opens, and pl_O3 then stands
    // alone. In the line before it comes first and acts as the new display name for go3.
    EXPECT_EQ(r._smart_split_variables("go3,OZONE9,pl_O3"), (V{"go3,OZONE9", "pl_O3"}));
    // The elements of a workflow's selection: each a list of its own, never
    // one pair with the next.
    for (const auto& [elements, selection] : std::vector<std::pair<V, std::string>>{
             {{"O3,NH3", "go3"}, "O3;NH3;go3"},
             {{"O3,NH3"}, "O3;NH3"},
             {{"OZONE9,go3", "NH3"}, "OZONE9,go3;NH3"},
             {{"OZONE9,go3"}, "OZONE9,go3;"},
             {{"O3", "203.210"}, "O3;203.210"},
             {{"O3;NO2,go3", ",NH3"}, "O3;NO2,go3;NH3"},
             {{"", " "}, ""},
         }) {
        // Items are joined with semicolons. A semicolon also changes how a comma is read: "O3,go3"
        // alone is two variables, but "O3,go3;" is one rename pair. This is why a lone pair gets a
        // closing semicolon, as in "OZONE9,go3;", which keeps it a pair when the text is split
        // again.
        EXPECT_EQ(r.selection_of_elements(elements), selection) << zem::join(elements, "|");
    }

    // The check does not ask for a well-formed code: "." and "1..2" both pass as lookup names. A
    // name with a level prefix, such as pl_x, does not.
    EXPECT_TRUE(r._is_lookup_name("."));
    EXPECT_TRUE(r._is_lookup_name("1..2"));
    EXPECT_FALSE(r._is_lookup_name("pl_x", "sfc_y"));
    EXPECT_TRUE(r._is_lookup_name("LONGNAME", "plume"));    // rule 7
    EXPECT_FALSE(r._is_lookup_name("LONGNAMES", "plume"));  // nine characters
    EXPECT_FALSE(r._is_lookup_name("NH3"));
}

// ---------------------------------------------------------------------------
// Resolution and groups

TEST_F(Registry, Resolution) {
    // The model table is loaded into the global manager of this home before the registry is made,
    // so both work with the same tables.
    get_var_crosswalk_manager(home)->_load_table_by_key("ifs");
    auto r = make(
        "[VARIABLE_GROUPS]\n"
        "G1 = O3, NO2, missing\n"
        "G2 = NO2; sfc_O3\n"
        "EMPTY =\n");
    // _resolve_variable takes one item and does no splitting, so "O3,go3" is a rename here: id
    // sfc_O3 with the param of go3, 210203. An unknown level prefix is kept in the id, as in
    // xyz_O3. An item that cannot be resolved gives a null pointer, shown as an empty result.
    struct Case {
        std::string spec;
        std::string result;  // var_id=param, or "" for none
    };
    for (const auto& c : std::vector<Case>{
             {"O3", "sfc_O3=unknown"},
             {"pl:O3", "pl_O3=unknown"},
             {"O3,go3", "sfc_O3=210203"},
             {"pl:O3,go3", "pl_O3=210203"},
             {"sfc_O3,203.210", "sfc_O3=203.210"},
             {"O3,203.210", "sfc_O3=203.210"},
             {"xyz:O3,go3", "xyz_O3=210203"},
             {"O3,", ""},
             {"nothing", ""},
         }) {
        auto v = r._resolve_variable(c.spec);
        EXPECT_EQ(v ? v->var_id + "=" + v->param : "", c.result) << c.spec;
    }
    // The message ends right after the colon because the lookup name in "O3," is empty.
    EXPECT_TRUE(logged(Level::warning, "Lookup name not found in rename syntax: "));
    EXPECT_TRUE(logged(Level::warning, "Variable not found: nothing"));

    // No selection means no variables, not the whole registry. The listing and the tool's --list
    // rely on the same rule and report 0 variables.
    EXPECT_TRUE(r.get_variables().empty());
    EXPECT_TRUE(r.get_variables("").empty());
    // O3 and sfc_O3 resolve to the same id, so the second is dropped and the first keeps its
    // place. The next check shows the same across groups: G2 lists NO2 before sfc_O3, yet the
    // order set by G1 stands.
    EXPECT_EQ(ids(r.get_variables("O3;sfc_O3;NO2")), (std::vector<std::string>{"sfc_O3=unknown", "sfc_NO2=unknown"}));
    EXPECT_EQ(ids(r.get_variables("@G1;@G2")), (std::vector<std::string>{"sfc_O3=unknown", "sfc_NO2=unknown"}));
    EXPECT_TRUE(logged(Level::warning, "Could not resolve variable in group @G1: missing"));
    EXPECT_EQ(ids(r.get_variables("O3,203.210;NH3,19.217")),
              (std::vector<std::string>{"sfc_O3=203.210", "sfc_NH3=19.217"}));
    // Unresolved names give an empty result here and are merely logged. An unknown group is
    // treated more strictly and throws, with the available groups listed in sorted order rather
    // than in file order.
    EXPECT_TRUE(r.get_variables("nothing;none").empty());
    EXPECT_TRUE(r.get_variables("   ").empty());
    try {
        r.get_variables("O3;@G3");
        FAIL();
    } catch (const zem::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown group: @G3. Available groups: EMPTY, G1, G2");
    }
    EXPECT_THROW(r.get_variables("@"), zem::ValueError);

    // A configured variable wins over the catalogue.
    auto configured = make("[VARIABLE_REGISTRY]\nsfc_O3,go3,Configured\npl:O3,go3\n");
    // The comparisons are between pointers, so the lookup must return the configured record itself
    // and not a copy with equal fields. A bare O3 finds it too, as sfc is the default level type.
    const auto& own = configured.variables[0];
    for (const char* spec : {"sfc_O3", "sfc:O3", "O3"}) EXPECT_EQ(configured._resolve_variable(spec), own) << spec;
    EXPECT_EQ(configured._resolve_variable("pl:O3"), configured.variables[1]);
    // The configured records are matched by case, so "PL:O3" misses the second one and falls
    // through to the catalogue, which builds a new record with the prefix in lower case.
    auto upper = configured._resolve_variable("PL:O3");
    ASSERT_TRUE(upper);
    EXPECT_NE(upper, configured.variables[1]);
    EXPECT_EQ(upper->var_id, "pl_O3");
}

// ---------------------------------------------------------------------------
// Listings and shell export

TEST_F(Registry, Listings) {
    get_var_crosswalk_manager(home)->_load_table_by_key("ifs");
    auto r = make(
        "[VARIABLE_REGISTRY]\n"
        "ml_NH4,nh3\n"
        "pl:O3,go3\n"
        "ABCDEFGHIJKLMNOPQRSTUVWXY,go3,Long one\n"
        "sfc_E,x\n"
        "[VARIABLE_GROUPS]\n"
        "b = O3\n"
        "A = O3,203.210;NH3\n"
        "E = ;\n");
    // Sorting goes by character code, so the upper-case A and E come before b. A group holding
    // nothing but a semicolon is listed with no members and a count of 0.
    EXPECT_EQ(r.list_groups(),
              "Available Variable Groups (3)\n" + std::string(70, '=') +
                  "\n\n"
                  "@A\n  Variables: O3,203.210, NH3\n  Count: 2\n\n"
                  "@E\n  Variables: \n  Count: 0\n\n"
                  "@b\n  Variables: O3\n  Count: 1\n\n");
    // Sections come in the order surface, pressure, model levels, whatever the order of the
    // selection, which starts with ml_NH4 here. The id is padded to 20 characters and the param to
    // 15, with a space after each. The long id has 29 characters: it is printed in full and pushes
    // the rest of its row to the right.
    EXPECT_EQ(r.list_variables("ml_NH4;pl:O3;ABCDEFGHIJKLMNOPQRSTUVWXY;sfc_E"),
              "ZEM Variable Registry (4 variables)\n" + std::string(70, '=') +
                  "\n\n"
                  "Surface (2 variables)\n" +
                  std::string(70, '-') +
                  "\n"
                  "  sfc_ABCDEFGHIJKLMNOPQRSTUVWXY 210203          Long one\n"
                  "  sfc_E                x               \n"
                  "\n"
                  "Pressure Levels (1 variables)\n" +
                  std::string(70, '-') +
                  "\n"
                  "  pl_O3                210203          GEMS ozone\n"
                  "\n"
                  "Model Levels (1 variables)\n" +
                  std::string(70, '-') +
                  "\n"
                  "  ml_NH4               217019          Ammonia\n"
                  "\n");
    EXPECT_EQ(r.list_variables(), "ZEM Variable Registry (0 variables)\n" + std::string(70, '=') + "\n\n");
    auto empty = make("");
    EXPECT_EQ(empty.list_groups(), "No variable groups defined.\n");
}

// The five params hold the characters that matter to bash inside double quotes, plus a space. The
// text is compared first, then a real bash sources it and prints the values back.
TEST_F(Registry, ShellExportSourcedByBash) {
    auto r = make(
        "[VARIABLE_REGISTRY]\n"
        "sfc_A,a b\n"
        "sfc_B,\"\n"
        "sfc_C,`id`\n"
        "sfc_D,$(touch x)\n"
        "sfc_E,back\\slash\n");
    // An empty selection writes a count of 0 and no arrays, so a script can test MARS_COUNT before
    // it touches the others.
    EXPECT_EQ(make("").export_shell_format(), "# No variables selected\nMARS_COUNT=0\n");
    const std::string text = r.export_shell_format("sfc_A;sfc_B;sfc_C;sfc_D;sfc_E");
    // A double quote, backtick, dollar sign and backslash each get a backslash in front, since
    // bash still interprets them inside double quotes. The space needs nothing more than the
    // quotes.
    EXPECT_NE(text.find("MARS_PARAMS=(\"a b\" \"\\\"\" \"\\`id\\`\" \"\\$(touch x)\" \"back\\\\slash\")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MARS_COUNT=5\nexport MARS_PARAMS MARS_LEVTYPES MARS_MYVARS MARS_COUNT\n"), std::string::npos);

    const fs::path dir = home / "bash";
    fs::create_directories(dir);
    write(dir / "vars.sh", text);
    // The command changes to the scratch folder first, so a param that bash executed while
    // sourcing would leave its file x there. Expanding the array as "${MARS_PARAMS[@]}" keeps "a
    // b" as one element, printed as [a b].
    const std::string cmd = "cd '" + dir.string() +
                            "' && bash -c 'source vars.sh; for p in \"${MARS_PARAMS[@]}\"; do printf \"[%s]\\n\" "
                            "\"$p\"; done; echo \"${MARS_LEVTYPES[*]} ${MARS_MYVARS[*]} $MARS_COUNT\"' > out.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(zem_test::read_file(dir / "out.txt"),
              "[a b]\n[\"]\n[`id`]\n[$(touch x)]\n[back\\slash]\nsfc sfc sfc sfc sfc A B C D E 5\n");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// ---------------------------------------------------------------------------
// Request files

TEST_F(Registry, RequestGoldenFiles) {
    // The defaults are in an order that shows the layout rules: after the fixed keywords, further
    // ones are sorted, so AA precedes zz although the file has it later. PL_LEVELIST appears as
    // LEVELIST in the pressure-level request alone, and the empty further keyword EMPTY is left
    // out.
    auto r = make(
        "[VARIABLE_REGISTRY]\n"
        "sfc_O3\n"
        "pl:NO9,no9,Made up\n"
        "[MARS_DEFAULTS]\n"
        "CLASS = rd\n"
        "TYPE = fc\n"
        "zz = last\n"
        "AA = first\n"
        "PL_LEVELIST = 1000/850\n"
        "EMPTY =\n");
    // The output folder is given relative to the current folder, so the test moves into its home
    // for the call and back before the first ASSERT, which could otherwise leave the function with
    // the folder changed.
    const fs::path cwd = fs::current_path();
    fs::current_path(home);
    const auto paths = r.generate_mars_requests({.output_dir = "./requests/",
                                                 .var_filter = "sfc_O3;pl:NO9",
                                                 .experiment = "b2ab",
                                                 .start_date = "2024-01-01",
                                                 .end_date = "2024-01-31"});
    fs::current_path(cwd);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], fs::path("requests/mars_b2ab_sfc_O3.req"));
    // O3 has a catalogue definition, so its header carries the mapping block. "./requests/" is
    // written as "requests" in the returned path and in TARGET, and the dates lose their hyphens
    // in the file name: 2024-01-01 becomes 20240101.
    EXPECT_EQ(zem_test::read_file(home / paths[0]),
              "# MARS Request for sfc_O3\n"
              "# Generated by ZEM Variable Registry Parser\n"
              "#\n"
              "# Experiment: b2ab\n"
              "# Date range: 2024-01-01 to 2024-01-31\n"
              "# Override priority: Command Line > Workflow > Defaults\n"
              "#\n"
              "# Variable Mapping Information:\n"
              "#   Display Name:    O3\n"
              "#   NetCDF Name:     O3\n"
              "#   GRIB Parameter:  N/A\n"
              "#   Unit:            ug/m3\n"
              "#   Level Type:      sfc\n"
              "#   Source Type:     obs\n"
              "#   Data Source:     ebas\n"
              "#   Description:     Surface ozone\n"
              "#\n"
              "RETRIEVE,\n"
              "  CLASS     = rd,\n"
              "  EXPVER    = b2ab,\n"
              "  LEVTYPE   = sfc,\n"
              "  PARAM     = unknown,\n"
              "  DATE      = 2024-01-01/to/2024-01-31,\n"
              "  TYPE      = fc,\n"
              "  STEP      = 0/to/21/by/3,\n"
              "  AA        = first,\n"
              "  zz        = last,\n"
              "  TARGET    = \"requests/b2ab_20240101-20240131_sfc_O3.grb\"\n");
    // NO9 is unknown to the catalogue: the header shrinks to a single line with the configured
    // description, and PARAM is the typed text no9.
    EXPECT_EQ(zem_test::read_file(home / paths[1]),
              "# MARS Request for pl_NO9\n"
              "# Generated by ZEM Variable Registry Parser\n"
              "#\n"
              "# Experiment: b2ab\n"
              "# Date range: 2024-01-01 to 2024-01-31\n"
              "# Override priority: Command Line > Workflow > Defaults\n"
              "#\n"
              "# Variable: pl_NO9 (Made up)\n"
              "#\n"
              "RETRIEVE,\n"
              "  CLASS     = rd,\n"
              "  EXPVER    = b2ab,\n"
              "  LEVTYPE   = pl,\n"
              "  PARAM     = no9,\n"
              "  DATE      = 2024-01-01/to/2024-01-31,\n"
              "  TYPE      = fc,\n"
              "  STEP      = 0/to/21/by/3,\n"
              "  LEVELIST  = 1000/850,\n"
              "  AA        = first,\n"
              "  zz        = last,\n"
              "  TARGET    = \"requests/b2ab_20240101-20240131_pl_NO9.grb\"\n");

    // Defaults: EXP, SDATE, EDATE.
    const auto plain = r.generate_mars_requests({.output_dir = (home / "d").string(), .var_filter = "sfc_O3"});
    const std::string text = zem_test::read_file(plain.at(0));
    EXPECT_EQ(plain[0], home / "d/mars_EXP_sfc_O3.req");
    EXPECT_NE(text.find("  DATE      = SDATE/to/EDATE,\n"), std::string::npos);
    EXPECT_NE(text.find("EXP_SDATE-EDATE_sfc_O3.grb\"\n"), std::string::npos);

    // Writing it again fails (a file-size limit): the earlier request stays
    // whole and no temporary file is left.
    const int status = zem_test::run_with_file_size_limit(64, [&] {
        try {
            r.generate_mars_requests({.output_dir = (home / "d").string(), .var_filter = "sfc_O3"});
        } catch (const zem::RuntimeError&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(status, 1);
    // The old text can survive only if the new one is not written straight into the target file.
    EXPECT_EQ(zem_test::read_file(plain.at(0)), text);
    EXPECT_TRUE(zem_test::temp_files_in(home / "d").empty());

    // An empty selection makes the folder and writes nothing.
    EXPECT_TRUE(r.generate_mars_requests({.output_dir = (home / "e/f").string()}).empty());
    EXPECT_TRUE(fs::is_directory(home / "e/f"));
}

TEST_F(Registry, RequestStepsAndLevels) {
    auto r = make(
        "[VARIABLE_REGISTRY]\n"
        "sfc_A,a\n"
        "pl_B,b\n"
        "xx_C,c\n"
        "[MARS_DEFAULTS]\n"
        "LEVELIST = 500\n");
    // Writes one request with the given three layers and returns the value of a single keyword, or
    // "-" if its line is missing. The defaults of r are replaced on each call, so nothing carries
    // over from the parsed configuration or an earlier call.
    auto line = [&](const std::string& var, const zem::var_registry::StringMap& defaults,
                    const zem::var_registry::StringMap& workflow, const zem::var_registry::StringMap& cmdline,
                    const std::string& key) {
        r.mars_defaults = defaults;
        const auto p = r.generate_mars_requests({.output_dir = (home / "s").string(),
                                                 .var_filter = var,
                                                 .workflow_overrides = workflow,
                                                 .cmdline_overrides = cmdline});
        const std::string text = zem_test::read_file(p.at(0));
        const auto pos = text.find("\n  " + key);
        if (pos == std::string::npos) return std::string("-");
        // The offset of 15 is the line break, two spaces of indent, the keyword padded to 10
        // characters and "= ". The value runs to the next comma and line break. Callers pass keys
        // with trailing spaces, such as "STEP  ", so that a keyword like STEP_SFC does not match.
        return text.substr(pos + 15, text.find(",\n", pos) - pos - 15);
    };
    // The step.
    EXPECT_EQ(line("sfc_A", {{"STEP_SFC", "1"}}, {}, {{"STEP", "9"}}, "STEP  "), "9");
    EXPECT_EQ(line("sfc_A", {{"STEP_SFC", "1"}}, {{"STEP", "5"}}, {}, "STEP  "), "1");
    EXPECT_EQ(line("sfc_A", {{"STEP", "2"}}, {}, {}, "STEP  "), "2");
    EXPECT_EQ(line("sfc_A", {}, {}, {}, "STEP  "), "0/to/21/by/3");
    EXPECT_EQ(line("pl_B", {}, {}, {{"STEP_PL", "6"}}, "STEP  "), "6");
    EXPECT_EQ(line("xx_C", {}, {}, {}, "STEP  "), "0/to/21/by/3");  // "xx_C" is a surface variable
    // The level list.
    EXPECT_EQ(line("pl_B", {{"LEVELIST", "500"}}, {}, {}, "LEVELIST"), "500");
    // An empty PL_LEVELIST counts as set: it removes the LEVELIST line instead of falling back to
    // the general 500. Surface variables get no level list even when one is configured.
    EXPECT_EQ(line("pl_B", {{"LEVELIST", "500"}, {"PL_LEVELIST", ""}}, {}, {}, "LEVELIST"), "-");
    EXPECT_EQ(line("pl_B", {{"LEVELIST", "500"}, {"PL_LEVELIST", "850"}}, {}, {}, "LEVELIST"), "850");
    EXPECT_EQ(line("sfc_A", {{"LEVELIST", "500"}}, {}, {}, "LEVELIST"), "-");
    // CLASS: present and empty is written; missing gives "rd"; lower-case keys are further keywords.
    EXPECT_EQ(line("sfc_A", {{"CLASS", ""}}, {}, {}, "CLASS "), "");
    // With the keyword in both override layers, the command line wins over the workflow.
    EXPECT_EQ(line("sfc_A", {}, {{"CLASS", "od"}}, {{"CLASS", "nl"}}, "CLASS "), "nl");
    EXPECT_EQ(line("sfc_A", {}, {}, {}, "CLASS "), "rd");
    EXPECT_EQ(line("sfc_A", {{"grid", "1/1"}}, {}, {}, "grid"), "1/1");

    // A level type of its own keeps its step key as a further keyword.
    Variable odd("odd", "x");
    // The level type is set by hand because the constructor derives sfc from the name "odd" and
    // would not yield zz.
    odd.levtype = "zz";
    r.variables = {std::make_shared<Variable>(odd)};
    r.mars_defaults = {{"STEP_ZZ", "4"}};
    const auto p = r.generate_mars_requests({.output_dir = (home / "z").string(), .var_filter = "odd"});
    const std::string text = zem_test::read_file(p.at(0));
    EXPECT_NE(text.find("  STEP      = 4,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  STEP_ZZ   = 4,\n"), std::string::npos) << text;
    r.mars_defaults.clear();
    // Without defaults a level type of this kind gets the step 0, not the 0/to/21/by/3 of the
    // surface variables above.
    EXPECT_NE(zem_test::read_file(r.generate_mars_requests({.output_dir = (home / "z").string(), .var_filter = "odd"})
                                      .at(0))
                  .find("  STEP      = 0,\n"),
              std::string::npos);
}

// What a request asks for and what was typed differ: a comma list read as
// a rename pair between two names that each name a variable of their own,
// a variable whose definition has no GRIB code, a LEVELIST of the command
// line that a level-type default takes the place of. One warning line each,
// naming what was typed, what is requested and how to ask for what was
// meant; the requests themselves are written as before.
TEST_F(Registry, RequestsThatAskForOtherDataThanTypedAreWarned) {
    get_var_crosswalk_manager(home)->_load_table_by_key("ifs");
    auto r = make("[VARIABLE_REGISTRY]\npl_B,b\n[MARS_DEFAULTS]\nPL_LEVELIST = 1000/850\n");
    struct Case {
        std::string vars;
        zem::var_registry::StringMap cmdline;
        std::vector<std::string> requested;  // var_id=param
        std::vector<std::string> warnings;
    };
    // The closing semicolon in "O3,go3;" turns two variables into one rename, so O3 gets the code
    // 210203 and no warning is due. In the last case the command line asks for the same levels as
    // the default that replaces it; the request matches what was typed, and no warning is
    // expected.
    const std::vector<Case> cases = {
        {"go3,nh3,pl_O3",
         {},
         {"sfc_go3=210203", "sfc_nh3=217019", "pl_O3=unknown"},
         {"'pl_O3' resolves to pl_O3, a definition without a GRIB code: its request asks for PARAM = unknown; name it "
          "by its GRIB code in a rename pair ('O3,<code>')"}},
        {"go3;nh3", {}, {"sfc_go3=210203", "sfc_nh3=217019"}, {}},
        {"O3,go3;", {}, {"sfc_O3=210203"}, {}},
        {"OZONE9,go3", {}, {"sfc_OZONE9=210203"}, {}},
        {"2t,203.210", {}, {"sfc_2t=203.210"}, {}},
        {"O3",
         {},
         {"sfc_O3=unknown"},
         {"'O3' resolves to sfc_O3, a definition without a GRIB code: its request asks for PARAM = unknown; name it "
          "by its GRIB code in a rename pair ('O3,<code>')"}},
        {"pl_B",
         {{"LEVELIST", "500"}},
         {"pl_B=b"},
         {"The command line's LEVELIST 500 is not requested for pl_B: the PL_LEVELIST '1000/850' of the "
          "[MARS_DEFAULTS] of the configuration takes its place and asks for LEVELIST 1000/850; to ask for 500, set "
          "PL_LEVELIST=500 there"}},
        {"pl_B", {{"LEVELIST", "1000/850"}}, {"pl_B=b"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vars);
        // Both the captured log and the record of warnings already given are cleared, so that each
        // case is judged on its own output and a warning meant to appear once can appear again.
        logs->clear();
        zem::log::testing::forget_warnings_once();
        const auto paths = r.generate_mars_requests(
            {.output_dir = (home / "w").string(), .var_filter = c.vars, .cmdline_overrides = c.cmdline});
        std::vector<std::string> requested;
        for (const auto& p : paths) {
            const std::string text = zem_test::read_file(p);
            // "# MARS Request for " is 19 characters long, so the id starts there and ends with
            // the first line. In the same way "  PARAM     = " takes 14 characters before the
            // value.
            const auto id = text.substr(19, text.find('\n') - 19);
            const auto at = text.find("  PARAM     = ") + 14;
            requested.push_back(id + "=" + text.substr(at, text.find(",\n", at) - at));
        }
        EXPECT_EQ(requested, c.requested);
        std::vector<std::string> warned;
        for (const auto& m : messages_at(Level::warning)) {
            // Messages about failed lookups are left out, as this test compares the warnings about
            // the requests themselves.
            if (m.find("Variable not found") == std::string::npos) warned.push_back(m);
        }
        EXPECT_EQ(warned, c.warnings);
    }
}

TEST_F(Registry, HostileRequestsWriteNothing) {
    auto r = make("[VARIABLE_REGISTRY]\nsfc_O3\n[MARS_DEFAULTS]\nTYPE = fc\n");
    const fs::path out = home / "hostile";
    struct Case {
        const char* name;
        generate_mars_requests_args args;
    };
    // These texts end up in file names or in the request body. A slash in the experiment or date
    // would change the path, a line break would start a further line in the request, and a quote
    // in the folder would end the quoted TARGET early.
    std::vector<Case> cases = {
        {"experiment with ..", {.output_dir = out.string(), .var_filter = "sfc_O3", .experiment = "a/../b"}},
        {"date with /", {.output_dir = out.string(), .var_filter = "sfc_O3", .start_date = "2024/01/01"}},
        {"CR in a default",
         {.output_dir = out.string(), .var_filter = "sfc_O3", .workflow_overrides = zem::var_registry::StringMap{{"TYPE", "fc\rTARGET=x"}}}},
        {"LF in a keyword",
         {.output_dir = out.string(), .var_filter = "sfc_O3", .cmdline_overrides = zem::var_registry::StringMap{{"A\nB", "1"}}}},
        {"quote in the folder", {.output_dir = (out / "a\"b").string(), .var_filter = "sfc_O3"}},
        {"unknown group", {.output_dir = out.string(), .var_filter = "@NOPE"}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(r.generate_mars_requests(c.args), zem::ValueError) << c.name;
        // The folder must be absent as well, so the arguments have to be checked before it is
        // created. The case with the quote uses a folder below this one, which the same check
        // covers.
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
    // Set directly in the map because a configuration is read line by line and could not deliver a
    // value that ends in a line break.
    r.mars_defaults["TYPE"] = "fc\n";
    EXPECT_THROW(r.generate_mars_requests({.output_dir = out.string(), .var_filter = "sfc_O3"}), zem::ValueError);
    EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------------------
// Command-line tool

TEST_F(Registry, CommandLine) {
    const std::string config = conf(
        "[VARIABLE_REGISTRY]\nsfc_O3\n[VARIABLE_GROUPS]\nG = O3\n");
    // Plays one start of the program: dropping the global manager gives the run a fresh catalogue,
    // as a new process would have. The pointers in argv lead into the strings of args, so args
    // must not change after the loop that collects them.
    auto run = [&](std::vector<std::string> args, std::string& out, std::string& err) {
        zem::var_crosswalk::testing::reset_global_manager();
        args.insert(args.begin(), "zem-var-registry");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::ostringstream o, e;
        const int rc = run_var_registry(static_cast<int>(argv.size()), argv.data(), o, e);
        out = o.str();
        err = e.str();
        return rc;
    };
    std::string out, err;
    // When several actions are given, a fixed ranking decides and not their order on the command
    // line: --list beats --list-groups, and in the next run --list-groups beats --export-vars. The
    // two runs also cover both ways of passing a value, with an equals sign and as a separate
    // argument.
    EXPECT_EQ(run({"--config=" + config, "--list-groups", "--list"}, out, err), 0);
    EXPECT_EQ(out.substr(0, 36), "ZEM Variable Registry (0 variables)\n");
    EXPECT_EQ(run({"--config", config, "--export-vars", "--list-groups", "--vars", "sfc_O3"}, out, err), 0);
    EXPECT_EQ(out.substr(0, 31), "Available Variable Groups (1)\n=");

    // Without an action the usage goes to standard output with status 1, while --help prints it
    // with status 0. Malformed arguments give status 2, and a shortened option such as --lis is
    // not accepted as --list.
    EXPECT_EQ(run({"--config=" + config, "--vars=sfc_O3"}, out, err), 1);
    EXPECT_EQ(out.substr(0, 24), "usage: zem-var-registry ");
    EXPECT_NE(out.find("\nExamples:\n  # List all variables\n  zem-var-registry --list --config ~/zem/config/zem.conf\n  \n"),
              std::string::npos);
    EXPECT_EQ(run({"--help"}, out, err), 0);
    EXPECT_EQ(out.substr(0, 24), "usage: zem-var-registry ");
    EXPECT_EQ(run({"--lis"}, out, err), 2);
    EXPECT_NE(err.find("zem-var-registry: error: unrecognized arguments: --lis\n"), std::string::npos);
    EXPECT_EQ(run({"--config"}, out, err), 2);

    EXPECT_EQ(run({"--config=" + (home / "none.conf").string(), "--list"}, out, err), 1);
    const std::string failed = "ERROR: Failed to parse config: Config file not found: " + (home / "none.conf").string() + "\n";
    // Compares just the end of the error text, as other lines may come before the message.
    EXPECT_EQ(err.substr(err.size() - failed.size()), failed);

    EXPECT_EQ(run({"--config=" + config, "--generate-mars"}, out, err), 1);
    EXPECT_EQ(err, "ERROR: --output-dir required for --generate-mars\n");
    const std::string dir = (home / "req").string();
    // A name that resolves to nothing fails the run, before the folder is made.
    EXPECT_EQ(run({"--config=" + config, "--generate-mars", "--output-dir=" + dir, "--vars=nothing"}, out, err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("ValueError: The selection 'nothing' names what resolves to no variable: 'nothing'\n"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(dir));
    // An empty selection is valid: status 0, no requests, and the folder is made. That differs
    // from the run above, where a name that resolves to nothing fails before the folder exists.
    EXPECT_EQ(run({"--config=" + config, "--generate-mars", "--output-dir=" + dir, "--vars="}, out, err), 0);
    EXPECT_EQ(out, "Generated 0 MARS request files in " + dir + "\n");
    EXPECT_TRUE(fs::is_directory(dir));
    // The heading repeats the folder as typed, with its slash, while the path of the request has
    // no doubled slash.
    EXPECT_EQ(run({"--config=" + config, "--generate-mars", "--output-dir=" + dir + "/", "--vars=sfc_O3"}, out, err), 0);
    EXPECT_EQ(out, "Generated 1 MARS request files in " + dir + "/\n  " + dir + "/mars_EXP_sfc_O3.req\n");

    EXPECT_EQ(run({"--config=" + config, "--export-vars", "--vars=@NOPE"}, out, err), 1);
    EXPECT_EQ(err, "ValueError: Unknown group: @NOPE. Available groups: G\n");
}

// Whole runs of the tool with registered names that the catalogue does not
// know: a comma list of them and a group of them (written before the
// registry section) ask for every one; what resolves to nothing fails the
// run naming it, and nothing is written.
TEST_F(Registry, EveryVariableAskedIsWrittenOrTheRunFails) {
    // The groups stand before the registry section, so their members can be split correctly only
    // after the whole file is read. In LOSSY, NOPE9 names nothing and closes a rename pair with
    // sfc_NDX, so the error names that pair together with its failed lookup name.
    const std::string config = conf(
        "[VARIABLE_GROUPS]\nTRIO = sfc_NDX, TMP2, pl_HUM\nLOSSY = sfc_NDX,NOPE9,pl_HUM\n"
        "[VARIABLE_REGISTRY]\nsfc_NDX,777.777,An index\nTMP2,778.778,A temperature\npl_HUM,779.779,A humidity\n");
    // Sorted by character code to match the sorted listing below, with upper case first. TMP2
    // keeps its id without a sfc_ prefix because it was registered with a literal code.
    const std::vector<std::string> three = {"mars_EXP_TMP2.req", "mars_EXP_pl_HUM.req", "mars_EXP_sfc_NDX.req"};
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> files;  // written in the output folder
        std::string text;                // part of the output (standard output, else error)
    };
    for (const Case& c : std::vector<Case>{
             {"comma list", {"--generate-mars", "--vars=sfc_NDX,TMP2,pl_HUM"}, 0, three, "Generated 3 MARS request files"},
             {"group", {"--generate-mars", "--vars=@TRIO"}, 0, three, "Generated 3 MARS request files"},
             {"export of the comma list", {"--export-vars", "--vars=sfc_NDX,TMP2,pl_HUM"}, 0, {},
              "MARS_MYVARS=(\"NDX\" \"TMP2\" \"HUM\")\nMARS_COUNT=3\n"},
             {"a name that resolves to nothing", {"--generate-mars", "--vars=sfc_NDX,NOPE9"}, 1, {},
              "ValueError: The selection 'sfc_NDX,NOPE9' names what resolves to no variable: 'NOPE9'\n"},
             {"a group member that resolves to nothing", {"--generate-mars", "--vars=@LOSSY"}, 1, {},
              "ValueError: The selection '@LOSSY' names what resolves to no variable: 'sfc_NDX,NOPE9' (its lookup "
              "name 'NOPE9' is not in the catalogue) of the group @LOSSY\n"},
             {"an export that would lose a name", {"--export-vars", "--vars=TMP2,NOPE9"}, 1, {}, "'NOPE9'"},
         }) {
        SCOPED_TRACE(c.name);
        zem::var_crosswalk::testing::reset_global_manager();
        const fs::path dir = home / "requests";
        // Removes the requests of the previous case; otherwise a failing run could seem to have
        // written files.
        fs::remove_all(dir);
        // The output folder is passed to the export runs as well, where the expected list of files
        // is empty.
        std::vector<std::string> args = {"zem-var-registry", "--config=" + config, "--output-dir=" + dir.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::ostringstream out, err;
        EXPECT_EQ(run_var_registry(static_cast<int>(argv.size()), argv.data(), out, err), c.status) << err.str();
        std::vector<std::string> files;
        // A failed run leaves no folder, and iterating over a missing one would throw. The names
        // are sorted afterwards because directory order is unspecified.
        if (fs::is_directory(dir)) {
            for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
        EXPECT_NE((c.status == 0 ? out : err).str().find(c.text), std::string::npos) << out.str() << err.str();
    }
    // The groups' members, split once every registered name is known.
    auto r = make(zem_test::read_file(config));
    EXPECT_EQ(r.groups.at("TRIO"), (std::vector<std::string>{"sfc_NDX", "TMP2", "pl_HUM"}));
    // Once the names are registered they split in whatever order they come, without pairing up.
    EXPECT_EQ(r._smart_split_variables("TMP2,pl_HUM,sfc_NDX"), (std::vector<std::string>{"TMP2", "pl_HUM", "sfc_NDX"}));
    // a name that is not registered still closes a rename pair
    EXPECT_EQ(r._smart_split_variables("TMP2,NOPE9,pl_HUM"), (std::vector<std::string>{"TMP2,NOPE9", "pl_HUM"}));
}

// ---------------------------------------------------------------------------
// Sample data

TEST_F(Registry, SampleConfigurationsResolve) {
    const fs::path sample = fs::path(ZEM_SOURCE_DIR) / "share/zem/home";
    // The fixture's small tables are removed first, so the lookups below see the sample home and
    // nothing else.
    fs::remove_all(home);
    fs::copy(sample, home, fs::copy_options::recursive);
    logs->clear();
    warnings.str("");
    // Built directly and not through make, which would overwrite the sample's zem.conf with its
    // own text.
    VariableRegistry r((home / "config/zem.conf").string(),
                       (home / "config/workflows/sample/zem_sample.conf").string(), warnings);
    EXPECT_EQ(warnings.str(), "");
    EXPECT_FALSE(r.variables.empty());
    EXPECT_FALSE(r.groups.empty());
    EXPECT_FALSE(r.mars_defaults.empty());
    // A sample variable without a definition would be one typed with a literal code or a name the
    // sample tables do not know.
    for (const auto& v : r.variables) EXPECT_TRUE(v->_var_def) << v->var_id;
    std::vector<std::string> selection;
    for (const auto& [name, members] : r.groups) {
        EXPECT_FALSE(r._get_group(name).empty()) << name;
        selection.push_back("@" + name);
    }
    // The results are discarded: these two calls resolve the groups and a plain list so that a
    // failed lookup leaves a warning for the loop below to find.
    r.get_variables(zem::join(selection, ";"));
    r.get_variables("O3,NO2,PM2.5");
    for (const auto& message : messages_at(Level::warning)) {
        // Only the GHOST bootstrap may warn (no GHOST software here).
        EXPECT_EQ(message.rfind("GHOST software directory not found in any expected location (looked in: ", 0), 0u)
            << message;
    }
}

/*
 * Exercises the catalogue that joins model and observation tables: building it from a tool home,
 * patching it with overrides, mapping names between observations and models, resolving names for
 * archive requests, searching and exporting. The fixture makes a tool home in a scratch folder.
 * Files have to be written before a manager is built, because the constructor reads the registry,
 * the model-name table and the observation tables, while registered model tables are read when
 * first needed and then join the index of definitions. Many results show only in the log, so its
 * messages are compared too. The shared manager and HOME belong to the whole process and are reset
 * around each test.
 */
#include "zem/catalogue/var_crosswalk.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../log_checks.hpp"
#include "../test_helpers.hpp"
#include "zem/base/errors.hpp"

namespace fs = std::filesystem;
using namespace zem::var_crosswalk;
using zem::Value;
using zem::log::Level;

namespace {

// Rows passed to obs() must follow this column order; the coordinate columns decide the "coords"
// part of a mapping.
const char* const kObsHeader =
    "variable,native_name,unit,coordinate_time,coordinate_lat,coordinate_lon,coordinate_lev,description\n";

// A tool home in a scratch folder, with table files written on request.
class Catalogue : public zem_test::LogCheckedTest {
protected:
    // The shared manager is dropped before anything else is prepared, since one left by an earlier
    // test would still point at that test's home.
    void SetUp() override {
        LogCheckedTest::SetUp();
        zem::var_crosswalk::testing::reset_global_manager();
        home = zem_test::scratch_dir("var_crosswalk_" +
                                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Building a catalogue without GHOST tables looks for the GHOST
        // software in the user's home: a home of the test's own, so that a
        // real one is neither read nor written.
        fs::create_directories(home / "user");
        user_home.emplace("HOME", (home / "user").string());
    }
    // Undoes the setup in reverse: the manager goes first, then HOME gets its old value, and the
    // base class finishes last.
    void TearDown() override {
        zem::var_crosswalk::testing::reset_global_manager();
        user_home.reset();
        LogCheckedTest::TearDown();
    }

    fs::path model_dir() const { return home / "config/tables/model_variables"; }
    fs::path obs_dir() const { return home / "config/tables/obs_database"; }

    // Creates the folders on the way, so a test can write any table without laying out the home
    // first. The stream closes within its statement, and a manager built next reads the complete
    // file.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    void model(const std::string& name, const std::string& text) { write(model_dir() / name, text); }
    void obs(const std::string& name, const std::string& rows) { write(obs_dir() / name, kObsHeader + rows); }
    // Keeps the GHOST bootstrap quiet.
    void ghost_marker() { write(obs_dir() / "ghost_marker.csv", "x\n"); }

    // An IFS-style table: rows of "name;short;unit;id".
    static std::string ifs_table(const std::string& rows) { return "Name;Short name;Units;ID\n" + rows; }
    // Replaces the whole registry at each call. A manager that already exists keeps the entries it
    // read.
    void registry(const std::string& rows) {
        model("table_registry.csv", "table_key,table_file,table_class,fallback_key,description\n" + rows);
    }

    fs::path home;
    // Optional, so that the change of HOME can begin in SetUp, once the folder is known, and end
    // at a chosen point in TearDown.
    std::optional<zem_test::ScopedEnv> user_home;
};

// Adds the data source to the id, because the same id can occur in several tables and the order
// between them is part of what is tested.
std::vector<std::string> ids(const std::vector<VariableDefinitionPtr>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d->var_id + "@" + d->data_source);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, overrides and the shared catalogue

TEST_F(Catalogue, DefaultHomeAndMissingFolders) {
    // The value is copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    // An empty path means the "zem" folder under HOME. HOME is read during construction, so it can
    // be put back before the checks.
    VarCrosswalkManager m(fs::path(""));
    setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(m.zem_home, home / "zem");
    EXPECT_EQ(m.model_dir, home / "zem/config/tables/model_variables");
    EXPECT_TRUE(m.obs_tables.empty());
    EXPECT_TRUE(m._master_index.empty());
    EXPECT_TRUE(logged(Level::debug, "VarCrosswalkManager initialized with 0 observation tables"));
    // Without an observation folder the GHOST generation is not even tried.
    EXPECT_FALSE(logged_prefix(Level::info, "GHOST tables not found"));
}

TEST_F(Catalogue, OverridesPatchAndCreate) {
    ghost_marker();
    obs("ebas_variables.csv", "o3,ozone,ug/m3,time,lat,lon,unknown,Ozone\n");
    // Three situations: "O3" matches an existing definition although the case differs, "NEW"
    // creates one from a single field, and "full" creates one with all the fields an override may
    // set there.
    Value overrides = {{"O3", {{"grib_param", "203"}, {"unit", "ppb"}, {"display_name", "X"}, {"levtype", "pl"}}},
                       {"NEW", {{"netcdf_name", "new_nc"}}},
                       {"full", {{"grib_param", "7"}, {"unit", "K"}, {"display_name", "Full"}, {"levtype", "ml"}}}};
    VarCrosswalkManager m(home, overrides);

    const auto& o3 = m._master_index.at("o3");
    EXPECT_EQ(o3->grib_param, "203");
    EXPECT_EQ(o3->unit, "ppb");
    EXPECT_EQ(o3->netcdf_name, "o3");  // not given: unchanged
    // The display name and level type of an override count only when it creates a definition. On
    // an existing one they are ignored, so "X" and "pl" leave no trace.
    EXPECT_EQ(o3->display_name, "o3");
    EXPECT_EQ(o3->levtype, "unknown");
    EXPECT_EQ(m.obs_tables.at("ebas")->get_by_name("o3")->unit, "ppb");  // same object

    // The index key is lower-cased while the definition keeps the id as written. Fields not given
    // get the defaults of a surface model variable.
    const auto& created = m._master_index.at("new");
    EXPECT_EQ(created->var_id, "NEW");
    EXPECT_EQ(created->display_name, "NEW");
    EXPECT_EQ(created->unit, "unknown");
    EXPECT_EQ(created->levtype, "sfc");
    EXPECT_EQ(created->netcdf_name, "new_nc");
    EXPECT_EQ(created->source_type, "model");
    EXPECT_EQ(created->data_source, "user-override");
    EXPECT_FALSE(created->grib_param);

    const auto& full = m._master_index.at("full");
    EXPECT_EQ(full->display_name, "Full");
    EXPECT_EQ(full->levtype, "ml");
    EXPECT_EQ(full->grib_param, "7");

    EXPECT_THROW(VarCrosswalkManager(home, Value::array({1})), zem::TypeError);
    EXPECT_THROW(get_var_crosswalk_manager(home, Value::array()), zem::TypeError);
    // The shared manager is stored only after it was built, so a refused override leaves none
    // behind and the next call starts anew.
    EXPECT_FALSE(zem::var_crosswalk::testing::global_manager());
    try {
        VarCrosswalkManager(home, Value("x"));
        FAIL();
    } catch (const zem::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("config_overrides"), std::string::npos);
    }
}

TEST_F(Catalogue, NumericOverrideValuesAreKeptAsTheirText) {
    // Override values come from a JSON configuration, where a parameter id
    // or a unit may well be written as a number; the catalogue still builds.
    ghost_marker();
    obs("ebas_variables.csv", "o3,ozone,ug/m3,time,lat,lon,unknown,Ozone\n");
    // Fields of a definition are text, so numbers are turned into their written form: 210203
    // becomes "210203" and 2.5 becomes "2.5".
    const Value overrides = Value::parse(
        R"({"O3": {"grib_param": 210203, "unit": 1}, "NEW": {"grib_param": 7, "unit": 2.5, "netcdf_name": 42}})");
    VarCrosswalkManager m(home, overrides);
    const auto& o3 = m._master_index.at("o3");
    EXPECT_EQ(o3->grib_param, "210203");
    EXPECT_EQ(o3->unit, "1");
    const auto& created = m._master_index.at("new");
    EXPECT_EQ(created->grib_param, "7");
    EXPECT_EQ(created->unit, "2.5");
    EXPECT_EQ(created->netcdf_name, "42");
    EXPECT_EQ(created->data_source, "user-override");
    // A list or a map has no text form of a parameter id: still refused.
    EXPECT_THROW(VarCrosswalkManager(home, Value::parse(R"({"O3": {"unit": ["ppb"]}})")), zem::TypeError);
}

TEST_F(Catalogue, SharedInstanceAndForceReload) {
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", (home / "user").c_str(), 1);
    auto first = get_var_crosswalk_manager(home / "a");
    // Once a shared manager exists, a different home is ignored; only a forced reload builds
    // another one.
    auto second = get_var_crosswalk_manager(home / "b");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->zem_home, home / "a");
    // No home is given, so the reload falls back to the one under HOME. That is why HOME is
    // restored only after this call.
    auto third = get_var_crosswalk_manager(std::nullopt, nullptr, true);
    setenv("HOME", saved.c_str(), 1);
    EXPECT_NE(third, first);
    EXPECT_EQ(third->zem_home, home / "user/zem");
    EXPECT_EQ(first->zem_home, home / "a");  // a replaced catalogue stays usable
    EXPECT_EQ(zem::var_crosswalk::testing::global_manager(), third);
}

// ---------------------------------------------------------------------------
// Table registry

TEST_F(Catalogue, RegistryFile) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys;
        bool error;
    };
    const std::string header = "table_key,table_file,table_class,fallback_key,description\n";
    // Rows before a faulty one stay registered, so keys and the error flag are checked apart. With
    // an empty key in the second row, "a" is kept and "c" is not reached. A missing column shows
    // only when a row is read, so a header alone loads without error. Columns are found by name,
    // in any order, and extra ones are ignored.
    const std::vector<Case> cases = {
        {"comments only", "# sample\n" + header + "# nothing\n\n", {}, false},
        {"blanks and #", "# c\n" + header + " a , a.csv , IFSParameterTable , ,  some text # note\n", {"a"}, false},
        {"repeated key", header + "a,1.csv,X,,\nb,2.csv,X,,\na,3.csv,X,,\n", {"a", "b"}, false},
        {"empty key", header + "a,1.csv,X,,\n,2.csv,X,,\nc,3.csv,X,,\n", {"a"}, true},
        {"blank class", header + "a,1.csv,X,,\nb,2.csv,   ,,\n", {"a"}, true},
        {"missing column", "table_key,table_file,table_class,description\na,1.csv,X,d\n", {}, true},
        {"missing column, no rows", "table_key,table_file\n", {}, false},
        {"empty file", "", {}, true},
        {"columns reordered", "description,fallback_key,table_class,table_file,table_key,extra\nd,,X,f.csv,k,z\n",
         {"k"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        model("table_registry.csv", c.text);
        VarCrosswalkManager m(home);
        std::vector<std::string> keys;
        for (const auto& [k, v] : m.table_registry) keys.push_back(k);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(logged_prefix(Level::error, "Failed to load table registry: "), c.error);
        // A load ends with either the error or the success message; a partly read registry does
        // not report success.
        EXPECT_EQ(logged_prefix(Level::debug, "Loaded table registry: "), !c.error);
    }

    model("table_registry.csv", "# c\n" + header + " a , a.csv , IFSParameterTable , ,  some text # note\n");
    logs->clear();
    VarCrosswalkManager m(home);
    // Cells are trimmed, text from "#" on is cut, and a blank fallback becomes no value instead of
    // an empty key.
    EXPECT_EQ(m.table_registry.at("a"), (RegistryEntry{"a.csv", "IFSParameterTable", std::nullopt, "some text"}));
    EXPECT_TRUE(logged(Level::debug, "Available tables: ['a']"));

    // A repeated key keeps its first place in the order but takes all its content from the last
    // row, here the file "3.csv" and the fallback "z".
    model("table_registry.csv", header + "a,1.csv,X,,\nb,2.csv,X,,\na,3.csv,X,z,\n");
    VarCrosswalkManager r(home);
    EXPECT_EQ(r.table_registry.begin()->first, "a");
    EXPECT_EQ(r.table_registry.at("a").file, "3.csv");
    EXPECT_EQ(r.table_registry.at("a").fallback, "z");

    model("table_registry.csv", header);
    logs->clear();
    VarCrosswalkManager empty(home);
    EXPECT_TRUE(logged(Level::debug, "Loaded table registry: 0 table definitions"));
    EXPECT_TRUE(logged(Level::debug, "Available tables: []"));

    fs::remove(model_dir() / "table_registry.csv");
    logs->clear();
    // Construction still succeeds without a registry; the two error lines are the only sign of it.
    VarCrosswalkManager missing(home);
    const std::string path = (model_dir() / "table_registry.csv").string();
    EXPECT_EQ(messages_at(Level::error),
              (std::vector<std::string>{"Table registry file not found: " + path,
                                        "Cannot proceed without table registry. System will use fallback loading."}));
}

// ---------------------------------------------------------------------------
// Model-name table and model tables

TEST_F(Catalogue, ModelNameTable) {
    model("model_name_table.csv", "# sample\nmodel_name,table_key\nIFS-COMPO,ifs-compo-hamm7\nX,a\nX,b\nE,\n");
    VarCrosswalkManager m(home);
    // The model name must match exactly. Another case or a trailing space counts as an unknown
    // model and gives the default "ifs".
    EXPECT_EQ(m.get_model_table_name("IFS-COMPO"), "ifs-compo-hamm7");
    EXPECT_EQ(m.get_model_table_name("ifs-compo"), "ifs");
    EXPECT_EQ(m.get_model_table_name("IFS-COMPO "), "ifs");
    // The later row wins for a repeated name. A blank key, as for "E", is stored and counted among
    // the 3 entries but still leads to "ifs".
    EXPECT_EQ(m.get_model_table_name("X"), "b");
    EXPECT_EQ(m.get_model_table_name("E"), "ifs");
    EXPECT_TRUE(logged(Level::debug, "Loaded model name mappings: 3 entries"));
    EXPECT_TRUE(logged(Level::debug, "Model mappings: {'IFS-COMPO': 'ifs-compo-hamm7', 'X': 'b', 'E': ''}"));
    EXPECT_TRUE(logged(Level::debug, "Model 'ifs-compo' → table 'ifs'"));

    logs->clear();
    // A table without the needed column gives no mappings and is logged as an error; a file that
    // is not there, further down, is only a warning. Both end with the default for all models.
    model("model_name_table.csv", "model_name,key\nIFS,x\n");
    VarCrosswalkManager bad(home);
    EXPECT_TRUE(bad.model_name_to_table.empty());
    EXPECT_TRUE(logged(Level::error, "Failed to load model name mapping: 'table_key'"));
    EXPECT_TRUE(logged(Level::info, "Using default mapping: all models → 'ifs' table"));
    EXPECT_EQ(bad.get_model_table_name("IFS"), "ifs");

    logs->clear();
    fs::remove(model_dir() / "model_name_table.csv");
    VarCrosswalkManager none(home);
    EXPECT_TRUE(logged(Level::warning,
                       "Model name mapping file not found: " + (model_dir() / "model_name_table.csv").string()));
    EXPECT_TRUE(logged(Level::info, "Using default mapping: all models → 'ifs' table"));
}

TEST_F(Catalogue, TablesAndFallbackChains) {
    ghost_marker();
    obs("ebas_variables.csv", "o3,ozone,ug/m3,time,lat,lon,unknown,Ozone\nco,co,ppb,time,lat,lon,unknown,CO\n");
    // The ids overlap on purpose: "s" is in all three files, "co" in b, c and the observations,
    // and "o3" in a and the observations. The display names tell which table an index entry came
    // from.
    model("a.csv", ifs_table("A ozone;o3;kg/kg;1\nA only;x1;K;2\nA shared;s;K;3\n"));
    model("b.csv", ifs_table("B shared;s;Pa;4\nB co;co;kg/kg;5\nB only;x2;K;6\n"));
    model("c.csv", ifs_table("C shared;s;m;7\nC only;x3;K;8\nC co;co;m;9\n"));
    model("plain.csv", ifs_table("P co;co;P;10\n"));
    // Holds a chain of three, a cycle of two, an unknown class, a fallback that is not registered,
    // a table on its own and two paths that must be refused.
    registry(
        "a,a.csv,IFSParameterTable,b,\n"
        "b,b.csv,IFSParameterTable,c,\n"
        "c,c.csv,IFSParameterTable,,\n"
        "cyc1,a.csv,IFSParameterTable,cyc2,\n"
        "cyc2,b.csv,IFSParameterTable,cyc1,\n"
        "odd,a.csv,NoSuchTable,,\n"
        "lost,a.csv,IFSParameterTable,nowhere,\n"
        "plain,plain.csv,IFSParameterTable,,\n"
        "escape,../../../x.csv,IFSParameterTable,,\n"
        "abs," +
        (model_dir() / "a.csv").string() + ",IFSParameterTable,,\n");
    {
        VarCrosswalkManager m(home);
        // A table without a fallback leaves observation ids alone.
        m._load_table_by_key("plain");
        EXPECT_EQ(m._master_index.at("co")->data_source, "ebas");
        // Chain a -> b -> c: read in that order; a and b take ids over.
        auto a = m._load_table_by_key("a");
        ASSERT_TRUE(a);
        std::vector<std::string> keys;
        for (const auto& [k, t] : m.model_tables) keys.push_back(k);
        // The map keeps loading order, which shows that each fallback is read after the table that
        // names it.
        EXPECT_EQ(keys, (std::vector<std::string>{"plain", "a", "b", "c"}));
        // A table with a fallback overwrites index entries, one without only fills gaps. For "s",
        // a sets "A shared", b replaces it with "B shared", and c, the end of the chain, leaves
        // it. "x3" was not known yet, so c may add it.
        EXPECT_EQ(m._master_index.at("o3")->display_name, "A ozone");
        EXPECT_EQ(m._master_index.at("s")->display_name, "B shared");
        EXPECT_EQ(m._master_index.at("co")->display_name, "B co");
        EXPECT_EQ(m._master_index.at("x3")->display_name, "C only");
        EXPECT_TRUE(logged(Level::debug, "Table 'a' has fallback: 'b'"));
        EXPECT_TRUE(logged(Level::debug, "Loaded a: 3 variables from a.csv"));
        logs->clear();
        // A table already held is returned as it is; the single log line shows that neither its
        // file nor its fallbacks are read again.
        EXPECT_EQ(m._load_table_by_key("a"), a);
        EXPECT_EQ(messages_at(Level::debug), std::vector<std::string>{"Table 'a' already loaded"});
    }
    {
        VarCrosswalkManager m(home);
        // A table is stored before its fallback is followed. When cyc2 leads back to cyc1, that
        // one is found as loaded and the walk ends; otherwise it would not stop.
        auto t = m._load_table_by_key("cyc1");
        ASSERT_TRUE(t);
        EXPECT_EQ(m.model_tables.size(), 2u);
        EXPECT_EQ(m._master_index.at("s")->display_name, "B shared");  // cyc2 indexed after cyc1
        EXPECT_TRUE(logged(Level::debug, "Table 'cyc1' already loaded"));
    }
    {
        VarCrosswalkManager m(home);
        logs->clear();
        EXPECT_FALSE(m._load_table_by_key("odd"));
        // A failed load is not remembered: the second request tries again and logs the error
        // again.
        EXPECT_FALSE(m._load_table_by_key("odd"));
        EXPECT_EQ(messages_at(Level::error),
                  (std::vector<std::string>{"Unknown table class: NoSuchTable", "Unknown table class: NoSuchTable"}));
        EXPECT_FALSE(m.model_tables.contains("odd"));

        // A fallback key that is not registered only causes a warning; the table that named it is
        // still usable.
        EXPECT_TRUE(m._load_table_by_key("lost"));
        EXPECT_TRUE(logged(Level::warning, "Table key 'nowhere' not found in registry"));
        EXPECT_FALSE(m._load_table_by_key("unknown"));
        EXPECT_TRUE(logged(Level::warning, "Table key 'unknown' not found in registry"));

        // A registry cell may not point outside the model folder.
        logs->clear();
        EXPECT_FALSE(m._load_table_by_key("escape"));
        // The file behind this absolute path exists and has the right format, so it is refused for
        // its path alone. Joining a folder with an absolute path gives the absolute path, hence
        // the plain name in the second message.
        EXPECT_FALSE(m._load_table_by_key("abs"));
        EXPECT_EQ(messages_at(Level::warning),
                  (std::vector<std::string>{"Table file not found: " + (model_dir() / "../../../x.csv").string(),
                                            "Table file not found: " + (model_dir() / "a.csv").string()}));
    }
}

// ---------------------------------------------------------------------------
// Observation tables

// The GHOST software is looked for once per process and tool home: a
// catalogue made again (a tool that reloads it, another tool home first)
// does not repeat the search, and its one warning names where it looked.
TEST_F(Catalogue, GhostSoftwareSearchIsReportedOnceNamingThePlaces) {
    obs("ebas_variables.csv", "O3,ozone,ug/m3,time,latitude,longitude,unknown,Ozone\n");
    for (int i = 0; i < 3; ++i) {
        // The last argument forces a new manager each time. Without it the later calls would
        // return the first one, and the test would say nothing about repeated searches.
        zem::var_crosswalk::get_var_crosswalk_manager(home, zem::Value::object(), true);
    }
    std::vector<std::string> ghost_warnings;
    for (const auto& m : messages_at(Level::warning)) {
        if (m.rfind("GHOST", 0) == 0) ghost_warnings.push_back(m);
    }
    // One place lies under the user's HOME, the other beside the tool home. The fixture sets both,
    // so the exact text can be compared.
    EXPECT_EQ(ghost_warnings,
              std::vector<std::string>{"GHOST software directory not found in any expected location (looked in: " +
                                       (home / "user/work/dev/ToDo/GHOST_software").string() + ", " +
                                       (home.parent_path() / "dev/ToDo/GHOST_software").string() + ")"});
    std::size_t attempts = 0;
    // The line that announces the attempt is held to one as well, so later managers leave out the
    // attempt itself and not just its warning.
    for (const auto& m : messages_at(Level::info)) attempts += m.rfind("GHOST tables not found", 0) == 0;
    EXPECT_EQ(attempts, 1u);
}

TEST_F(Catalogue, ObservationDiscoveryAndBootstrap) {
    // Both files define ozone, as "O3" in different units, to show which of them gets the shared
    // index entry.
    obs("ebas_variables.csv", "O3,ozone,ug/m3,time,latitude,longitude,unknown,Ozone\n");
    obs("Brazil_INMET_variables.csv", "O3,o3,ppb,t,la,lo,unknown,Ozone\nT2,temp,K,t,la,lo,unknown,T\n");
    write(obs_dir() / "notes.txt", "x");
    {
        // No "ghost_*.csv": one generation attempt, which finds no GHOST software.
        VarCrosswalkManager first(home);
        EXPECT_TRUE(logged(Level::info, "GHOST tables not found, attempting to generate from GHOST standards..."));
        EXPECT_TRUE(logged(Level::debug, "GHOST generation skipped (GHOST software not available)"));
    }
    // The file name sets the table key: "_variables" is dropped and the underscore after "ghost"
    // becomes a hyphen, giving "ghost-japan_nies". The file also counts as a GHOST table, so no
    // generation is tried.
    obs("ghost_japan_nies_variables.csv", "NO2,no2,ppb,t,la,lo,unknown,NO2\n");
    logs->clear();
    VarCrosswalkManager m(home);
    EXPECT_FALSE(logged_prefix(Level::info, "GHOST tables not found"));
    std::vector<std::string> names;
    for (const auto& [k, t] : m.obs_tables) names.push_back(k);
    // Files are taken in the byte order of their names, where the capital "B" comes before "e".
    // That order decides which table keeps an id, unlike model tables with a fallback, where the
    // later one takes over.
    EXPECT_EQ(names, (std::vector<std::string>{"Brazil_INMET", "ebas", "ghost-japan_nies"}));
    EXPECT_EQ(m._master_index.at("o3")->data_source, "brazil_inmet");  // first file keeps the id
    EXPECT_TRUE(logged(Level::debug, "Loaded 2 variables from Brazil_INMET obs table"));
    EXPECT_TRUE(m._obs_tables_fully_loaded);
    // This set is only for tables fetched on demand; those found at construction are not entered
    // in it.
    EXPECT_TRUE(m._loaded_obs_tables.empty());

    // An empty folder: the warning at construction and at every search.
    fs::remove_all(obs_dir());
    fs::create_directories(obs_dir());
    ghost_marker();
    logs->clear();
    VarCrosswalkManager empty(home);
    const std::string warning = "No observation variable tables found in " + obs_dir().string();
    EXPECT_TRUE(logged(Level::warning, warning));
    empty.search_variables("x");
    empty.search_variables("y");
    const auto warnings = messages_at(Level::warning);
    // One warning from construction and one from each of the two searches: finding nothing is not
    // remembered, so the folder is looked at again.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 3);
}

TEST_F(Catalogue, ObservationTablesOnDemand) {
    ghost_marker();
    // These two names lack the "_variables" ending, so construction passes them over and only a
    // request by name can load them.
    write(obs_dir() / "brazil_inmet.csv", std::string(kObsHeader) + "T2,temp,K,t,la,lo,unknown,T\n");
    write(obs_dir() / "other-net.csv", std::string(kObsHeader) + "T2,temp,K,t,la,lo,unknown,T\n");
    obs("ebas_variables.csv", "O3,ozone,ug/m3,time,latitude,longitude,unknown,Ozone\n");
    VarCrosswalkManager m(home);
    logs->clear();

    struct Case {
        std::string request;
        std::string stored_as;  // empty: not found
    };
    // A request is lower-cased and tried with and without the "_variables" ending, first in its
    // underscore form and then with hyphens. "other net" thus finds "other-net.csv" but is stored
    // as "other_net".
    const std::vector<Case> cases = {
        {"Brazil_INMET", "brazil_inmet"},  // second candidate
        {"other net", "other_net"},        // fourth candidate
        {"ebas", "ebas"},                  // already held
        {"nonet", ""},
        {"../obs_database/ebas", ""},
        {"a/b", ""},
        {"..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto t = m._load_obs_table_on_demand(c.request);
        if (c.stored_as.empty()) {
            EXPECT_FALSE(t);
        } else {
            ASSERT_TRUE(t);
            EXPECT_EQ(m.obs_tables.at(c.stored_as), t);
        }
    }
    // "ebas" was asked for too but is not listed, since it was already held from construction.
    EXPECT_EQ(m._loaded_obs_tables, (std::set<std::string>{"brazil_inmet", "other_net"}));
    EXPECT_TRUE(logged(Level::debug,
                       "Could not find obs table file for 'nonet' (tried patterns: ['nonet_variables.csv', "
                       "'nonet.csv', 'nonet_variables.csv', 'nonet.csv'])"));
    EXPECT_TRUE(logged(Level::debug,
                       "Could not find obs table file for 'a/b' (tried patterns: ['a/b_variables.csv', 'a/b.csv', "
                       "'a/b_variables.csv', 'a/b.csv'])"));
    EXPECT_TRUE(logged(Level::debug, "Loaded 1 variables from brazil_inmet obs table"));
    // The ebas table and the two fetched ones; requests that failed left no entry.
    EXPECT_EQ(m.obs_tables.size(), 3u);
}

// ---------------------------------------------------------------------------
// Observation-model mapping

class Mapping : public Catalogue {
protected:
    void SetUp() override {
        Catalogue::SetUp();
        ghost_marker();
        obs("ebas_variables.csv",
            "O3,ozone,ug/m3,time,latitude,longitude,unknown,Ozone\n"
            "NOX,nox,ug/m3,time,latitude,longitude,unknown,NOx\n"
            "temp,t2,degC,time,latitude,longitude,unknown,Temperature\n");
        // Only "ifs" has "2t", so asking for it through "compo" must use the fallback. "go3" is in
        // both, in different units.
        model("ifs.csv", ifs_table("2 metre temperature;2t;K;167\nOzone;go3;kg/kg;203\n"));
        model("compo.csv", ifs_table("Compo ozone;go3;ppb;203\n"));
        registry("ifs,ifs.csv,IFSParameterTable,,\ncompo,compo.csv,IFSParameterTable,ifs,\n");
        model("model_name_table.csv", "model_name,table_key\nIFS,ifs\nIFS-COMPO,compo\n");
        // Built after all files are in place, since the constructor reads them. Clearing the log
        // then leaves only messages from the test's own calls.
        m = std::make_unique<VarCrosswalkManager>(home);
        logs->clear();
    }
    std::unique_ptr<VarCrosswalkManager> m;
};

TEST_F(Mapping, ObservationShapes) {
    // For observation data the unit is the observation unit and the model unit is null. The target
    // unit stays null because the request names none.
    Value o3 = m->get_var_crosswalk("O3", "ebas");
    EXPECT_EQ(o3.dump(), R"({"mapped_name":"O3","variable":"O3","unit":"ug/m3","unit_model":null,"unit_obs":"ug/m3",)"
                         R"("obs_var":"O3","unit_to":null,"levels":"unknown","coords":{"time":"time","lat":"latitude",)"
                         R"("lon":"longitude","lev":"unknown"}})");
    EXPECT_TRUE(logged(Level::info, "Obs variable: O3 -> 'ozone' (ebas) [unit: ug/m3]"));
    EXPECT_TRUE(logged(Level::info, "Using observation table: ebas (3 variables)"));
    EXPECT_TRUE(m->_used_variables.contains("O3"));
    logs->clear();
    // The table is chosen by the part of the data type before the hyphen or underscore, in any
    // case, so "EBAS-Hourly" gives "ebas". The line about the table in use was logged by the first
    // call and is not repeated.
    m->get_var_crosswalk("o3", "EBAS-Hourly");
    EXPECT_FALSE(logged_prefix(Level::info, "Using observation table"));

    // The four parts are the output name, the model variable, the observation variable and the
    // target unit. Observation data is looked up by the third part, "temp", while the result is
    // still labelled "T2m".
    Value spec = m->get_var_crosswalk("T2m|2t|temp|degC", "ebas_daily");
    EXPECT_EQ(spec["mapped_name"], "T2m");
    EXPECT_EQ(spec["variable"], "temp");
    EXPECT_EQ(spec["obs_var"], "temp");
    EXPECT_EQ(spec["unit"], "degC");
    EXPECT_EQ(spec["unit_obs"], "degC");
    EXPECT_EQ(spec["unit_to"], "degC");
    EXPECT_TRUE(logged(Level::info, "Obs variable: T2m -> temp (explicit) -> 't2' (ebas_daily) [unit: degC]"));

    // Found through the NetCDF name.
    Value nox = m->get_var_crosswalk("nox", "ebas");
    EXPECT_EQ(nox["variable"], "NOX");
    EXPECT_EQ(nox["mapped_name"], "nox");

    // Names of vertical coordinates are recognised in any case. They get the generic "lat"
    // although the columns of this network say "latitude".
    for (const char* coord : {"PLEV", "isobaricinhpa", "hybridLayer"}) {
        Value c = m->get_var_crosswalk(coord, "ebas");
        EXPECT_EQ(c["unit"], "unknown");
        EXPECT_EQ(c["coords"]["lat"], "lat");
        EXPECT_EQ(c["obs_var"], coord);
    }

    logs->clear();
    // With no table for the data type the request still gets a usable answer, with the name
    // unchanged and the unit unknown. The warning lists the CSV files in the folder without their
    // ending, so the marker file shows up there.
    Value fb = m->get_var_crosswalk("CO", "nonet");
    EXPECT_EQ(fb.dump(), R"({"mapped_name":"CO","variable":"CO","unit":"unknown","unit_model":null,"unit_obs":null,)"
                         R"("obs_var":"CO","unit_to":null,"levels":"unknown","coords":{"time":"time","lat":"lat",)"
                         R"("lon":"lon","lev":"plev"}})");
    EXPECT_EQ(messages_at(Level::warning),
              (std::vector<std::string>{
                  "Variable mapping: data_type 'nonet' not found. Available obs tables: ['ebas_variables', 'ghost_marker']",
                  "Using fallback mapping for 'CO' (nonet): assuming variable name unchanged [unit: unknown]"}));

    logs->clear();
    // Here the table exists and only the variable is unknown, so the message says how many
    // variables were searched and the debug line names them.
    m->get_var_crosswalk("XX", "ebas");
    EXPECT_TRUE(logged(Level::warning, "Variable mapping: 'XX' not found in ebas table (searched 3 variables)"));
    EXPECT_TRUE(logged(Level::debug, "Available variables in ebas: ['O3', 'NOX', 'temp']"));
}

TEST_F(Mapping, ModelShapes) {
    // For model data the result is named by the first part and looked up by the second. The target
    // unit "degC" becomes the unit, and the table's "K" is kept as the model unit. Without a
    // region no observation table can be chosen, so that unit is null.
    Value spec = m->get_var_crosswalk("T2m|2t|temp|degC", "mod", std::nullopt, "IFS");
    EXPECT_EQ(spec.dump(), R"({"mapped_name":"T2m","variable":"T2m","unit":"degC","unit_model":"K","unit_obs":null,)"
                           R"("obs_var":"temp","unit_to":"degC","levels":"sfc","coords":{"time":"time",)"
                           R"("lat":"latitude","lon":"longitude","lev":"plev"}})");
    EXPECT_TRUE(logged(Level::debug, "Obs variable specified but no region provided, cannot look up obs unit"));
    EXPECT_TRUE(logged(Level::info, "Model variable: 2t [K] from ifs"));
    EXPECT_EQ(m->_loaded_model_tables, std::set<std::string>{"ifs"});

    // Missing in the model's table, found in its fallback; region finds the obs unit.
    Value fb = m->get_var_crosswalk("T2m|2t|temp|degC", "MOD", "Ebas Europe", "IFS-COMPO");
    EXPECT_EQ(fb["unit_model"], "K");
    EXPECT_EQ(fb["unit_obs"], "degC");
    EXPECT_TRUE(logged(Level::info, "Model variable: 2t [K] from ifs (fallback)"));
    EXPECT_TRUE(logged(Level::debug, "Found obs variable 'temp' in ebas table: unit = degC"));

    logs->clear();
    // Without a model name no table is consulted: units and levels are unknown, and a request of a
    // single part serves as the observation name as well.
    Value none = m->get_var_crosswalk("O3", "mod_ver0d");
    EXPECT_EQ(none["unit"], "unknown");
    EXPECT_EQ(none["unit_model"], "unknown");
    EXPECT_EQ(none["levels"], "unknown");
    EXPECT_EQ(none["obs_var"], "O3");
    EXPECT_TRUE(logged(Level::debug, "Model data type 'mod_ver0d' - using fallback (no model_name or table not found)"));

    logs->clear();
    // "O3" is an ebas variable, but the region "mars" does not lead to that table, so its unit is
    // not used. The model table has "go3", not "O3", and no fallback to go on to.
    m->get_var_crosswalk("O3", "mod", "mars", "IFS");
    EXPECT_TRUE(logged(Level::debug, "Could not find obs variable 'O3' in obs tables, unit unknown"));
    EXPECT_TRUE(logged(Level::warning, "Variable 'O3' not found in ifs (no fallback defined)"));

    // An unknown model gets "ifs", which is not registered in this home.
    registry("");
    VarCrosswalkManager bare(home);
    logs->clear();
    Value x = bare.get_var_crosswalk("O3", "model", std::nullopt, "nomodel");
    EXPECT_TRUE(logged(Level::error, "Failed to load model table for key 'ifs'"));
    EXPECT_EQ(x["unit_model"], "unknown");
}

TEST_F(Mapping, EmptyVariable) {
    // An empty variable asks only for the defaults of a data type, in a short form of five keys
    // with null names.
    for (const char* type : {"model", "ifs", "AIFS"}) {
        Value d = m->get_var_crosswalk("", type);
        EXPECT_EQ(d.dump(), R"({"mapped_name":null,"variable":null,"unit":"unknown","levels":"unknown",)"
                            R"("coords":{"time":"time","lat":"latitude","lon":"longitude","lev":"plev"}})");
    }
    EXPECT_TRUE(logged(Level::debug, "get_var_crosswalk called without variable parameter for data_type 'AIFS'"));
    Value o = m->get_var_crosswalk("", "ebas");
    EXPECT_EQ(o.size(), 5u);
    EXPECT_EQ(o["coords"]["lat"], "latitude");
    // "mod_tavg" does not take the short form: it goes through the full mapping and returns all
    // nine keys, with an empty name instead of null.
    Value t = m->get_var_crosswalk("", "mod_tavg");
    EXPECT_EQ(t.size(), 9u);
    EXPECT_EQ(t["mapped_name"], "");
}

// ---------------------------------------------------------------------------
// Resolution for archive requests

TEST_F(Catalogue, UserInputAndGribForms) {
    VarCrosswalkManager m(home);
    struct Case {
        const char* input;
        const char* def;
        const char* levtype;
        const char* name;
    };
    // The first colon separates the level type, so "a:b:c" gives "a" and "b:c"; both parts are
    // trimmed and the level type is lower-cased. Before an underscore only a known level type is
    // split off, which keeps "total_column_o3" whole.
    for (const Case& c : std::vector<Case>{{"O3", "sfc", "sfc", "O3"},
                                           {"pl:O3", "sfc", "pl", "O3"},
                                           {" PL : O3 ", "sfc", "pl", "O3"},
                                           {"sfc_PM2.5", "sfc", "sfc", "PM2.5"},
                                           {"ML_NH4", "sfc", "ml", "NH4"},
                                           {"sfc_NH4_as", "sfc", "sfc", "NH4_as"},
                                           {"total_column_o3", "sfc", "sfc", "total_column_o3"},
                                           {"a:b:c", "sfc", "a", "b:c"},
                                           {"O3", "PL", "pl", "O3"}}) {
        EXPECT_EQ(m._parse_user_input(c.input, c.def), std::make_pair(std::string(c.levtype), std::string(c.name)))
            << c.input;
    }
    using S = std::set<std::string>;
    EXPECT_EQ(_grib_candidates("210203"), (S{"210203"}));
    // Two numbers around a dot can be written in several ways: unchanged, first * 1000 + second,
    // second * 1000 + first, and joined. Here that gives 203210 and 210203, and the joined form
    // equals the first of these.
    EXPECT_EQ(_grib_candidates("203.210"), (S{"203.210", "203210", "210203"}));
    // Shows why the joined form counts separately: 3 * 1000 + 5 is 3005 and 5 * 1000 + 3 is 5003,
    // while joining gives 35.
    EXPECT_EQ(_grib_candidates("3.5"), (S{"3.5", "3005", "5003", "35"}));
    EXPECT_EQ(_grib_candidates("0.7"), (S{"0.7", "7", "7000", "07"}));
    // Anything other than two groups of digits around one dot stands only for itself.
    EXPECT_EQ(_grib_candidates("1.2.3"), (S{"1.2.3"}));
    EXPECT_EQ(_grib_candidates("a.1"), (S{"a.1"}));
    EXPECT_EQ(_grib_candidates(".1"), (S{".1"}));
    // The sums must not be done in 64-bit integers: the part before the dot has 20 digits and
    // would overflow when multiplied by 1000.
    EXPECT_EQ(_grib_candidates("99999999999999999999.1"),
              (S{"99999999999999999999.1", "99999999999999999999001", "100000000000000000999", "999999999999999999991"}));
}

TEST_F(Catalogue, ResolutionSteps) {
    ghost_marker();
    obs("ebas_variables.csv",
        "O3,ozone,ug/m3,time,latitude,longitude,unknown,Ozone\n"
        "sfc_NO2,no2,ug/m3,time,latitude,longitude,unknown,NO2\n");
    // Both this id and the one in the next file reduce to the same normalised name.
    // "a_variables.csv" sorts first, so its entry comes earlier in the index.
    obs("a_variables.csv", "sfc_PM2p5,pm,ug/m3,t,la,lo,unknown,first\n");
    obs("fine_variables.csv", "PM2p5,pm,ug/m3,t,la,lo,unknown,second\n");
    model("ifs.csv", ifs_table("Sulphate;so4;kg/kg;210203\nLate;late;K;999\n"));
    registry("ifs,ifs.csv,IFSParameterTable,,\n");
    VarCrosswalkManager m(home);

    // The index has an entry with the level type in its id, so that very object is returned and no
    // copy is made.
    auto own = m.resolve_variable_for_mars("sfc_NO2");
    EXPECT_EQ(own, m._master_index.at("sfc_no2"));

    // Only the id without a level type is known, so the answer is a new definition with the level
    // type put in front. It must be a copy, as changing the shared one would alter the catalogue.
    auto copy = m.resolve_variable_for_mars("O3");
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, m._master_index.at("o3"));
    EXPECT_EQ(copy->var_id, "sfc_O3");
    EXPECT_EQ(copy->levtype, "sfc");
    EXPECT_EQ(copy->unit, "ug/m3");
    EXPECT_EQ(copy->display_name, "O3");
    EXPECT_EQ(copy->data_source, "ebas");
    EXPECT_EQ(copy->source_type, "obs");
    EXPECT_EQ(copy->long_description, "Ozone");
    // The copy does not take over the native name, the table file, the coordinates or the
    // metadata.
    EXPECT_FALSE(copy->native_name);
    EXPECT_FALSE(copy->table_file);
    EXPECT_TRUE(copy->coordinates.empty());
    EXPECT_TRUE(copy->metadata.empty());
    EXPECT_EQ(m.resolve_variable_for_mars("pl:O3")->var_id, "pl_O3");
    // The level type in front of a colon is not checked against a list, so an unknown one is
    // passed on.
    EXPECT_EQ(m.resolve_variable_for_mars("xyz:O3")->levtype, "xyz");
    EXPECT_EQ(m.resolve_variable_for_mars(" O3 ")->var_id, "sfc_O3");
    // All names so far were found in the index, so no model table had to be read.
    EXPECT_TRUE(m.model_tables.empty());

    // Normalised NetCDF name: the earlier entry of the index wins.
    auto pm = m.resolve_variable_for_mars("PM2.5");
    ASSERT_TRUE(pm);
    // The id is built from the name as the user typed it, while the NetCDF name keeps the spelling
    // of the table.
    EXPECT_EQ(pm->var_id, "sfc_PM2.5");
    EXPECT_EQ(pm->long_description, "first");
    EXPECT_EQ(pm->netcdf_name, "PM2p5");

    // GRIB code: loads every registered table first.
    logs->clear();
    // One of the written forms of "203.210" is 210203, the code of so4. The new id still carries
    // the typed text, and the code comes from the table.
    auto so4 = m.resolve_variable_for_mars("203.210");
    ASSERT_TRUE(so4);
    EXPECT_EQ(so4->var_id, "sfc_203.210");
    EXPECT_EQ(so4->grib_param, "210203");
    EXPECT_TRUE(m.model_tables.contains("ifs"));

    // A name of a table not loaded yet is found by the first lookup, which
    // loads the tables, as by every later one.
    VarCrosswalkManager fresh(home);
    logs->clear();
    for (int call = 0; call < 2; ++call) {
        auto late = fresh.resolve_variable_for_mars("late");
        ASSERT_TRUE(late) << call;
        EXPECT_EQ(late->var_id, "sfc_late");
    }
    EXPECT_FALSE(logged(Level::warning, "Variable not found: late (searched as sfc:late)"));

    logs->clear();
    // The warning shows the input as typed and the parsed form, so for the second call the spaces
    // appear only in the first of them.
    EXPECT_FALSE(fresh.resolve_variable_for_mars(""));
    EXPECT_FALSE(fresh.resolve_variable_for_mars(" nothing "));
    EXPECT_EQ(messages_at(Level::warning),
              (std::vector<std::string>{"Variable not found:  (searched as sfc:)",
                                        "Variable not found:  nothing  (searched as sfc:nothing)"}));
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(Catalogue, Queries) {
    ghost_marker();
    obs("ebas_variables.csv", "O3,ozone,ug/m3,time,latitude,longitude,unknown,Surface ozone\n");
    // A network that shares its key with the model table "ifs", to show which of the two a search
    // by source uses.
    obs("ifs_variables.csv", "O3,ozone,ug/m3,time,latitude,longitude,unknown,Surface ozone\n");
    write(obs_dir() / "brazil_inmet.csv", std::string(kObsHeader) + "O3,o3,ppb,t,la,lo,unknown,Ozone\n");
    model("ifs.csv", ifs_table("Ozone;o3;kg/kg;203\nTotal column ozone;tco3;kg m**-2;206\n"));
    model("broken.csv", ifs_table("x;y;z;1\n"));
    registry("ifs,ifs.csv,IFSParameterTable,,\nbroken,broken.csv,Nope,,\n");
    VarCrosswalkManager m(home);

    // Registered model tables do not appear until something loads them, so only the two networks
    // found at construction are listed.
    auto before = m.list_available_sources();
    std::vector<std::string> labels;
    for (const auto& [k, v] : before) labels.push_back(k + "=" + std::to_string(v));
    EXPECT_EQ(labels, (std::vector<std::string>{"obs:ebas=1", "obs:ifs=1"}));

    // The model table goes before the network of the same name. The text may be a part of an id,
    // which is why "tco3" is found as well.
    EXPECT_EQ(ids(m.search_variables("o3", "IFS")), (std::vector<std::string>{"o3@ifs", "tco3@ifs"}));
    EXPECT_TRUE(m.search_variables("o3", "broken").empty());
    // Searching by source also loads a network on demand, which is how "brazil_inmet" gets into
    // the lists below.
    EXPECT_EQ(ids(m.search_variables("OZONE", "Brazil_INMET")), (std::vector<std::string>{"O3@brazil_inmet"}));
    // An empty source means all of them, model tables first and then networks in loading order.
    // "o3@ifs" is from the model table, "O3@ifs" from the network.
    EXPECT_EQ(ids(m.search_variables("ozone", "")),
              (std::vector<std::string>{"o3@ifs", "tco3@ifs", "O3@ebas", "O3@ifs", "O3@brazil_inmet"}));
    // An empty text matches everything: 2 model variables and 3 from the networks.
    EXPECT_EQ(m.search_variables("", std::nullopt).size(), 5u);
    // The exact search ignores case but wants the whole id, so "tco3" drops out.
    EXPECT_EQ(ids(m.search_variables_exact("O3")),
              (std::vector<std::string>{"o3@ifs", "O3@ebas", "O3@ifs", "O3@brazil_inmet"}));

    labels.clear();
    for (const auto& [k, v] : m.list_available_sources()) labels.push_back(k + "=" + std::to_string(v));
    EXPECT_EQ(labels, (std::vector<std::string>{"model:ifs=2", "obs:ebas=1", "obs:ifs=1", "obs:brazil_inmet=1"}));

    // Comparing addresses shows that a reference to the table's own list is returned, not a copy;
    // it is valid only as long as that table.
    EXPECT_EQ(&m.get_all_variables_for_source("IFS"), &m.model_tables.at("ifs")->variables);
    EXPECT_EQ(&m.get_all_variables_for_source("ebas"), &m.obs_tables.at("ebas")->variables);
    // A table that cannot be loaded and a source nobody knows give the same empty list, not an
    // exception.
    EXPECT_TRUE(m.get_all_variables_for_source("broken").empty());
    EXPECT_TRUE(m.get_all_variables_for_source("nothing").empty());
}

// ---------------------------------------------------------------------------
// Exports

TEST_F(Catalogue, MetadataJson) {
    ghost_marker();
    obs("ebas_variables.csv",
        "O3,ozone,µg/m3,time,latitude,longitude,unknown,Surface ozone\n"
        "PM2.5,pm25,ug/m3,time,latitude,longitude,unknown,Fine dust\n");
    VarCrosswalkManager m(home);

    const fs::path out = home / "out/deeper/meta.json";
    // An explicit list sets both the order and the spelling of the keys. "nope" is counted among
    // the 3 used variables but has no definition, so it is only warned about.
    m.export_metadata_json(out, std::vector<std::string>{"PM2.5", "O3", "nope"});
    const std::string text = zem_test::read_file(out);
    // The whole text is compared, which fixes key order and indentation too. The micro sign of the
    // ozone unit was already turned into "u" when the table was read.
    EXPECT_EQ(text, R"({
  "zem_version": "1.0.2",
  "total_variables_in_database": 2,
  "variables_used_in_analysis": 3,
  "model_sources": [],
  "obs_sources_loaded": [],
  "variables": {
    "PM2.5": {
      "var_id": "PM2.5",
      "display_name": "PM2.5",
      "grib_param": null,
      "netcdf_name": "PM2.5",
      "unit": "ug/m3",
      "levtype": "unknown",
      "source_type": "obs",
      "data_source": "ebas",
      "native_name": "pm25",
      "coordinates": {
        "time": "time",
        "lat": "latitude",
        "lon": "longitude",
        "lev": "unknown"
      },
      "long_description": "Fine dust",
      "table_file": "ebas_variables.csv",
      "metadata": {}
    },
    "O3": {
      "var_id": "O3",
      "display_name": "O3",
      "grib_param": null,
      "netcdf_name": "O3",
      "unit": "ug/m3",
      "levtype": "unknown",
      "source_type": "obs",
      "data_source": "ebas",
      "native_name": "ozone",
      "coordinates": {
        "time": "time",
        "lat": "latitude",
        "lon": "longitude",
        "lev": "unknown"
      },
      "long_description": "Surface ozone",
      "table_file": "ebas_variables.csv",
      "metadata": {}
    }
  }
})");
    EXPECT_TRUE(logged(Level::warning, "Variable 'nope' marked as used but not found in master index"));
    EXPECT_TRUE(logged(Level::info, "  Variables in analysis: 3 (out of 2 total in database)"));
    EXPECT_TRUE(logged(Level::info, "  Obs tables loaded: none"));

    // Default: every definition under its lower-cased id, until something is used.
    m.export_metadata_json(out);
    Value all = Value::parse(zem_test::read_file(out));
    EXPECT_EQ(all["variables"].size(), 2u);
    EXPECT_TRUE(all["variables"].contains("pm2.5"));
    EXPECT_EQ(all["variables_used_in_analysis"], all["total_variables_in_database"]);

    m.get_var_crosswalk("PM2.5", "ebas");
    // An empty list works like none given: the variables marked as used by the mapping above are
    // exported. The same mapping puts "ebas" among the loaded sources, where earlier exports show
    // an empty list.
    m.export_metadata_json(out, std::vector<std::string>{});
    Value used = Value::parse(zem_test::read_file(out));
    EXPECT_EQ(used["variables"].size(), 1u);
    EXPECT_TRUE(used["variables"].contains("PM2.5"));
    EXPECT_EQ(used["obs_sources_loaded"], Value::array({"ebas"}));
    // With the flag off, the full catalogue is written although some variables are marked as used.
    m.export_metadata_json(out, std::nullopt, false);
    EXPECT_EQ(Value::parse(zem_test::read_file(out))["variables"].size(), 2u);

    // A folder that cannot be made: the two error lines, then the error.
    write(home / "file", "x");
    logs->clear();
    EXPECT_ANY_THROW(m.export_metadata_json(home / "file/meta.json"));
    EXPECT_TRUE(logged_prefix(Level::error, "Failed to write JSON to " + (home / "file/meta.json").string() + ": "));
}

TEST_F(Catalogue, MappingDocumentation) {
    VarCrosswalkManager m(home);
    // Covers the conversions to CSV: null and absent values give empty cells, 1.0 keeps its
    // decimal, a comma forces quotes, and "extra" is dropped because it is not a column. Rows keep
    // the order given, not an alphabetical one.
    Value mappings = {
        {"T2m",
         {{"obs_var", "temp"}, {"unit_model", "K"}, {"unit_obs", "degC"}, {"unit_to", "degC"},
          {"match_type", "explicit"}, {"obs_dataset", "Brazil_INMET"}, {"model_name", "IFS-COMPO"}, {"extra", 1}}},
        {"O3", {{"obs_var", "a,b"}, {"unit_model", nullptr}, {"unit_obs", 1.0}}},
    };
    const fs::path out = home / "docs/sub/mapping.csv";
    m.save_mapping_documentation(mappings, out);
    EXPECT_EQ(zem_test::read_file(out),
              "model_var,obs_var,unit_model,unit_obs,unit_to,match_type,obs_dataset,model_name\n"
              "T2m,temp,K,degC,degC,explicit,Brazil_INMET,IFS-COMPO\n"
              "O3,\"a,b\",,1.0,,,,\n");
    EXPECT_TRUE(logged(Level::info, "Saved variable mapping documentation: " + out.string()));

    // A replacement that fails (a file-size limit) leaves the earlier file
    // whole and no temporary file; so does the metadata export.
    const std::string before = zem_test::read_file(out);
    const fs::path json = home / "docs/sub/meta.json";
    m.export_metadata_json(json);
    const std::string json_before = zem_test::read_file(json);
    // The header line alone is longer than 32 bytes, so both writes are cut short. The function
    // counts the failures, and a result of 2 means that neither write went through unnoticed.
    const int status = zem_test::run_with_file_size_limit(32, [&] {
        int failed = 0;
        try {
            m.save_mapping_documentation(mappings, out);
        } catch (const zem::RuntimeError&) {
            ++failed;
        }
        try {
            m.export_metadata_json(json);
        } catch (const zem::RuntimeError&) {
            ++failed;
        }
        return failed;
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(zem_test::read_file(out), before);
    EXPECT_EQ(zem_test::read_file(json), json_before);
    EXPECT_TRUE(zem_test::temp_files_in(home / "docs/sub").empty());

    // An empty map still replaces the file and leaves just the header, so rows from an earlier
    // save do not remain.
    m.save_mapping_documentation(Value::object(), out);
    EXPECT_EQ(zem_test::read_file(out), "model_var,obs_var,unit_model,unit_obs,unit_to,match_type,obs_dataset,model_name\n");
    EXPECT_THROW(m.save_mapping_documentation(Value::array(), out), zem::TypeError);
}

// ---------------------------------------------------------------------------
// Self-test program

TEST_F(Catalogue, SelfTest) {
    const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    std::ostringstream out, err;
    // The home has no tables, yet the program runs to its end: nothing resolves, and the mappings
    // fall back to unknown units.
    EXPECT_EQ(run_var_crosswalk(0, nullptr, out, err), 0);
    EXPECT_EQ(out.str(),
              "Testing VarCrosswalkManager...\n\nAvailable sources:\n\nTesting MARS resolution:\n"
              "  O3 -> NOT FOUND\n  pl:O3 -> NOT FOUND\n  PM2.5 -> NOT FOUND\n  sfc_NH4_as -> NOT FOUND\n\n"
              "Testing obs-model mapping:\n  O3 (ebas): O3 [unknown]\n  PM2.5 (airnow): PM2.5 [unknown]\n"
              "  SO4 (castnet): SO4 [unknown]\n\nSearching for 'ozone':\n");

    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", home / "zem", fs::copy_options::recursive);
    std::ostringstream out2, err2;
    EXPECT_EQ(run_var_crosswalk(0, nullptr, out2, err2), 0);
    // Put back before the ASSERT below, which would leave the test early if it fails.
    setenv("HOME", saved.c_str(), 1);
    const std::string text = out2.str();
    // The part of the output that can be compared word for word. The GRIB codes are None because
    // these names resolve to observation definitions, which carry no code.
    const std::string head =
        "Testing VarCrosswalkManager...\n\nAvailable sources:\n"
        "  obs:airnow: 5 variables\n  obs:castnet: 4 variables\n  obs:ebas: 6 variables\n\n"
        "Testing MARS resolution:\n"
        "  O3 -> sfc_O3 (GRIB: None, unit: ppb)\n"
        "  pl:O3 -> pl_O3 (GRIB: None, unit: ppb)\n"
        "  PM2.5 -> sfc_PM2.5 (GRIB: None, unit: ug/m3)\n"
        "  sfc_NH4_as -> NOT FOUND\n\n"
        "Testing obs-model mapping:\n"
        "  O3 (ebas): O3 [ug/m3]\n  PM2.5 (airnow): PM2.5 [ug/m3]\n  SO4 (castnet): SO4 [ug/m3]\n\n"
        "Searching for 'ozone':\n";
    // An ASSERT, because cutting the text at the length of the head throws if the output is
    // shorter than that.
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string results = text.substr(head.size());
    // Each hit takes one line, so this counts the hits; only one of the five is compared in full.
    EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 5);
    EXPECT_NE(results.find("  o3 (ifs): Ozone mass mixing ratio [kg kg**-1]\n"), std::string::npos);
}

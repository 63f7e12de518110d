/*
 * Checks how CSV parameter tables become variable definitions: which rows are kept, how fields are
 * trimmed and defaulted, and how the result is indexed and searched. The tests that need files
 * share a fixture with a scratch folder, an emptied table cache and a captured log; they write a
 * small CSV file, build a table on it and compare ids and log messages. Reading problems in the
 * concrete table classes are logged rather than thrown, and rows read before the problem stay, so
 * both are checked. The last tests cover the factory that picks a table kind from the file name,
 * and the self-test program.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "test_helpers.hpp"

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/catalogue/param_tables.hpp"

using namespace zem;
using namespace zem::param_tables;
namespace fs = std::filesystem;

namespace {

class ParamTables : public zem_test::LogCheckedTest {
protected:
    // An override hides the base version, so the base setup has to be called by hand, and first.
    void SetUp() override {
        LogCheckedTest::SetUp();
        // The running test's name is part of the folder name, for example
        // "param_tables_IndicesAndSearches", so tests do not see each other's files.
        dir = zem_test::scratch_dir("param_tables_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The table cache outlives a single test; without the reset a table loaded earlier could
        // be returned in place of a new read.
        param_tables::testing::reset_table_cache();
    }

    // Binary mode keeps the bytes as given, which the BOM and bad UTF-8 cases rely on. The
    // temporary stream closes at the end of its statement, so the file is complete before a table
    // opens it.
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    // Keeps the order of the definitions, so one comparison checks which rows survived and in what
    // sequence.
    std::vector<std::string> ids(const std::vector<VariableDefinitionPtr>& defs) const {
        std::vector<std::string> out;
        for (const auto& d : defs) out.push_back(d->var_id);
        return out;
    }

    fs::path dir;
};

}  // namespace

TEST(VariableDefinitionTest, ConstructionNormalises) {
    VariableDefinition d({.var_id = "  sfc_go3 ", .display_name = "Ozone"});
    EXPECT_EQ(d.var_id, "sfc_go3");
    EXPECT_EQ(d.netcdf_name, "go3");
    EXPECT_EQ(d.unit, "unknown");
    EXPECT_EQ(d.levtype, "sfc");
    EXPECT_EQ(d.source_type, "model");
    EXPECT_EQ(d.data_source, "unknown");
    EXPECT_EQ(d.coordinates, Value::object());
    EXPECT_EQ(d.long_description, "");

    // A lower-case level prefix is cut once from the id: "ml_o3_x" gives "o3_x". "SFC_o3" stays
    // whole because case matters, "_x" has no prefix before the underscore, and "sfc_" leaves an
    // empty name.
    const std::vector<std::pair<std::string, std::string>> derived = {
        {"ml_o3_x", "o3_x"}, {"SFC_o3", "SFC_o3"}, {"go3", "go3"}, {"sfc_", ""}, {"_x", "_x"}, {"pl_O3", "O3"}};
    for (const auto& [id, want] : derived) {
        EXPECT_EQ(VariableDefinition({.var_id = id, .display_name = "x"}).netcdf_name, want) << id;
    }
    // A given NetCDF name is kept with its spaces; an empty one counts as not given and is derived
    // from the id again.
    EXPECT_EQ(VariableDefinition({.var_id = "a", .display_name = "x", .netcdf_name = " O3 "}).netcdf_name, " O3 ");
    EXPECT_EQ(VariableDefinition({.var_id = "sfc_a", .display_name = "x", .netcdf_name = ""}).netcdf_name, "a");

    // Units are trimmed and the micro sign becomes "u", both as the micro sign proper and, in the
    // next check, as the Greek letter. The superscript three is left alone.
    EXPECT_EQ(VariableDefinition({.var_id = "a", .display_name = "x", .unit = " µg/m³ "}).unit, "ug/m³");
    EXPECT_EQ(VariableDefinition({.var_id = "a", .display_name = "x", .unit = "μg m-3"}).unit, "ug m-3");
    // An empty unit stays empty; "unknown" is only the default for a unit that was not given.
    EXPECT_EQ(VariableDefinition({.var_id = "a", .display_name = "x", .unit = ""}).unit, "");

    // The coordinates map must belong to one definition; a shared default object would let the
    // change to a show up in b.
    VariableDefinition a({.var_id = "a", .display_name = "x"}), b({.var_id = "b", .display_name = "x"});
    a.coordinates["time"] = "t";
    EXPECT_TRUE(b.coordinates.empty());
    // Normalising happens at construction only, so a later assignment keeps its micro sign.
    a.unit = "µg";
    EXPECT_EQ(a.unit, "µg");

    const Value dict = d.to_dict();
    // An ASSERT, because the loop below indexes the 13 expected names by position and would run
    // past their end if there were more keys.
    ASSERT_EQ(dict.size(), 13u);
    const std::vector<std::string> order = {"var_id",      "display_name", "grib_param",  "netcdf_name", "unit",
                                            "levtype",     "source_type",  "data_source", "native_name", "coordinates",
                                            "long_description", "table_file", "metadata"};
    std::size_t i = 0;
    for (const auto& [k, v] : dict.items()) EXPECT_EQ(k, order[i++]);
    EXPECT_TRUE(dict["grib_param"].is_null());
    EXPECT_EQ(d.str().rfind("VariableDefinition(var_id='sfc_go3', display_name='Ozone', grib_param=None", 0), 0u);
}

TEST(VariableDefinitionTest, NormalizeVariableName) {
    // The result is a key for matching, not a name to show: trimmed, lower-cased, subscript digits
    // made plain, and "p" turned into a dot. "PM2p5" and "PM2.5" therefore meet at ".m2.5", at the
    // price of "sp" becoming "s.".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PM2p5", ".m2.5"}, {"PM2.5", ".m2.5"}, {"  NO₂ ", "no2"}, {"O₃", "o3"},
        {"SO4_as", "so4_as"}, {"", ""},       {"sp", "s."},        {"CH₄", "ch4"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_variable_name(in), want) << in;
}

TEST_F(ParamTables, MissingFileGivesAnEmptyTableAndOneWarning) {
    IFSParameterTable t(dir / "nope.csv");
    EXPECT_TRUE(t.variables.empty());
    EXPECT_EQ(t.get_by_name("go3"), nullptr);
    EXPECT_TRUE(t.search_by_varname("o3").empty());
    // An empty search text matches all definitions of a filled table, so this shows there are
    // none.
    EXPECT_TRUE(t.search_fuzzy("").empty());
    EXPECT_TRUE(logs->has_message("Table file not found: " + (dir / "nope.csv").string()));
    // Counts the whole log, so a "Loaded 0 variables" line after the warning would fail here.
    EXPECT_EQ(logs->entries().size(), 1u);

    write("generic.csv", "a,b\n1,2\n");
    // The file exists this time, so construction gets past the missing-file case and reaches the
    // base class's load(), which throws.
    try {
        ParameterTable g(dir / "generic.csv");
        FAIL();
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Subclasses must implement load()");
    }
}

TEST_F(ParamTables, IndicesAndSearches) {
    write("t.csv", "Name;Short name;Units;ID\n"
                   "Ozone;O3;kg/kg;210203\n"
                   "Other ozone;o3;ppb;\n"
                   "Temperature;t;K; 130\n");
    IFSParameterTable t(dir / "t.csv");
    // The row without an ID is skipped; the row with " 130" is kept, trimmed.
    ASSERT_EQ(ids(t.variables), (std::vector<std::string>{"O3", "t"}));

    auto second = std::make_shared<VariableDefinition>(VariableDefinition_args{.var_id = "o3", .display_name = "x"});
    // Adding to the list directly does not touch the indices; they follow only when rebuilt.
    // Building twice checks that a rebuild starts from empty, as otherwise the search by name
    // below would return duplicates.
    t.variables.push_back(second);
    t._build_indices();
    t._build_indices();
    // Names are indexed in lower case, so "O3" and "o3" share one key. The single lookup gives the
    // later definition, while the search by name gives both. The text asked for is not trimmed.
    EXPECT_EQ(t.get_by_name("O3"), second);
    EXPECT_EQ(t.get_by_name("o3"), second);
    EXPECT_EQ(t.get_by_name(" o3"), nullptr);
    EXPECT_EQ(ids(t.search_by_varname("O3")), (std::vector<std::string>{"O3", "o3"}));
    EXPECT_EQ(t._index_by_varname.size(), 2u);

    EXPECT_EQ(t.get_by_grib("210203")->var_id, "O3");
    EXPECT_EQ(t.get_by_grib(" 210203"), nullptr);
    EXPECT_EQ(t.get_by_grib("130")->var_id, "t");
    // The definition added by hand has no GRIB code and gets no entry, which leaves 210203 and
    // 130.
    EXPECT_EQ(t._index_by_grib.size(), 2u);

    EXPECT_EQ(ids(t.search_fuzzy("")), (std::vector<std::string>{"O3", "t", "o3"}));
    // The fuzzy search ignores case and looks for a part of the id, the display name or the GRIB
    // code: "OZ" hits the name "Ozone", and "2102" further down hits the code 210203.
    EXPECT_EQ(ids(t.search_fuzzy("OZ")), (std::vector<std::string>{"O3"}));
    EXPECT_EQ(ids(t.search_fuzzy("o")), (std::vector<std::string>{"O3", "o3"}));
    EXPECT_EQ(ids(t.search_fuzzy("T")), (std::vector<std::string>{"t"}));
    EXPECT_EQ(ids(t.search_fuzzy("2102")), (std::vector<std::string>{"O3"}));
}

TEST_F(ParamTables, ParameterDatabaseRows) {
    // A row of empty cells and a blank line are passed over, and a quoted cell may hold the
    // separator. The "#" line is no comment in this format: its single field ends the read with an
    // error, so the "After" row is not reached.
    write("ifs-param-db.csv", "Name;Short name;Units;ID;Format;Access method\n"
                              "Ozone mass mixing ratio;go3;kg kg**-1;210203;grib2;x\n"
                              ";;;;\n"
                              ";bare;;0042;;\n"
                              "\n"
                              "\"Quoted; name\";q;K;1.2\n"
                              "#comment without separator\n"
                              "After;after;K;9\n");
    IFSParameterTable t(dir / "ifs-param-db.csv");
    ASSERT_EQ(ids(t.variables), (std::vector<std::string>{"go3", "bare", "q"}));
    const auto& bare = *t.variables[1];
    // Without a name the short name is displayed, but the description stays empty. The code is
    // text, so "0042" keeps its zeros.
    EXPECT_EQ(bare.display_name, "bare");
    EXPECT_EQ(bare.long_description, "");
    EXPECT_EQ(bare.unit, "unknown");
    EXPECT_EQ(bare.grib_param, "0042");
    EXPECT_EQ(t.variables[2]->display_name, "Quoted; name");
    const auto& go3 = *t.variables[0];
    EXPECT_EQ(go3.data_source, "ifs");
    EXPECT_EQ(go3.table_file, "ifs-param-db.csv");
    EXPECT_EQ(go3.coordinates.dump(), R"({"time":"time","lat":"lat","lon":"lon","lev":"level"})");
    EXPECT_TRUE(logged_prefix(log::Level::error, "Error loading IFS parameter table: "));
    EXPECT_FALSE(logged_prefix(log::Level::debug, "Loaded "));
    EXPECT_EQ(t.get_by_name("q")->var_id, "q");  // indices built over what was read

    logs->clear();
    // Split at semicolons, this header is one long field and none of the wanted columns exists.
    // That counts as a good load of 0 variables, not as an error.
    write("comma.csv", "Name,Short name,Units,ID\nOzone,go3,kg,1\n");
    IFSParameterTable c(dir / "comma.csv");
    EXPECT_TRUE(c.variables.empty());
    EXPECT_TRUE(logs->has_message("Loaded 0 variables from IFS parameter database"));
}

TEST_F(ParamTables, CompositionTables) {
    // Spaces around header names and cells are trimmed here. Row 3 has no name and is skipped; the
    // trailing comma of row 4 makes nine fields under eight columns, which ends the read before
    // row 5.
    write("h.csv", "number, type, name, long_name, descriptive_name, grib, gribsrc, gribod\n"
                   "1, SS, aermr01, Sea salt 1, , 210001, s, o\n"
                   "2, SS, aermr02, , Salt two, 210002, s, o\n"
                   "3, SS, , skipped, , 210003, s, o\n"
                   "4, SS, aermr04, x, y, 210004, s, o,\n"
                   "5, SS, aermr05, x, y, 210005, s, o\n");
    IFSCompoHAMM7Table h(dir / "h.csv");
    ASSERT_EQ(ids(h.variables), (std::vector<std::string>{"aermr01", "aermr02"}));
    EXPECT_EQ(h.variables[0]->long_description, "");  // descriptive column present, cell empty
    EXPECT_EQ(h.variables[1]->display_name, "aermr02");
    EXPECT_EQ(h.variables[1]->unit, "kg/kg");
    EXPECT_EQ(h.variables[0]->metadata.dump(), R"({"number":"1","type":"SS","gribsrc":"s","gribod":"o"})");
    EXPECT_TRUE(logged_prefix(log::Level::error, "Error loading IFS-COMPO HAMM7 table: "));

    // Without a descriptive column the description comes from long_name, and a column that does
    // not exist gives null metadata.
    write("h2.csv", "name,long_name,grib\nbc,Black carbon,1\n");
    IFSCompoHAMM7Table h2(dir / "h2.csv");
    ASSERT_EQ(h2.variables.size(), 1u);
    EXPECT_EQ(h2.variables[0]->long_description, "Black carbon");
    EXPECT_TRUE(h2.variables[0]->metadata["number"].is_null());

    logs->clear();
    // This reader does not trim header names: " name" is not "name", so no row qualifies and
    // nothing is reported as wrong.
    write("a_blank.csv", "number, name, long_name, gribod550\n1, SS, Sea salt, 210208\n");
    IFSCompoAERTable blank(dir / "a_blank.csv");
    EXPECT_TRUE(blank.variables.empty());
    EXPECT_TRUE(logs->has_message("Loaded 0 aerosol types from IFS-COMPO AER table"));

    // Unlike the HAMM7 reader, this one accepts an extra trailing field, and it keeps the spaces
    // of " 1 " in the metadata.
    write("a.csv", "number,name,long_name,gribod550\n"
                   " 1 ,SS,Sea salt,210208,\n"
                   "2,DU,,210209\n");
    IFSCompoAERTable a(dir / "a.csv");
    ASSERT_EQ(ids(a.variables), (std::vector<std::string>{"SS", "DU"}));
    EXPECT_EQ(a.variables[0]->metadata["number"], " 1 ");
    EXPECT_EQ(a.variables[1]->display_name, "DU");
    EXPECT_EQ(a.variables[1]->long_description, "");
    EXPECT_EQ(a.variables[1]->data_source, "ifs-compo-aer");

    // The row ends before the number column; the cell that is not there becomes null instead of
    // failing the row.
    write("a_short.csv", "name,long_name,gribod550,number\nSS,Sea salt,210208\n");
    IFSCompoAERTable short_number(dir / "a_short.csv");
    ASSERT_EQ(short_number.variables.size(), 1u);
    EXPECT_TRUE(short_number.variables[0]->metadata["number"].is_null());
}

TEST_F(ParamTables, ObservationTables) {
    write("ebas_variables.csv", "# leading comment\n"
                                "variable,native_name,unit,coordinate_time,description\n"
                                "O3,ozone,ug/m3,t,Ozone\n"
                                "   # indented comment\n"
                                "NO2,,,t,\n"
                                ",x,y,t,skipped\n"
                                "x#y,a,b,t,hash inside is data\n");
    ObservationTable t(dir / "ebas_variables.csv", "EBAS");
    ASSERT_EQ(ids(t.variables), (std::vector<std::string>{"O3", "NO2", "x#y"}));
    const auto& o3 = *t.variables[0];
    EXPECT_EQ(o3.native_name, "ozone");
    // The data source is the network name in lower case, while table_type keeps the spelling given
    // to the constructor.
    EXPECT_EQ(o3.data_source, "ebas");
    EXPECT_EQ(o3.levtype, "unknown");
    EXPECT_EQ(o3.source_type, "obs");
    EXPECT_FALSE(o3.grib_param);
    // Only the time column exists in this file, so "t" comes from the row and the other three are
    // defaults.
    EXPECT_EQ(o3.coordinates.dump(), R"({"time":"t","lat":"latitude","lon":"longitude","lev":"unknown"})");
    // An empty native name falls back to the id, but an empty unit cell stays empty; "unknown"
    // needs the whole column to be absent.
    EXPECT_EQ(t.variables[1]->native_name, "NO2");
    EXPECT_EQ(t.variables[1]->unit, "");
    EXPECT_EQ(t.table_type, "obs-EBAS");
    EXPECT_TRUE(logs->has_message("Loaded 3 variables from EBAS obs table"));

    write("nounit.csv", "variable, unit\nO3, ppb\n");  // " unit" is not "unit"
    ObservationTable nounit(dir / "nounit.csv", "n");
    ASSERT_EQ(nounit.variables.size(), 1u);
    EXPECT_EQ(nounit.variables[0]->unit, "unknown");

    logs->clear();
    write("only.csv", "# only comments\nvariable,unit\n");
    ObservationTable only(dir / "only.csv", "n");
    EXPECT_TRUE(only.variables.empty());
    EXPECT_TRUE(logs->has_message("Loaded 0 variables from n obs table"));

    // Comments before the header are skipped, a blank line is not: it is taken as the header, so
    // no column is found.
    write("emptyhead.csv", "# c\n\nvariable,unit\nO3,ppb\n");
    EXPECT_TRUE(ObservationTable(dir / "emptyhead.csv", "n").variables.empty());

    write("blankrow.csv", "variable,native_name,unit\nO3,o,ppb\n   \nNO2,n,ppb\n");
    ObservationTable blank(dir / "blankrow.csv", "net");
    EXPECT_EQ(ids(blank.variables), (std::vector<std::string>{"O3"}));
    EXPECT_TRUE(logged_prefix(log::Level::error, "Error loading net obs table: "));
    // Errors name the file's lines, comment lines counted.
    logs->clear();
    write("commented.csv", "variable,native_name,unit\n# c\nO3,o,ppb\n   \n");
    ObservationTable commented(dir / "commented.csv", "net");
    EXPECT_TRUE(logged_prefix(log::Level::error, "Error loading net obs table: line 4: "));

    // The byte order mark is not removed and becomes part of the first header name, so there is no
    // "variable" column.
    write("bom.csv", "\xef\xbb\xbfvariable,unit\nO3,ppb\n");
    EXPECT_TRUE(ObservationTable(dir / "bom.csv", "n").variables.empty());

    logs->clear();
    // A folder passes the check that the path exists and fails only when read, so this is an error
    // and not the missing-file warning.
    fs::create_directories(dir / "folder.csv");
    EXPECT_TRUE(ObservationTable(dir / "folder.csv", "n").variables.empty());
    EXPECT_TRUE(logged_prefix(log::Level::error, "Error loading n obs table: "));

    logs->clear();
    write("bad_utf8.csv", "variable\nO\xff\n");
    EXPECT_TRUE(ObservationTable(dir / "bad_utf8.csv", "n").variables.empty());
    EXPECT_TRUE(logged_prefix(log::Level::error, "Error loading n obs table: "));
}

TEST_F(ParamTables, FactoryChoosesKindsAndCaches) {
    fs::create_directories(dir / "hamm7");
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"ifs-param-db.csv", "ifs-param-db"},          {"IFS-Param-DB_2024.csv", "ifs-param-db"},
        {"ifs-bins_hamm7ver1.1.csv", "ifs-compo-hamm7"}, {"ifs-types_aerver8.csv", "ifs-compo-aer"},
        {"my_types.csv", "ifs-compo-aer"},             {"hamm7/vars.csv", "generic"}};
    // None of these files exists, so each load gives an empty table and only the kind is tested.
    // The choice ignores case and looks at the file name alone: the "hamm7" folder does not make
    // "vars.csv" a HAMM7 table.
    for (const auto& [name, type] : kinds) {
        EXPECT_EQ(load_table((dir / name).string())->table_type, type) << name;
    }

    write("unknown.csv", "a\n1\n");
    EXPECT_THROW(load_table((dir / "unknown.csv").string()), NotImplementedError);
    // Asked again to show that a failed load leaves nothing in the cache that a second call could
    // return.
    EXPECT_THROW(load_table((dir / "unknown.csv").string()), NotImplementedError);

    logs->clear();
    const std::string missing = (dir / "missing.csv").string();
    auto first = load_table(missing);
    EXPECT_EQ(load_table(missing), first);
    EXPECT_EQ(logs->entries().size(), 1u);  // the warning only once while cached

    // The type is part of the cache key, so these are 32 further entries for the same path. They
    // push the first one out, which shows that the cache is bounded.
    for (int i = 0; i < 32; ++i) load_table(missing, "type" + std::to_string(i));
    EXPECT_NE(load_table(missing), first);

    write("ifs-param-db.csv", "Name;Short name;Units;ID\nOzone;go3;kg;1\n");
    // The file name alone would choose the generic kind and throw, as above; an explicit type goes
    // before the name.
    auto explicit_type = load_table((dir / "unknown.csv").string(), "ifs-param-db");
    EXPECT_EQ(explicit_type->table_type, "ifs-param-db");
}

TEST_F(ParamTables, SelfTestProgram) {
    const char* old_home = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned. The checks up to the
    // restore are EXPECTs, as a failing ASSERT would return with HOME still changed.
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", dir.c_str(), 1);

    std::ostringstream out, err;
    EXPECT_EQ(run_param_tables(0, nullptr, out, err), 0);
    EXPECT_EQ(out.str(),
              "Testing IFS Parameter Database loader...\nLoaded 0 variables\n\n"
              "Testing IFS-COMPO HAMM7 loader...\nLoaded 0 variables\n");
    EXPECT_NE(err.str().find("Table file not found: " + (dir / "zem/config/tables/model_variables/ifs-param-db.csv").string()),
              std::string::npos);
    EXPECT_NE(err.str().find("ifs-bins_hamm7ver1.1.csv"), std::string::npos);

    // The sample tool home shipped with zem.
    fs::copy(fs::path(ZEM_SOURCE_DIR) / "share/zem/home", dir / "zem", fs::copy_options::recursive);
    // The first run found no files under the same paths, so this one also shows that the earlier
    // empty result is not reused.
    std::ostringstream out2, err2;
    EXPECT_EQ(run_param_tables(0, nullptr, out2, err2), 0);
    EXPECT_NE(out2.str().find("Found O3: {'var_id': 'go3', "), std::string::npos) << out2.str();
    EXPECT_EQ(err2.str(), "");
    setenv("HOME", saved.c_str(), 1);
}

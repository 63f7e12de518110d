// Model-output loading: file discovery and choice, the reading pool, the
// station CSV and gridded NetCDF branches, the period cut and the
// variable's transformation.
#include "zem/loading/model_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "zem/data/grib.hpp"
#include "zem/data/netcdf/netcdf.hpp"

namespace zem::model_reader {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The result of make_timestamp is dereferenced without a check, so callers must pass a real
// calendar date. Parts left out fall to zero: ts(2018, 2, 1) is midnight, the form of end date
// that the period cut widens to the whole day.
Timestamp ts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return *make_timestamp(y, mo, d, h, mi, s); }

// The parent folders are made first because an output stream creates a file but no folder. Tests
// can therefore name a path such as "2018/x.csv" below an experiment without preparing it.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a reader opens it.
    std::ofstream(p) << text;
}

// A station CSV whose value column `O3` holds `id` on every row, so a
// loaded dataset tells which file it came from.
void write_station_csv(const fs::path& p, double id) {
    // The indexed placeholder {0} puts one argument on both rows. The first longitude is negative
    // and the second positive, so a reading that shifts longitudes has one of each to handle. The
    // dates stay 2018-02-03 whatever period the file name claims.
    write_text(p, fmt::format("DATEON,LATITUDE,LONGITUDE,O3\n"
                              "2018-02-03 00:00:00,45.0,-10.5,{0}\n"
                              "2018-02-03 01:00:00,46.0,10.0,{0}\n",
                              id));
}

// The first row is enough because write_station_csv repeats the id on every row. After a
// transformation by 10 the same call gives ten times the id, which the one-by-one test relies on.
// The dataset must hold at least one row.
double file_id(const Dataset& ds) { return ds["O3"].number_at(0); }

// Matches anywhere in a message and keeps the order of capture, so callers can take the first hit
// with at(0) or count hits with size(). A case that must not see earlier messages clears the log
// first.
std::vector<std::string> messages_with(const log::CaptureHandler& cap, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& m : cap.messages()) {
        if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
}

// Gives each test a scratch folder `dir` with the experiments below `dir/mod`, and the log capture
// of its base class. The helpers build on each other: exp_dir makes the folder that args points
// the reader to, and the_dropped_file runs a whole reading with those arguments.
class ModelReader : public zem_test::LogCheckedTest {
protected:
    // This override hides the base class's SetUp, so it has to call that itself; without the call
    // the log capture that the tests read through `logs` would not be prepared by it.
    void SetUp() override {
        dir = zem_test::scratch_dir();
        LogCheckedTest::SetUp();
    }

    // Creates the folder at each call, so a test that removes the tree gets it back by calling
    // again. A path kept from an earlier call does not bring the folder back: tests that remove it
    // through such a path create it anew themselves.
    fs::path exp_dir(const std::string& name = "exp1") {
        fs::create_directories(dir / "mod" / name);
        return dir / "mod" / name;
    }

    // The defaults shared by the tests that read whole experiments: `mod_path` is the parent of
    // the experiment folder, not the folder itself. One worker keeps the reading order fixed;
    // tests of the pool raise `max_workers`, and other tests overwrite single fields after the
    // call.
    load_model_data_args args(Timestamp start, Timestamp end) {
        return {.exp = "exp1", .var = "O3", .mod_path = (dir / "mod").string(), .start_date = start, .end_date = end,
                .max_workers = 1};
    }

    // The one file a reading of the period drops when it reads none.
    loading::DroppedFiles::File the_dropped_file(Timestamp start, Timestamp end) {
        // The collector is local and `a.dropped` points to it just for the reading below. The
        // entry goes back by value, so nothing returned refers to it after the function ends.
        loading::DroppedFiles dropped;
        auto a = args(start, end);
        a.dropped = &dropped;
        // EXPECT is used here, not ASSERT, because a fatal assertion returns without a value and
        // does not compile in a function that returns one.
        EXPECT_TRUE(load_model_data(a).empty());
        EXPECT_EQ(dropped.files.size(), 1u);
        // The count check above does not stop the function, so the index is guarded: with no
        // dropped file the caller gets a default entry and its own checks fail, instead of a read
        // past the end.
        return dropped.files.empty() ? loading::DroppedFiles::File{} : dropped.files[0];
    }

    fs::path dir;
};

// ---- longitudes ------------------------------------------------------------------

TEST(Lambda2, ShiftsNegativeLongitudesOnce) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A negative value gains 360 one time and anything else is left alone, so this is no modulo:
    // -400 becomes -40, not 320, and 370 stays 370. -360 lands on 0 and -180 on 180.
    const std::vector<std::pair<double, double>> cases = {
        {-10.5, 349.5}, {-180, 180}, {-0.25, 359.75}, {-360, 0}, {0, 0}, {359.9, 359.9}, {370, 370}, {-400, -40}};
    for (const auto& [in, out] : cases) EXPECT_DOUBLE_EQ(lambda2(in), out) << in;
    EXPECT_TRUE(std::isnan(lambda2(nan)));
    EXPECT_FALSE(std::signbit(lambda2(0.0)) && lambda2(-0.0) != 0.0);

    // An integer column has to stay int64 through the shift, with -5 becoming 355, and not turn
    // into floats. The float column below keeps its type too and passes NaN through. A text column
    // is refused with TypeError.
    const Column ints = lambda2(Column(std::vector<std::int64_t>{-5, 10}));
    ASSERT_EQ(ints.dtype(), DType::int64);
    EXPECT_THAT(ints.ints(), ElementsAre(355, 10));
    const Column floats = lambda2(Column(std::vector<double>{-10.5, nan}));
    ASSERT_EQ(floats.dtype(), DType::float64);
    EXPECT_EQ(floats.floats()[0], 349.5);
    EXPECT_TRUE(std::isnan(floats.floats()[1]));
    EXPECT_THROW(lambda2(Column(std::vector<std::string>{"west"})), TypeError);
}

// ---- names and patterns -------------------------------------------------------------

TEST(ModelReaderNames, ExtensionsAreTakenFromTheLastDotOfTheName) {
    // Leading dots belong to the name: ".nc" has no extension, while "..hidden.NetCDF" has one
    // after its later dot. A dot in a folder name ("d.x/noext") does not count, "run.nc.gz" gives
    // just ".gz", and the result is in lower case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/exp1_2018_O3.nc", ".nc"},   {"MODEL.CSV", ".csv"},      {"run.nc.gz", ".gz"},
        {"run.grib2", ".grib2"},        {"d.x/noext", ""},          {".nc", ""},
        {"..hidden.NetCDF", ".netcdf"}, {"dir/run.GRB2", ".grb2"},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(lower_extension(path), ext) << path;
}

TEST(ModelReaderNames, WildcardsOnlyWhereThePatternHasThem) {
    // The mask runs parallel to the pattern, one flag per character: true means the character
    // stands for itself, false that a "*" there is a wildcard. Both must have the same length, so
    // a changed pattern needs a changed mask.
    const auto lit = [](const std::string& p, std::vector<bool> mask) { return std::make_pair(p, mask); };
    // "*a*" with the middle character a literal "*"
    const auto star_literal = lit("*a*b*", {false, true, true, true, false});
    // The outer stars take "x" and "y", and the middle star, flagged literal, must meet a real
    // "*". In the next check a "c" stands at that place, so the same pattern fails.
    EXPECT_TRUE(wildcard_match("xa*by", star_literal.first, star_literal.second));
    EXPECT_FALSE(wildcard_match("xacby", star_literal.first, star_literal.second));
    const auto plain = lit("*a*b", {false, true, false, true});
    // A wildcard may match nothing: both stars are empty here.
    EXPECT_TRUE(wildcard_match("ab", plain.first, plain.second));
    // The matcher has to go back on a first choice: the second star may not stop before the first
    // "b", since the pattern ends there while "zb" is left. It must stretch to the last "b".
    // Without a closing "b", as in the next check, nothing fits.
    EXPECT_TRUE(wildcard_match("zzazzbzb", plain.first, plain.second));
    EXPECT_FALSE(wildcard_match("zzazzbz", plain.first, plain.second));
    // A leading wildcard does not match a leading dot, which keeps hidden files out of the
    // discovery even when the rest of the name fits.
    EXPECT_FALSE(wildcard_match(".ab", plain.first, plain.second));
}

// ---- discovery --------------------------------------------------------------------------

TEST_F(ModelReader, FilePatternsPerKindOfOutput) {
    const fs::path e = exp_dir();
    // The names differ from the plain form in one respect each: the averaging suffix, an
    // unsupported or doubled extension, a leading dot, no variable, a prefix with upper-case
    // extension, another variable. All hold CSV text, since this test looks at the names found and
    // not at what was read.
    for (const std::string name :
         {"exp1_20180101-20181231_O3.csv", "exp1_20180101-20181231_O3_tavg.csv", "exp1_x_O3.nc.gz",
          "exp1_20180101-20181231_O3.grib2", ".exp1_20180101-20181231_O3.csv", "exp1_20181231_00.csv",
          "myexp1_20180301-20180331_O3.CSV", "exp1_20180101-20181231_NO2.csv"}) {
        write_station_csv(e / name, 1);
    }
    // The same name one folder down. The expected lists and counts below hold this name once, so a
    // search that went into subfolders would fail here.
    write_station_csv(e / "2018" / "exp1_20180101-20181231_O3.csv", 2);

    struct Case {
        bool ver0d;
        std::optional<bool> tavg;
        std::vector<std::string> found;
    };
    // Without `ver0d` the variable must be in the name, and `tavg` decides between names with and
    // without the suffix. With `ver0d` neither matters: each visible CSV naming the experiment is
    // found, that of NO2 included, and both `tavg` values give one list. The hidden, ".nc.gz" and
    // ".grib2" files are in none of them.
    const std::vector<Case> cases = {
        {false, std::nullopt, {"exp1_20180101-20181231_O3.csv", "myexp1_20180301-20180331_O3.CSV"}},
        {false, true, {"exp1_20180101-20181231_O3_tavg.csv"}},
        {true, std::nullopt,
         {"exp1_20180101-20181231_NO2.csv", "exp1_20180101-20181231_O3.csv", "exp1_20180101-20181231_O3_tavg.csv",
          "exp1_20181231_00.csv", "myexp1_20180301-20180331_O3.CSV"}},
        {true, true,
         {"exp1_20180101-20181231_NO2.csv", "exp1_20180101-20181231_O3.csv", "exp1_20180101-20181231_O3_tavg.csv",
          "exp1_20181231_00.csv", "myexp1_20180301-20180331_O3.CSV"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty log, because the candidates are read back from messages
        // and at(0) below must be this case's count.
        logs->clear();
        auto a = args(ts(2018, 1, 1), ts(2018, 12, 31));
        a.debug = true;
        a.use_ver0d_mod = c.ver0d;
        a.use_tavg = c.tavg;
        // The datasets are ignored. Discovery shows in the debug lines, before the choice by
        // period narrows the files, so `debug` has to stay on for this test.
        load_model_data(a);
        std::vector<std::string> found;
        // "Candidate: " is 11 characters long and the name ends before " (". For "Candidate: a.csv
        // (" the bracket is found at 16, and 16 - 11 = 5 characters are taken, "a.csv".
        for (const auto& m : messages_with(*logs, "Candidate: ")) found.push_back(m.substr(11, m.find(" (") - 11));
        EXPECT_EQ(found, c.found) << c.ver0d << " " << c.tavg.value_or(false);
        EXPECT_EQ(messages_with(*logs, "Found ").at(0), fmt::format("Found {} files in {}", c.found.size(), e.string()));
    }
}

TEST_F(ModelReader, ExperimentAndVariableAreLiteralSingleNames) {
    // The names are chosen as traps: with "*" of "ex*" taken as a wildcard, the "exa" file would
    // be found as well, and with "[3]" taken as a set, "O[3]" would find the plain O3 file. The id
    // tells which one was read.
    write_station_csv(exp_dir("ex*") / "ex*_20180101-20181231_O3.csv", 1);
    write_station_csv(exp_dir("ex*") / "exa_20180101-20181231_O3.csv", 2);
    write_station_csv(exp_dir("exp1") / "exp1_20180101-20181231_O3.csv", 3);
    write_station_csv(exp_dir("exp1") / "exp1_20180101-20181231_O[3].csv", 4);

    struct Case {
        std::string exp, var;
        std::vector<double> ids;
    };
    const std::vector<Case> cases = {
        {"ex*", "O3", {1}},       // "*" of the name is no wildcard
        {"exp1", "O?", {}},       // nor is "?"
        {"exp1", "O[3]", {4}},    // nor a bracket set
        {"exp1", "O3", {3}},
        {"../mod/exp1", "O3", {}},  // more than one folder name
        {"exp1", "../O3", {}},
        {"", "O3", {}},
        {"exp1", "", {}},
    };
    // The log is not cleared between the cases, since the check after the loop looks for a message
    // of one of them.
    for (const auto& c : cases) {
        auto a = args(ts(2018, 1, 1), ts(2018, 12, 31));
        a.exp = c.exp;
        a.var = c.var;
        std::vector<double> ids;
        for (const auto& [key, ds] : load_model_data(a)) ids.push_back(file_id(ds));
        EXPECT_EQ(ids, c.ids) << c.exp << " / " << c.var;
    }
    // The path "mod/../mod/exp1" does exist on disk. It is reported as missing all the same,
    // because an experiment must be a single folder name and may not lead out of `mod_path` or
    // back into it.
    EXPECT_FALSE(messages_with(*logs, fmt::format("Directory {} does not exist.",
                                                 (dir / "mod" / "../mod/exp1").string()))
                     .empty());
}

TEST_F(ModelReader, ExperimentFolderFallsBackToAnyLetterCase) {
    // The folder and the requested name differ in letter case, and the two files in it differ from
    // each other in the same way. Ignoring case therefore applies to finding the folder, while the
    // file pattern still tells "Exp1" from "exp1".
    write_station_csv(exp_dir("EXP1") / "Exp1_20180101-20181231_O3.csv", 1);
    write_station_csv(dir / "mod" / "EXP1" / "exp1_20180101-20181231_O3.csv", 2);
    auto a = args(ts(2018, 1, 1), ts(2018, 12, 31));
    a.exp = "Exp1";
    a.debug = true;
    const auto got = load_model_data(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(file_id(got.begin()->second), 1);  // the pattern keeps "Exp1"
    EXPECT_TRUE(logs->has_message("Found case-insensitive match for experiment: " + (dir / "mod" / "EXP1").string()));
}

TEST_F(ModelReader, MissingFoldersGiveAnEmptyResultWithoutEndLine) {
    // Two ways of missing: the model folder itself does not exist, or it exists without the
    // experiment. Both must give the same message and the same empty result.
    for (const std::string& mod_path : {(dir / "nowhere").string(), (dir / "mod").string()}) {
        fs::create_directories(dir / "mod");
        logs->clear();
        auto a = args(ts(2018, 1, 1), ts(2018, 12, 31));
        a.exp = "Exp9";
        a.mod_path = mod_path;
        a.debug = true;
        EXPECT_TRUE(load_model_data(a).empty());
        // The requested name is "Exp9" but the message names "exp9": the path reported is the
        // lower-case one, the form tried last.
        EXPECT_TRUE(logs->has_message(fmt::format("Directory {}/exp9 does not exist.", mod_path)));
        // The early return comes after the start line and before the end line, so a log with
        // "Start: " and no "End: " marks a reading that found no folder.
        EXPECT_EQ(messages_with(*logs, "Start: ").size(), 1u);
        EXPECT_TRUE(messages_with(*logs, "End: ").empty());
    }
}

// ---- the choice ---------------------------------------------------------------------------

TEST_F(ModelReader, ExactBeatsOverhangBeatsAllOverlapping) {
    struct Case {
        std::string what;
        std::vector<std::string> files;  // the i-th file holds id i
        Timestamp start, end;
        std::vector<double> ids;  // in result order
        std::string line;
    };
    // Overhang is the days a file reaches beyond the period on both sides. For 1 to 14 February,
    // 29 January to 15 February is 3 + 1 = 4 days, against 7 + 10 = 17 for its rival. In the tie
    // both have 3, as 2 + 1 and 1 + 2, and the path decides. With no file covering the period,
    // those overlapping are taken by start date, so id 1 comes before id 0.
    const std::vector<Case> cases = {
        {"exact match wins",
         {"exp1_20180101-20181231_O3.csv", "exp1_20180201-20180214_O3.csv"},
         ts(2018, 2, 1), ts(2018, 2, 14), {1}, "Selected exact match: exp1_20180201-20180214_O3.csv"},
        {"least overhang",
         {"exp1_20180125-20180224_O3.csv", "exp1_20180129-20180215_O3.csv"},
         ts(2018, 2, 1), ts(2018, 2, 14), {1}, "Selected minimal overhang file: exp1_20180129-20180215_O3.csv (overhang: 4 days)"},
        {"equal overhang: first path",
         {"a_exp1_20180130-20180215_O3.csv", "b_exp1_20180131-20180216_O3.csv"},
         ts(2018, 2, 1), ts(2018, 2, 14), {0}, "Selected minimal overhang file: a_exp1_20180130-20180215_O3.csv (overhang: 3 days)"},
        {"all overlapping, by start",
         {"a_exp1_20180208-20180228_O3.csv", "b_exp1_20180101-20180207_O3.csv", "c_exp1_20180301-20180331_O3.csv"},
         ts(2018, 2, 1), ts(2018, 2, 14), {1, 0}, "No single file covers range - using 2 files"},
        {"nothing overlaps",
         {"exp1_20170101-20171231_O3.csv"},
         ts(2018, 2, 1), ts(2018, 2, 14), {}, "0 files selected after smart filtering."},
    };
    for (const auto& c : cases) {
        // The folder is emptied first: a file left from the case before could cover the period and
        // win the choice.
        fs::remove_all(dir / "mod");
        const fs::path e = exp_dir();
        for (std::size_t i = 0; i < c.files.size(); ++i) write_station_csv(e / c.files[i], static_cast<double>(i));
        logs->clear();
        auto a = args(c.start, c.end);
        a.debug = true;
        std::vector<double> ids;
        // The iteration order is part of the expectation: the result is ordered by the start date
        // in the file name, not by the order in which the files were written or found.
        for (const auto& [key, ds] : load_model_data(a)) ids.push_back(file_id(ds));
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_TRUE(logs->has_message(c.line)) << c.what;
    }
}

TEST_F(ModelReader, BadFileNamesAreWarnedAndTheOthersLoaded) {
    const fs::path e = exp_dir();
    write_station_csv(e / "exp1_nodate_O3.csv", 1);
    write_station_csv(e / "exp1_20180101-20181231_O3.csv", 2);
    const auto got = load_model_data(args(ts(2018, 2, 1), ts(2018, 2, 14)));
    ASSERT_EQ(got.size(), 1u);
    // The key's date is the start date in the file name, 1 January, although the rows themselves
    // are from 3 February.
    EXPECT_EQ(got.begin()->first.first, ts(2018, 1, 1));
    EXPECT_TRUE(logs->has_message("Could not extract valid date range from filename: " + (e / "exp1_nodate_O3.csv").string()));
}

// Files whose names give one start date are each read and kept, by date,
// then by path, whatever the threads.
TEST_F(ModelReader, FilesWithOneStartDateAreEachKept) {
    // No single file covers 1 to 20 February: the first ends on the 10th, the second on the 12th
    // and the third begins on the 11th. All three are therefore chosen, two of them with one start
    // date.
    const fs::path e = exp_dir();
    write_station_csv(e / "a_exp1_20180201-20180210_O3.csv", 1);
    write_station_csv(e / "b_exp1_20180201-20180212_O3.csv", 2);
    write_station_csv(e / "c_exp1_20180211-20180228_O3.csv", 3);
    // The key holds the path beside the date, so two files of one date do not displace each other,
    // and the order does not depend on which of eight threads finishes first.
    for (const int workers : {1, 8}) {
        auto a = args(ts(2018, 2, 1), ts(2018, 2, 20));
        a.max_workers = workers;
        const auto got = load_model_data(a);
        std::vector<std::pair<Timestamp, double>> keys;
        for (const auto& [file, ds] : got) keys.emplace_back(file.first, file_id(ds));
        EXPECT_THAT(keys, ElementsAre(std::pair{ts(2018, 2, 1), 1.0}, std::pair{ts(2018, 2, 1), 2.0},
                                      std::pair{ts(2018, 2, 11), 3.0}));
    }
}

// ---- the worker -----------------------------------------------------------------------------

TEST_F(ModelReader, UnsupportedFilesAreSkippedQuietlyUnlessDebugging) {
    for (const std::string name : {"run.grib2", "run.nc.gz"}) {
        write_text(dir / name, "x");
        for (bool debug : {false, true}) {
            // Without this the message of a debugging pass could still be in the log when the
            // quiet pass of the next file looks for it.
            logs->clear();
            EXPECT_FALSE(load_single_dataset("O3", {ts(2018, 1, 1), (dir / name).string()}, {.debug = debug}));
            // One check for both directions: the message must be there with debug on and absent
            // with it off. An unsupported format gives no dataset in both cases.
            EXPECT_EQ(logs->has_message("Unsupported file format: " + (dir / name).string()), debug);
        }
    }
    // The ".GRB2" name is not passed over in the same quiet way: without debug, one message names
    // the file, and there is still no dataset.
    write_text(dir / "run.GRB2", "x");
    logs->clear();
    EXPECT_FALSE(load_single_dataset("O3", {ts(2018, 1, 1), (dir / "run.GRB2").string()}));
    EXPECT_EQ(messages_with(*logs, (dir / "run.GRB2").string()).size(), 1u);
}

TEST_F(ModelReader, StationCsvRegionTest) {
    // Each row tests one thing against the boxes: a lies on the southern edge, b inside, c east of
    // the first box, d near the date line, e has no latitude and f is just south of 30. The file
    // has no O3 column, so the variable asked for is not needed for loading.
    write_text(dir / "MODEL.CSV",
               "DATEON,LATITUDE,LONGITUDE,SITE\n"
               "2018-02-03 00:00,30,-5,a\n"
               "2018-02-03 00:00,45,15,b\n"
               "2018-02-03 00:00,45,25,c\n"
               "2018-02-03 00:00,45,-175,d\n"
               "2018-02-03 00:00,,10,e\n"
               "2018-02-03 00:00,29.9,10,f\n");
    const std::string f = (dir / "MODEL.CSV").string();
    struct Case {
        std::optional<RegionBounds> box;
        std::vector<std::string> sites;
        std::vector<double> lons;
    };
    // With a box the longitudes come back shifted: -5 as 355, and -175 as 185, which lies in 170
    // to 190, the box from 170 to -170. The edge is inclusive, so a at latitude 30 is kept. A
    // missing latitude fails any box, so e is absent even from the globe. Without a box, or with
    // an empty one, rows and longitudes stay as stored.
    const std::vector<Case> cases = {
        {RegionBounds{30, 60, -10, 20}, {"a", "b"}, {355, 15}},
        {RegionBounds{30, 60, 170, -170}, {"d"}, {185}},
        // Every longitude (the Globe and polar regions): only latitudes count.
        {RegionBounds{-90, 90, -180, 180}, {"a", "b", "c", "d", "f"}, {355, 15, 25, 185, 10}},
        {RegionBounds{40, 90, -180, 180}, {"b", "c", "d"}, {15, 25, 185}},
        {std::nullopt, {"a", "b", "c", "d", "e", "f"}, {-5, 15, 25, -175, 10, 10}},
        {RegionBounds{}, {"a", "b", "c", "d", "e", "f"}, {-5, 15, 25, -175, 10, 10}},
    };
    for (const auto& c : cases) {
        // The flag for column-model output must make no difference for a CSV: both passes share
        // one expectation.
        for (bool ver0d : {false, true}) {
            // The requested period is in 2020 and the rows are from 2018, yet the stations are
            // returned. The reading of a single station CSV applies the region but no period cut.
            const auto got = load_single_dataset("O3", {ts(2018, 1, 1), f},
                                                 {.region_bounds = c.box, .use_ver0d_mod = ver0d,
                                                  .start_date = ts(2020, 1, 1), .end_date = ts(2020, 1, 2)});
            ASSERT_TRUE(got);
            const Dataset& ds = got->second;
            EXPECT_EQ(got->first, ts(2018, 1, 1));
            // The table keeps its own column names, with DATEON as the dimension. The check below
            // holds the reader to this: no renaming to `time` or `lat`, and no "metadata"
            // attribute, which gridded files do get.
            EXPECT_EQ(ds.dim_names(), std::vector<std::string>{"DATEON"});
            EXPECT_FALSE(ds.contains("time") || ds.contains("lat") || ds.attrs.contains("metadata"));
            std::vector<std::string> sites;
            for (std::size_t i = 0; i < ds["SITE"].size(); ++i) sites.push_back(ds["SITE"].string_at(i));
            EXPECT_EQ(sites, c.sites);
            EXPECT_EQ(ds["LONGITUDE"].to_doubles(), c.lons);
        }
    }
}

TEST_F(ModelReader, StationCsvFailuresAndSkips) {
    write_text(dir / "nodate.csv", "TIME,LATITUDE,LONGITUDE\n2018-01-01,1,2\n");
    write_text(dir / "nolon.csv", "DATEON,LATITUDE\n2018-01-01,1\n2018-01-02,89\n");
    write_text(dir / "far.csv", "DATEON,LATITUDE,LONGITUDE\n2018-01-01,1,2\n");
    const auto load = [&](const std::string& name, std::optional<RegionBounds> box, bool debug = false) {
        return load_single_dataset("O3", {ts(2018, 1, 1), (dir / name).string()},
                                   {.region_bounds = box, .debug = debug});
    };
    // A missing DATEON column is an error inside the worker, but it does not reach the caller as
    // an exception: the file gives no dataset and exactly one failure message with the reason.
    EXPECT_FALSE(load("nodate.csv", std::nullopt));
    EXPECT_THAT(messages_with(*logs, "Failed to load "),
                ElementsAre("Failed to load " + (dir / "nodate.csv").string() +
                            ": Missing column provided to 'parse_dates': 'DATEON'"));
    // Without a longitude column the region test is not applied at all: the row at latitude 89,
    // outside 30 to 60, is kept beside the other.
    const auto whole = load("nolon.csv", RegionBounds{30, 60, -10, 20});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->second.dim_size("DATEON"), 2u);
    // A file whose stations all lie outside the box is a skip and not a failure: the message names
    // just the file name, without its folder.
    EXPECT_FALSE(load("far.csv", RegionBounds{30, 60, -10, 20}, true));
    EXPECT_TRUE(logs->has_message("Skipping far.csv: no stations in selected region."));
    logs->clear();
    // Three of the four bounds are given. A box set in part counts as an error and fails the file,
    // unlike the wholly empty box above, which means no region.
    EXPECT_FALSE(load("far.csv", RegionBounds{30, 60, -10}));
    EXPECT_EQ(messages_with(*logs, "Failed to load ").size(), 1u);
}

// ---- gridded NetCDF ----------------------------------------------------------------------------

// A gridded field `O3` over (step, lat, lon) with `lon` in -180..180; the
// file's `time` and further coordinates are added by each test.
Dataset step_field(const std::vector<double>& steps, Value step_attrs) {
    Dataset ds;
    ds.set_coord("step", Variable("step", steps, std::move(step_attrs)));
    ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{-10.0, 10.0}));
    // One step holds 2 x 2 cells, hence four values per step. They count up from 0, so no two
    // cells are alike.
    std::vector<float> v(steps.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    ds.set_data_var("O3", Variable({"step", "lat", "lon"}, {steps.size(), 2, 2}, v, Value{{"units", "kg kg-1"}}));
    return ds;
}

// Every time is dereferenced, so the dataset must have no missing one. That holds after a period
// cut, which leaves out steps whose time is NaN.
std::vector<Timestamp> times_of(const Dataset& ds) {
    std::vector<Timestamp> out;
    for (const auto& t : ds["time"].values<OptTime>()) out.push_back(*t);
    return out;
}

TEST_F(ModelReader, ForecastStepsBecomeValidTimes) {
    const Value hours_since = {{"units", "hours since 2024-01-01 00:00:00"}};
    struct Case {
        std::string what;
        std::vector<double> steps;
        // the file's time: empty for a scalar of 0 hours; else along step
        std::vector<double> time_hours;
        std::optional<double> base_time_hours;
        std::vector<Timestamp> valid;
    };
    // The first time less its step is tried as base. Times 3, 6, 9 with steps 3, 6, 9 give 00:00,
    // a synoptic hour, so the valid times equal the stored ones. Times 4, 7, 10 give 01:00, which
    // is none, so 04:00 is the base and the results are 7, 10, 13. 7.5 less 1 gives 06:30, which
    // is accepted, and step 2 is 08:30. A `base_time` of 12 outranks the scalar time of 0.
    const std::vector<Case> cases = {
        {"one base time", {0, 6, 12, 18}, {}, std::nullopt,
         {ts(2024, 1, 1, 0), ts(2024, 1, 1, 6), ts(2024, 1, 1, 12), ts(2024, 1, 1, 18)}},
        {"synoptic base from first time", {3, 6, 9}, {3, 6, 9}, std::nullopt,
         {ts(2024, 1, 1, 3), ts(2024, 1, 1, 6), ts(2024, 1, 1, 9)}},
        {"no synoptic base: first time", {3, 6, 9}, {4, 7, 10}, std::nullopt,
         {ts(2024, 1, 1, 7), ts(2024, 1, 1, 10), ts(2024, 1, 1, 13)}},
        {"06:30 counts as synoptic", {1, 2}, {7.5, 8.5}, std::nullopt,
         {ts(2024, 1, 1, 7, 30), ts(2024, 1, 1, 8, 30)}},
        {"base_time coordinate", {0, 6}, {}, 12.0, {ts(2024, 1, 1, 12), ts(2024, 1, 1, 18)}},
    };
    for (const auto& c : cases) {
        Dataset ds = step_field(c.steps, {{"units", "hours"}});
        // The two layouts found in forecast files: one scalar time for the whole file, or one time
        // for each step stored along `step`.
        if (c.time_hours.empty()) {
            ds.set_coord("time", Variable::scalar(0.0, hours_since));
        } else {
            ds.set_coord("time", Variable("step", c.time_hours, hours_since));
        }
        if (c.base_time_hours) ds.set_coord("base_time", Variable::scalar(*c.base_time_hours, hours_since));
        const std::string f = zem_test::write_fixture(ds, dir, "grid.nc");
        const auto got = load_single_dataset("O3", {ts(2024, 1, 1), f});
        ASSERT_TRUE(got) << c.what;
        const Dataset& out = got->second;
        // The step dimension does not stay beside the new axis: the field's first dimension
        // becomes `time` in its place, and the two horizontal ones keep their order.
        EXPECT_FALSE(out.has_dim("step")) << c.what;
        EXPECT_EQ(out["O3"].dims(), (std::vector<std::string>{"time", "lat", "lon"})) << c.what;
        EXPECT_EQ(times_of(out), c.valid) << c.what;
        EXPECT_TRUE(out.attrs.contains("metadata")) << c.what;
    }
}

TEST_F(ModelReader, StepsWithoutTimeOrOutsideTheDimensions) {
    // No `time` at all: the steps stay.
    Dataset no_time = step_field({0, 6}, {{"units", "hours"}});
    auto got = load_single_dataset("O3", {ts(2024, 1, 1), zem_test::write_fixture(no_time, dir, "a.nc")});
    ASSERT_TRUE(got);
    // Steps alone say how long after the start, not when, so without a time there is nothing to
    // add them to and the file loads with its `step` axis.
    EXPECT_TRUE(got->second.has_dim("step"));

    // A one-step file whose step is a scalar coordinate keeps its `time`.
    Dataset one;
    one.set_coord("lat", Variable("lat", std::vector<double>{45.0}));
    one.set_coord("time", Variable("time", std::vector<double>{0.0, 1.0}, {{"units", "days since 2024-01-01"}}));
    // The scalar step of 3 hours belongs to no dimension. The times below must come out as 1 and 2
    // January at midnight, not three hours later.
    one.set_coord("step", Variable::scalar(3.0, {{"units", "hours"}}));
    one.set_data_var("O3", Variable({"time", "lat"}, {2, 1}, std::vector<double>{1, 2}));
    got = load_single_dataset("O3", {ts(2024, 1, 1), zem_test::write_fixture(one, dir, "b.nc")});
    ASSERT_TRUE(got);
    EXPECT_EQ(times_of(got->second), (std::vector<Timestamp>{ts(2024, 1, 1), ts(2024, 1, 2)}));

    // A `time` dimension of length one beside the steps is folded in.
    Dataset squeezed = step_field({0, 1}, {{"units", "hours"}});
    // The single base time is 06:00, so the steps 0 and 1 give 06:00 and 07:00. NO2 lies along
    // both dimensions and must lose the one of length one, ending along the new `time` alone.
    squeezed.set_coord("time", Variable("time", std::vector<double>{6.0}, {{"units", "hours since 2024-01-01"}}));
    squeezed.set_data_var("NO2", Variable({"time", "step"}, {1, 2}, std::vector<double>{1, 2}));
    got = load_single_dataset("O3", {ts(2024, 1, 1), zem_test::write_fixture(squeezed, dir, "c.nc")});
    ASSERT_TRUE(got);
    EXPECT_EQ(times_of(got->second), (std::vector<Timestamp>{ts(2024, 1, 1, 6), ts(2024, 1, 1, 7)}));
    EXPECT_EQ(got->second["NO2"].dims(), std::vector<std::string>{"time"});

    // Several base times beside the steps cannot become one axis.
    Dataset several = step_field({0, 1}, {{"units", "hours"}});
    // Two base times with two steps each would give four valid times in a 2 x 2 arrangement, which
    // no single axis can hold. The file fails with one message instead of being read with some of
    // its times.
    several.set_coord("time", Variable("time", std::vector<double>{0.0, 12.0}, {{"units", "hours since 2024-01-01"}}));
    several.set_data_var("NO2", Variable({"time", "step"}, {2, 2}, std::vector<double>{1, 2, 3, 4}));
    const std::string f = zem_test::write_fixture(several, dir, "d.nc");
    EXPECT_FALSE(load_single_dataset("O3", {ts(2024, 1, 1), f}));
    EXPECT_THAT(messages_with(*logs, "Failed to load " + f), ::testing::SizeIs(1));
}

// A fixture of its own, since the conversion works on values in memory: it needs the log capture
// but no scratch folder.
class ModelReaderSteps : public zem_test::LogCheckedTest {};

TEST_F(ModelReaderSteps, StepUnitsToHours) {
    struct Case {
        std::vector<double> values;
        std::optional<std::string> units;
        std::vector<double> hours;
    };
    // Units are compared without regard to case or outer blanks, "since ..." is allowed, and
    // "hours" prevails over "day". Without usable units, which "1", "steps" and "" also are, size
    // and divisibility guide the guess: 3600 is read as seconds, 1 hour, and 2.16e13 as
    // nanoseconds, since 6 x 3600 x 1e9 gives just that. 0 and 72 are taken as hours, and so is
    // 21600.
    const std::vector<Case> cases = {
        {{0, 1, 2}, "days", {0, 24, 48}},
        {{0, 1, 2}, "Days", {0, 24, 48}},
        {{3, 6}, "Hours since 2024-01-01 00:00", {3, 6}},
        {{1}, "day hours", {1}},
        {{90}, "minutes", {1.5}},
        {{5400}, " seconds ", {1.5}},
        {{0, 72}, std::nullopt, {0, 72}},
        {{3600}, std::nullopt, {1}},
        {{21600}, std::nullopt, {21600}},
        {{2.16e13}, std::nullopt, {6}},
        {{3600}, "1", {1}},
        {{3600}, "steps", {1}},
        {{3600}, "", {1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_values_to_hours(Variable("step", c.values), c.units), c.hours) << c.units.value_or("none");
    }
    // Durations carry their own unit, so the "days" passed along is ignored: 90 minutes are 1.5
    // hours and 3 hours are not multiplied by 24.
    const std::vector<OptDuration> durations = {std::chrono::hours(0), std::chrono::hours(3), std::chrono::minutes(90)};
    EXPECT_EQ(step_values_to_hours(Variable("step", durations), "days"), (std::vector<double>{0, 3, 1.5}));
    // With neither units nor values there is nothing to guess from, so the empty axis is refused
    // rather than returned empty.
    EXPECT_THROW(step_values_to_hours(Variable("step", std::vector<double>{}), std::nullopt), ValueError);

    logs->clear();
    // 21600 again, the value for which the guess finds no unit. With the last argument set, the
    // fall back to hours is said in the log.
    step_values_to_hours(Variable("step", std::vector<double>{21600}), std::nullopt, true);
    EXPECT_TRUE(logs->has_message("  WARNING: Could not determine step units, assuming hours"));
}

// A level that says nothing but its name: the largest pressure (950 and
// 1050 hPa: 1050, never the one nearest to 1000 hPa), the largest model
// level number wherever it is stored (numbered from the top).
TEST(ModelReaderLevels, NearSurfaceLevel) {
    // Numbered from 1, so the largest level, 137 or 60, sits at index 136 or 59. An expected index
    // is thus one less than the level number.
    std::vector<double> levels_137(137), levels_60(60);
    for (int i = 0; i < 137; ++i) levels_137[i] = i + 1;
    for (int i = 0; i < 60; ++i) levels_60[i] = i + 1;
    struct Case {
        std::string dim;
        std::vector<double> values;
        std::int64_t index;
    };
    // Each axis comes in rising or falling order in some case, so a rule such as "first" or "last"
    // entry would fail. The short stratospheric axes, 10000 and 5000 for one, have no level near
    // the ground and still give their largest pressure.
    const std::vector<Case> cases = {
        {"plev", {1000, 925, 850}, 0},         {"isobaricInhPa", {850, 925, 1000}, 2},
        {"plev", {100000, 92500, 85000}, 0},   {"isobaricInPa", {95000, 105000}, 1},
        {"isobaricInhPa", {950, 1050}, 1},     {"isobaricInhPa", {1050, 950}, 0},
        {"plev", {10000, 5000}, 0},            {"plev", {20000, 10000}, 0},
        {"level", levels_137, 136},            {"level", levels_60, 59},
        {"hybrid", {1, 2, 3}, 2},              {"hybridLayer", {3, 2, 1}, 0},
    };
    // This overload knows the dimension's name and values alone. The next test uses the one that
    // takes a dataset, where the coordinate's attributes can reverse the rule.
    for (const auto& c : cases) EXPECT_EQ(surface_level_index(c.dim, c.values), c.index) << c.dim;
}

// Along a level whose coordinate says it counts upwards (a height above
// the ground among them) the near-surface level is its smallest value;
// along any other, and along a GRIB file's pressures and levels (numbered
// from the top), the largest.
TEST(ModelReaderLevels, NearSurfaceLevelOfALevelThatCountsUpwards) {
    // The two attribute sets differ just in `positive`, so a different index for the same values
    // 1, 2, 3 can come from that attribute alone.
    const Value up{{"standard_name", "model_level_number"}, {"positive", "up"}};
    const Value down{{"standard_name", "model_level_number"}, {"positive", "down"}};
    struct Case {
        std::string what, dim;
        std::vector<double> values;
        Value attrs;
        std::int64_t index;
    };
    // The index follows the value and not the place: counting upwards, {3, 2, 1} gives index 2,
    // where the 1 is, and the heights {500, 10, 100} give index 1. Without attributes the axis is
    // treated as counting from the top. The GRIB cases take their attributes from
    // grib_level_attrs, so that a change there shows here.
    const std::vector<Case> cases = {
        {"numbered from the ground", "level", {1, 2, 3}, up, 0},
        {"numbered from the ground, stored downwards", "level", {3, 2, 1}, up, 2},
        {"numbered from the top", "level", {1, 2, 3}, down, 2},
        {"without attributes", "level", {1, 2, 3}, Value::object(), 2},
        {"heights in m", "height", {500, 10, 100}, Value{{"units", "m"}, {"positive", "up"}}, 1},
        {"GRIB hybrid levels", "hybrid", {1, 2, 3}, grib_level_attrs("hybrid"), 2},
        {"GRIB pressures", "isobaricInhPa", {850, 925, 1000}, grib_level_attrs("isobaricInhPa"), 2},
        {"GRIB pressures around 1000 hPa", "isobaricInhPa", {950, 1050}, grib_level_attrs("isobaricInhPa"), 1},
        {"GRIB heights above the ground", "heightAboveGround", {2, 10}, grib_level_attrs("heightAboveGround"), 0},
    };
    for (const auto& c : cases) {
        Dataset axis;
        axis.set_coord(c.dim, Variable(c.dim, c.values, c.attrs));
        EXPECT_EQ(surface_level_index(axis, c.dim), c.index) << c.what;
    }
}

TEST_F(ModelReader, GriddedFileKeepsEveryLevelAndVariable) {
    Dataset ds;
    // Three levels, with a second variable that has none. Finding the near-surface level is just
    // for the report: the dataset must come back with all three levels and with both variables.
    ds.set_coord("plev", Variable("plev", std::vector<double>{1000, 925, 850}, {{"units", "hPa"}}));
    ds.set_coord("time", Variable("time", std::vector<double>{0, 1}, {{"units", "days since 2024-01-01"}}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{-20, 20}));
    ds.set_data_var("O3", Variable({"time", "plev", "lon"}, {2, 3, 2}, std::vector<double>(12, 1.0)));
    ds.set_data_var("PS", Variable({"time", "lon"}, {2, 2}, std::vector<double>(4, 1.0)));
    const std::string f = zem_test::write_fixture(ds, dir, "levels.nc");
    const auto got = load_single_dataset("O3", {ts(2024, 1, 1), f}, {.debug = true});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.dim_size("plev"), 3u);
    EXPECT_EQ(got->second.data_var_names(), (std::vector<std::string>{"O3", "PS"}));
    EXPECT_TRUE(logs->has_message("    Using level index 0 (pressure: 1000.0) for surface"));
    // The longitudes still read -20 here: this single-file reading leaves gridded longitudes as
    // stored, and load_model_data is the one that brings them to 0..360.
    EXPECT_TRUE(logs->has_message("lon values (first 10): [-20.0, 20.0]"));
    EXPECT_TRUE(logs->has_message("Loaded " + f));
    // The level the file's report names is the field's level by the one
    // rule of its coordinates, whatever it is named.
    const struct {
        const char* dim;
        std::vector<double> levels;
        Value attrs;
        // "lev" without attributes gives its largest value, 3.0 at index 2. "height" has no
        // `positive`, just metres as its unit, and that is enough for the smallest value, 10.0 at
        // index 0.
        const char* said;
    } named[] = {
        {"lev", {1, 2, 3}, Value::object(), "    Using level index 2 (level: 3.0) for surface"},
        {"height", {10, 100}, Value{{"units", "m"}}, "    Using level index 0 (level: 10.0) for surface"},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.dim);
        Dataset lev;
        lev.set_coord(n.dim, Variable(n.dim, n.levels, n.attrs));
        lev.set_coord("time", Variable("time", std::vector<double>{0}, {{"units", "days since 2024-01-01"}}));
        // The level has a different length in each case, so the shape and the number of values are
        // both taken from `levels`.
        lev.set_data_var("O3", Variable({"time", n.dim}, {1, n.levels.size()}, std::vector<double>(n.levels.size(), 1)));
        const std::string file = zem_test::write_fixture(lev, dir, std::string(n.dim) + ".nc");
        ASSERT_TRUE(load_single_dataset("O3", {ts(2024, 1, 1), file}, {.debug = true}));
        EXPECT_TRUE(logs->has_message(std::string("Pressure/level data detected. Dimension: ") + n.dim));
        EXPECT_TRUE(logs->has_message(n.said));
    }

    // A file that can be opened but holds coordinates alone gives no dataset, and the message
    // names it, so it can be told from a file that failed.
    Dataset coords_only;
    coords_only.set_coord("lat", Variable("lat", std::vector<double>{1, 2}));
    const std::string empty = zem_test::write_fixture(coords_only, dir, "empty.nc");
    EXPECT_FALSE(load_single_dataset("O3", {ts(2024, 1, 1), empty}));
    EXPECT_TRUE(logs->has_message("No data variables found in " + empty));
}

// ---- the period cut --------------------------------------------------------------------------

// Hourly times stored as float32 days or as doubles printed with ten
// decimals (as model chains write them) land on the hours meant; a step
// whose time is NaN, which no period keeps, is counted in one warning for
// the file, as is a float32 axis too coarse for its step (days since 1900
// are good to 2^-8 days, 5.625 minutes, in 2024: not enough for steps of
// five minutes).
TEST_F(ModelReader, FloatTimesLandOnTheHoursMeantAndLostStepsAreSaid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> float_days;
    std::vector<double> ten_decimals;
    std::vector<Timestamp> hours;
    for (int h = 0; h < 6; ++h) {
        // Most hours are no exact fraction of a day in binary: 1/24 as float32 or cut to ten
        // decimals is off by a tiny amount. Compared as they stand, such times would miss the hour
        // they mean.
        float_days.push_back(static_cast<float>(h / 24.0));
        ten_decimals.push_back(std::stod(fmt::format("{:.10f}", h / 24.0)));
        hours.push_back(ts(2024, 7, 1, h));
    }
    std::vector<float> with_nan = float_days;
    // Index 3 is 03:00, so the expected list goes from 02:00 to 04:00.
    with_nan[3] = static_cast<float>(nan);
    std::vector<float> five_minutes;
    // Day 45472 since 1900 is 1 July 2024. Between 32768 and 65536 neighbouring float32 values are
    // 1/256 day apart, 5.625 minutes, so five-minute steps fall on a coarser grid and some share
    // one stored value.
    for (int m = 0; m < 12; ++m) five_minutes.push_back(static_cast<float>(45472.0 + m * 5 / 1440.0));
    const Value days_2024 = {{"units", "days since 2024-07-01"}};
    struct Case {
        const char* file;
        Variable time;
        std::vector<Timestamp> kept;  // none: not checked
        std::string warned;           // after "<file>: "; empty: no warning
    };
    const std::vector<Case> cases = {
        {"float32.nc", Variable("time", float_days, days_2024), hours, ""},
        {"decimals.nc", Variable("time", ten_decimals, days_2024), hours, ""},
        {"nan.nc", Variable("time", with_nan, days_2024),
         {ts(2024, 7, 1, 0), ts(2024, 7, 1, 1), ts(2024, 7, 1, 2), ts(2024, 7, 1, 4), ts(2024, 7, 1, 5)},
         "1 time step without a time (NaN) left out"},
        {"coarse.nc", Variable("time", five_minutes, {{"units", "days since 1900-01-01"}}), {},
         "times stored as float32 \"days since 1900-01-01\" are good to about 5.62 minutes at these values, too "
         "coarse for the step of 5.62 minutes between them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        logs->clear();
        Dataset ds;
        ds.set_coord("time", c.time);
        ds.set_data_var("O3", Variable("time", std::vector<double>(c.time.size(), 1.0)));
        const std::string f = zem_test::write_fixture(ds, dir, c.file);
        // Start and end are one bare midnight. The end is widened to the end of that day, which is
        // why six hours can be kept.
        const auto got =
            load_single_dataset("O3", {ts(2024, 7, 1), f}, {.start_date = ts(2024, 7, 1), .end_date = ts(2024, 7, 1)});
        ASSERT_TRUE(got);
        // For the coarse axis the times are not compared, because the stored values cannot give
        // back the five-minute steps; that case is there for its warning.
        if (!c.kept.empty()) { EXPECT_EQ(times_of(got->second), c.kept); }
        const std::vector<std::string> warnings = messages_at(log::Level::warning);
        if (c.warned.empty()) {
            EXPECT_THAT(warnings, ::testing::IsEmpty());
        } else {
            // Contains, not an exact list: the coarse file may draw a further warning about which
            // times kept their stored values, as the test of reading in parts shows.
            EXPECT_THAT(warnings, ::testing::Contains(HasSubstr(f + ": " + c.warned)));
        }
    }
}

TEST_F(ModelReader, PeriodCutWidensAnEndAtMidnight) {
    Dataset ds;
    std::vector<double> hours;
    for (int h = 0; h <= 27; ++h) hours.push_back(h);  // 2024-01-31 00:00 .. 2024-02-01 03:00
    ds.set_coord("time", Variable("time", hours, {{"units", "hours since 2024-01-31"}}));
    ds.set_data_var("O3", Variable("time", hours));
    const std::string f = zem_test::write_fixture(ds, dir, "hourly.nc");
    struct Case {
        std::optional<Timestamp> start, end;
        std::optional<std::pair<Timestamp, Timestamp>> kept;
    };
    // An end at midnight takes in the whole day, up to 23:00 here, while an end at 06:00 is kept
    // as given. With one of the two dates missing nothing is cut, so all 28 steps remain, past an
    // end date of 31 January too. A period beside the data gives no dataset and a skip message.
    const std::vector<Case> cases = {
        {ts(2024, 1, 31), ts(2024, 1, 31), std::make_pair(ts(2024, 1, 31), ts(2024, 1, 31, 23))},
        {ts(2024, 1, 31, 2), ts(2024, 1, 31, 6), std::make_pair(ts(2024, 1, 31, 2), ts(2024, 1, 31, 6))},
        {std::nullopt, ts(2024, 1, 31), std::make_pair(ts(2024, 1, 31), ts(2024, 2, 1, 3))},
        {ts(2024, 1, 31), std::nullopt, std::make_pair(ts(2024, 1, 31), ts(2024, 2, 1, 3))},
        {ts(2024, 3, 1), ts(2024, 3, 31), std::nullopt},
    };
    for (const auto& c : cases) {
        logs->clear();
        const auto got = load_single_dataset("O3", {ts(2024, 1, 1), f}, {.start_date = c.start, .end_date = c.end});
        if (!c.kept) {
            EXPECT_FALSE(got);
            EXPECT_TRUE(logs->has_message("  Skipping hourly.nc: no data in requested time range"));
            continue;
        }
        ASSERT_TRUE(got);
        const auto t = times_of(got->second);
        EXPECT_EQ(t.front(), c.kept->first);
        EXPECT_EQ(t.back(), c.kept->second);
    }
    // Just exact midnight is widened, to 23:59:59 of the same day. One second past midnight counts
    // as a time meant as such.
    EXPECT_EQ(adjusted_end_date(ts(2024, 1, 31)), ts(2024, 1, 31, 23, 59, 59));
    EXPECT_EQ(adjusted_end_date(ts(2024, 1, 31, 0, 0, 1)), ts(2024, 1, 31, 0, 0, 1));
}

// At the edges of a bare day: the start and 23:59:59 are kept, a second
// before the start, half a second after 23:59:59 and the next midnight are
// cut (the steps of a reading decided by the same period).
TEST_F(ModelReader, PeriodCutAtTheEdgesOfTheEndDay) {
    Dataset ds;
    // Milliseconds from the start of the day: 86399e3 is 23:59:59, the last moment kept, and
    // 86400e3 the next midnight. O3 numbers the steps from 1, so the kept values 2 and 3 show that
    // data and times were cut together.
    const std::vector<double> ms = {-1e3, 0, 86399e3, 86399.5e3, 86400e3};
    ds.set_coord("time", Variable("time", ms, {{"units", "milliseconds since 2024-01-30"}}));
    ds.set_data_var("O3", Variable("time", std::vector<double>{1, 2, 3, 4, 5}));
    const std::string f = zem_test::write_fixture(ds, dir, "edges.nc");
    const auto got =
        load_single_dataset("O3", {ts(2024, 1, 30), f}, {.start_date = ts(2024, 1, 30), .end_date = ts(2024, 1, 30)});
    ASSERT_TRUE(got);
    EXPECT_EQ(times_of(got->second), (std::vector<Timestamp>{ts(2024, 1, 30), ts(2024, 1, 30, 23, 59, 59)}));
    EXPECT_EQ(got->second["O3"].to_doubles(), (std::vector<double>{2, 3}));
}

TEST_F(ModelReader, LoadsGriddedFilesWithNormalisedLongitudesAndResolution) {
    const fs::path e = exp_dir();
    struct Case {
        double spacing_hours;
        std::string line;
    };
    // The resolution follows from the spacing between the times. One hour is hourly, two hours
    // already count as daily, and two days as monthly or coarser.
    const std::vector<Case> cases = {{1, "Inferred time resolution: Hourly"},
                                     {2, "Inferred time resolution: Daily"},
                                     {48, "Inferred time resolution: Monthly or coarser"}};
    for (const auto& c : cases) {
        // The folder itself goes too, so it has to be made again before the file is written.
        fs::remove_all(e);
        Dataset ds = step_field({0, c.spacing_hours, 2 * c.spacing_hours}, {{"units", "hours"}});
        ds.set_coord("time", Variable::scalar(0.0, {{"units", "hours since 2018-02-01"}}));
        fs::create_directories(e);
        zem_test::write_fixture(ds, e, "exp1_20180201-20180228_O3.nc");
        logs->clear();
        auto a = args(ts(2018, 2, 1), ts(2018, 2, 28));
        a.debug = true;
        const auto got = load_model_data(a);
        ASSERT_EQ(got.size(), 1u);
        // The file stores -10 and 10. -10 becomes 350, and the axis is then put in rising order,
        // so 10 comes first. Data along `lon` has to be reordered with it.
        EXPECT_EQ(got.begin()->second["lon"].to_doubles(), (std::vector<double>{10, 350}));
        EXPECT_TRUE(logs->has_message(c.line)) << c.spacing_hours;
        EXPECT_EQ(messages_with(*logs, "End: ").size(), 1u);
    }
}

// ---- transformation --------------------------------------------------------------------------

TEST_F(ModelReader, TransformationFollowsTheTargetUnit) {
    const fs::path e = exp_dir();
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<double>{0}, {{"units", "days since 2018-02-01"}}));
    // Stored before the variable meant, and its value 5 must stay: being first in the file does
    // not make a bounds variable the one to transform.
    ds.set_data_var("lat_bnds", Variable("time", std::vector<double>{5}));
    // The variable asked for is O3 and the file has just "go3", so the transformation has to find
    // it through the related name "o3" given as `model_var` below.
    ds.set_data_var("go3", Variable("time", std::vector<double>{2}, {{"units", "kg/kg"}}));
    zem_test::write_fixture(ds, e, "exp1_20180201-20180228_O3.nc");

    struct Case {
        Value ctx;
        double value;  // of go3 afterwards
        bool relabelled;
    };
    // A target unit equal to the file's own means the values are already right, so 2 stays 2.
    // "N/A", "none", "-", null and a missing key all count as no target, and the factor applies.
    // "+" without a factor adds 1, giving 3. A factor without an operation does nothing, and
    // neither does an empty context.
    const std::vector<Case> cases = {
        {{{"model_op", "*"}, {"model_fac", 1000}, {"unit_to", "kg/kg"}}, 2, false},
        {{{"model_op", "*"}, {"model_fac", 1000}, {"unit_to", "N/A"}}, 2000, true},
        {{{"model_op", "*"}, {"model_fac", 1000}, {"unit_to", "none"}}, 2000, true},
        {{{"model_op", "*"}, {"model_fac", 1000}, {"unit_to", "-"}}, 2000, true},
        {{{"model_op", "*"}, {"model_fac", 1000}, {"unit_to", nullptr}}, 2000, true},
        {{{"model_op", "*"}, {"model_fac", 1000}}, 2000, true},
        {{{"model_op", "+"}}, 3, true},
        {{{"model_fac", 1000}, {"unit_to", ""}}, 2, false},
        {Value::object(), 2, false},
    };
    for (const auto& c : cases) {
        auto a = args(ts(2018, 2, 1), ts(2018, 2, 28));
        a.variable_context = c.ctx;
        // Every case gets the same `model_var`, which would make the empty context non-empty. The
        // next line but none other puts that case back to truly empty.
        a.variable_context["model_var"] = "o3";
        if (c.ctx.empty()) a.variable_context = Value::object();
        const auto got = load_model_data(a);
        ASSERT_EQ(got.size(), 1u);
        const Dataset& out = got.begin()->second;
        EXPECT_EQ(out["go3"].number_at(0), c.value) << c.ctx.dump();
        EXPECT_EQ(out["lat_bnds"].number_at(0), 5) << c.ctx.dump();
        // The unit label must change exactly when the values did: a transformed field still marked
        // "kg/kg" would be read as untransformed.
        EXPECT_EQ(out["go3"].attrs["units"] != "kg/kg", c.relabelled) << c.ctx.dump();
    }
}

TEST_F(ModelReader, TransformationPicksExactNamesAndNeverBounds) {
    const fs::path e = exp_dir();
    struct Case {
        std::vector<std::string> vars;
        std::string model_var;
        std::string transformed;  // empty: none
    };
    const std::vector<Case> cases = {
        {{"o3_bnds", "go3"}, "o3", "go3"},   // a bounds variable is never transformed
        {{"go3", "O3"}, "o3", "O3"},         // the exact `var` before a related name
        {{"O3", "o3x"}, "o3x", "o3x"},       // the exact `model_var` first
        {{"time_bnds", "pm10"}, "o3", ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(e);
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{0}, {{"units", "days since 2018-02-01"}}));
        // Every variable holds 1 and the factor is 10, so the value alone shows which one was
        // transformed, and that no other was.
        for (const auto& v : c.vars) ds.set_data_var(v, Variable("time", std::vector<double>{1}));
        fs::create_directories(e);
        zem_test::write_fixture(ds, e, "exp1_20180201-20180228_O3.nc");
        logs->clear();
        auto a = args(ts(2018, 2, 1), ts(2018, 2, 28));
        a.debug = true;
        // No target unit is given, so the transformation is due in every case and the outcome
        // depends on the choice of the variable alone.
        a.variable_context = {{"model_op", "*"}, {"model_fac", 10}, {"model_var", c.model_var}};
        const auto got = load_model_data(a);
        ASSERT_EQ(got.size(), 1u);
        for (const auto& v : c.vars) {
            EXPECT_EQ(got.begin()->second[v].number_at(0), v == c.transformed ? 10 : 1) << v;
        }
        if (c.transformed.empty()) {
            // Finding no variable does not cost the dataset: it is returned unchanged with a
            // warning. The date in the message is the start date from the file name.
            EXPECT_TRUE(logs->has_message("  Warning: Could not find variable to transform in dataset 2018-02-01 00:00:00"));
        } else {
            EXPECT_TRUE(logs->has_message("  Transformed " + c.transformed + " in dataset 2018-02-01 00:00:00"));
        }
    }
}

// ---- datasets handed over one by one ---------------------------------------------------------

// The files found are those the collecting form reads, by date; reading
// them one by one gives the collecting form's datasets (transformed,
// longitudes shifted), on the calling thread, in the given order with one
// worker, every file of a repeated date; a missing folder finds none.
TEST_F(ModelReader, DatasetsHandedOverAsTheyAreRead) {
    // No single file covers January to March, so all four are chosen. Two of them start on 1
    // March, which tests that a repeated date loses no file.
    const fs::path e = exp_dir();
    write_station_csv(e / "exp1_20180101-20180131_O3.csv", 1);
    write_station_csv(e / "exp1_20180201-20180228_O3.csv", 2);
    write_station_csv(e / "a_exp1_20180301-20180331_O3.csv", 3);
    write_station_csv(e / "b_exp1_20180301-20180315_O3.csv", 4);
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        auto a = args(ts(2018, 1, 1), ts(2018, 3, 31));
        a.max_workers = workers;
        // With the factor of 10 the ids 1 to 4 come back as 10 to 40, which shows that datasets
        // handed over one by one are transformed as well.
        a.variable_context = {{"model_op", "*"}, {"model_fac", 10}, {"model_var", "O3"}};
        const ModelDatasets collected = load_model_data(a);
        auto files = find_model_files(a);
        ASSERT_TRUE(files.has_value());
        std::vector<std::string> names;
        for (const auto& [date, path] : *files) names.push_back(fs::path(path).filename().string());
        EXPECT_THAT(names, ElementsAre("exp1_20180101-20180131_O3.csv", "exp1_20180201-20180228_O3.csv",
                                       "a_exp1_20180301-20180331_O3.csv", "b_exp1_20180301-20180315_O3.csv"));
        // The list is turned round on purpose: if load_model_files sorted its files again, the
        // single-worker check below would see them in date order.
        std::reverse(files->begin(), files->end());
        std::vector<std::pair<Timestamp, double>> handed;
        std::map<double, Dataset> by_id;
        const auto caller = std::this_thread::get_id();
        const std::size_t n = load_model_files(a, *files, [&](const FileDatePath& file, Dataset&& ds) {
            // Since the sink runs on the calling thread even with four workers, it can fill the
            // two containers without a lock.
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // The id has to be read before the dataset is moved away. In the next statement this
            // holds too: std::move is just a cast, and the map takes the contents after both
            // arguments have been evaluated.
            handed.emplace_back(file.first, file_id(ds));
            by_id.emplace(file_id(ds), std::move(ds));
        });
        EXPECT_EQ(n, 4u);
        ASSERT_EQ(handed.size(), 4u);
        // With several workers the order of arrival is open, so there just the count and the
        // contents are checked.
        if (workers == 1) {
            EXPECT_THAT(handed, ElementsAre(std::pair{ts(2018, 3, 1), 40.0}, std::pair{ts(2018, 3, 1), 30.0},
                                            std::pair{ts(2018, 2, 1), 20.0}, std::pair{ts(2018, 1, 1), 10.0}));
        }
        // Every file read, the two of 1 March too.
        EXPECT_EQ(collected.size(), 4u);
        for (const auto& [file, ds] : collected) {
            SCOPED_TRACE(file.second);
            // Matched by id, not by position, because the two forms hand out their datasets in
            // different orders. A dataset never handed over makes at() throw and fails the test.
            const Dataset& mine = by_id.at(file_id(ds));
            EXPECT_EQ(mine.variable_names(), ds.variable_names());
            for (const auto& name : ds.variable_names()) {
                const Variable& x = mine[name];
                const Variable& y = ds[name];
                EXPECT_EQ(x.dims(), y.dims()) << name;
                // Each kind of value has its own accessor, so the comparison branches on the type:
                // numbers as doubles, times and texts as optional values that also compare their
                // gaps.
                if (x.is_numeric()) {
                    EXPECT_EQ(x.to_doubles(), y.to_doubles()) << name;
                } else if (x.dtype() == VarType::time) {
                    EXPECT_EQ(x.values<OptTime>(), y.values<OptTime>()) << name;
                } else if (x.dtype() == VarType::string) {
                    EXPECT_EQ(x.values<OptString>(), y.values<OptString>()) << name;
                }
            }
        }
    }
    auto a = args(ts(2018, 1, 1), ts(2018, 3, 31));
    a.exp = "exp9";
    // A missing folder gives no list at all, which callers can tell from an empty list.
    EXPECT_FALSE(find_model_files(a).has_value());
}

// ---- files as archives hold them ------------------------------------------------------------

// An hourly O3 field over one grid point for the days from `first` on,
// with its time as float64 days since `reference` (as several models and
// archives store it) and the attributes `o3_attrs` on O3.
Dataset hourly_field(Timestamp first, int days, const std::string& reference, Value o3_attrs = Value::object()) {
    // Dereferenced without a check, so `reference` must be a date that parse_timestamp can read,
    // and the same text goes into the units attribute.
    const Timestamp ref = *parse_timestamp(reference);
    std::vector<double> t;
    std::vector<double> o3;
    // With `days` at 0 the loop does not run: the coordinates and O3 are still written, but the
    // time dimension has length zero. The test of files without a time step uses this.
    for (int h = 0; h < days * 24; ++h) {
        // The hours are counted as whole numbers and divided by 24 once at the end, so each time
        // has one rounding and errors do not add up along the axis.
        const auto hours = std::chrono::duration_cast<std::chrono::hours>(first - ref).count() + h;
        t.push_back(static_cast<double>(hours) / 24.0);
        // The value tells the hour: 30 at midnight, 53 at 23:00, and again for each day, given
        // that `first` is a midnight.
        o3.push_back(30 + h % 24);
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", t, {{"units", "days since " + reference}, {"calendar", "standard"}}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{45}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{10}));
    ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {t.size(), 1, 1}, o3, o3_attrs));
    return ds;
}

// A file whose time dimension has no step (a run that died after creating
// its output, a file still being written, a copy that kept only its
// header) is found for its days and cannot serve them: it is counted
// among the dropped files as holding no time step, whatever the period,
// and not passed over as a file outside the period.
TEST_F(ModelReader, AFileWithoutATimeStepIsDroppedAsSuch) {
    const fs::path e = exp_dir();
    zem_test::write_fixture(hourly_field(ts(2024, 1, 1), 31, "1900-01-01"), e, "exp1_20240101-20240131_O3.nc");
    const std::string empty =
        zem_test::write_fixture(hourly_field(ts(2024, 2, 1), 0, "1900-01-01"), e, "exp1_20240201-20240229_O3.nc");
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        logs->clear();
        // A new collector for each number of workers, so the counts below belong to one reading.
        loading::DroppedFiles dropped;
        auto a = args(ts(2024, 1, 1), ts(2024, 2, 29));
        a.max_workers = workers;
        a.dropped = &dropped;
        a.fields = {"O3"};
        const auto got = load_model_data(a);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->first.first, ts(2024, 1, 1));
        // `read` counts both files, the dropped one included, so a caller can set the number
        // dropped against the number tried.
        EXPECT_EQ(dropped.read, 2u);
        ASSERT_EQ(dropped.files.size(), 1u);
        EXPECT_EQ(dropped.files[0].file, empty);
        EXPECT_EQ(dropped.files[0].cause, loading::kDroppedNoTimeStep);
        // The two reasons must not be mixed up: an empty file also has nothing in the period, and
        // a test of the period made first would give the wrong message, the one ruled out in the
        // next check.
        EXPECT_TRUE(logs->has_message("  Skipping exp1_20240201-20240229_O3.nc: it holds no time step"));
        EXPECT_FALSE(logs->has_message("  Skipping exp1_20240201-20240229_O3.nc: no data in requested time range"));
    }
    logs->clear();
    // Read by itself with no period given, the file is skipped for the same reason, so the check
    // does not depend on the period cut.
    EXPECT_FALSE(load_single_dataset("O3", {ts(2024, 2, 1), empty}));
    EXPECT_TRUE(logs->has_message("  Skipping exp1_20240201-20240229_O3.nc: it holds no time step"));
    // A station table of its header alone, the same.
    const fs::path header_only = e / "exp1_20240301-20240331_O3.csv";
    write_text(header_only, "DATEON,LATITUDE,LONGITUDE,O3\n");
    logs->clear();
    // March is covered by this file alone, so the reading drops exactly one file, as the helper
    // demands.
    const loading::DroppedFiles::File header_dropped = the_dropped_file(ts(2024, 3, 1), ts(2024, 3, 31));
    EXPECT_EQ(header_dropped.file, header_only.string());
    EXPECT_EQ(header_dropped.cause, loading::kDroppedNoTimeStep);
    EXPECT_TRUE(logs->has_message("  Skipping exp1_20240301-20240331_O3.csv: it holds no time step"));
}

// Hourly steps stored as float64 days since 1900 or 1970 are read as whole
// hours (not some hundred nanoseconds before them), so that the period cut,
// the station series and the collocation meet the hours of the observations.
TEST_F(ModelReader, HourlyStepsStoredAsFloatDaysAreWholeHours) {
    const fs::path e = exp_dir();
    for (const std::string reference : {"1900-01-01", "1970-01-01 00:00:00"}) {
        SCOPED_TRACE(reference);
        fs::remove_all(e);
        fs::create_directories(e);
        // Three days are written and the middle one is asked for. A midnight read some hundred
        // nanoseconds early would fall before the start of the period, leaving 23 steps where 24
        // are expected.
        zem_test::write_fixture(hourly_field(ts(2024, 1, 1), 3, reference), e, "exp1_20240101-20240103_O3.nc");
        const auto got = load_model_data(args(ts(2024, 1, 2), ts(2024, 1, 2)));
        ASSERT_EQ(got.size(), 1u);
        const auto t = times_of(got.begin()->second);
        ASSERT_EQ(t.size(), 24u);
        for (std::size_t h = 0; h < t.size(); ++h) {
            EXPECT_EQ(t[h], ts(2024, 1, 2, static_cast<int>(h))) << format_timestamp(t[h]);
        }
    }
}

// Gives a variable of a NetCDF file an attribute of text, as some writers
// store a missing value ("-999").
void put_text_attribute(const std::string& file, const std::string& var, const std::string& name,
                        const std::string& text) {
    // The NetCDF C library is not thread-safe, so direct calls take the same lock as the code
    // under test. It is held until the file is closed, over the whole open, change and close.
    const std::lock_guard<std::mutex> lock(netcdf_mutex());
    int id = -1, v = -1;
    ASSERT_EQ(nc_open(file.c_str(), NC_WRITE, &id), NC_NOERR) << file;
    // A new attribute may need the file in define mode; closing the file ends that mode and writes
    // the change. The length passed below is that of the text without a terminating zero.
    ASSERT_EQ(nc_redef(id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, var.c_str(), &v), NC_NOERR);
    ASSERT_EQ(nc_put_att_text(id, v, name.c_str(), text.size(), text.c_str()), NC_NOERR);
    ASSERT_EQ(nc_close(id), NC_NOERR);
}

// A fill or missing value written as text on a model variable ("-999") is
// the number it spells, with a warning naming the file, the variable and
// the attribute; one that spells no number fails the file, naming them.
TEST_F(ModelReader, AFillValueWrittenAsTextIsTheNumberItSpells) {
    const fs::path e = exp_dir();
    Dataset ds = hourly_field(ts(2024, 1, 1), 1, "1900-01-01", {{"units", "ppb"}});
    std::vector<double> o3 = ds["O3"].to_doubles();
    // Hour 3 held 33. It becomes the number that the text attribute added below will spell.
    o3[3] = -999;
    ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {o3.size(), 1, 1}, o3, ds["O3"].attrs));
    const std::string f = zem_test::write_fixture(ds, e, "exp1_20240101-20240101_O3.nc");
    // Added after the file is written, through the C library, so that the attribute is text while
    // the variable is numeric.
    put_text_attribute(f, "O3", "missing_value", "-999");
    const auto got = load_model_data(args(ts(2024, 1, 1), ts(2024, 1, 1)));
    ASSERT_EQ(got.size(), 1u);
    const auto values = got.begin()->second["O3"].to_doubles();
    ASSERT_EQ(values.size(), 24u);
    EXPECT_TRUE(std::isnan(values[3]));
    EXPECT_EQ(std::count_if(values.begin(), values.end(), [](double x) { return std::isnan(x); }), 1);
    // From index 4 on the smallest value is 30 + 4 = 34, so no -999 is left and the other hours
    // are untouched.
    EXPECT_EQ(*std::min_element(values.begin() + 4, values.end()), 34);
    EXPECT_EQ(messages_with(*logs, "missing_value of variable 'O3' is the text '-999'").size(), 1u);

    // This replaces the attribute in the same file. The text now spells no number, so the whole
    // file is dropped as failed rather than read with its missing values unknown.
    put_text_attribute(f, "O3", "missing_value", "n/a");
    logs->clear();
    const loading::DroppedFiles::File dropped = the_dropped_file(ts(2024, 1, 1), ts(2024, 1, 1));
    EXPECT_EQ(dropped.cause, loading::kDroppedFailed);
    EXPECT_THAT(dropped.detail, HasSubstr("missing_value of variable 'O3' is the text 'n/a', not a number"));
}

// A gridded file whose reading plan reads a range of time steps in parts,
// with one worker: the range's first step to the sink, then parts of as many
// steps as hold the plan's part_bytes to more_parts, each as the whole
// range's reading holds those steps; a plan without part_bytes: the range
// at once.
TEST_F(ModelReader, FilesReadInPartsOfTheirRange) {
    Dataset ds;
    std::vector<Timestamp> times;
    for (int h = 0; h < 10; ++h) times.push_back(ts(2018, 1, 1, h));
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("lat", Variable("lat", std::vector<double>{40, 41}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{0, 1, 2}));
    std::vector<float> values(10 * 6);
    // Six values belong to each step, so step k starts at 6k, and the joined parts can be compared
    // with one stretch of this vector.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {10, 2, 3}, values));
    const fs::path file = exp_dir() / "exp1_20180101-20180131_O3.nc";
    write_netcdf(ds, file.string());
    const std::vector<FileDatePath> files = {{ts(2018, 1, 1), file.string()}};
    // One step is 6 float32 values, 24 bytes. 48 is exactly two steps, 50 does not reach three and
    // is rounded down to two, 1000 holds more than the rest of the range, and 0 means no parts.
    for (const std::size_t part_bytes : {std::size_t{0}, std::size_t{48}, std::size_t{50}, std::size_t{1000}}) {
        SCOPED_TRACE(part_bytes);
        NetcdfNarrowing narrowing;
        narrowing.plan = [part_bytes](const FileHeader&) {
            ReadPlan p;
            p.time_dim = "time";
            // The range is half open: steps 1 to 7, seven in all. It begins past 0 and ends before
            // the last step, so a part counted from the start of the file would show.
            p.steps.emplace(1, 8);
            p.part_bytes = part_bytes;
            return p;
        };
        auto a = args(ts(2018, 1, 1), ts(2018, 1, 31));
        std::vector<std::pair<char, Dataset>> handed;  // 's': the sink's, 'm': more_parts'
        a.more_parts = [&](const FileDatePath& file, Dataset&& part) {
            EXPECT_EQ(file.first, ts(2018, 1, 1));
            handed.emplace_back('m', std::move(part));
        };
        load_model_files(a, files, [&](const FileDatePath&, Dataset&& part) { handed.emplace_back('s', std::move(part)); },
                         [&](const FileDatePath&) { return &narrowing; });
        // Two steps hold 48 bytes of values.
        const std::vector<std::size_t> want_steps = part_bytes == 0      ? std::vector<std::size_t>{7}
                                                    : part_bytes == 1000 ? std::vector<std::size_t>{1, 6}
                                                                         : std::vector<std::size_t>{1, 2, 2, 2};
        std::vector<std::size_t> steps;
        std::vector<Timestamp> got_times;
        std::vector<double> got_values;
        for (std::size_t k = 0; k < handed.size(); ++k) {
            // Just the first part goes to the sink, and all later ones to `more_parts`, in the
            // order of the time axis.
            EXPECT_EQ(handed[k].first, k == 0 ? 's' : 'm');
            const Dataset& part = handed[k].second;
            steps.push_back(part.dim_size("time"));
            for (const auto& t : part["time"].values<OptTime>()) got_times.push_back(*t);
            for (double x : part["O3"].to_doubles()) got_values.push_back(x);
        }
        EXPECT_EQ(steps, want_steps);
        EXPECT_EQ(got_times, std::vector<Timestamp>(times.begin() + 1, times.begin() + 8));
        // Steps 1 to 7 cover the values from 6 x 1 up to, not including, 6 x 8 = 48. Equality
        // shows no step lost, doubled or out of order across the parts.
        EXPECT_EQ(got_values, std::vector<double>(values.begin() + 6, values.begin() + 48));
    }
}

// A file whose float32 times cannot carry their step (days since 1900 at a
// five-minute step: good to 2^-8 days, 5.625 minutes, in 2024) says so once
// when its plan reads it in parts, as when it is read at once (by a plan
// or a range): its first part, one step, cannot tell, and the later parts
// say nothing of the file.
TEST_F(ModelReader, AFileReadInPartsSaysOnceThatItsTimesAreTooCoarse) {
    std::vector<float> five_minutes;
    for (int m = 0; m < 12; ++m) five_minutes.push_back(static_cast<float>(45472.0 + m * 5 / 1440.0));
    Dataset ds;
    ds.set_coord("time", Variable("time", five_minutes, {{"units", "days since 1900-01-01"}}));
    ds.set_coord("lat", Variable("lat", std::vector<double>{40, 41}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{0, 1, 2}));
    ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {12, 2, 3}, std::vector<float>(12 * 6, 1.0f)));
    const fs::path file = exp_dir() / "exp1_20240701-20240731_O3.nc";
    write_netcdf(ds, file.string());
    const std::string warned = file.string() +
                               ": times stored as float32 \"days since 1900-01-01\" are good to about 5.62 minutes at "
                               "these values, too coarse for the step of 5.62 minutes between them; they may be off by up to half "
                               "that";
    NetcdfNarrowing by_range;
    by_range.range_dim = "time";
    // The range spans the whole coordinate, so this way of narrowing cuts nothing and serves as
    // the reading at once to compare with.
    by_range.range = [](const Variable& coord) {
        return std::optional(std::pair<std::size_t, std::size_t>{0, coord.size()});
    };
    const std::vector<FileDatePath> files = {{ts(2024, 7, 1), file.string()}};
    for (const std::size_t part_bytes : {std::size_t{0}, std::size_t{48}}) {
        NetcdfNarrowing by_plan;
        by_plan.plan = [part_bytes](const FileHeader& header) {
            ReadPlan p;
            p.time_dim = "time";
            // The header already has the coordinate, so the plan can cover every step without
            // knowing the length beforehand.
            p.steps = std::pair<std::size_t, std::size_t>{0, header.coordinates["time"].size()};
            p.part_bytes = part_bytes;
            return p;
        };
        for (const auto& [name, narrowing] : {std::pair{"range", &by_range}, std::pair{"plan", &by_plan}}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(part_bytes));
            logs->clear();
            auto a = args(ts(2024, 7, 1), ts(2024, 7, 31));
            std::size_t parts = 0, steps = 0;
            a.more_parts = [&](const FileDatePath&, Dataset&& part) {
                ++parts;
                steps += part.dim_size("time");
            };
            load_model_files(a, files, [&](const FileDatePath&, Dataset&& part) { steps += part.dim_size("time"); },
                             [&, n = narrowing](const FileDatePath&) { return n; });
            // Steps are counted from both callbacks, so the twelve must come out however they are
            // split up.
            EXPECT_EQ(steps, 12u);
            // Parts arrive in one of the four combinations: a plan with a part size. The range
            // reading takes no part size, so the 48 bytes do not touch it.
            EXPECT_EQ(parts > 0, part_bytes > 0 && narrowing == &by_plan);
            // Once each: too coarse, and which times keep their stored times
            // (00:20 and 00:25 are both stored as 00:22:30, 00:10 as 00:11:15).
            EXPECT_THAT(messages_at(log::Level::warning),
                        ElementsAre(warned, ::testing::StartsWith(file.string() + ": times stored as float32 \"days "
                                                                  "since 1900-01-01\" whose precision holds more than "
                                                                  "one whole minute keep their stored times")));
        }
    }
}

}  // namespace
}  // namespace zem::model_reader

namespace zem::model_reader {
namespace {

// ---- column-model station NetCDF -----------------------------------------------------------

TEST_F(ModelReader, StationNetcdfIsReadByTheStationReader) {
    // Three values for each station in turn. Station s1 at 45 N has 1, 2, 3 and lies in the box
    // asked for below; s2 at 10 N does not.
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};  // (station, time)
    const std::string f = zem_test::write_fixture(
        zem_test::station_time_dataset({"s1", "s2"}, {45, 10}, {-10, 20}, {0, 1, 2}, "O3", values), dir,
        "exp1_20000101_00.nc");
    const auto got = load_single_dataset("O3", {ts(2000, 1, 1), f},
                                         {.region_bounds = RegionBounds{30, 60, -20, 20},
                                          .data_type = "mod_ver0d",
                                          .use_ver0d_mod = true,
                                          .start_date = ts(2000, 1, 2),
                                          .end_date = ts(2000, 1, 3),
                                          .outdir = (dir / "out").string()});
    ASSERT_TRUE(got);
    const Dataset& ds = got->second;
    ASSERT_TRUE(ds.has_data_var("O3"));
    EXPECT_EQ(ds.dim_size("station"), 1u);
    EXPECT_EQ(times_of(ds), (std::vector<Timestamp>{ts(2000, 1, 2), ts(2000, 1, 3)}));
    EXPECT_TRUE(ds.attrs.contains("metadata"));
    // Given an output folder, the reading also exports the metadata as JSON, under the name of the
    // model file with ".json" added.
    EXPECT_TRUE(fs::exists(dir / "out" / "metadata" / "exp1_20000101_00.nc.json"));

    // Nothing in the region: the station reader gives none, and nothing is exported.
    fs::remove_all(dir / "out");
    logs->clear();
    EXPECT_FALSE(load_single_dataset("O3", {ts(2000, 1, 1), f},
                                     {.region_bounds = RegionBounds{-60, -30, 0, 10},
                                      .use_ver0d_mod = true,
                                      .outdir = (dir / "out").string()}));
    // The output folder is not even created when no station is left, and the empty outcome is not
    // logged as a failure.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(messages_with(*logs, "Failed to load").empty());
}

// An infinity in a model file's values is a missing value, whatever the
// reader (gridded NetCDF, station CSV), said in one warning naming the file,
// the variable, how many and the first position; a file without one draws
// no warning. (The NetCDF file is written by ncgen: zem's own writer refuses
// infinities.)
TEST_F(ModelReader, InfinitiesInAModelFileAreMissing) {
    const fs::path cdl = dir / "inf.cdl";
    // The field has an infinity of each sign between two ordinary values. Both must become
    // missing, and both count in the one warning.
    write_text(cdl, "netcdf x {\ndimensions:\n time = 2 ;\n lat = 1 ;\n lon = 2 ;\nvariables:\n"
                    " double time(time) ;\n  time:units = \"hours since 2024-01-01\" ;\n"
                    " double lat(lat) ;\n double lon(lon) ;\n float O3(time, lat, lon) ;\n"
                    "data:\n time = 0, 1 ;\n lat = 45 ;\n lon = 10, 11 ;\n"
                    " O3 = 1, Infinityf, -Infinityf, 4 ;\n}\n");
    const std::string nc = (dir / "exp1_20240101_O3.nc").string();
    // The paths are quoted for the shell. The test needs ncgen on the search path: a command that
    // fails stops it here, before the reader is asked for a file that was not written.
    const std::string command = "ncgen -o '" + nc + "' '" + cdl.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    write_text(dir / "inf.csv", "DATEON,LATITUDE,LONGITUDE,O3\n2018-02-03 00:00:00,45.0,10.0,30\n"
                                "2018-02-03 01:00:00,45.0,10.0,inf\n");
    write_station_csv(dir / "plain.csv", 7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string file;
        std::vector<double> values;
        std::string warning;  // "" for none
    };
    // Positions count from 0 over the whole variable, so the second value is "position 1" of 4 in
    // the grid and of 2 in the table. The wording follows the count, "1 value" against "2 values".
    const std::vector<Case> cases = {
        {nc, {1, nan, nan, 4}, "2 values of variable 'O3' (first at position 1 of 4)"},
        {(dir / "inf.csv").string(), {30, nan}, "1 value of variable 'O3' (first at position 1 of 2)"},
        {(dir / "plain.csv").string(), {7, 7}, ""},
    };
    for (const auto& c : cases) {
        logs->clear();
        const auto got = load_single_dataset("O3", {ts(2018, 1, 1), c.file});
        ASSERT_TRUE(got) << c.file;
        const std::vector<double> values = got->second["O3"].to_doubles();
        ASSERT_EQ(values.size(), c.values.size()) << c.file;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // NaN is not equal to itself, so expected gaps need a check of their own.
            if (std::isnan(c.values[i])) {
                EXPECT_TRUE(std::isnan(values[i])) << c.file << " " << i;
            } else {
                EXPECT_EQ(values[i], c.values[i]) << c.file << " " << i;
            }
        }
        std::vector<std::string> expected;
        if (!c.warning.empty()) {
            expected.push_back("Model file " + c.file + ": values that are not finite numbers are read as missing: " +
                               c.warning);
        }
        // Comparing the whole list means that the file without an infinity must draw no warning at
        // all, and the others no second one.
        EXPECT_EQ(messages_at(log::Level::warning), expected) << c.file;
    }
}

}  // namespace
}  // namespace zem::model_reader

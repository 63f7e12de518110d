/*
 * Checks how NetCDF files become datasets and datasets become files, from fill values, packing and
 * time units to failed writes and concurrent access. Input files come by two routes: CDL text
 * compiled by the external `ncgen` program, which must be on the PATH, and datasets written
 * through `write_netcdf`. The first route checks the reader against files made by another tool;
 * the second checks that writer and reader agree. Tests that cover several readers loop over file
 * kinds and use a variable-length type to steer a file to netCDF-C. Each test starts by emptying
 * its own scratch folder, so file names need to be unique only within a test.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <netcdf.h>

#include "data/netcdf_fixture.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/netcdf/netcdf_raw.hpp"
#include "zem/data/table.hpp"

// The environment of the test process, handed on to the spawned program by `run`.
extern char** environ;

using namespace zem;

namespace {

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The result of `make_timestamp` is dereferenced without a check, so the parts must form a real
// date. Tests that expect a missing time write `OptTime()` instead.
Timestamp at(int y, int m, int d, int h = 0) { return *make_timestamp(y, m, d, h); }

// Runs a program with an argument vector; returns its exit status.
int run(const std::vector<std::string>& args) {
    // `posix_spawnp` wants an array of `char*` that ends with a null pointer. The pointers refer
    // to the strings in `args`, which outlive the call, so nothing is copied; the cast only drops
    // the const that the C interface does not accept.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // The program is looked up on the PATH and started without a shell, so paths with spaces or
    // special characters reach it as single arguments. A failed start returns -1, which no exit
    // status can equal.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and also gives -1, so 0 means that the program
    // ran to its end and reported success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compiles CDL text into a NetCDF file of the given kind ("nc4", "classic").
std::string ncgen(const std::filesystem::path& dir, const std::string& name, const std::string& cdl,
                  const std::string& kind = "nc4") {
    const auto cdl_path = (dir / (name + ".cdl")).string();
    const auto nc_path = (dir / (name + ".nc")).string();
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before `ncgen` reads it; a named stream would still hold the text in its
    // buffer when the program starts.
    std::ofstream(cdl_path) << cdl;
    // ASSERT_EQ cannot be used in a function that returns a value, so after a failure the path is
    // still returned and the caller's attempt to open it fails as well. The CDL text is printed to
    // show what `ncgen` rejected.
    EXPECT_EQ(run({"ncgen", "-k", kind, "-o", nc_path, cdl_path}), 0) << cdl;
    return nc_path;
}

// Two stations by three times, with the station index varying slowest: AT0001 has 30.5, missing,
// 32 and DE02 has 40, 41, missing. The missing cells are therefore at flat positions 1 and 5.
// `kStationCdl` describes the same content and must be changed together with this.
Dataset station_fixture() {
    return zem_test::station_time_dataset({"AT0001", "DE02"}, {47.5, 52.25}, {13.0, -8.5}, {0, 1, 2}, "o3",
                                      {30.5f, kNaNf, 32.0f, 40.0f, 41.0f, kNaNf});
}

// The CDL counterpart of `station_fixture`: missing cells are spelled -999, the `_FillValue` of
// `o3`. The length dimension is 6 because "AT0001" has six characters; "DE02" uses four of them
// and the rest is padding that the reader must drop. The `coordinates` attribute is what turns
// `latitude` and `longitude` into coordinates.
const char* kStationCdl = R"(netcdf station {
dimensions:
    time = 3 ;
    station = 2 ;
    string6 = 6 ;
variables:
    double time(time) ;
        time:units = "days since 2000-01-01" ;
        time:standard_name = "time" ;
    char station_id(station, string6) ;
    double latitude(station) ;
        latitude:units = "degrees_north" ;
    double longitude(station) ;
        longitude:units = "degrees_east" ;
    float o3(station, time) ;
        o3:_FillValue = -999.f ;
        o3:units = "ppb" ;
        o3:coordinates = "latitude longitude" ;
    :title = "station fixture" ;
data:
    time = 0, 1, 2 ;
    station_id = "AT0001", "DE02" ;
    latitude = 47.5, 52.25 ;
    longitude = 13, -8.5 ;
    o3 = 30.5, -999, 32, 40, 41, -999 ;
}
)";

// A test whose readers warn (on variables they leave out): the fixture
// holds the warnings.
class NetCDFLog : public zem_test::LogCheckedTest {};

}  // namespace

TEST(NetCDF, StationFileReadsBackWithFillsTimesAndTextIds) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = zem_test::write_fixture(station_fixture(), dir, "obs.nc");

    const Dataset ds = open_netcdf(path);
    EXPECT_EQ(ds.encoding["source"], path);
    // The character-length dimension that a char array needs in the file must not appear here,
    // since it is folded into the strings of `station_id`.
    EXPECT_EQ(ds.dim_names(), (std::vector<std::string>{"time", "station"}));
    EXPECT_EQ(ds.coord_names(), (std::vector<std::string>{"time", "latitude", "longitude"}));
    EXPECT_EQ(ds["time"].values<OptTime>(), (Array<OptTime>{at(2000, 1, 1), at(2000, 1, 2), at(2000, 1, 3)}));
    // Decoding moves `units` from the attributes to the encoding. The next check compares the
    // whole attribute set, so it would also catch a copy of `units` left behind.
    EXPECT_EQ(ds["time"].encoding["units"], "days since 2000-01-01");
    EXPECT_EQ(ds["time"].attrs, (Value{{"standard_name", "time"}}));
    EXPECT_EQ(ds["station_id"].values<OptString>(), (Array<OptString>{"AT0001", "DE02"}));
    EXPECT_EQ(ds["station_id"].dims(), std::vector<std::string>{"station"});
    const Variable& o3 = ds["o3"];
    EXPECT_EQ(o3.dtype(), VarType::float32);
    EXPECT_EQ(o3.dims(), (std::vector<std::string>{"station", "time"}));
    EXPECT_EQ(o3.attrs, (Value{{"units", "ppb"}}));
    EXPECT_EQ(o3.encoding["_FillValue"], -999.0);
    // The array is flat with time varying fastest: position 1 is the first station at the second
    // time, and position 5 = 1 * 3 + 2 is the second station at the third time.
    const auto& v = o3.values<float>();
    EXPECT_EQ(v[0], 30.5f);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_TRUE(std::isnan(v[5]));
    EXPECT_EQ(ds.attrs["title"], "station fixture");

    // Without decoding `time` keeps its numbers and units.
    const Dataset raw = open_netcdf(path, false);
    // Switching decoding off affects times only. Fill values are still replaced, which is why the
    // -999 stored in `o3` is NaN in the raw dataset too.
    EXPECT_EQ(raw["time"].values<double>(), (Array<double>{0, 1, 2}));
    EXPECT_EQ(raw["time"].attrs["units"], "days since 2000-01-01");
    EXPECT_TRUE(std::isnan(raw["o3"].values<float>()[1]));
}

TEST(NetCDF, FixtureWriterMatchesNcgen) {
    const auto dir = zem_test::scratch_dir();
    const std::string ours = zem_test::write_fixture(station_fixture(), dir, "ours.nc");
    for (const std::string kind : {"nc4", "classic"}) {
        SCOPED_TRACE(kind);
        const std::string theirs = ncgen(dir, "station_" + kind, kStationCdl, kind);
        // `expect_same` leaves encodings out, which this comparison needs: the `source` entry
        // holds each file's own path and would differ between two otherwise equal files.
        for (bool decode : {true, false}) zem_test::expect_same(open_netcdf(ours, decode), open_netcdf(theirs, decode));
    }
}

TEST(NetCDF, DecodesPackingFillValuesTextAndCoordinates) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = ncgen(dir, "decode", R"(netcdf decode {
dimensions:
    x = 3 ;
    unused = 4 ;
    len = 3 ;
variables:
    short packed(x) ;
        packed:scale_factor = 0.5 ;
        packed:add_offset = 10. ;
        packed:_FillValue = -1s ;
    int counts(x) ;
        counts:missing_value = -9 ;
    int plain(x) ;
    double both(x) ;
        both:_FillValue = 1.e+20 ;
        both:missing_value = -1. ;
    string name(x) ;
        name:_FillValue = "none" ;
    char code ;
    char label(len) ;
    double step(x) ;
        step:units = "hours" ;
    double height ;
        height:units = "m" ;
    :coordinates = "height" ;
data:
    packed = 0, -1, 4 ;
    counts = 1, -9, 3 ;
    plain = 7, 8, 9 ;
    both = 1.e+20, -1, 2.5 ;
    name = "a", "none", "" ;
    code = "Q" ;
    label = "ab" ;
    step = 0, 1.5, 6 ;
    height = 2 ;
}
)");
    const Dataset ds = open_netcdf(path);
    // Compares element by element because NaN is unequal to itself. The size check leaves only
    // this lambda when it fails, which prevents reading past the end of `got` while the remaining
    // variables are still checked.
    auto expect_doubles = [&](const std::string& name, std::vector<double> want) {
        SCOPED_TRACE(name);
        const auto got = ds[name].to_doubles();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))) << i << ": " << got[i];
        }
    };
    // Masking comes before unpacking. The stored 0 gives 0 * 0.5 + 10 = 10 and the stored 4 gives
    // 12, while the stored -1 equals `_FillValue` and becomes NaN. Unpacked first, it would be 9.5
    // and no longer match the fill value.
    EXPECT_EQ(ds["packed"].dtype(), VarType::float64);
    expect_doubles("packed", {10, kNaN, 12});
    EXPECT_EQ(ds["packed"].encoding["dtype"], "int16");
    EXPECT_EQ(ds["packed"].encoding["scale_factor"], 0.5);
    EXPECT_TRUE(ds["packed"].attrs.empty());
    expect_doubles("counts", {1, kNaN, 3});
    // An integer variable without missing cells is widened to int64. `counts` above has one
    // missing cell, which needs a NaN and so a floating-point type.
    EXPECT_EQ(ds["plain"].dtype(), VarType::int64);
    // `_FillValue` and `missing_value` apply together: 1e20 matches the first, -1 the second, and
    // both cells become NaN.
    expect_doubles("both", {kNaN, kNaN, 2.5});
    EXPECT_EQ(ds["name"].values<OptString>(), (Array<OptString>{"a", std::nullopt, ""}));
    EXPECT_EQ(ds["code"].values<OptString>(), Array<OptString>{"Q"});
    // The only dimension of `label` is its character length, so what remains is a single string
    // without dimensions. It fills two of three characters, and the padding is not part of the
    // result.
    EXPECT_EQ(ds["label"].ndim(), 0u);
    EXPECT_EQ(ds["label"].string_at(0), "ab");
    // A unit of time without "since" makes a duration: 1.5 hours are 90 minutes.
    EXPECT_EQ(ds["step"].values<OptDuration>()[1], std::chrono::minutes(90));
    // The global `coordinates` attribute names `height`, which makes this scalar a coordinate. The
    // attribute is used up by that and must not show among the dataset's attributes.
    EXPECT_TRUE(ds.has_coord("height"));
    EXPECT_FALSE(ds.attrs.contains("coordinates"));
    // A dimension survives only through the variables that have it: `unused` has none, and `len`
    // is absorbed into the text of `label`.
    EXPECT_FALSE(ds.has_dim("unused"));
    EXPECT_FALSE(ds.has_dim("len"));
    // Durations stay numbers without decoding.
    EXPECT_EQ(open_netcdf(path, false)["step"].dtype(), VarType::float64);
}

// Byte, short and int data marked `_Unsigned = "true"` hold unsigned
// numbers: read as unsigned before masking and unpacking, with fill and
// missing values given as the stored signed numbers matched against them,
// the same through every reader: zem's classic reader, its netCDF-4
// reader, and netCDF-C (in its helper process) for a netCDF-4 file zem's
// readers leave to it (one with a variable-length type).
TEST_F(NetCDFLog, UnsignedDataReadAsUnsignedByEveryReader) {
    const auto dir = zem_test::scratch_dir();
    const std::string variables = R"(
    byte b(x) ;
        b:_Unsigned = "true" ;
    byte bf(x) ;
        bf:_Unsigned = "true" ;
        bf:_FillValue = -1b ;
    short s(x) ;
        s:_Unsigned = "true" ;
        s:_FillValue = -1s ;
        s:scale_factor = 0.5 ;
        s:add_offset = 1. ;
    short sm(x) ;
        sm:_Unsigned = "true" ;
        sm:missing_value = 65534 ;
    int i(x) ;
        i:_Unsigned = "true" ;
    byte plain(x) ;
    byte marked_false(x) ;
        marked_false:_Unsigned = "false" ;
)";
    // The same bit patterns written as signed numbers: the byte -56 stands for 256 - 56 = 200, and
    // the short -25536 for 65536 - 25536 = 40000. The values around the sign change, such as 127
    // and -128, show whether a reader converts before or after widening.
    const std::string data = R"(
    b = 0, 127, -128, -1, -56 ;
    bf = 0, 127, -128, -1, -56 ;
    s = 0, 32767, -32768, -1, -2 ;
    sm = 1, -25536, -32768, -2, 7 ;
    i = 0, -1, 2147483647, -2147483648, 5 ;
    plain = 0, 127, -128, -1, -56 ;
    marked_false = 0, 127, -128, -1, -56 ;
)";
    const struct {
        const char* name;
        const char* kind;
        bool vlen;        // a variable-length type makes zem's readers leave the file to netCDF-C
        bool zems_reader; // read by zem's own reader
    } files[] = {{"classic", "classic", false, true}, {"netcdf4", "nc4", false, true}, {"netcdf4_vlen", "nc4", true, false}};
    // For `s`, the stored 32767 gives 32767 * 0.5 + 1 = 16384.5, -32768 is read as 32768 and gives
    // 16385, and -2 is read as 65534 and gives 32768. For `sm`, `missing_value` is given as the
    // unsigned 65534, yet must match the stored -2. Variables without a missing cell and without
    // packing stay int64.
    const struct {
        const char* var;
        std::vector<double> want;
        VarType dtype;
        const char* stored;
    } cases[] = {
        {"b", {0, 127, 128, 255, 200}, VarType::int64, "uint8"},
        {"bf", {0, 127, 128, kNaN, 200}, VarType::float64, "uint8"},
        {"s", {1, 16384.5, 16385, kNaN, 32768}, VarType::float64, "uint16"},
        {"sm", {1, 40000, 32768, kNaN, 7}, VarType::float64, "uint16"},
        // 4294967295 is an unsigned int's default fill value, and "i" has
        // no _FillValue: missing.
        {"i", {0, kNaN, 2147483647, 2147483648.0, 5}, VarType::float64, "uint32"},
        {"plain", {0, 127, -128, -1, -56}, VarType::int64, "int8"},
        {"marked_false", {0, 127, -128, -1, -56}, VarType::int64, "int8"},
    };
    auto expect_values = [](const Variable& v, const std::vector<double>& want) {
        const auto got = v.to_doubles();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_TRUE(got[k] == want[k] || (std::isnan(got[k]) && std::isnan(want[k])))
                << k << ": " << got[k] << " instead of " << want[k];
        }
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        // CDL wants the `types` section ahead of the dimensions, so the variable-length parts are
        // added in three separate places. `r` needs five entries to match `x = 5`.
        const std::string cdl = std::string("netcdf ") + f.name + " {\n" +
                                (f.vlen ? "types:\n    int(*) ragged_t ;\n" : "") + "dimensions:\n    x = 5 ;\nvariables:" +
                                variables + (f.vlen ? "    ragged_t r(x) ;\n" : "") + "data:" + data +
                                (f.vlen ? "    r = {1}, {2, 3}, {}, {4}, {5} ;\n" : "") + "}\n";
        const std::string path = ncgen(dir, f.name, cdl, f.kind);
        // Confirms that the file takes the intended route. Without this check the variable-length
        // case could be read by zem's own reader and netCDF-C would go untested unnoticed.
        EXPECT_EQ(detail::read_raw_native(path).has_value(), f.zems_reader);
        const Dataset ds = open_netcdf(path);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.var);
            const Variable& v = ds[c.var];
            EXPECT_EQ(v.dtype(), c.dtype);
            expect_values(v, c.want);
            EXPECT_EQ(v.encoding["dtype"], c.stored);
            // Decoded, the marker moves to the encoding; "false" stays.
            EXPECT_EQ(v.attrs.contains("_Unsigned"), std::string(c.var) == "marked_false");
        }
        // Written back (as the unsigned types) and read again: the same values.
        const Dataset back = open_netcdf(zem_test::write_fixture(ds, dir, std::string(f.name) + "_back.nc"));
        // The second reading starts from decoded values, so the writer has to pack and fill them
        // again from the encoding. The loop compares values alone, as `expect_values` looks at
        // nothing else.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string("written back: ") + c.var);
            expect_values(back[c.var], c.want);
        }
    }
}

// A variable without a _FillValue attribute has its type's default fill
// value as fill value: the cells a writer never wrote (given as "_" here)
// are missing, in every reader (zem's classic reader, its netCDF-4 reader,
// and netCDF-C in its helper process for a file with a variable-length
// type). Bytes keep every value; an integer variable without such a cell
// stays integer; a variable with its own _FillValue keeps the default fill
// value as a value.
TEST_F(NetCDFLog, TheTypesDefaultFillValueIsMissingWithoutAFillValueAttribute) {
    const auto dir = zem_test::scratch_dir();
    const std::string variables = R"(
    float f(x) ;
    double d(x) ;
    short s(x) ;
    int i(x) ;
    byte b(x) ;
    int plain(x) ;
    float own(x) ;
        own:_FillValue = -1.f ;
    float missing(x) ;
        missing:missing_value = -9.f ;
    short packed(x) ;
        packed:scale_factor = 0.5 ;
)";
    const std::string data = R"(
    f = 1, _, 3 ;
    d = _, 2, 3 ;
    s = 1, 2, _ ;
    i = _, 2, 3 ;
    b = 1, _, 3 ;
    plain = 7, 8, 9 ;
    own = 9.9692099683868690e+36, -1, 3 ;
    missing = -9, _, 1 ;
    packed = 2, _, 4 ;
)";
    // `packed` shows the order of steps: the default fill value is matched against the stored
    // short, then 2 and 4 become 1 and 2. `missing` loses two cells, since a `missing_value`
    // attribute does not replace the default fill value as a `_FillValue` does. In `own` the
    // default fill value stays a number and -1 is missing. The unwritten byte keeps its default
    // fill value, -127.
    const struct {
        const char* var;
        std::vector<double> want;
        VarType dtype;
    } cases[] = {
        {"f", {1, kNaN, 3}, VarType::float32},
        {"d", {kNaN, 2, 3}, VarType::float64},
        {"s", {1, 2, kNaN}, VarType::float64},
        {"i", {kNaN, 2, 3}, VarType::float64},
        {"b", {1, -127, 3}, VarType::int64},
        {"plain", {7, 8, 9}, VarType::int64},
        {"own", {static_cast<double>(NC_FILL_FLOAT), kNaN, 3}, VarType::float32},
        {"missing", {kNaN, kNaN, 1}, VarType::float32},
        {"packed", {1, kNaN, 2}, VarType::float64},
    };
    const struct {
        const char* name;
        const char* kind;
        bool vlen;
    } files[] = {{"default_fill_classic", "classic", false},
                 {"default_fill_netcdf4", "nc4", false},
                 {"default_fill_netcdf_c", "nc4", true}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string cdl = std::string("netcdf ") + f.name + " {\n" +
                                (f.vlen ? "types:\n    int(*) ragged_t ;\n" : "") + "dimensions:\n    x = 3 ;\nvariables:" +
                                variables + (f.vlen ? "    ragged_t r(x) ;\n" : "") + "data:" + data +
                                (f.vlen ? "    r = {1}, {2, 3}, {} ;\n" : "") + "}\n";
        const std::string path = ncgen(dir, f.name, cdl, f.kind);
        // Only the files with the variable-length type may be refused by zem's readers; the other
        // two must be read by them, or the loop would not cover all three routes.
        EXPECT_EQ(detail::read_raw_native(path).has_value(), !f.vlen);
        const Dataset ds = open_netcdf(path);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.var);
            const Variable& v = ds[c.var];
            EXPECT_EQ(v.dtype(), c.dtype);
            const auto got = v.to_doubles();
            ASSERT_EQ(got.size(), c.want.size());
            for (std::size_t k = 0; k < c.want.size(); ++k) {
                EXPECT_TRUE(got[k] == c.want[k] || (std::isnan(got[k]) && std::isnan(c.want[k])))
                    << k << ": " << got[k] << " instead of " << c.want[k];
            }
        }
    }
}

// A fill or missing value that a writer stored as text on a numeric
// variable ("-999") marks the values it spells as missing, with a warning
// naming the file, the variable and the attribute, through every reader; a
// text that spells no number fails the file, naming them.
TEST_F(NetCDFLog, FillValuesWrittenAsTextAreTheNumbersTheySpell) {
    const auto dir = zem_test::scratch_dir();
    // Only the text on `o3` varies, so the same layout serves the readable file and the one that
    // must fail. The blanks in " -9 " check that surrounding space does not hinder the number, and
    // `both` mixes a numeric fill value with a textual missing value.
    const auto cdl = [](const std::string& name, bool vlen, const std::string& o3_missing) {
        return "netcdf " + name + " {\n" + (vlen ? "types:\n    int(*) ragged_t ;\n" : "") +
               "dimensions:\n    x = 3 ;\nvariables:\n"
               "    float o3(x) ;\n        o3:missing_value = \"" + o3_missing + "\" ;\n"
               "    int counts(x) ;\n        counts:missing_value = \" -9 \" ;\n"
               "    double both(x) ;\n        both:_FillValue = 1.e+20 ;\n        both:missing_value = \"-1.5\" ;\n" +
               (vlen ? "    ragged_t r(x) ;\n" : "") +
               "data:\n    o3 = 30.5, -999, 32 ;\n    counts = 1, -9, 3 ;\n    both = 1.e+20, -1.5, 2.5 ;\n" +
               (vlen ? "    r = {1}, {2, 3}, {} ;\n" : "") + "}\n";
    };
    const struct {
        const char* name;
        const char* kind;
        bool vlen;
    } files[] = {{"classic", "classic", false}, {"netcdf4", "nc4", false}, {"netcdf4_vlen", "nc4", true}};
    const struct {
        const char* var;
        std::vector<double> want;
    } cases[] = {{"o3", {30.5, kNaN, 32}}, {"counts", {1, kNaN, 3}}, {"both", {kNaN, kNaN, 2.5}}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = ncgen(dir, f.name, cdl(f.name, f.vlen, "-999"), f.kind);
        // The log collects messages across the loop, so it is emptied before each file. Otherwise
        // the count of three below would include the warnings of earlier files.
        logs->clear();
        const Dataset ds = open_netcdf(path);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.var);
            const auto got = ds[c.var].to_doubles();
            ASSERT_EQ(got.size(), c.want.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_TRUE(got[k] == c.want[k] || (std::isnan(got[k]) && std::isnan(c.want[k]))) << k << ": " << got[k];
            }
        }
        EXPECT_TRUE(logs->has_message(path + ": missing_value of variable 'o3' is the text '-999'; read as the number -999.0"));
        EXPECT_TRUE(logs->has_message(path + ": missing_value of variable 'counts' is the text ' -9 '; read as the number -9.0"));
        EXPECT_TRUE(logs->has_message(path + ": missing_value of variable 'both' is the text '-1.5'; read as the number -1.5"));
        const auto warnings = messages_at_least(log::Level::warning);
        // One warning for each textual attribute and none for the numeric `_FillValue` of `both`.
        // The filter on the wording is needed because the file with the variable-length type can
        // bring a warning about the variable left out.
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& m) { return m.find(" is the text ") != std::string::npos; }),
                  3);

        const std::string bad = ncgen(dir, std::string(f.name) + "_bad", cdl(std::string(f.name) + "_bad", f.vlen, "n/a"), f.kind);
        // A file that opens is reported by ADD_FAILURE, which lets the loop go on to the other
        // kinds. An exception of another type is not caught here and fails the test.
        try {
            open_netcdf(bad);
            ADD_FAILURE() << "opened " << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), bad + ": missing_value of variable 'o3' is the text 'n/a', not a number");
        }
    }
}

TEST(NetCDF, RoundTripsEveryTypeAndAttribute) {
    const auto dir = zem_test::scratch_dir();
    Dataset ds;
    ds.attrs = Value{{"title", "all types"}, {"version", 3}, {"scale", 0.25}, {"levels", {1, 2, 3}},
                     {"weights", {0.5, 1}}, {"names", {"a", "b"}}};
    ds.set_coord("time", Variable("time", std::vector<OptTime>{at(2000, 1, 1, 6), OptTime(), at(2000, 1, 2)}));
    ds.set_coord("site", Variable("site", std::vector<OptString>{"s1", "s2"}));
    ds.set_data_var("f64", Variable({"site", "time"}, {2, 3}, std::vector<double>{1.5, kNaN, -2, 1e300, 0, 3},
                                    Value{{"units", "kg m-2"}, {"long_name", "mass"}}));
    ds.set_data_var("f32", Variable("time", std::vector<float>{1.25f, kNaNf, 3}));
    ds.set_data_var("i64", Variable("site", std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(), -5}));
    ds.set_data_var("name", Variable("site", std::vector<OptString>{"Zürich", std::nullopt}));
    ds.set_data_var("code", zem_test::stored_as(Variable("site", std::vector<OptString>{"ABC", "D"}), Value{{"dtype", "char"}}));
    ds.set_data_var("lead", Variable("time", std::vector<OptDuration>{std::chrono::hours(3), std::chrono::minutes(90),
                                                                      OptDuration()}));
    ds.set_coord("elevation", Variable("site", std::vector<double>{100, 200}));
    ds.set_coord("level", Variable::scalar(850.0, Value{{"units", "hPa"}}));
    // With a scale of 0.5, 10.5 is stored as 21 and -3 as -6, both exact, so the values come back
    // unchanged. NaN has no int16 form and is stored as the fill value -32767.
    ds.set_data_var("packed", zem_test::stored_as(Variable("time", std::vector<double>{10.5, kNaN, -3}),
                                              Value{{"dtype", "int16"}, {"scale_factor", 0.5}, {"_FillValue", -32767}}));
    const std::string path = zem_test::write_fixture(ds, dir, "all.nc");
    const Dataset back = open_netcdf(path);
    zem_test::expect_same(ds, back);
    // Both present times are whole hours from this start, 6 and 24; the missing time between them
    // must not disturb the choice of units. The leads of 3 hours and 90 minutes are 180 and 90 in
    // whole minutes, where hours would need 1.5.
    EXPECT_EQ(back["time"].encoding["units"], "hours since 2000-01-01 00:00:00");
    EXPECT_EQ(back["time"].encoding["calendar"], "proleptic_gregorian");
    EXPECT_EQ(back["lead"].encoding["units"], "minutes");
    EXPECT_EQ(back["packed"].encoding["dtype"], "int16");
    EXPECT_EQ(back["code"].encoding["dtype"], "char");
    EXPECT_EQ(back["name"].encoding["dtype"], "string");

    // Booleans become 0/1; other values are kept as JSON text.
    Dataset odd;
    odd.attrs = Value{{"flag", true}, {"map", {{"k", 1}}}, {"empty", Value::array()}};
    odd.set_data_var("v", Variable("x", std::vector<double>{1}));
    const Dataset odd_back = open_netcdf(zem_test::write_fixture(odd, dir, "odd.nc"));
    EXPECT_EQ(odd_back.attrs, (Value{{"flag", 1}, {"map", "{\"k\":1}"}, {"empty", "[]"}}));
}

TEST(NetCDF, ReportsMissingBrokenAndUnwritableFiles) {
    const auto dir = zem_test::scratch_dir();
    EXPECT_THROW(open_netcdf((dir / "absent.nc").string()), FileNotFoundError);

    const std::string text = (dir / "text.nc").string();
    std::ofstream(text) << "not a netcdf file\n";
    try {
        open_netcdf(text);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    // A file cut in the middle fails with an error, not a crash.
    const std::string whole = zem_test::write_fixture(station_fixture(), dir, "whole.nc");
    const std::string cut = (dir / "cut.nc").string();
    {
        // The inner block closes both streams, so the shortened file is complete on disk before it
        // is opened. Binary mode keeps the bytes as they are.
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    EXPECT_THROW(open_netcdf(cut), Error);

    // The parent folders do not exist, and the writer reports this instead of creating them.
    EXPECT_THROW(write_netcdf(station_fixture(), (dir / "no" / "such" / "dir.nc").string()), RuntimeError);
    // A value that does not fit its storage leaves no file behind.
    Dataset big;
    big.set_data_var("v", zem_test::stored_as(Variable("x", std::vector<double>{1000}), Value{{"dtype", "int8"}}));
    const std::string bad = (dir / "bad.nc").string();
    EXPECT_THROW(write_netcdf(big, bad), ValueError);
    EXPECT_FALSE(std::filesystem::exists(bad));
}

TEST(NetCDFWrite, AFailedReplacementKeepsTheEarlierFile) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = zem_test::write_fixture(station_fixture(), dir, "keep.nc");
    // The reference for both failures below: after each of them the file at `path` must still read
    // the same as this.
    const Dataset good = open_netcdf(path);

    // A data error after the file was created: a value out of range for int8.
    Dataset bad;
    bad.set_data_var("v",
                     zem_test::stored_as(Variable("x", std::vector<double>{1, 2, 1000}), Value{{"dtype", "int8"}}));
    EXPECT_THROW(write_netcdf(bad, path), ValueError);
    zem_test::expect_same(open_netcdf(path), good);
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());

    // The disk refuses the bytes (a file-size limit, as a full disk does).
    // The process must also end normally: nothing left for HDF5 to flush at exit.
    Dataset large;
    // 1048576 doubles of 8 bytes are 8 MiB, far above the limit of 256 KiB set for the write.
    large.set_data_var("v", Variable("x", std::vector<double>(1 << 20, 1.5)));
    // The status is 0 when the write fails with an `Error` and 1 when it succeeds in spite of the
    // limit, so the 0 expected below stands for a failure that was reported as an exception.
    const int status = zem_test::run_with_file_size_limit(256 * 1024, [&] {
        try {
            write_netcdf(large, path);
        } catch (const Error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    zem_test::expect_same(open_netcdf(path), good);
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
}

TEST(NetCDF, TimeDecodingFailuresNameTheProblem) {
    const auto dir = zem_test::scratch_dir();
    const std::string feb30 = ncgen(dir, "cal360", R"(netcdf cal360 {
dimensions:
    time = 2 ;
variables:
    double time(time) ;
        time:units = "days since 2001-01-01" ;
        time:calendar = "360_day" ;
data:
    time = 0, 59 ;
}
)");
    auto expect_decode_failure = [](const std::string& path) {
        try {
            open_netcdf(path);
            ADD_FAILURE() << path << " opened";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("unable to decode time"), std::string::npos) << e.what();
        }
    };
    // Day 59 of 360_day is 30 February, which the standard calendar does
    // not have: that step has no time, and the axis's report says so.
    const Dataset cal360 = open_netcdf(feb30);
    EXPECT_EQ(cal360["time"].values<OptTime>(), (Array<OptTime>{at(2001, 1, 1), OptTime()}));
    EXPECT_EQ(time_axis_report(cal360["time"]),
              std::vector<std::string>{"1 time step at a date that does not exist in the standard calendar "
                                       "(2001-02-30 00:00:00) is left out"});
    // Without decoding the calendar plays no part, and the offset stays readable as a number even
    // where no standard date exists for it.
    EXPECT_EQ(open_netcdf(feb30, false)["time"].values<double>()[1], 59.0);

    // A month has no fixed length, so an offset in months cannot be converted as a number of hours
    // or days can. Here opening the file fails as a whole, unlike the single missing step above.
    const std::string months = ncgen(dir, "months", R"(netcdf months {
dimensions:
    time = 1 ;
variables:
    double time(time) ;
        time:units = "months since 2015-01-01" ;
data:
    time = 1 ;
}
)");
    expect_decode_failure(months);
}

// Units as model files write them: the unit word and "since" in capitals,
// zone names in lower case, "UT" for UTC.
TEST(NetCDF, TimeUnitsInAnyLetterCaseAreDecoded) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = ncgen(dir, "cases", R"(netcdf cases {
dimensions:
    time = 2 ;
variables:
    double time(time) ;
        time:units = "HOURS SINCE 2024-01-01 00:00:00 utc" ;
    double t2(time) ;
        t2:units = "Days Since 2024-01-01T00:00:00z" ;
    double t3(time) ;
        t3:units = "hours since 2024-01-01 00:00:00 UT" ;
data:
    time = 0, 6 ;
    t2 = 0, 1 ;
    t3 = 1, 2 ;
}
)");
    const Dataset ds = open_netcdf(path);
    // Copies the values into a `std::vector` so that they can be compared with the expected lists.
    // `t2` and `t3` are not named after their dimension, so they also show that decoding goes by
    // the units and not by the name.
    auto times = [&](const char* name) {
        const auto& v = ds[name].values<OptTime>();
        return std::vector<OptTime>(v.begin(), v.end());
    };
    EXPECT_EQ(times("time"),
              (std::vector<OptTime>{make_timestamp(2024, 1, 1), make_timestamp(2024, 1, 1, 6)}));
    EXPECT_EQ(times("t2"),
              (std::vector<OptTime>{make_timestamp(2024, 1, 1), make_timestamp(2024, 1, 2)}));
    EXPECT_EQ(times("t3"),
              (std::vector<OptTime>{make_timestamp(2024, 1, 1, 1), make_timestamp(2024, 1, 1, 2)}));
    EXPECT_FALSE(ds["time"].attrs.contains("units"));
}

TEST(NetCDF, DecodingAfterReadingEqualsDecodingWhileReading) {
    const auto dir = zem_test::scratch_dir();
    const std::string path = ncgen(dir, "steps", R"(netcdf steps {
dimensions:
    step = 3 ;
variables:
    double time ;
        time:units = "hours since 2024-01-01 00:00" ;
        time:calendar = "noleap" ;
    double step(step) ;
        step:units = "hours" ;
    float o3(step) ;
        o3:units = "ppb" ;
        o3:_FillValue = -1.f ;
data:
    time = 6 ;
    step = 0, 1.5, 3 ;
    o3 = 1, -1, 3 ;
}
)");
    // The file has a scalar time with a calendar, a duration axis and a variable with a fill
    // value, so the later decoding must change the first two and leave `o3` alone. Six hours into
    // 2024 comes before 29 February, so `noleap` gives the same date as the standard calendar.
    const Dataset later = decode_netcdf_times(open_netcdf(path, false));
    zem_test::expect_same(later, open_netcdf(path, true));
    // Compared separately because `expect_same` skips encodings; a lost or different unit would
    // otherwise go unnoticed.
    EXPECT_EQ(later["step"].encoding, open_netcdf(path, true)["step"].encoding);
    EXPECT_EQ(later["time"].values<OptTime>()[0], make_timestamp(2024, 1, 1, 6));
}

TEST(NetCDF, EightThreadsReadTheirOwnFilesAtOnce) {
    const auto dir = zem_test::scratch_dir();
    constexpr int kFiles = 8;
    // Sized before the threads start, so each writer assigns its own element and the vector never
    // reallocates while they run.
    std::vector<std::string> paths(kFiles);
    {
        std::vector<std::thread> writers;
        for (int f = 0; f < kFiles; ++f) {
            writers.emplace_back([&, f] {
                Dataset ds;
                std::vector<double> v(5000);
                // The ranges of the files do not overlap: file 3 holds 3000000 to 3004999. A value
                // that strays from one file into another therefore shows as a mismatch.
                for (std::size_t i = 0; i < v.size(); ++i) v[i] = f * 1e6 + static_cast<double>(i);
                ds.set_data_var("v", Variable("x", v));
                ds.attrs["file"] = f;
                paths[f] = zem_test::write_fixture(ds, dir, "f" + std::to_string(f) + ".nc");
            });
        }
        // The readers start after every writer has finished, so they see complete files and all of
        // `paths` is filled in.
        for (auto& t : writers) t.join();
    }
    // One counter per reader, so the threads share no element and need no lock. The counts are
    // checked once, after the join.
    std::vector<int> bad(kFiles, 0);
    std::vector<std::thread> readers;
    for (int f = 0; f < kFiles; ++f) {
        readers.emplace_back([&, f] {
            for (int rep = 0; rep < 20; ++rep) {
                const Dataset ds = open_netcdf(paths[f]);
                const auto& v = ds["v"].values<double>();
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (v[i] != f * 1e6 + static_cast<double>(i)) ++bad[f];
                }
                if (ds.attrs["file"] != f) ++bad[f];
            }
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, std::vector<int>(kFiles, 0));
}

TEST(NetCDF, TableOnAStationByTimeGridReadsBackAsRows) {
    const auto dir = zem_test::scratch_dir();
    // Three rows on a grid of two stations by two times: S2 has no row at 01:00. Writing fills the
    // grid, so reading gives four rows, the last with NaN in `o3`.
    Table t = Table::from_rows(std::vector<Value>{
        {{"station_id", "S1"}, {"time", "2020-01-01 00:00:00"}, {"o3", 1.5}},
        {{"station_id", "S1"}, {"time", "2020-01-01 01:00:00"}, {"o3", 2.5}},
        {{"station_id", "S2"}, {"time", "2020-01-01 00:00:00"}, {"o3", 3.5}},
    });
    // The rows carry the times as text; they are turned into timestamps first so that `time` is
    // stored and read back as a time axis.
    t.set("time", to_datetime(t["time"]));
    const std::string path = (dir / "matched.nc").string();
    // The order of `index` sets the order of the rows read back: station varies slowest, so row 1
    // is S1 at 01:00 and row 2 is S2 at 00:00.
    write_netcdf(t, path, {.index = {"station_id", "time"}, .units = {{"o3", "ppb"}}, .attrs = {{"source", "test"}}});
    const Dataset ds = open_netcdf(path);
    EXPECT_EQ(ds["o3"].attrs["units"], "ppb");
    EXPECT_EQ(ds.attrs, (Value{{"source", "test"}}));
    const Table back = ds.to_table();
    EXPECT_EQ(back.columns(), (std::vector<std::string>{"station_id", "time", "o3"}));
    ASSERT_EQ(back.num_rows(), 4u);
    EXPECT_EQ(back.times("time")[1], at(2020, 1, 1, 1));
    EXPECT_EQ(back.floats("o3")[2], 3.5);
    EXPECT_TRUE(std::isnan(back.floats("o3")[3]));
}

/*
 * Writes matched station records to scratch folders as CSV and NetCDF, reads them back, and
 * compares file text, tables, console lines and log lines with hand-made expectations. The first
 * half drives save_matched_data and load_matched_data with rows of named cells, the loader taking
 * either a path or a ReadAhead made from one. The second half feeds numeric Records into a
 * RecordStore and writes them with save_matched_records. Its expected files are written by
 * save_matched_data from rows worked out in the test, so it relies on the format that the first
 * half pins down. The fixture's output stream and log capture are shared by the calls within a
 * test and must be emptied between cases that expect exact lines.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/stations/matched.hpp"
#include "log_checks.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace zem;
using zem::matched::load_matched_data;
using zem::matched::MatchedRecord;
using zem::matched::save_matched_data;

namespace {

// The traced function's name goes between kStart or kEnd and kStars; the spaces inside these
// strings count, since log lines are compared whole.
const std::string kStart = "Start: ************************ ";
const std::string kEnd = "End:   ************************ ";
const std::string kStars = " ************************";

// The result is dereferenced unchecked, so callers must pass a date and hour that exist.
Timestamp at(int y, int m, int d, int h = 0) { return *make_timestamp(y, m, d, h); }

// Directory iteration has no fixed order, so the names are sorted and expected lists must be
// sorted too. Subfolders are listed by name but not entered.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Two stations by three times, station B lacking the last time.
std::vector<MatchedRecord> two_stations_one_gap() {
    // B comes before A on purpose: a result that lists A first shows that the writer sorted the
    // labels. Five records result, with o3 of 12.5 and 22.5 for B and 11.5, 21.5 and 31.5 for A.
    std::vector<MatchedRecord> recs;
    for (const std::string st : {"B", "A"}) {
        for (int d = 1; d <= 3; ++d) {
            if (st == "B" && d == 3) continue;
            // The order of the keys here becomes the order of the columns, which the NetCDF test
            // checks after reading back.
            recs.push_back({{"station_id", st},
                            {"time", at(2024, 1, d, 12)},
                            {"o3", 10.0 * d + (st == "A" ? 1.5 : 2.5)},
                            {"site_name", "Site " + st}});
        }
    }
    return recs;
}

// Fixture for the tests below; its base supplies the captured log lines as logs, while out takes
// what the calls print.
class Matched : public zem_test::LogCheckedTest {
protected:
    // Several tests compare the folder's whole listing, so each test, and each case in a loop,
    // asks for a name of its own.
    fs::path scratch(const std::string& name) { return zem_test::scratch_dir("matched_test_" + name); }

    // Text piles up here over a whole test, so a single check for an empty string at the end
    // covers the calls before it.
    std::ostringstream out;
};

}  // namespace

TEST_F(Matched, CsvHoldsTheUnionOfKeysAndReadsBackAsText) {
    const fs::path dir = scratch("csv");
    // The key sets differ on purpose. Columns follow first appearance: station_id, time and o3
    // come from the first record and lat from the second, whose own order of time before
    // station_id changes nothing. The third record has an empty time and no lat.
    const std::vector<MatchedRecord> recs = {
        {{"station_id", std::string("AT01")}, {"time", at(2024, 1, 1, 6)}, {"o3", 31.5}},
        {{"time", at(2024, 1, 2)}, {"station_id", std::string("DE, 2")}, {"lat", 52.25}},
        {{"station_id", std::string("AT01")}, {"o3", std::int64_t{40}}, {"time", std::monostate{}}},
    };
    // The path is given without an ending; the writer adds the one that belongs to the format.
    save_matched_data(recs, (dir / "m").string(), "csv", false, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"m.csv"});
    // Absent keys and empty cells both become empty fields, which is why the first and last rows
    // end in a comma. The id with a comma in it is quoted, and the integer 40 comes out as 40.0
    // because it shares its column with 31.5.
    EXPECT_EQ(zem_test::read_file(dir / "m.csv"),
              "station_id,time,o3,lat\n"
              "AT01,2024-01-01 06:00:00,31.5,\n"
              "\"DE, 2\",2024-01-02 00:00:00,,52.25\n"
              "AT01,,40.0,\n");

    const auto df = load_matched_data((dir / "m.csv").string(), false, out);
    ASSERT_TRUE(df);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(df->columns(), (std::vector<std::string>{"station_id", "time", "o3", "lat"}));
    // CSV carries no types for its columns, so times return as text here, whereas the NetCDF test
    // gets them back as timestamps.
    EXPECT_EQ(df->strings("time"), (std::vector<std::optional<std::string>>{"2024-01-01 06:00:00",
                                                                            "2024-01-02 00:00:00", std::nullopt}));
    EXPECT_EQ(df->strings("station_id")[1], "DE, 2");
    EXPECT_EQ(df->floats("o3")[2], 40.0);
    EXPECT_TRUE(std::isnan(df->floats("lat")[0]));
    // Without debug nothing is logged, whatever the logger's level.
    EXPECT_TRUE(logs->messages().empty());
    // Read ahead on another thread: the same table and lines.
    matched::ReadAhead ahead((dir / "m.csv").string());
    // The log was just seen to be empty, so the three lines expected below come from this
    // read-ahead and load alone, now with debug on.
    const auto again = load_matched_data(ahead, true, out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_csv(), df->to_csv());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(logs->messages(), (std::vector<std::string>{kStart + "load_matched_data" + kStars,
                                                          "Loaded matched data: " + (dir / "m.csv").string(),
                                                          kEnd + "load_matched_data" + kStars}));
}

TEST_F(Matched, FormatNameChoosesTheEnding) {
    // The match is exact and lower case: "csv" alone gives a CSV file, while "CSV" and the empty
    // name fall through to NetCDF like "nc" and "netcdf".
    const struct {
        std::string format;
        std::string file;
    } cases[] = {{"csv", "m.csv"}, {"nc", "m.nc"}, {"netcdf", "m.nc"}, {"CSV", "m.nc"}, {"", "m.nc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path dir = scratch("format_" + (c.format.empty() ? std::string("empty") : c.format));
        const auto written = save_matched_data(two_stations_one_gap(), (dir / "m").string(), c.format, false, out);
        EXPECT_EQ(files_in(dir), std::vector<std::string>{c.file});
        // The returned path includes the ending that was added, so a caller can open the file
        // without working out the format again.
        EXPECT_EQ(written, (dir / c.file).string());
    }
    EXPECT_EQ(out.str(), "");
}

TEST_F(Matched, NetcdfGridOfStationsAndTimesReadsBackWithTheGap) {
    const fs::path dir = scratch("netcdf");
    const std::string base = (dir / "m").string();
    // Debug is on for both this save and the later load, so the log check at the end of the test
    // sees six lines in call order.
    save_matched_data(two_stations_one_gap(), base, "nc", true, out);
    EXPECT_EQ(out.str(), "");

    // The file: station_id by time, ascending labels, one missing cell.
    const Dataset ds = open_netcdf(base + ".nc");
    EXPECT_EQ(ds.dims(), (std::vector<std::pair<std::string, std::size_t>>{{"station_id", 2}, {"time", 3}}));
    EXPECT_EQ(ds["station_id"].values<OptString>()[0], "A");
    EXPECT_EQ(ds["o3"].dims(), (std::vector<std::string>{"station_id", "time"}));
    EXPECT_TRUE(ds["time"].encoding.contains("calendar"));
    EXPECT_EQ(ds.attrs, Value::object());

    const auto df = load_matched_data(base + ".nc", true, out);
    ASSERT_TRUE(df);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(df->columns(), (std::vector<std::string>{"station_id", "time", "o3", "site_name"}));
    // Five records went in, but the 2 by 3 grid flattens to six rows: the cell of station B on day
    // 3 returns as a row with its labels and no values.
    ASSERT_EQ(df->num_rows(), 6u);
    EXPECT_EQ(df->strings("station_id"),
              (std::vector<std::optional<std::string>>{"A", "A", "A", "B", "B", "B"}));
    std::vector<std::optional<Timestamp>> times;
    for (int i = 0; i < 2; ++i) {
        for (int d = 1; d <= 3; ++d) times.push_back(at(2024, 1, d, 12));
    }
    EXPECT_EQ(df->times("time"), times);
    const auto& o3 = df->floats("o3");
    // NaN is unequal to itself, so the vector comparison stops before the sixth value, which is
    // checked with isnan instead.
    EXPECT_EQ(std::vector<double>(o3.begin(), o3.begin() + 5), (std::vector<double>{11.5, 21.5, 31.5, 12.5, 22.5}));
    EXPECT_TRUE(std::isnan(o3[5]));
    EXPECT_EQ(df->strings("site_name")[4], "Site B");
    EXPECT_EQ(df->strings("site_name")[5], std::nullopt);

    EXPECT_EQ(logs->messages(), (std::vector<std::string>{
                                    kStart + "save_matched_data" + kStars,
                                    "Saved matched data to " + base + ".nc",
                                    kEnd + "save_matched_data" + kStars,
                                    kStart + "load_matched_data" + kStars,
                                    "Loaded matched data: " + base + ".nc",
                                    kEnd + "load_matched_data" + kStars,
                                }));
}

TEST_F(Matched, NetcdfRefusesRecordsWithoutAUniqueStationAndTime) {
    const fs::path dir = scratch("refused");
    const std::string base = (dir / "m").string();

    // A site_id does not stand in for the missing station_id. A key that no record has gives a
    // KeyError, unlike the bad values further down.
    std::vector<MatchedRecord> no_station = {{{"site_id", std::string("A")}, {"time", at(2024, 1, 1)}, {"o3", 1.0}}};
    EXPECT_THROW(save_matched_data(no_station, base, "nc", false, out), KeyError);
    std::vector<MatchedRecord> no_time = {{{"station_id", std::string("A")}, {"o3", 1.0}}};
    EXPECT_THROW(save_matched_data(no_time, base, "nc", false, out), KeyError);
    // Here the time key exists in the other records and only station C lacks it, so the refusal is
    // a ValueError rather than a KeyError.
    auto time_gap = two_stations_one_gap();
    time_gap.push_back({{"station_id", std::string("C")}, {"o3", 1.0}});
    EXPECT_THROW(save_matched_data(time_gap, base, "nc", false, out), ValueError);
    // The copy repeats station B on day 1, and one cell of the station by time grid cannot hold
    // two records.
    auto repeated = two_stations_one_gap();
    repeated.push_back(repeated.front());
    EXPECT_THROW(save_matched_data(repeated, base, "nc", false, out), ValueError);
    // All four refusals must leave the folder empty, without even a partly written file.
    EXPECT_TRUE(files_in(dir).empty());

    // The CSV form needs neither key.
    save_matched_data(no_station, base, "csv", false, out);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"m.csv"});

    // A folder that does not exist is not created.
    EXPECT_THROW(save_matched_data(no_station, (dir / "absent" / "m").string(), "csv", false, out), std::exception);
    EXPECT_FALSE(fs::exists(dir / "absent"));
    EXPECT_EQ(out.str(), "");
}

// An empty list writes nothing and names no file, also where an earlier
// call left one of that name.
TEST_F(Matched, EmptyListWarnsAndWritesNothing) {
    const fs::path dir = scratch("empty");
    // The absent value tells the caller that there is no file to go on with; it is a warning, not
    // an exception.
    EXPECT_EQ(save_matched_data({}, (dir / "m").string(), "csv", true, out), std::nullopt);
    EXPECT_EQ(out.str(), "[WARN] No matched data to save.\n");
    EXPECT_TRUE(files_in(dir).empty());
    // The Start line is logged, the End line is not.
    EXPECT_EQ(logs->messages(), std::vector<std::string>{kStart + "save_matched_data" + kStars});

    ASSERT_TRUE(save_matched_data(two_stations_one_gap(), (dir / "m").string(), "csv", false, out));
    // Keeping the content, not just the name, shows that the empty save below neither truncates
    // nor rewrites the file.
    const std::string earlier = zem_test::read_file(dir / "m.csv");
    EXPECT_EQ(save_matched_data({}, (dir / "m").string(), "csv", false, out), std::nullopt);
    EXPECT_EQ(zem_test::read_file(dir / "m.csv"), earlier);
}

TEST_F(Matched, LoadRefusesMissingFilesBeforeUnsupportedEndings) {
    const fs::path dir = scratch("load_refused");
    // All of these hold valid CSV text, so a refusal can only come from the name. Upper case
    // endings do not count, and for x.csv.bak the last ending decides.
    for (const std::string name : {"x.CSV", "x.NC", "x.txt", "x.ncx", "x.csv.bak"}) {
        std::ofstream(dir / name) << "a,b\n1,2\n";
    }
    // A folder with a supported ending must be reported as not found, so mere existence of the
    // path is not enough.
    fs::create_directory(dir / "folder.csv");
    // absent.txt fails both checks and must get the "not found" line, which fixes the order: the
    // file is looked for before its ending is judged.
    const struct {
        std::string name;
        std::string line;
    } cases[] = {
        {"absent.csv", "[ERROR] Matched data file not found: "},
        {"absent.nc", "[ERROR] Matched data file not found: "},
        {"absent.txt", "[ERROR] Matched data file not found: "},
        {"folder.csv", "[ERROR] Matched data file not found: "},
        {"x.CSV", "[ERROR] Unsupported file format: "},
        {"x.NC", "[ERROR] Unsupported file format: "},
        {"x.txt", "[ERROR] Unsupported file format: "},
        {"x.ncx", "[ERROR] Unsupported file format: "},
        {"x.csv.bak", "[ERROR] Unsupported file format: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        logs->clear();
        const std::string path = (dir / c.name).string();
        // A refused load returns before its End line, so the Start line stands alone in the log.
        EXPECT_EQ(load_matched_data(path, true, out), std::nullopt);
        EXPECT_EQ(out.str(), c.line + path + "\n");
        EXPECT_EQ(logs->messages(), std::vector<std::string>{kStart + "load_matched_data" + kStars});
        // The same through a read-ahead.
        out.str("");
        // Emptied before the ReadAhead is made, so that a line logged while it is being
        // constructed would show up in the check too.
        logs->clear();
        matched::ReadAhead ahead(path);
        EXPECT_EQ(load_matched_data(ahead, true, out), std::nullopt);
        EXPECT_EQ(out.str(), c.line + path + "\n");
        EXPECT_EQ(logs->messages(), std::vector<std::string>{kStart + "load_matched_data" + kStars});
    }
}

TEST_F(Matched, LoadLetsReadErrorsThrough) {
    const fs::path dir = scratch("load_errors");
    // Both files exist with supported endings, so they pass the checks that give a printed line
    // and fail only when their content is read. Each temporary stream closes at the end of its
    // statement, so the files are complete before the loads.
    std::ofstream(dir / "bad.nc") << "not a netcdf file";
    std::ofstream(dir / "empty.csv");
    EXPECT_THROW(load_matched_data((dir / "bad.nc").string(), false, out), Error);
    EXPECT_THROW(load_matched_data((dir / "empty.csv").string(), false, out), ValueError);
    // These are built outside EXPECT_THROW: a failure while reading ahead must not escape the
    // constructor but wait until load_matched_data takes the result, with the same kind of error
    // as the direct load.
    matched::ReadAhead empty((dir / "empty.csv").string()), bad((dir / "bad.nc").string());
    EXPECT_THROW(load_matched_data(empty, false, out), ValueError);
    EXPECT_THROW(load_matched_data(bad, false, out), Error);
    EXPECT_EQ(out.str(), "");
}

// ---------------------------------------------------------------------------
// Matched records as numbers, written as one row per station and time

namespace {

using zem::matched::Record;
using zem::matched::RecordStore;
using zem::matched::save_matched_records;

// A Record refers to a station by its index here, so index 0 is S1. The places must stay in step
// with rec, which computes the same coordinates from the index.
stations::StationCoords three_stations() {
    stations::StationCoords c(3);
    for (std::size_t i = 0; i < c.size(); ++i) {
        c[i].lat = 45.0 + static_cast<double>(i);
        c[i].lon = 5.0 + static_cast<double>(i);
        c[i].site_id = "S" + std::to_string(i + 1);
        if (i != 1) c[i].site_name = "Site " + std::to_string(i + 1);  // S2 without name and height
        if (i != 1) c[i].elevation = 100.0 * static_cast<double>(i + 1);
    }
    return c;
}

// The shift makes one record's longitude differ from its station's, so a test can see whose
// coordinates a merged row keeps: station 2 with a shift of 360 has longitude 367, not 7.
Record rec(std::uint32_t station, Timestamp t, double value, std::int64_t n, double lon_shift = 0) {
    return {.station = station, .time = t, .value = value, .n_valid = n, .lat = 45.0 + station,
            .lon = 5.0 + station + lon_shift};
}

// The rows the records stand for, as save_matched_data takes them.
std::vector<MatchedRecord> rows_of(const std::vector<Record>& records, const stations::StationCoords& c,
                                   bool details) {
    // The order of the emplace_back calls is the column order of the expected file, so it has to
    // match what save_matched_records writes.
    std::vector<MatchedRecord> rows;
    for (const Record& r : records) {
        MatchedRecord row;
        // The marker is no valid index, so it must be tested before each use of c[r.station]; such
        // rows get empty cells for the station's id, name and height.
        const bool none = r.station == Record::kNoStation;
        const Cell id = none ? Cell{} : cell_of(c[r.station].site_id, NanCell::number);
        row.emplace_back("station_id", id);
        row.emplace_back("time", r.time);
        // This column name must equal the variable that saved passes to save_matched_records.
        row.emplace_back("o3", r.value);
        row.emplace_back("n_valid", r.n_valid);
        row.emplace_back("lat", r.lat);
        row.emplace_back("lon", r.lon);
        row.emplace_back("site_id", id);
        if (details) {
            row.emplace_back("site_name", none ? Cell{} : cell_of(c[r.station].site_name, NanCell::number));
            row.emplace_back("elevation", none ? Cell{} : cell_of(c[r.station].elevation, NanCell::number));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Sends records through a store and returns the written path, or an empty string if no file was
// written. The store is gone on return, so callers can check that the folder holds no leftovers.
std::string saved(const std::vector<Record>& records, const stations::StationCoords& c, const fs::path& dir,
                  std::string_view format = "csv", bool details = true) {
    RecordStore store(dir);
    // Added a few at a time, as a model file's are.
    for (std::size_t i = 0; i < records.size(); i += 7) {
        store.add(std::span(records).subspan(i, std::min<std::size_t>(7, records.size() - i)));
    }
    const auto path = save_matched_records(store, {.variable = "o3", .stations = &c, .station_details = details},
                                           (dir / "m").string(), format);
    return path ? *path : std::string();
}

}  // namespace

// One row per station and time, in the order they first appear: records of
// one station and time in several runs (a period that two model files
// share), or twice within one, become their mean weighted by n_valid
// (records without a value or count add nothing), n_valid their sum and the
// first record's coordinates; a record given once stays as it is, even
// without a value. The file is the one save_matched_data writes of the
// expected rows.
TEST_F(Matched, RecordsBecomeOneRowPerStationAndTime) {
    const stations::StationCoords c = three_stations();
    const Timestamp d1 = at(2024, 1, 1), d2 = at(2024, 1, 2), d3 = at(2024, 1, 3);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<Record> records;
        std::vector<Record> rows;
    };
    // In the shared period, station 0 on d2 has 5.0 counted twice and 8.0 once: (10 + 8) / 3 = 6.0
    // with n_valid 3. In the last case, 1.0 has no count and the NaN no value, so the merged row
    // is NaN with 0. The two records that name no station merge with each other: (4.0 * 1 + 6.0 *
    // 3) / 4 = 5.5.
    const std::vector<Case> cases = {
        {"each period of a model file in one run",
         {rec(0, d1, 1.5, 4), rec(1, d1, 2.5, 4), rec(2, d1, 3.5, 4), rec(0, d2, 4.5, 4), rec(2, d2, nan, 0)},
         {rec(0, d1, 1.5, 4), rec(1, d1, 2.5, 4), rec(2, d1, 3.5, 4), rec(0, d2, 4.5, 4), rec(2, d2, nan, 0)}},
        {"a period that two files share",
         {rec(0, d1, 1.0, 3), rec(1, d1, 2.0, 1), rec(0, d2, 5.0, 2), rec(2, d2, 7.0, 2, 360.0), rec(0, d2, 8.0, 1),
          rec(2, d2, nan, 0), rec(1, d2, 6.0, 4), rec(0, d3, 9.0, 1)},
         {rec(0, d1, 1.0, 3), rec(1, d1, 2.0, 1), rec(0, d2, 6.0, 3), rec(2, d2, 7.0, 2, 360.0),
          rec(1, d2, 6.0, 4), rec(0, d3, 9.0, 1)}},
        {"a station's series, station by station",
         {rec(1, d1, 2.0, 24), rec(1, d2, 3.0, 23), rec(0, d1, 4.0, 24), rec(0, d2, 5.0, 24)},
         {rec(1, d1, 2.0, 24), rec(1, d2, 3.0, 23), rec(0, d1, 4.0, 24), rec(0, d2, 5.0, 24)}},
        {"a station and time twice in one run, none of them counted",
         {rec(0, d1, 1.0, 0), rec(0, d1, nan, 2), rec(1, d1, 3.0, 1), Record{.time = d1, .value = 4.0, .n_valid = 1},
          Record{.time = d1, .value = 6.0, .n_valid = 3}},
         {rec(0, d1, nan, 0), rec(1, d1, 3.0, 1), Record{.time = d1, .value = 5.5, .n_valid = 4}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The case's index, taken from its address in the vector, names the folder; k must stay a
        // reference for this to work. The case names themselves hold spaces and commas.
        const fs::path dir = scratch("records_" + std::to_string(&k - cases.data()));
        const std::string path = saved(k.records, c, dir);
        ASSERT_EQ(path, (dir / "m.csv").string());
        // Created only after the records are saved, in a folder of its own, because both files are
        // called m.csv.
        const fs::path expected = dir / "expected";
        fs::create_directories(expected);
        ASSERT_TRUE(save_matched_data(rows_of(k.rows, c, true), (expected / "m").string(), "csv", false, out));
        EXPECT_EQ(zem_test::read_file(path), zem_test::read_file(expected / "m.csv"));
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{"expected", "m.csv"}));
    }
}

// Past a few megabytes the records wait in a temporary file, which leaves
// nothing behind: the file written is the same, in both forms, with and
// without the stations' names; a repeated period still becomes one row.
TEST_F(Matched, ManyRecordsWaitOnDiskAndWriteTheSameFile) {
    const stations::StationCoords c = three_stations();
    std::vector<Record> records;
    std::vector<Record> rows;
    // 3 stations over 30,000 hours, hour by hour; the last hour again,
    // from a second file, with another value.
    for (int h = 0; h < 30000; ++h) {
        const Timestamp t = at(2020, 1, 1) + std::chrono::hours(h);
        for (std::uint32_t s = 0; s < 3; ++s) {
            // Station 1 misses every fifth hour, so the NetCDF grid has cells to leave empty and
            // the rows are not a plain repeat of three stations.
            if (s == 1 && h % 5 == 0) continue;
            records.push_back(rec(s, t, 0.25 * h + s, 1));
        }
    }
    // Copied before the repeated record is added, so rows.back() is station 2 at the last hour,
    // the row that the repeat must merge into.
    rows = records;
    const Timestamp last = at(2020, 1, 1) + std::chrono::hours(29999);
    records.push_back(rec(2, last, 100.0, 3));
    // The row's own value, 0.25 * 29999 + 2 = 7501.75, has count 1 and the repeat's 100.0 has
    // count 3: (7501.75 + 300) / 4 = 1950.4375. The two records lie tens of thousands apart, so
    // the merge has to reach back to records put on disk.
    rows.back().value = (rows.back().value + 300.0) / 4.0;
    rows.back().n_valid = 4;
    // 30,000 hours of three stations less the 6,000 skipped, plus the repeat, make 84,001 records
    // against a bound of 65,536. Lowering the hours too far would keep the whole test in memory.
    ASSERT_GT(records.size(), std::size_t{1} << 16);  // more than the store holds in memory
    for (const bool details : {true, false}) {
        for (const std::string format : {"csv", "nc"}) {
            SCOPED_TRACE(format + (details ? " with names" : " without names"));
            const fs::path dir = scratch("records_on_disk_" + format + (details ? "_names" : ""));
            const std::string path = saved(records, c, dir, format, details);
            const fs::path expected = dir / "expected";
            fs::create_directories(expected);
            const auto want = save_matched_data(rows_of(rows, c, details), (expected / "m").string(), format, false, out);
            ASSERT_TRUE(want);
            // CSV files are compared byte for byte, NetCDF files by the tables they decode to.
            if (format == "csv") {
                EXPECT_EQ(zem_test::read_file(path), zem_test::read_file(*want));
            } else {
                EXPECT_TRUE(open_netcdf(path).to_table() == open_netcdf(*want).to_table());
            }
            EXPECT_EQ(files_in(dir), (std::vector<std::string>{"expected", "m." + format}));
        }
    }
    // Values converted once the records wait on disk: every value, on disk
    // or in memory, once, as if the records had been made converted.
    const auto convert = [](double x) { return 2.0 * x + 1.0; };
    std::vector<Record> converted = records;
    for (Record& r : converted) r.value = convert(r.value);
    // The last record is the repeat, which has no row of its own, so it is left out here and
    // merged into the row before it.
    std::vector<Record> converted_rows(converted.begin(), converted.end() - 1);
    // Converted, the two values are 15004.5 and 201, so the row becomes (15004.5 + 603) / 4 =
    // 3901.875.
    converted_rows.back().value = (converted_rows.back().value + converted.back().value * 3.0) / 4.0;
    converted_rows.back().n_valid = 4;
    const fs::path dir = scratch("records_on_disk_converted");
    RecordStore store(dir);
    // Added in one call and before the conversion, so that part of the records is already on disk
    // when their values are changed.
    store.add(records);
    // The callback changes the values in place through the span. Each value must pass through
    // once: 100 becomes 201, but a second pass would make it 403.
    store.convert_values([&](std::span<double> values) {
        for (double& v : values) v = convert(v);
    });
    const auto path = save_matched_records(store, {.variable = "o3", .stations = &c}, (dir / "m").string());
    ASSERT_TRUE(path);
    const fs::path expected = dir / "expected";
    fs::create_directories(expected);
    const auto want = save_matched_data(rows_of(converted_rows, c, true), (expected / "m").string(), "csv", false, out);
    ASSERT_TRUE(want);
    EXPECT_EQ(zem_test::read_file(*path), zem_test::read_file(*want));
}

// No record: the warning, and no file.
TEST_F(Matched, NoRecordWarnsAndWritesNothing) {
    const stations::StationCoords c = three_stations();
    const fs::path dir = scratch("records_none");
    RecordStore store(dir);
    EXPECT_FALSE(save_matched_records(store, {.variable = "o3", .stations = &c}, (dir / "m").string(), "csv", false,
                                      out));
    EXPECT_EQ(out.str(), "[WARN] No matched data to save.\n");
    // The store is still alive here, so one that never received a record must not have left a
    // temporary file in its folder either.
    EXPECT_TRUE(files_in(dir).empty());
}

#include "zem/data/csv_file_join.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/data/csv_preamble.hpp"
#include "zem/data/table.hpp"

namespace zem {
namespace {

namespace fs = std::filesystem;

struct JoinCase {
    std::string name;
    std::string left, right;
    bool by_station = true;  // joined this way; else the caller joins the tables read whole
    std::vector<std::string> on = {"station_id", "time"};
    std::vector<std::string> texts = {};  // read as the texts the files write
};

// `rows` lines of one station, hour by hour, each made by `line(i)`.
std::string hours(const std::string& head, int rows, const std::function<std::string(int)>& line) {
    std::string out = head;
    for (int i = 0; i < rows; ++i) out += line(i);
    return out;
}

std::string hour(int i) { return fmt::format("2024-01-{:02d} {:02d}:00:00", 1 + i / 24, i % 24); }

const std::string kObsHead = "station_id,time,O3,n_valid,lat,lon,site_id\n";
const std::string kModHead = "station_id,time,O3,n_valid,lat,lon,site_id,site_name,elevation\n";

std::vector<JoinCase> join_cases() {
    std::vector<JoinCase> cases = {
        // As zem writes them: stations and times on one side only.
        {"ZemsOwnFiles",
         kObsHead + "A1,2024-01-01 00:00:00,25.177437400747156,1,47.917,16.6848,A1\n"
                    "A1,2024-01-01 01:00:00,25.5,1,47.917,16.6848,A1\n"
                    "A1,2024-01-01 02:00:00,26.5,1,47.917,16.6848,A1\n"
                    "B2,2024-01-01 00:00:00,,0,50.1,8.9,B2\n",
         kModHead + "A1,2024-01-01 00:00:00,30.3392152402808,1,47.917,16.6848,A1,Sample station 1,410.0\n"
                    "B2,2024-01-01 00:00:00,33.3,1,50.1,8.9,B2,Sample station 2,680.0\n"
                    "A1,2024-01-01 01:00:00,31.0,1,47.917,16.6848,A1,Sample station 1,410.0\n"
                    "B2,2024-01-01 01:00:00,34.0,1,50.1,8.9,B2,Sample station 2,680.0\n"
                    "C3,2024-01-01 00:00:00,1.0,1,40.0,1.0,C3,Sample station 3,\n"},
        // Ids that are all whole numbers are numbers on both sides: "007" is 7 and written "7".
        {"WholeNumberIdsPairAsNumbers",
         kObsHead + "007,2024-01-01 00:00:00,1.5,1,1,2,007\n7,2024-01-01 01:00:00,2.5,1,1,2,7\n"
                    "8,2024-01-01 00:00:00,3.5,1,1,2,8\n",
         kModHead + "7,2024-01-01 00:00:00,4.5,1,1,2,7,5,1.5\n007,2024-01-01 01:00:00,5.5,1,1,2,007,5,\n"
                    "08,2024-01-01 00:00:00,6.5,1,1,2,08,6,2\n"},
        // A text among the ids keeps them as written: "007" and "7" differ.
        {"TextIdsPairAsWritten",
         kObsHead + "007,2024-01-01 00:00:00,1.5,1,1,2,007\nA1,2024-01-01 00:00:00,2.5,1,1,2,A1\n",
         kModHead + "7,2024-01-01 00:00:00,4.5,1,1,2,7,NA,\n007,2024-01-01 00:00:00,5.5,1,1,2,007,\"a, b\",\n"
                    "A1,2024-01-01 00:00:00,6.5,1,1,2,A1,\"say \"\"x\"\"\",\n"},
        // Ids read as written (the run's station ids): "007", "7", "NA" and
        // "1E3" are four stations, each paired with its own rows.
        {"IdsReadAsWritten",
         kObsHead + "007,2024-01-01 00:00:00,1.5,1,1,2,007\n7,2024-01-01 00:00:00,2.5,1,1,2,7\n"
                    "NA,2024-01-01 00:00:00,3.5,1,1,2,NA\n1E3,2024-01-01 00:00:00,4.5,1,1,2,1E3\n",
         kModHead + "NA,2024-01-01 00:00:00,13.5,1,1,2,NA,NA,\n7,2024-01-01 00:00:00,12.5,1,1,2,7,x,\n"
                    "1E3,2024-01-01 00:00:00,14.5,1,1,2,1E3,y,\n007,2024-01-01 00:00:00,11.5,1,1,2,007,z,\n",
         true, {"station_id", "time"}, {"station_id", "site_id"}},
        // Site names that are numbers, empty elevations, an all-empty value
        // column, booleans, short rows, a missing id and time.
        {"CellTypesOfTheWholeColumn",
         kObsHead + "A,2024-01-01 00:00:00,,1,1,2,A\nA,2024-01-01 01:00:00,,1,1,2,A\n"
                    ",2024-01-01 00:00:00,,1,1,2,\nB,,,1,1,2,B\n",
         "station_id,time,O3,flag,site_name,elevation,note\n"
         "A,2024-01-01 00:00:00,1,True,12,,x\nA,2024-01-01 01:00:00,2,False,13.5,\n"
         ",2024-01-01 00:00:00,3,True,1,,\nB,,4,True,2,,\n"},
        // Repeated keys on either side: every pair, in the right file's order.
        {"RepeatedKeysGiveEveryPair",
         kObsHead + "A,2024-01-01 00:00:00,1,1,1,2,A\nA,2024-01-01 00:00:00,2,1,1,2,A\n",
         kModHead + "A,2024-01-01 00:00:00,3,1,1,2,A,n,1\nB,2024-01-01 00:00:00,9,1,1,2,B,n,1\n"
                    "A,2024-01-01 00:00:00,4,1,1,2,A,n,1\n"},
        {"LineEndsOfWindows",
         "station_id,time,O3\r\nA,2024-01-01 00:00:00,1\r\nA,2024-01-01 01:00:00,2\r\n",
         "station_id,time,O3,elevation\r\nA,2024-01-01 01:00:00,5,\r\nA,2024-01-01 00:00:00,4,3\r\n"},
        // The units lines a run's matched files open with, passed over on
        // both sides: LF, CRLF and lone CR line ends, a line longer than the
        // reader's blocks, one without a line end before the header's CR.
        {"UnitsLines",
         "# zem-units: {\"O3\": \"ug/m3\"}\n" + kObsHead + "A1,2024-01-01 00:00:00,39.9,1,47.9,16.7,A1\n",
         "# zem-units: {\"O3\": \"ug/m3\"}\r\n# another\r\n" + kModHead +
             "A1,2024-01-01 00:00:00,61.9,1,47.9,16.7,A1,Sample station 1,410.0\n"},
        {"UnitsLinesOfLoneCRs", "# zem-units: {\"O3\": \"ppb\"}\rstation_id,time,O3\rA,2024-01-01 00:00:00,20\r",
         "# \"unclosed, quote\r# " + std::string(std::size_t{1} << 19, 'x') + "\rstation_id,time,O3\rA,2024-01-01 00:00:00,31\r"},
        // Joined on site_id when the right side has no station_id.
        {"OnSiteId", kObsHead + "S,2024-01-01 00:00:00,1,1,1,2,A\n",
         "site_id,time,O3\nA,2024-01-01 00:00:00,2\nS,2024-01-01 00:00:00,3\n", true, {"site_id", "time"}},
        // Whole-number times on both sides compare as numbers.
        {"WholeNumberTimes", "station_id,time,v\nA,01,1\nA,2,2\n", "station_id,time,w\nA,1,3\nA,02,4\n"},
        // Not joined this way: keys that compare as floats, or as numbers
        // against texts (the tables' join refuses those), every time missing.
        {"FloatIds", "station_id,time,v\n1.5,t,1\n1.0,t,2\n", "station_id,time,w\n1.5,t,3\n1,t,4\n", false},
        {"IdsOfTwoTypes", "station_id,time,v\n1,t,1\n", "station_id,time,w\nA,t,3\n", false},
        {"NoTimes", "station_id,time,v\nA,,1\n", "station_id,time,w\nA,,3\n", false},
        // A -0 read as a whole number before the column's first fraction is 0.
        {"NegativeZero", "station_id,time,v\nA,t,-0\nA,u,1.5\n", "station_id,time,w\nA,t,3\nA,u,4\n", false},
    };
    // Columns decided by a cell far down the file: a fraction after
    // thousands of whole numbers, a text after thousands of numbers, on
    // both sides; stations in long runs, the right side hour by hour.
    const int n = 10000;
    std::string left = kObsHead, right = "station_id,time,O3,n_valid,site_name\n";
    for (const char* s : {"A", "B", "C"}) {
        left += hours("", n, [&](int i) {
            return fmt::format("{},{},{},{},1,2,{}\n", s, hour(i), i, i == n - 1 && s[0] == 'C' ? "0.5" : "1", s);
        });
    }
    for (int i = 0; i < n; ++i) {
        for (const char* s : {"C", "B", "A", "D"}) {
            right += fmt::format("{},{},{}.25,{},{}\n", s, hour(i), i, i, i == n - 1 && s[0] == 'D' ? "x" : "7");
        }
    }
    cases.push_back({"ColumnsDecidedLate", left, right});
    // Left rows that do not come in runs of their station.
    std::string mixed = "station_id,time,v\n", mod = "station_id,time,w\n";
    for (int i = 0; i < 200; ++i) {
        mixed += fmt::format("{},{},{}\n", i % 2 ? "A" : "B", hour(i / 2), i);
        mod += fmt::format("{},{},{}\n", i % 2 ? "A" : "B", hour(i / 2), i + 1000);
    }
    cases.push_back({"LeftNotInRuns", mixed, mod, false});
    return cases;
}

// The joined file equals, byte for byte, the join of the tables read
// whole, or is not made (and no file written) where it could differ.
TEST(CsvFileJoin, WritesTheJoinOfTheTablesReadWhole) {
    const fs::path dir = zem_test::scratch_dir("csv_file_join");
    for (const JoinCase& c : join_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path left = dir / (c.name + "_left.csv"), right = dir / (c.name + "_right.csv");
        std::ofstream(left, std::ios::binary) << c.left;
        std::ofstream(right, std::ios::binary) << c.right;
        const fs::path whole = dir / (c.name + "_whole.csv"), joined = dir / (c.name + "_joined.csv");
        const to_csv_args args{.preamble = "# zem-units: {}\n"};
        std::optional<std::string> expected;
        try {
            read_csv_past_preamble(left, {.texts = c.texts})
                .merge_to_csv(read_csv_past_preamble(right, {.texts = c.texts}), c.on, Join::inner, {"_obs", "_mod"}, whole, args);
            expected = zem_test::read_file(whole);
        } catch (const ValueError&) {
            // refused by the tables' join: never joined by station either
        }
        const CsvJoinLeft l(left, c.on.front(), c.texts);
        const CsvJoinRight r(right, c.on.front(), dir, c.texts);
        const bool made = merge_csv_files(l, r, c.on, {"_obs", "_mod"}, joined, args);
        EXPECT_EQ(made, c.by_station);
        if (made) {
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(zem_test::read_file(joined), *expected);
            if (c.name == "IdsReadAsWritten") {
                EXPECT_EQ(*expected,
                          "# zem-units: {}\n"
                          "station_id,time,O3_obs,n_valid_obs,lat_obs,lon_obs,site_id_obs,O3_mod,n_valid_mod,lat_mod,"
                          "lon_mod,site_id_mod,site_name,elevation\n"
                          "007,2024-01-01 00:00:00,1.5,1,1,2,007,11.5,1,1,2,007,z,\n"
                          "7,2024-01-01 00:00:00,2.5,1,1,2,7,12.5,1,1,2,7,x,\n"
                          "NA,2024-01-01 00:00:00,3.5,1,1,2,NA,13.5,1,1,2,NA,,\n"
                          "1E3,2024-01-01 00:00:00,4.5,1,1,2,1E3,14.5,1,1,2,1E3,y,\n");
            }
            if (c.name == "UnitsLinesOfLoneCRs") {
                EXPECT_EQ(*expected, "# zem-units: {}\nstation_id,time,O3_obs,O3_mod\nA,2024-01-01 00:00:00,20,31\n");
            }
        } else {
            EXPECT_FALSE(fs::exists(joined));
        }
    }
    // Nothing but the files written here is left in the folder.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.ends_with("_left.csv") || name.ends_with("_right.csv") || name.ends_with("_whole.csv") ||
                    name.ends_with("_joined.csv"))
            << name;
    }
}

}  // namespace
}  // namespace zem

// Every reader of a CSV table that comes from outside the run refuses a
// header of more columns than such a table holds, before its names are read,
// with the same message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/model_reader_internal.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/io.hpp"
#include "zem/tools/gather_stations.hpp"

namespace fs = std::filesystem;
using zem::log::Level;

namespace {

class OutsideHeaderWidth : public zem_test::LogCheckedTest {};

// The error a reader gives, thrown or logged (the logged records' text).
std::string error_of(const std::function<void()>& read, const zem::log::CaptureHandler& logs) {
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    std::string all;
    for (const auto& e : logs.entries()) all += e.message + "\n";
    return all;
}

TEST_F(OutsideHeaderWidth, AHeaderOfMoreColumnsThanAnOutsideTableHoldsIsRefusedByEveryReader) {
    const fs::path dir = zem_test::scratch_dir("outside_header_width");
    // 10,001 columns "ab": one more than the bound of 10,000.
    std::string header;
    for (int c = 0; c < 10001; ++c) header += c ? ",ab" : "ab";
    std::string begins;  // the header's first 60 bytes
    for (int c = 0; c < 20; ++c) begins += "ab,";
    const std::string message = "the header holds more than 10,000 columns, more than a table of this kind holds (it "
                                "begins '" +
                                begins + "...'): the file is not read";

    struct Case {
        std::string what;
        std::string file;    // written in `dir`
        std::string before;  // lines before the header
        bool names_file;     // the message begins with the file's path
        std::function<void(const std::string& path)> read;
    };
    const std::vector<Case> cases = {
        {"column-model station output", "station_out.csv", "", false,
         [](const std::string& p) { (void)zem::model_reader::detail::read_station_csv(p, {}); }},
        {"table file without column types", "untyped.csv", "", true,
         [](const std::string& p) { (void)zem::io::read_data(p.substr(0, p.size() - 4), "csv", true); }},
        {"table file with column types", "typed.csv", "# zem-dtypes: {\"ab\": \"int64\"}\n", true,
         [](const std::string& p) { (void)zem::io::read_data(p.substr(0, p.size() - 4), "csv", true); }},
        {"table file read row by row", "rows.csv", "", true,
         [](const std::string& p) { zem::io::CsvRows rows(p.substr(0, p.size() - 4)); }},
        {"station file", "stations.csv", "", true,
         [](const std::string& p) { zem::stations::check_station_file(p); }},
        {"station file read for a run", "stations_run.csv", "", true,
         [](const std::string& p) { (void)zem::stations::read_stations_from_csv(p, false); }},
        {"observation file of the station gathering", "obs.csv", "", false,
         [](const std::string& p) { (void)zem::gather_stations::gather_stations_from_csv(p); }},
        {"metadata file of the station gathering", "meta.csv", "", false,
         [](const std::string& p) {
             (void)zem::gather_stations::enrich_with_metadata(zem::gather_stations::StationTable::no_columns(), p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir / c.file).string();
        std::ofstream(path) << c.before << header << "\n1,2\n";
        logs->clear();
        const std::string error = error_of([&] { c.read(path); }, *logs);
        EXPECT_NE(error.find(message), std::string::npos) << error.substr(0, 400);
        if (c.names_file) {
            EXPECT_NE(error.find(path + ": " + message), std::string::npos) << error.substr(0, 400);
        }
    }
}

}  // namespace

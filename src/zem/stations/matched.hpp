#pragma once
// zem::matched: matched station records on disk.
//
// A matched record pairs a station with a time and carries the values found
// there (model value, coordinates, names). A list of records is written as
// one matched-data file:
//   CSV     "<output_base>.csv": header line, one line per record in list
//           order, no row-number column, empty fields for missing values,
//           times as "%Y-%m-%d %H:%M:%S".
//   NetCDF  "<output_base>.nc": dimensions station_id and time (distinct
//           values, ascending); every other column is a variable over
//           (station_id, time), missing where no record gives the cell;
//           times are CF-encoded; no global attributes.
// load_matched_data reads either form back into a table. A CSV file keeps
// its columns and rows as written, with types inferred from the text (so
// `time` comes back as text); a NetCDF file gives one row per station and
// time of the grid (station by station, time varying fastest), station_id
// and time first, times decoded.
//
// Error and warning lines ("[ERROR] ...", "[WARN] ...") go to `out`
// (standard output by default), not to the log. Debug lines go to the
// process-wide logger, only when `debug` is true. Nothing else is caught:
// errors of the table, dataset and file layers reach the caller.
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem/data/table.hpp"

namespace zem::matched {

// One matched record: column name and value, in column order.
using MatchedRecord = Table::Row;

// Writes `matched_list` as "<output_base>.csv" when `save_data_format` is
// exactly "csv", else as "<output_base>.nc", and returns the path written.
// The folder must exist; a file of the same name is replaced. An empty list
// prints "[WARN] No matched data to save.", writes nothing and returns no
// path (a file of that name left from before is no file of this call). The
// NetCDF form needs station_id and time in the records: KeyError when a
// column is missing, ValueError for a repeated (station_id, time) pair or a
// missing station_id/time; nothing is written then.
std::optional<std::string> save_matched_data(const std::vector<MatchedRecord>& matched_list, const std::string& output_base,
                       std::string_view save_data_format = "csv", bool debug = false, std::ostream& out = std::cout);

// Reads a matched-data file ending ".csv" or ".nc" (exact, case-sensitive).
// Prints "[ERROR] Matched data file not found: <path>" when `file_path` is
// not an existing regular file and "[ERROR] Unsupported file format: <path>"
// for any other ending, and gives no table in both cases.
std::optional<Table> load_matched_data(const std::string& file_path, bool debug = false,
                                       std::ostream& out = std::cout);

// A matched-data CSV file read on another thread (a loader's read-ahead)
// while the caller works on; other files, and every file under a thread cap
// of 1 (pool::thread_cap), are read when loaded. Loading it
// gives what load_matched_data of its path gives, the checks and lines
// included, on the caller's thread and in the caller's order; an error of
// the read reaches the caller there. Destruction waits for the read.
class ReadAhead {
public:
    explicit ReadAhead(std::string file_path);
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead();

    const std::string& path() const { return path_; }

private:
    friend std::optional<Table> load_matched_data(ReadAhead& file, bool debug, std::ostream& out);
    std::string path_;
    std::future<Table> table_;  // not valid: not read ahead
};

std::optional<Table> load_matched_data(ReadAhead& file, bool debug = false, std::ostream& out = std::cout);

}  // namespace zem::matched

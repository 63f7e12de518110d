#pragma once
// zem::matched: matched station records on disk.
//
// A matched record pairs a station with a time and carries the values found
// there (model value, coordinates, names). A list of records is written as
// one matched-data file:
//   CSV     "<output_base>.csv": (a units line, see RecordColumns) header
//           line, one line per record in list
//           order, no row-number column, empty fields for missing values,
//           times as "%Y-%m-%d %H:%M:%S".
//   NetCDF  "<output_base>.nc": dimensions station_id and time (distinct
//           values, ascending); every other column is a variable over
//           (station_id, time), missing where no record gives the cell;
//           times are CF-encoded; no global attributes.
// load_matched_data reads either form back into a table (a CSV file's
// leading "#" lines, its units line, passed over). A CSV file keeps
// its columns and rows as written, with types inferred from the text (so
// `time` comes back as text); a NetCDF file gives one row per station and
// time of the grid (station by station, time varying fastest), station_id
// and time first, times decoded.
//
// Error and warning lines ("[ERROR] ...", "[WARN] ...") go to `out`
// (standard output by default), not to the log. Debug lines go to the
// process-wide logger, only when `debug` is true. Nothing else is caught:
// errors of the table, dataset and file layers reach the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zem/base/scratch_file.hpp"
#include "zem/base/time.hpp"
#include "zem/data/table.hpp"
#include "zem/stations/stations.hpp"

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

// One matched record as the few numbers it is: its station (a position in
// a station list, or none), the time it is of (the start of its period),
// its value, the number of values that value is over, and the coordinates
// it carries. The station's names come from the list when it is written.
struct Record {
    static constexpr std::uint32_t kNoStation = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t station = kNoStation;
    Timestamp time{};
    double value = std::numeric_limits<double>::quiet_NaN();
    std::int64_t n_valid = 0;
    double lat = std::numeric_limits<double>::quiet_NaN();
    double lon = std::numeric_limits<double>::quiet_NaN();
};

// The columns of a matched file of Records: station_id, time, `variable`,
// n_valid, lat, lon, site_id and, with `station_details`, site_name and
// elevation. station_id and site_id are the station's site_id, site_name
// and elevation its own (empty without a station). The file names the unit
// of `variable`'s values, `unit`, as every table of a run names its units: a
// "# zem-units: {...}" line before the CSV header, a units attribute of the
// NetCDF variable (nowhere when empty).
struct RecordColumns {
    std::string variable;
    const stations::StationCoords* stations = nullptr;
    bool station_details = true;
    std::string unit = {};
};

// The matched records of one file to be, added as they are made (a model
// file's at a time) and kept in a temporary file in `folder` (nothing is
// left there) once they pass a few megabytes, so that the memory they take
// does not grow with the period. A record store is used by one thread at a
// time.
class RecordStore {
public:
    explicit RecordStore(std::filesystem::path folder);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Appends the records, in order.
    void add(std::span<const Record> records);
    std::size_t size() const { return spilled_ + buffer_.size(); }

    // Replaces every record's value by what `convert` makes of it, handed
    // the values a piece at a time in record order (a unit conversion, once
    // the unit the records were made in is known).
    void convert_values(const std::function<void(std::span<double>)>& convert);

    // Every record in order, handed to `take` a piece at a time.
    template <class Take>
    void for_each(Take&& take) const {
        for_each_piece([&](std::span<const Record> piece) {
            for (const Record& r : piece) take(r);
        });
    }

private:
    friend std::optional<std::string> save_matched_records(const RecordStore&, const RecordColumns&,
                                                           const std::string&, std::string_view, bool,
                                                           std::ostream&);
    // A station and time that cannot be given twice: its time's records
    // lie in one run of that time without a station twice in it (each
    // period of a model file), or its station's records in one run of
    // that station without a time twice in it (a station's series).
    bool given_once(const Record& r) const;
    // Whether every record is given once (each time's records in one run,
    // or each station's), so that no two are ever merged.
    bool all_given_once() const;

    // Runs of consecutive records of one time, or of one station.
    struct Runs {
        std::uint32_t runs = 0;
        bool repeated = false;  // a station (a time) given twice within one run
    };
    void for_each_piece(const std::function<void(std::span<const Record>)>& take) const;
    void read_spilled(std::size_t from, std::vector<Record>& piece) const;  // piece.size() records from `from`
    void spill();

    std::filesystem::path folder_;
    std::unique_ptr<ScratchFile> file_;  // the temporary file, once records went there
    std::size_t spilled_ = 0;     // records in it
    std::vector<Record> buffer_;  // the records not in it
    std::unordered_map<Timestamp::rep, Runs> time_runs_;
    std::vector<Runs> station_runs_;  // by station + 1 (0: no station)
    std::optional<Record> last_;     // the record added last
    std::uint64_t time_run_ = 0;                 // number of the current run of one time
    std::vector<std::uint64_t> seen_in_time_run_;  // by station + 1: the time run it was last seen in
};

// Writes a matched-data file of the records as save_matched_data writes
// their rows, one per station and time: the records of one station and
// time (the steps of a period, a period that several model files share)
// become one, its value the mean of theirs, each weighted by its n_valid
// (the mean of every value of the period), its n_valid the sum of theirs,
// its coordinates the first record's; a station and time given once keeps
// its record as it is. Records come in the order in which their station
// and time first appear. The CSV form is written a piece at a time; the
// records of a time given in one run of records (as each period of a model
// file is) are never held, those of the other times only as one sum per
// station and time. No record: as save_matched_data.
std::optional<std::string> save_matched_records(const RecordStore& records, const RecordColumns& columns,
                                                const std::string& output_base, std::string_view save_data_format = "csv",
                                                bool debug = false, std::ostream& out = std::cout);

}  // namespace zem::matched

/*
 * Writes matched station records as CSV or NetCDF and reads them back. Rows handed over as a list
 * become one table at once, while numeric records are gathered in a RecordStore, which spills them
 * to a scratch file and counts, as they arrive, the runs of each time and each station.
 * save_matched_records goes by those counts: a record they prove unique passes straight to the
 * output, and the others are merged through a map of sums. All records must therefore be added,
 * and their values converted, before the save. Both loaders go through load(), which takes the
 * table of a ReadAhead where one was started.
 */
#include "zem/stations/matched.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/data/csv_preamble.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/io.hpp"

namespace zem::matched {

std::optional<std::string> save_matched_data(const std::vector<MatchedRecord>& matched_list,
                                             const std::string& output_base, std::string_view save_data_format,
                                             bool debug, std::ostream& out) {
    log::frame_start(debug, "save_matched_data");
    if (matched_list.empty()) {
        out << "[WARN] No matched data to save.\n";
        return std::nullopt;
    }
    const Table df = Table::from_rows(matched_list);
    std::string path;
    if (save_data_format == "csv") {
        path = output_base + ".csv";
        df.to_csv(std::filesystem::path(path));
    } else {
        // Every other format name, "nc", "netcdf" and "CSV" included.
        path = output_base + ".nc";
        write_netcdf(Dataset::from_table(df, {"station_id", "time"}), path);
    }
    if (debug) log::debug("Saved matched data to {}", path);
    log::frame_end(debug, "save_matched_data");
    return path;
}

namespace {

// The error_code overload does not throw, so a path that cannot be examined counts as no file.
bool is_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Station ids are texts as written (io::station_id_columns), the other
// columns of the types their cells give.
Table read_matched_csv(const std::string& path) {
    return read_csv_past_preamble(path, {.sep = ',', .texts = io::station_id_columns()});
}

// `ahead` is null for a plain load. The existence check and its message run here in either case,
// on the caller's thread, even when the table was already read in the background.
std::optional<Table> load(const std::string& file_path, bool debug, std::ostream& out, std::future<Table>* ahead) {
    log::frame_start(debug, "load_matched_data");
    if (!is_file(file_path)) {
        out << "[ERROR] Matched data file not found: " << file_path << '\n';
        return std::nullopt;
    }
    Table df;
    const std::string_view p = file_path;
    if (p.ends_with(".csv")) {
        // get() rethrows an error of the background read here and leaves the future invalid, so a
        // second load of the same ReadAhead reads the file again.
        df = ahead && ahead->valid() ? ahead->get() : read_matched_csv(file_path);
    } else if (p.ends_with(".nc")) {
        df = open_netcdf(file_path, /*decode_times=*/true).to_table();
    } else {
        out << "[ERROR] Unsupported file format: " << file_path << '\n';
        return std::nullopt;
    }
    if (debug) log::debug("Loaded matched data: {}", file_path);
    log::frame_end(debug, "load_matched_data");
    return df;
}

}  // namespace

std::optional<Table> load_matched_data(const std::string& file_path, bool debug, std::ostream& out) {
    return load(file_path, debug, out, nullptr);
}

ReadAhead::ReadAhead(std::string file_path) : path_(std::move(file_path)) {
    // Not under a thread cap of 1: the caller is the one thread the work may take.
    if (std::string_view(path_).ends_with(".csv") && pool::thread_cap() != 1 && is_file(path_)) {
        // Only a failure to start the thread is caught here; an error of the read itself stays in
        // the future until load() collects it. std::async copies path_, so the thread does not
        // refer to this object.
        try {
            table_ = std::async(std::launch::async, read_matched_csv, path_);
        } catch (const std::system_error&) {
            // no thread to be had: the file is read when loaded
        }
    }
}

ReadAhead::~ReadAhead() {
    // wait() rather than get(): the error of a read nobody collected is dropped instead of being
    // thrown from a destructor.
    if (table_.valid()) table_.wait();
}

std::optional<Table> load_matched_data(ReadAhead& file, bool debug, std::ostream& out) {
    return load(file.path(), debug, out, &file.table_);
}

// ---------------------------------------------------------------------------
// Matched records as numbers

namespace {

// Records held in memory before they go to the temporary file (3 MB).
constexpr std::size_t kBufferRecords = std::size_t{1} << 16;
// Rows of a matched file formatted at a time.
constexpr std::size_t kPieceRows = std::size_t{1} << 14;

// Slot 0 is kept for records without a station, so station 0 goes to slot 1 and station 7 to slot
// 8. Widening comes before the addition, and the kNoStation test keeps the largest 32-bit value
// from asking for a huge vector.
std::size_t station_slot(std::uint32_t station) {
    return station == Record::kNoStation ? 0 : std::size_t{station} + 1;
}

}  // namespace

RecordStore::RecordStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

RecordStore::~RecordStore() = default;

// Updates the run counts that given_once() relies on before each record is buffered. For (t1,A),
// (t1,B), (t2,A), (t2,B) each time has one run and each station two, so the times prove every pair
// unique; if t1 came back later its runs would become 2, and only a station with a single run
// could still prove its records unique.
void RecordStore::add(std::span<const Record> records) {
    for (const Record& r : records) {
        const std::size_t slot = station_slot(r.station);
        // Grown before any reference into station_runs_ is taken below, since resizing may move
        // the elements.
        if (slot >= station_runs_.size()) {
            station_runs_.resize(slot + 1);
            seen_in_time_run_.resize(slot + 1, 0);
        }
        Runs& by_time = time_runs_[r.time.time_since_epoch().count()];
        if (!last_ || last_->time != r.time) {
            // Incremented for the very first record too, so run numbers start at 1 and a 0 in
            // seen_in_time_run_ means the station has not been seen yet.
            ++time_run_;
            ++by_time.runs;
        }
        if (seen_in_time_run_[slot] == time_run_) by_time.repeated = true;
        seen_in_time_run_[slot] = time_run_;
        Runs& by_station = station_runs_[slot];
        if (!last_ || last_->station != r.station) {
            ++by_station.runs;
        } else if (r.time <= last_->time) {
            by_station.repeated = true;  // not in rising order: a time may come twice
        }
        // Set only after both comparisons above, which need the previous record.
        last_ = r;
        buffer_.push_back(r);
        if (buffer_.size() >= kBufferRecords) spill();
    }
}

// Stricter than asking given_once() of each record: the times alone, or the stations alone, must
// prove it for the whole store. Slots no record used have 0 runs and do not count against it.
bool RecordStore::all_given_once() const {
    const auto once = [](const Runs& r) { return r.runs <= 1 && !r.repeated; };
    return std::all_of(time_runs_.begin(), time_runs_.end(), [&](const auto& t) { return once(t.second); }) ||
           std::all_of(station_runs_.begin(), station_runs_.end(), once);
}

// `r` must have been added to this store, as its time and station are looked up without a
// fallback. Either proof is enough: one unbroken run of its time without a repeated station, or
// one of its station with times strictly rising.
bool RecordStore::given_once(const Record& r) const {
    const Runs& by_time = time_runs_.at(r.time.time_since_epoch().count());
    if (by_time.runs == 1 && !by_time.repeated) return true;
    const Runs& by_station = station_runs_[station_slot(r.station)];
    return by_station.runs == 1 && !by_station.repeated;
}

// Appends the buffer after the records already in the file. The write offset uses the old
// spilled_, so the count is raised only after the write.
void RecordStore::spill() {
    if (buffer_.empty()) return;
    if (!file_) file_ = std::make_unique<ScratchFile>(folder_, "matched records");
    file_->write_at(buffer_.data(), buffer_.size() * sizeof(Record), spilled_ * sizeof(Record));
    spilled_ += buffer_.size();
    buffer_.clear();
}

void RecordStore::read_spilled(std::size_t from, std::vector<Record>& piece) const {
    // The caller sizes `piece` first; its size sets how many records are read.
    file_->read_at(piece.data(), piece.size() * sizeof(Record), from * sizeof(Record));
}

// The spilled records come first and the buffer last, which is the order they were added in. The
// vector is reused for each piece, so `take` must not keep the span after it returns.
void RecordStore::for_each_piece(const std::function<void(std::span<const Record>)>& take) const {
    std::vector<Record> piece;
    for (std::size_t done = 0; done < spilled_;) {
        piece.resize(std::min(kBufferRecords, spilled_ - done));
        read_spilled(done, piece);
        take(piece);
        done += piece.size();
    }
    if (!buffer_.empty()) take(buffer_);
}

// Each piece is written back to the offset it came from, so order and size stay as they were. The
// run counts remain valid because they depend on station and time, not on value. `convert` sees
// one piece at a time and must treat each value by itself.
void RecordStore::convert_values(const std::function<void(std::span<double>)>& convert) {
    std::vector<double> values;
    const auto convert_piece = [&](std::span<Record> piece) {
        values.resize(piece.size());
        for (std::size_t i = 0; i < piece.size(); ++i) values[i] = piece[i].value;
        convert(values);
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i].value = values[i];
    };
    std::vector<Record> piece;
    for (std::size_t done = 0; done < spilled_;) {
        piece.resize(std::min(kBufferRecords, spilled_ - done));
        read_spilled(done, piece);
        convert_piece(piece);
        file_->write_at(piece.data(), piece.size() * sizeof(Record), done * sizeof(Record));
        done += piece.size();
    }
    // Runs even when the buffer is empty, so `convert` must accept an empty span.
    convert_piece(buffer_);
}

namespace {

// The records as the table of their rows (Table::from_rows of them).
Table records_table(std::span<const Record> records, const RecordColumns& c) {
    const std::size_t n = records.size();
    std::vector<Cell> ids(n), names, elevations;
    std::vector<std::optional<Timestamp>> times(n);
    std::vector<double> values(n), lats(n), lons(n);
    std::vector<std::int64_t> counts(n);
    if (c.station_details) {
        names.resize(n);
        elevations.resize(n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Record& r = records[i];
        // The station list is touched only for a record that has a station; otherwise the id, name
        // and elevation cells stay empty.
        if (r.station != Record::kNoStation) {
            const stations::StationRecord& st = c.stations->at(r.station);
            ids[i] = cell_of(st.site_id, NanCell::number);
            if (c.station_details) {
                names[i] = cell_of(st.site_name, NanCell::number);
                elevations[i] = cell_of(st.elevation, NanCell::number);
            }
        }
        times[i] = r.time;
        values[i] = r.value;
        counts[i] = r.n_valid;
        lats[i] = r.lat;
        lons[i] = r.lon;
    }
    Column id_column = Column::from_cells(ids);
    std::vector<std::pair<std::string, Column>> columns;
    // Copied here and moved only for site_id below, as both columns hold the same ids.
    columns.emplace_back("station_id", id_column);
    columns.emplace_back("time", Column(std::move(times)));
    columns.emplace_back(c.variable, Column(std::move(values)));
    columns.emplace_back("n_valid", Column(std::move(counts)));
    columns.emplace_back("lat", Column(std::move(lats)));
    columns.emplace_back("lon", Column(std::move(lons)));
    columns.emplace_back("site_id", std::move(id_column));
    if (c.station_details) {
        columns.emplace_back("site_name", Column::from_cells(names));
        columns.emplace_back("elevation", Column::from_cells(elevations));
    }
    return Table(std::move(columns));
}

struct StationTime {
    Timestamp::rep time;
    std::uint32_t station;
    bool operator==(const StationTime&) const = default;
};
struct StationTimeHash {
    std::size_t operator()(const StationTime& k) const {
        // The multiplication spreads small station positions over the whole word, so that they do
        // not merely flip the low bits of the time's hash.
        return std::hash<Timestamp::rep>()(k.time) ^ (std::hash<std::uint32_t>()(k.station) * 0x9e3779b97f4a7c15ULL);
    }
};

}  // namespace

std::optional<std::string> save_matched_records(const RecordStore& records, const RecordColumns& columns,
                                                const std::string& output_base, std::string_view save_data_format,
                                                bool debug, std::ostream& out) {
    log::frame_start(debug, "save_matched_data");
    if (records.size() == 0) {
        out << "[WARN] No matched data to save.\n";
        return std::nullopt;
    }
    // The sums of the stations and times that may be given more than once.
    struct Sum {
        // Source of the merged row's station, time and coordinates; for a pair that turns out to
        // have one record, it is the whole row.
        Record first;
        double weighted = 0;
        std::int64_t count = 0;
        std::uint32_t records = 0;
        // Set when the row goes out, so the later records of the pair are passed over. The sums
        // thus serve a single run of for_each_row.
        bool written = false;
    };
    std::unordered_map<StationTime, Sum, StationTimeHash> sums;
    // (None when every record is given once, as a model file's periods are:
    // the records are then not read a first time for nothing.)
    if (!records.all_given_once()) {
        // First pass: collects the sums, which must be complete before any row is written, since a
        // pair's last record may come long after its first.
        records.for_each([&](const Record& r) {
            if (records.given_once(r)) return;
            Sum& sum = sums.try_emplace({r.time.time_since_epoch().count(), r.station}, Sum{.first = r}).first->second;
            ++sum.records;
            // A missing value, or one over no values, adds neither weight nor count, but its
            // record still counts in sum.records.
            if (!std::isnan(r.value) && r.n_valid > 0) {
                sum.weighted += r.value * static_cast<double>(r.n_valid);
                sum.count += r.n_valid;
            }
        });
    }
    // Each station and time once, where it first appears.
    const auto for_each_row = [&](const std::function<void(const Record&)>& take) {
        records.for_each([&](const Record& r) {
            if (records.given_once(r)) {
                take(r);
                return;
            }
            // Present for each record that gets here: the first pass used the same given_once()
            // test, and where that pass was skipped every record has already returned above.
            Sum& sum = sums.at({r.time.time_since_epoch().count(), r.station});
            if (sum.written) return;
            sum.written = true;
            Record row = sum.first;
            // Values 2.0 over 3 and 6.0 over 1 give (6 + 6) / 4 = 3.0 with n_valid 4. If no record
            // of the pair has a usable value, the row is NaN with n_valid 0.
            if (sum.records > 1) {
                row.value = sum.count > 0 ? sum.weighted / static_cast<double>(sum.count)
                                          : std::numeric_limits<double>::quiet_NaN();
                row.n_valid = sum.count;
            }
            take(row);
        });
    };
    std::string path;
    if (save_data_format == "csv") {
        path = output_base + ".csv";
        const std::filesystem::path target(path);
        std::error_code ec;
        // An empty parent means a bare file name in the working directory, which is not checked.
        if (const auto parent = target.parent_path(); !parent.empty() && !std::filesystem::is_directory(parent, ec)) {
            throw FileNotFoundError(
                fmt::format("Cannot save file into a non-existent directory: '{}'", parent.string()));
        }
        AtomicFile file(target);
        std::vector<Record> piece;
        piece.reserve(kPieceRows);
        bool header = true;
        const std::string units = columns.unit.empty() ? std::string()
                                                       : io::csv_units_line(Value{{columns.variable, columns.unit}});
        const auto write_piece = [&] {
            // The units line and the header go with the first piece only. 40000 rows are written
            // as pieces of 16384, 16384 and 7232.
            file.write(records_table(piece, columns).to_csv({.header = header, .preamble = header ? std::string_view(units) : std::string_view()}));
            header = false;
            piece.clear();
        };
        for_each_row([&](const Record& r) {
            piece.push_back(r);
            if (piece.size() == kPieceRows) write_piece();
        });
        if (!piece.empty()) write_piece();
        // Reached only once all pieces are written; an exception before this skips the commit.
        file.commit();
    } else {
        // Every other format name, "nc", "netcdf" and "CSV" included.
        path = output_base + ".nc";
        std::vector<Record> rows;
        // Unlike the CSV form, this holds all the rows in memory at once, because the station and
        // time grid is built from the whole table.
        for_each_row([&](const Record& r) { rows.push_back(r); });
        Dataset ds = Dataset::from_table(records_table(rows, columns), {"station_id", "time"});
        if (!columns.unit.empty() && ds.contains(columns.variable)) {
            ds[columns.variable].attrs["units"] = columns.unit;
        }
        write_netcdf(ds, path);
    }
    if (debug) log::debug("Saved matched data to {}", path);
    log::frame_end(debug, "save_matched_data");
    return path;
}

}  // namespace zem::matched

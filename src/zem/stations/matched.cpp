#include "zem/stations/matched.hpp"

#include <filesystem>
#include <system_error>

#include "zem/base/log.hpp"
#include "zem/base/pool.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"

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

bool is_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

Table read_matched_csv(const std::string& path) { return read_csv(path, {.sep = ','}); }

std::optional<Table> load(const std::string& file_path, bool debug, std::ostream& out, std::future<Table>* ahead) {
    log::frame_start(debug, "load_matched_data");
    if (!is_file(file_path)) {
        out << "[ERROR] Matched data file not found: " << file_path << '\n';
        return std::nullopt;
    }
    Table df;
    const std::string_view p = file_path;
    if (p.ends_with(".csv")) {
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
        try {
            table_ = std::async(std::launch::async, read_matched_csv, path_);
        } catch (const std::system_error&) {
            // no thread to be had: the file is read when loaded
        }
    }
}

ReadAhead::~ReadAhead() {
    if (table_.valid()) table_.wait();
}

std::optional<Table> load_matched_data(ReadAhead& file, bool debug, std::ostream& out) {
    return load(file.path(), debug, out, &file.table_);
}

}  // namespace zem::matched

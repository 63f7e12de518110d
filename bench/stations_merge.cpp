// Times zem::stations::merge_obs_mod on station time-series files of the
// observations and of several experiments (read, join, count, write).
//
// Usage: stations_merge <folder> [stations] [hours] [experiments] [repeats]
// Writes the input files "<folder>/obs.csv" and "<folder>/exp<k>.csv" when
// they are missing (as the station step writes them) and prints the best
// wall time of the merge, with the processor time of that run and the
// process's peak memory, on the line
// "zem_merge_seconds <s> (cpu <s>, peak <MB> MB)".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <sys/resource.h>

#include "zem/base/log.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/io.hpp"

namespace {

// Adds user and system time over all threads of the process, so the difference across a merge can
// exceed the wall time when work runs in parallel.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

long peak_megabytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux reports this figure in kilobytes. It is the highest use since the process started, so
    // writing the input files counts too if it happened in this run.
    return u.ru_maxrss / 1024;
}

void write_input(const std::string& base, std::size_t stations, std::size_t hours, double offset) {
    const std::size_t n = stations * hours;
    // Each station and hour is one row, so 1000 stations with 8760 hours make 8.76 million rows.
    // The average type is "raw" on all of them.
    std::vector<std::optional<std::string>> time(n), ids(n), names(n), avg(n, std::string("raw"));
    std::vector<double> lat(n), lon(n), elev(n), value(n);
    std::vector<std::int64_t> nv(n, 1);
    // Time stamps are formatted once per hour and copied for each station, which saves formatting
    // the same text again for every row.
    std::vector<std::string> stamps(hours);
    const zem::Timestamp t0 = *zem::parse_timestamp("2018-01-01");
    for (std::size_t h = 0; h < hours; ++h) {
        stamps[h] = zem::format_timestamp(t0 + std::chrono::hours(h), "%Y-%m-%d %H:%M:%S");
    }
    // The row number runs on through both loops and is not reset per station, so rows are grouped
    // by station with time rising inside each group.
    std::size_t r = 0;
    for (std::size_t s = 0; s < stations; ++s) {
        const std::string id = "ST" + std::to_string(10000 + s);
        for (std::size_t h = 0; h < hours; ++h, ++r) {
            time[r] = stamps[h];
            ids[r] = id;
            names[r] = "Station " + std::to_string(s);
            lat[r] = 35.0 + static_cast<double>(s % 37);
            lon[r] = static_cast<double>(s % 45);
            elev[r] = static_cast<double>(s % 900);
            // One hour in 53 is missing, at a different hour for neighbouring stations: station 0
            // lacks hour 0 and station 1 lacks hour 52. Other values are rounded to two decimals,
            // 27.4567 becoming 27.46, which keeps the text in the file short.
            value[r] = (h + s) % 53 == 0 ? NAN : std::round((offset + 30.0 + 10.0 * std::sin(h * 0.26 + s)) * 100) / 100;
            // Must follow the line above, because a missing value counts as 0 valid samples and
            // any other as 1.
            nv[r] = std::isnan(value[r]) ? 0 : 1;
        }
    }
    zem::Table t{{"time", zem::Column(std::move(time))},  {"site_id", zem::Column(std::move(ids))},
                 {"site_name", zem::Column(std::move(names))}, {"lat", zem::Column(std::move(lat))},
                 {"lon", zem::Column(std::move(lon))},    {"elevation_m", zem::Column(std::move(elev))},
                 {"O3", zem::Column(std::move(value))},   {"average_type", zem::Column(std::move(avg))},
                 {"n_valid", zem::Column(std::move(nv))}};
    // The unit written here is the one that main asks for as unit_to.
    zem::io::save_data({.df = t, .output_file_base = base, .save_format = "csv",
                        .variable_units = zem::Value{{"O3", "ppb"}}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: stations_merge <folder> [stations] [hours] [experiments] [repeats]\n";
        return 2;
    }
    const std::string dir = argv[1];
    const std::size_t stations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    const std::size_t hours = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8760;
    const std::size_t nexp = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3;
    const int repeats = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;
    try {
        std::filesystem::create_directories(dir);
        // The observations come first and the experiments follow in the order of exps, so files[k]
        // belongs to exps[k - 1].
        std::vector<std::string> files{dir + "/obs.csv"};
        std::vector<std::string> exps;
        for (std::size_t k = 1; k <= nexp; ++k) {
            files.push_back(dir + "/exp" + std::to_string(k) + ".csv");
            exps.push_back("exp" + std::to_string(k));
        }
        for (std::size_t k = 0; k < files.size(); ++k) {
            // An existing file is used as it is, whatever its size. After changing the number of
            // stations or hours, use a new folder or delete the old files, or the merge will time
            // the earlier data.
            if (!std::filesystem::exists(files[k])) {
                std::cerr << "stations_merge: writing " << files[k] << "\n";
                // Cuts off the four characters of ".csv", because write_input takes a base name.
                // The index serves as the offset, so the observations get 0 and experiment 2 lies
                // 2 ppb higher.
                write_input(files[k].substr(0, files[k].size() - 4), stations, hours, static_cast<double>(k));
            }
        }
        zem::Value config = {{"unit_to", "ppb"}};
        double best = 1e300, best_cpu = 0;
        for (int i = 0; i < repeats; ++i) {
            // Created anew for each run, so every repeat starts from empty attributes.
            zem::Value attrs = zem::Value::object();
            // Processor time is read just before the wall clock starts and again after it stops,
            // so its span encloses the wall time.
            const double cpu0 = cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            zem::stations::merge_obs_mod({.input_file_list = files, .output_file_base = dir + "/zem_collocated",
                                          .read_data_format = "csv", .save_data_format = "csv",
                                          .global_attributes = attrs, .variable = "O3", .obs_type = "ebas",
                                          .mod_type = "mod", .experiments = exps, .suffix = "", .config = &config});
            const auto t1 = std::chrono::steady_clock::now();
            const double wall = std::chrono::duration<double>(t1 - t0).count();
            // The processor time is kept from the run with the best wall time and is not a minimum
            // of its own, so the two printed figures belong together.
            if (wall < best) {
                best = wall;
                best_cpu = cpu_seconds() - cpu0;
            }
        }
        std::cout << "zem_merge_seconds " << best << " (cpu " << best_cpu << ", peak " << peak_megabytes()
                  << " MB)\n";
    } catch (const std::exception& e) {
        std::cerr << "stations_merge: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

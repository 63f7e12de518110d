// Times zem::obs_reader::load_observations.
//
// NetCDF network: an archive of daily station files,
// <archive>/ebas/latest/2020/ebas_o3_YYYYMMDD.nc, each with 500 stations x
// 24 hourly steps, written first when missing.
//   obs_reader_load <archive folder> [files] [workers] [repeats]
//
// CSV network: <archive>/castnet/latest/2024/castnet_ozone_<first>-<last>.csv,
// `stations` stations x `days` hourly days cut into `files` files of whole
// days (one line per station and hour, castnet layout), written first when
// missing. Each repeat frees its datasets before the next one starts, so
// the peak memory is that of one load.
//   obs_reader_load --csv <archive folder> [stations] [days] [files] [workers] [repeats]
//
// Prints the best wall time in seconds on the line
// "zem_load_observations_seconds <s>"; the CSV mode also prints the peak
// resident memory above the level before the first load
// ("zem_peak_above_start_mb"), the loaded data's own size ("data_mb") and
// the largest file's size ("largest_file_mb").
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fstream>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/obs_reader.hpp"

namespace fs = std::filesystem;
using namespace zem;

namespace {

// Used by the NetCDF mode alone, where each daily file holds 500 * 24 = 12000 ozone values; the
// CSV mode takes its station count from the command line.
constexpr std::size_t kStations = 500;
constexpr std::size_t kHours = 24;

// Builds one day's dataset in memory from the day's index alone, so a file written again holds the
// same numbers. Main writes the result under the matching date.
Dataset day_file(int day) {
    std::vector<OptString> ids(kStations);
    std::vector<double> lats(kStations), lons(kStations), hours(kHours);
    for (std::size_t s = 0; s < kStations; ++s) {
        ids[s] = fmt::format("ST{:04d}", s);
        // Latitudes run from 30 to 74 and longitudes from -30 to 59 in whole degrees. Both repeat
        // after 90 stations, so stations 0 and 90 share a position and differ by their id.
        lats[s] = 30.0 + static_cast<double>(s % 45);
        lons[s] = -30.0 + static_cast<double>((s * 7) % 90);
    }
    // Hours count from 2020-01-01 and not from the file's own day: day 0 gives 0 to 23, day 31
    // gives 744 to 767. This must agree with the units below and with the date main puts in the
    // file name.
    for (std::size_t h = 0; h < kHours; ++h) hours[h] = static_cast<double>(day * 24 + static_cast<int>(h));
    std::vector<float> o3(kStations * kHours);
    // Values stay within 20.0 and 59.9, clear of the fill value -999. On day 0, i = 1 gives 20 +
    // 37 / 10 = 23.7, and each later day shifts the pattern by 0.1 until it wraps at 400.
    for (std::size_t i = 0; i < o3.size(); ++i) o3[i] = 20.0f + static_cast<float>((i * 37 + day) % 400) / 10.0f;

    Dataset ds;
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2020-01-01"}, {"calendar", "standard"}}));
    Variable id_var("station", ids);
    id_var.encoding["dtype"] = "char";
    ds.set_data_var("station_id", std::move(id_var));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    // Station comes first, so the flat index is s * kHours + h and a station's 24 hours lie next
    // to each other.
    Variable v({"station", "time"}, {kStations, kHours}, o3, Value{{"units", "ppb"}});
    v.encoding["_FillValue"] = -999.0;
    ds.set_data_var("o3", std::move(v));
    // The positions are added as data variables above and turned into coordinates here; station_id
    // stays a data variable.
    ds.set_coords({"latitude", "longitude"});
    return ds;
}

// Resident memory now and at its peak, in bytes (from /proc/self/status).
std::pair<double, double> resident_bytes() {
    // Both labels are six characters long, hence the + 6; atof then skips the blanks and stops
    // before the unit. The kernel gives kilobytes, so 1024 turns them into bytes. VmHWM is the
    // highest level in the life of the process, not since the last call. If the file cannot be
    // opened, both results are 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    double now = 0, peak = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) now = std::atof(line.c_str() + 6) * 1024;
        if (line.starts_with("VmHWM:")) peak = std::atof(line.c_str() + 6) * 1024;
    }
    return {now, peak};
}

// Bytes held by a dataset's values (texts: the cells plus their heap part).
double data_bytes(const Dataset& ds) {
    double total = 0;
    for (const auto& name : ds.variable_names()) {
        std::visit(
            [&](const auto& values) {
                using T = typename std::decay_t<decltype(values)>::value_type;
                total += static_cast<double>(values.size() * sizeof(T));
                if constexpr (std::is_same_v<T, OptString>) {
                    for (const auto& v : values) {
                        // A std::string of capacity up to 15 keeps its text inside the object in
                        // libstdc++, which sizeof(T) has already counted. A longer one owns a heap
                        // block of capacity + 1 bytes, the one being the terminator: capacity 30
                        // adds 31. Empty cells add nothing here.
                        if (v && v->capacity() > 15) total += static_cast<double>(v->capacity() + 1);
                    }
                }
            },
            ds[name].data());
    }
    return total;
}

int run_csv(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: obs_reader_load --csv <archive folder> [stations] [days] [files] [workers] [repeats]\n";
        return 2;
    }
    const fs::path archive = argv[2];
    const int stations = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
    const int days = argc > 4 ? std::max(1, std::atoi(argv[4])) : 90;
    // At most one file per day, so that the split below never gives a file without days. Text that
    // is not a number reads as 0 and is raised to 1.
    const int files = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, days) : 3;
    const int workers = argc > 6 ? std::max(1, std::atoi(argv[6])) : 8;
    const int repeats = argc > 7 ? std::max(1, std::atoi(argv[7])) : 5;
    const fs::path folder = archive / "castnet" / "latest" / "2024";
    const Timestamp start = *make_timestamp(2024, 1, 1);
    const Timestamp end = start + std::chrono::days(days - 1);
    double largest = 0;
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) {
        // Integer division spreads the days without gap or overlap, since each file ends one day
        // before the next begins. 90 days in 3 files give 0-29, 30-59 and 60-89; 10 days give 0-2,
        // 3-5 and 6-9.
        const int first = days * f / files, last = days * (f + 1) / files - 1;
        const fs::path path =
            folder / fmt::format("castnet_ozone_{}-{}.csv", format_timestamp(start + std::chrono::days(first), "%Y%m%d"),
                                 format_timestamp(start + std::chrono::days(last), "%Y%m%d"));
        if (!fs::exists(path)) {
            std::string text = "SITE_ID,DATEON,LATITUDE,LONGITUDE,ELEVATION,OZONE\n";
            for (int s = 0; s < stations; ++s) {
                const double lat = 25.0 + 0.1234 * (s % 200), lon = -120.0 + 0.3571 * (s % 150);
                const int elevation = 10 * (s % 250);
                // h counts from the start of the whole period, so values and gaps run on across
                // file borders: with the defaults the second file begins at h = 720.
                for (int h = first * 24; h < (last + 1) * 24; ++h) {
                    const Timestamp t = start + std::chrono::hours(h);
                    // 24 * 0.2618 is about 2 * pi, so the sine repeats daily, with a phase that
                    // differs by station. Values lie between 15 and 46.
                    const double v = 30 + 15 * std::sin(h * 0.2618 + s) + 0.001 * ((h * 37 + s) % 1000);
                    // Where h + s is a multiple of 211 the last field is left empty, as a missing
                    // value: station 0 at hours 0, 211 and 422, station 1 at hour 210.
                    text += fmt::format("CS{:04d},{},{},{},{},{}\n", s, format_timestamp(t, "%m/%d/%Y %H:%M:%S"), lat,
                                        lon, elevation, (h + s) % 211 == 0 ? std::string() : fmt::format("{:.3f}", v));
                }
            }
            // The temporary stream is closed at the end of this statement, so file_size below sees
            // the complete file.
            std::ofstream(path, std::ios::binary) << text;
        }
        largest = std::max(largest, static_cast<double>(fs::file_size(path)));
    }

    log::set_level(log::Level::warning);
    const obs_reader::load_observations_args args{.obs_base_dir = archive.string(),
                                      .start_date = start,
                                      .end_date = end,
                                      .obs_type = "castnet",
                                      .obs_version = "latest",
                                      .max_workers = workers};
    // Taken after the files are written and before the first load, as the level the peak is
    // compared with.
    const double before = resident_bytes().first;
    double best = 1e300, bytes = 0;
    std::size_t loaded = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto datasets = obs_reader::load_observations(args);
        const auto t1 = std::chrono::steady_clock::now();
        // The clock has stopped before the sizes are summed and the datasets freed, so neither
        // counts as load time.
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        loaded = datasets.size();
        // Reset in each repeat, so that data_mb describes one load and not the sum of them.
        bytes = 0;
        for (const auto& [key, ds] : datasets) bytes += data_bytes(ds);
    }
    const double peak = resident_bytes().second;
    std::cout << "datasets " << loaded << " workers " << workers << "\n";
    std::cout << "zem_load_observations_seconds " << best << "\n";
    std::cout << fmt::format("zem_peak_above_start_mb {:.1f}\n", (peak - before) / 1e6);
    std::cout << fmt::format("data_mb {:.1f}\n", bytes / 1e6);
    std::cout << fmt::format("largest_file_mb {:.1f}\n", largest / 1e6);
    // One dataset per file is expected. The figures are already printed by now, so a caller has to
    // look at the exit status too.
    if (loaded != static_cast<std::size_t>(files)) {
        std::cerr << "obs_reader_load: loaded " << loaded << " of " << files << " files\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--csv") {
        try {
            return run_csv(argc, argv);
        } catch (const std::exception& e) {
            std::cerr << "obs_reader_load: " << e.what() << "\n";
            return 1;
        }
    }
    if (argc < 2) {
        std::cerr << "usage: obs_reader_load <archive folder> [files] [workers] [repeats]\n";
        return 2;
    }
    const fs::path archive = argv[1];
    // One file is one day, so this also sets the period: 120 files run from 2020-01-01 to
    // 2020-04-29.
    const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 120;
    const int workers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    try {
        const fs::path folder = archive / "ebas" / "latest" / "2020";
        fs::create_directories(folder);
        const Timestamp start = *make_timestamp(2020, 1, 1);
        for (int d = 0; d < files; ++d) {
            const Timestamp day = start + std::chrono::days(d);
            const fs::path path = folder / fmt::format("ebas_o3_{}.nc", format_timestamp(day, "%Y%m%d"));
            if (!fs::exists(path)) write_netcdf(day_file(d), path.string());
        }
        const Timestamp end = start + std::chrono::days(files - 1);

        log::set_level(log::Level::warning);
        double best = 1e300;
        std::size_t loaded = 0;
        for (int i = 0; i < repeats; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto datasets = obs_reader::load_observations({.obs_base_dir = archive.string(),
                                                                 .start_date = start,
                                                                 .end_date = end,
                                                                 .obs_type = "ebas",
                                                                 .obs_version = "latest",
                                                                 .region_bounds = obs_reader::RegionBounds{35, 72, -25, 45},
                                                                 .max_workers = workers});
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
            loaded = datasets.size();
        }
        std::cout << "datasets " << loaded << " workers " << workers << "\n";
        std::cout << "zem_load_observations_seconds " << best << "\n";
        if (loaded != static_cast<std::size_t>(files)) {
            std::cerr << "obs_reader_load: loaded " << loaded << " of " << files << " files\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "obs_reader_load: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

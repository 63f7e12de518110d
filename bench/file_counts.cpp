// The many-file layouts of bench/file_counts.sh, cut out of a sample
// archive's own files, so that they hold the very values of the few-file
// layouts beside them:
//
//   file_counts hourly ARCHIVE EXP [K N]
//       the experiment's monthly model files (ARCHIVE/mod/EXP) as one file
//       a day (ARCHIVE/mod-daily/EXP/EXP_YYYYMMDD_go3.nc) and one file an
//       hour (ARCHIVE/mod-hourly/EXP/EXP_YYYYMMDDHH_go3.nc)
//   file_counts stations ARCHIVE [K N]
//       the daily observation files of every station
//       (ARCHIVE/obs/ebas/latest/YYYY/ebas_ozone_YYYYMMDD.nc) as one file per
//       station and day (ARCHIVE/obs-stations/ebas/latest/YYYY/
//       ebas_ozone_YYYYMMDD_<site id>.nc)
//   file_counts monthly ARCHIVE [K N]
//       the daily observation files of the NetCDF network as one file a month
//       (ARCHIVE/obs-monthly/ebas/latest/YYYY/ebas_ozone_YYYYMM.nc), for
//       bench/obs_join_memory.sh
//
// With K N, the K-th of N processes that share the work (K from 0): every
// N-th file read, from the K-th on; the caller marks the folders written
// whole (a ".done" file in each) once all N are done. A folder marked so
// is kept.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_in(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The positions of `ds`'s time axis grouped by `key` of their times.
template <class Key>
std::vector<std::pair<std::string, std::vector<std::size_t>>> group_times(const zem::Dataset& decoded, Key key) {
    std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
    const auto& times = decoded["time"].values<zem::OptTime>();
    for (std::size_t i = 0; i < times.size(); ++i) {
        const std::string k = key(*times[i]);
        if (groups.empty() || groups.back().first != k) groups.emplace_back(k, std::vector<std::size_t>{});
        groups.back().second.push_back(i);
    }
    return groups;
}

// Every n-th of `files`, from the k-th on.
std::vector<fs::path> share(const std::vector<fs::path>& files, std::size_t k, std::size_t n) {
    std::vector<fs::path> out;
    for (std::size_t i = k; i < files.size(); i += n) out.push_back(files[i]);
    return out;
}

void hourly(const fs::path& archive, const std::string& exp, std::size_t k, std::size_t n) {
    const fs::path daily = archive / "mod-daily" / exp, hourly = archive / "mod-hourly" / exp;
    if (fs::exists(daily / ".done") && fs::exists(hourly / ".done")) return;
    fs::create_directories(daily);
    fs::create_directories(hourly);
    for (const auto& month : share(files_in(archive / "mod" / exp, ".nc"), k, n)) {
        std::fprintf(stderr, "file_counts: cutting %s\n", month.c_str());
        const zem::Dataset raw = zem::open_netcdf(month.string(), false);
        const zem::Dataset decoded = zem::open_netcdf(month.string(), true);
        for (const auto& [day, at] : group_times(decoded, [](const zem::Timestamp& t) {
                 return zem::format_timestamp(t, "%Y%m%d");
             })) {
            zem::write_netcdf(raw.isel("time", at), (daily / fmt::format("{}_{}_go3.nc", exp, day)).string());
        }
        for (const auto& [hour, at] : group_times(decoded, [](const zem::Timestamp& t) {
                 return zem::format_timestamp(t, "%Y%m%d%H");
             })) {
            zem::write_netcdf(raw.isel("time", at), (hourly / fmt::format("{}_{}_go3.nc", exp, hour)).string());
        }
    }
}

void stations(const fs::path& archive, std::size_t k, std::size_t n) {
    const fs::path out = archive / "obs-stations";
    if (fs::exists(out / ".done")) return;
    const fs::path in = archive / "obs";
    for (const auto& day : share(files_in(in / "ebas", ".nc"), k, n)) {
        const zem::Dataset ds = zem::open_netcdf(day.string(), false);
        const zem::Variable& ids = ds["site_id"];
        const fs::path folder = out / fs::relative(day.parent_path(), in);
        fs::create_directories(folder);
        for (std::size_t s = 0; s < ids.size(); ++s) {
            const fs::path path = folder / fmt::format("{}_{}.nc", day.stem().string(), ids.string_at(s));
            zem::write_netcdf(ds.isel("station", std::vector<std::size_t>{s}), path.string());
        }
    }
}

void monthly(const fs::path& archive, std::size_t k, std::size_t n) {
    const fs::path out = archive / "obs-monthly";
    if (fs::exists(out / ".done")) return;
    const fs::path in = archive / "obs";
    // The day files of each month, in date order (their names hold the date).
    std::vector<std::pair<std::string, std::vector<fs::path>>> months;
    for (const auto& day : files_in(in / "ebas", ".nc")) {
        const std::string stem = day.stem().string();  // ebas_ozone_YYYYMMDD
        const std::string month = stem.substr(0, stem.size() - 2);
        if (months.empty() || months.back().first != month) months.emplace_back(month, std::vector<fs::path>{});
        months.back().second.push_back(day);
    }
    for (std::size_t m = k; m < months.size(); m += n) {
        const auto& [month, days] = months[m];
        std::fprintf(stderr, "file_counts: joining %zu days into %s\n", days.size(), month.c_str());
        std::vector<zem::Dataset> parts;
        for (const auto& day : days) parts.push_back(zem::open_netcdf(day.string(), false));
        const fs::path folder = out / fs::relative(days.front().parent_path(), in);
        fs::create_directories(folder);
        // concat lays the station variables along time too: they are the
        // first day's, as in every day file.
        zem::Dataset joined = zem::Dataset::concat(parts, "time");
        for (const char* name : {"site_id", "site_name", "altitude"}) joined.set_data_var(name, parts.front()[name]);
        zem::write_netcdf(joined, (folder / (month + ".nc")).string());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const bool shared = argc >= 5 && (argc == 5 || argc == 6);
        const std::size_t k = shared ? std::stoul(argv[argc - 2]) : 0, n = shared ? std::stoul(argv[argc - 1]) : 1;
        if ((argc == 4 || argc == 6) && std::strcmp(argv[1], "hourly") == 0) {
            hourly(argv[2], argv[3], k, n);
            return 0;
        }
        if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "stations") == 0) {
            stations(argv[2], k, n);
            return 0;
        }
        if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "monthly") == 0) {
            monthly(argv[2], k, n);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_counts: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: file_counts hourly ARCHIVE EXP [K N] | file_counts stations|monthly ARCHIVE [K N]\n");
    return 2;
}

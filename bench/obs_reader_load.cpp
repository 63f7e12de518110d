// Times zem::obs_reader::load_observations on an archive of daily station
// files: <archive>/ebas/latest/2020/ebas_o3_YYYYMMDD.nc, each with 500
// stations x 24 hourly steps, written first when missing.
// Usage: obs_reader_load <archive folder> [files] [workers] [repeats]
// Prints the best wall time in seconds on the line "zem_load_observations_seconds <s>".
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/data/netcdf.hpp"
#include "zem/obs_reader.hpp"

namespace fs = std::filesystem;
using namespace zem;

namespace {

constexpr std::size_t kStations = 500;
constexpr std::size_t kHours = 24;

Dataset day_file(int day) {
    std::vector<OptString> ids(kStations);
    std::vector<double> lats(kStations), lons(kStations), hours(kHours);
    for (std::size_t s = 0; s < kStations; ++s) {
        ids[s] = fmt::format("ST{:04d}", s);
        lats[s] = 30.0 + static_cast<double>(s % 45);
        lons[s] = -30.0 + static_cast<double>((s * 7) % 90);
    }
    for (std::size_t h = 0; h < kHours; ++h) hours[h] = static_cast<double>(day * 24 + static_cast<int>(h));
    std::vector<float> o3(kStations * kHours);
    for (std::size_t i = 0; i < o3.size(); ++i) o3[i] = 20.0f + static_cast<float>((i * 37 + day) % 400) / 10.0f;

    Dataset ds;
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2020-01-01"}, {"calendar", "standard"}}));
    Variable id_var("station", ids);
    id_var.encoding["dtype"] = "char";
    ds.set_data_var("station_id", std::move(id_var));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    Variable v({"station", "time"}, {kStations, kHours}, o3, Value{{"units", "ppb"}});
    v.encoding["_FillValue"] = -999.0;
    ds.set_data_var("o3", std::move(v));
    ds.set_coords({"latitude", "longitude"});
    return ds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: obs_reader_load <archive folder> [files] [workers] [repeats]\n";
        return 2;
    }
    const fs::path archive = argv[1];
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

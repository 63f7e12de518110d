// Times the station-file builder's file discovery over an archive folder:
//   gather_discovery <obs_path> <obs_type> <start YYYY-MM-DD> <end YYYY-MM-DD> <repeats>
// Prints "zem_discovery_seconds <best>" and "zem_discovery_files <count>".
#include <chrono>
#include <cstdio>
#include <string>

#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "zem/tools/gather_stations.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: gather_discovery <obs_path> <obs_type> <start> <end> <repeats>\n");
        return 2;
    }
    zem::log::set_level(zem::log::Level::error);
    const auto start = zem::parse_timestamp(argv[3], "%Y-%m-%d");
    const auto end = zem::parse_timestamp(argv[4], "%Y-%m-%d");
    const int repeats = std::stoi(argv[5]);
    double best = 1e300;
    std::size_t count = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto files =
            zem::gather_stations::find_observation_files(argv[1], argv[2], "latest", std::nullopt, start, end);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        count = files.size();
    }
    std::printf("zem_discovery_seconds %.6f\nzem_discovery_files %zu\n", best, count);
    return 0;
}

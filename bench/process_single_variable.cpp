// Times zem::processing::process_single_variable on a dataset held in memory:
// one day of hourly ozone (24 steps, float32) on a 0.25-degree European grid
// (latitude 30..72, longitude -25..45: 169 x 281 points, a small block of
// missing values over the sea), station-box means of <stations> stations at
// a radius of 0.25 degrees (3 x 3 points around a station on a grid point).
//
// Usage: process_single_variable [stations] [repeats] [means file]
// Prints "zem_process_single_variable_seconds <s>" (best of the runs) and
// "zem_records <n>"; with a means file, writes one line per record:
// "<site_id> <lat> <lon> <mean>" (17 significant digits). The dataset and
// the stations follow fixed formulas (see below) so that a peer can build
// the same ones.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "zem/evaluation/processing.hpp"

namespace {

using zem::Dataset;
using zem::Variable;

constexpr std::size_t kTimes = 24, kLats = 169, kLons = 281;

double grid_value(std::size_t t, std::size_t i, std::size_t j) {
    return 30.0 + 10.0 * std::sin(0.26 * static_cast<double>(t) + 0.01 * static_cast<double>(i * kLons + j));
}

// Missing block: latitudes 40..45 (rows 40..60), longitudes -20..-15 (columns 20..40).
bool is_sea(std::size_t i, std::size_t j) { return i >= 40 && i <= 60 && j >= 20 && j <= 40; }

Dataset model_day() {
    std::vector<zem::Timestamp> times;
    const zem::Timestamp t0 = *zem::parse_timestamp("2018-07-01");
    for (std::size_t t = 0; t < kTimes; ++t) times.push_back(t0 + std::chrono::hours(t));
    std::vector<double> lat(kLats), lon(kLons);
    for (std::size_t i = 0; i < kLats; ++i) lat[i] = 30.0 + 0.25 * static_cast<double>(i);
    for (std::size_t j = 0; j < kLons; ++j) lon[j] = -25.0 + 0.25 * static_cast<double>(j);
    zem::Array<float> v(kTimes * kLats * kLons);
    for (std::size_t t = 0; t < kTimes; ++t)
        for (std::size_t i = 0; i < kLats; ++i)
            for (std::size_t j = 0; j < kLons; ++j)
                v[(t * kLats + i) * kLons + j] = is_sea(i, j) ? std::numeric_limits<float>::quiet_NaN()
                                                              : static_cast<float>(grid_value(t, i, j));
    Dataset ds;
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("latitude", Variable("latitude", lat));
    ds.set_coord("longitude", Variable("longitude", lon));
    ds.set_data_var("o3", Variable({"time", "latitude", "longitude"}, {kTimes, kLats, kLons},
                                   zem::ArrayData(std::move(v))));
    return ds;
}

// Stations spread over the grid; every 97th one lies north of it (no
// record), every 50th one sits on a grid point.
zem::stations::StationRecord station(std::size_t s) {
    double lat = 35.0 + 0.0311 * static_cast<double>(s % 1000);
    double lon = -20.0 + 0.0613 * static_cast<double>(s % 1000);
    if (s % 97 == 5) lat = 80.0;
    if (s % 50 == 0) lat = 35.0 + 0.25 * static_cast<double>(s % 100), lon = 0.25 * static_cast<double>(s % 80);
    return {.lat = lat,
            .lon = lon,
            .site_id = "ST" + std::to_string(10000 + s),
            .site_name = "Station " + std::to_string(s),
            .elevation = static_cast<double>(s % 700)};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t stations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const char* means_file = argc > 3 ? argv[3] : nullptr;
    try {
        zem::stations::StationCoords coords;
        for (std::size_t s = 0; s < stations; ++s) coords.push_back(station(s));
        const Dataset ds = model_day();
        const zem::Value mapping{{"mapped_name", "o3"}, {"unit", "ppb"}};
        const zem::Timestamp date = *zem::parse_timestamp("2018-07-01");
        double best = 1e300;
        std::vector<zem::matched::MatchedRecord> records;
        for (int i = 0; i < repeats; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            records = zem::processing::process_single_variable({
                .ds = ds,
                .date = date,
                .station_coords = coords,
                .region_bounds = {30.0, 72.0, -25.0, 45.0},
                .mapped_var_info = mapping,
                .var_requested = "O3",
                .station_radius = 0.25,
            });
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
        std::cout << "zem_process_single_variable_seconds " << best << "\n";
        std::cout << "zem_records " << records.size() << "\n";
        if (means_file) {
            std::FILE* f = std::fopen(means_file, "w");
            if (!f) throw std::runtime_error(std::string("cannot write ") + means_file);
            for (const auto& r : records) {
                std::string id;
                double lat = 0, lon = 0, mean = 0;
                for (const auto& [k, c] : r) {
                    if (k == "site_id") id = std::get<std::string>(c);
                    if (k == "lat") lat = std::get<double>(c);
                    if (k == "lon") lon = std::get<double>(c);
                    if (k == "O3") mean = std::get<double>(c);
                }
                std::fprintf(f, "%s %.17g %.17g %.17g\n", id.c_str(), lat, lon, mean);
            }
            std::fclose(f);
        }
    } catch (const std::exception& e) {
        std::cerr << "process_single_variable: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

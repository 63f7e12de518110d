// Times zem::stations::extract_station_values on datasets held in memory:
//  (a) model: one month of hourly values on a 0.25-degree European grid
//      (lat 30..72.25, lon 0..59.75 as 0..360 longitudes: 170 x 240 points,
//      744 steps), series at every station's nearest grid point;
//  (b) observations: 31 daily files of <stations> stations x 24 hours with
//      station ids, series by id match in every file.
//
// Usage: stations_extract [stations] [repeats]
// Prints "zem_grid_seconds <s>" and "zem_obs_seconds <s>" (best of the runs).
// The datasets follow a fixed formula (see values below) so that a peer
// can build the same ones.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zem/base/log.hpp"
#include "zem/stations/stations.hpp"

namespace {

using zem::Dataset;
using zem::Timestamp;
using zem::Variable;

double grid_value(std::size_t t, std::size_t i, std::size_t j) {
    // The term i * 240 + j is the flat index of the grid point, so 240 has to match nx in
    // model_month. Values stay between 20 and 40 and swing with a period of about 24 hours.
    return 30.0 + 10.0 * std::sin(0.26 * static_cast<double>(t) + 0.01 * static_cast<double>(i * 240 + j));
}

Dataset model_month() {
    // 744 is 31 days of 24 hours, which main relies on when it works out how many values to
    // expect.
    const std::size_t nt = 744, ny = 170, nx = 240;
    std::vector<Timestamp> times;
    const Timestamp t0 = *zem::parse_timestamp("2018-01-01");
    for (std::size_t t = 0; t < nt; ++t) times.push_back(t0 + std::chrono::hours(t));
    std::vector<double> lat(ny), lon(nx);
    for (std::size_t i = 0; i < ny; ++i) lat[i] = 30.0 + 0.25 * static_cast<double>(i);
    for (std::size_t j = 0; j < nx; ++j) lon[j] = 0.25 * static_cast<double>(j);
    // About 30.4 million floats, or 121 MB, in one block.
    zem::Array<float> v(nt * ny * nx);
    for (std::size_t t = 0; t < nt; ++t)
        for (std::size_t i = 0; i < ny; ++i)
            for (std::size_t j = 0; j < nx; ++j) v[(t * ny + i) * nx + j] = static_cast<float>(grid_value(t, i, j));
    Dataset ds;
    ds.set_coord("time", Variable("time", times));
    ds.set_coord("lat", Variable("lat", lat));
    ds.set_coord("lon", Variable("lon", lon));
    // The dimension order must match the index above, where time varies slowest and lon fastest.
    ds.set_data_var("O3", Variable({"time", "lat", "lon"}, {nt, ny, nx}, zem::ArrayData(std::move(v))));
    return ds;
}

// Starting at 10000 gives ids of equal length for up to 90,000 stations.
std::string station_id(std::size_t s) { return "ST" + std::to_string(10000 + s); }
// Latitudes run from 35 to 71.963 and longitudes from 1 to 51.949, all inside the model grid. From
// station 1000 on the positions repeat, and only the id tells such stations apart.
double station_lat(std::size_t s) { return 35.0 + 0.037 * static_cast<double>(s % 1000); }
double station_lon(std::size_t s) { return 1.0 + 0.051 * static_cast<double>(s % 1000); }

std::vector<Dataset> obs_files(std::size_t stations) {
    std::vector<Dataset> out;
    const Timestamp t0 = *zem::parse_timestamp("2018-01-01");
    for (std::size_t day = 0; day < 31; ++day) {
        std::vector<Timestamp> times;
        // Hours count on from the first day: day 30, hour 23 is hour 743, so the files join
        // without gap or overlap.
        for (std::size_t h = 0; h < 24; ++h) times.push_back(t0 + std::chrono::hours(24 * day + h));
        std::vector<std::string> ids(stations);
        std::vector<double> lat(stations), lon(stations);
        // Every file lists the stations in another order.
        for (std::size_t k = 0; k < stations; ++k) {
            // Multiplying by 7 visits each station exactly once as long as the number of stations
            // is not a multiple of 7. With 1000 stations, the first file starts 0, 7, 14 and the
            // second 13, 20, 27, so a position found in one file does not hold for the next.
            std::size_t s = (k * 7 + day * 13) % stations;
            ids[k] = station_id(s);
            lat[k] = station_lat(s);
            lon[k] = station_lon(s);
        }
        zem::Array<float> v(24 * stations);
        for (std::size_t h = 0; h < 24; ++h)
            for (std::size_t k = 0; k < stations; ++k) v[h * stations + k] = static_cast<float>(h + k % 50);
        Dataset ds;
        ds.set_coord("time", Variable("time", times));
        // Latitude and longitude both lie along the station dimension, which makes this a list of
        // points and not a grid as in model_month.
        ds.set_coord("latitude", Variable("station", lat));
        ds.set_coord("longitude", Variable("station", lon));
        ds.set_data_var("station_id", Variable("station", ids));
        // The variable is stored as "ozone" while the timed call asks for "O3", so the extraction
        // has to map one name to the other.
        ds.set_data_var("ozone", Variable({"time", "station"}, {24, stations}, zem::ArrayData(std::move(v))));
        out.push_back(std::move(ds));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t stations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        zem::stations::StationCoords coords;
        for (std::size_t s = 0; s < stations; ++s) {
            coords.push_back({.lat = station_lat(s), .lon = station_lon(s), .site_id = station_id(s)});
        }
        const Dataset grid = model_month();
        const auto files = obs_files(stations);
        // The lists hold plain pointers, so grid and files must outlive them, and files must not
        // grow once its addresses are taken.
        zem::stations::DatasetList grid_list{&grid};
        zem::stations::DatasetList obs_list;
        for (const auto& f : files) obs_list.push_back(&f);

        // Returns the shortest of the repeated runs and throws when a run yields another number of
        // values than expected.
        auto time_it = [&](const zem::stations::DatasetList& list, const std::string& type, std::size_t expect) {
            // A start value far above any real time, which the first run replaces. There is at
            // least one run because repeats is held to 1 or more.
            double best = 1e300;
            for (int i = 0; i < repeats; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                auto [ts, means] = zem::stations::extract_station_values(
                    {.datasets = list, .station_coords = coords, .variable = "O3", .start_date = "2018-01-01",
                     .end_date = "2018-01-31", .data_type = type, .station_radius = 0.5});
                const auto t1 = std::chrono::steady_clock::now();
                best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
                // Counted after the clock has stopped, so the check costs no measured time. It
                // keeps a run that found too little from passing as a fast one: 1000 stations must
                // give 744,000 values.
                std::size_t n = 0;
                for (const auto& e : ts) n += std::get<std::vector<double>>(e.values.front().second).size();
                if (n != expect) throw std::runtime_error(type + ": " + std::to_string(n) + " values, expected " +
                                                          std::to_string(expect));
            }
            return best;
        };
        std::cout << "zem_grid_seconds " << time_it(grid_list, "mod", stations * 744) << "\n";
        // The same count applies here, since 31 files of 24 hours also make 744 steps per station.
        std::cout << "zem_obs_seconds " << time_it(obs_list, "ebas", stations * 744) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "stations_extract: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

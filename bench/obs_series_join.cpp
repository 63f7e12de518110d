// Time and memory of zem::stations::ObsSeriesJoin over the day files of a
// network whose stations write no id, read for a station file that lists
// one station with an id: the points without an id, at places no listed
// station stands at, are what the join may keep for an id a later file
// gives there.
//
// Usage: obs_series_join [places] [days] [pass|no-pass] [shared|alone] [float32]
//   places: stations without an id (default 10000), each at a place of its
//           own; one more station, DE01, with its id in every file
//   days:   daily datasets of 24 hourly values (default 31), made one at a
//           time and let go once added, as the run hands its files over
//   pass:    the join is given the run's files (ObsSeriesJoin::run_files),
//            made again for it, as the run gives them (default)
//   no-pass: it is not (everything a point without an id gives is kept)
//   shared:  at each place without an id two listed ids stand too, AAnnnnn
//            measuring at the even hours and BBnnnnn at the odd ones, so
//            that each value without an id goes to one of them by its time
//            (the list: DE01 and every AA and BB id); alone: not (default)
//   float32: the files store their places in 32 bits (30.01 as
//            30.0100002), the list in 64: each place is looked up among
//            the keys around its own as well
// Prints "zem_obs_series_join_seconds <s> (stations <n>, values <v>)"; run
// it under /usr/bin/time -v for the peak resident memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/stations/stations.hpp"

namespace {

// Day `day` (0 = 1 January 2024): DE01 at 50 N 10 E, then `places`
// stations without an id from 30 N 0 E on a 0.01 degree lattice.
// With `shared`, each place holds the station without an id, AAnnnnn and
// BBnnnnn, in that order.
std::string shared_id(const char* prefix, std::size_t place) {
    std::string digits = std::to_string(place);
    return prefix + std::string(5 - std::min<std::size_t>(5, digits.size()), '0') + digits;
}

zem::Dataset day_file(std::size_t places, int day, bool shared, bool float32) {
    const std::size_t per_place = shared ? 3 : 1;
    const std::size_t n = places * per_place + 1;
    std::vector<double> hours, lats(n), lons(n), values(24 * n);
    for (int h = 0; h < 24; ++h) hours.push_back(24.0 * day + h);
    std::vector<zem::OptString> ids(n);
    ids[0] = std::string("DE01");
    lats[0] = 50;
    lons[0] = 10;
    for (std::size_t s = 1; s < n; ++s) {
        const std::size_t place = (s - 1) / per_place;
        lats[s] = 30 + 0.01 * static_cast<double>(place / 1000);
        lons[s] = 0.01 * static_cast<double>(place % 1000);
        if (float32) {
            lats[s] = static_cast<float>(lats[s]);
            lons[s] = static_cast<float>(lons[s]);
        }
        if (shared && (s - 1) % 3 == 1) ids[s] = shared_id("AA", place);
        if (shared && (s - 1) % 3 == 2) ids[s] = shared_id("BB", place);
    }
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t kind = shared && s > 0 ? (s - 1) % 3 : 0;
        for (int h = 0; h < 24; ++h) {
            const bool measures = kind == 0 || (kind == 1 && h % 2 == 0) || (kind == 2 && h % 2 == 1);
            values[s * 24 + h] = measures ? static_cast<double>((s + h) % 97) : NAN;
        }
    }
    zem::Dataset ds;
    ds.set_coord("time", zem::Variable("time", hours, zem::Value{{"units", "hours since 2024-01-01"}}));
    ds.set_coord("latitude", zem::Variable("station", lats));
    ds.set_coord("longitude", zem::Variable("station", lons));
    ds.set_data_var("site_id", zem::Variable("station", ids));
    ds.set_data_var("ozone", zem::Variable({"station", "time"}, {n, 24}, values));
    ds.encoding["source"] = "ebas_202401" + std::to_string(10 + day) + ".nc";
    return ds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t places = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const int days = argc > 2 ? std::atoi(argv[2]) : 31;
    const bool pass = argc <= 3 || std::string(argv[3]) != "no-pass";
    const bool shared = argc > 4 && std::string(argv[4]) == "shared";
    const bool float32 = argc > 5 && std::string(argv[5]) == "float32";
    zem::stations::StationCoords listed(1);
    listed[0].site_id = "DE01";
    listed[0].lat = 50;
    listed[0].lon = 10;
    for (std::size_t place = 0; shared && place < places; ++place) {
        for (const char* prefix : {"AA", "BB"}) {
            zem::stations::StationRecord rec;
            rec.site_id = shared_id(prefix, place);
            rec.lat = 30 + 0.01 * static_cast<double>(place / 1000);
            rec.lon = 0.01 * static_cast<double>(place % 1000);
            listed.push_back(rec);
        }
    }
    // The period: the days made, so that every value made is read.
    const std::chrono::year_month_day last{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} +
                                           std::chrono::days{std::max(days, 1) - 1}};
    const std::string end_date = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(last.year()),
                                             static_cast<unsigned>(last.month()), static_cast<unsigned>(last.day()));
    const zem::stations::DatasetList none;
    const auto start = std::chrono::steady_clock::now();
    zem::stations::ObsSeriesJoin join({.datasets = none, .station_coords = listed, .variable = "O3",
                                       .start_date = "2024-01-01", .end_date = end_date, .data_type = "ebas"});
    if (pass) {
        join.run_files([&](const std::function<void(const zem::Dataset&)>& each) {
            for (int d = 0; d < days; ++d) each(day_file(places, d, shared, float32));
        });
    }
    for (int d = 0; d < days; ++d) {
        const zem::Dataset ds = day_file(places, d, shared, float32);
        join.add(&ds);
    }
    const auto got = join.take();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t values = 0;
    for (const auto& e : got.first) {
        for (const auto& [name, v] : e.values) {
            if (const auto* series = std::get_if<std::vector<double>>(&v)) {
                for (const double x : *series) values += std::isnan(x) ? 0 : 1;
            }
        }
    }
    std::cout << "zem_obs_series_join_seconds " << seconds << " (stations " << got.first.size() << ", values "
              << values << ")\n";
}

// Times zem::stations::observations_held_by on stations of long monthly
// series (the observations an experiment of monthly means holds), as an
// experiment's station step calls it; with "hourly", on hourly series of
// both (`months` then counts hours) whose observations miss two days of
// every thirty, and model_held_by (the experiment's values the
// observations hold) beside it.
//
// Usage: held_observations [stations] [months] [average] [repeats] [hourly]
// Prints the best wall time on the line "zem_held_seconds <s> (held <n>)",
// and with "hourly" "zem_model_held_seconds <s> (values left out <n>)".
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "zem/stations/held_observations.hpp"

namespace {

zem::stations::StationList monthly_stations(std::size_t stations, std::int64_t months, double offset) {
    zem::stations::StationList out;
    const zem::Timestamp t0 = *zem::make_timestamp(1990, 1, 16, 12);
    zem::stations::Times times;
    for (std::int64_t m = 0; m < months; ++m) times.push_back(*zem::add_months(t0, m));
    for (std::size_t s = 0; s < stations; ++s) {
        zem::stations::StationRecord r;
        r.lat = 35.0 + static_cast<double>(s % 37);
        r.lon = static_cast<double>(s % 45);
        r.site_id = "ST" + std::to_string(10000 + s);
        zem::stations::StationEntry e(r);
        e.time = times;
        std::vector<double> values;
        for (std::int64_t m = 0; m < months; ++m) values.push_back(offset + static_cast<double>((m + s) % 53));
        e.values.emplace_back("O3", std::move(values));
        out.push_back(std::move(e));
    }
    return out;
}

// Hourly series from 2025-01-01; with `gaps`, every station's values of
// days 13 and 14 of every thirty missing.
zem::stations::StationList hourly_stations(std::size_t stations, std::int64_t hours, double offset, bool gaps) {
    zem::stations::StationList out;
    const zem::Timestamp t0 = *zem::make_timestamp(2025, 1, 1);
    zem::stations::Times times;
    for (std::int64_t h = 0; h < hours; ++h) times.push_back(t0 + std::chrono::hours(h));
    for (std::size_t s = 0; s < stations; ++s) {
        zem::stations::StationRecord r;
        r.lat = 35.0 + static_cast<double>(s % 37);
        r.lon = static_cast<double>(s % 45);
        r.site_id = "ST" + std::to_string(10000 + s);
        zem::stations::StationEntry e(r);
        e.time = times;
        std::vector<double> values;
        values.reserve(static_cast<std::size_t>(hours));
        for (std::int64_t h = 0; h < hours; ++h) {
            const std::int64_t day = (h / 24) % 30;
            values.push_back(gaps && (day == 13 || day == 14) ? std::numeric_limits<double>::quiet_NaN()
                                                                : offset + static_cast<double>((h + s) % 53));
        }
        e.values.emplace_back("O3", std::move(values));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t stations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const std::int64_t months = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 480;
    const std::string average = argc > 3 ? argv[3] : "annual";
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;
    const bool hourly = argc > 5 && std::string(argv[5]) == "hourly";
    const auto obs = hourly ? hourly_stations(stations, months, 30, true) : monthly_stations(stations, months, 30);
    const auto model = hourly ? hourly_stations(stations, months, 32, false) : monthly_stations(stations, months, 32);
    const zem::RequestedPeriod run{*zem::make_timestamp(1990, 1, 1), *zem::make_timestamp(2030, 12, 31)};
    double best = std::numeric_limits<double>::max();
    std::size_t held = 0;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = zem::stations::observations_held_by(obs, model, "O3", average, run);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        held = result.stations.size();
    }
    std::cout << "zem_held_seconds " << best << " (held " << held << ")\n";
    if (!hourly) return 0;
    best = std::numeric_limits<double>::max();
    std::size_t left_out = 0;
    for (int k = 0; k < repeats; ++k) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = zem::stations::model_held_by(model, obs, "O3", average, run);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        left_out = 0;
        for (const auto& [id, times] : result.left_out) left_out += times.size();
    }
    std::cout << "zem_model_held_seconds " << best << " (values left out " << left_out << ")\n";
}

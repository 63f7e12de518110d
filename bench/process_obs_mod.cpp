// Times zem::processing::process_obs_mod on matched-data CSV files of
// <stations> stations x <hours> hours: the observations (station by station,
// about 1% of the hours missing) and two experiments (hour by hour, every
// station), written the way the matched-data writer writes them. Output:
// one pair file per experiment, <work>/zem/run_EU_o3_hourly_obs_mod_<exp>.csv.
//
// Usage: process_obs_mod <work folder> [stations] [hours] [stages|only-stages|inputs]
// The input files are written on the first run (and kept); "inputs" only
// writes them. Prints
// "zem_process_obs_mod_seconds <s> (cpu <s>)"; with
// "stages", also the time of each stage (reading, join, writing) run on its
// own. The tables follow fixed formulas (see below); a peer reads the same
// files.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <sys/resource.h>

#include "zem/data/table.hpp"
#include "zem/stations/matched.hpp"
#include "zem/evaluation/processing.hpp"

namespace {

namespace fs = std::filesystem;
using zem::Column;
using zem::Table;
using zem::Timestamp;

// User plus system time of the whole process, all threads together, so with parallel work the
// difference of two calls can exceed the elapsed time.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Ids start at ST10000, so the first 90000 stations all have five digits and sort as text in
// station order.
std::string site(std::size_t s) { return "ST" + std::to_string(10000 + s); }
// Rounded to four decimals; the observation and experiment tables both take their places from
// these two functions, so a station's coordinates agree between the files.
double site_lat(std::size_t s) { return std::round((35.0 + 0.0311 * static_cast<double>(s)) * 1e4) / 1e4; }
double site_lon(std::size_t s) { return std::round((-20.0 + 0.0613 * static_cast<double>(s)) * 1e4) / 1e4; }

// One matched-data table; observations station by station with gaps, model
// values hour by hour for every station, as float32 numbers.
Table matched_table(std::size_t stations, std::size_t hours, int exp) {
    const Timestamp t0 = *zem::parse_timestamp("2018-01-01");
    std::vector<std::optional<std::string>> ids;
    std::vector<std::optional<Timestamp>> times;
    std::vector<double> value, lat, lon, elevation;
    std::vector<std::optional<std::string>> names;
    // Appends one row to the vectors together, which keeps the columns equally long; names and
    // elevation grow only for an experiment, the one case where they become columns.
    auto add = [&](std::size_t s, std::size_t h) {
        ids.emplace_back(site(s));
        times.emplace_back(t0 + std::chrono::hours(h));
        // 0.2618 is close to 2π/24, so values swing between 20 and 50 about once a day, each
        // station shifted by 0.1 radian from the one before.
        const double x = 35.0 + 15.0 * std::sin(0.2618 * static_cast<double>(h) + 0.1 * static_cast<double>(s));
        // Observations keep one decimal; experiment 1 or 2 adds its number and passes through
        // float. Station 1 at hour 0 has x of about 36.4975: 36.5 observed, about 37.4975 in exp1.
        value.push_back(exp == 0 ? std::round(x * 10.0) / 10.0 : static_cast<double>(static_cast<float>(x + exp)));
        lat.push_back(site_lat(s));
        lon.push_back(site_lon(s));
        if (exp) {
            names.emplace_back("Station " + std::to_string(s));
            elevation.push_back(static_cast<double>(s % 700));
        }
    };
    // Skips one hour in 97, shifted by 31 per station: station 0 lacks hours 0, 97, 194 and so on,
    // station 1 lacks 66, 163 and so on, so neighbouring stations have their gaps at different
    // hours.
    if (exp == 0) {
        for (std::size_t s = 0; s < stations; ++s)
            for (std::size_t h = 0; h < hours; ++h)
                if ((s * 31 + h) % 97 != 0) add(s, h);
    } else {
        for (std::size_t h = 0; h < hours; ++h)
            for (std::size_t s = 0; s < stations; ++s) add(s, h);
    }
    // The braced list is evaluated in order, so station_id copies ids before site_id moves it
    // away; with the two swapped, station_id would read a moved-from vector.
    Table t({{"station_id", Column(ids)},
             {"time", Column(std::move(times))},
             {"o3", Column(std::move(value))},
             {"lat", Column(lat)},
             {"lon", Column(lon)},
             {"site_id", Column(std::move(ids))}});
    if (exp) {
        t.set("site_name", Column(std::move(names)));
        t.set("elevation", Column(std::move(elevation)));
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: process_obs_mod <work folder> [stations] [hours] [stages|only-stages|inputs]\n";
        return 2;
    }
    const fs::path work = argv[1];
    const std::size_t stations = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    const std::size_t hours = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8760;
    const std::string mode = argc > 4 ? argv[4] : "";
    const bool stages = mode == "stages" || mode == "only-stages";
    try {
        fs::create_directories(work);
        const std::vector<std::pair<std::string, fs::path>> inputs = {
            {"obs", work / "matched_obs.csv"}, {"exp1", work / "matched_exp1.csv"}, {"exp2", work / "matched_exp2.csv"}};
        // The position in inputs is also the exp argument, 0 for the observations, so the order of
        // the list matters. A file already there is kept whatever sizes are asked for; other sizes
        // need another work folder.
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (!fs::exists(inputs[i].second)) {
                matched_table(stations, hours, static_cast<int>(i)).to_csv(inputs[i].second);
            }
        }
        if (mode == "inputs") return 0;
        const std::string output_base = (work / "zem" / "run").string();
        const zem::processing::process_obs_mod_args args{
            .matched_obs_file = inputs[0].second.string(),
            .matched_model_files = {{"exp1", inputs[1].second.string()}, {"exp2", inputs[2].second.string()}},
            .region = "EU",
            .var = "o3",
            .time_avg = "hourly",
            .output_base = output_base,
        };
        // Started only after the inputs are written, so generating them is not counted.
        auto t0 = std::chrono::steady_clock::now();
        if (mode != "only-stages") {
            const double cpu0 = cpu_seconds();
            zem::processing::process_obs_mod(args);
            std::cout << "zem_process_obs_mod_seconds " << seconds_since(t0) << " (cpu " << cpu_seconds() - cpu0 << ")\n";
        }

        if (stages) {
            // A stream without a buffer discards what the loader writes to it.
            std::ostream null(nullptr);
            t0 = std::chrono::steady_clock::now();
            // With "stages", the full run has just read these files, so the system's file cache
            // may speed up the reads; "only-stages" skips that run.
            const auto obs = zem::matched::load_matched_data(args.matched_obs_file, false, null);
            std::cout << "zem_stage_read_obs_seconds " << seconds_since(t0) << " (" << obs->num_rows() << " rows)\n";
            t0 = std::chrono::steady_clock::now();
            const auto mod = zem::matched::load_matched_data(args.matched_model_files[0].second, false, null);
            std::cout << "zem_stage_read_exp1_seconds " << seconds_since(t0) << " (" << mod->num_rows() << " rows)\n";
            t0 = std::chrono::steady_clock::now();
            // Joins and writes in one call; the two stages after it do the same separately,
            // through a table in memory. The inner join leaves out the hours the observations
            // lack.
            obs->merge_to_csv(*mod, {"station_id", "time"}, zem::Join::inner, {"_obs", "_mod"}, work / "stage_pairs.csv");
            std::cout << "zem_stage_join_and_write_seconds " << seconds_since(t0) << "\n";
            fs::remove(work / "stage_pairs.csv");
            t0 = std::chrono::steady_clock::now();
            const Table merged = obs->merge(*mod, {"station_id", "time"}, zem::Join::inner, {"_obs", "_mod"});
            std::cout << "zem_stage_join_seconds " << seconds_since(t0) << " (" << merged.num_rows() << " rows)\n";
            t0 = std::chrono::steady_clock::now();
            merged.to_csv(work / "stage_pairs.csv");
            std::cout << "zem_stage_write_seconds " << seconds_since(t0) << "\n";
            fs::remove(work / "stage_pairs.csv");
        }
    } catch (const std::exception& e) {
        std::cerr << "process_obs_mod: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

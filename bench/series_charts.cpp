// Times of the station time-series charts, for bench/series_charts_vs_pandas.sh.
// Usage:
//   series_charts write-csv <file base> <stations> <hours>   writes a station time-series file
//   series_charts load <file base>                           reads it into the station-wise dictionary
//   series_charts regional <out folder> <stations> <hours>   linear, log and bias regional charts
//   series_charts observations <out folder> <stations> <days> observation-only charts
// Each timed mode prints "<name>_ms <milliseconds>". The series are the
// same deterministic ones as bench/series_charts_pandas.py makes.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/support/io.hpp"

namespace {

using namespace zem;
using series_charts::StationEntry;
using series_charts::StationWiseDictionary;

// Both the hourly and the daily series count their steps from this midnight, the first of the 2023
// dates given to the regional charts.
const Timestamp kStart = Timestamp{std::chrono::sys_days{std::chrono::year{2023} / 1 / 1}};

// Value of station s at step i (hours or days): a seasonal and a daily cycle.
double value(int s, int i, double steps_per_day) {
    // Converts the step to a day number with a fraction: hourly step 36 at 24 steps per day is day
    // 1.5.
    const double day = i / steps_per_day;
    // The seasonal term peaks a quarter of a year after day 80, near day 171, and in hourly data
    // the daily term peaks at step 15 of each 24. The last two terms set stations apart: a shift
    // of at most 0.99 and a ripple of at most 3 whose phase depends on s.
    return 30 + 15 * std::sin(2 * M_PI * (day - 80) / 365) + 8 * std::sin(2 * M_PI * (i % 24 - 9) / 24.0) +
           0.01 * (s % 100) + 3 * std::sin(i * 12.9898 + s) * std::cos(i * 78.233);
}

// Uses the steady clock, which changes of the system time cannot move, so t0 has to come from the
// same clock.
double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Padding to four digits (7 becomes ST0007) keeps text order equal to numeric order up to station
// 9999.
std::string station_id(int s) { return fmt::format("ST{:04d}", s); }

// A collocated dictionary: observations and three experiments.
StationWiseDictionary collocated(int stations, int hours) {
    StationWiseDictionary d;
    for (int s = 0; s < stations; ++s) {
        StationEntry e;
        e.info = Value{{"site_id", station_id(s)}, {"site_name", station_id(s)}};
        std::vector<std::optional<Timestamp>> t(hours);
        // The columns are sized up front and filled by index, so one pass over the hours can
        // derive the three experiments from the same value v.
        std::vector<double> obs(hours), a(hours), b(hours), c(hours);
        for (int i = 0; i < hours; ++i) {
            t[i] = kStart + std::chrono::hours(i);
            const double v = value(s, i, 24);
            obs[i] = v;
            // Each experiment gets its own kind of error, so its line stands apart: a is 3 to 5
            // too high, b is 1 to 3 too low, and c is 10% too high, which makes its bias grow with
            // the value.
            a[i] = v + 4 + std::sin(i * 0.7 + s);
            b[i] = v - 2 + std::cos(i * 0.3 + s);
            c[i] = 1.1 * v;
        }
        e.series.set("time", Column(std::move(t)));
        // Column names join the variable with "obs" or the experiment name. The prefix must stay
        // equal to the variable "O3" that main passes to the charts.
        e.series.set("O3_obs", Column(std::move(obs)));
        e.series.set("O3_expA", Column(std::move(a)));
        e.series.set("O3_expB", Column(std::move(b)));
        e.series.set("O3_expC", Column(std::move(c)));
        // The key repeats the site_id stored in info, so the two must be changed together.
        d[Value(station_id(s))] = std::move(e);
    }
    return d;
}

// A station time-series table of `steps` values per station, `per_day` apart.
Table station_table(int stations, int steps, double per_day) {
    std::vector<std::optional<std::string>> id, name;
    std::vector<double> lat, lon, elev, v;
    std::vector<std::optional<Timestamp>> t;
    // Dividing by a double gives a floating-point duration, which the cast turns back into
    // Duration: 24 per day gives one hour, 1 per day gives 24 hours.
    const auto step = std::chrono::duration_cast<Duration>(std::chrono::hours(24) / per_day);
    for (int s = 0; s < stations; ++s) {
        // Rows are grouped by station with time rising inside each group, and the station's name
        // and position are repeated on every row.
        for (int i = 0; i < steps; ++i) {
            id.push_back(station_id(s));
            name.push_back(fmt::format("Site_{}", s));
            lat.push_back(40 + 0.01 * s);
            lon.push_back(5 + 0.02 * s);
            elev.push_back(10.0 * s);
            t.push_back(kStart + i * step);
            v.push_back(value(s, i, per_day));
        }
    }
    return Table{{"site_id", Column(id)}, {"site_name", Column(name)}, {"lat", Column(lat)}, {"lon", Column(lon)},
                 {"elevation_m", Column(elev)}, {"time", Column(t)}, {"O3", Column(v)}};
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode needs a path, so this test must come before argv[2] is read.
    if (argc < 3) {
        std::fprintf(stderr, "usage: series_charts write-csv|load|regional|observations <path> [stations] [steps]\n");
        return 2;
    }
    const std::string mode = argv[1], path = argv[2];
    const int stations = argc > 3 ? std::atoi(argv[3]) : 1000;
    // Steps are hours for write-csv and regional but days for observations. The default of 8760 is
    // one 365-day year of hours.
    const int steps = argc > 4 ? std::atoi(argv[4]) : 8760;
    log::set_level(log::Level::warning);

    if (mode == "write-csv") {
        // The path is a base name to which the file extension is added, so load mode must be given
        // the same base.
        io::save_data({.df = station_table(stations, steps, 24), .output_file_base = path});
        return 0;
    }
    if (mode == "load") {
        const auto t0 = std::chrono::steady_clock::now();
        const auto d = series_charts::read_station_wise_dictionary(path, "csv", "O3", false);
        std::printf("zem_load_ms %.1f\n", ms_since(t0));
        // The count goes to stderr, which leaves the timing as the only line on stdout for a
        // script to read. An empty result is reported as 0 stations.
        std::fprintf(stderr, "%zu stations\n", d ? d->data.size() : 0);
        return 0;
    }
    // The chart modes treat the path as a folder, unlike the two modes above, where it is a file
    // base and must not be created as a directory.
    std::filesystem::create_directories(path);
    if (mode == "regional") {
        // The dictionary is built before the clock starts, so the time covers the charts alone.
        const StationWiseDictionary d = collocated(stations, steps);
        const Value config = {{"show_stations", false}, {"plot_region", "Europe"}, {"start_date", "2023-01-01"},
                              {"end_date", "2023-12-31"}};
        const std::string base = (std::filesystem::path(path) / "zem_O3").string();
        const auto t0 = std::chrono::steady_clock::now();
        // The linear chart, the log chart and the bias chart below run under one clock, so the
        // printed figure is the sum of the three.
        for (const bool log_y : {false, true}) {
            series_charts::plot_station_timeseries_collocation({.config = config, .data = d, .plot_file_base = base,
                                                                .save_plot_formats = {"png"}, .plot_title = "O3",
                                                                .variable = "O3", .unit = "ug/m3", .tavg = "hourly",
                                                                .log_y_axis = log_y});
        }
        series_charts::plot_station_timeseries_bias({.config = config, .data = d, .plot_file_base = base,
                                                     .save_plot_formats = {"png"}, .plot_title = "O3",
                                                     .variable = "O3", .unit = "ug/m3", .tavg = "hourly"});
        std::printf("zem_regional_ms %.1f\n", ms_since(t0));
        return 0;
    }
    if (mode == "observations") {
        // One value per day here, so the third number on the command line is the length of the
        // series in days.
        const Table t = station_table(stations, steps, 1);
        // Grouping the table into stations happens before t0, so its cost is not part of the
        // observations time.
        const auto d = series_charts::build_station_wise_dictionary(t, Value::object(), "O3", false);
        const Value config = {{"show_stations", true}, {"show_min_max", true}};
        const auto t0 = std::chrono::steady_clock::now();
        series_charts::plot_station_timeseries_grouped_or_subplots(
            {.config = config, .data = d->data, .plot_file_base = (std::filesystem::path(path) / "zem_O3").string(),
             .save_plot_formats = {"png"}, .plot_title = "Surface ozone", .variable = "O3", .unit = "ug/m3"});
        std::printf("zem_observations_ms %.1f\n", ms_since(t0));
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}

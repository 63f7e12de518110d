// Loading one year of model output: 12 monthly gridded NetCDF files of a
// 0.25-degree European surface field (lat 30..72, lon -25..45) with hourly
// forecast steps (one base time per file, steps 0 .. hours of the month - 1).
//
//   model_load write <mod_path>            writes <mod_path>/bench/... once
//   model_load run <mod_path> [repeats]    loads the year, best of `repeats`
//   model_load experiments <mod_path> <var> <start> <end> <exp>...
//       loads each experiment's files of the period (YYYY-MM-DD) in turn and
//       keeps the results in a growing std::vector, as a harness comparing
//       experiments would
//
// `run` prints "zem_load_model_data_seconds <best>" and the size loaded;
// `experiments` prints "zem_experiment <exp> <seconds> <datasets> <MB of
// values>" per experiment, then "zem_experiments_seconds", "zem_values_mb"
// and "zem_peak_rss_mb" (the process's peak resident size).
// bench/model_load.sh sets the same files beside xarray.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/model_reader.hpp"

namespace {

constexpr double kLat0 = 30.0, kLat1 = 72.0, kLon0 = -25.0, kLon1 = 45.0, kStep = 0.25;

std::vector<double> axis(double from, double to) {
    std::vector<double> out;
    for (double x = from; x <= to + 1e-9; x += kStep) out.push_back(x);
    return out;
}

void write_year(const std::filesystem::path& mod_path) {
    const auto dir = mod_path / "bench";
    std::filesystem::create_directories(dir);
    const auto lat = axis(kLat0, kLat1), lon = axis(kLon0, kLon1);
    for (int month = 1; month <= 12; ++month) {
        const int days = zem::days_in_month(2023, month);
        const auto name = fmt::format("bench_2023{0:02d}01-2023{0:02d}{1:02d}_O3.nc", month, days);
        if (std::filesystem::exists(dir / name)) continue;
        const std::size_t steps = static_cast<std::size_t>(days) * 24;
        std::vector<double> step(steps);
        for (std::size_t i = 0; i < steps; ++i) step[i] = static_cast<double>(i);
        std::vector<float> v(steps * lat.size() * lon.size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 30.0f + static_cast<float>(i % 997) * 0.01f;
        zem::Dataset ds;
        ds.set_coord("time", zem::Variable::scalar(0.0, {{"units", fmt::format("hours since 2023-{:02d}-01", month)},
                                                          {"standard_name", "forecast_reference_time"}}));
        ds.set_coord("step", zem::Variable("step", step, {{"units", "hours"}}));
        ds.set_coord("lat", zem::Variable("lat", lat, {{"units", "degrees_north"}}));
        ds.set_coord("lon", zem::Variable("lon", lon, {{"units", "degrees_east"}}));
        ds.set_data_var("O3", zem::Variable({"step", "lat", "lon"}, {steps, lat.size(), lon.size()}, std::move(v),
                                            {{"units", "kg kg-1"}}));
        zem::write_netcdf(ds, (dir / name).string());
        std::printf("wrote %s\n", (dir / name).c_str());
    }
}

int run(const std::string& mod_path, int repeats) {
    double best = 1e300;
    std::size_t n = 0, values = 0;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto got = zem::model_reader::load_model_data({.exp = "bench",
                                                             .var = "O3",
                                                             .mod_path = mod_path,
                                                             .start_date = *zem::make_timestamp(2023, 1, 1),
                                                             .end_date = *zem::make_timestamp(2023, 12, 31),
                                                             .max_workers = 8});
        // The year is one file per month: all twelve overlap, none covers it.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        n = got.size();
        values = 0;
        for (const auto& [key, ds] : got) values += ds["O3"].size();
    }
    std::printf("datasets %zu, values %zu\n", n, values);
    std::printf("zem_load_model_data_seconds %.4f\n", best);
    return n == 12 ? 0 : 1;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::size_t value_bytes(const zem::Dataset& ds) {
    std::size_t bytes = 0;
    for (const auto& name : ds.variable_names()) {
        std::visit([&](const auto& a) { bytes += a.size() * sizeof(a[0]); }, ds[name].data());
    }
    return bytes;
}

int experiments(const std::string& mod_path, const std::string& var, const std::string& start,
                const std::string& end, const std::vector<std::string>& exps) {
    const auto start_date = zem::parse_timestamp(start);
    const auto end_date = zem::parse_timestamp(end);
    if (!start_date || !end_date) {
        std::fprintf(stderr, "model_load: dates as YYYY-MM-DD\n");
        return 2;
    }
    // Grown one experiment at a time, without reserving: a vector that
    // copied its elements when it grows would hold two experiments' fields
    // for a moment.
    std::vector<zem::model_reader::ModelDatasets> loaded;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t total_bytes = 0;
    for (const auto& exp : exps) {
        const auto t1 = std::chrono::steady_clock::now();
        loaded.push_back(zem::model_reader::load_model_data(
            {.exp = exp, .var = var, .mod_path = mod_path, .start_date = *start_date, .end_date = *end_date}));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        std::size_t bytes = 0;
        for (const auto& [key, ds] : loaded.back()) bytes += value_bytes(ds);
        total_bytes += bytes;
        std::printf("zem_experiment %s %.4f %zu %.1f\n", exp.c_str(), s, loaded.back().size(),
                    static_cast<double>(bytes) / 1048576.0);
        if (loaded.back().empty()) return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("zem_experiments_seconds %.4f\n", s);
    std::printf("zem_values_mb %.1f\n", static_cast<double>(total_bytes) / 1048576.0);
    std::printf("zem_peak_rss_mb %.1f\n", peak_rss_mb());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "write") {
        write_year(argv[2]);
        return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "run") return run(argv[2], argc >= 4 ? std::stoi(argv[3]) : 3);
    if (argc >= 7 && std::string(argv[1]) == "experiments") {
        return experiments(argv[2], argv[3], argv[4], argv[5], std::vector<std::string>(argv + 6, argv + argc));
    }
    std::fprintf(stderr,
                 "usage: model_load write|run <mod_path> [repeats]\n"
                 "       model_load experiments <mod_path> <var> <start> <end> <exp>...\n");
    return 2;
}

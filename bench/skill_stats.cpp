// Statistics of 1,000 stations x 8,760 hours x 3 experiments (target: under
// one second): the statistics table of one collocated table holding every
// station, and the regional statistics pooled from the station-wise
// dictionary, as the station time-series plots call them. About 5% of the
// observations and model values are missing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/base/time.hpp"
#include "zem/stats/skill_stats.hpp"

namespace {

// Together with kHours this gives 8.76 million rows. Both constants also enter the item counts
// below, so the reported rates follow any change made here.
constexpr std::size_t kStations = 1000;
constexpr std::size_t kHours = 8760;
const std::vector<std::string> kExperiments = {"exp1", "exp2", "exp3"};

// Deterministic uniform numbers in [0, 1).
struct Random {
    // The seed is fixed, so each new Random replays the same sequence and the data are equal from
    // run to run.
    std::uint64_t state = 42;
    double operator()() {
        // This is the SplitMix64 generator: the state advances by an odd constant, wrapping at 64
        // bits, and the shifts and multiplications mix a copy of it. Only the addition changes the
        // state.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        // Dropping 11 bits leaves 53, as many as a double holds exactly. Scaling by 2^-53 then
        // gives at most 1 - 2^-53, so 1 itself is not reached.
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }
};

double maybe_missing(Random& rnd, double v) {
    // One number is drawn whether or not the value is dropped, so a gap does not shift the numbers
    // that follow.
    return rnd() < 0.05 ? std::numeric_limits<double>::quiet_NaN() : v;
}

// One station's columns: time, O3_obs, O3_exp1..3.
zem::Table station_series(Random& rnd) {
    const zem::Timestamp start = zem::parse_timestamp("2020-01-01").value();
    std::vector<zem::Timestamp> time(kHours);
    std::vector<double> obs(kHours);
    std::vector<std::vector<double>> mod(kExperiments.size(), std::vector<double>(kHours));
    for (std::size_t h = 0; h < kHours; ++h) {
        time[h] = start + std::chrono::hours(h);
        const double o = 30.0 + 20.0 * rnd();
        obs[h] = maybe_missing(rnd, o);
        // The model value is built from o and not from obs[h], which may be NaN, so gaps in the
        // model and in the observations are independent. The noise is drawn before the call and
        // the gap test inside it. Values lie between 27 and 53.
        for (auto& m : mod) m[h] = maybe_missing(rnd, 0.9 * o + 4.0 + 8.0 * (rnd() - 0.5));
    }
    zem::Table t{{"time", zem::Column(time)}, {"O3_obs", std::move(obs)}};
    // The model vectors are moved out here, so mod must not be read afterwards.
    for (std::size_t e = 0; e < kExperiments.size(); ++e) t.set("O3_" + kExperiments[e], std::move(mod[e]));
    return t;
}

const zem::skill_stats::StationWiseDictionary& dictionary() {
    // Built once, on the first call, and shared by both benchmarks. A single generator runs
    // through all stations, so each station gets different numbers.
    static const zem::skill_stats::StationWiseDictionary data = [] {
        Random rnd;
        zem::skill_stats::StationWiseDictionary d;
        for (std::size_t s = 0; s < kStations; ++s) {
            zem::skill_stats::StationEntry entry;
            entry.info = zem::Value{{"site_id", fmt::format("ST{:04}", s)}};
            entry.series = station_series(rnd);
            d[zem::Value(fmt::format("ST{:04}", s))] = std::move(entry);
        }
        return d;
    }();
    return data;
}

const zem::Table& collocated_table() {
    // Stacks the dictionary's own series, so both benchmarks work on the same numbers. The
    // stations carry no id column here, and each time therefore occurs 1000 times.
    static const zem::Table table = [] {
        std::vector<zem::Table> parts;
        for (const auto& [id, station] : dictionary()) parts.push_back(station.series);
        return zem::Table::concat(parts);
    }();
    return table;
}

void BM_StatisticsTableWithObservationRow(benchmark::State& state) {
    // Fetching the table before the loop keeps the cost of building it out of the measured
    // iterations.
    const zem::Table& df = collocated_table();
    const zem::Value metadata{{"SID", "REGIONAL"}, {"NAME", "Regional Mean"}};
    for (auto _ : state) {
        auto t = zem::skill_stats::compute_statistics_from_collocated_df_with_obs_entry(
            {.df = df, .station_metadata = metadata, .variable = "O3", .experiments = kExperiments, .tavg = "raw"});
        benchmark::DoNotOptimize(t);
    }
    // An item is one station, hour and experiment, missing ones included: 26.28 million per
    // iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStations * kHours * kExperiments.size()));
}

void BM_RegionalStatistics(benchmark::State& state) {
    const auto& data = dictionary();
    for (auto _ : state) {
        auto t = zem::skill_stats::compute_regional_statistics(data, "O3", "raw");
        benchmark::DoNotOptimize(t);
    }
    // Counts items as the table benchmark does, so the two rates can be compared directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStations * kHours * kExperiments.size()));
}

}  // namespace

BENCHMARK(BM_StatisticsTableWithObservationRow)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RegionalStatistics)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();

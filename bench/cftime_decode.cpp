// Decoding speed of numeric CF times: 10 million values per run (target:
// well under one second), for the fast Gregorian path, a calendar that goes
// through calendar fields, and the plain field decoding.
#include <benchmark/benchmark.h>

#include <vector>

#include "zem/data/cftime.hpp"

namespace {

constexpr size_t kCount = 10'000'000;

// Hourly steps with a fractional part now and then, as model files carry.
const std::vector<double>& hourly_values() {
    static const std::vector<double> values = [] {
        std::vector<double> v(kCount);
        for (size_t i = 0; i < kCount; ++i) v[i] = static_cast<double>(i) * 0.25;
        return v;
    }();
    return values;
}

void decode_timestamps_run(benchmark::State& state, const char* units, const char* calendar) {
    const auto& values = hourly_values();
    for (auto _ : state) {
        auto out = zem::data::cftime::decode_timestamps(values, units, calendar);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

void BM_DecodeTimestampsStandard(benchmark::State& state) {
    decode_timestamps_run(state, "hours since 1900-01-01 00:00:0.0", "standard");
}
void BM_DecodeTimestampsNoleap(benchmark::State& state) {
    decode_timestamps_run(state, "hours since 1900-01-01", "noleap");
}

void BM_DecodeTimestampsInt64(benchmark::State& state) {
    std::vector<int64_t> values(kCount);
    for (size_t i = 0; i < kCount; ++i) values[i] = static_cast<int64_t>(i);
    for (auto _ : state) {
        auto out = zem::data::cftime::decode_timestamps(std::span<const int64_t>(values),
                                                        "minutes since 1900-01-01", "standard");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

void BM_DecodeFields360Day(benchmark::State& state) {
    const auto& values = hourly_values();
    for (auto _ : state) {
        auto out = zem::data::cftime::decode(values, "hours since 1900-01-01", "360_day");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

}  // namespace

BENCHMARK(BM_DecodeTimestampsStandard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTimestampsNoleap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTimestampsInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFields360Day)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

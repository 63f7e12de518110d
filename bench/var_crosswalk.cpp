// The variable catalogue on the sample tool home: building it and loading
// every registered table (target: under 50 ms), resolving an exact or bare
// name (under 2 us) and a GRIB code that scans every loaded table (under 2 ms).
#include <benchmark/benchmark.h>

#include "zem/base/log.hpp"
#include "zem/catalogue/var_crosswalk.hpp"

namespace {

const char* kHome = ZEM_BENCH_SOURCE_DIR "/share/zem/home";

void BM_BuildAndLoadEveryTable(benchmark::State& state) {
    zem::log::set_level(zem::log::Level::critical);
    std::size_t n = 0;
    for (auto _ : state) {
        zem::var_crosswalk::VarCrosswalkManager m(kHome);
        for (const auto& [key, entry] : m.table_registry) m._load_table_by_key(key);
        n = m._master_index.size();
    }
    state.counters["indexed"] = static_cast<double>(n);
}
BENCHMARK(BM_BuildAndLoadEveryTable)->Unit(benchmark::kMillisecond);

zem::var_crosswalk::VarCrosswalkManager& loaded() {
    static zem::var_crosswalk::VarCrosswalkManager* m = [] {
        zem::log::set_level(zem::log::Level::critical);
        auto* p = new zem::var_crosswalk::VarCrosswalkManager(kHome);
        for (const auto& [key, entry] : p->table_registry) p->_load_table_by_key(key);
        return p;
    }();
    return *m;
}

void BM_ResolveExact(benchmark::State& state) {
    auto& m = loaded();
    for (auto _ : state) benchmark::DoNotOptimize(m.resolve_variable_for_mars("sfc_O3"));
}
BENCHMARK(BM_ResolveExact);

void BM_ResolveBareName(benchmark::State& state) {
    auto& m = loaded();
    for (auto _ : state) benchmark::DoNotOptimize(m.resolve_variable_for_mars("pl:O3"));
}
BENCHMARK(BM_ResolveBareName);

void BM_ResolveGribCode(benchmark::State& state) {
    auto& m = loaded();
    // Found in the middle of the parameter database.
    for (auto _ : state) benchmark::DoNotOptimize(m.resolve_variable_for_mars("211.210"));
}
BENCHMARK(BM_ResolveGribCode)->Unit(benchmark::kMicrosecond);

void BM_ResolveGribMiss(benchmark::State& state) {
    auto& m = loaded();
    // No record has this code: the scan passes every record of every loaded table.
    for (auto _ : state) benchmark::DoNotOptimize(m.resolve_variable_for_mars("999.999"));
}
BENCHMARK(BM_ResolveGribMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

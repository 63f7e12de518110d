// Loading the full parameter database of the sample tool home.
#include <benchmark/benchmark.h>

#include "zem/base/log.hpp"
#include "zem/catalogue/param_tables.hpp"

namespace {

const char* kDatabase = ZEM_BENCH_SOURCE_DIR "/share/zem/home/config/tables/model_variables/ifs-param-db.csv";

void BM_LoadParameterDatabase(benchmark::State& state) {
    // Set before the loop, so messages below warning level neither print nor add to the measured
    // time.
    zem::log::set_level(zem::log::Level::warning);
    std::size_t n = 0;
    for (auto _ : state) {
        // Built and destroyed in each pass, so the measured time covers loading the file, the
        // lookup below and freeing the table.
        zem::param_tables::IFSParameterTable table(kDatabase);
        n = table.variables.size();
        benchmark::DoNotOptimize(table.get_by_name("go3"));
    }
    state.counters["variables"] = static_cast<double>(n);
}
BENCHMARK(BM_LoadParameterDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

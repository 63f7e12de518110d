// Reading a 200 MB float variable: open_netcdf against the plain netCDF-C
// read of the same variable into a buffer (target: at most 1.2 times the
// plain read). The file (netCDF-4, 50 million float32 values, one in 97 a
// fill value) is written once under $TMPDIR/zem-bench and reused; the
// benchmarks read it from the page cache. The last lines print the ratios
// of the median times, against the plain read into a new buffer and against
// the same read into a buffer with huge pages (zem's storage asks for them,
// which saves most of the page faults of a fresh 200 MB buffer).
#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zem/data/netcdf/netcdf.hpp"

namespace {

constexpr std::size_t kRows = 5000, kCols = 10000;  // 50M floats = 200 MB

const std::string& bench_file() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / "zem-bench";
        std::filesystem::create_directories(dir);
        const auto file = dir / "netcdf_read_200mb.nc";
        if (!std::filesystem::exists(file) || std::filesystem::file_size(file) < kRows * kCols * sizeof(float)) {
            std::vector<float> v(kRows * kCols);
            for (std::size_t i = 0; i < v.size(); ++i) {
                v[i] = i % 97 == 0 ? std::nanf("") : static_cast<float>(i % 1000) * 0.5f;
            }
            zem::Dataset ds;
            zem::Variable var({"y", "x"}, {kRows, kCols}, std::move(v), zem::Value{{"units", "ppb"}});
            var.encoding["_FillValue"] = -999.0;
            ds.set_data_var("field", std::move(var));
            zem::write_netcdf(ds, file.string());
        }
        return file.string();
    }();
    return path;
}

// The plain netCDF-C read of the variable into a buffer from `make_buffer`.
template <class MakeBuffer>
void plain_read(benchmark::State& state, MakeBuffer make_buffer) {
    const std::string& path = bench_file();
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(zem::netcdf_mutex());
        int ncid = -1, varid = -1;
        if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR || nc_inq_varid(ncid, "field", &varid) != NC_NOERR) {
            state.SkipWithError("cannot open the benchmark file");
            break;
        }
        auto buf = make_buffer();
        nc_get_var_float(ncid, varid, &buf[0]);
        nc_close(ncid);
        benchmark::DoNotOptimize(&buf[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kCols * sizeof(float)));
}

void BM_PlainNetcdfRead(benchmark::State& state) {
    plain_read(state, [] { return std::unique_ptr<float[]>(new float[kRows * kCols]); });
}

// The same read into a buffer marked for huge pages, as zem's storage is:
// the part of the difference that is the allocation strategy.
void BM_PlainNetcdfReadHugePages(benchmark::State& state) {
    plain_read(state, [] { return zem::Array<float>(kRows * kCols); });
}

void BM_OpenNetcdf(benchmark::State& state) {
    const std::string& path = bench_file();
    for (auto _ : state) {
        zem::Dataset ds = zem::open_netcdf(path);
        benchmark::DoNotOptimize(ds["field"].values<float>().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * kCols * sizeof(float)));
}

BENCHMARK(BM_PlainNetcdfRead)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_PlainNetcdfReadHugePages)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_OpenNetcdf)->Unit(benchmark::kMillisecond)->Repetitions(7)->UseRealTime();

// Keeps the console output and remembers the median real times.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto plain = reporter.medians.find("BM_PlainNetcdfRead");
    const auto ours = reporter.medians.find("BM_OpenNetcdf");
    const auto huge = reporter.medians.find("BM_PlainNetcdfReadHugePages");
    if (plain != reporter.medians.end() && ours != reporter.medians.end() && plain->second > 0) {
        std::printf("open_netcdf / plain netCDF-C read (median real time): %.2f (target <= 1.20)\n",
                    ours->second / plain->second);
    }
    if (huge != reporter.medians.end() && ours != reporter.medians.end() && huge->second > 0) {
        std::printf("open_netcdf / plain read into a huge-page buffer: %.2f\n", ours->second / huge->second);
    }
    benchmark::Shutdown();
    return 0;
}

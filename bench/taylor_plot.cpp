// Time to compute the Taylor statistics of 8 experiments of 10,000 pairs
// each from a collocated table and draw and save their diagram as a 150-dpi
// PNG through taylor_charts::plot_taylor_experiments.
// Usage: taylor_plot [repetitions] [output folder]
// Prints "zem_taylor_png_ms <median>"; bench/scatter_taylor_vs_matplotlib.sh
// runs it beside the same work done with numpy and matplotlib.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "zem/charts/taylor_charts.hpp"

int main(int argc, char** argv) {
    using namespace zem;
    // At least one timed run is kept whatever the argument says, because the median below needs an
    // element to read.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    log::set_level(log::Level::error);

    // The same deterministic columns as bench/scatter_taylor_matplotlib.py.
    const int n = 10000;
    // A list of pairs lets the columns be added one by one, observations first, before the table
    // is made from them.
    std::vector<std::pair<std::string, Column>> cols;
    std::vector<double> obs;
    // A slow wave with a period of about 628 rows plus a fast ripple keeps the observations
    // between 15 and 65.
    for (int i = 0; i < n; ++i) obs.push_back(40 + 15 * std::sin(i * 0.01) + 10 * std::sin(i * 12.9898) * std::cos(i * 78.233));
    cols.push_back({"O3_obs", Column(obs)});
    std::vector<std::string> experiments;
    for (int e = 0; e < 8; ++e) {
        std::vector<double> m;
        // Both the gain and the noise grow with e, so the experiments differ in spread and
        // correlation and their points fall at different places in the diagram. The first has gain
        // 0.6 and noise 3, the last gain 1.3 and noise 17. The noise frequency also changes with
        // e.
        for (int i = 0; i < n; ++i) m.push_back((0.6 + 0.1 * e) * obs[i] + 10 + (3 + 2 * e) * std::sin(i * (1.1 + e)));
        // The name has to be added before the column, since the next line reads it back to form
        // names such as O3_exp1.
        experiments.push_back("exp" + std::to_string(e + 1));
        cols.push_back({"O3_" + experiments.back(), Column(m)});
    }
    const Table table(cols);
    taylor_charts::DatasetsByExp datasets;
    // Indexing inserts exp1 with an empty value. The pairs themselves are in the collocated table,
    // which the call receives with use_collocation set.
    datasets["exp1"];
    const Value config = {{"dpi", 150}, {"unit_to", "ug/m3"}, {"obs_type", "ebas"}};
    // The table is ready before the clock starts, but the statistics are computed inside this
    // call, so each timing covers both statistics and drawing. The call gets pointers to datasets
    // and table, which must outlive it.
    auto draw = [&] {
        taylor_charts::plot_taylor_experiments({.experiments = experiments,
                                                .ref_exp = "OBS",
                                                .exp_labels = nullptr,
                                                .variable = "O3",
                                                .config = config,
                                                .output_base = (dir / "zem_taylor").string(),
                                                .region = "EU",
                                                .start_date = *make_timestamp(2018, 1, 1),
                                                .end_date = *make_timestamp(2018, 12, 31),
                                                .time_avg = std::string("daily"),
                                                .datasets_mod_by_exp = &datasets,
                                                .station_timeseries_obs = &table,
                                                .use_collocation = true});
    };
    draw();  // warm-up: fonts, PLplot driver
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        draw();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // After sorting, the middle element is the median. It is less affected by one slow run than a
    // mean would be.
    std::printf("zem_taylor_png_ms %.2f\n", ms[ms.size() / 2]);
    return 0;
}

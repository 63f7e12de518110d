#include "zem/taylor_charts.hpp"

#include "zem/base/errors.hpp"

namespace zem::taylor_charts {

void plot_taylor_experiments(const plot_taylor_experiments_args&) {
    throw NotImplementedError("plot_taylor_experiments is not available yet");
}

std::optional<TaylorStats> _calculate_taylor_statistics(const std::vector<double>&, const std::vector<double>&,
                                                        const std::string&, bool) {
    throw NotImplementedError("_calculate_taylor_statistics is not available yet");
}

void _create_taylor_diagram(const _create_taylor_diagram_args&) {
    throw NotImplementedError("_create_taylor_diagram is not available yet");
}

std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args&) {
    throw NotImplementedError("_extract_experiment_data is not available yet");
}

std::optional<std::vector<double>> _extract_observation_data(const Table*, const std::string&,
                                                             const std::optional<std::vector<double>>&, bool) {
    throw NotImplementedError("_extract_observation_data is not available yet");
}

}  // namespace zem::taylor_charts

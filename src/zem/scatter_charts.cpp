/*
 * Answers whether a conversion between two units is listed as additive, by a search through
 * _ADDITIVE_UNIT_PAIRS; the plotting and extraction functions throw NotImplementedError with their
 * own name and read none of their arguments.
 */
#include "zem/scatter_charts.hpp"

#include "zem/base/errors.hpp"

namespace zem::scatter_charts {

bool is_additive_unit_pair(std::string_view unit_from, std::string_view unit_to) {
    // The match is exact and has a direction: a listed pair (a, b) does not make (b, a) true, and
    // a unit paired with itself is true only if the table lists it so.
    for (const auto& [from, to] : _ADDITIVE_UNIT_PAIRS)
        if (from == unit_from && to == unit_to) return true;
    return false;
}

void plot_scatter_experiments(const plot_scatter_experiments_args&) {
    throw NotImplementedError("plot_scatter_experiments is not available yet");
}

std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args&) {
    throw NotImplementedError("_extract_experiment_data is not available yet");
}

std::optional<std::vector<double>> _extract_observation_data(const Table*, const std::string&,
                                                             const std::optional<std::vector<double>>&, bool) {
    throw NotImplementedError("_extract_observation_data is not available yet");
}

void _create_scatter_plot(const _create_scatter_plot_args&) {
    throw NotImplementedError("_create_scatter_plot is not available yet");
}

void plot_scatter_from_file(const std::string&, const std::string&, const std::string&,
                            const std::vector<std::string>&) {
    throw NotImplementedError("plot_scatter_from_file is not available yet");
}

}  // namespace zem::scatter_charts

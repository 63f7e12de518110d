#include "zem/stations/averaging.hpp"

#include <string>
#include <vector>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/stats.hpp"

namespace zem::averaging {

Table apply_time_averaging(const Table& df, std::string_view time_avg, std::string_view variable, bool /*debug*/) {
    // The framing is written whenever the logger is at debug level.
    log::frame_start(true, "apply_time_averaging");

    // `time` labels the rows; every other column holds values.
    const Column& times = df["time"];  // KeyError for a table without times
    Table result;
    if (const auto period = period_from_name(time_avg)) {
        // Means of every period, all stations pooled; `time` comes first.
        result = df.resample("time", *period, Agg::mean);
    } else if (time_avg == "mean") {
        // `time` labels the rows and is no value column to average.
        if (variable == "time") throw KeyError(py_repr(variable));
        const Column& column = df[variable];
        const std::vector<double> values = column.to_doubles();
        const double overall = data::stats::nanmean(values);
        result = Table{{"time", times}, {std::string(variable), Column(std::vector<double>(values.size(), overall))}};
    } else {
        result = df;
        result.set_index("time");
        result.reset_index();
    }

    log::frame_end(true, "apply_time_averaging");
    return result;
}

}  // namespace zem::averaging

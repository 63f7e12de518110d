#pragma once
// zem::averaging: time averages of station tables.
#include <string_view>

#include "zem/data/table.hpp"

namespace zem::averaging {

// A new table averaged by `time_avg` (exact, case-sensitive):
//   "daily", "weekly", "monthly", "annual"
//       Pooled means per calendar period of every numeric column (rows of
//       all stations together, missing values skipped), one row per period
//       from the first to the last, labelled as Table::resample labels them
//       (day, Sunday of the week, last day of the month, 31 December, each
//       at 00:00). Columns that hold no numbers (station names, ids as
//       text) are left out. TypeError when `time` does not hold times.
//   "mean"
//       The columns `time` and `variable` only: every input row keeps its
//       time and gets the mean of `variable` over the whole table (missing
//       values skipped; NaN when there are none). KeyError when there is no
//       such column, TypeError when it holds no numbers.
//   anything else ("raw" among them)
//       The table as it is.
// The result has `time` as its first column; `df` must have a `time` column
// (KeyError otherwise). The Start and End framing lines are logged at debug
// level whatever `debug` says (the End line only on success).
Table apply_time_averaging(const Table& df, std::string_view time_avg, std::string_view variable, bool debug);

}  // namespace zem::averaging

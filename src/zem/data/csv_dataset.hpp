#pragma once
// CSV files read straight into a dataset.
#include <filesystem>
#include <string>

#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"

namespace zem {

// Dataset::from_table(read_csv(path, args), {index_column}) without the
// table: the cells are read straight into the dataset's storage, so that a
// large file is never held twice. KeyError when the file has no column
// `index_column`; the reading errors are read_csv's.
Dataset read_csv_into_dataset(const std::filesystem::path& path, const std::string& index_column,
                         const read_csv_args& args = {});

}  // namespace zem

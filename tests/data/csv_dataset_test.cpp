#include "zem/data/csv_dataset.hpp"

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/errors.hpp"

namespace zem {
namespace {

// Same variables in the same order and roles, same dimensions, types and cells.
void expect_same(const Dataset& got, const Dataset& want) {
    EXPECT_EQ(got.variable_names(), want.variable_names());
    EXPECT_EQ(got.coord_names(), want.coord_names());
    EXPECT_EQ(got.dims(), want.dims());
    for (const auto& name : want.variable_names()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(got[name].dims(), want[name].dims());
        EXPECT_EQ(got[name].dtype(), want[name].dtype());
    }
    EXPECT_TRUE(got.to_table() == want.to_table()) << got.to_table().to_string() << "\n" << want.to_table().to_string();
}

// A file read straight into a dataset is the dataset of its table, whatever
// the columns' inferred or given types (numbers turning to text late, whole
// numbers with gaps, booleans, empty columns, times with a format).
TEST(CsvDataset, AsTheDatasetOfTheTable) {
    const auto dir = zem_test::scratch_dir("csv_dataset");
    std::string late_text = "DATEON,n,x,flag,empty,label,mixed\n";
    for (int i = 0; i < 5000; ++i) {
        late_text += fmt::format("01/{:02d}/2024 {:02d}:00:00,{},{},{},,{},{}\n", 1 + i % 28, i % 24, i,
                                 i % 7 == 0 ? std::string() : fmt::format("{}.5", i), i % 2 ? "True" : "False",
                                 i % 3 ? "a" : "NA", i == 4999 ? "text" : std::to_string(i));
    }
    const std::vector<std::pair<std::string, std::string>> files{
        {"late_text", late_text},
        {"bad_times", "DATEON,v\n01/01/2024 00:00:00,1\nnot a time,2\n,3\n"},
        {"no_rows", "DATEON,v\n"},
    };
    const read_csv_args args{.parse_dates = {"DATEON"}, .date_format = "%m/%d/%Y %H:%M:%S"};
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        const auto path = dir / (name + ".csv");
        { std::ofstream(path, std::ios::binary) << text; }
        expect_same(read_csv_into_dataset(path, "DATEON", args), Dataset::from_table(read_csv(path, args), {"DATEON"}));
        expect_same(read_csv_into_dataset(path, "DATEON"), Dataset::from_table(read_csv(path), {"DATEON"}));
    }
    const auto path = dir / "late_text.csv";
    EXPECT_THROW(read_csv_into_dataset(path, "nope"), KeyError);
    expect_same(read_csv_into_dataset(path, "n", {.dtype = {{"x", DType::float64}}}),
                Dataset::from_table(read_csv(path, {.dtype = {{"x", DType::float64}}}), {"n"}));
}

}  // namespace
}  // namespace zem

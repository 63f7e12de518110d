#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "log_checks.hpp"
#include "zem/base/log.hpp"
#include "zem/charts/chart_data.hpp"

using namespace zem;
using namespace zem::chart_data;

namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A field of `nt` times, `nlev` levels along `level_dim` (none: no level),
// 2 x 3 points, float32 values with gaps (one column missing at every time
// and level), the usual coordinates and a scalar one.
Dataset field_dataset(std::size_t nt, std::size_t nlev, const std::string& level_dim) {
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    if (nt) dims.push_back("time"), shape.push_back(nt);
    if (nlev) dims.push_back(level_dim), shape.push_back(nlev);
    dims.insert(dims.end(), {"lat", "lon"});
    shape.insert(shape.end(), {2, 3});
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = (i % 6 == 4) ? kNaNf : static_cast<float>(0.1 * static_cast<double>(i * 7 % 11) + 1e-3 * i);
    }
    if (n > 7) values[7] = kNaNf;
    Dataset ds;
    ds.attrs["title"] = "t";
    if (nt) {
        std::vector<Timestamp> times;
        for (std::size_t t = 0; t < nt; ++t) times.push_back(*make_timestamp(2024, 1, 1 + static_cast<int>(t)));
        ds.set_coord("time", Variable("time", times));
    }
    if (nlev) {
        std::vector<double> levels;
        for (std::size_t k = 0; k < nlev; ++k) levels.push_back(50000.0 + 25000.0 * static_cast<double>(k));
        ds.set_coord(level_dim, Variable(level_dim, levels));
    }
    ds.set_coord("lat", Variable("lat", std::vector<double>{45.0, 46.0}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{5.0, 6.0, 7.0}));
    ds.set_coord("realization", Variable::scalar(0.0));
    ds.set_data_var("go3", Variable(dims, shape, values, Value{{"units", "ppb"}}));
    return ds;
}

// The layer as the dataset operations give it: copy of the variable, level
// (or burden), time average.
Dataset reference_layer(const Dataset& ds, bool burden) {
    Dataset field = ds.subset({"go3"});
    auto has = [&](const char* d) { return field["go3"].has_dim(d); };
    if (burden) {
        if (has("level")) {
            field = field.sum("level", true, 1);
        } else if (has("plev")) {
            field = field.sum("plev", true, 1);
        }
    } else if (has("level")) {
        field = field.isel("level", -1);  // levels rising: the surface is the largest
    } else if (has("plev")) {
        field = field.isel("plev", -1);
    }
    if (has("time")) field = field.mean("time", true);
    return field;
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) != std::isnan(b[i])) return false;
        if (!std::isnan(a[i]) && std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

// The chart data whose step lines are checked.
class ChartDataLog : public zem_test::LogCheckedTest {};

}  // namespace

// The layer taken straight from the stored field equals, bit for bit, the
// one the dataset operations give through copies: for one and several
// levels, either level dimension, the burden, and fields without time or
// level. The step lines name each reduction asked for (the burden even
// when there is no level to integrate).
TEST_F(ChartDataLog, ExperimentLayerEqualsTheDatasetOperations) {
    const std::string burden = "Computing burden (vertical integral) for exp1";
    const std::string surface = "Selecting surface level for exp1";
    const std::string mean = "Averaging over time for exp1";
    struct Case {
        std::size_t nt, nlev;
        std::string level_dim;
        bool burden;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {4, 1, "plev", false, {surface, mean}}, {4, 3, "plev", false, {surface, mean}},
        {4, 2, "level", false, {surface, mean}},  {4, 0, "", false, {mean}},
        {4, 1, "plev", true, {burden, mean}},   {4, 3, "level", true, {burden, mean}},
        {0, 3, "plev", false, {surface}},       {0, 2, "level", true, {burden}},
        {0, 0, "", false, {}},                  {4, 0, "", true, {burden, mean}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "nt=" << c.nt << " nlev=" << c.nlev << " " << c.level_dim
                                          << (c.burden ? " burden" : ""));
        DatasetsByExp by_exp;
        model_reader::ModelDatasets list;
        list.emplace(model_reader::FileDatePath(*make_timestamp(2024, 1, 1), "model.nc"), field_dataset(c.nt, c.nlev, c.level_dim));
        by_exp.emplace("exp1", std::move(list));
        const Dataset& ds = by_exp.at("exp1").begin()->second;
        const Dataset want = reference_layer(ds, c.burden);
        logs->clear();
        const auto got = experiment_layer({.datasets_mod_by_exp = &by_exp, .exp_name = "exp1", .variable = "go3",
                                           .use_burden = c.burden, .region_bounds = std::nullopt},
                                          true);
        std::vector<std::string> steps;
        for (const auto& e : logs->entries()) {
            const std::string& m = e.message;
            if (e.level < log::Level::info) continue;
            if (m.starts_with("Computing") || m.starts_with("Selecting") || m.starts_with("Averaging")) {
                steps.push_back(m);
            }
        }
        EXPECT_EQ(steps, c.steps);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->variable_names(), want.variable_names());
        EXPECT_EQ(got->coord_names(), want.coord_names());
        for (const auto& name : want.variable_names()) {
            SCOPED_TRACE(name);
            const Variable& a = (*got)[name];
            const Variable& b = want[name];
            EXPECT_EQ(a.dims(), b.dims());
            EXPECT_EQ(a.shape(), b.shape());
            EXPECT_EQ(a.dtype(), b.dtype());
            if (a.is_numeric() && b.is_numeric()) {
                EXPECT_TRUE(same_values(a.to_doubles(), b.to_doubles()));
            }
            EXPECT_EQ(a.attrs, b.attrs);
        }
        // The stored field is left as it was.
        EXPECT_EQ(ds["go3"].dtype(), VarType::float32);
    }
}

// A time mean kept for a field is what the layer averages to, for that
// field only (its values' storage and dimensions), wherever the layer is
// the average of the whole field; forgotten, the field is averaged again.
TEST(ChartData, ExperimentLayerTakesTheTimeMeanKeptForItsField) {
    struct Case {
        std::size_t nlev;
        std::string level_dim;
        bool kept_taken;
    };
    for (const Case& c : {Case{0, "", true}, Case{1, "plev", true}, Case{3, "plev", false}}) {
        SCOPED_TRACE(c.level_dim + std::to_string(c.nlev));
        DatasetsByExp by_exp;
        model_reader::ModelDatasets list;
        list.emplace(model_reader::FileDatePath(*make_timestamp(2024, 1, 1), "model.nc"), field_dataset(4, c.nlev, c.level_dim));
        by_exp.emplace("exp1", std::move(list));
        const Dataset& ds = by_exp.at("exp1").begin()->second;
        const Variable& field = ds["go3"];
        auto layer_values = [&] {
            const auto got = experiment_layer({.datasets_mod_by_exp = &by_exp, .exp_name = "exp1", .variable = "go3",
                                               .use_burden = false, .region_bounds = std::nullopt},
                                              false);
            return got ? (*got)["go3"].to_doubles() : std::vector<double>{};
        };
        const std::vector<double> averaged = layer_values();
        // A mean that no average gives: seen only when it is taken.
        Variable marked = field.mean("time", true);
        for (auto& x : marked.mutable_values<double>()) x = 1234.5;
        // Kept for a copy of the field (other storage): not this field's.
        const Variable copy = field;
        chart_data::keep_time_mean(copy, marked);
        EXPECT_TRUE(same_values(layer_values(), averaged));
        chart_data::keep_time_mean(field, marked);
        const std::vector<double> got = layer_values();
        EXPECT_EQ(got.size(), averaged.size());
        if (c.kept_taken) {
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](double x) { return x == 1234.5; }));
        } else {
            EXPECT_TRUE(same_values(got, averaged));
        }
        chart_data::forget_time_means();
        EXPECT_TRUE(same_values(layer_values(), averaged));
    }
}

// A field replaced by its time mean held as one time step gives the layer
// of the field, to the bit, with its attributes and coordinates; the
// dataset keeps one time.
TEST(ChartData, ExperimentLayerOfAHeldTimeMeanIsTheFieldsLayer) {
    struct Case {
        std::size_t nlev;
        std::string level_dim;
    };
    for (const Case& c : {Case{0, ""}, Case{1, "plev"}, Case{3, "plev"}, Case{2, "level"}}) {
        SCOPED_TRACE(c.level_dim + std::to_string(c.nlev));
        auto layer = [](Dataset ds) {
            DatasetsByExp by_exp;
            model_reader::ModelDatasets list;
            list.emplace(model_reader::FileDatePath(*make_timestamp(2024, 1, 1), "model.nc"), std::move(ds));
            by_exp.emplace("exp1", std::move(list));
            auto got = experiment_layer({.datasets_mod_by_exp = &by_exp, .exp_name = "exp1", .variable = "go3",
                                         .use_burden = false, .region_bounds = std::nullopt},
                                        false);
            return got ? *got : Dataset{};
        };
        const Dataset ds = field_dataset(4, c.nlev, c.level_dim);
        Dataset held = ds;
        hold_time_mean(held, "go3", ds["go3"].mean("time", true));
        EXPECT_EQ(held.dim_size("time"), 1u);
        EXPECT_EQ(held["time"].values<OptTime>()[0], ds["time"].values<OptTime>()[0]);
        const Dataset want = layer(ds), got = layer(held);
        ASSERT_EQ(got.variable_names(), want.variable_names());
        for (const auto& name : want.variable_names()) {
            SCOPED_TRACE(name);
            EXPECT_EQ(got[name].dims(), want[name].dims());
            EXPECT_EQ(got[name].dtype(), want[name].dtype());
            EXPECT_EQ(got[name].attrs, want[name].attrs);
            if (want[name].is_numeric()) {
                EXPECT_TRUE(same_values(got[name].to_doubles(), want[name].to_doubles()));
            }
        }
    }
}

TEST(ChartData, ExperimentLayerIsNoneForAMissingExperimentOrVariable) {
    DatasetsByExp by_exp;
    model_reader::ModelDatasets list;
    list.emplace(model_reader::FileDatePath(*make_timestamp(2024, 1, 1), "model.nc"), field_dataset(2, 1, "plev"));
    by_exp.emplace("exp1", std::move(list));
    by_exp.emplace("exp2", model_reader::ModelDatasets{});
    auto layer = [&](const std::string& exp, const std::string& var) {
        return experiment_layer({.datasets_mod_by_exp = &by_exp, .exp_name = exp, .variable = var,
                                 .use_burden = false, .region_bounds = std::nullopt},
                                false);
    };
    EXPECT_FALSE(layer("exp3", "go3").has_value());
    EXPECT_FALSE(layer("exp2", "go3").has_value());
    EXPECT_FALSE(layer("exp1", "no2").has_value());
    EXPECT_TRUE(layer("exp1", "go3").has_value());
}


#pragma once
// Synthetic data and scratch folders for the plot tests.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zem/plot/style.hpp"
#include "zem/plot/ticks.hpp"
#include "test_helpers.hpp"

namespace zem_test {

// A fresh folder in the test area for one test.
inline std::filesystem::path scratch(const std::string& name) {
    std::filesystem::path p = tmp_base() / "plot" / name;
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p;
}

// The gallery of figures kept for looking at (not removed between tests).
inline std::filesystem::path gallery() {
    std::filesystem::path p = tmp_base() / "plot-gallery";
    std::filesystem::create_directories(p);
    return p;
}

// One month of hourly values: observations, two models and an ensemble
// range around them.
struct HourlySeries {
    std::vector<zem::Timestamp> t;
    std::vector<double> obs, mod_a, mod_b, lo, hi;
};

inline HourlySeries hourly_month(unsigned seed = 1, int hours = 24 * 31) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, 1);
    HourlySeries s;
    const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    for (int i = 0; i < hours; ++i) {
        const double d = i / 24.0;
        const double base = 30 + 12 * std::sin(2 * M_PI * (i - 9) / 24.0) + 8 * std::sin(2 * M_PI * d / 7.0);
        s.t.push_back(zem::Timestamp{start} + std::chrono::hours{i});
        s.obs.push_back(std::max(1.0, base + 4 * n(rng)));
        s.mod_a.push_back(std::max(1.0, 0.9 * base + 3 + 2 * n(rng)));
        s.mod_b.push_back(std::max(1.0, 1.15 * base - 4 + 2 * n(rng)));
        s.lo.push_back(std::max(0.5, 0.8 * base - 3));
        s.hi.push_back(1.2 * base + 3);
    }
    return s;
}

// Restores the default style around each test.
struct StyleGuard {
    StyleGuard() { zem::plot::testing::reset_style(); }
    ~StyleGuard() { zem::plot::testing::reset_style(); }
};

}  // namespace zem_test

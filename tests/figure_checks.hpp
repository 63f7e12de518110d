#pragma once
// A log-checked test fixture that also keeps the record of every figure
// closed during the test and gives each test its own scratch folder; the
// process-wide plot style is reset after each test.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "log_checks.hpp"
#include "test_helpers.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"

namespace zem_test {

class FigureCheckedTest : public LogCheckedTest {
protected:
    // `prefix` starts the name of each test's scratch folder.
    explicit FigureCheckedTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        LogCheckedTest::SetUp();
        dir = zem_test::scratch_dir(prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        zem::plot::testing::set_close_observer([this](const zem::plot::FigureRecord& r) { closed.push_back(r); });
    }
    void TearDown() override {
        zem::plot::testing::set_close_observer({});
        zem::plot::testing::reset_style();
        LogCheckedTest::TearDown();
    }

    std::filesystem::path dir;               // this test's scratch folder
    std::vector<zem::plot::FigureRecord> closed;  // the figures closed so far, in order

private:
    std::string prefix_;
};

}  // namespace zem_test

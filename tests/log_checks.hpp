#pragma once
// A test fixture that captures every log record of the process-wide logger
// (from debug level on) and asks questions about them.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zem/base/log.hpp"

namespace zem_test {

class LogCheckedTest : public ::testing::Test {
protected:
    void SetUp() override { logs = zem::log::testing::capture(zem::log::Level::debug); }
    void TearDown() override { zem::log::testing::reset(); }

    // True when a record of exactly `level` has exactly this message.
    bool logged(zem::log::Level level, const std::string& message) const {
        for (const auto& e : logs->entries()) {
            if (e.level == level && e.message == message) return true;
        }
        return false;
    }
    // True when a record of exactly `level` begins with `prefix`.
    bool logged_prefix(zem::log::Level level, const std::string& prefix) const {
        for (const auto& e : logs->entries()) {
            if (e.level == level && e.message.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // The number of records at `level` or above.
    std::size_t count_at_least(zem::log::Level level) const {
        std::size_t n = 0;
        for (const auto& e : logs->entries()) n += static_cast<int>(e.level) >= static_cast<int>(level);
        return n;
    }
    // The messages at `level` or above, in order.
    std::vector<std::string> messages_at_least(zem::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& e : logs->entries()) {
            if (static_cast<int>(e.level) >= static_cast<int>(level)) out.push_back(e.message);
        }
        return out;
    }
    // The messages of exactly `level`, in order.
    std::vector<std::string> messages_at(zem::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& e : logs->entries()) {
            if (e.level == level) out.push_back(e.message);
        }
        return out;
    }

    std::shared_ptr<zem::log::CaptureHandler> logs;
};

}  // namespace zem_test

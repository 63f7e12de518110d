/*
 * Checks that the version is three dotted numbers, the release date is written YYYY-MM-DD and the
 * distribution is not empty.
 */
#include <gtest/gtest.h>

#include "zem/base/regex.hpp"
#include "zem/support/version.hpp"

TEST(Version, TextsHaveTheirShapes) {
    using namespace zem::version;
    EXPECT_TRUE(zem::Regex(R"(\d+\.\d+\.\d+)").fullmatch(ZEM_VERSION)) << ZEM_VERSION;
    EXPECT_TRUE(zem::Regex(R"(\d{4}-\d{2}-\d{2})").fullmatch(ZEM_RELEASE_DATE)) << ZEM_RELEASE_DATE;
    EXPECT_FALSE(ZEM_DISTRIBUTION.empty());
}

/*
 * Checks searching, capturing and replacing, and that bad patterns and runaway matches end in
 * errors.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/regex.hpp"

using namespace zem;

TEST(Regex, SearchMatchAndGroups) {
    Regex re(R"((?<exp>\w+)_(\d{8})-(\d{8})_(\w+)\.nc)");
    auto m = re.search("path/exp1_20180101-20181231_O3.nc");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(2), "20180101");
    EXPECT_EQ(m->named("exp"), "exp1");
    // match must begin at the first character, and \w+ cannot pass the slash after "path".
    EXPECT_FALSE(re.match("path/exp1_20180101-20181231_O3.nc"));
    EXPECT_TRUE(re.fullmatch("exp1_20180101-20181231_O3.nc"));
    EXPECT_FALSE(re.fullmatch("exp1_20180101-20181231_O3.ncx"));

    Regex opt("a(b)?c");
    auto m2 = opt.search("xac");
    ASSERT_TRUE(m2);
    // The optional group took no part, so it is unset.
    EXPECT_FALSE(m2->groups[1]);
}

TEST(Regex, FindAllReplaceAndFlags) {
    Regex num(R"(\d+)");
    auto all = num.find_all("a1 b22 c333");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].str(), "333");
    EXPECT_EQ(Regex("(\\w)(\\d)").replace_all("a1 b2", "$2$1"), "1a 2b");
    // Three empty matches: at 0, 1 and the end.
    EXPECT_EQ(Regex("x*").find_all("ab").size(), 3u);
    EXPECT_TRUE(Regex("ebas", Regex::icase).search("EBAS-Hourly"));
    EXPECT_THROW(Regex("(unclosed"), ValueError);
}

TEST(Regex, CatastrophicBacktrackingEndsWithAnError) {
    const std::string subject(1 << 20, 'a');
    Regex evil("^(a+)+$");
    const auto t0 = std::chrono::steady_clock::now();
    // The final b makes $ fail, so the many ways to split the run of a's would all be tried.
    EXPECT_THROW(evil.search(subject + "b"), RuntimeError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

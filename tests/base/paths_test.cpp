/*
 * Checks the test for a single path name, its throwing form, and the expansion of ~ and of
 * environment variables. The expansion tests set the variables they read beforehand, since the
 * environment is shared by the whole process.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/base/paths.hpp"

using namespace zem;

TEST(Paths, SingleComponentCheck) {
    // The length 3 keeps the zero byte inside the last string; built from the literal alone it
    // would end after "a".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", "a/", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_single_component(bad)) << bad;
    }
    // "..." is an ordinary name; only "." and ".." are special.
    for (const std::string& good : std::vector<std::string>{"ebas", "O3", "...", ".hidden", "a b", "ghost-ebas_1.4"}) {
        EXPECT_TRUE(is_single_component(good)) << good;
    }
}

TEST(Paths, RequireSingleComponentThrowsTheCallersMessage) {
    int asked = 0;
    auto message = [&] {
        ++asked;
        return std::string("exp must be one name");
    };
    for (const std::string& good : std::vector<std::string>{"exp1", "..."}) {
        EXPECT_NO_THROW(require_single_component(good, message)) << good;
    }
    EXPECT_EQ(asked, 0);  // the text is made only for a name that fails
    for (const std::string& bad : std::vector<std::string>{"", "..", "a/b", std::string("a\0b", 3)}) {
        try {
            require_single_component(bad, message);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "exp must be one name");
        }
    }
    // Four bad names, one call each: the message is built once per failure.
    EXPECT_EQ(asked, 4);
}

TEST(Paths, ExpandUser) {
    setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(expanduser("~"), "/home/tester");
    EXPECT_EQ(expanduser("~/zem/config"), "/home/tester/zem/config");
    EXPECT_EQ(expanduser("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(expanduser("~root/x"), "/root/x");
    EXPECT_EQ(expanduser("~no_such_user_zem/x"), "~no_such_user_zem/x");
    setenv("HOME", "/", 1);
    // The slash of HOME is not doubled, so the result is /x and not //x.
    EXPECT_EQ(expanduser("~/x"), "/x");
}

TEST(Paths, ExpandVarsLeavesUnknownAsWritten) {
    setenv("ZEM_T_A", "alpha", 1);
    unsetenv("ZEM_T_NONE");
    EXPECT_EQ(expandvars("$ZEM_T_A/x"), "alpha/x");
    EXPECT_EQ(expandvars("${ZEM_T_A}b"), "alphab");
    EXPECT_EQ(expandvars("$ZEM_T_NONE/${ZEM_T_NONE}"), "$ZEM_T_NONE/${ZEM_T_NONE}");
    // A dollar sign with no name after it, or with an unclosed brace, stays as written.
    EXPECT_EQ(expandvars("cost $ 5 and ${unclosed"), "cost $ 5 and ${unclosed");
    EXPECT_EQ(expandvars("$"), "$");
}

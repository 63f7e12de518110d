/*
 * Feeds INI text to Parser and checks section lists, option lists, interpolated and raw values,
 * and the kind of error raised. Malformed text fails while read_string runs, whereas a broken
 * %(...)s reference is read without complaint and fails only when get asks for that key.
 */
#include "zem/base/ini.hpp"

#include <gtest/gtest.h>

using zem::ini::Parser;

TEST(Ini, SectionsKeysAndContinuations) {
    Parser p;
    p.read_string(
        "# comment\n"
        "; another\n"
        "\n"
        "[DEFAULT]\n"
        "base = /data\n"
        "[Paths]\n"
        "  Out Dir = %(base)s/out  \n"
        "note: a # not a comment ; either\n"
        "multi = first\n"
        "    second\n"
        "\n"
        "    third\n"
        "pct = 100%%\n"
        "[paths]\n"
        "x=1\n");
    EXPECT_EQ(p.sections(), (std::vector<std::string>{"Paths", "paths"}));
    EXPECT_TRUE(p.has_section("Paths"));
    EXPECT_FALSE(p.has_section("PATHS"));
    // Keys come back lower-cased in file order, and base, inherited from [DEFAULT], follows the
    // section's own keys.
    EXPECT_EQ(p.options("Paths"), (std::vector<std::string>{"out dir", "note", "multi", "pct", "base"}));
    EXPECT_TRUE(p.has_option("Paths", "OUT DIR"));
    EXPECT_TRUE(p.has_option("paths", "base"));
    EXPECT_FALSE(p.has_option("nope", "base"));
    EXPECT_EQ(p.get("Paths", "out dir"), "/data/out");
    EXPECT_EQ(p.get("Paths", "note"), "a # not a comment ; either");
    // The blank line does not end the value, because an indented line follows it; it is dropped
    // rather than kept as an empty line.
    EXPECT_EQ(p.get("Paths", "multi"), "first\nsecond\nthird");
    EXPECT_EQ(p.get("Paths", "pct"), "100%");
    EXPECT_EQ(p.get_raw("Paths", "pct"), "100%%");
    EXPECT_THROW(p.get("Paths", "missing"), zem::KeyError);
}

TEST(Ini, ParseFailures) {
    for (const char* text : {
             "key = value\n",                  // before any header
             "[a]\nno separator here\n",       // neither key nor header
             "[a]\nx=1\n[a]\n",                // repeated header
             "[a]\nKey=1\nkey=2\n",            // repeated key
             "[a]\n = 1\n",                    // empty key
             "[a]\n[b]\nsfc_O3\n",
         }) {
        Parser p;
        EXPECT_THROW(p.read_string(text), zem::ini::ParseError) << text;
    }
}

TEST(Ini, InterpolationFailures) {
    Parser p;
    p.read_string(
        "[s]\n"
        "bare = 50%\n"
        "bad = %(x\n"
        "missing = %(nope)s\n"
        "self = %(self)s\n"
        "a = %(b)s\n"
        "b = %(a)s\n"
        "c0 = end\n"
        "c1 = %(c0)s\n"
        "c2 = %(c1)s\n"
        "c3 = %(c2)s\n"
        "c4 = %(c3)s\n"
        "c5 = %(c4)s\n"
        "c6 = %(c5)s\n"
        "c7 = %(c6)s\n"
        "c8 = %(c7)s\n"
        "c9 = %(c8)s\n"
        "c10 = %(c9)s\n"
        "c11 = %(c10)s\n");
    for (const char* key : {"bare", "bad", "missing", "self", "a", "c11"}) {
        EXPECT_THROW(p.get("s", key), zem::ini::InterpolationError) << key;
    }
    // Reaching "end" from c10 takes ten nested replacements, c10 to c9 and so on down to c0. The
    // c11 case above needs eleven and is refused, so these two keys pin the exact depth limit.
    EXPECT_EQ(p.get("s", "c10"), "end");
}

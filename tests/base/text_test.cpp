/*
 * Checks how values become text and how text is compared, cut and quoted. The py_ functions are
 * held to the results Python gives for the same input, down to quotes, exponents and white space.
 * The other functions cover digit and case tests on UTF-8 text, line splitting, replacement and
 * quotes of limited length. Larger sets of cases are tables run through one loop, so a new case is
 * usually one more row.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

using namespace zem;

TEST(PyStr, FloatsFollowTheShortestRoundTripForm) {
    // The rows sit on both sides of each change of form: 1e15 is written out but 1e16 takes an
    // exponent, and 0.0001 is written out but 1e-05 is not. Whole numbers keep ".0", and exponents
    // have at least two digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {350.0, "350.0"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {100000.0, "100000.0"},
        {0.0001, "0.0001"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.5e-07, "1.5e-07"},
        {123456789.125, "123456789.125"},
        {1.2345e20, "1.2345e+20"},
        {1e-05, "1e-05"},
        {0.00012, "0.00012"},
        {5e-324, "5e-324"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {39.882293701171875, "39.882293701171875"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    // Comparing texts also checks what comparing doubles cannot: nan is not equal to itself, and
    // -0.0 equals 0.0.
    for (const auto& [v, want] : cases) EXPECT_EQ(py_str(v), want) << want;
}

TEST(PyStr, OtherScalars) {
    EXPECT_EQ(py_str(nullptr), "None");
    EXPECT_EQ(py_str(true), "True");
    EXPECT_EQ(py_str(false), "False");
    EXPECT_EQ(py_str(42), "42");
    EXPECT_EQ(py_str(std::string("abc")), "abc");
    // An empty optional reads the same as nullptr.
    EXPECT_EQ(py_str(std::optional<double>{}), "None");
    EXPECT_EQ(py_str(Value(2.0)), "2.0");
    EXPECT_EQ(py_str(Value("x")), "x");
}

TEST(PyRepr, StringsAndContainers) {
    EXPECT_EQ(py_repr(Value::parse(R"(["a", null, 5])")), "['a', None, 5]");
    // A single quote inside switches the outer quotes to double; when both kinds occur, as in the
    // next case, the outer ones stay single and the inner single quote is escaped.
    EXPECT_EQ(py_repr("it's"), "\"it's\"");
    EXPECT_EQ(py_repr("both ' and \""), "'both \\' and \"'");
    EXPECT_EQ(py_repr("a\nb\\"), "'a\\nb\\\\'");
    EXPECT_EQ(py_repr(std::vector<std::string>{"x", "y"}), "['x', 'y']");
    EXPECT_EQ(py_repr(std::map<std::string, int>{{"k", 1}}), "{'k': 1}");
    EXPECT_EQ(py_repr(std::make_tuple(1, 2)), "(1, 2)");
    // The comma tells a tuple of one from a value in brackets.
    EXPECT_EQ(py_repr(std::make_tuple(1)), "(1,)");
    // 1.0 must stay a floating-point number through parsing, or it would print as 1.
    EXPECT_EQ(py_repr(Value::parse(R"({"a": [1.0, true], "b": {}})")), "{'a': [1.0, True], 'b': {}}");
    EXPECT_EQ(py_repr(std::vector<double>{}), "[]");
}

TEST(PyStrip, UsesTheFullWhitespaceSet) {
    EXPECT_EQ(py_strip("  \t a b \r\n\x0b\x0c"), "a b");
    // The separators \x1c to \x1f count as white space here, though C's isspace does not take them
    // in the default locale.
    EXPECT_EQ(py_strip("\x1c\x1fx\x1e"), "x");
    EXPECT_EQ(py_strip("\xc2\xa0x\xe2\x80\x83"), "x");  // no-break space, em space
    EXPECT_EQ(py_strip("\xe3\x80\x80\xc2\x85"), "");
    // The first byte of µ, \xc2, is also the first byte of the no-break space, so stripping has to
    // go by whole characters and not by bytes.
    EXPECT_EQ(py_strip("µg/m³ "), "µg/m³");
    EXPECT_EQ(py_lstrip("  x "), "x ");
    EXPECT_EQ(py_rstrip("  x "), "  x");
    // A second argument replaces white space as what is stripped.
    EXPECT_EQ(py_strip("xxhixx", "x"), "hi");
}

TEST(PyLowerAndSplit, FollowTheHostLanguage) {
    EXPECT_EQ(py_lower("EBAS-Hourly ÀÉ"), "ebas-hourly àé");
    EXPECT_EQ(py_upper("o3 é"), "O3 É");
    // Without a separator a run of white space is one cut and the ends give no empty parts; with
    // one, as in "a,,b", every separator cuts.
    EXPECT_EQ(py_split("  a \t b\nc  "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(py_split(""), std::vector<std::string>{});
    EXPECT_EQ(py_split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    // The limit counts cuts, not parts: one cut leaves two parts, the second with its separator
    // still in it.
    EXPECT_EQ(py_split("a_b_c", "_", 1), (std::vector<std::string>{"a", "b_c"}));
    // Empty text gives one empty part when a separator is named, but no parts at all without one.
    EXPECT_EQ(py_split("", ","), std::vector<std::string>{""});
    EXPECT_THROW(py_split("a", ""), ValueError);
    EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
}

TEST(Errors, TraceTextNamesTheType) {
    EXPECT_EQ(trace_text(ValueError("bad")), "ValueError: bad");
    EXPECT_EQ(trace_text(FileNotFoundError("x.nc")), "FileNotFoundError: x.nc");
    // An exception from outside the zem types is given the plain name "Error".
    EXPECT_EQ(trace_text(std::runtime_error("plain")), "Error: plain");
    try {
        throw KeyError("k");
    } catch (const Error& e) {
        // Caught through the base class, the error still names the type that was thrown.
        EXPECT_STREQ(e.type_name(), "KeyError");
    }
}

TEST(UnicodeTests, DigitsAndLowerCase) {
    struct Case {
        const char* text;
        bool digits_or_dot;
        bool lower;
    };
    // Empty text passes the digit test, as no character in it fails, but is not lower case: that
    // takes at least one cased letter, which is why "203.210" fails it too while "2t" passes.
    for (const Case& c : std::vector<Case>{
             {"", true, false},
             {"203.210", true, false},
             {".", true, false},
             {"²³", true, false},           // superscripts: Numeric_Type Digit
             {"\u0663\u0664", true, false},  // Arabic-Indic digits
             {"½", false, false},            // a fraction is numeric, not a digit
             {"go3", false, true},
             {"2t", false, true},
             {"NH3", false, false},
             {"Go3", false, false},
             {"éa", false, true},
             {"ǅ", false, false},  // title case
             {"\xff", false, false},
         }) {
        EXPECT_EQ(zem::all_digits_or(c.text, "."), c.digits_or_dot) << c.text;
        EXPECT_EQ(zem::py_islower(c.text), c.lower) << c.text;
    }
    // Without a second argument no character besides digits is let through.
    EXPECT_FALSE(zem::all_digits_or("1.2"));
    // The byte \xff starts no valid sequence and becomes one replacement character, U+FFFD.
    EXPECT_EQ(zem::utf8_decode("a\xc3\xa9\xff"), (std::u32string{U'a', U'é', 0xFFFD}));
}

TEST(Text, SplitLinesAtEveryLineEnd) {
    using V = std::vector<std::string>;
    EXPECT_EQ(zem::split_lines(""), V{});
    // "\r\n" is a single line end; taken as two it would put an empty line between b and c.
    EXPECT_EQ(zem::split_lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
    // A line end closes the line before it, so the last one adds no empty line, while the doubled
    // one in the middle does.
    EXPECT_EQ(zem::split_lines("a\n\nb\n"), (V{"a", "", "b"}));
    EXPECT_EQ(zem::split_lines("\r\n"), V{""});
}

TEST(Text, ReplaceAllLeftToRightWithoutOverlap) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* want;
    };
    for (const Case& c : {
             Case{"a b  c", " ", "_", "a_b__c"},
             Case{"aaa", "aa", "b", "ba"},            // matches do not overlap
             Case{"a_map", "_map", "_map_map", "a_map_map"},  // a replacement is not searched again
             Case{"\xc2\xb5g m-3", "\xc2\xb5", "u", "ug m-3"},
             Case{"abc", "x", "y", "abc"},
             Case{"abc", "", "y", "abc"},             // an empty pattern changes nothing
             Case{"", "a", "b", ""},
         }) {
        EXPECT_EQ(zem::replace_all(c.text, c.from, c.to), c.want) << c.text << " / " << c.from;
    }
}

// A quote of outside input is bounded: within the bound the text (or its
// repr) as it is, past it the first characters, "..." and the length in
// characters, a multi-byte character never cut.
TEST(Text, QuotesOfOutsideInputAreBounded) {
    // max counts characters, not bytes; plain is what bounded_text gives and quoted what
    // bounded_repr gives.
    struct Case {
        std::string text;
        std::size_t max;
        const char* plain;
        const char* quoted;
    };
    const std::string e_acute = "\xc3\xa9";
    // In the row starting with \xff the five characters are \xff, \xc3, x, \xe2 and \x82: an
    // incomplete sequence counts byte by byte. In the "it's\n" row the outer quotes are double
    // because the part that is kept, it', has a single quote in it.
    for (const Case& c : {
             Case{"abcd", 4, "abcd", "'abcd'"},
             Case{"abcde", 4, "abcd... (5 characters)", "'abcd...' (5 characters)"},
             Case{"", 4, "", "''"},
             // five characters in seven bytes: within the bound of five
             Case{e_acute + "b" + e_acute + "de", 5, "\xc3\xa9" "b\xc3\xa9" "de", "'\xc3\xa9" "b\xc3\xa9" "de'"},
             Case{e_acute + e_acute + e_acute, 2, "\xc3\xa9\xc3\xa9... (3 characters)",
                  "'\xc3\xa9\xc3\xa9...' (3 characters)"},
             // a byte that starts no valid sequence is one character
             Case{"\xff\xc3x\xe2\x82", 3, "\xff\xc3x... (5 characters)", "'\xff\xc3x...' (5 characters)"},
             Case{"it's\n", 3, "it'... (5 characters)", "\"it'...\" (5 characters)"},
             Case{std::string(1234567, 'x'), 2, "xx... (1,234,567 characters)", "'xx...' (1,234,567 characters)"},
         }) {
        // Only the size is printed on failure, since one text has over a million characters.
        EXPECT_EQ(zem::bounded_text(c.text, c.max), c.plain) << c.text.size();
        EXPECT_EQ(zem::bounded_repr(c.text, c.max), c.quoted) << c.text.size();
    }
    // Without a given bound 200 characters are kept: two quotes, the 200, three dots and the
    // count.
    EXPECT_EQ(zem::bounded_repr(std::string(20971520, 'a')).size(), 2 + 200 + 3 + std::string(" (20,971,520 characters)").size());
    for (const auto& [n, text] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "0"}, {999, "999"}, {1000, "1,000"}, {20971520, "20,971,520"}, {1000000000, "1,000,000,000"}}) {
        EXPECT_EQ(zem::grouped_digits(n), text);
    }
    // A list: as many as fit in the bound, then the count of all.
    const std::vector<std::string> few = {"a", "b'c"};
    EXPECT_EQ(zem::bounded_repr_list(few, "columns", 20), "'a', \"b'c\"");
    // An empty list gives empty text, without a count.
    EXPECT_EQ(zem::bounded_repr_list({}, "columns", 20), "");
    std::vector<std::string> many(70000, "ab");
    // Three items with their separators take 4 + 6 + 6 = 16 characters; a fourth would make 22,
    // past the bound of 20.
    EXPECT_EQ(zem::bounded_repr_list(many, "columns", 20), "'ab', 'ab', 'ab', ... (70,000 columns)");
    // the first is shown whatever its length, bounded itself
    EXPECT_EQ(zem::bounded_repr_list({std::string(300, 'z'), "b"}, "columns", 20),
              "'" + std::string(200, 'z') + "...' (300 characters), ... (2 columns)");
}

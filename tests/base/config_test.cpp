/*
 * Exercises reading JSON configuration values and the limit on JSON nesting. Small literal
 * documents go through the untyped lookup, then the typed getters, to pin down when a default is
 * used, when a number is converted and when an exception is thrown. The depth test instead builds
 * its texts around kMaxJsonDepth and checks both the scanner's offset and the parser's result. The
 * tests share no state, so their order is free.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zem/base/config.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/json_depth.hpp"

using namespace zem;

TEST(Truthy, FollowsTheHostLanguage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::array(), Value::object()}) {
        EXPECT_FALSE(truthy(v)) << v.dump();
    }
    // Strings and containers count by being non-empty, not by content: "0", [0] and {"a":null} are
    // all true.
    for (const Value& v : {Value(nan), Value("false"), Value("0"), Value(true), Value(-1), Value(0.5),
                           Value::parse("[0]"), Value::parse(R"({"a":null})")}) {
        EXPECT_TRUE(truthy(v)) << v.dump();
    }
}

TEST(ConfigGet, KeepsMissingApartFromPresentNull) {
    const Value cfg = Value::parse(R"({"a": null, "b": 3, "s": "txt", "f": 2.5, "t": true, "whole": 4.0})");
    EXPECT_TRUE(get(cfg, "a", "dflt").is_null());
    EXPECT_EQ(get(cfg, "missing", "dflt"), "dflt");
    EXPECT_TRUE(has_key(cfg, "a"));
    EXPECT_FALSE(has_key(cfg, "missing"));
    EXPECT_FALSE(has_key(Value(3), "a"));

    EXPECT_EQ(get_string(cfg, "s"), "txt");
    // The typed getter treats a present null like a missing key and returns the default, unlike
    // get above.
    EXPECT_EQ(get_string(cfg, "a", "d"), "d");
    EXPECT_EQ(get_int(cfg, "b", 0), 3);
    // A float with no fractional part converts, so 4.0 reads as 4; 2.5 is a TypeError in the next
    // test.
    EXPECT_EQ(get_int(cfg, "whole", 0), 4);
    EXPECT_DOUBLE_EQ(get_double(cfg, "b", 0), 3.0);
    EXPECT_DOUBLE_EQ(get_double(cfg, "missing", 7.5), 7.5);
    EXPECT_TRUE(get_bool(cfg, "t", false));
    EXPECT_FALSE(get_opt_string(cfg, "a"));
    EXPECT_EQ(get_opt_double(cfg, "f"), 2.5);
}

TEST(ConfigGet, WrongTypesNameTheKey) {
    const Value cfg = Value::parse(R"({"n": "three", "s": 3, "f": 2.5, "b": "yes"})");
    try {
        get_int(cfg, "n", 0);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("'n'"), std::string::npos);
    }
    EXPECT_THROW(get_string(cfg, "s"), TypeError);
    EXPECT_THROW(get_int(cfg, "f", 0), TypeError);
    EXPECT_THROW(get_bool(cfg, "b", false), TypeError);
    EXPECT_THROW(get_double(cfg, "n", 0), TypeError);
    // Unsigned values beyond the int64 range are refused, not wrapped.
    EXPECT_THROW(get_int(Value::parse(R"({"big": 18446744073709551615})"), "big", 0), ValueError);
    EXPECT_EQ(get_int(Value::parse(R"({"max": 9223372036854775807})"), "max", 0), INT64_MAX);
}

// JSON nested deeper than zem reads: copying or freeing such a document
// recurses once per level (100,000 levels overflowed the stack). The bound
// counts lists and objects, not brackets inside strings.
TEST(JsonDepth, NestingBeyondTheBoundIsFoundAtItsBracket) {
    // Even levels are lists and odd ones objects, closed in reverse: nested(3) gives [{"k": [1]}].
    auto nested = [](std::size_t levels, const std::string& inner = "1") {
        std::string t;
        for (std::size_t i = 0; i < levels; ++i) t += i % 2 ? "{\"k\": " : "[";
        t += inner;
        for (std::size_t i = levels; i-- > 0;) t += i % 2 ? "}" : "]";
        return t;
    };
    struct Case {
        std::string text;
        std::optional<std::size_t> at;
    };
    const std::string at_bound = nested(kMaxJsonDepth);
    const std::string beyond = nested(kMaxJsonDepth + 1);
    // The deepest bracket of beyond has index kMaxJsonDepth, so rfind('[') finds it only while
    // that bound is even. In the last case the escaped backslash lets the next quote close the
    // string: two lists are open at offset 6, so bracket kMaxJsonDepth - 2 of the run, counted
    // from 0, is the first too deep.
    const Case cases[] = {
        {"{}", std::nullopt},
        {"", std::nullopt},
        {R"({"a": [1, {"b": [2]}], "c": "x"})", std::nullopt},
        {at_bound, std::nullopt},
        {beyond, beyond.rfind('[')},
        {nested(100000), nested(kMaxJsonDepth + 1).rfind('[')},
        // brackets in a string, an escaped quote among them, are text
        {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", std::nullopt},
        {"[[\"\\\\\"" + std::string(100, '[') + "]]", std::size_t{6 + kMaxJsonDepth - 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_too_deep(c.text), c.at) << c.text.substr(0, 80);
        const Value v = parse_json_or_discarded(c.text);
        // Checked one way only, as text within the bound may still be invalid JSON, like the empty
        // case.
        if (c.at) { EXPECT_TRUE(v.is_discarded()) << c.text.substr(0, 80); }
    }
    EXPECT_EQ(parse_json_or_discarded(at_bound), Value::parse(at_bound));
    EXPECT_TRUE(parse_json_or_discarded("{").is_discarded());
}

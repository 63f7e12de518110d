#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zem/base/config.hpp"
#include "zem/base/errors.hpp"

using namespace zem;

TEST(Truthy, FollowsTheHostLanguage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::array(), Value::object()}) {
        EXPECT_FALSE(truthy(v)) << v.dump();
    }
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
    EXPECT_EQ(get_string(cfg, "a", "d"), "d");
    EXPECT_EQ(get_int(cfg, "b", 0), 3);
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

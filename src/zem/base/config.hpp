#pragma once
// Dynamic values (configuration maps, metadata, attributes) and the helpers
// that read them the way the rest of zem expects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zem {

using Value = nlohmann::ordered_json;

// Truth value of a dynamic value: null, false, 0, 0.0, "", [] and {} are
// false; everything else (NaN and the text "false" included) is true.
bool truthy(const Value& v);

// True when `obj` is an object holding `key` (even with a null value).
bool has_key(const Value& obj, std::string_view key);

// The value under `key`, or `def` when the key is missing (or `obj` is not
// an object). A key that is present with null returns null, not `def`.
Value get(const Value& obj, std::string_view key, const Value& def = Value());

// Typed getters: `def` when the key is missing; a present value of the wrong
// type throws TypeError naming the key. A present null also returns `def`
// for these, since a typed result cannot hold it.
std::string get_string(const Value& obj, std::string_view key, const std::string& def = "");
double get_double(const Value& obj, std::string_view key, double def);
std::int64_t get_int(const Value& obj, std::string_view key, std::int64_t def);
bool get_bool(const Value& obj, std::string_view key, bool def);

// As the typed getters, but none when the key is missing or null.
std::optional<std::string> get_opt_string(const Value& obj, std::string_view key);
std::optional<double> get_opt_double(const Value& obj, std::string_view key);

// The JSON type name used in error texts ("string", "number", ...).
std::string value_type_name(const Value& v);

}  // namespace zem

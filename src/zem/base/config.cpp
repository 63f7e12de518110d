/*
 * Reads settings out of a dynamic JSON value and turns them into plain C++ types. The typed
 * getters share one lookup that treats a missing key, a null and a non-object alike, so each falls
 * back to its default or to an empty optional. A present value of an unsuitable type goes to one
 * common thrower, which names the key. The untyped lookups differ in that they keep a present null
 * visible. Nothing is cached, and no input is changed.
 */
#include "zem/base/config.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "zem/base/errors.hpp"

namespace zem {

bool truthy(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            // -0.0 compares equal to 0.0, so it is false as well.
            return std::isnan(d) || d != 0.0;
        }
        case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object: return !v.empty();
        case Value::value_t::binary: return !v.get_binary().empty();
        case Value::value_t::discarded: return false;
    }
    return false;
}

bool has_key(const Value& obj, std::string_view key) {
    return obj.is_object() && obj.find(key) != obj.end();
}

Value get(const Value& obj, std::string_view key, const Value& def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    // Returns a copy, so changing the result does not alter `obj`.
    return it == obj.end() ? def : *it;
}

std::string value_type_name(const Value& v) {
    return v.type_name();
}

namespace {

// The pointer refers into `obj` and holds only while that value lives unchanged; the getters copy
// from it before they return.
const Value* find_present(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Being [[noreturn]] lets get_int end with this call and no return statement.
[[noreturn]] void wrong_type(std::string_view key, const char* want, const Value& v) {
    throw TypeError(fmt::format("configuration key '{}' must be {}, got {}", key, want,
                                value_type_name(v)));
}

}  // namespace

std::string get_string(const Value& obj, std::string_view key, const std::string& def) {
    const Value* v = find_present(obj, key);
    if (!v) return def;
    if (!v->is_string()) wrong_type(key, "a string", *v);
    return v->get<std::string>();
}

double get_double(const Value& obj, std::string_view key, double def) {
    const Value* v = find_present(obj, key);
    if (!v) return def;
    if (!v->is_number() || v->is_boolean()) wrong_type(key, "a number", *v);
    // Integers are accepted and converted, so 3 gives 3.0; beyond 2^53 the result may be rounded.
    return v->get<double>();
}

std::int64_t get_int(const Value& obj, std::string_view key, std::int64_t def) {
    const Value* v = find_present(obj, key);
    if (!v) return def;
    // Has to come before the integer test, which also accepts unsigned values: 9223372036854775808
    // would otherwise convert to a negative number.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw ValueError(fmt::format("configuration key '{}' holds {}, beyond the largest integer", key,
                                     v->get<std::uint64_t>()));
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Takes a float only when it is whole: 3.0 gives 3, while 3.5 is refused as a wrong type.
        // The bound lies just under 2^63 (about 9.223e18), which keeps the cast defined.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    wrong_type(key, "an integer", *v);
}

bool get_bool(const Value& obj, std::string_view key, bool def) {
    const Value* v = find_present(obj, key);
    if (!v) return def;
    // No truthiness is applied here: 0 or the text "false" throws.
    if (!v->is_boolean()) wrong_type(key, "a boolean", *v);
    return v->get<bool>();
}

// Tells an empty string that is present from a missing key, which get_string with its default of
// "" cannot.
std::optional<std::string> get_opt_string(const Value& obj, std::string_view key) {
    const Value* v = find_present(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrong_type(key, "a string", *v);
    return v->get<std::string>();
}

std::optional<double> get_opt_double(const Value& obj, std::string_view key) {
    const Value* v = find_present(obj, key);
    if (!v) return std::nullopt;
    if (!v->is_number() || v->is_boolean()) wrong_type(key, "a number", *v);
    return v->get<double>();
}

}  // namespace zem

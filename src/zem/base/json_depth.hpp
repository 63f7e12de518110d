#pragma once
// The nesting bound of the JSON texts zem reads (run configurations, the
// JSON cells and attributes of its tables), checked before they are parsed.
#include <cstddef>
#include <optional>
#include <string_view>

#include "zem/base/config.hpp"

namespace zem {

// The deepest nesting of lists and objects that zem reads in a JSON text.
// No key of zem's needs more than a few levels; copying or freeing a
// document nested tens of thousands of levels deep recurses once per level
// and overflows the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The byte offset of the first '[' or '{' of `text` that opens a level
// deeper than kMaxJsonDepth (brackets inside strings do not count), or none.
std::optional<std::size_t> json_too_deep(std::string_view text);

// Value::parse of a text within that bound, without exceptions: a text
// that is not JSON, or is nested deeper, gives a discarded value.
Value parse_json_or_discarded(std::string_view text);

}  // namespace zem

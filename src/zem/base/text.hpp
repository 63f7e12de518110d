#pragma once
// Text forms of values as users see them in messages, and string helpers
// that follow the rules zem's texts were written against.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"

namespace zem {

// Shortest round-trip text of a float: "350.0", "1e-05", "1e+16", "nan",
// "inf", "-inf". Exponent form below 1e-4 and from 1e16.
std::string py_str(double v);
// The same text written to `out`, which must have room for 32 characters;
// returns the end of the text.
char* py_str_to(char* out, double v);
inline std::string py_str(float v) { return py_str(static_cast<double>(v)); }
std::string py_str(std::int64_t v);
inline std::string py_str(int v) { return py_str(static_cast<std::int64_t>(v)); }
inline std::string py_str(long long v) { return py_str(static_cast<std::int64_t>(v)); }
inline std::string py_str(unsigned v) { return py_str(static_cast<std::int64_t>(v)); }
std::string py_str(bool v);
std::string py_str(std::nullptr_t);
inline std::string py_str(std::nullopt_t) { return "None"; }
inline std::string py_str(std::string_view s) { return std::string(s); }
inline std::string py_str(const std::string& s) { return s; }
inline std::string py_str(const char* s) { return s; }
std::string py_str(const Value& v);

// Quoted text of a string: single quotes unless the text holds a single
// quote and no double quote; backslash escapes for the quote in use,
// backslash and control characters.
std::string py_repr(std::string_view s);
inline std::string py_repr(const std::string& s) { return py_repr(std::string_view(s)); }
inline std::string py_repr(const char* s) { return py_repr(std::string_view(s)); }
inline std::string py_repr(double v) { return py_str(v); }
inline std::string py_repr(float v) { return py_str(v); }
inline std::string py_repr(std::int64_t v) { return py_str(v); }
inline std::string py_repr(int v) { return py_str(v); }
inline std::string py_repr(long long v) { return py_str(v); }
inline std::string py_repr(unsigned v) { return py_str(v); }
inline std::string py_repr(bool v) { return py_str(v); }
inline std::string py_repr(std::nullptr_t) { return "None"; }
inline std::string py_repr(std::nullopt_t) { return "None"; }
std::string py_repr(const Value& v);

template <class T>
std::string py_repr(const std::optional<T>& v) {
    return v ? py_repr(*v) : std::string("None");
}
template <class T>
std::string py_str(const std::optional<T>& v) {
    return v ? py_str(*v) : std::string("None");
}

// Containers show their elements' repr: ['a', None, 5], {'k': 1}, (1, 2).
template <class T, class A>
std::string py_repr(const std::vector<T, A>& v) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(e);
    }
    return out + "]";
}
template <class K, class V, class C, class A>
std::string py_repr(const std::map<K, V, C, A>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(k) + ": " + py_repr(v);
    }
    return out + "}";
}
template <class A, class B>
std::string py_repr(const std::pair<A, B>& p) {
    std::string out = "(";
    out += py_repr(p.first);
    out += ", ";
    out += py_repr(p.second);
    return out + ")";
}
template <class... Ts>
std::string py_repr(const std::tuple<Ts...>& t) {
    if constexpr (sizeof...(Ts) == 1) {
        std::string out = "(";
        out += py_repr(std::get<0>(t));
        return out + ",)";
    } else {
        std::string out = "(";
        bool first = true;
        auto add = [&](const auto& e) {
            if (!first) out += ", ";
            first = false;
            out += py_repr(e);
        };
        std::apply([&](const auto&... e) { (add(e), ...); }, t);
        return out + ")";
    }
}
template <class T, class A>
std::string py_str(const std::vector<T, A>& v) { return py_repr(v); }
template <class K, class V, class C, class A>
std::string py_str(const std::map<K, V, C, A>& m) { return py_repr(m); }
template <class A, class B>
std::string py_str(const std::pair<A, B>& p) { return py_repr(p); }
template <class... Ts>
std::string py_str(const std::tuple<Ts...>& t) { return py_repr(t); }

// Outside input quoted in a message (a name, a cell, a header, a line, a
// key, a value of a configuration) is bounded, whatever its size: a text of
// up to `max_chars` characters as it is, a longer one as its first
// `max_chars` characters, "..." and its length in characters, with digits
// grouped: abc... (20,971,520 characters). Characters are UTF-8 code points
// (a byte that starts no valid sequence counts as one); the cut never
// splits one.
inline constexpr std::size_t kQuoteChars = 200;
std::string bounded_text(std::string_view s, std::size_t max_chars = kQuoteChars);
// The same in py_repr's quotes, the "..." inside them: 'abc...' (20,971,520
// characters). A text within the bound is py_repr(s).
std::string bounded_repr(std::string_view s, std::size_t max_chars = kQuoteChars);
// The bounded_repr of each of `items`, joined with ", ", as many as fit in
// about `max_chars` characters; when some are left out, ", ..." and the
// count of all: 'a', 'b', ... (7,000,000 names), `what` naming them.
std::string bounded_repr_list(const std::vector<std::string>& items, std::string_view what = "names",
                              std::size_t max_chars = 2 * kQuoteChars);
// 20971520 as "20,971,520".
std::string grouped_digits(std::size_t n);

// Whitespace as str.strip() sees it: ASCII blanks and controls 0x09-0x0D,
// 0x1C-0x1F, and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string py_strip(std::string_view s);
std::string py_lstrip(std::string_view s);
std::string py_rstrip(std::string_view s);
// Strip any of the bytes in `chars` from both ends.
std::string py_strip(std::string_view s, std::string_view chars);

// Lower-case ASCII letters and the Latin-1 letters of UTF-8 (À-Þ).
std::string py_lower(std::string_view s);
std::string py_upper(std::string_view s);

// Without `sep`: split on runs of whitespace, no empty parts. With `sep`:
// split on each occurrence, empty parts kept (an empty `sep` is a
// ValueError)
std::vector<std::string> py_split(std::string_view s);
std::vector<std::string> py_split(std::string_view s, std::string_view sep, int maxsplit = -1);

// The lines of a text, split at "\n", "\r" and "\r\n" (line ends dropped);
// a last line without a line end counts, an empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with every occurrence of `from` replaced by `to`, left to right and
// without overlap (a replacement is not searched again). An empty `from`
// leaves the text as it is.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Unicode character tests as str.isdigit() / str.islower() apply them, on
// UTF-8 text. A byte that does not start a valid sequence counts as one
// character without properties.
// A digit: Numeric_Type Decimal or Digit ("7", "²", "٣").
bool py_char_isdigit(char32_t c);
// Every character a digit or one of the bytes in `also` (ASCII); true for "".
bool all_digits_or(std::string_view s, std::string_view also = "");
// At least one cased character and none upper or title case ("go3", "2t").
bool py_islower(std::string_view s);
// The code points of a UTF-8 text (invalid bytes as U+FFFD).
std::u32string utf8_decode(std::string_view s);

}  // namespace zem

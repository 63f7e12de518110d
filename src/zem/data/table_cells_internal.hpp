#pragma once
// The texts of CSV cells as the table reader takes them: the markers of a
// missing cell, whole numbers, decimals, booleans, times and the value a
// cell of no fixed type holds. Inline: the reader calls them for every
// cell.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"

namespace zem::detail {

inline bool is_missing_marker(std::string_view s) {
    if (s.empty()) return true;
    if (s.size() > 8) return false;
    switch (s.front()) {
        case '#': case '-': case '1': case '<': case 'N': case 'n': break;
        default: return false;
    }
    static constexpr std::array<std::string_view, 18> markers{
        "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>", "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null"};
    for (std::string_view m : markers) {
        if (s == m) return true;
    }
    return false;
}

inline std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Blanks trimmed and one leading "+" dropped; false when no number can
// follow ("", "++1", "+-1").
inline bool drop_plus(std::string_view& s) {
    s = trim_blanks(s);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    return !s.empty() && s.front() != '+';
}

inline bool parse_int(std::string_view s, std::int64_t& out) {
    if (!drop_plus(s)) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Plain decimals ("-12.345", "1e-05") whose digits fit in 2^53 and whose
// power of ten is within 10^22 are exact as one multiplication or division
// of two exact doubles, hence correctly rounded; anything else goes to
// std::from_chars.
inline bool parse_simple_decimal(std::string_view s, double& out) {
    static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = s.data();
    const char* const e = p + s.size();
    const bool neg = p < e && *p == '-';
    if (neg) ++p;
    std::uint64_t m = 0;
    int digits = 0, exp10 = 0;
    bool any = false;
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
        any = true;
        if (m == 0 && *p == '0') continue;
        if (++digits > 18) return false;
        m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (p < e && *p == '.') {
        for (++p; p < e && *p >= '0' && *p <= '9'; ++p) {
            any = true;
            if (m == 0 && *p == '0') {
                --exp10;
                continue;
            }
            if (++digits > 18) return false;
            m = m * 10 + static_cast<std::uint64_t>(*p - '0');
            --exp10;
        }
    }
    if (!any) return false;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool eneg = p < e && *p == '-';
        if (p < e && (*p == '-' || *p == '+')) ++p;
        if (p == e) return false;
        int x = 0;
        for (; p < e && *p >= '0' && *p <= '9'; ++p) {
            if (x > 1000) return false;
            x = x * 10 + (*p - '0');
        }
        exp10 += eneg ? -x : x;
    }
    if (p != e || m > (std::uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
    double v = static_cast<double>(m);
    v = exp10 < 0 ? v / pow10[-exp10] : v * pow10[exp10];
    out = neg ? -v : v;
    return true;
}

inline bool parse_float(std::string_view s, double& out) {
    if (parse_simple_decimal(s, out)) return true;
    if (!drop_plus(s)) return false;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    if (p != s.data() + s.size()) return false;
    // Out of range: from_chars leaves `out` unchanged; take the infinity or zero.
    if (ec == std::errc::result_out_of_range) {
        out = std::strtod(std::string(s).c_str(), nullptr);
        return true;
    }
    return ec == std::errc();
}

inline bool parse_bool(std::string_view s, bool& out, bool lenient) {
    if (s == "True" || (lenient && (s == "true" || s == "TRUE"))) {
        out = true;
        return true;
    }
    if (s == "False" || (lenient && (s == "false" || s == "FALSE"))) {
        out = false;
        return true;
    }
    return false;
}

inline std::optional<Timestamp> parse_time(std::string_view s, const std::optional<TimeFormat>& format) {
    if (is_missing_marker(s)) return std::nullopt;
    return parse_time_cell(s, format ? &*format : nullptr);
}

inline Value value_of_text(std::string_view s) {
    if (is_missing_marker(s)) return Value();
    std::int64_t i;
    if (parse_int(s, i)) return i;
    double d;
    if (parse_float(s, d)) return d;
    bool b;
    if (parse_bool(s, b, false)) return b;
    return std::string(s);
}

}  // namespace zem::detail

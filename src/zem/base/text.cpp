#include "zem/base/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "zem/base/errors.hpp"

namespace zem {

char* py_str_to(char* out, double v) {
    auto put = [&](std::string_view t) { return std::copy(t.begin(), t.end(), out); };
    if (std::isnan(v)) return put("nan");
    if (std::isinf(v)) return put(v > 0 ? "inf" : "-inf");
    if (v == 0.0) return put(std::signbit(v) ? "-0.0" : "0.0");

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
    std::array<char, 32> sci{};
    const auto res = std::to_chars(sci.data(), sci.data() + sci.size(), std::abs(v), std::chars_format::scientific);
    const char* e = std::find(sci.data(), res.ptr, 'e');
    int exp10 = 0;
    std::from_chars(e + 1 + (e[1] == '+'), res.ptr, exp10);
    std::array<char, 20> digits{};
    std::size_t nd = 0;
    for (const char* p = sci.data(); p < e; ++p) {
        if (*p != '.') digits[nd++] = *p;
    }

    if (std::signbit(v)) *out++ = '-';
    if (exp10 < -4 || exp10 >= 16) {
        *out++ = digits[0];
        if (nd > 1) {
            *out++ = '.';
            out = std::copy(digits.data() + 1, digits.data() + nd, out);
        }
        *out++ = 'e';
        *out++ = exp10 < 0 ? '-' : '+';
        const int a = std::abs(exp10);
        if (a < 10) *out++ = '0';
        return std::to_chars(out, out + 4, a).ptr;
    }
    const int point = exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -point, '0');
        return std::copy(digits.data(), digits.data() + nd, out);
    }
    const auto whole = static_cast<std::size_t>(point);
    if (whole >= nd) {
        out = std::copy(digits.data(), digits.data() + nd, out);
        out = std::fill_n(out, whole - nd, '0');
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    out = std::copy(digits.data(), digits.data() + whole, out);
    *out++ = '.';
    return std::copy(digits.data() + whole, digits.data() + nd, out);
}

std::string py_str(double v) {
    std::array<char, 32> buf;
    return std::string(buf.data(), py_str_to(buf.data(), v));
}

std::string py_str(std::int64_t v) { return fmt::format("{}", v); }
std::string py_str(bool v) { return v ? "True" : "False"; }
std::string py_str(std::nullptr_t) { return "None"; }

std::string py_str(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return py_repr(v);
}

std::string py_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

namespace {

// The length of the UTF-8 sequence that starts `s` at `i`: 1 for a byte
// that starts no valid sequence.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    if (n == 1 || i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
    }
    return n;
}

// The bytes of the first `max_chars` characters of `s` (all of them when it
// has no more), and its length in characters when it has more (else 0).
std::pair<std::size_t, std::size_t> cut_at_characters(std::string_view s, std::size_t max_chars) {
    if (s.size() <= max_chars) return {s.size(), 0};  // at most as many characters as bytes
    std::size_t i = 0, chars = 0, cut = s.size();
    while (i < s.size()) {
        if (chars == max_chars) cut = i;
        i += utf8_sequence_length(s, i);
        ++chars;
    }
    if (chars <= max_chars) return {s.size(), 0};
    return {cut, chars};
}

}  // namespace

std::string grouped_digits(std::size_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

std::string bounded_text(std::string_view s, std::size_t max_chars) {
    const auto [cut, chars] = cut_at_characters(s, max_chars);
    if (chars == 0) return std::string(s);
    return std::string(s.substr(0, cut)) + "... (" + grouped_digits(chars) + " characters)";
}

std::string bounded_repr(std::string_view s, std::size_t max_chars) {
    const auto [cut, chars] = cut_at_characters(s, max_chars);
    if (chars == 0) return py_repr(s);
    return py_repr(std::string(s.substr(0, cut)) + "...") + " (" + grouped_digits(chars) + " characters)";
}

std::string bounded_repr_list(const std::vector<std::string>& items, std::string_view what, std::size_t max_chars) {
    std::string out;
    std::size_t shown = 0;
    for (const auto& item : items) {
        std::string quoted = bounded_repr(item);
        if (shown > 0 && out.size() + 2 + quoted.size() > max_chars) break;
        if (shown > 0) out += ", ";
        out += quoted;
        ++shown;
    }
    if (shown < items.size()) out += ", ... (" + grouped_digits(items.size()) + " " + std::string(what) + ")";
    return out;
}

std::string py_repr(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return py_str(v.get<bool>());
        case Value::value_t::number_integer: return py_str(v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("{}", v.get<std::uint64_t>());
        case Value::value_t::number_float: return py_str(v.get<double>());
        case Value::value_t::string: return py_repr(v.get_ref<const std::string&>());
        case Value::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(e);
            }
            return out + "]";
        }
        case Value::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(std::string_view(k)) + ": " + py_repr(e);
            }
            return out + "}";
        }
        default: return v.dump();
    }
}

namespace {

// Length of the whitespace character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    if (c == 0xc2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0)) return 2;
    if (c == 0xe1 && byte(i + 1) == 0x9a && byte(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && byte(i + 1) == 0x80) {
        const unsigned b = byte(i + 2);
        if ((b >= 0x80 && b <= 0x8a) || b == 0xa8 || b == 0xa9 || b == 0xaf) return 3;
    }
    if (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the whitespace character ending just before s[end], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(s, end - len) == len) return len;
    }
    return 0;
}

std::size_t lstrip_pos(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = space_at(s, i);
        if (!n) break;
        i += n;
    }
    return i;
}

std::size_t rstrip_pos(std::string_view s, std::size_t begin) {
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = space_before(s, end);
        if (!n) break;
        end -= n;
    }
    return end;
}

}  // namespace

std::string py_strip(std::string_view s) {
    const std::size_t b = lstrip_pos(s);
    return std::string(s.substr(b, rstrip_pos(s, b) - b));
}

std::string py_lstrip(std::string_view s) { return std::string(s.substr(lstrip_pos(s))); }

std::string py_rstrip(std::string_view s) { return std::string(s.substr(0, rstrip_pos(s, 0))); }

std::string py_strip(std::string_view s, std::string_view chars) {
    const auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

std::string py_lower(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (c == 0xc3 && i + 1 < out.size()) {
            auto d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0x80 && d <= 0x9e && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
            ++i;
        }
    }
    return out;
}

std::string py_upper(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 32);
        } else if (c == 0xc3 && i + 1 < out.size()) {
            auto d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0xa0 && d <= 0xbe && d != 0xb7) out[i + 1] = static_cast<char>(d - 0x20);
            ++i;
        }
    }
    return out;
}

std::vector<std::string> py_split(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n;
        while (i < s.size() && (n = space_at(s, i)) != 0) i += n;
        if (i >= s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && space_at(s, i) == 0) ++i;
        out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> py_split(std::string_view s, std::string_view sep, int maxsplit) {
    std::vector<std::string> out;
    if (sep.empty()) throw ValueError("empty separator");
    std::size_t start = 0;
    int splits = 0;
    while (maxsplit < 0 || splits < maxsplit) {
        const auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) break;
        out.emplace_back(s.substr(start, pos - start));
        start = pos + sep.size();
        ++splits;
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0, pos;
    while ((pos = s.find(from, start)) != std::string_view::npos) {
        out.append(s, start, pos - start);
        out.append(to);
        start = pos + from.size();
    }
    out.append(s, start);
    return out;
}

std::u32string utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            ok = (cb & 0xC0) == 0x80;
            c = (c << 6) | (cb & 0x3F);
        }
        if (ok && ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                   (c >= 0xD800 && c <= 0xDFFF))) {
            ok = false;
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
        } else {
            out.push_back(c);
            i += static_cast<std::size_t>(len);
        }
    }
    return out;
}

bool py_char_isdigit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool all_digits_or(std::string_view s, std::string_view also) {
    for (char32_t c : utf8_decode(s)) {
        if (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (!py_char_isdigit(c)) return false;
    }
    return true;
}

bool py_islower(std::string_view s) {
    bool cased = false;
    for (char32_t c : utf8_decode(s)) {
        const auto u = static_cast<UChar32>(c);
        if (u_hasBinaryProperty(u, UCHAR_UPPERCASE) || u_charType(u) == U_TITLECASE_LETTER) return false;
        if (u_hasBinaryProperty(u, UCHAR_LOWERCASE)) cased = true;
    }
    return cased;
}


std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(cur));
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

}  // namespace zem
